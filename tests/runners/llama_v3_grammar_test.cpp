// The grammar entries of the version-3 LLaMA runtime on hand-built rule arrays over the
// tokens of a version-3 context; the rules it refuses; and constrained sampling end to end,
// with the text checked by a regular expression of the same language.
#include <cmath>
#include <regex>
#include <set>

#include "common/grammar_parser.h"
#include "llama_v3_test_support.h"
#include "runners/v3/llama_v3/llama_v3_internal.h"

using namespace v3_test;

namespace {

using element = llama_v3_grammar_element;
// A rule is a flat run of elements. CHAR opens a character class, RNG_UPPER turns the character
// before it into an inclusive range, ALTERNATE separates alternatives and END closes the rule, so
// {chr('c'), upper('d'), end()} reads [c-d].
element chr(uint32_t c) { return {LLAMA_V3_GRETYPE_CHAR, c}; }
element chr_not(uint32_t c) { return {LLAMA_V3_GRETYPE_CHAR_NOT, c}; }
element upper(uint32_t c) { return {LLAMA_V3_GRETYPE_CHAR_RNG_UPPER, c}; }
element alt() { return {LLAMA_V3_GRETYPE_ALTERNATE, 0}; }
// The value is an index into the array of rules given to init, not a character.
element ref(uint32_t rule) { return {LLAMA_V3_GRETYPE_NONTERMINAL, rule}; }
element end() { return {LLAMA_V3_GRETYPE_END, 0}; }

struct grammar_deleter {
    void operator()(llama_v3_grammar *g) const { llama_v3_grammar_free(g); }
};
using grammar_ptr = std::unique_ptr<llama_v3_grammar, grammar_deleter>;

// The runtime gets bare pointers without lengths, so the elements themselves must mark where a
// rule stops: each list has to finish with end(). The pointer array lives only for the duration of
// this call. A refused grammar comes back as a null grammar_ptr, which the tests check with
// ASSERT_TRUE or EXPECT_FALSE.
grammar_ptr init(const std::vector<std::vector<element>> &rules, size_t start = 0) {
    std::vector<const element *> ptrs;
    for (const auto &r : rules) ptrs.push_back(r.data());
    return grammar_ptr(llama_v3_grammar_init(ptrs.data(), ptrs.size(), start));
}

// Tokens of the fixtures' vocabulary with a few texts of their own in place of merge pieces.
const char *const euro_head = "\xE2\x82"; // the first two bytes of U+20AC
// Both texts start with 'a' and differ in the second letter, so a test can tell whether a token is
// judged by all its characters or just by its first one.
const char *const two_letters = "ab";
const char *const also_two = "ac";

// One context serves the whole suite. Grammar state lives in the llama_v3_grammar that each test
// creates, while the random generator and the sampling time belong to the shared context; a test
// that draws tokens therefore seeds the generator itself.
class LlamaV3Grammar : public testing::Test {
protected:
    static void SetUpTestSuite() {
        file_ = new temp_file("grammar");
        fixtures::ggjt_file file = fixtures::make_llama_v3_file(fixtures::llama_v3_recipe());
        for (auto &v : file.vocab) {
            // The texts are swapped in place, so ids and the vocabulary size stay as they were and
            // the tests find these tokens by text through id().
            if (v.first == "He") v.first = euro_head;
            if (v.first == "wo") v.first = two_letters;
            if (v.first == "or") v.first = also_two;
        }
        llama_v3_context_params p = params();
        // Masking and accepting need the token texts but no tensors, so the weights are not
        // loaded.
        p.vocab_only = true;
        // release() hands the context to a plain static pointer, which TearDownTestSuite must
        // free. If the load fails the pointer stays null and SetUp stops each test before it uses
        // the context.
        ctx_ = load(*file_, file, p).release();
    }
    static void TearDownTestSuite() {
        llama_v3_free(ctx_);
        delete file_;
    }
    void SetUp() override { ASSERT_NE(ctx_, nullptr); }

