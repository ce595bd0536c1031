// GPT-J runner for the oldest GPT-J model files, computed on tensor library v1.
//
// Two layouts share this runner: FF_GPTJ_V1_TRANSPOSED (100), whose projection and
// feed-forward-in matrices are stored transposed and multiplied through transposed
// views, and FF_GPTJ_V1 (101), which stores them in the direct orientation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ggml_v1.h"
#include "qmre.h"
#include "support/file_format.h"
#include "support/gpt_vocab.h"

struct gptj_v1_hparams {
    int32_t n_vocab = 50400;
    int32_t n_ctx = 2048;
    int32_t n_embd = 4096;
    int32_t n_head = 16;
    int32_t n_layer = 28;
    int32_t n_rot = 64;
    int32_t f16 = 1; // weight type of the file: 0 F32, 1 F16, 2 Q4_0, 3 Q4_1
    // Kept for the same layout as the newer GPT-J records; this runner does not read them.
    float rope_freq_base = 10000.0f;
    float rope_freq_scale = 1.0f;
};

struct gptj_layer_v1 {
    // normalization
    struct ggml_v1_tensor *ln_1_weight = nullptr;
    struct ggml_v1_tensor *ln_1_bias = nullptr;

    // attention
    struct ggml_v1_tensor *attn_q_proj_weight = nullptr;
    struct ggml_v1_tensor *attn_k_proj_weight = nullptr;
    struct ggml_v1_tensor *attn_v_proj_weight = nullptr;
    struct ggml_v1_tensor *attn_out_proj_weight = nullptr;

    // feed-forward
    struct ggml_v1_tensor *mlp_fc_in_weight = nullptr;
    struct ggml_v1_tensor *mlp_fc_in_bias = nullptr;
    struct ggml_v1_tensor *mlp_fc_out_weight = nullptr;
    struct ggml_v1_tensor *mlp_fc_out_bias = nullptr;
};

struct gptj_v1_model {
    gptj_v1_hparams hparams;

    // final normalization
    struct ggml_v1_tensor *ln_f_weight = nullptr;
    struct ggml_v1_tensor *ln_f_bias = nullptr;

    struct ggml_v1_tensor *wte_weight = nullptr;     // token embeddings
    struct ggml_v1_tensor *lm_head_weight = nullptr; // output matrix
    struct ggml_v1_tensor *lm_head_bias = nullptr;

    std::vector<gptj_layer_v1> layers;

    // key and value cache: n_embd values per position, n_ctx positions per layer
    struct ggml_v1_tensor *memory_k = nullptr;
    struct ggml_v1_tensor *memory_v = nullptr;

    // owns every tensor above; not released by the destructor
    struct ggml_v1_context *ctx = nullptr;
    std::map<std::string, struct ggml_v1_tensor *> tensors;

    gptj_v1_model() = default;
    explicit gptj_v1_model(const gptj_v1_hparams &preset) : hparams(preset) {}
};

// Loads an oldest-layout GPT-J file into `model` and adds its tokens to `vocab`. Format 100
// expects the transposed feed-forward-in weight, any other value the direct one. The shorter
// of the preset hparams.n_ctx (the context asked for) and the file's context length replaces
// hparams.n_ctx and sizes the caches. Answers LOAD_FAILED after a message, LOAD_OK, or
// LOAD_RETRY (with the model's context released) when a weight is stored in the other
// orientation.
QMRE_API int legacy_gptj_model_load(const std::string &fname, gptj_v1_model &model, gpt_vocab &vocab, FileFormat file_format);

// Evaluates the tokens at positions n_past, n_past + 1, ...: writes their keys and values
// into the cache, leaves the last token's n_vocab logits in `embd_w` and sets
// mem_per_token when it is 0. False, after a message, when the tokens do not fit the cache
// (n_past + N beyond the loaded context length), a token is outside the vocabulary, no
// model is loaded, or the evaluation buffer or graph cannot be made.
QMRE_API bool legacy_gptj_eval(const gptj_v1_model &model, const int n_threads, const int n_past,
                      const std::vector<int> &embd_inp, std::vector<float> &embd_w, size_t &mem_per_token,
                      FileFormat file_format);
