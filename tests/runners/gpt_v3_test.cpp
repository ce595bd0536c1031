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
#include "logit_compare.h"
#include "gpt_v3_fixtures.h"
#include "runners/v3/gpt2.h"
#include "runners/v3/gpt_common.h"
#include "runners/v3/gpt_neox.h"
#include "runners/v3/gptj.h"
#include "runners/v3/mpt.h"
#include "backend/ggml_bridge.h"

namespace {

using fixtures::gpt_v3_arch;

using fixtures::rel_diff;
using fixtures::save_temp;

// One runner of the four behind one face.
struct any_runner {
    // Decides which of the four models below a call works on. The other three stay
    // default-constructed for the life of the runner.
    gpt_v3_arch arch;
    gptj_model j;
    gpt2_model g;
    gpt_neox_model n;
    mpt_model m;
    gpt_vocab vocab;
    // Overwritten by each load, so a test that loads twice has to look at the first load's text
    // before the second one.
    std::string out, err; // what the last load printed

    explicit any_runner(gpt_v3_arch a) : arch(a) {}
    // Releases all four models whatever arch says, so release_model has to accept a model that was
    // never loaded as well as one whose load failed.
    ~any_runner() {
        gpt_v3::release_model(j);
        gpt_v3::release_model(g);
        gpt_v3::release_model(n);
        gpt_v3::release_model(m);
    }

