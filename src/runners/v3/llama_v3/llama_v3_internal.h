// Records of the version-3 LLaMA runtime: the file loader, the model with its weights and
// vocabulary, the key-value cache and the context. The later parts of the runtime
// (samplers, grammar, state files, LoRA, quantizer) share them.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "runners/v3/llama_v3/llama_util.h"
#include "runners/v3/llama_v3/llama_v3.h"
#include "runtime/model/llama_file.h"
#include "runtime/sampling/llama_grammar.h"
#include "runtime/graph/llama_kv_cache.h"
#include "backend/ggml_sched.h"
#include "runtime/model/llama_model.h"
#include "runtime/files/llama_state.h"

// The runtime's check failure: "LLAMA_V3_ASSERT: <file>:<line>: <condition>", then the
// process ends. Only for conditions that no file content or call argument can cause.
[[noreturn]] void llama_v3_assert_failure(const char *file, int line, const char *condition);
#define LLAMA_V3_ASSERT(x)                                                                                             \
    do {                                                                                                               \
        if (!(x)) llama_v3_assert_failure(__FILE__, __LINE__, #x);                                                     \
    } while (0)

// The log of this runtime (its own callback, set with llama_v3_log_set).
void llama_v3_log_format(int level, const char *format, ...) LLAMA_UTIL_FORMAT(2, 3);
#define LLAMA_V3_LOG_INFO(...) llama_v3_log_format(LLAMA_V3_LOG_LEVEL_INFO, __VA_ARGS__)
#define LLAMA_V3_LOG_WARN(...) llama_v3_log_format(LLAMA_V3_LOG_LEVEL_WARN, __VA_ARGS__)
#define LLAMA_V3_LOG_ERROR(...) llama_v3_log_format(LLAMA_V3_LOG_LEVEL_ERROR, __VA_ARGS__)

// File access is the GGUF runtime's: a stdio file with its size, a read-only mapping of
// the whole file, a memory lock that grows page by page.
using llama_v3_file = llama_file;
using llama_v3_mmap = llama_mmap;
using llama_v3_mlock = llama_mlock;
// A block of host memory (the weight context's tensor headers, the graph headers).
using llama_v3_buffer = llama_host_buffer;

enum llama_v3_file_version {
    LLAMA_V3_FILE_VERSION_GGML = 0,
    LLAMA_V3_FILE_VERSION_GGMF_V1 = 1, // added version field and scores in vocab
    LLAMA_V3_FILE_VERSION_GGJT_V1 = 2, // added padding
    LLAMA_V3_FILE_VERSION_GGJT_V2 = 3, // changed quantization format
    LLAMA_V3_FILE_VERSION_GGJT_V3 = 4, // changed Q4 and Q8 quantization format
};

struct llama_v3_hparams {
    uint32_t n_vocab = 32000;
    uint32_t n_ctx = 512;
    uint32_t n_embd = 4096;
    uint32_t n_mult = 256;
    uint32_t n_head = 32;
    uint32_t n_head_kv = 32;
    uint32_t n_layer = 32;
    uint32_t n_rot = 64;

    float ffn_mult = 1.0f;
    float rms_norm_eps = 5e-6f;
    float rope_freq_base = 10000.0f;
    float rope_freq_scale = 1.0f;

    // the file's llama_v3_ftype word, kept as it is (an unknown value loads too)
    uint32_t ftype = LLAMA_V3_FTYPE_MOSTLY_F16;

    // A loaded model has n_head > 0, n_head_kv > 0 dividing n_head, and n_head dividing
    // n_embd, so these never divide by zero.
    uint32_t n_gqa() const { return n_head / n_head_kv; }
    uint32_t n_embd_head() const { return n_embd / n_head; }
    uint32_t n_embd_gqa() const { return n_embd / n_gqa(); }
};

struct llama_v3_vocab {
    using id = int32_t;
    using token = std::string;

    struct token_score {
        token text;
        float score;
    };

    std::unordered_map<token, id> token_to_id;
    std::vector<token_score> id_to_token;
};

// One tensor record of the file.
struct llama_v3_load_tensor {
    std::string name;
    enum ggml_type type = GGML_TYPE_F32;
    std::vector<uint32_t> ne;
    size_t file_off = 0;
    size_t size = 0;
    struct ggml_tensor *ggml_tensor = nullptr;
};

struct llama_v3_load_tensors_map {
    // in file order; a later record of a name takes over the name's entry
    std::vector<llama_v3_load_tensor> tensors;
    std::unordered_map<std::string, size_t> name_to_idx;
};

// Bytes of a tensor record's data; raises on a size that passes 64 bits.
size_t llama_v3_calc_tensor_size(const std::vector<uint32_t> &ne, enum ggml_type type);

// Reads the header, hyper-parameters, vocabulary and tensor records of a file.
struct llama_v3_file_loader {
    llama_v3_file file;
    llama_v3_file_version file_version = LLAMA_V3_FILE_VERSION_GGML;
    llama_v3_hparams hparams;
    llama_v3_vocab vocab;

    llama_v3_file_loader(const char *fname, llama_v3_load_tensors_map &tensors_map);

private:
    void read_magic();
    void read_hparams();
    void read_vocab();
    void read_tensor_metadata(llama_v3_load_tensors_map &tensors_map) const;
};

// One model file being loaded: creates one tensor per record and fills them.
struct llama_v3_model_loader {
    std::unique_ptr<llama_v3_file_loader> file_loader;
    llama_v3_load_tensors_map tensors_map;
    bool use_mmap;
    size_t n_created = 0;
    struct ggml_context *ggml_ctx = nullptr;
    std::unique_ptr<llama_v3_mmap> mapping;

    llama_v3_model_loader(const std::string &fname_base, bool use_mmap);

    // The tensor of the record `name`, created in ggml_ctx (headers only); raises when the
    // record is missing or has another shape.
    struct ggml_tensor *get_tensor(const std::string &name, const std::vector<uint32_t> &ne);

    // Fills every created tensor: from the mapped file (use_mmap) or by reading the file.
    // The tensors that need memory of their own have it already.
    void load_all_data(llama_v3_progress_callback progress_callback, void *progress_callback_user_data,
                       llama_v3_mlock *lmlock, std::vector<ggml_backend_buffer_t> &bufs);
    // After load_all_data: the bytes of weight data left in the mapped file.
    size_t n_bytes_mapped = 0;
};

enum e_model3 {
    MODEL3_UNKNOWN,
    MODEL3_3B,
    MODEL3_7B,
    MODEL3_13B,
    MODEL3_30B,
    MODEL3_34B,
    MODEL3_65B,
    MODEL3_70B,
};

const char *llama_v3_model_type_name(e_model3 type);

// The name of a file's ftype word ("unknown, may not work" for a value without one).
const char *llama_v3_ftype_text(uint32_t ftype);

struct llama_v3_layer {
    struct ggml_tensor *attention_norm = nullptr;

    struct ggml_tensor *wq = nullptr;
    struct ggml_tensor *wk = nullptr;
    struct ggml_tensor *wv = nullptr;
    struct ggml_tensor *wo = nullptr;

    struct ggml_tensor *ffn_norm = nullptr;

    struct ggml_tensor *w1 = nullptr;
    struct ggml_tensor *w2 = nullptr;
    struct ggml_tensor *w3 = nullptr;
};

struct llama_v3_model {
    e_model3 type = MODEL3_UNKNOWN;

    llama_v3_hparams hparams;

    struct ggml_tensor *tok_embeddings = nullptr;
    struct ggml_tensor *norm = nullptr;
    struct ggml_tensor *output = nullptr;

    std::vector<llama_v3_layer> layers;
    int n_gpu_layers = 0;

    // the GPU devices (all registered ones) and which of them takes what
    std::vector<ggml_backend_dev_t> gpu_devs;
    llama_gpu_placement gpu_placement;
    // The buffer type of a GPU device of the placement, or NULL for -1 / no such device.
    ggml_backend_buffer_type_t gpu_buffer_type(int device) const {
        return device >= 0 && (size_t)device < gpu_devs.size() ? ggml_backend_dev_buffer_type(gpu_devs[(size_t)device])
                                                               : nullptr;
    }

    // the weight context (tensor headers only) and its memory
    struct ggml_context *ctx = nullptr;
    llama_v3_buffer buf;

    // the mapped model file
    std::unique_ptr<llama_v3_mmap> mapping;

    // locks over buf and over the mapped file (use_mlock)
    llama_v3_mlock buf_lock;
    llama_v3_mlock mapping_lock;

    // The backend buffers that hold the weights: the CPU device's extra buffer types for
    // the matrices that accept them, plain CPU memory for what is read, and one buffer
    // over the mapped file; with use_mlock, locks over the ones that are not the mapping.
    std::vector<ggml_backend_buffer_t> bufs;
    std::vector<std::unique_ptr<llama_v3_mlock>> bufs_locks;

    // every weight of the file, in file order
    std::vector<std::pair<std::string, struct ggml_tensor *>> named_tensors;

    // The model file and where each weight's data sits in it: the CPU device's repacking
    // buffers cannot be read back, so an adapter reads such a weight from the file (or from
    // the mapping when there is one); and the repacked weights an adapter has changed, in
    // their file layout.
    std::string path;
    size_t file_size = 0;
    std::unordered_map<const struct ggml_tensor *, size_t> file_offsets;
    std::unordered_map<const struct ggml_tensor *, std::vector<uint8_t>> patched_layouts;

    int64_t t_load_us = 0;
    int64_t t_start_us = 0;

    llama_v3_vocab vocab;

    llama_v3_model() = default;
    ~llama_v3_model();
    llama_v3_model(const llama_v3_model &) = delete;
    llama_v3_model &operator=(const llama_v3_model &) = delete;
};

// The key-value cache is the GGUF runtime's record: k and v of n_embd_gqa * n_layer * n_ctx
// elements in one CPU buffer. Here it holds one run of positions from 0: `n` is the number
// of positions held, and the cells are not used.
using llama_v3_kv_cache = llama_kv_cache;

struct llama_v3_context {
    explicit llama_v3_context(llama_v3_model &model)
        : model(model), t_load_us(model.t_load_us), t_start_us(model.t_start_us) {}
    ~llama_v3_context();
    llama_v3_context(const llama_v3_context &) = delete;
    llama_v3_context &operator=(const llama_v3_context &) = delete;

    std::mt19937 rng;

    bool evaluated_once = false;
    int64_t t_sample_us = 0;
    int64_t t_eval_us = 0;
    int64_t t_p_eval_us = 0;

    int32_t n_sample = 0; // number of tokens sampled
    int32_t n_eval = 0;   // number of eval calls
    int32_t n_p_eval = 0; // number of tokens in eval calls for the prompt (with batch size > 1)

    llama_v3_model &model;
    bool owns_model = false;

    int64_t t_load_us;
    int64_t t_start_us;

    // the largest batch one evaluation takes (the graph memory is sized for it)
    uint32_t n_batch = 0;

    llama_v3_kv_cache kv_self;

    size_t mem_per_token = 0;

    // decode output (2-dimensional array: [n_tokens][n_vocab])
    std::vector<float> logits;
    bool logits_all = false;

    // input embedding (1-dimensional array: [n_embd])
    std::vector<float> embedding;

    // Tensor and graph headers of the graph being built; the graph allocator places every
    // graph tensor in one CPU buffer, sized at creation for the largest batch at the end of
    // the context.
    llama_v3_buffer buf_compute;
    ggml_gallocr_t allocator = nullptr;

    // With weights or caches on GPU devices the graphs are computed by the scheduler over
    // those devices and the CPU instead (the allocator above is then not made).
    std::unique_ptr<qmre::ggml_bridge::graph_scheduler> sched;
};

// --- samplers and grammar

// Adds the time from its creation to its end to the context's sampling time, and with
// `counts_sample` one sampled token; nothing without a context.
struct llama_v3_sample_timer {
    explicit llama_v3_sample_timer(llama_v3_context *ctx, bool counts_sample = false)
        : ctx(ctx), counts_sample(counts_sample), t_start_us(ctx ? ggml_time_us() : 0) {}
    ~llama_v3_sample_timer() {
        if (!ctx) return;
        ctx->t_sample_us += ggml_time_us() - t_start_us;
        if (counts_sample) ctx->n_sample++;
    }
    llama_v3_sample_timer(const llama_v3_sample_timer &) = delete;
    llama_v3_sample_timer &operator=(const llama_v3_sample_timer &) = delete;

    llama_v3_context *ctx;
    bool counts_sample;
    int64_t t_start_us;
};

// The grammar is the GGUF runtime's engine state: the rules (own copies), the parse stacks
// (pointing into those copies) and the unfinished UTF-8 sequence of the last token.
struct llama_v3_grammar : llama_grammar {};

// Loads the model's hyper-parameters, vocabulary and (unless vocab_only) its weights;
// raises std::runtime_error on failure.
void llama_v3_model_load_internal(const std::string &fname, llama_v3_model &model, llama_v3_vocab &vocab, int n_ctx,
                                  int n_batch, int n_gqa, float rms_norm_eps, int n_gpu_layers, int main_gpu,
                                  const float *tensor_split, bool mul_mat_q, float rope_freq_base,
                                  float rope_freq_scale, bool low_vram, ggml_type memory_type, bool use_mmap,
                                  bool use_mlock, bool vocab_only, llama_v3_progress_callback progress_callback,
                                  void *progress_callback_user_data);

// The model's settings that decide its size class, grouped-query factor and feed-forward
// width: applies the 34B and 70B rules to the hyper-parameters read from the file (prints
// their notices) and fills n_head_kv, ffn_mult and the size class; raises when the file's
// sizes cannot form a model. Returns n_ff.
uint32_t llama_v3_decide_sizes(llama_v3_model &model, int n_gqa);

// Evaluates N tokens (or N embeddings) after n_past cached positions. False after an
// error message when the call's sizes or the context do not allow it.
bool llama_v3_eval_internal(llama_v3_context &lctx, const llama_v3_token *tokens, const float *embd, int n_tokens,
                            int n_past, int n_threads, const char *cgraph_fname);

// Sizes the graph memory of a new context on its largest graph (the longest batch at the
// end of the cache); false after an error message when it cannot be had.
bool llama_v3_reserve_graph_memory(llama_v3_context &lctx);

// The offload function of nodes that stay on the CPU.
void llama_v3_nop(struct ggml_tensor *tensor);

// State images are written through the GGUF runtime's sinks: a caller's buffer or a file.
using llama_v3_data_context = llama_data_context;
using llama_v3_data_buffer_context = llama_data_buffer_context;
using llama_v3_data_file_context = llama_data_file_context;

// Writes the context's state image through the sink.
void llama_v3_copy_state_data_internal(struct llama_v3_context *ctx, llama_v3_data_context *data_ctx);

// Applies an adapter to the model; 0, or 1 after an error message (raises on errors of
// the base model's file).
int llama_v3_apply_lora_from_file_internal(const struct llama_v3_model &model, const char *path_lora,
                                           const char *path_base_model, int n_threads);

// Writes the quantized GGJT v3 file; raises std::runtime_error on failure.
void llama_v3_model_quantize_internal(const std::string &fname_inp, const std::string &fname_out,
                                      const llama_v3_model_quantize_params *params);
