// Speed of the newest GPT-NeoX runner on a random model of 1B scale (weights do not change the
// speed): a 512-token prompt and 128 generated tokens after it, each next to ggml's own time
// for the same weight products (the same weights in the same buffer types, the same thread
// count), and next to those products plus ggml's own attention over the same cache (what a
// model with a full-size cache per head must add to its products).
//
// Environment: QMRE_BENCH_THREADS (default min(8, cores)), QMRE_BENCH_LAYERS (default 16).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "ggml_era_writer.h"
#include "runners/v3/gpt_common.h"
#include "runners/v3/gpt_neox.h"
#include "backend/ggml_bridge.h"

namespace {

using namespace bench;

constexpr int N_PROMPT = 512;
constexpr int N_GEN = 128;
// Pythia-1B-like: 2048 wide, 16 heads of 128 with a quarter of each rotated
constexpr int32_t N_EMBD = 2048, N_HEAD = 16, N_ROT = 32, N_VOCAB = 50304;

// Writes a GPT-NeoX file of random weights tensor by tensor (a model of this size does not
// fit in memory twice over as floats).
bool write_random_neox(const std::string &path, ggml_type type, int32_t n_layer) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const int32_t ftype = type == GGML_TYPE_Q4_0 ? 2 : 7; // whole-file type codes
    fixtures::le_writer head;
    head.u32(fixtures::magic_ggml).words({uint32_t(N_VOCAB), 2048, uint32_t(N_EMBD), uint32_t(N_HEAD),
                                          uint32_t(n_layer), uint32_t(N_ROT), 1, uint32_t(2000 + ftype)});
    for (int i = 0; i < N_VOCAB; ++i) head.str("t" + std::to_string(i));
    bool ok = std::fwrite(head.buffer().data(), 1, head.size(), f) == head.size();

    // one block pattern of quantised random rows, repeated through every matrix
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> dist(-0.05f, 0.05f);
    std::vector<float> values(size_t(N_EMBD) * 64);
    for (float &v : values) v = dist(gen);
    std::vector<uint8_t> pattern(ggml_row_size(type, N_EMBD) * 64);
    ggml_quantize_chunk(type, values.data(), pattern.data(), 0, 64, N_EMBD, nullptr);
    std::vector<float> vec(size_t(4 * N_EMBD));
    for (float &v : vec) v = 1.0f + dist(gen);

    auto record = [&](const std::string &name, ggml_type t, int64_t ne0, int64_t ne1) {
        fixtures::le_writer rec;
        rec.i32(ne1 > 1 ? 2 : 1).i32(int32_t(name.size())).i32(int32_t(t)).i32(int32_t(ne0));
        if (ne1 > 1) rec.i32(int32_t(ne1));
        rec.raw(name);
        ok = ok && std::fwrite(rec.buffer().data(), 1, rec.size(), f) == rec.size();
        if (t == GGML_TYPE_F32) {
            ok = ok && std::fwrite(vec.data(), 4, size_t(ne0), f) == size_t(ne0);
            return;
        }
        size_t left = ggml_row_size(t, ne0) * size_t(ne1);
        while (ok && left > 0) {
            const size_t n = std::min(left, pattern.size());
            ok = std::fwrite(pattern.data(), 1, n, f) == n;
            left -= n;
        }
    };
    const int64_t E = N_EMBD;
    record("gpt_neox.embed_in.weight", type, E, N_VOCAB);
    record("gpt_neox.final_layer_norm.weight", GGML_TYPE_F32, E, 1);
    record("gpt_neox.final_layer_norm.bias", GGML_TYPE_F32, E, 1);
    record("embed_out.weight", type, E, N_VOCAB);
    for (int i = 0; i < n_layer; ++i) {
        const std::string p = "gpt_neox.layers." + std::to_string(i);
        record(p + ".input_layernorm.weight", GGML_TYPE_F32, E, 1);
        record(p + ".input_layernorm.bias", GGML_TYPE_F32, E, 1);
        record(p + ".attention.query_key_value.weight", type, E, 3 * E);
        record(p + ".attention.query_key_value.bias", GGML_TYPE_F32, 3 * E, 1);
        record(p + ".attention.dense.weight", type, E, E);
        record(p + ".attention.dense.bias", GGML_TYPE_F32, E, 1);
        record(p + ".post_attention_layernorm.weight", GGML_TYPE_F32, E, 1);
        record(p + ".post_attention_layernorm.bias", GGML_TYPE_F32, E, 1);
        record(p + ".mlp.dense_h_to_4h.weight", type, E, 4 * E);
        record(p + ".mlp.dense_h_to_4h.bias", GGML_TYPE_F32, 4 * E, 1);
        record(p + ".mlp.dense_4h_to_h.weight", type, 4 * E, E);
        record(p + ".mlp.dense_4h_to_h.bias", GGML_TYPE_F32, E, 1);
    }
    return std::fclose(f) == 0 && ok;
}

