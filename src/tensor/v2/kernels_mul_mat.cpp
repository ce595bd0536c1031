// Matrix products on the processor, and the F32 and F16 row dot products.
//
// dst (i, j, i2, i3) = dot(src0 row (i, i2, i3), src1 row (j, i2, i3)). src1 is converted once per node
// in INIT (thread 0) into the work buffer; in COMPUTE every thread takes one block of src0 rows. Each
// element is one dot product, so the order in which a thread visits its (row, column) pairs does not
// change any result: the columns are taken in tiles that stay in cache while the thread's rows pass.
#include <immintrin.h>
#include <stdio.h>

#include "ggml_v2_checks.h"
#include "kernels.h"
#include "thread_pool.h"

namespace qmre_v2 {

// ---------------- row dot products ----------------

namespace {

// (acc0 + acc1) + (acc2 + acc3), then lanes 0-3 + lanes 4-7, then (l0 + l1) + (l2 + l3).
inline float reduce4(__m256 a0, __m256 a1, __m256 a2, __m256 a3) {
    const __m256 s = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
    const __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    alignas(16) float l[4];
    _mm_store_ps(l, h);
    return (l[0] + l[1]) + (l[2] + l[3]);
}

inline __m256 load_f16x8(const ggml_v2_fp16_t* p) { return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i*)p)); }

}  // namespace

void ggml_v2_vec_dot_f32(int n, float* s, const float* x, const float* y) {
    const int np = n & ~31;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    for (int i = 0; i < np; i += 32) {
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i), a0);
        a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), _mm256_loadu_ps(y + i + 8), a1);
        a2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 16), _mm256_loadu_ps(y + i + 16), a2);
        a3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 24), _mm256_loadu_ps(y + i + 24), a3);
    }
    float sum = reduce4(a0, a1, a2, a3);
    for (int i = np; i < n; i++) sum += x[i] * y[i];
    *s = sum;
}

void ggml_v2_vec_dot_f16(int n, float* s, const ggml_v2_fp16_t* x, const ggml_v2_fp16_t* y) {
    const int np = n & ~31;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    for (int i = 0; i < np; i += 32) {
        a0 = _mm256_fmadd_ps(load_f16x8(x + i), load_f16x8(y + i), a0);
        a1 = _mm256_fmadd_ps(load_f16x8(x + i + 8), load_f16x8(y + i + 8), a1);
        a2 = _mm256_fmadd_ps(load_f16x8(x + i + 16), load_f16x8(y + i + 16), a2);
        a3 = _mm256_fmadd_ps(load_f16x8(x + i + 24), load_f16x8(y + i + 24), a3);
    }
    double sum = (double)reduce4(a0, a1, a2, a3);
    for (int i = np; i < n; i++) sum += (double)(fp16_to_fp32(x[i]) * fp16_to_fp32(y[i]));
    *s = (float)sum;
}

void ggml_v2_vec_dot_f16_unroll(int n, int xs, float* s, const void* x, const ggml_v2_fp16_t* y) {
    ggml_v2_vec_dot_f16(n, &s[0], (const ggml_v2_fp16_t*)x, y);
    ggml_v2_vec_dot_f16(n, &s[1], (const ggml_v2_fp16_t*)((const char*)x + xs), y);
}

// ---------------- matrix products ----------------

