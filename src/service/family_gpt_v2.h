// The runner families of the middle-generation GPT-J (formats 102 and 103), GPT-2 (201 and
// 202) and GPT-NeoX (400 to 404) files, and the process-wide model records they load into.
#pragma once

#include "runners/v2/gpt2_v2.h"
#include "runners/v2/gpt_neox_v2.h"
#include "runners/v2/gptj_v2.h"
#include "service/generation.h"
#include "support/process_record.h"

// The service's slots of the three families (constructed at start-up with their presets).
extern qmre::process_record<gptj_v2_model> gptj_ctx_v2;
extern qmre::process_record<gpt2_v2_model> gpt2_ctx_v2;
extern qmre::process_record<gpt_neox_v2_model> neox_ctx_v2;

namespace qmre {

// Entries for the dispatcher's and the loop's table of runner families.
extern const runner_family gptj_v2_family;
extern const runner_family gpt2_v2_family;
extern const runner_family neox_v2_family;

} // namespace qmre
