// The exported interface of the RWKV runtime: contexts, evaluation, size queries, error
// flags and the CPU feature text.
#include "runners/v3/rwkv/rwkv_context.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "backend/ggml_bridge.h"
#include "backend/ggml_sched.h"
#include "backend/ggml_sched.h"

#include <sys/stat.h>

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

// The cast comes first so that the whole product is computed in size_t: 24 layers of width 1024
// give 24 * 5 * 1024 = 122880 floats.
size_t state_len_of(const rwkv_model &model) {
    return (size_t)model.header.n_layer * 5 * model.header.n_embed;
}

// Each block has five parts of n_embed floats; the first four start at zero and the fifth at
// RWKV_FRESH_MAX. With n_embed 4, floats 0 to 15 of a block are zero and 16 to 19 hold the
// constant. The part views made in rwkv_new_context_impl use the same layout.
void init_state(const rwkv_model &model, float *state) {
    const size_t n_embed = model.header.n_embed;
    for (size_t i = 0; i < model.header.n_layer; ++i) {
        float *block = state + i * 5 * n_embed;
        std::memset(block, 0, 4 * n_embed * sizeof(float));
        for (size_t j = 0; j < n_embed; ++j) block[4 * n_embed + j] = RWKV_FRESH_MAX;
    }
}

// Builds a context around a shared instance: state tensors, part views, logits and the one-token
// graph. No context exists yet to hold an error, so the global word is cleared and used, and null
// is returned on failure.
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
    // A ggml context has a fixed capacity, so the views made in the loop below must be counted
    // before it is created. Whoever adds tensors per block has to raise these reserves as well.
    future.objects_count += 20 * n_layer;
    future.memory_size += 7200 * n_layer;
    rwkv_ggml_context ctx(future);
    RWKV_ENSURE(RWKV_AREA_CONTEXT | RWKV_KIND_ALLOC, ctx.ctx, nullptr, "Failed to allocate model context");

    ggml_tensor *input = ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_F32, (int64_t)state_len);
    ggml_tensor *output = ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_F32, (int64_t)state_len);
    std::vector<rwkv_layer_state> inputs, outputs;
    // The handler is empty because the size test after it turns a failed allocation into a
    // reported error instead of an exception crossing the C interface.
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
    // Part j of block i is a view at (5 * i + j) * n_embed floats: block 2, part 3 with n_embed
    // 1024 starts at float 13312, byte 53248. Graphs built on the views therefore read and write
    // the flat state directly.
    const auto part = [&](ggml_tensor *state, size_t i, size_t j) {
        return ggml_view_1d(ctx.ctx, state, (int64_t)n_embed, sizeof(float) * n_embed * (5 * i + j));
    };
    for (size_t i = 0; i < n_layer; ++i) {
        // Input and output views are made by the same code, so both states keep one layout; the
        // address comparison picks the tensor they belong to.
        for (auto *pair : {&inputs[i], &outputs[i]}) {
            ggml_tensor *state = pair == &inputs[i] ? input : output;
            *pair = rwkv_layer_state{part(state, i, 0), part(state, i, 1), part(state, i, 2), part(state, i, 3),
                                     part(state, i, 4)};
        }
    }
    ggml_tensor *logits = ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_F32, model.header.n_vocab);
    // Done after the last tensor of this arena is created. The memory is on the CPU because
    // rwkv_set_inputs and rwkv_get_outputs access the data pointers directly.
    RWKV_ENSURE(RWKV_AREA_CONTEXT | RWKV_KIND_ALLOC, ctx.allocate_on_cpu(), nullptr, "Failed to allocate state buffer");

    rwkv_graph serial_graph;
    // The zero error and null text add nothing of their own here; the call is expected to have
    // told its own failure.
    RWKV_ENSURE(0,
                rwkv_make_graph(serial_graph, model, 1, n_threads, inputs.data(), outputs.data(), logits,
                                qmre::ggml_bridge::devices_of(instance->device.buffers)),
                nullptr, nullptr);
    // Records which arrangement of the weights the graph was built for; rwkv_refresh_serial_graph
    // compares this number later.
    serial_graph.placement = instance->placement;

    // Until the moves below, local objects own everything, so each early return above releases
    // what was built so far.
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
    // The flag is copied once at creation; changing the global flag later does not affect this
    // context.
    rwkv_ctx->print_errors = global_print_errors;
    return rwkv_ctx;
}

