// GPT-J runner for the newest GPT-J model files (FF_GPTJ_V3), computed on the ggml
// dependency: rotary positions on the first n_rot values of each head, the attention and the
// feed-forward block reading the same normalised input in parallel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "qmre.h"
#include "support/gpt_vocab.h"

struct gptj_hparams {
    int32_t n_vocab = 50400;
    int32_t n_ctx = 2048; // preset by the caller; the positions the cache holds
    int32_t n_embd = 4096;
    int32_t n_head = 16;
    int32_t n_layer = 28;
    int32_t n_rot = 64;
    int32_t ftype = 1; // after loading: the file's value modulo 1000
    float rope_freq_base = 10000.0f; // written by the caller, never read from the file
    float rope_freq_scale = 1.0f;
};

struct gptj_layer {
    ggml_tensor *ln_1_weight = nullptr;
    ggml_tensor *ln_1_bias = nullptr;
    ggml_tensor *attn_q_proj_weight = nullptr;
    ggml_tensor *attn_k_proj_weight = nullptr;
    ggml_tensor *attn_v_proj_weight = nullptr;
    ggml_tensor *attn_out_proj_weight = nullptr;
    ggml_tensor *mlp_fc_in_weight = nullptr;
    ggml_tensor *mlp_fc_in_bias = nullptr;
    ggml_tensor *mlp_fc_out_weight = nullptr;
    ggml_tensor *mlp_fc_out_bias = nullptr;
};

struct gptj_model {
    gptj_hparams hparams;

    ggml_tensor *ln_f_weight = nullptr;
    ggml_tensor *ln_f_bias = nullptr;
    ggml_tensor *wte_weight = nullptr;
    ggml_tensor *lm_head_weight = nullptr;
    ggml_tensor *lm_head_bias = nullptr;

    std::vector<gptj_layer> layers;

    // key and value cache: n_ctx positions of n_embd values per layer, the values transposed
    ggml_tensor *memory_k = nullptr;
    ggml_tensor *memory_v = nullptr;

    // the tensor headers; the data lives in `buffers`. Released by the loader before a retry
    // answer or a new load, and by gpt_v3::release_model, not by the destructor.
    ggml_context *ctx = nullptr;
    std::map<std::string, ggml_tensor *> tensors;
    std::vector<ggml_backend_buffer_t> buffers;

    gptj_model() = default;
    explicit gptj_model(const gptj_hparams &preset) : hparams(preset) {}
};

// Loads a newest-layout GPT-J file into `model` and adds its tokens to `vocab`. The preset
// hparams.n_ctx is the context the caches are made for (the file's value when the preset is
// below 1). Answers LOAD_FAILED after a message, LOAD_OK, or LOAD_RETRY (with the model
// released) when a weight that a neighbouring version stores transposed comes with its two
// dimensions swapped. gpu_layers is reported; everything is computed on the CPU.
QMRE_API int gptj_model_load(const std::string &fname, gptj_model &model, gpt_vocab &vocab, int gpu_layers);

// Evaluates the tokens at positions n_past, n_past + 1, ...: stores their keys and values,
// leaves the last token's n_vocab logits in `embd_w` and sets mem_per_token when it is 0.
// False, after a message, when the tokens do not fit the cache, a token is outside the
// vocabulary, no model is loaded or the compute memory cannot be had. `use_scratch` is
// accepted for the callers' sake: the graph allocator reuses memory across layers anyway.
QMRE_API bool gptj_eval(const gptj_model &model, const int n_threads, const int n_past,
                        const std::vector<int> &embd_inp, std::vector<float> &embd_w, size_t &mem_per_token,
                        bool use_scratch);
