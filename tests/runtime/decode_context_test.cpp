// Contexts and decoding: settings, logits and timings, the offload decisions, and the
// refusal of batches, contexts and models the graphs cannot take.
#include <algorithm>
#include <cstring>

#include "decode_support.h"
#include "runtime/graph/llama_graph.h"

using namespace decode_test;

namespace {

// Runs llama contexts on small generated models and checks what comes out: logits, counters, log
// text, graph sizes and the context's own fields. A test usually builds a model with tiny, opens a
// context through make_context, decodes a batch and compares the result with a second context, a
// saved copy or fixed values. The offload tests record placement decisions through a hook that is
// set without naming a context, so it must be cleared again after the decode. Refusals are judged
// by both the return code and the logged message. Models are declared before their contexts, so
// the contexts leave scope first.
std::unique_ptr<model_holder> tiny(const std::string &arch, const std::function<void(fixtures::model_recipe &)> &edit = {},
                                   const std::function<void(gguf_context *)> &meta = {}) {
    fixtures::model_recipe s = tiny_recipe(arch, GGML_TYPE_F32);
    // A default-constructed std::function tests false, and calling it would throw, hence the
    // check. The edit must run before load_model because it changes the recipe the model is
    // written from.
    if (edit) edit(s);
    return load_model(s, meta);
}

// Captures the log of the creation call alone and overwrites *log even when creation fails, which
// is how the refusal tests read the reason behind a null result. The caller owns the returned
// context.
llama_context *make_context(llama_model *model, const llama_context_params &p, std::string *log = nullptr) {
    rt_test::log_capture cap;
    llama_context *ctx = llama_new_context_with_model(model, p);
    if (log) *log = cap.text();
    return ctx;
}

TEST(DecodeContext, SettingsResolveFromTheModel) {
    // Runs on the file's metadata, so the two keys become the model's own settings rather than
    // context parameters.
    auto h = tiny("llama", {}, [](gguf_context *g) {
        gguf_set_val_str(g, "llama.rope.scaling.type", "none");
        gguf_set_val_f32(g, "llama.rope.freq_base", 5000.0f);
    });
    ASSERT_NE(h->model, nullptr);
    llama_context_params p = context_params(0);
    p.n_batch = 64;
    // A scale the context asks for but must not get: the file says scaling type none, which wins,
    // so the resolved value is 1.0 and not 0.25.
    p.rope_freq_scale = 0.25f;
    std::string log;
    context_holder c;
    c.ctx = make_context(h->model, p, &log);
    ASSERT_NE(c.ctx, nullptr) << log;
    EXPECT_EQ(llama_n_ctx(c.ctx), 64) << "n_ctx 0 takes the trained length";
    // Matches the column padding of the log line too; changing the width of that output breaks
    // this check.
    EXPECT_NE(log.find("n_ctx      = 64"), std::string::npos);
    EXPECT_EQ(c.ctx->settings.rope_freq_scale, 1.0f) << "scaling type none forces scale 1";
    EXPECT_EQ(c.ctx->settings.rope_freq_base, 5000.0f);
    EXPECT_EQ(c.ctx->settings.yarn_ext_factor, 0.0f);
    EXPECT_EQ(c.ctx->settings.yarn_orig_ctx, 64u);
}

TEST(DecodeContext, LogitsRowsFlagsCountersAndEval) {
    auto h = tiny("llama");
    ASSERT_NE(h->model, nullptr);
    const size_t n_vocab = (size_t)llama_n_vocab(h->model);
    context_holder c;
    c.ctx = make_context(h->model, context_params(64, false));
    ASSERT_NE(c.ctx, nullptr);

    std::vector<int32_t> toks = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(llama_decode(c.ctx, llama_batch_get_one(toks.data(), 10, 0, 0)), 0);
    EXPECT_EQ(c.ctx->logits.size(), n_vocab) << "only the last token's row";
    // The ten tokens arrive in one batch, so they count as prompt evaluation: n_p_eval goes to 10
    // and n_eval stays 0.
    EXPECT_EQ(c.ctx->n_p_eval, 10);
    EXPECT_EQ(c.ctx->n_eval, 0);
    // A copy, because later decodes on the same context write into the same logits vector.
    const std::vector<float> last(c.ctx->logits);

    // flags: a batch whose flags are all 0 resizes but writes no row
    llama_batch b = llama_batch_init(2, 0, 1);
    // llama_batch_init only reserves room for two tokens with one sequence id each; the count and
    // every per-token field have to be filled in by the caller.
    b.n_tokens = 2;
    for (int i = 0; i < 2; ++i) {
        b.token[i] = 11 + i;
        b.pos[i] = 10 + i;
        b.n_seq_id[i] = 1;
        b.seq_id[i][0] = 0;
        b.logits[i] = 0;
    }
    // Marks the one existing row with 7.0. The decode grows the vector from n_vocab to 2 * n_vocab
    // values, so index 0 must still read 7.0 while index n_vocab, the first value of the new row,
    // reads 0.
    c.ctx->logits.assign(c.ctx->logits.size(), 7.0f);
    ASSERT_EQ(llama_decode(c.ctx, b), 0);
    ASSERT_EQ(c.ctx->logits.size(), 2 * n_vocab);
    EXPECT_EQ(c.ctx->logits[0], 7.0f);
    EXPECT_EQ(c.ctx->logits[n_vocab], 0.0f) << "grown rows are zero";
    llama_batch_free(b);

    // one token counts as an eval
    int32_t t = 12;
    // Position 12 continues the sequence: the prompt took 0 to 9 and the flagged batch 10 and 11.
    ASSERT_EQ(llama_decode(c.ctx, llama_batch_get_one(&t, 1, 12, 0)), 0);
    EXPECT_EQ(c.ctx->n_eval, 1);

    // eval at n_past 10 drops positions 10.. first and reproduces the earlier logits of
    // the token at position 9
    ASSERT_EQ(llama_eval(c.ctx, toks.data() + 9, 1, 9), 0);
    for (size_t i = 0; i < n_vocab; ++i) ASSERT_NEAR(c.ctx->logits[i], last[i], 1e-3) << i;
    // Walks the whole cell array, used or not, so a freed cell may not keep a position of 10 or
    // more either.
    for (const auto &cell : c.ctx->kv_self.cells) EXPECT_LT(cell.pos, 10);
}

// Only the kept rows go through the output projection: flagged rows, in their places,
// match the same rows of a logits_all decode on a 32-bit and on a 16-bit cache; the rows
// not flagged are not written, and the final embedding is still the last token's.
TEST(DecodeContext, FlaggedRowsMatchTheRowsOfAWholeBatch) {
    auto h = tiny("llama");
    ASSERT_NE(h->model, nullptr);
    const size_t n_vocab = (size_t)llama_n_vocab(h->model);
    const std::vector<int32_t> toks = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (bool f16_kv : {false, true}) {
        // The yardstick context: logits_all is on, so all ten rows are produced in one decode and
        // any flagged subset can be compared with them.
        llama_context_params all_p = context_params(64, true, f16_kv);
        all_p.embedding = true;
        context_holder all;
        all.ctx = make_context(h->model, all_p);
        ASSERT_NE(all.ctx, nullptr);
        // llama_batch_get_one takes a non-const token pointer, so the const list is copied first.
        std::vector<int32_t> t = toks;
        ASSERT_EQ(llama_decode(all.ctx, llama_batch_get_one(t.data(), 10, 0, 0)), 0);

        // Two rows in the middle, the first and last row, and no row at all. Each set gets a new
        // context, so positions 0 to 9 always go into an empty cache.
        for (const std::vector<int> &flagged : {std::vector<int>{2, 5}, std::vector<int>{0, 9}, std::vector<int>{}}) {
            llama_context_params p = context_params(64, false, f16_kv);
            p.embedding = true;
            context_holder c;
            c.ctx = make_context(h->model, p);
            ASSERT_NE(c.ctx, nullptr);
            llama_batch b = llama_batch_init(10, 0, 1);
            b.n_tokens = 10;
            for (int i = 0; i < 10; ++i) {
                b.token[i] = toks[(size_t)i];
                b.pos[i] = i;
                b.n_seq_id[i] = 1;
                b.seq_id[i][0] = 0;
                b.logits[i] = 0;
            }
            for (int i : flagged) b.logits[i] = 1;
            // Sized to all ten rows up front. The decode then has no rows to add, and a row that
            // was not flagged must still hold 7.0 in every value; without this, new rows would be
            // zero-filled and a stray write harder to tell apart.
            c.ctx->logits.assign(10 * n_vocab, 7.0f);
            ASSERT_EQ(llama_decode(c.ctx, b), 0);
            llama_batch_free(b);
            ASSERT_EQ(c.ctx->logits.size(), 10 * n_vocab);
            for (int i = 0; i < 10; ++i) {
                const bool kept = std::find(flagged.begin(), flagged.end(), i) != flagged.end();
                // The index is the token's place in the batch, not its rank among the kept rows:
                // with flags on 2 and 5, the second kept row is read at index 5.
                const float *got = llama_get_logits_ith(c.ctx, i);
                const float *want = llama_get_logits_ith(all.ctx, i);
                for (size_t v = 0; v < n_vocab; ++v) {
                    if (kept) {
                        ASSERT_NEAR(got[v], want[v], 1e-4) << "f16_kv " << f16_kv << " row " << i;
                    } else {
                        ASSERT_EQ(got[v], 7.0f) << "f16_kv " << f16_kv << " row " << i << " was written";
                    }
                }
            }
            ASSERT_EQ(c.ctx->embedding.size(), all.ctx->embedding.size());
            for (size_t e = 0; e < c.ctx->embedding.size(); ++e) {
                ASSERT_NEAR(c.ctx->embedding[e], all.ctx->embedding[e], 1e-5) << "f16_kv " << f16_kv;
            }
        }
    }
}

TEST(DecodeContext, TimingsAndSystemInfo) {
    auto h = tiny("llama");
    ASSERT_NE(h->model, nullptr);
    context_holder c;
    c.ctx = make_context(h->model, context_params());
    ASSERT_NE(c.ctx, nullptr);
    llama_timings t = llama_get_timings(c.ctx);
    // Nothing has been decoded yet, but both reported counts are 1: the report raises a zero count
    // to 1, while the context's own counter can be 0, as the check after the reset shows.
    EXPECT_EQ(t.n_eval, 1);
    EXPECT_EQ(t.n_p_eval, 1);
    int32_t tok = 5;
    ASSERT_EQ(llama_decode(c.ctx, llama_batch_get_one(&tok, 1, 0, 0)), 0);
    EXPECT_TRUE(c.ctx->has_decoded_once);
    // Saved because a reset clears the evaluation counters but must leave the load time alone.
    const int64_t load = c.ctx->t_load_us;
    llama_reset_timings(c.ctx);
    EXPECT_EQ(c.ctx->n_eval, 0);
    EXPECT_EQ(c.ctx->t_load_us, load);
    {
        rt_test::log_capture cap;
        llama_print_timings(c.ctx);
        EXPECT_TRUE(cap.has("llama_print_timings:        eval time ="));
        // The counter was just reset to 0, so the printed 1 comes from the same minimum as in
        // llama_get_timings.
        EXPECT_TRUE(cap.has("/     1 runs"));
    }

    const std::string first = llama_print_system_info();
    const std::string second = llama_print_system_info();
    // Calling twice shows that the text is built anew each time and does not grow by appending to
    // the previous result.
    EXPECT_EQ(first, second);
    // rfind with start position 0 can only match at the beginning, which makes this a prefix test.
    EXPECT_EQ(first.rfind("AVX = ", 0), 0u);
    EXPECT_EQ(first.substr(first.size() - 3), " | ");
    EXPECT_NE(first.find("VSX = 0 | "), std::string::npos);
}

// A batch of input embeddings (the token embedding rows) gives the logits of the tokens.
TEST(DecodeContext, EmbeddingBatchMatchesTokenBatch) {
    for (const char *arch : {"llama", "persimmon"}) {
        auto h = tiny(arch);
        ASSERT_NE(h->model, nullptr) << arch;
        reference::model ref;
        // The embedding rows are read from the model file by the reference loader, so the input
        // does not depend on the runtime under test.
        ASSERT_TRUE(reference::load(h->path, ref)) << arch;
        const std::vector<int32_t> toks = {1, 40, 7, 99};
        const int n_embd = llama_n_embd(h->model);
        const reference::tensor &emb = ref.get("token_embd.weight");
        std::vector<float> rows;
        // Row t spans the floats from t * n_embd up to (t + 1) * n_embd. Token 40, for example,
        // starts at 40 * n_embd, and the four tokens together give 4 * n_embd values in batch
        // order.
        for (int32_t t : toks) rows.insert(rows.end(), emb.data.begin() + t * n_embd, emb.data.begin() + (t + 1) * n_embd);

        llama_context_params p = context_params();
        // Needed on both contexts, since the final embeddings are compared below as well as the
        // logits.
        p.embedding = true;
        context_holder by_token, by_embd;
        by_token.ctx = make_context(h->model, p);
        by_embd.ctx = make_context(h->model, p);
        ASSERT_NE(by_token.ctx, nullptr);
        ASSERT_NE(by_embd.ctx, nullptr);
        std::vector<int32_t> t = toks;
        ASSERT_EQ(llama_decode(by_token.ctx, llama_batch_get_one(t.data(), 4, 0, 0)), 0);
        ASSERT_EQ(llama_eval_embd(by_embd.ctx, rows.data(), 4, 0), 0);
        ASSERT_EQ(by_token.ctx->logits.size(), by_embd.ctx->logits.size());
        for (size_t i = 0; i < by_token.ctx->logits.size(); ++i) {
            ASSERT_NEAR(by_token.ctx->logits[i], by_embd.ctx->logits[i], 1e-4) << arch << " " << i;
        }
        const float *e = llama_get_embeddings(by_embd.ctx);
        ASSERT_NE(e, nullptr);
        for (int i = 0; i < n_embd; ++i) {
            ASSERT_TRUE(std::isfinite(e[i]));
            ASSERT_NEAR(e[i], llama_get_embeddings(by_token.ctx)[i], 1e-4);
        }
    }
}

// Every builder stays within the node and header room that context creation checks.
TEST(DecodeContext, GraphsStayWithinTheirBounds) {
    for (const char *arch : {"llama", "baichuan", "refact", "falcon", "starcoder", "bloom", "mpt", "persimmon",
                             "stablelm"}) {
        auto h = tiny(arch);
        ASSERT_NE(h->model, nullptr) << arch;
        context_holder c;
        c.ctx = make_context(h->model, context_params());
        ASSERT_NE(c.ctx, nullptr) << arch;
        std::vector<int32_t> toks(64, 3);
        llama_batch batch = llama_batch_get_one(toks.data(), 64, 0, 0);
        llm_graph_inputs inputs;
        c.ctx->measuring = true; // the worst case, K shift included
        // Builds the graph without computing it; only its size and its last nodes are examined.
        // The measuring flag is put back before the context is used or freed.
        ggml_cgraph *gf = llama_build_graph(*c.ctx, batch, inputs);
        c.ctx->measuring = false;
        const int64_t n_layer = h->model->hparams.n_layer;
        // The room grows with the layer count plus a fixed 32 for nodes outside the layers. If a
        // two-layer model were allowed 100 per layer, the bound would be 232 and the graph would
        // need between 116 and 232 nodes. The lower check keeps the per-layer figure from becoming
        // uselessly generous.
        const int64_t bound = n_layer * llama_graph_tensors_per_layer(h->model->arch) + 32;
        EXPECT_LE(ggml_graph_n_nodes(gf), bound) << arch;
        EXPECT_GE(ggml_graph_n_nodes(gf), bound / 2) << arch << ": the bound is far from the graph";
        // Negative indices count from the end, so the last node must be the logits and the one
        // before it the normalised output. Adding a node after either one breaks this order.
        EXPECT_STREQ(ggml_get_name(ggml_graph_node(gf, -1)), "result_output");
        EXPECT_STREQ(ggml_get_name(ggml_graph_node(gf, -2)), "result_norm");
    }
}

// --- offload decisions

struct decision {
    // Owns a copy of the name, as the hook receives only a char pointer and the list is read after
    // the context is gone.
    std::string name;
    // Layer index, or -1 for tensors that belong to no layer, such as result_norm.
    int il;
    bool gpu;
};

// The hook body: user is the vector given to llm_set_offload_hook, and decisions are appended in
// the order the graph is built.
void record(const ggml_tensor *, const char *name, int il, llm_offload_func_e, bool gpu, void *user) {
    static_cast<std::vector<decision> *>(user)->push_back({name, il, gpu});
}

// One expected placement. Rows are matched to recorded decisions by name and layer together.
struct offload_row {
    int extra;       // n_gpu_layers = n_layer + extra
    const char *name;
    int il;
    bool gpu;
};

// Sets the layer count on the loaded model, opens a context, records the decisions of one
// three-token decode and puts the count back to 0. The hook goes in only after the context exists,
// so decisions made during creation are not recorded.
std::vector<decision> decisions_for(llama_model *model, int n_gpu_layers, bool embedding) {
    std::vector<decision> seen;
    model->n_gpu_layers = n_gpu_layers;
    llama_context_params p = context_params();
    p.embedding = embedding;
    context_holder c;
    c.ctx = make_context(model, p);
    // ASSERT macros return void and do not compile in a function that returns a vector, so a null
    // context is reported here and handled by the separate check below.
    EXPECT_NE(c.ctx, nullptr);
    if (!c.ctx) return seen;
    llm_set_offload_hook(record, &seen);
    std::vector<int32_t> toks = {1, 2, 3};
    EXPECT_EQ(llama_decode(c.ctx, llama_batch_get_one(toks.data(), 3, 0, 0)), 0);
    // The hook holds a pointer to the local list and must be removed before the function returns.
    llm_set_offload_hook(nullptr, nullptr);
    model->n_gpu_layers = 0;
    return seen;
}

// The rows describe steps in n_gpu_layers for a two-layer model. Layers go over from the last one
// back: at 1 only layer 1 moves, at 2 both do, along with the output norm. At 3 inp_norm follows,
// at 4 the value side (Vcur, kq_soft_max, kqv_out), and at 5 the key side (Kcur, Qcur, kq,
// KQ_mask, wqkv). result_output stays on the host throughout.
TEST(DecodeOffload, DecisionMatrixByLayerCount) {
    auto h = tiny("bloom");
    ASSERT_NE(h->model, nullptr);
    // Must equal the fixture's layer count, since the whole table is written relative to it.
    const int L = 2;
    // n_gpu_layers = L + extra; -2 and -1 are 0 and 1 layers
    const offload_row rows[] = {
        {-2, "attn_norm", 0, false}, {-2, "l_out", 1, false},       {-2, "result_norm", -1, false},
        {-2, "Vcur", 0, false},      {-2, "wqkv", 1, false},        {-1, "attn_norm", 0, false},
        {-1, "attn_norm", 1, true},  {-1, "ffn_out", 1, true},      {-1, "norm", -1, false},
        {-1, "result_norm", -1, false}, {-1, "kqv_out", 1, false},  {-1, "inp_norm", -1, false},
        {0, "attn_norm", 0, true},   {0, "norm", -1, true},         {0, "result_norm", -1, true},
        {0, "inp_norm", -1, false},  {0, "kqv_out", 0, false},      {0, "Kcur", 0, false},
        {0, "result_output", -1, false}, {1, "inp_norm", -1, true}, {1, "Vcur", 1, false},
        {1, "KQ_mask", -1, false},   {2, "Vcur", 1, true},          {2, "kq_soft_max", 0, true},
        {2, "kqv_out", 0, true},     {2, "Kcur", 0, false},         {2, "bqkv", 1, false},
        {2, "KQ_mask", -1, false},   {3, "Kcur", 0, true},          {3, "Qcur", 1, true},
        {3, "KQ_mask", -1, true},    {3, "wqkv", 0, true},          {3, "kq", 1, true},
        {3, "result_output", -1, false},
    };
    // Covers the extra values used in the table. A row with a value outside -2 to 3 would be
    // skipped without any failure, so widen this range when adding one.
    for (int extra = -2; extra <= 3; ++extra) {
        const std::vector<decision> seen = decisions_for(h->model, L + extra, false);
        for (const decision &d : seen) {
            EXPECT_STRNE(d.name.c_str(), "inp_tokens");
            EXPECT_STRNE(d.name.c_str(), "inp_embd");
        }
        for (const offload_row &r : rows) {
            if (r.extra != extra) continue;
            bool found = false;
            for (const decision &d : seen) {
                // The search does not stop at the first hit: if a name is decided more than once
                // for a layer, each decision has to agree with the row.
                if (d.name == r.name && d.il == r.il) {
                    found = true;
                    EXPECT_EQ(d.gpu, r.gpu) << r.name << "-" << r.il << " at n_gpu_layers " << L + extra;
                }
            }
            // result_output may go unreported to the hook; if it is reported, the comparison above
            // still requires the host.
            if (strcmp(r.name, "result_output") != 0) {
                EXPECT_TRUE(found) << r.name << "-" << r.il << " was not decided at n_gpu_layers " << L + extra;
            }
        }
    }
}

TEST(DecodeOffload, KeptEmbeddingStaysOnTheHostAndKShiftFollowsTheKSide) {
    auto h = tiny("llama");
    ASSERT_NE(h->model, nullptr);
    // 5 is n_layer + 3, the count at which the matrix above has the key side offloaded too. With
    // embeddings requested, result_norm must nevertheless stay on the host, where it would
    // otherwise be offloaded from n_layer on.
    for (const decision &d : decisions_for(h->model, 5, true)) {
        if (d.name == "result_norm") {
            EXPECT_FALSE(d.gpu);
        }
        if (d.name == "inp_pos") {
            EXPECT_TRUE(d.gpu);
        }
    }
    // a shifted cache: the K-shift inputs and rotations follow the K side
    std::vector<decision> seen;
    context_holder c;
    c.ctx = make_context(h->model, context_params());
    ASSERT_NE(c.ctx, nullptr);
    std::vector<int32_t> toks = {1, 2, 3};
    ASSERT_EQ(llama_decode(c.ctx, llama_batch_get_one(toks.data(), 3, 0, 0)), 0);
    // An end of -1 means no upper limit, so positions 0, 1 and 2 become 2, 3 and 4. The next token
    // therefore goes in at position 5.
    llama_kv_cache_seq_shift(c.ctx, 0, 0, -1, 2);
    // Changed after the context was made: placement is decided when the next decode builds its
    // graph. At n_layer + 2 the value side is offloaded and the key side is not, which separates
    // the two groups.
    h->model->n_gpu_layers = 4;
    llm_set_offload_hook(record, &seen);
    int32_t t = 4;
    // The shift above is only recorded as pending; this decode carries it out, so its graph
    // contains the K_shift input.
    ASSERT_EQ(llama_decode(c.ctx, llama_batch_get_one(&t, 1, 5, 0)), 0);
    llm_set_offload_hook(nullptr, nullptr);
    h->model->n_gpu_layers = 0;
    // the rotations themselves are views of the cache and are never offloaded
    int shifted = 0;
    for (const decision &d : seen) {
        if (d.name == "K_shift") {
            EXPECT_FALSE(d.gpu) << "n_layer + 2 keeps the K side on the host";
            shifted++;
        }
        if (d.name == "Vcur") {
            EXPECT_TRUE(d.gpu);
        }
    }
    // Exactly one K_shift decision is expected for the two layers. The count also proves that the
    // loop met the tensor at all, since its inner check would pass silently otherwise.
    EXPECT_EQ(shifted, 1);
}

// --- refusals

TEST(DecodeRefusal, BadBatchesFailCleanlyAndTheContextStaysUsable) {
    auto h = tiny("starcoder", [](fixtures::model_recipe &s) { s.n_ctx_train = 16; });
    ASSERT_NE(h->model, nullptr);
    // The cache has 32 cells but the model was trained on 16 positions, so position 16 would fit
    // the cache and must be refused because of the trained length.
    llama_context_params p = context_params(32);
    p.n_batch = 8;
    context_holder c;
    c.ctx = make_context(h->model, p);
    ASSERT_NE(c.ctx, nullptr);
    const int n_vocab = llama_n_vocab(h->model);

    std::vector<int32_t> nine(9, 3);
    // The nearest invalid ids on both sides: valid tokens run from 0 to n_vocab - 1. The batches
    // in the table point at these variables, which therefore have to outlive it.
    int32_t good = 3, below = -1, above = n_vocab;
    llama_batch neither = llama_batch_get_one(nullptr, 1, 0, 0);
    struct row {
        const char *what;
        llama_batch batch;
        uint32_t n_threads;
        // Invalid input answers -2, while an empty batch has its own code, -1.
        int want;
        const char *message;
    } rows[] = {
        {"more tokens than n_batch", llama_batch_get_one(nine.data(), 9, 0, 0), 2, -2, "exceeds n_batch"},
        {"no threads", llama_batch_get_one(&good, 1, 0, 0), 0, -2, "invalid thread count"},
        {"too many threads", llama_batch_get_one(&good, 1, 0, 0), 100000, -2, "invalid thread count"},
        {"negative token", llama_batch_get_one(&below, 1, 0, 0), 2, -2, "outside the vocabulary"},
        {"token past the vocabulary", llama_batch_get_one(&above, 1, 0, 0), 2, -2, "outside the vocabulary"},
        {"neither tokens nor embeddings", neither, 2, -2, "either tokens or embeddings"},
        {"position past the trained length", llama_batch_get_one(&good, 1, 16, 0), 2, -2, "trained on"},
        {"negative position", llama_batch_get_one(&good, 1, -3, 0), 2, -2, "negative"},
        {"empty batch", llama_batch_get_one(&good, 0, 0, 0), 2, -1, "n_tokens == 0"},
    };
    for (const row &r : rows) {
        // Set for every row, because the thread rows leave 0 or 100000 behind in the context and
        // the rows after them would fail for the wrong reason.
        llama_set_n_threads(c.ctx, r.n_threads, r.n_threads);
        // A new capture per row, so that a message logged for an earlier row cannot satisfy this
        // one.
        rt_test::log_capture cap;
        EXPECT_EQ(llama_decode(c.ctx, r.batch), r.want) << r.what;
        EXPECT_TRUE(cap.has(r.message)) << r.what << ": " << cap.text();
        EXPECT_TRUE(cap.has("failed to decode, ret = ")) << r.what;
    }
    // Restores a valid thread count after the table, then shows that nine refusals left the
    // context working. Position 15 is the last of the 16 trained ones.
    llama_set_n_threads(c.ctx, 2, 2);
    EXPECT_EQ(llama_decode(c.ctx, llama_batch_get_one(&good, 1, 15, 0)), 0) << "the last trained position decodes";
}

TEST(DecodeRefusal, BatchLargerThanTheCacheAnswersOne) {
    auto h = tiny("llama");
    ASSERT_NE(h->model, nullptr);
    llama_context_params p = context_params(16);
    // Above the 20 tokens sent, so the batch limit lets them through and the 16-cell cache is what
    // stops them. The answer is then the positive code 1, distinct from the negative codes for
    // invalid input.
    p.n_batch = 32;
    context_holder c;
    c.ctx = make_context(h->model, p);
    ASSERT_NE(c.ctx, nullptr);
    std::vector<int32_t> toks(20, 3);
    rt_test::log_capture cap;
    EXPECT_EQ(llama_decode(c.ctx, llama_batch_get_one(toks.data(), 20, 0, 0)), 1);
    EXPECT_TRUE(cap.has("n_tokens=20 > n_ctx=16"));
}

TEST(DecodeRefusal, VocabularyOnlyContextCannotDecode) {
    fixtures::model_recipe s = tiny_recipe("llama", GGML_TYPE_F32);
    rt_test::temp_file f("decode_vocab_only");
    ASSERT_TRUE(fixtures::write_model(f.path, s));
    rt_test::load_result r;
    // Loaded directly instead of through tiny, which offers no way to pass load parameters.
    rt_test::load(r, f.path, rt_test::params(true, true));
    ASSERT_NE(r.model, nullptr);
    context_holder c;
    c.ctx = make_context(r.model, context_params());
    // Creating the context succeeds for such a model; the refusal comes only from the decode,
    // which finds no cache to store into.
    ASSERT_NE(c.ctx, nullptr);
    int32_t t = 3;
    rt_test::log_capture cap;
    EXPECT_EQ(llama_decode(c.ctx, llama_batch_get_one(&t, 1, 0, 0)), -2);
    EXPECT_TRUE(cap.has("no key-value cache"));
}

// A recipe change that still gives a loadable model but one without a usable graph. message is a
// fragment looked up in the creation log.
struct refused_model {
    const char *what;
    const char *arch;
    std::function<void(fixtures::model_recipe &)> edit;
    const char *message;
};

// The refusal has to come when the context is created, before any decode tries to build the graph.
// The two rows expecting "does not fit" are about graph size, the others about shapes or layer
// counts a builder does not handle.
TEST(DecodeRefusal, ModelsWhoseGraphsCannotBeBuiltAreRefusedAtContextCreation) {
    const refused_model rows[] = {
        {"baichuan of 30 layers", "baichuan", [](fixtures::model_recipe &s) { s.n_layer = 30; },
         "baichuan graphs exist for"},
        {"persimmon with fewer key-value heads", "persimmon", [](fixtures::model_recipe &s) { s.n_head_kv = 1; },
         "as many key-value heads"},
        {"persimmon with heads of 32", "persimmon", [](fixtures::model_recipe &s) { s.n_embd = 64; },
         "query norm size"},
        {"stablelm rotating 1 of 16", "stablelm", [](fixtures::model_recipe &s) { s.n_rot = 1; }, "cannot rotate"},
        {"stablelm of 40 layers", "stablelm", [](fixtures::model_recipe &s) { s.n_layer = 40; }, "does not fit"},
        {"llama of 171 layers", "llama",
         [](fixtures::model_recipe &s) {
             // Graph room is reckoned per layer, so the layer count is what matters here; the
             // small width and feed-forward size only keep 171 layers of weights cheap to write
             // and load.
             s.n_layer = 171;
             s.n_embd = 32;
             s.n_ff = 32;
         },
         "does not fit"},
    };
    for (const refused_model &r : rows) {
        auto h = tiny(r.arch, r.edit);
        // Recorded as a failure without leaving the test, so the remaining rows still run.
        if (!h->model) {
            ADD_FAILURE() << r.what << ": the fixture did not load";
            continue;
        }
        std::string log;
        llama_context *ctx = make_context(h->model, context_params(), &log);
        EXPECT_EQ(ctx, nullptr) << r.what;
        EXPECT_NE(log.find(r.message), std::string::npos) << r.what << ": " << log;
        // Matters when a refusal did not happen: the context is a plain pointer here and has to be
        // released before its model goes out of scope.
        llama_free(ctx);
    }
}

TEST(DecodeRefusal, CacheThatCannotFitFailsTheContext) {
    auto h = tiny("llama");
    ASSERT_NE(h->model, nullptr);
    std::string log;
    // 0x7FFFFFFF is the largest signed 32-bit value: it passes the range check and fails at the
    // allocation. The next value up, 0x80000000, is turned down earlier as an invalid n_ctx.
    EXPECT_EQ(make_context(h->model, context_params(0x7FFFFFFFu), &log), nullptr);
    EXPECT_NE(log.find("failed to allocate memory for kv cache"), std::string::npos) << log;
    EXPECT_NE(log.find("llama_kv_cache_init() failed for self-attention cache"), std::string::npos);
    EXPECT_EQ(make_context(h->model, context_params(0x80000000u), &log), nullptr);
    // make_context replaced the earlier text, so this searches the log of the second attempt
    // alone.
    EXPECT_NE(log.find("invalid n_ctx"), std::string::npos) << log;
}

} // namespace

