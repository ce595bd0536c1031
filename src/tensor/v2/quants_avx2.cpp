// Vector forms (AVX2, FMA, F16C) of the run-time quantisers, the dequantisers and the dot products.
// Each gives the same bits as its scalar form in quants_scalar.cpp: the same operations in the same
// order, eight lanes at a time.
#include "ggml_v2_internal.h"

#include <math.h>

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#include <immintrin.h>

namespace qmre_v2 {

namespace {

// 32 bytes, byte k = 0xFF when bit k of the word is set.
inline __m256i bytes_from_bits_32(uint32_t x32) {
    // The byte shuffle looks up only within its own 128-bit lane, so the word is repeated in every
    // dword and each lane finds all four of its bytes. Result bytes 0..7 copy byte 0 of the word,
    // 8..15 byte 1, 16..23 byte 2 and 24..31 byte 3.
    const __m256i shuf_mask = _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202, 0x0101010101010101,
                                                0x0000000000000000);
    __m256i bytes = _mm256_shuffle_epi8(_mm256_set1_epi32((int)x32), shuf_mask);
    // Byte j of each group of eight has only bit j clear, so the OR yields 0xFF exactly when bit j
    // of the copied byte is set. For x32 = 5, byte 0 becomes 0x05 | 0xFE = 0xFF, byte 1 becomes
    // 0x05 | 0xFD = 0xFD and compares as 0, and byte 2 becomes 0xFF.
    const __m256i bit_mask = _mm256_set1_epi64x(0x7fbfdfeff7fbfdfe);
    bytes = _mm256_or_si256(bytes, bit_mask);
    return _mm256_cmpeq_epi8(bytes, _mm256_set1_epi64x(-1));
}

// 32 codes in value order from an unshuffled qs.
inline __m256i nibbles_unshuffled(const uint8_t* qs) {
    const __m128i tmp = _mm_loadu_si128((const __m128i*)qs);
    // The low lane keeps the raw bytes, whose low nibbles are values 0..15, and the high lane
    // holds them shifted, giving values 16..31. There is no 8-bit shift, so the 16-bit one drags
    // in bits of the neighbouring byte, which the mask below removes.
    const __m256i bytes = _mm256_set_m128i(_mm_srli_epi16(tmp, 4), tmp);
    return _mm256_and_si256(bytes, _mm256_set1_epi8(0x0F));
}

// 32 codes in value order from 16 shuffled bytes (byte i -> values 2i, 2i + 1).
inline __m256i nibbles_shuffled_128(const __m128i tmp) {
    const __m128i m = _mm_set1_epi8(0x0F);
    const __m128i lo = _mm_and_si128(tmp, m);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(tmp, 4), m);
    // Interleaving low and high nibbles restores value order: a first byte of 0xBA gives value 0 =
    // 0xA and value 1 = 0xB. The low unpack covers bytes 0..7 (values 0..15), the high unpack
    // bytes 8..15 (values 16..31).
    return _mm256_set_m128i(_mm_unpackhi_epi8(lo, hi), _mm_unpacklo_epi8(lo, hi));
}
inline __m256i nibbles_shuffled(const uint8_t* qs) { return nibbles_shuffled_128(_mm_loadu_si128((const __m128i*)qs)); }

// Two 8-byte shuffled halves (Q4_2/Q4_3 block pairs): values 0..15 from a, 16..31 from b.
inline __m256i nibbles_shuffled_pair(const uint8_t* a, const uint8_t* b) {
    // Exactly 8 bytes are read from each half, since the nibbles of a 16-value block end there.
    // memcpy puts no alignment demand on the block pointers.
    int64_t la, lb;
    memcpy(&la, a, 8);
    memcpy(&lb, b, 8);
    return nibbles_shuffled_128(_mm_set_epi64x(lb, la));
}

// Q5 codes minus 16: (code | 16 * bit) - 16 is code - 16 where the bit is clear and code where it is set.
inline __m256i with_high_bit_minus_16(__m256i codes, const uint8_t* qh) {
    // The andnot selects 16 where the high bit is clear, so one subtraction does both the merge
    // and the offset. Code 3 becomes 3 - 16 = -13 with the bit clear and stays 3 with it set;
    // results lie in -16..15.
    const __m256i clear16 = _mm256_andnot_si256(bytes_from_bits_32(load_qh(qh)), _mm256_set1_epi8(0x10));
    return _mm256_sub_epi8(codes, clear16);
}

// Q5 codes with the fifth bit merged in, left in 0..31. No offset is taken off because the types
// using this carry a separate minimum, and 31 still fits a signed byte.
inline __m256i with_high_bit(__m256i codes, const uint8_t* qh) {
    const __m256i hb = _mm256_and_si256(bytes_from_bits_32(load_qh(qh)), _mm256_set1_epi8(0x10));
    return _mm256_or_si256(codes, hb);
}

// With an offset of 8, codes 0..15 become -8..7; an offset of 0 returns the vector unchanged.
inline __m256i sub_offset(__m256i v, int off) { return off ? _mm256_sub_epi8(v, _mm256_set1_epi8((char)off)) : v; }

// Eight group sums (values 4g..4g+3) of the products of two signed byte vectors, as floats.
inline __m256 group_sums_f(const __m256i x, const __m256i y) {
    // maddubs wants an unsigned first operand and a signed second, so the sign of x is moved onto
    // y: x = -3, y = 5 becomes 3 * -5, still -15. With codes in -127..127 a pair sums to at most 2
    // * 127 * 127 = 32258, below the int16 limit, so the saturating add in maddubs does not clip.
    const __m256i ax = _mm256_sign_epi8(x, x);
    const __m256i sy = _mm256_sign_epi8(y, x);
    const __m256i dot = _mm256_maddubs_epi16(ax, sy);
    // Multiplying by 1 widens and adds neighbouring int16 pairs, which leaves one int32 per four
    // values. These small integers convert to float exactly, so rounding starts only in the scaled
    // accumulation.
    const __m256i summed = _mm256_madd_epi16(dot, _mm256_set1_epi16(1));
    return _mm256_cvtepi32_ps(summed);
}

