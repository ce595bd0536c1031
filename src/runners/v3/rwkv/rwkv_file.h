// RWKV model files: the data types, the error word and its reports, the readers and
// writers of headers and tensor records, and the size estimate of tensor-library contexts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "ggml.h"
#include "runners/v3/rwkv/rwkv.h"

namespace qmre::rwkv {

enum : uint32_t {
    TYPE_FP32 = 0,
    TYPE_FP16 = 1,
    TYPE_Q4_0 = 2,
    TYPE_Q4_1 = 3,
    TYPE_Q4_1_O = 4, // removed format
    TYPE_Q4_2 = 5,   // removed format
    TYPE_Q4_3 = 6,   // removed format
    TYPE_Q5_0 = 7,
    TYPE_Q5_1 = 8,
    TYPE_Q8_0 = 9,
    TYPE_COUNT = 10,
};

constexpr uint32_t RWKV_FILE_MAGIC = 0x67676d66;
constexpr uint32_t RWKV_FILE_VERSION_MIN = 100;
constexpr uint32_t RWKV_FILE_VERSION_MAX = 101;

// Code of a type name (exact, case-sensitive); TYPE_COUNT for any other text.
uint32_t rwkv_type_from_string(const char *name);

// ---------------------------------------------------------------------------------------
// The error word: an area (bits 8 to 15) and a kind (bits 0 to 7), ORed together by every
// failure on the way out. The calling thread has one, a context has its own for the
// argument checks of its evaluations.

extern thread_local uint32_t global_last_error;
extern thread_local bool global_print_errors;

// ORs `error` into `word` and, when `print` is set, writes the message (printf-style; none
// for a null format) and the location line of the failed check to standard error.
void rwkv_report(uint32_t &word, bool print, uint32_t error, int line, const char *condition, const char *format,
                 ...) __attribute__((format(printf, 6, 7)));

} // namespace qmre::rwkv

