// The newest GPT-NeoX and MPT runners (GPT-J and GPT-2 share their code) on random models of
// 1B scale (weights do not change the speed), each beside ggml's own time for the same
// weight products (the runner's weight tensors in the buffers it put them in) plus ggml's
// own fused attention over the same number of cells: the ceiling of what the runner could
// reach on the dependency. One decode step after 511 and after 2047 cached positions, and a
// 512-token prompt, at 1, 4 and 8 threads; the runner and the ceiling's two graphs are timed
// in turn, repeatedly, and compared by their medians (side_by_side.h). MPT adds the ALiBi
// bias to its attention, and so does its ceiling.
//
// Environment: QMRE_BENCH_LAYERS (default 16), QMRE_BENCH_THREADS, QMRE_BENCH_REPS.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ggml_era_writer.h"
#include "side_by_side.h"
#include "runners/v3/gpt_common.h"
#include "runners/v3/gpt_neox.h"
#include "runners/v3/mpt.h"

namespace {

using namespace side_by_side;

// A case uses at most 2048 cells, so N_CTX of 2112 leaves 64 to spare. A longer phase in
// register_all needs a larger N_CTX.
constexpr int N_PROMPT = 512;
constexpr int N_CTX = 2048 + 64;
// Pythia-1B-like: 2048 wide, 16 heads of 128 with a quarter of each rotated
constexpr int32_t N_EMBD = 2048, N_HEAD = 16, N_ROT = 32, N_VOCAB_NEOX = 50304;
// MPT-1B-like: 2048 wide, 16 heads of 128
constexpr int32_t N_VOCAB_MPT = 50432;

enum class arch { neox, mpt };

// The name goes into the temporary file's path, the case names and the table rows. Any value other
// than neox comes out as mpt, so a third arch needs its own branch here and in each test on neox
// below.
const char *arch_name(arch a) { return a == arch::neox ? "gpt-neox" : "mpt"; }

// Writes a file of random weights tensor by tensor (a model of this size does not fit in
// memory twice over as floats): one block pattern of quantised random rows repeated
// through every matrix.
struct random_file {
    FILE *f = nullptr;
    // Sticky: once an open or a write fails it stays false, later writes are skipped, and close()
    // reports the failure. Callers can therefore queue all their records without checking each
    // one.
    bool ok = true;
    ggml_type type;
    // 64 quantised rows of N_EMBD values. For Q4_0 a row is 64 blocks of 18 bytes, 1152 bytes, so
    // the pattern takes 73728 bytes however large the model is.
    std::vector<uint8_t> pattern;
    // Float values near 1 for the norms and biases. record() writes a prefix of it, so no F32
    // tensor may be longer than its 4 * N_EMBD = 8192 values, the length of the dense_h_to_4h
    // bias.
    std::vector<float> vec;

