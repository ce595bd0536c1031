// One open GGUF model file: its metadata, its tensor descriptions, typed access to keys,
// tensor creation with shape checks, and the placing of every tensor's data.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "runtime/llama.h"
#include "runtime/model/llama_file.h"
#include "runtime/model/llama_names.h"

// Where a weight tensor is meant to live. A GPU placement is taken only when a GPU
// device is registered; otherwise every tensor is on the host.
enum ggml_backend_type {
    GGML_BACKEND_CPU = 0,
    GGML_BACKEND_GPU = 10,
    GGML_BACKEND_GPU_SPLIT = 20,
};

// Version name of a GGUF container version.
const char *llama_file_version_name(uint32_t version);

// Gives each tensor of `plan` memory of the buffer type paired with it: one buffer per
// type, in the order the types first appear. The buffers are appended to `bufs` and, with
// use_mlock, a lock over each host buffer to `locks`. Raises std::runtime_error when the
// memory cannot be had.
void llama_alloc_weight_buffers(const std::vector<std::pair<ggml_tensor *, ggml_backend_buffer_type_t>> &plan,
                                bool use_mlock, std::vector<ggml_backend_buffer_t> &bufs,
                                std::vector<std::unique_ptr<llama_mlock>> &locks);

// Bytes of the weight buffers in `bufs` other than the one over `mapping` (may be null).
size_t llama_weight_buffers_size(const std::vector<ggml_backend_buffer_t> &bufs, const llama_mmap *mapping);

// Fills weight tensors from an open model file. With a mapping, a tensor without memory is
// pointed into the mapped file (a buffer over the mapping is made once and appended to
// `bufs`) and a tensor with memory is copied from the mapping; without one, every tensor
// must have memory and is read from the file. `lmlock` (may be null) grows over the
// mapped share.
class llama_tensor_data_reader {
public:
    llama_tensor_data_reader(const llama_file &file, const llama_mmap *mapping, llama_mlock *lmlock,
                             std::vector<ggml_backend_buffer_t> &bufs);
    ~llama_tensor_data_reader();
    llama_tensor_data_reader(const llama_tensor_data_reader &) = delete;
    llama_tensor_data_reader &operator=(const llama_tensor_data_reader &) = delete;

    // The n_size bytes at file offset `offs` (checked against the file by the caller). A
    // tensor copied out of the mapping is copied (and repacked) on worker threads, and gives
    // the mapping's pages of its data back once copied.
    void load(ggml_tensor *cur, size_t offs, size_t n_size);

    // Waits for the copies under way.
    void finish();

    size_t mapped_bytes = 0; // data left in the mapped file
    // mapped pages given back after their data was copied (final after finish)
    std::atomic<size_t> released_bytes{0};

private:
    struct copy_job {
        ggml_tensor *cur;
        size_t offs, n_size;
    };
    void copy_worker();

    const llama_file &file;
    const llama_mmap *mapping;
    llama_mlock *lmlock;
    ggml_backend_buffer_t mapping_buffer = nullptr;
    std::vector<uint8_t> read_buf;

    std::vector<std::thread> workers;
    std::mutex jobs_mutex;
    std::condition_variable jobs_cv;
    std::deque<copy_job> jobs;
    std::vector<std::pair<size_t, size_t>> copied; // file ranges handed to the workers
    bool closing = false;
};

struct llama_model_loader {
    int n_kv = 0;
    int n_tensors = 0;
    int n_tensors_created = 0;

    int64_t n_elements = 0;
    size_t n_bytes = 0;

    bool use_mmap = false;

    llama_file file;
    llama_ftype ftype = LLAMA_FTYPE_ALL_F32;
    int32_t file_version = 0;

    std::unique_ptr<llama_mmap> mapping;

    gguf_context *gguf_ctx = nullptr;
    ggml_context *meta_ctx = nullptr;

    llama_model_loader(const std::string &fname, bool use_mmap);
    ~llama_model_loader();
    llama_model_loader(const llama_model_loader &) = delete;
    llama_model_loader &operator=(const llama_model_loader &) = delete;

    std::string get_arch_name() const;

    // Typed access to metadata. Each returns false when the key is absent and `required`
    // is false; an absent required key raises "key not found in model: %s", a key of
    // another type "key %s has wrong type: %s".
    int64_t find_key(const std::string &key) const;
    bool get_u32(const std::string &key, uint32_t &out, bool required) const;
    bool get_f32(const std::string &key, float &out, bool required) const;
    bool get_bool(const std::string &key, bool &out, bool required) const;
    bool get_str(const std::string &key, std::string &out, bool required) const;
    // An array key: its index, checked to be an array whose elements have type
    // `elem_type` (any element type when elem_type is GGUF_TYPE_COUNT).
    int64_t get_arr(const std::string &key, gguf_type elem_type, bool required) const;

    const char *get_tensor_name(int i) const;
    ggml_tensor *get_tensor_meta(const char *name) const;
    // Offset of a tensor's data in the file.
    size_t file_offset(const char *name) const;

    ggml_tensor *create_tensor(ggml_context *ctx, const std::string &name, const std::vector<int64_t> &ne,
                               ggml_backend_type backend);
    void done_getting_tensors() const;

    // Places the data of every tensor of ctx. Tensors without memory yet are pointed
    // into the mapped file (use_mmap; the buffer over the mapping is appended to `bufs`);
    // the others are filled from the mapping or the file. `lmlock` (may be null) grows
    // over the mapped share.
    void load_all_data(ggml_context *ctx, llama_progress_callback progress_callback, void *progress_callback_user_data,
                       llama_mlock *lmlock, std::vector<ggml_backend_buffer_t> &bufs);

    // After load_all_data: the bytes of weight data left in the mapped file.
    size_t n_bytes_mapped = 0;

private:
    void read_metadata(const std::string &fname);
    void validate_tensors();
    void guess_ftype();
};
