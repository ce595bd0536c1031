// The middle-generation GPT-J, GPT-2 and GPT-NeoX runners on tensor library v2: tiny fixture
// files in both block layouts against a naive reference, batch against token-by-token
// evaluation, the context each load keeps, the retry answers, the limits that keep the
// library's own checks from ending the process, and hostile files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ggml_era_writer.h"
#include "gpt_v2_fixtures.h"
#include "logit_compare.h"
#include "runners/v2/gpt2_v2.h"
#include "runners/v2/gpt_neox_v2.h"
#include "runners/v2/gpt_v2_common.h"
#include "runners/v2/gptj_v2.h"

namespace {

using fixtures::gpt_v2_arch;

using fixtures::rel_diff;
using fixtures::save_temp;

// The format a fixture's options describe.
FileFormat format_of(const fixtures::gpt_v2_options &o) {
    // The result must name the file the fixture writer produces from the same options, since the
    // loaders are told the format and do not work it out here. GPT-J and GPT-2 differ by block
    // layout alone.
    switch (o.arch) {
    case gpt_v2_arch::gptj: return o.unshuffled ? FF_GPTJ_V2_UNSHUFFLED : FF_GPTJ_V2;
    case gpt_v2_arch::gpt2: return o.unshuffled ? FF_GPT2_V2_UNSHUFFLED : FF_GPT2_V2;
    case gpt_v2_arch::neox:
        // The order of these tests matters. The parallel-residual word is looked at first, so it
        // wins over early_type_codes when both are set, and only this branch yields an unshuffled
        // GPT-NeoX format; `unshuffled` itself is not consulted. A GPT-NeoX fixture in the
        // unshuffled layout therefore needs par_res_word as well.
        if (o.par_res_word) return o.par_res ? FF_NEOX_V2_UNSHUFFLED_PAR_RES : FF_NEOX_V2_UNSHUFFLED_NO_PAR_RES;
        if (o.early_type_codes) return FF_NEOX_V2_EARLY_TYPES;
        // Without the word in the header, the format alone tells the loader which residual form to
        // compute: par_res 0 gives the RedPajama format, anything else plain FF_NEOX_V2.
        return o.par_res ? FF_NEOX_V2 : FF_NEOX_V2_REDPAJAMA;
    }
    // Reached only for a value outside the enum. The hostile cases use the same constant to mean
    // "take the format from the options".
    return FF_UNKNOWN;
}

// One runner of the three behind one face; the layout switch set as the service sets it.
struct any_runner {
    // Chooses which of the three records below the calls go to; the other two stay as constructed
    // for the runner's whole life.
    gpt_v2_arch arch;
    gptj_v2_model j;
    gpt2_v2_model g;
    gpt_neox_v2_model n;
    gpt_vocab vocab;
    std::string out, err; // what the last load printed

    explicit any_runner(gpt_v2_arch a) : arch(a) {}
    // The three records are released whichever one was loaded, so release_model has to accept a
    // record that holds nothing, both one that was left untouched and one whose load failed.
    ~any_runner() {
        gpt_v2::release_model(j);
        gpt_v2::release_model(g);
        gpt_v2::release_model(n);
    }

    // LOAD_OK, LOAD_FAILED or LOAD_RETRY
    int load(const std::string &path, int32_t preset, FileFormat format) {
        // The layout switch is process-wide, so it is written on each load, to false as well as to
        // true; otherwise an unshuffled case would leave its layout to the next one. It also means
        // that the last load by any runner decides the layout: two runners of different layouts
        // cannot be evaluated in turn.
        SetQuantsUnshuffled(format == FF_GPTJ_V2_UNSHUFFLED || format == FF_GPT2_V2_UNSHUFFLED ||
                            format == FF_NEOX_V2_UNSHUFFLED_PAR_RES || format == FF_NEOX_V2_UNSHUFFLED_NO_PAR_RES);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Stands as the answer if `arch` matches no case, so that a bad value shows up as a failed
        // load.
        int r = LOAD_FAILED;
        switch (arch) {
        case gpt_v2_arch::gptj:
            // The caller's context goes in through the record's own hparams.n_ctx, which has to be
            // set before each load because a previous load may have left another value there. A
            // preset of 0 sets no limit of the caller's, and the file's context then decides.
            j.hparams.n_ctx = preset;
            // GPT-J's loader takes no format: the layout switch set above is the only thing that
            // tells its two formats apart.
            r = gptj_v2_model_load(path, j, vocab, 0);
            break;
        case gpt_v2_arch::gpt2:
            g.hparams.n_ctx = preset;
            r = gpt2_v2_model_load(path, g, vocab, format, 0);
            break;
        case gpt_v2_arch::neox:
            n.hparams.n_ctx = preset;
            r = gpt_neox_v2_model_load(path, n, vocab, format);
            break;
        }
        // Both captures are ended before returning, whatever the outcome. Google Test allows one
        // capture per stream at a time, so a capture left open would abort the next load. The text
        // is kept because the tests look for messages in it.
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        return r;
    }

    // `logits` is replaced by the values for the last token of the batch. `mem_per_token` is in
    // and out: with 0 the call measures what a token takes and stores it, with another value it
    // sizes its buffer from it.
    bool eval(int n_past, const std::vector<int> &tokens, std::vector<float> &logits, size_t &mem_per_token,
              int threads = 2) {
        switch (arch) {
        case gpt_v2_arch::gptj: return gptj_v2_eval(j, threads, n_past, tokens, logits, mem_per_token);
        // GPT-2 is handed FF_GPT2_V2 even after a load as FF_GPT2_V2_UNSHUFFLED; the layout of the
        // blocks is then known from the process-wide switch that the load set.
        case gpt_v2_arch::gpt2: return gpt2_v2_eval(g, threads, n_past, tokens, logits, mem_per_token, FF_GPT2_V2);
        case gpt_v2_arch::neox: return gpt_neox_v2_eval(n, threads, n_past, tokens, logits, mem_per_token);
        }
        return false;
    }