namespace {

inline bool is_compute(params_t params) { return params->type == GGML_V2_TASK_COMPUTE; }

// The GPU takes the whole product when it accepts it (only with a device): thread 0 in COMPUTE.
// Returns true when the node is the GPU's.
bool gpu_hand_off(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst) {
    if (!ggml_v2_cuda_can_mul_mat(src0, src1, dst)) return false;
    if (params->ith == 0 && params->type == GGML_V2_TASK_COMPUTE) {
        if (quants_unshuffled)
            ggml_v2_cuda_mul_mat(src0, src1, dst, params->wdata, params->wsize);
        else
            ggml_v2_cuda_mul_mat_legacy(src0, src1, dst, params->wdata, params->wsize);
    }
    return true;
}

// The dimension checks shared by the F16 and quantised kernels (the nb00 check is the caller's).
void check_product_shape(tensor_t src0, tensor_t src1, tensor_t dst) {
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    GGML_V2_ASSERT(ne02 == ne12);
    GGML_V2_ASSERT(ne03 == ne13);
    GGML_V2_ASSERT(ne2 == ne12);
    GGML_V2_ASSERT(ne3 == ne13);
    GGML_V2_UNUSED(ne01);
    GGML_V2_UNUSED(ne11);
    GGML_V2_UNUSED(ne0);
    GGML_V2_UNUSED(ne1);
}
void check_dst_layout(tensor_t src0, tensor_t src1, tensor_t dst) {
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne01 = src0->ne[1], ne11 = src1->ne[1];
    GGML_V2_ASSERT(nb0 == sizeof(float));
    GGML_V2_ASSERT(nb0 <= nb1);
    GGML_V2_ASSERT(nb1 <= nb2);
    GGML_V2_ASSERT(nb2 <= nb3);
    GGML_V2_ASSERT(ne0 == ne01);
    GGML_V2_ASSERT(ne1 == ne11);
}

struct NoPairs {
    void operator()(const char*, int64_t, int64_t, int64_t, float*, float*) const {}
};

// Walks src0 rows [ir0, ir1) against all src1 columns, columns in tiles of `tile`.
template <class Dot, class Pairs>
void product_block(tensor_t src0, tensor_t src1, ggml_v2_tensor* dst, int64_t ir0, int64_t ir1, int64_t tile,
                   Dot& dot, Pairs& pairs, bool use_pairs) {
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t ne11 = src1->ne[1];
    const size_t nb1 = dst->nb[1];
    // Rows are visited in the order of flat index ir, i01 fastest, unless src0's planes lie closer
    // together than its rows (a permuted view, such as the heads of a key cache): then i02 runs
    // fastest, so that consecutive rows are neighbours in memory. Each result is one dot product
    // either way.
    const bool planes_inner = src0->nb[2] < src0->nb[1];
    const int64_t n_inner = planes_inner ? ne02 : ne01, n_outer = planes_inner ? ne01 : ne02;
    for (int64_t ic0 = 0; ic0 < ne11; ic0 += tile) {
        const int64_t ic1 = ic0 + tile < ne11 ? ic0 + tile : ne11;
        // the row's indices, moved on row by row from those of the block's first row
        int64_t i03 = ir0 / (ne02 * ne01);
        int64_t outer = (ir0 - i03 * ne02 * ne01) / n_inner;
        int64_t inner = ir0 - i03 * ne02 * ne01 - outer * n_inner;
        for (int64_t ir = ir0; ir < ir1; ir++) {
            const int64_t i01 = planes_inner ? outer : inner, i02 = planes_inner ? inner : outer;
            const char* row = (const char*)src0->data + i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3];
            char* out = (char*)dst->data + i01 * dst->nb[0] + i02 * dst->nb[2] + i03 * dst->nb[3];
            int64_t ic = ic0;
            if (use_pairs)
                for (; ic + 1 < ic1; ic += 2)
                    pairs(row, ic, i02, i03, (float*)(out + ic * nb1), (float*)(out + (ic + 1) * nb1));
            for (; ic < ic1; ic++) *(float*)(out + ic * nb1) = dot(row, ic, i02, i03);
            if (++inner == n_inner) {
                inner = 0;
                if (++outer == n_outer) {
                    outer = 0;
                    ++i03;
                }
            }
        }
    }
}

