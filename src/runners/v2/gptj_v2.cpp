/*
 * Loads a GPT-J model file into tensors of library v2 and evaluates batches of tokens with them.
 * Loading checks the header, clamps the context, reads the vocabulary, then lists the expected
 * tensors in a plan whose slots point into the model record; the shared loader creates and fills
 * them. Evaluation builds a graph over those weights and the key and value caches, runs it and
 * returns the last token's logits. A load must have succeeded first, and the caches carry state
 * from one evaluation to the next.
 */
#include "runners/v2/gptj_v2.h"

#include <cstdio>
#include <cstring>

#include "runners/v2/gpt_v2_common.h"

namespace {

// With the library's 4096 nodes this is (4096 - 32) / 44 = 92 layers. Load and evaluation use the
// same limit.
constexpr int32_t max_layers = gpt_v2::gptj_max_layers;

// The arena of the model's tensors, estimated term by term: element count times the bytes of a value.
uint64_t arena_estimate(const gptj_v2_hparams &hp, ggml_v2_type wtype) {
    using gpt_v2::add_term;
    // Doubles keep the products from overflowing: 32 layers of width 4096 give L * 4 * E * E =
    // 2^31, one more than a 32-bit int holds.
    const double E = hp.n_embd, L = hp.n_layer, V = hp.n_vocab, C = hp.n_ctx;
    const ggml_v2_type f32 = GGML_V2_TYPE_F32, f16 = GGML_V2_TYPE_F16;
    uint64_t total = 0;
    add_term(total, E, f32);                                       // ln_f_weight
    add_term(total, E, f32);                                       // ln_f_bias
    add_term(total, V * E, wtype);                                 // wte_weight
    add_term(total, V * E, wtype);                                 // lm_head_weight
    add_term(total, V, f32);                                       // lm_head_bias
    add_term(total, L * E, f32);                                   // ln_1_weight
    add_term(total, L * E, f32);                                   // ln_1_bias
    // Four separate terms, since add_term rounds and truncates each one; a single merged term
    // could give another total.
    for (int i = 0; i < 4; ++i) add_term(total, L * E * E, wtype); // q, k, v and out projections
    add_term(total, L * 4 * E * E, wtype);                         // mlp_fc_in_weight
    add_term(total, L * 4 * E, f32);                               // mlp_fc_in_bias
    add_term(total, L * 4 * E * E, wtype);                         // mlp_fc_out_weight
    add_term(total, L * E, f32);                                   // mlp_fc_out_bias
    // C is the context already clamped by the loader. For C = 2048, L = 28 and E = 4096 each cache
    // takes 448 MiB.
    add_term(total, C * L * E, f16);                               // memory_k
    add_term(total, C * L * E, f16);                               // memory_v
    // The plan has 5 tensors outside the layers and 10 in each, so 28 layers add 285 * 512 =
    // 145920 bytes. create_tensors makes a larger context if the tensors need more.
    return total + uint64_t(5 + 10 * hp.n_layer) * 512;
}

} // namespace

