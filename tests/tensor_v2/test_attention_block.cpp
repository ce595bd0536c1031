// A hand-built attention block on tensor library v2, as the version-2 runners build one: Q4_0
// embedding rows, RMS norm scaled by a repeated weight, Q/K/V products of quantised weights, rotary
// embedding, keys and values stored into F16 cache views, permutes, scaling, the causal mask,
// soft-max, the product with the values and the merged heads made contiguous, then the output
// product. Computed on 1 and 4 threads in both block layouts and compared with a scalar reference
// written from the definitions of each step.
#include <cmath>

#include "kernel_test_util.h"

using namespace v2test;
using namespace qmre_v2;

namespace {

// HD comes to 32 and a row of 64 values fills two blocks of 32, so quantised rows end on block
// boundaries.
const int N_EMBD = 64, N_HEAD = 2, HD = N_EMBD / N_HEAD, N_CTX = 8, N_VOCAB = 10;
// M = 5 positions have to fit in the N_CTX = 8 positions of the cache.
const int N_PAST = 2, N = 3, M = N_PAST + N;
// Token 7 appears twice, so two positions start from the same embedding and differ through their
// position alone. The ids must stay below N_VOCAB.
const int TOKENS[N] = {7, 2, 7};

struct Weights {
    std::vector<float> emb, norm, wq, wk, wv, wo;  // F32 originals
    std::vector<float> k_past, v_past;             // cache contents of the past positions
};

// One seeded generator feeds the fills in turn, so reordering them or changing a size alters the
// values of those that follow.
Weights make_weights() {
    Weights w;
    std::mt19937 rng(2024);
    auto fill = [&](std::vector<float>& v, size_t n, float a) {
        v.resize(n);
        for (float& f : v) f = std::uniform_real_distribution<float>(-a, a)(rng);
    };
    fill(w.emb, (size_t)N_EMBD * N_VOCAB, 1.0f);
    fill(w.norm, N_EMBD, 1.5f);
    fill(w.wq, (size_t)N_EMBD * N_EMBD, 0.3f);
    fill(w.wk, (size_t)N_EMBD * N_EMBD, 0.3f);
    fill(w.wv, (size_t)N_EMBD * N_EMBD, 0.3f);
    fill(w.wo, (size_t)N_EMBD * N_EMBD, 0.3f);
    fill(w.k_past, (size_t)N_EMBD * N_PAST, 1.0f);
    fill(w.v_past, (size_t)N_EMBD * N_PAST, 1.0f);
    return w;
}

// ---------------- the scalar reference ----------------

std::vector<float> dequant(ggml_v2_type t, const std::vector<float>& f) {
    // Going through the library's own row functions puts the same quantisation error into the
    // reference as into the graph. The result depends on the block layout in force, so call this
    // after SetQuantsUnshuffled.
    const ggml_v2_quantize_fns fns = ggml_v2_get_quantize_fn_table(t);
    // The sizes must be whole blocks: the 4096 values of wq make 128 blocks.
    std::vector<uint8_t> q(f.size() / GGML_V2_BLCK_SIZE[t] * GGML_V2_TYPE_SIZE[t]);
    fns.quantize_row_q(f.data(), q.data(), (int)f.size());
    std::vector<float> out(f.size());
    fns.dequantize_row_q(q.data(), out.data(), (int)f.size());
    return out;
}

// Activations as the quantised product sees them: quantised to the dot partner and read back.
std::vector<float> as_partner(ggml_v2_type t, const float* x, int n) {
    const ggml_v2_quantize_fns fns = ggml_v2_get_quantize_fn_table(t);
    const ggml_v2_type pt = fns.vec_dot_type;
    std::vector<uint8_t> q((size_t)n / 32 * GGML_V2_TYPE_SIZE[pt]);
    fns.quantize_row_q_dot(x, q.data(), n);
    std::vector<float> v((size_t)n);
    const size_t bs = GGML_V2_TYPE_SIZE[pt];
    for (int b = 0; b < n / 32; b++) {
        float d;
        memcpy(&d, q.data() + b * bs, sizeof(float));  // every partner block starts with its scale
        // The codes are the last 32 bytes of a partner block, so counting back from its end works
        // whatever the header holds: a 36-byte block has them at offset 4, a 40-byte block at 8.
        const int8_t* qs = (const int8_t*)(q.data() + (b + 1) * bs - 32);
        for (int i = 0; i < 32; i++) v[(size_t)b * 32 + i] = d * qs[i];
    }
    return v;
}

// y (N x out) = W (out x in) . x for every row of x, with W's values and x's values given.
std::vector<double> product(const std::vector<float>& w, const std::vector<std::vector<float>>& xs, int n_out) {
    // The input row is the outer loop, so the result lies in the order that floats_of gives for
    // the graph's output. Row o of w starts at o * x.size().
    std::vector<double> y;
    for (const auto& x : xs)
        for (int o = 0; o < n_out; o++) {
            double s = 0;
            for (size_t k = 0; k < x.size(); k++) s += (double)w[o * x.size() + k] * x[k];
            y.push_back(s);
        }
    return y;
}

void rope_row(float* x, int p) {
    // For HD = 32 the factor is about 0.5623, so position 2 turns its successive pairs by 2, 1.125
    // and 0.632 radians. Position 0 leaves the row unchanged.
    const float theta_scale = expf(-18.420681f / (float)HD);
    float theta = (float)p;
    for (int i = 0; i < HD; i += 2) {
        const float c = cosf(theta), s = sinf(theta);
        theta *= theta_scale;
        // Both values are saved first, since the second line needs the x[i] that the first one
        // overwrites.
        const float x0 = x[i], x1 = x[i + 1];
        x[i] = x0 * c - x1 * s;
        x[i + 1] = x0 * s + x1 * c;
    }
}

std::vector<double> reference(const Weights& w) {
    // These types have to match those that run_block gives wq, wk and wv, or the two sides round
    // differently.
    const ggml_v2_type tq = GGML_V2_TYPE_Q4_0, tk = GGML_V2_TYPE_Q4_1, tv = GGML_V2_TYPE_Q8_0;
    const std::vector<float> emb = dequant(GGML_V2_TYPE_Q4_0, w.emb);
    // embedding rows, RMS norm, times the norm weight
    std::vector<std::vector<float>> cur(N, std::vector<float>(N_EMBD));
    for (int t = 0; t < N; t++) {
        const float* e = &emb[(size_t)TOKENS[t] * N_EMBD];
        double ss = 0;
        for (int i = 0; i < N_EMBD; i++) ss += (double)e[i] * e[i];
        // The small term under the root keeps the scale finite for a row of zeros.
        const float scale = 1.0f / sqrtf((float)(ss / N_EMBD) + 1e-6f);
        for (int i = 0; i < N_EMBD; i++) cur[t][i] = w.norm[i] * (e[i] * scale);
    }
    // The same activations are quantised three times because the partner format follows from the
    // weight type.
    std::vector<std::vector<float>> xq, xk, xv;
    for (int t = 0; t < N; t++) {
        xq.push_back(as_partner(tq, cur[t].data(), N_EMBD));
        xk.push_back(as_partner(tk, cur[t].data(), N_EMBD));
        xv.push_back(as_partner(tv, cur[t].data(), N_EMBD));
    }
    const auto q = product(dequant(tq, w.wq), xq, N_EMBD);
    const auto k = product(dequant(tk, w.wk), xk, N_EMBD);
    const auto v = product(dequant(tv, w.wv), xv, N_EMBD);

    // rotary embedding per head, positions N_PAST + t; caches hold half values
    std::vector<float> Q((size_t)N * N_EMBD), Kc((size_t)M * N_EMBD), Vc((size_t)M * N_EMBD);
    // Past keys are stored without rotation, just as run_block writes them into its cache; the
    // rotation applies to the new positions.
    for (int i = 0; i < N_PAST * N_EMBD; i++) Kc[i] = round_h(w.k_past[i]), Vc[i] = round_h(w.v_past[i]);
    for (int t = 0; t < N; t++) {
        for (int i = 0; i < N_EMBD; i++) Q[t * N_EMBD + i] = (float)q[t * N_EMBD + i];
        std::vector<float> kr(N_EMBD);
        for (int i = 0; i < N_EMBD; i++) kr[i] = (float)k[t * N_EMBD + i];
        // Each head is rotated as a row of its own, so the angle starts again at the position for
        // its first pair.
        for (int h = 0; h < N_HEAD; h++) {
            rope_row(&Q[t * N_EMBD + h * HD], N_PAST + t);
            rope_row(&kr[h * HD], N_PAST + t);
        }
        for (int i = 0; i < N_EMBD; i++) {
            Kc[(N_PAST + t) * N_EMBD + i] = round_h(kr[i]);
            Vc[(N_PAST + t) * N_EMBD + i] = round_h((float)v[t * N_EMBD + i]);
        }
    }
    // attention per head: scores through half-precision queries, mask, table soft-max
    std::vector<std::vector<float>> merged(N, std::vector<float>(N_EMBD));
    const float scale = 1.0f / sqrtf((float)HD);
    for (int h = 0; h < N_HEAD; h++)
        for (int t = 0; t < N; t++) {
            std::vector<float> s(M);
            float mx = -INFINITY;
            for (int j = 0; j < M; j++) {
                double d = 0;
                for (int c = 0; c < HD; c++) d += (double)Kc[j * N_EMBD + h * HD + c] * round_h(Q[t * N_EMBD + h * HD + c]);
                // For t = 0 the positions j = 3 and 4 are masked, and for t = 2 none is. Position
                // 0 stays visible for each t, so the maximum is finite.
                s[j] = j > N_PAST + t ? -INFINITY : (float)d * scale;
                mx = std::max(mx, s[j]);
            }
            double sum = 0;
            for (int j = 0; j < M; j++) {
                // Subtracting the maximum makes the largest exponent 0, so its weight is 1 and the
                // sum cannot vanish. The table is indexed by the bits of the half-precision
                // difference, and masked entries bypass it.
                s[j] = s[j] == -INFINITY ? 0.0f : h2f(ggml_v2_table_exp_f16[ggml_v2_fp32_to_fp16(s[j] - mx)]);
                sum += s[j];
            }
            for (int c = 0; c < HD; c++) {
                double o = 0;
                for (int j = 0; j < M; j++) o += (double)Vc[j * N_EMBD + h * HD + c] * s[j];
                // The weights are left unnormalised, and one division by their sum at the end does
                // that for the whole head slice.
                merged[t][h * HD + c] = (float)(o / sum);
            }
        }
    std::vector<std::vector<float>> mh;
    for (auto& m : merged) {
        for (float& f : m) f = round_h(f);  // the F16 output weights see half-precision activations
        mh.push_back(m);
    }
    std::vector<float> wo16(w.wo.size());
    for (size_t i = 0; i < wo16.size(); i++) wo16[i] = round_h(w.wo[i]);
    return product(wo16, mh, N_EMBD);
}

// ---------------- the graph ----------------

ggml_v2_tensor* quantised(ggml_v2_context* ctx, ggml_v2_type t, const std::vector<float>& f, int ne0, int ne1) {
    // Quantises the F32 originals in one call, as dequant does, so that both sides hold the same
    // codes.
    ggml_v2_tensor* q = ggml_v2_new_tensor_2d(ctx, t, ne0, ne1);
    ggml_v2_get_quantize_fn_table(t).quantize_row_q(f.data(), q->data, (int)f.size());
    return q;
}

std::vector<float> run_block(const Weights& w, int n_threads) {
    // Each run has its own context, weights and caches, so the run on four threads cannot see keys
    // or values stored by the run on one.
    Ctx ctx(16u << 20);
    ggml_v2_tensor* emb = quantised(ctx, GGML_V2_TYPE_Q4_0, w.emb, N_EMBD, N_VOCAB);
    ggml_v2_tensor* wq = quantised(ctx, GGML_V2_TYPE_Q4_0, w.wq, N_EMBD, N_EMBD);
    ggml_v2_tensor* wk = quantised(ctx, GGML_V2_TYPE_Q4_1, w.wk, N_EMBD, N_EMBD);
    ggml_v2_tensor* wv = quantised(ctx, GGML_V2_TYPE_Q8_0, w.wv, N_EMBD, N_EMBD);
    ggml_v2_tensor* wo = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, N_EMBD, N_EMBD);
    ggml_v2_fp32_to_fp16_row(w.wo.data(), (ggml_v2_fp16_t*)wo->data, w.wo.size());
    ggml_v2_tensor* norm = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, N_EMBD);
    memcpy(norm->data, w.norm.data(), N_EMBD * sizeof(float));

    // The caches are flat, 64 values to a position. The two past positions take the first 128
    // elements, and positions 5 to 7 stay zero and outside the views below.
    ggml_v2_tensor* k_cache = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F16, N_EMBD * N_CTX);
    ggml_v2_tensor* v_cache = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F16, N_EMBD * N_CTX);
    ggml_v2_set_zero(k_cache);
    ggml_v2_set_zero(v_cache);
    ggml_v2_fp32_to_fp16_row(w.k_past.data(), (ggml_v2_fp16_t*)k_cache->data, w.k_past.size());
    ggml_v2_fp32_to_fp16_row(w.v_past.data(), (ggml_v2_fp16_t*)v_cache->data, w.v_past.size());

    ggml_v2_tensor* tokens = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, N);
    memcpy(tokens->data, TOKENS, sizeof(TOKENS));

    ggml_v2_tensor* x = ggml_v2_get_rows(ctx, emb, tokens);
    ggml_v2_tensor* cur = ggml_v2_rms_norm(ctx, x);
    // The norm weight is one row, so it is repeated to the three rows of cur before the
    // element-wise product.
    cur = ggml_v2_mul(ctx, ggml_v2_repeat(ctx, norm, cur), cur);

    // The reshape splits the 64 values of a token into two heads of 32 without moving data, and
    // N_PAST makes the first new token rotate as position 2.
    ggml_v2_tensor* Qcur = ggml_v2_rope_inplace(ctx, ggml_v2_reshape_3d(ctx, ggml_v2_mul_mat(ctx, wq, cur), HD, N_HEAD, N),
                                                N_PAST, HD, 0);
    ggml_v2_tensor* Kcur = ggml_v2_rope_inplace(ctx, ggml_v2_reshape_3d(ctx, ggml_v2_mul_mat(ctx, wk, cur), HD, N_HEAD, N),
                                                N_PAST, HD, 0);
    ggml_v2_tensor* Vcur = ggml_v2_mul_mat(ctx, wv, cur);

    std::unique_ptr<ggml_v2_cgraph> g(new ggml_v2_cgraph());
    g->n_threads = n_threads;
    {
        // The view skips the past: 2 bytes * 64 * 2 = 256 bytes in, followed by 3 * 64 = 192
        // elements for the new tokens.
        ggml_v2_tensor* k = ggml_v2_view_1d(ctx, k_cache, N * N_EMBD, ggml_v2_element_size(k_cache) * N_EMBD * N_PAST);
        ggml_v2_tensor* v = ggml_v2_view_1d(ctx, v_cache, N * N_EMBD, ggml_v2_element_size(v_cache) * N_EMBD * N_PAST);
        // These copies go into the graph before the attention. The views of the cache used later
        // have no link to them as sources, so the order of insertion alone makes the new keys and
        // values arrive before they are read.
        ggml_v2_build_forward_expand(g.get(), ggml_v2_cpy(ctx, Kcur, k));
        ggml_v2_build_forward_expand(g.get(), ggml_v2_cpy(ctx, Vcur, v));
    }
    // Swapping the head and token axes gives (HD, N, N_HEAD), so that the matrix product treats
    // the heads as separate matrices.
    ggml_v2_tensor* Q = ggml_v2_permute(ctx, Qcur, 0, 2, 1, 3);
    ggml_v2_tensor* K = ggml_v2_permute(
        ctx, ggml_v2_reshape_3d(ctx, ggml_v2_view_1d(ctx, k_cache, M * N_EMBD, 0), HD, N_HEAD, M), 0, 2, 1, 3);
    // The result is (M, N, N_HEAD): a row holds one query's scores over the 5 keys, which is the
    // axis that the mask and the soft-max work along.
    ggml_v2_tensor* KQ = ggml_v2_mul_mat(ctx, K, Q);
    ggml_v2_tensor* KQ_scaled = ggml_v2_scale(ctx, KQ, ggml_v2_new_f32(ctx, 1.0f / sqrtf((float)HD)));
    ggml_v2_tensor* KQ_masked = ggml_v2_diag_mask_inf(ctx, KQ_scaled, N_PAST);
    ggml_v2_tensor* KQ_soft_max = ggml_v2_soft_max(ctx, KQ_masked);
    // The permute turns (HD, N_HEAD, M) into (M, HD, N_HEAD), putting positions first to meet the
    // rows of weights. The copy makes this contiguous F32.
    ggml_v2_tensor* V_trans = ggml_v2_cpy(
        ctx,
        ggml_v2_permute(ctx, ggml_v2_reshape_3d(ctx, ggml_v2_view_1d(ctx, v_cache, M * N_EMBD, 0), HD, N_HEAD, M), 1, 2,
                        0, 3),
        ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, M, HD, N_HEAD));
    ggml_v2_tensor* KQV = ggml_v2_mul_mat(ctx, V_trans, KQ_soft_max);
    // KQV is (HD, N, N_HEAD); swapping the axes back puts the heads of one token side by side.
    // This changes strides alone, so cont has to write the data out before the reshape to 64 by 3.
    ggml_v2_tensor* merged = ggml_v2_permute(ctx, KQV, 0, 2, 1, 3);
    cur = ggml_v2_cont(ctx, merged);
    cur = ggml_v2_reshape_2d(ctx, cur, N_EMBD, N);
    ggml_v2_tensor* out = ggml_v2_mul_mat(ctx, wo, cur);
    ggml_v2_build_forward_expand(g.get(), out);
    ggml_v2_graph_compute(ctx, g.get());
    // The values are copied out here, before the context that owns them is freed.
    return floats_of(out);
}

