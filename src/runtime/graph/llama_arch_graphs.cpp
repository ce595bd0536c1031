// The compute graphs of the nine architectures, composed of the shared blocks.
// llm_build_context is one class in two files: its architecture members live here, its shared
// blocks and the per-batch entry that picks an architecture in llama_graph.cpp, so each calls the other.
#include <cmath>

#include "runtime/model/llama_file.h"
#include "runtime/graph/llama_graph.h"

namespace {
// Node limit handed to ggml_new_graph_custom by the builders below, apart from build_stablelm.
// llama_graph_node_capacity reports the same constant, so the two stay in step.
constexpr int GRAPH_NODES = 8192;
}

// Reports the size of the graph the matching builder allocates. StableLM differs because
// build_stablelm calls ggml_new_graph, which uses the default size. If a builder changes how it
// creates its graph, this answer has to change with it.
int llama_graph_node_capacity(llm_arch arch) {
    return arch == LLM_ARCH_STABLELM ? GGML_DEFAULT_GRAPH_SIZE : GRAPH_NODES;
}

static float kq_scale_of(const llama_hparams &hparams) {
    // One over the square root of the head width. The division is done in integers before the
    // cast, so it relies on n_embd being a multiple of n_head. With n_embd 4096 and n_head 32 the
    // width is 128 and the scale about 0.0884.
    return 1.0f / sqrtf(float(hparams.n_embd / hparams.n_head));
}

// The fused projection qkv [n_embd + 2 n_embd_gqa, n_tokens] split into contiguous Q, K, V.
struct qkv_parts {
    // Each part is two-dimensional, with one row per token and its heads not yet separated. k and
    // v are n_embd_gqa wide, which is less than n_embd when heads share key-value heads.
    ggml_tensor *q, *k, *v;
};

static qkv_parts split_qkv(ggml_context *ctx, ggml_tensor *qkv, int64_t n_embd, int64_t n_embd_gqa, int32_t n_tokens,
                           const llm_build_cb &cb, int il) {
    qkv_parts p;
    // The view keeps the stride of the fused row, so its rows have gaps where K and V lie.
    // ggml_cont packs them, because the ggml_reshape_3d that callers apply next accepts contiguous
    // tensors only.
    p.q = ggml_cont(ctx, ggml_view_2d(ctx, qkv, n_embd, n_tokens, qkv->nb[1], 0));
    cb(p.q, "Qcur", il);
    // Offsets are in bytes and assume 32-bit floats, which is what ggml_mul_mat yields. With
    // n_embd 8 and n_embd_gqa 2 a row holds 12 floats: Q starts at byte 0, K at 32 and V at 40.
    p.k = ggml_cont(ctx, ggml_view_2d(ctx, qkv, n_embd_gqa, n_tokens, qkv->nb[1], sizeof(float) * n_embd));
    cb(p.k, "Kcur", il);
    p.v = ggml_cont(ctx, ggml_view_2d(ctx, qkv, n_embd_gqa, n_tokens, qkv->nb[1], sizeof(float) * (n_embd + n_embd_gqa)));
    cb(p.v, "Vcur", il);
    return p;
}

// Graph inputs shared by the builders.
static ggml_tensor *new_inp_pos(ggml_context *ctx, int32_t n_tokens, const llm_build_cb &cb) {
    // One 32-bit position per token. The tensor is only declared and named here; no values are
    // written while the graph is built.
    ggml_tensor *t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens);
    cb(t, "inp_pos", -1);
    return t;
}

// Fused attention takes its mask in 16 bits.
static ggml_tensor *new_kq_mask(ggml_context *ctx, const llama_kv_cache &kv, int32_t n_kv, int32_t n_tokens,
                                const llm_build_cb &cb) {
    // One row of n_kv cells for each token of the batch. The type follows the cache layout: F32
    // when v_trans is set, F16 otherwise. attend_splits reads its mask rows as ggml_fp16_t, so the
    // F16 choice must hold wherever that operation is used.
    ggml_tensor *t = ggml_new_tensor_3d(ctx, kv.v_trans ? GGML_TYPE_F32 : GGML_TYPE_F16, n_kv, n_tokens, 1);
    cb(t, "KQ_mask", -1);
    return t;
}

static ggml_tensor *input_embedding(llm_build_context &b) {
    ggml_tensor *t = llm_build_input_embedding(b.ctx, b.n_embd, b.n_tokens, b.batch.token, b.model.token_embd, b.cb);
    b.cb(t, "inp_embd", -1);
    return t;
}

