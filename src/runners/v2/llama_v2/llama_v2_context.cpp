// The version-2 LLaMA context: parameters, creation from a model file (weights, key-value
// cache, output vectors, random engine, evaluation buffers), release, getters, timings and
// the system-information text.
#include <climits>
#include <cstdio>
#include <ctime>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "runners/v2/llama_v2/llama_v2_internal.h"

namespace {

// Prints only the dots still missing: `ctx` points to the count already printed, which the loop
// raises to the new percentage. With 10 dots out, a progress of 0.25 gives 25 and adds 15 more; a
// repeated or lower value prints nothing.
void default_progress_callback(float progress, void *ctx) {
    unsigned *cur_percentage_p = (unsigned *)ctx;
    const unsigned percentage = (unsigned)(100 * progress);
    // one dot per percent reached
    while (percentage > *cur_percentage_p) {
        ++*cur_percentage_p;
        fprintf(stderr, ".");
        fflush(stderr);
        if (percentage >= 100) fprintf(stderr, "\n");
    }
}

} // namespace

llama_v2_context::~llama_v2_context() = default;

// Sends the data of tensors created next in `ctx` to scratch buffer i, or back to the context's
// own memory with -1. Choosing a buffer again restarts it at offset 0, so its earlier results get
// overwritten; the evaluation therefore alternates 0 and 1 within a layer and reads one buffer
// while filling the other.
void llama_v2_context::use_scratch(struct ggml_v2_context *ctx, int i) {
    size_t last_size = 0;
    if (i == -1) {
        last_size = ggml_v2_set_scratch(ctx, {0, 0, nullptr});
    } else {
        auto &buf = scratch_buffers[i];
        last_size = ggml_v2_set_scratch(ctx, {0, buf.size, buf.addr});
    }
    // last_size is the use of the buffer being left, so it must be credited to scratch_in_use
    // before that index changes. The closing switch to -1 in the evaluation records the last
    // buffer in the same way.
    if (scratch_in_use >= 0) {
        scratch_max_size[scratch_in_use] = std::max(scratch_max_size[scratch_in_use], last_size);
    }
    scratch_in_use = i;
}

// Builds the cache inside cache.buf: the tensor library context, both tensor records and their
// data live in that one block, which must outlast cache.ctx. On false the cache may be half built,
// and the caller frees the whole context.
bool llama_v2_kv_cache_init(const llama_v2_hparams &hparams, llama_v2_kv_cache &cache, enum ggml_v2_type wtype,
                            int n_ctx) {
    const uint64_t n_embd = hparams.n_embd;
    const uint64_t n_layer = hparams.n_layer;
    // Widened to 64 bits before multiplying, because 32-bit products could wrap. For 4096 values,
    // 32 layers and 512 positions this gives 67108864 elements; two half-precision tensors then
    // take 256 MiB, and the extra 2 MiB leaves room for records and alignment.
    const uint64_t n_elements = n_embd * (n_layer * (uint64_t)n_ctx);
    const uint64_t bytes = 2 * n_elements * ggml_v2_type_size(wtype) + 2u * 1024 * 1024;
    // The element limit keeps the byte count from wrapping even at 4 bytes per element, and the
    // second test caps the cache at 1 TiB.
    if (n_elements > (uint64_t)INT64_MAX / 8 || bytes > ((uint64_t)1 << 40)) {
        fprintf(stderr, "%s: failed to allocate memory for kv cache\n", __func__);
        return false;
    }
    try {
        cache.buf.resize(bytes);
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "%s: failed to allocate memory for kv cache\n", __func__);
        return false;
    }

    struct ggml_v2_init_params params;
    params.mem_size = cache.buf.size;
    params.mem_buffer = cache.buf.addr;
    params.no_alloc = false;

    cache.ctx = ggml_v2_init(params);
    if (!cache.ctx) {
        fprintf(stderr, "%s: failed to allocate memory for kv cache\n", __func__);
        return false;
    }

    // Both tensors are flat; the evaluation cuts them into views, with layer il starting at
    // element il * n_ctx * n_embd. Changing the size or order here means changing those view
    // offsets too.
    cache.k = ggml_v2_new_tensor_1d(cache.ctx, wtype, (int64_t)n_elements);
    cache.v = ggml_v2_new_tensor_1d(cache.ctx, wtype, (int64_t)n_elements);
    ggml_v2_set_name(cache.k, "cache_k");
    ggml_v2_set_name(cache.v, "cache_v");
    return true;
}