// Walks the share's src0 rows against all src1 columns, columns in tiles of `tile`.
// dot(row_ptr, column index ic, i02, i03) -> float. With use_pairs, pairs(row_ptr, ic, i02, i03, &r0,
// &r1) gives columns ic and ic + 1 at once, each as dot would.
// Inside a team job the rows go in chunks of about a quarter of a share's rows to whichever share
// asks next (a thread that runs late leaves its rows to the others); otherwise each share takes one
// block of rows.
template <class Dot, class Pairs = NoPairs>
void product_rows(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst, int64_t tile, Dot dot,
                  Pairs pairs = Pairs(), bool use_pairs = false) {
    const int64_t nr = src0->ne[1] * src0->ne[2] * src0->ne[3];
    if (tile < 1) tile = 1;
    std::atomic<int>* const chunks = qmre_tensor::job_chunks();
    if (chunks == nullptr || params->nth <= 1) {
        const int64_t dr = (nr + params->nth - 1) / params->nth;
        const int64_t ir0 = dr * params->ith;
        const int64_t ir1 = ir0 + dr < nr ? ir0 + dr : nr;
        if (ir0 < ir1) product_block(src0, src1, dst, ir0, ir1, tile, dot, pairs, use_pairs);
        return;
    }
    // share ith starts on chunk ith, the rest go out through the counter
    const int64_t nth = params->nth;
    int64_t chunk = nr / (4 * nth);
    if (chunk < 32) chunk = 32;
    const int64_t n_chunks = (nr + chunk - 1) / chunk;
    for (int64_t c = params->ith; c < n_chunks; c = nth + chunks->fetch_add(1, std::memory_order_relaxed)) {
        const int64_t ir0 = c * chunk;
        const int64_t ir1 = ir0 + chunk < nr ? ir0 + chunk : nr;
        product_block(src0, src1, dst, ir0, ir1, tile, dot, pairs, use_pairs);
    }
}

// Columns per tile so that a tile of converted src1 rows stays within about 256 KiB.
inline int64_t tile_for(size_t row_bytes) {
    const size_t budget = 256u << 10;
    return row_bytes == 0 ? 1 : (int64_t)(budget / row_bytes > 0 ? budget / row_bytes : 1);
}

}  // namespace

void ggml_v2_compute_forward_mul_mat_f32(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst) {
    if (gpu_hand_off(params, src0, src1, dst)) return;
    if (!is_compute(params)) return;
    // the dot product reads packed rows of both operands and writes packed results
    GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
    GGML_V2_ASSERT(src1->nb[0] == sizeof(float));
    GGML_V2_ASSERT(dst->nb[0] == sizeof(float));
    const int ne00 = (int)src0->ne[0];
    product_rows(params, src0, src1, dst, tile_for((size_t)ne00 * sizeof(float)),
                 [&](const char* row, int64_t ic, int64_t i02, int64_t i03) {
                     const float* y = (const float*)((const char*)src1->data + ic * src1->nb[1] + i02 * src1->nb[2] +
                                                     i03 * src1->nb[3]);
                     float r;
                     ggml_v2_vec_dot_f32(ne00, &r, (const float*)row, y);
                     return r;
                 });
}

void ggml_v2_compute_forward_mul_mat_f16_f32(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst) {
    check_product_shape(src0, src1, dst);
    const size_t nb00 = src0->nb[0];
    GGML_V2_ASSERT(nb00 == sizeof(ggml_v2_fp16_t));
    check_dst_layout(src0, src1, dst);
    if (gpu_hand_off(params, src0, src1, dst)) return;

    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    if (params->type == GGML_V2_TASK_INIT) {
        const size_t id = (size_t)(ne10 * ne11 * ne12 * ne13);
        GGML_V2_ASSERT(id*sizeof(ggml_v2_fp16_t) <= params->wsize);
        ggml_v2_fp16_t* w = (ggml_v2_fp16_t*)params->wdata;
        size_t k = 0;
        for (int64_t i13 = 0; i13 < ne13; i13++)
            for (int64_t i12 = 0; i12 < ne12; i12++)
                for (int64_t i11 = 0; i11 < ne11; i11++) {
                    const char* r = (const char*)src1->data + i11 * src1->nb[1] + i12 * src1->nb[2] + i13 * src1->nb[3];
                    if (src1->nb[0] == sizeof(float)) {
                        // packed row: eight at a time, the same rounding
                        ggml_v2_fp32_to_fp16_row((const float*)r, w + k, (size_t)ne10);
                        k += (size_t)ne10;
                        continue;
                    }
                    for (int64_t i10 = 0; i10 < ne10; i10++) w[k++] = fp32_to_fp16(*(const float*)(r + i10 * src1->nb[0]));
                }
        return;
    }
    if (!is_compute(params)) return;

    const int ne00 = (int)src0->ne[0];
    const ggml_v2_fp16_t* w = (const ggml_v2_fp16_t*)params->wdata;
    product_rows(params, src0, src1, dst, tile_for((size_t)ne00 * sizeof(ggml_v2_fp16_t)),
                 [&](const char* row, int64_t ic, int64_t i02, int64_t i03) {
                     const ggml_v2_fp16_t* y = w + ((i03 * ne12 + i02) * ne11 + ic) * ne00;
                     float r;
                     ggml_v2_vec_dot_f16(ne00, &r, (const ggml_v2_fp16_t*)row, y);
                     return r;
                 });
}

