// Inside the RWKV runtime of the second generation: the file's constants and data types, the
// report of a failed check, and the functions of the loader and the graph.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "runners/v2/rwkv_v2.h"

#define RWKV_V2_FILE_MAGIC 0x67676D66
#define RWKV_V2_FILE_VERSION 100
#define RWKV_V2_FORMAT_TYPE_COUNT 10

// The type of the removed file data types Q4_1_O (4) and Q4_3 (6).
constexpr ggml_v2_type GGML_V2_TYPE_UNKNOWN = GGML_V2_TYPE_COUNT;

// The tensor library type of a file data type (0 to 9).
ggml_v2_type rwkv_v2_format_type(int32_t data_type);

// A failed check: the message (printf-style, no line feed), then
// "\n./otherarch/rwkv_v2:<line>: <condition>\n", on standard error.
void rwkv_v2_report(int line, const char *condition, const char *format, ...) __attribute__((format(printf, 3, 4)));

// Returns `result` after the report when `ok` is false.
#define RWKV_V2_ENSURE(ok, result, line, condition, ...)                                                             \
    do {                                                                                                            \
        if (!(ok)) {                                                                                                \
            rwkv_v2_report(line, condition, __VA_ARGS__);                                                           \
            return result;                                                                                          \
        }                                                                                                           \
    } while (0)

// The functions of the loader and the graph below are exported under their C++ names.
#pragma GCC visibility push(default)

// One little-endian 32-bit value; false after its report when fewer than 4 bytes remain.
bool rwkv_v2_read_int32(FILE *file, int32_t *dest);

// The loaded records by key.
using rwkv_v2_parameter_map = std::unordered_map<std::string, ggml_v2_tensor *>;

// Binds the record of `name` (false after its report when there is none).
bool rwkv_v2_set_parameter(const rwkv_v2_parameter_map &parameters, const char *name, ggml_v2_tensor **dest);
// Binds "blocks.<block>.<suffix>".
bool rwkv_v2_set_block_parameter(const rwkv_v2_parameter_map &parameters, int32_t block, const char *suffix,
                                 ggml_v2_tensor **dest);

// Element functions of the graph's mapped nodes (nothing for n <= 0).
void rwkv_v2_exp_impl(const int n, float *dest, const float *src);
void rwkv_v2_1_minus_x_impl(const int n, float *dest, const float *src);
void rwkv_v2_sigmoid_impl(const int n, float *dest, const float *src);
void rwkv_v2_max_impl(const int n, float *dest, const float *src0, const float *src1);

// Graph nodes, each of its first input's shape.
ggml_v2_tensor *rwkv_v2_exp(ggml_v2_context *ctx, ggml_v2_tensor *x);
ggml_v2_tensor *rwkv_v2_1_minus_x(ggml_v2_context *ctx, ggml_v2_tensor *x);
ggml_v2_tensor *rwkv_v2_sigmoid(ggml_v2_context *ctx, ggml_v2_tensor *x);
ggml_v2_tensor *rwkv_v2_max(ggml_v2_context *ctx, ggml_v2_tensor *a, ggml_v2_tensor *b);
ggml_v2_tensor *rwkv_v2_layer_norm(ggml_v2_context *ctx, ggml_v2_tensor *x, ggml_v2_tensor *weight,
                                   ggml_v2_tensor *bias);

#pragma GCC visibility pop

// Nodes and leaves of the one-token graph: per layer and outside the layers. A graph holds
// GGML_V2_MAX_NODES of each, so a model has at most RWKV_V2_MAX_LAYERS layers.
constexpr int RWKV_V2_LAYER_NODES = 69, RWKV_V2_OUTER_NODES = 8;
constexpr int RWKV_V2_LAYER_LEAFS = 31, RWKV_V2_OUTER_LEAFS = 8;
constexpr int RWKV_V2_MAX_LAYERS = (GGML_V2_MAX_NODES - RWKV_V2_OUTER_NODES) / RWKV_V2_LAYER_NODES;

// Arena bytes that the graph of a model with feed-forward width n_ffn takes at most: its
// tensors and the work buffer of n_threads threads.
size_t rwkv_v2_graph_bytes(const rwkv_v2_model &model, int64_t n_ffn, uint32_t n_threads);

// Builds the state, token index, state parts, logits and graph of `ctx` in its arena, on its
// bound model, which must fit the graph's shapes; the arena must hold rwkv_v2_graph_bytes.
// False when the graph's own block cannot be allocated.
bool rwkv_v2_build_graph(rwkv_v2_context *ctx, uint32_t n_threads);
