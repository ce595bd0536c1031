// Evaluation speed of the RWKV runtimes on a model of realistic shape (random weights: speed
// does not depend on their values): 768 wide, 12 blocks, a vocabulary of 50277, matrices
// quantised, embedding and head in half precision, as the quantizer leaves them. One token
// at a time (what generation does) and runs of 64 tokens, with the weight bytes read per
// second; decode_bench reports the machine's memory read bandwidth next to it. The same
// model as a file of version 100 runs one token at a time on tensor library v2.
//
// Side by side, at 1, 4 and 8 threads: the serial token of version 101 against ggml's own
// mat-vec products of the same weight matrices (the blocks' matrices and the head, with the
// file's bytes), once in plain CPU buffers and once in the CPU device's extra buffer types
// where one accepts the product, timed in turn, repeatedly, and compared by their medians
// (side_by_side.h), in GB/s of weights and as ratios.
//
// Environment: QMRE_BENCH_THREADS (default min(8, cores); the side-by-side cases run at it
// alone when it is set), QMRE_BENCH_LAYERS (default 12), QMRE_BENCH_REPS.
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
#include "side_by_side.h"
#include "runners/v2/rwkv_v2.h"
#include "runners/v3/rwkv/rwkv.h"
#include "runners/v3/rwkv/rwkv_context.h"

namespace {

using namespace bench;

struct bench_model {
    std::string path;
    rwkv_context *ctx = nullptr;       // version 101
    rwkv_v2_context *ctx_v2 = nullptr; // version 100
    size_t read_bytes = 0; // what one token reads: every weight but the embedding
    std::map<std::string, std::vector<uint8_t>> matrices; // the bytes of the matrices a token multiplies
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
    {
        const fixtures::rwkv_fixture f = fixtures::make_rwkv(o);
        if (!fixtures::write_rwkv_file(m->path, f)) return nullptr;
        for (const fixtures::rwkv_record &r : f.records) {
            if (r.dim_count == 2 && r.key != "emb.weight") m->matrices[r.key] = r.data;
        }
    }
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

// Copies of the matrices one token multiplies (same types, shapes and bytes as the runtime's
// own), in one graph of mat-vec products: each in a plain CPU buffer, or with `extra` in
// the first of the CPU device's extra buffer types that accepts its mat-vec.
struct matvec_copies : side_by_side::ggml_graph_run {
    ggml_context *wctx = nullptr;
    std::vector<ggml_backend_buffer_t> buffers;
    size_t bytes = 0;
    std::map<std::string, int> placement;

