// State blobs and session files: a context's random generator, logits, embedding and
// key-value cache written as one byte layout, restored after every count and size in
// the blob has been checked against the context.
#include "runtime/files/llama_state.h"

#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/graph/llama_context.h"
#include "runtime/llama_log.h"
#include "runtime/files/llama_state_image.h"

void llama_data_buffer_context::write(const void *src, size_t size) {
    if (size == 0) return;
    memcpy(buf_ptr, src, size);
    buf_ptr += size;
    size_written += size;
}

void llama_data_file_context::write(const void *src, size_t size) {
    if (size > 0) file->write_raw(src, size);
    size_written += size;
}

// --- the cache's keys and values in the blob's layout
//
// The blob holds the keys of the first n_cells cells as (n_embd_gqa, n_cells, n_layer) and
// their values as (n_cells, n_embd_gqa, n_layer): for each layer and channel, one value
// per cell. These two views are the only code that knows how the cache keeps them.

namespace {

ggml_tensor *k_block_view(ggml_context *ctx, const llama_kv_cache &kv, int64_t n_embd_gqa, int64_t n_cells,
                          int64_t n_layer) {
    const size_t elt = ggml_element_size(kv.k);
    return ggml_view_3d(ctx, kv.k, n_embd_gqa, n_cells, n_layer, elt * n_embd_gqa, elt * n_embd_gqa * kv.size, 0);
}

// A cache that keeps values transposed per layer (channel after channel, one value per
// cell) holds the blob's layout; one that keeps them like the keys is read transposed.
ggml_tensor *v_block_view(ggml_context *ctx, const llama_kv_cache &kv, int64_t n_embd_gqa, int64_t n_cells,
                          int64_t n_layer) {
    const size_t elt = ggml_element_size(kv.v);
    if (!kv.v_trans) {
        ggml_tensor *rows =
            ggml_view_3d(ctx, kv.v, n_embd_gqa, n_cells, n_layer, elt * n_embd_gqa, elt * n_embd_gqa * kv.size, 0);
        return ggml_permute(ctx, rows, 1, 0, 2, 3);
    }
    return ggml_view_3d(ctx, kv.v, n_cells, n_embd_gqa, n_layer, elt * kv.size, elt * kv.size * n_embd_gqa, 0);
}

} // namespace

size_t llama_kv_block_bytes(const llama_kv_cache &kv, int64_t n_embd_gqa, int64_t n_layer, uint32_t n_cells) {
    return ggml_element_size(kv.k) * (size_t)n_embd_gqa * (size_t)n_cells * (size_t)n_layer;
}