// The inputs of a layer stack: the embedded tokens, their positions (when the builder
// reads them) and the attention mask, made in that order.
struct stack_inputs {
    ggml_tensor *embd, *pos, *kq_mask;
};

static stack_inputs new_stack_inputs(llm_build_context &b, bool with_positions) {
    stack_inputs in;
    in.embd = input_embedding(b);
    // Builders that pass false get a null pos and must not hand it to a rotation or a row lookup.
    in.pos = with_positions ? new_inp_pos(b.ctx, b.n_tokens, b.cb) : nullptr;
    in.kq_mask = new_kq_mask(b.ctx, b.kv_self, b.n_kv, b.n_tokens, b.cb);
    return in;
}

// Rotates the cached keys by their cells' shifts when the cache has shifted.
static void shift_cached_keys(llm_build_context &b, ggml_cgraph *gf, llm_rope_kind kind, int64_t n_rot) {
    // Called ahead of the layer loop, so that the shift is set up in gf before the layers attend
    // to the cached keys.
    if (b.do_k_shift) {
        // kind and n_rot must match the rotation the layers apply to new keys. Otherwise old and
        // new keys in the same cache would encode positions differently and their scores against a
        // query would not be comparable.
        llm_build_rope_shift(b.ctx, b.hparams, b.settings, b.kv_self, gf, kind, b.n_ctx, n_rot, b.rope_freq_base,
                             b.rope_freq_scale, b.cb);
    }
}

// The second half of a pre-norm layer: the attention output joins the residual, is
// normalized and fed forward, and the result joins it again.
static ggml_tensor *ffn_residual(llm_build_context &b, const llama_layer &layer, ggml_tensor *attn_out,
                                 ggml_tensor *residual, llm_norm_kind norm, ggml_tensor *norm_bias,
                                 ggml_tensor *up_bias, ggml_tensor *gate, ggml_tensor *down_bias,
                                 llm_ffn_activation act, llm_ffn_gating gating, int il) {
    ggml_context *ctx = b.ctx;
    const llm_build_cb &cb = b.cb;

    // Kept under its own name because it is used twice: as the input of the norm and as the
    // residual added at the end.
    ggml_tensor *ffn_inp = ggml_add(ctx, attn_out, residual);
    cb(ffn_inp, "ffn_inp", il);

    // norm_bias may be null, as it is for the RMS norms of the LLaMA family.
    ggml_tensor *cur = llm_build_layer_norm(ctx, ffn_inp, b.hparams, layer.ffn_norm, norm_bias, norm, cb, il);
    cb(cur, "ffn_norm", il);

    // The biases and the gate are optional too. The LLaMA family and StableLM pass a gate and no
    // biases, while StarCoder and Bloom pass biases and no gate.
    cur = llm_build_feed_forward(ctx, cur, layer.ffn_up, up_bias, gate, layer.ffn_down, down_bias, act, gating, cb,
                                 il);
    cb(cur, "ffn_out", il);

    cur = ggml_add(ctx, cur, ffn_inp);
    cb(cur, "l_out", il);
    return cur;
}

// The output norm and projection, of the kept rows only.
static ggml_cgraph *finish(llm_build_context &b, ggml_cgraph *gf, ggml_tensor *cur, llm_norm_kind kind,
                           ggml_tensor *norm_bias) {
    // Rows are dropped before the norm and the projection, so the costly multiplication by the
    // output matrix covers just the rows asked for. With 512 tokens and one output it handles 1
    // row instead of 512. When all rows are kept, no inp_out_ids tensor exists in the graph, so
    // code that fills inputs has to allow for its absence.
    if (b.n_outputs < b.n_tokens) {
        ggml_tensor *out_ids = ggml_new_tensor_1d(b.ctx, GGML_TYPE_I32, b.n_outputs);
        b.cb(out_ids, "inp_out_ids", -1);
        cur = ggml_get_rows(b.ctx, cur, out_ids);
        b.cb(cur, "result_rows", -1);
    }
    cur = llm_build_layer_norm(b.ctx, cur, b.hparams, b.model.output_norm, norm_bias, kind, b.cb, -1);
    b.cb(cur, "result_norm", -1);
    cur = ggml_mul_mat(b.ctx, b.model.output, cur);
    b.cb(cur, "result_output", -1);
    // Adds the result and whatever it depends on. The cache stores hand nothing back to the
    // builders that this chain could reach, which is why they receive gf themselves.
    ggml_build_forward_expand(gf, cur);
    return gf;
}

