/*
 * Turns a model file into weight tensors plus a key and value cache, then evaluates token batches
 * against them. The loader reads the header, plans each tensor with the address of the model field
 * it fills, and hands the plan to the shared loading code. Evaluation needs a completed load; it
 * only builds a graph, layer by layer, and nothing is computed until the final call runs it.
 * Batches are linked through the cache alone, so positions below n_past must have been evaluated
 * before.
 */
#include "runners/v3/gpt_neox.h"

#include <cstdio>

#include "runners/v3/gpt_common.h"

int gpt_neox_model_load(const std::string &fname, gpt_neox_model &model, gpt_vocab &vocab, FileFormat,
                        int gpu_layers) {
    static const char *const func = "gpt_neox_model_load";
    gpt_family::model_file fin;
    if (!gpt_v3::open_for_load(model, fin, func, fname)) return LOAD_FAILED;

    gpt_neox_hparams &hp = model.hparams;
    // Saved before the header words overwrite n_ctx; releasing the previous model kept hparams, so
    // the caller's value is still here. With a preset of 2048 and 4096 in the file the context
    // becomes 2048; with a preset of 0 it becomes 4096.
    const int32_t preset = hp.n_ctx;
    int32_t w[8];
    if (!gpt_v3::read_words(fin, func, fname, w, 8)) return LOAD_FAILED;
    hp.n_vocab = w[0];
    hp.n_ctx = w[1];
    hp.n_embd = w[2];
    hp.n_head = w[3];
    hp.n_layer = w[4];
    hp.n_rot = w[5];
    hp.par_res = w[6];
    hp.ftype = w[7];
    // Printed before rotary_header reduces ftype modulo 1000: a stored 2002 shows qntvr 2 here and
    // leaves ftype 2 afterwards.
    gpt_v3::print_header(func,
                         {{"n_vocab", hp.n_vocab}, {"n_ctx", hp.n_ctx}, {"n_embd", hp.n_embd}, {"n_head", hp.n_head},
                          {"n_layer", hp.n_layer}, {"n_rot", hp.n_rot}, {"par_res", hp.par_res}, {"ftype", hp.ftype},
                          {"qntvr", hp.ftype / 1000}},
                         preset);

    // the caches hold the context the caller asked for
    const ggml_type wtype = gpt_v3::rotary_header(hp, preset, fin, func, fname, false, vocab);
    if (wtype == GGML_TYPE_COUNT) return LOAD_FAILED;

    const int64_t n_embd = hp.n_embd, n_vocab = hp.n_vocab;
    gpt_v3::tensor_plan plan;
    // The embedding is only read by row lookups, hence product = false; embed_out has the same
    // shape but feeds a matrix product.
    plan.matrix("gpt_neox.embed_in.weight", wtype, n_embd, n_vocab, &model.embed_in_weight, false);
    plan.vector("gpt_neox.final_layer_norm.weight", n_embd, &model.final_layer_norm_weight);
    plan.vector("gpt_neox.final_layer_norm.bias", n_embd, &model.final_layer_norm_bias);
    plan.matrix("embed_out.weight", wtype, n_embd, n_vocab, &model.embed_out_weight);
    // Sized before any slot is taken: the plan keeps addresses of fields inside these elements,
    // and a later resize could move them and leave the plan pointing at freed memory.
    model.layers.resize(size_t(hp.n_layer));
    for (int i = 0; i < hp.n_layer; ++i) {
        gpt_neox_layer &l = model.layers[size_t(i)];
        const std::string p = "gpt_neox.layers." + std::to_string(i);
        plan.vector(p + ".input_layernorm.weight", n_embd, &l.input_layernorm_weight);
        plan.vector(p + ".input_layernorm.bias", n_embd, &l.input_layernorm_bias);
        plan.matrix(p + ".attention.query_key_value.weight", wtype, n_embd, 3 * n_embd, &l.query_key_value_weight);
        plan.vector(p + ".attention.query_key_value.bias", 3 * n_embd, &l.query_key_value_bias);
        plan.matrix(p + ".attention.dense.weight", wtype, n_embd, n_embd, &l.dense_weight);
        plan.vector(p + ".attention.dense.bias", n_embd, &l.dense_bias);
        plan.vector(p + ".post_attention_layernorm.weight", n_embd, &l.post_attention_layernorm_weight);
        plan.vector(p + ".post_attention_layernorm.bias", n_embd, &l.post_attention_layernorm_bias);
        plan.matrix(p + ".mlp.dense_h_to_4h.weight", wtype, n_embd, 4 * n_embd, &l.dense_h_to_4h_weight);
        plan.vector(p + ".mlp.dense_h_to_4h.bias", 4 * n_embd, &l.dense_h_to_4h_bias);
        plan.matrix(p + ".mlp.dense_4h_to_h.weight", wtype, 4 * n_embd, n_embd, &l.dense_4h_to_h_weight);
        plan.vector(p + ".mlp.dense_4h_to_h.bias", n_embd, &l.dense_4h_to_h_bias);
        // Comes after the layer's matrices are planned, because offload marks only slots already
        // in the plan. With gpu_layers = 2, layers 0 and 1 are marked; their norms and biases are
        // not.
        plan.offload(i < gpu_layers, {&l.query_key_value_weight, &l.dense_weight, &l.dense_h_to_4h_weight,
                                      &l.dense_4h_to_h_weight});
    }

    gpt_v3::record_rules rules;
    rules.size_retry = true;
    // Widened before multiplying so the product is formed in 64 bits: 16 layers of 4096 positions
    // need 65536 cache positions.
    return gpt_v3::load_tensors(model, fin, func, fname, plan, int64_t(hp.n_layer) * hp.n_ctx, n_embd, rules, gpu_layers,
                                hp.n_layer);
}

