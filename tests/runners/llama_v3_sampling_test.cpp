// The samplers of the version-3 LLaMA runtime on worked values: the filters, the penalties,
// guidance, the seeded draw against the standard discrete distribution, both Mirostat
// controllers; and the calls with broken preconditions, which must give a defined result.
#include <climits>
#include <cmath>
#include <ctime>
#include <functional>
#include <random>

#include "llama_v3_test_support.h"
#include "runners/v3/llama_v3/llama_v3_internal.h"

using namespace v3_test;

namespace {

// A candidate list that owns its entries.
struct candidates {
    // Gives the entries consecutive ids from first_id. The array is set after the loop because
    // push_back may move the entries; nothing may be added to data later.
    explicit candidates(const std::vector<float> &logits, int first_id = 0) {
        for (size_t i = 0; i < logits.size(); ++i) data.push_back({first_id + (int)i, logits[i], 0.0f});
        array = {data.data(), data.size(), false};
    }
    // Goes by the array's size and not the vector's, so it lists what a sampler kept, in the order
    // it left.
    std::vector<int> ids() const {
        std::vector<int> out;
        for (size_t i = 0; i < array.size; ++i) out.push_back(data[i].id);
        return out;
    }
    // Keeps its full length when a sampler cuts the list: entries past array.size are still here
    // but no longer count.
    std::vector<llama_v3_token_data> data;
    llama_v3_token_data_array array;
    llama_v3_token_data_array *list() { return &array; }
    candidates(const candidates &) = delete; // the list points into its own entries
};

// The logarithm of probabilities that sum to 1 serves as logits, because softmax gives the same
// probabilities back. Each one must be above 0, or its logit would be minus infinity.
std::vector<float> logits_of_probs(const std::vector<float> &probs) {
    std::vector<float> out;
    for (float p : probs) out.push_back(std::log(p));
    return out;
}

// The fixtures' vocabulary-only context (274 tokens), shared by the tests of this file.
class LlamaV3Sampling : public testing::Test {
protected:
    // Runs once for the whole suite. release() takes the context out of its owning pointer, so
    // TearDownTestSuite has to free it by hand.
    static void SetUpTestSuite() {
        file_ = new temp_file("sampling");
        llama_v3_context_params p = params();
        // No weights are needed: the samplers use the context's generator, counters and vocabulary
        // size.
        p.vocab_only = true;
        ctx_ = load(*file_, fixtures::make_llama_v3_file(fixtures::llama_v3_recipe()), p).release();
    }
    static void TearDownTestSuite() {
        llama_v3_free(ctx_);
        delete file_;
    }
    // A fatal failure here keeps the test body from running, so a failed load is reported without
    // a null context being used.
    void SetUp() override { ASSERT_NE(ctx_, nullptr); }
    llama_v3_context *ctx() { return ctx_; }

