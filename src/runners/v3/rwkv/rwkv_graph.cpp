// One description of the RWKV block serves both the graph builders and their estimates:
// the block functions below are written once over an operation set, and run either on
// the tensor library (real_ops) or on shapes, counting what the builder will create
// (future_ops).
#include "runners/v3/rwkv/rwkv_graph.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "ggml-backend.h"
#include "backend/ggml_bridge.h"

namespace qmre::rwkv {

namespace {

// What one operation of a recurrence step computes.
enum : int { RWKV_WKV_RESULT = 0, RWKV_WKV_NUM = 1, RWKV_WKV_DEN = 2, RWKV_WKV_MAX = 3 };
const int RWKV_WKV_PARTS[4] = {RWKV_WKV_RESULT, RWKV_WKV_NUM, RWKV_WKV_DEN, RWKV_WKV_MAX};

// dst = one part of the step over its sources (time_first, time_decay, k, v, num, den, max),
// all contiguous F32 vectors of one length; each of the nth threads takes a contiguous share.
// The maxima keep their first operand on ties and NaN, as rwkv_max_impl does.
void rwkv_wkv_impl(ggml_tensor *dst, int ith, int nth, void *userdata) {
    const int part = *static_cast<const int *>(userdata);
    const int64_t n = ggml_nelements(dst);
    const int64_t share = (n + nth - 1) / nth;
    const int64_t begin = share * ith;
    const int64_t end = std::min(n, begin + share);
    const auto src = [&](int i) { return static_cast<const float *>(dst->src[i]->data); };
    const float *first = src(0), *decay = src(1), *k = src(2), *v = src(3), *num = src(4), *den = src(5),
                *max = src(6);
    float *out = static_cast<float *>(dst->data);
    for (int64_t i = begin; i < end; ++i) {
        if (part == RWKV_WKV_RESULT) {
            const float ww = first[i] + k[i];
            const float qq = ww > max[i] ? ww : max[i];
            const float e1 = std::exp(max[i] - qq);
            const float e2 = std::exp(ww - qq);
            const float a = e1 * num[i] + e2 * v[i];
            const float b = e1 * den[i] + e2;
            out[i] = a / b;
        } else {
            const float ww = max[i] + decay[i];
            const float qq = k[i] > ww ? k[i] : ww;
            if (part == RWKV_WKV_MAX) {
                out[i] = qq;
                continue;
            }
            const float e1 = std::exp(ww - qq);
            const float e2 = std::exp(k[i] - qq);
            out[i] = part == RWKV_WKV_NUM ? e1 * num[i] + e2 * v[i] : e1 * den[i] + e2;
        }
    }
}

// dst = x * mix + x_prev * (1 - mix) over its sources (x, x_prev, mix): x and x_prev of one
// shape, rows of n values (contiguous within a row), mix a vector of n; each of the nth
// threads takes a contiguous share of the elements.
void rwkv_mix_impl(ggml_tensor *dst, int ith, int nth, void *) {
    const ggml_tensor *x = dst->src[0], *x_prev = dst->src[1];
    const float *m = static_cast<const float *>(dst->src[2]->data);
    const int64_t width = dst->ne[0];
    const int64_t n = ggml_nelements(dst);
    const int64_t share = (n + nth - 1) / nth;
    const int64_t begin = share * ith;
    const int64_t end = std::min(n, begin + share);
    for (int64_t i = begin; i < end; ++i) {
        const int64_t row = i / width, col = i % width;
        const float a = *reinterpret_cast<const float *>(static_cast<const char *>(x->data) + row * x->nb[1] + col * 4);
        const float b =
            *reinterpret_cast<const float *>(static_cast<const char *>(x_prev->data) + row * x_prev->nb[1] + col * 4);
        const float one_minus = m[col] * -1.0f + 1.0f;
        static_cast<float *>(dst->data)[i] = a * m[col] + b * one_minus;
    }
}

// Operations on the tensor library, adding to one graph.
struct real_ops {
    using T = ggml_tensor *;
    ggml_context *ctx;
    ggml_cgraph *graph;