    static llama_v3_context *ctx() { return ctx_; }
    static int n_vocab() { return llama_v3_n_vocab(ctx_); }
    // Returns the lowest id with this exact text. A missing text records a test failure and yields
    // 0, so the calling test goes on with a wrong but valid id.
    static int id(const std::string &text) {
        for (int i = 0; i < n_vocab(); ++i) {
            if (text == llama_v3_token_to_str(ctx_, i)) return i;
        }
        ADD_FAILURE() << "no token " << text;
        return 0;
    }
    // The 256 single-byte tokens follow three special ones, so 'a' (97) has id 100.
    static int byte(unsigned char b) { return 3 + b; }

    // The ids that the grammar leaves allowed among every token of the vocabulary.
    static std::set<int> allowed(const llama_v3_grammar *g) {
        std::vector<llama_v3_token_data> data;
        // All candidates start with the same finite logit, so an infinite one afterwards can only
        // come from the grammar.
        for (int i = 0; i < n_vocab(); ++i) data.push_back({i, 0.5f, 0.0f});
        llama_v3_token_data_array arr{data.data(), data.size(), false};
        // Masking happens in place: arr points into data, so the loop below reads the results from
        // data directly. The array must keep its length and stay marked unsorted.
        llama_v3_sample_grammar(ctx_, &arr, g);
        EXPECT_EQ(arr.size, data.size());
        EXPECT_FALSE(arr.sorted);
        std::set<int> out;
        for (const auto &d : data) {
            // A NaN would also count as not finite; the comparison in the else branch catches it,
            // since a masked logit must be exactly minus infinity.
            if (std::isfinite(d.logit)) out.insert(d.id);
            else EXPECT_EQ(d.logit, -INFINITY);
        }
        return out;
    }