    static temp_file *file_;
    // Its generator and its sample count carry over from one test to the next. A test that depends
    // on them sets the seed first or compares with a value it read at the start.
    static llama_v3_context *ctx_;
};
temp_file *LlamaV3Sampling::file_ = nullptr;
llama_v3_context *LlamaV3Sampling::ctx_ = nullptr;

TEST_F(LlamaV3Sampling, SoftmaxSortsUnlessMarkedSortedAndNormalises) {
    candidates c({1.0f, 3.0f, 2.0f});
    llama_v3_sample_softmax(ctx(), c.list());
    EXPECT_EQ(c.ids(), (std::vector<int>{1, 2, 0}));
    EXPECT_TRUE(c.array.sorted);
    // Measured from the largest logit, 3, the terms are 1, e^-1 and e^-2, with the sum 1.503; the
    // probabilities are about 0.665, 0.245 and 0.090.
    const double e1 = std::exp(-1.0), e2 = std::exp(-2.0);
    EXPECT_NEAR(c.data[0].prob, 1.0 / (1 + e1 + e2), 1e-6);
    EXPECT_NEAR(c.data[2].prob, e2 / (1 + e1 + e2), 1e-6);

    // a caller's flag is trusted: no reordering, the first entry is the reference
    candidates marked({1.0f, 3.0f, 2.0f});
    marked.array.sorted = true;
    // Softmax is also called without a context here, so it must not need one.
    llama_v3_sample_softmax(nullptr, marked.list());
    EXPECT_EQ(marked.ids(), (std::vector<int>{0, 1, 2}));
    float sum = 0;
    // The sum is 1 even though the reference, 1.0, is not the largest logit: a common offset
    // cancels when the terms are divided by their sum.
    for (const auto &d : marked.data) sum += d.prob;
    EXPECT_NEAR(sum, 1.0f, 1e-6);
}

TEST_F(LlamaV3Sampling, TopKKeepsTheLargestInOrder) {
    struct {
        // The number kept is the larger of k and min_keep, but no more than the list holds: k 1
        // with min_keep 3 keeps 3, k -5 with min_keep 2 keeps 2, and k 10 keeps all five.
        int32_t k;
        size_t min_keep;
        std::vector<int> ids;
    } cases[] = {
        {2, 0, {3, 1}},
        {1, 3, {3, 1, 4}},        // k below min_keep keeps min_keep
        {10, 0, {3, 1, 4, 0, 2}}, // k above the size keeps all, sorted
        {0, 0, {}},
        {-1, 0, {}}, // a negative k keeps none
        {-5, 2, {3, 1}},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(testing::Message() << "k " << cs.k << " min_keep " << cs.min_keep);
        candidates c({0.5f, 2.0f, 0.1f, 3.0f, 1.0f});
        llama_v3_sample_top_k(ctx(), c.list(), cs.k, cs.min_keep);
        EXPECT_EQ(c.ids(), cs.ids);
        EXPECT_TRUE(c.array.sorted);
    }
    // an already sorted list is cut, not reordered
    candidates s({1.0f, 3.0f, 2.0f});
    s.array.sorted = true;
    llama_v3_sample_top_k(nullptr, s.list(), 2, 1);
    // Ids 0 and 1 stay although id 2 has a larger logit than id 0: with the flag set, only the
    // position counts.
    EXPECT_EQ(s.ids(), (std::vector<int>{0, 1}));
}

TEST_F(LlamaV3Sampling, TopPAndTailFreeOverThreeCandidates) {
    struct {
        const char *what;
        std::function<void(llama_v3_token_data_array *)> run;
        // Sorted, the probabilities are 0.6, 0.3, 0.1 with running sums 0.6, 0.9, 1.0. Top-p 0.5
        // is reached by the first, min_keep 2 adds the second, and 0.95 needs all three. For
        // tail-free the first differences are 0.3 and 0.2, and their single difference is 0.1,
        // which normalises to 1 and exceeds 0.5 at index 0.
        size_t size;
    } cases[] = {
        {"top-p 0.5 min_keep 1", [&](auto *c) { llama_v3_sample_top_p(ctx(), c, 0.5f, 1); }, 1},
        {"top-p 0.5 min_keep 2", [&](auto *c) { llama_v3_sample_top_p(ctx(), c, 0.5f, 2); }, 2},
        {"top-p 0.95", [&](auto *c) { llama_v3_sample_top_p(ctx(), c, 0.95f, 1); }, 3},
        // the one normalised second difference is 1: a cut only without a minimum, at 0
        {"tail-free 0.5 min_keep 1", [&](auto *c) { llama_v3_sample_tail_free(ctx(), c, 0.5f, 1); }, 3},
        {"tail-free 0.5 min_keep 0", [&](auto *c) { llama_v3_sample_tail_free(ctx(), c, 0.5f, 0); }, 0},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.what);
        candidates c(logits_of_probs({0.1f, 0.6f, 0.3f}));
        cs.run(c.list());
        EXPECT_EQ(c.array.size, cs.size);
        std::vector<int> kept = {1, 2, 0}; // in descending probability
        kept.resize(cs.size);
        EXPECT_EQ(c.ids(), kept);
    }
    // equal probabilities: the raw second differences sum to 0 and are spread as 1
    candidates flat({0.0f, 0.0f, 0.0f});
    llama_v3_sample_tail_free(nullptr, flat.list(), 0.5f, 0);
    EXPECT_EQ(flat.array.size, 0u);

