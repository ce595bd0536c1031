// The older LLaMA files (formats 1 to 4) through the exported interface: detected, loaded on
// the version-2 runtime with the test evaluation, greedy generation against the naive
// reference forward pass, token counts with the format's tokenizer, and a model of two part
// files generating what the one-part file does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "frontend_lib.h"
#include "llama_v2_fixtures.h"

namespace {

// Element types by their tensor library v2 numbers.
enum : int32_t { F32 = 0, F16 = 1, Q4_0 = 2, Q4_1 = 3, Q4_2 = 4, Q5_0 = 6, Q5_1 = 7, Q8_0 = 8 };

struct v2_case {
    const char *name;
    int format;
    int32_t type;
};

constexpr int n_predict = 6;

// A fixture whose greedy choices are clearer than the products' rounding (activations go
// through 8-bit blocks for quantised weights): the first seed with a margin above 5e-2.
fixtures::ggjt_file clear_fixture(const v2_case &c, const std::vector<int32_t> &prompt, reference::model &ref,
                                  std::vector<int32_t> &greedy) {
    fixtures::llama_v2_recipe s = fixtures::llama_v2_format_recipe(c.format, c.type);
    for (s.seed = 1; s.seed < 40; ++s.seed) {
        fixtures::ggjt_file f = fixtures::make_llama_v2_file(s, &ref);
        double margin = 0;
        greedy = reference::greedy(ref, prompt, n_predict, 2, &margin); // the request bans the end of text
        if (margin > 5e-2) return f;
    }
    ADD_FAILURE() << "no fixture with clear greedy choices";
    return fixtures::ggjt_file();
}

// Loads a file through the interface; the load's standard output.
std::string load(frontend_lib &lib, const std::string &path, bool &loaded) {
    load_model_inputs li = frontend_load_inputs(path.c_str());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    loaded = lib.load_model(li);
    testing::internal::GetCapturedStderr();
    return testing::internal::GetCapturedStdout();
}

std::string generate_greedy(frontend_lib &lib, const char *prompt) {
    generation_inputs gi = frontend_greedy_request(prompt, n_predict);
    gi.stream_tokens = true;
    testing::internal::CaptureStdout();
    const generation_outputs result = lib.generate(gi);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.status, 1);
    return result.text;
}

class LlamaV2Frontend : public testing::TestWithParam<v2_case> {
protected:
    frontend_lib lib;
    void SetUp() override { ASSERT_TRUE(lib.open()); }
};

TEST_P(LlamaV2Frontend, DetectedLoadedAndGreedyAsTheReference) {
    const v2_case &c = GetParam();
    const std::vector<std::pair<std::string, float>> vocab = fixtures::llama_v3_vocab();
    auto id = [&vocab](const std::string &t) {
        return (int32_t)(std::find_if(vocab.begin(), vocab.end(), [&t](const auto &e) { return e.first == t; }) -
                         vocab.begin());
    };
    const std::vector<int32_t> prompt = {1, id(" Hello"), id(" world")};
    reference::model ref;
    std::vector<int32_t> greedy;
    const fixtures::ggjt_file file = clear_fixture(c, prompt, ref, greedy);
    const std::string path = fixtures::temp_path(std::string("v2-e2e-") + c.name + ".bin");
    ASSERT_TRUE(file.save(path));

    bool loaded = false;
    const std::string out = load(lib, path, loaded);
    ASSERT_TRUE(loaded) << out;
    EXPECT_NE(out.find("Identified as LLAMA model: (ver " + std::to_string(c.format) + ")"), std::string::npos) << out;
    EXPECT_NE(out.find("OUTDATED format (ver " + std::to_string(c.format) + ")"), std::string::npos) << out;
    EXPECT_EQ(out.find("LLAMA EVAL returned nonzero"), std::string::npos) << out;

    // the format's tokenizer (the older one for format 1), with the beginning-of-sequence token
    EXPECT_EQ(lib.token_count(" Hello world"), 3);

    std::string want;
    for (int32_t t : greedy) want += file.vocab[(size_t)t].first.c_str(); // texts end at a NUL byte
    EXPECT_EQ(generate_greedy(lib, " Hello world"), want);
    ASSERT_EQ(lib.get_stream_count(), n_predict);
    for (int i = 0; i < n_predict; ++i) {
        EXPECT_EQ(std::string(lib.new_token(i)), file.vocab[(size_t)greedy[(size_t)i]].first.c_str()) << i;
    }
    // again: the evaluated prefix is reused and the text is the same
    EXPECT_EQ(generate_greedy(lib, " Hello world"), want);

    // the same model in two part files
    const std::vector<fixtures::ggjt_file> parts = fixtures::split_llama_v2_file(file, 2);
    const std::string two = fixtures::temp_path(std::string("v2-e2e-parts-") + c.name + ".bin");
    ASSERT_TRUE(fixtures::save_parts(parts, two));
    ASSERT_TRUE((load(lib, two, loaded), loaded));
    EXPECT_EQ(generate_greedy(lib, " Hello world"), want);
    std::remove(path.c_str());
    std::remove(two.c_str());
    std::remove((two + ".1").c_str());
}

INSTANTIATE_TEST_SUITE_P(Formats, LlamaV2Frontend,
                         testing::Values(v2_case{"ggml_f16", 1, F16}, v2_case{"ggml_q4_0", 1, Q4_0},
                                         v2_case{"ggmf_f32", 2, F32}, v2_case{"ggmf_q4_1", 2, Q4_1},
                                         v2_case{"ggjt1_q4_2", 3, Q4_2}, v2_case{"ggjt1_q5_1", 3, Q5_1},
                                         v2_case{"ggjt2_q4_0", 4, Q4_0}, v2_case{"ggjt2_q8_0", 4, Q8_0},
                                         v2_case{"ggjt2_q5_0", 4, Q5_0}),
                         [](const auto &info) { return std::string(info.param.name); });

// A file that fails to load leaves the interface answering cleanly.
TEST(LlamaV2FrontendBad, ATruncatedFileFailsToLoad) {
    frontend_lib lib;
    ASSERT_TRUE(lib.open());
    std::vector<uint8_t> bytes =
        fixtures::make_llama_v2_file(fixtures::llama_v2_format_recipe(4, Q4_0)).bytes();
    bytes.resize(bytes.size() - 100);
    const std::string path = fixtures::temp_path("v2-e2e-truncated.bin");
    ASSERT_TRUE(fixtures::write_file(path, bytes));
    frontend_expect_truncated_file_refused(lib, path);
    std::remove(path.c_str());
}

} // namespace