// LLaMA, Baichuan and Refact share one layer shape; they differ in how positions enter.
enum class position_kind { rotary, alibi_baichuan, alibi_refact };

// The value of positions steers four things that must agree: whether a position input is made,
// whether cached keys are shifted, whether Q and K are rotated, and which bias limit goes to
// attention. A new kind has to be settled at each of these points.
static ggml_cgraph *build_llama_family(llm_build_context &b, position_kind positions) {
    ggml_context *ctx = b.ctx;
    const llm_build_cb &cb = b.cb;
    ggml_cgraph *gf = ggml_new_graph_custom(ctx, GRAPH_NODES, false);

    // The binding copies the pointers, so inpL can be reassigned layer by layer. inp_pos is null
    // for alibi_refact; the rotary branch is the one that reads it.
    auto [inpL, inp_pos, KQ_mask] = new_stack_inputs(b, positions != position_kind::alibi_refact);
    const float kq_scale = kq_scale_of(b.hparams);

    if (positions != position_kind::alibi_refact) shift_cached_keys(b, gf, LLM_ROPE_KIND_NORMAL, b.n_embd_head);

    // The rotary form carries positions inside Q and K and passes a negative value here. The two
    // ALiBi forms leave the new Q and K unrotated and pass 8, so their positions enter through the
    // attention bias.
    const float max_alibi_bias = positions == position_kind::rotary ? -1.0f : 8.0f;

    for (int il = 0; il < b.n_layer; ++il) {
        const llama_layer &layer = b.model.layers[il];
        // The input before the norm, kept for the residual that ffn_residual adds after attention.
        ggml_tensor *inpSA = inpL;

        ggml_tensor *cur = llm_build_layer_norm(ctx, inpL, b.hparams, layer.attn_norm, nullptr, LLM_NORM_KIND_RMS, cb, il);
        cb(cur, "attn_norm", il);

        ggml_tensor *Qcur = ggml_mul_mat(ctx, layer.attn_q, cur);
        cb(Qcur, "Qcur", il);
        ggml_tensor *Kcur = ggml_mul_mat(ctx, layer.attn_k, cur);
        cb(Kcur, "Kcur", il);
        ggml_tensor *Vcur = ggml_mul_mat(ctx, layer.attn_v, cur);
        cb(Vcur, "Vcur", il);

        if (positions == position_kind::rotary) {
            // The rotation works on the channels of one head and takes one position per entry of
            // the third dimension, so the heads must be split out first. K is split by n_head_kv,
            // which can be smaller than n_head. The last argument, mode 0, goes with
            // LLM_ROPE_KIND_NORMAL in the shift above.
            Qcur = b.rope(ggml_reshape_3d(ctx, Qcur, b.n_embd_head, b.n_head, b.n_tokens), inp_pos, (int)b.n_embd_head, 0);
            cb(Qcur, "Qcur", il);
            Kcur = b.rope(ggml_reshape_3d(ctx, Kcur, b.n_embd_head, b.n_head_kv, b.n_tokens), inp_pos,
                          (int)b.n_embd_head, 0);
            cb(Kcur, "Kcur", il);
        } else if (positions == position_kind::alibi_baichuan) {
            // Only the shape changes here: the same floats are seen as heads, with no rotation.
            Qcur = ggml_reshape_3d(ctx, Qcur, b.n_embd / b.n_head, b.n_head, b.n_tokens);
            cb(Qcur, "Qcur", il);
            Kcur = ggml_reshape_3d(ctx, Kcur, b.n_embd / b.n_head, b.n_head_kv, b.n_tokens);
            cb(Kcur, "Kcur", il);
        } else {
            Kcur = ggml_reshape_3d(ctx, Kcur, b.n_embd_head, b.n_head_kv, b.n_tokens);
            cb(Kcur, "Kcur", il);
            Qcur = ggml_reshape_3d(ctx, Qcur, b.n_embd_head, b.n_head, b.n_tokens);
            cb(Qcur, "Qcur", il);
        }

        // Must come before the attention call. That call is given Qcur but neither Kcur nor Vcur,
        // and takes keys and values from kv_self, so the batch's own tokens can be attended to
        // only once they are stored.
        llm_build_kv_cache_store(ctx, b.hparams, b.kv_self, gf, Kcur, Vcur, b.n_ctx, b.n_tokens, b.kv_head, cb, il);

        cur = llm_build_attention(ctx, b.hparams, b.kv_self, layer.attn_output, nullptr, Qcur, kq_scale, KQ_mask,
                                  b.n_ctx, b.n_tokens, b.n_kv, max_alibi_bias, cb, il);
        cb(cur, "kqv_out", il);

        // The gated SiLU feed-forward, without biases. Its output, residual included, is the next
        // layer's input.
        inpL = ffn_residual(b, layer, cur, inpSA, LLM_NORM_KIND_RMS, nullptr, nullptr, layer.ffn_gate, nullptr,
                            LLM_FFN_ACT_SILU, LLM_FFN_GATE_PARALLEL, il);
    }
    return finish(b, gf, inpL, LLM_NORM_KIND_RMS, nullptr);
}

