// The runner families of the newest GPT-J (format 104), GPT-2 (203), GPT-NeoX (405, 406) and
// MPT (500) files, and the process-wide model records they load into.
#pragma once

#include "runners/v3/gpt2.h"
#include "runners/v3/gpt_neox.h"
#include "runners/v3/gptj.h"
#include "runners/v3/mpt.h"
#include "service/generation.h"
#include "support/process_record.h"

// The service's slots of the four families (constructed at start-up with their presets).
extern qmre::process_record<gptj_model> gptj_ctx_v3;
extern qmre::process_record<gpt2_model> gpt2_ctx_v3;
extern qmre::process_record<gpt_neox_model> neox_ctx_v3;
extern qmre::process_record<mpt_model> mpt_ctx_v3;

namespace qmre {

// Entries for the dispatcher's and the loop's table of runner families.
extern const runner_family gptj_v3_family;
extern const runner_family gpt2_v3_family;
extern const runner_family neox_v3_family;
extern const runner_family mpt_v3_family;

} // namespace qmre
