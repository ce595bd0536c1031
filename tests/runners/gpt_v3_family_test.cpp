// The service's entries for the newest GPT-J, GPT-2, GPT-NeoX and MPT files: what a load
// leaves in the service's state, the presets it writes, and the GPT-J test evaluations that
// send a file on to an older version.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "ggml_era_writer.h"
#include "gpt_v3_fixtures.h"
#include "service/family_gpt_v3.h"
#include "service/service_state.h"

namespace {

using fixtures::gpt_v3_arch;

int load_with(const qmre::runner_family &family, const std::string &path, FileFormat format, int32_t context,
              float rope_base = 10000.0f, float rope_scale = 1.0f, std::string *out = nullptr) {
    static load_model_inputs inputs{};
    qmre::load_attempt attempt{};
    attempt.inputs = &inputs;
    attempt.format = format;
    attempt.context_length = context;
    attempt.rope_freq_base = rope_base;
    attempt.rope_freq_scale = rope_scale;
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

std::string fixture_file(const char *name, const fixtures::gpt_v3_weights &w,
                         const fixtures::legacy_file_edits &edits = {}) {
    const std::string path = fixtures::temp_path(name);
    EXPECT_TRUE(fixtures::write_file(path, fixtures::gpt_v3_file(w, edits)));
    return path;
}

fixtures::gpt_v3_weights weights(gpt_v3_arch arch, int32_t n_vocab = 64) {
    fixtures::gpt_v3_options o;
    o.arch = arch;
    o.n_vocab = n_vocab;
    return fixtures::make_gpt_v3(o);
}

TEST(GptV3Family, LoadsTestAndTellTheirLimits) {
    struct {
        const qmre::runner_family *family;
        gpt_v3_arch arch;
        FileFormat format;
        int32_t capacity; // with a context of 512 asked for and 32 positions in the file
        int32_t eos_small, eos_large;
    } cases[] = {
        {&qmre::gptj_v3_family, gpt_v3_arch::gptj, FF_GPTJ_V3, 512, 0, 50256},
        {&qmre::gpt2_v3_family, gpt_v3_arch::gpt2, FF_GPT2_V3, 32, 0, 50256},
        {&qmre::neox_v3_family, gpt_v3_arch::neox, FF_NEOX_V3_PAR_RES, 512, 0, 0},
        {&qmre::neox_v3_family, gpt_v3_arch::neox, FF_NEOX_V3_NO_PAR_RES, 512, 0, 0},
        {&qmre::mpt_v3_family, gpt_v3_arch::mpt, FF_MPT_V3, 32, 0, 0},
    };
    // the older versions of each family are not theirs
    for (int older : {103, 202, 404}) {
        for (const auto &c : cases) EXPECT_FALSE(c.family->serves(older)) << older;
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.family->name);
        EXPECT_TRUE(c.family->serves(c.format));
        const std::string path = fixture_file("family-v3.bin", weights(c.arch));
        // a value left by a much larger model would make the test evaluation ask for a huge buffer
        qmre::mem_per_token = size_t(1) << 40;
        ASSERT_EQ(load_with(*c.family, path, c.format, 512), LOAD_OK);
        std::remove(path.c_str());
        EXPECT_GT(qmre::mem_per_token, 0u);
        EXPECT_LT(qmre::mem_per_token, size_t(64) << 20);
        EXPECT_EQ(qmre::n_vocab, 64);
        EXPECT_EQ(c.family->context_capacity(), c.capacity);
        size_t count = 0;
        EXPECT_NE(c.family->logits(count), nullptr);
        EXPECT_EQ(count, size_t(64));
        std::vector<int32_t> past_the_end = {1, 2};
        testing::internal::CaptureStderr();
        EXPECT_FALSE(c.family->eval(c.format, past_the_end, c.capacity - 1, 1, true));
        testing::internal::GetCapturedStderr();
        std::vector<int32_t> last = {1};
        EXPECT_TRUE(c.family->eval(c.format, last, c.capacity - 1, 1, true));
        EXPECT_EQ(c.family->eos(c.format, 64), c.eos_small);
        EXPECT_EQ(c.family->eos(c.format, 50257), c.eos_large);
    }
}

// The RoPE values of the load reach the model records that rotate.
TEST(GptV3Family, RopeSettingsOfTheLoadReachTheRecords) {
    const std::string jpath = fixture_file("family-rope-j.bin", weights(gpt_v3_arch::gptj));
    const std::string npath = fixture_file("family-rope-n.bin", weights(gpt_v3_arch::neox));
    ASSERT_EQ(load_with(qmre::gptj_v3_family, jpath, FF_GPTJ_V3, 64, 32000.0f, 0.5f), LOAD_OK);
    EXPECT_EQ(gptj_ctx_v3->hparams.rope_freq_base, 32000.0f);
    EXPECT_EQ(gptj_ctx_v3->hparams.rope_freq_scale, 0.5f);
    ASSERT_EQ(load_with(qmre::neox_v3_family, npath, FF_NEOX_V3_PAR_RES, 64, 26000.0f, 0.25f), LOAD_OK);
    EXPECT_EQ(neox_ctx_v3->hparams.rope_freq_base, 26000.0f);
    EXPECT_EQ(neox_ctx_v3->hparams.rope_freq_scale, 0.25f);
    std::remove(jpath.c_str());
    std::remove(npath.c_str());
}

} // namespace
