// The version-3 LLaMA runtime: loads LLaMA files of the pre-GGUF containers (unversioned
// GGML, GGMF v1, GGJT v1 to v3), evaluates them on the ggml dependency and tokenizes with
// the scored vocabulary stored in the file. Its C interface is exported by libqmre.so.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#include "qmre.h"
#include "runtime/llama.h"
#include "runtime/sampling/llama_sampling.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LLAMA_V3_MAX_DEVICES 16

// Returned by the array form of llama_v3_tokenize when the text cannot be tokenized with
// the model's vocabulary (a byte of an unknown piece has no token of its own).
#define LLAMA_V3_TOKENIZE_ERROR INT32_MIN

struct llama_v3_model;
struct llama_v3_context;

typedef int32_t llama_v3_token;

enum llama_v3_log_level {
    LLAMA_V3_LOG_LEVEL_ERROR = 2,
    LLAMA_V3_LOG_LEVEL_WARN = 3,
    LLAMA_V3_LOG_LEVEL_INFO = 4,
};

// Receives every leveled message of the runtime as one text that carries its own line end.
typedef void (*llama_v3_log_callback)(int level, const char *text, void *user_data);

typedef void (*llama_v3_progress_callback)(float progress, void *ctx);

// The mostly-type of a file's weights.
enum llama_v3_ftype {
    LLAMA_V3_FTYPE_ALL_F32 = 0,
    LLAMA_V3_FTYPE_MOSTLY_F16 = 1,
    LLAMA_V3_FTYPE_MOSTLY_Q4_0 = 2,
    LLAMA_V3_FTYPE_MOSTLY_Q4_1 = 3,
    LLAMA_V3_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    LLAMA_V3_FTYPE_MOSTLY_Q8_0 = 7,
    LLAMA_V3_FTYPE_MOSTLY_Q5_0 = 8,
    LLAMA_V3_FTYPE_MOSTLY_Q5_1 = 9,
    LLAMA_V3_FTYPE_MOSTLY_Q2_K = 10,
    LLAMA_V3_FTYPE_MOSTLY_Q3_K_S = 11,
    LLAMA_V3_FTYPE_MOSTLY_Q3_K_M = 12,
    LLAMA_V3_FTYPE_MOSTLY_Q3_K_L = 13,
    LLAMA_V3_FTYPE_MOSTLY_Q4_K_S = 14,
    LLAMA_V3_FTYPE_MOSTLY_Q4_K_M = 15,
    LLAMA_V3_FTYPE_MOSTLY_Q5_K_S = 16,
    LLAMA_V3_FTYPE_MOSTLY_Q5_K_M = 17,
    LLAMA_V3_FTYPE_MOSTLY_Q6_K = 18,
};

struct llama_v3_context_params {
    uint32_t seed;   // random-generator seed; 0xFFFFFFFF takes the time
    int32_t n_ctx;   // context length (cache cells)
    int32_t n_batch; // largest batch one evaluation takes
    int32_t n_gqa;   // heads per key/value head
    float rms_norm_eps;
    int32_t n_gpu_layers;
    int32_t main_gpu;
    const float *tensor_split; // LLAMA_V3_MAX_DEVICES fractions, or NULL
    float rope_freq_base;
    float rope_freq_scale;
    llama_v3_progress_callback progress_callback;
    void *progress_callback_user_data;
    bool low_vram;
    bool mul_mat_q;
    bool f16_kv;
    bool logits_all;
    bool vocab_only;
    bool use_mmap;
    bool use_mlock;
    bool embedding;
};

struct llama_v3_model_quantize_params {
    int nthread;                 // 0 or less: the hardware's thread count
    enum llama_v3_ftype ftype;   // the requested file type
    bool allow_requantize;       // quantized source tensors may be quantized again
    bool quantize_output_tensor; // "output.weight" as well
};

// The timing record is the GGUF runtime's: start, end, load, sample, prompt and generation
// times in milliseconds, then the counts of samples, prompt tokens and generation steps.
typedef struct llama_timings llama_v3_timings;

// --- logging
QMRE_API void llama_v3_log_set(llama_v3_log_callback log_callback, void *user_data);
QMRE_API void llama_v3_log_to_stderr(int level, const char *text, void *user_data);

