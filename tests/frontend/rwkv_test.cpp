// RWKV files of versions 100 and 101 through the exported interface: detection, loading with
// the vocabulary file beside the executable path, greedy generation against the reference
// of the recurrence, and the state carried from one request to the next.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "frontend_lib.h"
#include "ggml_era_writer.h"
#include "rwkv_fixtures.h"

namespace {

// Every token of the fixtures' vocabulary is one character, id = character - 32.
std::vector<int> ids_of(const std::string &text) {
    std::vector<int> ids;
    for (char c : text) ids.push_back(int(c) - 32);
    return ids;
}

std::string text_of(const std::vector<int> &ids) {
    std::string s;
    for (int id : ids) s += fixtures::rwkv_token_text(id);
    return s;
}

struct e2e_case {
    const char *name;
    uint32_t version;
    uint32_t matrix_type;
    // Largest gap between the reference's best logit and the logit of the token generated:
    // 0 asks for the reference's greedy choice itself; quantised products round their
    // inputs, so near ties may go either way there.
    double slack;
};

class RwkvFrontend : public ::testing::TestWithParam<e2e_case> {
protected:
    frontend_lib lib;
    void SetUp() override { ASSERT_TRUE(lib.open()); }
};

// The generated text is a greedy continuation of `prompt` under the reference: every
// token the best one (within the slack), the end-of-sequence token 0 never.
void expect_greedy(const fixtures::rwkv_fixture &f, const std::string &prompt, const std::string &generated,
                   double slack) {
    if (slack == 0) {
        EXPECT_EQ(generated, text_of(fixtures::rwkv_reference_greedy(f, ids_of(prompt), (int)generated.size(), 0)))
            << prompt;
        return;
    }
    std::vector<double> state = fixtures::rwkv_fresh_state(f), logits;
    for (int t : ids_of(prompt)) logits = fixtures::rwkv_reference_step(f, state, t);
    for (int id : ids_of(generated)) {
        double best = -1e300;
        for (size_t i = 1; i < logits.size(); ++i) best = std::max(best, logits[i]);
        ASSERT_GT(id, 0);
        EXPECT_GE(logits[(size_t)id], best - slack) << prompt << " -> " << generated;
        logits = fixtures::rwkv_reference_step(f, state, id);
    }
}

TEST_P(RwkvFrontend, GreedyRequestsFollowTheReferenceAndCarryTheState) {
    const e2e_case c = GetParam();
    fixtures::rwkv_options o;
    o.version = c.version;
    o.matrix_type = c.matrix_type;
    const fixtures::rwkv_fixture f = fixtures::make_rwkv(o);
    const std::string path = fixtures::temp_path(std::string("e2e-rwkv-") + c.name + ".bin");
    ASSERT_TRUE(fixtures::write_rwkv_file(path, f));
    const std::string dir = fixtures::rwkv_temp_dir(std::string("e2e-rwkv-vocab-") + c.name);
    std::vector<std::string> tokens;
    for (int i = 0; i < (int)o.n_vocab; ++i) tokens.push_back(fixtures::rwkv_token_text(i));
    ASSERT_TRUE(fixtures::write_rwkv_vocab(dir, tokens));

    load_model_inputs li = frontend_load_inputs(path.c_str());
    li.executable_path = dir.c_str();
    ASSERT_TRUE(lib.load_model(li)); // detected as format 300 or 301
    EXPECT_EQ(lib.token_count("HELLO"), 5);

    const auto request = [&](const std::string &prompt, int n) {
        generation_inputs gi = frontend_request(prompt.c_str(), n);
        gi.temperature = 0.0f; // greedy
        const generation_outputs out = lib.generate(gi);
        EXPECT_EQ(out.status, 1);
        EXPECT_EQ(lib.get_last_token_count(), n);
        return std::string(out.text);
    };

    const std::string first = request("HELLO", 8);
    ASSERT_EQ(first.size(), 8u);
    expect_greedy(f, "HELLO", first, c.slack);

    // the same prompt again: everything is reused, and the text is the same
    EXPECT_EQ(request("HELLO", 8), first);

    // the previous context and more: the state continues after the last generated token
    const std::string longer = "HELLO" + first + "ABC";
    const std::string second = request(longer, 6);
    expect_greedy(f, longer, second, c.slack);

    // a prompt shorter than the context: the fresh state
    EXPECT_EQ(request("HELLO", 8), first);
    const std::string other = request("WORLD", 5);
    expect_greedy(f, "WORLD", other, c.slack);
    std::remove(path.c_str());
    std::remove((dir + "rwkv_vocab.embd").c_str());
}

INSTANTIATE_TEST_SUITE_P(Types, RwkvFrontend,
                         ::testing::Values(e2e_case{"fp32", 101, fixtures::rwkv_fp32, 0.0},
                                           e2e_case{"q8_0", 101, fixtures::rwkv_q8_0, 0.15},
                                           e2e_case{"v100_fp32", 100, fixtures::rwkv_fp32, 0.0},
                                           e2e_case{"v100_q4_0", 100, fixtures::rwkv_q4_0, 0.2}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