// A check of the runtime: on failure, record `error` in the thread's word (report it when
// the thread prints errors) and leave the function with `result`.
#define RWKV_ENSURE(error, condition, result, ...)                                                                    \
    do {                                                                                                              \
        if (!(condition)) {                                                                                           \
            ::qmre::rwkv::rwkv_report(::qmre::rwkv::global_last_error, ::qmre::rwkv::global_print_errors, (error),    \
                                      __LINE__, #condition, __VA_ARGS__);                                             \
            return result;                                                                                            \
        }                                                                                                             \
    } while (0)

namespace qmre::rwkv {

// ---------------------------------------------------------------------------------------
// Headers.

struct rwkv_file_header {
    uint32_t magic;
    uint32_t version;
    uint32_t n_vocab;
    uint32_t n_embed;
    uint32_t n_layer;
    uint32_t data_type;
};
static_assert(sizeof(rwkv_file_header) == 24, "the file header is 24 bytes");

struct rwkv_tensor_header {
    uint32_t dim_count;
    uint32_t key_length;
    uint32_t data_type;
    uint32_t width;
    uint32_t height;

    // Bytes of the record's data: width x height elements of its type, computed in 64 bits
    // (UINT64_MAX when even that cannot hold it).
    uint64_t size() const;
};

// A record as the quantizer handles it: header, key and data (not owned).
struct rwkv_tensor {
    rwkv_tensor_header header;
    std::string name;
    uint8_t *data;
};

// ---------------------------------------------------------------------------------------
// Readers and writers of an open binary stream. A transfer succeeds only when the whole
// block moved; an empty block counts as a failure. The readers never read or seek past the
// end of the file, and refuse lengths longer than what is left in it.

bool rwkv_fread_uint32(FILE *file, uint32_t &value);
bool rwkv_fread_string(FILE *file, uint32_t length, std::string &value);
bool rwkv_fread_data(FILE *file, size_t length, void *buffer);
bool rwkv_fwrite_uint32(FILE *file, uint32_t value);
bool rwkv_fwrite_string(FILE *file, const std::string &value);
bool rwkv_fwrite_data(FILE *file, const void *data, size_t length);

bool rwkv_is_file_version_in_range(uint32_t version);

bool rwkv_fread_file_header(FILE *file, rwkv_file_header &header, bool verify_data_type = true);
bool rwkv_fwrite_file_header(FILE *file, const rwkv_file_header &header);

bool rwkv_fread_tensor_header(FILE *file, rwkv_tensor_header &header);
bool rwkv_fwrite_tensor_header(FILE *file, const rwkv_tensor_header &header);

// Seeks over key and data from just after the record header.
bool rwkv_fskip_tensor_data(FILE *file, const rwkv_tensor_header &header);
bool rwkv_fread_tensor_header_and_skip(FILE *file, rwkv_tensor_header &header);

// A record of a first pass over a file: its header and key are read and its data is passed
// over (it must lie within the file); `data_offset` tells where the data starts. Failures
// of the header and key are reported in `area`.
bool rwkv_fscan_tensor(FILE *file, rwkv_tensor_header &header, std::string &name, uint32_t area, off_t &data_offset);

// Reads the key and the data into `buffer` (null: seek over the data instead).
bool rwkv_fread_tensor_data(FILE *file, rwkv_tensor &output, void *buffer = nullptr);
bool rwkv_fread_tensor(FILE *file, rwkv_tensor &output, void *buffer = nullptr);
bool rwkv_fwrite_tensor(FILE *file, const rwkv_tensor &tensor);

// Bytes of a tensor by the older rule: the larger of elements x type size / block size and
// the fourth extent times the fourth stride.
size_t rwkv_nbytes_old(const ggml_tensor *tensor);

// Bytes left in the file after the current position (0 when that cannot be told).
uint64_t rwkv_bytes_left(FILE *file);

// An open stdio stream that closes itself.
struct rwkv_file {
    FILE *file;
    explicit rwkv_file(FILE *f) : file(f) {}
    rwkv_file(const rwkv_file &) = delete;
    rwkv_file &operator=(const rwkv_file &) = delete;
    ~rwkv_file() {
        if (file) fclose(file);
    }
};

// ---------------------------------------------------------------------------------------
// Size estimates of tensor-library contexts, made before the context exists.

struct rwkv_future_tensor {
    enum ggml_type type = GGML_TYPE_COUNT;
    uint64_t width = 0;
    uint64_t height = 0;

    static size_t size(enum ggml_type type, uint64_t width, uint64_t height);
};

struct rwkv_future_ctx {
    size_t objects_count = 0;
    size_t memory_size = 0;
    size_t scratch_size = 0;

    rwkv_future_tensor declare(enum ggml_type type, uint64_t width, uint64_t height = 1);
    rwkv_future_tensor alloc(enum ggml_type type, uint64_t width, uint64_t height = 1, bool use_scratch = true);
};

// A tensor-library context: the records of its tensors live in `meta`, their data in
// `buffer` (or, for graph contexts, where the graph allocator places them).
struct rwkv_ggml_context {
    void *meta = nullptr;
    ggml_context *ctx = nullptr;
    ggml_backend_buffer *buffer = nullptr;

    rwkv_ggml_context() = default;
    // A context for the tensor records of the estimate and `extra` more bytes (a graph
    // record); `ctx` stays null when the memory cannot be had.
    explicit rwkv_ggml_context(const rwkv_future_ctx &future, size_t extra = 0);
    rwkv_ggml_context(rwkv_ggml_context &&other) noexcept;
    rwkv_ggml_context &operator=(rwkv_ggml_context &&other) noexcept;
    rwkv_ggml_context(const rwkv_ggml_context &) = delete;
    rwkv_ggml_context &operator=(const rwkv_ggml_context &) = delete;
    ~rwkv_ggml_context();

    // Places every tensor of the context in one CPU buffer; false when it cannot be had.
    bool allocate_on_cpu();
};

} // namespace qmre::rwkv