    static temp_file *file_;
    static llama_v3_context *ctx_;
};
temp_file *LlamaV3Grammar::file_ = nullptr;
llama_v3_context *LlamaV3Grammar::ctx_ = nullptr;

const int eos = 2;

TEST_F(LlamaV3Grammar, OneCharacterThenTheEnd) {
    grammar_ptr g = init({{chr('a'), end()}});
    ASSERT_TRUE(g);
    EXPECT_EQ(allowed(g.get()), (std::set<int>{byte('a')})); // not "aa", not the end yet
    // The call may take less than a microsecond, so the accumulated time is only required not to
    // go backwards.
    const int64_t t0 = ctx()->t_sample_us;
    llama_v3_grammar_accept_token(ctx(), g.get(), byte('a'));
    EXPECT_GE(ctx()->t_sample_us, t0);
    // An empty stack means that one parse has nothing left to match. That is the state in which
    // the end-of-sequence token becomes allowed.
    EXPECT_TRUE(std::any_of(g->stacks.begin(), g->stacks.end(), [](const auto &s) { return s.empty(); }));
    EXPECT_EQ(allowed(g.get()), (std::set<int>{eos}));
    llama_v3_grammar_accept_token(ctx(), g.get(), eos); // allowed: nothing changes
    EXPECT_EQ(allowed(g.get()), (std::set<int>{eos}));
}

TEST_F(LlamaV3Grammar, AnEmptyAlternativeAllowsTheEndAtOnce) {
    grammar_ptr g = init({{chr('a'), alt(), end()}});
    ASSERT_TRUE(g);
    // The second alternative holds no elements, so the grammar is already complete before any
    // token, while 'a' is still possible through the first.
    EXPECT_EQ(allowed(g.get()), (std::set<int>{byte('a'), eos}));
}

TEST_F(LlamaV3Grammar, AnInvertedRangeAndWhatNoClassAccepts) {
    // [^a-z], then the end
    grammar_ptr g = init({{chr_not('a'), upper('z'), end()}});
    ASSERT_TRUE(g);
    const std::set<int> ok = allowed(g.get());
    EXPECT_FALSE(ok.count(byte('m')));
    EXPECT_TRUE(ok.count(byte('M')));
    EXPECT_FALSE(ok.count(byte(0x80))) << "a lone continuation byte";
    EXPECT_FALSE(ok.count(byte(0))) << "a token with empty text";
    EXPECT_FALSE(ok.count(eos)) << "the end before the grammar allows it";
    // As the lead byte of a three-byte character, 0xE2 stands for U+2000 to U+2FFF, a range wholly
    // outside a-z, so the inverted class can still match whatever follows.
    EXPECT_TRUE(ok.count(byte(0xE2))) << "the start of a character that is not a-z";
    EXPECT_TRUE(ok.count(id("<s>")) == 0) << "'<s>' is three characters";
}

TEST_F(LlamaV3Grammar, ACharacterSplitAcrossTokens) {
    // "€" then "!": the token of the first two bytes passes, the third byte completes it
    grammar_ptr g = init({{chr(0x20AC), chr('!'), end()}});
    ASSERT_TRUE(g);
    std::set<int> ok = allowed(g.get());
    // U+20AC is E2 82 AC in UTF-8. The two bytes of this token narrow the character to U+2080 to
    // U+20BF, which still contains it, so the token passes although no full character has been
    // seen.
    EXPECT_TRUE(ok.count(id(euro_head)));
    EXPECT_TRUE(ok.count(byte(0xE2)));
    EXPECT_FALSE(ok.count(byte(0xE3))); // U+3000 and up
    llama_v3_grammar_accept_token(ctx(), g.get(), id(euro_head));
    // The unfinished character is carried in the grammar between tokens: two of three bytes are
    // in, one is missing.
    EXPECT_EQ(g->partial_utf8.remaining, 1);
    // The low six bits of 0xAC are 0x2C, and 0x2080 + 0x2C = 0x20AC. Any other continuation byte
    // would complete a different character.
    EXPECT_EQ(allowed(g.get()), (std::set<int>{byte(0xAC)}));
    llama_v3_grammar_accept_token(ctx(), g.get(), byte(0xAC));
    EXPECT_EQ(g->partial_utf8.remaining, 0);
    EXPECT_EQ(allowed(g.get()), (std::set<int>{byte('!')}));
}

TEST_F(LlamaV3Grammar, TwoAlternativesWithOnePrefixKeepTwoStacks) {
    // root ::= "a" "b" | "a" c ; c ::= [c-d]
    grammar_ptr g = init({{chr('a'), chr('b'), alt(), chr('a'), ref(1), end()}, {chr('c'), upper('d'), end()}});
    ASSERT_TRUE(g);
    // "ab" runs through the first alternative to its end, and "ac" through the second, where the
    // 'c' is matched inside the referenced rule 1.
    EXPECT_EQ(allowed(g.get()), (std::set<int>{byte('a'), id(two_letters), id(also_two)}));
    llama_v3_grammar_accept_token(ctx(), g.get(), byte('a'));
    // After 'a' both alternatives are alive: one stack waits at 'b', the other has already been
    // expanded into rule 1 and waits at [c-d].
    EXPECT_EQ(g->stacks.size(), 2u);
    EXPECT_EQ(allowed(g.get()), (std::set<int>{byte('b'), byte('c'), byte('d')}));
}

// Rules that cannot be run are refused at init, with a message, and tokens the grammar
// cannot take are refused without changing it: nothing here may end the process or read
// outside the given arrays.
TEST_F(LlamaV3Grammar, RefusesWhatItCannotRun) {
    const element bad_kind = {(llama_v3_gretype)7, 0}; // within the enumeration's range, of no kind
    struct {
        const char *what;
        std::vector<std::vector<element>> rules;
        size_t start;
        const char *message;
    } cases[] = {
        {"left recursion", {{ref(0), chr('a'), alt(), chr('b'), end()}}, 0, "left-recursive"},
        {"left recursion through an empty rule", {{ref(1), ref(0), chr('a'), end()}, {alt(), chr('x'), end()}}, 0,
         "left-recursive"},
        {"a reference out of range", {{chr('a'), ref(5), end()}}, 0, "undefined rule 5"},
        {"the start rule out of range", {{chr('a'), end()}}, 1, "out of range"},
        {"a rule without an end", {{chr('a'), chr('b'), bad_kind}}, 0, "no known kind"},
        {"a range bound without its class", {{upper('z'), end()}}, 0, "malformed"},
    };
    // In the second case rule 1 may be empty, so rule 0 can reach itself without consuming a
    // character even though the reference to itself is not its first element.
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.what);
        log_capture cap;
        EXPECT_FALSE(init(cs.rules, cs.start));
        EXPECT_TRUE(cap.has("llama_v3_grammar_init: ")) << cap.text();
        EXPECT_TRUE(cap.has(cs.message)) << cap.text();
    }
    {
        log_capture cap;
        EXPECT_EQ(llama_v3_grammar_init(nullptr, 0, 0), nullptr);
    }

    grammar_ptr g = init({{chr('a'), chr('b'), end()}});
    ASSERT_TRUE(g);
    // A copy of the positions, compared after each refused token; a partly applied token would
    // show up as a moved or dropped stack.
    const auto stacks = g->stacks;
    // In order: the end before the sentence is complete, a character that comes too early, an id
    // below and one above the vocabulary, and a continuation byte with no character to continue.
    for (int token : {eos, byte('b'), -1, 100000, byte(0x80)}) {
        SCOPED_TRACE(token);
        log_capture cap;
        llama_v3_grammar_accept_token(ctx(), g.get(), token);
        EXPECT_TRUE(cap.has("llama_v3_grammar_accept_token: the grammar cannot accept token"));
        EXPECT_EQ(g->stacks, stacks);
    }
    // candidate ids outside the vocabulary have no text and are masked
    std::vector<llama_v3_token_data> data = {{-7, 1.0f, 0}, {100000, 1.0f, 0}, {byte('a'), 1.0f, 0}};
    llama_v3_token_data_array arr{data.data(), data.size(), false};
    llama_v3_sample_grammar(ctx(), &arr, g.get());
    EXPECT_EQ(data[0].logit, -INFINITY);
    EXPECT_EQ(data[1].logit, -INFINITY);
    // An allowed candidate keeps its own logit untouched.
    EXPECT_EQ(data[2].logit, 1.0f);
}

