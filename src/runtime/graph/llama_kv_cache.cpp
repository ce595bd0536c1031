// The key-value cache: cells, slot search, sequence operations and shifting.
#include "runtime/graph/llama_kv_cache.h"

#include <climits>
#include <limits>
#include <string>
#include <unistd.h>

#include "backend/ggml_bridge.h"
#include "backend/ggml_sched.h"
#include "runtime/graph/llama_context.h"
#include "runtime/llama_log.h"
#include "runtime/model/llama_model.h"

// Allocates the K and V tensors of a context and records, cell by cell, which position and
// sequences each slot holds; a negative pos marks a free cell. For a batch,
// llama_kv_cache_find_slot claims a run of free cells at head, and after the computation
// llama_kv_cache_advance moves head past the run and drops the pending shift. The sequence
// operations between batches edit only cells, head and has_shift, not the tensor data. The cache
// owns its ggml context and buffers, and the destructor releases whatever an init that failed
// halfway had obtained.
llama_kv_cache::~llama_kv_cache() {
    if (ctx) ggml_free(ctx);
    if (buf) ggml_backend_buffer_free(buf);
    if (buf_v) ggml_backend_buffer_free(buf_v);
}

// Gives UINT64_MAX when sysconf cannot tell, so that the size check in llama_kv_cache_init then
// refuses nothing for lack of memory.
static uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return UINT64_MAX;
    return (uint64_t)pages * (uint64_t)page;
}

bool llama_kv_cache_init(const llama_hparams &hparams, llama_kv_cache &cache, ggml_type wtype, uint32_t n_ctx,
                         int n_gpu_layers) {
    return llama_kv_cache_init(hparams, cache, wtype, n_ctx, n_gpu_layers, nullptr, nullptr);
}

