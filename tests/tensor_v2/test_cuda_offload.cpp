// GPU offload of tensor library v2's matrix products, on the fake device of fake_device.h: which products
// go to the device, the routes and their results, uploads of every slice shape, the buffer pool, weight
// transfer, pinned memory, and what happens without a device or when the device fails.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "cuda/dequant_kernels.h"
#include "cuda/offload.h"
#include "fake_device.h"
#include "kernel_test_util.h"

using namespace v2test;
using fake_gpu::call;
namespace cu = qmre_v2::cuda;

namespace {

// One fake device serves the whole process, so injected failures, call counts and recorded uploads
// outlive a test unless something clears them.
fake_gpu::device& fake() { return fake_gpu::device::get(); }

// Every test of this program sees the fake device, bound before any context exists.
struct BindFakeDevice : testing::Environment {
    // The binding sits in the constructor, not in the environment's SetUp, so it happens while
    // static objects are initialised. It therefore precedes main and every fixture, and happens
    // again in each process that a threadsafe death test starts.
    BindFakeDevice() { cu::bind_device_api(fake().api()); }
};
// The variable exists only so that its initialiser runs the registration. GoogleTest takes
// ownership of the environment and deletes it, so nothing here may.
testing::Environment* const bind_env = testing::AddGlobalTestEnvironment(new BindFakeDevice);

class OffloadBase : public testing::Test {
protected:
    // Faults and counts left by the previous test would otherwise reach this one. A test that
    // measures a single product still calls reset_calls() itself after building its tensors.
    void SetUp() override {
        fake().clear_failures();
        fake().reset_calls();
    }
    LayoutGuard layout;
};

class Offload : public OffloadBase {
protected:
    // 64 << 20 is 67108864 bytes. Tests that loop over many cases keep allocating from this one
    // context, so the size has to cover the sum of all cases. As a member of the derived class it
    // is built after the base's layout member and destroyed before it.
    Ctx ctx{64u << 20};
};

// Weights of a type from random values, in the block layout of the family.
ggml_v2_tensor* weights(ggml_v2_context* ctx, ggml_v2_type type, std::vector<int64_t> ne, unsigned seed) {
    // Shapes may be given with one to four dimensions: {64, 40} becomes {64, 40, 1, 1}. The vector
    // is passed by value, so the padding stays local.
    ne.resize(4, 1);
    ggml_v2_tensor* w = ggml_v2_new_tensor_4d(ctx, type, ne[0], ne[1], ne[2], ne[3]);
    std::vector<float> v((size_t)(ne[0] * ne[1] * ne[2] * ne[3]));
    // The seed alone fixes the values, so giving the weights and the operand of a test different
    // seeds keeps them from being the same sequence.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float& x : v) x = dist(rng);
    if (type == GGML_V2_TYPE_F32) {
        memcpy(w->data, v.data(), v.size() * sizeof(float));
    } else if (type == GGML_V2_TYPE_F16) {
        ggml_v2_fp32_to_fp16_row(v.data(), (ggml_v2_fp16_t*)w->data, v.size());
    } else {
        // The quantizers demand a histogram to count into; its contents are not used.
        int64_t hist[16] = {};
        // The encoder follows the layout that is live at this moment, so SetQuantsUnshuffled must
        // come before weights(). Switching the layout between this call and decoded() would make
        // the reference read the blocks with the wrong decoder.
        const size_t n = GetQuantsUnshuffled()
                             ? ggml_v2_quantize_chunk(type, v.data(), w->data, 0, (int)v.size(), hist)
                             : ggml_v2_quantize_chunk_v2(type, v.data(), w->data, 0, (int)v.size(), hist);
        // The quantizer returns the bytes it wrote. Comparing them with the tensor's size catches
        // a block layout that disagrees with the type's declared size.
        EXPECT_EQ(n, ggml_v2_nbytes(w));
    }
    return w;
}

ggml_v2_tensor* f32(ggml_v2_context* ctx, std::vector<int64_t> ne, unsigned seed) {
    ne.resize(4, 1);
    ggml_v2_tensor* t = ggml_v2_new_tensor_4d(ctx, GGML_V2_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
    fill_uniform(t, seed, -1.0f, 1.0f);
    return t;
}

// The weights as floats, decoded by the CPU's rows of the live family.
std::vector<float> decoded(const ggml_v2_tensor* w, const void* data) {
    // The element count and type come from the tensor but the bytes come from `data`, because
    // w->data is no longer the host copy once the weights have moved to the device.
    const int64_t n = ggml_v2_nelements(w);
    std::vector<float> out((size_t)n);
    if (w->type == GGML_V2_TYPE_F32) {
        memcpy(out.data(), data, (size_t)n * sizeof(float));
    } else if (w->type == GGML_V2_TYPE_F16) {
        for (int64_t i = 0; i < n; i++) out[(size_t)i] = h2f(((const ggml_v2_fp16_t*)data)[i]);
    } else {
        qmre_v2::require_dequantize_row(w->type)(data, out.data(), (int)n);
    }
    return out;
}

// dst[i, j, slice] = sum_k w[k, i, slice] x[k, j, slice], in double; x rounded to halves when asked.
std::vector<double> reference(const ggml_v2_tensor* w, const void* w_data, const ggml_v2_tensor* x, bool half_x) {
    const std::vector<float> wf = decoded(w, w_data);
    const std::vector<float> xf = floats_of(x);
    // Dimensions 2 and 3 are folded into one slice index, so weights of {64, 40, 3, 3} give K =
    // 64, M = 40 and S = 9. The weights and the operand must have the same number of slices, as
    // nothing is broadcast here.
    const int64_t K = w->ne[0], M = w->ne[1], N = x->ne[1], S = w->ne[2] * w->ne[3];
    std::vector<double> out((size_t)(M * N * S));
    for (int64_t s = 0; s < S; s++)
        for (int64_t j = 0; j < N; j++)
            for (int64_t i = 0; i < M; i++) {
                // Summing in double keeps the reference's own rounding far below the tolerances
                // the tests use.
                double acc = 0;
                for (int64_t k = 0; k < K; k++) {
                    // Operand values are flattened with k fastest, then column, then slice. With K
                    // = 64 and N = 33, value k = 5 of column 2 in slice 1 is at (1 * 33 + 2) * 64
                    // + 5 = 2245.
                    const float xv = xf[(size_t)((s * N + j) * K + k)];
                    // Rounding the operand to halves reproduces what the half-precision route
                    // multiplies, so that this loss is not counted as an error of the product.
                    acc += (double)wf[(size_t)((s * M + i) * K + k)] * (half_x ? round_h(xv) : xv);
                }
                out[(size_t)((s * N + j) * M + i)] = acc;
            }
    return out;
}

// Weights moved to the device stay there for the process; the tests give their memory back.
void release_device_copy(ggml_v2_tensor* w) {
    // A fatal assertion returns from this helper only, which here means that a host pointer is
    // never handed to the device's free. Call it after the last product that uses the weights,
    // since w->data dangles afterwards.
    ASSERT_EQ(w->backend, GGML_V2_BACKEND_CUDA);
    EXPECT_EQ(fake().api()->free(w->data), 0);
}

// The sizes are compared first because the loop indexes both vectors by the length of `got`. The
// first element out of tolerance ends the helper, not the calling test, which keeps a wrong
// product from printing thousands of failures.
void expect_product(const ggml_v2_tensor* y, const std::vector<double>& ref, double tol) {
    const std::vector<float> got = floats_of(y);
    ASSERT_EQ(got.size(), ref.size());
    for (size_t i = 0; i < got.size(); i++) ASSERT_NEAR(got[i], ref[i], tol) << "element " << i;
}

// ---------------- the rules ----------------

struct RuleCase {
    const char* what;
    ggml_v2_type t0, t1, td;
    int backend;
    // ne00 is the dimension that weights and operand share: the weights are [ne00, ne01] and the
    // operand is [ne00, ne11].
    int64_t ne00, ne01, ne11;  // dst is [ne01, ne11]
    bool accepted;
};

// The cases sit on both sides of the limits. For host weights, 32 x 32 x 32 is accepted, while 31
// result rows, a shared dimension of 16 or a single column is refused. Weights on the GPU lift the
// size limit, as the second case shows, but not the type rules: the F16 operand, the F16 result
// and the I32 weights are refused with backend 1.
TEST_F(Offload, AcceptanceFollowsTypesShapesAndWhereTheWeightsAre) {
    const RuleCase cases[] = {
        {"31 result rows, host weights", GGML_V2_TYPE_F32, GGML_V2_TYPE_F32, GGML_V2_TYPE_F32, 0, 64, 31, 64, false},
        {"31 result rows, weights on the GPU", GGML_V2_TYPE_F32, GGML_V2_TYPE_F32, GGML_V2_TYPE_F32, 1, 64, 31, 64, true},
        {"32 x 32 of Q4_0 weights", GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_F32, GGML_V2_TYPE_F32, 0, 32, 32, 32, true},
        {"shared dimension 16", GGML_V2_TYPE_F32, GGML_V2_TYPE_F32, GGML_V2_TYPE_F32, 0, 16, 64, 64, false},
        {"one column, host weights", GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_F32, GGML_V2_TYPE_F32, 0, 64, 64, 1, false},
        {"F16 operand", GGML_V2_TYPE_F16, GGML_V2_TYPE_F16, GGML_V2_TYPE_F32, 1, 64, 64, 64, false},
        {"F16 result", GGML_V2_TYPE_F16, GGML_V2_TYPE_F32, GGML_V2_TYPE_F16, 1, 64, 64, 64, false},
        {"I32 weights", GGML_V2_TYPE_I32, GGML_V2_TYPE_F32, GGML_V2_TYPE_F32, 1, 64, 64, 64, false},
        {"Q4_2 weights (accepted whatever the layout)", GGML_V2_TYPE_Q4_2, GGML_V2_TYPE_F32, GGML_V2_TYPE_F32, 0, 64,
         64, 64, true},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The last parameter asks for tensors without data. That is enough here, because the
        // decision is made from types, shapes and the backend mark, and no product is run.
        ggml_v2_init_params p = {1u << 20, nullptr, true};
        ggml_v2_context* m = ggml_v2_init(p);
        ggml_v2_tensor* a = ggml_v2_new_tensor_2d(m, c.t0, c.ne00, c.ne01);
        ggml_v2_tensor* b = ggml_v2_new_tensor_2d(m, c.t1, c.ne00, c.ne11);
        ggml_v2_tensor* d = ggml_v2_new_tensor_2d(m, c.td, c.ne01, c.ne11);
        // Only the mark changes; nothing is uploaded. These tensors must therefore never be
        // computed.
        a->backend = c.backend;
        EXPECT_EQ(qmre_v2::cuda_product_accepted(a, b, d), c.accepted);
        EXPECT_EQ(ggml_v2_cuda_can_mul_mat(a, b, d), c.accepted);  // the fake device is there
        ggml_v2_free(m);
    }
}

TEST_F(Offload, WorkSizeIsTwoBytesPerOperandValueForEveryWeightType) {
    // Without data allocation, 1 MiB holds the descriptions of tensors whose values would not fit:
    // the 4096 x 4096 F32 weights alone would take 67108864 bytes.
    ggml_v2_init_params p = {1u << 20, nullptr, true};
    ggml_v2_context* m = ggml_v2_init(p);
    ggml_v2_tensor* d = ggml_v2_new_tensor_2d(m, GGML_V2_TYPE_F32, 4096, 8);
    ggml_v2_tensor* b = ggml_v2_new_tensor_2d(m, GGML_V2_TYPE_F32, 4096, 8);
    for (ggml_v2_type t : {GGML_V2_TYPE_Q5_1, GGML_V2_TYPE_F16, GGML_V2_TYPE_F32}) {
        ggml_v2_tensor* a = ggml_v2_new_tensor_2d(m, t, 4096, 4096);
        EXPECT_TRUE(ggml_v2_cuda_mul_mat_use_f16(a, b, d));
        // The size is that of the operand in halves: 4096 * 8 values * 2 bytes = 65536. The weight
        // type does not enter into it, so Q5_1 and F32 weights reserve as much as F16 ones.
        EXPECT_EQ(ggml_v2_cuda_mul_mat_get_wsize(a, b, d), 65536u);
    }
    ggml_v2_free(m);
}

TEST_F(Offload, FeatureQueriesCountTheGpuProductsAsBlas) {
    EXPECT_EQ(ggml_v2_cpu_has_blas(), 1);
    EXPECT_EQ(ggml_v2_cpu_has_cublas(), 1);
    EXPECT_EQ(ggml_v2_cpu_has_gpublas(), 1);
    EXPECT_EQ(ggml_v2_cpu_has_clblast(), 0);
}

// ---------------- routes ----------------

struct RouteCase {
    bool unshuffled;
    ggml_v2_type type;
};

// Shape {64, 40} times 33 columns passes the size limits, so every case goes to the device from
// host weights. The call counts then tell the routes apart: F16 uses the half-precision product,
// F32 goes straight to the single-precision one, and quantized types are decoded first.
TEST_F(Offload, EveryWeightTypeOfBothLayoutsTakesItsRouteAndComputesTheProduct) {
    const RouteCase cases[] = {
        {true, GGML_V2_TYPE_F32},   {true, GGML_V2_TYPE_F16},   {true, GGML_V2_TYPE_Q4_0},  {true, GGML_V2_TYPE_Q4_1},
        {true, GGML_V2_TYPE_Q5_0},  {true, GGML_V2_TYPE_Q5_1},  {true, GGML_V2_TYPE_Q8_0},  {false, GGML_V2_TYPE_F32},
        {false, GGML_V2_TYPE_F16},  {false, GGML_V2_TYPE_Q4_0}, {false, GGML_V2_TYPE_Q4_1}, {false, GGML_V2_TYPE_Q4_2},
        {false, GGML_V2_TYPE_Q4_3}, {false, GGML_V2_TYPE_Q5_0}, {false, GGML_V2_TYPE_Q5_1}, {false, GGML_V2_TYPE_Q8_0},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(std::string(c.unshuffled ? "unshuffled " : "shuffled ") + ggml_v2_type_name(c.type));
        SetQuantsUnshuffled(c.unshuffled);
        // 9 slices: slices 0 and 8 share a stream pair
        ggml_v2_tensor* w = weights(ctx, c.type, {64, 40, 3, 3}, 1);
        // The tensors of all 16 cases accumulate in ctx. The largest case, F32, takes 92160 +
        // 76032 + 47520 bytes for weights, operand and result, so the total stays under 4 MB.
        ggml_v2_tensor* x = f32(ctx, {64, 33, 3, 3}, 2);
        ggml_v2_tensor* y = ggml_v2_mul_mat(ctx, w, x);
        fake().reset_calls();
        compute(ctx, y, 4);
        // Four threads are offered, but a product planned for the GPU is a single task: one thread
        // drives the device and the others have no share in it.
        EXPECT_EQ(y->n_tasks, 1);
        const bool half = c.type == GGML_V2_TYPE_F16;
        const bool decoded_on_device = c.type != GGML_V2_TYPE_F32 && !half;
        EXPECT_EQ(fake().calls(call::blas_gemm_f16), half ? 9 : 0);
        EXPECT_EQ(fake().calls(call::blas_sgemm), half ? 0 : 9);
        EXPECT_EQ(fake().calls(call::to_fp32), decoded_on_device ? 9 : 0);
        // The nine slices are queued and waited for once at the end, not one by one.
        EXPECT_EQ(fake().calls(call::device_synchronize), 1);
        expect_product(y, reference(w, w->data, x, half), 1e-4);
    }
}

TEST_F(Offload, HalfPrecisionRouteConvertsOperandsOfEveryLayout) {
    SetQuantsUnshuffled(true);
    ggml_v2_tensor* w = weights(ctx, GGML_V2_TYPE_F16, {64, 40}, 3);
    ggml_v2_tensor* packed = f32(ctx, {64, 33}, 4);
    // Rows of 72 values viewed as 64 leave 8 floats, or 32 bytes, between rows: each row is
    // contiguous but the tensor is not.
    ggml_v2_tensor* wide = f32(ctx, {72, 33}, 5);
    ggml_v2_tensor* padded_rows = ggml_v2_view_2d(ctx, wide, 64, 33, wide->nb[1], 0);
    // 64 values taken at every second place reach index 126, so the source rows need 128 values
    // for the view to stay inside its row.
    ggml_v2_tensor* wider = f32(ctx, {128, 33}, 6);
    ggml_v2_tensor* strided = ggml_v2_view_2d(ctx, wider, 64, 33, wider->nb[1], 0);
    strided->nb[0] = 2 * sizeof(float);  // every other value of each row
    for (ggml_v2_tensor* x : {packed, padded_rows, strided}) {
        // The three layouts must give the same kind of result through the same route, so the
        // conversion has to follow nb[0] and nb[1] instead of assuming packed floats.
        ggml_v2_tensor* y = ggml_v2_mul_mat(ctx, w, x);
        fake().reset_calls();
        compute(ctx, y, 2);
        EXPECT_EQ(fake().calls(call::blas_gemm_f16), 1);
        expect_product(y, reference(w, w->data, x, true), 1e-4);
    }
}

TEST_F(Offload, HalfPrecisionWithoutRoomInTheWorkBufferDecodesOnTheDevice) {
    SetQuantsUnshuffled(true);
    ggml_v2_tensor* w = weights(ctx, GGML_V2_TYPE_F16, {64, 40}, 7);
    ggml_v2_tensor* x = f32(ctx, {64, 33}, 8);
    ggml_v2_tensor* y = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 40, 33);
    // Calling the product directly bypasses the planning that would reserve work space. The halves
    // of the operand would need 64 * 33 * 2 = 4224 bytes and the buffer has 0, so the weights are
    // widened on the device instead. The operand then keeps its full precision, hence the
    // reference without rounding.
    ggml_v2_cuda_mul_mat(w, x, y, nullptr, 0);
    EXPECT_EQ(fake().calls(call::blas_gemm_f16), 0);
    EXPECT_EQ(fake().calls(call::to_fp32), 1);
    expect_product(y, reference(w, w->data, x, false), 1e-4);
}

// ---------------- weights on the device ----------------

TEST_F(Offload, WeightsOnTheDeviceServeOneColumnProductsInPlace) {
    SetQuantsUnshuffled(true);
    for (ggml_v2_type t : {GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_Q4_1, GGML_V2_TYPE_Q5_0, GGML_V2_TYPE_Q5_1, GGML_V2_TYPE_Q8_0})
        for (int64_t ncols : {32, 64, 96}) {
            SCOPED_TRACE(std::string(ggml_v2_type_name(t)) + " rows of " + std::to_string(ncols));
            ggml_v2_tensor* w = weights(ctx, t, {ncols, 40}, 9);
            // The transfer replaces w->data with a device address, so the host pointer must be
            // kept beforehand for the reference to decode from.
            const void* host = w->data;
            ggml_v2_cuda_transform_tensor(w);
            ASSERT_EQ(w->backend, GGML_V2_BACKEND_CUDA);
            EXPECT_TRUE(fake().check(w->data, ggml_v2_nbytes(w)));
            ggml_v2_tensor* x = f32(ctx, {ncols, 1}, 10);
            ggml_v2_tensor* y = ggml_v2_mul_mat(ctx, w, x);
            fake().reset_calls();
            compute(ctx, y, 4);
            EXPECT_EQ(y->n_tasks, 1);
            EXPECT_EQ(fake().calls(call::mul_mat_vec), 1);
            EXPECT_EQ(fake().calls(call::blas_sgemm), 0);
            ASSERT_EQ(fake().uploads().size(), 1u);  // the operand only: the weights are already there
            // One column of 96 values is 384 bytes; a larger width would mean that more than the
            // operand was sent.
            EXPECT_EQ(fake().uploads()[0].width, (size_t)ncols * sizeof(float));
            expect_product(y, reference(w, host, x, false), 1e-4);
            release_device_copy(w);
        }
}

TEST_F(Offload, WeightsOfThreeDimensionsMoveWhole) {
    SetQuantsUnshuffled(true);
    // Each of the three slices is multiplied by its own column. If the transfer copied only the
    // first 32 x 40 slice, slices 1 and 2 of the result would be wrong.
    ggml_v2_tensor* w = weights(ctx, GGML_V2_TYPE_Q8_0, {32, 40, 3}, 11);
    const void* host = w->data;
    ggml_v2_cuda_transform_tensor(w);
    ASSERT_EQ(w->backend, GGML_V2_BACKEND_CUDA);
    ggml_v2_tensor* x = f32(ctx, {32, 1, 3}, 12);
    ggml_v2_tensor* y = ggml_v2_mul_mat(ctx, w, x);
    compute(ctx, y, 1);
    expect_product(y, reference(w, host, x, false), 1e-4);
    release_device_copy(w);

    // F16 weights on the device have no separate one-column path to test here; two columns, far
    // below the host limit of the size rule, still take the half-precision product.
    ggml_v2_tensor* wh = weights(ctx, GGML_V2_TYPE_F16, {64, 40}, 13);
    const void* hosth = wh->data;
    ggml_v2_cuda_transform_tensor(wh);
    ggml_v2_tensor* xh = f32(ctx, {64, 2}, 14);
    ggml_v2_tensor* yh = ggml_v2_mul_mat(ctx, wh, xh);
    fake().reset_calls();
    compute(ctx, yh, 1);
    EXPECT_EQ(fake().calls(call::blas_gemm_f16), 1);
    expect_product(yh, reference(wh, hosth, xh, true), 1e-4);
    release_device_copy(wh);
}

TEST_F(Offload, SmallProductsOfHostWeightsStayOnTheCpu) {
    SetQuantsUnshuffled(true);
    ggml_v2_tensor* w = weights(ctx, GGML_V2_TYPE_Q4_0, {64, 40}, 15);
    ggml_v2_tensor* x = f32(ctx, {64, 1}, 16);
    ggml_v2_tensor* y = ggml_v2_mul_mat(ctx, w, x);
    compute(ctx, y, 4);
    // The node keeps all four threads, the opposite of the single task of an offloaded product,
    // and the device is not even waited for.
    EXPECT_EQ(y->n_tasks, 4);
    EXPECT_EQ(fake().calls(call::device_synchronize), 0);
}

TEST_F(Offload, FailedTransferLeavesTheWeightsOnTheHost) {
    SetQuantsUnshuffled(true);
    ggml_v2_tensor* w = weights(ctx, GGML_V2_TYPE_Q4_0, {64, 40}, 17);
    void* host = w->data;
    // The copy is made to fail with code 2. Weights are marked as moved only when the copy has
    // succeeded, so the tensor must come out with both its backend and its data pointer as before,
    // still usable by the CPU.
    fake().fail(call::memcpy_async, 2);
    testing::internal::CaptureStderr();
    ggml_v2_cuda_transform_tensor(w);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("\nCUDA error 2 at otherarch/ggml_v2-cuda:861: out of memory\n"),
              std::string::npos);
    EXPECT_EQ(w->backend, GGML_V2_BACKEND_CPU);
    EXPECT_EQ(w->data, host);
}

