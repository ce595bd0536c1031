// A decoder of tensor library v2's quantised blocks written from their byte layouts alone:
// field offsets, the placement of the codes in each layout, and the value rule of each type.
// It uses nothing of the library but the type numbers, so that the library's row functions
// can be checked against it.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ggml_v2.h"

namespace v2blocks {

enum class Layout { Unshuffled, Shuffled };

// IEEE 754 binary16 to float, from the bits.
inline float half_to_float(uint16_t h) {
    const int sign = h >> 15, exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
    double v;
    if (exponent == 0) {
        v = std::ldexp((double)mantissa, -24); // subnormal
    } else if (exponent == 31) {
        v = mantissa ? NAN : INFINITY;
    } else {
        v = std::ldexp((double)(mantissa | 0x400), exponent - 25);
    }
    return (float)(sign ? -v : v);
}

// Values and bytes of one block.
inline int block_values(ggml_v2_type t) { return t == GGML_V2_TYPE_Q4_2 || t == GGML_V2_TYPE_Q4_3 ? 16 : 32; }
inline size_t block_bytes(ggml_v2_type t) {
    switch (t) {
    case GGML_V2_TYPE_Q4_0: return 20;
    case GGML_V2_TYPE_Q4_1: return 24;
    case GGML_V2_TYPE_Q4_2: return 10;
    case GGML_V2_TYPE_Q4_3: return 12;
    case GGML_V2_TYPE_Q5_0: return 22;
    case GGML_V2_TYPE_Q5_1: return 24;
    case GGML_V2_TYPE_Q8_0: return 36;
    case GGML_V2_TYPE_Q8_1: return 40;
    case GGML_V2_TYPE_Q8_1B: return 44;
    default: return 0;
    }
}

// The 4-bit code of a value: unshuffled, byte j holds values j (low nibble) and j + n/2
// (high nibble); shuffled, byte i holds values 2i (low) and 2i + 1 (high).
inline int nibble(const uint8_t* qs, int value, int n, Layout layout) {
    if (layout == Layout::Unshuffled) return value < n / 2 ? (qs[value] & 0xF) : (qs[value - n / 2] >> 4);
    return value % 2 == 0 ? (qs[value / 2] & 0xF) : (qs[value / 2] >> 4);
}

struct Decoded {
    float d = 0, m = 0;
    std::vector<int> codes; // in value order
    float s = 0, s0 = 0, s1 = 0;
};

inline Decoded decode(ggml_v2_type type, Layout layout, const void* blk) {
    Decoded r;
    const uint8_t* b = (const uint8_t*)blk;
    auto f32 = [&](int off) {
        float v;
        memcpy(&v, b + off, 4);
        return v;
    };
    auto f16 = [&](int off) { return half_to_float((uint16_t)(b[off] | b[off + 1] << 8)); };
    auto q4 = [&](const uint8_t* qs, int n) {
        for (int v = 0; v < n; v++) r.codes.push_back(nibble(qs, v, n, layout));
    };
    auto q5 = [&](const uint8_t* qh, const uint8_t* qs) {
        const uint32_t h = (uint32_t)qh[0] | (uint32_t)qh[1] << 8 | (uint32_t)qh[2] << 16 | (uint32_t)qh[3] << 24;
        for (int v = 0; v < 32; v++) r.codes.push_back(nibble(qs, v, 32, layout) | (int)((h >> v) & 1) << 4);
    };
    auto q8 = [&](const uint8_t* qs) {
        for (int v = 0; v < 32; v++) r.codes.push_back((int8_t)qs[v]);
    };
    switch (type) {
    case GGML_V2_TYPE_Q4_0: r.d = f32(0); q4(b + 4, 32); break;
    case GGML_V2_TYPE_Q4_1: r.d = f32(0); r.m = f32(4); q4(b + 8, 32); break;
    case GGML_V2_TYPE_Q4_2: r.d = f16(0); q4(b + 2, 16); break;
    case GGML_V2_TYPE_Q4_3: r.d = f16(0); r.m = f16(2); q4(b + 4, 16); break;
    case GGML_V2_TYPE_Q5_0: r.d = f16(0); q5(b + 2, b + 6); break;
    case GGML_V2_TYPE_Q5_1: r.d = f16(0); r.m = f16(2); q5(b + 4, b + 8); break;
    case GGML_V2_TYPE_Q8_0: r.d = f32(0); q8(b + 4); break;
    case GGML_V2_TYPE_Q8_1: r.d = f32(0); r.s = f32(4); q8(b + 8); break;
    case GGML_V2_TYPE_Q8_1B: r.d = f32(0); r.s0 = f32(4); r.s1 = f32(8); q8(b + 12); break;
    default: break;
    }
    return r;
}

// The values of the first n (a whole number of blocks) of a row, in double precision:
// (code - 8) d for Q4_0 and Q4_2, (code - 16) d for Q5_0, code d + m for Q4_1, Q4_3 and
// Q5_1, code d for the 8-bit types.
inline std::vector<double> values(ggml_v2_type type, Layout layout, const void* row, int n) {
    std::vector<double> out;
    const int qk = block_values(type);
    for (int i = 0; i < n / qk; i++) {
        const Decoded b = decode(type, layout, (const uint8_t*)row + i * block_bytes(type));
        for (int c : b.codes) {
            switch (type) {
            case GGML_V2_TYPE_Q4_0:
            case GGML_V2_TYPE_Q4_2: out.push_back((double)(c - 8) * b.d); break;
            case GGML_V2_TYPE_Q5_0: out.push_back((double)(c - 16) * b.d); break;
            case GGML_V2_TYPE_Q4_1:
            case GGML_V2_TYPE_Q4_3:
            case GGML_V2_TYPE_Q5_1: out.push_back((double)c * b.d + b.m); break;
            default: out.push_back((double)c * b.d); break;
            }
        }
    }
    return out;
}

} // namespace v2blocks
