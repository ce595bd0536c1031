/*
 * Restricts token sampling to texts that a grammar can still produce, by tracking a set of parse
 * stacks whose entries point into the grammar's own rule arrays. Between calls a stack either has
 * a character class on top or is empty, and an empty one means the text so far is a complete
 * match. Creation validates the rules first, because stack expansion terminates only without left
 * recursion, then copies them and expands the start rule. Sampling decodes the text of the
 * candidates and masks those that no stack can follow; accepting the chosen token then advances
 * the stacks. A character split across tokens is carried along as a partial UTF-8 state, so each
 * sampled token must be accepted before the next sampling.
 */
#include "runtime/sampling/llama_grammar.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "runtime/llama.h"
#include "runtime/llama_log.h"

namespace {

// The end of an alternative: END or ALTERNATE.
bool is_end_of_sequence(const llama_grammar_element *pos) {
    switch (pos->type) {
    case LLAMA_GRETYPE_END:
    case LLAMA_GRETYPE_ALTERNATE:
        return true;
    default:
        return false;
    }
}

bool is_class_start(const llama_grammar_element *pos) {
    return pos->type == LLAMA_GRETYPE_CHAR || pos->type == LLAMA_GRETYPE_CHAR_NOT;
}

// The kind of an element as stored: a C caller may have put any number there.
uint32_t raw_type(const llama_grammar_element *pos) {
    uint32_t type;
    // Copying the bytes avoids loading an out-of-range number through the enum type, which C++
    // leaves undefined. It relies on the enum being as wide as uint32_t.
    std::memcpy(&type, &pos->type, sizeof(type));
    return type;
}

// The expansion itself only returns false at the limit, so its callers use this to warn under
// their own name.
void report_stack_limit(const char *where) {
    LLAMA_LOG_WARN("%s: the grammar needs more than %zu parse stacks here; the rest are dropped\n", where,
                   LLAMA_GRAMMAR_MAX_STACKS);
}

} // namespace

// Returns the code points closed by a 0, plus the state of a sequence that the text leaves open.
// For example, the byte C3 alone gives {0} with value 3 and remaining 1; passing that state with
// the byte A9 gives (3 << 6) + 0x29 = 0xE9. Invalid text gives {0} with remaining -1.
std::pair<std::vector<uint32_t>, llama_partial_utf8> decode_utf8(const char *src, llama_partial_utf8 partial_start) {
    static const int lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4};
    const char *pos = src;
    std::vector<uint32_t> code_points;
    // Each byte completes at most one code point, so this leaves room for all of them and the
    // closing 0.
    code_points.reserve(std::strlen(src) + 1);
    // An invalid sequence seen before leaves nothing pending.
    uint32_t value = partial_start.remaining < 0 ? 0 : partial_start.value;
    int32_t remaining = partial_start.remaining < 0 ? 0 : partial_start.remaining;

    // continue the sequence that the previous text left open
    while (*pos != 0 && remaining > 0) {
        const uint8_t next_byte = static_cast<uint8_t>(*pos);
        // A continuation byte has 10 as its top two bits; anything else breaks the pending
        // sequence and makes the whole text invalid.
        if ((next_byte >> 6) != 2) {
            return std::make_pair(std::vector<uint32_t>{0}, llama_partial_utf8{0, -1});
        }
        value = (value << 6) + (next_byte & 0x3F);
        ++pos;
        --remaining;
    }
    // Testing the initial state keeps a fresh start from pushing a value that was never pending.
    // If the text ran out first, remaining is still positive, the next loop does not run, and the
    // longer partial state is returned.
    if (partial_start.remaining > 0 && remaining == 0) {
        code_points.push_back(value);
    }

    while (*pos != 0) {
        const uint8_t first_byte = static_cast<uint8_t>(*pos);
        // The high four bits give the sequence length, less one for this byte: E2 has index 14,
        // length 3, so two bytes must follow.
        remaining = lookup[first_byte >> 4] - 1;
        if (remaining < 0) { // a stray continuation byte
            return std::make_pair(std::vector<uint32_t>{0}, llama_partial_utf8{0, -1});
        }
        // The mask drops the leading length bits: with two bytes to follow it is 0x1F, and E2
        // becomes 2.
        const uint8_t mask = (1 << (7 - remaining)) - 1;
        value = first_byte & mask;
        ++pos;
        while (*pos != 0 && remaining > 0) {
            value = (value << 6) + (static_cast<uint8_t>(*pos) & 0x3F);
            ++pos;
            --remaining;
        }
        if (remaining == 0) {
            code_points.push_back(value);
        }
    }
    code_points.push_back(0);
    // The value matters to the next call only if remaining is positive; otherwise it is just the
    // last code point, and already stored.
    return std::make_pair(std::move(code_points), llama_partial_utf8{value, remaining});
}