bool llama_kv_cache_init(const llama_hparams &hparams, llama_kv_cache &cache, ggml_type wtype, uint32_t n_ctx,
                         int n_gpu_layers, ggml_backend_buffer_type_t k_buft, ggml_backend_buffer_type_t v_buft) {
    (void)n_gpu_layers; // the caller chose the buffer types by it
    // The element count is taken in 64 bits: n_embd_gqa * n_ctx * n_layer easily passes
    // 2^32 for long contexts of large models.
    const uint64_t n_elements = (uint64_t)hparams.n_embd_gqa() * (uint64_t)n_ctx * (uint64_t)hparams.n_layer;
    // The factor 2 counts K and V. With n_embd_gqa 4096, 4096 cells, 32 layers and a 2-byte type,
    // n_elements is 536870912 and the tensors take 2 GiB; the cell records come on top.
    const uint64_t n_bytes =
        2 * n_elements * (uint64_t)ggml_type_size(wtype) + (uint64_t)n_ctx * sizeof(llama_kv_cell);
    // Refused before the cache is changed or anything allocated. The first test also keeps the
    // later casts of n_elements to int64_t positive.
    if (n_elements > (uint64_t)INT64_MAX / 4 || n_bytes > physical_memory_bytes()) {
        LLAMA_LOG_ERROR("%s: a cache of %u cells needs %.2f MiB, more than this machine has\n", "llama_kv_cache_init",
                        n_ctx, n_bytes / 1048576.0);
        LLAMA_LOG_ERROR("%s: failed to allocate memory for kv cache\n", "llama_kv_cache_init");
        return false;
    }

    cache.has_shift = false;
    cache.head = 0;
    cache.size = n_ctx;
    // Clearing first makes every cell a fresh one; resize alone would keep the contents of cells
    // that already existed.
    cache.cells.clear();
    cache.cells.resize(n_ctx);

    // Room for two tensor headers and, with no_alloc set, no data: k and v get their memory from
    // the backend buffers below.
    ggml_init_params params = {2 * ggml_tensor_overhead(), nullptr, true};
    cache.ctx = ggml_init(params);
    if (!cache.ctx) {
        LLAMA_LOG_ERROR("%s: failed to allocate memory for kv cache\n", "llama_kv_cache_init");
        return false;
    }
    cache.k = ggml_new_tensor_1d(cache.ctx, wtype, (int64_t)n_elements);
    cache.v = ggml_new_tensor_1d(cache.ctx, wtype, (int64_t)n_elements);
    ggml_set_name(cache.k, "cache_k");
    ggml_set_name(cache.v, "cache_v");

    if (!qmre::ggml_bridge::init()) {
        LLAMA_LOG_ERROR("%s: failed to allocate memory for kv cache\n", "llama_kv_cache_init");
        return false;
    }
    ggml_backend_buffer_type_t cpu = qmre::ggml_bridge::cpu_buffer_type();
    {
        // the size one CPU buffer of both has
        const size_t align = ggml_backend_buft_get_alignment(cpu);
        // Each size is rounded up to the alignment: 100 bytes at alignment 32 become (100 + 31) /
        // 32 * 32 = 128. The sum is taken before the placement is decided, so it does not depend
        // on it.
        cache.buf_size = 0;
        for (ggml_tensor *t : {cache.k, cache.v}) {
            cache.buf_size += (ggml_backend_buft_get_alloc_size(cpu, t) + align - 1) / align * align;
        }
    }
    cache.k_on_device = qmre::ggml_bridge::is_device_buffer_type(k_buft);
    cache.v_on_device = qmre::ggml_bridge::is_device_buffer_type(v_buft);
    if (!cache.k_on_device && !cache.v_on_device) {
        cache.buf = ggml_backend_alloc_ctx_tensors_from_buft(cache.ctx, cpu);
        if (!cache.buf) {
            LLAMA_LOG_ERROR("%s: failed to allocate memory for kv cache\n", "llama_kv_cache_init");
            return false;
        }
        ggml_backend_buffer_clear(cache.buf, 0);
        return true;
    }

    // each in its own buffer
    std::string error;
    const size_t nbytes = ggml_nbytes(cache.k);
    ggml_backend_buffer_type_t bk = cache.k_on_device ? k_buft : cpu;
    ggml_backend_buffer_type_t bv = cache.v_on_device ? v_buft : cpu;
    // The size is asked of the buffer type that will hold the tensor, since a backend may need
    // more than ggml_nbytes. V is tried only once K has its buffer.
    cache.buf = qmre::ggml_bridge::alloc_buffer(bk, ggml_backend_buft_get_alloc_size(bk, cache.k), &error);
    if (cache.buf) {
        cache.buf_v = qmre::ggml_bridge::alloc_buffer(bv, ggml_backend_buft_get_alloc_size(bv, cache.v), &error);
    }
    // The null checks come first so that no base address is taken of a buffer that was not
    // obtained.
    if (!cache.buf || !cache.buf_v ||
        ggml_backend_tensor_alloc(cache.buf, cache.k, ggml_backend_buffer_get_base(cache.buf)) != GGML_STATUS_SUCCESS ||
        ggml_backend_tensor_alloc(cache.buf_v, cache.v, ggml_backend_buffer_get_base(cache.buf_v)) !=
            GGML_STATUS_SUCCESS) {
        LLAMA_LOG_ERROR("%s: %s\n", "llama_kv_cache_init", error.empty() ? "the cache could not be placed" : error.c_str());
        LLAMA_LOG_ERROR("%s: failed to allocate memory for kv cache\n", "llama_kv_cache_init");
        return false;
    }
    ggml_backend_buffer_clear(cache.buf, 0);
    ggml_backend_buffer_clear(cache.buf_v, 0);
    cache.device_bytes = 0;
    if (cache.v_on_device) {
        LLAMA_LOG_INFO("%s: offloading v cache to GPU\n", "llama_kv_cache_init");
        cache.device_bytes += nbytes;
    }
    if (cache.k_on_device) {
        LLAMA_LOG_INFO("%s: offloading k cache to GPU\n", "llama_kv_cache_init");
        cache.device_bytes += nbytes;
    }
    LLAMA_LOG_INFO("%s: VRAM kv self = %.2f MiB\n", "llama_kv_cache_init", cache.device_bytes / 1024.0 / 1024.0);
    return true;
}

