// The version-3 LLaMA runtime (GGJT v3 files) next to the GGUF runtime on the same model:
// random weights of a 1.1B-shaped LLaMA (22 layers, n_embd 2048, 32 heads over 4 key/value
// heads, ffn 5632, vocab 32000) written once as GGUF and once, with the same bytes, as
// GGJT v3. One decode step after 511 and after 2047 cached positions, and a 512-token
// prompt, at 1, 4 and 8 threads; both runtimes (and, for the notes, ggml's own products of
// the same weights plus its fused attention over the same cells) are timed in turn,
// repeatedly, and compared by their medians (side_by_side.h).
//
// Environment: QMRE_BENCH_LAYERS (default 22), QMRE_BENCH_THREADS, QMRE_BENCH_REPS.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "gguf_fixtures.h"
#include "llama_v3_fixtures.h"
#include "side_by_side.h"
#include "runners/v3/llama_v3/llama_v3.h"
#include "runtime/graph/llama_context.h"
#include "runtime/graph/llama_kv_cache.h"
#include "runtime/llama.h"
#include "runtime/model/llama_model.h"

namespace {

using namespace side_by_side;

constexpr int N_PROMPT = 512;
constexpr int N_CTX = 2048 + 64;

void quiet_log(int level, const char *text, void *) {
    if (level == 2) fputs(text, stderr);
}

// Both runtimes loaded on the same weights of one type.
struct model_pair {
    ggml_type type = GGML_TYPE_COUNT;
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
    if (current && current->type == type) return current.get();
    current.reset();
    llama_log_set(quiet_log, nullptr);
    llama_v3_log_set(quiet_log, nullptr);

    auto p = std::make_unique<model_pair>();
    p->type = type;
    const fixtures::model_recipe desc = bench::llama_1b_recipe(type);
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

    llama_model_params mp = llama_model_default_params();
    mp.progress_callback = [](float, void *) {};
    p->model = llama_load_model_from_file(p->gguf_path.c_str(), mp);
    if (!p->model) return nullptr;
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = N_CTX;
    cp.n_batch = N_PROMPT;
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
    fprintf(stderr, "  gguf: values %s\n",
            p->ctx->kv_self.v_trans ? "transposed (attention by products)" : "by cell (fused attention)");

    current = std::move(p);
    return current.get();
}

std::vector<llama_token> prompt_tokens() {
    std::vector<llama_token> tokens(N_PROMPT);
    for (int i = 0; i < N_PROMPT; ++i) tokens[size_t(i)] = 3 + (i * 7919) % 31000;
    return tokens;
}

// Marks the GGUF context's first n cells as holding positions 0 .. n - 1 of sequence 0, so
// that the next batch attends to n cells besides its own (their contents do not change what
// attention costs).
void occupy_cells(llama_context *ctx, int n) {
    llama_kv_cache &kv = ctx->kv_self;
    llama_kv_cache_clear_cells(kv);
    for (int i = 0; i < n && i < (int)kv.size; ++i) {
        kv.cells[(size_t)i].pos = i;
        kv.cells[(size_t)i].seq_id.insert(0);
    }
    kv.head = (uint32_t)std::min<int>(n, (int)kv.size - 1);
}

// The GGUF model's weight products of a batch: every matrix with n_tokens activations, the
// output matrix with the last token's.
std::vector<std::pair<ggml_tensor *, int>> weight_products(const llama_model &model, int n_tokens) {
    std::vector<std::pair<ggml_tensor *, int>> out;
    for (const llama_layer &l : model.layers) {
        for (ggml_tensor *w : {l.attn_q, l.attn_k, l.attn_v, l.attn_output, l.ffn_gate, l.ffn_up, l.ffn_down}) {
            out.emplace_back(w, n_tokens);
        }
    }
    out.emplace_back(model.output, 1);
    return out;
}

// One case: n_tokens tokens (1: a decode step) after cells - n_tokens cached positions.
void run_case(benchmark::State &state, ggml_type type, int n_tokens, int cells, int n_threads) {
    model_pair *p = get_pair(type);
    if (!p) {
        state.SkipWithError("the models could not be made");
        return;
    }
    llama_set_n_threads(p->ctx, (uint32_t)n_threads, (uint32_t)n_threads);
    std::vector<llama_token> tokens = n_tokens == 1 ? std::vector<llama_token>{17} : prompt_tokens();
    const int n_past = cells - n_tokens;
    const llama_hparams &hp = p->model->hparams;
    attention_shape shape;
    shape.n_layer = (int)hp.n_layer;
    shape.n_head = (int)hp.n_head;
    shape.n_head_kv = (int)hp.n_head_kv;
    shape.head_dim = (int)hp.n_embd_head();
    ceiling full(weight_products(*p->model, n_tokens), &shape, n_tokens, cells);

    std::vector<side> sides = {
        {"ours",
         [&] {
             return timed([&] {
                 return llama_v3_eval(p->v3, tokens.data(), n_tokens, n_past, n_threads) == 0;
             });
         }},
        {"gguf",
         [&] {
             // the cache set up as after n_past positions, untimed
             if (n_past == 0) llama_kv_cache_clear(p->ctx);
             else occupy_cells(p->ctx, n_past);
             return timed([&] {
                 return llama_decode(p->ctx, llama_batch_get_one(tokens.data(), n_tokens, n_past, 0)) == 0;
             });
         }},
        {"ceiling", [&] { return full.seconds(n_threads); }},
    };
    const int reps = n_tokens == 1 ? 4 * repetitions() : repetitions();
    std::vector<std::vector<double>> t;
    for (auto _ : state) {
        t = interleave(sides, reps);
        if (t.empty()) {
            state.SkipWithError("an evaluation failed");
            return;
        }
        state.SetIterationTime(median(t[0]));
    }
    row r;
    r.runtime = "llama-v3";
    r.type = ggml_type_name(type);
    r.phase = n_tokens == 1 ? "decode" : "prompt";
    r.cells = cells;
    r.threads = n_threads;
    r.ours_ms = 1e3 * median(t[0]);
    r.ref_ms = 1e3 * median(t[1]);
    r.ours_min_ms = 1e3 * fastest(t[0]);
    r.ref_min_ms = 1e3 * fastest(t[1]);
    r.ref_name = "GGUF runtime";
    const double c = 1e3 * median(t[2]);
    r.note = strf("ggml products+fused attn %.2f ms: v3 %.3f, gguf %.3f of it", c, c / r.ours_ms, c / r.ref_ms);
    state.counters["ceiling_ms"] = c;
    report(state, r);
}

void register_all() {
    for (ggml_type type : {GGML_TYPE_Q4_0, GGML_TYPE_Q8_0}) {
        for (int threads : thread_counts()) {
            struct phase {
                const char *name;
                int n_tokens, cells;
            };
            for (phase ph : {phase{"decode512", 1, 512}, phase{"decode2048", 1, 2048}, phase{"prompt512", N_PROMPT, N_PROMPT}}) {
                const std::string name = std::string("llama_v3/") + ggml_type_name(type) + "/" + ph.name +
                                         "/threads:" + std::to_string(threads);
                register_case(name, [=](benchmark::State &state) {
                    run_case(state, type, ph.n_tokens, ph.cells, threads);
                });
            }
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    return main_with_table(argc, argv, register_all, "GGJT v3 LLaMA runtime against the GGUF runtime on the same weights:");
}
