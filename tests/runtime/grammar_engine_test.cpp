/*
 * Checks which tokens a grammar lets through and how it moves on as they are accepted. Most tests
 * turn grammar text into rules and parse stacks, ask a small stub vocabulary which pieces survive
 * the filter, then accept some pieces and ask again. The stacks and the pending UTF-8 bytes live
 * in the grammar, so each answer depends on the pieces accepted before it. Other tests call the
 * UTF-8 decoder and the rule validation directly, or push ambiguous and very long input against
 * the engine's limits.
 */
#include "runtime/sampling/llama_grammar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/grammar_parser.h"

namespace {

struct grammar_deleter {
    void operator()(llama_grammar *g) const { llama_grammar_free(g); }
};
using grammar_ptr = std::unique_ptr<llama_grammar, grammar_deleter>;

// Gives null when the parser leaves no rules or no "root", and also when the engine refuses the
// rules, so a null result alone does not tell which step failed; messages does.
grammar_ptr make_grammar(const char *text, std::string *messages = nullptr) {
    // Captures of stderr cannot be nested, so a test that makes its own must start it after this
    // function has returned.
    testing::internal::CaptureStderr();
    grammar_parser::parse_state state = grammar_parser::parse(text);
    grammar_ptr g;
    if (!state.rules.empty() && state.symbol_ids.count("root")) {
        auto rules = state.c_rules();
        g.reset(llama_grammar_init(rules.data(), rules.size(), state.symbol_ids.at("root")));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    if (messages) *messages = err;
    return g;
}

// A stub vocabulary: token i has the text pieces[i]; the last id is the end of sequence.
struct stub_vocab {
    std::vector<std::string> pieces;
    // The id just past the last piece, so adding pieces moves it; piece() gives it an empty text.
    llama_token eos() const { return static_cast<llama_token>(pieces.size()); }
    std::string piece(llama_token id) const { return id < eos() ? pieces[id] : std::string(); }

    // The texts that the grammar lets through ("<eos>" for the end of sequence).
    std::vector<std::string> allowed(const llama_grammar &g) const {
        // Every id starts with the finite logit 1. The filter marks a refused token by making its
        // logit infinite and keeps it in the array, which is why the size must stay the same and
        // the survivors are found with isfinite.
        std::vector<llama_token_data> data;
        for (llama_token id = 0; id <= eos(); ++id) data.push_back({id, 1.0f, 0.0f});
        llama_token_data_array arr{data.data(), data.size(), false};
        llama_grammar_sample_impl(g, &arr, eos(), [this](llama_token id) { return piece(id); });
        EXPECT_EQ(arr.size, data.size());
        std::vector<std::string> out;
        for (const auto &d : data) {
            if (std::isfinite(d.logit)) out.push_back(d.id == eos() ? "<eos>" : pieces[d.id]);
        }
        return out;
    }
    // Looks the id up by its text. A text missing from the vocabulary is reported as a test
    // failure, so that a typo cannot pass for a refusal where false is expected.
    bool accept(llama_grammar &g, const std::string &text) const {
        for (llama_token id = 0; id < eos(); ++id) {
            if (pieces[id] == text) return llama_grammar_accept_token_impl(g, id, eos(), text);
        }
        ADD_FAILURE() << "no piece " << text;
        return false;
    }
};

using texts = std::vector<std::string>;

TEST(GrammarEngine, EmptyAlternativeAllowsTheEndAtOnce) {
    auto g = make_grammar("root ::= [a] |");
    ASSERT_TRUE(g);
    EXPECT_TRUE(llama_grammar_allows_end(*g));
    // The length 2 keeps the NUL and the "a" after it; built from the literal alone the piece
    // would be empty. Both this piece and the empty one must be refused.
    stub_vocab v{{"a", "ab", "", std::string("\0a", 2), "b"}};
    EXPECT_EQ(v.allowed(*g), (texts{"a", "<eos>"}));
}

TEST(GrammarEngine, RepetitionAndEndOfSequence) {
    auto g = make_grammar("root ::= [a-z]+");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->stacks.size(), 2u); // one per alternative of the generated rule
    stub_vocab v{{"a", "b", "ab", "1", "a1", "zz"}};
    // A piece passes only if all of its characters fit, so "a1" falls at its second one. The end
    // is missing until one letter has been accepted, because + needs at least one.
    EXPECT_EQ(v.allowed(*g), (texts{"a", "b", "ab", "zz"}));
    ASSERT_TRUE(v.accept(*g, "ab"));
    EXPECT_TRUE(llama_grammar_allows_end(*g));
    EXPECT_EQ(v.allowed(*g), (texts{"a", "b", "ab", "zz", "<eos>"}));
    EXPECT_TRUE(llama_grammar_accept_token_impl(*g, v.eos(), v.eos(), ""));
}

// A piece may stop partway through the grammar, as "ye" does for "yes", but may not run past it,
// as "yess" does. An unfinished UTF-8 sequence passes if some character it could still become
// fits: \xE2\x82 covers U+2080 to U+20BF, which includes U+20AC. \xC0 and \xC1 can begin only
// overlong forms and are refused.
TEST(GrammarEngine, ClassesRangesAndNegations) {
    struct {
        const char *grammar;
        texts allowed;
    } cases[] = {
        {"root ::= [a-cx] [^0-9b]", {"a", "x", "ax", "aa", "c-", "x\xC3\xA9"}},
        {"root ::= [^a-z]", {"A", "0", "\xC3\xA9", "\xC3", "\xE2", "\xE2\x82", "\xE2\x82\xAC", "\xE2\x41"}},
        {"root ::= [a-z]", {"a", "x", "y", "n"}},
        {"root ::= \"yes\" | \"no\"", {"yes", "no", "y", "ye", "n"}},
        {"root ::= [\xC3\xA0-\xC3\xBF]", {"\xC3\xA9", "\xC3"}},
        {"root ::= [\xE2\x82\xAC]", {"\xE2\x82\xAC", "\xE2", "\xE2\x82"}},
    };
    const stub_vocab v{{"a", "x", "ax", "aa", "ab", "c-", "cb", "c9", "A", "0", "x\xC3\xA9", "\xC3\xA9", "\xC3",
                        "\xE2", "\xE2\x82", "\xE2\x82\xAC", "\xC0", "\xC1", "\x80", "\xE2\x41", "yes", "no", "y",
                        "ye", "n", "yess"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.grammar);
        auto g = make_grammar(c.grammar);
        ASSERT_TRUE(g);
        texts got = v.allowed(*g);
        texts want;
        // Puts the expected texts in vocabulary order, the order allowed() returns. A text that is
        // not among the pieces drops out here, so a new case may need a new piece as well.
        for (const auto &p : v.pieces) {
            for (const auto &a : c.allowed) {
                if (p == a) want.push_back(p);
            }
        }
        EXPECT_EQ(got, want);
    }
}

TEST(GrammarEngine, PartialCharacterIsCarriedToTheNextToken) {
    auto g = make_grammar("root ::= \"\xE2\x82\xAC\" \"!\"");
    ASSERT_TRUE(g);
    stub_vocab v{{"\xE2", "\xE2\x82", "\x82", "\xAC", "\xAC!", "!", "\xE2\x82\xAC"}};
    ASSERT_TRUE(v.accept(*g, "\xE2"));
    // The lead byte \xE2 carries the payload 0x2 and announces two more bytes.
    EXPECT_EQ(g->partial_utf8.value, 0x2u);
    EXPECT_EQ(g->partial_utf8.remaining, 2);
    // \x82 makes the value 0x2 * 64 + 0x2 = 0x82, which can still become U+20AC. \xAC would make
    // 0xAC, whose range starts at U+2B00, and "!" does not continue the sequence.
    EXPECT_EQ(v.allowed(*g), (texts{"\x82"}));
    ASSERT_TRUE(v.accept(*g, "\x82"));
    EXPECT_EQ(v.allowed(*g), (texts{"\xAC", "\xAC!"}));
    ASSERT_TRUE(v.accept(*g, "\xAC!"));
    EXPECT_EQ(g->partial_utf8.remaining, 0);
    EXPECT_EQ(v.allowed(*g), (texts{"<eos>"}));
}

TEST(GrammarEngine, DecodeUtf8) {
    struct {
        const char *text;
        // The state left by the token before: the bits gathered so far and the number of bytes
        // still due, with -1 after an invalid sequence.
        llama_partial_utf8 partial;
        // The list ends with a 0. Invalid input leaves only that 0, dropping even the valid "a"
        // before a stray byte, while an unfinished character shows up in value and remaining
        // alone.
        std::vector<uint32_t> code_points;
        uint32_t value;
        int32_t remaining;
    } cases[] = {
        {"a\xC3\xA9", {0, 0}, {'a', 0xE9, 0}, 0xE9, 0},
        {"\xE2\x82", {0, 0}, {0}, 0x82, 1},
        {"\xAC", {0x82, 1}, {0x20AC, 0}, 0x20AC, 0},
        {"\xACz", {0x82, 1}, {0x20AC, 'z', 0}, 'z', 0},
        {"z", {0x82, 1}, {0}, 0, -1},  // the sequence is not continued
        {"a\x80", {0, 0}, {0}, 0, -1}, // stray continuation byte
        {"", {0x2, 2}, {0}, 0x2, 2},
        {"b", {0, -1}, {'b', 0}, 'b', 0}, // nothing pending after an invalid sequence
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        auto d = decode_utf8(c.text, c.partial);
        EXPECT_EQ(d.first, c.code_points);
        EXPECT_EQ(d.second.value, c.value);
        EXPECT_EQ(d.second.remaining, c.remaining);
    }
}

TEST(GrammarEngine, CopyIsIndependent) {
    auto g = make_grammar("root ::= \"ab\" | \"ac\"");
    ASSERT_TRUE(g);
    stub_vocab v{{"a", "b", "c"}};
    grammar_ptr copy(llama_grammar_copy(g.get()));
    ASSERT_TRUE(copy);
    // The stacks hold pointers to rule elements, so each one in the copy has to point into the
    // copy's own rules and not into those of the original.
    for (const auto &stack : copy->stacks) {
        for (const auto *entry : stack) {
            bool inside = false;
            for (const auto &rule : copy->rules) inside |= entry >= rule.data() && entry < rule.data() + rule.size();
            EXPECT_TRUE(inside);
        }
    }
    ASSERT_TRUE(v.accept(*copy, "a"));
    EXPECT_EQ(v.allowed(*g), (texts{"a"}));
    // The original goes first, so the copy must work without its memory.
    g.reset();
    EXPECT_EQ(v.allowed(*copy), (texts{"b", "c"}));
    llama_grammar_free(nullptr);
    EXPECT_EQ(llama_grammar_copy(nullptr), nullptr);
}

TEST(GrammarEngine, DeadEndLeavesTheGrammarUnchanged) {
    auto g = make_grammar("root ::= \"ab\"");
    ASSERT_TRUE(g);
    stub_vocab v{{"a", "b", "x", "\x80", ""}};
    EXPECT_FALSE(llama_grammar_accept_token_impl(*g, v.eos(), v.eos(), "")); // no stack is empty
    // Each refusal has to leave the stacks and the pending bytes as they were; otherwise "a" would
    // not be allowed after these three.
    EXPECT_FALSE(v.accept(*g, "x"));
    EXPECT_FALSE(v.accept(*g, "\x80"));
    EXPECT_FALSE(v.accept(*g, ""));
    EXPECT_EQ(v.allowed(*g), (texts{"a"}));
    ASSERT_TRUE(v.accept(*g, "a"));
    ASSERT_TRUE(v.accept(*g, "b"));
    // complete: nothing but the end is allowed; any other token is refused
    EXPECT_EQ(v.allowed(*g), (texts{"<eos>"}));
    EXPECT_FALSE(v.accept(*g, "a"));
    EXPECT_TRUE(llama_grammar_allows_end(*g));

    // an empty stack set rejects everything
    std::vector<uint32_t> cps{'a', 0};
    // The candidate points into cps, which must outlive it. The filter returns the rejected
    // candidates, so a size of 1 means that this one was refused.
    std::vector<llama_grammar_candidate> cands{{0, cps.data(), {0, 0}}};
    EXPECT_EQ(llama_grammar_filter_candidates(g->rules, {}, cands).size(), 1u);
}

TEST(GrammarEngine, InitRefusesGrammarsItCannotRun) {
    // A rule is left-recursive if it can come back to itself before reading a character, and
    // expanding it would never end. The way round may pass through other rules or through parts
    // that can be empty, such as "a"? inside a repetition.
    struct {
        const char *grammar;
        const char *message;
    } cases[] = {
        {"root ::= a", "llama_grammar_init: rule 0 refers to the undefined rule 1\n"},
        {"root ::= root \"a\" | \"a\"", "llama_grammar_init: rule 0 is left-recursive"},
        {"root ::= a \"x\"\na ::= b | \"y\"\nb ::= \"\" | root", "llama_grammar_init: rule "},
        {"root ::= (\"a\"?)*", "left-recursive"},
        {"root ::= ([]) *", "left-recursive"},
        {"root ::= x\nx ::= \"\" x", "llama_grammar_init: rule 1 is left-recursive"},
        {"root ::= \"x\" (\"a\"?)*", "left-recursive"}, // reached only after a character
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.grammar);
        std::string messages;
        auto g = make_grammar(c.grammar, &messages);
        EXPECT_FALSE(g);
        EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
    }
    // right recursion, nullable rules after a character and unused broken rules are fine
    for (const char *text : {"root ::= \"a\" root | \"\"", "root ::= \"(\" root \")\" | a\na ::= \"\"",
                             "root ::= \"a\"\nunused ::= unused | missing", "root ::= \"x\" (\"a\"+)*"}) {
        // The last text differs from a refused one only in + for ?: the repeated part now reads an
        // "a" on every round.
        SCOPED_TRACE(text);
        std::string messages;
        EXPECT_TRUE(make_grammar(text, &messages)) << messages;
    }
}