    // the skips change nothing, not even the order
    candidates untouched({0.1f, 0.6f, 0.3f});
    llama_v3_sample_top_p(ctx(), untouched.list(), 1.0f, 1);
    llama_v3_sample_tail_free(ctx(), untouched.list(), 1.0f, 1);
    EXPECT_EQ(untouched.ids(), (std::vector<int>{0, 1, 2}));
    // A softmax would have sorted the list and set the flag, so a false flag shows that both
    // samplers returned before running one.
    EXPECT_FALSE(untouched.array.sorted);
}

TEST_F(LlamaV3Sampling, TypicalKeepsTheMostTypicalInTypicalityOrder) {
    // probabilities 0.5, 0.3, 0.2: entropy 1.0297; the distances |ln p + H| put 0.3 first,
    // then 0.5, then 0.2
    struct {
        // The distances are about 0.174 for 0.3, 0.337 for 0.5 and 0.580 for 0.2, so the running
        // sums in that order are 0.3, 0.8 and 1.0. The list ends with the entry that takes the sum
        // above p: one entry for 0.1, two for 0.5, three for 0.9.
        float p;
        size_t min_keep;
        std::vector<int> ids;
    } cases[] = {
        {0.1f, 1, {1}}, {0.5f, 1, {1, 0}}, {0.9f, 1, {1, 0, 2}}, {0.1f, 2, {1, 0}},
        {0.1f, 0, {1}}, // no minimum
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(testing::Message() << "p " << cs.p << " min_keep " << cs.min_keep);
        candidates c(logits_of_probs({0.5f, 0.3f, 0.2f}));
        llama_v3_sample_typical(ctx(), c.list(), cs.p, cs.min_keep);
        EXPECT_EQ(c.ids(), cs.ids);
        EXPECT_TRUE(c.array.sorted);
    }
}

TEST_F(LlamaV3Sampling, TemperatureAndPenalties) {
    candidates t({2.0f, -1.0f});
    llama_v3_sample_temperature(ctx(), t.list(), 0.5f);
    EXPECT_FLOAT_EQ(t.data[0].logit, 4.0f);
    EXPECT_FLOAT_EQ(t.data[1].logit, -2.0f);

    // Token 7 occurs three times and 9 once. Token 8 does not occur, and 5 is in no candidate
    // list, so it must have no effect.
    const std::vector<int32_t> last = {7, 5, 7, 7, 9};
    candidates r({2.4f, -1.0f, 3.0f}, 7); // ids 7, 8, 9
    // Set by hand to see it cleared: changed logits may no longer be in descending order, and a
    // later sampler has to sort again.
    r.array.sorted = true;
    llama_v3_sample_repetition_penalty(ctx(), r.list(), last.data(), last.size(), 1.2f);
    EXPECT_FLOAT_EQ(r.data[0].logit, 2.0f); // repeated three times, penalised once
    EXPECT_FLOAT_EQ(r.data[1].logit, -1.0f);
    EXPECT_FLOAT_EQ(r.data[2].logit, 2.5f);
    EXPECT_FALSE(r.array.sorted);

    candidates neg({-1.0f}, 9);
    llama_v3_sample_repetition_penalty(ctx(), neg.list(), last.data(), last.size(), 1.2f);
    // A negative logit is multiplied by the penalty, since dividing -1 by 1.2 would raise it to
    // about -0.83 and favour the repeated token.
    EXPECT_FLOAT_EQ(neg.data[0].logit, -1.2f);

    candidates fp({1.0f, 1.0f, 1.0f}, 7);
    // The frequency part, 0.5, counts once per occurrence and the presence part, 1.0, once per
    // token: 3 * 0.5 + 1 = 2.5 for token 7 and 0.5 + 1 = 1.5 for token 9.
    llama_v3_sample_frequency_and_presence_penalties(ctx(), fp.list(), last.data(), last.size(), 0.5f, 1.0f);
    EXPECT_FLOAT_EQ(fp.data[0].logit, 1.0f - 2.5f); // seen three times
    EXPECT_FLOAT_EQ(fp.data[1].logit, 1.0f);
    EXPECT_FLOAT_EQ(fp.data[2].logit, 1.0f - 1.5f);

    // the skips leave the list and its flag alone
    candidates skip({2.4f}, 7);
    // Set so that a cleared flag would give away a call that did not skip. The three calls have an
    // empty history, a penalty of 1 and two zero penalties.
    skip.array.sorted = true;
    llama_v3_sample_repetition_penalty(ctx(), skip.list(), last.data(), 0, 1.2f);
    llama_v3_sample_repetition_penalty(ctx(), skip.list(), last.data(), last.size(), 1.0f);
    llama_v3_sample_frequency_and_presence_penalties(ctx(), skip.list(), last.data(), last.size(), 0.0f, 0.0f);
    EXPECT_FLOAT_EQ(skip.data[0].logit, 2.4f);
    EXPECT_TRUE(skip.array.sorted);
}

