// Half-precision tables and conversions, clocks and the file-type mapping.
#include "ggml_v2_internal.h"

#include <math.h>
#include <time.h>

namespace qmre_v2 {

// Converts between half and single precision, precomputes activation values for each half bit
// pattern, reads clocks and maps file-type codes to tensor types. The four tables are process-wide
// and hold zeros until fill_fp16_tables has run, so that call must precede any lookup. The
// C-linkage functions below wrap the inline conversions or loop over them.
float ggml_v2_table_f32_f16[1 << 16];
ggml_v2_fp16_t ggml_v2_table_gelu_f16[1 << 16];
ggml_v2_fp16_t ggml_v2_table_silu_f16[1 << 16];
ggml_v2_fp16_t ggml_v2_table_exp_f16[1 << 16];

namespace {
const float GELU_COEF_A = 0.044715f;
const float SQRT_2_OVER_PI = 0.7978846f;

inline float gelu_f32(float x) {
    // 0.5·x·(1 + tanh(√(2/π)·x·(1 + 0.044715·x²)))
    const float inner = fmaf(GELU_COEF_A, x * x, 1.0f);
    return (0.5f * x) * (tanhf((SQRT_2_OVER_PI * x) * inner) + 1.0f);
}
inline float silu_f32(float x) { return x / (1.0f + expf(-x)); }
}  // namespace

void fill_fp16_tables() {
    for (int i = 0; i < (1 << 16); ++i) {
        // The index is the raw bit pattern, not a numeric value: entry 0x3C00 stands for 1.0, so
        // its SiLU entry holds about 0.731 as a half.
        const ggml_v2_fp16_t h = (ggml_v2_fp16_t)i;
        const float f = fp16_to_fp32_exact(h);
        ggml_v2_table_f32_f16[i] = f;
        ggml_v2_table_gelu_f16[i] = fp32_to_fp16(gelu_f32(f));
        ggml_v2_table_silu_f16[i] = fp32_to_fp16(silu_f32(f));
        ggml_v2_table_exp_f16[i] = fp32_to_fp16(expf(f));
    }
}

}  // namespace qmre_v2

using namespace qmre_v2;

extern "C" {

float ggml_v2_fp16_to_fp32(ggml_v2_fp16_t x) { return fp16_to_fp32(x); }
ggml_v2_fp16_t ggml_v2_fp32_to_fp16(float x) { return fp32_to_fp16(x); }

void ggml_v2_fp16_to_fp32_row(const ggml_v2_fp16_t* x, float* y, size_t n) {
    for (size_t i = 0; i < n; i++) y[i] = fp16_to_fp32(x[i]);
}

void ggml_v2_fp32_to_fp16_row(const float* x, ggml_v2_fp16_t* y, size_t n) {
    // All loops share i, so each resumes where the last stopped: with F16C, n = 15 converts 8,
    // then 4, then 3 singly.
    size_t i = 0;
#if defined(__F16C__) && defined(__AVX__)
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        _mm_storeu_si128((__m128i*)(y + i), _mm256_cvtps_ph(v, 0));
    }
    for (; i + 4 <= n; i += 4) {
        const __m128 v = _mm_loadu_ps(x + i);
        // Stores only the low 64 bits, the four halves; a full 16-byte store could overrun y.
        _mm_storel_epi64((__m128i*)(y + i), _mm_cvtps_ph(v, 0));
    }
#endif
    for (; i < n; i++) y[i] = fp32_to_fp16(x[i]);
}

void ggml_v2_time_init(void) {}

int64_t ggml_v2_time_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds, truncated: 2 s and 345678901 ns give 2345.
    return (int64_t)ts.tv_sec * 1000 + (int64_t)ts.tv_nsec / 1000000;
}

int64_t ggml_v2_time_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + (int64_t)ts.tv_nsec / 1000;
}

// Processor time used by the process, not elapsed time as in the monotonic clocks above.
int64_t ggml_v2_cycles(void) { return (int64_t)clock(); }
int64_t ggml_v2_cycles_per_ms(void) { return CLOCKS_PER_SEC / 1000; }

ggml_v2_type ggml_v2_ftype_to_ggml_v2_type(ggml_v2_ftype ftype) {
    // The two enumerations number types differently (Q8_0 is 7 in files, 8 in tensors), so a cast
    // cannot replace this switch.
    switch (ftype) {
        case GGML_V2_FTYPE_ALL_F32: return GGML_V2_TYPE_F32;
        case GGML_V2_FTYPE_MOSTLY_F16: return GGML_V2_TYPE_F16;
        case GGML_V2_FTYPE_MOSTLY_Q4_0: return GGML_V2_TYPE_Q4_0;
        case GGML_V2_FTYPE_MOSTLY_Q4_1: return GGML_V2_TYPE_Q4_1;
        case GGML_V2_FTYPE_MOSTLY_Q4_2: return GGML_V2_TYPE_Q4_2;
        case GGML_V2_FTYPE_MOSTLY_Q4_3: return GGML_V2_TYPE_Q4_3;
        case GGML_V2_FTYPE_MOSTLY_Q8_0: return GGML_V2_TYPE_Q8_0;
        case GGML_V2_FTYPE_MOSTLY_Q5_0: return GGML_V2_TYPE_Q5_0;
        case GGML_V2_FTYPE_MOSTLY_Q5_1: return GGML_V2_TYPE_Q5_1;
        // Also reached by MOSTLY_Q4_1_SOME_F16; COUNT means no single tensor type applies.
        default: return GGML_V2_TYPE_COUNT;
    }
}

}  // extern "C"
