// The exported interface of the RWKV runtime: contexts, evaluation, size queries, error
// flags and the CPU feature text.
#include "runners/v3/rwkv/rwkv_context.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "backend/ggml_bridge.h"

using namespace qmre::rwkv;

// A check of a context's arguments: recorded in the context's own error word.
#define RWKV_CTX_ENSURE(ctx, error, condition, result, ...)                                                          \
    do {                                                                                                              \
        if (!(condition)) {                                                                                           \
            rwkv_report((ctx)->last_error, (ctx)->print_errors, (error), __LINE__, #condition, __VA_ARGS__);          \
            return result;                                                                                            \
        }                                                                                                             \
    } while (0)

namespace {

size_t state_len_of(const rwkv_model &model) {
    return (size_t)model.header.n_layer * 5 * model.header.n_embed;
}

void init_state(const rwkv_model &model, float *state) {
    const size_t n_embed = model.header.n_embed;
    for (size_t i = 0; i < model.header.n_layer; ++i) {
        float *block = state + i * 5 * n_embed;
        std::memset(block, 0, 4 * n_embed * sizeof(float));
        for (size_t j = 0; j < n_embed; ++j) block[4 * n_embed + j] = RWKV_FRESH_MAX;
    }
}

rwkv_context *rwkv_new_context_impl(std::shared_ptr<rwkv_instance> instance, uint32_t n_threads) {
    global_last_error = 0;
    const rwkv_model &model = instance->model;
    const size_t n_layer = model.header.n_layer;
    const size_t n_embed = model.header.n_embed;
    const size_t state_len = state_len_of(model);

    // The state arena: two states, the logits, and ten part views per block.
    rwkv_future_ctx future;
    future.alloc(GGML_TYPE_F32, state_len);
    future.alloc(GGML_TYPE_F32, state_len);
    future.alloc(GGML_TYPE_F32, model.header.n_vocab);
    future.objects_count += 20 * n_layer;
    future.memory_size += 7200 * n_layer;
    rwkv_ggml_context ctx(future);
    RWKV_ENSURE(RWKV_AREA_CONTEXT | RWKV_KIND_ALLOC, ctx.ctx, nullptr, "Failed to allocate model context");

    ggml_tensor *input = ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_F32, (int64_t)state_len);
    ggml_tensor *output = ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_F32, (int64_t)state_len);
    std::vector<rwkv_layer_state> inputs, outputs;
    try {
        inputs.resize(n_layer);
    } catch (const std::bad_alloc &) {
    }
    RWKV_ENSURE(RWKV_KIND_ALLOC, inputs.size() == n_layer, nullptr, "Failed to allocate input state parts");
    try {
        outputs.resize(n_layer);
    } catch (const std::bad_alloc &) {
    }
    RWKV_ENSURE(RWKV_KIND_ALLOC, outputs.size() == n_layer, nullptr, "Failed to allocate output state parts");
    const auto part = [&](ggml_tensor *state, size_t i, size_t j) {
        return ggml_view_1d(ctx.ctx, state, (int64_t)n_embed, sizeof(float) * n_embed * (5 * i + j));
    };
    for (size_t i = 0; i < n_layer; ++i) {
        for (auto *pair : {&inputs[i], &outputs[i]}) {
            ggml_tensor *state = pair == &inputs[i] ? input : output;
            *pair = rwkv_layer_state{part(state, i, 0), part(state, i, 1), part(state, i, 2), part(state, i, 3),
                                     part(state, i, 4)};
        }
    }
    ggml_tensor *logits = ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_F32, model.header.n_vocab);
    RWKV_ENSURE(RWKV_AREA_CONTEXT | RWKV_KIND_ALLOC, ctx.allocate_on_cpu(), nullptr, "Failed to allocate state buffer");

    rwkv_graph serial_graph;
    RWKV_ENSURE(0, rwkv_make_graph(serial_graph, model, 1, n_threads, inputs.data(), outputs.data(), logits), nullptr,
                nullptr);

    rwkv_context *rwkv_ctx = new (std::nothrow) rwkv_context();
    RWKV_ENSURE(RWKV_AREA_CONTEXT | RWKV_KIND_ALLOC, rwkv_ctx, nullptr, "Failed to allocate rwkv_context");
    rwkv_ctx->instance = std::move(instance);
    rwkv_ctx->ctx = std::move(ctx);
    rwkv_ctx->input_state = input;
    rwkv_ctx->input_layers = std::move(inputs);
    rwkv_ctx->output_state = output;
    rwkv_ctx->output_layers = std::move(outputs);
    rwkv_ctx->logits = logits;
    rwkv_ctx->n_threads = n_threads;
    rwkv_ctx->serial_graph = std::move(serial_graph);
    rwkv_ctx->print_errors = global_print_errors;
    return rwkv_ctx;
}

