// One attention layer built by hand the way the legacy runners build theirs
// (keys and values copied into F16 cache views, rotary embedding in modes 0
// and 1, scale, causal mask, soft-max, product with the permuted value
// cache), evaluated in two steps and checked against a naive reference.
#include "v1_test_util.h"

#include <cmath>

using namespace v1test;

namespace {

struct Layer {
    // n_rot counts the leading values of each head that are rotated; it must be even and at most
    // n_embd/n_head, and n_embd must divide evenly by n_head.
    int n_embd, n_head, n_rot, n_ctx;
    std::vector<float> wq, wk, wv, wo; // [n_embd (in), n_embd (out)] row = output
};

// The library's graph for N new tokens x at n_past; returns the output [n_embd, N].
std::vector<float> eval_graph(const Layer & L, ggml_v1_context * model_ctx, ggml_v1_tensor * memory_k,
        ggml_v1_tensor * memory_v, const std::vector<float> & x, int N, int n_past, int n_threads) {
    // d is the size of one head and Lt the number of cached positions once the new tokens are in.
    const int E = L.n_embd, H = L.n_head, d = E/H, Lt = n_past + N;
    const size_t es = ggml_v1_element_size(memory_k);
    // The graph's tensors live in this local context for one call, while the caches belong to the
    // caller and carry keys and values from one call to the next.
    Ctx ctx(8u << 20);
    (void) model_ctx;

    ggml_v1_tensor * Wq = f32_tensor(ctx, { E, E }, L.wq);
    ggml_v1_tensor * Wk = f32_tensor(ctx, { E, E }, L.wk);
    ggml_v1_tensor * Wv = f32_tensor(ctx, { E, E }, L.wv);
    ggml_v1_tensor * Wo = f32_tensor(ctx, { E, E }, L.wo);
    ggml_v1_tensor * inp = f32_tensor(ctx, { E, N }, x);

    Graph gf(n_threads);

    ggml_v1_tensor * q_new = ggml_v1_mul_mat(ctx, Wq, inp);
    ggml_v1_tensor * k_new = ggml_v1_mul_mat(ctx, Wk, inp);
    ggml_v1_tensor * v_new = ggml_v1_mul_mat(ctx, Wv, inp);
    {
        // The view starts behind the n_past positions already cached. With E = 64, n_past = 3 and
        // 2-byte elements that is 384 bytes into the cache.
        ggml_v1_tensor * kc = ggml_v1_view_1d(ctx, memory_k, N*E, es*E*n_past);
        ggml_v1_tensor * vc = ggml_v1_view_1d(ctx, memory_v, N*E, es*E*n_past);
        // These copies must enter the graph before the nodes that read the cache. The later views
        // of memory_k and memory_v have no link to the copies, so only the order in the graph
        // makes the new keys and values visible to them.
        ggml_v1_build_forward_expand(gf.get(), ggml_v1_cpy(ctx, k_new, kc));
        ggml_v1_build_forward_expand(gf.get(), ggml_v1_cpy(ctx, v_new, vc));
    }

    // Mode 0 rotates the N new queries for positions n_past onward. The permute turns [d, H, N]
    // into [d, N, H], so that the product below runs head by head.
    ggml_v1_tensor * Q = ggml_v1_permute(ctx,
            ggml_v1_rope(ctx, ggml_v1_cpy(ctx, q_new, ggml_v1_new_tensor_3d(ctx, GGML_V1_TYPE_F32, d, H, N)), n_past, L.n_rot, 0),
            0, 2, 1, 3);
    // Mode 1 takes the whole cache but rotates only positions from n_past on. The rotation is
    // written into the cache itself, so the earlier keys are already rotated and must not be
    // turned again.
    ggml_v1_tensor * K = ggml_v1_permute(ctx,
            ggml_v1_rope(ctx, ggml_v1_reshape_3d(ctx, ggml_v1_view_1d(ctx, memory_k, Lt*E, 0), d, H, Lt), n_past, L.n_rot, 1),
            0, 2, 1, 3);

    // Gives [Lt, N, H]: for each head, one row per new token holding its score against every
    // cached position.
    ggml_v1_tensor * KQ = ggml_v1_mul_mat(ctx, K, Q);
    ggml_v1_tensor * KQ_scaled = ggml_v1_scale(ctx, KQ, ggml_v1_new_f32(ctx, 1.0f/sqrtf((float) d)));
    // Row i keeps the first n_past + i + 1 scores and sets the rest to minus infinity. With n_past
    // = 3 and N = 2 the rows see 4 and 5 positions.
    ggml_v1_tensor * KQ_masked = ggml_v1_diag_mask_inf(ctx, KQ_scaled, n_past);
    ggml_v1_tensor * KQ_soft = ggml_v1_soft_max(ctx, KQ_masked);

    // The permute makes position the first axis, [Lt, d, H], so that each value component is a row
    // that can be multiplied with a soft-max row of length Lt.
    ggml_v1_tensor * Vt = ggml_v1_permute(ctx,
            ggml_v1_reshape_3d(ctx, ggml_v1_view_1d(ctx, memory_v, Lt*E, 0), d, H, Lt), 1, 2, 0, 3);
    ggml_v1_tensor * KQV = ggml_v1_mul_mat(ctx, Vt, KQ_soft);
    ggml_v1_tensor * merged = ggml_v1_permute(ctx, KQV, 0, 2, 1, 3);
    // After the permute the layout is [d, H, N] but not contiguous in memory. The copy writes the
    // heads of one token side by side, as the output matrix needs them.
    ggml_v1_tensor * cur = ggml_v1_cpy(ctx, merged, ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, E, N));
    ggml_v1_tensor * out = ggml_v1_mul_mat(ctx, Wo, cur);

