// The version-2 LLaMA runtime: loads LLaMA files of the unversioned GGML, GGMF and GGJT
// (v1 to v3) containers, one file or several part files, evaluates them on tensor library
// v2 and tokenizes with the vocabulary stored in the file. Its C interface is exported by
// libqmre.so; a few overloads have C++ linkage.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#include "qmre.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LLAMA_V2_FILE_MAGIC_GGJT 0x67676a74u       // 'ggjt'
#define LLAMA_V2_FILE_MAGIC_GGLA 0x67676c61u       // 'ggla'
#define LLAMA_V2_FILE_MAGIC_GGMF 0x67676d66u       // 'ggmf'
#define LLAMA_V2_FILE_MAGIC_GGML 0x67676d6cu       // 'ggml'
#define LLAMA_V2_FILE_MAGIC_GGSN 0x6767736eu       // 'ggsn'

#define LLAMA_V2_FILE_VERSION 3
#define LLAMA_V2_FILE_MAGIC LLAMA_V2_FILE_MAGIC_GGJT
#define LLAMA_V2_FILE_MAGIC_UNVERSIONED LLAMA_V2_FILE_MAGIC_GGML
#define LLAMA_V2_SESSION_MAGIC LLAMA_V2_FILE_MAGIC_GGSN
#define LLAMA_V2_SESSION_VERSION 1

struct llama_v2_context;

typedef int32_t llama_v2_token;

// One candidate of a sampling step.
typedef struct llama_v2_token_data {
    llama_v2_token id; // token id
    float logit;       // log-odds of the token
    float p;           // probability of the token
} llama_v2_token_data;

// The candidate list the samplers reshape in place.
typedef struct llama_v2_token_data_array {
    llama_v2_token_data *data;
    size_t size;
    bool sorted;
} llama_v2_token_data_array;

typedef void (*llama_v2_progress_callback)(float progress, void *ctx);

struct llama_v2_context_params {
    int32_t n_ctx;        // text context
    int32_t n_gpu_layers; // number of layers to store in VRAM
    int32_t seed;         // random-generator seed; negative takes the time

    bool f16_kv;     // use fp16 for the KV cache
    bool logits_all; // keep the logits of every token of a batch, not only the last
    bool vocab_only; // only load the vocabulary, no weights
    bool use_mmap;   // map the model file if possible
    bool use_mlock;  // force the system to keep the model in RAM
    bool embedding;  // embedding mode only

    // called with a progress value between 0 and 1; NULL selects the default dots
    llama_v2_progress_callback progress_callback;
    // context pointer passed to the progress callback
    void *progress_callback_user_data;
};

// The mostly-type of a file's weights.
enum llama_v2_ftype {
    LLAMA_V2_FTYPE_ALL_F32 = 0,
    LLAMA_V2_FTYPE_MOSTLY_F16 = 1,
    LLAMA_V2_FTYPE_MOSTLY_Q4_0 = 2,
    LLAMA_V2_FTYPE_MOSTLY_Q4_1 = 3,
    LLAMA_V2_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4, // tok_embeddings.weight and output.weight are F16
    LLAMA_V2_FTYPE_MOSTLY_Q4_2 = 5,
    LLAMA_V2_FTYPE_MOSTLY_Q4_3 = 6,
    LLAMA_V2_FTYPE_MOSTLY_Q8_0 = 7,
    LLAMA_V2_FTYPE_MOSTLY_Q5_0 = 8,
    LLAMA_V2_FTYPE_MOSTLY_Q5_1 = 9,
};

// --- contexts
QMRE_API struct llama_v2_context_params llama_v2_context_default_params(void);
QMRE_API bool llama_v2_mmap_supported(void);
QMRE_API bool llama_v2_mlock_supported(void);

// Loads a model file (and its part files) and creates its context; NULL after an error
// message on failure.
QMRE_API struct llama_v2_context *llama_v2_init_from_file(const char *path_model,
                                                          struct llama_v2_context_params params);
// Frees everything the context holds (NULL allowed).
QMRE_API void llama_v2_free(struct llama_v2_context *ctx);

// --- quantizer: 0 on success, 1 after "%s: failed to quantize: %s\n"
// nthread 0 or less: the hardware's thread count.
QMRE_API int llama_v2_model_quantize(const char *fname_inp, const char *fname_out, enum llama_v2_ftype ftype,
                                     int nthread);

// --- LoRA: adds (alpha / r) * B * A to the model's weights; path_base_model (or NULL)
// names a file whose copies of the weights are patched instead. 0 on success, 1 after
// "%s: failed to apply lora adapter: %s\n".
QMRE_API int llama_v2_apply_lora_from_file(struct llama_v2_context *ctx, const char *path_lora,
                                           const char *path_base_model, int n_threads);

// --- state and session files
QMRE_API int llama_v2_get_kv_cache_token_count(const struct llama_v2_context *ctx);
QMRE_API void llama_v2_set_rng_seed(struct llama_v2_context *ctx, int seed);
// The largest state image the context can produce.
QMRE_API size_t llama_v2_get_state_size(const struct llama_v2_context *ctx);
// Writes the state image to dst (at least llama_v2_get_state_size bytes); returns the bytes
// written.
QMRE_API size_t llama_v2_copy_state_data(struct llama_v2_context *ctx, uint8_t *dst);
// Reads a state image; returns the bytes read (0 after a message when it does not fit).
QMRE_API size_t llama_v2_set_state_data(struct llama_v2_context *ctx, const uint8_t *src);
QMRE_API bool llama_v2_load_session_file(struct llama_v2_context *ctx, const char *path_session,
                                         llama_v2_token *tokens_out, size_t n_token_capacity,
                                         size_t *n_token_count_out);
