// The runner family of the GGJT v3 LLaMA files (format 5) and the service's slot of the
// version-3 LLaMA runtime.
#pragma once

#include "runners/v3/llama_v3/llama_v3.h"
#include "service/generation.h"

namespace qmre {

// The context requests use (it owns its model); null until a format-5 load succeeds.
extern llama_v3_context *llama_ctx_v3;

extern const runner_family llama_v3_family;

} // namespace qmre
