// The RWKV runtime of the third generation: RWKV model files of versions 100 and 101 (the
// generation service uses it for version 101), computed on the ggml dependency.
//
// A context evaluates one token (`rwkv_eval`) or a run of tokens (`rwkv_eval_sequence`)
// from a state that the caller holds to a new state and the logits of the last token. The
// state is n_layer x 5 x n_embed floats; a null input state means the fresh state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ggml.h"
#include "qmre.h"

struct rwkv_context;

extern "C" {

// Bits 8 to 15 of an error word: where a failure happened.
enum rwkv_error_area : uint32_t {
    RWKV_AREA_ARGS = 0x100,
    RWKV_AREA_FILE = 0x200,
    RWKV_AREA_MODEL_PARAMS = 0x400,
    RWKV_AREA_GRAPH = 0x500,
    RWKV_AREA_CONTEXT = 0x600,
};

// Bits 0 to 7 of an error word: what went wrong.
enum rwkv_error_kind : uint32_t {
    RWKV_KIND_ALLOC = 1,
    RWKV_KIND_OPEN = 2,
    RWKV_KIND_STAT = 3,
    RWKV_KIND_READ = 4,
    RWKV_KIND_WRITE = 5,
    RWKV_KIND_MAGIC = 6,
    RWKV_KIND_VERSION = 7,
    RWKV_KIND_DATA_TYPE = 8,
    RWKV_KIND_UNSUPPORTED = 9,
    RWKV_KIND_SHAPE = 10,
    RWKV_KIND_DIMENSION = 11,
    RWKV_KIND_DATA = 13,
    RWKV_KIND_PARAM_MISSING = 14,
};

// The data type codes of the model files are 0 "FP32", 1 "FP16", 2 "Q4_0", 3 "Q4_1", 4 "Q4_1_O",
// 5 "Q4_2", 6 "Q4_3" (4 to 6 are removed formats), 7 "Q5_0", 8 "Q5_1", 9 "Q8_0".
// Names by code (entry 10 is "unknown"), the dependency's types by code (GGML_TYPE_COUNT
// for the removed and unknown ones), and codes by the dependency's type.
QMRE_API extern const char *const rwkv_type_to_string[];
QMRE_API extern const enum ggml_type rwkv_type_to_ggml[];
QMRE_API extern const uint32_t rwkv_type_from_ggml[];

// Loads a model file and creates the first context on it; NULL on failure (the thread's
// error word then holds what failed).
QMRE_API struct rwkv_context *rwkv_init_from_file(const char *file_path, uint32_t n_threads);
// A new context with its own state and graphs on the model of `ctx`; NULL on failure.
QMRE_API struct rwkv_context *rwkv_clone_context(struct rwkv_context *ctx, uint32_t n_threads);

// Moves the large matrices of up to n_layers blocks to a GPU device; true when it moved any.
QMRE_API bool rwkv_gpu_offload_layers(struct rwkv_context *ctx, uint32_t n_layers);

// One token from state_in (NULL: the fresh state) to state_out and logits_out (either may be
// NULL; without logits_out the output head is not computed).
QMRE_API bool rwkv_eval(struct rwkv_context *ctx, uint32_t n_threads, uint32_t token, const float *state_in,
                        float *state_out, float *logits_out);
// A run of `sequence_len` tokens in one graph; the logits are those of the last token. With
// tokens NULL the call only prepares the graph for that length.
QMRE_API bool rwkv_eval_sequence(struct rwkv_context *ctx, uint32_t n_threads, const uint32_t *tokens,
                                 size_t sequence_len, const float *state_in, float *state_out, float *logits_out);

// Fills `state` (rwkv_get_state_len floats) with the fresh state.
QMRE_API void rwkv_init_state(const struct rwkv_context *ctx, float *state);

QMRE_API uint32_t rwkv_get_n_vocab(const struct rwkv_context *ctx);
QMRE_API uint32_t rwkv_get_n_embed(const struct rwkv_context *ctx);
QMRE_API uint32_t rwkv_get_n_layer(const struct rwkv_context *ctx);
QMRE_API size_t rwkv_get_state_len(const struct rwkv_context *ctx);
QMRE_API size_t rwkv_get_logits_len(const struct rwkv_context *ctx);
QMRE_API uint32_t rwkv_get_state_buffer_element_count(const struct rwkv_context *ctx);
QMRE_API uint32_t rwkv_get_logits_buffer_element_count(const struct rwkv_context *ctx);

// Whether failures are reported on standard error: of the context, or of the calling thread
// for NULL.
QMRE_API void rwkv_set_print_errors(struct rwkv_context *ctx, bool print_errors);
QMRE_API bool rwkv_get_print_errors(const struct rwkv_context *ctx);
// The error word of the context, or of the calling thread for NULL; reading clears it.
QMRE_API uint32_t rwkv_get_last_error(struct rwkv_context *ctx);

QMRE_API void rwkv_free(struct rwkv_context *ctx);

// Writes a copy of an FP32 or FP16 model file whose matrices are quantised to `type_name`
// ("Q4_0", "Q4_1", "Q5_0", "Q5_1" or "Q8_0"). The output appears only when all went well.
QMRE_API bool rwkv_quantize_model_file(const char *model_file_path_in, const char *model_file_path_out,
                                       const char *type_name);

// "AVX=1 AVX2=1 ..." for the CPU the dependency computes on.
QMRE_API const char *rwkv_get_system_info_string(void);

} // extern "C"
