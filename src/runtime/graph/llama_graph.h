// Building the compute graph of one batch: the build context every architecture builder
// reads, the tensor callback (names, graph inputs, offload decisions) and the shared
// blocks the builders compose their graphs of.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ggml.h"
#include "runtime/llama.h"
#include "runtime/graph/llama_context.h"
#include "runtime/model/llama_names.h"

enum llm_norm_kind {
    LLM_NORM_KIND_LAYER,
    LLM_NORM_KIND_RMS,
};

enum llm_ffn_activation : int32_t {
    LLM_FFN_ACT_SILU = 0,
    LLM_FFN_ACT_GELU = 1,
    LLM_FFN_ACT_RELU = 2,
    LLM_FFN_ACT_RELU_SQR = 3,
};

enum llm_ffn_gating : int32_t {
    LLM_FFN_GATE_SEQUENTIAL = 0,
    LLM_FFN_GATE_PARALLEL = 1,
};

enum llm_rope_kind : int32_t {
    LLM_ROPE_KIND_NORMAL = 0,
    LLM_ROPE_KIND_NEOX = 1,
};

// The graph inputs, filled from the batch and the cache once the graph is allocated.
enum llm_graph_input : int {
    LLM_INPUT_TOKENS,
    LLM_INPUT_EMBD,
    LLM_INPUT_POS,
    LLM_INPUT_KQ_MASK,
    LLM_INPUT_K_SHIFT,
    LLM_INPUT_OUT_IDS,
    LLM_INPUT_COUNT,
};

// What one graph build produced besides the graph: its inputs, still to be filled.
struct llm_graph_inputs {
    ggml_tensor *tensor[LLM_INPUT_COUNT] = {};
    // The mask carries ALiBi distances (position of the cell minus position of the token)
    // where attention is allowed instead of 0.
    bool alibi_mask = false;
    int32_t n_non_view = 0; // non-view tensors with an operation that passed the callback
    // The batch rows that reach the output projection, ascending: row r of the graph's
    // results belongs to token out_ids[r].
    std::vector<int32_t> out_ids;
};

// True when the model's attention adds ALiBi distances through the mask.
bool llm_uses_alibi_mask(const llama_model &model);

// True when a context's attention runs fused (values kept like the keys): a 16-bit cache,
// and ALiBi distances that a 16-bit mask holds exactly.
bool llm_uses_fused_attention(const llama_model &model, ggml_type cache_type, uint32_t n_ctx);

// The callable every builder passes its tensors through: (tensor, bare name, layer index).
using llm_build_cb = std::function<void(ggml_tensor *cur, const char *name, int il)>;

// The placement rule of an offload function: true when the tensor is to be computed on a
// GPU device. n_gpu_layers is the model's, il the tensor's layer index (-1 outside).
bool llm_offload_to_gpu(llm_offload_func_e func, int n_gpu_layers, int n_layer, int il, bool keeps_embedding);

// A hook that sees every offload decision (tests record them). No GPU device takes a
// tensor here, so a decision for the GPU changes nothing else.
using llm_offload_hook = void (*)(const ggml_tensor *cur, const char *name, int il, llm_offload_func_e func,
                                  bool to_gpu, void *user_data);
void llm_set_offload_hook(llm_offload_hook hook, void *user_data);

// The offload function that leaves a tensor where it is.
void llama_nop(ggml_tensor *tensor);

struct llm_build_context {
    const llama_model &model;
    const llama_hparams &hparams;
    const llama_context_settings &settings;
    const llama_batch &batch;
    const llama_kv_cache &kv_self;

    const int64_t n_embd;
    const int64_t n_layer;
    const int64_t n_ctx;
    const int64_t n_head;
    const int64_t n_head_kv;
    const int64_t n_embd_head;
    const int64_t n_embd_gqa;

    const float rope_freq_base;
    const float rope_freq_scale;
    const float yarn_ext_factor;
    const float yarn_attn_factor;
    const float yarn_beta_fast;
    const float yarn_beta_slow;
    const float f_norm_eps;
    const float f_norm_rms_eps;

    const int32_t n_tokens;
    const int32_t n_outputs; // rows that reach the output projection
    const int32_t n_kv;
    const int32_t kv_head;
    const int32_t yarn_orig_ctx;

    const bool do_k_shift;

    const llm_build_cb &cb;

    llama_host_buffer &compute_meta_buf;

    ggml_context *ctx = nullptr;

    llm_build_context(llama_context &lctx, const llama_batch &batch, const llm_build_cb &cb, bool measuring,
                      int32_t n_outputs);

    void init();
    void free();

    ggml_cgraph *build_llama();
    ggml_cgraph *build_baichuan();
    ggml_cgraph *build_falcon();
    ggml_cgraph *build_starcoder();
    ggml_cgraph *build_persimmon();
    ggml_cgraph *build_refact();
    ggml_cgraph *build_bloom();
    ggml_cgraph *build_mpt();
    ggml_cgraph *build_stablelm();