    // Looks at the three contexts, not just the one `arch` selects, so anything left behind in a
    // record counts as loaded.
    bool loaded() const { return j.ctx || g.ctx || n.ctx; }
    // positions the caches hold per layer
    int64_t cache_positions() const {
        // A key cache holds n_embd values per position and layer, so dividing its element count by
        // n_embd * n_layer gives positions: 4096 elements with a width of 64 and 2 layers are 32
        // positions. Without a cache the answer is 0 and the division is skipped, which matters
        // because the hparams of an unloaded record may be zero.
        switch (arch) {
        case gpt_v2_arch::gptj:
            return j.memory_k ? ggml_v2_nelements(j.memory_k) / (j.hparams.n_embd * j.hparams.n_layer) : 0;
        case gpt_v2_arch::gpt2:
            return g.memory_k ? ggml_v2_nelements(g.memory_k) / (g.hparams.n_embd * g.hparams.n_layer) : 0;
        case gpt_v2_arch::neox:
            return n.memory_k ? ggml_v2_nelements(n.memory_k) / (n.hparams.n_embd * n.hparams.n_layer) : 0;
        }
        return 0;
    }
};

fixtures::gpt_v2_options options(gpt_v2_arch arch, int32_t ftype, bool unshuffled = false) {
    return fixtures::v2_options(arch, ftype, unshuffled);
}

// Takes the options by value and returns the changed copy, so a variation can be written as a
// single expression inside the parameter list and no case alters another's options.
fixtures::gpt_v2_options with(fixtures::gpt_v2_options o, const std::function<void(fixtures::gpt_v2_options &)> &f) {
    f(o);
    return o;
}

// A batch long enough that the products of the attention go past the 32 columns at which
// tensor library v2 would hand them to a GPU.
const std::vector<int> kTokens = {5,  17, 3, 42, 1,  63, 11, 29, 8,  50, 2,  9,  33, 47, 21, 60,
                                  14, 38, 7, 55, 26, 4,  31, 19, 44, 12, 58, 36, 6,  23, 49, 28};

// ---------------------------------------------------------------------------------------
// Every runner against the reference, in one batch and token by token.

struct eval_case {
    // Goes into the temporary file's name and, through the name generator of the instantiation,
    // into the test's name. Google Test wants those names unique and made of letters, digits and
    // underscores.
    const char *name;
    fixtures::gpt_v2_options opt;
    double tolerance; // relative to the largest logit, a few times what the runner measures
};

// Google Test finds this overload by argument lookup when it prints a parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const eval_case &c, std::ostream *os) { *os << c.name; }

// The parameterised tests run under the suite name "Runners/GptV2Eval", which keeps them apart
// from the plain TEST(GptV2Eval, ...) cases further down, although those use another fixture
// class.
class GptV2Eval : public ::testing::TestWithParam<eval_case> {};

TEST_P(GptV2Eval, BatchAndStepsMatchTheReference) {
    const eval_case c = GetParam();
    const auto w = fixtures::make_gpt_v2(c.opt);
    const std::string path = save_temp(std::string("v2-") + c.name + ".bin", fixtures::gpt_v2_file(w));
    any_runner r(c.opt.arch);
    ASSERT_EQ(r.load(path, 64, format_of(c.opt)), LOAD_OK) << r.err;
    std::remove(path.c_str());
    // One entry from the middle of the vocabulary shows that the token texts were read in step
    // with their ids; `at` throws if the id is missing.
    EXPECT_EQ(r.vocab.id_to_token.at(33), "A");

    // The reference returns one set of logits per token, entry i being the prediction after tokens
    // 0 to i. A batch evaluation gives only the last set, hence the comparison with ref.back()
    // below.
    const auto ref = fixtures::gpt_v2_reference(w, kTokens);
    const int n = int(kTokens.size());

    // `batch` starts empty and the measure at 0, so this call also has to find out its own memory
    // need; the steps below reuse the figure it stores.
    std::vector<float> batch;
    size_t mem_per_token = 0;
    ASSERT_TRUE(r.eval(0, kTokens, batch, mem_per_token));
    EXPECT_GT(mem_per_token, 0u);
    double worst = rel_diff(batch, ref.back());

    // token by token over the same caches: every step's logits, and the same last ones
    std::vector<float> step(3, 0.0f);
    // The steps start again at position 0 and overwrite what the batch put in the caches. When
    // step i runs, positions 0 to i - 1 hold the values of the earlier steps, so an error in
    // storing or reading the caches shows in the following logits.
    for (int i = 0; i < n; ++i) {
        // `step` comes in with three stale values the first time, so the runner has to resize it
        // and not append. The thread count runs 1, 2, 3, 1, ... because the way the work is split
        // must not change the result beyond the tolerance.
        ASSERT_TRUE(r.eval(i, {kTokens[size_t(i)]}, step, mem_per_token, 1 + i % 3));
        worst = std::max(worst, rel_diff(step, ref[size_t(i)]));
    }
    // `worst` covers the batch and the 32 single steps, so a single bad position fails the case
    // even if the last logits agree.
    EXPECT_LT(worst, c.tolerance);
    // Two results that each lie within the tolerance of the reference could still be up to about
    // twice that apart; this compares them directly, over the same caches and weights.
    EXPECT_LT(rel_diff(step, batch), c.tolerance);
    // Printed on success too, so that the tolerances can be set from measured values when a kernel
    // or a fixture changes.
    printf("[ %s: largest relative difference %.2e ]\n", c.name, worst);
}

// Measured: up to 6e-4 with F32 and F16 weights, where the half-precision roundings of the
// queries, probabilities and GELU are what differs (the reference rounds where the library
// does, but a value near a rounding boundary may fall either way); up to 1e-2 with quantised
// weights, where such a difference can move an activation's 8-bit code by one step.
const double kF32 = 2e-3;
const double kQuant = 3e-2;

// Each line pairs a weight type and layout with the tolerance for it: kF32 for F32 and F16 files,
// kQuant for quantised ones. A new case needs a name not used yet and options that format_of can
// map to the format its file is written in.
INSTANTIATE_TEST_SUITE_P(
    Runners, GptV2Eval,
    ::testing::Values(
        eval_case{"gptj_f32", options(gpt_v2_arch::gptj, 0), kF32},
        eval_case{"gptj_f16", options(gpt_v2_arch::gptj, 1), kF32},
        eval_case{"gptj_q4_0_shuffled", options(gpt_v2_arch::gptj, 2), kQuant},
        eval_case{"gptj_q4_0_unshuffled", options(gpt_v2_arch::gptj, 2, true), kQuant},
        eval_case{"gptj_q4_2", options(gpt_v2_arch::gptj, 5), kQuant},
        eval_case{"gpt2_f32", options(gpt_v2_arch::gpt2, 0), kF32},
        eval_case{"gpt2_f16_tied_head",
                  with(options(gpt_v2_arch::gpt2, 1), [](fixtures::gpt_v2_options &o) { o.own_head = false; }), kF32},
        eval_case{"gpt2_q4_1_shuffled", options(gpt_v2_arch::gpt2, 3), kQuant},
        eval_case{"gpt2_q8_0_unshuffled", options(gpt_v2_arch::gpt2, 7, true), kQuant},
        eval_case{"neox_f32_parallel", options(gpt_v2_arch::neox, 0), kF32},
        eval_case{"neox_f32_sequential",
                  with(options(gpt_v2_arch::neox, 0), [](fixtures::gpt_v2_options &o) { o.par_res = 0; }), kF32},
        eval_case{"neox_q4_3_early_types",
                  with(options(gpt_v2_arch::neox, 6), [](fixtures::gpt_v2_options &o) { o.early_type_codes = true; }),
                  kQuant},
        eval_case{"neox_q5_1_unshuffled_parallel",
                  with(options(gpt_v2_arch::neox, 9, true), [](fixtures::gpt_v2_options &o) { o.par_res_word = true; }),
                  kQuant},
        eval_case{"neox_q5_0_unshuffled_sequential",
                  with(options(gpt_v2_arch::neox, 8, true),
                       [](fixtures::gpt_v2_options &o) {
                           // Needed together with the unshuffled layout: it is what makes
                           // format_of pick one of the two unshuffled GPT-NeoX formats.
                           o.par_res_word = true;
                           // With the word present, 0 selects FF_NEOX_V2_UNSHUFFLED_NO_PAR_RES, so
                           // the sequential residual path is tested with the value coming from the
                           // header.
                           o.par_res = 0;
                       }),
                  kQuant},
        // groups of 6 in heads of 16: two groups turned, the last four values left alone
        eval_case{"neox_f16_partial_groups",
                  with(options(gpt_v2_arch::neox, 1), [](fixtures::gpt_v2_options &o) { o.n_rot = 6; }), kF32}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

// Writes the fixture, with the edits applied, and returns its path. Removing the file is the
// caller's task; the tests do so right after the load, which also shows that an evaluation no
// longer needs it.
std::string write_fixture(const std::string &name, const fixtures::gpt_v2_weights &w,
                          const fixtures::legacy_file_edits &edits = {}) {
    return save_temp(name + ".bin", fixtures::gpt_v2_file(w, edits));
}

// ---------------------------------------------------------------------------------------
// The context a load keeps: what the caches hold and what an evaluation may reach.

TEST(GptV2Load, CachesHoldTheShorterOfTheCallersAndTheFilesContext) {
    struct {
        gpt_v2_arch arch;
        int32_t file_n_ctx;
        int32_t preset;   // the caller's context
        int32_t capacity; // positions the caches hold and an evaluation may reach
    } cases[] = {
        {gpt_v2_arch::gptj, 32, 4096, 32},
        {gpt_v2_arch::gptj, 32, 16, 16},
        {gpt_v2_arch::gptj, 32, 0, 32},
        // a header's context alone sizes nothing
        {gpt_v2_arch::gptj, 2147483647, 24, 24},
        {gpt_v2_arch::neox, 2147483647, 40, 40},
        {gpt_v2_arch::neox, 32, 16, 16},
        // the learned positions bound GPT-2 as well
        {gpt_v2_arch::gpt2, 32, 4096, 32},
        {gpt_v2_arch::gpt2, 32, 16, 16},
    };
    // Each case overrides only the context in the header and the caller's preset; the weights are
    // the same as without the override. The expected capacity is the smaller of the two, or the
    // file's alone where the preset is 0.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(int(c.arch)) + " file " + std::to_string(c.file_n_ctx) + " preset " +
                     std::to_string(c.preset));
        fixtures::gpt_v2_options o;
        o.arch = c.arch;
        const auto w = fixtures::make_gpt_v2(o);
        fixtures::legacy_file_edits edits;
        // Header word 1 is the context. Only that number changes, not the tensors, so GPT-2's
        // position matrix keeps its 32 rows. The lambda refers to `c`, which is fine as long as
        // the file is written within this round of the loop.
        edits.header = [&](std::vector<int32_t> &h) { h[1] = c.file_n_ctx; };
        const std::string path = write_fixture("v2-context", w, edits);
        any_runner r(c.arch);
        ASSERT_EQ(r.load(path, c.preset, format_of(o)), LOAD_OK) << r.err;
        std::remove(path.c_str());
        EXPECT_EQ(r.cache_positions(), c.capacity);
        if (c.arch == gpt_v2_arch::gpt2) {
            // GPT-2 keeps two lengths: n_ctx counts the rows of the learned position matrix and
            // must match the tensor, kv_n_ctx is what the caches hold. With a file of 32 and a
            // preset of 16 they are 32 and 16, so a bounds check has to use the second.
            EXPECT_EQ(r.g.hparams.n_ctx, 32); // the learned positions
            EXPECT_EQ(r.g.kv_n_ctx, c.capacity);
        }

        std::vector<float> logits;
        size_t mem = 0;
        // The last position that fits. Nothing was evaluated before it, so the logits mean nothing
        // here and only the success of the call is checked.
        EXPECT_TRUE(r.eval(c.capacity - 1, {7}, logits, mem));
        testing::internal::CaptureStderr();
        // One token more crosses the end: at a capacity of 32 this is position 31 plus 2 tokens,
        // 33 in all. The call has to refuse before it writes to the caches.
        EXPECT_FALSE(r.eval(c.capacity - 1, {7, 8}, logits, mem));
        EXPECT_NE(
            testing::internal::GetCapturedStderr().find("do not fit the context of " + std::to_string(c.capacity)),
            std::string::npos);
    }
}

// ---------------------------------------------------------------------------------------
// Evaluations the runners refuse, and the evaluation buffer.

TEST(GptV2Eval, RefusesWhatItCannotComputeAndKeepsWorking) {
    fixtures::gpt_v2_options o;
    o.arch = gpt_v2_arch::gptj;
    const auto w = fixtures::make_gpt_v2(o);
    const std::string path = write_fixture("v2-refusals", w);
    any_runner r(o.arch);
    ASSERT_EQ(r.load(path, 32, FF_GPTJ_V2), LOAD_OK);
    std::remove(path.c_str());
    std::vector<float> logits;
    size_t mem = 0;
    struct {
        int n_past;
        std::vector<int> tokens;
        // Changes the hparams of the loaded record. The loader already refuses such values in a
        // header, so this is the way to reach the evaluation's own checks.
        std::function<void(gptj_v2_hparams &)> edit;
        const char *message;
    } refused[] = {
        {0, {}, nullptr, "0 tokens at position 0"},
        {-1, {3}, nullptr, "1 tokens at position -1"},
        {0, {3, 64}, nullptr, "token 64 is outside the vocabulary"},
        {0, {-2}, nullptr, "token -2 is outside the vocabulary"},
        {0, {3}, [](gptj_v2_hparams &hp) { hp.n_head = 0; }, "cannot be evaluated: n_head does not divide n_embd"},
        {0, {3}, [](gptj_v2_hparams &hp) { hp.n_rot = 7; }, "cannot be evaluated: n_rot not an even number"},
        {0, {3}, [](gptj_v2_hparams &hp) { hp.n_rot = 32; }, "cannot be evaluated: n_rot not an even number"},
        {0, {3}, [](gptj_v2_hparams &hp) { hp.n_layer = 3; }, "no model is loaded"},
    };
    // In the table, 64 is the first id outside a vocabulary of 64, and an n_rot of 32 is even but
    // larger than the head size of 64 / 4 = 16. The n_layer of 3 no longer agrees with what was
    // loaded, which the runner reports as having no model.
    for (const auto &c : refused) {
        // Saved and put back around each case so that one bad value cannot cause the next refusal.
        // EXPECT macros do not leave the function, so the restoring line runs even when a check
        // fails.
        const gptj_v2_hparams saved = r.j.hparams;
        if (c.edit) c.edit(r.j.hparams);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(r.eval(c.n_past, c.tokens, logits, mem));
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos) << c.message;
        r.j.hparams = saved;
    }
    // an evaluation buffer that cannot grow fails the call and stays usable
    mem = size_t(1) << 40;
    testing::internal::CaptureStderr();
    // The measure was set to 2^40 bytes per token, so these three tokens ask for about 3 TiB,
    // which the allocation must report as a failure of this call and not by ending the process.
    EXPECT_FALSE(r.eval(0, {1, 2, 3}, logits, mem));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("gptj_v2_eval: failed to allocate"), std::string::npos);
    // Back to 0 to have the need measured again; the huge figure would make the next call fail in
    // the same way.
    mem = 0;
    // Three stale values of the wrong length, to show that a successful call replaces the
    // contents. The comparison that follows also shows that the refused calls did no lasting harm
    // to the record.
    logits.assign(3, 0.0f);
    ASSERT_TRUE(r.eval(0, {1, 2, 3}, logits, mem));
    EXPECT_LT(rel_diff(logits, fixtures::gpt_v2_reference(w, {1, 2, 3}).back()), kF32);
    // measured once, then only read
    const size_t measured = mem;
    EXPECT_GT(measured, 0u);
    // Continues at position 3, after the three tokens just evaluated. With a measure that is not 0
    // the call must leave it as it is.
    ASSERT_TRUE(r.eval(3, {4}, logits, mem));
    EXPECT_EQ(mem, measured);

    // A record that was only constructed. Its evaluation has to be refused before any tensor is
    // touched, since the pointers in it lead nowhere.
    gptj_v2_model empty;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(gptj_v2_eval(empty, 1, 0, {1}, logits, mem));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no model is loaded"), std::string::npos);
}

