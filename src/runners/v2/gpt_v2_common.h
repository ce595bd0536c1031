// What the middle-generation GPT-J, GPT-2 and GPT-NeoX runners share on tensor library v2:
// the checks of a header before anything is sized from it, the model's context with its
// tensors and caches, the tensor records read against the tensors a runner expects, and the
// pieces of one evaluation (the evaluation buffer, norms, causal attention over the caches,
// the last token's logits).
//
// Tensor library v2 stops the process on operands it cannot compute and crashes on an arena
// that runs out, so everything a file or a caller decides is checked here first: the rows of
// every quantised weight hold whole blocks of its type and of its product partner, the weight
// type has row functions in the live block layout, a graph of n_layer layers fits the
// library's node table, and the evaluation buffer holds what a graph of the batch can need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "ggml_v2.h"
#include "qmre.h"
#include "runners/common/gpt_family_file.h"
#include "support/gpt_vocab.h"

namespace gpt_v2 {

using tensor_map = std::map<std::string, ggml_v2_tensor *>;

// Longest context of the ggml-era formats; the context a load keeps when the caller asks for
// none.
constexpr int32_t max_context = 16384;

// The positions the caches hold: the shorter of the file's context length and the context
// asked for (max_context when the preset is below 1). Never a length the header alone decides.
inline int32_t cache_context(int32_t preset, int32_t file_value) {
    const int32_t asked = preset >= 1 ? preset : max_context;
    return file_value < asked ? file_value : asked;
}

// Forgets every tensor of the model and releases its context; the hyper-parameters stay.
template <class Model> void release_model(Model &model) {
    if (model.ctx) ggml_v2_free(model.ctx);
    Model fresh;
    fresh.hparams = model.hparams;
    model = std::move(fresh);
}

// Q4_2 and Q4_3 exist only in the shuffled block layout: the other types have row functions
// in both.
inline bool computable_in_live_layout(ggml_v2_type t) {
    return !(GetQuantsUnshuffled() && (t == GGML_V2_TYPE_Q4_2 || t == GGML_V2_TYPE_Q4_3));
}

// --- the header

// Starts a load: the first message, the previous model released (a load takes over the
// record, so that no failure can leave its tensors paired with another file's header), the
// file opened and its magic checked. `preset_n_ctx` receives the context the caller asked
// for. False after a message.
template <class Model>
bool open_for_load(Model &model, gpt_family::model_file &fin, const char *func, const std::string &fname,
                   bool please_wait, int32_t &preset_n_ctx) {
    printf(please_wait ? "%s: loading model from '%s' - please wait ...\n" : "%s: loading model from '%s'\n", func,
           fname.c_str());
    preset_n_ctx = model.hparams.n_ctx;
    release_model(model);
    return gpt_family::open_model_file(fin, func, fname);
}

// One hyper-parameter of a header: printed as "func: <name> = <value>", read from the file
// unless `in_file` is false (then it keeps its value).
struct header_word {
    const char *name;
    int32_t *value;
    bool in_file = true;
};

// Reads the header words in order, then the type word, and prints each with the qntvr line
// (the type word / 1000) last; the type word keeps its value modulo 1000. False after a
// message.
bool read_header(gpt_family::model_file &fin, const char *func, const std::string &fname,
                 std::initializer_list<header_word> words, int32_t &ftype);

// How many layers one evaluation graph of a runner can hold: the library's tables take 4096
// nodes and 4096 leafs, of which a runner's graph needs `fixed` plus `per_layer` per layer.
constexpr int32_t graph_layers(int32_t fixed, int32_t per_layer) { return (GGML_V2_MAX_NODES - fixed) / per_layer; }

// The layers each runner's graph holds; a layer takes 39 nodes of GPT-J's graph, 48 of
// GPT-2's and 51 of GPT-NeoX's (and fewer leafs), the rest of the graph fewer than 10.
constexpr int32_t gptj_max_layers = graph_layers(32, 44);
constexpr int32_t gpt2_max_layers = graph_layers(32, 52);
constexpr int32_t gpt_neox_max_layers = graph_layers(32, 56);

// The checks of the sizes in a header (those every GPT-family header carries, the rotary
// count when n_rot is not null, and the layers a graph can hold). False after a message.
bool check_sizes(const char *func, const std::string &fname, int32_t n_vocab, int32_t n_ctx, int32_t n_embd,
                 int32_t n_head, int32_t n_layer, const int32_t *n_rot, int32_t max_layers);

// The weight type of the file's type code (the word modulo 1000), or GGML_V2_TYPE_COUNT after
// a message: a code without a type ("bad ftype value"), or a quantised type that the live
// block layout cannot compute.
ggml_v2_type file_weight_type(const char *func, const std::string &fname, int32_t ftype);

// --- the model's tensors

struct planned_tensor {
    std::string name;
    ggml_v2_type type;
    int64_t ne0, ne1; // ne1 is 1 for a vector
    int n_dims;
    ggml_v2_tensor **slot;
    bool optional; // may be absent from the file
};

// The tensors a runner expects in its file, in the order it creates them.
struct tensor_plan {
    std::vector<planned_tensor> tensors;

