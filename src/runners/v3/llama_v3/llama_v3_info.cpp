// The runtime's log, its check failure, timings, system information and the small queries
// of models and contexts.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "runners/v3/llama_v3/llama_v3_internal.h"
#include "backend/ggml_bridge.h"
#include "runtime/llama.h"
#include "runtime/llama_log.h"

namespace {

// Constant-initialised: valid before any start-up code runs.
struct log_state {
    // Never null: llama_v3_log_set puts the stderr writer back in place of a null callback, so
    // llama_v3_log_format can pass it on unchecked.
    llama_v3_log_callback callback = llama_v3_log_to_stderr;
    void *user_data = nullptr;
} g_log;

} // namespace

// Stdout is flushed as well because abort need not write out buffered stdio output, and the text
// printed before the failure would be lost. It has to end in a call that does not return, since
// the declaration is [[noreturn]].
void llama_v3_assert_failure(const char *file, int line, const char *condition) {
    fprintf(stderr, "LLAMA_V3_ASSERT: %s:%d: %s\n", file, line, condition);
    fflush(stderr);
    fflush(stdout);
    abort();
}

// --- log

void llama_v3_log_set(llama_v3_log_callback log_callback, void *user_data) {
    // A null callback restores the default writer; user_data is stored either way, which does no
    // harm as that writer ignores it.
    g_log.callback = log_callback ? log_callback : llama_v3_log_to_stderr;
    g_log.user_data = user_data;
}

// The text goes out as it is, with no level prefix and no added line break, so each message
// carries its own "\n". The flush keeps the log in step with a process that ends abruptly.
void llama_v3_log_to_stderr(int level, const char *text, void *user_data) {
    (void)level;
    (void)user_data;
    fputs(text, stderr);
    fflush(stderr);
}

void llama_v3_log_format(int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    llama_log_vformat_to(g_log.callback, g_log.user_data, level, format, args);
    va_end(args);
}

// --- timings

llama_v3_timings llama_v3_get_timings(struct llama_v3_context *ctx) {
    // Times are kept in microseconds and reported in milliseconds: 2500 us becomes 2.5 ms. Counts
    // are raised to at least 1 so that the per-token divisions in llama_v3_print_timings never
    // divide by zero; a count of 1 may therefore mean none. The initialisers are positional and
    // must keep the field order of the struct.
    llama_v3_timings result = {
        /*.t_start_ms  =*/1e-3 * ctx->t_start_us,
        /*.t_end_ms    =*/1.00 * ggml_time_ms(),
        /*.t_load_ms   =*/1e-3 * ctx->t_load_us,
        /*.t_sample_ms =*/1e-3 * ctx->t_sample_us,
        /*.t_p_eval_ms =*/1e-3 * ctx->t_p_eval_us,
        /*.t_eval_ms   =*/1e-3 * ctx->t_eval_us,
        /*.n_sample    =*/std::max(1, ctx->n_sample),
        /*.n_p_eval    =*/std::max(1, ctx->n_p_eval),
        /*.n_eval      =*/std::max(1, ctx->n_eval),
    };
    return result;
}

void llama_v3_print_timings(struct llama_v3_context *ctx) {
    const llama_v3_timings t = llama_v3_get_timings(ctx);
    const char *f = "llama_v3_print_timings";
    LLAMA_V3_LOG_INFO("\n");
    LLAMA_V3_LOG_INFO("%s:        load time = %8.2f ms\n", f, t.t_load_ms);
    // With 50 ms over 100 runs this prints 0.50 ms per token and 1e3 / 50 * 100 = 2000 tokens per
    // second.
    LLAMA_V3_LOG_INFO("%s:      sample time = %8.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n",
                      f, t.t_sample_ms, t.n_sample, t.t_sample_ms / t.n_sample, 1e3 / t.t_sample_ms * t.n_sample);
    LLAMA_V3_LOG_INFO("%s: prompt eval time = %8.2f ms / %5d tokens (%8.2f ms per token, %8.2f tokens per second)\n",
                      f, t.t_p_eval_ms, t.n_p_eval, t.t_p_eval_ms / t.n_p_eval, 1e3 / t.t_p_eval_ms * t.n_p_eval);
    LLAMA_V3_LOG_INFO("%s:        eval time = %8.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n",
                      f, t.t_eval_ms, t.n_eval, t.t_eval_ms / t.n_eval, 1e3 / t.t_eval_ms * t.n_eval);
    // Wall time since t_start_us, not the sum of the lines above, so time spent between calls
    // counts too.
    LLAMA_V3_LOG_INFO("%s:       total time = %8.2f ms\n", f, (t.t_end_ms - t.t_start_ms));
}

