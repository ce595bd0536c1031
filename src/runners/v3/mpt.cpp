/*
 * Loads an MPT model and evaluates runs of tokens on it, with the file handling, cache and graph
 * work left to the helpers in gpt_v3 and gpt_family. Loading reads the hyperparameters in file
 * order, checks them, reads the vocabulary, and then builds a plan that ties each tensor name and
 * shape to a pointer in the model. Evaluation needs a model loaded this way: it builds a graph
 * from those pointers, block by block, and passes it to finish_graph for the logits. The key and
 * value cache in the model carries the context from one call to the next, with n_past telling how
 * much of it is in use.
 */
#include "runners/v3/mpt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "runners/v3/gpt_common.h"

namespace {
// The order must match the size arguments given to size_fault, which is not the order in which the
// file stores them.
const char *const mpt_size_names[5] = {"n_vocab", "max_seq_len", "d_model", "n_heads", "n_layers"};
} // namespace

bool mpt_model_load(const std::string &fname, mpt_model &model, gpt_vocab &vocab, int gpu_layers) {
    static const char *const func = "mpt_model_load";
    gpt_family::model_file fin;
    if (!gpt_v3::open_for_load(model, fin, func, fname)) return false;

    mpt_hparams &hp = model.hparams;
    // Kept from the caller before the field is replaced by the context length actually used.
    const int32_t preset = hp.n_ctx;
    // The order of these reads is the file's layout. The chain stops at the first failed read, so
    // no later field is taken from a wrong position.
    if (!fin.read_i32(hp.d_model) || !fin.read_i32(hp.max_seq_len) || !fin.read_i32(hp.n_heads) ||
        !fin.read_i32(hp.n_layers) || !fin.read_i32(hp.n_vocab) || !fin.read_f32(hp.alibi_bias_max) ||
        !fin.read_f32(hp.clip_qkv) || !fin.read_i32(hp.ftype)) {
        gpt_family::report_truncated(func, fname);
        return false;
    }
    // The outer minimum holds n_ctx at or below max_seq_len whatever requested_context returns.
    hp.n_ctx = std::min(gpt_v3::requested_context(preset, hp.max_seq_len), hp.max_seq_len);
    printf("%s: d_model        = %d\n", func, hp.d_model);
    printf("%s: max_seq_len    = %d\n", func, hp.max_seq_len);
    printf("%s: n_ctx          = %d\n", func, hp.n_ctx);
    printf("%s: n_heads        = %d\n", func, hp.n_heads);
    printf("%s: n_layers       = %d\n", func, hp.n_layers);
    printf("%s: n_vocab        = %d\n", func, hp.n_vocab);
    printf("%s: alibi_bias_max = %f\n", func, hp.alibi_bias_max);
    printf("%s: clip_qkv       = %f\n", func, hp.clip_qkv);
    printf("%s: ftype          = %d\n", func, hp.ftype);
    printf("%s: qntvr          = %d\n", func, hp.ftype / 1000);
    // The thousands are printed above and then dropped: a stored 2007 shows qntvr 2 and leaves
    // ftype 7 for choosing the weight type.
    hp.ftype %= 1000;

    // The sizes are checked before they drive the vocabulary read, the layer allocation and the
    // tensor shapes.
    if (const char *fault = gpt_family::size_fault(hp.n_vocab, hp.max_seq_len, hp.d_model, hp.n_heads, hp.n_layers,
                                                         mpt_size_names)) {
        gpt_family::report_invalid(func, fname, fault);
        return false;
    }
    // The attention bias is defined for a finite maximum of 0 or more; a clamp bound that is
    // no finite number clamps to nothing the file could mean.
    if (!std::isfinite(hp.alibi_bias_max) || hp.alibi_bias_max < 0.0f) {
        gpt_family::report_invalid(func, fname, "alibi_bias_max is not a finite number of 0 or more");
        return false;
    }
    // Zero and negative values pass on purpose of the format: mpt_eval clamps only when the bound
    // is above 0.
    if (!std::isfinite(hp.clip_qkv)) {
        gpt_family::report_invalid(func, fname, "clip_qkv is not a finite number");
        return false;
    }

    if (!gpt_family::read_vocab(fin, func, fname, hp.n_vocab, false, vocab)) return false;

    // Placed before model.layers is resized, so a refused layer count never reaches that
    // allocation.
    if (!gpt_v3::layers_fit(fin, func, fname, hp.n_layers, hp.d_model)) return false;
    const ggml_type wtype = gpt_v3::file_weight_type(func, fname, hp.ftype);
    // GGML_TYPE_COUNT stands for "no usable type" here and ends the load.
    if (wtype == GGML_TYPE_COUNT) return false;

    // Widened to 64 bits so that products such as 4 * n_embd are not computed in 32 bits.
    const int64_t n_embd = hp.d_model, n_vocab = hp.n_vocab;
    gpt_v3::tensor_plan plan;
    // read by rows for the input and multiplied for the output: kept in plain memory
    plan.matrix("transformer.wte.weight", wtype, n_embd, n_vocab, &model.wte_weight, false);
    plan.vector("transformer.norm_f.weight", n_embd, &model.norm_f_weight);
    // The plan stores addresses of members of these layers, so the vector must have its final size
    // before the loop; a later resize could move the layers and leave the plan with dangling
    // pointers.
    model.layers.resize(size_t(hp.n_layers));
    for (int i = 0; i < hp.n_layers; ++i) {
        mpt_layer &l = model.layers[size_t(i)];
        const std::string p = "transformer.blocks." + std::to_string(i);
        plan.vector(p + ".norm_1.weight", n_embd, &l.norm_1_weight);
        // One matrix yields query, key and value together: with d_model 4096 each output row has
        // 12288 values, which mpt_eval splits into three.
        plan.matrix(p + ".attn.Wqkv.weight", wtype, n_embd, 3 * n_embd, &l.attn_wqkv_weight);
        plan.matrix(p + ".attn.out_proj.weight", wtype, n_embd, n_embd, &l.attn_out_proj_weight);
        plan.vector(p + ".norm_2.weight", n_embd, &l.norm_2_weight);
        plan.matrix(p + ".ffn.up_proj.weight", wtype, n_embd, 4 * n_embd, &l.ffn_up_proj_weight);
        plan.matrix(p + ".ffn.down_proj.weight", wtype, 4 * n_embd, n_embd, &l.ffn_down_proj_weight);
        // Blocks below gpu_layers are marked, counted from the first one. Only the four matrices
        // are listed; the two norm vectors are not.
        plan.offload(i < gpu_layers, {&l.ffn_up_proj_weight, &l.ffn_down_proj_weight, &l.attn_wqkv_weight,
                                      &l.attn_out_proj_weight});
    }

    // The cache has one position per layer and context slot, multiplied in 64 bits: 32 layers with
    // n_ctx 2048 make 65536 positions of n_embd values.
    return gpt_v3::load_tensors(model, fin, func, fname, plan, int64_t(hp.n_layers) * hp.n_ctx, n_embd,
                                gpt_v3::record_rules(), gpu_layers, hp.n_layers) == LOAD_OK;
}

