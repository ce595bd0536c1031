// The generation loop: serves one request of the exported interface.
#include <cstring>

#include "service/gpttype.h"
#include "service/service_state.h"

generation_outputs gpttype_generate(const generation_inputs inputs, generation_outputs &output) {
    using namespace qmre;
    {
        std::lock_guard<std::mutex> lock(output_mutex);
        generated_text->clear();
        generated_tokens->clear();
    }
    last_stop_reason = STOP_REASON_LIMIT;
    generation_finished = false;
    (void)inputs;

    // Nothing is loaded that could serve the request.
    output.status = 0;
    output.text[0] = '\0';
    generation_finished = true;
    return output;
}

bool gpttype_generate_abort() {
    using namespace qmre;
    unused_tokens = remaining_tokens.load();
    remaining_tokens = 0;
    return true;
}

const std::string &gpttype_get_pending_output() {
    using namespace qmre;
    std::lock_guard<std::mutex> lock(output_mutex);
    *pending_output_snapshot = *generated_text;
    return *pending_output_snapshot;
}

int gpttype_token_count(const std::string &input) {
    (void)input;
    return 0; // no model loaded
}