    static uint64_t rows(T x) { return (uint64_t)x->ne[1]; }

    T get_rows(T emb, T tokens) { return ggml_get_rows(ctx, emb, tokens); }
    T norm(T x) { return ggml_norm(ctx, x, 1e-5f); }
    T add(T a, T b) { return ggml_add(ctx, a, b); }
    T sub(T a, T b) { return ggml_sub(ctx, a, b); }
    T mul(T a, T b) { return ggml_mul(ctx, a, b); }
    T div(T a, T b) { return ggml_div(ctx, a, b); }
    T mul_mat(T w, T x) { return ggml_mul_mat(ctx, w, x); }
    // The "in place" steps are plain operations: the graph allocator reuses an operand's
    // memory by itself where it may, and a result that is a view of its operand cannot be
    // computed on a GPU device when the operand was computed on the CPU.
    T add_inplace(T a, T b) { return ggml_add(ctx, a, b); }
    T mul_inplace(T a, T b) { return ggml_mul(ctx, a, b); }
    T relu_inplace(T a) { return ggml_relu(ctx, a); }
    T sqr_inplace(T a) { return ggml_sqr(ctx, a); }
    T exp(T a) { return ggml_exp(ctx, a); }
    T sigmoid(T a) { return ggml_sigmoid(ctx, a); }
    // 1 - a, exactly: a x -1 + 1 rounds once.
    T one_minus(T a) { return ggml_scale_bias(ctx, a, -1.0f, 1.0f); }
    T max(T a, T b) { return ggml_map_custom2(ctx, a, b, rwkv_max_impl, GGML_N_TASKS_MAX, nullptr); }
    T mix(T x, T x_prev, T m) {
        T inputs[3] = {x, x_prev, m};
        return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], 1, 1, inputs, 3, rwkv_mix_impl,
                              GGML_N_TASKS_MAX, nullptr);
    }
    // One part of a step of the recurrence over (time_first, time_decay, k, v, num, den, max).
    T wkv_part(T *inputs, int part) {
        return ggml_custom_4d(ctx, GGML_TYPE_F32, inputs[2]->ne[0], 1, 1, 1, inputs, 7, rwkv_wkv_impl,
                              GGML_N_TASKS_MAX, const_cast<int *>(&RWKV_WKV_PARTS[part]));
    }
    // Row t of a matrix, as a vector.
    T row(T x, uint64_t t) { return ggml_view_1d(ctx, x, x->ne[0], x->nb[1] * t); }
    // The first `count` rows of a matrix.
    T first_rows(T x, uint64_t count) { return ggml_view_2d(ctx, x, x->ne[0], (int64_t)count, x->nb[1], 0); }
    // A vector as a matrix of one row.
    T as_row(T x) { return ggml_view_2d(ctx, x, x->ne[0], 1, ggml_row_size(x->type, x->ne[0]), 0); }
    // The rows of a, then those of b.
    T concat_rows(T a, T b) { return ggml_concat(ctx, a, b, 1); }
    void expand(T x) { ggml_build_forward_expand(graph, x); }
    void copy_out(T src, T dst) { expand(ggml_cpy(ctx, src, dst)); }
    void work_area() {}
};

// The same operations on shapes: every call counts what the tensor library would create.
struct future_ops {
    using T = rwkv_future_tensor;
    rwkv_future_ctx &ctx;
    enum ggml_type ffn_key_type;
    uint64_t ffn_key_height;
    uint32_t n_threads;
    uint64_t sequence_len;

    static uint64_t rows(const T &x) { return x.height; }

