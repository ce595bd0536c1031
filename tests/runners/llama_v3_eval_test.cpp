// Evaluation of the version-3 LLaMA runtime against the naive reference forward pass: a
// prompt in one batch, token by token and in pieces, for each weight type and with
// grouped-query attention; and what an evaluation refuses.
#include "llama_v3_test_support.h"
#include "runners/v3/llama_v3/llama_v3_internal.h"

using namespace v3_test;

namespace {

struct eval_case {
    const char *name;
    ggml_type type;
    uint32_t n_embd, n_mult, n_head, n_gqa;
    bool f16_kv;
    double tolerance; // largest logit error, relative to the logits' magnitude
};

void PrintTo(const eval_case &c, std::ostream *os) { *os << c.name; }

const std::vector<int32_t> prompt = {1, 17, 200, 42, 5, 99, 260, 7, 64, 3};

class LlamaV3Eval : public testing::TestWithParam<eval_case> {
protected:
    void SetUp() override {
        const eval_case &c = GetParam();
        fixtures::llama_v3_recipe s;
        s.weight_type = c.type;
        s.n_embd = c.n_embd;
        s.n_mult = c.n_mult;
        s.n_head = c.n_head;
        s.n_gqa = c.n_gqa;
        file = fixtures::make_llama_v3_file(s, &ref);
        for (int32_t t : prompt) ASSERT_LT(t, (int32_t)ref.n_vocab);
        want = reference::forward(ref, prompt);
    }

    context_ptr context(bool logits_all, int n_batch = 64) {
        llama_v3_context_params p = params(64, n_batch);
        p.n_gqa = (int32_t)GetParam().n_gqa;
        p.logits_all = logits_all;
        p.f16_kv = GetParam().f16_kv;
        return load(f, file, p);
    }

    temp_file f{GetParam().name};
    fixtures::ggjt_file file;
    reference::model ref;
    std::vector<std::vector<float>> want;
};

TEST_P(LlamaV3Eval, OneBatchMatchesTheReferenceInEveryRow) {
    context_ptr ctx = context(true);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(llama_v3_eval(ctx.get(), prompt.data(), (int)prompt.size(), 0, 2), 0);
    const float *logits = llama_v3_get_logits(ctx.get());
    for (size_t j = 0; j < prompt.size(); ++j) {
        EXPECT_LT(row_error(logits + j * ref.n_vocab, want[j]), GetParam().tolerance) << "token " << j;
    }
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx.get()), (int)prompt.size());
}

TEST_P(LlamaV3Eval, TokenByTokenAndInPiecesGiveTheBatchLogits) {
    context_ptr batch = context(false);
    ASSERT_NE(batch, nullptr);
    ASSERT_EQ(llama_v3_eval(batch.get(), prompt.data(), (int)prompt.size(), 0, 2), 0);
    const int n_vocab = llama_v3_n_vocab(batch.get());
    const std::vector<float> last(llama_v3_get_logits(batch.get()), llama_v3_get_logits(batch.get()) + n_vocab);
    EXPECT_LT(row_error(last.data(), want.back()), GetParam().tolerance);

    // one token at a time, each row against the reference
    context_ptr single = context(false);
    ASSERT_NE(single, nullptr);
    for (size_t i = 0; i < prompt.size(); ++i) {
        ASSERT_EQ(llama_v3_eval(single.get(), &prompt[i], 1, (int)i, 1), 0);
        EXPECT_LT(row_error(llama_v3_get_logits(single.get()), want[i]), GetParam().tolerance) << "token " << i;
    }
    // pieces of 3 in a context whose batch is 3
    context_ptr pieces = context(false, 3);
    ASSERT_NE(pieces, nullptr);
    for (size_t i = 0; i < prompt.size(); i += 3) {
        const int n = (int)std::min<size_t>(3, prompt.size() - i);
        ASSERT_EQ(llama_v3_eval(pieces.get(), &prompt[i], n, (int)i, 3), 0);
    }
    // the same products, apart from the order of some sums
    EXPECT_LT(row_error(llama_v3_get_logits(pieces.get()), last), 1e-5);
    EXPECT_LT(row_error(llama_v3_get_logits(single.get()), last), 1e-5);
}

