// Load dispatch: stores a load's settings and hands the file to the runner of its format.
#include <cstdio>
#include <string>

#include "service/gpttype.h"
#include "service/service_state.h"

namespace {
std::function<int(FileFormat)> load_attempt_hook;
}

void qmre::testing::set_load_attempt_hook(std::function<int(FileFormat)> hook) { load_attempt_hook = std::move(hook); }

int gpttype_load_model(const load_model_inputs inputs, FileFormat in_file_format, FileFormatExtraMeta meta) {
    using namespace qmre;
    file_format = in_file_format;
    n_threads = inputs.threads;
    n_blas_threads = inputs.blas_threads;
    n_batch = inputs.batch_size;
    n_blas_batch = inputs.blas_batch_size > 0 ? inputs.blas_batch_size : 8;
    debug_mode = inputs.debug_mode;
    use_smart_context = inputs.use_smart_context;
    use_context_shift = inputs.use_context_shift;
    *model_path = inputs.model_filename ? inputs.model_filename : "";
    banned_token_texts->clear();
    for (const char *t : inputs.banned_texts) {
        if (t && *t) banned_token_texts->push_back(t);
    }
    (void)meta;

    if (load_attempt_hook) {
        const int answer = load_attempt_hook(in_file_format);
        if (answer != -1) return answer;
    }

    // No runner serves any format yet.
    printf("\nUnknown Model, cannot load.\n");
    fflush(stdout);
    return LOAD_FAILED;
}
