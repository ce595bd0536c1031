// GPT-2 runner for the newest GPT-2 model files (FF_GPT2_V3), computed on the ggml
// dependency: learned positions, a fused query-key-value projection, the feed-forward block
// after the attention's residual.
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

struct gpt2_hparams {
    int32_t n_vocab = 50257;
    int32_t n_ctx = 1024; // after loading: the file's value, the number of learned positions
    int32_t n_embd = 768;
    int32_t n_head = 12;
    int32_t n_layer = 12;
    int32_t ftype = 1; // after loading: the file's value modulo 1000
};

struct gpt2_layer {
    ggml_tensor *ln_1_g = nullptr;
    ggml_tensor *ln_1_b = nullptr;
    ggml_tensor *ln_2_g = nullptr;
    ggml_tensor *ln_2_b = nullptr;
    ggml_tensor *attn_c_attn_w = nullptr;
    ggml_tensor *attn_c_attn_b = nullptr;
    ggml_tensor *attn_c_proj_w = nullptr;
    ggml_tensor *attn_c_proj_b = nullptr;
    ggml_tensor *mlp_c_fc_w = nullptr;
    ggml_tensor *mlp_c_fc_b = nullptr;
    ggml_tensor *mlp_c_proj_w = nullptr;
    ggml_tensor *mlp_c_proj_b = nullptr;
};

struct gpt2_model {
    gpt2_hparams hparams;

    ggml_tensor *ln_f_g = nullptr;
    ggml_tensor *ln_f_b = nullptr;
    ggml_tensor *wte = nullptr;     // token embeddings
    ggml_tensor *wpe = nullptr;     // position embeddings, n_ctx rows
    ggml_tensor *lm_head = nullptr; // output matrix; the embeddings when the file has none

    std::vector<gpt2_layer> layers;

    // key and value cache: kv_n_ctx positions of n_embd values per layer, the values
    // transposed; kv_n_ctx is the smaller of the learned positions and the caller's preset
    ggml_tensor *memory_k = nullptr;
    ggml_tensor *memory_v = nullptr;
    int32_t kv_n_ctx = 0;

    // the tensor headers; the data lives in `buffers` (see gptj_model)
    ggml_context *ctx = nullptr;
    std::map<std::string, ggml_tensor *> tensors;
    std::vector<ggml_backend_buffer_t> buffers;

    gpt2_model() = default;
    explicit gpt2_model(const gpt2_hparams &preset) : hparams(preset) {}
};

// Loads a newest-layout GPT-2 file into `model` and adds its tokens to `vocab`, with
// "<|system|>", "<|user|>", "<|assistant|>" and "<|end|>" as special tokens where the
// vocabulary holds them; the format is not used. hparams.n_ctx becomes the file's value; the
// preset limits the caches. False after a message.
QMRE_API bool gpt2_model_load(const std::string &fname, gpt2_model &model, gpt_vocab &vocab, FileFormat file_format,
                              int gpu_layers);

// As gptj_eval; positions at or beyond the file's context (or the caches) are refused.
QMRE_API bool gpt2_eval(const gpt2_model &model, const int n_threads, const int n_past,
                        const std::vector<int> &embd_inp, std::vector<float> &embd_w, size_t &mem_per_token,
                        bool use_scratch);
