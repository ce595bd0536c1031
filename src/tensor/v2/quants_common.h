// Scalar unpacking of block codes into value order, shared by the scalar row functions.
#pragma once

#include <stdint.h>

namespace qmre_v2 {

// Unshuffled 32-value block: byte j holds value j (low nibble) and value j + 16 (high nibble).
static inline void unpack_q4_unshuffled(const uint8_t* qs, int8_t* v, int offset) {
    for (int j = 0; j < 16; j++) {
        v[j] = (int8_t)((qs[j] & 0x0F) - offset);
        v[j + 16] = (int8_t)((qs[j] >> 4) - offset);
    }
}

// Shuffled block of n values: byte i holds value 2i (low nibble) and value 2i + 1 (high nibble).
static inline void unpack_q4_shuffled(const uint8_t* qs, int8_t* v, int n, int offset) {
    for (int i = 0; i < n / 2; i++) {
        v[2 * i] = (int8_t)((qs[i] & 0x0F) - offset);
        v[2 * i + 1] = (int8_t)((qs[i] >> 4) - offset);
    }
}

// Q5 blocks: low four bits as in the Q4 layouts, bit k of qh is bit 4 of value k.
static inline void unpack_q5_unshuffled(const uint8_t* qs, uint32_t qh, int8_t* v, int offset) {
    for (int j = 0; j < 16; j++) {
        v[j] = (int8_t)(((qs[j] & 0x0F) | (((qh >> j) & 1) << 4)) - offset);
        v[j + 16] = (int8_t)(((qs[j] >> 4) | (((qh >> (j + 16)) & 1) << 4)) - offset);
    }
}

static inline void unpack_q5_shuffled(const uint8_t* qs, uint32_t qh, int8_t* v, int offset) {
    for (int i = 0; i < 16; i++) {
        v[2 * i] = (int8_t)(((qs[i] & 0x0F) | (((qh >> (2 * i)) & 1) << 4)) - offset);
        v[2 * i + 1] = (int8_t)(((qs[i] >> 4) | (((qh >> (2 * i + 1)) & 1) << 4)) - offset);
    }
}

}  // namespace qmre_v2
