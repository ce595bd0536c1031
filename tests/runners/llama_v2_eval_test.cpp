// The version-2 LLaMA runtime against the naive reference forward pass: every container and
// the element types its block layout holds, batch against token-by-token evaluation, part
// files against the one-part file, and the batches the evaluation refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "llama_v2_test_support.h"

namespace {

using v2_test::context_ptr;

struct eval_case {
    const char *name;
    int format; // 1 GGML, 2 GGMF, 3 GGJT v1, 4 GGJT v2 (unshuffled)
    int32_t type;
    double tolerance; // of the last row against the reference, relative to its magnitude
};

class LlamaV2Eval : public testing::TestWithParam<eval_case> {};

const std::vector<llama_v2_token> prompt = {1, 72, 101, 200, 5, 270};

TEST_P(LlamaV2Eval, MatchesTheReferenceInBatchesTokenByTokenAndFromParts) {
    const eval_case &c = GetParam();
    const fixtures::llama_v2_recipe recipe = fixtures::llama_v2_format_recipe(c.format, c.type);
    reference::model ref;
    const fixtures::ggjt_file file = fixtures::make_llama_v2_file(recipe, &ref);
    const std::vector<std::vector<float>> want = reference::forward(ref, prompt);

    v2_test::temp_file one(std::string(c.name) + "-one");
    std::string err;
    context_ptr ctx = v2_test::load(one, file, v2_test::params(), recipe.unshuffled, &err);
    ASSERT_TRUE(ctx) << err;
    ASSERT_EQ(llama_v2_n_vocab(ctx.get()), (int)file.vocab.size());

    // the whole prompt in one batch
    ASSERT_EQ(v2_test::eval(ctx.get(), prompt, 0), 0);
    const std::vector<float> batch = v2_test::logits(ctx.get());
    EXPECT_LT(reference::row_error(batch.data(), want.back()), c.tolerance);
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(ctx.get()), (int)prompt.size());

    // token by token over the same cache, every step against the reference
    for (size_t i = 0; i < prompt.size(); ++i) {
        ASSERT_EQ(v2_test::eval(ctx.get(), {prompt[i]}, (int)i), 0);
        const std::vector<float> step = v2_test::logits(ctx.get());
        EXPECT_LT(reference::row_error(step.data(), want[i]), c.tolerance) << "token " << i;
        if (i + 1 == prompt.size()) EXPECT_LT(reference::row_error(step.data(), std::vector<float>(batch)), 1e-4);
    }

    // two part files, read (a mapping holds one part only), give the one-part file's logits
    v2_test::temp_file two(std::string(c.name) + "-two", 2);
    ASSERT_TRUE(fixtures::save_parts(fixtures::split_llama_v2_file(file, 2), two.path));
    context_ptr parts = v2_test::open(two.path, v2_test::params(), recipe.unshuffled, &err);
    ASSERT_TRUE(parts) << err;
    EXPECT_NE(err.find("n_parts    = 2"), std::string::npos) << err;
    ASSERT_EQ(v2_test::eval(parts.get(), prompt, 0), 0);
    EXPECT_EQ(v2_test::logits(parts.get()), batch);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, LlamaV2Eval,
    testing::Values(eval_case{"ggml_f32", 1, GGML_V2_TYPE_F32, 2e-3}, eval_case{"ggml_f16", 1, GGML_V2_TYPE_F16, 5e-3},
                    eval_case{"ggml_q4_0", 1, GGML_V2_TYPE_Q4_0, 5e-2},
                    eval_case{"ggml_q4_1", 1, GGML_V2_TYPE_Q4_1, 5e-2},
                    eval_case{"ggmf_f32", 2, GGML_V2_TYPE_F32, 2e-3}, eval_case{"ggmf_q4_0", 2, GGML_V2_TYPE_Q4_0, 5e-2},
                    eval_case{"ggmf_q4_1", 2, GGML_V2_TYPE_Q4_1, 5e-2},
                    eval_case{"ggjt1_f16", 3, GGML_V2_TYPE_F16, 5e-3},
                    eval_case{"ggjt1_q4_0", 3, GGML_V2_TYPE_Q4_0, 5e-2},
                    eval_case{"ggjt1_q4_1", 3, GGML_V2_TYPE_Q4_1, 5e-2},
                    eval_case{"ggjt1_q4_2", 3, GGML_V2_TYPE_Q4_2, 5e-2},
                    eval_case{"ggjt1_q4_3", 3, GGML_V2_TYPE_Q4_3, 5e-2},
                    eval_case{"ggjt1_q5_0", 3, GGML_V2_TYPE_Q5_0, 5e-2},
                    eval_case{"ggjt1_q5_1", 3, GGML_V2_TYPE_Q5_1, 5e-2},
                    eval_case{"ggjt1_q8_0", 3, GGML_V2_TYPE_Q8_0, 5e-2},
                    eval_case{"ggjt2_f32", 4, GGML_V2_TYPE_F32, 2e-3}, eval_case{"ggjt2_f16", 4, GGML_V2_TYPE_F16, 5e-3},
                    eval_case{"ggjt2_q4_0", 4, GGML_V2_TYPE_Q4_0, 5e-2},
                    eval_case{"ggjt2_q4_1", 4, GGML_V2_TYPE_Q4_1, 5e-2},
                    eval_case{"ggjt2_q5_0", 4, GGML_V2_TYPE_Q5_0, 5e-2},
                    eval_case{"ggjt2_q5_1", 4, GGML_V2_TYPE_Q5_1, 5e-2},
                    eval_case{"ggjt2_q8_0", 4, GGML_V2_TYPE_Q8_0, 5e-2}),
    [](const auto &info) { return std::string(info.param.name); });