// Starts a new measuring period: the total now runs from this moment, while t_load_us is kept, so
// the load time is still reported afterwards.
void llama_v3_reset_timings(struct llama_v3_context *ctx) {
    ctx->t_start_us = ggml_time_us();
    ctx->t_sample_us = ctx->n_sample = 0;
    ctx->t_eval_us = ctx->n_eval = 0;
    ctx->t_p_eval_us = ctx->n_p_eval = 0;
}

// --- system and start-up

const char *llama_v3_print_system_info(void) {
    // Static so that the returned pointer outlives the call. The text stays owned here and is
    // replaced by the next call, so a caller who needs it longer must copy it.
    static std::string s;
    s = qmre::ggml_bridge::cpu_feature_report({"AVX", "AVX2", "AVX512", "AVX512_VBMI", "AVX512_VNNI", "FMA", "NEON",
                                                "ARM_FMA", "F16C", "FP16_VA", "WASM_SIMD", "BLAS", "SSE3", "VSX"});
    return s.c_str();
}

// The same start-up as the GGUF runtime's: the clock, the library's tables, the backend.
void llama_v3_backend_init(bool numa) { llama_backend_init(numa); }

// Does nothing: what llama_v3_backend_init set up stays in place.
void llama_v3_backend_free(void) {}

// The same clock as the context's timing fields, so values can be compared with t_start_us.
int64_t llama_v3_time_us(void) { return ggml_time_us(); }

int llama_v3_max_devices(void) { return LLAMA_V3_MAX_DEVICES; }

bool llama_v3_mmap_supported(void) { return llama_v3_mmap::SUPPORTED; }

bool llama_v3_mlock_supported(void) { return llama_v3_mlock::SUPPORTED; }

struct llama_v3_model_quantize_params llama_v3_model_quantize_default_params(void) {
    // Positional initialisers again: a field added to or moved in the struct must be matched here.
    struct llama_v3_model_quantize_params result = {
        /*.nthread                =*/0,
        /*.ftype                  =*/LLAMA_V3_FTYPE_MOSTLY_Q5_1,
        /*.allow_requantize       =*/false,
        /*.quantize_output_tensor =*/true,
    };
    return result;
}

// --- queries