TEST_F(LlamaV3Sampling, GreedyTakesTheFirstLargestAndCounts) {
    // Read first because the context is shared and other tests may already have drawn from it.
    const int32_t n_sample = ctx()->n_sample;
    candidates c({3.0f, 5.0f, 5.0f});
    // Ids 1 and 2 tie at 5.0 and the earlier one wins. The list is scanned without being sorted,
    // as the unchanged order below shows.
    EXPECT_EQ(llama_v3_sample_token_greedy(ctx(), c.list()), 1);
    EXPECT_EQ(ctx()->n_sample, n_sample + 1);
    EXPECT_EQ(c.ids(), (std::vector<int>{0, 1, 2}));
}

TEST_F(LlamaV3Sampling, SeededDrawIsTheStandardDiscreteDistribution) {
    const std::vector<float> logits = {0.3f, -1.0f, 2.0f, 0.0f, 1.1f, -0.4f};
    llama_v3_set_rng_seed(ctx(), 1234);
    // Three generators start from one seed: the context's, this one for the library's distribution
    // and by_hand for the written-out draw. They stay in step only while each consumes two outputs
    // per draw, so one extra call would upset all later iterations.
    std::mt19937 ref(1234);
    std::mt19937 by_hand(1234);
    const int32_t n_sample = ctx()->n_sample;
    for (int n = 0; n < 300; ++n) {
        candidates c(logits);
        // The draw runs a softmax first, leaving c.data sorted with its probabilities filled in;
        // the reference draws below use that order.
        const int got = llama_v3_sample_token(ctx(), c.list());

        // the standard library's draw over the softmax probabilities, in sorted order
        std::vector<double> probs;
        for (const auto &d : c.data) probs.push_back(d.prob);
        std::discrete_distribution<int> dist(probs.begin(), probs.end());
        ASSERT_EQ(got, c.data[dist(ref)].id) << "draw " << n;

        // the same draw written out: u from two outputs, the first cumulative value >= u
        const uint64_t a = by_hand(), b = by_hand();
        // The first output gives the low 32 bits and the second the high 32, divided by 2^64.
        // Rounding to double can reach exactly 1.0, so the value is held to the largest double
        // below 1.
        const double u = std::min((double(a) + double(b) * 4294967296.0) / 18446744073709551616.0,
                                  std::nextafter(1.0, 0.0));
        // The probabilities are floats and may not sum to exactly 1, so each is divided by the
        // actual total.
        double total = 0, cum = 0;
        for (double p : probs) total += p;
        size_t idx = 0;
        // Stops before the last entry, which takes whatever remains. The index is therefore valid
        // even if rounding leaves the cumulative sum below u.
        for (; idx + 1 < probs.size(); ++idx) {
            cum += probs[idx] / total;
            if (cum >= u) break;
        }
        ASSERT_EQ(got, c.data[idx].id) << "draw " << n;
    }
    EXPECT_EQ(ctx()->n_sample, n_sample + 300);

    // one candidate: returned without touching the generator
    const std::mt19937 before = ctx()->rng;
    candidates one({0.5f}, 42);
    EXPECT_EQ(llama_v3_sample_token(ctx(), one.list()), 42);
    EXPECT_TRUE(ctx()->rng == before);
}

