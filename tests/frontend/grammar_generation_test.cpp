// Grammar-constrained generation through the exported interface, reached as a front-end
// reaches it: sampled requests only ever produce text the grammar accepts, the grammar's
// position carries over between requests on request, and bad grammars or dead ends end
// cleanly.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "frontend_lib.h"
#include "gguf_fixtures.h"
#include "gguf_fixtures_grammar.h"
#include "legacy_v1_fixtures.h"

namespace {

const char *const IGNORED = "\nIgnored invalid grammar sampler.";

struct captured {
    std::string out, err;
};

struct grammar_frontend : ::testing::Test {
    static frontend_lib &lib() { return shared_frontend_lib(); }

    using temp_file = frontend_temp_file;

    // A tiny LLaMA model whose vocabulary spells the grammars below in several ways.
    static const std::string &gguf_path() {
        static temp_file model;
        if (model.path.empty()) {
            model.path = fixtures::gguf_temp_path("frontend-grammar");
            fixtures::model_recipe desc;
            desc.n_ctx_train = 4096;
            desc.seed = 11;
            desc.vocab = fixtures::grammar_spm_vocab();
            EXPECT_TRUE(fixtures::write_model(model.path, desc));
        }
        return model.path;
    }

    static bool load(const std::string &path, int32_t forced_format = 0) {
        load_model_inputs li = frontend_load_inputs(path.c_str());
        li.forced_file_format = forced_format;
        li.debug_mode = -1;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool ok = lib().load_model(li);
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        return ok;
    }

    // Temperature 1 over the whole vocabulary: every token the grammar lets through can be drawn.
    static generation_inputs sampled(const char *grammar, int32_t seed, int n_predict, bool unban_eos = true) {
        generation_inputs gi = frontend_request("Hello", n_predict);
        gi.temperature = 1.0f;
        gi.top_k = 0;
        gi.top_p = 1.0f;
        gi.seed = seed;
        gi.unban_eos = unban_eos;
        gi.grammar = grammar;
        return gi;
    }

    static captured run(const generation_inputs &gi, generation_outputs &out) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        out = lib().generate(gi);
        captured c;
        c.err = testing::internal::GetCapturedStderr();
        c.out = testing::internal::GetCapturedStdout();
        return c;
    }

    void SetUp() override {
        ASSERT_NE(lib().handle, nullptr);
        ASSERT_TRUE(load(gguf_path()));
    }
};

generation_outputs result; // 32 KiB: kept off the stack

bool accepted(const std::string &text, const char *pattern) {
    return std::regex_match(text, std::regex(pattern));
}

struct grammar_case {
    const char *name;
    const char *grammar;
    const char *language; // a regular expression for exactly the texts the grammar accepts
};

const grammar_case CASES[] = {
    {"yes_no", R"(root ::= ("yes" | "no"))", "yes|no"},
    {"json_object",
     R"(root   ::= "{" ws member ("," ws member)? ws "}"
member ::= string ws ":" ws value
value  ::= string | number | "true" | "false" | "null"
string ::= "\"" [a-z] [a-z]? [a-z]? "\""
number ::= [0-9] [0-9]?
ws     ::= " "?
)",
     R"(\{ ?("[a-z]{1,3}" ?: ?("[a-z]{1,3}"|[0-9]{1,2}|true|false|null))(, ?("[a-z]{1,3}" ?: ?("[a-z]{1,3}"|[0-9]{1,2}|true|false|null)))? ?\})"},
    // "ö" has no piece of its own: its tokens end inside the character, and the grammar
    // carries the partial character into the next step.
    {"multibyte", "root ::= [\xc3\xa9\xc3\xb6] \"\xc3\xb6\" \"\xc3\xbc\"?",
     "(\xc3\xa9|\xc3\xb6)\xc3\xb6(\xc3\xbc)?"},
};

// With the end-of-sequence token allowed, each request runs until the grammar is complete
// and that token is drawn (the budget is never the limit); every text must be one the
// grammar accepts.
TEST_F(grammar_frontend, SampledRequestsProduceOnlyAcceptedText) {
    for (const grammar_case &c : CASES) {
        SCOPED_TRACE(c.name);
        std::set<std::string> texts;
        for (int32_t seed = 1; seed <= 30; ++seed) {
            run(sampled(c.grammar, seed, 64), result);
            ASSERT_EQ(result.status, 1);
            const std::string text = result.text;
            EXPECT_TRUE(accepted(text, c.language)) << "seed " << seed << ": '" << text << "'";
            EXPECT_EQ(lib().get_last_stop_reason(), STOP_REASON_EOS) << "seed " << seed << ": '" << text << "'";
            texts.insert(text);
        }
        // the draws really are random: the seeds reach several texts of the grammar
        EXPECT_GT(texts.size(), 1u);
    }
}

