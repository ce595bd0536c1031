// The loaded GGUF model: identity, hyper-parameters, vocabulary, weight tensors by block,
// the memory that holds them, and the loading steps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/llama.h"
#include "runtime/model/llama_file.h"
#include "runtime/model/llama_model_loader.h"
#include "runtime/model/llama_names.h"
#include "runtime/vocab/llama_vocab.h"

enum e_model : int32_t {
    MODEL_UNKNOWN,
    MODEL_1B,
    MODEL_3B,
    MODEL_7B,
    MODEL_8B,
    MODEL_13B,
    MODEL_15B,
    MODEL_30B,
    MODEL_34B,
    MODEL_40B,
    MODEL_65B,
    MODEL_70B,
};

const char *llama_model_type_name(e_model type);
std::string llama_ftype_name(llama_ftype ftype);

struct llama_hparams {
    bool vocab_only = false;
    uint32_t n_vocab = 0;
    uint32_t n_ctx_train = 0;
    uint32_t n_embd = 0;
    uint32_t n_head = 0;
    uint32_t n_head_kv = 0;
    uint32_t n_layer = 0;
    uint32_t n_rot = 0;
    uint32_t n_ff = 0;

    float f_norm_eps = 0.0f;
    float f_norm_rms_eps = 0.0f;

    float rope_freq_base_train = 0.0f;
    float rope_freq_scale_train = 0.0f;
    uint32_t n_yarn_orig_ctx = 0;
    int8_t rope_scaling_type_train : 3;
    bool rope_finetuned : 1;

    float f_clamp_kqv = 0.0f;
    float f_max_alibi_bias = 0.0f;

    llama_hparams() : rope_scaling_type_train(0), rope_finetuned(false) {}

    // A loaded model has n_head > 0, n_head_kv > 0 dividing n_head, and n_head dividing
    // n_embd, so these never divide by zero.
    uint32_t n_gqa() const { return n_head / n_head_kv; }
    uint32_t n_embd_head() const { return n_embd / n_head; }
    uint32_t n_embd_gqa() const { return n_embd / n_gqa(); }
};

struct llama_layer {
    ggml_tensor *attn_norm = nullptr;
    ggml_tensor *attn_norm_bias = nullptr;
    ggml_tensor *attn_norm_2 = nullptr;
    ggml_tensor *attn_norm_2_bias = nullptr;
    ggml_tensor *attn_q_norm = nullptr;
    ggml_tensor *attn_q_norm_bias = nullptr;
    ggml_tensor *attn_k_norm = nullptr;
    ggml_tensor *attn_k_norm_bias = nullptr;

    ggml_tensor *attn_q = nullptr;
    ggml_tensor *attn_k = nullptr;
    ggml_tensor *attn_v = nullptr;
    ggml_tensor *attn_output = nullptr;
    ggml_tensor *attn_qkv = nullptr;

    ggml_tensor *attn_output_bias = nullptr;
    ggml_tensor *attn_qkv_bias = nullptr;

    ggml_tensor *ffn_norm = nullptr;
    ggml_tensor *ffn_norm_bias = nullptr;

    ggml_tensor *ffn_gate = nullptr;
    ggml_tensor *ffn_down = nullptr;
    ggml_tensor *ffn_up = nullptr;

    ggml_tensor *ffn_down_bias = nullptr;
    ggml_tensor *ffn_up_bias = nullptr;
};

// A growable block of host memory (plain heap memory: no GPU host memory is used here).
struct llama_host_buffer {
    void *data = nullptr;
    size_t size = 0;

    llama_host_buffer() = default;
    ~llama_host_buffer();
    llama_host_buffer(const llama_host_buffer &) = delete;
    llama_host_buffer &operator=(const llama_host_buffer &) = delete;

    void resize(size_t n);
};

// Which GPU device takes each offloaded part of a model: devices are indices into the
// registered GPU devices, -1 is the CPU. Whole blocks go to devices (no device here splits
// the rows of one tensor): the offloaded blocks, first to last, are dealt out in the
// proportions of tensor_split; the output group and the caches go to the main device.
struct llama_gpu_placement {
    std::vector<int> layer_device; // one per block
    int output_device = -1;
    int v_cache_device = -1;
    int k_cache_device = -1;
    int main_device = -1;       // -1 when no device is registered
    bool main_gpu_valid = true; // false when main_gpu named no registered device
};