    random_file(const std::string &path, ggml_type t) : type(t) {
        f = std::fopen(path.c_str(), "wb");
        ok = f != nullptr;
        // The fixed seed gives the same weights on every run with the same standard library.
        std::mt19937 gen(5);
        std::uniform_real_distribution<float> dist(-0.05f, 0.05f);
        std::vector<float> values(size_t(N_EMBD) * 64);
        for (float &v : values) v = dist(gen);
        pattern.resize(ggml_row_size(type, N_EMBD) * 64);
        ggml_quantize_chunk(type, values.data(), pattern.data(), 0, 64, N_EMBD, nullptr);
        vec.resize(size_t(4 * N_EMBD));
        for (float &v : vec) v = 1.0f + dist(gen);
    }
    void write(fixtures::le_writer &w) { ok = ok && std::fwrite(w.buffer().data(), 1, w.size(), f) == w.size(); }
    // Writes one tensor: the dimension count, name length, type and sizes, then the name, then the
    // data directly after it. A tensor with ne1 of 1 is stored with one dimension and its ne1 is
    // left out.
    void record(const std::string &name, ggml_type t, int64_t ne0, int64_t ne1) {
        fixtures::le_writer rec;
        rec.i32(ne1 > 1 ? 2 : 1).i32(int32_t(name.size())).i32(int32_t(t)).i32(int32_t(ne0));
        if (ne1 > 1) rec.i32(int32_t(ne1));
        rec.raw(name);
        write(rec);
        // This branch writes ne0 floats and does not look at ne1, so F32 tensors here must be
        // one-dimensional.
        if (t == GGML_TYPE_F32) {
            ok = ok && std::fwrite(vec.data(), 4, size_t(ne0), f) == size_t(ne0);
            return;
        }
        // Counting bytes instead of rows lets one pattern serve every matrix width, since
        // quantised rows are blocks laid end to end. The 4E-wide matrix has rows of 8192 values,
        // four pattern rows each, so its 2048 rows take 128 full writes. The minimum cuts the last
        // write short when a matrix is not a whole number of patterns.
        size_t left = ggml_row_size(t, ne0) * size_t(ne1);
        while (ok && left > 0) {
            const size_t n = std::min(left, pattern.size());
            ok = std::fwrite(pattern.data(), 1, n, f) == n;
            left -= n;
        }
    }
    // fclose comes before ok in the chain, so the file is closed even after a failed write. A
    // failure to flush the last bytes also counts. There is no destructor to close the file, so
    // each writer must end here.
    bool close() { return f && std::fclose(f) == 0 && ok; }
};

int32_t file_ftype(ggml_type type) { return type == GGML_TYPE_Q4_0 ? 2 : 7; } // whole-file type codes

// The header fields, the vocabulary and the records follow each other without padding or an index,
// so their order and widths must match what gpt_neox_model_load reads. The layer count in the
// header must equal the number of blocks written by the loop.
bool write_random_neox(const std::string &path, ggml_type type, int32_t n_layer) {
    random_file out(path, type);
    if (!out.f) return false;
    fixtures::le_writer head;
    head.u32(fixtures::magic_ggml).words({uint32_t(N_VOCAB_NEOX), 2048, uint32_t(N_EMBD), uint32_t(N_HEAD),
                                          uint32_t(n_layer), uint32_t(N_ROT), 1, uint32_t(2000 + file_ftype(type))});
    for (int i = 0; i < N_VOCAB_NEOX; ++i) head.str("t" + std::to_string(i));
    out.write(head);
    const int64_t E = N_EMBD;
    out.record("gpt_neox.embed_in.weight", type, E, N_VOCAB_NEOX);
    out.record("gpt_neox.final_layer_norm.weight", GGML_TYPE_F32, E, 1);
    out.record("gpt_neox.final_layer_norm.bias", GGML_TYPE_F32, E, 1);
    out.record("embed_out.weight", type, E, N_VOCAB_NEOX);
    for (int i = 0; i < n_layer; ++i) {
        const std::string p = "gpt_neox.layers." + std::to_string(i);
        out.record(p + ".input_layernorm.weight", GGML_TYPE_F32, E, 1);
        out.record(p + ".input_layernorm.bias", GGML_TYPE_F32, E, 1);
        // One matrix holds query, key and value together, hence 3 * E = 6144 rows, which is 96
        // repeats of the pattern.
        out.record(p + ".attention.query_key_value.weight", type, E, 3 * E);
        out.record(p + ".attention.query_key_value.bias", GGML_TYPE_F32, 3 * E, 1);
        out.record(p + ".attention.dense.weight", type, E, E);
        out.record(p + ".attention.dense.bias", GGML_TYPE_F32, E, 1);
        out.record(p + ".post_attention_layernorm.weight", GGML_TYPE_F32, E, 1);
        out.record(p + ".post_attention_layernorm.bias", GGML_TYPE_F32, E, 1);
        out.record(p + ".mlp.dense_h_to_4h.weight", type, E, 4 * E);
        out.record(p + ".mlp.dense_h_to_4h.bias", GGML_TYPE_F32, 4 * E, 1);
        out.record(p + ".mlp.dense_4h_to_h.weight", type, 4 * E, E);
        out.record(p + ".mlp.dense_4h_to_h.bias", GGML_TYPE_F32, E, 1);
    }
    return out.close();
}

// Unlike the NeoX file, this one has no bias tensors and no separate output matrix: wte is also
// what weight_products uses for the output.
bool write_random_mpt(const std::string &path, ggml_type type, int32_t n_layer) {
    random_file out(path, type);
    if (!out.f) return false;
    fixtures::le_writer head;
    head.u32(fixtures::magic_ggml)
        .i32(N_EMBD)
        .i32(4096) // max_seq_len
        .i32(N_HEAD)
        .i32(n_layer)
        .i32(N_VOCAB_MPT)
        .f32(8.0f) // alibi_bias_max
        .f32(0.0f) // clip_qkv
        .i32(2000 + file_ftype(type));
    for (int i = 0; i < N_VOCAB_MPT; ++i) head.str("t" + std::to_string(i));
    out.write(head);
    const int64_t E = N_EMBD;
    out.record("transformer.wte.weight", type, E, N_VOCAB_MPT);
    out.record("transformer.norm_f.weight", GGML_TYPE_F32, E, 1);
    for (int i = 0; i < n_layer; ++i) {
        const std::string p = "transformer.blocks." + std::to_string(i);
        out.record(p + ".norm_1.weight", GGML_TYPE_F32, E, 1);
        out.record(p + ".attn.Wqkv.weight", type, E, 3 * E);
        out.record(p + ".attn.out_proj.weight", type, E, E);
        out.record(p + ".norm_2.weight", GGML_TYPE_F32, E, 1);
        out.record(p + ".ffn.up_proj.weight", type, E, 4 * E);
        out.record(p + ".ffn.down_proj.weight", type, 4 * E, E);
    }
    return out.close();
}

// One loaded model of one architecture and type; its evaluation, its weight products and
// the shape of its attention.
struct bench_model {
    arch a;
    ggml_type type;
    gpt_neox_model neox;
    mpt_model mpt;
    size_t weight_bytes = 0;
    attention_shape shape;