// Without the end-of-sequence token allowed, a complete text leaves nothing the request may
// sample: it ends there, with the end-of-sequence reason and without counting that token.
TEST_F(grammar_frontend, CompletedGrammarEndsTheRequestWithoutTheEndToken) {
    for (int32_t seed = 1; seed <= 10; ++seed) {
        generation_inputs gi = sampled(CASES[0].grammar, seed, 12, false);
        gi.stream_tokens = true;
        run(gi, result);
        ASSERT_EQ(result.status, 1);
        EXPECT_TRUE(accepted(result.text, CASES[0].language)) << "seed " << seed << ": '" << result.text << "'";
        EXPECT_EQ(lib().get_last_stop_reason(), STOP_REASON_EOS);
        EXPECT_LT(lib().get_last_token_count(), 12);
        EXPECT_EQ(lib().get_last_token_count(), lib().get_stream_count());
        for (int i = 0; i < lib().get_stream_count(); ++i) EXPECT_STRNE(lib().new_token(i), "") << i;
    }
}

// The same constraint for a format with a word vocabulary (GPT-J of the first layout,
// whose tokens are single characters and whose end-of-sequence token is the space).
TEST_F(grammar_frontend, WordVocabularyFormatsAreConstrainedToo) {
    fixtures::legacy_gptj_options o;
    o.n_vocab = 64;
    temp_file file;
    file.path = fixtures::temp_path("grammar-gptj.bin");
    ASSERT_TRUE(fixtures::write_file(file.path, fixtures::legacy_gptj_file(fixtures::make_legacy_gptj(o))));
    ASSERT_TRUE(load(file.path, 101));

    std::set<std::string> texts;
    for (int32_t seed = 1; seed <= 30; ++seed) {
        generation_inputs gi = sampled(R"(root ::= ("YES" | "NO" | "MAYBE") [.!])", seed, 12);
        gi.prompt = "HELLO";
        gi.temperature = 10.0f; // this model's logits are far apart: flatten them
        run(gi, result);
        ASSERT_EQ(result.status, 1);
        // the end-of-sequence token's own text (a space) closes the text
        EXPECT_TRUE(accepted(result.text, "(YES|NO|MAYBE)[.!] ")) << "seed " << seed << ": '" << result.text << "'";
        EXPECT_EQ(lib().get_last_stop_reason(), STOP_REASON_EOS);
        texts.insert(result.text);
    }
    EXPECT_GT(texts.size(), 1u);
}

// With keep_grammar_state and the same grammar text, a request continues the text where
// the previous one stopped; without it, or with another text, the grammar starts afresh.
TEST_F(grammar_frontend, KeepGrammarStateCarriesThePositionAcrossRequests) {
    const char *pair = R"(root ::= ("yes" | "no") "," ("yes" | "no"))";
    const char *pair_language = "(yes|no),(yes|no)";
    const char *single = R"(root ::= ("yes" | "no"))";
    for (int32_t seed = 1; seed <= 10; ++seed) {
        SCOPED_TRACE(seed);
        // two tokens are never a whole text ("no," is the shortest two-token start)
        run(sampled(pair, seed, 2), result);
        ASSERT_EQ(result.status, 1);
        const std::string first = result.text;
        ASSERT_FALSE(first.empty());
        ASSERT_FALSE(accepted(first, pair_language)) << first;

        generation_inputs gi = sampled(pair, seed + 100, 32);
        gi.keep_grammar_state = true;
        run(gi, result);
        ASSERT_EQ(result.status, 1);
        const std::string second = result.text;
        EXPECT_TRUE(accepted(first + second, pair_language)) << "'" << first << "' + '" << second << "'";
        EXPECT_EQ(lib().get_last_stop_reason(), STOP_REASON_EOS);

        // without the flag the same text is parsed anew: a whole text again
        run(sampled(pair, seed, 2), result);
        gi.keep_grammar_state = false;
        run(gi, result);
        EXPECT_TRUE(accepted(result.text, pair_language)) << result.text;

        // with the flag but another grammar text: that grammar from its start
        run(sampled(pair, seed, 2), result);
        gi = sampled(single, seed + 200, 32);
        gi.keep_grammar_state = true;
        run(gi, result);
        EXPECT_TRUE(accepted(result.text, "yes|no")) << result.text;

        // an empty grammar text clears the grammar even with the flag and becomes the text
        // to compare with: the next request with the flag and the earlier text starts afresh
        run(sampled(pair, seed, 2), result);
        gi = sampled("", seed, 2);
        gi.keep_grammar_state = true;
        run(gi, result);
        gi = sampled(pair, seed + 300, 32);
        gi.keep_grammar_state = true;
        run(gi, result);
        EXPECT_TRUE(accepted(result.text, pair_language)) << result.text;
    }
}

