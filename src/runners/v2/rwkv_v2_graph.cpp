// The one-token graph of an RWKV model on tensor library v2, its element functions, and the
// evaluation that runs it: the state goes in and out through the caller's buffers.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runners/v2/rwkv_v2_internal.h"

void rwkv_v2_exp_impl(const int n, float *dest, const float *src) {
    for (int i = 0; i < n; ++i) dest[i] = expf(src[i]);
}

void rwkv_v2_1_minus_x_impl(const int n, float *dest, const float *src) {
    for (int i = 0; i < n; ++i) dest[i] = 1.0f - src[i];
}

void rwkv_v2_sigmoid_impl(const int n, float *dest, const float *src) {
    for (int i = 0; i < n; ++i) dest[i] = 1.0f / (1.0f + expf(-src[i]));
}

void rwkv_v2_max_impl(const int n, float *dest, const float *src0, const float *src1) {
    for (int i = 0; i < n; ++i) dest[i] = src1[i] > src0[i] ? src1[i] : src0[i];
}

ggml_v2_tensor *rwkv_v2_exp(ggml_v2_context *ctx, ggml_v2_tensor *x) {
    return ggml_v2_map_unary_f32(ctx, x, rwkv_v2_exp_impl);
}

ggml_v2_tensor *rwkv_v2_1_minus_x(ggml_v2_context *ctx, ggml_v2_tensor *x) {
    return ggml_v2_map_unary_f32(ctx, x, rwkv_v2_1_minus_x_impl);
}

ggml_v2_tensor *rwkv_v2_sigmoid(ggml_v2_context *ctx, ggml_v2_tensor *x) {
    return ggml_v2_map_unary_f32(ctx, x, rwkv_v2_sigmoid_impl);
}

ggml_v2_tensor *rwkv_v2_max(ggml_v2_context *ctx, ggml_v2_tensor *a, ggml_v2_tensor *b) {
    return ggml_v2_map_binary_f32(ctx, a, b, rwkv_v2_max_impl);
}

ggml_v2_tensor *rwkv_v2_layer_norm(ggml_v2_context *ctx, ggml_v2_tensor *x, ggml_v2_tensor *weight,
                                   ggml_v2_tensor *bias) {
    // mean 0 and variance 1 (epsilon 1e-5), then scaled and shifted
    return ggml_v2_add(ctx, ggml_v2_mul(ctx, ggml_v2_norm(ctx, x), weight), bias);
}

size_t rwkv_v2_graph_bytes(const rwkv_v2_model &model, int64_t n_ffn, uint32_t n_threads) {
    // Every object is a header and a tensor record; data is padded to 16 bytes. Counted
    // generously: per layer its nodes and the function holders of its mapped nodes (at most
    // 70 vectors of n_embed values and 4 of n_ffn values), outside the layers the state, the
    // token index, the few vectors of the outer norms and the logits.
    const size_t object = GGML_V2_OBJECT_HEADER_SIZE + sizeof(ggml_v2_tensor);
    const size_t embed = 4 * (size_t)model.n_embed + 16, ffn = 4 * (size_t)n_ffn + 16;
    const size_t layers = (size_t)model.n_layer;
    size_t bytes = layers * (100 * object + 70 * embed + 4 * ffn);
    bytes += 20 * object + 5 * layers * (embed - 16) + 16 + 10 * embed + 4 * (size_t)model.n_vocab + 16;
    // the work buffer: a product's input converted to the weights' partner type (at most 4
    // bytes per value), and the reserve of every thread
    bytes += object + 4 * (size_t)std::max<int64_t>(model.n_embed, n_ffn) + 64 * (size_t)n_threads + 1024;
    return bytes;
}

