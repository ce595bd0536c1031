/*
 * Loads a model file into tensors and a key and value cache, and evaluates batches of tokens on
 * them. The loader takes the sizes from the header, lists the expected tensors with the model
 * fields they fill, and lets the shared code create and read them. Evaluation requires that load;
 * it describes the layers as a graph, which runs only in the closing call. Each batch adds its
 * keys and values to the cache, so later batches depend on positions below n_past being filled
 * already.
 */
#include "runners/v3/gptj.h"

#include <cstdio>

#include "runners/v3/gpt_common.h"

int gptj_model_load(const std::string &fname, gptj_model &model, gpt_vocab &vocab, int gpu_layers) {
    static const char *const func = "gptj_model_load";
    gpt_family::model_file fin;
    // Must precede any use of hparams from the file: it releases the previous model but keeps
    // hparams, which still carry the caller's context and rope settings.
    if (!gpt_v3::open_for_load(model, fin, func, fname)) return LOAD_FAILED;

    gptj_hparams &hp = model.hparams;
    // The file's n_ctx is about to replace this value. rotary_header then picks between them: a
    // preset of 1 or more wins, otherwise the file's value is used, capped at 16384.
    const int32_t preset = hp.n_ctx;
    int32_t w[7];
    if (!gpt_v3::read_words(fin, func, fname, w, 7)) return LOAD_FAILED;
    hp.n_vocab = w[0];
    hp.n_ctx = w[1];
    hp.n_embd = w[2];
    hp.n_head = w[3];
    hp.n_layer = w[4];
    hp.n_rot = w[5];
    hp.ftype = w[6];
    gpt_v3::print_header(func,
                         {{"n_vocab", hp.n_vocab}, {"n_ctx", hp.n_ctx}, {"n_embd", hp.n_embd}, {"n_head", hp.n_head},
                          {"n_layer", hp.n_layer}, {"n_rot", hp.n_rot}, {"ftype", hp.ftype}, {"qntvr", hp.ftype / 1000}},
                         preset);

    // the caches hold the context the caller asked for
    const ggml_type wtype = gpt_v3::rotary_header(hp, preset, fin, func, fname, true, vocab);
    // The reason has been printed by now, and no tensors exist yet, so there is nothing to
    // release.
    if (wtype == GGML_TYPE_COUNT) return LOAD_FAILED;

    const int64_t n_embd = hp.n_embd, n_vocab = hp.n_vocab;
    gpt_v3::tensor_plan plan;
    plan.matrix("transformer.wte.weight", wtype, n_embd, n_vocab, &model.wte_weight, false);
    plan.vector("transformer.ln_f.weight", n_embd, &model.ln_f_weight);
    plan.vector("transformer.ln_f.bias", n_embd, &model.ln_f_bias);
    plan.matrix("lm_head.weight", wtype, n_embd, n_vocab, &model.lm_head_weight);
    plan.vector("lm_head.bias", n_vocab, &model.lm_head_bias);
    // The plan stores pointers into these elements, so the vector must have its final size before
    // the loop and must not be resized until the records are read.
    model.layers.resize(size_t(hp.n_layer));
    for (int i = 0; i < hp.n_layer; ++i) {
        gptj_layer &l = model.layers[size_t(i)];
        const std::string p = "transformer.h." + std::to_string(i);
        plan.vector(p + ".ln_1.weight", n_embd, &l.ln_1_weight);
        plan.vector(p + ".ln_1.bias", n_embd, &l.ln_1_bias);
        plan.matrix(p + ".attn.q_proj.weight", wtype, n_embd, n_embd, &l.attn_q_proj_weight);
        plan.matrix(p + ".attn.k_proj.weight", wtype, n_embd, n_embd, &l.attn_k_proj_weight);
        plan.matrix(p + ".attn.v_proj.weight", wtype, n_embd, n_embd, &l.attn_v_proj_weight);
        plan.matrix(p + ".attn.out_proj.weight", wtype, n_embd, n_embd, &l.attn_out_proj_weight);
        // ne0 is the input width and ne1 the output width: with n_embd 4096 this matrix maps 4096
        // values to 16384, and fc_out maps them back.
        plan.matrix(p + ".mlp.fc_in.weight", wtype, n_embd, 4 * n_embd, &l.mlp_fc_in_weight);
        plan.vector(p + ".mlp.fc_in.bias", 4 * n_embd, &l.mlp_fc_in_bias);
        plan.matrix(p + ".mlp.fc_out.weight", wtype, 4 * n_embd, n_embd, &l.mlp_fc_out_weight);
        plan.vector(p + ".mlp.fc_out.bias", n_embd, &l.mlp_fc_out_bias);
        // Looks up slots planned just above, so it has to stay last in the loop body. A gpu_layers
        // of 0 marks nothing; one above n_layer marks the matrices of every layer.
        plan.offload(i < gpu_layers, {&l.attn_q_proj_weight, &l.attn_k_proj_weight, &l.attn_v_proj_weight,
                                      &l.attn_out_proj_weight, &l.mlp_fc_in_weight, &l.mlp_fc_out_weight});
    }

    gpt_v3::record_rules rules;
    rules.shape = gpt_v3::shape_message::gptj;
    // A swap can show only in matrices that are not square: fc_in planned as 4096 x 16384 and
    // stored as 16384 x 4096 is noticed, while the n_embd x n_embd attention matrices have the
    // same shape either way.
    rules.transposed_retry = true;
    // The cache is counted in positions over all layers: 28 layers of 2048 positions make 57344,
    // each of n_embd values.
    return gpt_v3::load_tensors(model, fin, func, fname, plan, int64_t(hp.n_layer) * hp.n_ctx, n_embd, rules, gpu_layers,
                                hp.n_layer);
}