ggml_cgraph *llm_build_context::build_llama() {
    // The family builder rotates the full head width and never looks at n_rot. A model with a
    // smaller n_rot would be rotated wrongly without any error, so it is stopped here.
    LLAMA_ASSERT(n_embd_head == hparams.n_rot);
    return build_llama_family(*this, position_kind::rotary);
}

// The two sizes differ in how positions enter: MODEL_13B takes ALiBi and the other size takes
// rotation.
ggml_cgraph *llm_build_context::build_baichuan() {
    // Only the 7B and 13B size classes reach here (llama_model_graph_supported).
    return build_llama_family(*this, model.type == MODEL_13B ? position_kind::alibi_baichuan : position_kind::rotary);
}

// Refact is the one member of the family built without a position input and without a shift of the
// cached keys.
ggml_cgraph *llm_build_context::build_refact() { return build_llama_family(*this, position_kind::alibi_refact); }

// Falcon runs attention and feed-forward side by side: both start from the normalized layer input,
// and both results are added to the raw input at the end. That is why it does not use
// ffn_residual, where the feed-forward follows attention.
ggml_cgraph *llm_build_context::build_falcon() {
    ggml_cgraph *gf = ggml_new_graph_custom(ctx, GRAPH_NODES, false);

    auto [inpL, inp_pos, KQ_mask] = new_stack_inputs(*this, true);
    const float kq_scale = kq_scale_of(hparams);

    shift_cached_keys(*this, gf, LLM_ROPE_KIND_NEOX, n_embd_head);

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer &layer = model.layers[il];

        ggml_tensor *attn_norm = llm_build_layer_norm(ctx, inpL, hparams, layer.attn_norm, layer.attn_norm_bias,
                                                      LLM_NORM_KIND_LAYER, cb, il);
        cb(attn_norm, "attn_norm", il);

        ggml_tensor *attn_in = attn_norm;
        // A model with a second norm gives attention its own normalized copy of inpL. It is taken
        // from inpL, not from attn_norm, and the feed-forward below keeps using attn_norm.
        if (layer.attn_norm_2) {
            attn_in = llm_build_layer_norm(ctx, inpL, hparams, layer.attn_norm_2, layer.attn_norm_2_bias,
                                           LLM_NORM_KIND_LAYER, cb, il);
            cb(attn_in, "attn_norm_2", il);
        }

        ggml_tensor *qkv = ggml_mul_mat(ctx, layer.attn_qkv, attn_in);
        cb(qkv, "wqkv", il);
        qkv_parts p = split_qkv(ctx, qkv, n_embd, n_embd_gqa, n_tokens, cb, il);

        // Mode 2 is the NEOX pairing and has to stay matched with LLM_ROPE_KIND_NEOX in the shift
        // above.
        ggml_tensor *Qcur = rope(ggml_reshape_3d(ctx, p.q, n_embd_head, n_head, n_tokens), inp_pos, (int)n_embd_head, 2);
        cb(Qcur, "Qcur", il);
        ggml_tensor *Kcur =
            rope(ggml_reshape_3d(ctx, p.k, n_embd_head, n_head_kv, n_tokens), inp_pos, (int)n_embd_head, 2);
        cb(Kcur, "Kcur", il);

        llm_build_kv_cache_store(ctx, hparams, kv_self, gf, Kcur, p.v, n_ctx, n_tokens, kv_head, cb, il);

        ggml_tensor *attn_out = llm_build_attention(ctx, hparams, kv_self, layer.attn_output, nullptr, Qcur, kq_scale,
                                                    KQ_mask, n_ctx, n_tokens, n_kv, -1.0f, cb, il);
        cb(attn_out, "kqv_out", il);

        // Reads attn_norm rather than attn_in or attn_out; feeding it the attention output would
        // turn the parallel layer into a sequential one.
        ggml_tensor *t = ggml_mul_mat(ctx, layer.ffn_up, attn_norm);
        cb(t, "ffn_up", il);
        t = ggml_gelu(ctx, t);
        cb(t, "ffn_gelu", il);
        t = ggml_mul_mat(ctx, layer.ffn_down, t);
        cb(t, "ffn_out", il);

        ggml_tensor *cur = ggml_add(ctx, t, attn_out);
        cb(cur, "l_out", il);
        // The layer output is the sum of three terms: feed-forward, attention and the unnormalized
        // input.
        cur = ggml_add(ctx, cur, inpL);
        cb(cur, "l_out", il);
        inpL = cur;
    }
    return finish(*this, gf, inpL, LLM_NORM_KIND_LAYER, model.output_norm_bias);
}

