// Public quantisers: F32 values into blocks of either layout family, with a histogram of the codes.
#include "ggml_v2_internal.h"

namespace qmre_v2 {
namespace {

// Each byte packs two 4-bit codes, so nbytes bytes add 2 * nbytes counts across 16 counters. Which
// value sits in which nibble doesn't matter to the totals, so one routine serves both layout
// families. Counts are added to what hist already holds; it is not cleared here.
void hist_q4(const uint8_t* qs, int nbytes, int64_t* hist) {
    for (int l = 0; l < nbytes; l++) {
        hist[qs[l] & 0x0F]++;
        hist[qs[l] >> 4]++;
    }
}

// 5-bit codes: nibble plus the value's own bit of qh; counter c / 2.
void hist_q5(const uint8_t* qs, const uint8_t* qh_bytes, bool shuffled, int64_t* hist) {
    const uint32_t qh = load_qh(qh_bytes);
    for (int j = 0; j < 16; j++) {
        // The pairing must match the layout that wrote the block, because it selects which bit of
        // qh completes each nibble. For j = 3 the plain layout pairs values 3 and 19, the shuffled
        // one values 6 and 7. Taking the wrong bit would change a code by 16 and so move its count
        // by 8 counters.
        const int lo_value = shuffled ? 2 * j : j;
        const int hi_value = shuffled ? 2 * j + 1 : j + 16;
        const int c0 = (qs[j] & 0x0F) | (int)(((qh >> lo_value) & 1) << 4);
        const int c1 = (qs[j] >> 4) | (int)(((qh >> hi_value) & 1) << 4);
        // Halving folds the 32 possible codes into 16 counters, the same number the 4-bit formats
        // use. Nibble 5 with its high bit set is code 21 and lands in counter 10; with the bit
        // clear it is code 5, in counter 2.
        hist[c0 / 2]++;
        hist[c1 / 2]++;
    }
}

void hist_q8(const int8_t* qs, int64_t* hist) {
    // Integer division truncates toward zero, so counter 8 takes codes -15 to 15, about twice the
    // span of its neighbours. Code 127 gives 7 + 8 = 15 and -128 gives -8 + 8 = 0, which keeps the
    // index within the 16 counters.
    for (int j = 0; j < 32; j++) hist[qs[j] / 16 + 8]++;
}

using row_fn = void (*)(const float*, void*, int);

// Quantises n values in rows of k, with qk values per block, and hands each finished block to
// hist_block. k must be a positive multiple of qk and n a multiple of k, since the last row is
// also passed on at full length k. Block is named by the caller and must be the struct that the
// quantize function writes, because dst arrives untyped.
template <class Block, class Hist>
size_t quantize_rows(const float* src, void* dst, int n, int k, int qk, row_fn quantize, Hist hist_block) {
    Block* y = (Block*)dst;
    for (int b = 0; b < n; b += k) {
        // Rows follow each other without gaps: with k = 64 and qk = 32, the row at b = 64 starts
        // at block 2.
        Block* row = y + b / qk;
        quantize(src + b, row, k);
        // The codes are read back from the output, so this has to follow the quantize call for the
        // same row.
        for (int i = 0; i < k / qk; i++) hist_block(row[i]);
    }
    // Size in bytes of the blocks written, not a count of values: n = 128 with qk = 32 gives four
    // blocks.
    return (size_t)(n / qk) * sizeof(Block);
}

}  // namespace
}  // namespace qmre_v2

using namespace qmre_v2;