// (acc[g] + acc[g+4]) pairwise, then (p0 + p2) + (p1 + p3).
inline float hsum_acc(const __m256 acc) {
    // Float addition is not associative, so this order of additions is part of the result. Another
    // reduction, such as hadd, could change the last bits and break agreement with the scalar
    // form.
    __m128 p = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    p = _mm_add_ps(p, _mm_movehl_ps(p, p));
    p = _mm_add_ss(p, _mm_movehdup_ps(p));
    return _mm_cvtss_f32(p);
}

// s0 fills lanes 0..3, which hold the group sums of values 0..15, and s1 fills lanes 4..7 for
// values 16..31. _mm256_set_m128 takes the high half first, hence the swapped arguments.
inline __m256 scale_pair(float s0, float s1) { return _mm256_set_m128(_mm_set1_ps(s1), _mm_set1_ps(s0)); }

// The block's scale in every lane: one value for the 32-value types, a pair for the 16-value pairs.
template <bool TwoScales>
inline __m256 block_scale(const float* dx, float dy) {
    // The two scales are multiplied together and rounded before they meet the group sums. Without
    // TwoScales only dx[0] is read, so a left block with two different scales must be used with
    // TwoScales set.
    return TwoScales ? scale_pair(dx[0] * dy, dx[1] * dy) : _mm256_set1_ps(dx[0] * dy);
}

// Writes 32 values of the byte vector v (signed) as floats: v * d, or fma(v, d, m).
inline void emit_block(__m256i v, float d, float* y) {
    // The aligned store needs a 32-byte aligned buffer. Going through memory lets each pass load 8
    // codes and sign-extend them, so negative codes keep their sign; y itself needs no alignment.
    alignas(32) int8_t b[32];
    _mm256_store_si256((__m256i*)b, v);
    const __m256 vd = _mm256_set1_ps(d);
    for (int q = 0; q < 4; q++) {
        const __m128i c8 = _mm_loadl_epi64((const __m128i*)(b + 8 * q));
        const __m256 f = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(c8));
        _mm256_storeu_ps(y + 8 * q, _mm256_mul_ps(f, vd));
    }
}
inline void emit_block_m(__m256i v, float d, float m, float* y) {
    alignas(32) int8_t b[32];
    _mm256_store_si256((__m256i*)b, v);
    const __m256 vd = _mm256_set1_ps(d);
    const __m256 vm = _mm256_set1_ps(m);
    for (int q = 0; q < 4; q++) {
        const __m128i c8 = _mm_loadl_epi64((const __m128i*)(b + 8 * q));
        const __m256 f = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(c8));
        // The fused form rounds once. A separate multiply and add would round twice and could give
        // different bits.
        _mm256_storeu_ps(y + 8 * q, _mm256_fmadd_ps(f, vd, vm));
    }
}

// Largest of eight lanes: the upper half is folded onto the lower, then four lanes to two and two
// to one.
inline float hmax(__m256 v) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    return _mm_cvtss_f32(m);
}
// The same folding as hmax, for the smallest lane.
inline float hmin(__m256 v) {
    __m128 m = _mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_min_ps(m, _mm_movehl_ps(m, m));
    m = _mm_min_ss(m, _mm_movehdup_ps(m));
    return _mm_cvtss_f32(m);
}

