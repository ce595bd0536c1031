// LoRA adapters: the step that adds one adapter pair to one weight, usable on its own by
// every runtime whose weights are ggml tensors, and the reader of adapter files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"

// The two factors of one adapter pair for a weight of shape (ne0, ne1): A holds ne0 rows of
// r floats and B holds ne1 rows of r floats, so that B·A has the weight's shape.
struct llama_lora_factors {
    const float *a = nullptr;
    const float *b = nullptr;
    int64_t r = 0;
};

// Memory one application of a pair reuses from weight to weight.
struct llama_lora_scratch {
    std::vector<uint8_t> mem;  // the working context: the weight in floats, B·A, A and B
    std::vector<uint8_t> work; // the caller's work buffer of llama_graph_compute_with_buffer

    // Grows the working memory for a weight of ne0 x ne1 and rank r (may raise bad_alloc).
    void reserve(int64_t ne0, int64_t ne1, int64_t r);
};

// Writes base + scaling * B·A into `out`, in `out_type`. `base` holds ne0 x ne1 values of
// `base_type`; both types must pass ggml_bridge::weight_type_supported and ne0 must be a whole number
// of out_type's blocks. `out` may be `base`. F32 and F16 results are rounded once from the
// F32 sum; block types are quantised from it. Returns false with the reason in *error.
bool llama_lora_apply_pair(const void *base, ggml_type base_type, void *out, ggml_type out_type, int64_t ne0,
                           int64_t ne1, const llama_lora_factors &factors, float scaling, int n_threads,
                           llama_lora_scratch &scratch, std::string *error);