extern "C" {

// The values are positional, so their order must follow the struct's fields. The seed of -1 and
// the null callback are markers that llama_v2_init_from_file replaces.
struct llama_v2_context_params llama_v2_context_default_params() {
    struct llama_v2_context_params result = {
        /*.n_ctx                       =*/512,
        /*.n_gpu_layers                =*/0,
        /*.seed                        =*/-1,
        /*.f16_kv                      =*/true,
        /*.logits_all                  =*/false,
        /*.vocab_only                  =*/false,
        /*.use_mmap                    =*/true,
        /*.use_mlock                   =*/false,
        /*.embedding                   =*/false,
        /*.progress_callback           =*/nullptr,
        /*.progress_callback_user_data =*/nullptr,
    };
    return result;
}

bool llama_v2_mmap_supported() { return llama_v2_mmap::SUPPORTED; }

bool llama_v2_mlock_supported() { return llama_v2_mlock::SUPPORTED; }

struct llama_v2_context *llama_v2_init_from_file(const char *path_model, struct llama_v2_context_params params) {
    ggml_v2_time_init();

    llama_v2_context *ctx = new llama_v2_context;

    // A seed of 0 is kept as a fixed seed; only negative ones are replaced.
    if (params.seed < 0) params.seed = (int32_t)time(NULL);

    unsigned cur_percentage = 0;
    if (params.progress_callback == NULL) {
        // The caller's user data is dropped along with the null callback, since the default one
        // reads its pointer as an unsigned counter. `params` is a copy, so the caller's struct
        // stays unchanged.
        params.progress_callback_user_data = &cur_percentage;
        params.progress_callback = default_progress_callback;
    }

    ctx->rng = std::mt19937((uint32_t)params.seed);
    ctx->logits_all = params.logits_all;

    const ggml_v2_type memory_type = params.f16_kv ? GGML_V2_TYPE_F16 : GGML_V2_TYPE_F32;

    try {
        // Thrown inside the try block so that a bad length takes the same message and release path
        // as a loader error.
        if (params.n_ctx < 1) {
            throw std::runtime_error(
                llama_util_format_string("invalid context length %d: it must be at least 1", params.n_ctx));
        }
        llama_v2_model_load_internal(path_model, *ctx, params.n_ctx, params.n_gpu_layers, memory_type,
                                     params.use_mmap, params.use_mlock, params.vocab_only, params.progress_callback,
                                     params.progress_callback_user_data);
    } catch (const std::exception &err) {
        fprintf(stderr, "error loading model: %s\n", err.what());
        fprintf(stderr, "%s: failed to load model\n", __func__);
        llama_v2_free(ctx);
        return nullptr;
    }

    // reserve memory for context buffers
    if (!params.vocab_only) {
        // Sized from the loaded model's n_ctx, so loading must come first. A vocabulary-only
        // context skips this step, and the evaluation refuses to run without a cache.
        if (!llama_v2_kv_cache_init(ctx->model.hparams, ctx->model.kv_self, memory_type, ctx->model.hparams.n_ctx)) {
            fprintf(stderr, "%s: kv_cache_init() failed for self-attention cache\n", __func__);
            llama_v2_free(ctx);
            return nullptr;
        }

        {
            const size_t memory_size = ggml_v2_nbytes(ctx->model.kv_self.k) + ggml_v2_nbytes(ctx->model.kv_self.v);
            fprintf(stderr, "%s: kv self size  = %7.2f MB\n", __func__, memory_size / 1024.0 / 1024.0);
        }

        const auto &hparams = ctx->model.hparams;

        // resized during inference
        if (params.logits_all) {
            // Reserves capacity but leaves the vector empty until an evaluation resizes it. With
            // room for n_ctx rows, no batch that fits the cache forces a reallocation.
            ctx->logits.reserve((size_t)hparams.n_ctx * hparams.n_vocab);
        } else {
            ctx->logits.reserve(hparams.n_vocab);
        }

        // Resized rather than reserved because a non-empty vector is the flag that makes the
        // evaluation copy out the hidden state.
        if (params.embedding) ctx->embedding.resize(hparams.n_embd);

        // the evaluation buffers, sized from the model for one token at the end of the
        // context; a longer batch grows them
        if (!llama_v2_reserve_eval_buffers(*ctx, 1, (int)hparams.n_ctx - 1, 1)) {
            fprintf(stderr, "%s: failed to allocate the evaluation buffers\n", __func__);
            llama_v2_free(ctx);
            return nullptr;
        }
    }

    return ctx;
}

void llama_v2_free(struct llama_v2_context *ctx) { delete ctx; }

// The end position of the last evaluation, not a running total: one token evaluated at n_past 4
// sets it to 5, even if 10 were cached before.
int llama_v2_get_kv_cache_token_count(const struct llama_v2_context *ctx) {
    return ctx->model.kv_self.n_cached_tokens;
}

int llama_v2_n_vocab(const struct llama_v2_context *ctx) { return (int)ctx->vocab.id_to_token.size(); }

int llama_v2_n_ctx(const struct llama_v2_context *ctx) { return (int)ctx->model.hparams.n_ctx; }

int llama_v2_n_embd(const struct llama_v2_context *ctx) { return (int)ctx->model.hparams.n_embd; }

// Points into the context's own vector: the next evaluation overwrites the values and may move
// them if the vector has to grow.
float *llama_v2_get_logits(struct llama_v2_context *ctx) { return ctx->logits.data(); }

float *llama_v2_get_embeddings(struct llama_v2_context *ctx) { return ctx->embedding.data(); }

void llama_v2_print_timings(struct llama_v2_context *ctx) {
    const int64_t t_end_us = ggml_v2_time_us();

    // At least 1, to avoid dividing by zero when a stage has not run.
    const int32_t n_sample = std::max(1, ctx->sample_count);
    const int32_t n_eval = std::max(1, ctx->eval_count);
    const int32_t n_p_eval = std::max(1, ctx->prompt_eval_count);

    fprintf(stderr, "\n");
    fprintf(stderr, "%s:        load time = %8.2f ms\n", __func__, ctx->load_time_us / 1000.0);
    fprintf(stderr, "%s:      sample time = %8.2f ms / %5d runs   (%8.2f ms per token)\n", __func__,
            1e-3 * ctx->sample_time_us, n_sample, 1e-3 * ctx->sample_time_us / n_sample);
    fprintf(stderr, "%s: prompt eval time = %8.2f ms / %5d tokens (%8.2f ms per token)\n", __func__,
            1e-3 * ctx->prompt_eval_time_us, n_p_eval, 1e-3 * ctx->prompt_eval_time_us / n_p_eval);
    fprintf(stderr, "%s:        eval time = %8.2f ms / %5d runs   (%8.2f ms per token)\n", __func__,
            1e-3 * ctx->eval_time_us, n_eval, 1e-3 * ctx->eval_time_us / n_eval);
    fprintf(stderr, "%s:       total time = %8.2f ms\n", __func__, (t_end_us - ctx->start_time_us) / 1000.0);
}

// Leaves load_time_us alone, so the load time survives a reset while the total restarts from here.
void llama_v2_reset_timings(struct llama_v2_context *ctx) {
    ctx->start_time_us = ggml_v2_time_us();
    ctx->sample_time_us = ctx->sample_count = 0;
    ctx->eval_time_us = ctx->eval_count = 0;
    ctx->prompt_eval_time_us = ctx->prompt_eval_count = 0;
}

const char *llama_v2_print_system_info(void) {
    // Static so that the returned pointer outlives the call. The next call rebuilds the same
    // string, so calls from several threads must not overlap.
    static std::string s;

    s = "";
    s += "AVX = " + std::to_string(ggml_v2_cpu_has_avx()) + " | ";
    s += "AVX2 = " + std::to_string(ggml_v2_cpu_has_avx2()) + " | ";
    s += "AVX512 = " + std::to_string(ggml_v2_cpu_has_avx512()) + " | ";
    s += "AVX512_VBMI = " + std::to_string(ggml_v2_cpu_has_avx512_vbmi()) + " | ";
    s += "AVX512_VNNI = " + std::to_string(ggml_v2_cpu_has_avx512_vnni()) + " | ";
    s += "FMA = " + std::to_string(ggml_v2_cpu_has_fma()) + " | ";
    s += "NEON = " + std::to_string(ggml_v2_cpu_has_neon()) + " | ";
    s += "ARM_FMA = " + std::to_string(ggml_v2_cpu_has_arm_fma()) + " | ";
    s += "F16C = " + std::to_string(ggml_v2_cpu_has_f16c()) + " | ";
    s += "FP16_VA = " + std::to_string(ggml_v2_cpu_has_fp16_va()) + " | ";
    s += "WASM_SIMD = " + std::to_string(ggml_v2_cpu_has_wasm_simd()) + " | ";
    s += "BLAS = " + std::to_string(ggml_v2_cpu_has_blas()) + " | ";
    s += "SSE3 = " + std::to_string(ggml_v2_cpu_has_sse3()) + " | ";
    s += "VSX = " + std::to_string(ggml_v2_cpu_has_vsx()) + " | ";

    return s.c_str();
}

} // extern "C"

// Returns the model's own list by reference, not a copy; it is valid only until the context is
// freed.
std::vector<std::pair<std::string, struct ggml_v2_tensor *>> &
llama_v2_internal_get_tensor_map(struct llama_v2_context *ctx) {
    return ctx->model.tensors_by_name;
}