// StarCoder and Bloom layers: layer norms with biases, a fused biased projection,
// unrotated queries, a biased output projection and a biased GELU feed-forward.
static ggml_tensor *biased_gpt_layer(llm_build_context &b, ggml_cgraph *gf, ggml_tensor *inpL, ggml_tensor *KQ_mask,
                                     float max_alibi_bias, int il) {
    // Nothing in this layer rotates or looks up positions. The caller provides them, either
    // already added to inpL (StarCoder, with a negative max_alibi_bias) or through the attention
    // bias (Bloom, with 8).
    ggml_context *ctx = b.ctx;
    const llm_build_cb &cb = b.cb;
    const llama_layer &layer = b.model.layers[il];

    ggml_tensor *cur =
        llm_build_layer_norm(ctx, inpL, b.hparams, layer.attn_norm, layer.attn_norm_bias, LLM_NORM_KIND_LAYER, cb, il);
    cb(cur, "attn_norm", il);

    cur = ggml_mul_mat(ctx, layer.attn_qkv, cur);
    cb(cur, "wqkv", il);
    // Added before the split, so one bias vector of the full fused width covers Q, K and V at
    // once.
    cur = ggml_add(ctx, cur, layer.attn_qkv_bias);
    cb(cur, "bqkv", il);
    qkv_parts p = split_qkv(ctx, cur, b.n_embd, b.n_embd_gqa, b.n_tokens, cb, il);

    // Q alone is given its head dimension, since attention takes it directly. K and V go to the
    // cache store as flat rows because no rotation needs their heads apart.
    ggml_tensor *Qcur = ggml_reshape_3d(ctx, p.q, b.n_embd_head, b.n_head, b.n_tokens);

    llm_build_kv_cache_store(ctx, b.hparams, b.kv_self, gf, p.k, p.v, b.n_ctx, b.n_tokens, b.kv_head, cb, il);

    cur = llm_build_attention(ctx, b.hparams, b.kv_self, layer.attn_output, layer.attn_output_bias, Qcur,
                              kq_scale_of(b.hparams), KQ_mask, b.n_ctx, b.n_tokens, b.n_kv, max_alibi_bias, cb, il);
    cb(cur, "kqv_out", il);

    return ffn_residual(b, layer, cur, inpL, LLM_NORM_KIND_LAYER, layer.ffn_norm_bias, layer.ffn_up_bias, nullptr,
                        layer.ffn_down_bias, LLM_FFN_ACT_GELU, LLM_FFN_GATE_SEQUENTIAL, il);
}

ggml_cgraph *llm_build_context::build_starcoder() {
    ggml_cgraph *gf = ggml_new_graph_custom(ctx, GRAPH_NODES, false);

    const auto [embd, inp_pos, KQ_mask] = new_stack_inputs(*this, true);

    // Uses the positions as row numbers in a learned table: a token at position 5 gets row 5.
    // Positions must therefore stay below the number of rows in position_embd.
    ggml_tensor *pos = ggml_get_rows(ctx, model.position_embd, inp_pos);
    cb(pos, "pos_embd", -1);
    ggml_tensor *inpL = ggml_add(ctx, embd, pos);
    cb(inpL, "inpL", -1);

    // Positions are already part of the embeddings, so the bias limit is negative. For the same
    // reason this builder makes no call to shift_cached_keys.
    for (int il = 0; il < n_layer; ++il) inpL = biased_gpt_layer(*this, gf, inpL, KQ_mask, -1.0f, il);
    return finish(*this, gf, inpL, LLM_NORM_KIND_LAYER, model.output_norm_bias);
}

