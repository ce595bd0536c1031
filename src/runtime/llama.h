// The C interface of the GGUF model runtime (the `llama_*` functions).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "qmre.h"
#include "runtime/llama_log.h"

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

#define LLAMA_MAX_DEVICES 16

typedef int32_t llama_pos;
typedef int32_t llama_token;
typedef int32_t llama_seq_id;

struct llama_model;
struct llama_context;

enum llama_vocab_type {
    LLAMA_VOCAB_TYPE_SPM = 0, // SentencePiece-style: U+2581 for spaces, byte tokens <0xXX>
    LLAMA_VOCAB_TYPE_BPE = 1, // byte-level BPE over the byte alphabet
};

enum llama_token_type {
    LLAMA_TOKEN_TYPE_UNDEFINED = 0,
    LLAMA_TOKEN_TYPE_NORMAL = 1,
    LLAMA_TOKEN_TYPE_UNKNOWN = 2,
    LLAMA_TOKEN_TYPE_CONTROL = 3,
    LLAMA_TOKEN_TYPE_USER_DEFINED = 4,
    LLAMA_TOKEN_TYPE_UNUSED = 5,
    LLAMA_TOKEN_TYPE_BYTE = 6,
};

enum llama_ftype {
    LLAMA_FTYPE_ALL_F32 = 0,
    LLAMA_FTYPE_MOSTLY_F16 = 1,
    LLAMA_FTYPE_MOSTLY_Q4_0 = 2,
    LLAMA_FTYPE_MOSTLY_Q4_1 = 3,
    LLAMA_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    LLAMA_FTYPE_MOSTLY_Q8_0 = 7,
    LLAMA_FTYPE_MOSTLY_Q5_0 = 8,
    LLAMA_FTYPE_MOSTLY_Q5_1 = 9,
    LLAMA_FTYPE_MOSTLY_Q2_K = 10,
    LLAMA_FTYPE_MOSTLY_Q3_K_S = 11,
    LLAMA_FTYPE_MOSTLY_Q3_K_M = 12,
    LLAMA_FTYPE_MOSTLY_Q3_K_L = 13,
    LLAMA_FTYPE_MOSTLY_Q4_K_S = 14,
    LLAMA_FTYPE_MOSTLY_Q4_K_M = 15,
    LLAMA_FTYPE_MOSTLY_Q5_K_S = 16,
    LLAMA_FTYPE_MOSTLY_Q5_K_M = 17,
    LLAMA_FTYPE_MOSTLY_Q6_K = 18,
    LLAMA_FTYPE_GUESSED = 1024, // flag: the type was not stored in the file
};

typedef void (*llama_progress_callback)(float progress, void *ctx);

struct llama_model_params {
    int32_t n_gpu_layers;      // number of blocks to place on a GPU device
    int32_t main_gpu;          // GPU device for tensors that are not split
    const float *tensor_split; // NULL, or LLAMA_MAX_DEVICES proportions
    llama_progress_callback progress_callback; // NULL selects the dots printer
    void *progress_callback_user_data;
    bool vocab_only; // hyper-parameters and vocabulary only
    bool use_mmap;   // map the model file instead of reading it
    bool use_mlock;  // lock the model's memory
};

// --- models
QMRE_API struct llama_model_params llama_model_default_params(void);
QMRE_API struct llama_model *llama_load_model_from_file(const char *path_model, struct llama_model_params params);
QMRE_API void llama_free_model(struct llama_model *model);
QMRE_API int llama_max_devices(void);
QMRE_API bool llama_mmap_supported(void);
QMRE_API bool llama_mlock_supported(void);

QMRE_API enum llama_vocab_type llama_vocab_type(const struct llama_model *model);
QMRE_API int llama_n_vocab(const struct llama_model *model);

// The model a context works on.
QMRE_API const struct llama_model *llama_get_model(const struct llama_context *ctx);

// --- vocabulary
QMRE_API const char *llama_token_get_text(const struct llama_model *model, llama_token token);
QMRE_API float llama_token_get_score(const struct llama_model *model, llama_token token);
QMRE_API enum llama_token_type llama_token_get_type(const struct llama_model *model, llama_token token);

