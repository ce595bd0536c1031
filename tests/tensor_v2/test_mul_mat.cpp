// Matrix products of tensor library v2: F32, F16 and every quantised type of both block layouts,
// against the dequantised reference, on several thread counts.
#include <cmath>

#include "block_decoder.h"
#include "kernel_test_util.h"
#include "kernels.h"

using namespace v2test;
using namespace qmre_v2;

namespace {

// Pairs a weight type with the block layout it is tested under. A type can appear twice, since the
// layout switch selects a different function table entry; Q4_2 and Q4_3 are listed with the
// shuffled layout alone.
struct QCase {
    ggml_v2_type type;
    bool unshuffled;
};

TEST(MulMatKernels, QuantisedProductsMatchRowFunctionsAndTheDequantisedReference) {
    LayoutGuard guard;
    const QCase cases[] = {
        {GGML_V2_TYPE_Q4_0, true},  {GGML_V2_TYPE_Q4_1, true},  {GGML_V2_TYPE_Q5_0, true},
        {GGML_V2_TYPE_Q5_1, true},  {GGML_V2_TYPE_Q8_0, true},  {GGML_V2_TYPE_Q4_0, false},
        {GGML_V2_TYPE_Q4_1, false}, {GGML_V2_TYPE_Q4_2, false}, {GGML_V2_TYPE_Q4_3, false},
        {GGML_V2_TYPE_Q5_0, false}, {GGML_V2_TYPE_Q5_1, false}, {GGML_V2_TYPE_Q8_0, false},
    };
    // K holds whole blocks for both block sizes (8 of 32 values or 16 of 16). The 13 rows do not
    // divide evenly among 4 threads, and two batches bring the nb[2] stride into play.
    const int K = 256, ROWS = 13, COLS = 5, BATCH = 2;
    for (const QCase& c : cases) {
        // The switch has to be set before the table entry is fetched below, because the entry
        // depends on it.
        SetQuantsUnshuffled(c.unshuffled);
        const v2blocks::Layout layout = c.unshuffled ? v2blocks::Layout::Unshuffled : v2blocks::Layout::Shuffled;
        const ggml_v2_quantize_fns fns = ggml_v2_get_quantize_fn_table(c.type);
        std::vector<float> first;
        for (int nt : {1, 4}) {
            SCOPED_TRACE(testing::Message() << ggml_v2_type_name(c.type) << (c.unshuffled ? " unshuffled" : " shuffled")
                                            << " threads " << nt);
            Ctx ctx;
            ggml_v2_tensor* w = ggml_v2_new_tensor_3d(ctx, c.type, K, ROWS, BATCH);
            std::vector<float> wf((size_t)K * ROWS * BATCH);
            // Seeding inside the thread loop gives both runs the same weights; a generator carried
            // over from the first run would break the bitwise comparison with first.
            std::mt19937 rng(71);
            for (float& f : wf) f = std::uniform_real_distribution<float>(-1, 1)(rng);
            // One call covers the 6656 weights of both batches: K fills whole blocks, so each row
            // starts on a block boundary.
            fns.quantize_row_q(wf.data(), w->data, (int)wf.size());
            ggml_v2_tensor* x = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, K, COLS, BATCH);
            fill_uniform(x, 72, -1, 1);
            ggml_v2_tensor* y = ggml_v2_mul_mat(ctx, w, x);
            compute(ctx, y, nt);
            const std::vector<float> got = floats_of(y);
            if (first.empty())
                first = got;
            else
                EXPECT_EQ(got, first);  // the thread split does not change a bit

            const ggml_v2_type pt = fns.vec_dot_type;
            // Bytes of one converted activation row. Multiplying first keeps the division exact:
            // for Q8_0 with 36-byte blocks, 256 * 36 / 32 = 288.
            const size_t R = (size_t)K * GGML_V2_TYPE_SIZE[pt] / GGML_V2_BLCK_SIZE[pt];
            std::vector<uint8_t> conv(R);
            for (int b = 0; b < BATCH; b++)
                for (int j = 0; j < COLS; j++) {
                    fns.quantize_row_q_dot((const float*)x->data + (b * COLS + j) * K, conv.data(), K);
                    // The converted row is read as Unshuffled in both modes: Q8 codes take a byte
                    // each, so there is no pairing of half bytes for the layout to change.
                    const std::vector<double> xv = v2blocks::values(pt, v2blocks::Layout::Unshuffled, conv.data(), K);
                    for (int i = 0; i < ROWS; i++) {
                        const char* row = (const char*)w->data + i * w->nb[1] + b * w->nb[2];
                        float exact;
                        fns.vec_dot_q(K, &exact, row, conv.data());
                        // The product stores ROWS values per activation column, so batch 1, column
                        // 2, row 3 is at (5 + 2) * 13 + 3 = 94.
                        const float g = got[(size_t)(b * COLS + j) * ROWS + i];
                        // Exact equality ties the graph kernel to the row function. An error
                        // shared by both would pass here, which is why the decoded rows are
                        // multiplied in double precision next.
                        ASSERT_EQ(g, exact) << "row " << i << " column " << j;
                        const std::vector<double> wrow = v2blocks::values(c.type, layout, row, K);
                        double ref = 0;
                        for (int k = 0; k < K; k++) ref += wrow[k] * xv[k];
                        // the single-precision sums of the dot products: up to 1.2e-6
                        ASSERT_NEAR(g, ref, 5e-6 * (1 + fabs(ref)));
                    }
                }
        }
    }
}