// The buffer an evaluation is given holds what its graph takes, for any batch at any position:
// tensor library v2 has no way to report an arena that runs out in the middle of a graph.
TEST(GptV2Eval, TheMemoryBoundCoversWhatAGraphTakes) {
    struct {
        gpt_v2_arch arch;
        int32_t n_embd, n_head;
        int n_past, N;
    } cases[] = {
        {gpt_v2_arch::gptj, 64, 4, 0, 1}, {gpt_v2_arch::gptj, 64, 4, 0, 300},    {gpt_v2_arch::gptj, 32, 16, 400, 100},
        {gpt_v2_arch::gpt2, 64, 4, 0, 1}, {gpt_v2_arch::gpt2, 64, 16, 100, 400}, {gpt_v2_arch::gpt2, 32, 2, 500, 12},
        {gpt_v2_arch::neox, 64, 4, 0, 1}, {gpt_v2_arch::neox, 64, 16, 0, 500},   {gpt_v2_arch::neox, 128, 8, 300, 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(int(c.arch)) + " E " + std::to_string(c.n_embd) + " H " + std::to_string(c.n_head) +
                     " at " + std::to_string(c.n_past) + " N " + std::to_string(c.N));
        fixtures::gpt_v2_options o;
        o.arch = c.arch;
        o.n_embd = c.n_embd;
        o.n_head = c.n_head;
        // The smallest even rotary count. It has to fit the smallest head in the table, which is
        // 32 / 16 = 2 values wide.
        o.n_rot = 2;
        // Large enough for the furthest reach in the table, 500 + 12 = 512 positions.
        o.n_ctx = 512;
        const auto w = fixtures::make_gpt_v2(o);
        const std::string path = write_fixture("v2-bound", w);
        any_runner r(c.arch);
        ASSERT_EQ(r.load(path, 512, format_of(o)), LOAD_OK) << r.err;
        std::remove(path.c_str());
        std::vector<int> tokens(size_t(c.N));
        // Steps through the vocabulary in sevens and wraps around, which keeps the ids valid for
        // batches longer than the vocabulary.
        for (int i = 0; i < c.N; ++i) tokens[size_t(i)] = (i * 7) % o.n_vocab;
        std::vector<float> logits;
        size_t mem = 0; // measured afresh: the arena this graph took, per token
        // Starting at n_past without having filled the earlier positions is deliberate: the values
        // do not matter, only the size of the graph, which depends on n_past and N.
        ASSERT_TRUE(r.eval(c.n_past, tokens, logits, mem, 3));
        // The arguments must describe the evaluation above, including its 3 threads; the last one
        // tells the bound that the graph is GPT-2's. If a runner's graph gains tensors, this is
        // the test that shows whether the bound still covers them.
        const uint64_t bound = gpt_v2::eval_memory_bound(
            {c.n_embd, c.n_head, o.n_layer, o.n_vocab, c.n_past, c.N, 3, c.arch == gpt_v2_arch::gpt2});
        // `mem` is a figure per token, so it is multiplied by the batch size to get back to the
        // whole arena. The product is taken in 64 bits, as the bound is.
        EXPECT_LE(uint64_t(mem) * uint64_t(c.N), bound);
    }
}