struct bench_model {
    std::string path;
    gpt_neox_model model;
    size_t weight_bytes = 0;

    ~bench_model() {
        gpt_v3::release_model(model);
        if (!path.empty()) std::remove(path.c_str());
    }
};

bench_model *get_model(ggml_type type) {
    static std::map<ggml_type, std::unique_ptr<bench_model>> models;
    auto it = models.find(type);
    if (it != models.end()) return it->second.get();

    auto m = std::make_unique<bench_model>();
    const int32_t n_layer = env_int("QMRE_BENCH_LAYERS", 16);
    m->path = fixtures::temp_path(std::string("bench_neox_") + ggml_type_name(type) + ".bin");
    fprintf(stderr, "writing a %d-layer %s GPT-NeoX model to %s ...\n", n_layer, ggml_type_name(type), m->path.c_str());
    if (!write_random_neox(m->path, type, n_layer)) return nullptr;
    m->model.hparams.n_ctx = N_PROMPT + N_GEN + 64;
    gpt_vocab vocab;
    if (gpt_neox_model_load(m->path, m->model, vocab, FF_NEOX_V3_PAR_RES, 0) != LOAD_OK) return nullptr;
    std::remove(m->path.c_str());
    m->path.clear();
    std::map<std::string, int> placement;
    for (const auto &t : m->model.tensors) {
        m->weight_bytes += ggml_nbytes(t.second);
        placement[ggml_backend_buffer_name(t.second->buffer)]++;
    }
    for (const auto &p : placement) fprintf(stderr, "  %d weights in %s\n", p.second, p.first.c_str());
    bench_model *raw = m.get();
    models[type] = std::move(m);
    return raw;
}

// The products the runner does for n_tokens tokens: every matrix of every layer with n_tokens
// activations, the output matrix with the last token's.
std::vector<std::pair<ggml_tensor *, int>> model_products(const gpt_neox_model &model, int n_tokens) {
    std::vector<std::pair<ggml_tensor *, int>> out;
    for (const gpt_neox_layer &l : model.layers) {
        for (ggml_tensor *w : {l.query_key_value_weight, l.dense_weight, l.dense_h_to_4h_weight, l.dense_4h_to_h_weight}) {
            out.emplace_back(w, n_tokens);
        }
    }
    out.emplace_back(model.embed_out_weight, 1);
    return out;
}

// ggml's own attention of n_tokens queries over the first n_kv positions of every layer's
// cache (the fused form for a prompt, two products around the soft-max for one token): what
// the runner spends beyond the weight products, apart from its small element-wise steps.
struct attention_ops : bench::ggml_run {
    attention_ops(const gpt_neox_model &model, int n_tokens, int n_kv) : bench::ggml_run(8 * model.layers.size() + 16) {
        const gpt_neox_hparams &hp = model.hparams;
        const int64_t d = hp.n_embd / hp.n_head, E = hp.n_embd, C = hp.n_ctx;
        const size_t es = ggml_element_size(model.memory_k);
        ggml_tensor *q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, n_tokens, hp.n_head);
        ggml_tensor *mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, n_tokens);
        ggml_set_input(q);
        ggml_set_input(mask);
        const float scale = 1.0f / sqrtf(float(d));
        for (int il = 0; il < hp.n_layer; ++il) {
            ggml_tensor *K = ggml_view_3d(ctx, model.memory_k, d, n_kv, hp.n_head, es * E, es * d, es * E * C * il);
            ggml_tensor *V = ggml_view_3d(ctx, model.memory_v, n_kv, d, hp.n_head, es * C, es * C * d, es * C * E * il);
            ggml_tensor *out;
            if (n_tokens > 1) {
                out = ggml_flash_attn_ext(ctx, q, K, ggml_cont(ctx, ggml_permute(ctx, V, 1, 0, 2, 3)), mask, scale,
                                          0.0f, 0.0f);
                ggml_prec_set_acc(out, GGML_PREC_F32);
            } else {
                out = ggml_mul_mat(ctx, V, ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, K, q), mask, scale, 0.0f));
            }
            ggml_build_forward_expand(graph, out);
        }
        allocate();
        std::vector<float> qv((size_t)ggml_nelements(q), 0.01f);
        ggml_backend_tensor_set(q, qv.data(), 0, ggml_nbytes(q));
        std::vector<ggml_fp16_t> mv(size_t(n_kv) * size_t(n_tokens));
        for (int j = 0; j < n_tokens; ++j) {
            for (int i = 0; i < n_kv; ++i) {
                const bool seen = i <= n_kv - n_tokens + j;
                mv[size_t(j) * size_t(n_kv) + size_t(i)] = ggml_fp32_to_fp16(seen ? 0.0f : -INFINITY);
            }
        }
        ggml_backend_tensor_set(mask, mv.data(), 0, ggml_nbytes(mask));
    }
};