const char *llama_v3_ftype_text(uint32_t ftype) {
    // Takes the raw number, not the enum, because the loader keeps a ftype word it does not know;
    // such a value ends in the default case. The results are string literals and must not be
    // freed.
    switch (ftype) {
    case LLAMA_V3_FTYPE_ALL_F32: return "all F32";
    case LLAMA_V3_FTYPE_MOSTLY_F16: return "mostly F16";
    case LLAMA_V3_FTYPE_MOSTLY_Q4_0: return "mostly Q4_0";
    case LLAMA_V3_FTYPE_MOSTLY_Q4_1: return "mostly Q4_1";
    case LLAMA_V3_FTYPE_MOSTLY_Q4_1_SOME_F16: return "mostly Q4_1, some F16";
    case LLAMA_V3_FTYPE_MOSTLY_Q5_0: return "mostly Q5_0";
    case LLAMA_V3_FTYPE_MOSTLY_Q5_1: return "mostly Q5_1";
    case LLAMA_V3_FTYPE_MOSTLY_Q8_0: return "mostly Q8_0";
    case LLAMA_V3_FTYPE_MOSTLY_Q2_K: return "mostly Q2_K";
    case LLAMA_V3_FTYPE_MOSTLY_Q3_K_S: return "mostly Q3_K - Small";
    case LLAMA_V3_FTYPE_MOSTLY_Q3_K_M: return "mostly Q3_K - Medium";
    case LLAMA_V3_FTYPE_MOSTLY_Q3_K_L: return "mostly Q3_K - Large";
    case LLAMA_V3_FTYPE_MOSTLY_Q4_K_S: return "mostly Q4_K - Small";
    case LLAMA_V3_FTYPE_MOSTLY_Q4_K_M: return "mostly Q4_K - Medium";
    case LLAMA_V3_FTYPE_MOSTLY_Q5_K_S: return "mostly Q5_K - Small";
    case LLAMA_V3_FTYPE_MOSTLY_Q5_K_M: return "mostly Q5_K - Medium";
    case LLAMA_V3_FTYPE_MOSTLY_Q6_K: return "mostly Q6_K";
    default: return "unknown, may not work";
    }
}

const char *llama_v3_ftype_name(enum llama_v3_ftype ftype) { return llama_v3_ftype_text((uint32_t)ftype); }

// Counts the vocabulary entries actually held rather than reading hparams.n_vocab.
int llama_v3_n_vocab_from_model(const struct llama_v3_model *model) { return (int)model->vocab.id_to_token.size(); }

// The context length is stored with the model, so contexts that share a model report the same
// value.
int llama_v3_n_ctx_from_model(const struct llama_v3_model *model) { return (int)model->hparams.n_ctx; }

int llama_v3_n_embd_from_model(const struct llama_v3_model *model) { return (int)model->hparams.n_embd; }

int llama_v3_n_vocab(const struct llama_v3_context *ctx) { return llama_v3_n_vocab_from_model(&ctx->model); }

int llama_v3_n_ctx(const struct llama_v3_context *ctx) { return llama_v3_n_ctx_from_model(&ctx->model); }

int llama_v3_n_embd(const struct llama_v3_context *ctx) { return llama_v3_n_embd_from_model(&ctx->model); }

// Returns snprintf's result: the full length without the terminator, even when the text was cut. A
// type name of "7B" with "mostly Q4_0" gives 20, so the buffer needs 21 bytes; a result of
// buf_size or more means truncation.
int llama_v3_model_type(const struct llama_v3_model *model, char *buf, size_t buf_size) {
    return snprintf(buf, buf_size, "LLaMA %s %s", llama_v3_model_type_name(model->type),
                    llama_v3_ftype_text(model->hparams.ftype));
}

// The cache holds one run of positions from 0, so n is both the token count and the next free
// position.
int llama_v3_get_kv_cache_token_count(const struct llama_v3_context *ctx) { return (int)ctx->kv_self.n; }

size_t llama_v3_get_state_size(const struct llama_v3_context *ctx) {
    // an upper bound of a state image: the head, the cache's buffer size and token count, the cache
    const size_t s_head = llama_state_head_size(ctx->logits.capacity(), ctx->embedding.size());
    // The whole buffer is counted however few positions are filled, which keeps the result an
    // upper bound; a context without a cache buffer adds 0.
    const size_t s_kv = ctx->kv_self.buf ? ggml_backend_buffer_get_size(ctx->kv_self.buf) : 0;
    return s_head + LLAMA_STATE_DENSE_CACHE_HEADER + s_kv;
}

const std::vector<std::pair<std::string, struct ggml_tensor *>> &
llama_v3_internal_get_tensor_map(struct llama_v3_context *ctx) {
    // A reference to the model's own list, not a copy: it is valid only while the model lives, and
    // contexts on one model share it.
    return ctx->model.named_tensors;
}