// ---------------- uploads and the pool ----------------

TEST_F(Offload, SliceUploadsTakeOneCopyAPitchedCopyOrOneCopyPerRow) {
    cu::offload_file& file = cu::unshuffled_file();
    ASSERT_TRUE(file.ready());
    ggml_v2_tensor* packed = f32(ctx, {8, 4, 3}, 18);
    ggml_v2_tensor* wide = f32(ctx, {12, 4}, 19);
    ggml_v2_tensor* padded = ggml_v2_view_2d(ctx, wide, 8, 4, wide->nb[1], 0);
    ggml_v2_tensor* wider = f32(ctx, {16, 4}, 20);
    ggml_v2_tensor* strided = ggml_v2_view_2d(ctx, wider, 8, 4, wider->nb[1], 0);
    strided->nb[0] = 2 * sizeof(float);
    struct {
        ggml_v2_tensor* t;
        int64_t i2;
        // The expected copies as two_d, width, height and source pitch, in bytes. Packed: 8 * 4 *
        // 4 = 128 in one piece. Padded: 4 rows of 32 bytes, 12 * 4 = 48 apart. Strided: for each
        // of the 4 rows, a copy 4 bytes wide and 8 high with a pitch of 8, so each value counts as
        // a row of its own.
        std::vector<fake_gpu::upload> uploads;
    } cases[] = {
        {packed, 2, {{false, 128, 1, 0}}},
        {padded, 0, {{true, 32, 4, 48}}},
        {strided, 0, {{true, 4, 8, 8}, {true, 4, 8, 8}, {true, 4, 8, 8}, {true, 4, 8, 8}}},
    };
    const cu::device_api& api = *fake().api();
    for (auto& c : cases) {
        void* d = nullptr;
        // One slice of 8 x 4 floats is 128 bytes, the same for all three layouts because the
        // device side is always packed.
        ASSERT_EQ(api.malloc(&d, 128), 0);
        void* stream = nullptr;
        ASSERT_EQ(api.stream_create(&stream), 0);
        fake().reset_calls();
        ASSERT_EQ(file.h2d_tensor_2d(d, c.t, 0, c.i2, stream), 0);
        // The uploads are asynchronous; the destination may be read only after this wait.
        ASSERT_EQ(api.device_synchronize(), 0);
        ASSERT_EQ(fake().uploads().size(), c.uploads.size());
        for (size_t i = 0; i < c.uploads.size(); i++) {
            EXPECT_EQ(fake().uploads()[i].two_d, c.uploads[i].two_d);
            EXPECT_EQ(fake().uploads()[i].width, c.uploads[i].width);
            EXPECT_EQ(fake().uploads()[i].height, c.uploads[i].height);
            EXPECT_EQ(fake().uploads()[i].spitch, c.uploads[i].spitch);
        }
        const std::vector<float> all = floats_of(c.t);
        // Device memory of the fake can be read directly through its pointer, which a real device
        // address would not allow.
        const float* got = (const float*)d;
        // A slice holds 32 values, so for the packed tensor with i2 = 2 the comparison starts at
        // value 64. This catches an upload that ignores the slice index.
        for (int i = 0; i < 32; i++) EXPECT_EQ(got[i], all[(size_t)(c.i2 * 32 + i)]) << i;
        api.free(d);
    }
}

