// Logits of every architecture's graph against the reference forward pass: a whole prompt
// in one batch, token by token, and after a context shift against a fresh evaluation.
#include <cstring>

#include "decode_support.h"

using namespace decode_test;

namespace {

struct arch_case {
    const char *arch;
    ggml_type type;
    bool rotary;        // keys rotate with their positions: the cache can be shifted
    bool f16_kv;
    double tolerance;   // largest logit error, relative to the logits' magnitude
    int n_head_kv;      // -1: as many as heads
    bool falcon_norm_2; // falcon: the second attention norm
    const char *variant = ""; // "13b": baichuan of 40 layers (ALiBi); "clamp": mpt with clamped
                              // projections and no ALiBi
};

void PrintTo(const arch_case &c, std::ostream *os) { *os << c.arch << "/" << ggml_type_name(c.type); }

std::string case_name(const testing::TestParamInfo<arch_case> &info) {
    std::string n = std::string(info.param.arch) + "_" + ggml_type_name(info.param.type);
    if (info.param.n_head_kv > 0) n += "_gqa";
    if (info.param.falcon_norm_2) n += "_norm2";
    if (*info.param.variant) n += std::string("_") + info.param.variant;
    return n;
}

const std::vector<int32_t> prompt = {1, 17, 200, 42, 5, 99, 260, 7, 64, 3};

class ArchGraph : public testing::TestWithParam<arch_case> {
protected:
    void SetUp() override {
        const arch_case &c = GetParam();
        fixtures::model_recipe desc = tiny_recipe(c.arch, c.type);
        desc.n_head_kv = c.n_head_kv;
        desc.falcon_norm_2 = c.falcon_norm_2;
        std::function<void(gguf_context *)> meta;
        if (strcmp(c.variant, "13b") == 0) desc.n_layer = 40;
        if (strcmp(c.variant, "clamp") == 0) {
            meta = [](gguf_context *g) {
                gguf_set_val_f32(g, "mpt.attention.clamp_kqv", 0.3f);
                gguf_set_val_f32(g, "mpt.attention.max_alibi_bias", 0.0f);
            };
        }
        holder = load_model(desc, meta);
        ASSERT_NE(holder->model, nullptr) << "the fixture model did not load";
        std::string err;
        ASSERT_TRUE(reference::load(holder->path, ref, &err)) << err;
        for (int32_t t : prompt) ASSERT_LT(t, (int32_t)ref.n_vocab);
    }

    llama_context *new_context(bool logits_all) {
        rt_test::log_capture quiet;
        ctxs.emplace_back(new context_holder);
        ctxs.back()->ctx = llama_new_context_with_model(holder->model, context_params(64, logits_all, GetParam().f16_kv));
        return ctxs.back()->ctx;
    }

    std::unique_ptr<model_holder> holder;
    reference::model ref;
    std::vector<std::unique_ptr<context_holder>> ctxs;
};

TEST_P(ArchGraph, WholePromptInOneBatchMatchesReference) {
    llama_context *ctx = new_context(true);
    ASSERT_NE(ctx, nullptr);
    std::vector<int32_t> tokens = prompt;
    ASSERT_EQ(llama_decode(ctx, llama_batch_get_one(tokens.data(), (int)tokens.size(), 0, 0)), 0);

    const auto want = reference::forward(ref, prompt);
    for (size_t j = 0; j < prompt.size(); ++j) {
        EXPECT_LT(row_error(llama_get_logits_ith(ctx, (int)j), want[j]), GetParam().tolerance) << "token " << j;
    }
}

TEST_P(ArchGraph, TokenByTokenMatchesReference) {
    llama_context *ctx = new_context(false);
    ASSERT_NE(ctx, nullptr);
    const auto want = reference::forward(ref, prompt);
    for (size_t j = 0; j < prompt.size(); ++j) {
        int32_t t = prompt[j];
        ASSERT_EQ(llama_decode(ctx, llama_batch_get_one(&t, 1, (int)j, 0)), 0);
        EXPECT_LT(row_error(llama_get_logits(ctx), want[j]), GetParam().tolerance) << "token " << j;
    }
    // the rest of the prompt in one more batch, after the single tokens
    EXPECT_EQ(llama_get_kv_cache_token_count(ctx), (int)prompt.size());
}

// RoPE settings other than the defaults: a frequency base and a position scale that change
// every rotation angle of the prompt by far more than the tolerance.
const reference::options kCustomRope = {1000.0f, 0.5f};

// Only the architectures whose keys rotate with their positions can be shifted; learned
// positions and ALiBi make no such promise.
class ArchShift : public ArchGraph {
protected:
    llama_context *rope_context(llama_model *model, const reference::options &rope, bool logits_all) {
        llama_context_params p = context_params(64, logits_all, GetParam().f16_kv);
        if (rope.rope_freq_base != 0.0f) {
            p.rope_freq_base = rope.rope_freq_base;
            p.rope_freq_scale = rope.rope_freq_scale;
        }
        rt_test::log_capture quiet;
        ctxs.emplace_back(new context_holder);
        ctxs.back()->ctx = llama_new_context_with_model(model, p);
        return ctxs.back()->ctx;
    }