namespace {

// Single-token decodes take the kept graph of the step before while it attends to as many
// cells: their logits must be those of a graph built for the step, bit for bit, as the
// stores move from cell to cell, the attended cells cross multiples of 32, cells are
// removed (the next store goes back) and a shift is pending.
TEST(DecodeGraphReuse, KeptGraphGivesTheLogitsOfAFreshBuild) {
    struct reuse_case {
        const char *arch;
        bool f16_kv; // a 16-bit cache keeps the values untransposed, a 32-bit one transposed
    } cases[] = {{"llama", true}, {"llama", false}, {"bloom", true}, {"falcon", false}};
    for (const reuse_case &rc : cases) {
        SCOPED_TRACE(testing::Message() << rc.arch << (rc.f16_kv ? " f16" : " f32") << " cache");
        auto h = tiny(rc.arch);
        ASSERT_NE(h->model, nullptr);
        const size_t n_vocab = (size_t)llama_n_vocab(h->model);
        context_holder kept, fresh;
        // 128 cells are enough for the whole run: even without the removal, 3 prompt tokens and
        // 110 steps would need only 113.
        kept.ctx = make_context(h->model, context_params(128, false, rc.f16_kv));
        fresh.ctx = make_context(h->model, context_params(128, false, rc.f16_kv));
        ASSERT_NE(kept.ctx, nullptr);
        ASSERT_NE(fresh.ctx, nullptr);

        std::vector<int32_t> prompt = {1, 2, 3};
        for (llama_context *ctx : {kept.ctx, fresh.ctx}) {
            ASSERT_EQ(llama_decode(ctx, llama_batch_get_one(prompt.data(), 3, 0, 0)), 0);
        }
        int reused = 0;
        llama_pos pos = 3;
        for (int step = 0; step < 110; ++step) {
            // Steps 0 to 59 used positions 3 to 62. Both contexts get the same removal, and pos
            // goes back with it so that the sequence continues without a gap.
            if (step == 60) {
                // cells from 20 on removed: the next token goes back to cell 20
                for (llama_context *ctx : {kept.ctx, fresh.ctx}) llama_kv_cache_seq_rm(ctx, 0, 20, -1);
                pos = 20;
            }
            // By now positions 0 to 49 are filled. Moving them up by 3 gives 3 to 52, and the next
            // token follows at 53 instead of 50.
            if (step == 90) {
                for (llama_context *ctx : {kept.ctx, fresh.ctx}) llama_kv_cache_seq_shift(ctx, 0, 0, -1, 3);
                pos += 3;
            }
            // Gives ids from 4 to 23, starting 4, 11, 18, 5. As 7 and 20 share no factor, all
            // twenty appear before the sequence repeats.
            int32_t token = 4 + (step * 7) % 20;
            // Only the address is used later: if it is unchanged after the decode, the step ran on
            // the kept graph.
            const llm_decode_graph *before = kept.ctx->decode_graph.get();
            // Dropping the graph forces this context to build one for every step, which makes it
            // the standard for comparison.
            fresh.ctx->decode_graph.reset();
            ASSERT_EQ(llama_decode(kept.ctx, llama_batch_get_one(&token, 1, pos, 0)), 0);
            ASSERT_EQ(llama_decode(fresh.ctx, llama_batch_get_one(&token, 1, pos, 0)), 0);
            ++pos;
            if (kept.ctx->decode_graph.get() == before) ++reused;
            // A single-token decode leaves one row of n_vocab floats. memcmp compares bits, so
            // even 0.0 against -0.0 would count as a difference.
            ASSERT_EQ(memcmp(kept.ctx->logits.data(), fresh.ctx->logits.data(), n_vocab * sizeof(float)), 0)
                << "step " << step;
        }
        // a new graph where the attended cells pass 32, 64 and 96, after the removal, and
        // for and after the shift (and for the first step)
        EXPECT_GE(reused, 100);
    }
}

} // namespace