// A grammar that cannot be used leaves the request unconstrained after the message; the
// parser's own message comes first for a text it cannot read.
TEST_F(grammar_frontend, InvalidGrammarIsIgnoredAndTheRequestRuns) {
    const std::string deep = "root ::= " + std::string(100000, '(') + "\"a\"" + std::string(100000, ')');
    struct invalid_case {
        const char *name;
        std::string grammar;
        bool parse_error;
    };
    const invalid_case cases[] = {
        {"unterminated_literal", R"(root ::= "yes)", true},
        {"unterminated_class", "root ::= [a-", true},
        {"missing_operator", "root \"yes\"", true},
        {"unbounded_nesting", deep, true},
        {"no_root_rule", R"(answer ::= "yes")", false},
        {"undefined_rule", "root ::= answer", false},
        {"left_recursion", R"(root ::= root "a" | "b")", false},
    };
    for (const invalid_case &c : cases) {
        SCOPED_TRACE(c.name);
        generation_inputs gi = sampled(c.grammar.c_str(), 3, 6, false);
        const captured cap = run(gi, result);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(cap.out.find(IGNORED), std::string::npos) << cap.out;
        if (c.parse_error) EXPECT_NE(cap.err.find("error parsing grammar"), std::string::npos) << cap.err;
        EXPECT_TRUE(lib().has_finished());
        // sampled without constraint: the whole budget
        EXPECT_EQ(lib().get_last_token_count(), 6);

        // the next request with a good grammar is constrained again
        run(sampled(CASES[0].grammar, 3, 16), result);
        EXPECT_TRUE(accepted(result.text, CASES[0].language)) << result.text;
    }
}

// When no token continues the grammar (no byte token may start with NUL) the request ends
// cleanly with what the grammar accepted so far, and the service stays usable.
TEST_F(grammar_frontend, DeadEndEndsTheRequestCleanly) {
    struct dead_end_case {
        const char *grammar;
        const char *text; // produced before the dead end
    };
    const dead_end_case cases[] = {{"root ::= \"yes\" [\\x00]", "yes"}, {"root ::= [\\x00] \"yes\"", ""}};
    for (const dead_end_case &c : cases) {
        for (const bool unban_eos : {true, false}) {
            SCOPED_TRACE(std::string(c.grammar) + (unban_eos ? " eos allowed" : " eos banned"));
            for (int32_t seed = 1; seed <= 5; ++seed) {
                run(sampled(c.grammar, seed, 16, unban_eos), result);
                ASSERT_EQ(result.status, 1);
                EXPECT_EQ(std::string(result.text), c.text);
                EXPECT_TRUE(lib().has_finished());
                EXPECT_EQ(lib().get_last_stop_reason(), STOP_REASON_LIMIT);
                EXPECT_LE(lib().get_last_token_count(), (int)std::string(c.text).size());
            }
        }
    }
    run(sampled(CASES[0].grammar, 9, 16), result);
    EXPECT_TRUE(accepted(result.text, CASES[0].language)) << result.text;
}

// An ambiguous grammar multiplies its parse stacks with every character; the engine's
// bound keeps the request finite and its text within the grammar.
TEST_F(grammar_frontend, AmbiguousGrammarStaysBounded) {
    const char *grammar = R"(root ::= ("a" | "a" | "a" | [a])+ "b")";
    bool bound_reached = false;
    for (int32_t seed = 1; seed <= 3; ++seed) {
        const captured cap = run(sampled(grammar, seed, 24), result);
        ASSERT_EQ(result.status, 1);
        bound_reached |= cap.err.find("parse stacks") != std::string::npos;
        const std::string text = result.text;
        if (lib().get_last_stop_reason() == STOP_REASON_EOS) {
            EXPECT_TRUE(accepted(text, "a+b")) << text;
        } else {
            EXPECT_TRUE(accepted(text, "a*")) << text; // an unfinished text of the grammar
        }
    }
    EXPECT_TRUE(bound_reached);
}

} // namespace
