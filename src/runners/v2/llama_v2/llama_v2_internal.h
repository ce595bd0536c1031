// Records of the version-2 LLaMA runtime: the file and part-file loader, the model with its
// weights and vocabulary, the key-value cache and the context. The later parts of the
// runtime (samplers, state and session files, LoRA, quantizer) share them.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ggml_v2.h"
#include "runners/v2/llama_v2/llama_v2.h"
#include "runners/v3/llama_v3/llama_util.h"
#include "runtime/model/llama_file.h"

// The runtime's check failure: "LLAMA_V2_ASSERT: <file>:<line>: <condition>" on standard
// error, then the process ends. Only for conditions that no file content or call argument
// can cause.
[[noreturn]] void llama_v2_assert_failure(const char *file, int line, const char *condition);
#define LLAMA_V2_ASSERT(x)                                                                                             \
    do {                                                                                                               \
        if (!(x)) llama_v2_assert_failure(__FILE__, __LINE__, #x);                                                     \
    } while (0)

// File access is the GGUF runtime's: a stdio file with its size (I/O errors raise
// std::runtime_error), a read-only mapping of a whole file, a memory lock that grows page by
// page.
using llama_v2_file = llama_file;
using llama_v2_mmap = llama_mmap;
using llama_v2_mlock = llama_mlock;

#define LLAMA_V2_MAX_SCRATCH_BUFFERS 16

enum llama_v2_file_version {
    LLAMA_V2_FILE_VERSION_GGML = 0,
    LLAMA_V2_FILE_VERSION_GGMF_V1 = 1, // added version field and scores in vocab
    LLAMA_V2_FILE_VERSION_GGJT_V1 = 2, // added padding
    LLAMA_V2_FILE_VERSION_GGJT_V2 = 3, // changed quantization format
    LLAMA_V2_FILE_VERSION_GGJT_V3 = 4, // changed Q4 and Q8 quantization format
};

// Compared and stored (session files) as one 32-byte block: nothing but these eight words.
struct llama_v2_hparams {
    uint32_t n_vocab = 32000;
    uint32_t n_ctx = 512; // not in the file: the context's length
    uint32_t n_embd = 4096;
    uint32_t n_mult = 256;
    uint32_t n_head = 32;
    uint32_t n_layer = 32;
    uint32_t n_rot = 64;
    uint32_t ftype = LLAMA_V2_FTYPE_MOSTLY_F16;

    bool operator!=(const llama_v2_hparams &other) const;
};
static_assert(sizeof(llama_v2_hparams) == 32, "the hyper-parameters are one 32-byte block");

struct llama_v2_vocab {
    using id = int32_t;
    using token = std::string;

    struct token_score {
        token text;
        float score;
    };

    std::unordered_map<token, id> token_to_id;
    std::vector<token_score> id_to_token;
};

// A byte buffer that prefers pinned host memory (for fast GPU transfers).
struct llama_v2_buffer {
    uint8_t *addr = nullptr;
    bool is_pinned = false;
    size_t size = 0;

    llama_v2_buffer() = default;
    ~llama_v2_buffer();
    llama_v2_buffer(const llama_v2_buffer &) = delete;
    llama_v2_buffer &operator=(const llama_v2_buffer &) = delete;

    // Frees the old block, then takes `len` bytes (pinned when possible); raises
    // std::bad_alloc when no memory can be had.
    void resize(size_t len);
    void release();
};

struct llama_v2_kv_cache {
    struct ggml_v2_tensor *k = nullptr;
    struct ggml_v2_tensor *v = nullptr;

    struct ggml_v2_context *ctx = nullptr;

    llama_v2_buffer buf;

    int n_cached_tokens = 0; // positions filled, from 0

    llama_v2_kv_cache() = default;
    ~llama_v2_kv_cache();
    llama_v2_kv_cache(const llama_v2_kv_cache &) = delete;
    llama_v2_kv_cache &operator=(const llama_v2_kv_cache &) = delete;
};

enum llama_v2_split_type {
    LLAMA_V2_SPLIT_NONE = 0,
    LLAMA_V2_SPLIT_BY_COLUMNS = 1,
    LLAMA_V2_SPLIT_BY_ROWS = 2,
};

struct llama_v2_load_tensor_shard {
    std::vector<uint32_t> ne;
    size_t size = 0;
    enum ggml_v2_type type = GGML_V2_TYPE_F32;
    size_t file_idx = 0;
    size_t file_off = 0;

    void calc_size();
};

struct llama_v2_load_tensor {
    std::vector<llama_v2_load_tensor_shard> shards;

    std::string name;
    enum ggml_v2_type type = GGML_V2_TYPE_F32;
    llama_v2_split_type split_type = LLAMA_V2_SPLIT_NONE;
    std::vector<uint32_t> ne;
    size_t size = 0;
    struct ggml_v2_tensor *ggml_v2_tensor = nullptr;
    uint8_t *data = nullptr;

    explicit llama_v2_load_tensor(const std::string &name) : name(name) {}

    // Common type, split type, whole shape and size from the shards; raises on shards that
    // do not fit together or do not number n_parts (one in each part file).
    void calc_all(size_t n_parts);
};

struct llama_v2_load_tensors_map {
    // in order of first appearance in part 0
    std::vector<llama_v2_load_tensor> tensors;
    std::unordered_map<std::string, size_t> name_to_idx;
};

// Bytes of a tensor's data: type size times the extents over the block size; raises when the
// product passes 64 bits.
size_t llama_v2_calc_tensor_size(const std::vector<uint32_t> &ne, enum ggml_v2_type type);

// The text the loader prints for a file's ftype word.
const char *llama_v2_ftype_name(uint32_t ftype);

// Reads one part file: header, hyper-parameters, vocabulary and tensor records.
struct llama_v2_file_loader {
    llama_v2_file file;
    llama_v2_file_version file_version = LLAMA_V2_FILE_VERSION_GGML;
    llama_v2_hparams hparams;
    llama_v2_vocab vocab;

    // Reads the part; the records' shards go into tensors_map. When `expected` is given the
    // hyper-parameters must equal it (checked right after they are read).
    llama_v2_file_loader(const char *fname, size_t file_idx, llama_v2_load_tensors_map &tensors_map,
                         const llama_v2_hparams *expected = nullptr);

    void read_magic();
    void read_hparams();
    void read_vocab();
    void read_tensor_metadata(size_t file_idx, llama_v2_load_tensors_map &tensors_map);
};

// A model of one or more part files being loaded.
struct llama_v2_model_loader {
    std::vector<std::unique_ptr<llama_v2_file_loader>> file_loaders;
    llama_v2_load_tensors_map tensors_map;
    bool use_mmap = false;
    size_t num_ggml_v2_tensors_created = 0;
    struct ggml_v2_context *ggml_v2_ctx = nullptr;
    std::unique_ptr<llama_v2_mmap> mapping;

    llama_v2_model_loader(const std::string &fname_base, bool use_mmap, bool vocab_only);

    // Context bytes (tensor headers, plus the data when not mapped) and mapped bytes.
    void calc_sizes(size_t *ctx_size_p, size_t *mmapped_size_p) const;

    // The tensor of `name`, created in ggml_v2_ctx; raises when it is missing or has another
    // shape.
    struct ggml_v2_tensor *get_tensor(const std::string &name, const std::vector<uint32_t> &ne);
    struct ggml_v2_tensor *get_tensor_for(llama_v2_load_tensor &lt);

    // Raises when the file holds tensors that were never asked for.
    void done_getting_tensors() const;

    // Fills every created tensor (mapping part 0 when use_mmap); lmlock (or NULL) locks
    // the mapped bytes as they are reached.
    void load_all_data(llama_v2_progress_callback progress_callback, void *progress_callback_user_data,
                       llama_v2_mlock *lmlock);

    // Brings one tensor's bytes to lt.data (into the mapping: points lt.data there).
    void load_data_for(llama_v2_load_tensor &lt) const;

    static std::string part_name(const std::string &fname_base, size_t i);
};

enum e_model2 {
    MODEL2_UNKNOWN,
    MODEL2_7B,
    MODEL2_13B,
    MODEL2_30B,
    MODEL2_65B,
};

struct llama_v2_layer {
    // normalization
    struct ggml_v2_tensor *attention_norm = nullptr;

    // attention
    struct ggml_v2_tensor *wq = nullptr;
    struct ggml_v2_tensor *wk = nullptr;
    struct ggml_v2_tensor *wv = nullptr;
    struct ggml_v2_tensor *wo = nullptr;

    // normalization
    struct ggml_v2_tensor *ffn_norm = nullptr;

    // ff
    struct ggml_v2_tensor *w1 = nullptr;
    struct ggml_v2_tensor *w2 = nullptr;
    struct ggml_v2_tensor *w3 = nullptr;
};

struct llama_v2_model {
    e_model2 type = MODEL2_UNKNOWN;

    llama_v2_hparams hparams;

    struct ggml_v2_tensor *tok_embeddings = nullptr;

    struct ggml_v2_tensor *norm = nullptr;
    struct ggml_v2_tensor *output = nullptr;

    std::vector<llama_v2_layer> layers;

    // context of the weights
    struct ggml_v2_context *ctx = nullptr;

    // key + value cache for the self attention
    llama_v2_kv_cache kv_self;

    // the model memory buffer
    llama_v2_buffer buf;

    // model memory mapped file
    std::unique_ptr<llama_v2_mmap> mapping;

    // objects representing data potentially being locked in memory
    llama_v2_mlock mlock_buf;
    llama_v2_mlock mlock_mmap;

    // every weight with its name, in the order of the file
    std::vector<std::pair<std::string, struct ggml_v2_tensor *>> tensors_by_name;

    // weights that an adapter changed while they lay in the read-only mapping, moved here
    // (one buffer per application)
    std::vector<std::unique_ptr<llama_v2_buffer>> lora_buffers;

    llama_v2_model() = default;
    ~llama_v2_model();
    llama_v2_model(const llama_v2_model &) = delete;
    llama_v2_model &operator=(const llama_v2_model &) = delete;
};

struct llama_v2_context {
    std::mt19937 rng;

    int64_t load_time_us = 0;
    int64_t start_time_us = 0;
    bool has_evaluated_once = false;

    int64_t sample_time_us = 0;
    int64_t eval_time_us = 0;
    int64_t prompt_eval_time_us = 0;

    int32_t sample_count = 0;      // number of tokens sampled
    int32_t eval_count = 0;        // number of eval calls
    int32_t prompt_eval_count = 0; // number of tokens in eval calls for the prompt (with batch size > 1)

    llama_v2_model model;
    llama_v2_vocab vocab;

    size_t mem_per_token = 0;

    // decode output (2-dimensional array: [n_tokens][n_vocab])
    std::vector<float> logits;
    bool logits_all = false;

    // input embedding (1-dimensional array: [n_embd])
    std::vector<float> embedding;

    // memory buffers used to evaluate the model
    llama_v2_buffer compute_buffer;
    llama_v2_buffer scratch_buffers[LLAMA_V2_MAX_SCRATCH_BUFFERS];

    int scratch_in_use = -1;
    size_t scratch_max_size[LLAMA_V2_MAX_SCRATCH_BUFFERS] = {0};

    // Makes scratch buffer i (or none, for -1) the place of the data of tensors created next
    // in `ctx`; records the fill of the buffer in force before.
    void use_scratch(struct ggml_v2_context *ctx, int i);

    llama_v2_context() = default;
    ~llama_v2_context();
    llama_v2_context(const llama_v2_context &) = delete;
    llama_v2_context &operator=(const llama_v2_context &) = delete;
};

// Loads the model's hyper-parameters, vocabulary and (unless vocab_only) its weights into
// lctx; raises std::runtime_error (format and I/O errors) on failure.
void llama_v2_model_load_internal(const std::string &fname, llama_v2_context &lctx, int n_ctx, int n_gpu_layers,
                                  enum ggml_v2_type memory_type, bool use_mmap, bool use_mlock, bool vocab_only,
                                  llama_v2_progress_callback progress_callback, void *progress_callback_user_data);

// Creates the key-value cache of n_ctx positions; false after a message.
bool llama_v2_kv_cache_init(const llama_v2_hparams &hparams, llama_v2_kv_cache &cache, enum ggml_v2_type wtype,
                            int n_ctx);

// Evaluates N tokens after n_past cached positions; false after a message when the call's
// sizes or the buffers do not allow it.
bool llama_v2_eval_internal(llama_v2_context &lctx, const llama_v2_token *tokens, int n_tokens, int n_past,
                            int n_threads);

// The tokenizer of a vocabulary (current algorithm): appends the ids of `text` to `output`.
void llama_v2_tokenize_with_vocab(const llama_v2_vocab &vocab, const std::string &text,
                                  std::vector<llama_v2_token> &output);

// Grows the compute and scratch buffers to what an evaluation of n_tokens after n_past cached
// positions needs (they never shrink); false after a message when the memory cannot be had.
bool llama_v2_reserve_eval_buffers(llama_v2_context &lctx, int n_tokens, int n_past, int n_threads);
