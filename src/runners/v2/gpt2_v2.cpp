/*
 * Loads a GPT-2 file into tensors of library v2 and evaluates tokens with them. The loader checks
 * the header, lists the expected tensors in a plan that also says which model pointers to fill,
 * and hands the plan to the shared loading code; a callback there fills the output matrix from the
 * token embeddings when the file has none. Evaluation builds one graph per call over key and value
 * caches that persist in the model, so earlier positions must have been evaluated before later
 * ones.
 */
#include "runners/v2/gpt2_v2.h"

#include <cstdio>
#include <cstring>

#include "runners/v2/gpt_v2_common.h"

namespace {

// The loader and the evaluation use the same limit, so a model accepted by one is not refused by
// the other for its layer count.
constexpr int32_t max_layers = gpt_v2::gpt2_max_layers;

// The arena of the model's tensors, estimated term by term (element count times the bytes of a value; the
// caches at the positions they hold).
uint64_t arena_estimate(const gpt2_v2_hparams &hp, int32_t kv_n_ctx, ggml_v2_type wtype) {
    using gpt_v2::add_term;
    // Two context lengths are in play: the position embeddings take all C rows of the file, while
    // the caches take the KC positions actually asked for.
    const double E = hp.n_embd, L = hp.n_layer, V = hp.n_vocab, C = hp.n_ctx, KC = kv_n_ctx;
    const ggml_v2_type f32 = GGML_V2_TYPE_F32;
    uint64_t total = 0;
    add_term(total, E, f32);                                 // ln_f_g
    add_term(total, E, f32);                                 // ln_f_b
    add_term(total, V * E, wtype);                           // wte
    add_term(total, C * E, f32);                             // wpe
    // Counted even for files without an output matrix, because the tensor is created in any case
    // and then holds a copy of the token embeddings.
    add_term(total, V * E, wtype);                           // lm_head
    for (int i = 0; i < 4; ++i) add_term(total, L * E, f32); // ln_1_g, ln_1_b, ln_2_g, ln_2_b
    // Query, key and value projections share one matrix, hence the factor 3.
    add_term(total, L * 3 * E * E, wtype);                   // attn_c_attn_w
    add_term(total, L * 3 * E, f32);                         // attn_c_attn_b
    add_term(total, L * E * E, wtype);                       // attn_c_proj_w
    add_term(total, L * E, f32);                             // attn_c_proj_b
    add_term(total, L * 4 * E * E, wtype);                   // mlp_c_fc_w
    add_term(total, L * 4 * E, f32);                         // mlp_c_fc_b
    add_term(total, L * 4 * E * E, wtype);                   // mlp_c_proj_w
    add_term(total, L * E, f32);                             // mlp_c_proj_b
    add_term(total, KC * L * E, f32, 1.5);                   // memory_k
    add_term(total, KC * L * E, f32, 1.5);                   // memory_v
    // Adds room for the tensor objects, twelve per layer: with 12 layers 150 * 512 = 76800 bytes.
    return total + uint64_t(6 + 12 * hp.n_layer) * 512;
}

} // namespace