bool mpt_eval(const mpt_model &model, const int n_threads, const int n_past, const std::vector<int> &embd_inp,
              std::vector<float> &embd_w, bool logits_all, size_t &mem_per_token, bool) {
    static const char *const func = "mpt_eval";
    const mpt_hparams &hp = model.hparams;
    // Created on the first call and shared by all later ones, whichever model they use. It is
    // never deleted, so no destructor runs for it at program exit.
    static gpt_v3::eval_state &state = *new gpt_v3::eval_state();
    gpt_v3::graph_builder g;
    // The layer count is compared too, because the loop below indexes model.layers up to
    // hp.n_layers.
    const bool loaded = model.ctx && int(model.layers.size()) == hp.n_layers;
    if (!gpt_v3::begin_eval(state, func, loaded, hp.n_layers, hp.n_ctx, hp.n_vocab, embd_inp, n_past, true, g, model.buffers)) {
        return false;
    }
    ggml_context *ctx = g.ctx;
    // d is the width of one head: d_model 4096 with 32 heads gives 128.
    const int N = g.N, d = hp.d_model / hp.n_heads;
    const size_t es = sizeof(float);

    ggml_tensor *inpL = ggml_get_rows(ctx, model.wte_weight, g.tokens);
    for (int il = 0; il < hp.n_layers; ++il) {
        const mpt_layer &l = model.layers[size_t(il)];
        ggml_tensor *cur = gpt_v3::norm_affine(ctx, inpL, l.norm_1_weight, nullptr);
        cur = ggml_mul_mat(ctx, l.attn_wqkv_weight, cur);
        // The clamp comes before the split, so one operation bounds queries, keys and values
        // alike.
        if (hp.clip_qkv > 0.0f) cur = ggml_clamp(ctx, cur, -hp.clip_qkv, hp.clip_qkv);
        // queries, keys and values side by side in each row
        ggml_tensor *Q = ggml_view_3d(ctx, cur, d, hp.n_heads, N, es * d, cur->nb[1], 0);
        // The offsets select thirds of a row: with d_model 4, floats 0 to 3 are Q, 4 to 7 K and 8
        // to 11 V. The stride stays the full row, cur->nb[1], so these are views without a copy.
        ggml_tensor *K = ggml_view_2d(ctx, cur, hp.d_model, N, cur->nb[1], es * hp.d_model);
        ggml_tensor *V = ggml_view_2d(ctx, cur, hp.d_model, N, cur->nb[1], 2 * es * hp.d_model);
        const gpt_v3::cache_place at = {hp.d_model, hp.n_heads, hp.n_ctx, il};
        ggml_tensor *attn = gpt_v3::attend(g, model.memory_k, model.memory_v, at, Q, K, V, hp.alibi_bias_max);
        // The residual sum is formed before the second norm, so the feed-forward part sees the
        // attention result of its own block.
        inpL = ggml_add(ctx, inpL, ggml_mul_mat(ctx, l.attn_out_proj_weight, attn));

        ggml_tensor *ff = gpt_v3::norm_affine(ctx, inpL, l.norm_2_weight, nullptr);
        ff = ggml_gelu(ctx, ggml_mul_mat(ctx, l.ffn_up_proj_weight, ff));
        inpL = ggml_add(ctx, inpL, ggml_mul_mat(ctx, l.ffn_down_proj_weight, ff));
    }

    // Rows are selected before the norm and the output matrix, so a row that output_rows leaves
    // out costs no multiplication over the vocabulary.
    ggml_tensor *x = gpt_v3::norm_affine(ctx, gpt_v3::output_rows(g, inpL, logits_all), model.norm_f_weight, nullptr);
    ggml_tensor *logits = ggml_mul_mat(ctx, model.wte_weight, x);
    return gpt_v3::finish_graph(state, func, g, logits, n_threads, embd_w, mem_per_token);
}
