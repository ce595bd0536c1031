// The service's entries for the oldest GPT-J and GPT-2 files: what a load leaves in the
// service's state, and the slot a rejected test evaluation releases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "ggml_era_writer.h"
#include "legacy_v1_fixtures.h"
#include "service/family_legacy_v1.h"
#include "service/service_state.h"

namespace {

int load_with(const qmre::runner_family &family, const std::string &path, FileFormat format, int32_t context) {
    load_model_inputs inputs{};
    qmre::load_attempt attempt{};
    attempt.inputs = &inputs;
    attempt.format = format;
    attempt.context_length = context;
    qmre::generation_params->model = path;
    qmre::generation_params->n_threads = 1;
    return family.load(attempt);
}

TEST(LegacyV1Family, LoadMeasuresMemoryPerTokenAfreshAndTellsItsCapacity) {
    fixtures::legacy_gptj_options jo;
    jo.transposed = true;
    const std::string jpath = fixtures::temp_path("family-gptj.bin");
    ASSERT_TRUE(fixtures::write_file(jpath, fixtures::legacy_gptj_file(fixtures::make_legacy_gptj(jo))));
    fixtures::legacy_gpt2_options go;
    const std::string gpath = fixtures::temp_path("family-gpt2.bin");
    ASSERT_TRUE(fixtures::write_file(gpath, fixtures::legacy_gpt2_file(fixtures::make_legacy_gpt2(go))));

    ASSERT_TRUE(qmre::legacy_gptj_v1_family.serves(100) && qmre::legacy_gptj_v1_family.serves(101));
    ASSERT_FALSE(qmre::legacy_gptj_v1_family.serves(102));
    ASSERT_TRUE(qmre::legacy_gpt2_v1_family.serves(200) && !qmre::legacy_gpt2_v1_family.serves(201));

    // A value left by a much larger model would make the test evaluation ask for a huge buffer.
    for (const auto *family : {&qmre::legacy_gptj_v1_family, &qmre::legacy_gpt2_v1_family}) {
        SCOPED_TRACE(family->name);
        const bool j = family == &qmre::legacy_gptj_v1_family;
        qmre::mem_per_token = size_t(1) << 40;
        qmre::runner_logits->clear();
        ASSERT_EQ(load_with(*family, j ? jpath : gpath, j ? FF_GPTJ_V1_TRANSPOSED : FF_GPT2_V1, 512), LOAD_OK);
        EXPECT_GT(qmre::mem_per_token, 0u);
        EXPECT_LT(qmre::mem_per_token, size_t(64) << 20);
        EXPECT_EQ(qmre::runner_logits->size(), size_t(64));
        EXPECT_EQ(qmre::n_vocab, 64);
        // the file's context bounds the requests, not the 512 asked for
        EXPECT_EQ(family->context_capacity(), 32);
        size_t count = 0;
        EXPECT_NE(family->logits(count), nullptr);
        EXPECT_EQ(count, size_t(64));
        std::vector<int32_t> past_the_end = {1, 2};
        EXPECT_FALSE(family->eval(j ? FF_GPTJ_V1_TRANSPOSED : FF_GPT2_V1, past_the_end, 31, 1, true));
    }
    EXPECT_EQ(qmre::legacy_gpt2_v1_family.eos(FF_GPT2_V1, 64), 0);
    EXPECT_EQ(qmre::legacy_gpt2_v1_family.eos(FF_GPT2_V1, 50257), 50256);
    std::remove(jpath.c_str());
    std::remove(gpath.c_str());
}

TEST(LegacyV1Family, RejectedTestEvaluationReleasesTheSlot) {
    fixtures::legacy_file_edits nan_bias;
    nan_bias.record = [](fixtures::legacy_record &r) {
        if (r.name == "lm_head.bias") {
            const float nan = std::nanf("");
            std::memcpy(r.data.data(), &nan, 4);
        }
        return true;
    };
    const std::string path = fixtures::temp_path("family-gptj-nan.bin");
    ASSERT_TRUE(fixtures::write_file(path, fixtures::legacy_gptj_file(fixtures::make_legacy_gptj({}), nan_bias)));
    EXPECT_EQ(load_with(qmre::legacy_gptj_v1_family, path, FF_GPTJ_V1, 512), LOAD_RETRY);
    EXPECT_EQ(gptj_ctx_v1->ctx, nullptr);
    std::vector<int32_t> tokens = {1};
    EXPECT_FALSE(qmre::legacy_gptj_v1_family.eval(FF_GPTJ_V1, tokens, 0, 1, true));

    // the other orientation: a retry from the loader, with the slot released as well
    EXPECT_EQ(load_with(qmre::legacy_gptj_v1_family, path, FF_GPTJ_V1_TRANSPOSED, 512), LOAD_RETRY);
    EXPECT_EQ(gptj_ctx_v1->ctx, nullptr);
    std::remove(path.c_str());
}

} // namespace
