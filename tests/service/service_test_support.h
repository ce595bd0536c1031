// Shared helpers of the service tests that load a model and run requests through the
// exported functions: load and request records with quiet defaults, and runs with the
// standard output captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../frontend/frontend_lib.h" // the records as a front-end fills them
#include "qmre.h"

namespace service_test {

inline load_model_inputs load_inputs(const std::string &path, int32_t context) {
    load_model_inputs li = frontend_load_inputs(path.c_str()); // the caller keeps `path` alive
    li.context_size = context;
    li.blas_batch_size = 64;
    li.debug_mode = -1;
    return li;
}

// A request that applies no sampler unless the test sets one.
inline generation_inputs request(const char *prompt, int32_t context, int32_t n_predict) {
    generation_inputs gi = frontend_request(prompt, n_predict);
    gi.seed = 1;
    gi.context_size = context;
    gi.temperature = 1.0f;
    gi.top_k = 0;
    gi.top_p = 1.0f;
    gi.repeat_last_n = 8;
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

// Two threads, a batch of 8, the mapping on, quiet progress (debug_mode -1), nothing
// banned; `path` is borrowed for as long as the record is used.
inline load_model_inputs inputs_for(const std::string &path, int32_t context) {
    load_model_inputs li{};
    li.threads = 2;
    li.blas_threads = 2;
    li.context_size = context;
    li.batch_size = 8;
    li.executable_path = "";
    li.model_filename = path.c_str();
    li.lora_filename = "";
    li.lora_base = "";
    li.use_mmap = true;
    li.debug_mode = -1;
    for (auto &b : li.banned_texts) b = "";
    return li;
}

// A load's answer with what it printed on standard output and standard error.
struct loaded {
    bool ok = false;
    std::string out, err;
};

inline loaded load_captured(const load_model_inputs &li) {
    loaded r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.ok = load_model(li);
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

// inputs_for(model, 64) with the adapter `lora` (and its base model `base`, or none when
// empty) and the mapping as asked, loaded with its output captured.
inline loaded load_with_adapter(const std::string &model, const std::string &lora, const std::string &base,
                                bool use_mmap) {
    load_model_inputs li = inputs_for(model, 64);
    li.lora_filename = lora.c_str();
    li.lora_base = base.c_str();
    li.use_mmap = use_mmap;
    return load_captured(li);
}

} // namespace service_test
