// Shared helpers of the GGUF runtime tests: capturing the runtime's log and loading the
// fixture models.
#pragma once

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "gguf_fixtures.h"
#include "runtime/llama.h"
#include "runtime/model/llama_model.h"

namespace rt_test {

// Collects every log message of the runtime while alive (and keeps standard error quiet).
class log_capture {
public:
    log_capture() { llama_log_set(&log_capture::callback, this); }
    ~log_capture() { llama_log_set(nullptr, nullptr); }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    const std::string &text() const { return text_; }
    bool has(const std::string &s) const { return text_.find(s) != std::string::npos; }
    void clear() { text_.clear(); }

private:
    static void callback(int level, const char *text, void *user_data) {
        (void)level;
        static_cast<log_capture *>(user_data)->text_ += text;
    }
    std::string text_;
};

// A file removed when the holder goes.
struct temp_file {
    explicit temp_file(const std::string &stem) : path(fixtures::gguf_temp_path(stem)) {}
    ~temp_file() { std::remove(path.c_str()); }
    std::string path;
};

inline llama_model_params params(bool use_mmap = true, bool vocab_only = false) {
    llama_model_params p = llama_model_default_params();
    p.use_mmap = use_mmap;
    p.vocab_only = vocab_only;
    p.progress_callback = [](float, void *) {};
    return p;
}

// Loads a file; the model (or null) and the log of the load.
struct load_result {
    llama_model *model = nullptr;
    std::string log;
    ~load_result() { llama_free_model(model); }
};

inline void load(load_result &r, const std::string &path, const llama_model_params &p) {
    log_capture cap;
    r.model = llama_load_model_from_file(path.c_str(), p);
    r.log = cap.text();
}

} // namespace rt_test