    // LOAD_OK, LOAD_FAILED or LOAD_RETRY
    int load(const std::string &path, int32_t preset, const fixtures::gpt_v3_rope &rope = {}) {
        // GoogleTest allows one capture per stream at a time, so the caller must not hold a
        // capture of its own while calling load. Both captures end below, before the return, which
        // leaves the streams free for the test.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Stays the answer if arch matches no case.
        int r = LOAD_FAILED;
        switch (arch) {
        case gpt_v3_arch::gptj:
            // The context and the rope values go in before the call because the loader takes them
            // from hparams. A preset of 0 leaves the choice to the file: the context test below
            // expects 32 positions then.
            j.hparams.n_ctx = preset;
            j.hparams.rope_freq_base = rope.freq_base;
            j.hparams.rope_freq_scale = rope.freq_scale;
            r = gptj_model_load(path, j, vocab, 0);
            break;
        case gpt_v3_arch::gpt2:
            g.hparams.n_ctx = preset;
            // This loader and the MPT one answer yes or no, which is mapped onto the LOAD_ values.
            // GPT-2 and MPT can therefore never give LOAD_RETRY here, and rope has no effect on
            // them.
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

    // mem_per_token is passed through by reference: start it at 0 for a new model and hand the
    // same variable to later calls, since the first successful evaluation fills it in. The flag
    // all reaches MPT alone; the other three runners ignore it.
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

    // Looks at all four contexts, not just the one arch selects, so it is true as long as any
    // model still holds one after a failed load.
    bool loaded() const { return j.ctx || g.ctx || n.ctx || m.ctx; }
    // positions the caches hold per layer, and the positions an evaluation may reach
    int64_t cache_positions() const {
        // The key cache is one flat tensor for all layers, so its element count divided by width
        // times layers gives positions. With width 64, 2 layers and 4096 elements that is 4096 /
        // 128 = 32. A model without a cache gives 0 and skips the division, whose divisor could be
        // 0.
        switch (arch) {
        case gpt_v3_arch::gptj: return j.memory_k ? ggml_nelements(j.memory_k) / (j.hparams.n_embd * j.hparams.n_layer) : 0;
        case gpt_v3_arch::gpt2: return g.memory_k ? ggml_nelements(g.memory_k) / (g.hparams.n_embd * g.hparams.n_layer) : 0;
        case gpt_v3_arch::neox: return n.memory_k ? ggml_nelements(n.memory_k) / (n.hparams.n_embd * n.hparams.n_layer) : 0;
        case gpt_v3_arch::mpt: return m.memory_k ? ggml_nelements(m.memory_k) / (m.hparams.d_model * m.hparams.n_layers) : 0;
        }
        return 0;
    }
};

// A batch long enough for the fused attention; the steps take the two products.
const std::vector<int> kTokens = {5,  17, 3,  42, 1,  63, 11, 29, 8,  50, 2,  9,  33, 47, 21, 60,
                                  14, 38, 7,  55, 26, 4,  31, 19, 44, 12, 58, 36, 6,  23, 49, 28};

// ---------------------------------------------------------------------------------------
// Every runner against the reference, in one batch and token by token.

struct eval_case {
    // Used as the temporary file's name and as the GoogleTest parameter name, so it must be unique
    // in the list and hold only letters, digits and underscores.
    const char *name;
    fixtures::gpt_v3_options opt;
    double tolerance; // relative to the largest logit, a few times what the runner measures
    fixtures::gpt_v3_rope rope;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failing case would be shown as a dump of the struct's bytes.
void PrintTo(const eval_case &c, std::ostream *os) { *os << c.name; }

// Sets the architecture and the weight type and leaves the other sizes at the fixture defaults, on
// which the numbers expected further down depend: width 64, vocabulary 64, context 32.
fixtures::gpt_v3_options options(gpt_v3_arch arch, int32_t ftype) {
    fixtures::gpt_v3_options o;
    o.arch = arch;
    o.ftype = ftype;
    return o;
}

// Holds no state; TEST_P just needs a class to derive from. The instantiated suite is called
// Runners/GptV3Eval, so the plain TEST(GptV3Eval, ...) cases below form a separate suite when
// filtering by name.
class GptV3Eval : public ::testing::TestWithParam<eval_case> {};

TEST_P(GptV3Eval, BatchAndStepsMatchTheReference) {
    const eval_case c = GetParam();
    const auto w = fixtures::make_gpt_v3(c.opt);
    const std::string path = save_temp(std::string("v3-") + c.name + ".bin", fixtures::gpt_v3_file(w));
    any_runner r(c.opt.arch);
    // The preset of 64 is more than GPT-2 and MPT keep: they stay at the file's 32 positions. The
    // 32 entries of kTokens fill that exactly, so a longer token list would be refused for those
    // two.
    ASSERT_EQ(r.load(path, 64, c.rope), LOAD_OK) << r.err;
    std::remove(path.c_str());
    EXPECT_EQ(r.vocab.id_to_token.at(33), "A");

    // One row of logits per position, each computed from the tokens up to it. The batch returns
    // the last position alone and is held against ref.back(), while step i is held against ref[i].
    const auto ref = fixtures::gpt_v3_reference(w, kTokens, c.rope);
    const int n = int(kTokens.size());

    std::vector<float> batch;
    size_t mem_per_token = 0;
    ASSERT_TRUE(r.eval(0, kTokens, batch, mem_per_token));
    EXPECT_GT(mem_per_token, 0u);
    double worst = rel_diff(batch, ref.back());

    // token by token over the same cache: every step's logits, and the same last ones
    std::vector<float> step(3, 0.0f);
    // Going back to position 0 overwrites what the batch left in the cache, and step i then builds
    // on the entries of steps 0 to i - 1. The vector starts with 3 elements, so the first call
    // also has to bring it to the vocabulary's size.
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(r.eval(i, {kTokens[size_t(i)]}, step, mem_per_token));
        worst = std::max(worst, rel_diff(step, ref[size_t(i)]));
    }
    EXPECT_LT(worst, c.tolerance);
    // Not implied by the check above: two results that are each within 3e-3 of the reference, on
    // opposite sides, could still be almost 6e-3 apart.
    EXPECT_LT(rel_diff(step, batch), c.tolerance);
    printf("[ %s: largest relative difference %.2e ]\n", c.name, worst);
}

// Measured: up to 1e-3 for F32 and F16 weights (the F16 caches and the half-precision
// attention products), about 2e-2 for quantised weights (their products quantise the
// activations to 8 bits; the reference multiplies the dequantised weights exactly).
const double kF32 = 3e-3;
// Must stay above the roughly 2e-2 measured, but well below 1, where a wrong result would pass
// too.
const double kQuant = 5e-2;

// Takes the options by value, so the edit changes a copy and the result can be used inside an
// initialiser list. The parameter is a plain function pointer, which a lambda converts to only if
// it captures nothing.
fixtures::gpt_v3_options with(fixtures::gpt_v3_options o, void (*edit)(fixtures::gpt_v3_options &)) {
    edit(o);
    return o;
}

// The last argument turns each case's name into the test's name; without it the cases would be
// numbered and would shift whenever one is inserted. A new weight type needs the tolerance that
// fits it: kF32 for types 0 and 1, kQuant for the quantised ones.
INSTANTIATE_TEST_SUITE_P(
    Runners, GptV3Eval,
    ::testing::Values(
        eval_case{"gptj_f32", options(gpt_v3_arch::gptj, 0), kF32, {}},
        eval_case{"gptj_q8_0", options(gpt_v3_arch::gptj, 7), kQuant, {}},
        eval_case{"gptj_q4_0", options(gpt_v3_arch::gptj, 2), kQuant, {}},
        eval_case{"gptj_f16_rope", options(gpt_v3_arch::gptj, 1), kF32, {32000.0f, 0.5f}},
        eval_case{"gpt2_f32", options(gpt_v3_arch::gpt2, 0), kF32, {}},
        eval_case{"gpt2_f16_tied_head",
                  with(options(gpt_v3_arch::gpt2, 1), [](fixtures::gpt_v3_options &o) { o.own_head = false; }), kF32,
                  {}},
        eval_case{"gpt2_q4_0", options(gpt_v3_arch::gpt2, 2), kQuant, {}},
        eval_case{"neox_f32_parallel", options(gpt_v3_arch::neox, 0), kF32, {}},
        eval_case{"neox_f32_sequential",
                  with(options(gpt_v3_arch::neox, 0), [](fixtures::gpt_v3_options &o) { o.par_res = 0; }), kF32, {}},
        eval_case{"neox_q8_0_full_rotary",
                  with(options(gpt_v3_arch::neox, 7), [](fixtures::gpt_v3_options &o) { o.n_rot = 16; }), kQuant, {}},
        eval_case{"neox_f16_rope", options(gpt_v3_arch::neox, 1), kF32, {26000.0f, 0.25f}},
        eval_case{"mpt_f32", options(gpt_v3_arch::mpt, 0), kF32, {}},
        eval_case{"mpt_f32_clamped",
                  with(options(gpt_v3_arch::mpt, 0), [](fixtures::gpt_v3_options &o) { o.clip_qkv = 0.3f; }), kF32, {}},
        eval_case{"mpt_q8_0_six_heads", with(options(gpt_v3_arch::mpt, 7),
                                             [](fixtures::gpt_v3_options &o) {
                                                 // Six is not a power of two, a case the ALiBi slopes
                                                 // treat separately: they start from the nearest
                                                 // power of two, 4 here, and fill in the other two
                                                 // heads. The width has to change along with it
                                                 // because 64 does not divide by 6; 96 gives 16 per
                                                 // head and still makes whole blocks of 32 for Q8_0.
                                                 o.n_head = 6;
                                                 o.n_embd = 96;
                                             }),
                  kQuant, {}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

std::string write_fixture(const std::string &name, const fixtures::gpt_v3_weights &w,
                          const fixtures::legacy_file_edits &edits = {}) {
    // The file stays on disk; each caller removes it once the load has returned.
    return save_temp(name + ".bin", fixtures::gpt_v3_file(w, edits));
}

// ---------------------------------------------------------------------------------------
// The context a load keeps: what the caches hold and what an evaluation may reach.

TEST(GptV3Load, ContextOfTheCallerAndTheFile) {
    struct {
        gpt_v3_arch arch;
        int32_t preset;     // the caller's context; the files hold 32
        int32_t capacity;   // positions an evaluation may reach
        // Looked for in standard output. GPT-J, GPT-NeoX and GPT-2 print the file's context with
        // the caller's in brackets, so GPT-2 shows 4096 although it keeps 32 positions. MPT prints
        // the bounded value, 32 or 16, by itself.
        const char *n_ctx_line;
    } cases[] = {
        // the caller's context wins over the file's, in both directions
        {gpt_v3_arch::gptj, 4096, 4096, "n_ctx   = 32 (4096)"},
        {gpt_v3_arch::gptj, 16, 16, "n_ctx   = 32 (16)"},
        {gpt_v3_arch::gptj, 0, 32, "n_ctx   = 32 (0)"},
        {gpt_v3_arch::neox, 4096, 4096, "n_ctx   = 32 (4096)"},
        {gpt_v3_arch::neox, 16, 16, "n_ctx   = 32 (16)"},
        // the learned positions bound GPT-2, max_seq_len bounds MPT
        {gpt_v3_arch::gpt2, 4096, 32, "n_ctx   = 32 (4096)"},
        {gpt_v3_arch::gpt2, 16, 16, "n_ctx   = 32 (16)"},
        {gpt_v3_arch::mpt, 4096, 32, "n_ctx          = 32"},
        {gpt_v3_arch::mpt, 16, 16, "n_ctx          = 16"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(int(c.arch)) + " preset " + std::to_string(c.preset));
        fixtures::gpt_v3_options o;
        o.arch = c.arch;
        const auto w = fixtures::make_gpt_v3(o);
        const std::string path = write_fixture("v3-context", w);
        any_runner r(c.arch);
        ASSERT_EQ(r.load(path, c.preset), LOAD_OK) << r.err;
        std::remove(path.c_str());
        EXPECT_NE(r.out.find(c.n_ctx_line), std::string::npos) << r.out;
        // Checks the memory really set aside, which the printed line alone would not prove.
        EXPECT_EQ(r.cache_positions(), c.capacity);
        // Holds for the preset of 16 as well: hparams.n_ctx remains the size of the file's
        // position table, while the cache has 16 positions. For GPT-2 the two must not be taken
        // for one another.
        if (c.arch == gpt_v3_arch::gpt2) EXPECT_EQ(r.g.hparams.n_ctx, 32); // the learned positions

        std::vector<float> logits;
        size_t mem = 0;
        // The last position that fits and the first that does not. With a capacity of 16, one
        // token at position 15 ends at 16 and is accepted; two tokens there would end at 17 and
        // are refused. The earlier positions were never evaluated, so the logits are not compared.
        EXPECT_TRUE(r.eval(c.capacity - 1, {7}, logits, mem));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(r.eval(c.capacity - 1, {7, 8}, logits, mem));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("do not fit the context of " + std::to_string(c.capacity)),
                  std::string::npos);
    }
}

TEST(GptV3Eval, RefusesBatchesOutsideTheModelAndKeepsWorking) {
    fixtures::gpt_v3_options o;
    o.arch = gpt_v3_arch::neox;
    const auto w = fixtures::make_gpt_v3(o);
    const std::string path = write_fixture("v3-refusals", w);
    any_runner r(o.arch);
    ASSERT_EQ(r.load(path, 32), LOAD_OK);
    std::remove(path.c_str());
    std::vector<float> logits;
    size_t mem = 0;
    // Each row breaks one rule. One token at position -1 would end at 0, inside the context, so
    // the start needs a check of its own. The vocabulary has 64 entries, ids 0 to 63, which makes
    // 64 the first id outside; it comes second in its batch to show that more than the first token
    // is checked.
    struct {
        int n_past;
        std::vector<int> tokens;
        const char *message;
    } refused[] = {
        {0, {}, "0 tokens at position 0"},
        {-1, {3}, "1 tokens at position -1"},
        {0, {3, 64}, "token 64 is outside the vocabulary"},
        {0, {-2}, "token -2 is outside the vocabulary"},
    };
    for (const auto &c : refused) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(r.eval(c.n_past, c.tokens, logits, mem));
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos) << c.message;
    }
    // a compute buffer that cannot grow fails the call; the next one works
    gpt_v3::testing::compute_buffer_limit = 1;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(r.eval(0, {1, 2, 3}, logits, mem));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to allocate"), std::string::npos);
    // The limit is a global shared by the runners, so leaving it at 1 would make later tests in
    // the same process fail. The evaluation that follows shows that 0 lets the buffer grow again.
    gpt_v3::testing::compute_buffer_limit = 0;
    logits.assign(3, 0.0f);
    // Neither the refused batches nor the failed allocation may leave a measurement behind,
    // because a value other than 0 is taken as already measured by later calls.
    EXPECT_EQ(mem, 0u);
    ASSERT_TRUE(r.eval(0, {1, 2, 3}, logits, mem));
    EXPECT_LT(rel_diff(logits, fixtures::gpt_v3_reference(w, {1, 2, 3}).back()), kF32);
    // measured once, then only read
    const size_t measured = mem;
    EXPECT_GT(measured, 0u);
    // One token after a batch of three: a fresh measurement on a batch of another size could show
    // up as a changed value here.
    ASSERT_TRUE(r.eval(3, {4}, logits, mem));
    EXPECT_EQ(mem, measured);

    // A model that was never loaded has no tensors, so the evaluation has to refuse it before it
    // touches any of them.
    gpt_neox_model empty;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(gpt_neox_eval(empty, 1, 0, {1}, logits, mem, true));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no model is loaded"), std::string::npos);
}

TEST(GptV3Eval, MptGivesTheLogitsOfEveryTokenOnlyWhenAsked) {
    fixtures::gpt_v3_options o;
    o.arch = gpt_v3_arch::mpt;
    const auto w = fixtures::make_gpt_v3(o);
    const std::string path = write_fixture("v3-mpt-all", w);
    any_runner r(o.arch);
    ASSERT_EQ(r.load(path, 32), LOAD_OK);
    std::remove(path.c_str());
    const std::vector<int> tokens = {9, 4, 33, 2};
    const auto ref = fixtures::gpt_v3_reference(w, tokens);
    std::vector<float> logits;
    size_t mem = 0;
    // With all set, the rows stand one after another in token order. For 4 tokens and a vocabulary
    // of 64 that is 256 values, and row 2 covers 128 to 191.
    ASSERT_TRUE(r.eval(0, tokens, logits, mem, true));
    // An ASSERT rather than an EXPECT, since the slices below would read past the end of a shorter
    // vector.
    ASSERT_EQ(logits.size(), tokens.size() * size_t(o.n_vocab));
    for (size_t k = 0; k < tokens.size(); ++k) {
        const std::vector<float> row(logits.begin() + long(k * size_t(o.n_vocab)),
                                     logits.begin() + long((k + 1) * size_t(o.n_vocab)));
        EXPECT_LT(rel_diff(row, ref[k]), kF32) << k;
    }
    // The vector goes in with the rows of all four tokens and must come back with one, so the
    // evaluation has to shrink it and not merely write into its front.
    ASSERT_TRUE(r.eval(0, tokens, logits, mem, false));
    EXPECT_EQ(logits.size(), size_t(o.n_vocab));
    EXPECT_LT(rel_diff(logits, ref.back()), kF32);
}

// The matrices that feed products sit in the CPU device's extra buffer types where one takes
// them (the device says which); the rest in plain CPU memory.
TEST(GptV3Load, ProductWeightsGoWhereTheDeviceMultipliesThemFastest) {
    fixtures::gpt_v3_options o;
    o.arch = gpt_v3_arch::gptj;
    o.ftype = 2;
    const auto w = fixtures::make_gpt_v3(o);
    const std::string path = write_fixture("v3-placement", w);
    any_runner r(o.arch);
    ASSERT_EQ(r.load(path, 32), LOAD_OK);
    std::remove(path.c_str());
    const ggml_backend_buffer_type_t cpu = ggml_backend_cpu_buffer_type();
    for (const auto &entry : r.j.tensors) {
        const ggml_tensor *t = entry.second;
        ASSERT_NE(t->buffer, nullptr) << entry.first;
        // Norms and biases have one dimension and drop out here. The token embedding is a matrix
        // too, but its rows are looked up by token id and never multiplied, so it belongs in plain
        // CPU memory.
        const bool product = ggml_n_dims(t) == 2 && entry.first != "transformer.wte.weight";
        ggml_backend_buffer_type_t want = cpu;
        if (product) {
            // the first extra buffer type whose device takes a product with this weight in it
            ggml_tensor probe_w = *t;
            // The third field is no_alloc: the context holds tensor descriptions without data,
            // which is enough for asking the device about an operation. The room is for four
            // descriptions and two are used, the activations and the product.
            ggml_init_params p = {ggml_tensor_overhead() * 4, nullptr, true};
            ggml_context *ctx = ggml_init(p);
            // The product points at probe_w, a copy on the stack, so changing its buffer leaves
            // the model's own tensor alone. The activations need t->ne[0] as their first
            // dimension, or ggml_mul_mat would abort.
            ggml_tensor *op = ggml_mul_mat(ctx, &probe_w, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, t->ne[0], 512));
            for (ggml_backend_buffer_type_t buft : qmre::ggml_bridge::extra_buffer_types()) {
                // Size 0 is enough: the buffer is there to tell the device which buffer type the
                // weight would live in, not to hold the weight.
                ggml_backend_buffer_t b = ggml_backend_buft_alloc_buffer(buft, 0);
                probe_w.buffer = b;
                const bool ok = b && ggml_backend_dev_supports_op(qmre::ggml_bridge::cpu_device(), op);
                // Freed on both outcomes. probe_w.buffer is stale from here on, which does no harm
                // because the next pass replaces it and the product is never computed.
                if (b) ggml_backend_buffer_free(b);
                // The order of extra_buffer_types() decides: the first type accepted wins, and if
                // none is, the plain CPU type set above remains the expected answer.
                if (ok) {
                    want = buft;
                    break;
                }
            }
            ggml_free(ctx);
        }
        EXPECT_EQ(ggml_backend_buffer_get_type(t->buffer), want) << entry.first;
    }
}

} // namespace

namespace {

// ---------------------------------------------------------------------------------------
// Records that answer a retry, and hostile files: a clean failure with a message, nothing
// left loaded.

struct hostile_case {
    const char *name;
    gpt_v3_arch arch;
    // Receives the header's 32-bit words before the file is written. A null function in this or
    // the next two fields means that part of the file stays as it is.
    std::function<void(std::vector<int32_t> &)> header;
    // Called with each tensor record and free to change it; returning false leaves the record out
    // of the file.
    std::function<bool(fixtures::legacy_record &)> record;
    std::function<void(std::vector<uint8_t> &)> bytes; // applied to the finished file
    int outcome;
    const char *message; // on standard error, or standard output for the retry notices
};

bool named(const fixtures::legacy_record &r, const std::string &name) { return r.name == name; }

// The record of `name` again at the end of the file.
std::function<void(std::vector<uint8_t> &)> append_copy_of(const fixtures::gpt_v3_weights &w, const std::string &name) {
    // The tensor is copied here and captured by value below, because the weights passed in are a
    // temporary that is gone by the time the returned function runs.
    const fixtures::gpt_v3_tensor t = w.get(name);
    return [t](std::vector<uint8_t> &bytes) {
        fixtures::le_writer x;
        std::vector<uint32_t> dims(t.ne.begin(), t.ne.end());
        x.tensor(t.name, uint32_t(t.type), dims, t.bytes.data(), t.bytes.size());
        bytes.insert(bytes.end(), x.buffer().begin(), x.buffer().end());
    };
}

std::vector<hostile_case> hostile_cases() {
    using A = gpt_v3_arch;
    auto w_of = [](A a) {
        fixtures::gpt_v3_options o;
        o.arch = a;
        return fixtures::make_gpt_v3(o);
    };
    // The index counts header words, and the layout differs by model. GPT-J has vocabulary,
    // context, width, heads, layers, rotary count and weight type at 0 to 6. MPT has width,
    // max_seq_len, heads, layers, vocabulary, alibi_bias_max and clip_qkv at 0 to 6. The last two
    // are floats, so their cases pass bit patterns: 0xc0000000 is -2.0f.
    auto word = [](int index, int32_t value) {
        return [index, value](std::vector<int32_t> &h) { h[size_t(index)] = value; };
    };
    // Builds a record edit that runs f on the one record with this name and keeps all the others
    // unchanged. The name is copied into a string that the returned function owns.
    auto edit = [](const char *name, std::function<void(fixtures::legacy_record &)> f) {
        const std::string n = name;
        return [n, f](fixtures::legacy_record &r) {
            if (named(r, n)) f(r);
            return true;
        };
    };
    // False for the named record, which removes it from the file; true keeps the rest.
    auto drop = [](const char *name) {
        const std::string n = name;
        return [n](fixtures::legacy_record &r) { return !named(r, n); };
    };
    // A matrix that is not square, so swapping its two dimensions gives a different shape. On a
    // square one the swap would go unnoticed.
    const char *gptj_fc_in = "transformer.h.1.mlp.fc_in.weight";
    return {
        // the retry answers
        {"gptj transposed feed-forward", A::gptj, nullptr,
         edit(gptj_fc_in, [](fixtures::legacy_record &r) { std::swap(r.ne[0], r.ne[1]); }), nullptr, LOAD_RETRY,
         "Found a transposed tensor. This could be an older or newer model. Retrying load..."},
        {"neox record of another size", A::neox, nullptr,
         edit("gpt_neox.layers.0.attention.dense.bias",
              [](fixtures::legacy_record &r) {
                  r.ttype = 1; // F16 values where the tensor is F32
                  // 64 values shrink from 256 bytes to 128, which agrees with the record's new
                  // type. The record is sound in itself, and the mismatch shows only against the
                  // tensor it is meant for.
                  r.data.resize(r.data.size() / 2);
              }),
         nullptr, LOAD_RETRY, "has wrong size in model file: got 256, expected 128"},
        {"neox unknown record type", A::neox, nullptr,
         edit("gpt_neox.final_layer_norm.bias", [](fixtures::legacy_record &r) { r.ttype = 20; }), nullptr, LOAD_RETRY,
         "has unknown type 20"},
        // records that do not fit their tensors
        {"gptj swapped vector", A::gptj, nullptr,
         edit("transformer.h.0.ln_1.weight",
              [](fixtures::legacy_record &r) {
                  r.n_dims = 2;
                  // 1 x 64 still makes 64 elements, so a comparison of element counts would accept
                  // it; the dimensions have to be compared one by one.
                  r.ne = {1, 64};
              }),
         nullptr, LOAD_FAILED, "has wrong shape in model file: got [64, 1], expected [1, 64]"},
        {"gpt2 swapped attention matrix", A::gpt2, nullptr,
         edit("model/h0/attn/c_attn/w", [](fixtures::legacy_record &r) { std::swap(r.ne[0], r.ne[1]); }), nullptr,
         LOAD_FAILED, "has wrong shape in model file: got [64, 192], expected [192, 64]"},
        {"mpt record of another size", A::mpt, nullptr,
         edit("transformer.norm_f.weight",
              [](fixtures::legacy_record &r) {
                  // The same damage as in the GPT-NeoX case above, but the MPT loader has no retry
                  // answer, so the outcome is LOAD_FAILED.
                  r.ttype = 1;
                  r.data.resize(r.data.size() / 2);
              }),
         nullptr, LOAD_FAILED, "has wrong size in model file: got 256, expected 128"},
        {"gptj unknown record type", A::gptj, nullptr,
         edit("lm_head.bias", [](fixtures::legacy_record &r) { r.ttype = 99; }), nullptr, LOAD_FAILED,
         "has unknown type 99"},
        {"gpt2 negative dimension", A::gpt2, nullptr,
         edit("model/ln_f/g",
              [](fixtures::legacy_record &r) {
                  r.n_dims = 2;
                  // The product of -64 and -1 is 64, exactly the tensor's element count, so this
                  // too gets through unless each dimension is compared.
                  r.ne = {-64, -1};
              }),
         nullptr, LOAD_FAILED, "has wrong shape in model file"},
        {"gptj unknown tensor", A::gptj, nullptr, edit("lm_head.bias", [](fixtures::legacy_record &r) { r.name = "lm_head.b"; }),
         nullptr, LOAD_FAILED, "unknown tensor 'lm_head.b' in model file"},
        // the record framing
        {"gptj three dimensions", A::gptj, nullptr,
         edit("transformer.ln_f.weight", [](fixtures::legacy_record &r) { r.n_dims = 3; }), nullptr, LOAD_FAILED,
         "tensor record with 3 dimensions"},
        {"neox a billion dimensions", A::neox, nullptr,
         edit("embed_out.weight", [](fixtures::legacy_record &r) { r.n_dims = 1 << 30; }), nullptr, LOAD_FAILED,
         "tensor record with 1073741824 dimensions"},
        {"mpt no dimensions", A::mpt, nullptr,
         edit("transformer.wte.weight", [](fixtures::legacy_record &r) { r.n_dims = 0; }), nullptr, LOAD_FAILED,
         "tensor record with 0 dimensions"},
        {"gpt2 empty name", A::gpt2, nullptr, edit("model/wte", [](fixtures::legacy_record &r) { r.name_length = 0; }),
         nullptr, LOAD_FAILED, "a name length of 0"},
        {"gptj huge name", A::gptj, nullptr,
         edit("transformer.ln_f.bias", [](fixtures::legacy_record &r) { r.name_length = 2000000000; }), nullptr,
         LOAD_FAILED, "a name length of 2000000000"},
        {"neox name past the end", A::neox, nullptr, nullptr,
         [](std::vector<uint8_t> &b) {
             fixtures::le_writer x;
             // A record header with one dimension, a name length of 4000, type 0 and a dimension
             // of 64, followed by just the 8 bytes of "gpt_neox". The length is plausible by
             // itself, so it is the read of the name that has to notice the end of the file.
             x.i32(1).i32(4000).i32(0).i32(64).raw("gpt_neox");
             b.insert(b.end(), x.buffer().begin(), x.buffer().end());
         },
         LOAD_FAILED, "unexpected end of file"},
        {"gpt2 missing tensor", A::gpt2, nullptr, drop("model/h1/mlp/c_proj/b"), nullptr, LOAD_FAILED,
         "tensor 'model/h1/mlp/c_proj/b' is missing from model file"},
        {"mpt tensor twice", A::mpt, nullptr, nullptr, append_copy_of(w_of(A::mpt), "transformer.norm_f.weight"),
         LOAD_FAILED, "tensor 'transformer.norm_f.weight' appears more than once"},
        {"gpt2 cut inside the data", A::gpt2, nullptr, nullptr, [](std::vector<uint8_t> &b) { b.resize(b.size() - 10); },
         LOAD_FAILED, "unexpected end of file"},
        {"neox cut inside a record header", A::neox, nullptr, nullptr,
         [](std::vector<uint8_t> &b) { b.insert(b.end(), {1, 0, 0, 0, 5, 0}); }, LOAD_FAILED, "unexpected end of file"},
        {"gptj no records", A::gptj, nullptr, [](fixtures::legacy_record &) { return false; }, nullptr, LOAD_FAILED,
         "the file is too small for its tensors"},
        {"mpt cut inside the header", A::mpt, nullptr, nullptr, [](std::vector<uint8_t> &b) { b.resize(14); },
         LOAD_FAILED, "unexpected end of file"},
        // hyper-parameters
        {"gptj a 6B header on a tiny file", A::gptj,
         [](std::vector<int32_t> &h) {
             // Width, heads, layers and rotary count of a large model over the small fixture's
             // data. The expected message shows that the load compares the file's size with what
             // the header calls for.
             h[2] = 4096;
             h[3] = 16;
             h[4] = 28;
             h[5] = 64;
         },
         nullptr, nullptr, LOAD_FAILED, "the file is too small for its tensors"},
        {"neox two billion layers", A::neox, word(4, 2147483647), nullptr, nullptr, LOAD_FAILED,
         "the file is too small for its tensors"},
        {"mpt two billion layers and a huge width", A::mpt,
         [](std::vector<int32_t> &h) {
             // A width of 2^30 squared is 2^60, and times about 2^31 layers it goes far beyond 64
             // bits. The size estimate must not wrap around to a small number, or the file would
             // seem large enough.
             h[0] = 1 << 30;
             h[2] = 1 << 20;
             h[3] = 2147483647;
         },
         nullptr, nullptr, LOAD_FAILED, "the file is too small for its tensors"},
        {"gptj no heads", A::gptj, word(3, 0), nullptr, nullptr, LOAD_FAILED, "(n_head of 0 (0 or below))"},
        {"gptj vocabulary of -1", A::gptj, word(0, -1), nullptr, nullptr, LOAD_FAILED, "(n_vocab of -1 (0 or below))"},
        {"neox no context", A::neox, word(1, 0), nullptr, nullptr, LOAD_FAILED, "(n_ctx of 0 (0 or below))"},
        {"gpt2 width of -1", A::gpt2, word(2, -1), nullptr, nullptr, LOAD_FAILED, "(n_embd of -1 (0 or below))"},
        {"mpt no heads", A::mpt, word(2, 0), nullptr, nullptr, LOAD_FAILED, "(n_heads of 0 (0 or below))"},
        {"mpt width of -1", A::mpt, word(0, -1), nullptr, nullptr, LOAD_FAILED, "(d_model of -1 (0 or below))"},
        {"mpt bias maximum not a number", A::mpt, word(5, 0x7fc00000), nullptr, nullptr, LOAD_FAILED,
         "(alibi_bias_max is not a finite number of 0 or more)"},
        {"mpt negative bias maximum", A::mpt, word(5, (int32_t)0xc0000000u), nullptr, nullptr, LOAD_FAILED,
         "(alibi_bias_max is not a finite number of 0 or more)"},
        {"mpt infinite clamp", A::mpt, word(6, 0x7f800000), nullptr, nullptr, LOAD_FAILED,
         "(clip_qkv is not a finite number)"},
        {"mpt clamp not a number", A::mpt, word(6, (int32_t)0xffc00000u), nullptr, nullptr, LOAD_FAILED,
         "(clip_qkv is not a finite number)"},
        {"neox heads not dividing the width", A::neox, word(3, 3), nullptr, nullptr, LOAD_FAILED,
         "n_embd 64 not divisible by n_head 3"},
        {"gptj odd rotary count", A::gptj, word(5, 7), nullptr, nullptr, LOAD_FAILED, "n_rot not an even number"},
        {"neox rotary count above the head", A::neox, word(5, 32), nullptr, nullptr, LOAD_FAILED,
         "n_rot not an even number between 2 and the head size"},
        {"mpt no max_seq_len", A::mpt, word(1, 0), nullptr, nullptr, LOAD_FAILED, "(max_seq_len of 0 (0 or below))"},
        {"gpt2 no layers", A::gpt2, word(4, 0), nullptr, nullptr, LOAD_FAILED, "(n_layer of 0 (0 or below))"},
        {"mpt no layers", A::mpt, word(3, 0), nullptr, nullptr, LOAD_FAILED, "(n_layers of 0 (0 or below))"},
        {"gptj vocabulary count", A::gptj, word(0, 63), nullptr, nullptr, LOAD_FAILED, "bad vocab size 64 != 63"},
        {"gpt2 vocabulary count", A::gpt2, word(0, 65), nullptr, nullptr, LOAD_FAILED, "bad vocab size 64 != 65"},
        {"mpt vocabulary past the end", A::mpt, word(4, 100000), nullptr, nullptr, LOAD_FAILED,
         "runs past the end of the file"},
        {"neox bad weight type", A::neox, word(7, 2005), nullptr, nullptr, LOAD_FAILED, "bad ftype value 5"},
        {"gptj quantised rows of partial blocks", A::gptj,
         [](std::vector<int32_t> &h) {
             // Type 2 packs 32 values to a block, so a row of 48 would be one and a half blocks.
             // The thousands in 2002 do not count towards the type, just as 2005 is reported as
             // type 5 in the case above.
             h[2] = 48;
             h[6] = 2002;
         },
         nullptr, nullptr, LOAD_FAILED, "rows that do not hold whole blocks"},
    };
}

TEST(GptV3Load, HostileFilesFailCleanly) {
    for (const hostile_case &c : hostile_cases()) {
        SCOPED_TRACE(c.name);
        fixtures::gpt_v3_options o;
        o.arch = c.arch;
        const auto w = fixtures::make_gpt_v3(o);
        fixtures::legacy_file_edits edits;
        // Applied while the file is being written, whereas c.bytes changes the finished bytes.
        // That is how one case can alter a field consistently and another can cut the file at an
        // arbitrary place.
        edits.header = c.header;
        edits.record = c.record;
        std::vector<uint8_t> bytes = fixtures::gpt_v3_file(w, edits);
        // An empty std::function throws when called, hence the test.
        if (c.bytes) c.bytes(bytes);
        const std::string path = save_temp("v3-hostile.bin", bytes);
        any_runner r(c.arch);
        EXPECT_EQ(r.load(path, 32), c.outcome);
        std::remove(path.c_str());
        // GPT-J prints its retry notice on standard output, while the GPT-NeoX retry cases and all
        // plain failures report on standard error.
        EXPECT_NE((c.outcome == LOAD_RETRY && c.arch == gpt_v3_arch::gptj ? r.out : r.err).find(c.message),
                  std::string::npos)
            << r.out << r.err;
        EXPECT_FALSE(r.loaded());
        // the record is ready for the next load
        const std::string good = write_fixture("v3-after-hostile", w);
        // Uses the same runner on purpose: the hyper-parameters, vocabulary and tensors a failed
        // load may have begun to fill must not disturb the next one.
        EXPECT_EQ(r.load(good, 32), LOAD_OK) << r.err;
        std::remove(good.c_str());
    }
}

// A name is looked up to its first NUL byte.
TEST(GptV3Load, NamesEndAtTheirFirstNulByte) {
    fixtures::gpt_v3_options o;
    o.arch = gpt_v3_arch::gpt2;
    const auto w = fixtures::make_gpt_v3(o);
    fixtures::legacy_file_edits edits;
    edits.record = [](fixtures::legacy_record &r) {
        // The explicit length of 5 is needed, as the constructor without it would stop at the
        // leading NUL and append nothing. The stored name is then 5 bytes longer, and the lookup
        // has to stop at "model/ln_f/b".
        if (r.name == "model/ln_f/b") r.name += std::string("\0junk", 5);
        return true;
    };
    const std::string path = write_fixture("v3-nul", w, edits);
    any_runner r(o.arch);
    // Success is proof that the name was matched: an unknown name or a missing tensor fails the
    // load, as the hostile cases show.
    EXPECT_EQ(r.load(path, 32), LOAD_OK) << r.err;
    std::remove(path.c_str());
}

} // namespace
