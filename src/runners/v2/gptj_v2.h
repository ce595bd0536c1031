// GPT-J runner for the middle generation of GPT-J model files, computed on tensor library v2:
// FF_GPTJ_V2 (102, the shuffled block layouts) and FF_GPTJ_V2_UNSHUFFLED (103). The caller sets
// the layout switch of tensor library v2 before loading; this runner never touches it.
//
// The rotary embedding turns every adjacent pair of a head's values (n_rot sets only its
// frequencies); the attention and the feed-forward block read the same normalised input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ggml_v2.h"
#include "qmre.h"
#include "support/gpt_vocab.h"

struct gptj_v2_hparams {
    int32_t n_vocab = 50400;
    int32_t n_ctx = 2048; // preset by the caller; after loading the positions the caches hold
    int32_t n_embd = 4096;
    int32_t n_head = 16;
    int32_t n_layer = 28;
    int32_t n_rot = 64;
    int32_t ftype = 1; // after loading: the file's value modulo 1000
    // Kept for the same layout as the newer GPT-J records; this runner does not read them.
    float rope_freq_base = 10000.0f;
    float rope_freq_scale = 1.0f;
};

struct gptj_layer_v2 {
    ggml_v2_tensor *ln_1_weight = nullptr;
    ggml_v2_tensor *ln_1_bias = nullptr;
    ggml_v2_tensor *attn_q_proj_weight = nullptr;
    ggml_v2_tensor *attn_k_proj_weight = nullptr;
    ggml_v2_tensor *attn_v_proj_weight = nullptr;
    ggml_v2_tensor *attn_out_proj_weight = nullptr;
    ggml_v2_tensor *mlp_fc_in_weight = nullptr;
    ggml_v2_tensor *mlp_fc_in_bias = nullptr;
    ggml_v2_tensor *mlp_fc_out_weight = nullptr;
    ggml_v2_tensor *mlp_fc_out_bias = nullptr;
};

struct gptj_v2_model {
    gptj_v2_hparams hparams;

    ggml_v2_tensor *ln_f_weight = nullptr;
    ggml_v2_tensor *ln_f_bias = nullptr;
    ggml_v2_tensor *wte_weight = nullptr;     // token embeddings, one row per token
    ggml_v2_tensor *lm_head_weight = nullptr; // output matrix
    ggml_v2_tensor *lm_head_bias = nullptr;

    std::vector<gptj_layer_v2> layers;

    // key and value cache: n_ctx positions of n_embd values per layer; keys one row per
    // position (rotated), values transposed (one row of n_ctx positions per channel)
    ggml_v2_tensor *memory_k = nullptr;
    ggml_v2_tensor *memory_v = nullptr;

    // owns every tensor above; released by the loader (before a retry answer, after a failure
    // and at the start of a new load) and by its callers, not by the destructor
    ggml_v2_context *ctx = nullptr;
    std::map<std::string, ggml_v2_tensor *> tensors;

    gptj_v2_model() = default;
    explicit gptj_v2_model(const gptj_v2_hparams &preset) : hparams(preset) {}
};

// Loads a middle-layout GPT-J file into `model` and adds its tokens to `vocab`. The caches
// hold the shorter of the preset hparams.n_ctx (the context asked for) and the file's context
// length, which becomes hparams.n_ctx. Answers LOAD_FAILED after a message, LOAD_OK, or
// LOAD_RETRY (with the model's context released) when a weight that another version stores
// transposed comes with its two dimensions swapped. The last argument (GPU layers) is unused.
QMRE_API int gptj_v2_model_load(const std::string &fname, gptj_v2_model &model, gpt_vocab &vocab, int gpu_layers);

// Evaluates the tokens at positions n_past, n_past + 1, ...: stores their keys and values,
// resizes `embd_w` to n_vocab and fills it with the last token's logits, and sets
// mem_per_token when it is 0. False, after a message, when the tokens do not fit the caches, a
// token is outside the vocabulary, no model is loaded, the hyper-parameters cannot be computed
// or the evaluation buffer cannot grow.
QMRE_API bool gptj_v2_eval(const gptj_v2_model &model, const int n_threads, const int n_past,
                           const std::vector<int> &embd_inp, std::vector<float> &embd_w, size_t &mem_per_token);
