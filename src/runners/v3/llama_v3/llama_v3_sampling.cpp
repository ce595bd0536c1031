// The samplers of the version-3 LLaMA runtime. The filters and penalties are the GGUF
// runtime's primitives, run without a context of theirs; this runtime adds its own
// context's time accounting, generator and vocabulary. Where this runtime's rules differ
// (the random draw, Mirostat's k, guidance on its own contexts) they are here.
#include <cmath>
#include <cstdint>
#include <ctime>
#include <random>
#include <vector>

#include "runners/v3/llama_v3/llama_v3_internal.h"
#include "runtime/sampling/llama_sampling.h"

namespace {

bool is_empty(const llama_v3_token_data_array *candidates) { return candidates->size == 0; }

// The index drawn from the candidates' probabilities as the standard library's discrete
// distribution over int draws it: probabilities normalised and accumulated with the last
// cumulative value set to 1, one uniform double made of two outputs of the generator, the
// first cumulative value not below it. A single candidate uses no output.
size_t draw_index(const llama_v3_token_data_array *candidates, std::mt19937 &rng) {
    std::vector<double> probs(candidates->size);
    for (size_t i = 0; i < candidates->size; ++i) probs[i] = candidates->data[i].prob;
    std::discrete_distribution<int> dist(probs.begin(), probs.end());
    return (size_t)dist(rng);
}

// Mirostat's k from the estimated exponent: an estimate that is not a number, or a k outside
// the int32 range, gives the lowest int32, which top-k raises to one candidate.
int32_t mirostat_k(float s_hat, float mu, float n_vocab) {
    const float epsilon_hat = s_hat - 1.0f;
    const float k =
        std::pow((epsilon_hat * std::pow(2.0f, mu)) / (1.0f - std::pow(n_vocab, -epsilon_hat)), 1.0f / s_hat);
    if (!(k >= -2147483648.0f && k < 2147483648.0f)) return INT32_MIN;
    return (int32_t)k;
}

void add_time(llama_v3_context *ctx, int64_t t_start_us) { ctx->t_sample_us += ggml_time_us() - t_start_us; }

} // namespace

void llama_v3_sample_softmax(struct llama_v3_context *ctx, llama_v3_token_data_array *candidates) {
    if (is_empty(candidates)) return;
    llama_v3_sample_timer t(ctx);
    llama_sample_softmax(nullptr, candidates);
}

void llama_v3_sample_top_k(struct llama_v3_context *ctx, llama_v3_token_data_array *candidates, int32_t k,
                           size_t min_keep) {
    llama_v3_sample_timer t(ctx);
    if (k <= 0 && min_keep == 0) {
        // nothing to keep (a negative k counts as none)
        candidates->size = 0;
        candidates->sorted = true;
        return;
    }
    llama_sample_top_k(nullptr, candidates, k, min_keep);
}

void llama_v3_sample_top_p(struct llama_v3_context *ctx, llama_v3_token_data_array *candidates, float p,
                           size_t min_keep) {
    if (p >= 1.0f || is_empty(candidates)) return;
    llama_v3_sample_timer t(ctx);
    llama_sample_top_p(nullptr, candidates, p, min_keep);
}

void llama_v3_sample_tail_free(struct llama_v3_context *ctx, llama_v3_token_data_array *candidates, float z,
                               size_t min_keep) {
    if (z >= 1.0f || candidates->size <= 2) return;
    llama_v3_sample_timer t(ctx);
    llama_sample_tail_free(nullptr, candidates, z, min_keep);
}

void llama_v3_sample_typical(struct llama_v3_context *ctx, llama_v3_token_data_array *candidates, float p,
                             size_t min_keep) {
    if (p >= 1.0f || is_empty(candidates)) return;
    llama_v3_sample_timer t(ctx);
    llama_sample_typical(nullptr, candidates, p, min_keep);
}

void llama_v3_sample_temperature(struct llama_v3_context *ctx, llama_v3_token_data_array *candidates, float temp) {
    llama_v3_sample_timer t(ctx);
    llama_sample_temp(nullptr, candidates, temp);
}

void llama_v3_sample_repetition_penalty(struct llama_v3_context *ctx, llama_v3_token_data_array *candidates,
                                        const llama_v3_token *last_tokens, size_t last_tokens_size, float penalty) {
    if (last_tokens_size == 0 || penalty == 1.0f) return;
    llama_v3_sample_timer t(ctx);
    llama_sample_repetition_penalties(nullptr, candidates, last_tokens, last_tokens_size, penalty, 0.0f, 0.0f);
}