int gpt2_v2_model_load(const std::string &fname, gpt2_v2_model &model, gpt_vocab &vocab, FileFormat, int) {
    static const char *const func = "gpt2_v2_model_load";
    gpt_family::model_file fin;
    int32_t preset_n_ctx = 0;
    // The requested context length is taken out here, before read_header overwrites hp.n_ctx with
    // the file's.
    if (!gpt_v2::open_for_load(model, fin, func, fname, false, preset_n_ctx)) return LOAD_FAILED;

    gpt2_v2_hparams &hp = model.hparams;
    if (!gpt_v2::read_header(fin, func, fname,
                             {{"n_vocab", &hp.n_vocab},
                              {"n_ctx", &hp.n_ctx},
                              {"n_embd", &hp.n_embd},
                              {"n_head", &hp.n_head},
                              {"n_layer", &hp.n_layer}},
                             hp.ftype)) {
        return LOAD_FAILED;
    }
    // Must come before the layer count sizes the vector below and before the sizes enter the arena
    // estimate.
    if (!gpt_v2::check_sizes(func, fname, hp.n_vocab, hp.n_ctx, hp.n_embd, hp.n_head, hp.n_layer, nullptr,
                             max_layers)) {
        return LOAD_FAILED;
    }
    // the caches hold the context asked for, at most the learned positions
    const int32_t kv_n_ctx = gpt_v2::cache_context(preset_n_ctx, hp.n_ctx);

    if (!gpt_family::read_vocab(fin, func, fname, hp.n_vocab, true, vocab)) return LOAD_FAILED;

    const ggml_v2_type wtype = gpt_v2::file_weight_type(func, fname, hp.ftype);
    // GGML_V2_TYPE_COUNT stands for a weight type that cannot be used, so it must not reach the
    // plan.
    if (wtype == GGML_V2_TYPE_COUNT) return LOAD_FAILED;

    const int n_embd = hp.n_embd, n_layer = hp.n_layer;
    // The plan keeps addresses of pointers inside these elements, so the vector has to reach its
    // final size first; resizing it later would leave the plan pointing at freed memory.
    model.layers.resize(size_t(n_layer));
    gpt_v2::tensor_plan plan;
    plan.vector("model/ln_f/g", n_embd, &model.ln_f_g);
    plan.vector("model/ln_f/b", n_embd, &model.ln_f_b);
    plan.matrix("model/wte", wtype, n_embd, hp.n_vocab, &model.wte);
    // Has the file's full n_ctx rows even when the caches are shorter, since the record in the
    // file has that shape.
    plan.matrix("model/wpe", GGML_V2_TYPE_F32, n_embd, hp.n_ctx, &model.wpe);
    // a file without an output matrix of its own uses its token embeddings
    plan.matrix("model/lm_head", wtype, n_embd, hp.n_vocab, &model.lm_head, true);
    for (int i = 0; i < n_layer; ++i) {
        gpt2_layer_v2 &layer = model.layers[size_t(i)];
        const std::string p = "model/h" + std::to_string(i);
        const int64_t E = n_embd;
        plan.vector(p + "/ln_1/g", E, &layer.ln_1_g);
        plan.vector(p + "/ln_1/b", E, &layer.ln_1_b);
        plan.vector(p + "/ln_2/g", E, &layer.ln_2_g);
        plan.vector(p + "/ln_2/b", E, &layer.ln_2_b);
        // With n_embd 768 this is 768 by 2304: one multiplication yields the query, key and value
        // of a token side by side.
        plan.matrix(p + "/attn/c_attn/w", wtype, E, 3 * E, &layer.attn_c_attn_w);
        plan.vector(p + "/attn/c_attn/b", 3 * E, &layer.attn_c_attn_b);
        plan.matrix(p + "/attn/c_proj/w", wtype, E, E, &layer.attn_c_proj_w);
        plan.vector(p + "/attn/c_proj/b", E, &layer.attn_c_proj_b);
        plan.matrix(p + "/mlp/c_fc/w", wtype, E, 4 * E, &layer.mlp_c_fc_w);
        plan.vector(p + "/mlp/c_fc/b", 4 * E, &layer.mlp_c_fc_b);
        // The row length is 4 * E here, the reverse of c_fc, because it brings the widened values
        // back to n_embd.
        plan.matrix(p + "/mlp/c_proj/w", wtype, 4 * E, E, &layer.mlp_c_proj_w);
        plan.vector(p + "/mlp/c_proj/b", E, &layer.mlp_c_proj_b);
    }

    printf("%s: ggml tensor size = %d bytes\n", func, int(sizeof(ggml_v2_tensor)));
    // Cache positions over all layers: 12 layers of 1024 give 12288, and times an n_embd of 768
    // that is 9437184 values per cache.
    const int64_t n_mem = int64_t(n_layer) * kv_n_ctx;
    model.kv_n_ctx = kv_n_ctx;
    gpt_v2::record_rules rules;
    rules.shape = gpt_v2::shape_message::wide;
    rules.progress = false;
    // Lives outside the callback, which is called per tensor and has to remember whether the
    // file's own output matrix has already come.
    bool head_read = false;
    return gpt_v2::load_tensors(
        model, fin, func, fname, plan, uint64_t(n_mem) * uint64_t(n_embd), arena_estimate(hp, kv_n_ctx, wtype), rules,
        [&](size_t bytes) {
            printf("%s: memory size = %8.2f MB, n_mem = %d\n", func, bytes / 1024.0 / 1024.0, int(n_mem));
        },
        [&](const std::string &name) {
            // the token embeddings serve as output matrix until the file's own comes
            if (name == "model/wte" && !head_read) {
                // Both tensors were planned with the same type and shape, so the byte counts
                // agree. If the file's own matrix comes later it overwrites this copy; if it came
                // earlier, head_read prevents the copy from destroying it.
                memcpy(model.lm_head->data, model.wte->data, ggml_v2_nbytes(model.wte));
            } else if (name == "model/lm_head") {
                head_read = true;
            }
        });
}