// Packs four vectors of 8 int32 (values 0..31) into 32 signed bytes in value order.
inline __m256i pack_i32x4(__m256i i0, __m256i i1, __m256i i2, __m256i i3) {
    // The packs work within 128-bit lanes, so after both steps the dwords hold the low halves of
    // i0, i1, i2, i3 followed by their high halves.
    const __m256i p01 = _mm256_packs_epi32(i0, i1);
    const __m256i p23 = _mm256_packs_epi32(i2, i3);
    const __m256i p = _mm256_packs_epi16(p01, p23);
    // Dwords 0 and 4 are the two halves of i0, 1 and 5 those of i1, and so on. Without this
    // permutation the codes would be stored out of value order.
    return _mm256_permutevar8x32_epi32(p, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Shuffled nibble packing of 32 codes (0..15) in value order: byte i = c[2i] | c[2i+1] << 4.
inline void store_shuffled_nibbles(__m256i codes, uint8_t* qs) {
    // Each 16-bit lane holds an even code in its low byte and the next odd code in its high byte;
    // the shift brings the odd code down to bits 4..7. For codes 3 and 0xA, 0x0A03 | 0x00A0 =
    // 0x0AA3, whose low byte 0xA3 is the packed pair. Codes must be at most 15, or their upper
    // bits would leak into the neighbouring nibble.
    __m256i w = _mm256_or_si256(codes, _mm256_srli_epi16(codes, 4));
    w = _mm256_and_si256(w, _mm256_set1_epi16(0x00FF));
    const __m256i p = _mm256_packus_epi16(w, _mm256_setzero_si256());
    // The pack leaves 8 useful bytes at the bottom of each lane, in qwords 0 and 2. The
    // permutation brings them together in the low 128 bits that are stored.
    const __m256i q = _mm256_permute4x64_epi64(p, _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128((__m128i*)qs, _mm256_castsi256_si128(q));
}

// Integer sum of eight lanes. Unlike hsum_acc, the order of additions has no effect on the result.
inline int32_t hsum_i32(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
}

// Round to nearest with ties to even, so 2.5 gives 2 and 3.5 gives 4. Naming the mode makes the
// result independent of the thread's current rounding mode, and the later conversion to int32 then
// sees whole numbers only.
const int ROUND_E = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

// Q8 codes by rule E for one block; returns the scale and the four int32 vectors of codes.
inline float q8_block_e(const float* x, __m256i* iv) {
    __m256 v[4];
    // Only the sign bit is set in -0.0f, so andnot with it yields the absolute value.
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 amax = _mm256_setzero_ps();
    for (int q = 0; q < 4; q++) {
        v[q] = _mm256_loadu_ps(x + 8 * q);
        amax = _mm256_max_ps(amax, _mm256_andnot_ps(sign, v[q]));
    }
    // The largest magnitude maps to 127, so codes stay in -127..127. With am = 254, d is 2 and id
    // is 0.5: x = -100 becomes -50, and x = 5 becomes 2.5, which rounds to 2. id is computed as
    // 127 / am rather than 1 / d because the two can round differently.
    const float am = hmax(amax);
    const float d = am / 127;
    // An all-zero block would divide by zero; id = 0 makes all its codes 0, and d is 0 as well.
    const float id = am ? 127 / am : 0.0f;
    const __m256 vid = _mm256_set1_ps(id);
    for (int q = 0; q < 4; q++) iv[q] = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(v[q], vid), ROUND_E));
    return d;
}

// Dot product of a quantised left row with a Q8 right row. Left unpacks 32 values as signed bytes
// and fills the scales dx and minimums m; Corr adds the share of the left minimum. Eight float
// lanes accumulate the code products, while the corrections run in a separate scalar that is added
// last.
template <class Left, class Right, class Corr, bool TwoScales = false>
inline float dot_avx2(int n, const void* vx, const void* vy, Left left, Corr corr_fn) {
    // Only whole runs of 32 values are counted, so n has to be a multiple of 32 to be covered
    // fully. This also holds for the left types with 16-value blocks, which are taken in pairs.
    const int nb = n / 32;
    const Right* y = (const Right*)vy;
    __m256 acc = _mm256_setzero_ps();
    float corr = 0.0f;
    for (int i = 0; i < nb; i++) {
        float dx[2], m[2];
        const __m256i xv = left(vx, i, dx, m);
        const __m256i yv = _mm256_loadu_si256((const __m256i*)y[i].qs);
        const __m256 sc = block_scale<TwoScales>(dx, y[i].d);
        // Each lane keeps its own running sum over all blocks, and the lanes are combined only
        // after the loop. Reducing per block would change the order of rounding.
        acc = _mm256_fmadd_ps(group_sums_f(xv, yv), sc, acc);
        corr = corr_fn(corr, y[i], m);
    }
    return hsum_acc(acc) + corr;
}

// dot_avx2 for two right rows at once: the same steps for each, the left block unpacked once.
template <class Left, class Right, class Corr, bool TwoScales = false>
inline void dot2_avx2(int n, const void* vx, const void* vy0, const void* vy1, float* s0, float* s1, Left left,
                      Corr corr_fn) {
    // Each right row has its own accumulator and correction, so neither result depends on the
    // other row, and each equals what dot_avx2 gives for that row alone.
    const int nb = n / 32;
    const Right* y0 = (const Right*)vy0;
    const Right* y1 = (const Right*)vy1;
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    float corr0 = 0.0f, corr1 = 0.0f;
    for (int i = 0; i < nb; i++) {
        float dx[2], m[2];
        // The unpacked codes, scales and minimums serve both right rows, which saves the second
        // decoding of the left block.
        const __m256i xv = left(vx, i, dx, m);
        const __m256i yv0 = _mm256_loadu_si256((const __m256i*)y0[i].qs);
        const __m256i yv1 = _mm256_loadu_si256((const __m256i*)y1[i].qs);
        const __m256 sc0 = block_scale<TwoScales>(dx, y0[i].d);
        const __m256 sc1 = block_scale<TwoScales>(dx, y1[i].d);
        acc0 = _mm256_fmadd_ps(group_sums_f(xv, yv0), sc0, acc0);
        acc1 = _mm256_fmadd_ps(group_sums_f(xv, yv1), sc1, acc1);
        corr0 = corr_fn(corr0, y0[i], m);
        corr1 = corr_fn(corr1, y1[i], m);
    }
    *s0 = hsum_acc(acc0) + corr0;
    *s1 = hsum_acc(acc1) + corr1;
}

// For left types without a minimum: the correction passes through unchanged and stays 0. The
// templated operator accepts whichever right block type is in use.
struct NoCorr {
    template <class B>
    float operator()(float c, const B&, const float*) const {
        return c;
    }
};
// A left value is dx * c + m, so its product with the right row splits into dx * dy * sum(c * q)
// and m * (dy * sum(q)). The quantiser has already stored dy * sum(q) as s, so the second part
// takes a single fma per block.
struct CorrQ8_1 {
    float operator()(float c, const block_q8_1& b, const float* m) const { return fmaf(m[0], b.s, c); }
};
// The right block stores its sum in two halves, but the left block has one minimum. The halves are
// added first and then multiplied once.
struct CorrQ8_1B {
    float operator()(float c, const block_q8_1b& b, const float* m) const { return fmaf(m[0], b.s0 + b.s1, c); }
};
// For pairs of 16-value left blocks: each minimum is applied to the half of the right block it
// faces. The two fmas run in sequence, first half first, which fixes the rounding.
struct CorrQ8_1B_Halves {
    float operator()(float c, const block_q8_1b& b, const float* m) const {
        c = fmaf(m[0], b.s0, c);
        return fmaf(m[1], b.s1, c);
    }
};

// The left_* functions share one contract: for 32-value group i they return signed codes in value
// order and fill both entries of dx and m. Types with one scale repeat it, and types without a
// minimum write 0.
inline __m256i left_q4_0(const void* vx, int i, float* dx, float* m) {
    const block_q4_0& b = ((const block_q4_0*)vx)[i];
    dx[0] = dx[1] = b.d;
    m[0] = m[1] = 0.0f;
    return sub_offset(nibbles_unshuffled(b.qs), 8);
}
// Codes stay in 0..15 because the minimum m, not an offset, places them on the number line.
inline __m256i left_q4_1(const void* vx, int i, float* dx, float* m) {
    const block_q4_1& b = ((const block_q4_1*)vx)[i];
    dx[0] = dx[1] = b.d;
    m[0] = m[1] = b.m;
    return nibbles_unshuffled(b.qs);
}
// Scale stored as a half float and widened here; the result codes are in -16..15.
inline __m256i left_q5_0(const void* vx, int i, float* dx, float* m) {
    const block_q5_0& b = ((const block_q5_0*)vx)[i];
    dx[0] = dx[1] = fp16_to_fp32(b.d);
    m[0] = m[1] = 0.0f;
    return with_high_bit_minus_16(nibbles_unshuffled(b.qs), b.qh);
}
// Both scale and minimum are half floats, and codes remain in 0..31.
inline __m256i left_q5_1(const void* vx, int i, float* dx, float* m) {
    const block_q5_1& b = ((const block_q5_1*)vx)[i];
    dx[0] = dx[1] = fp16_to_fp32(b.d);
    m[0] = m[1] = fp16_to_fp32(b.m);
    return with_high_bit(nibbles_unshuffled(b.qs), b.qh);
}
// Q8 codes are already signed bytes in value order, so they are loaded as they are.
inline __m256i left_q8_0(const void* vx, int i, float* dx, float* m) {
    const block_q8_0& b = ((const block_q8_0*)vx)[i];
    dx[0] = dx[1] = b.d;
    m[0] = m[1] = 0.0f;
    return _mm256_loadu_si256((const __m256i*)b.qs);
}
// The _v2 forms differ from the ones above in nibble order only: two neighbouring values share a
// byte, instead of values 16 apart.
inline __m256i left_q4_0_v2(const void* vx, int i, float* dx, float* m) {
    const block_q4_0& b = ((const block_q4_0*)vx)[i];
    dx[0] = dx[1] = b.d;
    m[0] = m[1] = 0.0f;
    return sub_offset(nibbles_shuffled(b.qs), 8);
}
inline __m256i left_q4_1_v2(const void* vx, int i, float* dx, float* m) {
    const block_q4_1& b = ((const block_q4_1*)vx)[i];
    dx[0] = dx[1] = b.d;
    m[0] = m[1] = b.m;
    return nibbles_shuffled(b.qs);
}
// Blocks here hold 16 values, so group i is made of blocks 2i and 2i + 1. Their scales generally
// differ, which is why the dot product must run with TwoScales.
inline __m256i left_q4_2_v2(const void* vx, int i, float* dx, float* m) {
    const block_q4_2* b = ((const block_q4_2*)vx) + 2 * i;
    dx[0] = fp16_to_fp32(b[0].d);
    dx[1] = fp16_to_fp32(b[1].d);
    m[0] = m[1] = 0.0f;
    return sub_offset(nibbles_shuffled_pair(b[0].qs, b[1].qs), 8);
}
// Same pairing as left_q4_2_v2, with a minimum per block as well, so the correction must treat the
// two halves separately.
inline __m256i left_q4_3_v2(const void* vx, int i, float* dx, float* m) {
    const block_q4_3* b = ((const block_q4_3*)vx) + 2 * i;
    dx[0] = fp16_to_fp32(b[0].d);
    dx[1] = fp16_to_fp32(b[1].d);
    m[0] = fp16_to_fp32(b[0].m);
    m[1] = fp16_to_fp32(b[1].m);
    return nibbles_shuffled_pair(b[0].qs, b[1].qs);
}
inline __m256i left_q5_0_v2(const void* vx, int i, float* dx, float* m) {
    const block_q5_0& b = ((const block_q5_0*)vx)[i];
    dx[0] = dx[1] = fp16_to_fp32(b.d);
    m[0] = m[1] = 0.0f;
    return with_high_bit_minus_16(nibbles_shuffled(b.qs), b.qh);
}
inline __m256i left_q5_1_v2(const void* vx, int i, float* dx, float* m) {
    const block_q5_1& b = ((const block_q5_1*)vx)[i];
    dx[0] = dx[1] = fp16_to_fp32(b.d);
    m[0] = m[1] = fp16_to_fp32(b.m);
    return with_high_bit(nibbles_shuffled(b.qs), b.qh);
}

// Decoder for types without a minimum. Only d[0] is used, so it fits left functions with one scale
// per 32 values; the 16-value types have their own loops below.
template <class Left>
inline void dequant_plain(const void* vx, float* y, int k, Left left) {
    for (int i = 0; i < k / 32; i++) {
        float d[2], m[2];
        const __m256i v = left(vx, i, d, m);
        emit_block(v, d[0], y + 32 * i);
    }
}
// Counterpart of dequant_plain for types with a minimum, likewise using only the first scale and
// minimum.
template <class Left>
inline void dequant_min(const void* vx, float* y, int k, Left left) {
    for (int i = 0; i < k / 32; i++) {
        float d[2], m[2];
        const __m256i v = left(vx, i, d, m);
        emit_block_m(v, d[0], m[0], y + 32 * i);
    }
}

}  // namespace

