// The middle-generation GPT-J, GPT-2 and GPT-NeoX files through the exported interface: each
// format, detected or forced or reached through its retry chain, with F32 weights and with a
// quantised type in the block layout the format selects; greedy generation against the
// reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "frontend_lib.h"
#include "ggml_era_writer.h"
#include "gpt_v2_fixtures.h"

namespace {

using fixtures::gpt_v2_arch;

struct e2e_case {
    const char *name;
    gpt_v2_arch arch;
    int32_t ftype;
    bool unshuffled;
    int32_t forced;  // 0: detection and the retry chain decide
    int32_t n_vocab; // the detected GPT-J and GPT-2 files carry the vocabulary sizes detection knows
    int32_t neox;    // GPT-NeoX: 0 no par_res word, 1 the word (403, 404), 2 early type codes (400)
    int32_t par_res;
    bool redpajama; // a sequential model the probe tells apart
    const char *prompt;
};

void PrintTo(const e2e_case &c, std::ostream *os) { *os << c.name; }

class GptV2Frontend : public ::testing::TestWithParam<e2e_case> {
  protected:
    frontend_lib lib;
    void SetUp() override { ASSERT_TRUE(lib.open()); }
};

TEST_P(GptV2Frontend, GreedyOutputIsTheReferencesArgmax) {
    const e2e_case c = GetParam();
    fixtures::gpt_v2_options o = fixtures::v2_options(c.arch, c.ftype, c.unshuffled, c.n_vocab);
    o.par_res = c.par_res;
    o.par_res_word = c.neox == 1;
    o.early_type_codes = c.neox == 2;
    const auto w = c.redpajama ? fixtures::make_probe_fixture(o, "8") : fixtures::make_gpt_v2(o);
    const std::string path = fixtures::temp_path(std::string("e2e-v2-") + c.name + ".bin");
    ASSERT_TRUE(fixtures::write_file(path, fixtures::gpt_v2_file(w)));

    load_model_inputs li = frontend_load_inputs(path.c_str());
    li.forced_file_format = c.forced;
    ASSERT_TRUE(lib.load_model(li));

    // every prompt character is a token of its own in the fixtures' vocabularies; the caches
    // hold the file's 32 positions (the requests ask for more)
    const int n_predict = 6;
    auto tokens_of = [&](const std::string &prompt) {
        std::vector<int> ids;
        for (char ch : prompt) {
            const auto it = std::find(w.w.vocab.begin(), w.w.vocab.end(), std::string(1, ch));
            if (it == w.w.vocab.end()) return std::vector<int>();
            ids.push_back(int(it - w.w.vocab.begin()));
        }
        const int keep = o.n_ctx - n_predict;
        if (int(ids.size()) > keep) ids.erase(ids.begin(), ids.end() - keep);
        return ids;
    };
    // the end-of-sequence token is banned by the service
    const int eos = c.arch != gpt_v2_arch::neox && c.n_vocab >= 50257 ? 50256 : 0;
    // The reference's greedy text, or nothing when two leaders come closer than the runner's
    // logits stray from the reference: about 5e-3 with F32 weights, up to about 5e-2 with
    // quantised ones.
    const float margin = c.ftype >= 2 ? 0.1f : 0.02f;
    auto reference_text = [&](const std::vector<int> &prompt) {
        std::string text;
        const auto ref = [&](const std::vector<int> &t) { return fixtures::gpt_v2_reference(w, t).back(); };
        for (int id : fixtures::clear_greedy(ref, prompt, n_predict, eos, margin)) text += w.w.vocab[size_t(id)];
        return text;
    };
    // the case's prompt, or the first of a few others without a near tie in this fixture
    std::string prompt, text;
    for (const char *p : {c.prompt, "WORLD", "ABC", "QUICK", "ZEBRA", "GOOD"}) {
        const std::vector<int> ids = tokens_of(p);
        if (ids.empty()) continue;
        text = reference_text(ids);
        if (!text.empty()) {
            prompt = p;
            break;
        }
    }
    ASSERT_FALSE(prompt.empty()) << "every prompt meets a near tie in the fixture";
    // a long prompt is there to be trimmed: no short one stands in for it
    if (std::string(c.prompt).size() > size_t(o.n_ctx)) ASSERT_EQ(prompt, c.prompt);

    generation_inputs gi = frontend_request(prompt.c_str(), n_predict);
    gi.temperature = 0.0f; // greedy
    generation_outputs out = lib.generate(gi);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(std::string(out.text), text);
    EXPECT_EQ(lib.get_last_token_count(), n_predict);

    // the same request again reuses the evaluated prefix and gives the same text
    out = lib.generate(gi);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(std::string(out.text), text);
    std::remove(path.c_str());
}

using A = gpt_v2_arch;
INSTANTIATE_TEST_SUITE_P(
    Fixtures, GptV2Frontend,
    ::testing::Values(e2e_case{"gptj_f32_forced_102", A::gptj, 0, false, 102, 64, 0, 1, false, "HELLO"},
                      e2e_case{"gptj_q4_0_detected_102", A::gptj, 2, false, 0, 50400, 0, 1, false, "HELLO"},
                      e2e_case{"gptj_f16_forced_103", A::gptj, 1, true, 103, 64, 0, 1, false, "HELLO"},
                      e2e_case{"gptj_q5_1_detected_103", A::gptj, 9, true, 0, 50400, 0, 1, false, "HELLO"},
                      e2e_case{"gpt2_f32_forced_201", A::gpt2, 0, false, 201, 64, 0, 1, false, "HELLO"},
                      e2e_case{"gpt2_q4_2_detected_201", A::gpt2, 5, false, 0, 50257, 0, 1, false, "HELLO"},
                      e2e_case{"gpt2_f32_forced_202", A::gpt2, 0, true, 202, 64, 0, 1, false, "HELLO"},
                      e2e_case{"gpt2_q5_0_detected_202", A::gpt2, 8, true, 0, 50257, 0, 1, false, "HELLO"},
                      e2e_case{"neox_f32_forced_400", A::neox, 0, false, 400, 64, 2, 1, false, "HELLO"},
                      e2e_case{"neox_q4_3_early_types_reached", A::neox, 6, false, 0, 64, 2, 1, false, "HELLO"},
                      e2e_case{"neox_f32_forced_401", A::neox, 0, false, 401, 64, 0, 1, false, "HELLO"},
                      e2e_case{"neox_q4_0_detected_401", A::neox, 2, false, 0, 64, 0, 1, false, "WORLD"},
                      e2e_case{"neox_f32_forced_402", A::neox, 0, false, 402, 64, 0, 0, false, "HELLO"},
                      e2e_case{"neox_q4_1_redpajama_reached", A::neox, 3, false, 0, 64, 0, 0, true, "HELLO"},
                      e2e_case{"neox_f32_forced_403", A::neox, 0, true, 403, 64, 1, 1, false, "HELLO"},
                      e2e_case{"neox_q8_0_detected_403", A::neox, 7, true, 0, 64, 1, 1, false, "HELLO"},
                      e2e_case{"neox_f32_forced_404", A::neox, 0, true, 404, 64, 1, 0, false, "HELLO"},
                      e2e_case{"neox_q5_1_detected_404", A::neox, 9, true, 0, 64, 1, 0, false, "WORLD"},
                      // prompts longer than the file's context of 32: trimmed to what fits
                      e2e_case{"gpt2_long_prompt", A::gpt2, 0, false, 201, 64, 0, 1, false,
                               "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG."},
                      e2e_case{"gptj_long_prompt", A::gptj, 2, false, 102, 64, 0, 1, false,
                               "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG."}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