QMRE_API bool llama_v2_save_session_file(struct llama_v2_context *ctx, const char *path_session,
                                         const llama_v2_token *tokens, size_t n_token_count);

// --- evaluation: 0 on success, 1 after "%s: failed to eval\n"
QMRE_API int llama_v2_eval(struct llama_v2_context *ctx, const llama_v2_token *tokens, int n_tokens, int n_past,
                           int n_threads);

// --- tokenizer: the count written, or minus the count needed when n_max_tokens is smaller
QMRE_API int llama_v2_tokenize(struct llama_v2_context *ctx, const char *text, llama_v2_token *tokens,
                               int n_max_tokens, bool add_bos);

// --- sizes and results
QMRE_API int llama_v2_n_vocab(const struct llama_v2_context *ctx);
QMRE_API int llama_v2_n_ctx(const struct llama_v2_context *ctx);
QMRE_API int llama_v2_n_embd(const struct llama_v2_context *ctx);
// The logits of the last evaluation: n_vocab floats, or n_tokens * n_vocab with logits_all.
QMRE_API float *llama_v2_get_logits(struct llama_v2_context *ctx);
// The final hidden state of the last token (embedding mode): n_embd floats.
QMRE_API float *llama_v2_get_embeddings(struct llama_v2_context *ctx);
// The token's text, or NULL for an id outside the vocabulary.
QMRE_API const char *llama_v2_token_to_str(const struct llama_v2_context *ctx, llama_v2_token token);
QMRE_API llama_v2_token llama_v2_token_bos(void);
QMRE_API llama_v2_token llama_v2_token_eos(void);
QMRE_API llama_v2_token llama_v2_token_nl(void);

// --- samplers
QMRE_API void llama_v2_sample_repetition_penalty(struct llama_v2_context *ctx, llama_v2_token_data_array *candidates,
                                                 const llama_v2_token *last_tokens, size_t last_tokens_size,
                                                 float penalty);
QMRE_API void llama_v2_sample_frequency_and_presence_penalties(struct llama_v2_context *ctx,
                                                               llama_v2_token_data_array *candidates,
                                                               const llama_v2_token *last_tokens,
                                                               size_t last_tokens_size, float alpha_frequency,
                                                               float alpha_presence);
QMRE_API void llama_v2_sample_softmax(struct llama_v2_context *ctx, llama_v2_token_data_array *candidates);
QMRE_API void llama_v2_sample_top_k(struct llama_v2_context *ctx, llama_v2_token_data_array *candidates, int k,
                                    size_t min_keep);
QMRE_API void llama_v2_sample_top_p(struct llama_v2_context *ctx, llama_v2_token_data_array *candidates, float p,
                                    size_t min_keep);
QMRE_API void llama_v2_sample_tail_free(struct llama_v2_context *ctx, llama_v2_token_data_array *candidates,
                                        float z, size_t min_keep);
QMRE_API void llama_v2_sample_typical(struct llama_v2_context *ctx, llama_v2_token_data_array *candidates, float p,
                                      size_t min_keep);
QMRE_API void llama_v2_sample_temperature(struct llama_v2_context *ctx, llama_v2_token_data_array *candidates,
                                          float temp);
QMRE_API llama_v2_token llama_v2_sample_token_mirostat(struct llama_v2_context *ctx,
                                                       llama_v2_token_data_array *candidates, float tau, float eta,
                                                       int m, float *mu);
QMRE_API llama_v2_token llama_v2_sample_token_mirostat_v2(struct llama_v2_context *ctx,
                                                          llama_v2_token_data_array *candidates, float tau, float eta,
                                                          float *mu);
QMRE_API llama_v2_token llama_v2_sample_token_greedy(struct llama_v2_context *ctx,
                                                     llama_v2_token_data_array *candidates);
QMRE_API llama_v2_token llama_v2_sample_token(struct llama_v2_context *ctx, llama_v2_token_data_array *candidates);

// --- timings and system information
QMRE_API void llama_v2_print_timings(struct llama_v2_context *ctx);
QMRE_API void llama_v2_reset_timings(struct llama_v2_context *ctx);
QMRE_API const char *llama_v2_print_system_info(void);

#ifdef __cplusplus
}

#include <string>
#include <utility>
#include <vector>

struct ggml_v2_tensor;
struct llama_v2_vocab;

// The older tokenizer of unversioned GGML files on a context: at most 8096 ids (an empty
// list when the text needs more, after "%s: too many tokens\n").
extern "C" QMRE_API std::vector<llama_v2_token> legacy_llama_v2_tokenize(struct llama_v2_context *ctx,
                                                                         const std::string &text, bool add_bos);

// The text's tokens with the current tokenizer (the beginning-of-sequence token first with
// add_bos).
QMRE_API std::vector<llama_v2_token> llama_v2_tokenize(struct llama_v2_context *ctx, const std::string &text,
                                                       bool add_bos);

// The older tokenizer on a vocabulary: the split whose pieces' squared byte lengths sum
// highest, the beginning-of-sequence token first with bos.
QMRE_API std::vector<llama_v2_token> legacy_llama_v2_tokenize(const llama_v2_vocab &vocab, const std::string &text,
                                                              bool bos);

// The older tokenizer, array form: as llama_v2_tokenize's array form.
QMRE_API int legacy_llama_v2_tokenize(struct llama_v2_context *ctx, const char *text, llama_v2_token *tokens,
                                      int n_max_tokens, bool add_bos);

// Every weight of the context's model with its name, in file order.
QMRE_API std::vector<std::pair<std::string, struct ggml_v2_tensor *>> &
llama_v2_internal_get_tensor_map(struct llama_v2_context *ctx);
#endif
