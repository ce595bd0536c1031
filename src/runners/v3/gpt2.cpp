/*
 * Loads a GPT-2 model from a file and evaluates tokens with it. Loading reads the sizes and
 * vocabulary, lists the expected tensors in a plan with the address of each model field, and lets
 * the shared loader fill them. Evaluation builds a fresh graph per call: token and position
 * embeddings, then attention and feed-forward per layer, then the logits. Both halves share the
 * model's key and value memory, whose context length is fixed during loading, so a load must
 * succeed before the first evaluation.
 */
#include "runners/v3/gpt2.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "runners/v3/gpt_common.h"

// Reads the file strictly in order: header words, vocabulary, then tensors. Any failure returns
// false, possibly with `model` partly filled. The unnamed format argument is ignored.
bool gpt2_model_load(const std::string &fname, gpt2_model &model, gpt_vocab &vocab, FileFormat, int gpu_layers) {
    static const char *const func = "gpt2_model_load";
    gpt_family::model_file fin;
    if (!gpt_v3::open_for_load(model, fin, func, fname, false)) return false;

    gpt2_hparams &hp = model.hparams;
    // Saves the context the caller placed in the hyperparameters before the file's value
    // overwrites it; it is needed again to choose the cache length.
    const int32_t preset = hp.n_ctx;
    int32_t w[6];
    if (!gpt_v3::read_words(fin, func, fname, w, 6)) return false;
    hp.n_vocab = w[0];
    hp.n_ctx = w[1];
    hp.n_embd = w[2];
    hp.n_head = w[3];
    hp.n_layer = w[4];
    hp.ftype = w[5];
    // `ftype` carries two numbers: 2007 means `qntvr` 2 and type 7. This line needs the unreduced
    // value, so the remainder is taken only later.
    gpt_v3::print_header(func,
                         {{"n_vocab", hp.n_vocab}, {"n_ctx", hp.n_ctx}, {"n_embd", hp.n_embd}, {"n_head", hp.n_head},
                          {"n_layer", hp.n_layer}, {"ftype", hp.ftype}, {"qntvr", hp.ftype / 1000}},
                         preset);

    // Must come before the sizes are used for the vocabulary, the layers and the tensor shapes.
    if (const char *fault = gpt_family::size_fault(hp.n_vocab, hp.n_ctx, hp.n_embd, hp.n_head, hp.n_layer)) {
        gpt_family::report_invalid(func, fname, fault);
        return false;
    }
    hp.ftype %= 1000;
    // positions beyond the learned ones have no embedding: the caches hold no more of them
    model.kv_n_ctx = std::min(hp.n_ctx, gpt_v3::requested_context(preset, hp.n_ctx));

    if (!gpt_family::read_vocab(fin, func, fname, hp.n_vocab, true, vocab)) return false;
    // Only markers that the vocabulary really contains are registered as special.
    for (const char *special : {"<|system|>", "<|user|>", "<|assistant|>", "<|end|>"}) {
        if (vocab.token_to_id.count(special)) vocab.add_special_token(special);
    }

    // Checked before `model.layers` is resized, so the layer count is tested against the file
    // first.
    if (!gpt_v3::layers_fit(fin, func, fname, hp.n_layer, hp.n_embd)) return false;
    const ggml_type wtype = gpt_v3::file_weight_type(func, fname, hp.ftype);
    // `GGML_TYPE_COUNT` serves as the failure value here, not as a type.
    if (wtype == GGML_TYPE_COUNT) return false;

    // 64-bit copies, so that products such as 4 * `n_embd` are not computed in 32 bits.
    const int64_t n_embd = hp.n_embd, n_vocab = hp.n_vocab;
    gpt_v3::tensor_plan plan;
    plan.vector("model/ln_f/g", n_embd, &model.ln_f_g);
    plan.vector("model/ln_f/b", n_embd, &model.ln_f_b);
    plan.matrix("model/wte", wtype, n_embd, n_vocab, &model.wte, false);
    plan.matrix("model/wpe", GGML_TYPE_F32, n_embd, hp.n_ctx, &model.wpe, false);
    // Has the same type and shape as `model/wte`, which lets the embedding bytes be copied into it
    // whole if the file lacks this tensor.
    plan.matrix("model/lm_head", wtype, n_embd, n_vocab, &model.lm_head, true, true);
    // Sized before the plan takes addresses inside the layers; resizing again before loading ends
    // would leave those pointers dangling.
    model.layers.resize(size_t(hp.n_layer));
    for (int i = 0; i < hp.n_layer; ++i) {
        gpt2_layer &l = model.layers[size_t(i)];
        const std::string p = "model/h" + std::to_string(i);
        plan.vector(p + "/ln_1/g", n_embd, &l.ln_1_g);
        plan.vector(p + "/ln_1/b", n_embd, &l.ln_1_b);
        plan.vector(p + "/ln_2/g", n_embd, &l.ln_2_g);
        plan.vector(p + "/ln_2/b", n_embd, &l.ln_2_b);
        // One matrix produces queries, keys and values together, hence three times the width: 768
        // becomes 2304.
        plan.matrix(p + "/attn/c_attn/w", wtype, n_embd, 3 * n_embd, &l.attn_c_attn_w);
        plan.vector(p + "/attn/c_attn/b", 3 * n_embd, &l.attn_c_attn_b);
        plan.matrix(p + "/attn/c_proj/w", wtype, n_embd, n_embd, &l.attn_c_proj_w);
        plan.vector(p + "/attn/c_proj/b", n_embd, &l.attn_c_proj_b);
        plan.matrix(p + "/mlp/c_fc/w", wtype, n_embd, 4 * n_embd, &l.mlp_c_fc_w);
        plan.vector(p + "/mlp/c_fc/b", 4 * n_embd, &l.mlp_c_fc_b);
        plan.matrix(p + "/mlp/c_proj/w", wtype, 4 * n_embd, n_embd, &l.mlp_c_proj_w);
        plan.vector(p + "/mlp/c_proj/b", n_embd, &l.mlp_c_proj_b);
        // Marks the four weight matrices of the first `gpu_layers` layers: with 2, those of layers
        // 0 and 1. Biases and norms are not in the list.
        plan.offload(i < gpu_layers, {&l.attn_c_attn_w, &l.attn_c_proj_w, &l.mlp_c_fc_w, &l.mlp_c_proj_w});
    }

    gpt_v3::record_rules rules;
    rules.shape_first = true;
    rules.counted_size = true;
    rules.shape = gpt_v3::shape_message::plain;
    rules.progress = false;
    // Collects the names found in the file, which later shows whether `model/lm_head` was among
    // them.
    std::set<std::string> loaded;
    // The cache is sized as layers times positions, each `n_embd` wide: 12 layers of 1024
    // positions need 12288 rows. The product is taken in 64 bits.
    if (gpt_v3::load_tensors(model, fin, func, fname, plan, int64_t(hp.n_layer) * model.kv_n_ctx, n_embd, rules,
                             gpu_layers, hp.n_layer, &loaded) != LOAD_OK) {
        return false;
    }
    // without an output matrix of its own the model reads out through its embeddings
    if (!loaded.count("model/lm_head")) ggml_backend_tensor_set(model.lm_head, model.wte->data, 0, ggml_nbytes(model.wte));
    return true;
}

