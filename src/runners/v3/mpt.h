// MPT runner (FF_MPT_V3), computed on the ggml dependency: ALiBi attention biases, an
// optional clamp of the fused query-key-value projection, no bias vectors, and an output
// head tied to the token embeddings.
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

struct mpt_hparams {
    int32_t d_model = 0;
    int32_t max_seq_len = 0;
    int32_t n_heads = 0;
    int32_t n_layers = 0;
    int32_t n_vocab = 0;
    float alibi_bias_max = 0.0f;
    float clip_qkv = 0.0f; // 0 or less: no clamp
    int32_t ftype = 0;     // after loading: the file's value modulo 1000
    int32_t n_ctx = 0;     // not in the file: preset by the caller, then at most max_seq_len
};

struct mpt_layer {
    ggml_tensor *norm_1_weight = nullptr;
    ggml_tensor *attn_wqkv_weight = nullptr;
    ggml_tensor *attn_out_proj_weight = nullptr;
    ggml_tensor *norm_2_weight = nullptr;
    ggml_tensor *ffn_up_proj_weight = nullptr;
    ggml_tensor *ffn_down_proj_weight = nullptr;
};

struct mpt_model {
    mpt_hparams hparams;

    ggml_tensor *wte_weight = nullptr; // token embeddings, also the output matrix
    ggml_tensor *norm_f_weight = nullptr;

    std::vector<mpt_layer> layers;

    // key and value cache: n_ctx positions of d_model values per layer, the values transposed
    ggml_tensor *memory_k = nullptr;
    ggml_tensor *memory_v = nullptr;

    // the tensor headers; the data lives in `buffers` (see gptj_model)
    ggml_context *ctx = nullptr;
    std::map<std::string, ggml_tensor *> tensors;
    std::vector<ggml_backend_buffer_t> buffers;

    mpt_model() = default;
    explicit mpt_model(const mpt_hparams &preset) : hparams(preset) {}
};

// Loads an MPT file into `model` and adds its tokens to `vocab`. hparams.n_ctx becomes the
// smaller of the preset and the file's max_seq_len. False after a message.
QMRE_API bool mpt_model_load(const std::string &fname, mpt_model &model, gpt_vocab &vocab, int gpu_layers);

// As gptj_eval; with logits_all the logits of every token, n_vocab values each in order.
QMRE_API bool mpt_eval(const mpt_model &model, const int n_threads, const int n_past,
                       const std::vector<int> &embd_inp, std::vector<float> &embd_w, bool logits_all,
                       size_t &mem_per_token, bool use_scratch);