// F32 weights and cache are compared tightly; the quantised weights (with an F16 cache)
// against their dequantised values, where the products also quantise the activations
// (a few times the error measured: 2e-7, 5e-4, 1.3e-2, 1.2e-2, 1.9e-2, 2e-7).
INSTANTIATE_TEST_SUITE_P(
    Types, LlamaV3Eval,
    testing::Values(eval_case{"f32", GGML_TYPE_F32, 64, 32, 2, 1, false, 1e-6},
                    eval_case{"f16", GGML_TYPE_F16, 64, 32, 2, 1, true, 2e-3},
                    eval_case{"q4_0", GGML_TYPE_Q4_0, 64, 32, 2, 1, true, 4e-2},
                    eval_case{"q8_0", GGML_TYPE_Q8_0, 64, 32, 2, 1, true, 4e-2},
                    eval_case{"q4_k", GGML_TYPE_Q4_K, 256, 256, 4, 1, true, 6e-2},
                    eval_case{"f32_gqa", GGML_TYPE_F32, 64, 32, 4, 2, false, 1e-6}),
    [](const testing::TestParamInfo<eval_case> &i) { return std::string(i.param.name); });

// --- what an evaluation refuses, with a non-zero result and its message

struct refusal {
    const char *name;
    int n_tokens, n_past, n_threads;
    int32_t token;
    const char *message;
};

class LlamaV3EvalRefuses : public testing::TestWithParam<refusal> {};

TEST_P(LlamaV3EvalRefuses, WithANonZeroResult) {
    const refusal &r = GetParam();
    temp_file f(std::string("refuse_") + r.name);
    context_ptr ctx = load(f, fixtures::make_llama_v3_file(fixtures::llama_v3_recipe()), params(16, 8));
    ASSERT_NE(ctx, nullptr);
    std::vector<int32_t> tokens((size_t)std::max(r.n_tokens, 1), r.token);
    log_capture cap;
    EXPECT_EQ(llama_v3_eval(ctx.get(), tokens.data(), r.n_tokens, r.n_past, r.n_threads), 1);
    EXPECT_TRUE(cap.has(r.message)) << cap.text();
    EXPECT_TRUE(cap.has("llama_v3_eval: failed to eval\n")) << cap.text();
    // the context still evaluates what fits
    const int32_t ok[2] = {1, 2};
    EXPECT_EQ(llama_v3_eval(ctx.get(), ok, 2, 0, 1), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LlamaV3EvalRefuses,
    testing::Values(refusal{"past_beyond_context", 2, 15, 1, 1, "n_past + n_tokens = 17 exceeds n_ctx = 16"},
                    refusal{"batch_beyond_n_batch", 9, 0, 1, 1, "n_tokens = 9 exceeds n_batch = 8"},
                    refusal{"no_tokens", 0, 0, 1, 1, "invalid n_tokens = 0"},
                    refusal{"negative_past", 1, -1, 1, 1, "n_past = -1"},
                    refusal{"no_threads", 1, 0, 0, 1, "n_threads = 0"},
                    refusal{"token_beyond_vocab", 1, 0, 1, 274, "token 274 at index 0 is outside the vocabulary of 274"},
                    refusal{"negative_token", 1, 0, 1, -1, "token -1 at index 0 is outside the vocabulary"}),
    [](const testing::TestParamInfo<refusal> &i) { return std::string(i.param.name); });

TEST(LlamaV3EvalState, CountersCacheOutputsAndEmbedding) {
    temp_file f("state");
    fixtures::ggjt_file file = fixtures::make_llama_v3_file(fixtures::llama_v3_recipe());
    reference::model ref = fixtures::llama_v3_reference(file);
    llama_v3_context_params p = params();
    p.embedding = true;
    std::string log;
    context_ptr ctx = load(f, file, p, &log);
    ASSERT_NE(ctx, nullptr) << log;

    // right after creation every count reads 1 and every time 0
    llama_v3_timings t = llama_v3_get_timings(ctx.get());
    EXPECT_EQ(t.n_eval, 1);
    EXPECT_EQ(t.n_p_eval, 1);
    EXPECT_EQ(t.n_sample, 1);
    EXPECT_EQ(t.t_eval_ms, 0.0);

    const std::vector<int32_t> four = {1, 2, 3, 4};
    ASSERT_EQ(llama_v3_eval(ctx.get(), four.data(), 4, 0, 2), 0);
    ASSERT_EQ(llama_v3_eval(ctx.get(), &four[0], 1, 10, 2), 0);
    ASSERT_EQ(llama_v3_eval(ctx.get(), &four[1], 1, 11, 2), 0);
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx.get()), 12);
    t = llama_v3_get_timings(ctx.get());
    EXPECT_EQ(t.n_p_eval, 4); // a batch of several tokens is prompt processing
    EXPECT_EQ(t.n_eval, 2);

    // the embedding is the final norm of the last token: the output matrix maps it to the logits
    const float *e = llama_v3_get_embeddings(ctx.get());
    ASSERT_NE(e, nullptr);
    const reference::tensor &out = ref.get("output.weight");
    const float *logits = llama_v3_get_logits(ctx.get());
    for (int64_t o = 0; o < out.ne[1]; o += 37) {
        double acc = 0.0;
        for (int64_t i = 0; i < out.ne[0]; ++i) acc += (double)out.data[(size_t)(o * out.ne[0] + i)] * e[i];
        EXPECT_NEAR(acc, logits[o], 1e-3 * std::max(1.0, std::fabs(acc))) << o;
    }

    llama_v3_reset_timings(ctx.get());
    t = llama_v3_get_timings(ctx.get());
    EXPECT_EQ(t.n_eval, 1);
    EXPECT_EQ(t.t_p_eval_ms, 0.0);
}

} // namespace

