// The runner family of RWKV files of version 101 (format 301) and its model slot.
#pragma once

#include "service/generation.h"

struct rwkv_context;

// The service's slot: the loaded context, which also carries the service's state and
// logits buffers.
extern rwkv_context *rwkv_ctx_v3;

namespace qmre {

extern const runner_family rwkv_v3_family;

} // namespace qmre