TEST_F(LlamaV3Sampling, SeedingIsStandardAndTheAllOnesSeedTakesTheClock) {
    llama_v3_set_rng_seed(ctx(), 77);
    // Generators compare by their full state, so equality means that all later outputs agree.
    EXPECT_TRUE(ctx()->rng == std::mt19937(77));

    const uint32_t t0 = (uint32_t)time(nullptr);
    llama_v3_set_rng_seed(ctx(), 0xFFFFFFFFu);
    const uint32_t t1 = (uint32_t)time(nullptr);
    bool from_clock = false;
    // The clock may move on to the next second between the two readings, so each second from t0 to
    // t1 is tried as the seed.
    for (uint32_t t = t0; t <= t1; ++t) from_clock = from_clock || ctx()->rng == std::mt19937(t);
    EXPECT_TRUE(from_clock);

    // two contexts with one seed draw the same tokens
    temp_file f2("sampling-2");
    llama_v3_context_params p = params();
    p.vocab_only = true;
    context_ptr other = load(f2, fixtures::make_llama_v3_file(fixtures::llama_v3_recipe()), p);
    ASSERT_NE(other, nullptr);
    // Both are seeded after the second load, so whatever happened to either generator before has
    // no influence.
    llama_v3_set_rng_seed(ctx(), 5);
    llama_v3_set_rng_seed(other.get(), 5);
    for (int n = 0; n < 50; ++n) {
        // New lists for each draw, because a draw sorts its list and writes the probabilities.
        candidates a({0.0f, 0.5f, 1.0f, 0.2f}), b({0.0f, 0.5f, 1.0f, 0.2f});
        ASSERT_EQ(llama_v3_sample_token(ctx(), a.list()), llama_v3_sample_token(other.get(), b.list()));
    }
}

TEST_F(LlamaV3Sampling, MirostatCutsAtTheEstimatedKAndMovesMu) {
    // Zipf logits -2 ln(i + 1): the estimated exponent is 2; with N = 274,
    // k = (2^mu / (1 - 1/274))^(1/2): 2.83 for mu 3, 5.67 for mu 5
    std::vector<float> zipf;
    for (int i = 0; i < 10; ++i) zipf.push_back(-2.0f * std::log(float(i + 1)));
    // The N of the formula is the size of the context's vocabulary, not the ten candidates, so
    // another fixture vocabulary would change the expected cuts.
    ASSERT_EQ(llama_v3_n_vocab(ctx()), 274);
    struct {
        float mu;
        // In an exact Zipf list each ratio gives the same exponent, so m 2, which looks at a
        // single ratio, has to cut where m 100 does.
        int32_t m;
        size_t size;
    } cases[] = {{3.0f, 100, 2}, {5.0f, 100, 5}, {5.0f, 2, 5}};
    for (const auto &cs : cases) {
        SCOPED_TRACE(testing::Message() << "mu " << cs.mu << " m " << cs.m);
        llama_v3_set_rng_seed(ctx(), 9);
        candidates c(zipf);
        float mu = cs.mu;
        const int x = llama_v3_sample_token_mirostat(ctx(), c.list(), 5.0f, 0.1f, cs.m, &mu);
        ASSERT_EQ(c.array.size, cs.size);
        double total = 0;
        // The list is already in descending order, so the id equals the rank, and the kept terms
        // (i + 1)^-2 are normalised again after the cut.
        for (size_t i = 0; i < cs.size; ++i) total += std::pow(double(i + 1), -2.0);
        ASSERT_GE(x, 0);
        ASSERT_LT(x, (int)cs.size);
        const double p_x = std::pow(double(x + 1), -2.0) / total;
        // mu moves by the rate 0.1 times the gap between the drawn token's surprise in bits and
        // the target 5. With mu 3 two tokens remain, at 0.8 and 0.2; drawing the first has a
        // surprise of 0.322 and gives 3 - 0.1 * (0.322 - 5) = 3.468.
        EXPECT_NEAR(mu, cs.mu - 0.1 * (-std::log2(p_x) - 5.0), 1e-4);
    }

    // an m of 0 or less takes every ratio: here k 3.69 against 2.94 from the first one
    const std::vector<float> bent = {0, -3, -3.5f, -4, -4.5f, -5, -5.5f, -6, -6.5f, -7};
    for (int32_t m : {0, -1, 10, 2}) {
        candidates c(bent);
        float mu = 5.0f;
        llama_v3_sample_token_mirostat(ctx(), c.list(), 5.0f, 0.1f, m, &mu);
        // The estimate is cut down to a whole number: 3.69 keeps 3 and 2.94 keeps 2. An m of 10
        // covers all nine ratios of the ten candidates, so it agrees with 0 and -1.
        EXPECT_EQ(c.array.size, m == 2 ? 2u : 3u) << "m " << m;
    }
}

