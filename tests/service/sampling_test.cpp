// The sampling primitives and the service's sampler chain, on hand-made candidate lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "gguf_fixtures.h"
#include "service/generation.h"
#include "service/service_state.h"
#include "service_test_support.h"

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
    // k of zero or less with min_keep 0 keeps nothing, however long the unsorted list
    for (int32_t k : {0, -5}) {
        cand_list none(std::vector<float>(100, 1.0f));
        llama_sample_top_k(nullptr, &none.arr, k, 0);
        EXPECT_EQ(none.arr.size, 0u) << k;
    }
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

// Top-p and min-p on a long unsorted list give what they give on the same list sorted
// first: the same candidates in the same order with bit-identical probabilities.
TEST(SamplingPrimitives, CutsOfAnUnsortedListMatchTheSortedList) {
    using arr = llama_token_data_array;
    const std::pair<const char *, std::function<void(arr *)>> cuts[] = {
        {"top-p 0.9", [](arr *c) { llama_sample_top_p(nullptr, c, 0.9f, 1); }},
        {"top-p 0.3 keeping 50", [](arr *c) { llama_sample_top_p(nullptr, c, 0.3f, 50); }},
        {"top-p 0.999999", [](arr *c) { llama_sample_top_p(nullptr, c, 0.999999f, 1); }},
        {"min-p 0.05", [](arr *c) { llama_sample_min_p(nullptr, c, 0.05f, 1); }},
        {"min-p 0.5 keeping 20", [](arr *c) { llama_sample_min_p(nullptr, c, 0.5f, 20); }},
    };
    std::mt19937 gen(9);
    std::normal_distribution<float> nd(0.0f, 3.0f);
    for (size_t n : {64u, 1000u, 32000u}) {
        std::vector<float> logits(n);
        std::set<float> seen;
        for (float &l : logits) {
            do l = nd(gen);
            while (!seen.insert(l).second); // distinct: equal logits keep no particular order
        }
        logits[n / 3] = NEG_INF;
        logits[n / 2] = NaN;
        for (const auto &cut : cuts) {
            SCOPED_TRACE(std::string(cut.first) + " of " + std::to_string(n));
            cand_list sorted(logits), unsorted(logits);
            llama_sample_softmax(nullptr, &sorted.arr);
            cut.second(&sorted.arr);
            cut.second(&unsorted.arr);
            EXPECT_TRUE(unsorted.arr.sorted);
            ASSERT_EQ(unsorted.arr.size, sorted.arr.size);
            for (size_t i = 0; i < sorted.arr.size; ++i) {
                ASSERT_EQ(unsorted.arr.data[i].id, sorted.arr.data[i].id) << i;
                ASSERT_EQ(unsorted.arr.data[i].prob, sorted.arr.data[i].prob) << i;
            }
        }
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

// Candidates whose probabilities are exact: logit i is -h_i ln 2 (a multiple of the float
// nearest ln 2 that is exact itself) and the weights 2^-h_i add up to a power of two, so
// that every probability, running sum and threshold below is a short binary fraction.
cand_list halving_list(const std::vector<int> &halvings) {
    const float ln2 = 0.6931472f;
    std::vector<float> logits;
    for (int h : halvings) logits.push_back(-float(h) * ln2);
    return cand_list(logits);
}

struct boundary_case {
    const char *what;
    std::vector<int> halvings; // candidate i has probability 2^-halvings[i]
    std::function<void(llama_token_data_array *)> apply;
    size_t kept;
};

TEST(SamplingPrimitives, CutsAtTheirBoundariesOnExactProbabilities) {
    using arr = llama_token_data_array;
    const boundary_case cases[] = {
        // top-p: the running sum reaches p exactly at the second candidate
        {"top-p 0.75 of 1/2 1/4 1/4", {1, 2, 2}, [](arr *c) { llama_sample_top_p(nullptr, c, 0.75f, 1); }, 2},
        {"top-p 0.76 of 1/2 1/4 1/4", {1, 2, 2}, [](arr *c) { llama_sample_top_p(nullptr, c, 0.76f, 1); }, 3},
        {"top-p 0.5 of 1/2 1/4 1/4", {1, 2, 2}, [](arr *c) { llama_sample_top_p(nullptr, c, 0.5f, 1); }, 1},
        // top-a: the threshold is a p0^2 (a p0 would cut at another place)
        {"top-a 1 of 1/2 1/4 1/8 1/8", {1, 2, 3, 3}, [](arr *c) { qmre::sample_top_a(c, 1.0f, 1); }, 2},
        {"top-a 0.5 of 1/2 1/4 1/8 1/8", {1, 2, 3, 3}, [](arr *c) { qmre::sample_top_a(c, 0.5f, 1); }, 4},
        // min-p: the threshold is p p0, and a probability equal to it stays
        {"min-p 0.5 of 1/2 1/4 1/8 1/8", {1, 2, 3, 3}, [](arr *c) { llama_sample_min_p(nullptr, c, 0.5f, 1); }, 2},
        {"min-p 0.25 of 1/2 1/4 1/8 1/8", {1, 2, 3, 3}, [](arr *c) { llama_sample_min_p(nullptr, c, 0.25f, 1); }, 4},
        // tail-free: normalised second differences 1/2 1/4 1/4; the cut comes where their
        // running sum passes z, not where it reaches it
        {"tail-free 0.75 of 1/2 1/4 1/8 1/16 1/16", {1, 2, 3, 4, 4},
         [](arr *c) { llama_sample_tail_free(nullptr, c, 0.75f, 1); }, 2},
        {"tail-free 0.7499 of 1/2 1/4 1/8 1/16 1/16", {1, 2, 3, 4, 4},
         [](arr *c) { llama_sample_tail_free(nullptr, c, 0.7499f, 1); }, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cand_list probe = halving_list(c.halvings);
        llama_sample_softmax(nullptr, &probe.arr);
        for (size_t i = 0; i < probe.arr.size; ++i) {
            ASSERT_EQ(probe.arr.data[i].prob, std::ldexp(1.0f, -c.halvings[i])) << "the probabilities must be exact";
        }
        cand_list l = halving_list(c.halvings);
        c.apply(&l.arr);
        EXPECT_EQ(l.arr.size, c.kept);
        EXPECT_EQ(l.arr.data[0].id, 0); // the most probable always stays, first
    }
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

// Mirostat through the chain on the exact candidates 1/2 1/4 1/8 1/8: mu starts at twice
// tau, the cut leaves the two best (renormalised to 2/3 and 1/3), and mu moves by exactly
// eta times the drawn token's surprise above tau; the next request goes on from there.
TEST_F(SamplerChain, MirostatUpdatesMuToItsExactValue) {
    const float ln2 = 0.6931472f, eta = 0.1f;
    const std::vector<float> logits = {0.0f, -ln2, -2 * ln2, -2 * ln2};
    const std::vector<float> kept = {2.0f / 3.0f, 1.0f / 3.0f};
    // Mirostat 1: s_hat from the ratios 2, 2, 1 of neighbouring probabilities, then
    // k = (eps 2^mu / (1 - N^-eps))^(1 / s_hat) with N = 4 candidates and mu = 2 tau
    const double t[3] = {std::log(2.0), std::log(1.5), std::log(4.0 / 3.0)}, b[3] = {std::log(2.0), std::log(2.0), 0.0};
    const double s_hat = (t[0] * b[0] + t[1] * b[1] + t[2] * b[2]) / (t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
    const double eps = s_hat - 1.0;
    ASSERT_EQ((int)std::pow(eps * std::pow(2.0, 2.0) / (1.0 - std::pow(4.0, -eps)), 1.0 / s_hat), 2);

    std::set<size_t> drawn;
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        for (int mirostat : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "Mirostat " << mirostat << " seed " << seed);
            // Mirostat 1 with tau 1 (mu 2: the cut to k = 2), Mirostat 2 with tau 1.25 (mu
            // 2.5: the candidates of 1 and 2 bits of surprise stay)
            const float tau = mirostat == 1 ? 1.0f : 1.25f;
            qmre::mirostat_mu_set = false;
            float mu = 2.0f * tau;
            for (int request = 0; request < 2; ++request) {
                std::mt19937 rng(seed + 100 * request);
                const size_t x = expected_draw(kept, std::mt19937(seed + 100 * request));
                drawn.insert(x);
                const int32_t id = qmre::SampleLogits(logits.data(), 512, 4, 8, 1.0f, 100, 0.0f, 1.0f, 0.0f, 1.0f,
                                                      1.0f, 1.0f, rng, mirostat, tau, eta, {}, nullptr);
                EXPECT_EQ(id, (int32_t)x);
                mu = (float)((double)mu - eta * (-std::log2((double)kept[x]) - tau));
                EXPECT_FLOAT_EQ(qmre::mirostat_mu, mu) << "request " << request;
            }
        }
    }
    EXPECT_EQ(drawn.size(), 2u) << "both kept candidates are drawn by some seed";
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

// A model whose logits the test chooses: its block's weights are all zero (the layer passes
// the embedding through), every token embeds as all ones, and output row v holds
// logit_v / n_embd, so that the logits are the chosen ones (times 1 / sqrt(1 + 1e-5)).
std::string chosen_logits_model(const std::function<float(int32_t)> &logit_of) {
    fixtures::model_recipe desc;
    desc.n_layer = 1;
    const int64_t n_embd = desc.n_embd, n_vocab = (int64_t)desc.vocab.tokens.size();
    fixtures::gguf_builder b;
    for (const auto &t : fixtures::arch_tensors(desc)) {
        int64_t n = 1;
        for (int64_t e : t.second) n *= e;
        const bool norm = t.second.size() == 1;
        b.value_override[t.first] = std::vector<float>((size_t)n, norm ? 1.0f : 0.0f);
    }
    b.value_override["token_embd.weight"].assign((size_t)(n_embd * n_vocab), 1.0f);
    std::vector<float> &out = b.value_override["output.weight"];
    for (int64_t v = 0; v < n_vocab; ++v) {
        for (int64_t i = 0; i < n_embd; ++i) out[(size_t)(v * n_embd + i)] = logit_of((int32_t)v) / (float)n_embd;
    }
    fixtures::build_model(b, desc);
    const std::string path = fixtures::gguf_temp_path("chosen-logits");
    EXPECT_TRUE(b.write(path));
    return path;
}

// An empty order is the default one, where top-p comes before the temperature. Here the
// order decides the survivors: of the candidates a, b, x with probabilities 4/7, 2/7, 1/7,
// top-p 0.8 keeps a and b; flattened by temperature 4 first, x survives too.
TEST(SamplerOrder, AnEmptyOrderRunsTopPBeforeTheTemperature) {
    const fixtures::vocab_recipe v = fixtures::tiny_spm_vocab();
    const int32_t a = v.find("a"), b = v.find("b"), x = v.find("x");
    const std::string path = chosen_logits_model([&](int32_t id) {
        return id == a ? 0.0f : id == b ? -0.6931472f : id == x ? -1.3862944f : -200.0f;
    });
    ASSERT_TRUE(service_test::load_quietly(service_test::load_inputs(path, 64)));
    std::remove(path.c_str());

    static generation_outputs out;
    auto texts = [&](int32_t order_len) {
        std::set<std::string> seen;
        for (int32_t seed = 1; seed <= 40; ++seed) {
            generation_inputs gi = service_test::request("ab", 64, 1);
            gi.seed = seed;
            gi.temperature = 4.0f;
            gi.top_p = 0.8f;
            // temperature before top-p, when the order is given
            const samplers temp_first[] = {SAMPLER_REP_PEN, SAMPLER_TOP_K,       SAMPLER_TOP_A, SAMPLER_TAIL_FREE,
                                           SAMPLER_TYPICAL, SAMPLER_TEMPERATURE, SAMPLER_TOP_P};
            for (int i = 0; i < 7; ++i) gi.sampler_order[i] = temp_first[i];
            gi.sampler_order_len = order_len;
            service_test::run(gi, out);
            EXPECT_EQ(out.status, 1);
            seen.insert(out.text);
        }
        return seen;
    };
    EXPECT_EQ(texts(0), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(texts(7), (std::set<std::string>{"a", "b", "x"})) << "the case must tell the two orders apart";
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