QMRE_API llama_token llama_token_bos(const struct llama_model *model); // beginning of sequence
QMRE_API llama_token llama_token_eos(const struct llama_model *model); // end of sequence
QMRE_API llama_token llama_token_nl(const struct llama_model *model);  // newline
// 1 when the file asks for the token to be added, 0 when it asks not to, -1 unknown.
QMRE_API int llama_add_bos_token(const struct llama_model *model);
QMRE_API int llama_add_eos_token(const struct llama_model *model);
// Infill tokens.
QMRE_API llama_token llama_token_prefix(const struct llama_model *model);
QMRE_API llama_token llama_token_middle(const struct llama_model *model);
QMRE_API llama_token llama_token_suffix(const struct llama_model *model);
QMRE_API llama_token llama_token_eot(const struct llama_model *model);

// Tokenizes the first text_len bytes of text. Returns the token count n and fills
// tokens when n <= n_max_tokens; otherwise writes nothing and returns -n. Text that the
// vocabulary cannot tokenize (a character without a token and without a byte token, a
// byte-level vocabulary without its tokenizer) gives 0 after an error message.
QMRE_API int llama_tokenize(const struct llama_model *model, const char *text, int text_len, llama_token *tokens,
                            int n_max_tokens, bool add_bos, bool special);

// Writes the piece of a token (no terminating NUL) and returns its byte count; -n when
// the piece needs n > length bytes (nothing written); 0 for an empty piece, an id outside
// the vocabulary or a vocabulary entry that has no valid piece (after an error message).
QMRE_API int llama_token_to_piece(const struct llama_model *model, llama_token token, char *buf, int length);
QMRE_API int llama_token_to_piece_old(const struct llama_model *model, llama_token token, char *buf, int length);

#ifdef __cplusplus
}

// The piece of a token of the context's model, at any length.
QMRE_API std::string llama_token_to_piece(const struct llama_context *ctx, llama_token token);
#endif