void rwkv_set_inputs(const rwkv_context *ctx, const float *state_in) {
    float *input = static_cast<float *>(ctx->input_state->data);
    if (state_in == nullptr) {
        init_state(ctx->instance->model, input);
    } else {
        std::memmove(input, state_in, rwkv_nbytes_old(ctx->input_state));
    }
}

void rwkv_get_outputs(const rwkv_context *ctx, float *state_out, float *logits_out) {
    if (state_out) std::memcpy(state_out, ctx->output_state->data, ggml_nbytes(ctx->output_state));
    if (logits_out) std::memcpy(logits_out, ctx->logits->data, ggml_nbytes(ctx->logits));
}

// Computes the graph with the call's thread count, the head only when logits are wanted.
bool rwkv_compute(const rwkv_graph &graph, uint32_t n_threads, bool want_logits) {
    ggml_cgraph *g = want_logits ? graph.cgraph : graph.cgraph_state;
    RWKV_ENSURE(RWKV_AREA_GRAPH, qmre::ggml_bridge::graph_compute(g, (int)n_threads), false,
                "Failed to compute the graph");
    return true;
}

} // namespace

extern "C" {

rwkv_context *rwkv_init_from_file(const char *file_path, uint32_t n_threads) {
    global_last_error = 0;
    std::shared_ptr<rwkv_instance> instance;
    try {
        instance = std::make_shared<rwkv_instance>();
    } catch (const std::bad_alloc &) {
    }
    RWKV_ENSURE(RWKV_AREA_CONTEXT | RWKV_KIND_ALLOC, instance, nullptr, "Failed to allocate instance");
    RWKV_ENSURE(0, rwkv_instance_from_file(file_path, *instance.get()), nullptr, nullptr);
    return rwkv_new_context_impl(std::move(instance), n_threads);
}

rwkv_context *rwkv_clone_context(rwkv_context *ctx, uint32_t n_threads) {
    rwkv_context *clone = rwkv_new_context_impl(ctx->instance, n_threads);
    if (clone) clone->print_errors = ctx->print_errors;
    return clone;
}

bool rwkv_gpu_offload_layers(rwkv_context *ctx, uint32_t n_layers) {
    printf("\nOffloading %u (or fewer) layers...", n_layers);
    fflush(stdout);
    const size_t limit = std::min<size_t>(n_layers, ctx->instance->model.header.n_layer);
    if (ctx->gpu_layers >= limit) return false;
    // Graphs are computed on the CPU device; with no GPU device to compute on, the matrices
    // stay where they are and nothing counts as offloaded.
    return false;
}

bool rwkv_eval(rwkv_context *ctx, uint32_t n_threads, uint32_t token, const float *state_in, float *state_out,
               float *logits_out) {
    ctx->last_error = 0;
    const size_t n_vocab = ctx->instance->model.header.n_vocab;
    RWKV_CTX_ENSURE(ctx, RWKV_AREA_ARGS, token < n_vocab, false, "Token (%d) is out of range (0 .. %zu)", (int)token,
                    n_vocab - 1);
    rwkv_set_inputs(ctx, state_in);
    const int32_t id = (int32_t)token;
    ggml_backend_tensor_set(ctx->serial_graph.tokens, &id, 0, sizeof(id));
    if (!rwkv_compute(ctx->serial_graph, n_threads, logits_out != nullptr)) return false;
    rwkv_get_outputs(ctx, state_out, logits_out);
    return true;
}

bool rwkv_eval_sequence(rwkv_context *ctx, uint32_t n_threads, const uint32_t *tokens, size_t sequence_len,
                        const float *state_in, float *state_out, float *logits_out) {
    ctx->last_error = 0;
    const size_t n_vocab = ctx->instance->model.header.n_vocab;
    if (tokens) {
        for (size_t i = 0; i < sequence_len; ++i) {
            RWKV_CTX_ENSURE(ctx, RWKV_AREA_ARGS, tokens[i] < n_vocab, false,
                            "Token at index %zu (%d) is out of range (0 .. %zu)", i, (int)tokens[i], n_vocab - 1);
        }
    }
    RWKV_CTX_ENSURE(ctx, RWKV_AREA_ARGS, sequence_len > 0, false, "A sequence needs at least one token");
    // One token is what the serial graph computes.
    if (sequence_len == 1) {
        return tokens ? rwkv_eval(ctx, n_threads, tokens[0], state_in, state_out, logits_out) : true;
    }

    if (sequence_len != ctx->sequence_len) {
        rwkv_graph graph;
        if (!rwkv_make_graph(graph, ctx->instance->model, sequence_len, 1, ctx->input_layers.data(),
                             ctx->output_layers.data(), ctx->logits)) {
            return false;
        }
        ctx->sequence_graph = std::move(graph);
        ctx->sequence_len = sequence_len;
    }
    if (tokens == nullptr) return true;

    rwkv_set_inputs(ctx, state_in);
    static_assert(sizeof(uint32_t) == sizeof(int32_t), "token ids are 32-bit");
    // every id is below n_vocab, which is at most INT32_MAX
    ggml_backend_tensor_set(ctx->sequence_graph.tokens, tokens, 0, sequence_len * sizeof(uint32_t));
    if (!rwkv_compute(ctx->sequence_graph, n_threads, logits_out != nullptr)) return false;
    rwkv_get_outputs(ctx, state_out, logits_out);
    return true;
}

void rwkv_init_state(const rwkv_context *ctx, float *state) { init_state(ctx->instance->model, state); }

uint32_t rwkv_get_n_vocab(const rwkv_context *ctx) { return ctx->instance->model.header.n_vocab; }
uint32_t rwkv_get_n_embed(const rwkv_context *ctx) { return ctx->instance->model.header.n_embed; }
uint32_t rwkv_get_n_layer(const rwkv_context *ctx) { return ctx->instance->model.header.n_layer; }
size_t rwkv_get_state_len(const rwkv_context *ctx) { return state_len_of(ctx->instance->model); }
size_t rwkv_get_logits_len(const rwkv_context *ctx) { return ctx->instance->model.header.n_vocab; }
uint32_t rwkv_get_state_buffer_element_count(const rwkv_context *ctx) { return (uint32_t)rwkv_get_state_len(ctx); }
uint32_t rwkv_get_logits_buffer_element_count(const rwkv_context *ctx) { return (uint32_t)rwkv_get_logits_len(ctx); }

void rwkv_set_print_errors(rwkv_context *ctx, bool print_errors) {
    (ctx ? ctx->print_errors : global_print_errors) = print_errors;
}

bool rwkv_get_print_errors(const rwkv_context *ctx) { return ctx ? ctx->print_errors : global_print_errors; }

uint32_t rwkv_get_last_error(rwkv_context *ctx) {
    uint32_t &word = ctx ? ctx->last_error : global_last_error;
    const uint32_t value = word;
    word = 0;
    return value;
}

void rwkv_free(rwkv_context *ctx) { delete ctx; }

const char *rwkv_get_system_info_string(void) {
    static std::string text;
    text.clear();
    for (const char *feature : {"AVX", "AVX2", "AVX512", "FMA", "NEON", "ARM_FMA", "F16C", "FP16_VA", "WASM_SIMD",
                                "BLAS", "SSE3", "VSX"}) {
        if (!text.empty()) text += ' ';
        text += feature;
        text += '=';
        text += qmre::ggml_bridge::cpu_has(feature) ? '1' : '0';
    }
    return text.c_str();
}

} // extern "C"
