// What the newest GPT-J, GPT-2, GPT-NeoX and MPT runners share on the ggml dependency:
// the weight types of the files, the model's memory (tensor context, weights in the CPU
// device's buffer types, the key and value cache), the checks of the tensor records against
// the tensors a runner expects, and the pieces of one evaluation: a graph on the graph
// allocator, causal attention over the cache, and the logits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "qmre.h"
#include "runners/common/gpt_family_file.h"
#include "backend/ggml_sched.h"

namespace gpt_v3 {

using tensor_map = std::map<std::string, ggml_tensor *>;

// Longest context of the ggml-era formats; also the context a load takes from the file when
// the caller presets none.
constexpr int32_t max_context = 16384;

// The context a load asks for: the caller's preset, or without one the file's value up to
// max_context.
inline int32_t requested_context(int32_t preset, int32_t file_value) {
    if (preset >= 1) return preset;
    return file_value < max_context ? file_value : max_context;
}

// The weight type of a whole-file type code (the file's value modulo 1000), or
// GGML_TYPE_COUNT for a code this library does not compute.
ggml_type weight_type_of(int32_t ftype);

// Releases the tensor context and the buffers of a model.
void free_memory(ggml_context *&ctx, std::vector<ggml_backend_buffer_t> &buffers);

// Forgets every tensor of the model and releases its memory; the hyper-parameters stay.
template <class Model>
void release_model(Model &model) {
    free_memory(model.ctx, model.buffers);
    Model fresh;
    fresh.hparams = model.hparams;
    model = std::move(fresh);
}

// Starts a load: the first message, the previous model released (a load takes over the
// record), the file opened and its magic checked. False after a message.
template <class Model>
bool open_for_load(Model &model, gpt_family::model_file &fin, const char *func, const std::string &fname,
                   bool please_wait = true) {
    printf(please_wait ? "%s: loading model from '%s' - please wait ...\n" : "%s: loading model from '%s'\n", func,
           fname.c_str());
    release_model(model);
    return gpt_family::open_model_file(fin, func, fname);
}

// The tensors a runner expects in its file, in the order it creates them.
struct planned_tensor {
    std::string name;
    ggml_type type;
    int64_t ne0, ne1; // ne1 is 1 for a vector
    int n_dims;
    ggml_tensor **slot;
    bool product;  // a matrix that feeds a matrix product: a candidate for the extra buffer types
    bool optional; // may be absent from the file
    bool gpu = false; // offloaded: placed on the GPU device when one is registered
};

struct tensor_plan {
    std::vector<planned_tensor> tensors;

