// Evaluation speed of the RWKV runtimes on a model of realistic shape (random weights: speed
// does not depend on their values): 768 wide, 12 blocks, a vocabulary of 50277, matrices
// quantised, embedding and head in half precision, as the quantizer leaves them. One token
// at a time (what generation does) and runs of 64 tokens, with the weight bytes read per
// second; decode_bench reports the machine's memory read bandwidth next to it. The same
// model as a file of version 100 runs one token at a time on tensor library v2.
//
// Environment: QMRE_BENCH_THREADS (default min(8, cores)), QMRE_BENCH_LAYERS (default 12).
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "ggml_era_writer.h"
#include "rwkv_fixtures.h"
#include "runners/v2/rwkv_v2.h"
#include "runners/v3/rwkv/rwkv.h"

namespace {

using namespace bench;

struct bench_model {
    std::string path;
    rwkv_context *ctx = nullptr;       // version 101
    rwkv_v2_context *ctx_v2 = nullptr; // version 100
    size_t read_bytes = 0; // what one token reads: every weight but the embedding
    ~bench_model() {
        rwkv_free(ctx);
        rwkv_v2_free(ctx_v2);
        if (!path.empty()) std::remove(path.c_str());
    }
};

bench_model *get_model(uint32_t matrix_type, uint32_t version = 101) {
    static std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<bench_model>> models;
    auto it = models.find({version, matrix_type});
    if (it != models.end()) return it->second.get();
    auto m = std::make_unique<bench_model>();
    fixtures::rwkv_options o;
    o.n_vocab = 50277;
    o.n_embed = 768;
    o.n_ffn = 4 * 768;
    o.n_layer = (uint32_t)env_int("QMRE_BENCH_LAYERS", 12);
    o.matrix_type = o.header_type = matrix_type;
    o.outer_type = fixtures::rwkv_fp16;
    o.version = version;
    m->path = fixtures::temp_path("rwkv-bench-" + std::to_string(version) + "-" + std::to_string(matrix_type) + ".bin");
    if (!fixtures::write_rwkv_file(m->path, fixtures::make_rwkv(o))) return nullptr;
    struct stat st;
    if (stat(m->path.c_str(), &st) == 0) m->read_bytes = (size_t)st.st_size - (size_t)o.n_vocab * o.n_embed * 2;
    if (version == 100) {
        SetQuantsUnshuffled(false);
        m->ctx_v2 = rwkv_v2_init_from_file(m->path.c_str(), (uint32_t)bench_threads());
        if (!m->ctx_v2) return nullptr;
    } else {
        rwkv_set_print_errors(nullptr, true);
        m->ctx = rwkv_init_from_file(m->path.c_str(), (uint32_t)bench_threads());
        if (!m->ctx) return nullptr;
    }
    return (models[{version, matrix_type}] = std::move(m)).get();
}

bench_model *model_or_skip(benchmark::State &state, uint32_t type, uint32_t version = 101) {
    bench_model *m = get_model(type, version);
    if (!m) state.SkipWithError("model not loaded");
    return m;
}

// One token at a time, each from the state the one before left, with the logits: `eval`
// takes the token, the input state (null first) and the buffers.
template <class Eval>
void run_serial(benchmark::State &state, const bench_model &m, size_t state_len, size_t logits_len, Eval eval) {
    std::vector<float> s(state_len), logits(logits_len);
    const int n_tokens = 64;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        const float *in = nullptr;
        for (int i = 0; i < n_tokens; ++i) {
            eval(i * 37 % 50277, in, s.data(), logits.data());
            in = s.data();
        }
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - t0).count());
    }
    const double per_token = n_tokens * (double)state.iterations();
    state.counters["tokens_per_s"] = benchmark::Counter(per_token, benchmark::Counter::kIsRate);
    state.counters["weights_GB_per_s"] =
        benchmark::Counter(per_token * (double)m.read_bytes / 1e9, benchmark::Counter::kIsRate);
    state.counters["threads"] = bench_threads();
}

void BM_RwkvSerial(benchmark::State &state, uint32_t type) {
    bench_model *m = model_or_skip(state, type);
    if (!m) return;
    const uint32_t n_threads = (uint32_t)bench_threads();
    run_serial(state, *m, rwkv_get_state_len(m->ctx), rwkv_get_logits_len(m->ctx),
               [&](int token, const float *in, float *out, float *logits) {
                   rwkv_eval(m->ctx, n_threads, (uint32_t)token, in, out, logits);
               });
}

// Files of version 100 on tensor library v2 (with the thread count of the load).
void BM_RwkvV2Serial(benchmark::State &state, uint32_t type) {
    bench_model *m = model_or_skip(state, type, 100);
    if (!m) return;
    run_serial(state, *m, rwkv_v2_get_state_buffer_element_count(m->ctx_v2),
               rwkv_v2_get_logits_buffer_element_count(m->ctx_v2),
               [&](int token, const float *in, float *out, float *logits) {
                   rwkv_v2_eval(m->ctx_v2, token, in, out, logits);
               });
}

// Runs of 64 tokens in one graph, logits of the last one.
void BM_RwkvSequence(benchmark::State &state, uint32_t type) {
    bench_model *m = model_or_skip(state, type);
    if (!m) return;
    const int n_threads = bench_threads();
    std::vector<float> s(rwkv_get_state_len(m->ctx)), logits(rwkv_get_logits_len(m->ctx));
    std::vector<uint32_t> tokens(64);
    for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = (uint32_t)(i * 101 % 50277);
    rwkv_eval_sequence(m->ctx, (uint32_t)n_threads, nullptr, tokens.size(), nullptr, nullptr, nullptr);
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        rwkv_eval_sequence(m->ctx, (uint32_t)n_threads, tokens.data(), tokens.size(), nullptr, s.data(),
                           logits.data());
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - t0).count());
    }
    state.counters["tokens_per_s"] =
        benchmark::Counter((double)tokens.size() * (double)state.iterations(), benchmark::Counter::kIsRate);
    state.counters["threads"] = n_threads;
}

BENCHMARK_CAPTURE(BM_RwkvSerial, q4_0, fixtures::rwkv_q4_0)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RwkvSerial, q8_0, fixtures::rwkv_q8_0)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RwkvSequence, q4_0, fixtures::rwkv_q4_0)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RwkvSequence, q8_0, fixtures::rwkv_q8_0)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RwkvV2Serial, q4_0, fixtures::rwkv_q4_0)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RwkvV2Serial, q8_0, fixtures::rwkv_q8_0)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