TEST_F(LlamaV3Sampling, MirostatTwoCutsBeforeTheFirstSurpriseAboveMu) {
    // probabilities 0.5, 0.25, 0.125, 0.125: surprises 1, 2, 3, 3 bits
    const std::vector<float> logits = logits_of_probs({0.125f, 0.5f, 0.125f, 0.25f});
    struct {
        // With 0.5 even the first surprise, 1 bit, is above mu, yet one token is kept so that
        // there is something to draw. With 2.5 the surprises 1 and 2 pass, and with 10 all four
        // do.
        float mu;
        size_t size;
    } cases[] = {{0.5f, 1}, {2.5f, 2}, {10.0f, 4}};
    for (const auto &cs : cases) {
        SCOPED_TRACE(testing::Message() << "mu " << cs.mu);
        candidates c(logits);
        float mu = cs.mu;
        const int x = llama_v3_sample_token_mirostat_v2(ctx(), c.list(), 3.0f, 0.5f, &mu);
        ASSERT_EQ(c.array.size, cs.size);
        double p_x = 0, total = 0;
        // Listed in the order of the sorted candidates. The two entries of 0.125 may come in
        // either order without changing the result.
        const double probs[] = {0.5, 0.25, 0.125, 0.125};
        for (size_t i = 0; i < cs.size; ++i) {
            total += probs[i];
            if (c.data[i].id == x) p_x = probs[i];
        }
        ASSERT_GT(p_x, 0.0) << "the drawn token is one of the kept";
        // The surprise uses the probability after the cut. For mu 2.5 the kept 0.5 and 0.25 become
        // 2/3 and 1/3; drawing the first has a surprise of 0.585 and gives 2.5 - 0.5 * (0.585 - 3)
        // = 3.7075.
        EXPECT_NEAR(mu, cs.mu - 0.5 * (-std::log2(p_x / total) - 3.0), 1e-5);
    }
}

// A model context of the fixtures (evaluated) and one with a smaller vocabulary.
class LlamaV3Guidance : public testing::Test {
protected:
    // Shrinks the vocabulary, the header word and the two matrices with one row per token
    // together, as the loader needs them to agree. Rows are stored one after another, so cutting
    // the data drops the last tokens. n_vocab must not exceed the fixture's 274, and the data must
    // be F32.
    static fixtures::ggjt_file trimmed(uint32_t n_vocab) {
        fixtures::ggjt_file file = fixtures::make_llama_v3_file(fixtures::llama_v3_recipe());
        file.vocab.resize(n_vocab);
        file.hparams[0] = n_vocab;
        for (auto &r : file.records) {
            if (r.name == "tok_embeddings.weight" || r.name == "output.weight") {
                r.dims[1] = n_vocab;
                r.data.resize((size_t)r.dims[0] * n_vocab * sizeof(float));
            }
        }
        return file;
    }
    // Returns a null pointer if the load fails; the tests check for that before they use the
    // context.
    context_ptr evaluated(temp_file &f, const fixtures::ggjt_file &file, std::vector<int32_t> prompt) {
        context_ptr ctx = load(f, file, params());
        EXPECT_NE(ctx, nullptr);
        if (ctx) EXPECT_EQ(llama_v3_eval(ctx.get(), prompt.data(), (int)prompt.size(), 0, 1), 0);
        return ctx;
    }
    // Taking off the largest value first keeps the exponentials at 1 or below, so large logits
    // cannot overflow. It reads x[0], so n must be at least 1.
    static std::vector<double> log_softmax(const float *x, size_t n) {
        double mx = x[0], sum = 0;
        for (size_t i = 0; i < n; ++i) mx = std::max(mx, (double)x[i]);
        for (size_t i = 0; i < n; ++i) sum += std::exp(x[i] - mx);
        std::vector<double> out(n);
        for (size_t i = 0; i < n; ++i) out[i] = x[i] - mx - std::log(sum);
        return out;
    }
    // Returns a copy, because guidance writes into the guidance context's own logits and the tests
    // still need the values from before.
    static std::vector<float> all_logits(llama_v3_context *ctx) {
        const float *l = llama_v3_get_logits(ctx);
        return std::vector<float>(l, l + llama_v3_n_vocab(ctx));
    }