TEST_F(Offload, PoolReusesTheFirstBufferThatFitsAndReleasesWhatItCannotKeep) {
    const cu::device_api& api = *fake().api();
    // Two slots are few enough to fill the pool with the three buffers of this test.
    cu::buffer_pool pool(2);
    void *a = nullptr, *b = nullptr, *c = nullptr;
    size_t sa, sb, sc;
    ASSERT_EQ(pool.malloc(api, 300, &a, &sa), 0);
    ASSERT_EQ(pool.malloc(api, 100, &b, &sb), 0);
    EXPECT_EQ(fake().calls(call::malloc), 2);
    // The order matters: returning the 300-byte buffer first puts it ahead of the 100-byte one, so
    // the request for 50 bytes below tells first fit from best fit.
    pool.free(api, a, sa);
    pool.free(api, b, sb);
    ASSERT_EQ(pool.malloc(api, 50, &c, &sc), 0);  // first fit, not best fit
    EXPECT_EQ(c, a);
    // The size handed back is that of the buffer, not of the request. The caller has to return
    // this value to free(), or the pool would remember a 300-byte buffer as a 50-byte one.
    EXPECT_EQ(sc, 300u);
    EXPECT_EQ(fake().calls(call::malloc), 2);
    void* big = nullptr;
    size_t sbig;
    // Only the 100-byte buffer is kept at this point, so 400 bytes need a third device allocation.
    ASSERT_EQ(pool.malloc(api, 400, &big, &sbig), 0);  // nothing kept is large enough
    EXPECT_EQ(sbig, 400u);
    EXPECT_EQ(fake().calls(call::malloc), 3);
    // This fills the second slot again, which leaves no place for the 400-byte buffer; that one
    // goes back to the device, giving the single free counted below.
    pool.free(api, c, sc);
    testing::internal::CaptureStderr();
    pool.free(api, big, sbig);  // both slots are taken
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: cuda buffer pool full, increase MAX_CUDA_BUFFERS\n");
    EXPECT_EQ(fake().calls(call::free), 1);
    EXPECT_EQ(pool.n_kept(), 2);
    // A request for 0 bytes fits every kept buffer, so each turn takes one out and lowers n_kept()
    // by one until the pool is empty.
    while (pool.n_kept() > 0) {  // the pool is the test's own: give its buffers back
        ASSERT_EQ(pool.malloc(api, 0, &c, &sc), 0);
        api.free(c);
    }
    EXPECT_EQ(cu::unshuffled_file().pool().n_slots(), 256);
    EXPECT_EQ(cu::shuffled_file().pool().n_slots(), 16);
}

