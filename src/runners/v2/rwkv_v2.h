// The RWKV runtime of the second generation: RWKV model files of version 100, computed on
// tensor library v2.
//
// A context holds the whole model in one arena of the tensor library and a graph for one
// token, built once at load. `rwkv_v2_eval` evaluates one token from a state the caller
// holds (n_layer x 5 x n_embed floats; NULL means the fresh state) to a new state and the
// token's logits.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml_v2.h"

#pragma GCC visibility push(default)

struct rwkv_v2_layer {
    ggml_v2_tensor *ln1_weight;
    ggml_v2_tensor *ln1_bias;
    ggml_v2_tensor *att_time_mix_k;
    ggml_v2_tensor *att_time_mix_v;
    ggml_v2_tensor *att_time_mix_r;
    ggml_v2_tensor *att_time_first;
    ggml_v2_tensor *att_time_decay;
    ggml_v2_tensor *att_key;
    ggml_v2_tensor *att_value;
    ggml_v2_tensor *att_receptance;
    ggml_v2_tensor *att_output;
    ggml_v2_tensor *ln2_weight;
    ggml_v2_tensor *ln2_bias;
    ggml_v2_tensor *ffn_time_mix_k;
    ggml_v2_tensor *ffn_time_mix_r;
    ggml_v2_tensor *ffn_key;
    ggml_v2_tensor *ffn_value;
    ggml_v2_tensor *ffn_receptance;
};

struct rwkv_v2_model {
    int32_t n_vocab;
    int32_t n_layer;
    int32_t n_embed;
    // The file's data type of the model as a whole (kept, not used).
    int32_t data_type;

    ggml_v2_tensor *emb;
    ggml_v2_tensor *ln0_weight;
    ggml_v2_tensor *ln0_bias;
    std::vector<rwkv_v2_layer> layers;
    ggml_v2_tensor *ln_out_weight;
    ggml_v2_tensor *ln_out_bias;
    ggml_v2_tensor *head;
};

struct rwkv_v2_context {
    rwkv_v2_model *model;
    // The graph's input: the token's index (one I32 value) and the state.
    ggml_v2_tensor *token_index;
    ggml_v2_tensor *state;
    // The graph's outputs: the parts of the next state (index 5 x layer + part) and the logits.
    ggml_v2_tensor **state_parts;
    ggml_v2_tensor *logits;
    ggml_v2_context *ctx;
    ggml_v2_cgraph *graph;

    // Kept here for the generation service, which alone sets and reads them: the state of
    // its next evaluation (null: the fresh state), its output state and logits buffers.
    float *state_in;
    float *state_out;
    float *logits_out;
};

extern "C" {

// Loads a model file and builds its graph for n_threads threads; NULL after a message on
// standard error.
rwkv_v2_context *rwkv_v2_init_from_file(const char *model_file_path, uint32_t n_threads);

// One token from state_in (NULL: the fresh state) into state_out and logits_out; false after
// a message when an output buffer is missing or the token is outside 0 .. n_vocab - 1 (the
// buffers are then left alone). state_in and state_out may be one buffer.
bool rwkv_v2_eval(rwkv_v2_context *ctx, int32_t token, const float *state_in, float *state_out, float *logits_out);

// Floats of one state buffer (n_layer x 5 x n_embed) and of one logits buffer (n_vocab).
uint32_t rwkv_v2_get_state_buffer_element_count(rwkv_v2_context *ctx);
uint32_t rwkv_v2_get_logits_buffer_element_count(rwkv_v2_context *ctx);

// Frees the model, the graph and the context; the three service buffers are the caller's.
void rwkv_v2_free(rwkv_v2_context *ctx);

// Writes a copy of an FP32 or FP16 model file whose matrices (but the embedding and the
// head) are quantised to `format_name` ("Q4_0", "Q4_1", "Q4_2", "Q5_0", "Q5_1" or "Q8_0").
// The output appears only when the whole input was converted.
bool rwkv_v2_quantize_model_file(const char *model_file_path_in, const char *model_file_path_out,
                                 const char *format_name);

// "AVX = 1 | AVX2 = 1 | ..." for the build of tensor library v2.
const char *rwkv_v2_get_system_info_string(void);

} // extern "C"

#pragma GCC visibility pop
