// Short names of the shape predicates, as the assertion texts of constructors and kernels show them.
#pragma once

#include "ggml_v2_internal.h"

#define ggml_v2_are_same_shape(a, b) ::qmre_v2::are_same_shape(a, b)
#define ggml_v2_is_scalar(t) ::qmre_v2::is_scalar(t)
#define ggml_v2_is_padded_1d(t) ::qmre_v2::is_padded_1d(t)
#define ggml_v2_is_contiguous(t) ::qmre_v2::is_contiguous(t)
#define ggml_v2_can_repeat(a, b) ::qmre_v2::can_repeat(a, b)
#define ggml_v2_can_mul_mat(a, b) ::qmre_v2::can_mul_mat(a, b)
#define ggml_v2_is_transposed(t) ::qmre_v2::is_transposed(t)
#define ggml_v2_is_matrix(t) ::qmre_v2::is_matrix(t)
#define ggml_v2_is_vector(t) ::qmre_v2::is_vector(t)