bool gpt2_v2_eval(const gpt2_v2_model &model, const int n_threads, const int n_past, const std::vector<int> &embd_inp,
                  std::vector<float> &embd_w, size_t &mem_per_token, FileFormat) {
    static const char *const func = "gpt2_v2_eval";
    const gpt2_v2_hparams &hp = model.hparams;
    static gpt_v2::eval_buffer buf(268435456);
    // the caches never hold more positions than there are position embeddings
    const int n_ctx = model.kv_n_ctx <= hp.n_ctx ? model.kv_n_ctx : 0;
    // A cache longer than the position embeddings has turned n_ctx into 0 above, so such a model
    // offers no usable positions instead of reading past the embedding rows.
    const gpt_v2::eval_model m = gpt_v2::model_for_eval(model, n_ctx, nullptr, max_layers, true);
    ggml_v2_cgraph gf;
    ggml_v2_tensor *embd = nullptr;
    ggml_v2_context *ctx0 = gpt_v2::begin_graph(func, buf, m, embd_inp, n_past, n_threads, mem_per_token, gf, embd);
    // Also guards the divisor below: n_head is used only after begin_graph has accepted the model.
    if (!ctx0) return false;
    const int N = int(embd_inp.size());
    const int n_embd = hp.n_embd, n_head = hp.n_head, d = n_embd / n_head;
    const int L = n_past + N;

    ggml_v2_tensor *position = ggml_v2_new_tensor_1d(ctx0, GGML_V2_TYPE_I32, N);
    // Positions are absolute: n_past 5 and three tokens give 5, 6 and 7. They select the position
    // embeddings, which is why no rotation is applied to queries or keys later.
    for (int i = 0; i < N; ++i) static_cast<int32_t *>(position->data)[i] = n_past + i;

    ggml_v2_tensor *x =
        ggml_v2_add(ctx0, ggml_v2_get_rows(ctx0, model.wte, embd), ggml_v2_get_rows(ctx0, model.wpe, position));

    // The element size is taken from the cache, whose type need not be F32; the offsets into qkv
    // use sizeof(float) because a matrix product is F32.
    const size_t es = ggml_v2_element_size(model.memory_k);
    const size_t E = size_t(n_embd), C = size_t(model.kv_n_ctx);
    for (int il = 0; il < hp.n_layer; ++il) {
        const gpt2_layer_v2 &layer = model.layers[size_t(il)];

        ggml_v2_tensor *h = gpt_v2::norm_affine(ctx0, x, layer.ln_1_g, layer.ln_1_b);
        ggml_v2_tensor *qkv = gpt_v2::linear(ctx0, layer.attn_c_attn_w, h, layer.attn_c_attn_b);
        // each token: its n_embd query values, then the keys, then the values
        ggml_v2_tensor *q = ggml_v2_view_2d(ctx0, qkv, n_embd, N, qkv->nb[1], 0);
        ggml_v2_tensor *k = ggml_v2_view_2d(ctx0, qkv, n_embd, N, qkv->nb[1], sizeof(float) * E);
        ggml_v2_tensor *v = ggml_v2_view_2d(ctx0, qkv, n_embd, N, qkv->nb[1], 2 * sizeof(float) * E);

        // the stores come first in the graph, before anything reads the caches
        const size_t at_past = es * E * (size_t(il) * C + size_t(n_past));
        ggml_v2_tensor *kc = ggml_v2_view_1d(ctx0, model.memory_k, int64_t(N) * n_embd, at_past);
        ggml_v2_tensor *vc = ggml_v2_view_1d(ctx0, model.memory_v, int64_t(N) * n_embd, at_past);
        ggml_v2_build_forward_expand(&gf, ggml_v2_cpy(ctx0, k, kc));
        ggml_v2_build_forward_expand(&gf, ggml_v2_cpy(ctx0, v, vc));

        const gpt_v2::cache_place at = {n_embd, n_head, model.kv_n_ctx, n_past, N, il};
        // The view q has gaps between its rows, so it is copied into a contiguous tensor split
        // into heads, then turned to [head size, N, n_head].
        ggml_v2_tensor *Q = ggml_v2_permute(
            ctx0, ggml_v2_cpy(ctx0, q, ggml_v2_new_tensor_3d(ctx0, GGML_V2_TYPE_F32, d, n_head, N)), 0, 2, 1, 3);
        ggml_v2_tensor *probs = gpt_v2::attention_probs(ctx0, gpt_v2::cached_keys(ctx0, model.memory_k, at), Q, at);

        // the values of every position, made contiguous per head: [n_past + N, head size, n_head]
        ggml_v2_tensor *values = ggml_v2_view_1d(ctx0, model.memory_v, int64_t(L) * n_embd, es * E * size_t(il) * C);
        // The permutation brings the positions to the front, so that the product with the
        // probabilities sums over all L positions and leaves one head-sized vector per token and
        // head.
        ggml_v2_tensor *Vt =
            ggml_v2_cpy(ctx0, ggml_v2_permute(ctx0, ggml_v2_reshape_3d(ctx0, values, d, n_head, L), 1, 2, 0, 3),
                        ggml_v2_new_tensor_3d(ctx0, model.memory_v->type, L, d, n_head));
        ggml_v2_tensor *att = gpt_v2::merge_heads(ctx0, ggml_v2_mul_mat(ctx0, Vt, probs), at);
        att = gpt_v2::linear(ctx0, layer.attn_c_proj_w, att, layer.attn_c_proj_b);

        // The attention result joins the stream before the second norm, so the feed-forward part
        // sees it.
        ggml_v2_tensor *t = ggml_v2_add(ctx0, att, x);
        ggml_v2_tensor *f = gpt_v2::norm_affine(ctx0, t, layer.ln_2_g, layer.ln_2_b);
        f = ggml_v2_gelu(ctx0, gpt_v2::linear(ctx0, layer.mlp_c_fc_w, f, layer.mlp_c_fc_b));
        f = gpt_v2::linear(ctx0, layer.mlp_c_proj_w, f, layer.mlp_c_proj_b);
        x = ggml_v2_add(ctx0, f, t);
    }

    // only the last token's logits are returned: only its row goes through the output head
    ggml_v2_tensor *out = gpt_v2::norm_affine(ctx0, gpt_v2::last_token(ctx0, x), model.ln_f_g, model.ln_f_b);
    out = ggml_v2_mul_mat(ctx0, model.lm_head, out);
    // Runs the graph. The output already holds a single row of n_vocab logits, while N is still
    // the number of tokens evaluated.
    return gpt_v2::finish_eval(ctx0, gf, out, hp.n_vocab, N, embd_w, mem_per_token);
}
