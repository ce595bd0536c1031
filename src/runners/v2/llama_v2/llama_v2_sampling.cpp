// The samplers of the version-2 LLaMA runtime: entries over the shared sampling code where
// the two runtimes agree, and this runtime's own cuts where they differ (top-p and
// tail-free drop the entry that crosses the threshold, typical sampling keeps it, the
// penalties come as two functions, and a draw over one entry leaves the generator alone).
// Each sampler given a context adds its time to the context's sampling time once.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

#include "runners/v2/llama_v2/llama_v2.h"
#include "runners/v2/llama_v2/llama_v2_internal.h"
#include "runtime/sampling/llama_sampling.h"

// The candidate records of both runtimes are the same bytes, so the shared code works on
// this runtime's lists in place.
static_assert(sizeof(llama_v2_token_data) == sizeof(llama_token_data), "candidate layout");
static_assert(offsetof(llama_v2_token_data, p) == offsetof(llama_token_data, prob), "candidate layout");
static_assert(sizeof(llama_v2_token_data_array) == sizeof(llama_token_data_array), "candidate list layout");
static_assert(offsetof(llama_v2_token_data_array, sorted) == offsetof(llama_token_data_array, sorted),
              "candidate list layout");

namespace {

llama_token_data_array *shared(llama_v2_token_data_array *c) { return reinterpret_cast<llama_token_data_array *>(c); }

// Measures one sampler's work and, with a context, adds it (and a picked token) on leave.
class sample_clock {
public:
    explicit sample_clock(llama_v2_context *ctx) : ctx_(ctx) { start(); }
    ~sample_clock() { stop(); }
    void start() {
        if (ctx_) t0_ = ggml_v2_time_us();
        running_ = true;
    }
    void stop() {
        if (ctx_ && running_) ctx_->sample_time_us += ggml_v2_time_us() - t0_;
        running_ = false;
    }

private:
    llama_v2_context *ctx_;
    int64_t t0_ = 0;
    bool running_ = false;
};

void count_sample(llama_v2_context *ctx) {
    if (ctx) ctx->sample_count++;
}

// The random draw over filled probabilities: one index from the context's generator, or 0
// without touching the generator for a list of fewer than two entries.
size_t draw(llama_v2_context *ctx, llama_v2_token_data_array *candidates) {
    if (candidates->size < 2) return 0;
    return qmre::sampling::draw_index(shared(candidates), ctx->rng);
}

// Mirostat 1's k from the estimated exponent: a value that is not a number keeps the best
// entry alone (top-k then keeps min_keep 1), one beyond the integer range keeps all.
int mirostat_v2_k(float s_hat, float mu, float n_vocab) {
    const float epsilon_hat = s_hat - 1;
    const float k = powf((epsilon_hat * powf(2, mu)) / (1 - powf(n_vocab, -epsilon_hat)), 1 / s_hat);
    if (std::isnan(k)) return 1;
    if (k >= 2147483648.0f) return std::numeric_limits<int>::max();
    if (k < 1.0f) return 1;
    return int(k);
}

} // namespace

extern "C" {

void llama_v2_sample_softmax(llama_v2_context *ctx, llama_v2_token_data_array *candidates) {
    sample_clock t(ctx);
    llama_sample_softmax(nullptr, shared(candidates));
}

void llama_v2_sample_top_k(llama_v2_context *ctx, llama_v2_token_data_array *candidates, int k, size_t min_keep) {
    sample_clock t(ctx);
    llama_sample_top_k(nullptr, shared(candidates), k, min_keep);
}

void llama_v2_sample_top_p(llama_v2_context *ctx, llama_v2_token_data_array *candidates, float p, size_t min_keep) {
    if (p >= 1.0f) return;
    sample_clock t(ctx);
    llama_sample_softmax(nullptr, shared(candidates));
    float cum_sum = 0.0f;
    for (size_t i = 0; i < candidates->size; ++i) {
        cum_sum += candidates->data[i].p;
        // the entry that carries the sum past p goes with the rest
        if (cum_sum > p && i >= min_keep) {
            candidates->size = i;
            break;
        }
    }
}

void llama_v2_sample_tail_free(llama_v2_context *ctx, llama_v2_token_data_array *candidates, float z,
                               size_t min_keep) {
    if (z >= 1.0f || candidates->size <= 2) return;
    sample_clock t(ctx);
    llama_sample_softmax(nullptr, shared(candidates));
    const size_t n = candidates->size;
    std::vector<float> first(n - 1);
    for (size_t i = 0; i + 1 < n; ++i) first[i] = candidates->data[i].p - candidates->data[i + 1].p;
    std::vector<float> second(n - 2);
    float sum = 0.0f;
    for (size_t i = 0; i + 2 < n; ++i) {
        second[i] = std::fabs(first[i] - first[i + 1]);
        sum += second[i];
    }
    const float inv = 1.0f / sum;
    for (float &v : second) v *= inv;
    float cum = 0.0f;
    for (size_t i = 0; i < second.size(); ++i) {
        cum += second[i];
        if (cum > z && i >= min_keep) {
            candidates->size = i;
            break;
        }
    }
}

void llama_v2_sample_typical(llama_v2_context *ctx, llama_v2_token_data_array *candidates, float p,
                             size_t min_keep) {
    if (p >= 1.0f) return;
    sample_clock t(ctx);
    llama_sample_softmax(nullptr, shared(candidates));
    const size_t n = candidates->size;
    // a zero probability adds nothing to the entropy (0 · ln 0 taken as its limit, 0)
    float entropy = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float pr = candidates->data[i].p;
        if (pr > 0.0f) entropy += -pr * logf(pr);
    }
    std::vector<float> shifted(n);
    for (size_t i = 0; i < n; ++i) {
        const float s = std::fabs(-logf(candidates->data[i].p) - entropy);
        // a score that is not a number sorts last, so the order stays well defined
        shifted[i] = std::isnan(s) ? std::numeric_limits<float>::infinity() : s;
    }
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return shifted[a] < shifted[b]; });
    // j compared with min_keep - 1 unsigned: min_keep 0 never cuts
    float cum = 0.0f;
    size_t keep = n;
    for (size_t j = 0; j < n; ++j) {
        cum += candidates->data[order[j]].p;
        if (cum > p && j >= min_keep - 1) {
            keep = j + 1;
            break;
        }
    }
    std::vector<llama_v2_token_data> kept;
    kept.reserve(keep);
    for (size_t j = 0; j < keep; ++j) kept.push_back(candidates->data[order[j]]);
    std::copy(kept.begin(), kept.end(), candidates->data);
    candidates->size = kept.size();
}

