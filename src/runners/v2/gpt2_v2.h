// GPT-2 runner for the middle generation of GPT-2 model files, computed on tensor library v2:
// FF_GPT2_V2 (201, the shuffled block layouts) and FF_GPT2_V2_UNSHUFFLED (202). The caller sets
// the layout switch of tensor library v2 before loading.
//
// Learned position embeddings, sequential residuals, and the token embeddings as output matrix
// when the file carries none of its own.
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

struct gpt2_v2_hparams {
    int32_t n_vocab = 50257;
    int32_t n_ctx = 1024; // preset by the caller; after loading the file's value (the learned positions)
    int32_t n_embd = 768;
    int32_t n_head = 12;
    int32_t n_layer = 12;
    int32_t ftype = 1; // after loading: the file's value modulo 1000
};

struct gpt2_layer_v2 {
    ggml_v2_tensor *ln_1_g = nullptr;
    ggml_v2_tensor *ln_1_b = nullptr;
    ggml_v2_tensor *ln_2_g = nullptr;
    ggml_v2_tensor *ln_2_b = nullptr;
    ggml_v2_tensor *attn_c_attn_w = nullptr;
    ggml_v2_tensor *attn_c_attn_b = nullptr;
    ggml_v2_tensor *attn_c_proj_w = nullptr;
    ggml_v2_tensor *attn_c_proj_b = nullptr;
    ggml_v2_tensor *mlp_c_fc_w = nullptr;
    ggml_v2_tensor *mlp_c_fc_b = nullptr;
    ggml_v2_tensor *mlp_c_proj_w = nullptr;
    ggml_v2_tensor *mlp_c_proj_b = nullptr;
};

struct gpt2_v2_model {
    gpt2_v2_hparams hparams;

    ggml_v2_tensor *ln_f_g = nullptr;
    ggml_v2_tensor *ln_f_b = nullptr;
    ggml_v2_tensor *wte = nullptr;     // token embeddings
    ggml_v2_tensor *wpe = nullptr;     // position embeddings, n_ctx rows
    ggml_v2_tensor *lm_head = nullptr; // output matrix (the token embeddings when the file has none)

    std::vector<gpt2_layer_v2> layers;

    // key and value cache: kv_n_ctx positions of n_embd values per layer, one row per position
    ggml_v2_tensor *memory_k = nullptr;
    ggml_v2_tensor *memory_v = nullptr;
    // positions the caches hold: the shorter of the context asked for and the learned positions
    int32_t kv_n_ctx = 0;

    // owns every tensor above; released by the loader (after a failure and at the start of a
    // new load) and by its callers, not by the destructor
    ggml_v2_context *ctx = nullptr;
    std::map<std::string, ggml_v2_tensor *> tensors;

    gpt2_v2_model() = default;
    explicit gpt2_v2_model(const gpt2_v2_hparams &preset) : hparams(preset) {}
};

// Loads a middle-layout GPT-2 file into `model` and adds its tokens to `vocab`. The preset
// hparams.n_ctx is the context asked for; hparams.n_ctx then takes the file's value and the
// caches hold the shorter of the two (kv_n_ctx). LOAD_FAILED after a message, or LOAD_OK:
// never a retry. The format and GPU layer arguments are unused.
QMRE_API int gpt2_v2_model_load(const std::string &fname, gpt2_v2_model &model, gpt_vocab &vocab,
                                FileFormat file_format, int gpu_layers);

// As gptj_v2_eval, with the positions bounded by kv_n_ctx; the format is unused.
QMRE_API bool gpt2_v2_eval(const gpt2_v2_model &model, const int n_threads, const int n_past,
                           const std::vector<int> &embd_inp, std::vector<float> &embd_w, size_t &mem_per_token,
                           FileFormat file_format);