ggml_cgraph *llm_build_context::build_bloom() {
    ggml_cgraph *gf = ggml_new_graph_custom(ctx, GRAPH_NODES, false);

    const stack_inputs in = new_stack_inputs(*this, false);
    ggml_tensor *embd = in.embd, *KQ_mask = in.kq_mask;

    // Bloom normalizes the embeddings once before the first layer, with weights that belong to the
    // model rather than to a layer.
    ggml_tensor *inpL = llm_build_layer_norm(ctx, embd, hparams, model.token_embd_norm, model.token_embd_norm_bias,
                                             LLM_NORM_KIND_LAYER, cb, -1);
    cb(inpL, "inp_norm", -1);

    for (int il = 0; il < n_layer; ++il) inpL = biased_gpt_layer(*this, gf, inpL, KQ_mask, 8.0f, il);
    return finish(*this, gf, inpL, LLM_NORM_KIND_LAYER, model.output_norm_bias);
}

// MPT writes its norms and feed-forward out instead of using ffn_residual, because its norm
// weights are optional and are applied by hand after a plain ggml_norm.
ggml_cgraph *llm_build_context::build_mpt() {
    ggml_cgraph *gf = ggml_new_graph_custom(ctx, GRAPH_NODES, false);

    const stack_inputs in = new_stack_inputs(*this, false);
    ggml_tensor *inpL = in.embd, *KQ_mask = in.kq_mask;
    const float kq_scale = kq_scale_of(hparams);

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer &layer = model.layers[il];

        ggml_tensor *cur = ggml_norm(ctx, inpL, f_norm_eps);
        // Without a weight the plain norm is the final result. The intermediate name "norm" is
        // given just when a multiplication follows, so "attn_norm" names the finished tensor in
        // both cases.
        if (layer.attn_norm) {
            cb(cur, "norm", il);
            cur = ggml_mul(ctx, cur, layer.attn_norm);
        }
        cb(cur, "attn_norm", il);

        cur = ggml_mul_mat(ctx, layer.attn_qkv, cur);
        cb(cur, "wqkv", il);
        // Clamping the fused row limits Q, K and V in one step, before the split. With f_clamp_kqv
        // 8, a value of 9.5 becomes 8 and -12 becomes -8. Zero or a negative setting turns it off.
        if (hparams.f_clamp_kqv > 0.0f) {
            cur = ggml_clamp(ctx, cur, -hparams.f_clamp_kqv, hparams.f_clamp_kqv);
            cb(cur, "wqkv_clamped", il);
        }
        qkv_parts p = split_qkv(ctx, cur, n_embd, n_embd_gqa, n_tokens, cb, il);
        ggml_tensor *Qcur = ggml_reshape_3d(ctx, p.q, n_embd_head, n_head, n_tokens);

        llm_build_kv_cache_store(ctx, hparams, kv_self, gf, p.k, p.v, n_ctx, n_tokens, kv_head, cb, il);

        // The bias limit comes from the model's parameters here, unlike the fixed 8 of Bloom,
        // Baichuan and Refact.
        cur = llm_build_attention(ctx, hparams, kv_self, layer.attn_output, nullptr, Qcur, kq_scale, KQ_mask, n_ctx,
                                  n_tokens, n_kv, hparams.f_max_alibi_bias, cb, il);
        cb(cur, "kqv_out", il);

        ggml_tensor *ffn_inp = ggml_add(ctx, cur, inpL);
        cb(ffn_inp, "ffn_inp", il);

        cur = ggml_norm(ctx, ffn_inp, f_norm_eps);
        // Same pattern as the attention norm: scale if the layer has a weight, then give the final
        // name either way.
        if (layer.ffn_norm) {
            cb(cur, "norm", il);
            cur = ggml_mul(ctx, cur, layer.ffn_norm);
        }
        cb(cur, "ffn_norm", il);

        ggml_tensor *t = ggml_mul_mat(ctx, layer.ffn_up, cur);
        cb(t, "ffn_up", il);
        t = ggml_gelu(ctx, t);
        cb(t, "ffn_gelu", il);
        t = ggml_mul_mat(ctx, layer.ffn_down, t);
        cb(t, "ffn_out", il);

        cur = ggml_add(ctx, t, ffn_inp);
        cb(cur, "l_out", il);
        inpL = cur;
    }

    // No output norm bias: the norm is multiplied by its weight where the model has one.
    return finish(*this, gf, inpL, LLM_NORM_KIND_LAYER, nullptr);
}