    // A new tensor with data of the given shape.
    T make(const T &like) { return ctx.alloc(like.type, like.width, like.height); }
    // A tensor record without data of its own (an in-place result or a copy).
    void record() {
        ctx.objects_count += 1;
        ctx.memory_size += 352;
    }
    // A view: its record and the parameter record of its offset.
    T view(enum ggml_type type, uint64_t width, uint64_t height) {
        ctx.objects_count += 2;
        ctx.memory_size += 720;
        return ctx.declare(type, width, height);
    }

    T get_rows(const T &emb, const T &tokens) { return ctx.alloc(GGML_TYPE_F32, emb.width, tokens.width); }
    T norm(const T &x) { return make(x); }
    T add(const T &a, const T &) { return make(a); }
    T sub(const T &a, const T &) { return make(a); }
    T mul(const T &a, const T &) { return make(a); }
    T div(const T &a, const T &) { return make(a); }
    T mul_mat(const T &w, const T &x) { return ctx.alloc(GGML_TYPE_F32, w.height, x.height); }
    T add_inplace(const T &a, const T &) { return record(), a; }
    T mul_inplace(const T &a, const T &) { return record(), a; }
    T relu_inplace(const T &a) { return record(), a; }
    T sqr_inplace(const T &a) { return record(), a; }
    T exp(const T &a) { return make(a); }
    T sigmoid(const T &a) { return make(a); }
    T one_minus(const T &a) { return make(a); }
    T max(const T &a, const T &) {
        // the operation's record and the one of its parameters
        record();
        return make(a);
    }
    T mix(const T &x, const T &, const T &) { return make(x); }
    T wkv_part(const T *inputs, int) { return ctx.alloc(GGML_TYPE_F32, inputs[2].width, 1); }
    T row(const T &x, uint64_t) { return view(x.type, x.width, 1); }
    T first_rows(const T &x, uint64_t count) { return view(x.type, x.width, count); }
    T as_row(const T &x) { return view(x.type, x.width, 1); }
    T concat_rows(const T &a, const T &b) { return ctx.alloc(a.type, a.width, a.height + b.height); }
    void expand(const T &) {}
    void copy_out(const T &, const T &) { record(); }
    void work_area() { rwkv_future_graph_work(ctx, ffn_key_type, ffn_key_height, n_threads, sequence_len); }
};

template <class Ops, class T = typename Ops::T>
T rwkv_layer_norm(Ops &o, T x, T weight, T bias) {
    return o.add_inplace(o.mul_inplace(o.norm(x), weight), bias);
}

// The token shift: x becomes its layer norm, x_prev the normalised rows of the tokens
// before (the carry for the first), the carry the last normalised row.
template <class Ops, class T = typename Ops::T>
void rwkv_carry_x(Ops &o, T weight, T bias, T &x, T &x_prev, T &carry) {
    const uint64_t n = Ops::rows(x);
    x = rwkv_layer_norm(o, x, weight, bias);
    if (n == 1) {
        x_prev = carry;
        carry = x;
        return;
    }
    x_prev = o.concat_rows(o.as_row(carry), o.first_rows(x, n - 1));
    carry = o.row(x, n - 1);
}

// x * mix + x_prev * (1 - mix), in one operation
template <class Ops, class T = typename Ops::T>
T rwkv_mix(Ops &o, T x, T x_prev, T mix) {
    return o.mix(x, x_prev, mix);
}

template <class Ops, class T = typename Ops::T>
void rwkv_att_rkv(Ops &o, const rwkv_layer_t<T> &layer, T x, T x_prev, T &r, T &k, T &v) {
    const T xk = rwkv_mix(o, x, x_prev, layer.att_time_mix_k);
    const T xv = rwkv_mix(o, x, x_prev, layer.att_time_mix_v);
    const T xr = rwkv_mix(o, x, x_prev, layer.att_time_mix_r);
    r = o.sigmoid(o.mul_mat(layer.att_receptance, xr));
    k = o.mul_mat(layer.att_key, xk);
    v = o.mul_mat(layer.att_value, xv);
}

