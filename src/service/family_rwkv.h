// The runner families of RWKV files: version 100 (format 300, the second-generation runtime)
// and version 101 (format 301, the third-generation one), and their model slots.
#pragma once

#include "service/generation.h"

struct rwkv_context;
struct rwkv_v2_context;

// The service's slots: the loaded contexts, which also carry the service's state and logits
// buffers.
extern rwkv_v2_context *rwkv_ctx_v2;
extern rwkv_context *rwkv_ctx_v3;

namespace qmre {

extern const runner_family rwkv_v2_family;
extern const runner_family rwkv_v3_family;

} // namespace qmre