    void vector(const std::string &name, int64_t ne0, ggml_tensor **slot) {
        tensors.push_back({name, GGML_TYPE_F32, ne0, 1, 1, slot, false, false});
    }
    // A matrix of ne1 rows of ne0 values; `product` false for one only read by row lookups.
    void matrix(const std::string &name, ggml_type type, int64_t ne0, int64_t ne1, ggml_tensor **slot,
                bool product = true, bool optional = false) {
        tensors.push_back({name, type, ne0, ne1, 2, slot, product, optional});
    }
    // Marks the planned tensors of these slots for the GPU device when `on` (a layer below
    // the caller's GPU layer count).
    void offload(bool on, std::initializer_list<ggml_tensor **> slots) {
        if (!on) return;
        for (ggml_tensor **slot : slots) {
            for (planned_tensor &t : tensors) {
                if (t.slot == slot) t.gpu = true;
            }
        }
    }
};

// Where a model's tensors live.
struct model_memory {
    ggml_context *&ctx;
    std::vector<ggml_backend_buffer_t> &buffers;
    tensor_map &tensors;
    ggml_tensor *&memory_k;
    ggml_tensor *&memory_v;
};

// Checks the planned shapes against the file (every row of whole blocks, the weights within
// what is left of the file), then creates the tensors and the F16 key and value caches of
// n_mem positions of n_embd values each, with every matrix that feeds a product in the first extra
// buffer type that accepts it. False after a message.
bool create_tensors(const gpt_family::model_file &fin, const char *func, const std::string &fname,
                    const tensor_plan &plan, int64_t n_mem, int64_t n_embd, model_memory mem);

// False, after a message, when what is left of the file cannot hold even the norms of
// n_layer layers of n_embd values: checked before a plan of that many layers is made.
bool layers_fit(const gpt_family::model_file &fin, const char *func, const std::string &fname, int32_t n_layer,
                int32_t n_embd);

// How a runner answers records that do not match its tensors.
enum class shape_message { gptj, plain, padded };
struct record_rules {
    bool shape_first = false;      // the shape is tested before the element count
    bool counted_size = false;     // the element-count message shows both counts
    shape_message shape = shape_message::padded;
    bool transposed_retry = false; // a weight stored with swapped dimensions answers LOAD_RETRY
    bool size_retry = false;       // a byte-size mismatch answers LOAD_RETRY
    bool progress = true;          // progress dots, " done" and the tensor count
};

// "func: memory_size = ... MB, n_mem = ...", and the start of the progress line that follows
// (GPT-2's form without progress: "memory size").
void print_cache_line(const char *func, size_t bytes, int64_t n_mem, bool progress);

// Reads every tensor record of the file into the planned tensors. Every tensor must be
// found (but the optional ones) and none may come twice. Answers LOAD_OK, LOAD_FAILED
// after a message or LOAD_RETRY; on anything but LOAD_OK the memory is released.
// `loaded_names`, when given, receives the names of the tensors read.
int read_records(gpt_family::model_file &fin, const char *func, const std::string &fname, const record_rules &rules,
                 const tensor_plan &plan, model_memory mem, std::set<std::string> *loaded_names = nullptr);

// The load messages for a GPU layer count: the layers offloaded and the device memory their
// weights really took, or, without a GPU device, that every layer stays on the CPU.
void report_gpu_layers(const char *func, int gpu_layers, int n_layer, const std::vector<ggml_backend_buffer_t> &buffers);

// Reads n header words after the magic; false after a message.
bool read_words(gpt_family::model_file &fin, const char *func, const std::string &fname, int32_t *words, int n);

// Prints the header values a loader reads, one "func: name = value" line each; the context
// line shows the caller's preset beside the file's value.
struct header_line {
    const char *name;
    int32_t value;
};
void print_header(const char *func, std::initializer_list<header_line> lines, int32_t preset);

// The weight type of the file's type code (modulo 1000 already), or GGML_TYPE_COUNT after a
// message.
ggml_type file_weight_type(const char *func, const std::string &fname, int32_t ftype);

// The steps of a GPT-J or GPT-NeoX header after its words are read: the sizes and the
// rotary count checked, the context the caches hold (the caller's preset), the type code
// reduced, the vocabulary read. The weight type, or GGML_TYPE_COUNT after a message.
template <class Hparams>
ggml_type rotary_header(Hparams &hp, int32_t preset, gpt_family::model_file &fin, const char *func,
                        const std::string &fname, bool counted_vocab, gpt_vocab &vocab) {
    const char *fault = gpt_family::size_fault(hp.n_vocab, hp.n_ctx, hp.n_embd, hp.n_head, hp.n_layer);
    if (!fault) fault = gpt_family::rotary_fault(hp.n_rot, hp.n_embd / hp.n_head);
    if (fault) {
        gpt_family::report_invalid(func, fname, fault);
        return GGML_TYPE_COUNT;
    }
    hp.n_ctx = requested_context(preset, hp.n_ctx);
    hp.ftype %= 1000;
    if (!gpt_family::read_vocab(fin, func, fname, hp.n_vocab, counted_vocab, vocab)) return GGML_TYPE_COUNT;
    if (!layers_fit(fin, func, fname, hp.n_layer, hp.n_embd)) return GGML_TYPE_COUNT;
    return file_weight_type(func, fname, hp.ftype);
}

// The steps after the vocabulary that every loader shares: the planned tensors and caches of
// n_mem positions of n_embd values, the cache line, the records, the GPU note. Answers a
// LoadOutcome; on anything but LOAD_OK the model is released.
template <class Model>
int load_tensors(Model &model, gpt_family::model_file &fin, const char *func, const std::string &fname,
                 const tensor_plan &plan, int64_t n_mem, int64_t n_embd, const record_rules &rules, int gpu_layers,
                 int n_layer, std::set<std::string> *loaded_names = nullptr) {
    const model_memory mem{model.ctx, model.buffers, model.tensors, model.memory_k, model.memory_v};
    int outcome = create_tensors(fin, func, fname, plan, n_mem, n_embd, mem) ? LOAD_OK : LOAD_FAILED;
    if (outcome == LOAD_OK) {
        print_cache_line(func, ggml_nbytes(model.memory_k) + ggml_nbytes(model.memory_v), n_mem, rules.progress);
        outcome = read_records(fin, func, fname, rules, plan, mem, loaded_names);
    }
    if (outcome != LOAD_OK) {
        release_model(model);
        return outcome;
    }
    report_gpu_layers(func, gpu_layers, n_layer, model.buffers);
    return LOAD_OK;
}

// --- evaluation

// A runner's evaluation state, kept from call to call: the graph allocator and the memory of
// the graph's tensor headers.
// With weights on GPU devices a scheduler over those devices and the CPU computes the
// graphs instead; it lives no longer than the weights it was made for (releasing a model's
// memory ends every runner's scheduler first).
struct eval_state {
    ggml_gallocr_t alloc = nullptr;
    std::vector<uint8_t> meta;
    std::unique_ptr<qmre::ggml_bridge::graph_scheduler> sched;
    std::vector<ggml_backend_dev_t> sched_devices;

