// The newest GPT-J, GPT-2, GPT-NeoX and MPT files through the exported interface: detection or
// a forced format, loading with the test evaluations, and greedy generation against the
// reference.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "frontend_lib.h"
#include "ggml_era_writer.h"
#include "gpt_v3_fixtures.h"

namespace {

using fixtures::gpt_v3_arch;

struct e2e_case {
    const char *name;
    gpt_v3_arch arch;
    int32_t ftype;
    int32_t forced; // 0: detection decides
    int32_t n_vocab;
    int32_t par_res;
    const char *prompt;
};

void PrintTo(const e2e_case &c, std::ostream *os) { *os << c.name; }

class GptV3Frontend : public ::testing::TestWithParam<e2e_case> {
protected:
    frontend_lib lib;
    void SetUp() override { ASSERT_TRUE(lib.open()); }
};

TEST_P(GptV3Frontend, GreedyOutputIsTheReferencesArgmax) {
    const e2e_case c = GetParam();
    fixtures::gpt_v3_options o;
    o.arch = c.arch;
    o.ftype = c.ftype;
    o.n_vocab = c.n_vocab;
    o.par_res = c.par_res;
    if (c.n_vocab > 1000) {
        // a vocabulary of the size detection knows: a narrow model keeps the file small
        o.n_embd = 32;
        o.n_head = 2;
    }
    const auto w = fixtures::make_gpt_v3(o);
    const std::string path = fixtures::temp_path(std::string("e2e-v3-") + c.name + ".bin");
    ASSERT_TRUE(fixtures::write_file(path, fixtures::gpt_v3_file(w)));

    load_model_inputs li = frontend_load_inputs(path.c_str());
    li.forced_file_format = c.forced;
    ASSERT_TRUE(lib.load_model(li));

    const int n_predict = 6;
    generation_inputs gi = frontend_request(c.prompt, n_predict);
    gi.temperature = 0.0f; // greedy
    generation_outputs out = lib.generate(gi);
    EXPECT_EQ(out.status, 1);

    // every prompt character is a token of its own in the fixtures' vocabularies; GPT-2's
    // learned positions and MPT's max_seq_len (32 here) bound the context the service keeps
    std::vector<int> prompt;
    for (char ch : std::string(c.prompt)) prompt.push_back(int(ch) - 32);
    const bool file_bound = c.arch == gpt_v3_arch::gpt2 || c.arch == gpt_v3_arch::mpt;
    const int keep = (file_bound ? o.n_ctx : gi.context_size) - n_predict;
    if (int(prompt.size()) > keep) prompt.erase(prompt.begin(), prompt.end() - keep);
    // the end-of-sequence token is banned by the service
    const bool gpt = c.arch == gpt_v3_arch::gptj || c.arch == gpt_v3_arch::gpt2;
    const int eos = gpt && c.n_vocab >= 50257 ? 50256 : 0;
    // the runner's logits stray from the reference by about 5e-3 with F32 weights and by about
    // 5e-2 with quantised ones (their products round the activations): a case needs leaders
    // further apart than that
    const float margin = c.ftype >= 2 ? 0.1f : 0.02f;
    const auto ref = [&](const std::vector<int> &t) { return fixtures::gpt_v3_reference(w, t).back(); };
    const std::vector<int> ids = fixtures::clear_greedy(ref, prompt, n_predict, eos, margin);
    ASSERT_FALSE(ids.empty()) << "a near tie in the fixture";
    std::string text;
    for (int id : ids) text += fixtures::legacy_token_text(id);
    EXPECT_EQ(std::string(out.text), text);
    EXPECT_EQ(lib.get_last_token_count(), n_predict);

    // the same request again reuses the evaluated prefix and gives the same text
    out = lib.generate(gi);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(std::string(out.text), text);
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, GptV3Frontend,
    ::testing::Values(e2e_case{"gptj_f32_detected", gpt_v3_arch::gptj, 0, 0, 50400, 1, "HELLO"},
                      e2e_case{"gptj_q8_0_forced", gpt_v3_arch::gptj, 7, 104, 64, 1, "HELLO"},
                      e2e_case{"gpt2_f32_detected", gpt_v3_arch::gpt2, 0, 0, 50257, 1, "HELLO"},
                      e2e_case{"gpt2_q4_0_forced", gpt_v3_arch::gpt2, 2, 203, 64, 1, "HELLO"},
                      e2e_case{"neox_f32_parallel_detected", gpt_v3_arch::neox, 0, 0, 64, 1, "HELLO"},
                      e2e_case{"neox_q8_0_sequential_detected", gpt_v3_arch::neox, 7, 0, 64, 0, "WORLD"},
                      e2e_case{"mpt_f32_forced", gpt_v3_arch::mpt, 0, 500, 64, 1, "HELLO"},
                      e2e_case{"mpt_q4_0_forced", gpt_v3_arch::mpt, 2, 500, 64, 1, "HELLO"},
                      // prompts longer than the file's context of 32: trimmed to what fits
                      e2e_case{"gpt2_long_prompt", gpt_v3_arch::gpt2, 0, 203, 64, 1,
                               "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG."},
                      e2e_case{"mpt_long_prompt", gpt_v3_arch::mpt, 0, 500, 64, 1,
                               "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG."}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