// ---------------- run-time quantisers ----------------

void ggml_v2_quantize_row_q8_0(const float* x, void* vy, int k) {
    block_q8_0* y = (block_q8_0*)vy;
    for (int i = 0; i < k / 32; i++) {
        __m256i iv[4];
        y[i].d = q8_block_e(x + 32 * i, iv);
        _mm256_storeu_si256((__m256i*)y[i].qs, pack_i32x4(iv[0], iv[1], iv[2], iv[3]));
    }
}

// Besides the codes, each block stores s, the scale times the sum of its codes, which CorrQ8_1
// needs later. With d = 2 and codes summing to 10, s is 20.
void ggml_v2_quantize_row_q8_1(const float* x, void* vy, int k) {
    block_q8_1* y = (block_q8_1*)vy;
    for (int i = 0; i < k / 32; i++) {
        __m256i iv[4];
        const float d = q8_block_e(x + 32 * i, iv);
        y[i].d = d;
        _mm256_storeu_si256((__m256i*)y[i].qs, pack_i32x4(iv[0], iv[1], iv[2], iv[3]));
        // The sum is taken on the int32 codes before packing. Its magnitude is at most 32 * 127 =
        // 4064, so the conversion to float is exact and only the product with d rounds.
        const int32_t sum = hsum_i32(_mm256_add_epi32(_mm256_add_epi32(iv[0], iv[1]), _mm256_add_epi32(iv[2], iv[3])));
        y[i].s = d * (float)sum;
    }
}