// A graph of as many layers as a runner accepts fits tensor library v2's node table; one layer
// more is refused when the file is loaded, not by the library ending the process.
TEST(GptV2Load, TheLayersAGraphHolds) {
    const struct {
        gpt_v2_arch arch;
        int32_t max_layers;
    } cases[] = {{gpt_v2_arch::gptj, gpt_v2::gptj_max_layers},
                 {gpt_v2_arch::gpt2, gpt_v2::gpt2_max_layers},
                 {gpt_v2_arch::neox, gpt_v2::gpt_neox_max_layers}};
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.arch));
        EXPECT_GE(c.max_layers, 48); // the deepest models of these families
        // Tests both sides of the limit: the highest count must load and evaluate, the next one
        // must be refused by the loader.
        for (int32_t layers : {c.max_layers, c.max_layers + 1}) {
            fixtures::gpt_v2_options o;
            o.arch = c.arch;
            o.n_layer = layers;
            // A narrow model with a context of 8 keeps the file small in spite of its many layers.
            // The number of graph nodes depends on the layers, not on these sizes.
            o.n_embd = 32;
            o.n_head = 2;
            o.n_ctx = 8;
            const auto w = fixtures::make_gpt_v2(o);
            const std::string path = write_fixture("v2-layers", w);
            any_runner r(c.arch);
            const int outcome = r.load(path, 8, format_of(o));
            std::remove(path.c_str());
            if (layers > c.max_layers) {
                EXPECT_EQ(outcome, LOAD_FAILED);
                EXPECT_NE(r.err.find("more layers than one evaluation graph holds"), std::string::npos) << r.err;
                // The refused file has no model to evaluate, so the rest of the round applies only
                // to the count that fits.
                continue;
            }
            ASSERT_EQ(outcome, LOAD_OK) << r.err;
            std::vector<float> logits;
            size_t mem = 0;
            ASSERT_TRUE(r.eval(0, {1, 2, 3}, logits, mem));
            // The evaluation just made leaves its node and leaf counts in these two variables, so
            // they have to be read before another graph is built. Both tables have the same limit.
            // If a layer needs more nodes after a change, the runner's max_layers has to come
            // down.
            EXPECT_LT(gpt_v2::testing::last_graph_nodes, GGML_V2_MAX_NODES);
            EXPECT_LT(gpt_v2::testing::last_graph_leafs, GGML_V2_MAX_NODES);
        }
    }
}