bool rwkv_v2_build_graph(rwkv_v2_context *c, uint32_t n_threads) {
    ggml_v2_context *ctx = c->ctx;
    rwkv_v2_model &model = *c->model;
    const int64_t n_embed = model.n_embed;
    const int32_t n_layer = model.n_layer;

    c->state = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, (int64_t)n_layer * 5 * n_embed);
    c->token_index = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, 1);

    ggml_v2_tensor *x = ggml_v2_get_rows(ctx, model.emb, c->token_index);
    x = rwkv_v2_layer_norm(ctx, x, model.ln0_weight, model.ln0_bias);

    c->state_parts = new ggml_v2_tensor *[(size_t)n_layer * 5]();
    const auto mix = [ctx](ggml_v2_tensor *current, ggml_v2_tensor *previous, ggml_v2_tensor *m) {
        return ggml_v2_add(ctx, ggml_v2_mul(ctx, current, m), ggml_v2_mul(ctx, previous, rwkv_v2_1_minus_x(ctx, m)));
    };

    for (int32_t i = 0; i < n_layer; ++i) {
        const rwkv_v2_layer &layer = model.layers[(size_t)i];
        ggml_v2_tensor **next = c->state_parts + (size_t)i * 5;
        ggml_v2_tensor *S[5];
        for (int p = 0; p < 5; ++p) {
            S[p] = ggml_v2_view_1d(ctx, c->state, n_embed, ((size_t)i * 5 + (size_t)p) * (size_t)n_embed * 4);
        }

        // time mixing
        ggml_v2_tensor *x0 = rwkv_v2_layer_norm(ctx, x, layer.ln1_weight, layer.ln1_bias);
        next[1] = x0;
        ggml_v2_tensor *xk = mix(x0, S[1], layer.att_time_mix_k);
        ggml_v2_tensor *xv = mix(x0, S[1], layer.att_time_mix_v);
        ggml_v2_tensor *xr = mix(x0, S[1], layer.att_time_mix_r);

        ggml_v2_tensor *r = rwkv_v2_sigmoid(ctx, ggml_v2_mul_mat(ctx, layer.att_receptance, xr));
        ggml_v2_tensor *k = ggml_v2_mul_mat(ctx, layer.att_key, xk);
        ggml_v2_tensor *v = ggml_v2_mul_mat(ctx, layer.att_value, xv);

        // the output of this token
        ggml_v2_tensor *ww = ggml_v2_add(ctx, layer.att_time_first, k);
        ggml_v2_tensor *qq = rwkv_v2_max(ctx, S[4], ww);
        ggml_v2_tensor *e1 = rwkv_v2_exp(ctx, ggml_v2_sub(ctx, S[4], qq));
        ggml_v2_tensor *e2 = rwkv_v2_exp(ctx, ggml_v2_sub(ctx, ww, qq));
        ggml_v2_tensor *a = ggml_v2_add(ctx, ggml_v2_mul(ctx, e1, S[2]), ggml_v2_mul(ctx, e2, v));
        ggml_v2_tensor *b = ggml_v2_add(ctx, ggml_v2_mul(ctx, e1, S[3]), e2);
        ggml_v2_tensor *wkv = ggml_v2_div(ctx, a, b);

        // the state for the next token
        ww = ggml_v2_add(ctx, S[4], layer.att_time_decay);
        qq = rwkv_v2_max(ctx, ww, k);
        e1 = rwkv_v2_exp(ctx, ggml_v2_sub(ctx, ww, qq));
        e2 = rwkv_v2_exp(ctx, ggml_v2_sub(ctx, k, qq));
        next[2] = ggml_v2_add(ctx, ggml_v2_mul(ctx, e1, S[2]), ggml_v2_mul(ctx, e2, v));
        next[3] = ggml_v2_add(ctx, ggml_v2_mul(ctx, e1, S[3]), e2);
        next[4] = qq;

        x = ggml_v2_add(ctx, x, ggml_v2_mul_mat(ctx, layer.att_output, ggml_v2_mul(ctx, r, wkv)));

        // channel mixing
        ggml_v2_tensor *x1 = rwkv_v2_layer_norm(ctx, x, layer.ln2_weight, layer.ln2_bias);
        next[0] = x1;
        xk = mix(x1, S[0], layer.ffn_time_mix_k);
        xr = mix(x1, S[0], layer.ffn_time_mix_r);
        r = rwkv_v2_sigmoid(ctx, ggml_v2_mul_mat(ctx, layer.ffn_receptance, xr));
        k = ggml_v2_sqr(ctx, ggml_v2_relu(ctx, ggml_v2_mul_mat(ctx, layer.ffn_key, xk)));
        x = ggml_v2_add(ctx, x, ggml_v2_mul(ctx, r, ggml_v2_mul_mat(ctx, layer.ffn_value, k)));
    }

    x = rwkv_v2_layer_norm(ctx, x, model.ln_out_weight, model.ln_out_bias);
    c->logits = ggml_v2_mul_mat(ctx, model.head, x);

    // The graph of the logits, then every part of the next state, in a block of its own.
    c->graph = static_cast<ggml_v2_cgraph *>(calloc(1, sizeof(ggml_v2_cgraph)));
    if (c->graph == nullptr) return false;
    ggml_v2_build_forward_expand(c->graph, c->logits);
    for (size_t i = 0; i < (size_t)n_layer * 5; ++i) ggml_v2_build_forward_expand(c->graph, c->state_parts[i]);
    c->graph->n_threads = (int32_t)n_threads;
    return true;
}

extern "C" bool rwkv_v2_eval(rwkv_v2_context *ctx, int32_t token, const float *state_in, float *state_out,
                             float *logits_out) {
    RWKV_V2_ENSURE(state_out != NULL, false, 572, "state_out != NULL", "state_out is NULL");
    RWKV_V2_ENSURE(logits_out != NULL, false, 573, "logits_out != NULL", "logits_out is NULL");
    const rwkv_v2_model &model = *ctx->model;
    const int32_t n_vocab = model.n_vocab;
    RWKV_V2_ENSURE(token >= 0 && token < n_vocab, false, 579, "token >= 0 && token < n_vocab",
                   "Token is out of range 0..%d", n_vocab - 1);

    const size_t n_embed = (size_t)model.n_embed;
    const size_t n_parts = (size_t)model.n_layer * 5;
    ggml_v2_set_i32_1d(ctx->token_index, 0, token);

    float *state = static_cast<float *>(ctx->state->data);
    if (state_in != NULL) {
        memmove(state, state_in, n_parts * n_embed * sizeof(float));
    } else {
        memset(state, 0, n_parts * n_embed * sizeof(float));
        // the running maximum starts far below any exponent
        for (size_t layer = 0; layer < (size_t)model.n_layer; ++layer) {
            float *pp = state + (layer * 5 + 4) * n_embed;
            for (size_t i = 0; i < n_embed; ++i) pp[i] = -1e30f;
        }
    }

    ggml_v2_graph_compute(ctx->ctx, ctx->graph);

    for (size_t i = 0; i < n_parts; ++i) {
        memcpy(state_out + i * n_embed, ctx->state_parts[i]->data, n_embed * sizeof(float));
    }
    memcpy(logits_out, ctx->logits->data, (size_t)n_vocab * sizeof(float));
    return true;
}