// A zero byte inside the string ends the text, as the decoding stops at the first one.
std::pair<std::vector<uint32_t>, llama_partial_utf8> decode_utf8(const std::string &src, llama_partial_utf8 partial) {
    return decode_utf8(src.c_str(), partial);
}

// Tests chr against the class at pos and also returns the position just after the class. The scan
// goes on after a hit because that end position is needed, and it does not depend on chr. For a-z
// or underscore, stored as CHAR, CHAR_RNG_UPPER, CHAR_ALT, the result is three elements further
// on. Looking at pos[1] needs a rule closed by END.
std::pair<bool, const llama_grammar_element *> llama_grammar_char_matches(const llama_grammar_element *pos,
                                                                          uint32_t chr) {
    const bool is_positive_char = pos->type == LLAMA_GRETYPE_CHAR;
    bool found = false;
    do {
        if (pos[1].type == LLAMA_GRETYPE_CHAR_RNG_UPPER) {
            found = found || (pos->value <= chr && chr <= pos[1].value);
            pos += 2;
        } else {
            found = found || pos->value == chr;
            pos += 1;
        }
    } while (pos->type == LLAMA_GRETYPE_CHAR_ALT);
    // A negated class matches exactly when none of its items did.
    return std::make_pair(found == is_positive_char, pos);
}

bool llama_grammar_match_partial_char(const llama_grammar_element *pos, llama_partial_utf8 partial_utf8) {
    const bool is_positive_char = pos->type == LLAMA_GRETYPE_CHAR;
    const uint32_t partial_value = partial_utf8.value;
    const int32_t remaining = partial_utf8.remaining;

    // invalid sequence, or the overlong two-byte forms C0 and C1
    if (remaining < 0 || remaining > 3 || (remaining == 1 && partial_value < 2)) {
        return false;
    }

    // the range of code points that completions of the sequence can reach
    uint32_t low = partial_value << (remaining * 6);
    // With E2 read, value is 2 and remaining is 2, so the range is 0x2000 to 0x2FFF.
    const uint32_t high = low | ((1u << (remaining * 6)) - 1);
    // No payload bits yet, as after E0 or F0. Three-byte forms start at 0x800 and four-byte forms
    // at 0x10000, since smaller values would be overlong, so the low end moves up.
    if (low == 0) {
        if (remaining == 2) {
            low = 1u << 11;
        } else if (remaining == 3) {
            low = 1u << 16;
        }
    }

    do {
        if (pos[1].type == LLAMA_GRETYPE_CHAR_RNG_UPPER) {
            // Two ranges overlap when each starts no later than the other ends; a single character
            // below is a range of one.
            if (pos->value <= high && low <= pos[1].value) {
                return is_positive_char;
            }
            pos += 2;
        } else {
            if (low <= pos->value && pos->value <= high) {
                return is_positive_char;
            }
            pos += 1;
        }
    } while (pos->type == LLAMA_GRETYPE_CHAR_ALT);
    return !is_positive_char;
}

