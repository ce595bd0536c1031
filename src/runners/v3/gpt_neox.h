// GPT-NeoX runner for the newest GPT-NeoX model files (FF_NEOX_V3_PAR_RES and
// FF_NEOX_V3_NO_PAR_RES), computed on the ggml dependency: a fused projection holding each
// head's query, key and value in turn, rotary positions on the first n_rot values of each
// head (the NeoX pairing), and a parallel or a sequential residual.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "qmre.h"
#include "support/file_format.h"
#include "support/gpt_vocab.h"

struct gpt_neox_hparams {
    int32_t n_vocab = 50257;
    int32_t n_ctx = 4096; // preset by the caller; the positions the cache holds
    int32_t n_embd = 4096;
    int32_t n_head = 32;
    int32_t n_layer = 16;
    int32_t n_rot = 32;
    int32_t par_res = 1; // non-zero: parallel residual; 0: sequential
    int32_t ftype = 1;   // after loading: the file's value modulo 1000
    float rope_freq_base = 10000.0f; // written by the caller
    float rope_freq_scale = 1.0f;
};

struct gpt_neox_layer {
    ggml_tensor *input_layernorm_weight = nullptr;
    ggml_tensor *input_layernorm_bias = nullptr;
    ggml_tensor *query_key_value_weight = nullptr;
    ggml_tensor *query_key_value_bias = nullptr;
    ggml_tensor *dense_weight = nullptr;
    ggml_tensor *dense_bias = nullptr;
    ggml_tensor *post_attention_layernorm_weight = nullptr;
    ggml_tensor *post_attention_layernorm_bias = nullptr;
    ggml_tensor *dense_h_to_4h_weight = nullptr;
    ggml_tensor *dense_h_to_4h_bias = nullptr;
    ggml_tensor *dense_4h_to_h_weight = nullptr;
    ggml_tensor *dense_4h_to_h_bias = nullptr;
};

struct gpt_neox_model {
    gpt_neox_hparams hparams;

    ggml_tensor *final_layer_norm_weight = nullptr;
    ggml_tensor *final_layer_norm_bias = nullptr;
    ggml_tensor *embed_in_weight = nullptr;
    ggml_tensor *embed_out_weight = nullptr;

    std::vector<gpt_neox_layer> layers;

    // key and value cache: n_ctx positions of n_embd values per layer, the values transposed
    ggml_tensor *memory_k = nullptr;
    ggml_tensor *memory_v = nullptr;

    // the tensor headers; the data lives in `buffers` (see gptj_model)
    ggml_context *ctx = nullptr;
    std::map<std::string, ggml_tensor *> tensors;
    std::vector<ggml_backend_buffer_t> buffers;

    gpt_neox_model() = default;
    explicit gpt_neox_model(const gpt_neox_hparams &preset) : hparams(preset) {}
};

// Loads a newest-layout GPT-NeoX file into `model` and adds its tokens to `vocab`; par_res
// comes from the file, the format is not used. The preset hparams.n_ctx is the context the
// caches are made for. Answers LOAD_FAILED after a message, LOAD_OK, or LOAD_RETRY (with the
// model released) when a record's data size disagrees with its tensor, as in an older layout.
QMRE_API int gpt_neox_model_load(const std::string &fname, gpt_neox_model &model, gpt_vocab &vocab,
                                 FileFormat file_format, int gpu_layers);

// As gptj_eval.
QMRE_API bool gpt_neox_eval(const gpt_neox_model &model, const int n_threads, const int n_past,
                            const std::vector<int> &embd_inp, std::vector<float> &embd_w, size_t &mem_per_token,
                            bool use_scratch);

// The feed-forward block of one layer: norm, up-projection, GELU, down-projection.
ggml_tensor *gpt_neox_ff(const gpt_neox_layer &layer, ggml_context *ctx0, ggml_tensor *inp);
