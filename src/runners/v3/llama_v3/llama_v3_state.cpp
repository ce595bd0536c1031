// State images and session files of a context: the random generator, the logits, the
// embedding and the filled cells of the key-value cache as one byte layout, restored only
// after every count and size in it has been checked against the context.
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "runners/v3/llama_v3/llama_v3_internal.h"

namespace {

constexpr uint32_t SESSION_MAGIC = 0x6767736e; // 'ggsn'
constexpr uint32_t SESSION_VERSION = 1;
constexpr size_t HPARAMS_SIZE = 52;

// The session file holds the hyper-parameter record byte for byte.
static_assert(sizeof(llama_v3_hparams) == HPARAMS_SIZE, "the session file's hyper-parameter record");
static_assert(std::is_trivially_copyable<llama_v3_hparams>::value, "copied as bytes");

// the size one CPU buffer of both caches has, wherever they live
size_t kv_buffer_size(const llama_v3_kv_cache &kv) { return kv.buf ? kv.buf_size : 0; }

size_t kv_block_bytes(const llama_v3_context &ctx, uint32_t n_tok) {
    const llama_v3_hparams &hp = ctx.model.hparams;
    return llama_kv_block_bytes(ctx.kv_self, hp.n_embd_gqa(), hp.n_layer, n_tok);
}

bool kv_blocks_copy(llama_v3_context &ctx, uint8_t *k_data, uint8_t *v_data, uint32_t n_tok, bool into_cache) {
    const llama_v3_hparams &hp = ctx.model.hparams;
    return llama_kv_blocks_copy(ctx.kv_self, hp.n_embd_gqa(), hp.n_layer, k_data, v_data, n_tok, into_cache);
}

// A checked image: where its parts are and what they hold.
using state_image = llama_state_dense_image;

// Walks an image of `len` bytes and checks it against the context without changing it.
// Returns false with the reason in *error.
bool parse_state(const llama_v3_context &ctx, const uint8_t *src, size_t len, state_image &out, std::string *error) {
    const size_t buffer_size = kv_buffer_size(ctx.kv_self);
    auto block_bytes = [&](uint32_t n_tok) { return kv_block_bytes(ctx, n_tok); };
    if (!llama_state_dense_image_parse(src, len, ctx.logits.capacity(), ctx.embedding.size(), buffer_size,
                                       buffer_size != 0 ? ctx.kv_self.size : 0, block_bytes, out, error)) {
        return false;
    }
    if (out.consumed > llama_v3_get_state_size(&ctx)) {
        *error = "the state is longer than its bound";
        return false;
    }
    return true;
}

// Restores an image that parse_state accepted.
bool apply_state(llama_v3_context &ctx, const state_image &image) {
    const llama_state_dense_cache &cache = image.cache;
    if (cache.k_block && !kv_blocks_copy(ctx, const_cast<uint8_t *>(cache.k_block),
                                         const_cast<uint8_t *>(cache.v_block), cache.n_tokens, true)) {
        return false;
    }
    llama_state_head_apply(image.head, ctx.rng, ctx.logits, ctx.embedding);
    ctx.kv_self.n = cache.n_tokens;
    return true;
}

// Checks and restores; false after an error message naming `func`.
bool restore(llama_v3_context &ctx, const uint8_t *src, size_t len, const char *func, size_t *consumed) {
    state_image image;
    std::string error;
    if (!parse_state(ctx, src, len, image, &error)) {
        LLAMA_V3_LOG_ERROR("%s: the state does not fit this context: %s\n", func, error.c_str());
        return false;
    }
    if (!apply_state(ctx, image)) {
        LLAMA_V3_LOG_ERROR("%s: failed to copy the key-value cache\n", func);
        return false;
    }
    *consumed = image.consumed;
    return true;
}

bool load_session(llama_v3_context &ctx, const char *path, llama_v3_token *tokens_out, size_t n_token_capacity,
                  size_t *n_token_count_out) {
    const char *f = "llama_v3_load_session_file_internal";
    llama_v3_file file(path, "rb");
    {
        const uint32_t magic = file.read_u32();
        const uint32_t version = file.read_u32();
        if (magic != SESSION_MAGIC || version != SESSION_VERSION) {
            LLAMA_V3_LOG_ERROR("%s : unknown (magic, version) for session file: %08x, %08x\n", f, magic, version);
            return false;
        }
    }
    {
        uint8_t theirs[HPARAMS_SIZE];
        file.read_raw(theirs, sizeof(theirs));
        if (memcmp(theirs, &ctx.model.hparams, HPARAMS_SIZE) != 0) {
            LLAMA_V3_LOG_INFO("%s : model hparams didn't match from session file!\n", f);
            return false;
        }
    }
    // The tokens and the state are read and checked before anything of the caller's changes.
    std::vector<llama_v3_token> tokens;
    std::vector<uint8_t> state_data;
    if (!llama_session_read_rest(file, llama_v3_log_format, f, n_token_capacity, llama_v3_get_state_size(&ctx), tokens,
                                 state_data)) {
        return false;
    }
    size_t consumed = 0;
    if (!restore(ctx, state_data.data(), state_data.size(), f, &consumed)) return false;

    if (!tokens.empty()) memcpy(tokens_out, tokens.data(), sizeof(llama_v3_token) * tokens.size());
    *n_token_count_out = tokens.size();
    return true;
}

} // namespace