    matvec_copies(const bench_model &m, bool extra) : ggml_graph_run(4 * m.matrices.size() + 16) {
        const qmre::rwkv::rwkv_model &model = m.ctx->instance->model;
        std::vector<std::pair<std::string, ggml_tensor *>> own;
        for (size_t i = 0; i < model.layers.size(); ++i) {
            const qmre::rwkv::rwkv_layer &l = model.layers[i];
            const std::string b = "blocks." + std::to_string(i) + ".";
            own.insert(own.end(), {{b + "att.key.weight", l.att_key},
                                   {b + "att.value.weight", l.att_value},
                                   {b + "att.receptance.weight", l.att_receptance},
                                   {b + "att.output.weight", l.att_output},
                                   {b + "ffn.key.weight", l.ffn_key},
                                   {b + "ffn.value.weight", l.ffn_value},
                                   {b + "ffn.receptance.weight", l.ffn_receptance}});
        }
        own.emplace_back("head.weight", model.head);
        ggml_init_params wp = {ggml_tensor_overhead() * (own.size() + 4), nullptr, true};
        wctx = ggml_init(wp);
        std::map<ggml_backend_buffer_type_t, std::vector<ggml_tensor *>> by_buft;
        std::map<int64_t, ggml_tensor *> inputs;
        std::vector<std::pair<ggml_tensor *, const std::vector<uint8_t> *>> fills;
        for (const auto &o : own) {
            ggml_tensor *w = ggml_new_tensor_2d(wctx, o.second->type, o.second->ne[0], o.second->ne[1]);
            ggml_tensor *&x = inputs[w->ne[0]];
            if (!x) {
                x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, w->ne[0]);
                ggml_set_input(x);
            }
            ggml_tensor *op = ggml_mul_mat(ctx, w, x);
            ggml_build_forward_expand(graph, op);
            ggml_backend_buffer_type_t buft = extra ? qmre::ggml_bridge::pick_weight_buffer_type(op) : nullptr;
            if (!buft) buft = qmre::ggml_bridge::cpu_buffer_type();
            by_buft[buft].push_back(w);
            placement[ggml_backend_buft_name(buft)]++;
            bytes += ggml_nbytes(w);
            auto it = m.matrices.find(o.first);
            fills.emplace_back(w, it != m.matrices.end() && it->second.size() == ggml_nbytes(w) ? &it->second : nullptr);
        }
        for (auto &g : by_buft) {
            const size_t align = ggml_backend_buft_get_alignment(g.first);
            size_t total = align;
            for (ggml_tensor *t : g.second) total += (ggml_backend_buft_get_alloc_size(g.first, t) + align - 1) / align * align;
            ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(g.first, total);
            if (!buf) return;
            ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
            buffers.push_back(buf);
            ggml_tallocr talloc = ggml_tallocr_new(buf);
            for (ggml_tensor *t : g.second) {
                if (ggml_tallocr_alloc(&talloc, t) != GGML_STATUS_SUCCESS) return;
            }
        }
        for (const auto &f : fills) {
            if (f.second) {
                ggml_backend_tensor_set(f.first, f.second->data(), 0, f.second->size());
            } else {
                std::vector<uint8_t> zero(ggml_nbytes(f.first), 0);
                ggml_backend_tensor_set(f.first, zero.data(), 0, zero.size());
            }
        }
        if (!allocate()) return;
        for (const auto &in : inputs) side_by_side::fill_input(in.second);
    }
    ~matvec_copies() override {
        for (ggml_backend_buffer_t b : buffers) ggml_backend_buffer_free(b);
        if (wctx) ggml_free(wctx);
    }
};

const char *rwkv_type_name(uint32_t type) { return type == fixtures::rwkv_q4_0 ? "q4_0" : "q8_0"; }

// Our serial token beside ggml's mat-vec of the same matrices, plain and in the extra
// buffer types.
void side_by_side_serial(benchmark::State &state, uint32_t type, int n_threads) {
    using namespace side_by_side;
    bench_model *m = model_or_skip(state, type);
    if (!m) return;
    matvec_copies plain(*m, false), extra(*m, true);
    std::string where;
    for (const auto &p : extra.placement) where += strf("%s%d in %s", where.empty() ? "" : ", ", p.second, p.first.c_str());
    std::vector<float> s(rwkv_get_state_len(m->ctx)), logits(rwkv_get_logits_len(m->ctx));
    bool fresh = true;
    uint32_t token = 0;
    std::vector<side> sides = {
        {"ours",
         [&] {
             token = (token + 37) % 50277;
             const float *in = fresh ? nullptr : s.data();
             fresh = false;
             return timed([&] { return rwkv_eval(m->ctx, (uint32_t)n_threads, token, in, s.data(), logits.data()); });
         }},
        {"plain", [&] { return plain.seconds(n_threads); }},
        {"extra", [&] { return extra.seconds(n_threads); }},
    };
    std::vector<std::vector<double>> t;
    for (auto _ : state) {
        t = interleave(sides, 8 * repetitions());
        if (t.empty()) {
            state.SkipWithError("an evaluation failed");
            return;
        }
        state.SetIterationTime(median(t[0]));
    }
    const double ours = median(t[0]), p = median(t[1]), e = median(t[2]);
    const double gb = (double)plain.bytes / 1e9;
    state.counters["ours_GB_per_s"] = gb / ours;
    state.counters["plain_matvec_GB_per_s"] = gb / p;
    state.counters["extra_matvec_GB_per_s"] = gb / e;
    row r;
    r.runtime = "rwkv-101";
    r.type = rwkv_type_name(type);
    r.phase = "serial";
    r.threads = n_threads;
    r.ours_ms = 1e3 * ours;
    r.ref_ms = 1e3 * p;
    r.ours_min_ms = 1e3 * fastest(t[0]);
    r.ref_min_ms = 1e3 * fastest(t[1]);
    r.ref_name = "ggml plain mat-vec";
    r.note = strf("GB/s of weights: ours %.1f, plain %.1f; ", gb / ours, gb / p) +
             strf("extra-buffer mat-vec %.3f ms (%.1f GB/s, ", 1e3 * e, gb / e) +
             strf("ratio %.3f; %s)", e / ours, where.c_str());
    report(state, r);
}

void register_side_by_side() {
    for (uint32_t type : {fixtures::rwkv_q4_0, fixtures::rwkv_q8_0}) {
        for (int threads : side_by_side::thread_counts()) {
            side_by_side::register_case(std::string("rwkv_side_by_side/") + rwkv_type_name(type) +
                                            "/serial/threads:" + std::to_string(threads),
                                        [=](benchmark::State &state) { side_by_side_serial(state, type, threads); });
        }
    }
}

BENCHMARK_CAPTURE(BM_RwkvSerial, q4_0, fixtures::rwkv_q4_0)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RwkvSerial, q8_0, fixtures::rwkv_q8_0)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RwkvSequence, q4_0, fixtures::rwkv_q4_0)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RwkvSequence, q8_0, fixtures::rwkv_q8_0)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RwkvV2Serial, q4_0, fixtures::rwkv_q4_0)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RwkvV2Serial, q8_0, fixtures::rwkv_q8_0)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    return side_by_side::main_with_table(argc, argv, register_side_by_side,
                                         "RWKV serial token against ggml's mat-vec of the same matrices:");
}