// On entry hparams.n_ctx is the context asked for, on success the one in use, so reusing a record
// caps the next load at its previous length. The last parameter is ignored.
int gptj_v2_model_load(const std::string &fname, gptj_v2_model &model, gpt_vocab &vocab, int) {
    static const char *const func = "gptj_v2_model_load";
    gpt_family::model_file fin;
    int32_t preset_n_ctx = 0;
    if (!gpt_v2::open_for_load(model, fin, func, fname, true, preset_n_ctx)) return LOAD_FAILED;

    gptj_v2_hparams &hp = model.hparams;
    if (!gpt_v2::read_header(fin, func, fname,
                             {{"n_vocab", &hp.n_vocab},
                              {"n_ctx", &hp.n_ctx},
                              {"n_embd", &hp.n_embd},
                              {"n_head", &hp.n_head},
                              {"n_layer", &hp.n_layer},
                              {"n_rot", &hp.n_rot}},
                             hp.ftype)) {
        return LOAD_FAILED;
    }
    // Must precede the layer resize and every size computed below.
    if (!gpt_v2::check_sizes(func, fname, hp.n_vocab, hp.n_ctx, hp.n_embd, hp.n_head, hp.n_layer, &hp.n_rot,
                             max_layers)) {
        return LOAD_FAILED;
    }
    // A file value of 2048 gives 512 when 512 is asked for, and 2048 when the preset is 0. The
    // estimate and the caches below depend on this value.
    hp.n_ctx = gpt_v2::cache_context(preset_n_ctx, hp.n_ctx);

    if (!gpt_family::read_vocab(fin, func, fname, hp.n_vocab, true, vocab)) return LOAD_FAILED;

    const ggml_v2_type wtype = gpt_v2::file_weight_type(func, fname, hp.ftype);
    if (wtype == GGML_V2_TYPE_COUNT) return LOAD_FAILED;

    const int n_embd = hp.n_embd, n_layer = hp.n_layer, n_vocab = hp.n_vocab;
    // The plan keeps addresses of members of these elements, so the vector must not be resized
    // again before the records are read.
    model.layers.resize(size_t(n_layer));
    gpt_v2::tensor_plan plan;
    plan.matrix("transformer.wte.weight", wtype, n_embd, n_vocab, &model.wte_weight);
    plan.vector("transformer.ln_f.weight", n_embd, &model.ln_f_weight);
    plan.vector("transformer.ln_f.bias", n_embd, &model.ln_f_bias);
    plan.matrix("lm_head.weight", wtype, n_embd, n_vocab, &model.lm_head_weight);
    plan.vector("lm_head.bias", n_vocab, &model.lm_head_bias);
    for (int i = 0; i < n_layer; ++i) {
        gptj_layer_v2 &layer = model.layers[size_t(i)];
        const std::string p = "transformer.h." + std::to_string(i);
        plan.vector(p + ".ln_1.weight", n_embd, &layer.ln_1_weight);
        plan.vector(p + ".ln_1.bias", n_embd, &layer.ln_1_bias);
        plan.matrix(p + ".attn.q_proj.weight", wtype, n_embd, n_embd, &layer.attn_q_proj_weight);
        plan.matrix(p + ".attn.k_proj.weight", wtype, n_embd, n_embd, &layer.attn_k_proj_weight);
        plan.matrix(p + ".attn.v_proj.weight", wtype, n_embd, n_embd, &layer.attn_v_proj_weight);
        plan.matrix(p + ".attn.out_proj.weight", wtype, n_embd, n_embd, &layer.attn_out_proj_weight);
        // ne0 is the input width: fc_in widens n_embd to four times that, and fc_out narrows it
        // back.
        plan.matrix(p + ".mlp.fc_in.weight", wtype, n_embd, 4 * int64_t(n_embd), &layer.mlp_fc_in_weight);
        plan.vector(p + ".mlp.fc_in.bias", 4 * int64_t(n_embd), &layer.mlp_fc_in_bias);
        plan.matrix(p + ".mlp.fc_out.weight", wtype, 4 * int64_t(n_embd), n_embd, &layer.mlp_fc_out_weight);
        plan.vector(p + ".mlp.fc_out.bias", n_embd, &layer.mlp_fc_out_bias);
    }

    const int64_t n_mem = int64_t(n_layer) * hp.n_ctx;
    gpt_v2::record_rules rules;
    rules.shape = gpt_v2::shape_message::wide;
    // Only matrices that are not square can reveal swapped dimensions; the attention projections
    // look the same either way.
    rules.transposed_retry = true;
    return gpt_v2::load_tensors(model, fin, func, fname, plan, uint64_t(n_mem) * uint64_t(n_embd),
                                arena_estimate(hp, wtype), rules, [&](size_t bytes) {
                                    printf("%s: memory_size = %8.2f MB, n_mem = %d\n", func, bytes / 1024.0 / 1024.0,
                                           int(n_mem));
                                });
}

