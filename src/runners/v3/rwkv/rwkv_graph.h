// The compute graphs of an RWKV context: the serial graph (one token) and the sequence
// graph (T tokens in one run), each reading the state from input views and writing the new
// state into output views, then the logits of the last token. Every graph has an estimate
// twin that walks the same steps over shapes and counts what the builder will create, so
// that the graph's context is made once, at its final size.
#pragma once

#include <cstddef>
#include <cstdint>

#include <memory>
#include <vector>

#include "ggml-alloc.h"
#include "backend/ggml_sched.h"
#include "runners/v3/rwkv/rwkv_model.h"

namespace qmre::rwkv {

// The five state parts of one block, each n_embed floats, in the order they are stored.
template <class T>
struct rwkv_layer_state_t {
    T ffn_last_x{}; // the previous token's normalised input to the channel mixing
    T att_last_x{}; // the previous token's normalised input to the time mixing
    T att_num{};    // numerator of the weighted key-value recurrence
    T att_den{};    // its denominator
    T att_max{};    // the exponent offset both are scaled by
};
using rwkv_layer_state = rwkv_layer_state_t<ggml_tensor *>;

// The fresh value of att_max: -1e30 in single precision.
constexpr float RWKV_FRESH_MAX = -1e30f;

// The element-wise maximum of the graphs, as a custom operation of the tensor library:
// dst[i] = b[i] when b[i] > a[i], else a[i], so the first operand wins ties and comparisons
// with NaN. Operands and result are contiguous F32 of one element count; each of the nth
// threads takes a contiguous share.
void rwkv_max_impl(ggml_tensor *dst, const ggml_tensor *a, const ggml_tensor *b, int ith, int nth, void *userdata);

// A graph with its context: `cgraph` computes the state and the logits, `cgraph_state` the
// same nodes up to the last state copy (the head is left out when no logits are wanted).
// The graph allocator places every intermediate tensor once, when the graph is made.
struct rwkv_graph {
    rwkv_ggml_context ctx;
    ggml_tensor *tokens = nullptr;
    ggml_cgraph *cgraph = nullptr;
    ggml_cgraph *cgraph_state = nullptr;
    ggml_gallocr_t allocr = nullptr;
    size_t pre_logits_nodes = 0;
    size_t post_logits_nodes = 0;
    // With weights on GPU devices the scheduler computes the graph instead of the CPU
    // backend, always the full graph (`sched_graph`, allocated when the graph is made).
    std::unique_ptr<qmre::ggml_bridge::graph_scheduler> sched;
    ggml_cgraph *sched_graph = nullptr;
    // the instance's placement count the graph was made for
    uint32_t placement = 0;

    rwkv_graph() = default;
    rwkv_graph(rwkv_graph &&other) noexcept;
    rwkv_graph &operator=(rwkv_graph &&other) noexcept;
    rwkv_graph(const rwkv_graph &) = delete;
    rwkv_graph &operator=(const rwkv_graph &) = delete;
    ~rwkv_graph();
};

// The tensors a graph counts at most (its context and node capacity follow from it).
constexpr size_t RWKV_MAX_GRAPH_TENSORS = size_t(1) << 20;

// Builders: the serial graph takes one token id, the sequence graph as many as `tokens`
// holds. Both always succeed in a context sized by their estimate.
bool rwkv_build_serial_graph(ggml_context *ctx, const rwkv_model &model, ggml_tensor *tokens,
                             const rwkv_layer_state *inputs, const rwkv_layer_state *outputs, ggml_tensor *logits,
                             ggml_cgraph *cgraph, ggml_cgraph *cgraph_state, size_t *pre_logits_nodes,
                             size_t *post_logits_nodes);
bool rwkv_build_sequence_graph(ggml_context *ctx, const rwkv_model &model, ggml_tensor *tokens,
                               const rwkv_layer_state *inputs, const rwkv_layer_state *outputs, ggml_tensor *logits,
                               ggml_cgraph *cgraph, ggml_cgraph *cgraph_state, size_t *pre_logits_nodes,
                               size_t *post_logits_nodes);

// Estimates: what the builders create for a model of these shapes (the token tensor is the
// caller's to count), with the work area of the given thread count.
void rwkv_future_serial_graph(rwkv_future_ctx &ctx, const rwkv_params_t<rwkv_future_tensor> &model,
                              uint32_t n_threads);
void rwkv_future_sequence_graph(rwkv_future_ctx &ctx, const rwkv_params_t<rwkv_future_tensor> &model,
                                uint64_t sequence_len);
// The work area of a graph: thread count x (an F32 or F16 row of the feed-forward width per
// token) + 64 bytes per extra thread.
rwkv_future_tensor rwkv_future_graph_work(rwkv_future_ctx &ctx, enum ggml_type ffn_key_type, uint64_t ffn_key_height,
                                          uint32_t n_threads, uint64_t sequence_len);

// The shapes of a loaded model (every block shaped as block 0).
rwkv_params_t<rwkv_future_tensor> rwkv_future_params(const rwkv_model &model);

// Makes a graph for `sequence_len` tokens (1: the serial graph) over the context's state
// views and logits: estimate, context, token tensor, build, allocation. `devices` are the
// GPU devices that hold weights (none: the CPU computes the graph alone). False, with the
// failure in the thread's error word, when it cannot be made.
bool rwkv_make_graph(rwkv_graph &graph, const rwkv_model &model, size_t sequence_len, uint32_t n_threads,
                     const rwkv_layer_state *inputs, const rwkv_layer_state *outputs, ggml_tensor *logits,
                     const std::vector<ggml_backend_dev_t> &devices = {});


// The most blocks whose serial graph fits RWKV_MAX_GRAPH_TENSORS.
uint32_t rwkv_max_layers();

} // namespace qmre::rwkv