TEST_F(LlamaV3Grammar, StacksPointIntoTheGrammarsOwnRules) {
    grammar_ptr g;
    {
        // root ::= [x-y] | "a" b ; b ::= "b"
        auto rules = std::make_unique<std::vector<std::vector<element>>>(std::vector<std::vector<element>>{
            {chr('x'), upper('y'), alt(), chr('a'), ref(1), end()}, {chr('b'), end()}});
        g = init(*rules);
        ASSERT_TRUE(g);
        // The arrays are overwritten before they are released, so a grammar that still pointed
        // into them would meet 'q' here instead of accidentally intact old elements.
        for (auto &r : *rules) std::fill(r.begin(), r.end(), element{LLAMA_V3_GRETYPE_CHAR, 'q'});
    } // the caller's arrays are gone
    for (const auto &stack : g->stacks) {
        for (const llama_grammar_element *pos : stack) {
            bool inside = false;
            // A stack holds raw pointers to elements, so each must fall within the half-open range
            // of one of the grammar's own rule vectors.
            for (const auto &r : g->rules) inside = inside || (pos >= r.data() && pos < r.data() + r.size());
            EXPECT_TRUE(inside);
        }
    }
    // "ab" is allowed only if the reference to rule 1 was copied together with the rule it names.
    EXPECT_EQ(allowed(g.get()), (std::set<int>{byte('x'), byte('y'), byte('a'), id(two_letters)}));
    llama_v3_grammar_accept_token(ctx(), g.get(), byte('a'));
    EXPECT_EQ(allowed(g.get()), (std::set<int>{byte('b')}));
}