extern "C" {

// hist must point to at least 16 counters and is added to, so totals build up over several calls
// until the caller clears them.
size_t ggml_v2_quantize_q4_0(const float* src, void* dst, int n, int k, int64_t* hist) {
    return quantize_rows<block_q4_0>(src, dst, n, k, 32, ggml_v2_quantize_row_q4_0_reference,
                                     [&](const block_q4_0& b) { hist_q4(b.qs, 16, hist); });
}
size_t ggml_v2_quantize_q4_1(const float* src, void* dst, int n, int k, int64_t* hist) {
    return quantize_rows<block_q4_1>(src, dst, n, k, 32, ggml_v2_quantize_row_q4_1_reference,
                                     [&](const block_q4_1& b) { hist_q4(b.qs, 16, hist); });
}
// Passing false selects the plain pairing, where byte j of qs holds values j and j + 16.
size_t ggml_v2_quantize_q5_0(const float* src, void* dst, int n, int k, int64_t* hist) {
    return quantize_rows<block_q5_0>(src, dst, n, k, 32, ggml_v2_quantize_row_q5_0_reference,
                                     [&](const block_q5_0& b) { hist_q5(b.qs, b.qh, false, hist); });
}
size_t ggml_v2_quantize_q5_1(const float* src, void* dst, int n, int k, int64_t* hist) {
    return quantize_rows<block_q5_1>(src, dst, n, k, 32, ggml_v2_quantize_row_q5_1_reference,
                                     [&](const block_q5_1& b) { hist_q5(b.qs, b.qh, false, hist); });
}
size_t ggml_v2_quantize_q8_0(const float* src, void* dst, int n, int k, int64_t* hist) {
    return quantize_rows<block_q8_0>(src, dst, n, k, 32, ggml_v2_quantize_row_q8_0_reference,
                                     [&](const block_q8_0& b) { hist_q8(b.qs, hist); });
}

size_t ggml_v2_quantize_q4_0_v2(const float* src, void* dst, int n, int k, int64_t* hist) {
    return quantize_rows<block_q4_0>(src, dst, n, k, 32, ggml_v2_quantize_row_q4_0_reference_v2,
                                     [&](const block_q4_0& b) { hist_q4(b.qs, 16, hist); });
}
size_t ggml_v2_quantize_q4_1_v2(const float* src, void* dst, int n, int k, int64_t* hist) {
    return quantize_rows<block_q4_1>(src, dst, n, k, 32, ggml_v2_quantize_row_q4_1_reference_v2,
                                     [&](const block_q4_1& b) { hist_q4(b.qs, 16, hist); });
}
// These blocks hold 16 values rather than 32, hence qk = 16 and 8 bytes of nibbles.
size_t ggml_v2_quantize_q4_2_v2(const float* src, void* dst, int n, int k, int64_t* hist) {
    return quantize_rows<block_q4_2>(src, dst, n, k, 16, ggml_v2_quantize_row_q4_2_reference_v2,
                                     [&](const block_q4_2& b) { hist_q4(b.qs, 8, hist); });
}
size_t ggml_v2_quantize_q4_3_v2(const float* src, void* dst, int n, int k, int64_t* hist) {
    return quantize_rows<block_q4_3>(src, dst, n, k, 16, ggml_v2_quantize_row_q4_3_reference_v2,
                                     [&](const block_q4_3& b) { hist_q4(b.qs, 8, hist); });
}
// Uses the same struct as the plain quantiser but pairs values 2j and 2j + 1 in a byte. Nothing in
// the histogram call detects the layout, so the flag has to agree with the row function named
// here.
size_t ggml_v2_quantize_q5_0_v2(const float* src, void* dst, int n, int k, int64_t* hist) {
    return quantize_rows<block_q5_0>(src, dst, n, k, 32, ggml_v2_quantize_row_q5_0_reference_v2,
                                     [&](const block_q5_0& b) { hist_q5(b.qs, b.qh, true, hist); });
}
size_t ggml_v2_quantize_q5_1_v2(const float* src, void* dst, int n, int k, int64_t* hist) {
    return quantize_rows<block_q5_1>(src, dst, n, k, 32, ggml_v2_quantize_row_q5_1_reference_v2,
                                     [&](const block_q5_1& b) { hist_q5(b.qs, b.qh, true, hist); });
}
// With one whole byte per code there are no nibbles to pair, and both families share one
// implementation.
size_t ggml_v2_quantize_q8_0_v2(const float* src, void* dst, int n, int k, int64_t* hist) {
    return ggml_v2_quantize_q8_0(src, dst, n, k, hist);
}

// Quantises values start to start + n of a larger array; src and dst are the beginnings of the
// whole arrays, and the result is the byte size of this chunk alone. Chunks that don't overlap
// write separate blocks, but hist is updated without locking, so concurrent calls need a histogram
// each, summed afterwards.
size_t ggml_v2_quantize_chunk(ggml_v2_type type, const float* src, void* dst, int start, int n, int64_t* hist) {
    switch (type) {
        case GGML_V2_TYPE_Q4_0: {
            // A start inside a block would be rounded down by the division below, and the chunk
            // would overwrite a block belonging to the one before it.
            GGML_V2_ASSERT(start % QK4_0 == 0);
            // The cast applies before the addition, so the offset counts blocks, not bytes.
            block_q4_0* block = (block_q4_0*)dst + start / QK4_0;
            // Passing n for k too makes the chunk a single row. With n = 0 the row loop is never
            // entered and the result is 0.
            return ggml_v2_quantize_q4_0(src + start, block, n, n, hist);
        }
        case GGML_V2_TYPE_Q4_1: {
            GGML_V2_ASSERT(start % QK4_1 == 0);
            block_q4_1* block = (block_q4_1*)dst + start / QK4_1;
            return ggml_v2_quantize_q4_1(src + start, block, n, n, hist);
        }
        case GGML_V2_TYPE_Q5_0: {
            GGML_V2_ASSERT(start % QK5_0 == 0);
            block_q5_0* block = (block_q5_0*)dst + start / QK5_0;
            return ggml_v2_quantize_q5_0(src + start, block, n, n, hist);
        }
        case GGML_V2_TYPE_Q5_1: {
            GGML_V2_ASSERT(start % QK5_1 == 0);
            block_q5_1* block = (block_q5_1*)dst + start / QK5_1;
            return ggml_v2_quantize_q5_1(src + start, block, n, n, hist);
        }
        case GGML_V2_TYPE_Q8_0: {
            GGML_V2_ASSERT(start % QK8_0 == 0);
            block_q8_0* block = (block_q8_0*)dst + start / QK8_0;
            return ggml_v2_quantize_q8_0(src + start, block, n, n, hist);
        }
        // A type without a case here, such as Q4_2 or Q4_3, writes nothing, leaves hist alone and
        // returns 0, which a caller can't tell from an empty chunk.
        default: return 0;
    }
}

// The same chunk contract for the second layout family, which also covers Q4_2 and Q4_3. Q5 blocks
// have the same struct and size in both families but a different value order, so the choice of
// function must match whatever later reads the data.
size_t ggml_v2_quantize_chunk_v2(ggml_v2_type type, const float* src, void* dst, int start, int n,
                                 int64_t* hist) {
    switch (type) {
        case GGML_V2_TYPE_Q4_0: {
            GGML_V2_ASSERT(start % QK4_0 == 0);
            block_q4_0* block = (block_q4_0*)dst + start / QK4_0;
            return ggml_v2_quantize_q4_0_v2(src + start, block, n, n, hist);
        }
        case GGML_V2_TYPE_Q4_1: {
            GGML_V2_ASSERT(start % QK4_1 == 0);
            block_q4_1* block = (block_q4_1*)dst + start / QK4_1;
            return ggml_v2_quantize_q4_1_v2(src + start, block, n, n, hist);
        }
        case GGML_V2_TYPE_Q4_2: {
            GGML_V2_ASSERT(start % QK4_2 == 0);
            // The block index comes from this type's own block size: at 16 values per block, start
            // = 64 is block 4, where a 32-value format would be at block 2.
            block_q4_2* block = (block_q4_2*)dst + start / QK4_2;
            return ggml_v2_quantize_q4_2_v2(src + start, block, n, n, hist);
        }
        case GGML_V2_TYPE_Q4_3: {
            GGML_V2_ASSERT(start % QK4_3 == 0);
            block_q4_3* block = (block_q4_3*)dst + start / QK4_3;
            return ggml_v2_quantize_q4_3_v2(src + start, block, n, n, hist);
        }
        case GGML_V2_TYPE_Q5_0: {
            GGML_V2_ASSERT(start % QK5_0 == 0);
            block_q5_0* block = (block_q5_0*)dst + start / QK5_0;
            return ggml_v2_quantize_q5_0_v2(src + start, block, n, n, hist);
        }
        case GGML_V2_TYPE_Q5_1: {
            GGML_V2_ASSERT(start % QK5_1 == 0);
            block_q5_1* block = (block_q5_1*)dst + start / QK5_1;
            return ggml_v2_quantize_q5_1_v2(src + start, block, n, n, hist);
        }
        case GGML_V2_TYPE_Q8_0: {
            GGML_V2_ASSERT(start % QK8_0 == 0);
            block_q8_0* block = (block_q8_0*)dst + start / QK8_0;
            return ggml_v2_quantize_q8_0_v2(src + start, block, n, n, hist);
        }
        default: return 0;
    }
}

}  // extern "C"