// Fills the context's input state, either with the fresh state or with the caller's. It has to run
// before every computation, since nothing here carries the previous output state over to the
// input.
void rwkv_set_inputs(const rwkv_context *ctx, const float *state_in) {
    float *input = static_cast<float *>(ctx->input_state->data);
    if (state_in == nullptr) {
        init_state(ctx->instance->model, input);
    } else {
        // memmove allows the caller's state to overlap the context's own input buffer.
        std::memmove(input, state_in, rwkv_nbytes_old(ctx->input_state));
    }
}

// Copies results out after a successful computation; a null destination is skipped. Without
// logits_out the logits tensor may still hold values of an earlier call, so it is not to be read
// then.
void rwkv_get_outputs(const rwkv_context *ctx, float *state_out, float *logits_out) {
    if (state_out) std::memcpy(state_out, ctx->output_state->data, ggml_nbytes(ctx->output_state));
    if (logits_out) std::memcpy(logits_out, ctx->logits->data, ggml_nbytes(ctx->logits));
}

// Computes the graph with the call's thread count, the head only when logits are wanted.
bool rwkv_compute(const rwkv_graph &graph, uint32_t n_threads, bool want_logits) {
    // A scheduled graph is computed as it stands, whatever want_logits says. Otherwise
    // cgraph_state is chosen when no logits are wanted, which leaves out the head.
    const bool ok = graph.sched ? graph.sched->compute(graph.sched_graph, (int)n_threads)
                                : qmre::ggml_bridge::graph_compute(want_logits ? graph.cgraph : graph.cgraph_state,
                                                                   (int)n_threads);
    RWKV_ENSURE(RWKV_AREA_GRAPH, ok, false, "Failed to compute the graph");
    return true;
}

// The serial graph again when the weights moved since it was made (an offload through this
// context or through another one on the same instance).
bool rwkv_refresh_serial_graph(rwkv_context *ctx) {
    rwkv_instance &instance = *ctx->instance;
    // Equal numbers mean that no offload has happened since the graph was built, so the usual call
    // costs one comparison.
    if (ctx->serial_graph.placement == instance.placement) return true;
    // Built in a local first: if this fails, the context keeps its old graph with the old number,
    // and the next evaluation tries again.
    rwkv_graph graph;
    if (!rwkv_make_graph(graph, instance.model, 1, ctx->n_threads, ctx->input_layers.data(),
                         ctx->output_layers.data(), ctx->logits,
                         qmre::ggml_bridge::devices_of(instance.device.buffers))) {
        return false;
    }
    graph.placement = instance.placement;
    ctx->serial_graph = std::move(graph);
    return true;
}

