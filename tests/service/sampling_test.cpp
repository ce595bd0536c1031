// The sampling primitives and the service's sampler chain, on hand-made candidate lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "service/generation.h"
#include "service/service_state.h"

namespace {

struct cand_list {
    std::vector<llama_token_data> data;
    llama_token_data_array arr;
    explicit cand_list(const std::vector<float> &logits) {
        for (size_t i = 0; i < logits.size(); ++i) data.push_back({(llama_token)i, logits[i], 0.0f});
        arr = {data.data(), data.size(), false};
    }
    std::vector<llama_token> ids() const {
        std::vector<llama_token> out;
        for (size_t i = 0; i < arr.size; ++i) out.push_back(arr.data[i].id);
        return out;
    }
};

const float NEG_INF = -std::numeric_limits<float>::infinity();
const float NaN = std::numeric_limits<float>::quiet_NaN();

// The draw as the service defines it, computed independently.
size_t expected_draw(const std::vector<float> &probs, std::mt19937 rng) {
    const uint64_t a = rng(), b = rng();
    double u = (double(a) + double(b) * 4294967296.0) / 18446744073709551616.0;
    if (u >= 1.0) u = std::nextafter(1.0, 0.0);
    double total = 0;
    for (float p : probs) total += p;
    double cum = 0;
    for (size_t i = 0; i < probs.size(); ++i) {
        cum += probs[i];
        if (cum / total >= u) return i;
    }
    return probs.size() - 1;
}

TEST(SamplingPrimitives, DisabledSettingsLeaveTheListAndItsMarkUntouched) {
    struct {
        const char *what;
        void (*apply)(llama_token_data_array *);
    } cases[] = {
        {"top-p 1", [](llama_token_data_array *c) { llama_sample_top_p(nullptr, c, 1.0f, 1); }},
        {"min-p 0", [](llama_token_data_array *c) { llama_sample_min_p(nullptr, c, 0.0f, 1); }},
        {"tail-free 1", [](llama_token_data_array *c) { llama_sample_tail_free(nullptr, c, 1.0f, 1); }},
        {"typical 1", [](llama_token_data_array *c) { llama_sample_typical(nullptr, c, 1.0f, 1); }},
        {"top-a 0", [](llama_token_data_array *c) { qmre::sample_top_a(c, 0.0f, 1); }},
    };
    for (const auto &c : cases) {
        cand_list l({0.5f, 2.0f, -1.0f, 1.0f});
        c.apply(&l.arr);
        EXPECT_EQ(l.arr.size, 4u) << c.what;
        EXPECT_FALSE(l.arr.sorted) << c.what;
        EXPECT_EQ(l.ids(), (std::vector<llama_token>{0, 1, 2, 3})) << c.what;
    }
    cand_list two({1.0f, 0.0f});
    llama_sample_tail_free(nullptr, &two.arr, 0.5f, 1);
    EXPECT_FALSE(two.arr.sorted);
}

TEST(SamplingPrimitives, SoftmaxSortsAndNormalises) {
    cand_list l({0.0f, std::log(3.0f), NEG_INF});
    llama_sample_softmax(nullptr, &l.arr);
    EXPECT_TRUE(l.arr.sorted);
    EXPECT_EQ(l.ids(), (std::vector<llama_token>{1, 0, 2}));
    EXPECT_NEAR(l.arr.data[0].prob, 0.75f, 1e-6);
    EXPECT_NEAR(l.arr.data[1].prob, 0.25f, 1e-6);
    EXPECT_EQ(l.arr.data[2].prob, 0.0f);
}

TEST(SamplingPrimitives, TopKKeepsMinKeepAndSortsAll) {
    cand_list l({3, 1, 4, 1, 5, 9, 2, 6});
    llama_sample_top_k(nullptr, &l.arr, 1, 3);
    EXPECT_EQ(l.ids(), (std::vector<llama_token>{5, 7, 4}));
    cand_list all({3, 1, 4});
    llama_sample_top_k(nullptr, &all.arr, 10, 1);
    EXPECT_EQ(all.ids(), (std::vector<llama_token>{2, 0, 1}));
    EXPECT_TRUE(all.arr.sorted);
}

TEST(SamplingPrimitives, TopKOfManyMatchesAFullSort) {
    std::mt19937 gen(4);
    for (size_t k : {1u, 5u, 40u}) {
        std::vector<float> logits(1000);
        for (float &l : logits) l = float(gen() % 200) * 0.25f; // many ties
        logits[17] = NaN;
        logits[400] = NEG_INF;
        cand_list l(logits);
        llama_sample_top_k(nullptr, &l.arr, (int32_t)k, 1);
        ASSERT_EQ(l.arr.size, k);
        EXPECT_TRUE(l.arr.sorted);
        std::vector<float> sorted = logits;
        for (float &v : sorted) v = std::isnan(v) ? NEG_INF : v;
        std::sort(sorted.begin(), sorted.end(), std::greater<float>());
        for (size_t i = 0; i < k; ++i) EXPECT_EQ(l.arr.data[i].logit, sorted[i]) << k << " " << i;
    }
}

TEST(SamplingPrimitives, TopPAndMinPCuts) {
    // probabilities 0.5, 0.25, 0.125, 0.125
    cand_list l({std::log(4.0f), std::log(2.0f), 0.0f, 0.0f});
    llama_sample_top_p(nullptr, &l.arr, 0.7f, 1);
    EXPECT_EQ(l.arr.size, 2u);
    cand_list m({std::log(4.0f), std::log(2.0f), 0.0f, 0.0f});
    llama_sample_min_p(nullptr, &m.arr, 0.4f, 1);
    EXPECT_EQ(m.arr.size, 2u); // 0.125 < 0.4 * 0.5
}

TEST(SamplingPrimitives, TailFreeOverALinearTailSpreadsEvenly) {
    // probabilities falling by a constant step: every second difference is 0
    std::vector<float> probs = {0.4f, 0.3f, 0.2f, 0.1f};
    std::vector<float> logits;
    for (float p : probs) logits.push_back(std::log(p));
    cand_list l(logits);
    // two weights of 1/2 each; the running sum passes 0.6 at the second one (index 1)
    llama_sample_tail_free(nullptr, &l.arr, 0.6f, 1);
    EXPECT_EQ(l.arr.size, 1u);
    cand_list l2(logits);
    llama_sample_tail_free(nullptr, &l2.arr, 0.4f, 0);
    EXPECT_EQ(l2.arr.size, 0u); // passes z at index 0 with min_keep 0
}

TEST(SamplingPrimitives, TypicalThenTopPWalksInTypicalityOrder) {
    // One dominant, a middle and two small candidates: the middle one is the most typical.
    cand_list l({std::log(0.6f), std::log(0.3f), std::log(0.05f), std::log(0.05f)});
    llama_sample_typical(nullptr, &l.arr, 0.5f, 1);
    ASSERT_GE(l.arr.size, 1u);
    EXPECT_TRUE(l.arr.sorted);
    const llama_token first = l.arr.data[0].id;
    EXPECT_EQ(first, 1);
    llama_sample_top_p(nullptr, &l.arr, 0.1f, 1);
    EXPECT_EQ(l.arr.size, 1u);
    EXPECT_EQ(l.arr.data[0].id, 1); // still the typical one, not the most probable
}

TEST(SamplingPrimitives, GreedyTiesGoToTheFirst) {
    cand_list l({1.0f, 3.0f, 3.0f, 2.0f});
    EXPECT_EQ(llama_sample_token_greedy(nullptr, &l.arr), 1);
}

TEST(SamplingPrimitives, RepetitionPenaltiesCountOccurrences) {
    cand_list l({2.0f, -2.0f, 2.0f});
    const llama_token last[] = {0, 0, 1};
    llama_sample_repetition_penalties(nullptr, &l.arr, last, 3, 2.0f, 0.5f, 0.25f);
    EXPECT_FLOAT_EQ(l.arr.data[0].logit, 2.0f / 2.0f - 2 * 0.5f - 0.25f);
    EXPECT_FLOAT_EQ(l.arr.data[1].logit, -2.0f * 2.0f - 0.5f - 0.25f);
    EXPECT_FLOAT_EQ(l.arr.data[2].logit, 2.0f);
}

TEST(SamplingPrimitives, DrawMatchesTheDefinedUniformAndCumulativeRule) {
    const std::vector<float> probs = {0.1f, 0.2f, 0.3f, 0.4f};
    for (uint32_t seed : {1u, 2u, 3u, 42u, 1234u}) {
        cand_list l({0, 0, 0, 0});
        for (size_t i = 0; i < 4; ++i) l.arr.data[i].prob = probs[i];
        std::mt19937 rng(seed);
        EXPECT_EQ(qmre::sampling::draw_index(&l.arr, rng), expected_draw(probs, std::mt19937(seed))) << seed;
    }
}

TEST(SamplingPrimitives, HopelessLogitsGiveADefinedDraw) {
    const std::vector<std::vector<float>> cases = {
        {NEG_INF, NEG_INF, NEG_INF}, {NaN, NaN, NaN}, {NaN, 1.0f, NaN, 0.5f}, {1.0f, std::numeric_limits<float>::infinity(), 2.0f}};
    for (const auto &logits : cases) {
        cand_list l(logits);
        std::mt19937 rng(7);
        llama_sample_softmax(nullptr, &l.arr);
        for (size_t i = 0; i < l.arr.size; ++i) EXPECT_FALSE(std::isnan(l.arr.data[i].prob));
        EXPECT_LT(qmre::sampling::draw_index(&l.arr, rng), l.arr.size);
        // the whole chain too
        std::mt19937 rng2(7);
        qmre::last_n_tokens->assign(4, 0);
        const int32_t id = qmre::SampleLogits(logits.data(), 512, (int32_t)logits.size(), 4, 1.1f, 40, 0.5f, 0.9f,
                                              0.05f, 0.8f, 0.9f, 0.7f, rng2, 0, 5, 0.1f, {6, 0, 1, 3, 4, 2, 5}, nullptr);
        EXPECT_GE(id, 0);
        EXPECT_LT(id, (int32_t)logits.size());
    }
    cand_list inf({1.0f, std::numeric_limits<float>::infinity(), 2.0f});
    llama_sample_softmax(nullptr, &inf.arr);
    EXPECT_EQ(inf.arr.data[0].id, 1);
    EXPECT_EQ(inf.arr.data[0].prob, 1.0f);
}

TEST(SamplingPrimitives, MirostatKStaysInRange) {
    EXPECT_EQ(qmre::sampling::mirostat_k(NaN, 10, 100, 50), 50);
    EXPECT_EQ(qmre::sampling::mirostat_k(1.0f, 10, 100, 50), 50); // epsilon 0: 0/0
    EXPECT_EQ(qmre::sampling::mirostat_k(2.0f, 1e30f, 100, 50), 50);
    EXPECT_EQ(qmre::sampling::mirostat_k(2.0f, -1e30f, 100, 50), 1);
    const int32_t k = qmre::sampling::mirostat_k(1.5f, 3.0f, 1000, 1000);
    EXPECT_GE(k, 1);
    EXPECT_LE(k, 1000);
}

// --- the service's chain

class SamplerChain : public ::testing::Test {
protected:
    void SetUp() override {
        qmre::last_n_tokens->assign(8, 0);
        qmre::debug_mode = 0;
        qmre::mirostat_mu_set = false;
    }
    int32_t sample(const std::vector<float> &logits, std::vector<int32_t> order, float temp, float top_k = 100,
                   float rep_pen = 1.0f, uint32_t seed = 5, int32_t mirostat = 0) {
        std::mt19937 rng(seed);
        return qmre::SampleLogits(logits.data(), 512, (int32_t)logits.size(), 8, rep_pen, top_k, 0.0f, 1.0f, 0.0f, 1.0f,
                                  1.0f, temp, rng, mirostat, 5.0f, 0.1f, order, nullptr);
    }
};

TEST_F(SamplerChain, ZeroTemperatureIsGreedyOverWhatEarlierSamplersLeft) {
    const std::vector<float> logits = {1.0f, 5.0f, 3.0f, 4.0f};
    for (uint32_t seed = 1; seed < 20; ++seed) EXPECT_EQ(sample(logits, {0, 5}, 0.0f, 100, 1.0f, seed), 1);
    // the penalty runs first and pushes token 1 below token 3
    *qmre::last_n_tokens = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(sample(logits, {6, 5}, 0.0f, 100, 2.0f), 3);
    // after the temperature step only one candidate is left for the penalty
    EXPECT_EQ(sample(logits, {5, 6}, 0.0f, 100, 2.0f), 1);
}

TEST_F(SamplerChain, RepetitionPenaltyWindowAndHistoryOfZeros) {
    llama_token_data d[3] = {{0, 2.0f, 0}, {1, 2.0f, 0}, {2, -1.0f, 0}};
    llama_token_data_array arr = {d, 3, true};
    qmre::sample_rep_pen(512, 8, 2.0f, &arr); // the history is 8 zeros: token 0 is penalised
    EXPECT_FLOAT_EQ(d[0].logit, 1.0f);
    EXPECT_FLOAT_EQ(d[1].logit, 2.0f);
    EXPECT_FALSE(arr.sorted);

    *qmre::last_n_tokens = {2, 2, 2, 2, 2, 2, 2, 1};
    llama_token_data e[3] = {{0, 2.0f, 0}, {1, 2.0f, 0}, {2, -1.0f, 0}};
    llama_token_data_array arr2 = {e, 3, true};
    qmre::sample_rep_pen(512, 1, 2.0f, &arr2); // window of one: only token 1
    EXPECT_FLOAT_EQ(e[1].logit, 1.0f);
    EXPECT_FLOAT_EQ(e[2].logit, -1.0f);

    llama_token_data f[2] = {{0, 2.0f, 0}, {1, 1.0f, 0}};
    llama_token_data_array arr3 = {f, 2, true};
    qmre::sample_rep_pen(512, 8, 1.0f, &arr3);
    EXPECT_TRUE(arr3.sorted);
    EXPECT_FLOAT_EQ(f[0].logit, 2.0f);
}

TEST_F(SamplerChain, UnknownSamplerIsReportedAndSkipped) {
    testing::internal::CaptureStdout();
    const int32_t id = sample({0.0f, 9.0f, 1.0f}, {9, 5}, 0.0f);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(id, 1);
    EXPECT_NE(out.find("\nSampleLogits: Unknown Sampler : 9"), std::string::npos);
}

TEST_F(SamplerChain, SeededDrawsRepeatAndSeedsDiffer) {
    std::vector<float> logits(64);
    for (size_t i = 0; i < logits.size(); ++i) logits[i] = std::sin(float(i)) * 2.0f;
    std::vector<int32_t> a, b, c;
    std::mt19937 r1(11), r2(11), r3(12);
    for (int i = 0; i < 32; ++i) {
        const std::vector<int32_t> order = {6, 0, 1, 3, 4, 2, 5};
        a.push_back(qmre::SampleLogits(logits.data(), 512, 64, 8, 1.0f, 64, 0, 1, 0, 1, 1, 1.5f, r1, 0, 5, 0.1f, order, nullptr));
        b.push_back(qmre::SampleLogits(logits.data(), 512, 64, 8, 1.0f, 64, 0, 1, 0, 1, 1, 1.5f, r2, 0, 5, 0.1f, order, nullptr));
        c.push_back(qmre::SampleLogits(logits.data(), 512, 64, 8, 1.0f, 64, 0, 1, 0, 1, 1, 1.5f, r3, 0, 5, 0.1f, order, nullptr));
    }
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

TEST_F(SamplerChain, MirostatMuStartsAtTwiceTauAndCarriesOver) {
    std::vector<float> logits(32);
    for (size_t i = 0; i < logits.size(); ++i) logits[i] = -float(i) * 0.3f;
    sample(logits, {}, 1.0f, 100, 1.0f, 3, 2);
    EXPECT_TRUE(qmre::mirostat_mu_set);
    const float after_first = qmre::mirostat_mu;
    EXPECT_NE(after_first, 10.0f); // started at 2 * tau = 10, then moved by eta
    EXPECT_NEAR(after_first, 10.0f, 2.0f);
    sample(logits, {}, 1.0f, 100, 1.0f, 3, 1);
    EXPECT_NE(qmre::mirostat_mu, after_first);
}

TEST_F(SamplerChain, MirostatTwoBelowTheTopSurpriseKeepsOne) {
    std::mt19937 rng(1); // four equal candidates: every surprise is 2 bits
    float mu = 1.0f;
    for (int i = 0; i < 8; ++i) {
        cand_list c({0.0f, 0.0f, 0.0f, 0.0f});
        mu = 1.0f;
        qmre::sample_token_mirostat_v2(&c.arr, rng, 5.0f, 0.1f, &mu);
        EXPECT_EQ(c.arr.size, 1u);
        EXPECT_FLOAT_EQ(mu, 1.0f - 0.1f * (0.0f - 5.0f)); // the one left has probability 1
    }
}

TEST_F(SamplerChain, DebugModeRecordsTheChosenAndTheLeadingCandidates) {
    qmre::debug_mode = 1;
    cand_list l({5.0f, 4.0f, 3.0f, 2.0f, 1.0f, 0.0f});
    std::mt19937 rng(1);
    const int32_t id = qmre::sample_token(&l.arr, rng);
    ASSERT_FALSE(qmre::last_candidates->empty());
    EXPECT_EQ((*qmre::last_candidates)[0].id, id);
    const size_t expected = id < 4 ? 4 : 5;
    EXPECT_EQ(qmre::last_candidates->size(), expected);
    qmre::debug_mode = 0;
    qmre::sample_token(&l.arr, rng);
    EXPECT_TRUE(qmre::last_candidates->empty());
}

TEST(EosByFormat, TableOfFormats) {
    struct {
        FileFormat f;
        int32_t n_vocab, eos;
    } cases[] = {{FF_LLAMA_GGML, 32000, 2},  {FF_LLAMA_GGJT_V3, 100, 2}, {FF_GPTJ_V3, 50400, 50256},
                 {FF_GPT2_V1, 50256, 0},     {FF_GPT2_V3, 50257, 50256}, {FF_RWKV_V3, 65536, 0},
                 {FF_NEOX_V3_PAR_RES, 50432, 0}, {FF_MPT_V3, 50432, 0},  {FF_UNKNOWN, 10, 0}};
    for (const auto &c : cases) EXPECT_EQ(qmre::eos_token_for_format(c.f, c.n_vocab), c.eos) << c.f;
}

} // namespace