// --- start-up, models and contexts
QMRE_API struct llama_v3_context_params llama_v3_context_default_params(void);
QMRE_API struct llama_v3_model_quantize_params llama_v3_model_quantize_default_params(void);
QMRE_API void llama_v3_backend_init(bool numa);
QMRE_API void llama_v3_backend_free(void);

QMRE_API struct llama_v3_model *llama_v3_load_model_from_file(const char *path_model,
                                                              struct llama_v3_context_params params);
QMRE_API void llama_v3_free_model(struct llama_v3_model *model);
QMRE_API struct llama_v3_context *llama_v3_new_context_with_model(struct llama_v3_model *model,
                                                                  struct llama_v3_context_params params);
// A context that owns its model and frees it with itself.
QMRE_API struct llama_v3_context *llama_v3_init_from_file(const char *path_model,
                                                          struct llama_v3_context_params params);
QMRE_API void llama_v3_free(struct llama_v3_context *ctx);

QMRE_API int64_t llama_v3_time_us(void);
QMRE_API int llama_v3_max_devices(void);
QMRE_API bool llama_v3_mmap_supported(void);
QMRE_API bool llama_v3_mlock_supported(void);

// --- evaluation: 0 on success, 1 after "%s: failed to eval\n"
QMRE_API int llama_v3_eval(struct llama_v3_context *ctx, const llama_v3_token *tokens, int n_tokens, int n_past,
                           int n_threads);
QMRE_API int llama_v3_eval_embd(struct llama_v3_context *ctx, const float *embd, int n_tokens, int n_past,
                                int n_threads);
// Evaluates the beginning-of-sequence token at position 511 and writes the graph to the
// file (as a Graphviz description).
QMRE_API int llama_v3_eval_export(struct llama_v3_context *ctx, const char *fname);

// --- sizes, settings and results
QMRE_API int llama_v3_n_vocab(const struct llama_v3_context *ctx);
QMRE_API int llama_v3_n_ctx(const struct llama_v3_context *ctx);
QMRE_API int llama_v3_n_embd(const struct llama_v3_context *ctx);
QMRE_API int llama_v3_n_vocab_from_model(const struct llama_v3_model *model);
QMRE_API int llama_v3_n_ctx_from_model(const struct llama_v3_model *model);
QMRE_API int llama_v3_n_embd_from_model(const struct llama_v3_model *model);
QMRE_API int llama_v3_model_type(const struct llama_v3_model *model, char *buf, size_t buf_size);
QMRE_API const char *llama_v3_ftype_name(enum llama_v3_ftype ftype);
QMRE_API int llama_v3_get_kv_cache_token_count(const struct llama_v3_context *ctx);
QMRE_API size_t llama_v3_get_state_size(const struct llama_v3_context *ctx);
QMRE_API float *llama_v3_get_logits(struct llama_v3_context *ctx);
QMRE_API float *llama_v3_get_embeddings(struct llama_v3_context *ctx);

// --- state and session files
// The context's random generator, logits, embedding and filled cache cells as one byte
// image of at most llama_v3_get_state_size bytes. Copying answers the bytes written;
// restoring answers the bytes read, or 0 after an error message for an image that does
// not fit the context (which then stays as it was).
QMRE_API size_t llama_v3_copy_state_data(struct llama_v3_context *ctx, uint8_t *dst);
QMRE_API size_t llama_v3_set_state_data(struct llama_v3_context *ctx, uint8_t *src);
// A session file: the model's hyper-parameters, the tokens and the state image. Both
// answer false after an error message; a failed save leaves no file behind, a failed load
// leaves the context and tokens_out as they were.
QMRE_API bool llama_v3_load_session_file(struct llama_v3_context *ctx, const char *path_session,
                                         llama_v3_token *tokens_out, size_t n_token_capacity,
                                         size_t *n_token_count_out);
QMRE_API bool llama_v3_save_session_file(struct llama_v3_context *ctx, const char *path_session,
                                         const llama_v3_token *tokens, size_t n_token_count);

// --- LoRA adapters: 0 on success, 1 after an error message (the model then is unchanged)
QMRE_API int llama_v3_apply_lora_from_file(struct llama_v3_context *ctx, const char *path_lora,
                                           const char *path_base_model, int n_threads);
