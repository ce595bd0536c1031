/*
 * Reads a GPT-NeoX file into a model's tensors and computes the logits that follow a batch of
 * tokens. Loading takes the header, the vocabulary and the tensor records in file order.
 * Evaluation builds a new graph per call: embeddings, attention and feed-forward layer by layer
 * with one of two residual wirings, then the output head. The key and value caches carry state
 * between calls, so a load must succeed first, and later calls pass the number of tokens already
 * evaluated as n_past.
 */
#include "runners/v2/gpt_neox_v2.h"

#include <cstdio>
#include <cstring>

#include "runners/v2/gpt_v2_common.h"

namespace {

constexpr int32_t max_layers = gpt_v2::gpt_neox_max_layers;

// The arena of the model's tensors, estimated term by term (element count times the bytes of a value): the
// attention output bias term at n_embd squared and the caches at four bytes a value make the
// arena larger than the tensors need.
uint64_t arena_estimate(const gpt_neox_v2_hparams &hp, ggml_v2_type wtype) {
    using gpt_v2::add_term;
    // Doubles keep the products from overflowing 32-bit integers: with 44 layers of width 6144, L
    // * 4 * E * E is 6,643,777,536.
    const double E = hp.n_embd, L = hp.n_layer, V = hp.n_vocab, C = hp.n_ctx;
    const ggml_v2_type f32 = GGML_V2_TYPE_F32;
    uint64_t total = 0;
    add_term(total, E, f32);               // final_layer_norm_weight
    add_term(total, E, f32);               // final_layer_norm_bias
    add_term(total, E * V, wtype);         // embed_in_weight
    add_term(total, E * V, wtype);         // embed_out_weight
    add_term(total, L * E, f32);           // input_layernorm_weight
    add_term(total, L * E, f32);           // input_layernorm_bias
    add_term(total, L * 3 * E * E, wtype); // attention_query_key_value_weight
    add_term(total, L * 3 * E, f32);       // attention_query_key_value_bias
    add_term(total, L * E * E, wtype);     // attention_dense_weight
    add_term(total, L * E * E, f32);       // attention_dense_bias
    add_term(total, L * E, f32);           // post_attention_layernorm_weight
    add_term(total, L * E, f32);           // post_attention_layernorm_bias
    add_term(total, L * 4 * E * E, wtype); // mlp_dense_h_to_4h_weight
    add_term(total, L * 4 * E, f32);       // mlp_dense_h_to_4h_bias
    add_term(total, L * 4 * E * E, wtype); // mlp_dense_4h_to_h_weight
    add_term(total, L * E, f32);           // mlp_dense_4h_to_h_bias
    // C is the context after cache_context has cut it, because the estimate is taken after that
    // step.
    add_term(total, C * L * E, f32);       // memory_k
    add_term(total, C * L * E, f32);       // memory_v
    // Adds 512 bytes per object for headers and padding: 16 layers give 262 * 512 = 134,144 bytes.
    // The total need not be exact, since create_tensors raises it to the computed need.
    return total + uint64_t(6 + 16 * hp.n_layer) * 512;
}

} // namespace