TEST(GrammarEngine, ValidateChecksRawRules) {
    const llama_grammar_element ok[] = {{LLAMA_GRETYPE_CHAR, 'a'}, {LLAMA_GRETYPE_END, 0}};
    const llama_grammar_element upper_first[] = {{LLAMA_GRETYPE_CHAR_RNG_UPPER, 'a'}, {LLAMA_GRETYPE_END, 0}};
    const llama_grammar_element alt_first[] = {{LLAMA_GRETYPE_CHAR_ALT, 'a'}, {LLAMA_GRETYPE_END, 0}};
    llama_grammar_element bad_type[] = {{LLAMA_GRETYPE_CHAR, 'a'}, {LLAMA_GRETYPE_END, 0}};
    const uint32_t nine = 9; // as a C caller could store it
    // Copies the bytes because 9 is no value of the enumeration and could not be assigned without
    // a cast.
    std::memcpy(&bad_type[0].type, &nine, sizeof(nine));
    const llama_grammar_element ref_out[] = {{LLAMA_GRETYPE_NONTERMINAL, 7}, {LLAMA_GRETYPE_END, 0}};
    const llama_grammar_element *rules[] = {ok, nullptr};
    // The missing rule 1 does no harm while the start rule does not reach it; as the start rule
    // itself it is an error. Messages use the rule's name where names are given, and its number
    // otherwise.
    EXPECT_EQ(llama_grammar_validate(rules, 2, 0), "");
    EXPECT_EQ(llama_grammar_validate(rules, 2, 1, {"root", "item"}), "rule 'item' is not defined");
    EXPECT_EQ(llama_grammar_validate(rules, 2, 2), "start rule 2 is out of range (2 rules)");
    // Range ends and further alternatives extend the character element before them, so neither can
    // come first.
    for (const llama_grammar_element *bad : {upper_first, alt_first, static_cast<const llama_grammar_element *>(bad_type)}) {
        const llama_grammar_element *r[] = {bad};
        EXPECT_EQ(llama_grammar_validate(r, 1, 0), "rule 0 is malformed at element 0");
    }
    const llama_grammar_element *r[] = {ref_out};
    EXPECT_EQ(llama_grammar_validate(r, 1, 0, {"root"}), "rule 'root' refers to the undefined rule 7");
    testing::internal::CaptureStderr();
    EXPECT_EQ(llama_grammar_init(r, 1, 0), nullptr);
    EXPECT_EQ(llama_grammar_init(rules, 2, 5), nullptr);
    testing::internal::GetCapturedStderr();
}