    // As members, the files outlive the contexts, which are local to the test bodies.
    temp_file f_main{"guidance-main"}, f_guide{"guidance-guide"}, f_small{"guidance-small"};
};

TEST_F(LlamaV3Guidance, MixesTheLogProbabilitiesOfBothContexts) {
    const fixtures::ggjt_file file = fixtures::make_llama_v3_file(fixtures::llama_v3_recipe());
    // The two prompts differ so that the two sets of logits differ; with equal ones the scale
    // would have no effect.
    context_ptr main = evaluated(f_main, file, {1, 17, 200});
    context_ptr guide = evaluated(f_guide, file, {1, 42});
    ASSERT_TRUE(main && guide);
    const std::vector<float> base = all_logits(main.get());
    const std::vector<float> g = all_logits(guide.get());
    candidates c(base);
    log_capture cap;
    llama_v3_sample_classifier_free_guidance(main.get(), c.list(), guide.get(), 1.5f);
    EXPECT_EQ(cap.text(), "");
    const std::vector<double> lb = log_softmax(base.data(), base.size()), lg = log_softmax(g.data(), g.size());
    const float *g_after = llama_v3_get_logits(guide.get());
    for (size_t i = 0; i < base.size(); ++i) {
        // Each result is lg + 1.5 * (lb - lg), which pushes the log-probability past the main
        // context's value, away from the guidance. The index serves as the token id because the
        // list is not reordered.
        ASSERT_NEAR(c.data[i].logit, 1.5 * (lb[i] - lg[i]) + lg[i], 1e-3) << i;
        ASSERT_NEAR(g_after[i], lg[i], 1e-4) << "the guidance logits are overwritten";
    }
}

TEST_F(LlamaV3Guidance, RefusesMismatchedListsAndContexts) {
    const fixtures::ggjt_file file = fixtures::make_llama_v3_file(fixtures::llama_v3_recipe());
    context_ptr main = evaluated(f_main, file, {1, 17});
    context_ptr small = evaluated(f_small, trimmed(200), {1, 17});
    context_ptr fresh = load(f_guide, file, params()); // never evaluated
    ASSERT_TRUE(main && small && fresh);
    ASSERT_EQ(llama_v3_n_vocab(small.get()), 200);
    const std::vector<float> base = all_logits(main.get());
    const std::vector<float> small_logits = all_logits(small.get());

    struct {
        const char *what;
        llama_v3_context *ctx, *guidance;
        // Chosen to match the vocabulary of the main context, except in the case of too few
        // candidates, so each case breaks one condition.
        size_t n_candidates;
    } cases[] = {
        {"guidance of a smaller vocabulary", main.get(), small.get(), 274},
        {"guidance of a larger vocabulary", small.get(), main.get(), 200},
        {"guidance never evaluated", main.get(), fresh.get(), 274},
        {"too few candidates", main.get(), main.get(), 100},
        {"no guidance context", main.get(), nullptr, 274},
        {"no context", nullptr, main.get(), 274},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.what);
        candidates c(std::vector<float>(base.begin(), base.begin() + (long)cs.n_candidates));
        log_capture cap;
        llama_v3_sample_classifier_free_guidance(cs.ctx, c.list(), cs.guidance, 2.0f);
        EXPECT_TRUE(cap.has("llama_v3_sample_classifier_free_guidance: "));
        // Compared for exact equality: a refused call must not even replace the logits by their
        // log-probabilities.
        for (size_t i = 0; i < cs.n_candidates; ++i) ASSERT_EQ(c.data[i].logit, base[i]);
    }
    // The small context was the guidance in the first case, so its logits must not have been
    // overwritten before the refusal.
    EXPECT_EQ(all_logits(small.get()), small_logits);
}

