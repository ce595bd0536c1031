// The oldest GPT-J and GPT-2 files through the exported interface: detection or a forced
// format, loading with the test evaluation, and greedy generation against the reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frontend_lib.h"
#include "ggml_era_writer.h"
#include "legacy_v1_fixtures.h"

namespace {

using fixtures::legacy_wtype;

struct e2e_case {
    const char *name;
    bool gpt2;
    legacy_wtype wtype; // GPT-J only
    bool transposed;    // GPT-J only: the layout of format 100
    int32_t forced;     // 0: detection decides
    int32_t n_vocab;    // the detected ones carry the vocabulary sizes detection knows
    int32_t gpt2_f16;
    const char *prompt;
};

class LegacyV1Frontend : public ::testing::TestWithParam<e2e_case> {
protected:
    frontend_lib lib;
    void SetUp() override { ASSERT_TRUE(lib.open()); }
};

std::vector<int> ids_of(const std::string &prompt) {
    // every prompt character is a token of its own in the fixtures' vocabularies
    std::vector<int> ids;
    for (char ch : prompt) ids.push_back(int(ch) - 32);
    return ids;
}

TEST_P(LegacyV1Frontend, GreedyOutputIsTheReferencesArgmax) {
    const e2e_case c = GetParam();
    std::vector<uint8_t> bytes;
    std::function<std::vector<float>(const std::vector<int> &)> ref;
    int n_ctx = 0, n_vocab = c.n_vocab;
    fixtures::legacy_gptj_weights jw;
    fixtures::legacy_gpt2_weights gw;
    if (c.gpt2) {
        fixtures::legacy_gpt2_options o;
        o.n_vocab = c.n_vocab;
        o.f16 = c.gpt2_f16;
        o.n_embd = 32;
        gw = fixtures::make_legacy_gpt2(o);
        bytes = fixtures::legacy_gpt2_file(gw);
        ref = [&](const std::vector<int> &t) { return fixtures::legacy_gpt2_reference(gw, t).back(); };
        n_ctx = o.n_ctx;
    } else {
        fixtures::legacy_gptj_options o;
        o.n_vocab = c.n_vocab;
        o.wtype = c.wtype;
        o.transposed = c.transposed;
        o.n_embd = c.n_vocab > 1000 ? 32 : 64;
        o.n_head = c.n_vocab > 1000 ? 2 : 4;
        jw = fixtures::make_legacy_gptj(o);
        bytes = fixtures::legacy_gptj_file(jw);
        ref = [&](const std::vector<int> &t) { return fixtures::legacy_gptj_reference(jw, t).back(); };
        n_ctx = o.n_ctx;
    }
    const std::string path = fixtures::temp_path(std::string("e2e-") + c.name + ".bin");
    ASSERT_TRUE(fixtures::write_file(path, bytes));

    load_model_inputs li = frontend_load_inputs(path.c_str());
    // one thread: the reference reproduces the runners' rounding exactly then
    li.threads = 1;
    li.blas_threads = 1;
    li.forced_file_format = c.forced;
    ASSERT_TRUE(lib.load_model(li));

    const int n_predict = 6;
    generation_inputs gi = frontend_request(c.prompt, n_predict);
    gi.temperature = 0.0f; // greedy
    generation_outputs out = lib.generate(gi);
    EXPECT_EQ(out.status, 1);

    // the service keeps what fits the file's context (the request asks for more)
    std::vector<int> prompt = ids_of(c.prompt);
    const int keep = n_ctx - n_predict;
    if (int(prompt.size()) > keep) prompt.erase(prompt.begin(), prompt.end() - keep);
    const int eos = n_vocab >= 50257 ? 50256 : 0; // banned by the service
    const std::vector<int> expected = fixtures::legacy_greedy(ref, prompt, n_predict, eos);
    std::string text;
    for (int id : expected) text += fixtures::legacy_token_text(id);
    EXPECT_EQ(std::string(out.text), text);
    EXPECT_EQ(lib.get_last_token_count(), n_predict);

    // the same request again reuses the evaluated prefix and gives the same text
    out = lib.generate(gi);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(std::string(out.text), text);
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, LegacyV1Frontend,
    ::testing::Values(
        e2e_case{"gptj_f32_transposed_detected", false, legacy_wtype::f32, true, 0, 50400, 0, "HELLO"},
        e2e_case{"gptj_f16_transposed_detected", false, legacy_wtype::f16, true, 0, 50400, 0, "HELLO"},
        e2e_case{"gptj_f32_direct_forced", false, legacy_wtype::f32, false, 101, 64, 0, "HELLO"},
        e2e_case{"gptj_f16_direct_forced", false, legacy_wtype::f16, false, 101, 64, 0, "HELLO"},
        e2e_case{"gptj_q4_0_transposed_forced", false, legacy_wtype::q4_0, true, 100, 64, 0, "HELLO"},
        e2e_case{"gptj_q4_0_direct_forced", false, legacy_wtype::q4_0, false, 101, 64, 0, "HELLO"},
        e2e_case{"gpt2_f16_detected", true, legacy_wtype::f16, false, 0, 50257, 1, "HELLO"},
        e2e_case{"gpt2_f32_header_detected", true, legacy_wtype::f16, false, 0, 50257, 0, "HELLO"},
        // a prompt longer than the file's context of 32: trimmed to what fits
        e2e_case{"gpt2_long_prompt", true, legacy_wtype::f16, false, 200, 64, 1,
                 "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG."},
        e2e_case{"gptj_long_prompt", false, legacy_wtype::f32, false, 101, 64, 0,
                 "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG."}),
    [](const auto &info) { return std::string(info.param.name); });

// Loads that end in retries release what they loaded: more of them than tensor library v1
// has context slots, and a good model still loads and generates afterwards.
TEST(LegacyV1FrontendRetry, RetryPathsReleaseTheirSlots) {
    frontend_lib lib;
    ASSERT_TRUE(lib.open());

    // 101 layout, loaded as 100: a transposition retry; the chain goes on to 103, whose runner
    // reads the same F32 records
    fixtures::legacy_gptj_options direct;
    const std::string dpath = fixtures::temp_path("e2e-retry-direct.bin");
    ASSERT_TRUE(fixtures::write_file(dpath, fixtures::legacy_gptj_file(fixtures::make_legacy_gptj(direct))));

    fixtures::legacy_gptj_options nan_opt; // loads as 101, but its test logits are not numbers
    fixtures::legacy_file_edits nan_edit;
    nan_edit.record = [](fixtures::legacy_record &r) {
        if (r.name == "lm_head.bias") {
            const float nan = std::nanf("");
            std::memcpy(r.data.data(), &nan, 4);
        }
        return true;
    };
    const std::string npath = fixtures::temp_path("e2e-retry-nan.bin");
    ASSERT_TRUE(fixtures::write_file(npath, fixtures::legacy_gptj_file(fixtures::make_legacy_gptj(nan_opt), nan_edit)));

    fixtures::legacy_gpt2_options g; // attention matrix in the other orientation
    g.direct_attn = true;
    const std::string gpath = fixtures::temp_path("e2e-retry-gpt2.bin");
    ASSERT_TRUE(fixtures::write_file(gpath, fixtures::legacy_gpt2_file(fixtures::make_legacy_gpt2(g))));

    for (int round = 0; round < 35; ++round) {
        load_model_inputs li = frontend_load_inputs(dpath.c_str());
        li.forced_file_format = 100;
        EXPECT_TRUE(lib.load_model(li));
        li = frontend_load_inputs(npath.c_str());
        li.forced_file_format = 101; // retried as 102, then as 101 again
        EXPECT_FALSE(lib.load_model(li));
        li = frontend_load_inputs(gpath.c_str());
        li.forced_file_format = 200;
        EXPECT_FALSE(lib.load_model(li));
    }

    load_model_inputs li = frontend_load_inputs(dpath.c_str());
    li.forced_file_format = 101;
    ASSERT_TRUE(lib.load_model(li));
    const generation_outputs out = lib.generate(frontend_request("HELLO", 4));
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(std::strlen(out.text) > 0, true);
    std::remove(dpath.c_str());
    std::remove(npath.c_str());
    std::remove(gpath.c_str());
}

} // namespace