TEST_F(Offload, RepeatedProductsAllocateNoDeviceMemory) {
    for (bool unshuffled : {true, false}) {
        SetQuantsUnshuffled(unshuffled);
        ggml_v2_tensor* w = weights(ctx, GGML_V2_TYPE_Q4_0, {64, 40, 2}, 21);
        ggml_v2_tensor* x = f32(ctx, {64, 33, 2}, 22);
        ggml_v2_tensor* y = ggml_v2_mul_mat(ctx, w, x);
        // The first run fills the pool with the buffers this shape needs. The second must find all
        // of them there, and must also return them without overflowing the pool, hence no malloc
        // and no free.
        compute(ctx, y, 2);
        fake().reset_calls();
        compute(ctx, y, 2);
        EXPECT_EQ(fake().calls(call::malloc), 0);
        EXPECT_EQ(fake().calls(call::free), 0);
    }
}

// ---------------- pinned memory ----------------

TEST_F(Offload, PinnedMemoryComesFromTheDeviceUnlessSwitchedOff) {
    void* p = ggml_v2_cuda_host_malloc(1 << 20);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(fake().calls(call::malloc_host), 1);
    ggml_v2_cuda_host_free(p);
    EXPECT_EQ(fake().calls(call::free_host), 1);

    // The switch is looked up on each call, not just at start-up: it takes effect after a
    // successful allocation, and removing it lets the failure case below reach the device again.
    setenv("GGML_V2_CUDA_NO_PINNED", "", 1);
    EXPECT_EQ(ggml_v2_cuda_host_malloc(1 << 20), nullptr);
    unsetenv("GGML_V2_CUDA_NO_PINNED");
    // The count is still 1, so the switched-off request never reached the device.
    EXPECT_EQ(fake().calls(call::malloc_host), 1);

    // Failing to pin memory is not fatal: the caller gets null and a warning, in which 1 << 20
    // bytes are printed as 1.00 MB.
    fake().fail(call::malloc_host, 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ggml_v2_cuda_host_malloc(1 << 20), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: failed to allocate 1.00 MB of pinned memory: out of memory\n");
}

// ---------------- the device code ----------------

TEST_F(Offload, DeviceDecodersGiveTheValuesOfTheCpuRows) {
    const RouteCase cases[] = {
        {true, GGML_V2_TYPE_Q4_0},  {true, GGML_V2_TYPE_Q4_1},  {true, GGML_V2_TYPE_Q5_0},  {true, GGML_V2_TYPE_Q5_1},
        {true, GGML_V2_TYPE_Q8_0},  {true, GGML_V2_TYPE_F16},   {false, GGML_V2_TYPE_Q4_0}, {false, GGML_V2_TYPE_Q4_1},
        {false, GGML_V2_TYPE_Q4_2}, {false, GGML_V2_TYPE_Q4_3}, {false, GGML_V2_TYPE_Q5_0}, {false, GGML_V2_TYPE_Q5_1},
        {false, GGML_V2_TYPE_Q8_0}, {false, GGML_V2_TYPE_F16},
    };
    const cu::device_api& api = *fake().api();
    void* stream = nullptr;
    ASSERT_EQ(api.stream_create(&stream), 0);
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(std::string(c.unshuffled ? "unshuffled " : "shuffled ") + ggml_v2_type_name(c.type));
        SetQuantsUnshuffled(c.unshuffled);
        // 672 values are one full span of 512 and a rest of 160, so a kernel that wrote only full
        // spans, or wrote past k, would be tried on a partial one.
        const int k = 96 * 7;  // not a multiple of the 512 values a block of threads spans
        ggml_v2_tensor* w = weights(ctx, c.type, {k}, 23);
        void *q = nullptr, *y = nullptr;
        ASSERT_EQ(api.malloc(&q, ggml_v2_nbytes(w)), 0);
        ASSERT_EQ(api.malloc(&y, sizeof(float) * k), 0);
        // A plain memcpy can fill the fake's device memory, which keeps the upload code out of
        // this test: a mismatch then points at the decoder.
        memcpy(q, w->data, ggml_v2_nbytes(w));
        // Each layout has its own table, indexed by type. Blocks encoded in one layout have to be
        // decoded with the kernels of the same one.
        const cu::kernel_table& table = c.unshuffled ? api.unshuffled : api.shuffled;
        table.to_fp32[c.type](q, (float*)y, k, stream);
        ASSERT_EQ(api.device_synchronize(), 0);
        const std::vector<float> want = decoded(w, w->data);
        // the offset forms c d + m may round once (fused) or twice: one rounding of terms below 1 apart
        for (int i = 0; i < k; i++) ASSERT_NEAR(((const float*)y)[i], want[(size_t)i], 2e-7) << "value " << i;
        api.free(q);
        api.free(y);
    }
}

