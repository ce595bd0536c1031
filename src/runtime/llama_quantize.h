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