// Beside the ratio to the products alone, the ratio to the products and ggml's attention.
void report_attention(benchmark::State &state, double ours, double products, double attention) {
    state.counters["ggml_attention_share"] = attention / (products + attention);
    state.counters["ratio_vs_ggml_products_and_attention"] = (products + attention) / ours;
}

std::vector<int> prompt_tokens() {
    std::vector<int> tokens(N_PROMPT);
    for (int i = 0; i < N_PROMPT; ++i) tokens[size_t(i)] = 3 + (i * 7919) % 50000;
    return tokens;
}

void BM_Prompt(benchmark::State &state, ggml_type type) {
    bench_model *m = get_model(type);
    if (!m) {
        state.SkipWithError("the model could not be made");
        return;
    }
    const int n_threads = bench_threads();
    bench::weight_products products(model_products(m->model, N_PROMPT));
    attention_ops attention(m->model, N_PROMPT, N_PROMPT);
    double attention_s = 0.0;
    const std::vector<int> tokens = prompt_tokens();
    std::vector<float> logits;
    size_t mem_per_token = 0;
    double ours = 0.0, theirs = 0.0;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        if (!gpt_neox_eval(m->model, n_threads, 0, tokens, logits, mem_per_token, true)) {
            state.SkipWithError("evaluation failed");
            return;
        }
        const double s = seconds_since(t0);
        ours += s;
        theirs += products.seconds(n_threads);
        attention_s += attention.seconds(n_threads);
        state.SetIterationTime(s);
    }
    bench::report_against_products(state, N_PROMPT, ours, theirs, n_threads);
    report_attention(state, ours, theirs, attention_s);
}

void BM_Generate(benchmark::State &state, ggml_type type) {
    bench_model *m = get_model(type);
    if (!m) {
        state.SkipWithError("the model could not be made");
        return;
    }
    const int n_threads = bench_threads();
    bench::weight_products products(model_products(m->model, 1));
    // the cache holds 512 to 640 positions during the steps
    attention_ops attention(m->model, 1, N_PROMPT + N_GEN / 2);
    double attention_s = 0.0;
    const std::vector<int> prompt = prompt_tokens();
    std::vector<float> logits;
    size_t mem_per_token = 0;
    double ours = 0.0, theirs = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!gpt_neox_eval(m->model, n_threads, 0, prompt, logits, mem_per_token, true)) {
            state.SkipWithError("evaluation failed");
            return;
        }
        state.ResumeTiming();
        const auto t0 = clock_type::now();
        for (int i = 0; i < N_GEN; ++i) {
            if (!gpt_neox_eval(m->model, n_threads, N_PROMPT + i, {3 + (i * 31) % 50000}, logits, mem_per_token,
                               true)) {
                state.SkipWithError("evaluation failed");
                return;
            }
        }
        const double s = seconds_since(t0);
        ours += s;
        for (int i = 0; i < N_GEN; ++i) {
            theirs += products.seconds(n_threads);
            attention_s += attention.seconds(n_threads);
        }
        state.SetIterationTime(s);
    }
    bench::report_against_products(state, N_GEN, ours, theirs, n_threads);
    report_attention(state, ours, theirs, attention_s);
    state.counters["weights_GB_per_s"] = m->weight_bytes * (N_GEN * state.iterations() / ours) / 1e9;
}

BENCHMARK_CAPTURE(BM_Prompt, q4_0, GGML_TYPE_Q4_0)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Generate, q4_0, GGML_TYPE_Q4_0)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Prompt, q8_0, GGML_TYPE_Q8_0)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Generate, q8_0, GGML_TYPE_Q8_0)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
