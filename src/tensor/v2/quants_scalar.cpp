// Row quantisers, dequantisers and dot products of both layout families in portable scalar form.
// The reference quantisers exist only here; the others have vector twins in quants_avx2.cpp that
// must give the same bits.
#include "ggml_v2_internal.h"
#include "quants_common.h"

#include <math.h>

namespace qmre_v2 {

namespace {

// Signed maximum: the first value of largest magnitude, with its sign.
float signed_max(const float* x, int n) {
    // The strict comparison keeps the earliest of two equal magnitudes. An all-zero block returns
    // 0, which the callers turn into a zero scale and a zero inverse.
    float amax = 0.0f, max = 0.0f;
    for (int l = 0; l < n; l++) {
        const float v = x[l];
        if (fabsf(v) > amax) {
            amax = fabsf(v);
            max = v;
        }
    }
    return max;
}

// Starts from x[0], so n must be at least 1. The callers pass whole blocks of 16 or 32 values.
void min_max(const float* x, int n, float* mn, float* mx) {
    float lo = x[0], hi = x[0];
    for (int l = 1; l < n; l++) {
        if (x[l] < lo) lo = x[l];
        if (x[l] > hi) hi = x[l];
    }
    *mn = lo;
    *mx = hi;
}

float abs_max(const float* x, int n) {
    float amax = 0.0f;
    for (int l = 0; l < n; l++) {
        const float v = fabsf(x[l]);
        if (v > amax) amax = v;
    }
    return amax;
}

// Places 32 codes (value order) into 16 bytes of `qs` in the unshuffled layout.
void pack_unshuffled(const uint8_t* codes, uint8_t* qs) {
    // Byte j holds value j in its low nibble and value j + 16 in its high one: codes[0] = 3 and
    // codes[16] = 10 give 0xA3. The mask drops the fifth bit of Q5 codes, which high_bits collects
    // separately.
    for (int j = 0; j < 16; j++) qs[j] = (uint8_t)((codes[j] & 0x0F) | ((codes[j + 16] & 0x0F) << 4));
}

// Places n codes (value order) into n/2 bytes in the shuffled layout.
void pack_shuffled(const uint8_t* codes, uint8_t* qs, int n) {
    // Neighbouring values share a byte, the even one in the low nibble, so 16 codes fill 8 bytes
    // and 32 codes fill 16.
    for (int i = 0; i < n / 2; i++) qs[i] = (uint8_t)((codes[2 * i] & 0x0F) | ((codes[2 * i + 1] & 0x0F) << 4));
}

// Gathers bit 4 of each Q5 code, bit j belonging to value j whichever nibble layout is used. Code
// 21 (binary 10101) is stored as nibble 5 plus a set bit here.
uint32_t high_bits(const uint8_t* codes) {
    uint32_t qh = 0;
    for (int j = 0; j < 32; j++) qh |= (uint32_t)((codes[j] >> 4) & 1) << j;
    return qh;
}

// Rule T: integer part of t + c evaluated as one fused multiply-add.
inline int rule_t(float x, float id, float c) { return (int)fmaf(x, id, c); }

// ---- generic scalar dot product over unpacked blocks ----

// Sums of the eight groups of four consecutive values.
void group_sums(const int8_t* v, const int8_t* q, int32_t* sums) {
    // Each sum of four int8 products stays within 65536 in magnitude, so dot_generic converts it
    // to float without rounding.
    for (int g = 0; g < 8; g++) {
        int32_t s = 0;
        for (int j = 0; j < 4; j++) s += (int32_t)v[4 * g + j] * (int32_t)q[4 * g + j];
        sums[g] = s;
    }
}

// Float addition is not associative, so this order of folding the eight lanes is part of the
// result: lanes four apart first, then pairs 0+2 and 1+3, and the correction last. Regrouping the
// sums could change the low bits.
float finish(const float* acc, float corr) {
    float p[4];
    for (int g = 0; g < 4; g++) p[g] = acc[g] + acc[g + 4];
    const float r = (p[0] + p[2]) + (p[1] + p[3]);
    return r + corr;
}

// Left blocks unpacked into value order with the code offset applied, per right block index i.
template <class LeftUnpack, class RightBlock, class Corr>
float dot_generic(int n, const void* vx, const void* vy, LeftUnpack left, Corr corr_fn) {
    // Only whole groups of 32 values are counted; a remainder of n is ignored.
    const int nb = n / 32;
    const RightBlock* y = (const RightBlock*)vy;
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    float corr = 0.0f;
    for (int i = 0; i < nb; i++) {
        int8_t v[32];
        // Two scales and two minimums per right block, one for each half of 16 values. Formats
        // with 32-value blocks store the same number in both slots.
        float dx[2], m[2];
        left(vx, i, v, dx, m);
        int32_t sums[8];
        group_sums(v, y[i].qs, sums);
        const float s0 = dx[0] * y[i].d;
        const float s1 = dx[1] * y[i].d;
        // Groups 0 to 3 cover values 0 to 15 and take the first scale, groups 4 to 7 the second.
        // Each lane accumulates over the blocks with a single rounding per step.
        for (int g = 0; g < 8; g++) acc[g] = fmaf((float)sums[g], g < 4 ? s0 : s1, acc[g]);
        // With left values v * d + m, the dot product splits into a part from v and a part m *
        // sum(right values). This line adds the second part, using the scaled code sums already
        // stored in the right block.
        corr = corr_fn(corr, y[i], m);
    }
    return finish(acc, corr);
}

// For left formats without a minimum, where the second part of the product is zero. It accepts a
// right block of whatever type and ignores it.
struct NoCorr {
    template <class B>
    float operator()(float c, const B&, const float*) const {
        return c;
    }
};
// One minimum covers the whole left block, so the scaled sum of all 32 right codes is enough.
struct CorrQ8_1 {
    float operator()(float c, const block_q8_1& b, const float* m) const { return fmaf(m[0], b.s, c); }
};
// The left block has one minimum but the right block keeps two half sums. They are added first and
// enter one fused step; two steps, as in CorrQ8_1B_Halves, could round differently.
struct CorrQ8_1B {
    float operator()(float c, const block_q8_1b& b, const float* m) const { return fmaf(m[0], b.s0 + b.s1, c); }
};
// Each half of the left side is its own 16-value block with its own minimum, so each is paired
// with the matching half sum, first half first.
struct CorrQ8_1B_Halves {
    float operator()(float c, const block_q8_1b& b, const float* m) const {
        c = fmaf(m[0], b.s0, c);
        return fmaf(m[1], b.s1, c);
    }
};

// Left unpackers: produce 32 values (code minus offset) for right block i.
void left_q4_0(const void* vx, int i, int8_t* v, float* dx, float* m) {
    const block_q4_0& b = ((const block_q4_0*)vx)[i];
    // Offset 8 turns codes 0..15 into -8..7, the inverse of the shift added by the quantiser.
    unpack_q4_unshuffled(b.qs, v, 8);
    dx[0] = dx[1] = b.d;
    m[0] = m[1] = 0.0f;
}
void left_q4_1(const void* vx, int i, int8_t* v, float* dx, float* m) {
    const block_q4_1& b = ((const block_q4_1*)vx)[i];
    // The codes stay 0..15 because the minimum carries the offset; m must reach the correction or
    // the dequantiser for the values to be right.
    unpack_q4_unshuffled(b.qs, v, 0);
    dx[0] = dx[1] = b.d;
    m[0] = m[1] = b.m;
}
void left_q5_0(const void* vx, int i, int8_t* v, float* dx, float* m) {
    const block_q5_0& b = ((const block_q5_0*)vx)[i];
    // The fifth bits are merged back in before 16 is subtracted, giving -16..15.
    unpack_q5_unshuffled(b.qs, load_qh(b.qh), v, 16);
    dx[0] = dx[1] = fp16_to_fp32(b.d);
    m[0] = m[1] = 0.0f;
}
void left_q5_1(const void* vx, int i, int8_t* v, float* dx, float* m) {
    const block_q5_1& b = ((const block_q5_1*)vx)[i];
    unpack_q5_unshuffled(b.qs, load_qh(b.qh), v, 0);
    dx[0] = dx[1] = fp16_to_fp32(b.d);
    m[0] = m[1] = fp16_to_fp32(b.m);
}
// The codes are already signed bytes in value order, so a copy replaces the unpacking and there is
// no offset.
void left_q8_0(const void* vx, int i, int8_t* v, float* dx, float* m) {
    const block_q8_0& b = ((const block_q8_0*)vx)[i];
    memcpy(v, b.qs, 32);
    dx[0] = dx[1] = b.d;
    m[0] = m[1] = 0.0f;
}
// Reads the same block_q4_0 struct as left_q4_0 but with neighbouring nibbles. Nothing in the
// block tells the two orders apart, so the caller has to choose the right unpacker.
void left_q4_0_v2(const void* vx, int i, int8_t* v, float* dx, float* m) {
    const block_q4_0& b = ((const block_q4_0*)vx)[i];
    unpack_q4_shuffled(b.qs, v, 32, 8);
    dx[0] = dx[1] = b.d;
    m[0] = m[1] = 0.0f;
}
void left_q4_1_v2(const void* vx, int i, int8_t* v, float* dx, float* m) {
    const block_q4_1& b = ((const block_q4_1*)vx)[i];
    unpack_q4_shuffled(b.qs, v, 32, 0);
    dx[0] = dx[1] = b.d;
    m[0] = m[1] = b.m;
}
void left_q4_2_v2(const void* vx, int i, int8_t* v, float* dx, float* m) {
    // These blocks hold 16 values, so right block i pairs with left blocks 2i and 2i + 1. A row
    // used in a dot product therefore needs an even number of them.
    const block_q4_2* b = ((const block_q4_2*)vx) + 2 * i;
    unpack_q4_shuffled(b[0].qs, v, 16, 8);
    unpack_q4_shuffled(b[1].qs, v + 16, 16, 8);
    dx[0] = fp16_to_fp32(b[0].d);
    dx[1] = fp16_to_fp32(b[1].d);
    m[0] = m[1] = 0.0f;
}
void left_q4_3_v2(const void* vx, int i, int8_t* v, float* dx, float* m) {
    const block_q4_3* b = ((const block_q4_3*)vx) + 2 * i;
    unpack_q4_shuffled(b[0].qs, v, 16, 0);
    unpack_q4_shuffled(b[1].qs, v + 16, 16, 0);
    dx[0] = fp16_to_fp32(b[0].d);
    dx[1] = fp16_to_fp32(b[1].d);
    // The two minimums can differ, which is why this unpacker goes with CorrQ8_1B_Halves and not
    // CorrQ8_1B.
    m[0] = fp16_to_fp32(b[0].m);
    m[1] = fp16_to_fp32(b[1].m);
}
void left_q5_0_v2(const void* vx, int i, int8_t* v, float* dx, float* m) {
    const block_q5_0& b = ((const block_q5_0*)vx)[i];
    unpack_q5_shuffled(b.qs, load_qh(b.qh), v, 16);
    dx[0] = dx[1] = fp16_to_fp32(b.d);
    m[0] = m[1] = 0.0f;
}
void left_q5_1_v2(const void* vx, int i, int8_t* v, float* dx, float* m) {
    const block_q5_1& b = ((const block_q5_1*)vx)[i];
    unpack_q5_shuffled(b.qs, load_qh(b.qh), v, 0);
    dx[0] = dx[1] = fp16_to_fp32(b.d);
    m[0] = m[1] = fp16_to_fp32(b.m);
}

// Dequantises with value = v * d (no minimum) or fma(v, d, m) (with minimum).
inline void emit(const int8_t* v, int n, float d, float* y) {
    for (int j = 0; j < n; j++) y[j] = (float)v[j] * d;
}
// The fused form rounds once, after the minimum is added; a separate multiply and add could differ
// in the last bit.
inline void emit_m(const int8_t* v, int n, float d, float m, float* y) {
    for (int j = 0; j < n; j++) y[j] = fmaf((float)v[j], d, m);
}

}  // namespace

// ================= reference quantisers =================

void ggml_v2_quantize_row_q4_0_reference(const float* x, void* vy, int k) {
    block_q4_0* y = (block_q4_0*)vy;
    const int nb = k / 32;
    for (int i = 0; i < nb; i++) {
        const float* xb = x + i * 32;
        const float max = signed_max(xb, 32);
        // The negative divisor sends the value of largest magnitude to code 0, the only end of the
        // range that reaches a full 8 steps. With max = 4, d is -0.5, and code 0 decodes to -8 *
        // -0.5 = 4.
        const float d = max / -8;
        // A zero block gets id = 0 instead of a division by zero; its codes all become 8, which
        // decodes to zero.
        const float id = d ? -8 / max : 0.0f;
        y[i].d = d;
        uint8_t codes[32];
        for (int j = 0; j < 32; j++) {
            // The 8.5 is the offset 8 plus one half for rounding. The product is about -8 at its
            // lowest, so the sum stays near or above 0.5 and truncation acts as rounding down.
            const int c = rule_t(xb[j], id, 8.5f);
            // A value opposite to the extreme overshoots: with max = 4 and id = -2, the input -4
            // gives 16.5, hence 16, which is clamped to 15 and decodes to -3.5. Without the clamp
            // the nibble mask would turn 16 into 0.
            codes[j] = (uint8_t)(c < 15 ? c : 15);
        }
        pack_unshuffled(codes, y[i].qs);
    }
}

void ggml_v2_quantize_row_q4_1_reference(const float* x, void* vy, int k) {
    block_q4_1* y = (block_q4_1*)vy;
    const int nb = k / 32;
    for (int i = 0; i < nb; i++) {
        const float* xb = x + i * 32;
        float mn, mx;
        min_max(xb, 32, &mn, &mx);
        const float d = (mx - mn) / 15;
        // A block of equal values has d = 0; id = 0 then makes each code 0, and the minimum alone
        // restores the value.
        const float id = d ? 1.0f / d : 0.0f;
        y[i].d = d;
        y[i].m = mn;
        uint8_t codes[32];
        for (int j = 0; j < 32; j++) {
            // With a minimum of -1 and a maximum of 14, d and id are 1, so 2.3 becomes 3.3 + 0.5 =
            // 3.8, code 3, and decodes to -1 + 3 = 2.
            const int c = rule_t(xb[j] - mn, id, 0.5f);
            codes[j] = (uint8_t)(c < 15 ? c : 15);
        }
        pack_unshuffled(codes, y[i].qs);
    }
}

// Both Q5_0 layouts share this body, so they differ only in nibble order; scale and high bits come
// out the same.
static void quantize_q5_0_block(const float* xb, block_q5_0* y, bool shuffled) {
    const float max = signed_max(xb, 32);
    const float d = max / -16;
    const float id = d ? -16 / max : 0.0f;
    // Only the stored scale is cut to half precision. The codes below use id from the
    // full-precision maximum, so changing this order would change the codes.
    y->d = fp32_to_fp16(d);
    uint8_t codes[32];
    for (int j = 0; j < 32; j++) {
        const int c = rule_t(xb[j], id, 16.5f);
        // Needed for the end opposite to the extreme: max = 4 gives id = -4, and -4 becomes 32.5,
        // hence 32, which does not fit in five bits.
        codes[j] = (uint8_t)(c < 31 ? c : 31);
    }
    if (shuffled)
        pack_shuffled(codes, y->qs, 32);
    else
        pack_unshuffled(codes, y->qs);
    // The packers keep four bits of each code, so the fifth must be stored here or codes of 16 and
    // above would lose 16.
    store_qh(y->qh, high_bits(codes));
}

static void quantize_q5_1_block(const float* xb, block_q5_1* y, bool shuffled) {
    float mn, mx;
    min_max(xb, 32, &mn, &mx);
    const float d = (mx - mn) / 31;
    const float id = d ? 1.0f / d : 0.0f;
    y->d = fp32_to_fp16(d);
    y->m = fp32_to_fp16(mn);
    uint8_t codes[32];
    // No clamp is applied: the largest value lands near 31 + 0.5 and truncates to 31, the top
    // five-bit code.
    for (int j = 0; j < 32; j++) codes[j] = (uint8_t)rule_t(xb[j] - mn, id, 0.5f);
    if (shuffled)
        pack_shuffled(codes, y->qs, 32);
    else
        pack_unshuffled(codes, y->qs);
    store_qh(y->qh, high_bits(codes));
}

void ggml_v2_quantize_row_q5_0_reference(const float* x, void* vy, int k) {
    // Steps through whole blocks of 32; values left over at the end of k are not written.
    for (int i = 0; i < k / 32; i++) quantize_q5_0_block(x + i * 32, (block_q5_0*)vy + i, false);
}
void ggml_v2_quantize_row_q5_1_reference(const float* x, void* vy, int k) {
    for (int i = 0; i < k / 32; i++) quantize_q5_1_block(x + i * 32, (block_q5_1*)vy + i, false);
}
void ggml_v2_quantize_row_q5_0_reference_v2(const float* x, void* vy, int k) {
    for (int i = 0; i < k / 32; i++) quantize_q5_0_block(x + i * 32, (block_q5_0*)vy + i, true);
}
void ggml_v2_quantize_row_q5_1_reference_v2(const float* x, void* vy, int k) {
    for (int i = 0; i < k / 32; i++) quantize_q5_1_block(x + i * 32, (block_q5_1*)vy + i, true);
}

// Q8 codes by rule A (half away from zero); returns the scale.
static float quantize_q8_codes_a(const float* xb, int8_t* qs) {
    const float amax = abs_max(xb, 32);
    const float d = amax / 127;
    // The largest magnitude maps to 127, so the range is symmetric and -128 is not used. An
    // all-zero block takes the zero branch and gets zero codes.
    const float id = amax ? 127 / amax : 0.0f;
    // With amax = 254, id is 0.5, and the input 5 becomes 2.5, which rounds away from zero to 3.
    for (int j = 0; j < 32; j++) qs[j] = (int8_t)roundf(xb[j] * id);
    return d;
}

// At most 32 codes are added, so the sum stays far inside 32 bits and converts to float exactly.
static int32_t code_sum(const int8_t* qs, int n) {
    int32_t s = 0;
    for (int j = 0; j < n; j++) s += qs[j];
    return s;
}

// The three 8-bit row layouts, for either rounding of the codes: Q8_0 (scale only), Q8_1
// (scale and the scaled sum of all codes) and Q8_1B (scaled sums of each half).
using q8_codes_fn = float (*)(const float* xb, int8_t* qs);

// The rounding rule is a template argument, so the reference and scalar forms share one row loop
// and cannot drift apart in layout.
template <q8_codes_fn codes>
static void q8_0_rows(const float* x, void* vy, int k) {
    block_q8_0* y = (block_q8_0*)vy;
    for (int i = 0; i < k / 32; i++) y[i].d = codes(x + i * 32, y[i].qs);
}

template <q8_codes_fn codes>
static void q8_1_rows(const float* x, void* vy, int k) {
    block_q8_1* y = (block_q8_1*)vy;
    for (int i = 0; i < k / 32; i++) {
        y[i].d = codes(x + i * 32, y[i].qs);
        // The codes must be written before this sum is taken. The stored product saves dot_generic
        // from summing the right codes again for each left row.
        y[i].s = y[i].d * (float)code_sum(y[i].qs, 32);
    }
}

template <q8_codes_fn codes>
static void q8_1b_rows(const float* x, void* vy, int k) {
    block_q8_1b* y = (block_q8_1b*)vy;
    for (int i = 0; i < k / 32; i++) {
        y[i].d = codes(x + i * 32, y[i].qs);
        // The split at value 16 matches the 16-value blocks of Q4_3, whose two minimums each need
        // their own half sum.
        y[i].s0 = y[i].d * (float)code_sum(y[i].qs, 16);
        y[i].s1 = y[i].d * (float)code_sum(y[i].qs + 16, 16);
    }
}

void ggml_v2_quantize_row_q8_0_reference(const float* x, void* vy, int k) { q8_0_rows<quantize_q8_codes_a>(x, vy, k); }

void ggml_v2_quantize_row_q8_1_reference(const float* x, void* vy, int k) { q8_1_rows<quantize_q8_codes_a>(x, vy, k); }

void ggml_v2_quantize_row_q8_1b_reference_v2(const float* x, void* vy, int k) {
    q8_1b_rows<quantize_q8_codes_a>(x, vy, k);
}

void ggml_v2_quantize_row_q4_0_reference_v2(const float* x, void* vy, int k) {
    block_q4_0* y = (block_q4_0*)vy;
    for (int i = 0; i < k / 32; i++) {
        const float* xb = x + i * 32;
        const float max = signed_max(xb, 32);
        const float d = max / -8;
        const float id = d ? -8 / max : 0.0f;
        y[i].d = d;
        uint8_t codes[32];
        for (int j = 0; j < 32; j++) {
            // Rounding comes before the offset, unlike rule T, and ties differ: a product of -2.5
            // rounds to -3 and gives code 5, where -2.5 + 8.5 would give 6.
            const int c = (int)roundf(xb[j] * id) + 8;
            codes[j] = (uint8_t)(c < 15 ? c : 15);
        }
        pack_shuffled(codes, y[i].qs, 32);
    }
}

void ggml_v2_quantize_row_q4_1_reference_v2(const float* x, void* vy, int k) {
    block_q4_1* y = (block_q4_1*)vy;
    for (int i = 0; i < k / 32; i++) {
        const float* xb = x + i * 32;
        float mn, mx;
        min_max(xb, 32, &mn, &mx);
        const float d = (mx - mn) / 15;
        const float id = d ? 1.0f / d : 0.0f;
        y[i].d = d;
        y[i].m = mn;
        uint8_t codes[32];
        // The largest value rounds to 15 and the smallest to 0, so no clamp is used here.
        for (int j = 0; j < 32; j++) codes[j] = (uint8_t)(int)roundf((xb[j] - mn) * id);
        pack_shuffled(codes, y[i].qs, 32);
    }
}

void ggml_v2_quantize_row_q4_2_reference_v2(const float* x, void* vy, int k) {
    block_q4_2* y = (block_q4_2*)vy;
    // Each 16 values get their own scale, so a large value spoils the precision of fewer
    // neighbours than in a 32-value block.
    for (int i = 0; i < k / 16; i++) {
        const float* xb = x + i * 16;
        const float max = signed_max(xb, 16);
        const float d = max / -8;
        const float id = d ? -8 / max : 0.0f;
        y[i].d = fp32_to_fp16(d);
        uint8_t codes[16];
        for (int j = 0; j < 16; j++) {
            const int c = rule_t(xb[j], id, 8.5f);
            codes[j] = (uint8_t)(c < 15 ? c : 15);
        }
        pack_shuffled(codes, y[i].qs, 16);
    }
}

void ggml_v2_quantize_row_q4_3_reference_v2(const float* x, void* vy, int k) {
    block_q4_3* y = (block_q4_3*)vy;
    for (int i = 0; i < k / 16; i++) {
        const float* xb = x + i * 16;
        float mn, mx;
        min_max(xb, 16, &mn, &mx);
        const float d = (mx - mn) / 15;
        const float id = d ? 1.0f / d : 0.0f;
        // As in the Q5 blocks, the half-precision scale and minimum are what gets stored, while
        // the codes are derived from the full-precision ones.
        y[i].d = fp32_to_fp16(d);
        y[i].m = fp32_to_fp16(mn);
        uint8_t codes[16];
        for (int j = 0; j < 16; j++) codes[j] = (uint8_t)rule_t(xb[j] - mn, id, 0.5f);
        pack_shuffled(codes, y[i].qs, 16);
    }
}

// ================= scalar forms of the vectorised functions =================
namespace scalar {

static float quantize_q8_codes_e(const float* xb, int8_t* qs) {
    const float amax = abs_max(xb, 32);
    const float d = amax / 127;
    const float id = amax ? 127 / amax : 0.0f;
    // Uses the current rounding mode, ties to even by default: 2.5 becomes 2, where
    // quantize_q8_codes_a gives 3. This is the only difference between the two code functions.
    for (int j = 0; j < 32; j++) qs[j] = (int8_t)nearbyintf(xb[j] * id);
    return d;
}

void quantize_row_q8_0(const float* x, void* vy, int k) { q8_0_rows<quantize_q8_codes_e>(x, vy, k); }

void quantize_row_q8_1(const float* x, void* vy, int k) { q8_1_rows<quantize_q8_codes_e>(x, vy, k); }

void quantize_row_q8_1b_v2(const float* x, void* vy, int k) { q8_1b_rows<quantize_q8_codes_e>(x, vy, k); }

void quantize_row_q4_0_v2(const float* x, void* vy, int k) {
    block_q4_0* y = (block_q4_0*)vy;
    for (int i = 0; i < k / 32; i++) {
        const float* xb = x + i * 32;
        float mn, mx;
        min_max(xb, 32, &mn, &mx);
        // On equal magnitudes the positive end wins, whatever the order. For a block with -3 ahead
        // of 3, signed_max would return -3, while this picks 3, which flips the sign of d.
        const float ext = mx >= fabsf(mn) ? mx : mn;
        const float d = ext / -8;
        const float id = d ? -8 / ext : 0.0f;
        y[i].d = d;
        uint8_t codes[32];
        for (int j = 0; j < 32; j++) {
            // With the default mode a product of 2.5 rounds to 2 and gives code 10; the roundf
            // form gives 11.
            const int c = (int)nearbyintf(xb[j] * id) + 8;
            codes[j] = (uint8_t)(c < 15 ? c : 15);
        }
        pack_shuffled(codes, y[i].qs, 32);
    }
}

void quantize_row_q4_1_v2(const float* x, void* vy, int k) {
    block_q4_1* y = (block_q4_1*)vy;
    for (int i = 0; i < k / 32; i++) {
        const float* xb = x + i * 32;
        float mn, mx;
        min_max(xb, 32, &mn, &mx);
        const float d = (mx - mn) / 15;
        const float id = d ? 1.0f / d : 0.0f;
        y[i].d = d;
        y[i].m = mn;
        uint8_t codes[32];
        // Ties go to even by default, so codes can differ by one from the reference form on exact
        // halves.
        for (int j = 0; j < 32; j++) codes[j] = (uint8_t)(int)nearbyintf((xb[j] - mn) * id);
        pack_shuffled(codes, y[i].qs, 32);
    }
}

// ---- dequantisers ----
void dequantize_row_q4_0(const void* vx, float* y, int k) {
    for (int i = 0; i < k / 32; i++) {
        int8_t v[32];
        float d[2], m[2];
        // Goes through the same unpacker as the dot product, so both agree on the value of each
        // code. The minimum it fills in is zero and is not used.
        left_q4_0(vx, i, v, d, m);
        emit(v, 32, d[0], y + i * 32);
    }
}
void dequantize_row_q4_1(const void* vx, float* y, int k) {
    for (int i = 0; i < k / 32; i++) {
        int8_t v[32];
        float d[2], m[2];
        left_q4_1(vx, i, v, d, m);
        // One minimum serves the whole block, so slot 0 is enough for all 32 values.
        emit_m(v, 32, d[0], m[0], y + i * 32);
    }
}
void dequantize_row_q5_0(const void* vx, float* y, int k) {
    for (int i = 0; i < k / 32; i++) {
        int8_t v[32];
        float d[2], m[2];
        left_q5_0(vx, i, v, d, m);
        emit(v, 32, d[0], y + i * 32);
    }
}
void dequantize_row_q5_1(const void* vx, float* y, int k) {
    for (int i = 0; i < k / 32; i++) {
        int8_t v[32];
        float d[2], m[2];
        left_q5_1(vx, i, v, d, m);
        emit_m(v, 32, d[0], m[0], y + i * 32);
    }
}
void dequantize_row_q8_0(const void* vx, float* y, int k) {
    for (int i = 0; i < k / 32; i++) {
        int8_t v[32];
        float d[2], m[2];
        // The unpacker only copies the signed codes, so the result is simply code times scale.
        left_q8_0(vx, i, v, d, m);
        emit(v, 32, d[0], y + i * 32);
    }
}
void dequantize_row_q4_0_v2(const void* vx, float* y, int k) {
    for (int i = 0; i < k / 32; i++) {
        int8_t v[32];
        float d[2], m[2];
        left_q4_0_v2(vx, i, v, d, m);
        emit(v, 32, d[0], y + i * 32);
    }
}
void dequantize_row_q4_1_v2(const void* vx, float* y, int k) {
    for (int i = 0; i < k / 32; i++) {
        int8_t v[32];
        float d[2], m[2];
        left_q4_1_v2(vx, i, v, d, m);
        emit_m(v, 32, d[0], m[0], y + i * 32);
    }
}
void dequantize_row_q4_2_v2(const void* vx, float* y, int k) {
    const block_q4_2* x = (const block_q4_2*)vx;
    // Walks single 16-value blocks instead of calling left_q4_2_v2, which reads them in pairs; an
    // odd number of blocks works here.
    for (int i = 0; i < k / 16; i++) {
        int8_t v[16];
        unpack_q4_shuffled(x[i].qs, v, 16, 8);
        emit(v, 16, fp16_to_fp32(x[i].d), y + i * 16);
    }
}
void dequantize_row_q4_3_v2(const void* vx, float* y, int k) {
    const block_q4_3* x = (const block_q4_3*)vx;
    for (int i = 0; i < k / 16; i++) {
        int8_t v[16];
        unpack_q4_shuffled(x[i].qs, v, 16, 0);
        // Scale and minimum are widened from half precision for each block, since neighbouring
        // blocks have their own.
        emit_m(v, 16, fp16_to_fp32(x[i].d), fp16_to_fp32(x[i].m), y + i * 16);
    }
}
void dequantize_row_q5_0_v2(const void* vx, float* y, int k) {
    for (int i = 0; i < k / 32; i++) {
        int8_t v[32];
        float d[2], m[2];
        left_q5_0_v2(vx, i, v, d, m);
        emit(v, 32, d[0], y + i * 32);
    }
}
void dequantize_row_q5_1_v2(const void* vx, float* y, int k) {
    for (int i = 0; i < k / 32; i++) {
        int8_t v[32];
        float d[2], m[2];
        left_q5_1_v2(vx, i, v, d, m);
        emit_m(v, 32, d[0], m[0], y + i * 32);
    }
}

// ---- dot products ----
void vec_dot_q4_0_q8_0(int n, float* s, const void* x, const void* y) {
    *s = dot_generic<decltype(&left_q4_0), block_q8_0>(n, x, y, left_q4_0, NoCorr());
}
// The right side is Q8_1 because the left minimum must be multiplied by the sum of the right
// values, which Q8_0 does not store.
void vec_dot_q4_1_q8_1(int n, float* s, const void* x, const void* y) {
    *s = dot_generic<decltype(&left_q4_1), block_q8_1>(n, x, y, left_q4_1, CorrQ8_1());
}
void vec_dot_q5_0_q8_0(int n, float* s, const void* x, const void* y) {
    *s = dot_generic<decltype(&left_q5_0), block_q8_0>(n, x, y, left_q5_0, NoCorr());
}
void vec_dot_q5_1_q8_1(int n, float* s, const void* x, const void* y) {
    *s = dot_generic<decltype(&left_q5_1), block_q8_1>(n, x, y, left_q5_1, CorrQ8_1());
}
// Both sides are signed codes without a minimum, so the result is the scaled integer sums alone.
void vec_dot_q8_0_q8_0(int n, float* s, const void* x, const void* y) {
    *s = dot_generic<decltype(&left_q8_0), block_q8_0>(n, x, y, left_q8_0, NoCorr());
}
void vec_dot_q4_0_q8_0_v2(int n, float* s, const void* x, const void* y) {
    *s = dot_generic<decltype(&left_q4_0_v2), block_q8_0>(n, x, y, left_q4_0_v2, NoCorr());
}
// The right side keeps half sums so that one Q8_1B row can serve this format and Q4_3; here the
// halves are added together.
void vec_dot_q4_1_q8_1b_v2(int n, float* s, const void* x, const void* y) {
    *s = dot_generic<decltype(&left_q4_1_v2), block_q8_1b>(n, x, y, left_q4_1_v2, CorrQ8_1B());
}
void vec_dot_q4_2_q8_0_v2(int n, float* s, const void* x, const void* y) {
    *s = dot_generic<decltype(&left_q4_2_v2), block_q8_0>(n, x, y, left_q4_2_v2, NoCorr());
}
// The unpacker and the correction must be changed together: the two minimums written by
// left_q4_3_v2 are only both read by the half-wise correction.
void vec_dot_q4_3_q8_1b_v2(int n, float* s, const void* x, const void* y) {
    *s = dot_generic<decltype(&left_q4_3_v2), block_q8_1b>(n, x, y, left_q4_3_v2, CorrQ8_1B_Halves());
}
void vec_dot_q5_0_q8_0_v2(int n, float* s, const void* x, const void* y) {
    *s = dot_generic<decltype(&left_q5_0_v2), block_q8_0>(n, x, y, left_q5_0_v2, NoCorr());
}
void vec_dot_q5_1_q8_1b_v2(int n, float* s, const void* x, const void* y) {
    *s = dot_generic<decltype(&left_q5_1_v2), block_q8_1b>(n, x, y, left_q5_1_v2, CorrQ8_1B());
}

}  // namespace scalar

}  // namespace qmre_v2
