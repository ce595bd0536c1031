// Shared helpers of the service tests: a load record for a model file.
#pragma once

#include <cstdint>
#include <string>

#include "qmre.h"

namespace service_test {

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

} // namespace service_test
