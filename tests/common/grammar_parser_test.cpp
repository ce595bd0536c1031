/*
 * Feeds grammar text to the parser and compares the rule elements, symbol ids, printed form and
 * error text with exact expectations. Many tests are tables whose rows go from text through
 * parse_error to a parse_state, and then either to its elements or through printed back to text. A
 * failed parse reports on standard error and yields an empty state, so the capture is how the
 * tests see the failure. Each test builds its own states, so the tests can run in any order.
 */
#include "common/grammar_parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

// Stands outside the unnamed namespace because std::vector's comparison finds it by
// argument-dependent lookup, which searches the namespace of the element type.
static bool operator==(const llama_grammar_element &a, const llama_grammar_element &b) {
    return a.type == b.type && a.value == b.value;
}

namespace {

using elements = std::vector<llama_grammar_element>;

std::string printed(const grammar_parser::parse_state &state) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *file = open_memstream(&buffer, &size);
    grammar_parser::print_grammar(file, state);
    // The buffer pointer and size are dependable only after a flush or close, so the stream is
    // closed before the text is copied. The buffer belongs to the caller and is freed below.
    fclose(file);
    std::string text(buffer, size);
    free(buffer);
    return text;
}

// Parses `text` and returns what the parser wrote on standard error.
std::string parse_error(const std::string &text, grammar_parser::parse_state *out = nullptr) {
    testing::internal::CaptureStderr();
    grammar_parser::parse_state state = grammar_parser::parse(text.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    // The state is handed over even when the parse failed, which lets the error test check that it
    // is empty.
    if (out) *out = state;
    return err;
}

constexpr auto END = LLAMA_GRETYPE_END;
constexpr auto ALT = LLAMA_GRETYPE_ALTERNATE;
constexpr auto REF = LLAMA_GRETYPE_NONTERMINAL;
constexpr auto CHR = LLAMA_GRETYPE_CHAR;
constexpr auto NOT = LLAMA_GRETYPE_CHAR_NOT;
constexpr auto UPR = LLAMA_GRETYPE_CHAR_RNG_UPPER;
constexpr auto CAL = LLAMA_GRETYPE_CHAR_ALT;

// Both texts must give the same rules: a one-character literal and a one-character class each
// become a single CHR element.
TEST(GrammarParser, RepetitionBecomesGeneratedRuleAndPrints) {
    for (const char *text : {"root ::= item+\nitem ::= [a] | [0-9]", "root ::= item+\nitem ::= \"a\" | [0-9]"}) {
        SCOPED_TRACE(text);
        grammar_parser::parse_state state;
        EXPECT_EQ(parse_error(text, &state), "");
        // A generated rule takes the next free id and carries it in its name: root is 0, item gets
        // 1 when it is first referenced, so the rule for "+" becomes root_2.
        EXPECT_EQ(state.symbol_ids, (std::map<std::string, uint32_t>{{"root", 0}, {"item", 1}, {"root_2", 2}}));
        ASSERT_EQ(state.rules.size(), 3u);
        EXPECT_EQ(state.rules[0], (elements{{REF, 2}, {END, 0}}));
        EXPECT_EQ(state.rules[1], (elements{{CHR, 'a'}, {ALT, 0}, {CHR, '0'}, {UPR, '9'}, {END, 0}}));
        // "item+" turns into right recursion, item root_2 | item, and root keeps just a reference
        // to rule 2.
        EXPECT_EQ(state.rules[2], (elements{{REF, 1}, {REF, 2}, {ALT, 0}, {REF, 1}, {END, 0}}));
        EXPECT_EQ(printed(state), "root ::= root_2 \nitem ::= [a] | [0-9] \nroot_2 ::= item root_2 | item \n");
    }
}

TEST(GrammarParser, GeneratedRulesOfNestedGroupsTakeTheTopLevelName) {
    grammar_parser::parse_state state = grammar_parser::parse("root ::= (a (b)*)");
    // Ids are given in order of appearance: the outer group is 1, a is 2, the inner group is 3, b
    // is 4 and the star is 5. The prefix stays "root" even inside root_1.
    EXPECT_EQ(state.symbol_ids, (std::map<std::string, uint32_t>{
                                    {"root", 0}, {"root_1", 1}, {"a", 2}, {"root_3", 3}, {"b", 4}, {"root_5", 5}}));
    ASSERT_EQ(state.rules.size(), 6u);
    EXPECT_EQ(state.rules[1], (elements{{REF, 2}, {REF, 5}, {END, 0}}));
    // ALT directly followed by END is an empty second alternative, which is how "*" permits zero
    // repetitions.
    EXPECT_EQ(state.rules[5], (elements{{REF, 3}, {REF, 5}, {ALT, 0}, {END, 0}}));
    // undefined references are the parser's business only as names
    EXPECT_TRUE(state.rules[2].empty());
    // The undefined name still owns slot 2, so pointers stay aligned with rule ids and its entry
    // is null.
    EXPECT_EQ(state.c_rules()[2], nullptr);
}

// A repetition moves everything the last item produced into the new rule, so "abc"* repeats three
// characters and not just the c. In "q"*? the "?" wraps the reference the star left behind, giving
// root_4 over root_3.
TEST(GrammarParser, RepetitionOperatorsCopyTheWholeLastItem) {
    grammar_parser::parse_state state = grammar_parser::parse("root ::= \"abc\"* [x-z^]? \"q\"*?");
    EXPECT_EQ(printed(state), "root ::= root_1 root_2 root_4 \n"
                              "root_1 ::= [a] [b] [c] root_1 | \n"
                              "root_2 ::= [x-z^] | \n"
                              "root_3 ::= [q] root_3 | \n"
                              "root_4 ::= root_3 | \n");
}

TEST(GrammarParser, CharacterClassesAndEscapes) {
    // A "-" is literal at either end of a class and right after a finished range, so [a-c-e] is a
    // to c, then "-", then e. Empty classes and empty literals add no element. UTF-8 bytes are
    // decoded to code points: C3 A9 becomes E9.
    struct {
        const char *text;
        elements root;
    } cases[] = {
        {"root ::= [-a-]", {{CHR, '-'}, {CAL, 'a'}, {CAL, '-'}, {END, 0}}},
        {"root ::= [a-c-e]", {{CHR, 'a'}, {UPR, 'c'}, {CAL, '-'}, {CAL, 'e'}, {END, 0}}},
        {"root ::= [^\\]\\n]", {{NOT, ']'}, {CAL, '\n'}, {END, 0}}},
        {"root ::= [] [^]", {{END, 0}}},
        {"root ::= \"\\x41\\u00e9\\U0001F600\\t\\\\\\\"\"",
         {{CHR, 'A'}, {CHR, 0xE9}, {CHR, 0x1F600}, {CHR, '\t'}, {CHR, '\\'}, {CHR, '"'}, {END, 0}}},
        {"root ::= \"\xC3\xA9\xE2\x82\xAC\"", {{CHR, 0xE9}, {CHR, 0x20AC}, {END, 0}}},
        {"root ::= \"\\UFFFFFFFF\"", {{CHR, 0xFFFFFFFF}, {END, 0}}},
        {"root ::= \"\" | \"a\"", {{ALT, 0}, {CHR, 'a'}, {END, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        grammar_parser::parse_state state;
        EXPECT_EQ(parse_error(c.text, &state), "");
        // Stops the test before rules[0] would index an empty vector.
        ASSERT_FALSE(state.rules.empty());
        EXPECT_EQ(state.rules[0], c.root);
    }
}

TEST(GrammarParser, SpacingCommentsAndLineEnds) {
    // A line break ends a rule at top level, but is plain space after "::=", after "|" and inside
    // a group. In the last row a second definition of root replaces the first.
    struct {
        const char *text;
        const char *printed;
    } cases[] = {
        {"", ""},
        {"  # only a comment\r\n\n\t", ""},
        {"root ::= \"a\" # comment\nx ::= \"b\"", "root ::= [a] \nx ::= [b] \n"},
        {"root ::= \"a\"\r\nx ::= \"b\"\r\n", "root ::= [a] \nx ::= [b] \n"},
        {"root ::= \"a\" |\n  \"b\"", "root ::= [a] | [b] \n"},
        {"root ::= (\n  \"a\"\n  \"b\"\n)", "root ::= root_1 \nroot_1 ::= [a] [b] \n"},
        {"root ::=\n \"a\"\nroot ::= \"b\"", "root ::= [b] \n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        grammar_parser::parse_state state;
        EXPECT_EQ(parse_error(c.text, &state), "");
        EXPECT_EQ(printed(state), c.printed);
    }
}

TEST(GrammarParser, ErrorsPrintTheMessageAndGiveAnEmptyState) {
    // Goes past the limit of 256 with 300 groups. The prefix "root ::= " has 9 characters, so the
    // expected message quotes the input from index 265, the 257th parenthesis.
    const std::string deep = "root ::= " + std::string(300, '(') + "\"a\"" + std::string(300, ')');
    struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"root ::= \"a\"\n| \"b\"", "expecting name at | \"b\""},
        {"root \"a\"", "expecting ::= at \"a\""},
        {"root\n::= \"a\"", "expecting ::= at \n::= \"a\""},
        {"root ::= \"a\" . \"b\"", "expecting newline or end at . \"b\""},
        {"root ::= \"a\" {", "expecting newline or end at {"},
        {"root ::= (\"a\" | \"b\"", "expecting ')' at "},
        {"root ::= (\"a\"\n", "expecting ')' at "},
        {"root ::= * \"a\"", "expecting preceeding item to */+/? at * \"a\""},
        {"root ::= \"a\" | +", "expecting preceeding item to */+/? at +"},
        {"root ::= \"\\q\"", "unknown escape at \\q\""},
        {"root ::= \"\\", "unknown escape at \\"},
        {"root ::= \"\\x4\"", "expecting 2 hex chars at 4\""},
        {"root ::= \"\\u12", "expecting 4 hex chars at 12"},
        {"root ::= \"ab", "unexpected end of input"},
        {"root ::= [ab", "unexpected end of input"},
        {"root ::= [a-", "unexpected end of input"},
        {"root ::= [^", "unexpected end of input"},
        {deep, "nesting deeper than 256 groups at " + deep.substr(9 + 256)},
        // generated names hold a "_", which no rule name can: they cannot be taken over
        {"root ::= (\"a\")\nroot_1 ::= \"x\"", "expecting ::= at _1 ::= \"x\""},
        {"root ::= (\"a\") root_1", "expecting newline or end at _1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        grammar_parser::parse_state state;
        // Each message ends with the unread rest of the input, so these rows also pin the position
        // where parsing stopped.
        EXPECT_EQ(parse_error(c.text, &state), "parse: error parsing grammar: " + c.message + "\n");
        EXPECT_TRUE(state.rules.empty());
        EXPECT_TRUE(state.symbol_ids.empty());
    }
}

TEST(GrammarParser, DepthLimitIsOnNestingNotOnGroupCount) {
    // Fills the nesting limit exactly, then adds 2000 groups side by side. Each group makes one
    // rule and root is one more, 2257 in total, so depth must drop again when a group closes.
    std::string text = "root ::= " + std::string(256, '(') + "\"a\"" + std::string(256, ')');
    for (int i = 0; i < 2000; ++i) text += " (\"b\")";
    grammar_parser::parse_state state;
    EXPECT_EQ(parse_error(text, &state), "");
    EXPECT_EQ(state.rules.size(), 256u + 2000u + 1u);
}

TEST(GrammarParser, PrintReportsMalformedRules) {
    grammar_parser::parse_state state = grammar_parser::parse("root ::= a\na ::= \"x\"");
    // root and a hold ids 0 and 1, so the empty rule lands at index 2, the id "late" is given.
    // Rules are printed by id, not by name, and the two good ones stay in the output ahead of the
    // error.
    state.rules.push_back({});
    state.symbol_ids["late"] = 2;
    testing::internal::CaptureStderr();
    EXPECT_EQ(printed(state), "root ::= a \na ::= [x] \n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nprint_grammar: error printing grammar: malformed rule, does not end with LLAMA_GRETYPE_END: 2\n");

    grammar_parser::parse_state bad;
    bad.symbol_ids["root"] = 0;
    // A range end with no start before it. The "0,0" in the message is the rule and the element
    // position, and the rule name already written is not taken back.
    bad.rules = {{{UPR, 'a'}, {END, 0}}};
    testing::internal::CaptureStderr();
    EXPECT_EQ(printed(bad), "root ::= ");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nprint_grammar: error printing grammar: LLAMA_GRETYPE_CHAR_RNG_UPPER without preceding char: 0,0\n");
}

TEST(GrammarParser, PrintsNonAsciiAsCodePoints) {
    grammar_parser::parse_state state = grammar_parser::parse("root ::= [^\\x00-\\x1f\xC3\xA9] \"~\\x7f\"");
    // Control characters and code points beyond ASCII come out as <U+XXXX>, while 0x7F is written
    // as the raw byte.
    EXPECT_EQ(printed(state), "root ::= [^<U+0000>-<U+001F><U+00E9>] [~] [\x7f] \n");
}

} // namespace