    // Only one of the two models is ever loaded, but both are released, so release_model has to
    // cope with a model that was never filled.
    ~bench_model() {
        gpt_v3::release_model(neox);
        gpt_v3::release_model(mpt);
    }

    // The logits are dropped, as only the time and the success of the call matter. Both runners
    // get fresh logits and a zero mem_per_token on each call, so no state passes between
    // repetitions through them.
    bool eval(int n_threads, int n_past, const std::vector<int> &tokens) {
        std::vector<float> logits;
        size_t mem_per_token = 0;
        if (a == arch::neox) return gpt_neox_eval(neox, n_threads, n_past, tokens, logits, mem_per_token, true);
        return mpt_eval(mpt, n_threads, n_past, tokens, logits, false, mem_per_token, true);
    }

    // Every matrix of every layer with n_tokens activations, the output matrix with the
    // last token's.
    std::vector<std::pair<ggml_tensor *, int>> weight_products(int n_tokens) const {
        // With 16 layers the list has 4 * 16 + 1 = 65 products. NeoX's embed_in is absent because
        // it is a row lookup and not a product.
        std::vector<std::pair<ggml_tensor *, int>> out;
        if (a == arch::neox) {
            for (const gpt_neox_layer &l : neox.layers) {
                for (ggml_tensor *w :
                     {l.query_key_value_weight, l.dense_weight, l.dense_h_to_4h_weight, l.dense_4h_to_h_weight}) {
                    out.emplace_back(w, n_tokens);
                }
            }
            out.emplace_back(neox.embed_out_weight, 1);
        } else {
            for (const mpt_layer &l : mpt.layers) {
                for (ggml_tensor *w :
                     {l.attn_wqkv_weight, l.attn_out_proj_weight, l.ffn_up_proj_weight, l.ffn_down_proj_weight}) {
                    out.emplace_back(w, n_tokens);
                }
            }
            out.emplace_back(mpt.wte_weight, 1);
        }
        return out;
    }
};

// One model at a time: the previous one is released first.
bench_model *get_model(arch a, ggml_type type) {
    // The model lives until a different one is asked for, so a pointer from an earlier call
    // dangles after a call with another arch or type.
    static std::unique_ptr<bench_model> current;
    if (current && current->a == a && current->type == type) return current.get();
    // Released before the next one is built, so that two models are not held at once. If the build
    // then fails, current stays empty and the next case tries again.
    current.reset();
    auto m = std::make_unique<bench_model>();
    m->a = a;
    m->type = type;
    const int32_t n_layer = env_int("QMRE_BENCH_LAYERS", 16);
    const std::string path =
        fixtures::temp_path(std::string("bench_") + arch_name(a) + "_" + ggml_type_name(type) + ".bin");
    fprintf(stderr, "writing a %d-layer %s %s model to %s ...\n", n_layer, ggml_type_name(type), arch_name(a),
            path.c_str());
    const bool written = a == arch::neox ? write_random_neox(path, type, n_layer) : write_random_mpt(path, type, n_layer);
    bool loaded = false;
    if (written) {
        gpt_vocab vocab;
        if (a == arch::neox) {
            // Set before the load, so the loader is handed a model that already carries the wanted
            // context.
            m->neox.hparams.n_ctx = N_CTX;
            loaded = gpt_neox_model_load(path, m->neox, vocab, FF_NEOX_V3_PAR_RES, 0) == LOAD_OK;
        } else {
            m->mpt.hparams.n_ctx = N_CTX;
            loaded = mpt_model_load(path, m->mpt, vocab, 0);
        }
    }
    // Removed whether or not the load worked, so that no large file stays behind.
    std::remove(path.c_str());
    if (!loaded) return nullptr;
    std::map<std::string, int> placement;
    // Counts tensors by buffer name, to show on stderr where the runner put its weights. The
    // ceiling multiplies these same tensors, so this placement affects both sides.
    for (const auto &t : a == arch::neox ? m->neox.tensors : m->mpt.tensors) {
        m->weight_bytes += ggml_nbytes(t.second);
        placement[ggml_backend_buffer_name(t.second->buffer)]++;
    }
    for (const auto &p : placement) fprintf(stderr, "  %d weights in %s\n", p.second, p.first.c_str());
    // Both head counts are 16, as no key/value heads are shared, and a head has 2048 / 16 = 128
    // channels. The last value is 0 for NeoX, which has no ALiBi bias, and is read back from the
    // loaded file for MPT.
    m->shape = {n_layer, N_HEAD, N_HEAD, N_EMBD / N_HEAD, a == arch::mpt ? m->mpt.hparams.alibi_bias_max : 0.0f};
    current = std::move(m);
    return current.get();
}

std::vector<int> prompt_tokens() {
    std::vector<int> tokens(N_PROMPT);
    // The ids spread over 3 to 50002, below both vocabularies (50304 and 50432). For i = 7, 55433
    // % 50000 + 3 gives 5436.
    for (int i = 0; i < N_PROMPT; ++i) tokens[size_t(i)] = 3 + (i * 7919) % 50000;
    return tokens;
}

// One case: `n_tokens` tokens (1: a decode step) after cells - n_tokens cached positions.
void run_case(benchmark::State &state, arch a, ggml_type type, int n_tokens, int cells, int n_threads) {
    bench_model *m = get_model(a, type);
    if (!m) {
        state.SkipWithError("the model could not be made");
        return;
    }
    const std::vector<int> tokens = n_tokens == 1 ? std::vector<int>{17} : prompt_tokens();
    // decode2048 gives 2047 and prompt512 gives 0. The earlier positions are not evaluated first;
    // only their number is passed on. Each repetition uses the same n_past, so the cache does not
    // grow between timings.
    const int n_past = cells - n_tokens;
    const std::vector<std::pair<ggml_tensor *, int>> list = m->weight_products(n_tokens);
    // Both graphs use the same weights; the null shape leaves attention out of prods. They refer
    // to tensors owned by m, so get_model must not be called for another model while they are in
    // use.
    ceiling full(list, &m->shape, n_tokens, cells), prods(list, nullptr, n_tokens, cells);
    // The order matters: t[0], t[1] and t[2] below are the samples of ours, ceiling and products.
    std::vector<side> sides = {
        {"ours", [&] { return timed([&] { return m->eval(n_threads, n_past, tokens); }); }},
        {"ceiling", [&] { return full.seconds(n_threads); }},
        {"products", [&] { return prods.seconds(n_threads); }},
    };
    // A decode step is much shorter than a prompt, so it gets four times the rounds for its
    // median.
    const int reps = n_tokens == 1 ? 4 * repetitions() : repetitions();
    double ours = 0.0;
    std::vector<std::vector<double>> t;
    for (auto _ : state) {
        // Assigned, not accumulated: the row reported after the loop describes the last iteration.
        t = interleave(sides, reps);
        if (t.empty()) {
            state.SkipWithError("an evaluation failed");
            return;
        }
        ours = median(t[0]);
        // Only the runner's median is given as the iteration's time, so the runs of the two
        // ceiling graphs do not enter it.
        state.SetIterationTime(ours);
    }
    row r;
    r.runtime = arch_name(a);
    r.type = ggml_type_name(type);
    r.phase = n_tokens == 1 ? "decode" : "prompt";
    r.cells = cells;
    r.threads = n_threads;
    r.ours_ms = 1e3 * ours;
    r.ref_ms = 1e3 * median(t[1]);
    r.ours_min_ms = 1e3 * fastest(t[0]);
    r.ref_min_ms = 1e3 * fastest(t[1]);
    r.ref_name = "ggml products+fused attn";
    // The ratio is products over ours, so 1 means as fast as the products alone: 30 ms of products
    // against 40 ms of ours gives 0.750.
    const double p = 1e3 * median(t[2]);
    r.note = strf("products alone %.2f ms (ratio %.3f)", p, p / r.ours_ms);
    // Given for decode only, where one token passes through the weights once. For example, 1.2e9
    // bytes in 0.05 s gives 24.0 GB/s.
    if (n_tokens == 1) r.note += strf(", ours %.1f GB/s of weights", m->weight_bytes / ours / 1e9);
    state.counters["products_ms"] = p;
    report(state, r);
}

void register_all() {
    // Arch and type are the outer loops so that cases sharing a model are registered next to each
    // other. get_model keeps a single model, and another nesting would make it write and load the
    // file again far more often.
    for (arch a : {arch::neox, arch::mpt}) {
        for (ggml_type type : {GGML_TYPE_Q4_0, GGML_TYPE_Q8_0}) {
            for (int threads : thread_counts()) {
                struct phase {
                    const char *name;
                    int n_tokens, cells;
                };
                for (phase ph : {phase{"decode512", 1, 512}, phase{"decode2048", 1, 2048}, phase{"prompt512", N_PROMPT, N_PROMPT}}) {
                    const std::string name = std::string(arch_name(a)) + "/" + ggml_type_name(type) + "/" + ph.name +
                                             "/threads:" + std::to_string(threads);
                    // Captured by copy, because the loop variables are gone by the time the case
                    // runs.
                    register_case(name, [=](benchmark::State &state) {
                        run_case(state, a, type, ph.n_tokens, ph.cells, threads);
                    });
                }
            }
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    return main_with_table(argc, argv, register_all,
                           "GPT-NeoX and MPT runners against ggml's products plus its fused attention:");
}