    eval_state();
    eval_state(const eval_state &) = delete;
    eval_state &operator=(const eval_state &) = delete;
};

// The graph of one evaluation of N tokens at positions n_past..., with its inputs.
struct graph_builder {
    ggml_context *ctx = nullptr;
    ggml_cgraph *gf = nullptr;
    ggml_tensor *tokens = nullptr;    // I32 [N]
    ggml_tensor *positions = nullptr; // I32 [N]: n_past + j
    ggml_tensor *mask = nullptr;      // F16 [n_past + N, N]
    bool alibi = false;               // the mask holds the key's distance where attention is allowed
    const std::vector<int> *token_ids = nullptr;
    int N = 0, n_past = 0;
    size_t capacity = 0; // node capacity of the graph
    const std::vector<ggml_backend_buffer_t> *weights = nullptr; // the model's buffers
};

// Checks the batch against the model (loaded, positions within n_ctx, ids within the
// vocabulary), then starts the graph of an evaluation of the tokens at positions n_past...
// for a model of n_layer layers. False after a message.
// `weights` are the model's buffers: when some are on a GPU device, the scheduler computes
// the graph.
bool begin_eval(eval_state &state, const char *func, bool loaded, int n_layer, int n_ctx, int n_vocab,
                const std::vector<int> &tokens, int n_past, bool alibi, graph_builder &g,
                const std::vector<ggml_backend_buffer_t> &weights);

// Starts the graph of an evaluation of the tokens at positions n_past... for a model of
// n_layer layers. False after a message.
bool begin_graph(eval_state &state, const char *func, int n_layer, const std::vector<int> &tokens, int n_past,
                 bool alibi, graph_builder &g);

// norm(x) * g + b with epsilon 1e-5 (b may be null).
ggml_tensor *norm_affine(ggml_context *ctx, ggml_tensor *x, ggml_tensor *g, ggml_tensor *b);

// w x + b (b may be null).
ggml_tensor *linear(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x, ggml_tensor *b);

// Where one evaluation sits in the cache: n_ctx positions of n_embd values per layer.
struct cache_place {
    int n_embd, n_head, n_ctx, il;
};

// Stores the tokens' keys (N x n_embd values) and values ([n_embd, N]) in the layer's cache
// (keys one row per position, values transposed) and returns the merged heads [n_embd, N] of
// causal attention of the queries q [head size, n_head, N] over every cached position:
// soft-max of the scaled scores plus the mask (times the ALiBi slopes of max_bias when the
// mask holds distances).
ggml_tensor *attend(graph_builder &g, ggml_tensor *memory_k, ggml_tensor *memory_v, const cache_place &at,
                    ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, float max_bias);

// The token columns of x [n_embd, N] whose logits the call returns: the last, or all.
ggml_tensor *output_rows(graph_builder &g, ggml_tensor *x, bool all);

// Allocates and computes the graph up to `logits` ([n_vocab, rows]), leaves the rows in
// `out`, sets mem_per_token (compute memory per token) when it is 0 and releases the graph.
// False after a message.
bool finish_graph(eval_state &state, const char *func, graph_builder &g, ggml_tensor *logits, int n_threads,
                  std::vector<float> &out, size_t &mem_per_token);

namespace testing {
// A compute buffer larger than this many bytes counts as an allocation failure (0: no limit).
extern size_t compute_buffer_limit;
} // namespace testing

} // namespace gpt_v3
