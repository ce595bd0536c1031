// LoRA adapters: the step that adds one adapter pair to one weight, usable on its own by
// every runtime whose weights are ggml tensors, and the reader of adapter files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/llama_log.h"

struct llama_mmap;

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

// --- adapter files on a loaded model

// What the adapter code needs to know of a model's weights: their names, where they live,
// and, for weights repacked on upload (which cannot be read back), the file they came from.
struct llama_lora_weights {
    const std::vector<std::pair<std::string, ggml_tensor *>> *named_tensors = nullptr;
    const llama_mmap *mapping = nullptr;                // the mapped model file, or NULL
    std::vector<ggml_backend_buffer_t> *bufs = nullptr; // a buffer of moved weights joins them
    const std::string *path = nullptr;
    size_t file_size = 0;
    const std::unordered_map<const ggml_tensor *, size_t> *file_offsets = nullptr;
    // repacked weights an adapter has changed, in their file layout
    std::unordered_map<const ggml_tensor *, std::vector<uint8_t>> *patched_layouts = nullptr;
    std::function<bool(const ggml_tensor *)> on_gpu; // empty: nothing is on a GPU
};

// The weight record of a loaded model of either LLaMA runtime: both keep their weights
// under the same member names. `on_gpu` is left for the caller.
template <typename Model> llama_lora_weights llama_lora_weights_of(Model &model) {
    llama_lora_weights weights;
    weights.named_tensors = &model.named_tensors;
    weights.mapping = model.mapping.get();
    weights.bufs = &model.bufs;
    weights.path = &model.path;
    weights.file_size = model.file_size;
    weights.file_offsets = &model.file_offsets;
    weights.patched_layouts = &model.patched_layouts;
    return weights;
}

// A base model's tensor: its type, shape and data in the file layout.
struct llama_lora_base_tensor {
    ggml_type type = GGML_TYPE_F32;
    int64_t ne[4] = {1, 1, 1, 1};
    const void *data = nullptr;
};

// The model an adapter's pairs are added to instead of the present weights.
struct llama_lora_base_model {
    virtual ~llama_lora_base_model() = default;
    // False when the base model has no tensor of that name.
    virtual bool find(const std::string &name, llama_lora_base_tensor &out) = 0;
};

// Where one runtime's adapter application differs: the log and the name its messages
// carry, whether the file's magic is checked, and how a base model file is opened (raises
// on failure).
struct llama_lora_rules {
    void (*log)(int level, const char *format, ...) = llama_log_format;
    const char *func = "";
    bool check_magic = false;
    std::function<std::unique_ptr<llama_lora_base_model>(const char *path)> open_base;
};

// Reads an adapter file whole, checks every record, pair and base tensor, and only then
// adds scaling * B·A (scaling = alpha * scale / r) to each named weight, wherever it lives.
// Returns 0, or 1 after an error message with the model as it was; raises for errors of
// the base model's file and for a failed computation, which the runtime's entry reports,
// also with the model as it was (every new value is computed before the first one is
// given to the model).
int llama_lora_apply_adapter(llama_lora_weights &model, const llama_lora_rules &rules, const char *path_lora,
                             float scale, const char *path_base_model, int n_threads);

// For tests: when n > 0, the application raises as if the computation of its n-th pair
// (counted from 1) failed.
extern int llama_lora_testing_fail_at_pair;