void ggml_v2_quantize_row_q8_1b_v2(const float* x, void* vy, int k) {
    block_q8_1b* y = (block_q8_1b*)vy;
    for (int i = 0; i < k / 32; i++) {
        __m256i iv[4];
        const float d = q8_block_e(x + 32 * i, iv);
        y[i].d = d;
        _mm256_storeu_si256((__m256i*)y[i].qs, pack_i32x4(iv[0], iv[1], iv[2], iv[3]));
        // iv[0] and iv[1] hold values 0..15, iv[2] and iv[3] values 16..31. Keeping the sums apart
        // lets a left pair of 16-value blocks apply a different minimum to each half.
        y[i].s0 = d * (float)hsum_i32(_mm256_add_epi32(iv[0], iv[1]));
        y[i].s1 = d * (float)hsum_i32(_mm256_add_epi32(iv[2], iv[3]));
    }
}

void ggml_v2_quantize_row_q4_0_v2(const float* x, void* vy, int k) {
    block_q4_0* y = (block_q4_0*)vy;
    for (int i = 0; i < k / 32; i++) {
        const float* xb = x + 32 * i;
        __m256 v[4];
        // Starting from real values rather than zero keeps the minimum and maximum right for
        // blocks that are all positive or all negative. The loop reads the first eight again,
        // which changes nothing.
        __m256 vmax = _mm256_loadu_ps(xb), vmin = vmax;
        for (int q = 0; q < 4; q++) {
            v[q] = _mm256_loadu_ps(xb + 8 * q);
            vmax = _mm256_max_ps(vmax, v[q]);
            vmin = _mm256_min_ps(vmin, v[q]);
        }
        const float mx = hmax(vmax), mn = hmin(vmin);
        // ext is the value of largest magnitude with its sign kept; on a tie the positive one
        // wins.
        const float ext = mx >= fabsf(mn) ? mx : mn;
        // Dividing by -8 sends ext to -8, the end of the range -8..7 with the larger magnitude, so
        // d is negative when ext is positive. With maximum 4 and minimum -2, d = -0.5 and id = -2:
        // the 4 gets code -8 + 8 = 0, which decodes as (0 - 8) * -0.5 = 4.
        const float d = ext / -8;
        // In an all-zero block d is zero, id becomes 0 and every code is 8, which decodes to zero.
        const float id = d ? -8 / ext : 0.0f;
        y[i].d = d;
        const __m256 vid = _mm256_set1_ps(id);
        const __m256i eight = _mm256_set1_epi32(8), fifteen = _mm256_set1_epi32(15);
        __m256i iv[4];
        for (int q = 0; q < 4; q++) {
            const __m256i r = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(v[q], vid), ROUND_E));
            // A value opposite in sign to ext and of equal size would reach 8 + 8 = 16, which does
            // not fit a nibble: with values 4 and -4, the -4 is clipped to 15. No lower clip is
            // needed, as ext itself gives 0.
            iv[q] = _mm256_min_epi32(_mm256_add_epi32(r, eight), fifteen);
        }
        store_shuffled_nibbles(pack_i32x4(iv[0], iv[1], iv[2], iv[3]), y[i].qs);
    }
}

void ggml_v2_quantize_row_q4_1_v2(const float* x, void* vy, int k) {
    block_q4_1* y = (block_q4_1*)vy;
    for (int i = 0; i < k / 32; i++) {
        const float* xb = x + 32 * i;
        __m256 v[4];
        __m256 vmax = _mm256_loadu_ps(xb), vmin = vmax;
        for (int q = 0; q < 4; q++) {
            v[q] = _mm256_loadu_ps(xb + 8 * q);
            vmax = _mm256_max_ps(vmax, v[q]);
            vmin = _mm256_min_ps(vmin, v[q]);
        }
        const float mx = hmax(vmax), mn = hmin(vmin);
        // The block's range is cut into 15 steps above its minimum. With minimum -2 and maximum
        // 28, d = 2 and id = 0.5: x = 9 gives 5.5, rounds to code 6 and decodes as 6 * 2 - 2 = 10.
        const float d = (mx - mn) / 15;
        // A constant block has d = 0; id = 0 then makes all codes 0, and decoding returns the
        // minimum itself.
        const float id = d ? 1.0f / d : 0.0f;
        y[i].d = d;
        y[i].m = mn;
        const __m256 vid = _mm256_set1_ps(id), vmn = _mm256_set1_ps(mn);
        __m256i iv[4];
        // The minimum is subtracted before scaling, so the codes start at 0 and need no offset of
        // 8 as in the Q4_0 form.
        for (int q = 0; q < 4; q++)
            iv[q] = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(_mm256_sub_ps(v[q], vmn), vid), ROUND_E));
        store_shuffled_nibbles(pack_i32x4(iv[0], iv[1], iv[2], iv[3]), y[i].qs);
    }
}

// ---------------- dequantisers ----------------