// The Q and K heads of Persimmon and StableLM: the first n_rot channels of every head
// rotated (NEOX pairs), the rest passed through, by one rotation over whole heads.
static void rotate_partial_qk(llm_build_context &b, ggml_tensor *tmpq, ggml_tensor *tmpk, ggml_tensor *inp_pos,
                              int64_t n_rot, int il, ggml_tensor **q_out, ggml_tensor **k_out) {
    ggml_context *ctx = b.ctx;
    // With heads 64 wide and n_rot 32, channels 0 to 31 turn with the position and 32 to 63 come
    // out unchanged. The inputs must be contiguous for the reshape.
    ggml_tensor *Q = b.rope(ggml_reshape_3d(ctx, tmpq, b.n_embd_head, b.n_head, b.n_tokens), inp_pos, (int)n_rot, 2);
    b.cb(Q, "Qcur", il);
    ggml_tensor *K =
        b.rope(ggml_reshape_3d(ctx, tmpk, b.n_embd_head, b.n_head_kv, b.n_tokens), inp_pos, (int)n_rot, 2);
    b.cb(K, "Kcur", il);
    *q_out = Q;
    *k_out = K;
}

ggml_cgraph *llm_build_context::build_persimmon() {
    // Half of each head is rotated. The value is worked out here rather than read from hparams,
    // and the same n_rot goes to the key shift and to the layers.
    const int64_t n_rot = n_embd_head / 2;
    ggml_cgraph *gf = ggml_new_graph_custom(ctx, GRAPH_NODES, false);

    auto [inpL, inp_pos, KQ_mask] = new_stack_inputs(*this, true);
    const float kq_scale = kq_scale_of(hparams);

    shift_cached_keys(*this, gf, LLM_ROPE_KIND_NEOX, n_rot);

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer &layer = model.layers[il];
        ggml_tensor *residual = inpL;

        ggml_tensor *cur = llm_build_layer_norm(ctx, inpL, hparams, layer.attn_norm, layer.attn_norm_bias,
                                                LLM_NORM_KIND_LAYER, cb, il);
        cb(cur, "attn_norm", il);

        cur = ggml_mul_mat(ctx, layer.attn_qkv, cur);
        cb(cur, "wqkv", il);
        cur = ggml_add(ctx, cur, layer.attn_qkv_bias);
        cb(cur, "bqkv", il);

        // Checked for every model before its first graph (llama_model_graph_supported).
        LLAMA_ASSERT(n_head_kv == n_head);

        // Each head's q, k and v lie side by side in a token's row: strided views of them.
        const size_t es = ggml_element_size(cur);
        // The row is laid out head by head as q, k, v, unlike the three blocks split_qkv expects.
        // With 64 heads 64 wide in 4-byte floats, a head takes 768 bytes and a token 49152; q
        // starts at byte 0, k at 256 and v at 512 within each head. This holds only with as many
        // key-value heads as query heads, hence the assertion.
        const size_t head_stride = es * n_embd_head * 3, token_stride = head_stride * n_head;
        auto part = [&](int i) {
            return ggml_view_3d(ctx, cur, n_embd_head, n_head, n_tokens, head_stride, token_stride,
                                es * n_embd_head * i);
        };
        ggml_tensor *tmpq = part(0);
        cb(tmpq, "tmpq", il);
        ggml_tensor *tmpk = part(1);
        cb(tmpk, "tmpk", il);

        // The norm runs over the first dimension, so each head is normalized on its own, before
        // rotation. It also yields a new packed tensor, which the reshape in rotate_partial_qk
        // needs; the strided view itself would not do.
        tmpq = llm_build_layer_norm(ctx, tmpq, hparams, layer.attn_q_norm, layer.attn_q_norm_bias, LLM_NORM_KIND_LAYER,
                                    cb, il);
        cb(tmpq, "tmpq", il);
        tmpk = llm_build_layer_norm(ctx, tmpk, hparams, layer.attn_k_norm, layer.attn_k_norm_bias, LLM_NORM_KIND_LAYER,
                                    cb, il);
        cb(tmpk, "tmpk", il);

        ggml_tensor *Q = nullptr, *Kcur = nullptr;
        rotate_partial_qk(*this, tmpq, tmpk, inp_pos, n_rot, il, &Q, &Kcur);

        // Values are neither normalized nor rotated, and are passed on as the strided view.
        ggml_tensor *Vcur = part(2);
        cb(Vcur, "Vcur", il);

        llm_build_kv_cache_store(ctx, hparams, kv_self, gf, Kcur, Vcur, n_ctx, n_tokens, kv_head, cb, il);

        cur = llm_build_attention(ctx, hparams, kv_self, layer.attn_output, layer.attn_output_bias, Q, kq_scale, KQ_mask,
                                  n_ctx, n_tokens, n_kv, -1.0f, cb, il);
        cb(cur, "kqv_out", il);

        ggml_tensor *ffn_inp = ggml_add(ctx, residual, cur);
        cb(ffn_inp, "ffn_inp", il);

        cur = llm_build_layer_norm(ctx, ffn_inp, hparams, layer.ffn_norm, layer.ffn_norm_bias, LLM_NORM_KIND_LAYER,
                                   cb, il);
        cb(cur, "ffn_norm", il);

        // The one feed-forward here with the squared ReLU activation; it has biases and no gate.
        cur = llm_build_feed_forward(ctx, cur, layer.ffn_up, layer.ffn_up_bias, nullptr, layer.ffn_down,
                                     layer.ffn_down_bias, LLM_FFN_ACT_RELU_SQR, LLM_FFN_GATE_SEQUENTIAL, cb, il);
        cb(cur, "ffn_out", il);

        cur = ggml_add(ctx, cur, ffn_inp);
        cb(cur, "l_out", il);
        inpL = cur;
    }
    return finish(*this, gf, inpL, LLM_NORM_KIND_LAYER, model.output_norm_bias);
}