// ===========================================================================================
// Contexts, the key-value cache, batches, decoding and timings
// ===========================================================================================
#ifdef __cplusplus
extern "C" {
#endif

struct llama_context_params {
    uint32_t seed;            // seed of the context's random generator; 0xFFFFFFFF takes the time
    uint32_t n_ctx;           // context length in cache cells; 0 takes the model's trained length
    uint32_t n_batch;         // most tokens one decode may carry
    uint32_t n_threads;       // threads for decodes of fewer than 32 tokens
    uint32_t n_threads_batch; // threads for decodes of 32 tokens or more
    int8_t rope_scaling_type; // -1 takes the model's
    float rope_freq_base;     // 0 takes the model's
    float rope_freq_scale;    // 0 takes the model's
    float yarn_ext_factor;    // negative: chosen from the scaling type
    float yarn_attn_factor;
    float yarn_beta_fast;
    float yarn_beta_slow;
    uint32_t yarn_orig_ctx; // 0 takes the model's
    bool mul_mat_q;
    bool f16_kv;      // cache in 16-bit floats, else 32-bit floats
    bool logits_all;  // keep the logits of every token of a batch
    bool embedding;   // keep the final embedding of the last token
};

// A batch of tokens (or input embeddings) for llama_decode. The arrays are borrowed.
typedef struct llama_batch {
    int32_t n_tokens;
    llama_token *token;     // n_tokens ids, or NULL when embd is given
    float *embd;            // n_tokens * n_embd floats, or NULL when token is given
    llama_pos *pos;         // per-token positions, or NULL
    int32_t *n_seq_id;      // per-token number of sequence ids, or NULL
    llama_seq_id **seq_id;  // per-token arrays of sequence ids, or NULL
    int8_t *logits;         // per-token flag: keep that token's logits; or NULL
    llama_pos first_pos;     // position of token 0 when pos is NULL
    llama_pos pos_step;      // position increment per token when pos is NULL
    llama_seq_id common_seq_id; // the one sequence of every token when seq_id is NULL
} llama_batch;

struct llama_timings {
    double t_start_ms;
    double t_end_ms;
    double t_load_ms;
    double t_sample_ms;
    double t_p_eval_ms;
    double t_eval_ms;
    int32_t n_sample;
    int32_t n_p_eval;
    int32_t n_eval;
};

// --- lifecycle
QMRE_API void llama_backend_init(bool numa);
QMRE_API void llama_backend_free(void);
QMRE_API struct llama_context_params llama_context_default_params(void);
QMRE_API struct llama_context *llama_new_context_with_model(struct llama_model *model,
                                                            struct llama_context_params params);
QMRE_API void llama_free(struct llama_context *ctx);

// --- queries
QMRE_API int64_t llama_time_us(void);
QMRE_API int llama_n_ctx(const struct llama_context *ctx);
QMRE_API void llama_set_n_threads(struct llama_context *ctx, uint32_t n_threads, uint32_t n_threads_batch);
QMRE_API int llama_get_kv_cache_token_count(const struct llama_context *ctx);
QMRE_API int llama_n_ctx_train(const struct llama_model *model);
QMRE_API int llama_n_embd(const struct llama_model *model);
QMRE_API float llama_rope_freq_scale_train(const struct llama_model *model);
QMRE_API int llama_model_meta_val_str(const struct llama_model *model, const char *key, char *buf, size_t buf_size);
QMRE_API int llama_model_meta_count(const struct llama_model *model);
QMRE_API int llama_model_meta_key_by_index(const struct llama_model *model, int i, char *buf, size_t buf_size);
QMRE_API int llama_model_meta_val_str_by_index(const struct llama_model *model, int i, char *buf, size_t buf_size);
QMRE_API int llama_model_desc(const struct llama_model *model, char *buf, size_t buf_size);
QMRE_API uint64_t llama_model_size(const struct llama_model *model);
QMRE_API uint64_t llama_model_n_params(const struct llama_model *model);
QMRE_API struct ggml_tensor *llama_get_model_tensor(struct llama_model *model, const char *name);

// --- key-value cache
QMRE_API void llama_kv_cache_clear(struct llama_context *ctx);
QMRE_API void llama_kv_cache_seq_rm(struct llama_context *ctx, llama_seq_id seq_id, llama_pos p0, llama_pos p1);
QMRE_API void llama_kv_cache_seq_cp(struct llama_context *ctx, llama_seq_id seq_id_src, llama_seq_id seq_id_dst,
                                    llama_pos p0, llama_pos p1);
QMRE_API void llama_kv_cache_seq_keep(struct llama_context *ctx, llama_seq_id seq_id);
QMRE_API void llama_kv_cache_seq_shift(struct llama_context *ctx, llama_seq_id seq_id, llama_pos p0, llama_pos p1,
                                       llama_pos delta);
QMRE_API void printcache(struct llama_context *ctx);

// --- batches and decoding
QMRE_API struct llama_batch llama_batch_get_one(llama_token *tokens, int32_t n_tokens, llama_pos pos_0,
                                                llama_seq_id seq_id);
QMRE_API struct llama_batch llama_batch_init(int32_t n_tokens, int32_t embd, int32_t n_seq_max);
QMRE_API void llama_batch_free(struct llama_batch batch);
// 0 success; 1 no room in the cache; -1 an empty batch; -2 a batch or context the decoder
// refuses (after an error message: too many tokens, no threads, bad ids or positions).
QMRE_API int32_t llama_decode(struct llama_context *ctx, struct llama_batch batch);
QMRE_API int llama_eval(struct llama_context *ctx, llama_token *tokens, int32_t n_tokens, int n_past);
QMRE_API int llama_eval_embd(struct llama_context *ctx, float *embd, int32_t n_tokens, int n_past);
QMRE_API float *llama_get_logits(struct llama_context *ctx);
QMRE_API float *llama_get_logits_ith(struct llama_context *ctx, int32_t i);
QMRE_API float *llama_get_embeddings(struct llama_context *ctx);

// --- timings and system information
QMRE_API struct llama_timings llama_get_timings(struct llama_context *ctx);
QMRE_API void llama_print_timings(struct llama_context *ctx);
QMRE_API void llama_reset_timings(struct llama_context *ctx);
QMRE_API const char *llama_print_system_info(void);

// --- state and session files
// Bytes a caller must provide for llama_copy_state_data on the context's present state.
QMRE_API size_t llama_get_state_size(const struct llama_context *ctx);
// Writes the state blob (random generator, logits, embedding, key-value cache) to dst;
// returns the bytes written.
QMRE_API size_t llama_copy_state_data(struct llama_context *ctx, uint8_t *dst);
// Restores a blob of llama_copy_state_data into a context of the same model and context
// settings; reads at most llama_get_state_size(ctx) bytes. Returns the bytes consumed, or
// 0 (after an error message, the context unchanged) for a blob that does not fit.
QMRE_API size_t llama_set_state_data(struct llama_context *ctx, uint8_t *src);
// A session file: the model's hyper-parameters, the prompt's tokens and the state blob.
// Both answer false after an error message; the loader writes the caller's tokens only
// when the whole file has been checked.
QMRE_API bool llama_save_session_file(struct llama_context *ctx, const char *path_session, const llama_token *tokens,
                                      size_t n_token_count);
QMRE_API bool llama_load_session_file(struct llama_context *ctx, const char *path_session, llama_token *tokens_out,
                                      size_t n_token_capacity, size_t *n_token_count_out);

// --- LoRA adapters
// Adds scale * (alpha / r) * B·A of every adapter pair to the weight it names, optionally
// starting from the weights of an unquantised base model (path_base_model NULL or "" for
// none). 0 on success; 1 after an error message, with the model unchanged.
QMRE_API int llama_apply_lora_from_file(struct llama_context *ctx, const char *path_lora, float scale,
                                        const char *path_base_model, int n_threads);
QMRE_API int llama_model_apply_lora_from_file(const struct llama_model *model, const char *path_lora, float scale,
                                              const char *path_base_model, int n_threads);

// --- quantisation
typedef struct llama_model_quantize_params {
    int32_t nthread;             // worker threads; 0 or less: the hardware thread count
    enum llama_ftype ftype;      // the file type to write
    bool allow_requantize;       // a block-quantised tensor may be converted to another block type
    bool quantize_output_tensor; // quantise "output.weight" too
    bool only_copy;              // copy every tensor as it is; the file type stays the input's
    bool uniform_type;           // the file type's base type for every weight, without the per-tensor choice
} llama_model_quantize_params;

QMRE_API struct llama_model_quantize_params llama_model_quantize_default_params(void);
// Writes a quantised copy of a GGUF model file. 0 on success; 1 after an error message,
// with no output file written.
QMRE_API uint32_t llama_model_quantize(const char *fname_inp, const char *fname_out,
                                       const llama_model_quantize_params *params);

// --- beam search
// The callback's view of one beam.
struct llama_beam_info {
    const llama_token *tokens; // valid during the callback only
    size_t n_tokens;
    float probability; // the callback may change it
    bool ended;        // the callback sets it to end the beam
};

// What the callback sees at one step.
struct llama_beams_state {
    struct llama_beam_info *beam_infos;
    size_t n_beams;         // current beams (1 at the start and at the final call)
    size_t n_common_prefix; // length of the token prefix all current beams share
    bool is_final;          // the final call, reporting the chosen beam
};

typedef void (*llama_beam_search_callback)(void *callback_data, struct llama_beams_state state);

// Generates up to n_predict tokens with n_beams beams after the n_past tokens in the cache
// (sequence 0), reporting the beams to the callback at every step and once at the end.
// n_beams 0, n_beams above the vocabulary size and a context that keeps the logits of
// every token are refused with an error message (the callback is not called).
QMRE_API void llama_beam_search(struct llama_context *ctx, llama_beam_search_callback callback, void *callback_data,
                                size_t n_beams, int32_t n_past, int32_t n_predict);

#ifdef __cplusplus
}

#include <cstdio>
#include <utility>
#include <vector>
QMRE_API void llama_dump_timing_info_yaml(FILE *stream, const llama_context *ctx);

// Computes a graph with n_threads threads on the CPU backend. The backend keeps its own
// work memory, so `buf` (the caller's work buffer of the older interface) is left as it is.
// Returns false when the computation failed.
QMRE_API bool llama_graph_compute_with_buffer(std::vector<uint8_t> &buf, struct ggml_cgraph *graph, int n_threads);
QMRE_API const std::vector<std::pair<std::string, struct ggml_tensor *>> &
llama_internal_get_tensor_map(struct llama_context *ctx);
#endif
