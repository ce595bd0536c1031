// The runner families of the oldest GPT-J (formats 100 and 101) and GPT-2 (format 200)
// files, and the process-wide model records they load into.
#pragma once

#include "runners/v1/legacy_gpt2.h"
#include "runners/v1/legacy_gptj.h"
#include "service/generation.h"
#include "support/process_record.h"

// The service's slots of the two families (constructed at start-up with their presets).
extern qmre::process_record<gptj_v1_model> gptj_ctx_v1;
extern qmre::process_record<gpt2_v1_model> gpt2_ctx_v1;

namespace qmre {

// Entries for the dispatcher's and the loop's table of runner families.
extern const runner_family legacy_gptj_v1_family;
extern const runner_family legacy_gpt2_v1_family;

} // namespace qmre