// The placement of a model of n_layer blocks with n_gpu_layers offloaded, over devices whose
// memory sizes are given (one entry per registered GPU device). `tensor_split` is null or 16
// proportions; negative, non-finite and surplus entries count as 0, and all-zero
// proportions take the devices' memory sizes (equal shares when those are unknown).
// main_gpu outside the devices takes device 0. A negative n_gpu_layers offloads nothing;
// above n_layer it adds the output group, then V (> n_layer + 1), then K (> n_layer + 2).
llama_gpu_placement llama_gpu_split(int n_layer, int n_gpu_layers, int main_gpu, const float *tensor_split,
                                    const std::vector<size_t> &device_memory);

struct llama_model {
    e_model type = MODEL_UNKNOWN;
    llm_arch arch = LLM_ARCH_UNKNOWN;
    llama_ftype ftype = LLAMA_FTYPE_ALL_F32;

    std::string name = "n/a";

    llama_hparams hparams = {};
    llama_vocab vocab;

    ggml_tensor *token_embd = nullptr;
    ggml_tensor *position_embd = nullptr;
    ggml_tensor *token_embd_norm = nullptr;
    ggml_tensor *token_embd_norm_bias = nullptr;

    ggml_tensor *output_norm = nullptr;
    ggml_tensor *output_norm_bias = nullptr;
    ggml_tensor *output = nullptr;

    std::vector<llama_layer> layers;

    int n_gpu_layers = 0;

    // Where the offloaded parts went, over these GPU devices (all registered ones).
    llama_gpu_placement gpu_placement;
    std::vector<ggml_backend_dev_t> gpu_devs;
    // Bytes of weights in GPU device memory.
    size_t vram_weights = 0;

    // metadata texts (key -> text of the value)
    std::unordered_map<std::string, std::string> metadata;

    // the weight context (tensor headers)
    ggml_context *ctx = nullptr;

    // the memory of ctx
    llama_host_buffer buf;

    // the mapped model file
    std::unique_ptr<llama_mmap> mapping;

    // locks over buf and over the mapped file (use_mlock)
    llama_mlock buf_lock;
    llama_mlock mapping_lock;

    // every tensor of the file, in file order, with its name
    std::vector<std::pair<std::string, ggml_tensor *>> named_tensors;

    // Where each weight was meant to live (GGML_BACKEND_CPU for all when no GPU device is
    // registered).
    std::unordered_map<const ggml_tensor *, ggml_backend_type> tensor_backend;

    // The backend buffers that hold the weights: one per buffer type used (extra buffer
    // types such as AMX or CPU_REPACK for the matrices that accept them, the plain CPU
    // buffer for the rest when the file is read), and one over the mapped file.
    std::vector<ggml_backend_buffer_t> bufs;
    // Locks over the weight buffers that are not the mapped file (use_mlock).
    std::vector<std::unique_ptr<llama_mlock>> bufs_locks;

    int64_t t_load_us = 0;
    int64_t t_start_us = 0;

    // The model file and where each weight's data sits in it: the CPU device's repacking
    // buffers cannot be read back, so an adapter reads such a weight from the file (or from
    // the mapping when there is one).
    std::string path;
    size_t file_size = 0;
    std::unordered_map<const ggml_tensor *, size_t> file_offsets;
    // Repacked weights that an adapter has changed, in their file layout.
    std::unordered_map<const ggml_tensor *, std::vector<uint8_t>> patched_layouts;

    llama_model() = default;
    ~llama_model();
    llama_model(const llama_model &) = delete;
    llama_model &operator=(const llama_model &) = delete;

    // The GPU devices that hold a weight or a cache of this model (empty: CPU only).
    std::vector<ggml_backend_dev_t> devices_in_use() const;
    // The buffer type of a GPU device of the placement, or NULL for -1 / no such device.
    ggml_backend_buffer_type_t gpu_buffer_type(int device) const;

    ggml_backend_type backend_of(const ggml_tensor *t) const {
        auto it = tensor_backend.find(t);
        return it == tensor_backend.end() ? GGML_BACKEND_CPU : it->second;
    }
};

// Loading steps (each raises std::runtime_error on failure).
void llm_read_arch(llama_model_loader &ml, llama_model &model);
void llm_read_hparams(llama_model_loader &ml, llama_model &model);
void llm_load_print_meta(llama_model_loader &ml, llama_model &model);
void llm_load_tensors(llama_model_loader &ml, llama_model &model, int n_gpu_layers, int main_gpu,
                      const float *tensor_split, bool use_mlock, llama_progress_callback progress_callback,
                      void *progress_callback_user_data);

void llama_default_progress_callback(float progress, void *ctx);