// The model is const, yet running the graph writes keys and values into its caches at n_past
// onwards. Earlier positions must already have been evaluated.
bool gptj_v2_eval(const gptj_v2_model &model, const int n_threads, const int n_past, const std::vector<int> &embd_inp,
                  std::vector<float> &embd_w, size_t &mem_per_token) {
    static const char *const func = "gptj_v2_eval";
    const gptj_v2_hparams &hp = model.hparams;
    // Shared by every call in the process, whatever the model, so evaluations must not overlap.
    static gpt_v2::eval_buffer buf(268435456);
    const gpt_v2::eval_model m = gpt_v2::model_for_eval(model, hp.n_ctx, &hp.n_rot, max_layers, false);
    ggml_v2_cgraph gf;
    ggml_v2_tensor *embd = nullptr;
    ggml_v2_context *ctx0 = gpt_v2::begin_graph(func, buf, m, embd_inp, n_past, n_threads, mem_per_token, gf, embd);
    if (!ctx0) return false;
    const int N = int(embd_inp.size());
    // begin_graph has checked that the heads divide the width, so d is exact.
    const int n_embd = hp.n_embd, n_head = hp.n_head, n_rot = hp.n_rot, d = n_embd / n_head;

    ggml_v2_tensor *x = ggml_v2_get_rows(ctx0, model.wte_weight, embd);
    for (int il = 0; il < hp.n_layer; ++il) {
        const gptj_layer_v2 &layer = model.layers[size_t(il)];

        // one normalised input feeds both the attention and the feed-forward block
        ggml_v2_tensor *h = gpt_v2::norm_affine(ctx0, x, layer.ln_1_weight, layer.ln_1_bias);

        // Tokens lie in the third dimension, from which the rotation takes positions: n_past = 10
        // and N = 3 rotate for 10, 11 and 12.
        ggml_v2_tensor *q = ggml_v2_rope_inplace(
            ctx0, ggml_v2_reshape_3d(ctx0, ggml_v2_mul_mat(ctx0, layer.attn_q_proj_weight, h), d, n_head, N), n_past,
            n_rot, 0);
        // Keys are cached after rotation, so later calls reuse them without rotating again.
        ggml_v2_tensor *k = ggml_v2_rope_inplace(
            ctx0, ggml_v2_reshape_3d(ctx0, ggml_v2_mul_mat(ctx0, layer.attn_k_proj_weight, h), d, n_head, N), n_past,
            n_rot, 0);
        ggml_v2_tensor *v = ggml_v2_transpose(ctx0, ggml_v2_mul_mat(ctx0, layer.attn_v_proj_weight, h));

        const gpt_v2::cache_place at = {n_embd, n_head, hp.n_ctx, n_past, N, il};
        ggml_v2_tensor *att = gpt_v2::store_and_attend(ctx0, gf, model.memory_k, model.memory_v, q, k, v, at);
        att = ggml_v2_mul_mat(ctx0, layer.attn_out_proj_weight, att);

        ggml_v2_tensor *ff = gpt_v2::linear(ctx0, layer.mlp_fc_in_weight, h, layer.mlp_fc_in_bias);
        ff = gpt_v2::linear(ctx0, layer.mlp_fc_out_weight, ggml_v2_gelu(ctx0, ff), layer.mlp_fc_out_bias);

        // The residual is the input before normalisation, added once for both blocks.
        x = ggml_v2_add(ctx0, ggml_v2_add(ctx0, ff, att), x);
    }

    // only the last token's logits are returned: only its row goes through the output head
    ggml_v2_tensor *out = gpt_v2::norm_affine(ctx0, gpt_v2::last_token(ctx0, x), model.ln_f_weight, model.ln_f_bias);
    out = gpt_v2::linear(ctx0, model.lm_head_weight, out, model.lm_head_bias);
    // The graph is computed only here. Pass the same mem_per_token to later calls: it is measured
    // while 0, then used to size the buffer.
    return gpt_v2::finish_eval(ctx0, gf, out, hp.n_vocab, N, embd_w, mem_per_token);
}
