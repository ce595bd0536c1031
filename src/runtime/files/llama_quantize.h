// Quantising rows of floats on worker threads, shared by the model quantiser and the
// adapter code that writes a changed weight back in its own type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "ggml.h"
#include "runtime/llama.h"

struct llama_model;

// Quantises nrows rows of n_per_row floats from src into dst in `type` (F32, F16 or any
// type the dependency quantises without an importance matrix), in chunks of whole rows of
// about 16384 values spread over up to nthread threads. When hist is given, its 16 buckets
// gain the counts of the quantised codes (block types of 32 values only). The row length
// must be a multiple of the type's block size. Returns the bytes written.
size_t llama_quantize_rows(ggml_type type, const float *src, void *dst, int64_t nrows, int64_t n_per_row, int nthread,
                           int64_t *hist);

// The quantisers' log of one quantised tensor, each piece through `log` at the info level:
// "size = <before> <unit> -> <after> <unit> | hist: " (sizes in units of 2^20 bytes), the
// share of each of the 16 codes in hist_cur when any were counted, and the line end. The
// counts join hist_all (16 buckets).
void llama_quantize_log_tensor(void (*log)(int level, const char *format, ...), const char *unit, size_t size_org,
                               size_t size_new, const int64_t *hist_cur, int64_t nelements,
                               std::vector<int64_t> &hist_all);

// The quantisers' closing log, through `log` at the info level: the model's size before
// and after, and the shares of the codes over the whole file when any were counted.
void llama_quantize_log_totals(void (*log)(int level, const char *format, ...), const char *func,
                               size_t total_size_org, size_t total_size_new, const std::vector<int64_t> &hist_all);

// Converts nelements values of an F16 or quantised type to floats in `output` (grown to
// fit), split over nthread threads in whole blocks; raises for a type without a conversion.
void llama_convert_tensor_internal(ggml_type type, const void *data, std::vector<float> &output,
                                   std::vector<std::thread> &workers, int64_t nelements, int nthread);

// Counts the k-quant choice keeps over a file: the totals of attention-value and
// feed-forward-down matrices, the positions reached, and the tensors quantised to a
// k-quant type or to its fallback.
struct llama_quant_counters {
    int n_attention_wv = 0;
    int n_feed_forward_w2 = 0;
    int i_attention_wv = 0;
    int i_feed_forward_w2 = 0;
    int n_k_quantized = 0;
    int n_fallback = 0;
};

// The type a weight gets under a k-quant aware file type: more bits for the output
// matrix, some attention-value and feed-forward-down layers and the 70B attention values,
// and a 32-value block type where the rows do not split into 256-value blocks.
ggml_type get_k_quant_type(ggml_type new_type, const ggml_tensor *tensor, const llama_model &model, llama_ftype ftype,
                           llama_quant_counters &qs);
