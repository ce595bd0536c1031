// The samplers of the version-2 LLaMA runtime: the cuts where they differ from the GGUF
// runtime's (top-p and tail-free drop the entry that crosses the threshold, typical
// sampling keeps it), the penalties, the picks, and what the draws do to the generator
// and the counters.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runners/v2/llama_v2/llama_v2.h"
#include "runners/v2/llama_v2/llama_v2_internal.h"

namespace {

struct candidates {
    std::vector<llama_v2_token_data> data;
    llama_v2_token_data_array array{nullptr, 0, false};

    explicit candidates(const std::vector<float> &logits) {
        for (size_t i = 0; i < logits.size(); ++i) data.push_back({(llama_v2_token)i, logits[i], 0.0f});
        array = {data.data(), data.size(), false};
    }
    std::vector<llama_v2_token> ids() const {
        std::vector<llama_v2_token> out;
        for (size_t i = 0; i < array.size; ++i) out.push_back(array.data[i].id);
        return out;
    }
};

// Logits whose softmax gives the probabilities (up to rounding).
std::vector<float> logits_of(const std::vector<float> &probs) {
    std::vector<float> out;
    for (float p : probs) out.push_back(std::log(p));
    return out;
}

// A context with a vocabulary of n entries and nothing loaded: what the samplers use.
struct bare_context {
    llama_v2_context ctx;
    explicit bare_context(size_t n_vocab, int seed = 7) {
        ctx.vocab.id_to_token.resize(n_vocab);
        llama_v2_set_rng_seed(&ctx, seed);
    }
    std::string rng_text() const {
        std::ostringstream ss;
        ss << ctx.rng;
        return ss.str();
    }
};

struct cut_case {
    const char *what;
    std::vector<float> probs;
    void (*apply)(llama_v2_token_data_array *);
    std::vector<llama_v2_token> kept; // ids, in order
    bool sorted;
};

TEST(LlamaV2Samplers, CutsKeepTheEntriesOfTheirOwnRules) {
    const cut_case cases[] = {
        {"top-p drops the entry that carries the sum past p",
         {0.5f, 0.3f, 0.2f},
         [](llama_v2_token_data_array *c) { llama_v2_sample_top_p(nullptr, c, 0.7f, 1); },
         {0},
         true},
        {"top-p with p = 1 leaves the list untouched",
         {0.2f, 0.5f, 0.3f},
         [](llama_v2_token_data_array *c) { llama_v2_sample_top_p(nullptr, c, 1.0f, 1); },
         {0, 1, 2},
         false},
        {"top-p keeps min_keep entries",
         {0.5f, 0.3f, 0.2f},
         [](llama_v2_token_data_array *c) { llama_v2_sample_top_p(nullptr, c, 0.3f, 2); },
         {0, 1},
         true},
        {"top-k 0 with min_keep 1 keeps the best",
         {0.2f, 0.5f, 0.3f},
         [](llama_v2_token_data_array *c) { llama_v2_sample_top_k(nullptr, c, 0, 1); },
         {1},
         true},
        {"top-k beyond the list keeps all, sorted",
         {0.2f, 0.5f, 0.3f},
         [](llama_v2_token_data_array *c) { llama_v2_sample_top_k(nullptr, c, 10, 1); },
         {1, 2, 0},
         true},
        {"tail-free over two entries changes nothing",
         {0.2f, 0.8f},
         [](llama_v2_token_data_array *c) { llama_v2_sample_tail_free(nullptr, c, 0.5f, 1); },
         {0, 1},
         false},
        // second differences 0.1, 0.15, 0.05, normalised 1/3, 1/2, 1/6: the running sum
        // passes 0.5 at position 1, which cuts the list to one entry
        {"tail-free cuts where the normalised second differences pass z",
         {0.5f, 0.25f, 0.1f, 0.1f, 0.05f},
         [](llama_v2_token_data_array *c) { llama_v2_sample_tail_free(nullptr, c, 0.5f, 1); },
         {0},
         true},
        // entropy 1.0297; shifted scores 0.33, 0.17, 0.58 for 0.5, 0.3, 0.2: the order is
        // 0.3, 0.5, 0.2, and the entry that carries the sum past 0.7 (0.5) stays
        {"typical keeps the crossing entry, in shifted-score order",
         {0.5f, 0.3f, 0.2f},
         [](llama_v2_token_data_array *c) { llama_v2_sample_typical(nullptr, c, 0.7f, 1); },
         {1, 0},
         true},
        {"typical with min_keep 0 never cuts",
         {0.5f, 0.3f, 0.2f},
         [](llama_v2_token_data_array *c) { llama_v2_sample_typical(nullptr, c, 0.1f, 0); },
         {1, 0, 2},
         true},
        {"typical with a zero probability keeps a defined order",
         {0.7f, 0.3f, 0.0f},
         [](llama_v2_token_data_array *c) { llama_v2_sample_typical(nullptr, c, 0.5f, 1); },
         {0},
         true},
    };
    for (const cut_case &c : cases) {
        SCOPED_TRACE(c.what);
        candidates cand(logits_of(c.probs));
        c.apply(&cand.array);
        EXPECT_EQ(cand.ids(), c.kept);
        EXPECT_EQ(cand.array.sorted, c.sorted);
    }
}

TEST(LlamaV2Samplers, PenaltiesAndTemperature) {
    {
        candidates c({-2.0f, 3.0f, 1.0f});
        const llama_v2_token last[] = {0, 1, 1};
        c.array.sorted = true;
        llama_v2_sample_repetition_penalty(nullptr, &c.array, last, 3, 1.5f);
        EXPECT_FLOAT_EQ(c.data[0].logit, -3.0f);
        EXPECT_FLOAT_EQ(c.data[1].logit, 2.0f); // twice among the last tokens, penalised once
        EXPECT_FLOAT_EQ(c.data[2].logit, 1.0f);
        EXPECT_FALSE(c.array.sorted);
    }
    {
        candidates c({1.0f, 2.0f});
        const llama_v2_token last[] = {1, 1, 1};
        llama_v2_sample_frequency_and_presence_penalties(nullptr, &c.array, last, 3, 0.1f, 0.5f);
        EXPECT_FLOAT_EQ(c.data[0].logit, 1.0f);
        EXPECT_NEAR(c.data[1].logit, 2.0f - 0.8f, 1e-6);
    }
    {
        candidates c({1.0f, -2.0f});
        c.array.sorted = true;
        llama_v2_sample_temperature(nullptr, &c.array, 0.5f);
        EXPECT_FLOAT_EQ(c.data[0].logit, 2.0f);
        EXPECT_FLOAT_EQ(c.data[1].logit, -4.0f);
        EXPECT_TRUE(c.array.sorted);
    }
}

TEST(LlamaV2Samplers, PicksAndDraws) {
    bare_context b(3);
    {
        candidates c({1.0f, 3.0f, 3.0f});
        EXPECT_EQ(llama_v2_sample_token_greedy(&b.ctx, &c.array), 1);
        EXPECT_EQ(b.ctx.sample_count, 1);
    }
    {
        // one entry: no draw from the generator at all
        const std::string before = b.rng_text();
        candidates c({0.5f});
        c.data[0].id = 42;
        EXPECT_EQ(llama_v2_sample_token(&b.ctx, &c.array), 42);
        EXPECT_EQ(b.rng_text(), before);
        EXPECT_EQ(b.ctx.sample_count, 2);
    }
    {
        // the same seed draws the same ids; the draw is the discrete distribution's
        bare_context x(4, 123), y(4, 123);
        std::mt19937 reference(123);
        const std::vector<float> probs = {0.1f, 0.2f, 0.3f, 0.4f};
        for (int i = 0; i < 20; ++i) {
            candidates cx(logits_of(probs)), cy(logits_of(probs));
            const llama_v2_token tx = llama_v2_sample_token(&x.ctx, &cx.array);
            EXPECT_EQ(tx, llama_v2_sample_token(&y.ctx, &cy.array));
            std::vector<double> weights;
            for (size_t k = 0; k < cx.array.size; ++k) weights.push_back(cx.array.data[k].p);
            std::discrete_distribution<> dist(weights.begin(), weights.end());
            EXPECT_EQ(tx, cx.array.data[dist(reference)].id);
        }
    }
}

TEST(LlamaV2Samplers, MirostatCountsOneSampleAndKeepsAToken) {
    bare_context b(5);
    const std::vector<float> probs = {0.4f, 0.3f, 0.15f, 0.1f, 0.05f};
    {
        candidates c(logits_of(probs));
        float mu = 10.0f;
        const llama_v2_token t = llama_v2_sample_token_mirostat(&b.ctx, &c.array, 5.0f, 0.1f, 3, &mu);
        EXPECT_EQ(b.ctx.sample_count, 1);
        EXPECT_GE(t, 0);
        EXPECT_NE(mu, 10.0f);
    }
    {
        // m = 1: no estimate (0 / 0) keeps the best entry alone
        candidates c(logits_of(probs));
        float mu = 10.0f;
        EXPECT_EQ(llama_v2_sample_token_mirostat(&b.ctx, &c.array, 5.0f, 0.1f, 1, &mu), 0);
        EXPECT_EQ(c.array.size, 1u);
        EXPECT_EQ(b.ctx.sample_count, 2);
    }
    {
        // mu below every surprise: the first entry stays, and mu moves by its surprise
        candidates c(logits_of(probs));
        float mu = 0.1f;
        EXPECT_EQ(llama_v2_sample_token_mirostat_v2(&b.ctx, &c.array, 5.0f, 0.5f, &mu), 0);
        EXPECT_EQ(c.array.size, 1u);
        EXPECT_FLOAT_EQ(mu, 0.1f - 0.5f * (0.0f - 5.0f));
        EXPECT_EQ(b.ctx.sample_count, 3);
    }
}

TEST(LlamaV2Samplers, ReseedingRestartsTheSequence) {
    bare_context a(2), b(2);
    llama_v2_set_rng_seed(&a.ctx, 99);
    llama_v2_set_rng_seed(&b.ctx, 99);
    EXPECT_EQ(a.rng_text(), b.rng_text());
    std::mt19937 reference(99);
    std::ostringstream ss;
    ss << reference;
    EXPECT_EQ(a.rng_text(), ss.str());
}

} // namespace