namespace {

// The same copies through the backend's reads and writes, for a cache (partly) in GPU
// device memory, which no CPU graph may touch.
void kv_blocks_copy_device(const llama_kv_cache &kv, int64_t n_embd_gqa, int64_t n_layer, uint8_t *k_data,
                           uint8_t *v_data, uint32_t n_cells, bool into_cache) {
    const size_t ek = ggml_element_size(kv.k);
    const size_t ev = ggml_element_size(kv.v);
    const size_t k_row = ek * (size_t)n_embd_gqa * n_cells; // the keys of a layer's first cells
    for (int64_t il = 0; il < n_layer; ++il) {
        const size_t offs = ek * (size_t)n_embd_gqa * kv.size * (size_t)il;
        uint8_t *dense = k_data + k_row * (size_t)il;
        if (into_cache) {
            ggml_backend_tensor_set(kv.k, dense, offs, k_row);
        } else {
            ggml_backend_tensor_get(kv.k, dense, offs, k_row);
        }
    }
    const size_t v_layer = ev * (size_t)n_embd_gqa * n_cells; // a layer's values in the blob
    if (kv.v_trans) {
        // channel after channel: n_cells values each, kv.size apart in the cache
        for (int64_t il = 0; il < n_layer; ++il) {
            const size_t offs = ev * kv.size * (size_t)n_embd_gqa * (size_t)il;
            uint8_t *dense = v_data + v_layer * (size_t)il;
            if (into_cache) {
                ggml_backend_tensor_set_2d(kv.v, dense, offs, ev * n_cells, (size_t)n_embd_gqa, ev * kv.size,
                                           ev * n_cells);
            } else {
                ggml_backend_tensor_get_2d(kv.v, dense, offs, ev * n_cells, (size_t)n_embd_gqa, ev * kv.size,
                                           ev * n_cells);
            }
        }
        return;
    }
    // cell after cell in the cache, channel after channel in the blob: transposed on the host
    std::vector<uint8_t> rows(v_layer);
    for (int64_t il = 0; il < n_layer; ++il) {
        const size_t offs = ev * (size_t)n_embd_gqa * kv.size * (size_t)il;
        uint8_t *dense = v_data + v_layer * (size_t)il;
        if (!into_cache) ggml_backend_tensor_get(kv.v, rows.data(), offs, v_layer);
        for (uint32_t c = 0; c < n_cells; ++c) {
            for (int64_t e = 0; e < n_embd_gqa; ++e) {
                uint8_t *cell = rows.data() + ev * ((size_t)c * n_embd_gqa + (size_t)e);
                uint8_t *chan = dense + ev * ((size_t)e * n_cells + c);
                if (into_cache) {
                    memcpy(cell, chan, ev);
                } else {
                    memcpy(chan, cell, ev);
                }
            }
        }
        if (into_cache) ggml_backend_tensor_set(kv.v, rows.data(), offs, v_layer);
    }
}

} // namespace