// Moves one matrix into device memory at `addr` of `buffer`: its data read back from host
// memory, or from the model file where a repacking buffer holds it.
bool rwkv_move_matrix(rwkv_instance &instance, FILE *file, ggml_tensor *t, ggml_backend_buffer_t buffer, void *addr,
                      std::vector<uint8_t> &staging) {
    const size_t nbytes = ggml_nbytes(t);
    // The caller passes the same vector for each matrix, so its memory is reused once it has grown
    // to the largest one.
    staging.resize(nbytes);
    // Only a plain host buffer holds the bytes in the tensor's standard layout. Repacked data is
    // arranged differently and would be wrong after a raw copy to the device.
    if (t->buffer && ggml_backend_buffer_is_host(t->buffer) && !qmre::ggml_bridge::is_extra_buffer(t->buffer)) {
        ggml_backend_tensor_get(t, staging.data(), 0, nbytes);
    } else {
        const auto it = instance.sources.find(t);
        // Each condition guards the next: the source must be known, its size must equal the
        // tensor's, the file must be open and the seek must succeed before bytes are read.
        const bool read = it != instance.sources.end() && it->second.size == nbytes && file &&
                          fseeko(file, (off_t)it->second.offset, SEEK_SET) == 0 &&
                          rwkv_fread_data(file, nbytes, staging.data());
        RWKV_ENSURE(RWKV_AREA_MODEL_PARAMS | RWKV_KIND_READ, read, false, "Failed to read model params of %s",
                    ggml_get_name(t));
    }
    // Saved so that a failed placement can be undone and the tensor stays usable.
    void *const old_data = t->data;
    ggml_backend_buffer_t const old_buffer = t->buffer;
    void *const old_extra = t->extra;
    // ggml_backend_tensor_alloc accepts only a tensor without data and buffer, so the old
    // placement is cleared first.
    t->data = nullptr;
    t->buffer = nullptr;
    t->extra = nullptr;
    const bool placed = ggml_backend_tensor_alloc(buffer, t, addr) == GGML_STATUS_SUCCESS;
    if (!placed) {
        // the matrix stays where it was
        t->data = old_data;
        t->buffer = old_buffer;
        t->extra = old_extra;
    }
    RWKV_ENSURE(RWKV_AREA_CONTEXT | RWKV_KIND_ALLOC, placed, false, "Failed to place %s on the GPU", ggml_get_name(t));
    // The upload comes after the placement, when t no longer points at its old data; that is why
    // the bytes had to be staged beforehand.
    ggml_backend_tensor_set(t, staging.data(), 0, nbytes);
    return true;
}

} // namespace

