// Attention of query rows (a decode step's few or a prompt's many) over a 16-bit cache, as
// operations of our own: the keys and values of each key-value head are read once for all
// the query heads that share them, and the work spreads over every thread by rows and runs
// of cells (splits that depend on the shape alone, so the result does not depend on the
// thread count).
#pragma once

#include "ggml.h"

// q: [n_embd_head, n_head, n_tokens] F32 with contiguous rows; k, v: [n_embd_head, n_kv,
// n_head_kv] F16 with contiguous rows (values not transposed); mask: [n_kv, >= n_tokens] F16,
// added to the scaled products (0 where attention is allowed, -inf elsewhere).
// The result, [n_embd_head, n_head, n_tokens] F32, is soft-max(q k * kq_scale + mask) v per
// head, with the n_head / n_head_kv query heads of a group sharing one key-value head.
ggml_tensor *llm_attention_few_rows(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v,
                                    ggml_tensor *mask, float kq_scale);