QMRE_API int llama_v3_model_apply_lora_from_file(const struct llama_v3_model *model, const char *path_lora,
                                                 const char *path_base_model, int n_threads);

// --- quantizer: writes a GGJT v3 file; 0 on success, 1 after an error message
QMRE_API int llama_v3_model_quantize(const char *fname_inp, const char *fname_out,
                                     const struct llama_v3_model_quantize_params *params);

// --- tokenizer and vocabulary
// Writes the tokens of `text` (the beginning-of-sequence token first with add_bos) and
// returns their count; minus the count, writing nothing, when n_max_tokens is smaller;
// LLAMA_V3_TOKENIZE_ERROR after an error message when the vocabulary cannot tokenize it.
QMRE_API int llama_v3_tokenize_with_model(const struct llama_v3_model *model, const char *text,
                                          llama_v3_token *tokens, int n_max_tokens, bool add_bos);
QMRE_API int llama_v3_tokenize(struct llama_v3_context *ctx, const char *text, llama_v3_token *tokens,
                               int n_max_tokens, bool add_bos);
QMRE_API int llama_v3_get_vocab_from_model(const struct llama_v3_model *model, const char **strings, float *scores,
                                           int capacity);
QMRE_API int llama_v3_get_vocab(const struct llama_v3_context *ctx, const char **strings, float *scores,
                                int capacity);
QMRE_API const char *llama_v3_token_to_str_with_model(const struct llama_v3_model *model, llama_v3_token token);
QMRE_API const char *llama_v3_token_to_str(const struct llama_v3_context *ctx, llama_v3_token token);
QMRE_API llama_v3_token llama_v3_token_bos(void);
QMRE_API llama_v3_token llama_v3_token_eos(void);
QMRE_API llama_v3_token llama_v3_token_nl(void);

// --- samplers
// The candidate records are the GGUF runtime's: id, logit, probability; the list with its
// size and sorted flag (descending logit).
typedef llama_token_data llama_v3_token_data;
typedef llama_token_data_array llama_v3_token_data_array;

// Each takes the context first; where it is optional, NULL skips the time accounting. An
// empty candidate list is left as it is, and the draws return -1 for it (or without the
// context they need).
QMRE_API void llama_v3_sample_softmax(struct llama_v3_context *ctx, llama_v3_token_data_array *candidates);
// A k still negative after raising it to min_keep empties the list.
QMRE_API void llama_v3_sample_top_k(struct llama_v3_context *ctx, llama_v3_token_data_array *candidates, int32_t k,
                                    size_t min_keep);
QMRE_API void llama_v3_sample_top_p(struct llama_v3_context *ctx, llama_v3_token_data_array *candidates, float p,
                                    size_t min_keep);
QMRE_API void llama_v3_sample_tail_free(struct llama_v3_context *ctx, llama_v3_token_data_array *candidates, float z,
                                        size_t min_keep);
// min_keep 0 sets no minimum.
QMRE_API void llama_v3_sample_typical(struct llama_v3_context *ctx, llama_v3_token_data_array *candidates, float p,
                                      size_t min_keep);
QMRE_API void llama_v3_sample_temperature(struct llama_v3_context *ctx, llama_v3_token_data_array *candidates,
                                          float temp);
QMRE_API void llama_v3_sample_repetition_penalty(struct llama_v3_context *ctx, llama_v3_token_data_array *candidates,
                                                 const llama_v3_token *last_tokens, size_t last_tokens_size,
                                                 float penalty);
QMRE_API void llama_v3_sample_frequency_and_presence_penalties(struct llama_v3_context *ctx,
                                                               llama_v3_token_data_array *candidates,
                                                               const llama_v3_token *last_tokens,
                                                               size_t last_tokens_size, float alpha_frequency,
                                                               float alpha_presence);
// `candidates` holds one entry per token of ctx's vocabulary, in id order; the guidance
// context has the same vocabulary and has evaluated a token (its logits are overwritten
// with their log-softmax). Otherwise the candidates stay unchanged, after an error message.
QMRE_API void llama_v3_sample_classifier_free_guidance(struct llama_v3_context *ctx,
                                                       llama_v3_token_data_array *candidates,
                                                       struct llama_v3_context *guidance_ctx, float scale);