// One step of the weighted key-value recurrence. The accumulators are kept scaled by
// exp(-max), so that no exponential of a large key is ever formed. The step is element-wise
// over n_embed values: it runs as four operations of the tensor library (the result and
// the three new accumulators), not as two dozen small ones, each of which would cost every
// thread a synchronisation.
template <class Ops, class T = typename Ops::T>
T rwkv_att_wkv(Ops &o, T time_first, T time_decay, T k, T v, T &num, T &den, T &max) {
    T inputs[7] = {time_first, time_decay, k, v, num, den, max};
    const T wkv = o.wkv_part(inputs, RWKV_WKV_RESULT);
    num = o.wkv_part(inputs, RWKV_WKV_NUM);
    den = o.wkv_part(inputs, RWKV_WKV_DEN);
    max = o.wkv_part(inputs, RWKV_WKV_MAX);
    return wkv;
}

// Time mixing. With several tokens the recurrence runs row by row, and its results replace
// the rows of x_prev: the graph computes nodes in the order they were added, and every
// reader of the old rows (the three mixes, through r, which is added first, and through k
// and v, which the first step pulls in) comes before the first copy into x_prev.
template <class Ops, class T = typename Ops::T>
T rwkv_att(Ops &o, T x, const rwkv_layer_t<T> &layer, rwkv_layer_state_t<T> &state) {
    T x_prev;
    rwkv_carry_x(o, layer.ln1_weight, layer.ln1_bias, x, x_prev, state.att_last_x);
    T r, k, v;
    rwkv_att_rkv(o, layer, x, x_prev, r, k, v);
    const uint64_t n = Ops::rows(x);
    T wkv;
    if (n == 1) {
        wkv = rwkv_att_wkv(o, layer.att_time_first, layer.att_time_decay, k, v, state.att_num, state.att_den,
                           state.att_max);
    } else {
        o.expand(r);
        for (uint64_t t = 0; t < n; ++t) {
            const T step = rwkv_att_wkv(o, layer.att_time_first, layer.att_time_decay, o.row(k, t), o.row(v, t),
                                        state.att_num, state.att_den, state.att_max);
            o.copy_out(step, o.row(x_prev, t));
        }
        wkv = x_prev;
    }
    return o.mul_mat(layer.att_output, o.mul(r, wkv));
}

// Channel mixing, on all rows at once.
template <class Ops, class T = typename Ops::T>
T rwkv_ffn(Ops &o, T x, const rwkv_layer_t<T> &layer, rwkv_layer_state_t<T> &state) {
    T x_prev;
    rwkv_carry_x(o, layer.ln2_weight, layer.ln2_bias, x, x_prev, state.ffn_last_x);
    const T xk = rwkv_mix(o, x, x_prev, layer.ffn_time_mix_k);
    const T xr = rwkv_mix(o, x, x_prev, layer.ffn_time_mix_r);
    const T r = o.sigmoid(o.mul_mat(layer.ffn_receptance, xr));
    const T k = o.sqr_inplace(o.relu_inplace(o.mul_mat(layer.ffn_key, xk)));
    return o.mul_inplace(r, o.mul_mat(layer.ffn_value, k));
}

// The whole graph: every block's state copies come before anything of the head, so a
// graph cut after them computes the complete new state and nothing of the logits.
// `state_done` runs after the last state copy.
template <class Ops, class T = typename Ops::T, class StateDone>
void rwkv_graph_body(Ops &o, const rwkv_params_t<T> &model, T tokens, const rwkv_layer_state_t<T> *inputs,
                     const rwkv_layer_state_t<T> *outputs, T logits, StateDone state_done) {
    T x = o.get_rows(model.emb, tokens);
    x = rwkv_layer_norm(o, x, model.ln0_weight, model.ln0_bias);
    for (size_t i = 0; i < model.layers.size(); ++i) {
        const rwkv_layer_t<T> &layer = model.layers[i];
        rwkv_layer_state_t<T> state = inputs[i];
        x = o.add_inplace(x, rwkv_att(o, x, layer, state));
        x = o.add_inplace(x, rwkv_ffn(o, x, layer, state));
        o.copy_out(state.ffn_last_x, outputs[i].ffn_last_x);
        o.copy_out(state.att_last_x, outputs[i].att_last_x);
        o.copy_out(state.att_num, outputs[i].att_num);
        o.copy_out(state.att_den, outputs[i].att_den);
        o.copy_out(state.att_max, outputs[i].att_max);
    }
    state_done();
    const uint64_t n = Ops::rows(x);
    const T last = n == 1 ? x : o.row(x, n - 1);
    const T normed = rwkv_layer_norm(o, last, model.ln_out_weight, model.ln_out_bias);
    o.work_area();
    o.copy_out(o.mul_mat(model.head, normed), logits);
}