TEST(GrammarEngine, AmbiguousGrammarIsCappedNotExploded) {
    // every "a" doubles the ways to read the text
    auto g = make_grammar("root ::= (\"a\" | \"a\")* \"b\"");
    ASSERT_TRUE(g);
    stub_vocab v{{"a", "b", "aaaa", "aaab", "c"}};
    testing::internal::CaptureStderr();
    // Without a limit, 20 accepted pieces would give 2^20, about a million, readings.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(v.accept(*g, "a"));
        EXPECT_LE(g->stacks.size(), LLAMA_GRAMMAR_MAX_STACKS);
    }
    // Dropping stacks must not lose a continuation: both going on with "a" and ending with "b"
    // stay possible.
    EXPECT_EQ(v.allowed(*g), (texts{"a", "b", "aaaa", "aaab"}));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("parse stacks"), std::string::npos) << err;
    ASSERT_TRUE(v.accept(*g, "b"));
    EXPECT_EQ(v.allowed(*g), (texts{"<eos>"}));
}

TEST(GrammarEngine, FilterWorkIsBounded) {
    // a candidate that fails only at its last character makes every reading be tried
    auto g = make_grammar("root ::= (\"a\" | \"a\" | \"a\")* \"b\"");
    ASSERT_TRUE(g);
    // Three equal alternatives over 40 characters give 3^40, about 1.2e19, readings, and the final
    // "c" fails in each, so only a work limit ends the search.
    stub_vocab v{{std::string(40, 'a') + "c", "a", std::string(40, 'a') + "b"}};
    testing::internal::CaptureStderr();
    texts got = v.allowed(*g);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("too ambiguous"), std::string::npos) << err;
    EXPECT_EQ(got.size() >= 1 && got[0] == "a", true); // what was accepted before the limit stays
}

TEST(GrammarEngine, LongChainsAndLongTokensNeedNoDeepRecursion) {
    std::string text = "root ::= r0\n";
    const int n = 20000;
    // Each rule only names the next one, so all 20000 links have to be followed before the first
    // character is reached. One nested call per link, or per character of the long pieces, could
    // exhaust the call stack.
    for (int i = 0; i < n; ++i) text += "r" + std::to_string(i) + " ::= r" + std::to_string(i + 1) + "\n";
    text += "r" + std::to_string(n) + " ::= [a]*";
    auto g = make_grammar(text.c_str());
    ASSERT_TRUE(g);
    stub_vocab v{{std::string(50000, 'a'), std::string(50000, 'a') + "b"}};
    EXPECT_EQ(v.allowed(*g).size(), 2u); // the long "a" run and the end
}

} // namespace
