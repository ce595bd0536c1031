// The adapter to the ggml dependency: the CPU backend, its threads, feature flags and
// buffer types, checked by computing a Q4_0 matrix product against a naive one.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ggml-cpu.h"
#include "backend/ggml_bridge.h"

namespace {

namespace bridge = qmre::ggml_bridge;

constexpr int K = 256, N = 24, M = 5; // weight: N rows of K; input: M rows of K

struct q4_weights {
    std::vector<uint8_t> q;   // Q4_0 rows
    std::vector<float> deq;   // the same rows dequantised: the reference sees what ggml sees
    std::vector<float> input; // M rows of K
    std::vector<float> input_q8; // the input as the Q4_0 product sees it: rounded to Q8_0
};

q4_weights make_weights() {
    std::mt19937 rng(42);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> w(size_t(N) * K);
    for (float &v : w) v = nd(rng);
    q4_weights out;
    out.q.resize(ggml_row_size(GGML_TYPE_Q4_0, K) * N);
    ggml_quantize_chunk(GGML_TYPE_Q4_0, w.data(), out.q.data(), 0, N, K, nullptr);
    out.deq.resize(w.size());
    ggml_get_type_traits(GGML_TYPE_Q4_0)->to_float(out.q.data(), out.deq.data(), int64_t(N) * K);
    out.input.resize(size_t(M) * K);
    for (float &v : out.input) v = nd(rng);
    std::vector<uint8_t> q8(ggml_row_size(GGML_TYPE_Q8_0, K) * M);
    ggml_quantize_chunk(GGML_TYPE_Q8_0, out.input.data(), q8.data(), 0, M, K, nullptr);
    out.input_q8.resize(out.input.size());
    ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(q8.data(), out.input_q8.data(), int64_t(M) * K);
    return out;
}

std::vector<double> naive_product(const q4_weights &w) {
    std::vector<double> y(size_t(M) * N);
    for (int m = 0; m < M; ++m)
        for (int n = 0; n < N; ++n) {
            double s = 0;
            for (int k = 0; k < K; ++k) s += double(w.deq[size_t(n) * K + k]) * w.input_q8[size_t(m) * K + k];
            y[size_t(m) * N + n] = s;
        }
    return y;
}

void expect_close(const float *got, const std::vector<double> &want) {
    // The reference uses the same rounded operands, so only the summation order differs:
    // up to 3.3e-6 on products of magnitude up to 41, in every buffer type.
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(got[i], want[i], 1.5e-5) << "at " << i;
    }
}

TEST(GgmlBridge, FindsTheCpuBackend) {
    ASSERT_TRUE(bridge::init());
    EXPECT_NE(bridge::cpu_device(), nullptr);
    EXPECT_NE(bridge::cpu_backend(), nullptr);
    EXPECT_FALSE(bridge::backend_dir().empty());
    EXPECT_FALSE(bridge::has_gpu_device());
    // Every x86-64 variant reports SSE3 at least; the list is the loaded variant's.
    EXPECT_FALSE(bridge::cpu_features().empty());
    EXPECT_TRUE(bridge::cpu_has("SSE3"));
    EXPECT_FALSE(bridge::cpu_has("NO_SUCH_FEATURE"));
}

TEST(GgmlBridge, Q4_0ProductInAPlainContextMatchesTheNaiveProduct) {
    ASSERT_TRUE(bridge::init());
    const q4_weights w = make_weights();
    const std::vector<double> want = naive_product(w);
    ggml_init_params ip = {16 * 1024 * 1024, nullptr, false};
    ggml_context *ctx = ggml_init(ip);
    ggml_tensor *a = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, K, N);
    ggml_tensor *b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, M);
    memcpy(a->data, w.q.data(), w.q.size());
    memcpy(b->data, w.input.data(), w.input.size() * sizeof(float));
    ggml_tensor *y = ggml_mul_mat(ctx, a, b);
    ggml_cgraph *gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    for (int threads : {1, 4}) {
        ASSERT_TRUE(bridge::graph_compute(gf, threads));
        ASSERT_EQ(y->ne[0], N);
        ASSERT_EQ(y->ne[1], M);
        expect_close(static_cast<const float *>(y->data), want);
    }
    ggml_free(ctx);
}

TEST(GgmlBridge, Q4_0WeightsInTheBestBufferTypeGiveTheSameProduct) {
    ASSERT_TRUE(bridge::init());
    const q4_weights w = make_weights();
    const std::vector<double> want = naive_product(w);

    // Weights: their own context, placed in the first extra buffer type that accepts the product.
    ggml_init_params wp = {ggml_tensor_overhead() * 4, nullptr, true};
    ggml_context *wctx = ggml_init(wp);
    ggml_tensor *a = ggml_new_tensor_2d(wctx, GGML_TYPE_Q4_0, K, N);
    ggml_set_name(a, "weight");

    ggml_init_params gp = {ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true};
    ggml_context *gctx = ggml_init(gp);
    ggml_tensor *b = ggml_new_tensor_2d(gctx, GGML_TYPE_F32, K, M);
    ggml_set_input(b);
    ggml_tensor *y = ggml_mul_mat(gctx, a, b);
    ggml_set_output(y);

    ggml_backend_buffer_type_t buft = bridge::pick_weight_buffer_type(y);
    if (!buft) buft = bridge::cpu_buffer_type();
    ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors_from_buft(wctx, buft);
    ASSERT_NE(wbuf, nullptr);
    ggml_backend_buffer_set_usage(wbuf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    ggml_backend_tensor_set(a, w.q.data(), 0, w.q.size());

    ggml_cgraph *gf = ggml_new_graph(gctx);
    ggml_build_forward_expand(gf, y);
    ggml_gallocr_t galloc = ggml_gallocr_new(bridge::cpu_buffer_type());
    ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc, gf));
    ggml_backend_tensor_set(b, w.input.data(), 0, w.input.size() * sizeof(float));
    ASSERT_TRUE(bridge::graph_compute(gf, 4));
    std::vector<float> got(size_t(M) * N);
    ggml_backend_tensor_get(y, got.data(), 0, got.size() * sizeof(float));
    expect_close(got.data(), want);

    ggml_gallocr_free(galloc);
    ggml_backend_buffer_free(wbuf);
    ggml_free(gctx);
    ggml_free(wctx);
}

TEST(GgmlBridge, ExtraBufferTypesAreListed) {
    ASSERT_TRUE(bridge::init());
    // This machine kind's CPU variant offers at least the repacking buffer type.
    const auto bufts = bridge::extra_buffer_types();
    bool has_repack = false;
    for (auto *b : bufts) has_repack = has_repack || std::string(ggml_backend_buft_name(b)) == "CPU_REPACK";
    EXPECT_TRUE(has_repack);
}

} // namespace