    ggml_v1_build_forward_expand(gf.get(), out);
    ggml_v1_graph_compute(ctx, gf.get());
    EXPECT_FALSE(gf->failed);
    // Copies the result out, because its storage belongs to the local context.
    return std::vector<float>(f32(out), f32(out) + E*N);
}

// Naive reference with the same storage roundings: keys and values held in
// half precision, queries rounded to half for the key product.
struct Reference {
    // Holds a reference, so the layer must outlive this object.
    const Layer & L;
    std::vector<std::vector<float>> kcache, vcache; // per position, rotated keys

    explicit Reference(const Layer & l) : L(l) {}

    std::vector<double> matvec(const std::vector<float> & w, const float * x) const {
        const int E = L.n_embd;
        std::vector<double> y(E, 0.0);
        for (int o = 0; o < E; ++o)
            for (int i = 0; i < E; ++i) y[o] += (double) w[(size_t) o*E + i]*x[i];
        return y;
    }

    // Turns neighbouring pairs among the first n_rot values of each head; the rest stay as they
    // are. With n_rot = 16, the pair at i0 = 8 turns by pos * 10000^(-0.5), which is pos * 0.01.
    // Position 0 is left unchanged.
    void rotate(std::vector<double> & v, int pos) const {
        const int d = L.n_embd/L.n_head;
        for (int h = 0; h < L.n_head; ++h)
            for (int i0 = 0; i0 < L.n_rot; i0 += 2) {
                const double theta = pos*std::pow(10000.0, -(double) i0/L.n_rot);
                // Both old values are read before either is overwritten, since each new value
                // needs both.
                const double a = v[h*d + i0], b = v[h*d + i0 + 1];
                v[h*d + i0] = a*std::cos(theta) - b*std::sin(theta);
                v[h*d + i0 + 1] = a*std::sin(theta) + b*std::cos(theta);
            }
    }

    // Calls must follow the order of the positions, because the step at n_past reads the keys and
    // values that earlier calls left in the caches.
    std::vector<double> eval(const std::vector<float> & x, int N, int n_past) {
        const int E = L.n_embd, H = L.n_head, d = E/H;
        std::vector<std::vector<double>> qs;
        for (int t = 0; t < N; ++t) {
            const float * xt = x.data() + (size_t) t*E;
            std::vector<double> q = matvec(L.wq, xt), k = matvec(L.wk, xt), v = matvec(L.wv, xt);
            // Keys are rounded twice, as in the graph: once when they are copied into the
            // half-precision cache, and again when the rotated result is stored there. Queries
            // stay in single precision until the product and are rounded once, after their
            // rotation.
            for (auto & e : k) e = round_half((float) e);
            rotate(k, n_past + t);
            rotate(q, n_past + t);
            std::vector<float> kh(E), vh(E);
            for (int i = 0; i < E; ++i) { kh[i] = round_half((float) k[i]); vh[i] = round_half((float) v[i]); }
            if ((int) kcache.size() <= n_past + t) { kcache.resize(n_past + t + 1); vcache.resize(n_past + t + 1); }
            kcache[n_past + t] = kh;
            vcache[n_past + t] = vh;
            for (auto & e : q) e = round_half((float) e);
            qs.push_back(q);
        }
        std::vector<double> out((size_t) E*N, 0.0);
        for (int t = 0; t < N; ++t) {
            std::vector<double> merged(E, 0.0);
            // All N keys are cached by now, so this limit is what keeps a token from looking at
            // later ones.
            const int visible = n_past + t + 1;
            for (int h = 0; h < H; ++h) {
                std::vector<double> s(visible);
                double mx = -1e300;
                for (int j = 0; j < visible; ++j) {
                    double dot = 0;
                    for (int c = 0; c < d; ++c) dot += qs[t][h*d + c]*kcache[j][h*d + c];
                    s[j] = dot/std::sqrt((double) d);
                    mx = std::max(mx, s[j]);
                }
                double z = 0;
                // Subtracting the maximum keeps the exponentials at or below 1, so they cannot
                // overflow, and the common factor cancels in the division by z.
                for (auto & e : s) z += (e = std::exp(e - mx));
                for (int c = 0; c < d; ++c)
                    for (int j = 0; j < visible; ++j) merged[h*d + c] += s[j]/z*vcache[j][h*d + c];
            }
            std::vector<float> mf(merged.begin(), merged.end());
            const std::vector<double> o = matvec(L.wo, mf.data());
            for (int i = 0; i < E; ++i) out[(size_t) t*E + i] = o[i];
        }
        return out;
    }
};