// ---------------- without a device, and when the device fails ----------------

// The statements of these tests run in a fresh process (threadsafe death tests re-run the program), so
// that the process's one-time device set-up happens inside them.
class OffloadProcess : public OffloadBase {
protected:
    void SetUp() override {
        OffloadBase::SetUp();
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

// A product that the GPU would take, computed and checked against the reference; exits with `code` on a
// wrong result or a node planned for the GPU.
void product_on_the_cpu_or_exit(int code) {
    // The helper brings its own context, so it works whether or not the caller has created one
    // yet.
    Ctx c{16u << 20};
    ggml_v2_tensor* w = weights(c, GGML_V2_TYPE_F32, {64, 40}, 24);
    ggml_v2_tensor* x = f32(c, {64, 33}, 25);
    ggml_v2_tensor* y = ggml_v2_mul_mat(c, w, x);
    compute(c, y, 2);
    // With a device, 64 x 40 weights and 33 columns would be offloaded as one task; two tasks for
    // two threads show that the CPU has it. Exit codes carry the outcome because a failed EXPECT
    // inside the child process would not reach the parent.
    if (y->n_tasks != 2 || ggml_v2_cuda_can_mul_mat(w, x, y)) exit(code);
    const std::vector<double> ref = reference(w, w->data, x, false);
    const std::vector<float> got = floats_of(y);
    // A wrong value exits with code + 1, so callers must leave two codes free per call: 2 stands
    // for a GPU plan and 3 for a wrong number.
    for (size_t i = 0; i < got.size(); i++)
        if (std::fabs(got[i] - ref[i]) > 1e-4) exit(code + 1);
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each match, so overlapping occurrences would be
    // counted too. Text without a match gives 0.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The binding is removed before the first context, as the set-up happens only once. The pattern ^$
// requires stderr to be completely empty, so even an informative message would fail the test.
TEST_F(OffloadProcess, WithoutADeviceLayerEverythingRunsOnTheCpuSilently) {
    EXPECT_EXIT(
        {
            cu::bind_device_api(nullptr);  // as in a build without CUDA
            Ctx first;
            SetQuantsUnshuffled(true);
            product_on_the_cpu_or_exit(2);
            if (ggml_v2_cuda_host_malloc(64) != nullptr) exit(4);
            exit(0);
        },
        testing::ExitedWithCode(0), "^$");
}

TEST_F(OffloadProcess, AMachineWithoutADeviceSaysSoOnceAndComputesOnTheCpu) {
    // Having no device can show as a count of zero without an error or as an error from the query
    // itself; both must lead to the same single message.
    for (int error : {0, 35}) {
        // Two contexts, both init functions and products in both layouts all get a chance to
        // repeat the message, yet it must appear once and be the only line. The exit code names
        // the failed check: 2 to 5 for the products, 6 for transfer or pinned memory, 7 and 8 for
        // the message, 9 for streams created without a device.
        EXPECT_EXIT(
            {
                fake().device_count = 0;
                fake().device_count_error = error;
                testing::internal::CaptureStderr();
                Ctx first;
                Ctx second;
                ggml_v2_init_cublas();
                ggml_v2_init_cublas_legacy();
                product_on_the_cpu_or_exit(2);
                SetQuantsUnshuffled(true);
                product_on_the_cpu_or_exit(4);
                ggml_v2_tensor* w = weights(first, GGML_V2_TYPE_Q4_0, {64, 64}, 26);
                ggml_v2_cuda_transform_tensor(w);
                if (w->backend != GGML_V2_BACKEND_CPU || ggml_v2_cuda_host_malloc(64) != nullptr) exit(6);
                const std::string err = testing::internal::GetCapturedStderr();
                if (count_of(err, "ggml_v2_init_cublas: no CUDA device found (") != 1) exit(7);
                if (count_of(err, "\n") != 1) exit(8);
                if (fake().calls(call::stream_create) != 0) exit(9);
                exit(0);
            },
            testing::ExitedWithCode(0), "");
    }
}

TEST_F(OffloadProcess, ADeviceThatCannotBeSetUpLeavesTheProductsOnTheCpu) {
    struct {
        call c;
        // Number of calls that succeed before the fault. Streams are created in pairs, so skipping
        // 2 fails the first stream of the second pair and skipping 3 fails its partner, reported
        // from the next source line.
        int skip;
        bool unshuffled;
        const char* message;
    } cases[] = {
        {call::stream_create, 2, true, "\nCUDA error 2 at otherarch/ggml_v2-cuda:461: out of memory\n"},
        {call::stream_create, 3, true, "\nCUDA error 2 at otherarch/ggml_v2-cuda:462: out of memory\n"},
        {call::event_create, 5, true, "\nCUDA error 2 at otherarch/ggml_v2-cuda:466: out of memory\n"},
        {call::blas_create, 0, true, "\ncuBLAS error 2 at otherarch/ggml_v2-cuda:470\n"},
        {call::blas_set_tf32_math, 0, true, "\ncuBLAS error 2 at otherarch/ggml_v2-cuda:471\n"},
        {call::stream_create, 0, false, "\nCUDA error 2 at otherarch/ggml_v2-cuda-legacy:457: out of memory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A failure during set-up is survivable, unlike one during a product. The error has to be
        // the very first output, hence the comparison of find() with 0, followed by the note that
        // the CPU takes over; the product must still be right, and the child ends with 0.
        EXPECT_EXIT(
            {
                SetQuantsUnshuffled(c.unshuffled);
                fake().fail(c.c, 2, c.skip);
                testing::internal::CaptureStderr();
                product_on_the_cpu_or_exit(2);
                const std::string err = testing::internal::GetCapturedStderr();
                if (err.find(c.message) != 0) exit(5);
                if (err.find("computes on the CPU") == std::string::npos) exit(6);
                exit(0);
            },
            testing::ExitedWithCode(0), "");
    }
}

TEST_F(OffloadProcess, ADeviceErrorDuringAProductEndsTheProcessWithItsPlace) {
    struct {
        bool unshuffled;
        ggml_v2_type type;
        call c;
        // With memcpy_async a skip of 1 lets the first upload of the product pass and fails the
        // second.
        int skip;
        const char* message;
    } cases[] = {
        {true, GGML_V2_TYPE_F32, call::blas_sgemm, 0, "\ncuBLAS error 2 at otherarch/ggml_v2-cuda:565\n"},
        {true, GGML_V2_TYPE_F32, call::memcpy_async, 1, "\nCUDA error 2 at otherarch/ggml_v2-cuda:561: out of memory\n"},
        {true, GGML_V2_TYPE_F16, call::blas_gemm_f16, 0, "\ncuBLAS error 2 at otherarch/ggml_v2-cuda:656\n"},
        {true, GGML_V2_TYPE_Q4_0, call::to_fp32, 0, "\nCUDA error 2 at otherarch/ggml_v2-cuda:749: out of memory\n"},
        {true, GGML_V2_TYPE_Q4_0, call::malloc, 0, "\nCUDA error 2 at otherarch/ggml_v2-cuda:430: out of memory\n"},
        {false, GGML_V2_TYPE_Q4_2, call::device_synchronize, 0,
         "\nCUDA error 2 at otherarch/ggml_v2-cuda-legacy:724: out of memory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The fault is set after the tensors are built, so only the product can meet it. The
        // exit(0) at the end is reached only if the error was swallowed, and then fails the
        // expected code 1. The message doubles as a regular expression, which works because it
        // contains no special characters.
        EXPECT_EXIT(
            {
                SetQuantsUnshuffled(c.unshuffled);
                Ctx cx{16u << 20};
                ggml_v2_tensor* w = weights(cx, c.type, {64, 40}, 27);
                ggml_v2_tensor* x = f32(cx, {64, 33}, 28);
                ggml_v2_tensor* y = ggml_v2_mul_mat(cx, w, x);
                fake().fail(c.c, 2, c.skip);
                compute(cx, y, 1);
                exit(0);
            },
            testing::ExitedWithCode(1), c.message);
    }
}

TEST_F(OffloadProcess, ProductsTheDeviceCannotDecodeStopWithTheirCondition) {
    Ctx ctx{16u << 20};
    SetQuantsUnshuffled(true);
    ggml_v2_tensor* w = weights(ctx, GGML_V2_TYPE_Q8_0, {64, 40}, 29);
    // The type is changed after encoding, so the blocks are not valid Q4_2 data; that does not
    // matter because the product must stop before decoding them. nb[0] is changed along with it to
    // agree with the new type.
    w->type = GGML_V2_TYPE_Q4_2;  // blocks the unshuffled device code has no decoder for
    w->nb[0] = ggml_v2_type_size(GGML_V2_TYPE_Q4_2);
    ggml_v2_tensor* x = f32(ctx, {64, 33}, 30);
    ggml_v2_tensor* y = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 40, 33);
    // The direct call skips the planning step, so the missing entry in the decoder table is met by
    // the product function itself.
    EXPECT_DEATH(ggml_v2_cuda_mul_mat(w, x, y, nullptr, 0),
                 "GGML_V2_ASSERT: otherarch/ggml_v2-cuda:710: to_fp32_cuda != nullptr");
    // One column with host weights is below the size limit, so the legacy entry point must stop at
    // its acceptance check. The parentheses in the expected text are escaped because it is matched
    // as a regular expression.
    ggml_v2_tensor* small = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 40, 1);
    ggml_v2_tensor* x1 = f32(ctx, {64, 1}, 31);
    EXPECT_DEATH(ggml_v2_cuda_mul_mat_legacy(w, x1, small, nullptr, 0),
                 "GGML_V2_ASSERT: otherarch/ggml_v2-cuda-legacy:747: ggml_v2_cuda_can_mul_mat\\(src0, src1, dst\\)");
}

}  // namespace