bool build_graph(ggml_context *ctx, const rwkv_model &model, ggml_tensor *tokens, const rwkv_layer_state *inputs,
                 const rwkv_layer_state *outputs, ggml_tensor *logits, ggml_cgraph *cgraph, ggml_cgraph *cgraph_state,
                 size_t *pre_logits_nodes, size_t *post_logits_nodes) {
    real_ops o{ctx, cgraph};
    rwkv_graph_body(o, static_cast<const rwkv_params_t<ggml_tensor *> &>(model), tokens, inputs, outputs, logits,
                    [&]() {
                        ggml_graph_cpy(cgraph, cgraph_state);
                        *pre_logits_nodes = (size_t)ggml_graph_n_nodes(cgraph);
                    });
    *post_logits_nodes = (size_t)ggml_graph_n_nodes(cgraph);
    return true;
}

// Shapes of the state parts and the token and logits tensors of an estimate.
void future_graph(rwkv_future_ctx &ctx, const rwkv_params_t<rwkv_future_tensor> &model, uint32_t n_threads,
                  uint64_t sequence_len) {
    const rwkv_future_tensor part = ctx.declare(GGML_TYPE_F32, model.emb.width, 1);
    const rwkv_layer_state_t<rwkv_future_tensor> state{part, part, part, part, part};
    const std::vector<rwkv_layer_state_t<rwkv_future_tensor>> states(std::max<size_t>(model.layers.size(), 1), state);
    const rwkv_future_tensor tokens = ctx.declare(GGML_TYPE_I32, sequence_len, 1);
    const rwkv_future_tensor logits = ctx.declare(GGML_TYPE_F32, model.head.height, 1);
    const rwkv_future_tensor &ffn_key = model.layers.empty() ? model.head : model.layers[0].ffn_key;
    future_ops o{ctx, ffn_key.type, ffn_key.height, n_threads, sequence_len};
    rwkv_graph_body(o, model, tokens, states.data(), states.data(), logits, []() {});
}

// Node (and leaf) capacity of a graph whose builder creates at most `tensors` tensors: its
// leafs are the weights (18 per block and 7 more), the state views and its own inputs.
size_t graph_capacity(size_t tensors, size_t n_layer) { return tensors + 28 * n_layer + 16; }

rwkv_future_tensor shape_of(const ggml_tensor *t) {
    return t ? rwkv_future_tensor{t->type, (uint64_t)t->ne[0], (uint64_t)t->ne[1]} : rwkv_future_tensor{};
}

} // namespace

void rwkv_max_impl(ggml_tensor *dst, const ggml_tensor *a, const ggml_tensor *b, int ith, int nth, void *) {
    const int64_t n = ggml_nelements(dst);
    const int64_t share = (n + nth - 1) / nth;
    const int64_t begin = share * ith;
    const int64_t end = std::min(n, begin + share);
    float *out = static_cast<float *>(dst->data);
    const float *x = static_cast<const float *>(a->data);
    const float *y = static_cast<const float *>(b->data);
    for (int64_t i = begin; i < end; ++i) out[i] = y[i] > x[i] ? y[i] : x[i];
}

