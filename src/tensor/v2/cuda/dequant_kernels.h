// The bodies of the GPU kernels of tensor library v2, written once for the device and the host: the
// value decoders of both block-layout families and each thread's share of the dequantising and the
// matrix-vector kernels. The CUDA sources wrap them in kernels; the tests run the same bodies on the
// processor, so the index arithmetic is checked on a machine without a GPU.
#pragma once

#include <stdint.h>
#include <string.h>

#include "ggml_v2.h"

#if defined(__CUDACC__)
#include <cuda_fp16.h>
#define QMRE_V2_HD __host__ __device__ __forceinline__
#else
#define QMRE_V2_HD inline
#endif

namespace qmre_v2 {
namespace cuda {

// Threads per block of the matrix-vector kernels, and the multiple that their row length must be.
constexpr int CUDA_DMMV_BLOCK_SIZE = 32;
// Threads per block of the dequantising kernels of the unshuffled family.
constexpr int CUDA_DEQUANTIZE_BLOCK_SIZE = 256;

// Exact widening of a half-precision value.
QMRE_V2_HD float half_to_float(uint16_t h) {
#if defined(__CUDA_ARCH__)
    return __half2float(__ushort_as_half(h));
#else
    const uint32_t sign = (uint32_t)(h & 0x8000u) << 16;
    uint32_t exponent = (h >> 10) & 0x1fu;
    uint32_t mantissa = h & 0x3ffu;
    uint32_t bits;
    if (exponent == 0x1fu) {
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112u) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // subnormal: shift the leading one into the implicit bit
        exponent = 113;
        while (!(mantissa & 0x400u)) {
            mantissa <<= 1;
            exponent--;
        }
        bits = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
    }
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
#endif
}

// Block records as the device reads them (the same bytes as the CPU's records; halves as raw bits).
namespace blocks {
struct q4_0 {
    float d;
    uint8_t qs[16];
};
struct q4_1 {
    float d;
    float m;
    uint8_t qs[16];
};
struct q4_2 {
    uint16_t d;
    uint8_t qs[8];
};
struct q4_3 {
    uint16_t d;
    uint16_t m;
    uint8_t qs[8];
};
struct q5_0 {
    uint16_t d;
    uint8_t qh[4];  // a 32-bit word at an even offset: read byte by byte
    uint8_t qs[16];
};
struct q5_1 {
    uint16_t d;
    uint16_t m;
    uint8_t qh[4];
    uint8_t qs[16];
};
struct q8_0 {
    float d;
    int8_t qs[32];
};
static_assert(sizeof(q4_0) == 20 && sizeof(q4_1) == 24 && sizeof(q4_2) == 10 && sizeof(q4_3) == 12, "4-bit blocks");
static_assert(sizeof(q5_0) == 22 && sizeof(q5_1) == 24 && sizeof(q8_0) == 36, "5- and 8-bit blocks");

QMRE_V2_HD uint32_t high_bits(const uint8_t* qh) {
    return (uint32_t)qh[0] | ((uint32_t)qh[1] << 8) | ((uint32_t)qh[2] << 16) | ((uint32_t)qh[3] << 24);
}
}  // namespace blocks

// ---- unshuffled layouts: byte j of a 32-value block holds value j (low nibble) and j + 16 (high) ----
//
// values(vx, ib, iqs, v0, v1): the pair of values that element iqs of block ib decodes to; qk values per
// block, qr values per code element (2 for the 4- and 5-bit types, 1 otherwise).
namespace unshuffled {

struct q4_0 {
    static constexpr int qk = 32, qr = 2;
    static QMRE_V2_HD void values(const void* vx, int ib, int iqs, float& v0, float& v1) {
        const blocks::q4_0* x = (const blocks::q4_0*)vx;
        const float d = x[ib].d;
        const int vui = x[ib].qs[iqs];
        v0 = ((vui & 0xF) - 8) * d;
        v1 = ((vui >> 4) - 8) * d;
    }
};

struct q4_1 {
    static constexpr int qk = 32, qr = 2;
    static QMRE_V2_HD void values(const void* vx, int ib, int iqs, float& v0, float& v1) {
        const blocks::q4_1* x = (const blocks::q4_1*)vx;
        const float d = x[ib].d;
        const float m = x[ib].m;
        const int vui = x[ib].qs[iqs];
        v0 = (vui & 0xF) * d + m;
        v1 = (vui >> 4) * d + m;
    }
};

struct q5_0 {
    static constexpr int qk = 32, qr = 2;
    static QMRE_V2_HD void values(const void* vx, int ib, int iqs, float& v0, float& v1) {
        const blocks::q5_0* x = (const blocks::q5_0*)vx;
        const float d = half_to_float(x[ib].d);
        const uint32_t qh = blocks::high_bits(x[ib].qh);
        const int xh_0 = ((qh >> iqs) << 4) & 0x10;
        const int xh_1 = ((qh >> (iqs + 16)) << 4) & 0x10;
        v0 = (((x[ib].qs[iqs] & 0xF) | xh_0) - 16) * d;
        v1 = (((x[ib].qs[iqs] >> 4) | xh_1) - 16) * d;
    }
};

struct q5_1 {
    static constexpr int qk = 32, qr = 2;
    static QMRE_V2_HD void values(const void* vx, int ib, int iqs, float& v0, float& v1) {
        const blocks::q5_1* x = (const blocks::q5_1*)vx;
        const float d = half_to_float(x[ib].d);
        const float m = half_to_float(x[ib].m);
        const uint32_t qh = blocks::high_bits(x[ib].qh);
        const int xh_0 = ((qh >> iqs) << 4) & 0x10;
        const int xh_1 = ((qh >> (iqs + 16)) << 4) & 0x10;
        v0 = ((x[ib].qs[iqs] & 0xF) | xh_0) * d + m;
        v1 = ((x[ib].qs[iqs] >> 4) | xh_1) * d + m;
    }
};

struct q8_0 {
    static constexpr int qk = 32, qr = 1;
    static QMRE_V2_HD void values(const void* vx, int ib, int iqs, float& v0, float& v1) {
        const blocks::q8_0* x = (const blocks::q8_0*)vx;
        const float d = x[ib].d;
        v0 = x[ib].qs[iqs + 0] * d;
        v1 = x[ib].qs[iqs + 1] * d;
    }
};

struct f16 {
    static constexpr int qk = 32, qr = 1;
    static QMRE_V2_HD void values(const void* vx, int ib, int iqs, float& v0, float& v1) {
        const uint16_t* x = (const uint16_t*)vx;
        v0 = half_to_float(x[ib * qk + iqs + 0]);
        v1 = half_to_float(x[ib * qk + iqs + 1]);
    }
};

// Element index of thread `thread` of block `block` in the dequantising kernel: every thread decodes
// one pair, so a block of 256 threads spans 512 indices and neighbouring blocks overlap (the pairs they
// share are written twice with the same values).
QMRE_V2_HD int dequantize_index(int block_dim, int block, int thread) { return block_dim * block + 2 * thread; }
inline int dequantize_grid(int k) { return (k + CUDA_DEQUANTIZE_BLOCK_SIZE - 1) / CUDA_DEQUANTIZE_BLOCK_SIZE; }

// One thread of the dequantising kernel: the pair at element index i of k.
template <class D>
QMRE_V2_HD void dequantize_pair(const void* vx, float* y, int k, int i) {
    if (i >= k) return;
    const int ib = i / D::qk;
    const int iqs = (i % D::qk) / D::qr;
    const int iybs = i - i % D::qk;
    const int y_offset = D::qr == 1 ? 1 : D::qk / 2;
    float v0, v1;
    D::values(vx, ib, iqs, v0, v1);
    y[iybs + iqs + 0] = v0;
    y[iybs + iqs + y_offset] = v1;
}

// One thread's partial sum of output row `row` in the matrix-vector kernel: the row is walked in steps of
// two values per thread; the block then folds the partial sums in halves (fold_partials).
template <class D>
QMRE_V2_HD float mul_mat_vec_partial(const void* vx, const float* y, int ncols, int row, int tid) {
    const int y_offset = D::qr == 1 ? 1 : D::qk / 2;
    float tmp = 0.0f;
    for (int i = 0; i < ncols; i += 2 * CUDA_DMMV_BLOCK_SIZE) {
        const int col = i + 2 * tid;
        if (col >= ncols) continue;
        const int ib = (row * ncols + col) / D::qk;
        const int iqs = (col % D::qk) / D::qr;
        const int iybs = col - col % D::qk;
        float v0, v1;
        D::values(vx, ib, iqs, v0, v1);
        tmp += v0 * y[iybs + iqs + 0];
        tmp += v1 * y[iybs + iqs + y_offset];
    }
    return tmp;
}

// The block's reduction of its partial sums, in the order the kernel's barrier steps take.
inline float fold_partials(float* tmp) {
    for (int s = CUDA_DMMV_BLOCK_SIZE / 2; s > 0; s >>= 1)
        for (int t = 0; t < s; t++) tmp[t] += tmp[t + s];
    return tmp[0];
}

}  // namespace unshuffled

// ---- shuffled layouts: byte j holds value 2j (low nibble) and 2j + 1 (high); fifth bit n is bit n of qh ----
//
// block(vx, y, b): decodes the whole quant block b into y[b n] ... y[b n + n - 1], n values per block.
namespace shuffled {

// The codes of n values from their bytes (and fifth bits, none for the 4-bit types), as (code - offset) d.
QMRE_V2_HD void codes_scaled(const uint8_t* qs, uint32_t qh, int n, int offset, float d, float* y) {
    for (int l = 0; l < n / 2; l++) {
        const int vi = qs[l];
        const int c0 = (vi & 0xF) | (((qh >> (2 * l + 0)) << 4) & 0x10);
        const int c1 = (vi >> 4) | (((qh >> (2 * l + 1)) << 4) & 0x10);
        y[2 * l + 0] = (c0 - offset) * d;
        y[2 * l + 1] = (c1 - offset) * d;
    }
}

// The same for the forms with a minimum: code d + m.
QMRE_V2_HD void codes_offset(const uint8_t* qs, uint32_t qh, int n, float d, float m, float* y) {
    for (int l = 0; l < n / 2; l++) {
        const int vi = qs[l];
        const int c0 = (vi & 0xF) | (((qh >> (2 * l + 0)) << 4) & 0x10);
        const int c1 = (vi >> 4) | (((qh >> (2 * l + 1)) << 4) & 0x10);
        y[2 * l + 0] = c0 * d + m;
        y[2 * l + 1] = c1 * d + m;
    }
}

struct q4_0 {
    static constexpr int n = 32;
    static QMRE_V2_HD void block(const void* vx, float* y, int b) {
        const blocks::q4_0& x = ((const blocks::q4_0*)vx)[b];
        codes_scaled(x.qs, 0, n, 8, x.d, y + b * n);
    }
};

struct q4_1 {
    static constexpr int n = 32;
    static QMRE_V2_HD void block(const void* vx, float* y, int b) {
        const blocks::q4_1& x = ((const blocks::q4_1*)vx)[b];
        codes_offset(x.qs, 0, n, x.d, x.m, y + b * n);
    }
};

struct q4_2 {
    static constexpr int n = 16;
    static QMRE_V2_HD void block(const void* vx, float* y, int b) {
        const blocks::q4_2& x = ((const blocks::q4_2*)vx)[b];
        codes_scaled(x.qs, 0, n, 8, half_to_float(x.d), y + b * n);
    }
};

struct q4_3 {
    static constexpr int n = 16;
    static QMRE_V2_HD void block(const void* vx, float* y, int b) {
        const blocks::q4_3& x = ((const blocks::q4_3*)vx)[b];
        codes_offset(x.qs, 0, n, half_to_float(x.d), half_to_float(x.m), y + b * n);
    }
};

struct q5_0 {
    static constexpr int n = 32;
    static QMRE_V2_HD void block(const void* vx, float* y, int b) {
        const blocks::q5_0& x = ((const blocks::q5_0*)vx)[b];
        codes_scaled(x.qs, blocks::high_bits(x.qh), n, 16, half_to_float(x.d), y + b * n);
    }
};

struct q5_1 {
    static constexpr int n = 32;
    static QMRE_V2_HD void block(const void* vx, float* y, int b) {
        const blocks::q5_1& x = ((const blocks::q5_1*)vx)[b];
        codes_offset(x.qs, blocks::high_bits(x.qh), n, half_to_float(x.d), half_to_float(x.m), y + b * n);
    }
};

struct q8_0 {
    static constexpr int n = 32;
    static QMRE_V2_HD void block(const void* vx, float* y, int b) {
        const blocks::q8_0& x = ((const blocks::q8_0*)vx)[b];
        float* yb = y + b * n;
        for (int l = 0; l < n; l++) yb[l] = x.qs[l] * x.d;
    }
};

// One value per block: the conversion of half-precision weights.
struct f16 {
    static constexpr int n = 1;
    static QMRE_V2_HD void block(const void* vx, float* y, int b) { y[b] = half_to_float(((const uint16_t*)vx)[b]); }
};

}  // namespace shuffled

// The types each family's device code decodes, with their decoders: X(type, name, decoder).
#define QMRE_V2_CUDA_UNSHUFFLED_TYPES(X)                                       \
    X(GGML_V2_TYPE_Q4_0, q4_0, ::qmre_v2::cuda::unshuffled::q4_0)              \
    X(GGML_V2_TYPE_Q4_1, q4_1, ::qmre_v2::cuda::unshuffled::q4_1)              \
    X(GGML_V2_TYPE_Q5_0, q5_0, ::qmre_v2::cuda::unshuffled::q5_0)              \
    X(GGML_V2_TYPE_Q5_1, q5_1, ::qmre_v2::cuda::unshuffled::q5_1)              \
    X(GGML_V2_TYPE_Q8_0, q8_0, ::qmre_v2::cuda::unshuffled::q8_0)              \
    X(GGML_V2_TYPE_F16, f16, ::qmre_v2::cuda::unshuffled::f16)

#define QMRE_V2_CUDA_SHUFFLED_QUANT_TYPES(X)                                   \
    X(GGML_V2_TYPE_Q4_0, q4_0, ::qmre_v2::cuda::shuffled::q4_0)                \
    X(GGML_V2_TYPE_Q4_1, q4_1, ::qmre_v2::cuda::shuffled::q4_1)                \
    X(GGML_V2_TYPE_Q4_2, q4_2, ::qmre_v2::cuda::shuffled::q4_2)                \
    X(GGML_V2_TYPE_Q4_3, q4_3, ::qmre_v2::cuda::shuffled::q4_3)                \
    X(GGML_V2_TYPE_Q5_0, q5_0, ::qmre_v2::cuda::shuffled::q5_0)                \
    X(GGML_V2_TYPE_Q5_1, q5_1, ::qmre_v2::cuda::shuffled::q5_1)                \
    X(GGML_V2_TYPE_Q8_0, q8_0, ::qmre_v2::cuda::shuffled::q8_0)

#define QMRE_V2_CUDA_SHUFFLED_TYPES(X)                                         \
    QMRE_V2_CUDA_SHUFFLED_QUANT_TYPES(X)                                       \
    X(GGML_V2_TYPE_F16, f16, ::qmre_v2::cuda::shuffled::f16)

}  // namespace cuda
}  // namespace qmre_v2