// ---------------------------------------------------------------------------------------
// GPT-2's output matrix, the early type codes of GPT-NeoX, and loads that take over a record.

TEST(GptV2Load, Gpt2KeepsItsOwnOutputMatrixWhereverItComes) {
    fixtures::gpt_v2_options o;
    o.arch = gpt_v2_arch::gpt2;
    auto w = fixtures::make_gpt_v2(o);
    // "model/lm_head" before "model/wte": the token embeddings must not overwrite it
    auto &ts = w.w.tensors;
    auto head = std::find_if(ts.begin(), ts.end(), [](const auto &t) { return t.name == "model/lm_head"; });
    auto wte = std::find_if(ts.begin(), ts.end(), [](const auto &t) { return t.name == "model/wte"; });
    // Swapping through an end iterator would be undefined, so the test stops here if a record is
    // absent or was renamed in the fixture.
    ASSERT_TRUE(head != ts.end() && wte != ts.end());
    // Exchanges the two records in the list and so their order in the file; names, shapes and data
    // stay with each other.
    std::iter_swap(head, wte);
    const std::string path = write_fixture("v2-gpt2-head-first", w);
    any_runner r(o.arch);
    ASSERT_EQ(r.load(path, 32, FF_GPT2_V2), LOAD_OK) << r.err;
    std::remove(path.c_str());
    std::vector<float> logits;
    size_t mem = 0;
    ASSERT_TRUE(r.eval(0, {4, 9}, logits, mem));
    // If the embeddings had been taken for the output matrix as well, the logits would be those of
    // a tied head and far from this reference.
    EXPECT_LT(rel_diff(logits, fixtures::gpt_v2_reference(w, {4, 9}).back()), kF32);
}