// Runs `embd_inp` at the positions after `n_past` and hands the result back through `embd_w`. The
// unnamed last argument is ignored.
bool gpt2_eval(const gpt2_model &model, const int n_threads, const int n_past, const std::vector<int> &embd_inp,
               std::vector<float> &embd_w, size_t &mem_per_token, bool) {
    static const char *const func = "gpt2_eval";
    const gpt2_hparams &hp = model.hparams;
    // One state shared by all calls, whichever model they pass. It is allocated once and never
    // deleted, so no destructor runs at program exit.
    static gpt_v3::eval_state &state = *new gpt_v3::eval_state();
    gpt_v3::graph_builder g;
    const bool loaded = model.ctx && int(model.layers.size()) == hp.n_layer;
    // `g` is filled here; its context, token count and inputs may be used only after this
    // succeeds.
    if (!gpt_v3::begin_eval(state, func, loaded, hp.n_layer, model.kv_n_ctx, hp.n_vocab, embd_inp, n_past, false, g, model.buffers)) {
        return false;
    }
    ggml_context *ctx = g.ctx;
    const int N = g.N, d = hp.n_embd / hp.n_head;
    const size_t es = sizeof(float);

    // Tokens and positions each select rows of their own table, and the sum enters the first
    // layer.
    ggml_tensor *inpL = ggml_add(ctx, ggml_get_rows(ctx, model.wte, g.tokens), ggml_get_rows(ctx, model.wpe, g.positions));
    for (int il = 0; il < hp.n_layer; ++il) {
        const gpt2_layer &l = model.layers[size_t(il)];
        ggml_tensor *cur = gpt_v3::norm_affine(ctx, inpL, l.ln_1_g, l.ln_1_b);
        // queries, keys and values side by side in each row
        cur = gpt_v3::linear(ctx, l.attn_c_attn_w, cur, l.attn_c_attn_b);
        // Offsets count from the start of each row: with `n_embd` 768 the queries begin at byte 0,
        // the keys at 3072 and the values at 6144. Only the queries are split into heads here, 12
        // heads giving 64 values each. Stepping by `cur->nb[1]` skips the other two parts.
        ggml_tensor *Q = ggml_view_3d(ctx, cur, d, hp.n_head, N, es * d, cur->nb[1], 0);
        ggml_tensor *K = ggml_view_2d(ctx, cur, hp.n_embd, N, cur->nb[1], es * hp.n_embd);
        ggml_tensor *V = ggml_view_2d(ctx, cur, hp.n_embd, N, cur->nb[1], 2 * es * hp.n_embd);
        // The layer index tells `attend` which part of the shared caches belongs to this layer.
        const gpt_v3::cache_place at = {hp.n_embd, hp.n_head, model.kv_n_ctx, il};
        ggml_tensor *attn = gpt_v3::attend(g, model.memory_k, model.memory_v, at, Q, K, V, 0.0f);
        attn = gpt_v3::linear(ctx, l.attn_c_proj_w, attn, l.attn_c_proj_b);

        // Adds the input as it was before the norm, so the residual path bypasses it; the
        // feed-forward half does the same with `inpFF`.
        ggml_tensor *inpFF = ggml_add(ctx, attn, inpL);
        ggml_tensor *ff = gpt_v3::norm_affine(ctx, inpFF, l.ln_2_g, l.ln_2_b);
        ff = ggml_gelu(ctx, gpt_v3::linear(ctx, l.mlp_c_fc_w, ff, l.mlp_c_fc_b));
        ff = gpt_v3::linear(ctx, l.mlp_c_proj_w, ff, l.mlp_c_proj_b);
        inpL = ggml_add(ctx, ff, inpFF);
    }

    // The rows are selected before the final norm, so the norm and the output matrix work only on
    // what `output_rows` returns.
    ggml_tensor *x = gpt_v3::norm_affine(ctx, gpt_v3::output_rows(g, inpL, false), model.ln_f_g, model.ln_f_b);
    ggml_tensor *logits = ggml_mul_mat(ctx, model.lm_head, x);
    return gpt_v3::finish_graph(state, func, g, logits, n_threads, embd_w, mem_per_token);
}