// Replaces rule references on top of the stack until a character class is on top or nothing is
// left, and appends each result to new_stacks. If x is "a" or empty, a stack at x followed by "b"
// gives two stacks: "b" below "a", and "b" alone. The rules must be free of left recursion, or the
// loop would not end. Equal stacks reached in different ways are all kept.
bool llama_grammar_expand_stack(const llama_grammar_rules &rules, const llama_grammar_stack &stack,
                                llama_grammar_stacks &new_stacks) {
    // Depth first with an explicit work list (alternatives pushed in reverse so that they
    // come out in order): a long chain of rule references costs heap, not call stack.
    std::vector<llama_grammar_stack> todo;
    todo.push_back(stack);
    std::vector<const llama_grammar_element *> alternatives;
    while (!todo.empty()) {
        llama_grammar_stack current = std::move(todo.back());
        todo.pop_back();

        if (current.empty() || is_class_start(current.back())) {
            // The limit counts everything in new_stacks, including what earlier calls appended.
            // Stacks already stored stay there when false is returned, so the caller has a usable
            // but incomplete set.
            if (new_stacks.size() >= LLAMA_GRAMMAR_MAX_STACKS) {
                return false;
            }
            new_stacks.push_back(std::move(current));
            continue;
        }

        const llama_grammar_element *pos = current.back();
        if (pos->type != LLAMA_GRETYPE_NONTERMINAL || pos->value >= rules.size() || rules[pos->value].empty()) {
            continue; // cannot occur for rules that passed llama_grammar_validate
        }

        alternatives.clear();
        const llama_grammar_element *subpos = rules[pos->value].data();
        while (true) {
            // An empty alternative is recorded too: its start is then the ALTERNATE or END element
            // itself, which the check before the second push below recognises.
            alternatives.push_back(subpos);
            while (!is_end_of_sequence(subpos)) {
                subpos++;
            }
            if (subpos->type != LLAMA_GRETYPE_ALTERNATE) {
                break;
            }
            subpos++;
        }
        for (auto it = alternatives.rbegin(); it != alternatives.rend(); ++it) {
            // The reference itself is dropped, as it is being replaced by its rule's content.
            llama_grammar_stack next(current.begin(), current.end() - 1);
            // Nothing is pushed when the reference comes last in its alternative, so a rule that
            // repeats by referring to itself at its end does not deepen the stack.
            if (!is_end_of_sequence(pos + 1)) {
                // the place where the referring rule continues
                next.push_back(pos + 1);
            }
            if (!is_end_of_sequence(*it)) {
                next.push_back(*it);
            }
            todo.push_back(std::move(next));
        }
    }
    return true;
}

// Moves each stack whose top class matches chr past that class and expands it; the others
// disappear, including empty ones, since nothing may follow a finished match. An empty result
// means that chr cannot come here.
llama_grammar_stacks llama_grammar_accept_code_point(const llama_grammar_rules &rules,
                                                     const llama_grammar_stacks &stacks, uint32_t chr) {
    llama_grammar_stacks new_stacks;
    for (const auto &stack : stacks) {
        if (stack.empty() || !is_class_start(stack.back())) {
            continue;
        }
        auto match = llama_grammar_char_matches(stack.back(), chr);
        if (match.first) {
            const llama_grammar_element *pos = match.second;
            llama_grammar_stack new_stack(stack.begin(), stack.end() - 1);
            if (!is_end_of_sequence(pos)) {
                new_stack.push_back(pos);
            }
            if (!llama_grammar_expand_stack(rules, new_stack, new_stacks)) {
                report_stack_limit("llama_grammar_accept_code_point");
                // Stacks gathered so far are still returned; the remaining old ones are not tried.
                break;
            }
        }
    }
    return new_stacks;
}

