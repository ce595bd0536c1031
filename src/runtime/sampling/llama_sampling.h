// Candidate lists and the sampling primitives of the GGUF runtime. Every sampler of the
// library works on a `llama_token_data_array`: a view of the caller's candidates that a
// sampler may reorder, shorten and rewrite, never lengthen.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "qmre.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t llama_token;

struct llama_context;

typedef struct llama_token_data {
    llama_token id; // token id
    float logit;    // log-odds of the token
    float prob;     // probability, once a softmax has run
} llama_token_data;

typedef struct llama_token_data_array {
    llama_token_data *data;
    size_t size;
    bool sorted; // descending order of logit
} llama_token_data_array;

// Each function takes an optional context: with one, its time is added to the context's
// sampling time (and the drawing functions count one sample and use its generator).

// Sorts by logit, descending (unless already marked sorted), and fills the probabilities.
QMRE_API void llama_sample_softmax(struct llama_context *ctx, llama_token_data_array *candidates);
QMRE_API void llama_sample_top_k(struct llama_context *ctx, llama_token_data_array *candidates, int32_t k,
                                 size_t min_keep);
QMRE_API void llama_sample_top_p(struct llama_context *ctx, llama_token_data_array *candidates, float p,
                                 size_t min_keep);
QMRE_API void llama_sample_min_p(struct llama_context *ctx, llama_token_data_array *candidates, float p,
                                 size_t min_keep);
QMRE_API void llama_sample_tail_free(struct llama_context *ctx, llama_token_data_array *candidates, float z,
                                     size_t min_keep);
QMRE_API void llama_sample_typical(struct llama_context *ctx, llama_token_data_array *candidates, float p,
                                   size_t min_keep);
QMRE_API void llama_sample_temp(struct llama_context *ctx, llama_token_data_array *candidates, float temp);
QMRE_API void llama_sample_temperature(struct llama_context *ctx, llama_token_data_array *candidates, float temp);
QMRE_API void llama_sample_repetition_penalties(struct llama_context *ctx, llama_token_data_array *candidates,
                                                const llama_token *last_tokens, size_t penalty_last_n,
                                                float penalty_repeat, float penalty_freq, float penalty_present);
// Mixes the candidates' log-probabilities with those of a guidance context's last logits.
QMRE_API void llama_sample_classifier_free_guidance(struct llama_context *ctx, llama_token_data_array *candidates,
                                                    struct llama_context *guidance_ctx, float scale);

// The first candidate with the highest logit.
QMRE_API llama_token llama_sample_token_greedy(struct llama_context *ctx, llama_token_data_array *candidates);
// A random draw with the context's generator (a context is required).
QMRE_API llama_token llama_sample_token(struct llama_context *ctx, llama_token_data_array *candidates);
QMRE_API llama_token llama_sample_token_mirostat(struct llama_context *ctx, llama_token_data_array *candidates,
                                                 float tau, float eta, int32_t m, float *mu);
QMRE_API llama_token llama_sample_token_mirostat_v2(struct llama_context *ctx, llama_token_data_array *candidates,
                                                    float tau, float eta, float *mu);

// Reseeds the context's generator; 0xFFFFFFFF seeds from the clock.
QMRE_API void llama_set_rng_seed(struct llama_context *ctx, uint32_t seed);

#ifdef __cplusplus
}

#include <random>

// Turns n values into log-probabilities in place.
void log_softmax_in_place(float *values, size_t n);

namespace qmre::sampling {

// The draw shared by every random sampler: one uniform double from two 32-bit outputs of
// the generator, then the first index whose normalised cumulative probability reaches it.
// The candidates' probabilities must be filled. A list whose probabilities do not sum to a
// positive finite value gives index 0.
size_t draw_index(const llama_token_data_array *candidates, std::mt19937 &rng);

// Mirostat's k from the estimated exponent, the current mu and the vocabulary size,
// clamped to [1, n_candidates] (a NaN or infinite estimate keeps every candidate).
int32_t mirostat_k(float s_hat, float mu, float n_vocab, size_t n_candidates);

// Mirostat's estimate of the exponent of the token distribution from the first m sorted
// probabilities (the candidates' probabilities must be filled and sorted).
float mirostat_s_hat(const llama_token_data_array *candidates, int32_t m);

// Mirostat 2's cut: keeps the candidates before the first whose surprise exceeds mu, at
// least one.
void mirostat_truncate(llama_token_data_array *candidates, float mu);

// Moves mu by eta times the difference between the surprise of the drawn token x and tau.
void mirostat_update_mu(const llama_token_data_array *candidates, llama_token x, float tau, float eta, float *mu);

} // namespace qmre::sampling

// What the primitives need of a context: its clock, its sampling counters, its generator,
// its vocabulary size and its last logits.
namespace qmre::sampling_ctx {
int64_t now_us();
void add_sample_time(llama_context *ctx, int64_t elapsed_us, bool counts_sample);
std::mt19937 &rng(llama_context *ctx);
int n_vocab(const llama_context *ctx);
float *logits(llama_context *ctx);
} // namespace qmre::sampling_ctx
#endif