rwkv_graph::rwkv_graph(rwkv_graph &&other) noexcept
    : ctx(std::move(other.ctx)), tokens(other.tokens), cgraph(other.cgraph), cgraph_state(other.cgraph_state),
      allocr(other.allocr), pre_logits_nodes(other.pre_logits_nodes), post_logits_nodes(other.post_logits_nodes) {
    other.tokens = nullptr;
    other.cgraph = nullptr;
    other.cgraph_state = nullptr;
    other.allocr = nullptr;
    sched = std::move(other.sched);
    sched_graph = other.sched_graph;
    placement = other.placement;
    other.sched_graph = nullptr;
}

rwkv_graph &rwkv_graph::operator=(rwkv_graph &&other) noexcept {
    if (this != &other) {
        this->~rwkv_graph();
        new (this) rwkv_graph(std::move(other));
    }
    return *this;
}

rwkv_graph::~rwkv_graph() {
    sched.reset();
    sched_graph = nullptr;
    if (allocr) ggml_gallocr_free(allocr);
    allocr = nullptr;
    cgraph = nullptr;
    cgraph_state = nullptr;
}

bool rwkv_build_serial_graph(ggml_context *ctx, const rwkv_model &model, ggml_tensor *tokens,
                             const rwkv_layer_state *inputs, const rwkv_layer_state *outputs, ggml_tensor *logits,
                             ggml_cgraph *cgraph, ggml_cgraph *cgraph_state, size_t *pre_logits_nodes,
                             size_t *post_logits_nodes) {
    return ggml_nelements(tokens) == 1 && build_graph(ctx, model, tokens, inputs, outputs, logits, cgraph,
                                                      cgraph_state, pre_logits_nodes, post_logits_nodes);
}

bool rwkv_build_sequence_graph(ggml_context *ctx, const rwkv_model &model, ggml_tensor *tokens,
                               const rwkv_layer_state *inputs, const rwkv_layer_state *outputs, ggml_tensor *logits,
                               ggml_cgraph *cgraph, ggml_cgraph *cgraph_state, size_t *pre_logits_nodes,
                               size_t *post_logits_nodes) {
    return build_graph(ctx, model, tokens, inputs, outputs, logits, cgraph, cgraph_state, pre_logits_nodes,
                       post_logits_nodes);
}

rwkv_future_tensor rwkv_future_graph_work(rwkv_future_ctx &ctx, enum ggml_type ffn_key_type, uint64_t ffn_key_height,
                                          uint32_t n_threads, uint64_t sequence_len) {
    const enum ggml_type row_type = ffn_key_type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    const uint64_t threads = std::max<uint32_t>(n_threads, 1);
    const size_t size = threads * rwkv_future_tensor::size(row_type, ffn_key_height, sequence_len) + 64 * (threads - 1);
    return ctx.alloc(GGML_TYPE_I8, size, 1);
}

void rwkv_future_serial_graph(rwkv_future_ctx &ctx, const rwkv_params_t<rwkv_future_tensor> &model,
                              uint32_t n_threads) {
    future_graph(ctx, model, n_threads, 1);
}

void rwkv_future_sequence_graph(rwkv_future_ctx &ctx, const rwkv_params_t<rwkv_future_tensor> &model,
                                uint64_t sequence_len) {
    future_graph(ctx, model, 1, sequence_len);
}

