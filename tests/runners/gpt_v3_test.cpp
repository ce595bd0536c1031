// The newest GPT-J, GPT-2, GPT-NeoX and MPT runners on the ggml dependency: tiny fixture files
// against a naive reference, batch against token-by-token evaluation, the context each load
// keeps, the retry answers, and hostile files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ggml_era_writer.h"
#include "gpt_v3_fixtures.h"
#include "runners/v3/gpt2.h"
#include "runners/v3/gpt_common.h"
#include "runners/v3/gpt_neox.h"
#include "runners/v3/gptj.h"
#include "runners/v3/mpt.h"

namespace {

using fixtures::gpt_v3_arch;

std::string save_temp(const std::string &name, const std::vector<uint8_t> &bytes) {
    const std::string path = fixtures::temp_path(name);
    EXPECT_TRUE(fixtures::write_file(path, bytes));
    return path;
}

// Largest difference relative to the largest reference magnitude.
double rel_diff(const std::vector<float> &got, const std::vector<float> &want) {
    if (got.size() != want.size()) return INFINITY;
    double mx = 0.0, diff = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        mx = std::max(mx, std::fabs(double(want[i])));
        diff = std::max(diff, std::fabs(double(got[i]) - double(want[i])));
    }
    return diff / std::max(mx, 1e-6);
}

// One runner of the four behind one face.
struct any_runner {
    gpt_v3_arch arch;
    gptj_model j;
    gpt2_model g;
    gpt_neox_model n;
    mpt_model m;
    gpt_vocab vocab;
    std::string out, err; // what the last load printed

    explicit any_runner(gpt_v3_arch a) : arch(a) {}
    ~any_runner() {
        gpt_v3::release_model(j);
        gpt_v3::release_model(g);
        gpt_v3::release_model(n);
        gpt_v3::release_model(m);
    }

    // LOAD_OK, LOAD_FAILED or LOAD_RETRY
    int load(const std::string &path, int32_t preset, const fixtures::gpt_v3_rope &rope = {}) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int r = LOAD_FAILED;
        switch (arch) {
        case gpt_v3_arch::gptj:
            j.hparams.n_ctx = preset;
            j.hparams.rope_freq_base = rope.freq_base;
            j.hparams.rope_freq_scale = rope.freq_scale;
            r = gptj_model_load(path, j, vocab, 0);
            break;
        case gpt_v3_arch::gpt2:
            g.hparams.n_ctx = preset;
            r = gpt2_model_load(path, g, vocab, FF_GPT2_V3, 0) ? LOAD_OK : LOAD_FAILED;
            break;
        case gpt_v3_arch::neox:
            n.hparams.n_ctx = preset;
            n.hparams.rope_freq_base = rope.freq_base;
            n.hparams.rope_freq_scale = rope.freq_scale;
            r = gpt_neox_model_load(path, n, vocab, FF_NEOX_V3_PAR_RES, 0);
            break;
        case gpt_v3_arch::mpt:
            m.hparams.n_ctx = preset;
            r = mpt_model_load(path, m, vocab, 0) ? LOAD_OK : LOAD_FAILED;
            break;
        }
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        return r;
    }

    bool eval(int n_past, const std::vector<int> &tokens, std::vector<float> &logits, size_t &mem_per_token,
              bool all = false, int threads = 2) {
        switch (arch) {
        case gpt_v3_arch::gptj: return gptj_eval(j, threads, n_past, tokens, logits, mem_per_token, true);
        case gpt_v3_arch::gpt2: return gpt2_eval(g, threads, n_past, tokens, logits, mem_per_token, true);
        case gpt_v3_arch::neox: return gpt_neox_eval(n, threads, n_past, tokens, logits, mem_per_token, true);
        case gpt_v3_arch::mpt: return mpt_eval(m, threads, n_past, tokens, logits, all, mem_per_token, true);
        }
        return false;
    }

    bool loaded() const { return j.ctx || g.ctx || n.ctx || m.ctx; }
    // positions the caches hold per layer, and the positions an evaluation may reach
    int64_t cache_positions() const {
        switch (arch) {
        case gpt_v3_arch::gptj: return j.memory_k ? ggml_nelements(j.memory_k) / (j.hparams.n_embd * j.hparams.n_layer) : 0;
        case gpt_v3_arch::gpt2: return g.memory_k ? ggml_nelements(g.memory_k) / (g.hparams.n_embd * g.hparams.n_layer) : 0;
        case gpt_v3_arch::neox: return n.memory_k ? ggml_nelements(n.memory_k) / (n.hparams.n_embd * n.hparams.n_layer) : 0;
        case gpt_v3_arch::mpt: return m.memory_k ? ggml_nelements(m.memory_k) / (m.hparams.d_model * m.hparams.n_layers) : 0;
        }
        return 0;
    }
};

