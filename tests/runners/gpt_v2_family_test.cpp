// The service's entries for the middle-generation GPT-J, GPT-2 and GPT-NeoX files: the layout
// switch each format sets, what a load leaves in the service's state, GPT-J's two test
// evaluations and GPT-NeoX's RedPajama probe that send a file on to another version.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "ggml_era_writer.h"
#include "gpt_v2_fixtures.h"
#include "service/family_gpt_v2.h"
#include "service/family_gpt_v3.h"
#include "service/service_state.h"

namespace {

using fixtures::gpt_v2_arch;

int load_with(const qmre::runner_family &family, const std::string &path, FileFormat format, int32_t context,
              std::string *out = nullptr) {
    static load_model_inputs inputs{};
    qmre::load_attempt attempt{};
    attempt.inputs = &inputs;
    attempt.format = format;
    attempt.context_length = context;
    attempt.rope_freq_base = 10000.0f; // read by the newest GPT-J runner only
    attempt.rope_freq_scale = 1.0f;
    qmre::generation_params->model = path;
    qmre::generation_params->n_threads = 2;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int r = family.load(attempt);
    testing::internal::GetCapturedStderr();
    const std::string o = testing::internal::GetCapturedStdout();
    if (out) *out = o;
    return r;
}

std::string fixture_file(const char *name, const fixtures::gpt_v2_weights &w,
                         const fixtures::legacy_file_edits &edits = {}) {
    const std::string path = fixtures::temp_path(name);
    EXPECT_TRUE(fixtures::write_file(path, fixtures::gpt_v2_file(w, edits)));
    return path;
}

using fixtures::v2_options;

TEST(GptV2Family, EveryFormatSetsItsLayoutLoadsAndTellsItsLimits) {
    struct {
        const qmre::runner_family *family;
        FileFormat format;
        fixtures::gpt_v2_options opt;
        bool unshuffled; // the layout switch the load leaves set
        int32_t eos_large;
    } cases[] = {
        {&qmre::gptj_v2_family, FF_GPTJ_V2, v2_options(gpt_v2_arch::gptj, 2, false), false, 50256},
        {&qmre::gptj_v2_family, FF_GPTJ_V2_UNSHUFFLED, v2_options(gpt_v2_arch::gptj, 2, true), true, 50256},
        {&qmre::gpt2_v2_family, FF_GPT2_V2, v2_options(gpt_v2_arch::gpt2, 5, false), false, 50256},
        {&qmre::gpt2_v2_family, FF_GPT2_V2_UNSHUFFLED, v2_options(gpt_v2_arch::gpt2, 8, true), true, 50256},
        {&qmre::neox_v2_family, FF_NEOX_V2_EARLY_TYPES, v2_options(gpt_v2_arch::neox, 6, false), false, 0},
        {&qmre::neox_v2_family, FF_NEOX_V2, v2_options(gpt_v2_arch::neox, 3, false), false, 0},
        {&qmre::neox_v2_family, FF_NEOX_V2_REDPAJAMA, v2_options(gpt_v2_arch::neox, 0, false), false, 0},
        {&qmre::neox_v2_family, FF_NEOX_V2_UNSHUFFLED_PAR_RES, v2_options(gpt_v2_arch::neox, 9, true), true, 0},
        {&qmre::neox_v2_family, FF_NEOX_V2_UNSHUFFLED_NO_PAR_RES, v2_options(gpt_v2_arch::neox, 7, true), true, 0},
    };
    // the other versions of each family are not theirs
    for (int other : {101, 104, 200, 203, 405, 406}) {
        for (const auto &c : cases) EXPECT_FALSE(c.family->serves(other)) << other;
    }
    for (auto c : cases) {
        SCOPED_TRACE(std::to_string(int(c.format)));
        EXPECT_TRUE(c.family->serves(c.format));
        c.opt.early_type_codes = c.format == FF_NEOX_V2_EARLY_TYPES;
        c.opt.par_res_word = c.format >= FF_NEOX_V2_UNSHUFFLED_PAR_RES;
        const std::string path = fixture_file("family-v2.bin", fixtures::make_gpt_v2(c.opt));
        // the opposite of what the format asks for, and a value left by a much larger model
        SetQuantsUnshuffled(!c.unshuffled);
        qmre::mem_per_token = size_t(1) << 40;
        ASSERT_EQ(load_with(*c.family, path, c.format, 512), LOAD_OK);
        std::remove(path.c_str());
        EXPECT_EQ(GetQuantsUnshuffled(), c.unshuffled);
        EXPECT_GT(qmre::mem_per_token, 0u);
        EXPECT_LT(qmre::mem_per_token, size_t(64) << 20);
        EXPECT_EQ(qmre::n_vocab, 64);
        // the file's 32 positions bound the 512 asked for
        EXPECT_EQ(c.family->context_capacity(), 32);
        size_t count = 0;
        EXPECT_NE(c.family->logits(count), nullptr);
        EXPECT_EQ(count, size_t(64));
        std::vector<int32_t> past_the_end = {1, 2};
        testing::internal::CaptureStderr();
        EXPECT_FALSE(c.family->eval(c.format, past_the_end, 31, 1, true));
        testing::internal::GetCapturedStderr();
        std::vector<int32_t> last = {1};
        EXPECT_TRUE(c.family->eval(c.format, last, 31, 1, true));
        EXPECT_EQ(c.family->eos(c.format, 64), 0);
        EXPECT_EQ(c.family->eos(c.format, 50257), c.eos_large);
        EXPECT_TRUE(c.family->blas_prompt_batches);
    }
    SetQuantsUnshuffled(false);
}

// GPT-J's two test evaluations, in the middle and the newest generation alike: logits that
// are not numbers, or that do not depend on the input, belong to a file of a neighbouring
// version.
TEST(GptFamilies, GptjTestLogitsDecideTheRetry) {
    struct {
        const char *what;
        int32_t n_vocab;
        std::function<bool(fixtures::legacy_record &)> edit;
        int outcome;
        const char *notice;
    } cases[] = {
        {"good", 64, nullptr, LOAD_OK, nullptr},
        {"not a number", 64,
         [](fixtures::legacy_record &r) {
             if (r.name == "lm_head.bias") {
                 const float nan = std::nanf("");
                 std::memcpy(r.data.data(), &nan, 4);
             }
             return true;
         },
         LOAD_RETRY, "\nBad Logits detected! Retrying GPT-J model loading..."},
        {"the same for every input", 64,
         [](fixtures::legacy_record &r) {
             if (r.name == "lm_head.weight") std::fill(r.data.begin(), r.data.end(), 0);
             return true;
         },
         LOAD_RETRY, "\nBad Logits detected! Retrying GPT-J model loading..."},
        // the second test's tokens are not in the vocabulary: no logits to compare, the load stands
        {"a vocabulary of six", 6, nullptr, LOAD_OK, nullptr},
        {"transposed", 64,
         [](fixtures::legacy_record &r) {
             if (r.name == "transformer.h.0.mlp.fc_in.weight") std::swap(r.ne[0], r.ne[1]);
             return true;
         },
         LOAD_RETRY, "\nTensor Transposition Detected! Retrying GPT-J model loading..."},
    };
    for (const bool newest : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (newest ? " (newest)" : " (middle)"));
            fixtures::legacy_file_edits edits;
            edits.record = c.edit;
            std::vector<uint8_t> bytes;
            if (newest) {
                fixtures::gpt_v3_options o;
                o.n_vocab = c.n_vocab;
                bytes = fixtures::gpt_v3_file(fixtures::make_gpt_v3(o), edits);
            } else {
                fixtures::gpt_v2_options o = v2_options(gpt_v2_arch::gptj, 0);
                o.n_vocab = c.n_vocab;
                bytes = fixtures::gpt_v2_file(fixtures::make_gpt_v2(o), edits);
            }
            const std::string path = fixtures::temp_path("family-gptj-test.bin");
            ASSERT_TRUE(fixtures::write_file(path, bytes));
            std::string out;
            const qmre::runner_family &family = newest ? qmre::gptj_v3_family : qmre::gptj_v2_family;
            EXPECT_EQ(load_with(family, path, newest ? FF_GPTJ_V3 : FF_GPTJ_V2, 64, &out), c.outcome);
            std::remove(path.c_str());
            if (c.notice) EXPECT_NE(out.find(c.notice), std::string::npos) << out;
            // a retry leaves nothing loaded in the slot
            const bool empty = newest ? gptj_ctx_v3->ctx == nullptr : gptj_ctx_v2->ctx == nullptr;
            EXPECT_EQ(empty, c.outcome == LOAD_RETRY);
        }
    }
}