void llama_v2_sample_temperature(llama_v2_context *ctx, llama_v2_token_data_array *candidates, float temp) {
    sample_clock t(ctx);
    llama_sample_temp(nullptr, shared(candidates), temp);
}

void llama_v2_sample_repetition_penalty(llama_v2_context *ctx, llama_v2_token_data_array *candidates,
                                        const llama_v2_token *last_tokens, size_t last_tokens_size, float penalty) {
    if (last_tokens_size == 0 || penalty == 1.0f) return;
    sample_clock t(ctx);
    llama_sample_repetition_penalties(nullptr, shared(candidates), last_tokens, last_tokens_size, penalty, 0.0f, 0.0f);
}

void llama_v2_sample_frequency_and_presence_penalties(llama_v2_context *ctx, llama_v2_token_data_array *candidates,
                                                      const llama_v2_token *last_tokens, size_t last_tokens_size,
                                                      float alpha_frequency, float alpha_presence) {
    if (last_tokens_size == 0 || (alpha_frequency == 0.0f && alpha_presence == 0.0f)) return;
    sample_clock t(ctx);
    llama_sample_repetition_penalties(nullptr, shared(candidates), last_tokens, last_tokens_size, 1.0f,
                                      alpha_frequency, alpha_presence);
}

llama_v2_token llama_v2_sample_token_greedy(llama_v2_context *ctx, llama_v2_token_data_array *candidates) {
    sample_clock t(ctx);
    const llama_v2_token id = llama_sample_token_greedy(nullptr, shared(candidates));
    count_sample(ctx);
    return id;
}

llama_v2_token llama_v2_sample_token(llama_v2_context *ctx, llama_v2_token_data_array *candidates) {
    sample_clock t(ctx);
    llama_sample_softmax(nullptr, shared(candidates));
    const size_t idx = draw(ctx, candidates);
    count_sample(ctx);
    return candidates->data[idx].id;
}

llama_v2_token llama_v2_sample_token_mirostat(llama_v2_context *ctx, llama_v2_token_data_array *candidates, float tau,
                                              float eta, int m, float *mu) {
    sample_clock t(ctx);
    const float n_vocab = float(llama_v2_n_vocab(ctx));
    llama_sample_softmax(nullptr, shared(candidates));
    const float s_hat = qmre::sampling::mirostat_s_hat(shared(candidates), m);
    const int k = mirostat_v2_k(s_hat, *mu, n_vocab);
    llama_sample_top_k(nullptr, shared(candidates), k, 1);
    t.stop(); // the draw times itself
    const llama_v2_token x = llama_v2_sample_token(ctx, candidates);
    t.start();
    qmre::sampling::mirostat_update_mu(shared(candidates), x, tau, eta, mu);
    return x;
}

llama_v2_token llama_v2_sample_token_mirostat_v2(llama_v2_context *ctx, llama_v2_token_data_array *candidates,
                                                 float tau, float eta, float *mu) {
    sample_clock t(ctx);
    llama_sample_softmax(nullptr, shared(candidates));
    // at least the first entry stays, even when its surprise exceeds mu
    qmre::sampling::mirostat_truncate(shared(candidates), *mu);
    llama_sample_softmax(nullptr, shared(candidates));
    t.stop();
    const llama_v2_token x = llama_v2_sample_token(ctx, candidates);
    t.start();
    qmre::sampling::mirostat_update_mu(shared(candidates), x, tau, eta, mu);
    return x;
}

void llama_v2_set_rng_seed(llama_v2_context *ctx, int seed) {
    if (seed < 0) seed = int(time(nullptr));
    ctx->rng.seed(uint32_t(seed));
}

} // extern "C"