bool gptj_eval(const gptj_model &model, const int n_threads, const int n_past, const std::vector<int> &embd_inp,
               std::vector<float> &embd_w, size_t &mem_per_token, bool) {
    static const char *const func = "gptj_eval";
    const gptj_hparams &hp = model.hparams;
    // Kept between calls and shared by all models evaluated here; it is intentionally left
    // allocated until the process ends.
    static gpt_v3::eval_state &state = *new gpt_v3::eval_state();
    gpt_v3::graph_builder g;
    // After a failed load hparams may hold the new file's sizes while no tensors exist, so both
    // the context and the layer count are tested.
    const bool loaded = model.ctx && int(model.layers.size()) == hp.n_layer;
    if (!gpt_v3::begin_eval(state, func, loaded, hp.n_layer, hp.n_ctx, hp.n_vocab, embd_inp, n_past, false, g, model.buffers)) {
        return false;
    }
    ggml_context *ctx = g.ctx;
    const int N = g.N, d = hp.n_embd / hp.n_head;

    // rotary positions of adjacent pairs on the first n_rot values of each head
    auto rotate = [&](ggml_tensor *x) {
        // The projections give [n_embd, N]; rotation works per head, so the row is split into
        // heads first. With n_embd 4096, 16 heads and n_rot 64, the first 64 of each head's 256
        // values turn and the other 192 stay as they are.
        return ggml_rope_ext(ctx, ggml_reshape_3d(ctx, x, d, hp.n_head, N), g.positions, nullptr, hp.n_rot,
                             GGML_ROPE_TYPE_NORMAL, 0, hp.rope_freq_base, hp.rope_freq_scale, 0.0f, 1.0f, 32.0f, 1.0f);
    };

    ggml_tensor *inpL = ggml_get_rows(ctx, model.wte_weight, g.tokens);
    for (int il = 0; il < hp.n_layer; ++il) {
        const gptj_layer &l = model.layers[size_t(il)];
        // one normalised input for both branches
        ggml_tensor *cur = gpt_v3::norm_affine(ctx, inpL, l.ln_1_weight, l.ln_1_bias);

        ggml_tensor *Q = rotate(ggml_mul_mat(ctx, l.attn_q_proj_weight, cur));
        ggml_tensor *K = rotate(ggml_mul_mat(ctx, l.attn_k_proj_weight, cur));
        // Values carry no position, so they skip the rotation and already have the [n_embd, N]
        // shape that attend takes.
        ggml_tensor *V = ggml_mul_mat(ctx, l.attn_v_proj_weight, cur);
        const gpt_v3::cache_place at = {hp.n_embd, hp.n_head, hp.n_ctx, il};
        // K goes back to one row per token for the cache, while Q stays split by head. The zero
        // bias matches the false passed for alibi to begin_eval: the mask holds no distances.
        ggml_tensor *attn = gpt_v3::attend(g, model.memory_k, model.memory_v, at, Q,
                                           ggml_reshape_2d(ctx, K, hp.n_embd, N), V, 0.0f);
        attn = ggml_mul_mat(ctx, l.attn_out_proj_weight, attn);

        // Reads cur, not attn: feeding it the attention output would make the layer sequential and
        // give different results from the same weights.
        ggml_tensor *ff = gpt_v3::linear(ctx, l.mlp_fc_in_weight, cur, l.mlp_fc_in_bias);
        ff = gpt_v3::linear(ctx, l.mlp_fc_out_weight, ggml_gelu(ctx, ff), l.mlp_fc_out_bias);

        inpL = ggml_add(ctx, ggml_add(ctx, ff, attn), inpL);
    }

    // Drops all but the last token before the norm and head, so the vocabulary product runs for
    // one column instead of N.
    ggml_tensor *x = gpt_v3::norm_affine(ctx, gpt_v3::output_rows(g, inpL, false), model.ln_f_weight, model.ln_f_bias);
    ggml_tensor *logits = gpt_v3::linear(ctx, model.lm_head_weight, x, model.lm_head_bias);
    return gpt_v3::finish_graph(state, func, g, logits, n_threads, embd_w, mem_per_token);
}