TEST(GptV2Load, NeoxEarlyTypeCodesAreAFormatOfTheirOwn) {
    fixtures::gpt_v2_options o = options(gpt_v2_arch::neox, 5); // Q4_2: record code 5 in the early numbering
    o.early_type_codes = true;
    const auto w = fixtures::make_gpt_v2(o);
    const std::string path = write_fixture("v2-neox-early", w);
    any_runner r(o.arch);
    // The right format loads first, which also means that the second load meets a record that is
    // already in use.
    EXPECT_EQ(r.load(path, 32, FF_NEOX_V2_EARLY_TYPES), LOAD_OK) << r.err;
    // read as 401, code 5 is Q4_3: 12 bytes a block of 16 instead of 10
    EXPECT_EQ(r.load(path, 32, FF_NEOX_V2), LOAD_RETRY);
    EXPECT_NE(r.err.find("has wrong size in model file: got "), std::string::npos) << r.err;
    // The retry has to drop the model of the first, successful load too: the caller goes on to
    // another version and must find this record empty.
    EXPECT_FALSE(r.loaded());
    std::remove(path.c_str());
}

// Every load releases what the record held before, so a process may load and retry as often as
// it likes: tensor library v2 has 64 contexts in all.
TEST(GptV2Load, LoadsAndRetriesReleaseWhatTheRecordHeld) {
    fixtures::gpt_v2_options o;
    o.arch = gpt_v2_arch::gptj;
    const auto w = fixtures::make_gpt_v2(o);
    fixtures::legacy_file_edits swap;
    // Only the two dimensions trade places. The element count and the data stay the same, so a
    // comparison of sizes cannot notice it and the loader has to compare shapes.
    swap.record = [](fixtures::legacy_record &rec) {
        if (rec.name == "transformer.h.0.mlp.fc_in.weight") std::swap(rec.ne[0], rec.ne[1]);
        // True keeps the record in the file, false would leave it out.
        return true;
    };
    const std::string good = write_fixture("v2-reload-good", w);
    const std::string swapped = write_fixture("v2-reload-swapped", w, swap);
    any_runner r(o.arch);
    // 70 rounds make 140 loads. With 64 contexts available, losing just one per round, on either
    // the good or the retried path, would run out before the loop ends.
    for (int round = 0; round < 70; ++round) {
        ASSERT_EQ(r.load(good, 32, FF_GPTJ_V2), LOAD_OK) << round;
        ASSERT_EQ(r.load(swapped, 32, FF_GPTJ_V2), LOAD_RETRY) << round;
        ASSERT_FALSE(r.loaded());
    }
    // The last round ended in a retry, so the model is loaded once more to check that it still
    // computes correctly after so many releases.
    ASSERT_EQ(r.load(good, 32, FF_GPTJ_V2), LOAD_OK);
    std::vector<float> logits;
    size_t mem = 0;
    ASSERT_TRUE(r.eval(0, {1, 2}, logits, mem));
    EXPECT_LT(rel_diff(logits, fixtures::gpt_v2_reference(w, {1, 2}).back()), kF32);
    std::remove(good.c_str());
    std::remove(swapped.c_str());
}

} // namespace