void ggml_v2_dequantize_row_q4_0(const void* x, float* y, int k) { dequant_plain(x, y, k, left_q4_0); }
void ggml_v2_dequantize_row_q4_1(const void* x, float* y, int k) { dequant_min(x, y, k, left_q4_1); }
void ggml_v2_dequantize_row_q5_0(const void* x, float* y, int k) { dequant_plain(x, y, k, left_q5_0); }
void ggml_v2_dequantize_row_q5_1(const void* x, float* y, int k) { dequant_min(x, y, k, left_q5_1); }
void ggml_v2_dequantize_row_q8_0(const void* x, float* y, int k) { dequant_plain(x, y, k, left_q8_0); }
// Q8 blocks have no nibbles to reorder, so both layouts use the same decoder.
void ggml_v2_dequantize_row_q8_0_v2(const void* x, float* y, int k) { dequant_plain(x, y, k, left_q8_0); }
void ggml_v2_dequantize_row_q4_0_v2(const void* x, float* y, int k) { dequant_plain(x, y, k, left_q4_0_v2); }
void ggml_v2_dequantize_row_q4_1_v2(const void* x, float* y, int k) { dequant_min(x, y, k, left_q4_1_v2); }
void ggml_v2_dequantize_row_q5_0_v2(const void* x, float* y, int k) { dequant_plain(x, y, k, left_q5_0_v2); }
void ggml_v2_dequantize_row_q5_1_v2(const void* x, float* y, int k) { dequant_min(x, y, k, left_q5_1_v2); }

// 16-value blocks: pairs are decoded 32 values at a time, an odd last block alone.
void ggml_v2_dequantize_row_q4_2_v2(const void* vx, float* y, int k) {
    const block_q4_2* x = (const block_q4_2*)vx;
    const int nb = k / 16;
    int i = 0;
    // Stops when fewer than two blocks remain. For k = 48 there are three blocks: the first two
    // are decoded here and the third goes to the scalar form, writing from y + 32.
    for (; i + 1 < nb; i += 2) {
        const __m256i v = sub_offset(nibbles_shuffled_pair(x[i].qs, x[i + 1].qs), 8);
        alignas(32) float tmp[32];
        emit_block(v, 1.0f, tmp);  // exact integer values
        const float d0 = fp16_to_fp32(x[i].d), d1 = fp16_to_fp32(x[i + 1].d);
        for (int q = 0; q < 4; q++) {
            // Vectors 0 and 1 hold the first block's 16 values, 2 and 3 the second's. Since tmp
            // holds whole numbers, this product is the only rounding step.
            const __m256 dv = _mm256_set1_ps(q < 2 ? d0 : d1);
            _mm256_storeu_ps(y + 16 * i + 8 * q, _mm256_mul_ps(_mm256_load_ps(tmp + 8 * q), dv));
        }
    }
    if (i < nb) scalar::dequantize_row_q4_2_v2(x + i, y + 16 * i, 16);
}

// Works like the Q4_2 decoder, but the codes keep their 0..15 range and each block brings its own
// minimum.
void ggml_v2_dequantize_row_q4_3_v2(const void* vx, float* y, int k) {
    const block_q4_3* x = (const block_q4_3*)vx;
    const int nb = k / 16;
    int i = 0;
    for (; i + 1 < nb; i += 2) {
        const __m256i v = nibbles_shuffled_pair(x[i].qs, x[i + 1].qs);
        alignas(32) float tmp[32];
        emit_block(v, 1.0f, tmp);
        const float d0 = fp16_to_fp32(x[i].d), d1 = fp16_to_fp32(x[i + 1].d);
        const float m0 = fp16_to_fp32(x[i].m), m1 = fp16_to_fp32(x[i + 1].m);
        for (int q = 0; q < 4; q++) {
            const __m256 dv = _mm256_set1_ps(q < 2 ? d0 : d1);
            const __m256 mv = _mm256_set1_ps(q < 2 ? m0 : m1);
            // The single fma per value matches emit_block_m; splitting it would add a second
            // rounding.
            _mm256_storeu_ps(y + 16 * i + 8 * q, _mm256_fmadd_ps(_mm256_load_ps(tmp + 8 * q), dv, mv));
        }
    }
    if (i < nb) scalar::dequantize_row_q4_3_v2(x + i, y + 16 * i, 16);
}

// ---------------- dot products ----------------