void llama_v3_sample_frequency_and_presence_penalties(struct llama_v3_context *ctx,
                                                      llama_v3_token_data_array *candidates,
                                                      const llama_v3_token *last_tokens, size_t last_tokens_size,
                                                      float alpha_frequency, float alpha_presence) {
    if (last_tokens_size == 0 || (alpha_frequency == 0.0f && alpha_presence == 0.0f)) return;
    llama_v3_sample_timer t(ctx);
    llama_sample_repetition_penalties(nullptr, candidates, last_tokens, last_tokens_size, 1.0f, alpha_frequency,
                                      alpha_presence);
}

void llama_v3_sample_classifier_free_guidance(struct llama_v3_context *ctx, llama_v3_token_data_array *candidates,
                                              struct llama_v3_context *guidance_ctx, float scale) {
    static const char *f = "llama_v3_sample_classifier_free_guidance";
    if (ctx == nullptr || guidance_ctx == nullptr) {
        LLAMA_V3_LOG_ERROR("%s: needs a context and a guidance context\n", f);
        return;
    }
    llama_v3_sample_timer t(ctx);
    const size_t n_vocab = (size_t)llama_v3_n_vocab(ctx);
    if (candidates->size != n_vocab || (size_t)llama_v3_n_vocab(guidance_ctx) != n_vocab ||
        guidance_ctx->logits.size() < n_vocab) {
        LLAMA_V3_LOG_ERROR("%s: needs %zu candidates and a guidance context of that vocabulary that has evaluated a "
                           "token; the candidates stay unchanged\n",
                           f, n_vocab);
        return;
    }
    std::vector<float> base(n_vocab);
    for (size_t i = 0; i < n_vocab; ++i) base[i] = candidates->data[i].logit;
    log_softmax_in_place(base.data(), n_vocab);
    float *guidance = guidance_ctx->logits.data();
    log_softmax_in_place(guidance, n_vocab);
    for (size_t i = 0; i < n_vocab; ++i) {
        candidates->data[i].logit = scale * (base[i] - guidance[i]) + guidance[i];
    }
}

llama_v3_token llama_v3_sample_token_greedy(struct llama_v3_context *ctx, llama_v3_token_data_array *candidates) {
    if (is_empty(candidates)) return -1;
    llama_v3_sample_timer t(ctx, true);
    return llama_sample_token_greedy(nullptr, candidates);
}

llama_v3_token llama_v3_sample_token(struct llama_v3_context *ctx, llama_v3_token_data_array *candidates) {
    if (ctx == nullptr || is_empty(candidates)) return -1;
    llama_v3_sample_timer t(ctx, true);
    llama_sample_softmax(nullptr, candidates);
    return candidates->data[draw_index(candidates, ctx->rng)].id;
}

llama_v3_token llama_v3_sample_token_mirostat(struct llama_v3_context *ctx, llama_v3_token_data_array *candidates,
                                              float tau, float eta, int32_t m, float *mu) {
    if (ctx == nullptr || is_empty(candidates)) return -1;
    int64_t t_start_us = ggml_time_us();
    llama_sample_softmax(nullptr, candidates);
    // an m of 0 or less takes every ratio
    const float s_hat = qmre::sampling::mirostat_s_hat(candidates, m > 0 ? m : INT32_MAX);
    const int32_t k = mirostat_k(s_hat, *mu, (float)llama_v3_n_vocab(ctx));
    llama_sample_top_k(nullptr, candidates, k, 1);
    add_time(ctx, t_start_us);

    const llama_v3_token x = llama_v3_sample_token(ctx, candidates);
    t_start_us = ggml_time_us();
    qmre::sampling::mirostat_update_mu(candidates, x, tau, eta, mu);
    add_time(ctx, t_start_us);
    return x;
}

llama_v3_token llama_v3_sample_token_mirostat_v2(struct llama_v3_context *ctx, llama_v3_token_data_array *candidates,
                                                 float tau, float eta, float *mu) {
    if (ctx == nullptr || is_empty(candidates)) return -1;
    int64_t t_start_us = ggml_time_us();
    llama_v3_sample_softmax(ctx, candidates);
    qmre::sampling::mirostat_truncate(candidates, *mu);
    add_time(ctx, t_start_us);
    llama_v3_sample_softmax(ctx, candidates);

    const llama_v3_token x = llama_v3_sample_token(ctx, candidates);
    t_start_us = ggml_time_us();
    qmre::sampling::mirostat_update_mu(candidates, x, tau, eta, mu);
    add_time(ctx, t_start_us);
    return x;
}

void llama_v3_set_rng_seed(struct llama_v3_context *ctx, uint32_t seed) {
    if (ctx == nullptr) return;
    if (seed == 0xFFFFFFFFu) seed = (uint32_t)time(nullptr);
    ctx->rng.seed(seed);
}