bool llama_kv_blocks_copy(const llama_kv_cache &kv, int64_t n_embd_gqa, int64_t n_layer, uint8_t *k_data,
                          uint8_t *v_data, uint32_t n_cells, bool into_cache) {
    if (n_cells == 0) return true;
    if ((kv.k->buffer && !ggml_backend_buffer_is_host(kv.k->buffer)) ||
        (kv.v->buffer && !ggml_backend_buffer_is_host(kv.v->buffer))) {
        kv_blocks_copy_device(kv, n_embd_gqa, n_layer, k_data, v_data, n_cells, into_cache);
        return true;
    }
    ggml_init_params params = {8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ggml_context *cpy_ctx = ggml_init(params);
    if (!cpy_ctx) return false;
    ggml_cgraph *gf = ggml_new_graph(cpy_ctx);

    ggml_tensor *k_dense = ggml_new_tensor_3d(cpy_ctx, kv.k->type, n_embd_gqa, n_cells, n_layer);
    ggml_tensor *v_dense = ggml_new_tensor_3d(cpy_ctx, kv.v->type, n_cells, n_embd_gqa, n_layer);
    k_dense->data = k_data;
    v_dense->data = v_data;
    ggml_tensor *k_cache = k_block_view(cpy_ctx, kv, n_embd_gqa, n_cells, n_layer);
    ggml_tensor *v_cache = v_block_view(cpy_ctx, kv, n_embd_gqa, n_cells, n_layer);
    if (into_cache) {
        ggml_build_forward_expand(gf, ggml_cpy(cpy_ctx, k_dense, k_cache));
        ggml_build_forward_expand(gf, ggml_cpy(cpy_ctx, v_dense, v_cache));
    } else {
        ggml_build_forward_expand(gf, ggml_cpy(cpy_ctx, k_cache, k_dense));
        ggml_build_forward_expand(gf, ggml_cpy(cpy_ctx, v_cache, v_dense));
    }
    std::vector<uint8_t> work; // the CPU backend keeps its own work memory
    const bool ok = llama_graph_compute_with_buffer(work, gf, 1);
    ggml_free(cpy_ctx);
    return ok;
}

namespace {

// Bytes of each of the K and V blocks of kv_head cells.
size_t kv_block_bytes(const llama_context &ctx, uint32_t kv_head) {
    const llama_hparams &hp = ctx.model.hparams;
    return llama_kv_block_bytes(ctx.kv_self, hp.n_embd_gqa(), hp.n_layer, kv_head);
}

bool kv_blocks_copy(llama_context &ctx, uint8_t *k_data, uint8_t *v_data, uint32_t kv_head, bool into_cache) {
    const llama_hparams &hp = ctx.model.hparams;
    return llama_kv_blocks_copy(ctx.kv_self, hp.n_embd_gqa(), hp.n_layer, k_data, v_data, kv_head, into_cache);
}

size_t kv_buffer_size(const llama_kv_cache &kv) { return kv.buf ? kv.buf_size : 0; }

// The cells whose keys and values a blob carries: those before the head, and any used cell
// past it (removing cells from the middle moves the head back while later cells stay used,
// and a context shift resets it to 0).
uint32_t kv_cells_to_save(const llama_kv_cache &kv) {
    uint32_t n = kv.head;
    for (uint32_t i = kv.size; i > n; --i) {
        if (kv.cells[i - 1].pos >= 0) return i;
    }
    return n;
}

// The head of a restored cache. The blob's cell count is the head unless used cells lay past
// the head; then the head was the first free cell below them (where a removal or a context
// shift followed by a decode leaves it), and a search from there finds the slot a search
// from 0 would. At the last cell the head wraps to 0, as after a decode.
uint32_t restored_head(const llama_kv_cache &kv, uint32_t saved_cells) {
    for (uint32_t i = 0; i < saved_cells && i < kv.size; ++i) {
        if (kv.cells[i].pos < 0) return i;
    }
    return saved_cells < kv.size ? saved_cells : 0;
}

// --- reading a blob

// A checked blob: where its parts are and what they hold.
struct state_blob {
    llama_state_head head;
    uint32_t kv_head = 0;
    const uint8_t *k_block = nullptr;
    const uint8_t *v_block = nullptr;
    const uint8_t *cells = nullptr;
    size_t consumed = 0;
};

// Walks a blob of `len` bytes and checks it against the context without changing it.
// Returns false with the reason in *error.
bool parse_state(const llama_context &ctx, const uint8_t *src, size_t len, state_blob &out, std::string *error) {
    llama_state_reader in{src, len};
    auto fail = [&](const std::string &why) {
        *error = why;
        return false;
    };
    const char *truncated = "the state ends early";

    if (!llama_state_head_parse(in, ctx.logits.capacity(), ctx.embedding.size(), out.head, error)) return false;

    uint64_t kv_buf_size = 0;
    uint32_t kv_size = 0;
    if (!in.read(kv_buf_size) || !in.read(out.kv_head) || !in.read(kv_size)) return fail(truncated);
    const llama_kv_cache &kv = ctx.kv_self;
    if (kv_buf_size != kv_buffer_size(kv)) {
        return fail(llama_format_string("key-value buffer of %llu bytes differs from the context's %zu",
                                        (unsigned long long)kv_buf_size, kv_buffer_size(kv)));
    }
    if (kv_size != kv.size || kv_size != kv.cells.size()) {
        return fail(llama_format_string("%u cache cells differ from the context's %u", kv_size, kv.size));
    }
    if (out.kv_head > kv_size) {
        return fail(llama_format_string("cache head %u is past the %u cells", out.kv_head, kv_size));
    }
    if (kv_buf_size != 0) {
        const size_t block = kv_block_bytes(ctx, out.kv_head);
        out.k_block = in.take(block);
        out.v_block = out.k_block ? in.take(block) : nullptr;
        if (!out.v_block) return fail(truncated);
    }

    out.cells = in.p;
    for (uint32_t i = 0; i < kv_size; ++i) {
        llama_pos pos = 0;
        uint64_t seq_count = 0;
        if (!in.read(pos) || !in.read(seq_count)) return fail(truncated);
        if (seq_count > in.left / sizeof(llama_seq_id)) {
            return fail(llama_format_string("cell %u claims %llu sequences", i, (unsigned long long)seq_count));
        }
        in.take(seq_count * sizeof(llama_seq_id));
    }
    out.consumed = len - in.left;
    return true;
}

// Restores a blob that parse_state accepted.
bool apply_state(llama_context &ctx, const state_blob &blob) {
    llama_kv_cache &kv = ctx.kv_self;
    if (blob.k_block && !kv_blocks_copy(ctx, const_cast<uint8_t *>(blob.k_block), const_cast<uint8_t *>(blob.v_block),
                                        blob.kv_head, true)) {
        return false;
    }
    llama_state_head_apply(blob.head, ctx.rng, ctx.logits, ctx.embedding);

    llama_state_reader in{blob.cells, SIZE_MAX};
    for (llama_kv_cell &cell : kv.cells) {
        uint64_t seq_count = 0;
        in.read(cell.pos);
        in.read(seq_count);
        cell.seq_id.clear();
        for (uint64_t j = 0; j < seq_count; ++j) {
            llama_seq_id id = 0;
            in.read(id);
            cell.seq_id.insert(id);
        }
    }
    kv.head = restored_head(kv, blob.kv_head);
    return true;
}

// Checks and restores; logs and answers 0 for a blob that does not fit the context.
size_t set_state(llama_context &ctx, const uint8_t *src, size_t len, const char *func) {
    state_blob blob;
    std::string error;
    if (!parse_state(ctx, src, len, blob, &error)) {
        LLAMA_LOG_ERROR("%s: the state does not fit this context: %s\n", func, error.c_str());
        return 0;
    }
    if (!apply_state(ctx, blob)) {
        LLAMA_LOG_ERROR("%s: failed to copy the key-value cache\n", func);
        return 0;
    }
    return blob.consumed;
}

// --- the session header

void put_u32(uint8_t *at, uint32_t v) { memcpy(at, &v, 4); }
void put_f32(uint8_t *at, float v) { memcpy(at, &v, 4); }
uint32_t get_u32(const uint8_t *at) {
    uint32_t v;
    memcpy(&v, at, 4);
    return v;
}
float get_f32(const uint8_t *at) {
    float v;
    memcpy(&v, at, 4);
    return v;
}

// The hyper-parameter record as a session file holds it (padding zeroed).
void hparams_to_bytes(const llama_hparams &hp, uint8_t out[LLAMA_SESSION_HPARAMS_SIZE]) {
    memset(out, 0, LLAMA_SESSION_HPARAMS_SIZE);
    out[0] = hp.vocab_only ? 1 : 0;
    const uint32_t words[] = {hp.n_vocab,   hp.n_ctx_train, hp.n_embd, hp.n_head,
                              hp.n_head_kv, hp.n_layer,     hp.n_rot,  hp.n_ff};
    for (size_t i = 0; i < 8; ++i) put_u32(out + 4 + 4 * i, words[i]);
    put_f32(out + 36, hp.f_norm_eps);
    put_f32(out + 40, hp.f_norm_rms_eps);
    put_f32(out + 44, hp.rope_freq_base_train);
    put_f32(out + 48, hp.rope_freq_scale_train);
    put_u32(out + 52, hp.n_yarn_orig_ctx);
    out[56] = (uint8_t)(((uint8_t)hp.rope_scaling_type_train & 0x7) | (hp.rope_finetuned ? 0x8 : 0));
    put_f32(out + 60, hp.f_clamp_kqv);
    put_f32(out + 64, hp.f_max_alibi_bias);
}

// Whether a session's record matches the model's: the integers, the fine-tuning bit and
// the four float settings within 1e-9; the scaling type, clamp and ALiBi bias do not count.
bool hparams_match(const uint8_t a[LLAMA_SESSION_HPARAMS_SIZE], const uint8_t b[LLAMA_SESSION_HPARAMS_SIZE]) {
    if (a[0] != b[0]) return false;
    for (size_t off = 4; off <= 32; off += 4) {
        if (get_u32(a + off) != get_u32(b + off)) return false;
    }
    if (get_u32(a + 52) != get_u32(b + 52)) return false;
    if ((a[56] & 0x8) != (b[56] & 0x8)) return false;
    for (size_t off = 36; off <= 48; off += 4) {
        const float x = get_f32(a + off);
        const float y = get_f32(b + off);
        if (!(x == y || std::fabs(x - y) <= 1e-9f)) return false;
    }
    return true;
}

bool load_session(llama_context *ctx, const char *path, llama_token *tokens_out, size_t n_token_capacity,
                  size_t *n_token_count_out) {
    const char *f = "llama_load_session_file_internal";
    llama_file file(path, "rb");

    {
        const uint32_t magic = file.read_u32();
        const uint32_t version = file.read_u32();
        if (magic != LLAMA_SESSION_MAGIC || version != LLAMA_SESSION_VERSION) {
            LLAMA_LOG_ERROR("%s : unknown (magic, version) for session file: %08x, %08x\n", f, magic, version);
            return false;
        }
    }
    {
        uint8_t theirs[LLAMA_SESSION_HPARAMS_SIZE];
        uint8_t ours[LLAMA_SESSION_HPARAMS_SIZE];
        file.read_raw(theirs, sizeof(theirs));
        hparams_to_bytes(ctx->model.hparams, ours);
        if (!hparams_match(theirs, ours)) {
            LLAMA_LOG_INFO("%s : model hparams didn't match from session file!\n", f);
            return false;
        }
    }

    // The tokens and the state are read and checked before anything of the caller's changes.
    std::vector<llama_token> tokens;
    std::vector<uint8_t> state_data;
    if (!llama_session_read_rest(file, llama_log_format, f, n_token_capacity, llama_get_state_size(ctx), tokens,
                                 state_data)) {
        return false;
    }

    state_blob blob;
    std::string error;
    if (!parse_state(*ctx, state_data.data(), state_data.size(), blob, &error)) {
        LLAMA_LOG_ERROR("%s : the state in session file does not fit this context: %s\n", f, error.c_str());
        return false;
    }
    if (!apply_state(*ctx, blob)) {
        LLAMA_LOG_ERROR("%s : failed to copy the key-value cache\n", f);
        return false;
    }
    if (!tokens.empty()) memcpy(tokens_out, tokens.data(), sizeof(llama_token) * tokens.size());
    *n_token_count_out = tokens.size();
    return true;
}

} // namespace

// --- exported

size_t llama_get_state_size(const llama_context *ctx) {
    const size_t s_head = llama_state_head_size(ctx->logits.capacity(), ctx->embedding.size());
    const size_t s_kv_buf_size = sizeof(uint64_t);
    const size_t s_kv_head = sizeof(uint32_t);
    const size_t s_kv_size = sizeof(uint32_t);
    const size_t s_kv = kv_buffer_size(ctx->kv_self);
    size_t s_cells = 0;
    for (const llama_kv_cell &cell : ctx->kv_self.cells) {
        s_cells += sizeof(llama_pos) + sizeof(uint64_t) + cell.seq_id.size() * sizeof(llama_seq_id);
    }
    return s_head + s_kv_buf_size + s_kv_head + s_kv_size + s_kv + s_cells;
}

void llama_copy_state_data_internal(llama_context *ctx, llama_data_context *data_ctx) {
    // the generator, the logits padded with zeros to their capacity, the embedding
    llama_state_head_write([data_ctx](const void *src, size_t size) { data_ctx->write(src, size); }, ctx->rng,
                           ctx->logits, ctx->embedding);
    // the key-value cache: its sizes, the keys and values of the used cells, every cell
    {
        const llama_kv_cache &kv = ctx->kv_self;
        const uint64_t kv_buf_size = kv_buffer_size(kv);
        const uint32_t kv_head = kv_cells_to_save(kv);
        const uint32_t kv_size = kv.size;
        data_ctx->write(&kv_buf_size, sizeof(kv_buf_size));
        data_ctx->write(&kv_head, sizeof(kv_head));
        data_ctx->write(&kv_size, sizeof(kv_size));
        if (kv_buf_size) {
            const size_t block = kv_block_bytes(*ctx, kv_head);
            std::vector<uint8_t> k_data(block, 0);
            std::vector<uint8_t> v_data(block, 0);
            if (!kv_blocks_copy(*ctx, k_data.data(), v_data.data(), kv_head, false)) {
                throw std::runtime_error("failed to copy the key-value cache");
            }
            data_ctx->write(k_data.data(), k_data.size());
            data_ctx->write(v_data.data(), v_data.size());
        }
        for (uint32_t i = 0; i < kv_size; ++i) {
            const llama_kv_cell &cell = kv.cells[i];
            const llama_pos pos = cell.pos;
            const uint64_t seq_count = cell.seq_id.size();
            data_ctx->write(&pos, sizeof(pos));
            data_ctx->write(&seq_count, sizeof(seq_count));
            for (llama_seq_id id : cell.seq_id) data_ctx->write(&id, sizeof(id));
        }
    }
}

size_t llama_copy_state_data(llama_context *ctx, uint8_t *dst) {
    llama_data_buffer_context data_ctx(dst);
    try {
        llama_copy_state_data_internal(ctx, &data_ctx);
    } catch (const std::exception &err) {
        LLAMA_LOG_ERROR("%s: %s\n", "llama_copy_state_data", err.what());
        return 0;
    }
    return data_ctx.get_size_written();
}

size_t llama_set_state_data(llama_context *ctx, uint8_t *src) {
    try {
        return set_state(*ctx, src, llama_get_state_size(ctx), "llama_set_state_data");
    } catch (const std::exception &err) {
        LLAMA_LOG_ERROR("%s: %s\n", "llama_set_state_data", err.what());
        return 0;
    }
}

bool llama_save_session_file(llama_context *ctx, const char *path_session, const llama_token *tokens,
                             size_t n_token_count) {
    try {
        if (n_token_count > UINT32_MAX) {
            throw std::runtime_error(llama_format_string("%zu tokens do not fit a session file", n_token_count));
        }
        llama_file file(path_session, "wb");
        file.write_u32(LLAMA_SESSION_MAGIC);
        file.write_u32(LLAMA_SESSION_VERSION);
        uint8_t hparams[LLAMA_SESSION_HPARAMS_SIZE];
        hparams_to_bytes(ctx->model.hparams, hparams);
        file.write_raw(hparams, sizeof(hparams));
        file.write_u32((uint32_t)n_token_count);
        file.write_raw(tokens, sizeof(llama_token) * n_token_count);

        llama_data_file_context data_ctx(&file);
        llama_copy_state_data_internal(ctx, &data_ctx);
        if (fflush(file.fp) != 0) {
            throw std::runtime_error(llama_format_string("write error: %s", strerror(errno)));
        }
        return true;
    } catch (const std::exception &err) {
        LLAMA_LOG_ERROR("error saving session file: %s\n", err.what());
        return false;
    }
}

bool llama_load_session_file(llama_context *ctx, const char *path_session, llama_token *tokens_out,
                             size_t n_token_capacity, size_t *n_token_count_out) {
    try {
        return load_session(ctx, path_session, tokens_out, n_token_capacity, n_token_count_out);
    } catch (const std::exception &err) {
        LLAMA_LOG_ERROR("error loading session file: %s\n", err.what());
        return false;
    }
}
