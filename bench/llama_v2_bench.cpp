// The version-2 LLaMA runtime on a 1.1B-shaped model (22 layers, n_embd 2048, 32 heads,
// ffn 5632, vocab 32000; random weights, since speed does not depend on their values) stored
// as a GGJT v2 file in the unshuffled block layout, next to ggml's own time for the same
// weight products (matrices of the same type and shape in a plain CPU buffer, the same thread
// count) in the same run: a 512-token prompt, and single-token steps after such a prompt at 1, 4
// and 8 threads (QMRE_BENCH_THREADS alone when set), in blocks that alternate with ggml's.
// The counters give tokens per second of each and their ratio (for the steps also the median of
// the blocks' ratios).
//
// Environment: QMRE_BENCH_THREADS, QMRE_BENCH_LAYERS (bench_support.h).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "ggml_era_writer.h"
#include "ggml_v2.h"
#include "runners/v2/llama_v2/llama_v2.h"

namespace {

using namespace bench;

constexpr int N_PROMPT = 512;
constexpr int N_GEN = 128;
constexpr int N_CTX = N_PROMPT + N_GEN + 64;
constexpr uint32_t N_EMBD = 2048, N_MULT = 256, N_HEAD = 32, N_FF = 5632, N_VOCAB = 32000;

uint32_t n_layer() { return (uint32_t)env_int("QMRE_BENCH_LAYERS", 22); }

// Blocks of 32 values with a scale and random codes, in tensor library v2's unshuffled layout
// (Q4_0: a float scale and 16 bytes of codes; Q8_0: a float scale and 32 signed bytes).
std::vector<uint8_t> random_blocks(ggml_v2_type type, size_t n_values, uint32_t &state) {
    const size_t block = type == GGML_V2_TYPE_Q4_0 ? 20 : 36;
    std::vector<uint8_t> out(n_values / 32 * block);
    for (size_t b = 0; b < out.size(); b += block) {
        const float d = 0.01f;
        std::memcpy(&out[b], &d, 4);
        for (size_t i = 4; i < block; ++i) {
            state = state * 1664525u + 1013904223u;
            out[b + i] = uint8_t(state >> 24);
        }
    }
    return out;
}

// Writes the model record by record (the whole file never sits in memory).
bool write_model(const std::string &path, ggml_v2_type type) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    fixtures::le_writer head;
    head.u32(fixtures::magic_ggjt).u32(2);
    head.words({N_VOCAB, N_EMBD, N_MULT, N_HEAD, n_layer(), N_EMBD / N_HEAD, type == GGML_V2_TYPE_Q4_0 ? 2u : 7u});
    for (uint32_t i = 0; i < N_VOCAB; ++i) head.str(i < 3 ? std::string(1, char('a' + i)) : "x" + std::to_string(i)).f32(0);
    bool ok = fwrite(head.buffer().data(), 1, head.size(), f) == head.size();
    size_t offset = head.size();
    uint32_t state = 1;
    auto record = [&](const std::string &name, std::vector<uint32_t> dims) {
        const bool matrix = dims.size() == 2;
        const size_t n = (size_t)dims[0] * (matrix ? dims[1] : 1);
        std::vector<uint8_t> data;
        if (matrix) {
            data = random_blocks(type, n, state);
        } else {
            std::vector<float> ones(n, 1.0f);
            data.assign((const uint8_t *)ones.data(), (const uint8_t *)ones.data() + 4 * n);
        }
        fixtures::le_writer r;
        r.u32((uint32_t)dims.size()).u32((uint32_t)name.size()).u32(matrix ? (uint32_t)type : 0u).words(dims).raw(name);
        while ((offset + r.size()) % 32) r.u8(0);
        ok = ok && fwrite(r.buffer().data(), 1, r.size(), f) == r.size() &&
             fwrite(data.data(), 1, data.size(), f) == data.size();
        offset += r.size() + data.size();
    };
    record("tok_embeddings.weight", {N_EMBD, N_VOCAB});
    record("norm.weight", {N_EMBD});
    record("output.weight", {N_EMBD, N_VOCAB});
    for (uint32_t i = 0; i < n_layer(); ++i) {
        const std::string p = "layers." + std::to_string(i) + ".";
        record(p + "attention_norm.weight", {N_EMBD});
        for (const char *w : {"attention.wq.weight", "attention.wk.weight", "attention.wv.weight", "attention.wo.weight"})
            record(p + w, {N_EMBD, N_EMBD});
        record(p + "ffn_norm.weight", {N_EMBD});
        record(p + "feed_forward.w1.weight", {N_EMBD, N_FF});
        record(p + "feed_forward.w2.weight", {N_FF, N_EMBD});
        record(p + "feed_forward.w3.weight", {N_EMBD, N_FF});
    }
    return fclose(f) == 0 && ok;
}

