// Timing records of a context, their printing and YAML dump, the system information text
// and the tensor map accessor.
#include <algorithm>
#include <cinttypes>
#include <string>

#include "backend/ggml_bridge.h"
#include "runtime/graph/llama_context.h"
#include "runtime/llama_log.h"

// Turns the microsecond totals and run counters kept in the context into millisecond records, and
// reports them as log lines or as YAML. The log path goes through llama_get_timings, which raises
// each count to at least 1 so that the averages never divide by a zero count, while the YAML dump
// reads the context's counters directly. Resetting starts a new measuring period on the same
// counters. Two unrelated accessors, for CPU features and for the model's named tensors, complete
// the code.
llama_timings llama_get_timings(llama_context *ctx) {
    llama_timings result;
    result.t_start_ms = 1e-3 * ctx->t_start_us;
    result.t_end_ms = 1.00 * ggml_time_ms();
    result.t_load_ms = 1e-3 * ctx->t_load_us;
    result.t_sample_ms = 1e-3 * ctx->t_sample_us;
    result.t_p_eval_ms = 1e-3 * ctx->t_p_eval_us;
    result.t_eval_ms = 1e-3 * ctx->t_eval_us;
    result.n_sample = std::max(1, ctx->n_sample);
    result.n_p_eval = std::max(1, ctx->n_p_eval);
    result.n_eval = std::max(1, ctx->n_eval);
    return result;
}

// Both rates come from the same pair of numbers: 500 ms over 20 runs give 25 ms per token and 1e3
// / 500 * 20 = 40 tokens per second. The total is the wall time since t_start_us, so it includes
// time spent outside the measured phases.
void llama_print_timings(llama_context *ctx) {
    const llama_timings t = llama_get_timings(ctx);
    const char *f = "llama_print_timings";
    LLAMA_LOG_INFO("\n");
    LLAMA_LOG_INFO("%s:        load time = %10.2f ms\n", f, t.t_load_ms);
    LLAMA_LOG_INFO("%s:      sample time = %10.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n", f,
                   t.t_sample_ms, t.n_sample, t.t_sample_ms / t.n_sample, 1e3 / t.t_sample_ms * t.n_sample);
    LLAMA_LOG_INFO("%s: prompt eval time = %10.2f ms / %5d tokens (%8.2f ms per token, %8.2f tokens per second)\n", f,
                   t.t_p_eval_ms, t.n_p_eval, t.t_p_eval_ms / t.n_p_eval, 1e3 / t.t_p_eval_ms * t.n_p_eval);
    LLAMA_LOG_INFO("%s:        eval time = %10.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n", f,
                   t.t_eval_ms, t.n_eval, t.t_eval_ms / t.n_eval, 1e3 / t.t_eval_ms * t.n_eval);
    LLAMA_LOG_INFO("%s:       total time = %10.2f ms\n", f, (t.t_end_ms - t.t_start_ms));
}

// The load time is kept, since the model is not loaded again; later totals count from this call.
void llama_reset_timings(llama_context *ctx) {
    ctx->t_start_us = ggml_time_us();
    ctx->t_sample_us = ctx->n_sample = 0;
    ctx->t_eval_us = ctx->n_eval = 0;
    ctx->t_p_eval_us = ctx->n_p_eval = 0;
}

void llama_dump_timing_info_yaml(FILE *stream, const llama_context *ctx) {
    fprintf(stream, "\n");
    fprintf(stream, "###########\n");
    fprintf(stream, "# Timings #\n");
    fprintf(stream, "###########\n");
    fprintf(stream, "\n");

    // The floating-point factor comes first, so the division is not truncated: 45000 us over 2
    // runs give 22.50. The counts are unclamped here, so a context without evaluations is written
    // with n_eval 0 where the log shows 1.
    fprintf(stream, "mst_eval: %.2f  # ms / token during generation\n", 1.0e-3 * ctx->t_eval_us / ctx->n_eval);
    fprintf(stream, "mst_p_eval: %.2f  # ms / token during prompt processing\n",
            1.0e-3 * ctx->t_p_eval_us / ctx->n_p_eval);
    fprintf(stream, "mst_sample: %.2f  # ms / token during sampling\n", 1.0e-3 * ctx->t_sample_us / ctx->n_sample);
    fprintf(stream, "n_eval: %d  # number of tokens generated (excluding the first one)\n", ctx->n_eval);
    fprintf(stream, "n_p_eval: %d  # number of tokens processed in batches at the beginning\n", ctx->n_p_eval);
    fprintf(stream, "n_sample: %d  # number of sampled tokens\n", ctx->n_sample);
    fprintf(stream, "t_eval_us: %" PRId64 "  # total microseconds spent generating tokens\n", ctx->t_eval_us);
    fprintf(stream, "t_load_us: %" PRId64 "  # total microseconds spent loading the model\n", ctx->t_load_us);
    fprintf(stream, "t_p_eval_us: %" PRId64 "  # total microseconds spent prompt processing\n", ctx->t_p_eval_us);
    fprintf(stream, "t_sample_us: %" PRId64 "  # total microseconds spent sampling\n", ctx->t_sample_us);
    fprintf(stream, "ts_eval: %.2f  # tokens / second during generation\n", 1.0e6 * ctx->n_eval / ctx->t_eval_us);
    fprintf(stream, "ts_p_eval: %.2f  # tokens / second during prompt processing\n",
            1.0e6 * ctx->n_p_eval / ctx->t_p_eval_us);
    fprintf(stream, "ts_sample: %.2f  # tokens / second during sampling\n", 1.0e6 * ctx->n_sample / ctx->t_sample_us);
}

const char *llama_print_system_info(void) {
    // Static so that the returned pointer outlives the call; the next call assigns the string
    // anew, so callers should copy text they want to keep.
    static std::string s;
    // Feature names as the CPU backend's registry lists them.
    s = qmre::ggml_bridge::cpu_feature_report({"AVX", "AVX2", "AVX512", "AVX512_VBMI", "AVX512_VNNI", "FMA", "NEON",
                                                "ARM_FMA", "F16C", "FP16_VA", "WASM_SIMD", "BLAS", "SSE3", "SSSE3",
                                                "VSX"});
    return s.c_str();
}

// Hands out a reference to the list the model holds, not a copy, so it must not be used after the
// model is gone.
const std::vector<std::pair<std::string, ggml_tensor *>> &llama_internal_get_tensor_map(llama_context *ctx) {
    return ctx->model.named_tensors;
}