int gpt_neox_v2_model_load(const std::string &fname, gpt_neox_v2_model &model, gpt_vocab &vocab,
                           FileFormat file_format) {
    static const char *const func = "gpt_neox_v2_model_load";
    gpt_family::model_file fin;
    int32_t preset_n_ctx = 0;
    // read_header overwrites hp.n_ctx with the file's value, so the context asked for is kept
    // apart in preset_n_ctx until cache_context compares the two.
    if (!gpt_v2::open_for_load(model, fin, func, fname, true, preset_n_ctx)) return LOAD_FAILED;

    // the three formats without a par_res word keep the parallel residuals, but the RedPajama one
    const bool par_res_word =
        file_format != FF_NEOX_V2_EARLY_TYPES && file_format != FF_NEOX_V2 && file_format != FF_NEOX_V2_REDPAJAMA;
    gpt_neox_v2_hparams &hp = model.hparams;
    // Set before the header is read: formats without the word keep this value, the others
    // overwrite it with the word from the file.
    hp.par_res = file_format == FF_NEOX_V2_REDPAJAMA ? 0 : 1;
    if (!gpt_v2::read_header(fin, func, fname,
                             {{"n_vocab", &hp.n_vocab},
                              {"n_ctx", &hp.n_ctx},
                              {"n_embd", &hp.n_embd},
                              {"n_head", &hp.n_head},
                              {"n_layer", &hp.n_layer},
                              {"n_rot", &hp.n_rot},
                              {"par_res", &hp.par_res, par_res_word}},
                             hp.ftype)) {
        return LOAD_FAILED;
    }
    // Must pass before the sizes are used below, where they set the number of layers, the tensor
    // shapes and the cache length.
    if (!gpt_v2::check_sizes(func, fname, hp.n_vocab, hp.n_ctx, hp.n_embd, hp.n_head, hp.n_layer, &hp.n_rot,
                             max_layers)) {
        return LOAD_FAILED;
    }
    // A preset of 2048 with a file value of 4096 gives 2048. Evaluation uses hp.n_ctx as the
    // stride between layers in the caches, so it must not change once the caches are created.
    hp.n_ctx = gpt_v2::cache_context(preset_n_ctx, hp.n_ctx);

    if (!gpt_family::read_vocab(fin, func, fname, hp.n_vocab, false, vocab)) return LOAD_FAILED;

    const ggml_v2_type wtype = gpt_v2::file_weight_type(func, fname, hp.ftype);
    if (wtype == GGML_V2_TYPE_COUNT) return LOAD_FAILED;

    const int n_embd = hp.n_embd, n_layer = hp.n_layer;
    // The plan stores addresses of fields inside these elements, so the vector gets its final
    // length first; a later resize could move the layers and leave the slots dangling.
    model.layers.resize(size_t(n_layer));
    gpt_v2::tensor_plan plan;
    // A matrix is given as row length, then number of rows: here one row of n_embd values per
    // token. The names must match those of the file's records, or the load fails.
    plan.matrix("gpt_neox.embed_in.weight", wtype, n_embd, hp.n_vocab, &model.embed_in_weight);
    plan.vector("gpt_neox.final_layer_norm.weight", n_embd, &model.final_layer_norm_weight);
    plan.vector("gpt_neox.final_layer_norm.bias", n_embd, &model.final_layer_norm_bias);
    plan.matrix("embed_out.weight", wtype, n_embd, hp.n_vocab, &model.embed_out_weight);
    for (int i = 0; i < n_layer; ++i) {
        gpt_neox_layer_v2 &layer = model.layers[size_t(i)];
        const std::string p = "gpt_neox.layers." + std::to_string(i);
        const int64_t E = n_embd;
        plan.vector(p + ".input_layernorm.weight", E, &layer.input_layernorm_weight);
        plan.vector(p + ".input_layernorm.bias", E, &layer.input_layernorm_bias);
        // One matrix yields query, key and value together, hence 3 * E outputs from E inputs; the
        // evaluation cuts them apart again.
        plan.matrix(p + ".attention.query_key_value.weight", wtype, E, 3 * E, &layer.attention_query_key_value_weight);
        plan.vector(p + ".attention.query_key_value.bias", 3 * E, &layer.attention_query_key_value_bias);
        plan.matrix(p + ".attention.dense.weight", wtype, E, E, &layer.attention_dense_weight);
        plan.vector(p + ".attention.dense.bias", E, &layer.attention_dense_bias);
        plan.vector(p + ".post_attention_layernorm.weight", E, &layer.post_attention_layernorm_weight);
        plan.vector(p + ".post_attention_layernorm.bias", E, &layer.post_attention_layernorm_bias);
        plan.matrix(p + ".mlp.dense_h_to_4h.weight", wtype, E, 4 * E, &layer.mlp_dense_h_to_4h_weight);
        plan.vector(p + ".mlp.dense_h_to_4h.bias", 4 * E, &layer.mlp_dense_h_to_4h_bias);
        plan.matrix(p + ".mlp.dense_4h_to_h.weight", wtype, 4 * E, E, &layer.mlp_dense_4h_to_h_weight);
        plan.vector(p + ".mlp.dense_4h_to_h.bias", E, &layer.mlp_dense_4h_to_h_bias);
    }

    // Counted in 64 bits. 16 layers of 2048 positions give 32,768, and at n_embd 4096 each cache
    // then holds 134,217,728 values.
    const int64_t n_mem = int64_t(n_layer) * hp.n_ctx;
    gpt_v2::record_rules rules;
    rules.shape = gpt_v2::shape_message::padded;
    // A record whose byte size does not fit answers LOAD_RETRY instead of LOAD_FAILED, so that the
    // caller can try another format; a wrong element count still fails.
    rules.size_retry = true;
    rules.early_type_codes = file_format == FF_NEOX_V2_EARLY_TYPES;
    return gpt_v2::load_tensors(model, fin, func, fname, plan, uint64_t(n_mem) * uint64_t(n_embd),
                                arena_estimate(hp, wtype), rules, [&](size_t bytes) {
                                    printf("%s: memory_size = %8.2f MB, n_mem = %ld\n", func, bytes / 1024.0 / 1024.0,
                                           long(n_mem));
                                });
}

// Both residual wirings pass an input that is not yet normalised and add the result to their own
// sum; no residual is added here.
ggml_v2_tensor *gpt_neox_ff(const gpt_neox_layer_v2 &layer, ggml_v2_context *ctx, ggml_v2_tensor *input) {
    ggml_v2_tensor *cur =
        gpt_v2::norm_affine(ctx, input, layer.post_attention_layernorm_weight, layer.post_attention_layernorm_bias);
    cur = gpt_v2::linear(ctx, layer.mlp_dense_h_to_4h_weight, cur, layer.mlp_dense_h_to_4h_bias);
    cur = ggml_v2_gelu(ctx, cur);
    return gpt_v2::linear(ctx, layer.mlp_dense_4h_to_h_weight, cur, layer.mlp_dense_4h_to_h_bias);
}

