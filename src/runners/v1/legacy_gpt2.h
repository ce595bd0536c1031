// GPT-2 runner for the oldest GPT-2 model files (FF_GPT2_V1), computed on tensor library
// v1. Every weight matrix of these files is F16 and every vector F32; the attention and
// first feed-forward matrices are stored transposed and multiplied through transposed
// views; the token embeddings double as the output matrix.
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

struct gpt2_v1_hparams {
    int32_t n_vocab = 50257;
    int32_t n_ctx = 1024;
    int32_t n_embd = 768;
    int32_t n_head = 12;
    int32_t n_layer = 12;
    int32_t f16 = 1; // read and printed only
};

struct gpt2_v1_layer {
    // normalization
    struct ggml_v1_tensor *ln_1_g = nullptr;
    struct ggml_v1_tensor *ln_1_b = nullptr;

    struct ggml_v1_tensor *ln_2_g = nullptr;
    struct ggml_v1_tensor *ln_2_b = nullptr;

    // attention
    struct ggml_v1_tensor *attn_c_attn_w = nullptr;
    struct ggml_v1_tensor *attn_c_attn_b = nullptr;

    struct ggml_v1_tensor *attn_c_proj_w = nullptr;
    struct ggml_v1_tensor *attn_c_proj_b = nullptr;

    // feed-forward
    struct ggml_v1_tensor *mlp_c_fc_w = nullptr;
    struct ggml_v1_tensor *mlp_c_fc_b = nullptr;

    struct ggml_v1_tensor *mlp_c_proj_w = nullptr;
    struct ggml_v1_tensor *mlp_c_proj_b = nullptr;
};

struct gpt2_v1_model {
    gpt2_v1_hparams hparams;

    // final normalization
    struct ggml_v1_tensor *ln_f_g = nullptr;
    struct ggml_v1_tensor *ln_f_b = nullptr;

    struct ggml_v1_tensor *wte = nullptr; // token embeddings, also the output matrix
    struct ggml_v1_tensor *wpe = nullptr; // position embeddings, the file's n_ctx rows

    std::vector<gpt2_v1_layer> layers;

    // key and value cache, sized for the shorter of the preset and the file's context length
    struct ggml_v1_tensor *memory_k = nullptr;
    struct ggml_v1_tensor *memory_v = nullptr;

    // owns every tensor above; not released by the destructor
    struct ggml_v1_context *ctx = nullptr;
    std::map<std::string, struct ggml_v1_tensor *> tensors;

    gpt2_v1_model() = default;
    explicit gpt2_v1_model(const gpt2_v1_hparams &preset) : hparams(preset) {}
};

// Loads an oldest-layout GPT-2 file into `model` and adds its tokens to `vocab`; the format
// is not used. The shorter of the preset hparams.n_ctx (the context asked for) and the file's
// context length replaces hparams.n_ctx. Answers LOAD_FAILED after a
// message, LOAD_OK, or LOAD_RETRY (with the model's context released) when a weight is
// stored in the other orientation.
QMRE_API int legacy_gpt2_model_load(const std::string &fname, gpt2_v1_model &model, gpt_vocab &vocab, FileFormat file_format);

// Evaluates the tokens at positions n_past, n_past + 1, ... (absolute positions into the
// position embeddings), leaves the last token's logits in `embd_w` and sets mem_per_token
// when it is 0; the format is not used. False, after a message, when the tokens do not fit
// the loaded context length, a token is outside the vocabulary, no model is loaded, or the
// evaluation buffer or graph cannot be made.
QMRE_API bool legacy_gpt2_eval(const gpt2_v1_model &model, const int n_threads, const int n_past,
                      const std::vector<int> &embd_inp, std::vector<float> &embd_w, size_t &mem_per_token,
                      FileFormat file_format);