void ggml_v2_compute_forward_mul_mat_q_f32(params_t params, tensor_t src0, tensor_t src1, ggml_v2_tensor* dst) {
    const ggml_v2_type type = src0->type;
    check_product_shape(src0, src1, dst);
    const int nb00 = (int)src0->nb[0];
    const size_t nb10 = src1->nb[0];
    GGML_V2_ASSERT(nb00 == (int) GGML_V2_TYPE_SIZE[type]);
    GGML_V2_ASSERT(nb10 == sizeof(float));
    check_dst_layout(src0, src1, dst);
    if (gpu_hand_off(params, src0, src1, dst)) return;
    if (params->type == GGML_V2_TASK_FINALIZE) return;

    const ggml_v2_type vdt = ggml_v2_get_quantize_fn_table(type).vec_dot_type;
    const int64_t ne00 = src0->ne[0];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    // whole blocks of both the weights and their dot partner
    if (ne00 % GGML_V2_BLCK_SIZE[vdt] != 0 || ne00 % GGML_V2_BLCK_SIZE[type] != 0) {
        char msg[128];
        snprintf(msg, sizeof(msg), "mul_mat: rows of %lld values are not whole blocks of %s and %s", (long long)ne00,
                 GGML_V2_TYPE_NAME[type], GGML_V2_TYPE_NAME[vdt]);
        assert_fail(__LINE__, msg);
    }

    if (params->type == GGML_V2_TASK_INIT) {
        const ggml_v2_quantize_row_q_t quantize_dot = require_quantize_row_dot(type);
        const uint64_t R = (uint64_t)ne10 * GGML_V2_TYPE_SIZE[vdt] / GGML_V2_BLCK_SIZE[vdt];
        GGML_V2_ASSERT(R * (uint64_t)(ne11 * ne12 * ne13) <= params->wsize);
        char* w = (char*)params->wdata;
        for (int64_t i13 = 0; i13 < ne13; i13++)
            for (int64_t i12 = 0; i12 < ne12; i12++)
                for (int64_t i11 = 0; i11 < ne11; i11++) {
                    quantize_dot((const float*)((const char*)src1->data + i11 * src1->nb[1] + i12 * src1->nb[2] +
                                                i13 * src1->nb[3]),
                                 w, (int)ne10);
                    w += R;
                }
        return;
    }

    const ggml_v2_vec_dot_q_t vec_dot = require_vec_dot(type);
    const uint64_t R = (uint64_t)ne00 * GGML_V2_TYPE_SIZE[vdt] / GGML_V2_BLCK_SIZE[vdt];
    const char* w = (const char*)params->wdata;
    const int n = (int)ne00;
    auto column = [&](int64_t ic, int64_t i02, int64_t i03) { return w + (uint64_t)((i03 * ne12 + i02) * ne11 + ic) * R; };
    // two columns at a time where the table's dot product has that form: the weight blocks are read
    // and unpacked once for both
    const ggml_v2_vec_dot2_q_t vec_dot2 = vec_dot2_of(vec_dot);
    product_rows(
        params, src0, src1, dst, tile_for((size_t)R),
        [&](const char* row, int64_t ic, int64_t i02, int64_t i03) {
            float r;
            vec_dot(n, &r, row, column(ic, i02, i03));
            return r;
        },
        [&](const char* row, int64_t ic, int64_t i02, int64_t i03, float* r0, float* r1) {
            vec_dot2(n, r0, r1, row, column(ic, i02, i03), column(ic + 1, i02, i03));
        },
        vec_dot2 != nullptr);
}

}  // namespace qmre_v2