rwkv_params_t<rwkv_future_tensor> rwkv_future_params(const rwkv_model &model) {
    rwkv_params_t<rwkv_future_tensor> out;
    out.emb = shape_of(model.emb);
    out.ln0_weight = shape_of(model.ln0_weight);
    out.ln0_bias = shape_of(model.ln0_bias);
    out.ln_out_weight = shape_of(model.ln_out_weight);
    out.ln_out_bias = shape_of(model.ln_out_bias);
    out.head = shape_of(model.head);
    if (!model.layers.empty()) {
        const rwkv_layer &l = model.layers[0];
        rwkv_layer_t<rwkv_future_tensor> f;
        f.ln1_weight = shape_of(l.ln1_weight);
        f.ln1_bias = shape_of(l.ln1_bias);
        f.att_time_mix_k = shape_of(l.att_time_mix_k);
        f.att_time_mix_v = shape_of(l.att_time_mix_v);
        f.att_time_mix_r = shape_of(l.att_time_mix_r);
        f.att_time_first = shape_of(l.att_time_first);
        f.att_time_decay = shape_of(l.att_time_decay);
        f.att_key = shape_of(l.att_key);
        f.att_value = shape_of(l.att_value);
        f.att_receptance = shape_of(l.att_receptance);
        f.att_output = shape_of(l.att_output);
        f.ln2_weight = shape_of(l.ln2_weight);
        f.ln2_bias = shape_of(l.ln2_bias);
        f.ffn_time_mix_k = shape_of(l.ffn_time_mix_k);
        f.ffn_time_mix_r = shape_of(l.ffn_time_mix_r);
        f.ffn_key = shape_of(l.ffn_key);
        f.ffn_value = shape_of(l.ffn_value);
        f.ffn_receptance = shape_of(l.ffn_receptance);
        out.layers.assign(model.layers.size(), f);
    }
    return out;
}

uint32_t rwkv_max_layers() {
    // Counts grow by the same amount with every block: measure one and none.
    static const uint32_t limit = []() {
        rwkv_params_t<rwkv_future_tensor> shapes;
        const rwkv_future_tensor v{GGML_TYPE_F32, 32, 1};
        const rwkv_future_tensor m{GGML_TYPE_F32, 32, 32};
        shapes.emb = shapes.head = m;
        shapes.ln0_weight = shapes.ln0_bias = shapes.ln_out_weight = shapes.ln_out_bias = v;
        rwkv_future_ctx none;
        rwkv_future_serial_graph(none, shapes, 1);
        rwkv_layer_t<rwkv_future_tensor> l;
        l.ln1_weight = l.ln1_bias = l.ln2_weight = l.ln2_bias = v;
        l.att_time_mix_k = l.att_time_mix_v = l.att_time_mix_r = l.att_time_first = l.att_time_decay = v;
        l.ffn_time_mix_k = l.ffn_time_mix_r = v;
        l.att_key = l.att_value = l.att_receptance = l.att_output = l.ffn_key = l.ffn_value = l.ffn_receptance = m;
        shapes.layers.assign(1, l);
        rwkv_future_ctx one;
        rwkv_future_serial_graph(one, shapes, 1);
        const size_t per_block = one.objects_count - none.objects_count + 28;
        const size_t fixed = none.objects_count + 16 + 1; // and the token tensor
        return (uint32_t)((RWKV_MAX_GRAPH_TENSORS - fixed) / per_block);
    }();
    return limit;
}

