// The version-3 LLaMA runtime next to the GGUF runtime on the same model: random weights of
// a 1.1B-shaped LLaMA (22 layers, n_embd 2048, 32 heads over 4 key/value heads, ffn 5632,
// vocab 32000) written once as GGUF and once, with the same bytes, as GGJT v3. Both run the
// same batches in turn (a 512-token prompt; 128 single-token steps after such a prompt, step
// by step), so that the load of a shared machine falls on both alike. The counters give
// tokens per second of each and their ratio, by the total and by the median times; the run
// ends with a table of the ratios.
//
// Environment: QMRE_BENCH_THREADS, QMRE_BENCH_LAYERS (bench_support.h).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "gguf_fixtures.h"
#include "llama_v3_fixtures.h"
#include "runners/v3/llama_v3/llama_v3.h"
#include "ggml-backend.h"
#include "runtime/llama.h"

namespace {

using namespace bench;

constexpr int N_PROMPT = 512;
constexpr int N_GEN = 128;
constexpr int N_CTX = N_PROMPT + N_GEN + 64;

void quiet_log(int level, const char *text, void *) {
    if (level == 2) fputs(text, stderr);
}

// Both runtimes loaded on the same weights of one type.
struct model_pair {
    std::string gguf_path, ggjt_path;
    llama_model *model = nullptr;
    llama_context *ctx = nullptr;
    llama_v3_context *v3 = nullptr;

    ~model_pair() {
        llama_free(ctx);
        llama_free_model(model);
        llama_v3_free(v3);
        std::remove(gguf_path.c_str());
        std::remove(ggjt_path.c_str());
    }
};

// One pair at a time: the previous type's models are released first.
model_pair *get_pair(ggml_type type) {
    static std::unique_ptr<model_pair> current;
    static ggml_type current_type = GGML_TYPE_COUNT;
    if (current && current_type == type) return current.get();
    current.reset();
    llama_log_set(quiet_log, nullptr);
    llama_v3_log_set(quiet_log, nullptr);

    auto p = std::make_unique<model_pair>();
    const fixtures::model_recipe desc = llama_1b_recipe(type);
    p->gguf_path = fixtures::gguf_temp_path(std::string("v3bench_") + ggml_type_name(type));
    p->ggjt_path = p->gguf_path + ".ggjt";
    fprintf(stderr, "writing a %u-layer %s model as GGUF and as GGJT v3 ...\n", desc.n_layer, ggml_type_name(type));
    if (!fixtures::write_model(p->gguf_path, desc)) return nullptr;
    fixtures::ggjt_file ggjt;
    uint32_t n_gqa = 1;
    std::string error;
    if (!fixtures::llama_v3_file_from_gguf(p->gguf_path, ggjt, &n_gqa, &error) || !ggjt.save(p->ggjt_path)) {
        fprintf(stderr, "%s\n", error.c_str());
        return nullptr;
    }

    const int n_threads = bench_threads();
    llama_model_params mp = llama_model_default_params();
    mp.progress_callback = [](float, void *) {};
    p->model = llama_load_model_from_file(p->gguf_path.c_str(), mp);
    if (!p->model) return nullptr;
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = N_CTX;
    cp.n_batch = N_PROMPT;
    cp.n_threads = cp.n_threads_batch = (uint32_t)n_threads;
    cp.seed = 1;
    p->ctx = llama_new_context_with_model(p->model, cp);
    if (!p->ctx) return nullptr;

    llama_v3_context_params vp = llama_v3_context_default_params();
    vp.n_ctx = N_CTX;
    vp.n_batch = N_PROMPT;
    vp.n_gqa = (int32_t)n_gqa;
    vp.seed = 1;
    vp.progress_callback = [](float, void *) {};
    p->v3 = llama_v3_init_from_file(p->ggjt_path.c_str(), vp);
    if (!p->v3) return nullptr;

    // where the weights went (the extra buffer types for the matrices that accept them)
    std::map<std::string, int> placement;
    for (const auto &t : llama_v3_internal_get_tensor_map(p->v3)) {
        placement[t.second->buffer ? ggml_backend_buffer_name(t.second->buffer) : "host"]++;
    }
    for (const auto &pl : placement) fprintf(stderr, "  v3: %d weights in %s\n", pl.second, pl.first.c_str());

    current = std::move(p);
    current_type = type;
    return current.get();
}

std::vector<llama_token> prompt_tokens() {
    std::vector<llama_token> tokens(N_PROMPT);
    for (int i = 0; i < N_PROMPT; ++i) tokens[i] = 3 + (i * 7919) % 31000;
    return tokens;
}

// The ratios of the run, for the closing table: (type, phase) -> v3 speed / GGUF speed, by
// the total and by the median times.
std::map<std::string, std::pair<double, double>> &ratios() {
    static std::map<std::string, std::pair<double, double>> r;
    return r;
}

// The times of one phase: every sample of each runtime (a prompt, or one decode step).
struct samples {
    std::vector<double> gguf, v3;
    double total(const std::vector<double> &v) const {
        double t = 0.0;
        for (double x : v) t += x;
        return t;
    }
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    }
};