// A file of format 401 whose sequential evaluation continues "1 2 3 4 5 6 7" with an "8" is of
// the old RedPajama layout; only format 401 is probed, and the probe leaves par_res as it was.
TEST(GptV2Family, NeoxRedPajamaProbe) {
    struct {
        const char *text; // of the token the sequential evaluation predicts
        FileFormat format;
        int outcome;
    } cases[] = {
        {"8", FF_NEOX_V2, LOAD_RETRY},
        {" 8", FF_NEOX_V2, LOAD_RETRY},
        {"ab8", FF_NEOX_V2, LOAD_OK}, // the digit at position 2
        {"x", FF_NEOX_V2, LOAD_OK},
        {"8", FF_NEOX_V2_REDPAJAMA, LOAD_OK},
        {"8", FF_NEOX_V2_EARLY_TYPES, LOAD_OK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " as " + std::to_string(int(c.format)));
        const auto w = fixtures::make_probe_fixture(v2_options(gpt_v2_arch::neox, 0, false), c.text);
        const std::string path = fixture_file("family-neox-probe.bin", w);
        std::string out;
        EXPECT_EQ(load_with(qmre::neox_v2_family, path, c.format, 64, &out), c.outcome);
        std::remove(path.c_str());
        const bool notice = out.find("\n---\nOld RedPajama NeoX Detected! Switching to new format! "
                                     "(use_parallel_residual=False)\n") != std::string::npos;
        EXPECT_EQ(notice, c.outcome == LOAD_RETRY) << out;
        EXPECT_EQ(neox_ctx_v2->ctx == nullptr, c.outcome == LOAD_RETRY);
        if (c.outcome == LOAD_OK) EXPECT_EQ(neox_ctx_v2->hparams.par_res, c.format == FF_NEOX_V2_REDPAJAMA ? 0 : 1);
    }

    // A probe that cannot run (its 13 tokens do not fit a context of 8) predicts nothing: the
    // test evaluation's logits, whose leader reads "8" here, are not taken for its answer.
    fixtures::gpt_v2_options o = v2_options(gpt_v2_arch::neox, 0);
    o.n_ctx = 8;
    const auto w = fixtures::make_prediction_fixture(o, {0, 1, 2, 3}, 1, "8");
    const std::string path = fixture_file("family-neox-probe-short.bin", w);
    EXPECT_EQ(load_with(qmre::neox_v2_family, path, FF_NEOX_V2, 64), LOAD_OK);
    std::remove(path.c_str());
}

} // namespace