// The same products in ggml: matrices of every shape the model multiplies, in a plain CPU
// buffer, one weight per product.
struct ggml_weights {
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    std::vector<ggml_tensor *> layer_mats; // per layer: wq wk wv wo w1 w3 w2
    ggml_tensor *output = nullptr;

    explicit ggml_weights(ggml_type type) {
        const size_t n = 7 * n_layer() + 1;
        ggml_init_params p = {ggml_tensor_overhead() * (n + 4), nullptr, true};
        ctx = ggml_init(p);
        for (uint32_t l = 0; l < n_layer(); ++l) {
            for (int k = 0; k < 4; ++k) layer_mats.push_back(ggml_new_tensor_2d(ctx, type, N_EMBD, N_EMBD));
            layer_mats.push_back(ggml_new_tensor_2d(ctx, type, N_EMBD, N_FF));
            layer_mats.push_back(ggml_new_tensor_2d(ctx, type, N_EMBD, N_FF));
            layer_mats.push_back(ggml_new_tensor_2d(ctx, type, N_FF, N_EMBD));
        }
        output = ggml_new_tensor_2d(ctx, type, N_EMBD, N_VOCAB);
        buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx, qmre::ggml_bridge::cpu_buffer_type());
        std::vector<float> values;
        std::vector<uint8_t> q;
        for (ggml_tensor *t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
            values.resize((size_t)ggml_nelements(t));
            for (size_t i = 0; i < values.size(); ++i) values[i] = (float)((i * 2654435761u) % 1000) / 1000.0f - 0.5f;
            q.resize(ggml_nbytes(t));
            ggml_quantize_chunk(type, values.data(), q.data(), 0, t->ne[1], t->ne[0], nullptr);
            ggml_backend_tensor_set(t, q.data(), 0, q.size());
        }
    }
    ~ggml_weights() {
        ggml_backend_buffer_free(buf);
        ggml_free(ctx);
    }

    std::vector<std::pair<ggml_tensor *, int>> products(int n_tokens) const {
        std::vector<std::pair<ggml_tensor *, int>> out;
        for (ggml_tensor *t : layer_mats) out.emplace_back(t, n_tokens);
        out.emplace_back(output, n_tokens); // the runtime computes the logits of every token
        return out;
    }
};

struct bench_model {
    std::string path;
    llama_v2_context *ctx = nullptr;
    std::unique_ptr<ggml_weights> theirs;
    ~bench_model() {
        llama_v2_free(ctx);
        std::remove(path.c_str());
    }
};

bench_model *get_model(ggml_v2_type type) {
    static std::unique_ptr<bench_model> current;
    static ggml_v2_type current_type = GGML_V2_TYPE_COUNT;
    if (current && current_type == type) return current.get();
    current.reset();
    qmre::ggml_bridge::init();
    auto m = std::make_unique<bench_model>();
    m->path = fixtures::temp_path(std::string("llama_v2_bench_") + ggml_v2_type_name(type) + ".bin");
    fprintf(stderr, "writing a %u-layer %s GGJT v2 model ...\n", n_layer(), ggml_v2_type_name(type));
    if (!write_model(m->path, type)) return nullptr;
    SetQuantsUnshuffled(true); // GGJT v2 files hold the unshuffled block layout
    llama_v2_context_params p = llama_v2_context_default_params();
    p.n_ctx = N_CTX;
    p.seed = 1;
    p.use_mmap = env_int("QMRE_BENCH_MMAP", 1) != 0;
    p.progress_callback = [](float, void *) {};
    m->ctx = llama_v2_init_from_file(m->path.c_str(), p);
    if (!m->ctx) return nullptr;
    m->theirs = std::make_unique<ggml_weights>(type == GGML_V2_TYPE_Q4_0 ? GGML_TYPE_Q4_0 : GGML_TYPE_Q8_0);
    current = std::move(m);
    current_type = type;
    return current.get();
}

