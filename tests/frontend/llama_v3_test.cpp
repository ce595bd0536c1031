// GGJT v3 LLaMA files through the exported interface: detected as format 5, loaded with the
// test evaluation, greedy generation against the naive reference forward pass, and token
// counts with the file's own tokenizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "frontend_lib.h"
#include "llama_v3_fixtures.h"

namespace {

struct v3_case {
    const char *name;
    ggml_type type;
    uint32_t n_embd, n_mult, n_head;
    bool reference_match; // the greedy tokens are the reference's (the others: it generates)
};

class LlamaV3Frontend : public ::testing::TestWithParam<v3_case> {
protected:
    frontend_lib lib;
    void SetUp() override { ASSERT_TRUE(lib.open()); }
};

// The tokenizer's view of a text of the fixtures' vocabulary: " Hello", " world".
const std::vector<int32_t> prompt_ids(const std::vector<std::pair<std::string, float>> &vocab) {
    std::vector<int32_t> ids = {1};
    for (const char *piece : {" Hello", " world"}) {
        for (size_t i = 0; i < vocab.size(); ++i) {
            if (vocab[i].first == piece) ids.push_back((int32_t)i);
        }
    }
    return ids;
}

TEST_P(LlamaV3Frontend, DetectedLoadedAndGreedyAsTheReference) {
    const v3_case &c = GetParam();
    fixtures::llama_v3_recipe s;
    s.seed = 4; // a fixture whose greedy choices are clear (the margin is checked below)
    s.weight_type = c.type;
    s.n_embd = c.n_embd;
    s.n_mult = c.n_mult;
    s.n_head = c.n_head;
    reference::model ref;
    const fixtures::ggjt_file file = fixtures::make_llama_v3_file(s, &ref);
    const std::string path = fixtures::temp_path(std::string("v3-e2e-") + c.name + ".bin");
    ASSERT_TRUE(file.save(path));

    load_model_inputs li = frontend_load_inputs(path.c_str());
    li.threads = 2;
    testing::internal::CaptureStdout();
    const bool loaded = lib.load_model(li);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded) << out;
    EXPECT_NE(out.find("Identified as LLAMA model: (ver 5)"), std::string::npos) << out;
    EXPECT_EQ(out.find("LLAMA EVAL returned nonzero"), std::string::npos) << out;

    // the file's tokenizer, with the beginning-of-sequence token
    EXPECT_EQ(lib.token_count(" Hello world"), 3);
    EXPECT_EQ(lib.token_count(""), 0);

    // greedy: the reference's argmax at every step, the end-of-sequence token (2) banned
    const int n_predict = 8;
    std::vector<int32_t> tokens = prompt_ids(file.vocab);
    ASSERT_EQ(tokens.size(), 3u);
    double smallest_margin = 0;
    std::vector<std::string> expected;
    for (int32_t best : reference::greedy(ref, tokens, n_predict, 2, &smallest_margin)) {
        expected.push_back(file.vocab[(size_t)best].first.c_str()); // texts end at a NUL byte
    }

    generation_inputs gi = frontend_request(" Hello world", n_predict);
    gi.temperature = 0.0f;
    gi.stream_tokens = true;
    testing::internal::CaptureStdout();
    const generation_outputs result = lib.generate(gi);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.status, 1);
    ASSERT_EQ(lib.get_stream_count(), n_predict);
    EXPECT_EQ(lib.get_last_token_count(), n_predict);
    if (c.reference_match) {
        // the quantised products differ from the reference by about 1e-2: the fixture's
        // choices must be clearer than that to be a test
        ASSERT_GT(smallest_margin, 4e-2) << "the fixture has a near tie";
        std::string text;
        for (int i = 0; i < n_predict; ++i) {
            EXPECT_EQ(std::string(lib.new_token(i)), expected[(size_t)i]) << "token " << i;
            text += expected[(size_t)i];
        }
        EXPECT_EQ(std::string(result.text), text);
    }

    // the same request again reuses the evaluated prefix and gives the same text
    const std::string first(result.text);
    testing::internal::CaptureStdout();
    const generation_outputs again = lib.generate(gi);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(std::string(again.text), first);
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Types, LlamaV3Frontend,
                         ::testing::Values(v3_case{"f32", GGML_TYPE_F32, 64, 32, 2, true},
                                           v3_case{"q8_0", GGML_TYPE_Q8_0, 64, 32, 2, true},
                                           v3_case{"f16", GGML_TYPE_F16, 64, 32, 2, false},
                                           v3_case{"q4_0", GGML_TYPE_Q4_0, 64, 32, 2, false},
                                           v3_case{"q6_k", GGML_TYPE_Q6_K, 256, 256, 4, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A file that fails to load leaves the interface answering cleanly.
TEST(LlamaV3FrontendBad, ATruncatedFileFailsToLoad) {
    frontend_lib lib;
    ASSERT_TRUE(lib.open());
    std::vector<uint8_t> bytes = fixtures::make_llama_v3_file(fixtures::llama_v3_recipe()).bytes();
    bytes.resize(bytes.size() / 2);
    const std::string path = fixtures::temp_path("v3-e2e-truncated.bin");
    ASSERT_TRUE(fixtures::write_file(path, bytes));
    frontend_expect_truncated_file_refused(lib, path);
    std::remove(path.c_str());
}

} // namespace
