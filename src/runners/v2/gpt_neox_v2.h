// GPT-NeoX runner for the middle generation of GPT-NeoX model files, computed on tensor
// library v2. Five formats share it:
//   FF_NEOX_V2_EARLY_TYPES (400)   no par_res word, tensor types in the early numbering
//   FF_NEOX_V2 (401)               no par_res word, parallel residuals
//   FF_NEOX_V2_REDPAJAMA (402)     no par_res word, sequential residuals
//   FF_NEOX_V2_UNSHUFFLED_PAR_RES, FF_NEOX_V2_UNSHUFFLED_NO_PAR_RES (403, 404)
//                                  par_res from the file, the unshuffled block layouts
// The caller sets the layout switch of tensor library v2 before loading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ggml_v2.h"
#include "qmre.h"
#include "support/file_format.h"
#include "support/gpt_vocab.h"

struct gpt_neox_v2_hparams {
    int32_t n_vocab = 50257;
    int32_t n_ctx = 4096; // preset by the caller; after loading the positions the caches hold
    int32_t n_embd = 4096;
    int32_t n_head = 32;
    int32_t n_layer = 16;
    int32_t n_rot = 32;  // the rotation pairs values n_rot / 2 apart within groups of n_rot values
    int32_t par_res = 1; // non-zero: parallel residuals; read by every evaluation
    int32_t ftype = 1;   // after loading: the file's value modulo 1000
    // Kept for the same layout as the newer GPT-NeoX records; this runner does not read them.
    float rope_freq_base = 10000.0f;
    float rope_freq_scale = 1.0f;
};

struct gpt_neox_layer_v2 {
    ggml_v2_tensor *input_layernorm_weight = nullptr;
    ggml_v2_tensor *input_layernorm_bias = nullptr;
    ggml_v2_tensor *attention_query_key_value_weight = nullptr;
    ggml_v2_tensor *attention_query_key_value_bias = nullptr;
    ggml_v2_tensor *attention_dense_weight = nullptr;
    ggml_v2_tensor *attention_dense_bias = nullptr;
    ggml_v2_tensor *post_attention_layernorm_weight = nullptr;
    ggml_v2_tensor *post_attention_layernorm_bias = nullptr;
    ggml_v2_tensor *mlp_dense_h_to_4h_weight = nullptr;
    ggml_v2_tensor *mlp_dense_h_to_4h_bias = nullptr;
    ggml_v2_tensor *mlp_dense_4h_to_h_weight = nullptr;
    ggml_v2_tensor *mlp_dense_4h_to_h_bias = nullptr;
};

struct gpt_neox_v2_model {
    gpt_neox_v2_hparams hparams;

    ggml_v2_tensor *final_layer_norm_weight = nullptr;
    ggml_v2_tensor *final_layer_norm_bias = nullptr;
    ggml_v2_tensor *embed_in_weight = nullptr;  // token embeddings
    ggml_v2_tensor *embed_out_weight = nullptr; // output matrix

    std::vector<gpt_neox_layer_v2> layers;

    // key and value cache: n_ctx positions of n_embd values per layer; keys one row per
    // position (rotated), values transposed
    ggml_v2_tensor *memory_k = nullptr;
    ggml_v2_tensor *memory_v = nullptr;

    // owns every tensor above; released by the loader (before a retry answer, after a failure
    // and at the start of a new load) and by its callers, not by the destructor
    ggml_v2_context *ctx = nullptr;
    std::map<std::string, ggml_v2_tensor *> tensors;

    gpt_neox_v2_model() = default;
    explicit gpt_neox_v2_model(const gpt_neox_v2_hparams &preset) : hparams(preset) {}
};

// Loads a middle-layout GPT-NeoX file of the given format into `model` and adds its tokens to
// `vocab`; the caches hold the shorter of the preset hparams.n_ctx and the file's context
// length. Answers LOAD_FAILED after a message, LOAD_OK, or LOAD_RETRY (with the model's
// context released) when a record's byte size does not fit its tensor: the file is of another
// version of the format.
QMRE_API int gpt_neox_v2_model_load(const std::string &fname, gpt_neox_v2_model &model, gpt_vocab &vocab,
                                    FileFormat file_format);

// As gptj_v2_eval; the residual wiring follows hparams.par_res at the time of the call.
QMRE_API bool gpt_neox_v2_eval(const gpt_neox_v2_model &model, const int n_threads, const int n_past,
                               const std::vector<int> &embd_inp, std::vector<float> &embd_w, size_t &mem_per_token);

// The feed-forward half of a block on `input`: norm, the up projection, GELU, the down
// projection; returns its output node.
QMRE_API ggml_v2_tensor *gpt_neox_ff(const gpt_neox_layer_v2 &layer, ggml_v2_context *ctx, ggml_v2_tensor *input);
