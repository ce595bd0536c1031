/*
 * Turns grammar text into numbered rules, each a flat list of typed elements closed by an end
 * marker, and can print such rules back. The parser is recursive descent over a zero-terminated
 * string: each step takes a pointer into the text and returns the position after what it consumed,
 * while bad input throws. Names get ids in order of first appearance through the shared
 * parse_state, so a rule may be referenced before it is defined. Groups and repetitions become
 * extra generated rules in the same table. Exceptions are caught at the outer parse and print
 * calls and reported on stderr.
 */
#include "common/grammar_parser.h"

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace grammar_parser {

namespace {

// One UTF-8 character (continuation bytes are not checked; a stray continuation byte is a
// character of its own), stopping early at the end of the text.
std::pair<uint32_t, const char *> decode_utf8_char(const char *src) {
    // Indexed by the top four bits of the first byte: 0 to 11 give length 1, 12 and 13 give 2, 14
    // gives 3 and 15 gives 4.
    static const int lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    const uint8_t first_byte = static_cast<uint8_t>(*src);
    const uint8_t highbits = first_byte >> 4;
    const int len = lookup[highbits];
    // Drops the length bits from the first byte. For C3 A9 the length is 2 and the mask 0x3F, so
    // the value starts at 3 and becomes (3 << 6) + 0x29 = 0xE9.
    const uint8_t mask = (1 << (8 - len)) - 1;
    uint32_t value = first_byte & mask;
    const char *pos = src + 1;
    for (int i = 1; i < len && *pos; i++, pos++) {
        value = (value << 6) + (static_cast<uint8_t>(*pos) & 0x3F);
    }
    return std::make_pair(value, pos);
}

// Returns the id of a name, adding it if it is new. emplace leaves an existing entry alone, so a
// reference and the later definition get the same id. Entries are never removed here, so the map
// size is the next free id and ids stay dense from 0.
uint32_t intern_symbol(parse_state &state, const char *src, size_t len) {
    const uint32_t next_id = static_cast<uint32_t>(state.symbol_ids.size());
    auto result = state.symbol_ids.emplace(std::string(src, len), next_id);
    return result.first->second;
}

// Generated names hold a "_", which rule names cannot, and a fresh id, so they never meet
// a user's rule or each other.
uint32_t make_generated_symbol(parse_state &state, const std::string &base_name) {
    const uint32_t next_id = static_cast<uint32_t>(state.symbol_ids.size());
    state.symbol_ids[base_name + '_' + std::to_string(next_id)] = next_id;
    return next_id;
}

// Ids are handed out before their rules are complete, so the table may have to grow past several
// slots at once. Slots skipped this way stay empty until their own rule is stored. Storing under
// an id that already has a rule replaces it.
void store_rule(parse_state &state, uint32_t rule_id, const std::vector<llama_grammar_element> &rule) {
    if (state.rules.size() <= rule_id) {
        state.rules.resize(rule_id + 1);
    }
    state.rules[rule_id] = rule;
}

bool is_word_char(char c) { return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || c == '-' || ('0' <= c && c <= '9'); }

// Reads exactly size hex digits, at most 8 in this code, which just fills the 32-bit value.
// Stopping at the terminator or at a non-digit leaves the count short, and that throws. For "41"
// the value goes 4, then 4 * 16 + 1 = 65.
std::pair<uint32_t, const char *> decode_hex_escape(const char *src, int size) {
    const char *pos = src;
    uint32_t value = 0;
    int digits = 0;
    for (; digits < size && *pos; digits++, pos++) {
        value <<= 4;
        const char c = *pos;
        if ('a' <= c && c <= 'f') {
            value += c - 'a' + 10;
        } else if ('A' <= c && c <= 'F') {
            value += c - 'A' + 10;
        } else if ('0' <= c && c <= '9') {
            value += c - '0';
        } else {
            break;
        }
    }
    if (digits != size) {
        throw std::runtime_error("expecting " + std::to_string(size) + " hex chars at " + src);
    }
    return std::make_pair(value, pos);
}

// Skips blanks and # comments. A comment ends before its line break, which is consumed only when
// newline_ok is set; otherwise the break stays for the caller, since it marks the end of a
// top-level rule.
const char *skip_spacing(const char *src, bool newline_ok) {
    const char *pos = src;
    while (*pos == ' ' || *pos == '\t' || *pos == '#' || (newline_ok && (*pos == '\r' || *pos == '\n'))) {
        if (*pos == '#') {
            while (*pos && *pos != '\r' && *pos != '\n') {
                pos++;
            }
        } else {
            pos++;
        }
    }
    return pos;
}

// Returns the end of the name and throws if it would be empty, so callers that loop over names
// always move forward.
const char *scan_name(const char *src) {
    const char *pos = src;
    while (is_word_char(*pos)) {
        pos++;
    }
    if (pos == src) {
        throw std::runtime_error(std::string("expecting name at ") + src);
    }
    return pos;
}

// Shared by literals and character classes. The end of the text throws, which is what stops their
// loops when a closing quote or bracket is missing. A backslash as the last character reaches the
// default case, so nothing past the terminator is read.
std::pair<uint32_t, const char *> decode_char_or_escape(const char *src) {
    if (*src == '\\') {
        switch (src[1]) {
        case 'x':
            return decode_hex_escape(src + 2, 2);
        case 'u':
            return decode_hex_escape(src + 2, 4);
        case 'U':
            return decode_hex_escape(src + 2, 8);
        case 't':
            return std::make_pair('\t', src + 2);
        case 'r':
            return std::make_pair('\r', src + 2);
        case 'n':
            return std::make_pair('\n', src + 2);
        case '\\':
        case '"':
        case '[':
        case ']':
            return std::make_pair(static_cast<uint8_t>(src[1]), src + 2);
        default:
            throw std::runtime_error(std::string("unknown escape at ") + src);
        }
    } else if (*src) {
        return decode_utf8_char(src);
    }
    throw std::runtime_error("unexpected end of input");
}

// Keeps the group nesting depth of a parse_state for the duration of one group.
struct nesting_guard {
    parse_state &state;
    nesting_guard(parse_state &s, const char *pos) : state(s) {
        // Groups recurse through parse_alternates and back, so this limit bounds the call stack.
        // The count is undone by hand before throwing because the destructor does not run for an
        // object whose constructor threw.
        if (++state.depth > max_nesting_depth) {
            --state.depth;
            throw std::runtime_error("nesting deeper than " + std::to_string(max_nesting_depth) + " groups at " +
                                     std::string(pos));
        }
    }
    ~nesting_guard() { --state.depth; }
};

// Parses one alternative and appends its elements to out_elements. It stops without error at a
// character that starts no item, such as '|', ')' or a line break, and leaves the caller to judge
// it. With is_nested set, line breaks count as spacing, so a group may span lines.
const char *parse_rule_sequence(parse_state &state, const char *src, const std::string &rule_name,
                           std::vector<llama_grammar_element> &out_elements, bool is_nested) {
    // Index where the latest item begins, which is what a following repetition applies to.
    // Starting it at the current size keeps a repetition at the start of an alternative from
    // reaching back across the '|' into the previous one.
    size_t last_sym_start = out_elements.size();
    const char *pos = src;
    while (*pos) {
        if (*pos == '"') { // literal
            pos++;
            // The whole literal is one item although each character is its own element, so "ab"*
            // repeats ab and not just b.
            last_sym_start = out_elements.size();
            while (*pos != '"') {
                auto char_pair = decode_char_or_escape(pos);
                pos = char_pair.second;
                out_elements.push_back({LLAMA_GRETYPE_CHAR, char_pair.first});
            }
            pos = skip_spacing(pos + 1, is_nested);
        } else if (*pos == '[') { // character class
            pos++;
            enum llama_gretype start_type = LLAMA_GRETYPE_CHAR;
            if (*pos == '^') {
                pos++;
                start_type = LLAMA_GRETYPE_CHAR_NOT;
            }
            last_sym_start = out_elements.size();
            while (*pos != ']') {
                auto char_pair = decode_char_or_escape(pos);
                pos = char_pair.second;
                // Only the first element of the class carries the start type, and so the negation;
                // the others are marked as its alternatives. [^a-z0] becomes CHAR_NOT a,
                // CHAR_RNG_UPPER z, CHAR_ALT 0.
                enum llama_gretype type = last_sym_start < out_elements.size() ? LLAMA_GRETYPE_CHAR_ALT : start_type;

                out_elements.push_back({type, char_pair.first});
                // A '-' directly before the closing bracket is an ordinary character, so [a-]
                // matches a or '-'.
                if (pos[0] == '-' && pos[1] != ']') {
                    auto endchar_pair = decode_char_or_escape(pos + 1);
                    pos = endchar_pair.second;
                    out_elements.push_back({LLAMA_GRETYPE_CHAR_RNG_UPPER, endchar_pair.first});
                }
            }
            pos = skip_spacing(pos + 1, is_nested);
        } else if (is_word_char(*pos)) { // rule reference
            const char *name_end = scan_name(pos);
            uint32_t ref_rule_id = intern_symbol(state, pos, name_end - pos);
            pos = skip_spacing(name_end, is_nested);
            last_sym_start = out_elements.size();
            out_elements.push_back({LLAMA_GRETYPE_NONTERMINAL, ref_rule_id});
        } else if (*pos == '(') { // group
            nesting_guard guard(state, pos);
            pos = skip_spacing(pos + 1, true);
            // The id is taken before the contents are parsed, so groups inside this one get higher
            // ids. The contents go into a rule of their own, and only a reference to it is added
            // here.
            uint32_t sub_rule_id = make_generated_symbol(state, rule_name);
            pos = parse_alternates(state, pos, rule_name, sub_rule_id, true);
            last_sym_start = out_elements.size();
            out_elements.push_back({LLAMA_GRETYPE_NONTERMINAL, sub_rule_id});
            if (*pos != ')') {
                throw std::runtime_error(std::string("expecting ')' at ") + pos);
            }
            pos = skip_spacing(pos + 1, is_nested);
        } else if (*pos == '*' || *pos == '+' || *pos == '?') { // repetition
            // True when nothing precedes the operator in this alternative, or when the latest item
            // was an empty literal or class that added no elements.
            if (last_sym_start == out_elements.size()) {
                throw std::runtime_error(std::string("expecting preceeding item to */+/? at ") + pos);
            }

            // The item moves into a rule of its own: for "*" new ::= item new | (empty),
            // for "+" new ::= item new | item, for "?" new ::= item | (empty).
            uint32_t sub_rule_id = make_generated_symbol(state, rule_name);
            // For root ::= "ab"+ with root as 0 and the new rule as 1, rule 1 becomes a, b,
            // reference 1, ALTERNATE, a, b, END, and rule 0 is left with just reference 1. The
            // item must be copied before out_elements is cut back below.
            std::vector<llama_grammar_element> sub_rule;
            sub_rule.insert(sub_rule.end(), out_elements.begin() + last_sym_start, out_elements.end());
            if (*pos == '*' || *pos == '+') {
                sub_rule.push_back({LLAMA_GRETYPE_NONTERMINAL, sub_rule_id});
            }
            sub_rule.push_back({LLAMA_GRETYPE_ALTERNATE, 0});
            if (*pos == '+') {
                sub_rule.insert(sub_rule.end(), out_elements.begin() + last_sym_start, out_elements.end());
            }
            sub_rule.push_back({LLAMA_GRETYPE_END, 0});
            store_rule(state, sub_rule_id, sub_rule);

            out_elements.resize(last_sym_start);
            // The reference lands at last_sym_start, so it is now the latest item and a second
            // operator would wrap it in turn.
            out_elements.push_back({LLAMA_GRETYPE_NONTERMINAL, sub_rule_id});

            pos = skip_spacing(pos + 1, is_nested);
        } else {
            break;
        }
    }
    return pos;
}

// Parses one "name ::= alternatives" definition. The name and the "::=" must share a line, but the
// body may start on a later one. It ends at a line break or the end of the text, and anything else
// left over, such as a stray ')', throws.
const char *parse_rule(parse_state &state, const char *src) {
    const char *name_end = scan_name(src);
    const char *pos = skip_spacing(name_end, false);
    const size_t name_len = name_end - src;
    const uint32_t rule_id = intern_symbol(state, src, name_len);
    const std::string name(src, name_len);

    if (!(pos[0] == ':' && pos[1] == ':' && pos[2] == '=')) {
        throw std::runtime_error(std::string("expecting ::= at ") + pos);
    }
    pos = skip_spacing(pos + 3, true);

    pos = parse_alternates(state, pos, name, rule_id, false);

    if (*pos == '\r') {
        pos += pos[1] == '\n' ? 2 : 1;
    } else if (*pos == '\n') {
        pos++;
    } else if (*pos) {
        throw std::runtime_error(std::string("expecting newline or end at ") + pos);
    }
    // Also passes blank lines and comments, so the loop in parse sees either the next rule name or
    // the end of the text.
    return skip_spacing(pos, true);
}

void print_grammar_char(FILE *file, uint32_t c) {
    if (0x20 <= c && c <= 0x7f) {
        fprintf(file, "%c", static_cast<char>(c));
    } else {
        fprintf(file, "<U+%04X>", c);
    }
}

bool is_char_element(llama_grammar_element elem) {
    switch (elem.type) {
    case LLAMA_GRETYPE_CHAR:
    case LLAMA_GRETYPE_CHAR_NOT:
    case LLAMA_GRETYPE_CHAR_ALT:
    case LLAMA_GRETYPE_CHAR_RNG_UPPER:
        return true;
    default:
        return false;
    }
}

// Prints a rule in a form close to the grammar syntax. Each literal character gets its own
// brackets, so "ab" prints as [a] [b]. An id without a name makes at() throw, like the malformed
// cases below.
void print_one_rule(FILE *file, uint32_t rule_id, const std::vector<llama_grammar_element> &rule,
                const std::map<uint32_t, std::string> &symbol_id_names) {
    if (rule.empty() || rule.back().type != LLAMA_GRETYPE_END) {
        throw std::runtime_error("malformed rule, does not end with LLAMA_GRETYPE_END: " + std::to_string(rule_id));
    }
    fprintf(file, "%s ::= ", symbol_id_names.at(rule_id).c_str());
    for (size_t i = 0, end = rule.size() - 1; i < end; i++) {
        llama_grammar_element elem = rule[i];
        switch (elem.type) {
        case LLAMA_GRETYPE_END:
            throw std::runtime_error("unexpected end of rule: " + std::to_string(rule_id) + "," + std::to_string(i));
        case LLAMA_GRETYPE_ALTERNATE:
            fprintf(file, "| ");
            break;
        case LLAMA_GRETYPE_NONTERMINAL:
            fprintf(file, "%s ", symbol_id_names.at(elem.value).c_str());
            break;
        case LLAMA_GRETYPE_CHAR:
            fprintf(file, "[");
            print_grammar_char(file, elem.value);
            break;
        case LLAMA_GRETYPE_CHAR_NOT:
            fprintf(file, "[^");
            print_grammar_char(file, elem.value);
            break;
        case LLAMA_GRETYPE_CHAR_RNG_UPPER:
            if (i == 0 || !is_char_element(rule[i - 1])) {
                throw std::runtime_error("LLAMA_GRETYPE_CHAR_RNG_UPPER without preceding char: " +
                                         std::to_string(rule_id) + "," + std::to_string(i));
            }
            fprintf(file, "-");
            print_grammar_char(file, elem.value);
            break;
        case LLAMA_GRETYPE_CHAR_ALT:
            if (i == 0 || !is_char_element(rule[i - 1])) {
                throw std::runtime_error("LLAMA_GRETYPE_CHAR_ALT without preceding char: " + std::to_string(rule_id) +
                                         "," + std::to_string(i));
            }
            print_grammar_char(file, elem.value);
            break;
        default:
            break;
        }
        // The bracket stays open while the next element continues the same class. [a-z0] prints
        // "[a", "-z", "0" and only then "] ". Reading i + 1 stays in range because the loop stops
        // before the final END element.
        if (is_char_element(elem)) {
            switch (rule[i + 1].type) {
            case LLAMA_GRETYPE_CHAR_ALT:
            case LLAMA_GRETYPE_CHAR_RNG_UPPER:
                break;
            default:
                fprintf(file, "] ");
            }
        }
    }
    fprintf(file, "\n");
}

} // namespace

const char *parse_alternates(parse_state &state, const char *src, const std::string &rule_name, uint32_t rule_id,
                             bool is_nested) {
    // Built locally and stored only when complete, because groups and repetitions inside it store
    // rules of their own and can resize state.rules meanwhile.
    std::vector<llama_grammar_element> rule;
    const char *pos = parse_rule_sequence(state, src, rule_name, rule, is_nested);
    while (*pos == '|') {
        rule.push_back({LLAMA_GRETYPE_ALTERNATE, 0});
        // A line break is accepted after '|' even at top level, so a rule can go on to the next
        // line if the bar ends the current one. An alternative with no items is valid and matches
        // the empty string.
        pos = skip_spacing(pos + 1, true);
        pos = parse_rule_sequence(state, pos, rule_name, rule, is_nested);
    }
    rule.push_back({LLAMA_GRETYPE_END, 0});
    store_rule(state, rule_id, rule);
    return pos;
}

// Any failure discards the partly filled state and returns a fresh one. Text holding only spacing
// and comments also adds no rules, so a result without rules does not by itself prove an error.
parse_state parse(const char *src) {
    try {
        parse_state state;
        const char *pos = skip_spacing(src, true);
        while (*pos) {
            pos = parse_rule(state, pos);
        }
        return state;
    } catch (const std::exception &err) {
        fprintf(stderr, "%s: error parsing grammar: %s\n", "parse", err.what());
    } catch (...) {
        fprintf(stderr, "%s: error parsing grammar: %s\n", "parse", "unknown error");
    }
    return parse_state();
}

void print_grammar(FILE *file, const parse_state &state) {
    try {
        // symbol_ids maps names to ids; printing needs the reverse. Ids are unique, so no name is
        // lost.
        std::map<uint32_t, std::string> symbol_id_names;
        for (const auto &kv : state.symbol_ids) {
            symbol_id_names[kv.second] = kv.first;
        }
        for (size_t i = 0, end = state.rules.size(); i < end; i++) {
            print_one_rule(file, static_cast<uint32_t>(i), state.rules[i], symbol_id_names);
        }
    } catch (const std::exception &err) {
        fprintf(stderr, "\n%s: error printing grammar: %s\n", "print_grammar", err.what());
    }
}

// Position in the result equals the rule id, and an id with an empty slot gives a null pointer.
// The pointers refer to storage owned by this state, so they hold only while it lives and its
// rules are not changed.
std::vector<const llama_grammar_element *> parse_state::c_rules() const {
    std::vector<const llama_grammar_element *> ret;
    ret.reserve(rules.size());
    for (const auto &rule : rules) {
        ret.push_back(rule.empty() ? nullptr : rule.data());
    }
    return ret;
}

} // namespace grammar_parser
