// The attention operation of decode steps against a naive soft-max attention in doubles:
// head sizes on and off the vector paths, grouped and ungrouped heads, masked cells, a few
// query rows and a prompt's many, cell counts of one split and of many, the cache's own
// layout (a cell's heads side by side), and any thread count, which changes no bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "ggml.h"
#include "backend/ggml_bridge.h"
#include "runtime/graph/llama_attention.h"

namespace bridge = qmre::ggml_bridge;

namespace {

struct attention_case {
    int64_t d, n_head, n_head_kv, n_kv, n_tokens;
    int threads;
    bool cache_layout; // k and v as the cache holds them: [d, n_kv, n_head_kv] viewed over cells of all heads
};

TEST(FewRowsAttention, MatchesANaiveSoftMaxAttention) {
    ASSERT_TRUE(bridge::init());
    const attention_case cases[] = {
        {64, 32, 4, 100, 1, 4, false},   // the 1.1B shape, a decode step
        {64, 32, 4, 2100, 1, 8, true},   // the same over many splits of an uneven last one, as the cache lays it
        {128, 8, 2, 70, 2, 8, false},    // two 64-channel blocks, two rows
        {16, 4, 4, 37, 3, 3, true},      // a head size off the 64-channel blocks, no grouping
        {24, 6, 3, 9, 1, 1, false},      // groups of two, one thread
        {64, 16, 1, 130, 1, 5, false},   // one key-value head for sixteen queries: groups split in runs of eight
        {64, 12, 1, 5000, 3, 7, true},   // groups of twelve (runs of eight and four), splits past the minimum size
        {20, 2, 1, 5, 2, 2, false},      // a head size that is no multiple of 8
        {20, 4, 2, 300, 4, 3, true},     // the plain path over several splits
        {64, 8, 2, 700, 40, 6, true},    // a prompt's rows: one split each, dealt to threads in turn
        {32, 4, 1, 5000, 70, 4, false},  // many rows over more cells than one split holds: merged apart
    };
    const float neg_inf = -std::numeric_limits<float>::infinity();
    for (const attention_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "d " << c.d << " heads " << c.n_head << "/" << c.n_head_kv << " n_kv "
                                        << c.n_kv << " tokens " << c.n_tokens << " threads " << c.threads);
        ggml_init_params ip = {64 * 1024 * 1024, nullptr, false};
        ggml_context *ctx = ggml_init(ip);
        ggml_tensor *q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.d, c.n_head, c.n_tokens);
        ggml_tensor *k = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, c.d, c.n_kv, c.n_head_kv);
        ggml_tensor *v = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, c.d, c.n_kv, c.n_head_kv);
        // element i of cell `cell` in head kvh
        auto index = [&](int64_t kvh, int64_t cell, int64_t i) {
            return (size_t)(c.cache_layout ? (cell * c.n_head_kv + kvh) * c.d + i : (kvh * c.n_kv + cell) * c.d + i);
        };
        ggml_tensor *mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, c.n_kv, c.n_tokens);
        std::mt19937 gen(3);
        std::normal_distribution<float> nd(0.0f, 1.0f);
        float *qd = (float *)q->data;
        for (int64_t i = 0; i < ggml_nelements(q); ++i) qd[i] = nd(gen);
        std::vector<float> kf((size_t)ggml_nelements(k)), vf((size_t)ggml_nelements(v));
        for (size_t i = 0; i < kf.size(); ++i) {
            ((ggml_fp16_t *)k->data)[i] = ggml_fp32_to_fp16(nd(gen));
            ((ggml_fp16_t *)v->data)[i] = ggml_fp32_to_fp16(nd(gen));
            kf[i] = ggml_fp16_to_fp32(((ggml_fp16_t *)k->data)[i]);
            vf[i] = ggml_fp16_to_fp32(((ggml_fp16_t *)v->data)[i]);
        }
        // cell 1 is masked for every row: what it holds, even NaN, must weigh nothing
        for (int64_t kvh = 0; kvh < c.n_head_kv; ++kvh) {
            for (int64_t i = 0; i < c.d; ++i) {
                ((ggml_fp16_t *)k->data)[index(kvh, 1, i)] = ggml_fp32_to_fp16(NAN);
                ((ggml_fp16_t *)v->data)[index(kvh, 1, i)] = ggml_fp32_to_fp16(NAN);
            }
        }
        // causal over the last n_tokens cells, cell 1 never attended (nor, with many cells,
        // whole splits from 64 to 127), a small bias elsewhere
        std::vector<float> mf((size_t)(c.n_kv * c.n_tokens));
        for (int64_t t = 0; t < c.n_tokens; ++t) {
            for (int64_t cell = 0; cell < c.n_kv; ++cell) {
                float m = cell > c.n_kv - c.n_tokens + t || cell == 1 || (c.n_kv > 200 && cell >= 64 && cell < 128)
                              ? neg_inf : -0.25f * (float)(cell % 3);
                mf[(size_t)(t * c.n_kv + cell)] = m;
                ((ggml_fp16_t *)mask->data)[t * c.n_kv + cell] = ggml_fp32_to_fp16(m);
            }
        }
        const float scale = 1.0f / std::sqrt((float)c.d);
        ggml_tensor *kin = k, *vin = v;
        if (c.cache_layout) {
            const size_t cell_bytes = sizeof(ggml_fp16_t) * c.d * c.n_head_kv, head_bytes = sizeof(ggml_fp16_t) * c.d;
            kin = ggml_view_3d(ctx, k, c.d, c.n_kv, c.n_head_kv, cell_bytes, head_bytes, 0);
            vin = ggml_view_3d(ctx, v, c.d, c.n_kv, c.n_head_kv, cell_bytes, head_bytes, 0);
        }
        ggml_tensor *out = llm_attention_few_rows(ctx, q, kin, vin, mask, scale);
        ggml_cgraph *gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, out);
        ASSERT_TRUE(bridge::graph_compute(gf, c.threads));
        const std::vector<float> threaded((const float *)out->data, (const float *)out->data + ggml_nelements(out));
        ASSERT_TRUE(bridge::graph_compute(gf, 1));
        EXPECT_EQ(memcmp(threaded.data(), out->data, ggml_nbytes(out)), 0) << "the thread count changed the result";
        ASSERT_EQ(out->ne[0], c.d);
        ASSERT_EQ(out->ne[1], c.n_head);
        ASSERT_EQ(out->ne[2], c.n_tokens);

        const int64_t group = c.n_head / c.n_head_kv;
        double worst = 0.0;
        bool all_finite = true;
        for (int64_t t = 0; t < c.n_tokens; ++t) {
            for (int64_t h = 0; h < c.n_head; ++h) {
                const int64_t kvh = h / group;
                const float *qr = qd + (t * c.n_head + h) * c.d;
                std::vector<double> s((size_t)c.n_kv);
                double max = -INFINITY;
                for (int64_t cell = 0; cell < c.n_kv; ++cell) {
                    const float m = mf[(size_t)(t * c.n_kv + cell)];
                    double dot = 0.0;
                    for (int64_t i = 0; m != neg_inf && i < c.d; ++i) dot += (double)qr[i] * kf[index(kvh, cell, i)];
                    s[(size_t)cell] = m == neg_inf ? -INFINITY : dot * scale + m;
                    max = std::max(max, s[(size_t)cell]);
                }
                double sum = 0.0;
                for (double &x : s) sum += (x = std::exp(x - max));
                const float *got = (const float *)out->data + (t * c.n_head + h) * c.d;
                for (int64_t i = 0; i < c.d; ++i) {
                    double want = 0.0;
                    for (int64_t cell = 0; cell < c.n_kv; ++cell) {
                        if (s[(size_t)cell] != 0.0) want += s[(size_t)cell] * vf[index(kvh, cell, i)];
                    }
                    want /= sum;
                    worst = std::max(worst, std::fabs(want - got[i]));
                    all_finite = all_finite && std::isfinite(got[i]);
                }
            }
        }
        EXPECT_LT(worst, 2e-5);
        EXPECT_TRUE(all_finite);
        ggml_free(ctx);
    }
}

} // namespace
