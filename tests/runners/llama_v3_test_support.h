// Shared helpers of the version-3 LLaMA runtime tests: the runtime's log captured, fixture
// files on disk, contexts made from them, and the error measure of a row of logits.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "llama_v3_fixtures.h"
#include "runners/v3/llama_v3/llama_v3.h"

namespace v3_test {

// Collects every leveled message of the runtime while alive (and keeps standard error quiet).
class log_capture {
public:
    log_capture() { llama_v3_log_set(&log_capture::callback, this); }
    ~log_capture() { llama_v3_log_set(nullptr, nullptr); }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    const std::string &text() const { return text_; }
    bool has(const std::string &s) const { return text_.find(s) != std::string::npos; }

private:
    static void callback(int, const char *text, void *user_data) { static_cast<log_capture *>(user_data)->text_ += text; }
    std::string text_;
};

// A fixture file removed when the holder goes.
struct temp_file {
    explicit temp_file(const std::string &stem) : path(fixtures::temp_path("v3-" + stem + ".bin")) {}
    ~temp_file() { std::remove(path.c_str()); }
    std::string path;
};

inline llama_v3_context_params params(int n_ctx = 64, int n_batch = 64, bool use_mmap = true) {
    llama_v3_context_params p = llama_v3_context_default_params();
    p.seed = 1;
    p.n_ctx = n_ctx;
    p.n_batch = n_batch;
    p.use_mmap = use_mmap;
    p.f16_kv = false;
    return p;
}

struct context_deleter {
    void operator()(llama_v3_context *ctx) const { llama_v3_free(ctx); }
};
using context_ptr = std::unique_ptr<llama_v3_context, context_deleter>;

// Writes the file and makes a context over it; `log` (may be null) receives the log.
inline context_ptr load(const temp_file &f, const fixtures::ggjt_file &file, const llama_v3_context_params &p,
                        std::string *log = nullptr) {
    EXPECT_TRUE(file.save(f.path));
    log_capture cap;
    context_ptr ctx(llama_v3_init_from_file(f.path.c_str(), p));
    if (log) *log = cap.text();
    return ctx;
}

using reference::row_error;

} // namespace v3_test