const std::vector<int> kTokens = {5, 17, 3, 42, 1, 63, 11, 29, 8, 50};

// ---------------------------------------------------------------------------------------
// Every runner against the reference, in one batch and token by token.

struct eval_case {
    const char *name;
    fixtures::gpt_v3_options opt;
    double tolerance; // relative to the largest logit, a few times what the runner measures
    fixtures::gpt_v3_rope rope;
};

fixtures::gpt_v3_options options(gpt_v3_arch arch, int32_t ftype) {
    fixtures::gpt_v3_options o;
    o.arch = arch;
    o.ftype = ftype;
    return o;
}

class GptV3Eval : public ::testing::TestWithParam<eval_case> {};

TEST_P(GptV3Eval, BatchAndStepsMatchTheReference) {
    const eval_case c = GetParam();
    const auto w = fixtures::make_gpt_v3(c.opt);
    const std::string path = save_temp(std::string("v3-") + c.name + ".bin", fixtures::gpt_v3_file(w));
    any_runner r(c.opt.arch);
    ASSERT_EQ(r.load(path, 64, c.rope), LOAD_OK) << r.err;
    std::remove(path.c_str());
    EXPECT_EQ(r.vocab.id_to_token.at(33), "A");

    const auto ref = fixtures::gpt_v3_reference(w, kTokens, c.rope);
    const int n = int(kTokens.size());

    std::vector<float> batch;
    size_t mem_per_token = 0;
    ASSERT_TRUE(r.eval(0, kTokens, batch, mem_per_token));
    EXPECT_GT(mem_per_token, 0u);
    double worst = rel_diff(batch, ref.back());

    // token by token over the same cache: every step's logits, and the same last ones
    std::vector<float> step(3, 0.0f);
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(r.eval(i, {kTokens[size_t(i)]}, step, mem_per_token));
        worst = std::max(worst, rel_diff(step, ref[size_t(i)]));
    }
    EXPECT_LT(worst, c.tolerance);
    EXPECT_LT(rel_diff(step, batch), c.tolerance);
    printf("[ %s: largest relative difference %.2e ]\n", c.name, worst);
}

// Measured: about 6e-4 for F32 and F16 weights (the F16 caches and the half-precision
// attention products), about 2e-2 for quantised weights (their products quantise the
// activations to 8 bits; the reference multiplies the dequantised weights exactly).
const double kF32 = 2e-3;
const double kQuant = 5e-2;

fixtures::gpt_v3_options with(fixtures::gpt_v3_options o, void (*edit)(fixtures::gpt_v3_options &)) {
    edit(o);
    return o;
}

INSTANTIATE_TEST_SUITE_P(
    Runners, GptV3Eval,
    ::testing::Values(
        eval_case{"gptj_f32", options(gpt_v3_arch::gptj, 0), kF32, {}},
        eval_case{"gptj_q8_0", options(gpt_v3_arch::gptj, 7), kQuant, {}},
        eval_case{"gptj_q4_0_rope", options(gpt_v3_arch::gptj, 2), kQuant, {32000.0f, 0.5f}},
        eval_case{"gpt2_f32", options(gpt_v3_arch::gpt2, 0), kF32, {}},
        eval_case{"gpt2_f16_tied_head",
                  with(options(gpt_v3_arch::gpt2, 1), [](fixtures::gpt_v3_options &o) { o.own_head = false; }), kF32,
                  {}},
        eval_case{"gpt2_q4_0", options(gpt_v3_arch::gpt2, 2), kQuant, {}},
        eval_case{"neox_f32_parallel", options(gpt_v3_arch::neox, 0), kF32, {}},
        eval_case{"neox_f32_sequential",
                  with(options(gpt_v3_arch::neox, 0), [](fixtures::gpt_v3_options &o) { o.par_res = 0; }), kF32, {}},
        eval_case{"neox_q8_0_full_rotary_rope",
                  with(options(gpt_v3_arch::neox, 7), [](fixtures::gpt_v3_options &o) { o.n_rot = 16; }), kQuant,
                  {26000.0f, 0.25f}},
        eval_case{"mpt_f32", options(gpt_v3_arch::mpt, 0), kF32, {}},
        eval_case{"mpt_f32_clamped",
                  with(options(gpt_v3_arch::mpt, 0), [](fixtures::gpt_v3_options &o) { o.clip_qkv = 0.3f; }), kF32, {}},
        eval_case{"mpt_q8_0_six_heads", with(options(gpt_v3_arch::mpt, 7),
                                             [](fixtures::gpt_v3_options &o) {
                                                 o.n_head = 6;
                                                 o.n_embd = 96;
                                             }),
                  kQuant, {}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