// Returns the candidates that no stack accepts, in their input order; with no stacks that is all
// of them. The code points must end with 0 and stay alive during the call, since candidates hold
// only pointers to them.
std::vector<llama_grammar_candidate> llama_grammar_filter_candidates(const llama_grammar_rules &rules,
                                                                     const llama_grammar_stacks &stacks,
                                                                     const std::vector<llama_grammar_candidate> &candidates) {
    // A candidate is accepted as soon as one stack can continue its whole text. The search
    // runs depth first over (stack, candidates still matching, code points matched so far)
    // with an explicit work list, so neither long token texts nor deep grammars grow the
    // call stack, and its work is bounded.
    struct node {
        llama_grammar_stack stack;
        // Sibling nodes share one list, which is not changed once a node holds it.
        std::shared_ptr<const std::vector<size_t>> open; // indices into candidates
        size_t depth;                                    // code points matched
    };

    std::vector<char> accepted(candidates.size(), 0);
    // Both counters run over the whole call, not per starting stack, so many stacks cannot
    // multiply the limit.
    size_t nodes = 0;
    size_t tests = 0;
    bool exhausted = false;
    bool truncated = false;
    std::vector<node> todo;

    for (const auto &start : stacks) {
        auto open = std::make_shared<std::vector<size_t>>();
        // Candidates accepted through an earlier stack need no further test, so each new stack
        // starts with the leftovers only.
        for (size_t i = 0; i < candidates.size(); ++i) {
            if (!accepted[i]) {
                open->push_back(i);
            }
        }
        if (open->empty()) {
            break;
        }
        todo.push_back(node{start, std::move(open), 0});

        while (!todo.empty() && !exhausted) {
            node current = std::move(todo.back());
            todo.pop_back();
            // Charged before the node is processed, so the node that crosses a limit does no work.
            tests += current.open->size();
            if (++nodes > LLAMA_GRAMMAR_MAX_FILTER_NODES || tests > LLAMA_GRAMMAR_MAX_FILTER_TESTS) {
                exhausted = true;
                break;
            }

            if (current.stack.empty()) {
                // the grammar could end here: only a complete text fits
                for (size_t i : *current.open) {
                    const auto &cand = candidates[i];
                    if (cand.code_points[current.depth] == 0 && cand.partial_utf8.remaining == 0) {
                        accepted[i] = 1;
                    }
                }
                continue;
            }

            const llama_grammar_element *top = current.stack.back();
            if (!is_class_start(top)) {
                continue; // cannot occur for stacks built by the expansion
            }
            auto kept = std::make_shared<std::vector<size_t>>();
            for (size_t i : *current.open) {
                // Another branch may have accepted it after this list was built.
                if (accepted[i]) {
                    continue;
                }
                const auto &cand = candidates[i];
                const uint32_t chr = cand.code_points[current.depth];
                // The text is used up while the grammar can go on. That is enough for a complete
                // text; one ending inside a character also needs a completion that suits the top
                // class. An invalid text arrives here at depth 0 with remaining -1 and is refused.
                if (chr == 0) {
                    if (cand.partial_utf8.remaining == 0 || llama_grammar_match_partial_char(top, cand.partial_utf8)) {
                        accepted[i] = 1;
                    }
                } else if (llama_grammar_char_matches(top, chr).first) {
                    kept->push_back(i);
                }
            }
            if (kept->empty()) {
                continue;
            }

            // The position after the class is the same for any character, so 0 serves here and the
            // stack is advanced once for the whole group: "ab" and "ac" share the step over "a".
            const llama_grammar_element *after = llama_grammar_char_matches(top, 0).second;
            llama_grammar_stack stack_after(current.stack.begin(), current.stack.end() - 1);
            if (!is_end_of_sequence(after)) {
                stack_after.push_back(after);
            }
            llama_grammar_stacks next_stacks;
            // Stacks produced before the limit are still searched, so truncation can cause extra
            // rejections but no wrong acceptance.
            if (!llama_grammar_expand_stack(rules, stack_after, next_stacks)) {
                truncated = true;
            }
            // Pushed in reverse so that the first expansion is searched first.
            for (auto it = next_stacks.rbegin(); it != next_stacks.rend(); ++it) {
                todo.push_back(node{std::move(*it), kept, current.depth + 1});
            }
        }
        if (exhausted) {
            break;
        }
    }

    if (truncated) {
        report_stack_limit("llama_grammar_filter_candidates");
    }
    if (exhausted) {
        LLAMA_LOG_WARN("%s: the grammar is too ambiguous to test every candidate; the untested ones are rejected\n",
                       "llama_grammar_filter_candidates");
    }

    std::vector<llama_grammar_candidate> rejects;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (!accepted[i]) {
            rejects.push_back(candidates[i]);
        }
    }
    return rejects;
}

std::vector<llama_grammar_candidate> llama_grammar_filter_candidates_for_stack(
    const llama_grammar_rules &rules, const llama_grammar_stack &stack,
    const std::vector<llama_grammar_candidate> &candidates) {
    return llama_grammar_filter_candidates(rules, llama_grammar_stacks{stack}, candidates);
}