TEST(AttentionBlock, MatchesTheScalarReferenceOnOneAndFourThreadsInBothLayouts) {
    LayoutGuard guard;
    const Weights w = make_weights();
    for (bool unshuffled : {false, true}) {
        // The setting comes before both the reference and the runs, since each quantises the
        // weights afresh in the current layout.
        SetQuantsUnshuffled(unshuffled);
        Ctx init;  // the half-precision tables
        const std::vector<double> want = reference(w);
        const std::vector<float> one = run_block(w, 1);
        const std::vector<float> four = run_block(w, 4);
        ASSERT_EQ(one.size(), want.size());
        // Exact equality is intended: dividing the work among threads must not change a single
        // rounding.
        EXPECT_EQ(one, four) << "the thread count changed the result";
        double max_abs = 0;
        for (double d : want) max_abs = std::max(max_abs, fabs(d));
        // Without this, outputs near zero on both sides would satisfy the absolute tolerance below
        // and prove nothing.
        ASSERT_GT(max_abs, 0.1);
        for (size_t i = 0; i < want.size(); i++)
            // the reference rounds as the graph does: what differs is the order of additions, up to 2.6e-7
            EXPECT_NEAR(one[i], want[i], 1e-6) << (unshuffled ? "unshuffled" : "shuffled") << " element " << i;
    }
}

}  // namespace