// Calls outside the samplers' preconditions: each gives a defined result, with no read
// outside the lists and no NaN.
TEST_F(LlamaV3Sampling, BrokenPreconditionsGiveADefinedResult) {
    // No sampler returns this value: a result is an id from the list or -1, so it can stand for
    // "not fixed".
    constexpr int any_token = INT_MIN;
    using run_fn = std::function<int(llama_v3_token_data_array *, float *mu)>; // the token drawn, or 0
    // Wraps a sampler without a result in the common signature. The comma expression runs it and
    // then yields 0, so the token expected for these cases is a constant and not a drawn id.
    auto filter = [](std::function<void(llama_v3_token_data_array *)> f) -> run_fn {
        return [f](llama_v3_token_data_array *c, float *) { return f(c), 0; };
    };
    // Copied into a local so that the lambdas below capture the pointer itself.
    llama_v3_context *x = ctx();
    struct {
        const char *what;
        std::vector<float> logits;
        int token; // any_token: one of the list's
        // The length expected after the call. Without a context the draws return -1 and leave both
        // candidates in place.
        size_t size;
        run_fn run;
    } cases[] = {
        {"softmax, empty", {}, 0, 0, filter([x](auto *c) { llama_v3_sample_softmax(x, c); })},
        {"top-k, empty", {}, 0, 0, filter([x](auto *c) { llama_v3_sample_top_k(x, c, 5, 1); })},
        {"top-p, empty", {}, 0, 0, filter([x](auto *c) { llama_v3_sample_top_p(x, c, 0.5f, 1); })},
        {"tail-free, empty", {}, 0, 0, filter([x](auto *c) { llama_v3_sample_tail_free(x, c, 0.5f, 1); })},
        {"typical, empty", {}, 0, 0, filter([x](auto *c) { llama_v3_sample_typical(x, c, 0.5f, 1); })},
        {"temperature, empty", {}, 0, 0, filter([x](auto *c) { llama_v3_sample_temperature(x, c, 0.7f); })},
        {"greedy, empty", {}, -1, 0, [x](auto *c, float *) { return llama_v3_sample_token_greedy(x, c); }},
        {"draw, empty", {}, -1, 0, [x](auto *c, float *) { return llama_v3_sample_token(x, c); }},
        {"mirostat, empty", {}, -1, 0,
         [x](auto *c, float *mu) { return llama_v3_sample_token_mirostat(x, c, 5, 0.1f, 100, mu); }},
        {"mirostat 2, empty", {}, -1, 0,
         [x](auto *c, float *mu) { return llama_v3_sample_token_mirostat_v2(x, c, 5, 0.1f, mu); }},
        {"draw without a context", {1, 2}, -1, 2,
         [](auto *c, float *) { return llama_v3_sample_token(nullptr, c); }},
        {"mirostat without a context", {1, 2}, -1, 2,
         [](auto *c, float *mu) { return llama_v3_sample_token_mirostat(nullptr, c, 5, 0.1f, 100, mu); }},
        {"negative k", {1, 2, 3, 4}, 0, 0, filter([x](auto *c) { llama_v3_sample_top_k(x, c, -3, 0); })},
        // no ratio to estimate from: the estimate is not a number, one candidate remains
        {"mirostat with m 1", {1, 4, 2, 3}, 1, 1,
         [x](auto *c, float *mu) { return llama_v3_sample_token_mirostat(x, c, 5, 0.1f, 1, mu); }},
        // a flat list: the estimate divides by zero (exponent 0), one candidate remains
        {"mirostat on a flat list", {2, 2, 2}, any_token, 1,
         [x](auto *c, float *mu) { return llama_v3_sample_token_mirostat(x, c, 5, 0.1f, 100, mu); }},
        {"typical with min_keep 0", logits_of_probs({0.5f, 0.3f, 0.2f}), 0, 1,
         filter([x](auto *c) { llama_v3_sample_typical(x, c, 0.1f, 0); })},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.what);
        candidates c(cs.logits);
        // Each case starts from the same mu, and it must still be finite afterwards, even where
        // the list was empty or the estimate was not a number.
        float mu = 10.0f;
        const int token = cs.run(c.list(), &mu);
        // On the flat list the three logits tie, so whichever entry comes first after sorting is
        // accepted. Ids equal the original positions, so the range check covers the whole list.
        if (cs.token == any_token) EXPECT_TRUE(token >= 0 && token < (int)cs.logits.size());
        else EXPECT_EQ(token, cs.token);
        EXPECT_EQ(c.array.size, cs.size);
        EXPECT_TRUE(std::isfinite(mu));
        // Only the kept entries are checked; those past the cut are no longer part of the result.
        for (size_t i = 0; i < c.array.size; ++i) {
            EXPECT_TRUE(std::isfinite(c.data[i].logit));
            EXPECT_FALSE(std::isnan(c.data[i].prob));
        }
    }
}

} // namespace