    void vector(const std::string &name, int64_t ne0, ggml_v2_tensor **slot) {
        tensors.push_back({name, GGML_V2_TYPE_F32, ne0, 1, 1, slot, false});
    }
    void matrix(const std::string &name, ggml_v2_type type, int64_t ne0, int64_t ne1, ggml_v2_tensor **slot,
                bool optional = false) {
        tensors.push_back({name, type, ne0, ne1, 2, slot, optional});
    }
};

// Adds `elements` values of `type` to a running arena estimate: each term in single
// precision, the total truncated back to an integer (`scale` multiplies the term in double
// precision before it is added).
void add_term(uint64_t &total, double elements, ggml_v2_type type, double scale = 1.0);

// Where a model's tensors live.
struct model_memory {
    ggml_v2_context *&ctx;
    tensor_map &tensors;
    ggml_v2_tensor *&memory_k;
    ggml_v2_tensor *&memory_v;
};

// Checks the plan against the file (every quantised row of whole blocks of its type and of
// its product partner, the weights within what is left of the file) and the caches of
// cache_elements F16 values each, then prints the arena size, makes the model's context (of
// the estimate, or of what the tensors need when that is more) and creates the tensors and
// the caches. False after a message.
bool create_tensors(const gpt_family::model_file &fin, const char *func, const std::string &fname,
                    const tensor_plan &plan, uint64_t cache_elements, uint64_t estimate, model_memory mem);

// How a runner answers records that do not fit its tensors. Every runner tests the element
// count first, then the shape, then the record's type code and byte size.
enum class shape_message {
    wide,   // "got [%ld, %ld], expected [%d, %d]"
    padded, // "got [%5d, %5d], expected [%5d, %5d]"
};
struct record_rules {
    shape_message shape = shape_message::wide;
    bool transposed_retry = false; // a weight stored with swapped dimensions answers LOAD_RETRY
    bool size_retry = false;       // a byte size (or a type code) that does not fit answers LOAD_RETRY
    bool progress = true;          // progress dots, " done" and the tensor count
    // The record type codes in the early numbering (0 F32, 1 F16, 2 Q4_0, 3 Q4_1, 5 Q4_2,
    // 6 Q4_3): any other code fails the load.
    bool early_type_codes = false;
};

// Reads every tensor record of the file into the planned tensors; all of them must be
// present but the optional ones. `after_record` (may be empty) is called with the name of
// each tensor once its data is in. Answers LOAD_OK, LOAD_FAILED after a message, or LOAD_RETRY.
int read_records(gpt_family::model_file &fin, const char *func, const std::string &fname, const record_rules &rules,
                 const tensor_plan &plan, const tensor_map &tensors,
                 const std::function<void(const std::string &)> &after_record = {});

// The steps of a load after its header and vocabulary: the planned tensors and the caches of
// cache_elements values each (create_tensors), the runner's cache line (`cache_line`, given
// the bytes of both caches), the records. Answers a LoadOutcome; on anything but LOAD_OK the
// model is released.
template <class Model>
int load_tensors(Model &model, gpt_family::model_file &fin, const char *func, const std::string &fname,
                 const tensor_plan &plan, uint64_t cache_elements, uint64_t estimate, const record_rules &rules,
                 const std::function<void(size_t)> &cache_line,
                 const std::function<void(const std::string &)> &after_record = {}) {
    int outcome = LOAD_FAILED;
    if (create_tensors(fin, func, fname, plan, cache_elements, estimate,
                       model_memory{model.ctx, model.tensors, model.memory_k, model.memory_v})) {
        cache_line(ggml_v2_nbytes(model.memory_k) + ggml_v2_nbytes(model.memory_v));
        outcome = read_records(fin, func, fname, rules, plan, model.tensors, after_record);
    }
    if (outcome != LOAD_OK) release_model(model);
    return outcome;
}

// --- evaluation

// A runner's evaluation buffer: kept for the process, grown on demand, never shrunk.
struct eval_buffer {
    size_t size = 268435456; // 256 MiB
    size_t headroom;         // added to the need when the buffer grows
    void *data = nullptr;