    // Helpers of the builders.
    ggml_tensor *rope(ggml_tensor *x, ggml_tensor *pos, int n_dims, int mode);
};

// --- shared blocks

ggml_tensor *llm_build_input_embedding(ggml_context *ctx, int64_t n_embd, int32_t n_tokens, const llama_token *tokens,
                                       ggml_tensor *token_embd, const llm_build_cb &cb);

ggml_tensor *llm_build_layer_norm(ggml_context *ctx, ggml_tensor *cur, const llama_hparams &hparams,
                                  ggml_tensor *weight, ggml_tensor *bias, llm_norm_kind kind, const llm_build_cb &cb,
                                  int il);

ggml_tensor *llm_build_feed_forward(ggml_context *ctx, ggml_tensor *cur, ggml_tensor *up, ggml_tensor *up_bias,
                                    ggml_tensor *gate, ggml_tensor *down, ggml_tensor *down_bias,
                                    llm_ffn_activation act, llm_ffn_gating gating, const llm_build_cb &cb, int il);

void llm_build_kv_cache_store(ggml_context *ctx, const llama_hparams &hparams, const llama_kv_cache &kv,
                              ggml_cgraph *graph, ggml_tensor *k_cur, ggml_tensor *v_cur, int64_t n_ctx,
                              int32_t n_tokens, int32_t kv_head, const llm_build_cb &cb, int il);

// kq_scale is the scale of the products of queries and keys; ALiBi is applied (through
// the mask, which then holds the position distances) only when max_alibi_bias > 0.
ggml_tensor *llm_build_attention(ggml_context *ctx, const llama_hparams &hparams, const llama_kv_cache &kv,
                                 ggml_tensor *wo, ggml_tensor *wo_bias, ggml_tensor *q_cur, float kq_scale,
                                 ggml_tensor *kq_mask, int64_t n_ctx, int32_t n_tokens, int32_t n_kv,
                                 float max_alibi_bias, const llm_build_cb &cb, int il);

void llm_build_rope_shift(ggml_context *ctx, const llama_hparams &hparams, const llama_context_settings &settings,
                          const llama_kv_cache &kv, ggml_cgraph *graph, llm_rope_kind kind, int64_t n_ctx,
                          int64_t n_rot, float rope_freq_base, float rope_freq_scale, const llm_build_cb &cb);

// Builds the graph of a batch for the context. While the context is measuring, the
// worst case is built (every cell attended, the batch at the end of the cache, the K
// shift included) and no input is filled. `inputs` receives the graph inputs.
ggml_cgraph *llama_build_graph(llama_context &lctx, const llama_batch &batch, llm_graph_inputs &inputs);

// The cells a graph attends to: the cache's attended extent, for a single-token batch
// rounded up to a multiple of 32 (at most n_ctx) so that consecutive decode steps can share
// one graph. The cells past the extent are unused, so the mask keeps them out.
int32_t llm_graph_n_kv(const llama_context &lctx, int32_t n_tokens);

// An allocated single-token graph kept for the next single-token batch of its context. Such
// a batch differs from the last only in its inputs and in the cell its key and value go to,
// as long as the graph attends to as many cells and no shift is pending: then the graph is
// taken as it is, its inputs filled anew, and the stores into the cache moved to the cell.
struct llm_decode_graph {
    ggml_cgraph *graph = nullptr; // in the context's compute_meta_buf, placed by its allocator
    llm_graph_inputs inputs;
    int32_t n_kv = 0;
    bool embd_input = false;
    int n_gpu_layers = 0;

    // Every tensor of the graph whose place in the cache follows the cell: the view each
    // store writes through and the copy into it.
    struct store {
        ggml_tensor *tensor;
        size_t offs_at_0; // view offset for cell 0
        size_t cell_bytes;
    };
    std::vector<store> stores;
};

// Keeps the allocated graph of the batch for the next batch when it is a single-token one
// (no pending shift); does nothing otherwise.
void llm_keep_decode_graph(llama_context &lctx, const llama_batch &batch, ggml_cgraph *graph,
                           const llm_graph_inputs &inputs);

// The kept graph when the batch can take it, its stores moved to the batch's cell; null
// otherwise.
ggml_cgraph *llm_reuse_decode_graph(llama_context &lctx, const llama_batch &batch, llm_graph_inputs &inputs);

// Fills the inputs of an allocated graph from the batch and the cache.
void llama_fill_graph_inputs(const llama_context &lctx, const llama_batch &batch, const llm_graph_inputs &inputs);

// Room for tensor headers in a context's compute_meta_buf.
constexpr int LLAMA_MAX_GRAPH_TENSORS = 8192;