// Reports both speeds and their ratio (from the total times), and the ratio of the median
// samples, which a burst of load on the machine moves less.
void report(benchmark::State &state, const std::string &key, int n_tokens, const samples &s) {
    const double iters = (double)state.iterations();
    const double t_gguf = s.total(s.gguf), t_v3 = s.total(s.v3);
    state.counters["gguf_tok_per_s"] = n_tokens * iters / t_gguf;
    state.counters["v3_tok_per_s"] = n_tokens * iters / t_v3;
    state.counters["v3_vs_gguf"] = t_gguf / t_v3;
    state.counters["v3_vs_gguf_median"] = samples::median(s.gguf) / samples::median(s.v3);
    state.counters["threads"] = bench_threads();
    ratios()[key] = {t_gguf / t_v3, samples::median(s.gguf) / samples::median(s.v3)};
}

// Times `gguf` and `v3` (each answering false on failure) in turn, the one that goes first
// alternating, so that both meet the same state of a shared machine. Returns the seconds
// of both.
template <class G, class V>
bool time_both(int step, samples &s, G gguf, V v3) {
    for (int k = 0; k < 2; ++k) {
        const bool run_gguf = (k == 0) == (step % 2 == 0);
        const auto t0 = clock_type::now();
        if (!(run_gguf ? gguf() : v3())) return false;
        (run_gguf ? s.gguf : s.v3).push_back(seconds_since(t0));
    }
    return true;
}

void BM_Prompt(benchmark::State &state, ggml_type type) {
    model_pair *p = get_pair(type);
    if (!p) {
        state.SkipWithError("the models could not be made");
        return;
    }
    const int n_threads = bench_threads();
    std::vector<llama_token> tokens = prompt_tokens();
    samples s;
    int step = 0;
    for (auto _ : state) {
        llama_kv_cache_clear(p->ctx);
        const double before = s.total(s.gguf) + s.total(s.v3);
        const bool ok = time_both(
            step++, s,
            [&]() { return llama_decode(p->ctx, llama_batch_get_one(tokens.data(), N_PROMPT, 0, 0)) == 0; },
            [&]() { return llama_v3_eval(p->v3, tokens.data(), N_PROMPT, 0, n_threads) == 0; });
        if (!ok) {
            state.SkipWithError("an evaluation failed");
            return;
        }
        state.SetIterationTime(s.total(s.gguf) + s.total(s.v3) - before);
    }
    report(state, std::string(ggml_type_name(type)) + " prompt 512", N_PROMPT, s);
}

// 128 single-token steps after a 512-token prompt (the prompt is not timed); the two
// runtimes take their steps in turn.
void BM_Generate(benchmark::State &state, ggml_type type) {
    model_pair *p = get_pair(type);
    if (!p) {
        state.SkipWithError("the models could not be made");
        return;
    }
    const int n_threads = bench_threads();
    std::vector<llama_token> prompt = prompt_tokens();
    samples s;
    for (auto _ : state) {
        llama_kv_cache_clear(p->ctx);
        if (llama_decode(p->ctx, llama_batch_get_one(prompt.data(), N_PROMPT, 0, 0)) != 0 ||
            llama_v3_eval(p->v3, prompt.data(), N_PROMPT, 0, n_threads) != 0) {
            state.SkipWithError("an evaluation failed");
            return;
        }
        const double before = s.total(s.gguf) + s.total(s.v3);
        for (int i = 0; i < N_GEN; ++i) {
            llama_token t = 3 + (i * 31) % 31000;
            const bool ok = time_both(
                i, s,
                [&]() { return llama_decode(p->ctx, llama_batch_get_one(&t, 1, N_PROMPT + i, 0)) == 0; },
                [&]() { return llama_v3_eval(p->v3, &t, 1, N_PROMPT + i, n_threads) == 0; });
            if (!ok) {
                state.SkipWithError("an evaluation failed");
                return;
            }
        }
        state.SetIterationTime(s.total(s.gguf) + s.total(s.v3) - before);
    }
    report(state, std::string(ggml_type_name(type)) + " decode", N_GEN, s);
}

BENCHMARK_CAPTURE(BM_Prompt, q4_0, GGML_TYPE_Q4_0)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Generate, q4_0, GGML_TYPE_Q4_0)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Prompt, q8_0, GGML_TYPE_Q8_0)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Generate, q8_0, GGML_TYPE_Q8_0)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printf("\nGGJT v3 runner against the GGUF runtime (speed ratio, goal >= 0.95):\n");
    printf("  %-16s %8s %8s\n", "", "total", "median");
    for (const auto &r : ratios()) printf("  %-16s %8.3f %8.3f\n", r.first.c_str(), r.second.first, r.second.second);
    return 0;
}