QMRE_API llama_v3_token llama_v3_sample_token_greedy(struct llama_v3_context *ctx,
                                                     llama_v3_token_data_array *candidates);
// A draw with the context's generator, as the standard library's discrete distribution.
QMRE_API llama_v3_token llama_v3_sample_token(struct llama_v3_context *ctx, llama_v3_token_data_array *candidates);
QMRE_API llama_v3_token llama_v3_sample_token_mirostat(struct llama_v3_context *ctx,
                                                       llama_v3_token_data_array *candidates, float tau, float eta,
                                                       int32_t m, float *mu);
QMRE_API llama_v3_token llama_v3_sample_token_mirostat_v2(struct llama_v3_context *ctx,
                                                          llama_v3_token_data_array *candidates, float tau, float eta,
                                                          float *mu);
// 0xFFFFFFFF seeds from the clock.
QMRE_API void llama_v3_set_rng_seed(struct llama_v3_context *ctx, uint32_t seed);

// --- grammar
enum llama_v3_gretype {
    LLAMA_V3_GRETYPE_END = 0,            // end of a rule
    LLAMA_V3_GRETYPE_ALTERNATE = 1,      // start of the next alternative of the same rule
    LLAMA_V3_GRETYPE_NONTERMINAL = 2,    // reference to a rule (value = rule id)
    LLAMA_V3_GRETYPE_CHAR = 3,           // first item of a class that matches (value = code point)
    LLAMA_V3_GRETYPE_CHAR_NOT = 4,       // first item of an inverted class
    LLAMA_V3_GRETYPE_CHAR_RNG_UPPER = 5, // inclusive upper bound of a range starting at the element before
    LLAMA_V3_GRETYPE_CHAR_ALT = 6,       // a further item of the same class
};

typedef struct llama_v3_grammar_element {
    enum llama_v3_gretype type;
    uint32_t value; // code point or rule id
} llama_v3_grammar_element;

struct llama_v3_grammar;

// Copies the rules (rules[i] points at rule i's first element, or is NULL for an id without
// a rule) and builds the stacks of the start rule on the copy, so the caller's arrays may go
// once it returns. NULL after an error message when the grammar cannot be run: a start rule
// out of range or undefined, a reachable reference to an undefined rule, a rule that meets
// an element of no known kind before its end, or left recursion.
QMRE_API struct llama_v3_grammar *llama_v3_grammar_init(const llama_v3_grammar_element **rules, size_t n_rules,
                                                        size_t start_rule_index);
QMRE_API void llama_v3_grammar_free(struct llama_v3_grammar *grammar);
// Sets to minus infinity the logit of every candidate the grammar cannot accept.
QMRE_API void llama_v3_sample_grammar(struct llama_v3_context *ctx, llama_v3_token_data_array *candidates,
                                      const struct llama_v3_grammar *grammar);
// Advances the grammar by the token's text. A token it cannot accept leaves it unchanged,
// after an error message.
QMRE_API void llama_v3_grammar_accept_token(struct llama_v3_context *ctx, struct llama_v3_grammar *grammar,
                                            llama_v3_token token);

// --- timings and system information
QMRE_API llama_v3_timings llama_v3_get_timings(struct llama_v3_context *ctx);
QMRE_API void llama_v3_print_timings(struct llama_v3_context *ctx);
QMRE_API void llama_v3_reset_timings(struct llama_v3_context *ctx);
QMRE_API const char *llama_v3_print_system_info(void);

#ifdef __cplusplus
}

#include <string>
#include <utility>
#include <vector>

struct ggml_tensor;

// The text's tokens (the beginning-of-sequence token first with add_bos), cut at its first
// NUL byte. A byte of an unknown piece without a token of its own raises std::out_of_range.
QMRE_API std::vector<llama_v3_token> llama_v3_tokenize(struct llama_v3_context *ctx, const std::string &text,
                                                       bool add_bos);

// Every weight of the context's model with its name, in file order.
QMRE_API const std::vector<std::pair<std::string, struct ggml_tensor *>> &
llama_v3_internal_get_tensor_map(struct llama_v3_context *ctx);
#endif