// Uses head itself as the search cursor. On success head is the first cell of the run and stays
// there until llama_kv_cache_advance; after a failed search it stands where the scan stopped, with
// no cell changed.
bool llama_kv_cache_find_slot(llama_kv_cache &cache, const llama_batch &batch) {
    const uint32_t n_ctx = cache.size;
    const uint32_t n_tokens = (uint32_t)batch.n_tokens;

    if (n_tokens > n_ctx) {
        LLAMA_LOG_ERROR("%s: n_tokens=%d > n_ctx=%d\n", "llama_kv_cache_find_slot", (int)n_tokens, (int)n_ctx);
        return false;
    }

    uint32_t n_tested = 0;
    while (true) {
        // A run may not wrap around the end, so the tail counts as tested and the search restarts
        // at 0. With 8 cells, head 6 and 3 tokens, 9 > 8 adds 2 to n_tested; if cell 1 is then the
        // first used one, head becomes 2, n_tested 4, and cells 2 to 4 are tried next.
        if (cache.head + n_tokens > n_ctx) {
            n_tested += n_ctx - cache.head;
            cache.head = 0;
            continue;
        }
        bool found = true;
        for (uint32_t i = 0; i < n_tokens; i++) {
            if (cache.cells[cache.head + i].pos >= 0) {
                found = false;
                // No run can contain the used cell, so the next candidate starts right behind it.
                cache.head += i + 1;
                n_tested += i + 1;
                break;
            }
        }
        if (found) break;
        if (n_tested >= n_ctx) return false;
    }

    // Cells are marked only once the whole run is known to be free. A token of several sequences
    // takes one cell that they share.
    for (uint32_t i = 0; i < n_tokens; i++) {
        llama_kv_cell &cell = cache.cells[cache.head + i];
        cell.pos = batch.pos[i];
        for (int32_t j = 0; j < batch.n_seq_id[i]; j++) cell.seq_id.insert(batch.seq_id[i][j]);
    }
    return true;
}

// Clamping p0 to 0 also keeps free cells, whose pos is -1, out of every range.
static void range_bounds(llama_pos &p0, llama_pos &p1) {
    if (p0 < 0) p0 = 0;
    if (p1 < 0) p1 = std::numeric_limits<llama_pos>::max();
}

void llama_kv_cache_clear_cells(llama_kv_cache &cache) {
    for (llama_kv_cell &cell : cache.cells) {
        cell.pos = -1;
        cell.seq_id.clear();
    }
    cache.head = 0;
}

// A shared cell stays in use until its last sequence is removed. Head jumps to the first cell
// freed here, so the next search begins at the gap, and stays put when none was freed.
void llama_kv_cache_remove_cells(llama_kv_cache &cache, llama_seq_id seq_id, llama_pos p0, llama_pos p1) {
    range_bounds(p0, p1);
    uint32_t new_head = cache.size;
    for (uint32_t i = 0; i < cache.size; ++i) {
        llama_kv_cell &cell = cache.cells[i];
        if (cell.pos >= p0 && cell.pos < p1) {
            if (seq_id < 0) {
                cell.seq_id.clear();
            } else if (cell.has_seq_id(seq_id)) {
                cell.seq_id.erase(seq_id);
            } else {
                continue;
            }
            if (cell.seq_id.empty()) {
                cell.pos = -1;
                if (new_head == cache.size) new_head = i;
            }
        }
    }
    if (new_head != cache.size) cache.head = new_head;
}

// Copies no keys or values: the destination is added to the source's cells, and both sequences
// share them from then on.
void llama_kv_cache_seq_cp_cells(llama_kv_cache &cache, llama_seq_id seq_id_src, llama_seq_id seq_id_dst,
                                 llama_pos p0, llama_pos p1) {
    if (seq_id_src == seq_id_dst) return;
    range_bounds(p0, p1);
    cache.head = 0;
    for (llama_kv_cell &cell : cache.cells) {
        if (cell.has_seq_id(seq_id_src) && cell.pos >= p0 && cell.pos < p1) cell.seq_id.insert(seq_id_dst);
    }
}

// Head can land on a cell that was free before the call, since such a cell lacks seq_id too.
void llama_kv_cache_seq_keep_cells(llama_kv_cache &cache, llama_seq_id seq_id) {
    uint32_t new_head = cache.size;
    for (uint32_t i = 0; i < cache.size; ++i) {
        llama_kv_cell &cell = cache.cells[i];
        if (!cell.has_seq_id(seq_id)) {
            cell.pos = -1;
            cell.seq_id.clear();
            if (new_head == cache.size) new_head = i;
        } else {
            cell.seq_id.clear();
            cell.seq_id.insert(seq_id);
        }
    }
    if (new_head != cache.size) cache.head = new_head;
}