bool rwkv_make_graph(rwkv_graph &graph, const rwkv_model &model, size_t sequence_len, uint32_t n_threads,
                     const rwkv_layer_state *inputs, const rwkv_layer_state *outputs, ggml_tensor *logits,
                     const std::vector<ggml_backend_dev_t> &devices) {
    const bool serial = sequence_len == 1;
    const char *const kind = serial ? "serial" : "sequence";
    const size_t n_layer = model.layers.size();

    const rwkv_params_t<rwkv_future_tensor> shapes = rwkv_future_params(model);
    if (!serial) {
        // The count grows by the same amount with every token: a run too long for a graph
        // is refused without walking all of it.
        rwkv_future_ctx two, three;
        rwkv_future_sequence_graph(two, shapes, 2);
        rwkv_future_sequence_graph(three, shapes, 3);
        const size_t per_token = three.objects_count - two.objects_count;
        const size_t room = RWKV_MAX_GRAPH_TENSORS > two.objects_count ? RWKV_MAX_GRAPH_TENSORS - two.objects_count : 0;
        RWKV_ENSURE(RWKV_AREA_GRAPH | RWKV_KIND_ALLOC, sequence_len - 2 <= room / std::max<size_t>(per_token, 1),
                    false, "The %s graph for %zu tokens would hold more than the %zu tensors it may have", kind,
                    sequence_len, RWKV_MAX_GRAPH_TENSORS);
    }
    rwkv_future_ctx future;
    if (serial) {
        future.alloc(GGML_TYPE_I32, 1, 1, false);
        rwkv_future_serial_graph(future, shapes, n_threads);
    } else {
        future.alloc(GGML_TYPE_I32, sequence_len, 1, true);
        rwkv_future_sequence_graph(future, shapes, sequence_len);
    }
    RWKV_ENSURE(RWKV_AREA_GRAPH | RWKV_KIND_ALLOC, future.objects_count <= RWKV_MAX_GRAPH_TENSORS, false,
                "The %s graph for %zu tokens would hold more than the %zu tensors it may have", kind,
                sequence_len, RWKV_MAX_GRAPH_TENSORS);

    const size_t capacity = graph_capacity(future.objects_count, n_layer);
    rwkv_graph made;
    made.ctx = rwkv_ggml_context(future, 2 * ggml_graph_overhead_custom(capacity, false));
    RWKV_ENSURE(RWKV_AREA_CONTEXT | RWKV_KIND_ALLOC, made.ctx.ctx, false, "Failed to allocate %s graph context", kind);

    made.tokens = ggml_new_tensor_1d(made.ctx.ctx, GGML_TYPE_I32, (int64_t)sequence_len);
    ggml_set_input(made.tokens);
    made.cgraph = ggml_new_graph_custom(made.ctx.ctx, capacity, false);
    made.cgraph_state = ggml_new_graph_custom(made.ctx.ctx, capacity, false);
    RWKV_ENSURE(RWKV_KIND_ALLOC, made.cgraph && made.cgraph_state, false, "Failed to allocate %s graph", kind);

    const bool built =
        serial ? rwkv_build_serial_graph(made.ctx.ctx, model, made.tokens, inputs, outputs, logits, made.cgraph,
                                         made.cgraph_state, &made.pre_logits_nodes, &made.post_logits_nodes)
               : rwkv_build_sequence_graph(made.ctx.ctx, model, made.tokens, inputs, outputs, logits, made.cgraph,
                                           made.cgraph_state, &made.pre_logits_nodes, &made.post_logits_nodes);
    RWKV_ENSURE(RWKV_AREA_GRAPH, built, false, nullptr);

    if (!devices.empty()) {
        // the scheduler places every operation where its weights live
        made.sched.reset(new qmre::ggml_bridge::graph_scheduler());
        std::string error;
        RWKV_ENSURE(RWKV_AREA_CONTEXT | RWKV_KIND_ALLOC, made.sched->init(devices, capacity, &error), false,
                    "Failed to start the devices of the %s graph: %s", kind, error.c_str());
        // The scheduler rewrites a graph's operands when it splits it over the devices, so a
        // graph is split once: here, the full graph, which every evaluation then computes
        // (the state-only graph shares its nodes).
        RWKV_ENSURE(RWKV_AREA_CONTEXT | RWKV_KIND_ALLOC, made.sched->alloc(made.cgraph), false,
                    "Failed to allocate %s graph memory", kind);
        made.sched_graph = made.cgraph;
        graph = std::move(made);
        return true;
    }

    // Every intermediate gets its place once; the state-only graph is a prefix of the
    // full one, so the same places serve it.
    made.allocr = ggml_gallocr_new(qmre::ggml_bridge::cpu_buffer_type());
    RWKV_ENSURE(RWKV_AREA_CONTEXT | RWKV_KIND_ALLOC, made.allocr && ggml_gallocr_alloc_graph(made.allocr, made.cgraph),
                false, "Failed to allocate %s graph memory", kind);
    graph = std::move(made);
    return true;
}



} // namespace qmre::rwkv