void llama_v3_copy_state_data_internal(struct llama_v3_context *ctx, llama_v3_data_context *data_ctx) {
    // the generator, the logits padded with zeros to their capacity, the embedding
    llama_state_head_write([data_ctx](const void *src, size_t size) { data_ctx->write(src, size); }, ctx->rng,
                           ctx->logits, ctx->embedding);
    // the cache: its buffer size, its token count and the keys and values of those tokens
    {
        const uint64_t kv_size = kv_buffer_size(ctx->kv_self);
        const int32_t kv_ntok = (int32_t)ctx->kv_self.n;
        data_ctx->write(&kv_size, sizeof(kv_size));
        data_ctx->write(&kv_ntok, sizeof(kv_ntok));
        if (kv_size) {
            const size_t block = kv_block_bytes(*ctx, (uint32_t)kv_ntok);
            std::vector<uint8_t> k_data(block, 0);
            std::vector<uint8_t> v_data(block, 0);
            if (!kv_blocks_copy(*ctx, k_data.data(), v_data.data(), (uint32_t)kv_ntok, false)) {
                throw std::runtime_error("failed to copy the key-value cache");
            }
            data_ctx->write(k_data.data(), k_data.size());
            data_ctx->write(v_data.data(), v_data.size());
        }
    }
}

size_t llama_v3_copy_state_data(struct llama_v3_context *ctx, uint8_t *dst) {
    llama_v3_data_buffer_context data_ctx(dst);
    try {
        llama_v3_copy_state_data_internal(ctx, &data_ctx);
    } catch (const std::exception &err) {
        LLAMA_V3_LOG_ERROR("%s: %s\n", "llama_v3_copy_state_data", err.what());
        return 0;
    }
    return data_ctx.get_size_written();
}

size_t llama_v3_set_state_data(struct llama_v3_context *ctx, uint8_t *src) {
    try {
        size_t consumed = 0;
        if (!restore(*ctx, src, llama_v3_get_state_size(ctx), "llama_v3_set_state_data", &consumed)) return 0;
        return consumed;
    } catch (const std::exception &err) {
        LLAMA_V3_LOG_ERROR("%s: %s\n", "llama_v3_set_state_data", err.what());
        return 0;
    }
}

bool llama_v3_save_session_file(struct llama_v3_context *ctx, const char *path_session, const llama_v3_token *tokens,
                                size_t n_token_count) {
    try {
        if (n_token_count > UINT32_MAX) {
            throw std::runtime_error(llama_util_format_string("%zu tokens do not fit a session file", n_token_count));
        }
        // written whole under a temporary name, then renamed into place
        llama_temp_output out(path_session);
        llama_v3_file &file = *out.file;
        file.write_u32(SESSION_MAGIC);
        file.write_u32(SESSION_VERSION);
        file.write_raw(&ctx->model.hparams, HPARAMS_SIZE);
        file.write_u32((uint32_t)n_token_count);
        file.write_raw(tokens, sizeof(llama_v3_token) * n_token_count);

        llama_v3_data_file_context data_ctx(&file);
        llama_v3_copy_state_data_internal(ctx, &data_ctx);
        out.commit();
        return true;
    } catch (const std::exception &err) {
        LLAMA_V3_LOG_ERROR("error saving session file: %s\n", err.what());
        return false;
    }
}

bool llama_v3_load_session_file(struct llama_v3_context *ctx, const char *path_session, llama_v3_token *tokens_out,
                                size_t n_token_capacity, size_t *n_token_count_out) {
    try {
        return load_session(*ctx, path_session, tokens_out, n_token_capacity, n_token_count_out);
    } catch (const std::exception &err) {
        LLAMA_V3_LOG_ERROR("error loading session file: %s\n", err.what());
        return false;
    }
}