struct AttnCase { int n_embd, n_head, n_rot, threads; };

class AttentionBlock : public ::testing::TestWithParam<AttnCase> {};

TEST_P(AttentionBlock, TwoStepsMatchTheNaiveReference) {
    const AttnCase c = GetParam();
    // The cache holds 16 positions; the steps below fill 6 of them.
    Layer L{ c.n_embd, c.n_head, c.n_rot, 16, {}, {}, {}, {} };
    std::mt19937 rng(77);
    // The weight range shrinks with the width, 0.25 for 64, so that the size of the outputs does
    // not grow with the number of summed terms.
    const float ws = 2.0f/std::sqrt((float) c.n_embd);
    for (auto * w : { &L.wq, &L.wk, &L.wv, &L.wo }) {
        w->resize((size_t) c.n_embd*c.n_embd);
        fill_uniform(*w, rng, -ws, ws);
    }

    Ctx model(1u << 20);
    ggml_v1_tensor * memory_k = ggml_v1_new_tensor_1d(model, GGML_V1_TYPE_F16, c.n_embd*L.n_ctx);
    ggml_v1_tensor * memory_v = ggml_v1_new_tensor_1d(model, GGML_V1_TYPE_F16, c.n_embd*L.n_ctx);
    ggml_v1_set_zero(memory_k);
    ggml_v1_set_zero(memory_v);

    Reference ref(L);
    // Each n_past is the sum of the token counts before it: 0, 3, 3 + 2. The last step is the
    // one-token case of ordinary generation.
    const int steps[][2] = { { 3, 0 }, { 2, 3 }, { 1, 5 } }; // N tokens at n_past
    for (const auto & st : steps) {
        const int N = st[0], n_past = st[1];
        SCOPED_TRACE("n_past " + std::to_string(n_past));
        std::vector<float> x((size_t) c.n_embd*N);
        fill_uniform(x, rng);
        const std::vector<float> got = eval_graph(L, model, memory_k, memory_v, x, N, n_past, c.threads);
        const std::vector<double> want = ref.eval(x, N, n_past);
        double worst = 0;
        for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
        EXPECT_LT(worst, 2e-3); // 4e-4 measured

        // every cached key is rotated once, for its own position
        const uint16_t * kc = (const uint16_t *) memory_k->data;
        // Earlier positions are compared again after each step. A key rotated a second time would
        // show up here, except at position 0, where the angle is zero.
        for (int p = 0; p < n_past + N; ++p)
            for (int i = 0; i < c.n_embd; ++i)
                ASSERT_NEAR(from_half(kc[p*c.n_embd + i]), ref.kcache[p][i], 5e-3) << p << "," << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, AttentionBlock, ::testing::Values(
    AttnCase{ 64, 2, 16, 1 },   // head of 32, partial rotation
    AttnCase{ 64, 2, 16, 3 },
    AttnCase{ 48, 2, 24, 3 },   // head of 24: value rows not a multiple of 32, full rotation
    AttnCase{ 48, 2, 24, 8 }),
    [](const ::testing::TestParamInfo<AttnCase> & i) {
        // Names must be unique within the suite. The head count is not part of the name, so shapes
        // that differ only in n_head would collide.
        return "e" + std::to_string(i.param.n_embd) + "_rot" + std::to_string(i.param.n_rot) + "_t" + std::to_string(i.param.threads);
    });

} // namespace