extern "C" {

// Loads the model into a new instance and hands it to the first context. If loading fails, the
// shared pointer releases the instance on return.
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

// The clone shares the instance, so the weights are not duplicated; only state, logits and graphs
// are its own. Its error printing follows the source context, not the global flag that the
// constructor function copied.
rwkv_context *rwkv_clone_context(rwkv_context *ctx, uint32_t n_threads) {
    rwkv_context *clone = rwkv_new_context_impl(ctx->instance, n_threads);
    if (clone) clone->print_errors = ctx->print_errors;
    return clone;
}

// n_layers is a total, not an addition: with 10 blocks already counted, a request for 12 handles
// blocks 10 and 11. False can mean that there was nothing to do, that no GPU exists, or that a
// step failed.
bool rwkv_gpu_offload_layers(rwkv_context *ctx, uint32_t n_layers) {
    printf("\nOffloading %u (or fewer) layers...", n_layers);
    fflush(stdout);
    // A request above the block count is cut to it: 40 on a model of 32 blocks becomes 32.
    const size_t limit = std::min<size_t>(n_layers, ctx->instance->model.header.n_layer);
    if (ctx->gpu_layers >= limit) return false;
    rwkv_instance &instance = *ctx->instance;
    // without a GPU device nothing can be offloaded
    const std::vector<ggml_backend_dev_t> gpus = qmre::ggml_bridge::gpu_devices();
    if (gpus.empty()) return false;
    // All offloaded matrices go to the first GPU device in the list.
    ggml_backend_buffer_type_t buft = ggml_backend_dev_buffer_type(gpus.front());

    // the matrices of the blocks, but those a context on the same instance moved already
    std::vector<ggml_tensor *> moved;
    for (size_t i = ctx->gpu_layers; i < limit; ++i) {
        const rwkv_layer &l = instance.model.layers[i];
        for (ggml_tensor *t : {l.att_key, l.att_value, l.att_receptance, l.att_output, l.ffn_key, l.ffn_value,
                               l.ffn_receptance}) {
            if (!qmre::ggml_bridge::is_device_buffer(t->buffer)) moved.push_back(t);
        }
    }
    if (!moved.empty()) {
        const size_t align = ggml_backend_buft_get_alignment(buft);
        std::vector<size_t> offsets;
        size_t total = 0;
        for (ggml_tensor *t : moved) {
            // Rounds up to the device's alignment: a total of 100 with alignment 64 becomes (100 +
            // 63) / 64 * 64 = 128.
            total = (total + align - 1) / align * align;
            offsets.push_back(total);
            // The device type is asked for the size because it may need more room than the
            // tensor's own bytes.
            total += ggml_backend_buft_get_alloc_size(buft, t);
        }
        std::string error;
        ggml_backend_buffer_t buffer = qmre::ggml_bridge::alloc_buffer(buft, total, &error);
        RWKV_ENSURE(RWKV_AREA_CONTEXT | RWKV_KIND_ALLOC, buffer, false, "Failed to offload layers: %s", error.c_str());
        ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        // The instance takes the buffer before any matrix moves into it. From now on the list is
        // not empty, which also makes rwkv_eval_sequence go token by token for every context on
        // this instance.
        instance.device.buffers.push_back(buffer);
        // Raised before the moves, so even if one fails halfway, graphs built for the old
        // placement count as stale and are rebuilt before their next use.
        instance.placement++;

        rwkv_file file(nullptr);
        bool from_file = false;
        for (ggml_tensor *t : moved) {
            // The file is opened only if some matrix cannot be read from plain host memory; this
            // is the reverse of the test in rwkv_move_matrix and must stay in step with it.
            from_file = from_file || !t->buffer || !ggml_backend_buffer_is_host(t->buffer) ||
                        qmre::ggml_bridge::is_extra_buffer(t->buffer);
        }
        if (from_file) {
            // the file as it was read
            file.file = fopen(instance.path.c_str(), "rb");
            struct stat st;
            // The stored offsets fit only the file that was loaded, so a file whose size has
            // changed is refused.
            const bool same = file.file && fstat(fileno(file.file), &st) == 0 && (int64_t)st.st_size == instance.file_size;
            RWKV_ENSURE(RWKV_AREA_FILE | RWKV_KIND_OPEN, same, false, "Failed to open file %s as it was loaded",
                        instance.path.c_str());
        }
        std::vector<uint8_t> staging;
        char *base = (char *)ggml_backend_buffer_get_base(buffer);
        for (size_t k = 0; k < moved.size(); ++k) {
            // After a failure the matrices already moved stay on the device and gpu_layers is not
            // advanced. A later call then covers the same blocks and skips those by the device
            // buffer test above.
            if (!rwkv_move_matrix(instance, file.file, moved[k], buffer, base + offsets[k], staging)) return false;
        }
    }
    // Also reached when nothing was left to move because another context on the instance had done
    // it; this context then just catches up.
    ctx->gpu_layers = limit;
    // this context's graphs follow the weights now; the sequence graph is made at its next run
    if (!rwkv_refresh_serial_graph(ctx)) return false;
    ctx->sequence_graph = rwkv_graph();
    // Zero matches no length that gets as far as the sequence graph, so the emptied graph cannot
    // be taken for a prepared one.
    ctx->sequence_len = 0;
    return true;
}

// Validates the token, brings the graph up to date, loads state and token, computes, and copies
// the results out. The caller's buffers are written only after the computation succeeded.
bool rwkv_eval(rwkv_context *ctx, uint32_t n_threads, uint32_t token, const float *state_in, float *state_out,
               float *logits_out) {
    ctx->last_error = 0;
    const size_t n_vocab = ctx->instance->model.header.n_vocab;
    RWKV_CTX_ENSURE(ctx, RWKV_AREA_ARGS, token < n_vocab, false, "Token (%d) is out of range (0 .. %zu)", (int)token,
                    n_vocab - 1);
    // Must precede the token upload, because a rebuilt graph brings its own token tensor.
    if (!rwkv_refresh_serial_graph(ctx)) return false;
    rwkv_set_inputs(ctx, state_in);
    const int32_t id = (int32_t)token;
    ggml_backend_tensor_set(ctx->serial_graph.tokens, &id, 0, sizeof(id));
    if (!rwkv_compute(ctx->serial_graph, n_threads, logits_out != nullptr)) return false;
    rwkv_get_outputs(ctx, state_out, logits_out);
    return true;
}

// Three ways lead to the same result: one token goes to rwkv_eval, a model with device buffers is
// run token by token, and the rest uses one graph for the whole run.
bool rwkv_eval_sequence(rwkv_context *ctx, uint32_t n_threads, const uint32_t *tokens, size_t sequence_len,
                        const float *state_in, float *state_out, float *logits_out) {
    ctx->last_error = 0;
    const size_t n_vocab = ctx->instance->model.header.n_vocab;
    if (tokens) {
        // All ids are checked before anything is computed, so a bad one late in the run leaves the
        // caller's state and logits unchanged.
        for (size_t i = 0; i < sequence_len; ++i) {
            RWKV_CTX_ENSURE(ctx, RWKV_AREA_ARGS, tokens[i] < n_vocab, false,
                            "Token at index %zu (%d) is out of range (0 .. %zu)", i, (int)tokens[i], n_vocab - 1);
        }
    }
    RWKV_CTX_ENSURE(ctx, RWKV_AREA_ARGS, sequence_len > 0, false, "A sequence needs at least one token");
    // One token is what the serial graph computes.
    if (sequence_len == 1) {
        // With null tokens there is nothing to prepare, since the serial graph exists from the
        // context's creation.
        return tokens ? rwkv_eval(ctx, n_threads, tokens[0], state_in, state_out, logits_out) : true;
    }

    if (!ctx->instance->device.buffers.empty()) {
        // With matrices on a GPU device the run goes token by token through the serial graph
        // (the same result): the sequence graph writes the recurrence's rows into a tensor
        // that another device may have computed, which a device cannot do.
        if (tokens == nullptr) return true;
        // A private buffer carries the state between tokens, so state_out may be null and is not
        // filled with intermediate states.
        std::vector<float> state;
        try {
            state.resize(rwkv_get_state_len(ctx));
        } catch (const std::bad_alloc &) {
        }
        RWKV_ENSURE(RWKV_AREA_CONTEXT | RWKV_KIND_ALLOC, state.size() == rwkv_get_state_len(ctx), false,
                    "Failed to allocate the state of a sequence");
        for (size_t i = 0; i < sequence_len; ++i) {
            const bool last = i + 1 == sequence_len;
            // For three tokens the states go state_in to buffer, buffer to buffer, buffer to
            // state_out. Using the buffer on both sides works because rwkv_eval copies the input
            // in before it writes the output. Logits are requested for the last token alone, which
            // spares the others the head.
            if (!rwkv_eval(ctx, n_threads, tokens[i], i == 0 ? state_in : state.data(), last ? state_out : state.data(),
                           last ? logits_out : nullptr)) {
                return false;
            }
        }
        return true;
    }

    // One sequence graph is kept, for the latest length. Repeating that length reuses it, while a
    // different length or a changed placement builds a new one.
    if (sequence_len != ctx->sequence_len || ctx->sequence_graph.placement != ctx->instance->placement) {
        rwkv_graph graph;
        if (!rwkv_make_graph(graph, ctx->instance->model, sequence_len, 1, ctx->input_layers.data(),
                             ctx->output_layers.data(), ctx->logits,
                             qmre::ggml_bridge::devices_of(ctx->instance->device.buffers))) {
            return false;
        }
        // The number and the length are stored together with the graph only after it was built, so
        // a failure leaves the previous graph valid for its own length.
        graph.placement = ctx->instance->placement;
        ctx->sequence_graph = std::move(graph);
        ctx->sequence_len = sequence_len;
    }
    // Leaves after the graph is ready, so a later call with the same length starts computing at
    // once.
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

// A null context selects the global flag, which new contexts copy when they are created.
void rwkv_set_print_errors(rwkv_context *ctx, bool print_errors) {
    (ctx ? ctx->print_errors : global_print_errors) = print_errors;
}

bool rwkv_get_print_errors(const rwkv_context *ctx) { return ctx ? ctx->print_errors : global_print_errors; }

// The evaluation calls also clear the context's word when they start, so an error has to be
// fetched before the next evaluation.
uint32_t rwkv_get_last_error(rwkv_context *ctx) {
    uint32_t &word = ctx ? ctx->last_error : global_last_error;
    const uint32_t value = word;
    word = 0;
    return value;
}

// Null is accepted, as delete ignores it. The shared instance, with the weights, goes when the
// last context holding it is freed.
void rwkv_free(rwkv_context *ctx) { delete ctx; }

const char *rwkv_get_system_info_string(void) {
    // The text outlives the call because it is static; each call rewrites it, so a caller that
    // wants to keep it should copy it.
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
