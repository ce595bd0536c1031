// The generation service's own entry points behind the exported interface.
#pragma once

#include <functional>
#include <string>

#include "qmre.h"
#include "service/format_detection.h"

// Loads one model file of a known format; answers a LoadOutcome.
int gpttype_load_model(const load_model_inputs inputs, FileFormat in_file_format, FileFormatExtraMeta meta);

// Serves one request; fills `output` and returns a copy of it.
generation_outputs gpttype_generate(const generation_inputs inputs, generation_outputs &output);

// Asks the running request to stop after its current step.
bool gpttype_generate_abort();

// The text generated so far (valid until the next call or the next request).
const std::string &gpttype_get_pending_output();

// Number of tokens of `input` under the loaded model's tokenizer.
int gpttype_token_count(const std::string &input);

namespace qmre::testing {
// Test seam: when set, every load attempt asks this hook first; an answer other than
// -1 is returned as the attempt's outcome.
void set_load_attempt_hook(std::function<int(FileFormat)> hook);
} // namespace qmre::testing
