// The steps the oldest GPT-J and GPT-2 runners share: opening and checking a model file,
// its vocabulary and tensor records, and the parts of one evaluation on tensor library v1
// that do not depend on the model's layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ggml_v1.h"
#include "runners/v1/legacy_file.h"
#include "support/gpt_vocab.h"

namespace legacy_v1 {

using tensor_map = std::map<std::string, struct ggml_v1_tensor *>;

// --- loading

using gpt_family::file_holds_weights;
using gpt_family::open_model_file;
using gpt_family::report_invalid;
using gpt_family::report_truncated;
using gpt_family::size_fault;

// Reads the vocabulary into `vocab`; its stored count must be n_vocab. False after a
// message.
inline bool read_vocab(model_file &fin, const char *func, const std::string &fname, int32_t n_vocab, gpt_vocab &vocab) {
    return gpt_family::read_vocab(fin, func, fname, n_vocab, true, vocab);
}

// The model's own context of ctx_size bytes; nullptr after a message.
struct ggml_v1_context *new_model_context(const char *func, uint64_t ctx_size);

// Makes the model's tensors in its context and remembers whether every one found room.
struct tensor_maker {
    struct ggml_v1_context *ctx;
    bool placed = true;

    struct ggml_v1_tensor *t1(ggml_v1_type type, int ne0);
    struct ggml_v1_tensor *t2(ggml_v1_type type, int ne0, int ne1);

    // The F16 key and value cache of n_elements values each, once the weights found room;
    // false after a message when anything did not.
    bool cache(const char *func, int n_elements, struct ggml_v1_tensor *&memory_k, struct ggml_v1_tensor *&memory_v);
};

using gpt_family::read_tensor_record;
using gpt_family::tensor_record;

// The model's tensor the record names, with the record's element count; nullptr after a
// message.
struct ggml_v1_tensor *record_tensor(const char *func, const tensor_map &tensors, const tensor_record &rec);

enum class record_shape { same, transposed, wrong };

// The record's shape against the tensor's. `transposed` (after the retry notice) when the
// record holds a weight of the neighbouring orientation, `wrong` after a message.
record_shape match_record_shape(const char *func, const struct ggml_v1_tensor *tensor, const tensor_record &rec);

// False, after a message, when `expected` (the record's byte count) is not the tensor's.
bool record_bytes_match(const char *func, const struct ggml_v1_tensor *tensor, const tensor_record &rec,
                        size_t expected);

// Reads the tensor's data from the file; false after a message.
bool read_tensor_data(model_file &fin, const char *func, const std::string &fname, bool mid_line,
                      struct ggml_v1_tensor *tensor);

// False, after naming the first tensor the file did not carry, when not all were loaded.
bool all_tensors_loaded(const char *func, const tensor_map &tensors, const std::set<std::string> &loaded);

// --- evaluation

// Checks the tokens of one evaluation: at least one, at positions n_past... within n_ctx,
// every id within the vocabulary. False after a message.
inline bool check_eval_tokens(const char *func, const std::vector<int> &embd_inp, int n_past, int n_ctx, int n_vocab) {
    return gpt_family::check_batch(func, embd_inp, n_past, n_ctx, n_vocab);
}

// A runner's evaluation buffer, kept from call to call and grown on demand.
struct eval_buffer {
    size_t size = 256u * 1024 * 1024;
    void *data = nullptr;
};

// The context of one evaluation of N tokens, in `buf`: made on first use and grown to 1.1
// times the measured need when mem_per_token says it is too small (the previous buffer stays
// in use when the larger one cannot be had). nullptr after a message.
struct ggml_v1_context *begin_eval(const char *func, eval_buffer &buf, size_t mem_per_token, int N);

// The normalized x scaled by g and shifted by b.
struct ggml_v1_tensor *norm_affine(struct ggml_v1_context *ctx0, struct ggml_v1_tensor *x, struct ggml_v1_tensor *g,
                                   struct ggml_v1_tensor *b);

// Where one evaluation sits in the key and value cache: n_ctx rows of n_embd values per
// layer, the tokens at rows n_past... of layer il.
struct cache_place {
    int n_embd, n_head, n_ctx, n_past, N, il;
};

// Copies the evaluation's keys and values into their cache rows.
void store_kv(struct ggml_v1_context *ctx0, struct ggml_v1_cgraph &gf, struct ggml_v1_tensor *memory_k,
              struct ggml_v1_tensor *memory_v, struct ggml_v1_tensor *Kcur, struct ggml_v1_tensor *Vcur,
              const cache_place &at);

// Rows 0 .. n_past + N - 1 of the layer's cache as [head size, n_head, n_past + N].
struct ggml_v1_tensor *cached_heads(struct ggml_v1_context *ctx0, struct ggml_v1_tensor *memory,
                                    const cache_place &at);

// Causal attention of the queries Q over the keys K (both permuted to [head size, tokens,
// n_head]) and the layer's cached values; the merged heads as [n_embd, N].
struct ggml_v1_tensor *attend(struct ggml_v1_context *ctx0, struct ggml_v1_tensor *Q, struct ggml_v1_tensor *K,
                              struct ggml_v1_tensor *memory_v, const cache_place &at);

// Builds and computes the graph up to `logits`, leaves the last token's n_vocab logits in
// embd_w, sets mem_per_token when it is 0 and releases ctx0. False after a message.
bool finish_eval(const char *func, struct ggml_v1_context *ctx0, struct ggml_v1_cgraph &gf,
                 struct ggml_v1_tensor *logits, int n_vocab, int N, std::vector<float> &embd_w,
                 size_t &mem_per_token);

// Releases ctx0 after "func: what"; answers false.
bool give_up_eval(const char *func, struct ggml_v1_context *ctx0, const char *what);

} // namespace legacy_v1