// The batches an evaluation refuses with result 1, leaving the cache as it was; a batch at
// the very end of the context fills its last position.
TEST(LlamaV2EvalBounds, RefusesBatchesOutsideTheContextAndTheVocabulary) {
    const fixtures::llama_v2_recipe recipe = fixtures::llama_v2_format_recipe(3, GGML_V2_TYPE_F32);
    v2_test::temp_file f("bounds");
    context_ptr ctx = v2_test::load(f, fixtures::make_llama_v2_file(recipe), v2_test::params(16), false);
    ASSERT_TRUE(ctx);
    const int n_vocab = llama_v2_n_vocab(ctx.get());
    struct bad {
        std::vector<llama_v2_token> tokens;
        int n_past;
        const char *what;
    };
    const bad cases[] = {
        {{1, 2}, 15, "invalid batch"}, {{1}, 16, "invalid batch"},        {{1}, -1, "invalid batch"},
        {{}, 0, "invalid batch"},      {{1, n_vocab}, 0, "outside the vocabulary"}, {{-1}, 0, "outside the vocabulary"},
    };
    for (const bad &b : cases) {
        std::string err;
        EXPECT_EQ(v2_test::eval(ctx.get(), b.tokens, b.n_past, 2, &err), 1);
        EXPECT_NE(err.find(b.what), std::string::npos) << err;
        EXPECT_NE(err.find("llama_v2_eval: failed to eval"), std::string::npos) << err;
        EXPECT_EQ(llama_v2_get_kv_cache_token_count(ctx.get()), 0);
    }
    EXPECT_EQ(v2_test::eval(ctx.get(), {1}, 15), 0);
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(ctx.get()), 16);
}

// A long batch grows the evaluation buffers, which a context sizes from its model for one
// token; logits_all keeps every row, in token order.
TEST(LlamaV2EvalBuffers, GrowToTheBatchAndKeepAllRows) {
    const fixtures::llama_v2_recipe recipe = fixtures::llama_v2_format_recipe(3, GGML_V2_TYPE_F32);
    reference::model ref;
    const fixtures::ggjt_file file = fixtures::make_llama_v2_file(recipe, &ref);
    v2_test::temp_file f("grow");
    llama_v2_context_params p = v2_test::params(256);
    p.logits_all = true;
    context_ptr ctx = v2_test::load(f, file, p, false);
    ASSERT_TRUE(ctx);
    std::vector<llama_v2_token> tokens(200);
    for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = (llama_v2_token)(3 + (i * 37) % 250);
    ASSERT_EQ(v2_test::eval(ctx.get(), tokens, 0, 4), 0);
    const std::vector<std::vector<float>> want = reference::forward(ref, tokens);
    const int n_vocab = llama_v2_n_vocab(ctx.get());
    const float *all = llama_v2_get_logits(ctx.get());
    for (size_t i : {size_t(0), size_t(99), tokens.size() - 1}) {
        EXPECT_LT(reference::row_error(all + i * n_vocab, want[i]), 2e-3) << "row " << i;
    }
}

} // namespace

namespace {

// The layout switch, not the file, decides how 4-bit blocks are read: a GGJT v2 file read in
// the shuffled layout computes other values.
TEST(LlamaV2EvalLayout, TheSwitchSelectsTheBlockLayout) {
    const fixtures::llama_v2_recipe recipe = fixtures::llama_v2_format_recipe(4, GGML_V2_TYPE_Q4_0);
    reference::model ref;
    const fixtures::ggjt_file file = fixtures::make_llama_v2_file(recipe, &ref);
    const std::vector<float> want = reference::forward(ref, prompt).back();
    v2_test::temp_file f("layout");
    ASSERT_TRUE(file.save(f.path));
    for (bool unshuffled : {true, false}) {
        context_ptr ctx = v2_test::open(f.path, v2_test::params(), unshuffled);
        ASSERT_TRUE(ctx);
        ASSERT_EQ(v2_test::eval(ctx.get(), prompt, 0), 0);
        const double error = reference::row_error(v2_test::logits(ctx.get()).data(), want);
        if (unshuffled) EXPECT_LT(error, 5e-2);
        else EXPECT_GT(error, 1e-1);
    }
    SetQuantsUnshuffled(false);
}

} // namespace