void ggml_v2_vec_dot_q4_0_q8_0(int n, float* s, const void* x, const void* y) {
    *s = dot_avx2<decltype(&left_q4_0), block_q8_0>(n, x, y, left_q4_0, NoCorr());
}
// The right row must be in block_q8_1 form, because the correction reads the sum s that
// ggml_v2_quantize_row_q8_1 stores.
void ggml_v2_vec_dot_q4_1_q8_1(int n, float* s, const void* x, const void* y) {
    *s = dot_avx2<decltype(&left_q4_1), block_q8_1>(n, x, y, left_q4_1, CorrQ8_1());
}
void ggml_v2_vec_dot_q5_0_q8_0(int n, float* s, const void* x, const void* y) {
    *s = dot_avx2<decltype(&left_q5_0), block_q8_0>(n, x, y, left_q5_0, NoCorr());
}
void ggml_v2_vec_dot_q5_1_q8_1(int n, float* s, const void* x, const void* y) {
    *s = dot_avx2<decltype(&left_q5_1), block_q8_1>(n, x, y, left_q5_1, CorrQ8_1());
}
void ggml_v2_vec_dot_q8_0_q8_0(int n, float* s, const void* x, const void* y) {
    *s = dot_avx2<decltype(&left_q8_0), block_q8_0>(n, x, y, left_q8_0, NoCorr());
}
void ggml_v2_vec_dot_q8_0_q8_0_v2(int n, float* s, const void* x, const void* y) {
    // The left and right blocks are the same in both layouts, so the work is shared. The function
    // still has its own address, and vec_dot2_of lists it separately for that reason.
    ggml_v2_vec_dot_q8_0_q8_0(n, s, x, y);
}
void ggml_v2_vec_dot_q4_0_q8_0_v2(int n, float* s, const void* x, const void* y) {
    *s = dot_avx2<decltype(&left_q4_0_v2), block_q8_0>(n, x, y, left_q4_0_v2, NoCorr());
}
// Pairs the shuffled left block with the right type that stores two half sums; CorrQ8_1B adds them
// together again.
void ggml_v2_vec_dot_q4_1_q8_1b_v2(int n, float* s, const void* x, const void* y) {
    *s = dot_avx2<decltype(&left_q4_1_v2), block_q8_1b>(n, x, y, left_q4_1_v2, CorrQ8_1B());
}
// The correction type is usually deduced from the argument, but it has to be spelled out here to
// reach the TwoScales parameter after it.
void ggml_v2_vec_dot_q4_2_q8_0_v2(int n, float* s, const void* x, const void* y) {
    *s = dot_avx2<decltype(&left_q4_2_v2), block_q8_0, NoCorr, true>(n, x, y, left_q4_2_v2, NoCorr());
}
// Needs both two-scale handling and the per-half correction, since each 16-value left block has
// its own scale and minimum.
void ggml_v2_vec_dot_q4_3_q8_1b_v2(int n, float* s, const void* x, const void* y) {
    *s = dot_avx2<decltype(&left_q4_3_v2), block_q8_1b, CorrQ8_1B_Halves, true>(n, x, y, left_q4_3_v2,
                                                                                 CorrQ8_1B_Halves());
}
void ggml_v2_vec_dot_q5_0_q8_0_v2(int n, float* s, const void* x, const void* y) {
    *s = dot_avx2<decltype(&left_q5_0_v2), block_q8_0>(n, x, y, left_q5_0_v2, NoCorr());
}
void ggml_v2_vec_dot_q5_1_q8_1b_v2(int n, float* s, const void* x, const void* y) {
    *s = dot_avx2<decltype(&left_q5_1_v2), block_q8_1b>(n, x, y, left_q5_1_v2, CorrQ8_1B());
}

// ---------------- two-column dot products ----------------

namespace {

// Each use defines a plain function with a fixed signature, so its address can go into the table
// in vec_dot2_of. The generated functions take both result pointers before the rows, whereas
// dot2_avx2 takes them after.
#define QMRE_V2_DOT2(name, left, right, corr, two_scales)                                                    \
    void name(int n, float* s0, float* s1, const void* x, const void* y0, const void* y1) {                  \
        dot2_avx2<decltype(&left), right, corr, two_scales>(n, x, y0, y1, s0, s1, left, corr());              \
    }
// Every line must repeat the left function, right type, correction and scale flag of its
// one-column counterpart, or the two forms would give different results.
QMRE_V2_DOT2(dot2_q4_0_q8_0, left_q4_0, block_q8_0, NoCorr, false)
QMRE_V2_DOT2(dot2_q4_1_q8_1, left_q4_1, block_q8_1, CorrQ8_1, false)
QMRE_V2_DOT2(dot2_q5_0_q8_0, left_q5_0, block_q8_0, NoCorr, false)
QMRE_V2_DOT2(dot2_q5_1_q8_1, left_q5_1, block_q8_1, CorrQ8_1, false)
QMRE_V2_DOT2(dot2_q8_0_q8_0, left_q8_0, block_q8_0, NoCorr, false)
QMRE_V2_DOT2(dot2_q4_0_q8_0_v2, left_q4_0_v2, block_q8_0, NoCorr, false)
QMRE_V2_DOT2(dot2_q4_1_q8_1b_v2, left_q4_1_v2, block_q8_1b, CorrQ8_1B, false)
QMRE_V2_DOT2(dot2_q4_2_q8_0_v2, left_q4_2_v2, block_q8_0, NoCorr, true)
QMRE_V2_DOT2(dot2_q4_3_q8_1b_v2, left_q4_3_v2, block_q8_1b, CorrQ8_1B_Halves, true)
QMRE_V2_DOT2(dot2_q5_0_q8_0_v2, left_q5_0_v2, block_q8_0, NoCorr, false)
QMRE_V2_DOT2(dot2_q5_1_q8_1b_v2, left_q5_1_v2, block_q8_1b, CorrQ8_1B, false)
#undef QMRE_V2_DOT2

}  // namespace

// Finds the two-column form of a one-column dot product by comparing function addresses. A new dot
// product needs a row in this table to be found.
ggml_v2_vec_dot2_q_t vec_dot2_of(ggml_v2_vec_dot_q_t vec_dot) {
    static const struct {
        ggml_v2_vec_dot_q_t one;
        ggml_v2_vec_dot2_q_t two;
    } forms[] = {
        {ggml_v2_vec_dot_q4_0_q8_0, dot2_q4_0_q8_0},         {ggml_v2_vec_dot_q4_1_q8_1, dot2_q4_1_q8_1},
        {ggml_v2_vec_dot_q5_0_q8_0, dot2_q5_0_q8_0},         {ggml_v2_vec_dot_q5_1_q8_1, dot2_q5_1_q8_1},
        {ggml_v2_vec_dot_q8_0_q8_0, dot2_q8_0_q8_0},         {ggml_v2_vec_dot_q8_0_q8_0_v2, dot2_q8_0_q8_0},
        {ggml_v2_vec_dot_q4_0_q8_0_v2, dot2_q4_0_q8_0_v2},   {ggml_v2_vec_dot_q4_1_q8_1b_v2, dot2_q4_1_q8_1b_v2},
        {ggml_v2_vec_dot_q4_2_q8_0_v2, dot2_q4_2_q8_0_v2},   {ggml_v2_vec_dot_q4_3_q8_1b_v2, dot2_q4_3_q8_1b_v2},
        {ggml_v2_vec_dot_q5_0_q8_0_v2, dot2_q5_0_q8_0_v2},   {ggml_v2_vec_dot_q5_1_q8_1b_v2, dot2_q5_1_q8_1b_v2},
    };
    for (const auto& f : forms)
        if (f.one == vec_dot) return f.two;
    // A null result means there is no two-column form for this function, so the caller has to test
    // it before calling.
    return nullptr;
}

}  // namespace qmre_v2