namespace {

// ---------------------------------------------------------------------------------------
// Records that answer a retry, and hostile files: a clean failure with a message, nothing
// left loaded, and the record ready for the next load.

struct hostile_case {
    const char *name;
    fixtures::gpt_v2_options opt;
    FileFormat format; // FF_UNKNOWN: the one the options describe
    // This and the two functions below may be null, which leaves that part of the file unedited.
    // `header` changes the header words, `record` edits a tensor record or drops it by returning
    // false.
    std::function<void(std::vector<int32_t> &)> header;
    std::function<bool(fixtures::legacy_record &)> record;
    std::function<void(std::vector<uint8_t> &)> bytes; // applied to the finished file
    int outcome;
    // Part of the text to look for, not the whole message. It ties the case to the check it is
    // meant to hit, so a file refused for some other reason fails the test.
    const char *message; // on standard error, or standard output for the transposition notice
};

std::vector<hostile_case> hostile_cases() {
    using A = gpt_v2_arch;
    const FileFormat same = FF_UNKNOWN;
    auto arch = [](A a) { return options(a, 0); };
    // Overwrites one header word: 0 vocabulary, 1 context, 2 width, 3 heads, 4 layers. After that
    // the families part: word 5 is the rotary count for GPT-J and GPT-NeoX but the weight type for
    // GPT-2, and word 6 is the weight type of the first two.
    auto word = [](int index, int32_t value) {
        return [index, value](std::vector<int32_t> &h) { h[size_t(index)] = value; };
    };
    auto edit = [](const char *name, std::function<void(fixtures::legacy_record &)> f) {
        const std::string n = name;
        return [n, f](fixtures::legacy_record &r) {
            // A name that matches no record changes nothing and raises no error, so a misspelt one
            // shows up as an unexpected LOAD_OK. The other records pass through as they are.
            if (r.name == n) f(r);
            return true;
        };
    };
    auto swap_dims = [](fixtures::legacy_record &r) { std::swap(r.ne[0], r.ne[1]); };
    auto drop = [](const char *name) {
        const std::string n = name;
        // Returning false for the named record leaves it out of the file while the header still
        // promises it, which the loader can only notice after reading to the end.
        return [n](fixtures::legacy_record &r) { return r.name != n; };
    };
    auto half_data = [](fixtures::legacy_record &r) {
        // Type and data are changed together, so the record is consistent in itself and the
        // reading position stays right. For 64 values it takes 128 bytes where the F32 tensor
        // takes 256; the messages expected below give the tensor's size first and the record's
        // second.
        r.ttype = 1; // F16 values where the tensor is F32
        r.data.resize(r.data.size() / 2);
    };
    return {
        // the retry answers
        {"gptj transposed feed-forward", arch(A::gptj), same, nullptr,
         edit("transformer.h.1.mlp.fc_in.weight", swap_dims), nullptr, LOAD_RETRY,
         "Found a transposed tensor. This could be an older or newer model. Retrying load..."},
        {"neox record of another size", arch(A::neox), same, nullptr,
         edit("gpt_neox.layers.0.attention.dense.bias", half_data), nullptr, LOAD_RETRY,
         "has wrong size in model file: got 256, expected 128"},
        {"neox unknown record type", arch(A::neox), same, nullptr,
         edit("gpt_neox.final_layer_norm.bias", [](fixtures::legacy_record &r) { r.ttype = 20; }), nullptr, LOAD_RETRY,
         "has unknown type 20"},
        // records that do not fit their tensors
        {"gptj swapped feed-forward-out", arch(A::gptj), same, nullptr,
         edit("transformer.h.0.mlp.fc_out.weight", swap_dims), nullptr, LOAD_FAILED,
         "has wrong shape in model file: got [256, 64], expected [64, 256]"},
        {"gpt2 swapped attention matrix", arch(A::gpt2), same, nullptr, edit("model/h0/attn/c_attn/w", swap_dims),
         nullptr, LOAD_FAILED, "has wrong shape in model file: got [64, 192], expected [192, 64]"},
        {"neox swapped feed-forward", arch(A::neox), same, nullptr,
         edit("gpt_neox.layers.1.mlp.dense_h_to_4h.weight", swap_dims), nullptr, LOAD_FAILED,
         "has wrong shape in model file: got [   64,   256], expected [  256,    64]"},
        {"gpt2 record of another size", arch(A::gpt2), same, nullptr, edit("model/ln_f/b", half_data), nullptr,
         LOAD_FAILED, "has wrong size in model file: got 256, expected 128"},
        {"neox unknown early type code",
         with(arch(A::neox), [](fixtures::gpt_v2_options &o) { o.early_type_codes = true; }), same, nullptr,
         edit("embed_out.weight", [](fixtures::legacy_record &r) { r.ttype = 4; }), nullptr, LOAD_FAILED,
         "unknown ftype 4 in model file"},
        {"gptj a record of another type of the same size", options(A::gptj, 3), same, nullptr,
         edit("lm_head.weight", [](fixtures::legacy_record &r) { r.ttype = GGML_V2_TYPE_Q5_1; }), nullptr, LOAD_FAILED,
         "has type q5_1 in model file, expected q4_1"},
        {"gptj unknown record type", arch(A::gptj), same, nullptr,
         edit("lm_head.bias", [](fixtures::legacy_record &r) { r.ttype = 99; }), nullptr, LOAD_FAILED,
         "has unknown type 99"},
        {"gpt2 negative dimensions", arch(A::gpt2), same, nullptr,
         edit("model/ln_f/g",
              [](fixtures::legacy_record &r) {
                  // The product of -64 and -1 is 64, the element count of the tensor itself, so a
                  // check on the product alone would accept this record.
                  r.n_dims = 2;
                  r.ne = {-64, -1};
              }),
         nullptr, LOAD_FAILED, "tensor 'model/ln_f/g' has wrong size in model file"},
        {"gptj unknown tensor", arch(A::gptj), same, nullptr,
         edit("lm_head.bias", [](fixtures::legacy_record &r) { r.name = "lm_head.b"; }), nullptr, LOAD_FAILED,
         "unknown tensor 'lm_head.b' in model file"},
        // the record framing
        {"gptj three dimensions", arch(A::gptj), same, nullptr,
         edit("transformer.ln_f.weight", [](fixtures::legacy_record &r) { r.n_dims = 3; }), nullptr, LOAD_FAILED,
         "tensor record with 3 dimensions"},
        {"neox a billion dimensions", arch(A::neox), same, nullptr,
         edit("embed_out.weight", [](fixtures::legacy_record &r) { r.n_dims = 1 << 30; }), nullptr, LOAD_FAILED,
         "tensor record with 1073741824 dimensions"},
        {"gpt2 no dimensions", arch(A::gpt2), same, nullptr,
         edit("model/wte", [](fixtures::legacy_record &r) { r.n_dims = 0; }), nullptr, LOAD_FAILED,
         "tensor record with 0 dimensions"},
        {"gpt2 empty name", arch(A::gpt2), same, nullptr,
         edit("model/wpe", [](fixtures::legacy_record &r) { r.name_length = 0; }), nullptr, LOAD_FAILED,
         "a name length of 0"},
        {"gptj huge name", arch(A::gptj), same, nullptr,
         edit("transformer.ln_f.bias", [](fixtures::legacy_record &r) { r.name_length = 2000000000; }), nullptr,
         LOAD_FAILED, "a name length of 2000000000"},
        {"neox name past the end", arch(A::neox), same, nullptr, nullptr,
         [](std::vector<uint8_t> &b) {
             fixtures::le_writer x;
             // A record header with one dimension, a name length of 4000, type 0 and 64 values,
             // followed by 8 bytes of name. The length is not refused as such; the failure comes
             // from reading past the end.
             x.i32(1).i32(4000).i32(0).i32(64).raw("gpt_neox");
             b.insert(b.end(), x.buffer().begin(), x.buffer().end());
         },
         LOAD_FAILED, "unexpected end of file"},
        {"gptj missing tensor", arch(A::gptj), same, nullptr, drop("transformer.h.1.mlp.fc_out.bias"), nullptr,
         LOAD_FAILED, "tensor 'transformer.h.1.mlp.fc_out.bias' is missing from model file"},
        {"gpt2 cut inside the data", arch(A::gpt2), same, nullptr, nullptr,
         [](std::vector<uint8_t> &b) { b.resize(b.size() - 10); }, LOAD_FAILED, "unexpected end of file"},
        {"neox cut inside a record header", arch(A::neox), same, nullptr, nullptr,
         [](std::vector<uint8_t> &b) {
             // Six bytes: a whole dimension count of 1, then two of the four bytes of the name
             // length. A loader that took any short read for the regular end of the file would
             // accept it.
             b.insert(b.end(), {1, 0, 0, 0, 5, 0});
         },
         LOAD_FAILED, "unexpected end of file"},
        {"gptj no records", arch(A::gptj), same, nullptr, [](fixtures::legacy_record &) { return false; }, nullptr,
         LOAD_FAILED, "the file is too small for its tensors"},
        {"gpt2 cut inside the header", arch(A::gpt2), same, nullptr, nullptr,
         [](std::vector<uint8_t> &b) { b.resize(14); }, LOAD_FAILED, "unexpected end of file"},
        // hyper-parameters
        {"gptj a 6B header on a tiny file", arch(A::gptj), same,
         [](std::vector<int32_t> &h) {
             // Width, heads, layers and rotary count agree with one another, so the checks on
             // single values pass. What must stop the load is the comparison with the file's size,
             // before memory for such a model is requested.
             h[2] = 4096;
             h[3] = 16;
             h[4] = 28;
             h[5] = 64;
         },
         nullptr, nullptr, LOAD_FAILED, "the file is too small for its tensors"},
        {"neox two billion layers", arch(A::neox), same, word(4, 2147483647), nullptr, nullptr, LOAD_FAILED,
         "more layers than one evaluation graph holds"},
        {"gpt2 a huge width", arch(A::gpt2), same, word(2, 1 << 30), nullptr, nullptr, LOAD_FAILED,
         "the file is too small for its tensors"},
        {"gptj no heads", arch(A::gptj), same, word(3, 0), nullptr, nullptr, LOAD_FAILED, "(n_head of 0 (0 or below))"},
        {"neox vocabulary of -1", arch(A::neox), same, word(0, -1), nullptr, nullptr, LOAD_FAILED,
         "(n_vocab of -1 (0 or below))"},
        {"gptj no context", arch(A::gptj), same, word(1, 0), nullptr, nullptr, LOAD_FAILED, "(n_ctx of 0 (0 or below))"},
        {"neox heads not dividing the width", arch(A::neox), same, word(3, 3), nullptr, nullptr, LOAD_FAILED,
         "n_embd 64 not divisible by n_head 3"},
        {"gptj odd rotary count", arch(A::gptj), same, word(5, 7), nullptr, nullptr, LOAD_FAILED,
         "n_rot not an even number"},
        {"gptj no rotary count", arch(A::gptj), same, word(5, 0), nullptr, nullptr, LOAD_FAILED,
         "n_rot not an even number"},
        {"neox rotary count above the head", arch(A::neox), same, word(5, 32), nullptr, nullptr, LOAD_FAILED,
         "n_rot not an even number between 2 and the head size"},
        {"gpt2 no layers", arch(A::gpt2), same, word(4, 0), nullptr, nullptr, LOAD_FAILED, "(n_layer of 0 (0 or below))"},
        {"gptj vocabulary count", arch(A::gptj), same, word(0, 63), nullptr, nullptr, LOAD_FAILED,
         "bad vocab size 64 != 63"},
        {"gpt2 vocabulary count", arch(A::gpt2), same, word(0, 65), nullptr, nullptr, LOAD_FAILED,
         "bad vocab size 64 != 65"},
        {"neox vocabulary past the end", arch(A::neox), same, word(0, 100000), nullptr, nullptr, LOAD_FAILED,
         "runs past the end of the file"},
        {"gptj weight type without a type", arch(A::gptj), same, word(6, 4), nullptr, nullptr, LOAD_FAILED,
         "bad ftype value 4"},
        {"neox weight type out of range", arch(A::neox), same, word(6, 2010), nullptr, nullptr, LOAD_FAILED,
         "bad ftype value 10"},
        {"gpt2 negative weight type", arch(A::gpt2), same, word(5, -1), nullptr, nullptr, LOAD_FAILED,
         "bad ftype value -1"},
        {"gptj Q4_2 in the unshuffled layout", options(A::gptj, 5), FF_GPTJ_V2_UNSHUFFLED, word(6, 1005), nullptr,
         nullptr, LOAD_FAILED, "weight type q4_2 is not computed in the unshuffled block layout"},
        {"gptj quantised rows of partial blocks", options(A::gptj, 2), same, word(2, 48), nullptr, nullptr, LOAD_FAILED,
         "rows that do not hold whole blocks"},
        // blocks of 16 values, but the 8-bit partner of their products takes 32
        {"neox Q4_3 rows of 48 values", options(A::neox, 6), same,
         [](std::vector<int32_t> &h) {
             // 48 is three blocks of 16 but one and a half of 32. Three heads keep the head size
             // at 16, so the file gets past the check on the heads and reaches the one on the
             // rows.
             h[2] = 48;
             h[3] = 3;
         },
         nullptr, nullptr, LOAD_FAILED, "rows that do not hold whole blocks"},
    };
}

TEST(GptV2Load, HostileFilesFailCleanly) {
    for (const hostile_case &c : hostile_cases()) {
        SCOPED_TRACE(c.name);
        const auto w = fixtures::make_gpt_v2(c.opt);
        fixtures::legacy_file_edits edits;
        edits.header = c.header;
        edits.record = c.record;
        std::vector<uint8_t> bytes = fixtures::gpt_v2_file(w, edits);
        if (c.bytes) c.bytes(bytes);
        const std::string path = save_temp("v2-hostile.bin", bytes);
        // A fresh runner per case, so what is found loaded afterwards can only come from this
        // file.
        any_runner r(c.opt.arch);
        const FileFormat format = c.format == FF_UNKNOWN ? format_of(c.opt) : c.format;
        EXPECT_EQ(r.load(path, 32, format), c.outcome);
        std::remove(path.c_str());
        // GPT-J reports a transposed tensor on standard output; the messages of the other cases,
        // the GPT-NeoX retries included, go to standard error.
        const bool on_stdout = c.outcome == LOAD_RETRY && c.opt.arch == gpt_v2_arch::gptj;
        EXPECT_NE((on_stdout ? r.out : r.err).find(c.message), std::string::npos) << r.out << r.err;
        EXPECT_FALSE(r.loaded());
        // the record is ready for the next load
        const std::string good = write_fixture("v2-after-hostile", w);
        // Uses the format of the options and not that of the case: the Q4_2 file refused as
        // unshuffled is valid in its own layout. Loading it with the same runner shows that the
        // failure left no state behind that blocks or spoils the next load.
        EXPECT_EQ(r.load(good, 32, format_of(c.opt)), LOAD_OK) << r.err;
        std::remove(good.c_str());
    }
}

} // namespace