ggml_cgraph *llm_build_context::build_stablelm() {
    // Taken from the model, and it may be smaller than the head width. The key shift and the layer
    // rotation both use it.
    const int64_t n_rot = hparams.n_rot;
    // Default-sized graph, the case llama_graph_node_capacity singles out. The nodes of all layers
    // have to fit that limit.
    ggml_cgraph *gf = ggml_new_graph(ctx);

    auto [inpL, inp_pos, KQ_mask] = new_stack_inputs(*this, true);
    const float kq_scale = kq_scale_of(hparams);

    shift_cached_keys(*this, gf, LLM_ROPE_KIND_NEOX, n_rot);

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer &layer = model.layers[il];
        ggml_tensor *inpSA = inpL;

        ggml_tensor *cur = llm_build_layer_norm(ctx, inpL, hparams, layer.attn_norm, layer.attn_norm_bias,
                                                LLM_NORM_KIND_LAYER, cb, il);
        cb(cur, "attn_norm", il);

        // Separate projections give packed tensors, so unlike Persimmon's views they can go
        // straight to the reshape in rotate_partial_qk.
        ggml_tensor *tmpq = ggml_mul_mat(ctx, layer.attn_q, cur);
        cb(tmpq, "tmpq", il);
        ggml_tensor *tmpk = ggml_mul_mat(ctx, layer.attn_k, cur);
        cb(tmpk, "tmpk", il);
        ggml_tensor *Vcur = ggml_mul_mat(ctx, layer.attn_v, cur);
        cb(Vcur, "Vcur", il);

        ggml_tensor *Q = nullptr, *Kcur = nullptr;
        rotate_partial_qk(*this, tmpq, tmpk, inp_pos, n_rot, il, &Q, &Kcur);

        llm_build_kv_cache_store(ctx, hparams, kv_self, gf, Kcur, Vcur, n_ctx, n_tokens, kv_head, cb, il);

        cur = llm_build_attention(ctx, hparams, kv_self, layer.attn_output, nullptr, Q, kq_scale, KQ_mask, n_ctx,
                                  n_tokens, n_kv, -1.0f, cb, il);
        cb(cur, "kqv_out", il);

        // A mix of the other shapes: layer norms with a bias, as in StarCoder, but the gated SiLU
        // feed-forward of the LLaMA family without biases.
        inpL = ffn_residual(*this, layer, cur, inpSA, LLM_NORM_KIND_LAYER, layer.ffn_norm_bias, nullptr, layer.ffn_gate,
                            nullptr, LLM_FFN_ACT_SILU, LLM_FFN_GATE_PARALLEL, il);
    }
    return finish(*this, gf, inpL, LLM_NORM_KIND_LAYER, model.output_norm_bias);
}