// Returns an empty string for usable rules, otherwise a message. It walks the reachable rules,
// finds those that can match nothing, then looks for left recursion. Each reachable rule must be
// closed by END, because the arrays carry no length. Unreachable rules are not checked.
std::string llama_grammar_validate(const llama_grammar_element **rules, size_t n_rules, size_t start_rule_index,
                                   const std::vector<std::string> &rule_names) {
    // Falls back to the number if no name is given.
    auto name = [&](size_t id) {
        if (id < rule_names.size() && !rule_names[id].empty()) {
            return "'" + rule_names[id] + "'";
        }
        return std::to_string(id);
    };

    if (rules == nullptr || start_rule_index >= n_rules) {
        return "start rule " + std::to_string(start_rule_index) + " is out of range (" + std::to_string(n_rules) +
               " rules)";
    }
    if (rules[start_rule_index] == nullptr) {
        return "rule " + name(start_rule_index) + " is not defined";
    }

    // Walk the rules reachable from the start rule, checking each one's form and noting
    // its alternatives as item lists (a rule id, or -1 for a character class).
    constexpr int64_t char_class = -1;
    std::vector<std::vector<std::vector<int64_t>>> alternatives(n_rules);
    std::vector<char> reached(n_rules, 0);
    std::vector<size_t> todo{start_rule_index};
    // Lists each reachable rule once, and the later passes visit only these.
    std::vector<size_t> order;
    reached[start_rule_index] = 1;
    while (!todo.empty()) {
        const size_t id = todo.back();
        todo.pop_back();
        order.push_back(id);
        auto &alts = alternatives[id];
        // The first alternative exists even if the rule holds nothing but END, so such a rule
        // counts as matching the empty text.
        alts.emplace_back();
        const llama_grammar_element *pos = rules[id];
        for (size_t i = 0;; ++i, ++pos) {
            const uint32_t type = raw_type(pos);
            if (type == LLAMA_GRETYPE_END) {
                break;
            }
            if (type == LLAMA_GRETYPE_ALTERNATE) {
                alts.emplace_back();
            } else if (type == LLAMA_GRETYPE_NONTERMINAL) {
                const uint32_t ref = pos->value;
                // A null rule is an error only when something reachable refers to it.
                if (ref >= n_rules || rules[ref] == nullptr) {
                    return "rule " + name(id) + " refers to the undefined rule " + name(ref);
                }
                alts.back().push_back(ref);
                if (!reached[ref]) {
                    // Marked when queued, not when visited, so that a rule referred to many times
                    // is queued once.
                    reached[ref] = 1;
                    todo.push_back(ref);
                }
            } else if (type == LLAMA_GRETYPE_CHAR || type == LLAMA_GRETYPE_CHAR_NOT) {
                alts.back().push_back(char_class);
                // the rest of the class: items, each optionally followed by its upper bound
                while (true) {
                    // Looking one element ahead is within the array, as END can be no earlier than
                    // the next element. The index moves along with pos to keep the error position
                    // right.
                    if (raw_type(pos + 1) == LLAMA_GRETYPE_CHAR_RNG_UPPER) {
                        ++pos;
                        ++i;
                    }
                    if (raw_type(pos + 1) != LLAMA_GRETYPE_CHAR_ALT) {
                        break;
                    }
                    ++pos;
                    ++i;
                }
            } else {
                // Unknown numbers end up here, as do an upper bound or a further class item with
                // no class before them.
                return "rule " + name(id) + " is malformed at element " + std::to_string(i);
            }
        }
    }

    // Rules that can match the empty text.
    std::vector<char> nullable(n_rules, 0);
    {
        // per alternative: items not yet known to be nullable; per rule: where it is used
        struct alt_ref {
            size_t rule;
            size_t alt;
        };
        std::vector<std::vector<size_t>> pending(n_rules);
        std::vector<std::vector<alt_ref>> used_in(n_rules);
        std::vector<size_t> newly;
        for (size_t id : order) {
            auto &alts = alternatives[id];
            pending[id].resize(alts.size());
            for (size_t a = 0; a < alts.size(); ++a) {
                bool has_class = false;
                for (int64_t item : alts[a]) {
                    if (item == char_class) {
                        has_class = true;
                    }
                }
                if (has_class) {
                    // Such an alternative is also left out of used_in, so this count is not
                    // decremented.
                    pending[id][a] = SIZE_MAX; // never nullable
                    continue;
                }
                pending[id][a] = alts[a].size();
                for (int64_t item : alts[a]) {
                    // One entry per occurrence: for s defined as x x, the count starts at 2 and x
                    // appears twice, so finding x nullable brings it to 0 and makes s nullable.
                    used_in[item].push_back({id, a});
                }
                if (alts[a].empty() && !nullable[id]) {
                    nullable[id] = 1;
                    newly.push_back(id);
                }
            }
        }
        while (!newly.empty()) {
            const size_t id = newly.back();
            newly.pop_back();
            for (const alt_ref &use : used_in[id]) {
                // An alternative becomes nullable once its last item does. The flag check queues
                // each rule at most once, so the loop ends.
                if (--pending[use.rule][use.alt] == 0 && !nullable[use.rule]) {
                    nullable[use.rule] = 1;
                    newly.push_back(use.rule);
                }
            }
        }
    }

    // Left corners: the rules that an alternative can start with, stepping over nullable
    // ones. A cycle among them makes the expansion endless.
    std::vector<std::vector<size_t>> corners(n_rules);
    for (size_t id : order) {
        for (const auto &alt : alternatives[id]) {
            for (int64_t item : alt) {
                if (item == char_class) {
                    break;
                }
                corners[id].push_back(static_cast<size_t>(item));
                // A rule that must consume a character hides what follows it. For a defined as b a
                // "x", the corners are b and a if b is nullable, which makes a left-recursive, but
                // only b otherwise.
                if (!nullable[item]) {
                    break;
                }
            }
        }
    }
    std::vector<char> color(n_rules, 0); // 0 new, 1 on the path, 2 done
    // A rule on the current path and the next of its corners to follow; the explicit path avoids
    // deep recursion on long rule chains.
    struct frame {
        size_t id;
        size_t next;
    };
    std::vector<frame> path;
    for (size_t root : order) {
        if (color[root]) {
            continue;
        }
        path.push_back({root, 0});
        color[root] = 1;
        while (!path.empty()) {
            frame &f = path.back();
            if (f.next == corners[f.id].size()) {
                color[f.id] = 2;
                path.pop_back();
                continue;
            }
            // The index advances before the push below, which may move the frames and invalidate
            // f.
            const size_t to = corners[f.id][f.next++];
            // Reaching a rule still on the path closes a cycle. Meeting a finished one is
            // harmless, as everything behind it was explored without finding any.
            if (color[to] == 1) {
                return "rule " + name(to) + " is left-recursive (it can reach itself without matching a character)";
            }
            if (color[to] == 0) {
                color[to] = 1;
                path.push_back({to, 0});
            }
        }
    }
    return "";
}