    explicit eval_buffer(size_t growth_headroom) : headroom(growth_headroom) {}
};

// The shape of one evaluation, for the memory bound of its graph.
struct eval_shape {
    int64_t n_embd, n_head, n_layer, n_vocab, n_past, n_tokens, n_threads;
    bool copies_values; // every layer copies its whole value cache (GPT-2)
};

// Bytes of arena that the graph of one evaluation of this shape can need at most: its
// tensors, their records and the executor's work buffer.
uint64_t eval_memory_bound(const eval_shape &s);

// What an evaluation is checked against: the model's state and hyper-parameters.
struct eval_model {
    bool loaded;
    int n_embd, n_head;
    const int *n_rot; // null for a model without rotary positions
    int n_ctx;        // positions the caches hold
    int n_vocab, n_layer;
    bool copies_values; // every layer copies its whole value cache (GPT-2)
};

// The state an evaluation of `model` is checked against: loaded when its context, caches and
// layers are there, its layers fit a graph and the caches hold n_ctx positions (n_ctx below 1:
// none).
template <class Model>
eval_model model_for_eval(const Model &model, int n_ctx, const int *n_rot, int max_layers, bool copies_values) {
    const auto &hp = model.hparams;
    const bool loaded = model.ctx && model.memory_k && model.memory_v && hp.n_layer >= 1 && hp.n_layer <= max_layers &&
                        int(model.layers.size()) == hp.n_layer && n_ctx >= 1 &&
                        int64_t(hp.n_embd) * hp.n_layer * n_ctx <= ggml_v2_nelements(model.memory_k);
    return {loaded, hp.n_embd, hp.n_head, n_rot, n_ctx, hp.n_vocab, hp.n_layer, copies_values};
}

// Starts one evaluation of the tokens at positions n_past...: checks that a model is loaded,
// that its hyper-parameters can be computed (heads that divide the width, an even rotary
// count within the head) and the batch (at least one token, n_past + N within n_ctx, ids
// within the vocabulary); makes the context on `buf` (made on the first call, grown when
// mem_per_token says the batch needs more than it holds, to twice the measured need and
// 64 MiB plus the headroom, or when the graph's memory bound is larger; a buffer that cannot
// grow fails the call and stays as it was); zeroes the graph with the thread count; and gives
// the tokens as an I32 tensor `embd`. nullptr after a message.
ggml_v2_context *begin_graph(const char *func, eval_buffer &buf, const eval_model &m, const std::vector<int> &tokens,
                             int n_past, int n_threads, size_t mem_per_token, ggml_v2_cgraph &gf,
                             ggml_v2_tensor *&embd);

// norm(x) * g + b, with g and b repeated over the tokens.
ggml_v2_tensor *norm_affine(ggml_v2_context *ctx, ggml_v2_tensor *x, ggml_v2_tensor *g, ggml_v2_tensor *b);

// x + b, with b repeated over the tokens.
ggml_v2_tensor *add_bias(ggml_v2_context *ctx, ggml_v2_tensor *x, ggml_v2_tensor *b);

// w x + b (b may be null).
ggml_v2_tensor *linear(ggml_v2_context *ctx, ggml_v2_tensor *w, ggml_v2_tensor *x, ggml_v2_tensor *b);

// Where one evaluation sits in the caches: n_ctx positions of n_embd values per layer, the
// tokens at positions n_past... of layer il.
struct cache_place {
    int n_embd, n_head, n_ctx, n_past, N, il;
};

// Rows 0 .. n_past + N - 1 of the layer's key cache as [head size, n_past + N, n_head].
ggml_v2_tensor *cached_keys(ggml_v2_context *ctx, ggml_v2_tensor *memory_k, const cache_place &at);

// The attention probabilities of the queries Q [head size, N, n_head] over the keys K: the
// scores scaled by the reciprocal square root of the head size, the future masked, soft-max.
ggml_v2_tensor *attention_probs(ggml_v2_context *ctx, ggml_v2_tensor *K, ggml_v2_tensor *Q, const cache_place &at);

// The heads of the attention output [head size, N, n_head] merged into a new [n_embd, N].
ggml_v2_tensor *merge_heads(ggml_v2_context *ctx, ggml_v2_tensor *kqv, const cache_place &at);

// For the caches of GPT-J and GPT-NeoX (keys one row per position, values transposed): adds
// the stores of the keys k [head size, n_head, N] and values v [N, n_embd] to the graph
// first, then returns the merged heads [n_embd, N] of causal attention of the queries q
// [head size, n_head, N] over every cached position.
ggml_v2_tensor *store_and_attend(ggml_v2_context *ctx, ggml_v2_cgraph &gf, ggml_v2_tensor *memory_k,
                                 ggml_v2_tensor *memory_v, ggml_v2_tensor *q, ggml_v2_tensor *k, ggml_v2_tensor *v,
                                 const cache_place &at);

// The hidden state of the last token of x [n_embd, N], where the logits come from.
ggml_v2_tensor *last_token(ggml_v2_context *ctx, ggml_v2_tensor *x);

// Computes the graph up to `logits` (n_vocab values of the last token), leaves them in
// `embd_w` (resized to n_vocab), sets mem_per_token when it is 0 and releases ctx. True.
bool finish_eval(ggml_v2_context *ctx, ggml_v2_cgraph &gf, ggml_v2_tensor *logits, int n_vocab, int N,
                 std::vector<float> &embd_w, size_t &mem_per_token);

namespace testing {
// The node and leaf counts of the last evaluation graph.
extern int last_graph_nodes;
extern int last_graph_leafs;
} // namespace testing

} // namespace gpt_v2