// Both thread pools poll for a while after their work (ggml's OpenMP team and ours) and take
// cores from whatever runs next: each side's block starts after the other's has gone to sleep.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

std::vector<llama_v2_token> prompt_tokens() {
    std::vector<llama_v2_token> tokens(N_PROMPT);
    for (int i = 0; i < N_PROMPT; ++i) tokens[size_t(i)] = 3 + (i * 7919) % 31000;
    return tokens;
}

void BM_Prompt(benchmark::State &state, ggml_v2_type type) {
    bench_model *m = get_model(type);
    if (!m) {
        state.SkipWithError("the model could not be made");
        return;
    }
    const int n_threads = bench_threads();
    bench::weight_products products(m->theirs->products(N_PROMPT));
    const std::vector<llama_v2_token> tokens = prompt_tokens();
    double ours = 0.0, theirs = 0.0;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        if (llama_v2_eval(m->ctx, tokens.data(), N_PROMPT, 0, n_threads) != 0) {
            state.SkipWithError("evaluation failed");
            return;
        }
        const double s = seconds_since(t0);
        ours += s;
        settle();
        theirs += products.seconds(n_threads);
        settle();
        state.SetIterationTime(s);
    }
    bench::report_against_products(state, N_PROMPT, ours, theirs, n_threads);
}

// The median of a list of values.
double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Single-token steps at positions N_PROMPT .. N_PROMPT + N_GEN - 1 (the prompt is evaluated once
// per model, and its cells are reused: a step costs the same whatever the cache holds), in blocks
// of N_GEN_BLOCK steps, each followed by ggml's products for as many tokens. Counters: tokens per
// second of each side over all blocks, and the median over the blocks of the ratio of their times.
constexpr int N_GEN_BLOCK = 32;

void BM_Generate(benchmark::State &state, ggml_v2_type type) {
    bench_model *m = get_model(type);
    if (!m) {
        state.SkipWithError("the model could not be made");
        return;
    }
    const int n_threads = (int)state.range(0);
    static ggml_v2_type prompted = GGML_V2_TYPE_COUNT;
    if (prompted != type) {
        const std::vector<llama_v2_token> prompt = prompt_tokens();
        if (llama_v2_eval(m->ctx, prompt.data(), N_PROMPT, 0, bench_threads()) != 0) {
            state.SkipWithError("evaluation failed");
            return;
        }
        prompted = type;
    }
    bench::weight_products products(m->theirs->products(1));
    double ours = 0.0, theirs = 0.0;
    std::vector<double> ratios;
    int step = 0;
    for (auto _ : state) {
        settle();
        const auto t0 = clock_type::now();
        for (int i = 0; i < N_GEN_BLOCK; ++i, step = (step + 1) % N_GEN) {
            const llama_v2_token t = 3 + (step * 31) % 31000;
            if (llama_v2_eval(m->ctx, &t, 1, N_PROMPT + step, n_threads) != 0) {
                state.SkipWithError("evaluation failed");
                return;
            }
        }
        const double s = seconds_since(t0);
        settle();
        double p = 0.0;
        for (int i = 0; i < N_GEN_BLOCK; ++i) p += products.seconds(n_threads);
        ours += s;
        theirs += p;
        ratios.push_back(p / s);
        state.SetIterationTime(s);
    }
    bench::report_against_products(state, N_GEN_BLOCK, ours, theirs, n_threads);
    state.counters["ratio_median"] = median(ratios);
}

void generate_threads(benchmark::internal::Benchmark *b) {
    for (int n : bench_thread_counts()) b->Arg(n);
}

BENCHMARK_CAPTURE(BM_Prompt, q4_0, GGML_V2_TYPE_Q4_0)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Generate, q4_0, GGML_V2_TYPE_Q4_0)
    ->Apply(generate_threads)
    ->UseManualTime()
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Prompt, q8_0, GGML_V2_TYPE_Q8_0)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Generate, q8_0, GGML_V2_TYPE_Q8_0)
    ->Apply(generate_threads)
    ->UseManualTime()
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
