// The state of a context as one byte layout (the state blob), the sinks it is written
// through, and the session file that carries it with the prompt's tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/llama.h"
#include "runtime/model/llama_file.h"
#include "runtime/files/llama_state_image.h"

struct llama_context;
struct llama_kv_cache;

// Where a state blob is written to.
struct llama_data_context {
    virtual void write(const void *src, size_t size) = 0;
    virtual size_t get_size_written() = 0;
    virtual ~llama_data_context() = default;
};

// Into a caller's buffer of at least llama_get_state_size bytes (no bound is checked).
struct llama_data_buffer_context : llama_data_context {
    uint8_t *buf_ptr;
    size_t size_written = 0;

    explicit llama_data_buffer_context(uint8_t *p) : buf_ptr(p) {}

    void write(const void *src, size_t size) override;
    size_t get_size_written() override { return size_written; }
};

// Into an open file; a short write raises "write error: %s".
struct llama_data_file_context : llama_data_context {
    llama_file *file;
    size_t size_written = 0;

    explicit llama_data_file_context(llama_file *f) : file(f) {}

    void write(const void *src, size_t size) override;
    size_t get_size_written() override { return size_written; }
};

// Writes the context's state blob through the sink, field by field.
void llama_copy_state_data_internal(llama_context *ctx, llama_data_context *data_ctx);

constexpr uint32_t LLAMA_SESSION_MAGIC = 0x6767736e; // 'ggsn'
constexpr uint32_t LLAMA_SESSION_VERSION = 2;

// Bytes of the hyper-parameter record in a session file.
constexpr size_t LLAMA_SESSION_HPARAMS_SIZE = 68;

// Bytes of each of the K and V blocks of the first n_cells cells of a cache.
size_t llama_kv_block_bytes(const llama_kv_cache &kv, int64_t n_embd_gqa, int64_t n_layer, uint32_t n_cells);

// Copies the K and V blocks of the first n_cells cells between the cache and two dense
// arrays of llama_kv_block_bytes each (keys per layer and cell, values per layer and
// channel), in the direction asked, with a one-thread graph of two copies.
bool llama_kv_blocks_copy(const llama_kv_cache &kv, int64_t n_embd_gqa, int64_t n_layer, uint8_t *k_data,
                          uint8_t *v_data, uint32_t n_cells, bool into_cache);