TEST(MulMatKernels, FloatProductsWithTailsAndStridedActivations) {
    // 33 leaves a tail of 1 after a step of 32, 64 leaves none and 95 leaves 31. Nine threads are
    // more than the 7 weight rows.
    for (int K : {33, 64, 95}) {
        for (int nt : {1, 4, 9}) {
            SCOPED_TRACE(testing::Message() << "K " << K << " threads " << nt);
            Ctx ctx;
            ggml_v2_tensor* w32 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, K, 7);
            ggml_v2_tensor* w16 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, K, 7);
            ggml_v2_tensor* x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, K, 3);
            ggml_v2_tensor* xt_src = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 3, K);
            fill_uniform(w32, 73, -1, 1);
            fill_uniform(w16, 74, -1, 1);
            fill_uniform(x, 75, -1, 1);
            fill_uniform(xt_src, 76, -1, 1);
            ggml_v2_tensor* xt = ggml_v2_transpose(ctx, xt_src);  // F16 weights accept strided activations
            ggml_v2_tensor* y32 = ggml_v2_mul_mat(ctx, w32, x);
            ggml_v2_tensor* y16 = ggml_v2_mul_mat(ctx, w16, xt);
            compute(ctx, y32, nt);
            compute(ctx, y16, nt);
            const auto a = floats_of(w32), b = floats_of(w16), xv = floats_of(x), xtv = floats_of(xt);
            for (int j = 0; j < 3; j++)
                for (int i = 0; i < 7; i++) {
                    double r32 = 0, r16 = 0;
                    for (int k = 0; k < K; k++) {
                        r32 += (double)a[i * K + k] * xv[j * K + k];
                        // The half-precision product also rounds its activations, so the reference
                        // must do so too. Near 1 that rounding can move a value by about 2.4e-4,
                        // far more than the 1e-5 allowed below.
                        r16 += (double)b[i * K + k] * round_h(xtv[j * K + k]);
                    }
                    ASSERT_NEAR(floats_of(y32)[j * 7 + i], r32, 1e-5);
                    ASSERT_NEAR(floats_of(y16)[j * 7 + i], r16, 1e-5);
                }
        }
    }
    // the F32 dot product: four 8-lane accumulators over steps of 32, then the single-precision tail
    std::vector<float> x(40), y(40);
    for (int i = 0; i < 40; i++) x[i] = 1.0f + i * 0.125f, y[i] = 0.5f - i * 0.01f;
    float s;
    ggml_v2_vec_dot_f32(40, &s, x.data(), y.data());
    float lanes[8];
    // With 40 values there is a single step of 32, so accumulator j holds one product per lane:
    // lane 2 of accumulator 3 is value 26.
    for (int l = 0; l < 8; l++) {
        float acc[4];
        for (int j = 0; j < 4; j++) acc[j] = fmaf(x[8 * j + l], y[8 * j + l], 0.0f);
        // Single-precision addition is not associative. These pairs, and the folding of the upper
        // four lanes onto the lower four below, must keep the kernel's order for EXPECT_EQ to
        // hold.
        lanes[l] = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    }
    float h[4];
    for (int l = 0; l < 4; l++) h[l] = lanes[l] + lanes[l + 4];
    float want = (h[0] + h[1]) + (h[2] + h[3]);
    for (int i = 32; i < 40; i++) want += x[i] * y[i];
    EXPECT_EQ(s, want);
}

TEST(MulMatKernelsDeath, ChecksOfTheProducts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Ctx ctx;
    ggml_v2_tensor* w16 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 64, 4);
    ggml_v2_tensor* x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 3);
    ggml_v2_tensor* y = ggml_v2_mul_mat(ctx, w16, x);
    std::vector<uint8_t> buf(2 * 64 * 3);
    // The 64 * 3 activations need 192 * 2 = 384 bytes as halves; the stated size is 383, so the
    // check fails by a single byte.
    ggml_v2_compute_params p = {GGML_V2_TASK_INIT, 0, 1, buf.size() - 1, buf.data()};
    EXPECT_DEATH(ggml_v2_compute_forward(&p, y), "id\\*sizeof\\(ggml_v2_fp16_t\\) <= params->wsize");

    ggml_v2_tensor* q = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q8_0, 64, 4);
    // Transposing a tensor with 3 floats per row leaves neighbouring values of a column 12 bytes
    // apart instead of 4, which is what the next two death checks rely on.
    ggml_v2_tensor* xt = ggml_v2_transpose(ctx, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 3, 64));
    EXPECT_DEATH(compute(ctx, ggml_v2_mul_mat(ctx, q, xt), 1), "nb10 == sizeof\\(float\\)");
    // F32 weights read packed rows of both operands: a strided operand is refused, not misread
    ggml_v2_tensor* w32 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 4);
    EXPECT_DEATH(compute(ctx, ggml_v2_mul_mat(ctx, w32, xt), 1), "src1->nb\\[0\\] == sizeof\\(float\\)");
}

}  // namespace