bool gpt_neox_v2_eval(const gpt_neox_v2_model &model, const int n_threads, const int n_past,
                      const std::vector<int> &embd_inp, std::vector<float> &embd_w, size_t &mem_per_token) {
    static const char *const func = "gpt_neox_v2_eval";
    const gpt_neox_v2_hparams &hp = model.hparams;
    // Starts at 296 MiB and is grown by begin_graph when a batch needs more. Being static, it is
    // shared by every call and every model, so evaluations must not overlap.
    static gpt_v2::eval_buffer buf(310378496);
    const gpt_v2::eval_model m = gpt_v2::model_for_eval(model, hp.n_ctx, &hp.n_rot, max_layers, false);
    ggml_v2_cgraph gf;
    ggml_v2_tensor *embd = nullptr;
    ggml_v2_context *ctx0 = gpt_v2::begin_graph(func, buf, m, embd_inp, n_past, n_threads, mem_per_token, gf, embd);
    // begin_graph has already printed the reason; embd_w and mem_per_token are still as the caller
    // passed them.
    if (!ctx0) return false;
    const int N = int(embd_inp.size());
    // The division is exact and n_head is not zero, because begin_graph refuses other models: 4096
    // / 32 gives d = 128.
    const int n_embd = hp.n_embd, n_head = hp.n_head, n_rot = hp.n_rot, d = n_embd / n_head;

    ggml_v2_tensor *x = ggml_v2_get_rows(ctx0, model.embed_in_weight, embd);
    for (int il = 0; il < hp.n_layer; ++il) {
        const gpt_neox_layer_v2 &layer = model.layers[size_t(il)];

        ggml_v2_tensor *h = gpt_v2::norm_affine(ctx0, x, layer.input_layernorm_weight, layer.input_layernorm_bias);
        ggml_v2_tensor *qkv =
            gpt_v2::linear(ctx0, layer.attention_query_key_value_weight, h, layer.attention_query_key_value_bias);

        // each head's query, key and value values lie one after the other
        const size_t head_stride = qkv->nb[1] / size_t(n_head);
        // With d = 128 and 32 heads a token's row holds 12,288 floats, 384 per head: the query
        // starts at float 0, the key at 128, the value at 256. The view skips over the other two
        // parts, so ggml_v2_cont packs it, which the reshape below needs and which keeps the
        // in-place rotation out of qkv.
        auto part = [&](int i) {
            return ggml_v2_cont(ctx0, ggml_v2_view_3d(ctx0, qkv, d, n_head, N, head_stride, qkv->nb[1],
                                                      sizeof(float) * size_t(d) * size_t(i)));
        };
        // Positions count on from n_past, so a token is rotated alike whether it comes in one
        // batch or a later one. Keys enter the cache already rotated and are not rotated again.
        ggml_v2_tensor *q = ggml_v2_rope_inplace(ctx0, part(0), n_past, n_rot, 2);
        ggml_v2_tensor *k = ggml_v2_rope_inplace(ctx0, part(1), n_past, n_rot, 2);
        // Values are not rotated. The heads are joined back to n_embd values a token and
        // transposed to match the value cache, where a line runs over positions.
        ggml_v2_tensor *v = ggml_v2_transpose(ctx0, ggml_v2_reshape_2d(ctx0, part(2), n_embd, N));

        const gpt_v2::cache_place at = {n_embd, n_head, hp.n_ctx, n_past, N, il};
        ggml_v2_tensor *att = gpt_v2::store_and_attend(ctx0, gf, model.memory_k, model.memory_v, q, k, v, at);
        att = gpt_v2::linear(ctx0, layer.attention_dense_weight, att, layer.attention_dense_bias);

        // Parallel gives x + att + ff(x); sequential gives t = x + att, then t + ff(t). The shapes
        // agree either way, so a wrong par_res raises no error and just yields other logits.
        if (hp.par_res != 0) {
            // the feed-forward block reads the block's input
            x = ggml_v2_add(ctx0, ggml_v2_add(ctx0, gpt_neox_ff(layer, ctx0, x), att), x);
        } else {
            // it reads the input plus the attention output
            ggml_v2_tensor *t = ggml_v2_add(ctx0, att, x);
            x = ggml_v2_add(ctx0, gpt_neox_ff(layer, ctx0, t), t);
        }
    }

    // only the last token's logits are returned: only its row goes through the output head
    ggml_v2_tensor *out = gpt_v2::norm_affine(ctx0, gpt_v2::last_token(ctx0, x), model.final_layer_norm_weight,
                                              model.final_layer_norm_bias);
    out = ggml_v2_mul_mat(ctx0, model.embed_out_weight, out);
    // Runs the graph, copies n_vocab logits out and frees ctx0, so no tensor of this graph may be
    // used afterwards.
    return gpt_v2::finish_eval(ctx0, gf, out, hp.n_vocab, N, embd_w, mem_per_token);
}