// False also when there are no stacks at all.
bool llama_grammar_allows_end(const llama_grammar &grammar) {
    return std::any_of(grammar.stacks.begin(), grammar.stacks.end(),
                       [](const llama_grammar_stack &stack) { return stack.empty(); });
}

// Returns a grammar that the caller releases with llama_grammar_free, or null after logging the
// reason. The rule arrays are copied, so the caller's may go away afterwards. Standard exceptions
// are caught here so that they do not cross the C interface.
extern "C" QMRE_API llama_grammar *llama_grammar_init(const llama_grammar_element **rules, size_t n_rules,
                                                      size_t start_rule_index) {
    try {
        const std::string error = llama_grammar_validate(rules, n_rules, start_rule_index);
        if (!error.empty()) {
            LLAMA_LOG_ERROR("%s: %s\n", "llama_grammar_init", error.c_str());
            return nullptr;
        }

        // the grammar's own copy of the rules, each closed by one END
        llama_grammar_rules vec_rules(n_rules);
        for (size_t i = 0; i < n_rules; i++) {
            if (rules[i] != nullptr) {
                for (const llama_grammar_element *pos = rules[i]; raw_type(pos) != LLAMA_GRETYPE_END; pos++) {
                    vec_rules[i].push_back(*pos);
                }
            }
            // A null rule becomes a lone END, which keeps the rule numbers aligned with the
            // references.
            vec_rules[i].push_back({LLAMA_GRETYPE_END, 0});
        }

        // one stack per alternative of the start rule, expanded
        llama_grammar_stacks stacks;
        // Stacks are built only after all the rules are filled in, since a growing vector would
        // move its elements away from under their pointers.
        const llama_grammar_element *pos = vec_rules[start_rule_index].data();
        while (true) {
            llama_grammar_stack stack;
            // An empty alternative leaves an empty stack, so the grammar may end before any text.
            if (!is_end_of_sequence(pos)) {
                stack.push_back(pos);
            }
            if (!llama_grammar_expand_stack(vec_rules, stack, stacks)) {
                report_stack_limit("llama_grammar_init");
                break;
            }
            while (!is_end_of_sequence(pos)) {
                pos++;
            }
            if (pos->type != LLAMA_GRETYPE_ALTERNATE) {
                break;
            }
            pos++;
        }

        // the stacks point into vec_rules' buffers, which the move keeps in place
        return new llama_grammar{std::move(vec_rules), std::move(stacks), {0, 0}};
    } catch (const std::exception &err) {
        LLAMA_LOG_ERROR("%s: %s\n", "llama_grammar_init", err.what());
        return nullptr;
    }
}

