// Shared helpers of the version-2 LLaMA runtime tests: fixture files on disk, contexts made
// from them with the block layout of their format, and standard error captured.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml_v2.h"
#include "llama_v2_fixtures.h"
#include "runners/v2/llama_v2/llama_v2.h"

namespace v2_test {

// A fixture file (and its part files) removed when the holder goes.
struct temp_file {
    explicit temp_file(const std::string &stem, size_t n_parts = 1)
        : path(fixtures::temp_path("llama-v2-" + stem + ".bin")), parts(n_parts) {}
    ~temp_file() {
        std::remove(path.c_str());
        for (size_t i = 1; i < parts; ++i) std::remove((path + "." + std::to_string(i)).c_str());
    }
    std::string path;
    size_t parts;
};

inline llama_v2_context_params params(int n_ctx = 64, bool use_mmap = true) {
    llama_v2_context_params p = llama_v2_context_default_params();
    p.seed = 1;
    p.n_ctx = n_ctx;
    p.use_mmap = use_mmap;
    p.f16_kv = false;
    p.progress_callback = [](float, void *) {};
    return p;
}

struct context_deleter {
    void operator()(llama_v2_context *ctx) const { llama_v2_free(ctx); }
};
using context_ptr = std::unique_ptr<llama_v2_context, context_deleter>;

// Makes a context over the file at `path` in the given block layout; `err` (may be null)
// receives what the load wrote to standard error.
inline context_ptr open(const std::string &path, const llama_v2_context_params &p, bool unshuffled,
                        std::string *err = nullptr) {
    SetQuantsUnshuffled(unshuffled);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    context_ptr ctx(llama_v2_init_from_file(path.c_str(), p));
    testing::internal::GetCapturedStdout();
    const std::string text = testing::internal::GetCapturedStderr();
    if (err) *err = text;
    return ctx;
}

// Writes the file and makes a context over it.
inline context_ptr load(const temp_file &f, const fixtures::ggjt_file &file, const llama_v2_context_params &p,
                        bool unshuffled, std::string *err = nullptr) {
    EXPECT_TRUE(file.save(f.path));
    return open(f.path, p, unshuffled, err);
}

// Evaluates a batch quietly; the runtime's result (0 on success).
inline int eval(llama_v2_context *ctx, const std::vector<llama_v2_token> &tokens, int n_past, int n_threads = 2,
                std::string *err = nullptr) {
    testing::internal::CaptureStderr();
    const int r = llama_v2_eval(ctx, tokens.data(), (int)tokens.size(), n_past, n_threads);
    const std::string text = testing::internal::GetCapturedStderr();
    if (err) *err = text;
    return r;
}

inline std::vector<float> logits(llama_v2_context *ctx) {
    const float *l = llama_v2_get_logits(ctx);
    return std::vector<float>(l, l + llama_v2_n_vocab(ctx));
}

} // namespace v2_test
