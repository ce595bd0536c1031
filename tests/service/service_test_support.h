// Shared helpers of the service tests that load a model and run requests through the
// exported functions: load and request records with quiet defaults, and runs with the
// standard output captured.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "qmre.h"

namespace service_test {

inline load_model_inputs load_inputs(const std::string &path, int32_t context) {
    load_model_inputs li{};
    li.threads = 2;
    li.blas_threads = 2;
    li.context_size = context;
    li.batch_size = 8;
    li.blas_batch_size = 64;
    li.executable_path = "";
    li.model_filename = path.c_str(); // the caller keeps `path` alive
    li.lora_filename = "";
    li.lora_base = "";
    li.use_mmap = true;
    li.debug_mode = -1;
    for (auto &b : li.banned_texts) b = "";
    return li;
}

// A request that applies no sampler unless the test sets one.
inline generation_inputs request(const char *prompt, int32_t context, int32_t n_predict) {
    generation_inputs gi{};
    gi.seed = 1;
    gi.prompt = prompt;
    gi.memory = "";
    gi.context_size = context;
    gi.n_predict = n_predict;
    gi.temperature = 1.0f;
    gi.top_p = 1.0f;
    gi.typical_p = 1.0f;
    gi.tfs = 1.0f;
    gi.repeat_penalty = 1.0f;
    gi.repeat_last_n = 8;
    for (auto &s : gi.stop_sequences) s = "";
    gi.grammar = "";
    return gi;
}

inline bool load_quietly(const load_model_inputs &li) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = load_model(li);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return ok;
}

// Runs a request; returns what it printed on standard output. The result record is large:
// the caller keeps it off the stack.
inline std::string run(const generation_inputs &gi, generation_outputs &out) {
    testing::internal::CaptureStdout();
    out = generate(gi);
    return testing::internal::GetCapturedStdout();
}

} // namespace service_test