// Constrained sampling over the context's whole vocabulary with random logits: the text of
// the drawn tokens, up to the end-of-sequence token, is a sentence of the grammar.
TEST_F(LlamaV3Grammar, ConstrainedDrawsSpellASentenceOfTheGrammar) {
    const char *gbnf = R"(root ::= "[" item ("," item)* "]" ("\n" | " Hello" | " world")
item ::= [0-9] | [a-c] [0-9]? | "é" | "€")";
    // std::regex works on single chars here, so the two non-ASCII characters are spelled out as
    // alternatives of their UTF-8 bytes rather than put in a bracket class.
    const std::string item = "([0-9]|[a-c][0-9]?|\xC3\xA9|\xE2\x82\xAC)";
    const std::regex check("\\[" + item + "(," + item + ")*\\](\n| Hello| world)");

    grammar_parser::parse_state parsed = grammar_parser::parse(gbnf);
    ASSERT_FALSE(parsed.rules.empty());
    std::vector<std::vector<element>> rules;
    for (const auto &r : parsed.rules) {
        rules.emplace_back();
        // The parser has its own element type. The cast carries the number over unchanged, so the
        // two enumerations must number their kinds alike.
        for (const auto &e : r) rules.back().push_back({(llama_v3_gretype)e.type, e.value});
    }

    std::mt19937 logit_rng(3);
    std::normal_distribution<float> noise(0.0f, 2.0f);
    int multi_byte = 0, pieces = 0;
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        // The index of the start rule is looked up by name, so the test does not rely on the order
        // in which the parser stores its rules.
        grammar_ptr g = init(rules, parsed.symbol_ids.at("root"));
        ASSERT_TRUE(g);
        // Reseeding fixes the draws of this sentence. The noise generator is seeded once outside
        // the loop and runs on, so the logits differ from one sentence to the next.
        llama_v3_set_rng_seed(ctx(), seed);
        std::string text;
        bool ended = false;
        // The repeated item has no upper limit in the grammar, so the step limit bounds the loop;
        // a sentence still open after 200 tokens fails at the ASSERT_TRUE below.
        for (int step = 0; step < 200 && !ended; ++step) {
            std::vector<llama_v3_token_data> data;
            for (int i = 0; i < n_vocab(); ++i) data.push_back({i, noise(logit_rng), 0.0f});
            llama_v3_token_data_array arr{data.data(), data.size(), false};
            // The order matters: mask the fresh logits, draw from what is left, then advance the
            // grammar by the drawn token. Accepting is what makes the next mask fit the text so
            // far.
            llama_v3_sample_grammar(ctx(), &arr, g.get());
            const int token = llama_v3_sample_token(ctx(), &arr);
            ASSERT_GE(token, 0);
            if (token == eos) {
                ended = true;
            } else {
                const std::string piece = llama_v3_token_to_str(ctx(), token);
                pieces += piece.size() > 1;
                text += piece;
            }
            // Captured afresh for each token: any message from accept would mean that the mask let
            // through a token which accept then refuses.
            log_capture cap;
            llama_v3_grammar_accept_token(ctx(), g.get(), token);
            ASSERT_EQ(cap.text(), "") << "a token the grammar let through";
        }
        ASSERT_TRUE(ended) << text;
        EXPECT_TRUE(std::regex_match(text, check)) << text;
        // 0xC3 begins "é" and 0xE2 begins "€", so this adds one for a sentence containing either,
        // however many it has.
        multi_byte += text.find('\xC3') != std::string::npos || text.find('\xE2') != std::string::npos;
    }
    EXPECT_GT(multi_byte, 0) << "some sentence has a character of several bytes";
    EXPECT_GT(pieces, 0) << "some token of several bytes was drawn";
}

} // namespace