    void shifted_sequence_matches_fresh_evaluation(llama_context *ctx, const reference::options &rope) {
        ASSERT_NE(ctx, nullptr);
        // Sequence 0 takes the first cells; sequence 1 follows at positions 4.. and never
        // sees sequence 0.
        std::vector<int32_t> a = {2, 11, 12, 13};
        std::vector<int32_t> b(prompt.begin(), prompt.begin() + 6);
        ASSERT_EQ(llama_decode(ctx, llama_batch_get_one(a.data(), (int)a.size(), 0, 0)), 0);
        ASSERT_EQ(llama_decode(ctx, llama_batch_get_one(b.data(), (int)b.size(), (int)a.size(), 1)), 0);

        // Drop sequence 0, move sequence 1 down to position 0.
        llama_kv_cache_seq_rm(ctx, 0, -1, -1);
        llama_kv_cache_seq_shift(ctx, 1, 0, -1, -(int)a.size());
        ASSERT_TRUE(ctx->kv_self.has_shift);

        std::vector<int32_t> fresh = b;
        const int32_t next[2] = {prompt[6], prompt[7]};
        for (int i = 0; i < 2; ++i) {
            int32_t t = next[i];
            ASSERT_EQ(llama_decode(ctx, llama_batch_get_one(&t, 1, (int)fresh.size(), 1)), 0);
            EXPECT_FALSE(ctx->kv_self.has_shift);
            fresh.push_back(t);
            const auto want = reference::forward(ref, fresh, 0, rope);
            EXPECT_LT(row_error(llama_get_logits(ctx), want.back()), GetParam().tolerance) << "token " << i;
        }
    }
};

// The context's base and scale reach every rotation, and a file's own base is the default;
// on the F32 cases, whose tolerance is tight enough to see a wrong angle anywhere.
class ArchRope : public ArchShift {};

TEST_P(ArchRope, SettingsOfTheContextAndOfTheFileReachTheLogits) {
    const double tol = GetParam().tolerance;
    const auto defaults = reference::forward(ref, prompt);
    const auto custom = reference::forward(ref, prompt, 0, kCustomRope);
    ASSERT_GT(row_error(custom.back().data(), defaults.back()), 10 * tol) << "the settings must matter here";

    llama_context *ctx = rope_context(holder->model, kCustomRope, true);
    ASSERT_NE(ctx, nullptr);
    std::vector<int32_t> tokens = prompt;
    ASSERT_EQ(llama_decode(ctx, llama_batch_get_one(tokens.data(), (int)tokens.size(), 0, 0)), 0);
    for (size_t j = 0; j < prompt.size(); ++j) {
        EXPECT_LT(row_error(llama_get_logits_ith(ctx, (int)j), custom[j]), tol) << "token " << j;
    }

    // the same model with a base of its own in the file, under the context's defaults
    fixtures::model_recipe desc = tiny_recipe(GetParam().arch, GetParam().type);
    desc.n_head_kv = GetParam().n_head_kv;
    desc.falcon_norm_2 = GetParam().falcon_norm_2;
    const std::string key = std::string(GetParam().arch) + ".rope.freq_base";
    auto own = load_model(desc, [&](gguf_context *g) { gguf_set_val_f32(g, key.c_str(), 400.0f); });
    ASSERT_NE(own->model, nullptr);
    reference::model own_ref;
    ASSERT_TRUE(reference::load(own->path, own_ref));
    ASSERT_EQ(own_ref.rope_freq_base, 400.0f);
    const auto want = reference::forward(own_ref, prompt);
    ASSERT_GT(row_error(want.back().data(), defaults.back()), 10 * tol);
    llama_context *own_ctx = rope_context(own->model, reference::options(), false);
    ASSERT_NE(own_ctx, nullptr);
    ASSERT_EQ(llama_decode(own_ctx, llama_batch_get_one(tokens.data(), (int)tokens.size(), 0, 0)), 0);
    EXPECT_LT(row_error(llama_get_logits(own_ctx), want.back()), tol);
}

// Under the default RoPE settings and under custom ones: the K-shift rotates with the
// context's base and scale too.
TEST_P(ArchShift, ShiftedSequenceMatchesFreshEvaluation) {
    for (const reference::options &rope : {reference::options(), kCustomRope}) {
        SCOPED_TRACE(rope.rope_freq_base == 0.0f ? "default RoPE" : "custom RoPE");
        shifted_sequence_matches_fresh_evaluation(rope_context(holder->model, rope, false), rope);
    }
}



// Tolerances a few times the error the graphs measure against the reference (largest logit
// difference relative to the largest logit, over every comparison of the cases):
// - F32 weights and an F32 cache: only the order of single-precision additions differs,
//   up to 8e-7;
// - F32 weights with a GELU feed-forward: the dependency computes GELU through a table over
//   half-precision inputs, up to 4.4e-4;
// - Q8_0 weights (with the default F16 cache) against their dequantised values, where the
//   products also quantise the activations to 8 bits: 9e-3 (two layers) to 3.9e-2 (the 32
//   layers of baichuan 7B).
const double F32_TOL = 3e-6, GELU_TOL = 2e-3, Q_TOL = 6e-2;

std::vector<arch_case> all_cases() {
    return {
        arch_case{"llama", GGML_TYPE_F32, true, false, F32_TOL, -1, false},
        arch_case{"llama", GGML_TYPE_Q8_0, true, true, Q_TOL, -1, false},
        arch_case{"llama", GGML_TYPE_F32, true, false, F32_TOL, 2, false},
        arch_case{"baichuan", GGML_TYPE_F32, true, false, F32_TOL, -1, false},
        arch_case{"baichuan", GGML_TYPE_Q8_0, true, true, Q_TOL, -1, false},
        arch_case{"baichuan", GGML_TYPE_F32, false, false, F32_TOL, -1, false, "13b"},
        arch_case{"refact", GGML_TYPE_F32, false, false, F32_TOL, -1, false},
        arch_case{"refact", GGML_TYPE_Q8_0, false, true, Q_TOL, -1, false},
        arch_case{"falcon", GGML_TYPE_F32, true, false, GELU_TOL, -1, false},
        arch_case{"falcon", GGML_TYPE_Q8_0, true, true, Q_TOL, 1, true},
        arch_case{"starcoder", GGML_TYPE_F32, false, false, GELU_TOL, -1, false},
        arch_case{"starcoder", GGML_TYPE_Q8_0, false, true, Q_TOL, -1, false},
        arch_case{"bloom", GGML_TYPE_F32, false, false, GELU_TOL, -1, false},
        arch_case{"bloom", GGML_TYPE_Q8_0, false, true, Q_TOL, -1, false},
        arch_case{"mpt", GGML_TYPE_F32, false, false, GELU_TOL, -1, false},
        arch_case{"mpt", GGML_TYPE_Q8_0, false, true, Q_TOL, -1, false},
        arch_case{"mpt", GGML_TYPE_F32, false, false, GELU_TOL, -1, false, "clamp"},
        arch_case{"persimmon", GGML_TYPE_F32, true, false, F32_TOL, -1, false},
        arch_case{"persimmon", GGML_TYPE_Q8_0, true, true, Q_TOL, -1, false},
        arch_case{"stablelm", GGML_TYPE_F32, true, false, F32_TOL, -1, false},
        arch_case{"stablelm", GGML_TYPE_Q8_0, true, true, Q_TOL, 2, false}
    };
}

// The rotary cases, of one weight type or (GGML_TYPE_COUNT) of all.
std::vector<arch_case> rotary_cases(ggml_type type = GGML_TYPE_COUNT) {
    std::vector<arch_case> out;
    for (const arch_case &c : all_cases()) {
        if (c.rotary && (type == GGML_TYPE_COUNT || c.type == type)) out.push_back(c);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Architectures, ArchGraph, testing::ValuesIn(all_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Architectures, ArchShift, testing::ValuesIn(rotary_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Architectures, ArchRope, testing::ValuesIn(rotary_cases(GGML_TYPE_F32)), case_name);

} // namespace
