// State images and session files of the version-2 LLaMA runtime: the random generator,
// the last logits and embedding and the filled part of the key-value cache as one byte
// layout. An image is checked whole against the context before anything in it changes.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runners/v2/llama_v2/llama_v2.h"
#include "runners/v2/llama_v2/llama_v2_internal.h"
#include "runners/v2/llama_v2/llama_v2_output.h"
#include "runtime/files/llama_state_image.h"

namespace {

// --- the cache's filled positions in the image's layout
//
// K as (n_embd, kv_ntok, n_layer): the first kv_ntok rows of each layer. V as (kv_ntok,
// n_embd, n_layer): the cache keeps V transposed, n_ctx elements per row.

size_t kv_block_bytes(const llama_v2_context &ctx, int kv_ntok) {
    const llama_v2_hparams &hp = ctx.model.hparams;
    return ggml_v2_element_size(ctx.model.kv_self.k) * hp.n_embd * (size_t)kv_ntok * hp.n_layer;
}

// Copies the first kv_ntok positions of K and V between the cache and two dense blocks, in
// the direction asked, with a graph of two copies on one thread.
void kv_blocks_copy(llama_v2_context &ctx, uint8_t *k_data, uint8_t *v_data, int kv_ntok, bool into_cache) {
    if (kv_ntok == 0) return;
    const llama_v2_kv_cache &kv = ctx.model.kv_self;
    const int64_t n_embd = ctx.model.hparams.n_embd;
    const int64_t n_layer = ctx.model.hparams.n_layer;
    const int64_t n_ctx = ctx.model.hparams.n_ctx;
    const size_t elt = ggml_v2_element_size(kv.k);

    char buffer[4096];
    ggml_v2_context *cpy_ctx = ggml_v2_init(ggml_v2_init_params{sizeof(buffer), buffer, /*no_alloc*/ true});
    if (!cpy_ctx) throw std::runtime_error("failed to create the context of the cache copy");
    std::unique_ptr<ggml_v2_cgraph> gf(new ggml_v2_cgraph());
    gf->n_threads = 1;

    ggml_v2_tensor *k_dense = ggml_v2_new_tensor_3d(cpy_ctx, kv.k->type, n_embd, kv_ntok, n_layer);
    ggml_v2_tensor *v_dense = ggml_v2_new_tensor_3d(cpy_ctx, kv.v->type, kv_ntok, n_embd, n_layer);
    k_dense->data = k_data;
    v_dense->data = v_data;
    ggml_v2_tensor *k_cache =
        ggml_v2_view_3d(cpy_ctx, kv.k, n_embd, kv_ntok, n_layer, elt * n_embd, elt * n_embd * n_ctx, 0);
    ggml_v2_tensor *v_cache =
        ggml_v2_view_3d(cpy_ctx, kv.v, kv_ntok, n_embd, n_layer, elt * n_ctx, elt * n_ctx * n_embd, 0);
    if (into_cache) {
        ggml_v2_build_forward_expand(gf.get(), ggml_v2_cpy(cpy_ctx, k_dense, k_cache));
        ggml_v2_build_forward_expand(gf.get(), ggml_v2_cpy(cpy_ctx, v_dense, v_cache));
    } else {
        ggml_v2_build_forward_expand(gf.get(), ggml_v2_cpy(cpy_ctx, k_cache, k_dense));
        ggml_v2_build_forward_expand(gf.get(), ggml_v2_cpy(cpy_ctx, v_cache, v_dense));
    }
    ggml_v2_graph_compute(cpy_ctx, gf.get());
    ggml_v2_free(cpy_ctx);
}

// --- reading an image

// A checked image: where its parts are and what they hold.
using state_image = llama_state_dense_image;

// Walks an image of `len` bytes and checks it against the context without changing it.
// Returns false with the reason in *error.
bool parse_state(const llama_v2_context &ctx, const uint8_t *src, size_t len, state_image &out, std::string *error) {
    auto block_bytes = [&](uint32_t n_tok) { return kv_block_bytes(ctx, (int)n_tok); };
    return llama_state_dense_image_parse(src, len, ctx.logits.capacity(), ctx.embedding.size(),
                                         ctx.model.kv_self.buf.size, ctx.model.hparams.n_ctx, block_bytes, out, error);
}

// Restores an image that parse_state accepted.
void apply_state(llama_v2_context &ctx, const state_image &image) {
    const llama_state_dense_cache &cache = image.cache;
    if (cache.k_block) {
        kv_blocks_copy(ctx, const_cast<uint8_t *>(cache.k_block), const_cast<uint8_t *>(cache.v_block),
                       (int)cache.n_tokens, true);
    }
    llama_state_head_apply(image.head, ctx.rng, ctx.logits, ctx.embedding);
    ctx.model.kv_self.n_cached_tokens = (int)cache.n_tokens;
}

// The runtime's messages go to the standard error stream as they stand.
void log_to_stderr(int /*level*/, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

bool load_session(llama_v2_context *ctx, const char *path, llama_v2_token *tokens_out, size_t n_token_capacity,
                  size_t *n_token_count_out) {
    const char *f = "llama_v2_load_session_file";
    llama_v2_file file(path, "rb");
    {
        const uint32_t magic = file.read_u32();
        const uint32_t version = file.read_u32();
        if (magic != LLAMA_V2_SESSION_MAGIC || version != LLAMA_V2_SESSION_VERSION) {
            fprintf(stderr, "%s : unknown (magic, version) for session file: %08x, %08x\n", f, magic, version);
            return false;
        }
    }
    {
        llama_v2_hparams session_hparams;
        file.read_raw(&session_hparams, sizeof(session_hparams));
        if (session_hparams != ctx->model.hparams) {
            fprintf(stderr, "%s : model hparams didn't match from session file!\n", f);
            return false;
        }
    }
    std::vector<llama_v2_token> tokens;
    std::vector<uint8_t> state_data;
    if (!llama_session_read_rest(file, log_to_stderr, f, n_token_capacity, llama_v2_get_state_size(ctx), tokens,
                                 state_data)) {
        return false;
    }

    state_image image;
    std::string error;
    if (!parse_state(*ctx, state_data.data(), state_data.size(), image, &error)) {
        fprintf(stderr, "%s : the state in session file does not fit this context: %s\n", f, error.c_str());
        return false;
    }
    apply_state(*ctx, image);
    // the caller's tokens change only with the context
    if (!tokens.empty()) memcpy(tokens_out, tokens.data(), sizeof(llama_v2_token) * tokens.size());
    *n_token_count_out = tokens.size();
    return true;
}

} // namespace

extern "C" {

size_t llama_v2_get_state_size(const llama_v2_context *ctx) {
    return llama_state_head_size(ctx->logits.capacity(), ctx->embedding.size()) + LLAMA_STATE_DENSE_CACHE_HEADER +
           ctx->model.kv_self.buf.size;
}

size_t llama_v2_copy_state_data(llama_v2_context *ctx, uint8_t *dst) {
    uint8_t *out = dst;
    auto put = [&out](const void *src, size_t n) {
        if (n > 0) memcpy(out, src, n);
        out += n;
    };
    try {
        // the generator, the logits padded with zeros to their capacity, the embedding
        llama_state_head_write(put, ctx->rng, ctx->logits, ctx->embedding);
        {
            const llama_v2_kv_cache &kv = ctx->model.kv_self;
            const uint64_t kv_size = kv.buf.size;
            const int32_t kv_ntok = llama_v2_get_kv_cache_token_count(ctx);
            put(&kv_size, sizeof(kv_size));
            put(&kv_ntok, sizeof(kv_ntok));
            if (kv_size) {
                const size_t block = kv_block_bytes(*ctx, kv_ntok);
                kv_blocks_copy(*ctx, out, out + block, kv_ntok, false);
                out += 2 * block;
            }
        }
    } catch (const std::exception &err) {
        fprintf(stderr, "%s: %s\n", "llama_v2_copy_state_data", err.what());
        return 0;
    }
    const size_t written = (size_t)(out - dst);
    LLAMA_V2_ASSERT(written <= llama_v2_get_state_size(ctx));
    return written;
}

size_t llama_v2_set_state_data(llama_v2_context *ctx, const uint8_t *src) {
    state_image image;
    std::string error;
    if (!parse_state(*ctx, src, llama_v2_get_state_size(ctx), image, &error)) {
        fprintf(stderr, "%s: the state does not fit this context: %s\n", "llama_v2_set_state_data", error.c_str());
        return 0;
    }
    try {
        apply_state(*ctx, image);
    } catch (const std::exception &err) {
        fprintf(stderr, "%s: %s\n", "llama_v2_set_state_data", err.what());
        return 0;
    }
    return image.consumed;
}

bool llama_v2_save_session_file(llama_v2_context *ctx, const char *path_session, const llama_v2_token *tokens,
                                size_t n_token_count) {
    try {
        if (n_token_count > UINT32_MAX) {
            throw std::runtime_error(llama_util_format_string("%zu tokens do not fit a session file", n_token_count));
        }
        std::vector<uint8_t> state_data(llama_v2_get_state_size(ctx), 0);
        const size_t n_state_size = llama_v2_copy_state_data(ctx, state_data.data());
        if (n_state_size == 0) throw std::runtime_error("failed to copy the state");

        llama_v2_output_file file(path_session);
        file.write_u32(LLAMA_V2_SESSION_MAGIC);
        file.write_u32(LLAMA_V2_SESSION_VERSION);
        file.write_raw(&ctx->model.hparams, sizeof(llama_v2_hparams));
        file.write_u32((uint32_t)n_token_count);
        file.write_raw(tokens, sizeof(llama_v2_token) * n_token_count);
        file.write_raw(state_data.data(), n_state_size);
        file.commit();
        return true;
    } catch (const std::exception &err) {
        fprintf(stderr, "%s: failed to save session file: %s\n", "llama_v2_save_session_file", err.what());
        return false;
    }
}

bool llama_v2_load_session_file(llama_v2_context *ctx, const char *path_session, llama_v2_token *tokens_out,
                                size_t n_token_capacity, size_t *n_token_count_out) {
    try {
        return load_session(ctx, path_session, tokens_out, n_token_capacity, n_token_count_out);
    } catch (const std::exception &err) {
        fprintf(stderr, "%s: failed to load session file: %s\n", "llama_v2_load_session_file", err.what());
        return false;
    }
}

} // extern "C"