// Moves a shared cell for all its sequences, not just seq_id. The delta adds up over calls until
// the next advance: pos 10 shifted by -4 and then by -2 stands at 4 with delta -6.
void llama_kv_cache_seq_shift_cells(llama_kv_cache &cache, llama_seq_id seq_id, llama_pos p0, llama_pos p1,
                                    llama_pos delta) {
    range_bounds(p0, p1);
    uint32_t new_head = cache.size;
    for (uint32_t i = 0; i < cache.size; ++i) {
        llama_kv_cell &cell = cache.cells[i];
        if (cell.has_seq_id(seq_id) && cell.pos >= p0 && cell.pos < p1) {
            cache.has_shift = true;
            // Positions and deltas wrap in 32 bits instead of overflowing.
            cell.pos = (llama_pos)((uint32_t)cell.pos + (uint32_t)delta);
            cell.delta = (llama_pos)((uint32_t)cell.delta + (uint32_t)delta);
            // A token pushed below position 0 is dropped: pos 3 shifted by -5 gives -2, which
            // frees the cell.
            if (cell.pos < 0) {
                cell.pos = -1;
                cell.seq_id.clear();
                if (new_head == cache.size) new_head = i;
            }
        }
    }
    cache.head = new_head != cache.size ? new_head : 0;
}

// Free gaps below the highest used cell are counted in. Cell 0 need not be looked at, as the
// minimum of 32 covers it. A highest used cell of 39 gives 40, one of 9 gives 32, and an n_ctx of
// 16 caps both at 16.
uint32_t llama_kv_cache_attended_extent(const llama_kv_cache &cache, uint32_t n_ctx) {
    int32_t used = 0;
    for (uint32_t i = cache.size; i > 1; --i) {
        const llama_kv_cell &cell = cache.cells[i - 1];
        if (cell.pos >= 0 && !cell.seq_id.empty()) {
            used = (int32_t)i;
            break;
        }
    }
    int32_t n = used > 32 ? used : 32;
    if ((int32_t)n_ctx < n) n = (int32_t)n_ctx;
    return (uint32_t)n;
}

// Must follow the computation of the batch: the deltas are discarded here, and a K shift not yet
// applied to the keys would be lost.
void llama_kv_cache_advance(llama_kv_cache &cache, uint32_t n_tokens) {
    if (cache.has_shift) {
        cache.has_shift = false;
        for (llama_kv_cell &cell : cache.cells) cell.delta = 0;
    }
    cache.head += n_tokens;
    // With 512 cells, head 510 and 2 tokens, head reaches 512 and wraps to 0.
    if (cache.head >= cache.size) cache.head = 0;
}

std::string llama_kv_cache_print_text(const llama_kv_cache &cache) {
    std::string out = "\n";
    for (uint32_t i = 0; i < cache.size; ++i) {
        out += std::to_string(i) + "= pos:" + std::to_string(cache.cells[i].pos) +
               " delta:" + std::to_string(cache.cells[i].delta) + "\n";
    }
    return out;
}

// --- exported

void llama_kv_cache_clear(llama_context *ctx) { llama_kv_cache_clear_cells(ctx->kv_self); }

void llama_kv_cache_seq_rm(llama_context *ctx, llama_seq_id seq_id, llama_pos p0, llama_pos p1) {
    llama_kv_cache_remove_cells(ctx->kv_self, seq_id, p0, p1);
}

void llama_kv_cache_seq_cp(llama_context *ctx, llama_seq_id seq_id_src, llama_seq_id seq_id_dst, llama_pos p0,
                           llama_pos p1) {
    llama_kv_cache_seq_cp_cells(ctx->kv_self, seq_id_src, seq_id_dst, p0, p1);
}

void llama_kv_cache_seq_keep(llama_context *ctx, llama_seq_id seq_id) {
    llama_kv_cache_seq_keep_cells(ctx->kv_self, seq_id);
}

void llama_kv_cache_seq_shift(llama_context *ctx, llama_seq_id seq_id, llama_pos p0, llama_pos p1,
                              llama_pos delta) {
    llama_kv_cache_seq_shift_cells(ctx->kv_self, seq_id, p0, p1, delta);
}

void printcache(llama_context *ctx) {
    const std::string text = llama_kv_cache_print_text(ctx->kv_self);
    // Goes straight to stdout, not through the log macros used elsewhere here.
    printf("%s", text.c_str());
}
