// The runner family of the older LLaMA files (formats 1 to 4: unversioned GGML, GGMF, GGJT
// v1 and v2) and the service's slot of the version-2 LLaMA runtime.
#pragma once

#include "runners/v2/llama_v2/llama_v2.h"
#include "service/generation.h"

namespace qmre {

// The context requests use; null until a load of formats 1 to 4 succeeds.
extern llama_v2_context *llama_ctx_v2;

extern const runner_family llama_v2_family;

} // namespace qmre