#else  // no AVX2: the scalar forms serve the tables

namespace qmre_v2 {
// In builds without these instruction sets, the same public names forward to the scalar forms, so
// code that refers to them links either way.
void ggml_v2_quantize_row_q8_0(const float* x, void* y, int k) { scalar::quantize_row_q8_0(x, y, k); }
void ggml_v2_quantize_row_q8_1(const float* x, void* y, int k) { scalar::quantize_row_q8_1(x, y, k); }
void ggml_v2_quantize_row_q8_1b_v2(const float* x, void* y, int k) { scalar::quantize_row_q8_1b_v2(x, y, k); }
void ggml_v2_quantize_row_q4_0_v2(const float* x, void* y, int k) { scalar::quantize_row_q4_0_v2(x, y, k); }
void ggml_v2_quantize_row_q4_1_v2(const float* x, void* y, int k) { scalar::quantize_row_q4_1_v2(x, y, k); }
void ggml_v2_dequantize_row_q4_0(const void* x, float* y, int k) { scalar::dequantize_row_q4_0(x, y, k); }
void ggml_v2_dequantize_row_q4_1(const void* x, float* y, int k) { scalar::dequantize_row_q4_1(x, y, k); }
void ggml_v2_dequantize_row_q5_0(const void* x, float* y, int k) { scalar::dequantize_row_q5_0(x, y, k); }
void ggml_v2_dequantize_row_q5_1(const void* x, float* y, int k) { scalar::dequantize_row_q5_1(x, y, k); }
void ggml_v2_dequantize_row_q8_0(const void* x, float* y, int k) { scalar::dequantize_row_q8_0(x, y, k); }
// Forwards to the same scalar function as the name without _v2, as the Q8 layout does not differ.
void ggml_v2_dequantize_row_q8_0_v2(const void* x, float* y, int k) { scalar::dequantize_row_q8_0(x, y, k); }
void ggml_v2_dequantize_row_q4_0_v2(const void* x, float* y, int k) { scalar::dequantize_row_q4_0_v2(x, y, k); }
void ggml_v2_dequantize_row_q4_1_v2(const void* x, float* y, int k) { scalar::dequantize_row_q4_1_v2(x, y, k); }
void ggml_v2_dequantize_row_q4_2_v2(const void* x, float* y, int k) { scalar::dequantize_row_q4_2_v2(x, y, k); }
void ggml_v2_dequantize_row_q4_3_v2(const void* x, float* y, int k) { scalar::dequantize_row_q4_3_v2(x, y, k); }
void ggml_v2_dequantize_row_q5_0_v2(const void* x, float* y, int k) { scalar::dequantize_row_q5_0_v2(x, y, k); }
void ggml_v2_dequantize_row_q5_1_v2(const void* x, float* y, int k) { scalar::dequantize_row_q5_1_v2(x, y, k); }
void ggml_v2_vec_dot_q4_0_q8_0(int n, float* s, const void* x, const void* y) { scalar::vec_dot_q4_0_q8_0(n, s, x, y); }
void ggml_v2_vec_dot_q4_1_q8_1(int n, float* s, const void* x, const void* y) { scalar::vec_dot_q4_1_q8_1(n, s, x, y); }
void ggml_v2_vec_dot_q5_0_q8_0(int n, float* s, const void* x, const void* y) { scalar::vec_dot_q5_0_q8_0(n, s, x, y); }
void ggml_v2_vec_dot_q5_1_q8_1(int n, float* s, const void* x, const void* y) { scalar::vec_dot_q5_1_q8_1(n, s, x, y); }
void ggml_v2_vec_dot_q8_0_q8_0(int n, float* s, const void* x, const void* y) { scalar::vec_dot_q8_0_q8_0(n, s, x, y); }
// Shares the scalar Q8 dot product with the name without _v2, as the vector build does.
void ggml_v2_vec_dot_q8_0_q8_0_v2(int n, float* s, const void* x, const void* y) { scalar::vec_dot_q8_0_q8_0(n, s, x, y); }
void ggml_v2_vec_dot_q4_0_q8_0_v2(int n, float* s, const void* x, const void* y) { scalar::vec_dot_q4_0_q8_0_v2(n, s, x, y); }
void ggml_v2_vec_dot_q4_1_q8_1b_v2(int n, float* s, const void* x, const void* y) { scalar::vec_dot_q4_1_q8_1b_v2(n, s, x, y); }
void ggml_v2_vec_dot_q4_2_q8_0_v2(int n, float* s, const void* x, const void* y) { scalar::vec_dot_q4_2_q8_0_v2(n, s, x, y); }
void ggml_v2_vec_dot_q4_3_q8_1b_v2(int n, float* s, const void* x, const void* y) { scalar::vec_dot_q4_3_q8_1b_v2(n, s, x, y); }
void ggml_v2_vec_dot_q5_0_q8_0_v2(int n, float* s, const void* x, const void* y) { scalar::vec_dot_q5_0_q8_0_v2(n, s, x, y); }
void ggml_v2_vec_dot_q5_1_q8_1b_v2(int n, float* s, const void* x, const void* y) { scalar::vec_dot_q5_1_q8_1b_v2(n, s, x, y); }
// There are no two-column forms in this build, so the lookup gives null for every function and
// callers must work one column at a time.
ggml_v2_vec_dot2_q_t vec_dot2_of(ggml_v2_vec_dot_q_t) { return nullptr; }
}  // namespace qmre_v2

#endif
