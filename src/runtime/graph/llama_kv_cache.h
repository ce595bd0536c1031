// The key-value cache of a context: one cell per cached token with its position, pending
// position shift and sequence ids, and the K and V tensors of every layer.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/llama.h"

struct llama_hparams;

struct llama_kv_cell {
    llama_pos pos = -1;
    llama_pos delta = 0;
    std::set<llama_seq_id> seq_id;

    bool has_seq_id(llama_seq_id id) const { return seq_id.find(id) != seq_id.end(); }
};

struct llama_kv_cache {
    bool has_shift = false;

    uint32_t head = 0;
    uint32_t size = 0;
    uint32_t n = 0; // cells the current graph attends to

    std::vector<llama_kv_cell> cells;

    ggml_tensor *k = nullptr; // n_embd_gqa * size * n_layer keys, layer after layer
    ggml_tensor *v = nullptr; // the same count of values, layer after layer
    // How the values of a layer lie: transposed (channel after channel, one value per cell,
    // for attention by products) or like the keys (cell after cell, for fused attention).
    bool v_trans = true;

    ggml_context *ctx = nullptr;
    // The memory of k and v (zeroed at creation): one buffer of the CPU backend, or, where
    // a GPU device takes one of them, a buffer for k (buf) and one for v (buf_v).
    ggml_backend_buffer_t buf = nullptr;
    ggml_backend_buffer_t buf_v = nullptr;
    // The size of the cache's memory as one CPU buffer holds it (what state images record,
    // wherever the cache lives).
    size_t buf_size = 0;
    // Bytes of k and v in GPU device memory, and whether each is there.
    size_t device_bytes = 0;
    bool k_on_device = false;
    bool v_on_device = false;

    llama_kv_cache() = default;
    ~llama_kv_cache();
    llama_kv_cache(const llama_kv_cache &) = delete;
    llama_kv_cache &operator=(const llama_kv_cache &) = delete;
};

// Creates the cache of n_ctx cells with elements of type wtype. Returns false after an
// error message when the cache cannot be made (too large for this machine, or the memory
// could not be had).
bool llama_kv_cache_init(const llama_hparams &hparams, llama_kv_cache &cache, ggml_type wtype, uint32_t n_ctx,
                         int n_gpu_layers);
// The same with the buffer types of K and V (NULL: CPU memory); a K or V in GPU device
// memory is reported in the log.
bool llama_kv_cache_init(const llama_hparams &hparams, llama_kv_cache &cache, ggml_type wtype, uint32_t n_ctx,
                         int n_gpu_layers, ggml_backend_buffer_type_t k_buft, ggml_backend_buffer_type_t v_buft);

// Places a batch (with positions and sequence ids filled in) in a run of free cells.
bool llama_kv_cache_find_slot(llama_kv_cache &cache, const llama_batch &batch);

// Removes seq_id (every sequence when negative) from the cells with p0 <= pos < p1
// (negative p0: 0; negative p1: no upper bound).
void llama_kv_cache_remove_cells(llama_kv_cache &cache, llama_seq_id seq_id, llama_pos p0, llama_pos p1);
void llama_kv_cache_clear_cells(llama_kv_cache &cache);
void llama_kv_cache_seq_cp_cells(llama_kv_cache &cache, llama_seq_id seq_id_src, llama_seq_id seq_id_dst,
                                 llama_pos p0, llama_pos p1);
void llama_kv_cache_seq_keep_cells(llama_kv_cache &cache, llama_seq_id seq_id);
void llama_kv_cache_seq_shift_cells(llama_kv_cache &cache, llama_seq_id seq_id, llama_pos p0, llama_pos p1,
                                    llama_pos delta);

// The number of cells the next graph attends to: min(n_ctx, max(32, one past the highest
// used cell from index 1 up)).
uint32_t llama_kv_cache_attended_extent(const llama_kv_cache &cache, uint32_t n_ctx);

// After a computed batch: clears a pending shift and moves head past the batch.
void llama_kv_cache_advance(llama_kv_cache &cache, uint32_t n_tokens);

// The text printcache prints.
std::string llama_kv_cache_print_text(const llama_kv_cache &cache);