// Deleting null does nothing, so a failed init needs no check before this call.
extern "C" QMRE_API void llama_grammar_free(llama_grammar *grammar) { delete grammar; }

// Copies rules and stacks, then redirects every stack entry from the source's rule buffers to the
// same element in the copy. Without this the copy would dangle once the source is freed. Returns
// null for null input, lack of memory or an entry that fits no rule.
extern "C" QMRE_API llama_grammar *llama_grammar_copy(const llama_grammar *grammar) {
    if (grammar == nullptr) {
        return nullptr;
    }
    try {
        // Owned by a smart pointer so that the early returns below release the half-converted
        // copy.
        std::unique_ptr<llama_grammar> result(
            new llama_grammar{grammar->rules, grammar->stacks, grammar->partial_utf8});

        // rule buffers of the source by start address, to find the rule of a stack entry
        std::vector<std::pair<uintptr_t, size_t>> starts;
        starts.reserve(grammar->rules.size());
        for (size_t ir = 0; ir < grammar->rules.size(); ir++) {
            if (!grammar->rules[ir].empty()) {
                // Addresses are kept as integers because ordering pointers into separate arrays
                // with < is unspecified.
                starts.emplace_back(reinterpret_cast<uintptr_t>(grammar->rules[ir].data()), ir);
            }
        }
        std::sort(starts.begin(), starts.end());

        for (auto &stack : result->stacks) {
            for (auto &entry : stack) {
                const uintptr_t address = reinterpret_cast<uintptr_t>(entry);
                // Pairing the address with SIZE_MAX sorts it after a rule starting at that very
                // address, so the step back finds the last start not above it. With starts 1000
                // and 2000, address 2000 yields the second rule, not the first.
                auto it = std::upper_bound(starts.begin(), starts.end(), std::make_pair(address, SIZE_MAX));
                if (it == starts.begin()) {
                    return nullptr; // an entry outside the rules: not a grammar of this engine
                }
                --it;
                const size_t ir = it->second;
                // An offset of 16 bytes with 8-byte elements is element 2; the check below catches
                // addresses beyond the end of the rule.
                const size_t ie = (address - it->first) / sizeof(llama_grammar_element);
                if (ie >= grammar->rules[ir].size()) {
                    return nullptr;
                }
                entry = result->rules[ir].data() + ie;
            }
        }
        return result.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// Sets the logit of each candidate that cannot come next to minus infinity; entries are neither
// removed nor reordered.
void llama_grammar_sample_impl(const llama_grammar &grammar, llama_token_data_array *candidates, llama_token eos,
                               const llama_grammar_piece_fn &piece) {
    const bool allow_eos = llama_grammar_allows_end(grammar);

    std::vector<std::pair<std::vector<uint32_t>, llama_partial_utf8>> candidates_decoded;
    std::vector<llama_grammar_candidate> candidates_grammar;
    candidates_decoded.reserve(candidates->size);
    candidates_grammar.reserve(candidates->size);

    for (size_t i = 0; i < candidates->size; ++i) {
        const llama_token id = candidates->data[i].id;
        // The end token depends only on whether the grammar may stop here; its text is not
        // consulted.
        if (id == eos) {
            if (!allow_eos) {
                candidates->data[i].logit = -INFINITY;
            }
            continue;
        }
        const std::string text = piece(id);
        // A token without text would not move the grammar on, so it is masked. Acceptance refuses
        // it as well.
        if (text.empty() || text[0] == 0) {
            candidates->data[i].logit = -INFINITY;
            continue;
        }
        // Decoding starts from the grammar's pending state, so a token holding just the rest of a
        // split character is read correctly. This vector owns the code points that the candidates
        // point to and must outlive the filter call.
        candidates_decoded.push_back(decode_utf8(text.c_str(), grammar.partial_utf8));
        candidates_grammar.push_back({i, candidates_decoded.back().first.data(), candidates_decoded.back().second});
    }

    // The index is the position in the candidate array, not the token id.
    for (const auto &reject : llama_grammar_filter_candidates(grammar.rules, grammar.stacks, candidates_grammar)) {
        candidates->data[reject.index].logit = -INFINITY;
    }
}

// Works on a copy of the stacks and stores it only at the end, so a false return leaves the
// grammar as it was. Accepting the end token changes nothing either.
bool llama_grammar_accept_token_impl(llama_grammar &grammar, llama_token token, llama_token eos,
                                     const std::string &piece) {
    if (token == eos) {
        return llama_grammar_allows_end(grammar);
    }
    if (piece.empty() || piece[0] == 0) {
        return false; // never let through by the filter
    }

    const auto decoded = decode_utf8(piece.c_str(), grammar.partial_utf8);
    const llama_partial_utf8 &partial = decoded.second;
    llama_grammar_stacks stacks = grammar.stacks;
    for (const uint32_t *it = decoded.first.data(); *it != 0; ++it) {
        stacks = llama_grammar_accept_code_point(grammar.rules, stacks, *it);
        if (stacks.empty()) {
            return false;
        }
    }
    // Invalid text also lands here: it has no code points, so the loop did nothing, and its
    // remaining of -1 suits no class, so it is refused.
    if (partial.remaining != 0) {
        // the token ends inside a character: some stack must be able to finish it
        const bool can_finish = std::any_of(stacks.begin(), stacks.end(), [&](const llama_grammar_stack &stack) {
            return !stack.empty() && llama_grammar_match_partial_char(stack.back(), partial);
        });
        if (!can_finish) {
            return false;
        }
    }
    // Stacks and partial state are replaced together, since the next token's first bytes are
    // decoded from one and matched against the other.
    grammar.stacks = std::move(stacks);
    grammar.partial_utf8 = partial;
    return true;
}

// Does nothing if an argument is null. If fetching a token's text throws, the error is logged, and
// candidates masked before that stay masked.
extern "C" QMRE_API void llama_sample_grammar(llama_context *ctx, llama_token_data_array *candidates,
                                              const llama_grammar *grammar) {
    if (ctx == nullptr || candidates == nullptr || grammar == nullptr) {
        return;
    }
    try {
        const llama_token eos = llama_token_eos(llama_get_model(ctx));
        llama_grammar_sample_impl(*grammar, candidates, eos,
                                  [ctx](llama_token id) { return llama_token_to_piece(ctx, id); });
    } catch (const std::exception &err) {
        LLAMA_LOG_ERROR("%s: %s\n", "llama_sample_grammar", err.what());
    }
}

extern "C" QMRE_API void llama_grammar_accept_token(llama_context *ctx, llama_grammar *grammar, llama_token token) {
    if (ctx == nullptr || grammar == nullptr) {
        return;
    }
    try {
        const llama_token eos = llama_token_eos(llama_get_model(ctx));
        // The end token is judged without its text, so none is fetched.
        const std::string piece = token == eos ? std::string() : llama_token_to_piece(ctx, token);
        // The function returns nothing, so the log is the only sign of a refused token.
        if (!llama_grammar_accept_token_impl(*grammar, token, eos, piece)) {
            LLAMA_LOG_ERROR("%s: the grammar cannot accept token %d here; it stays unchanged\n",
                            "llama_grammar_accept_token", token);
        }
    } catch (const std::exception &err) {
        LLAMA_LOG_ERROR("%s: %s\n", "llama_grammar_accept_token", err.what());
    }
}