namespace {

TEST(LlamaV3EvalExport, WritesTheGraphOfOneTokenAtPosition511) {
    temp_file f("export");
    const fixtures::ggjt_file file = fixtures::make_llama_v3_file(fixtures::llama_v3_recipe());
    const std::string out = fixtures::temp_path("v3-export.dot");
    {
        context_ptr small = load(f, file, params(64, 8));
        ASSERT_NE(small, nullptr);
        log_capture cap;
        EXPECT_EQ(llama_v3_eval_export(small.get(), out.c_str()), 1); // position 511 needs 512 cells
        EXPECT_TRUE(cap.has("llama_v3_eval_export: failed to eval\n"));
    }
    context_ptr ctx = load(f, file, params(512, 8));
    ASSERT_NE(ctx, nullptr);
    // a graph that cannot be written fails the call and leaves the cache as it was
    const std::vector<int32_t> four = {1, 2, 3, 4};
    ASSERT_EQ(llama_v3_eval(ctx.get(), four.data(), 4, 0, 2), 0);
    const std::vector<float> logits(llama_v3_get_logits(ctx.get()), llama_v3_get_logits(ctx.get()) + llama_v3_n_vocab(ctx.get()));
    EXPECT_EQ(llama_v3_eval_export(ctx.get(), "/nonexistent/qmre/graph.dot"), 1);
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx.get()), 4);
    EXPECT_EQ(std::vector<float>(llama_v3_get_logits(ctx.get()), llama_v3_get_logits(ctx.get()) + logits.size()), logits);
    ASSERT_EQ(llama_v3_eval_export(ctx.get(), out.c_str()), 0);
    FILE *fp = fopen(out.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    std::string text(1 << 16, '\0');
    text.resize(fread(&text[0], 1, text.size(), fp));
    fclose(fp);
    std::remove(out.c_str());
    EXPECT_NE(text.find("result_output"), std::string::npos);
    EXPECT_NE(text.find("KQ_soft_max"), std::string::npos);
}

} // namespace

namespace {

// The memory per token is what the first evaluation's graph context used, per token; the
// compute buffer, sized for the largest batch at the last position, is no measure of it.
TEST(LlamaV3EvalMemory, MemoryPerTokenIsTheGraphContextOfTheFirstEvaluation) {
    temp_file f("mem-per-token");
    context_ptr ctx = load(f, fixtures::make_llama_v3_file(fixtures::llama_v3_recipe()), params(2048, 512));
    ASSERT_NE(ctx, nullptr);
    ctx->mem_per_token = 0; // measured again by the next evaluation
    const std::vector<int32_t> four = {1, 2, 3, 4};
    ASSERT_EQ(llama_v3_eval(ctx.get(), four.data(), 4, 0, 2), 0);
    const size_t first = ctx->mem_per_token;
    EXPECT_GT(first, 0u);
    EXPECT_LE(first * 4, ctx->buf_compute.size);
    // measured once: a later batch leaves it alone
    ASSERT_EQ(llama_v3_eval(ctx.get(), four.data(), 1, 4, 2), 0);
    EXPECT_EQ(ctx->mem_per_token, first);
}

} // namespace