// Takes the unnormalised input, since the norm is applied here, and leaves adding the residual to
// the caller.
ggml_tensor *gpt_neox_ff(const gpt_neox_layer &layer, ggml_context *ctx0, ggml_tensor *inp) {
    ggml_tensor *cur = gpt_v3::norm_affine(ctx0, inp, layer.post_attention_layernorm_weight,
                                           layer.post_attention_layernorm_bias);
    cur = ggml_gelu(ctx0, gpt_v3::linear(ctx0, layer.dense_h_to_4h_weight, cur, layer.dense_h_to_4h_bias));
    return gpt_v3::linear(ctx0, layer.dense_4h_to_h_weight, cur, layer.dense_4h_to_h_bias);
}

bool gpt_neox_eval(const gpt_neox_model &model, const int n_threads, const int n_past,
                   const std::vector<int> &embd_inp, std::vector<float> &embd_w, size_t &mem_per_token, bool) {
    static const char *const func = "gpt_neox_eval";
    const gpt_neox_hparams &hp = model.hparams;
    // One state serves every call, whichever model is passed, so graph memory is reused. It is
    // never deleted, so no destructor runs on it at exit.
    static gpt_v3::eval_state &state = *new gpt_v3::eval_state();
    gpt_v3::graph_builder g;
    // Releasing a model keeps hparams, so n_layer alone proves nothing: the context must exist and
    // the layer list must match it.
    const bool loaded = model.ctx && int(model.layers.size()) == hp.n_layer;
    if (!gpt_v3::begin_eval(state, func, loaded, hp.n_layer, hp.n_ctx, hp.n_vocab, embd_inp, n_past, false, g, model.buffers)) {
        return false;
    }
    ggml_context *ctx = g.ctx;
    const int N = g.N, d = hp.n_embd / hp.n_head;
    const size_t es = sizeof(float);

    ggml_tensor *inpL = ggml_get_rows(ctx, model.embed_in_weight, g.tokens);
    for (int il = 0; il < hp.n_layer; ++il) {
        const gpt_neox_layer &l = model.layers[size_t(il)];
        ggml_tensor *cur = gpt_v3::norm_affine(ctx, inpL, l.input_layernorm_weight, l.input_layernorm_bias);
        cur = gpt_v3::linear(ctx, l.query_key_value_weight, cur, l.query_key_value_bias);

        // head h holds its query, key and value one after the other
        auto head_part = [&](int part) {
            // One token's row holds 3 * d floats per head, so nb[1] / n_head steps from head to
            // head and part picks the slice. For n_embd 4096 and 32 heads, d is 128, a row takes
            // 49152 bytes, heads lie 1536 bytes apart, and keys start at byte 512, values at 1024.
            return ggml_view_3d(ctx, cur, d, hp.n_head, N, cur->nb[1] / hp.n_head, cur->nb[1], es * d * part);
        };
        auto rotate = [&](ggml_tensor *x) {
            // Values of a head beyond n_rot pass through unrotated. The zero extrapolation factor
            // leaves YaRN scaling off, so only the frequency base and scale shape the angles.
            return ggml_rope_ext(ctx, x, g.positions, nullptr, hp.n_rot, GGML_ROPE_TYPE_NEOX, 0, hp.rope_freq_base,
                                 hp.rope_freq_scale, 0.0f, 1.0f, 32.0f, 1.0f);
        };
        ggml_tensor *Q = rotate(head_part(0));
        ggml_tensor *K = rotate(head_part(1));
        // The view skips over queries and keys, and a reshape needs contiguous data, so the values
        // are copied first. Q and K need no such copy because the rotation yields new contiguous
        // tensors.
        ggml_tensor *V = ggml_reshape_2d(ctx, ggml_cont(ctx, head_part(2)), hp.n_embd, N);
        const gpt_v3::cache_place at = {hp.n_embd, hp.n_head, hp.n_ctx, il};
        ggml_tensor *attn = gpt_v3::attend(g, model.memory_k, model.memory_v, at, Q,
                                           ggml_reshape_2d(ctx, K, hp.n_embd, N), V, 0.0f);
        attn = gpt_v3::linear(ctx, l.dense_weight, attn, l.dense_bias);

        if (hp.par_res == 0) {
            // Sequential form: the feed-forward block reads the attention output already added to
            // the input, so that sum is also its residual.
            ggml_tensor *inpFF = ggml_add(ctx, attn, inpL);
            inpL = ggml_add(ctx, gpt_neox_ff(l, ctx, inpFF), inpFF);
        } else {
            // Parallel form: both branches start from the same inpL, each through its own norm,
            // and the input is added once.
            inpL = ggml_add(ctx, ggml_add(ctx, gpt_neox_ff(l, ctx, inpL), attn), inpL);
        }
    }

    // Keeps only the last token's column before the norm and the large vocabulary product, so a
    // batch of any length yields a single row of n_vocab logits.
    ggml_tensor *x = gpt_v3::norm_affine(ctx, gpt_v3::output_rows(g, inpL, false), model.final_layer_norm_weight,
                                         model.final_layer_norm_bias);
    ggml_tensor *logits = ggml_mul_mat(ctx, model.embed_out_weight, x);
    return gpt_v3::finish_graph(state, func, g, logits, n_threads, embd_w, mem_per_token);
}
