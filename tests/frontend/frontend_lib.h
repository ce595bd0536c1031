// The exported interface reached as a front-end reaches it: dlopen and dlsym.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "qmre.h"

// Holds one typed function pointer for each entry point the tests call, and fills them from the
// shared library at run time. A test calls open first, which loads the library and binds the
// members; until then they are null. The helpers below build zeroed request structs with common
// settings, which a test adjusts before passing them to load_model and then generate.
struct frontend_lib {
    void *handle = nullptr;
    bool (*load_model)(const load_model_inputs) = nullptr;
    generation_outputs (*generate)(const generation_inputs) = nullptr;
    const char *(*new_token)(int32_t) = nullptr;
    int32_t (*get_stream_count)() = nullptr;
    bool (*has_finished)() = nullptr;
    float (*get_last_eval_time)() = nullptr;
    float (*get_last_process_time)() = nullptr;
    int32_t (*get_last_token_count)() = nullptr;
    int32_t (*get_total_gens)() = nullptr;
    int32_t (*get_last_stop_reason)() = nullptr;
    const char *(*get_pending_output)() = nullptr;
    bool (*abort_generate)() = nullptr;
    int32_t (*token_count)(const char *) = nullptr;

    template <class F>
    void bind(const char *name, F &fn) {
        // F is deduced from the member passed in, and the cast checks nothing, so each member's
        // declared type must match the exported function's signature.
        fn = reinterpret_cast<F>(dlsym(handle, name));
        ADD_FAILURE_IF_NULL(fn, name);
    }
    static void ADD_FAILURE_IF_NULL(void *p, const char *name) {
        if (!p) ADD_FAILURE() << name << " is not exported";
    }
    template <class F>
    static void ADD_FAILURE_IF_NULL(F p, const char *name) {
        // The failure is non-fatal: the member stays null, the remaining names are still bound,
        // and open returns true.
        if (!p) ADD_FAILURE() << name << " is not exported";
    }

    bool open(const char *path = QMRE_LIBRARY_PATH) {
        // RTLD_NOW makes an unresolved function fail here instead of at its first call. Opening a
        // path that is already loaded yields the same library, so separate frontend_lib objects
        // share its state.
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            ADD_FAILURE() << dlerror();
            return false;
        }
        bind("load_model", load_model);
        bind("generate", generate);
        bind("new_token", new_token);
        bind("get_stream_count", get_stream_count);
        bind("has_finished", has_finished);
        bind("get_last_eval_time", get_last_eval_time);
        bind("get_last_process_time", get_last_process_time);
        bind("get_last_token_count", get_last_token_count);
        bind("get_total_gens", get_total_gens);
        bind("get_last_stop_reason", get_last_stop_reason);
        bind("get_pending_output", get_pending_output);
        bind("abort_generate", abort_generate);
        bind("token_count", token_count);
        return true;
    }
};

// The library opened once per process.
inline frontend_lib &shared_frontend_lib() {
    static frontend_lib q;
    // The static initialiser runs open once; after a failure it is not retried, and callers see a
    // null handle.
    static bool opened = q.open();
    (void)opened;
    return q;
}

// A file the test writes, removed when it goes out of scope.
struct frontend_temp_file {
    std::string path;
    ~frontend_temp_file() {
        if (!path.empty()) std::remove(path.c_str());
    }
};

inline load_model_inputs frontend_load_inputs(const char *path) {
    load_model_inputs li{};
    li.threads = 2;
    li.blas_threads = 2;
    li.context_size = 512;
    li.batch_size = 8;
    li.executable_path = "";
    // Only the pointer is stored, so the path string must outlive the use of the returned struct.
    li.model_filename = path;
    li.lora_filename = "";
    li.lora_base = "";
    li.use_mmap = true;
    for (auto &b : li.banned_texts) b = "";
    return li;
}

// A file cut short fails to load through `lib`, with the loader's message and the service's
// on standard error.
inline void frontend_expect_truncated_file_refused(frontend_lib &lib, const std::string &path) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool loaded = lib.load_model(frontend_load_inputs(path.c_str()));
    // Both captures end before the expectations, so that failure messages reach the real output.
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(loaded);
    EXPECT_NE(err.find("error loading model: unexpectedly reached end of file"), std::string::npos) << err;
    EXPECT_NE(err.find("gpttype_load_model: error: failed to load model '" + path + "'"), std::string::npos) << err;
}

inline generation_inputs frontend_request(const char *prompt, int n_predict) {
    generation_inputs gi{};
    gi.prompt = prompt;
    gi.memory = "";
    // Matches the context size set at load. With n_predict 6, a prompt can keep 512 - 6 = 506
    // tokens, unless the model file sets a smaller bound.
    gi.context_size = 512;
    gi.n_predict = n_predict;
    gi.top_k = 40;
    gi.top_p = 0.95f;
    gi.typical_p = 1.0f;
    gi.tfs = 1.0f;
    // A penalty of 1 leaves the logits unchanged, whatever the window below.
    gi.repeat_penalty = 1.0f;
    gi.repeat_last_n = 64;
    for (auto &s : gi.stop_sequences) s = "";
    gi.grammar = "";
    return gi;
}

// Greedy decoding over the whole vocabulary, with a fixed seed.
inline generation_inputs frontend_greedy_request(const char *prompt, int n_predict) {
    generation_inputs gi = frontend_request(prompt, n_predict);
    gi.temperature = 0.0f;
    gi.top_k = 0;
    gi.top_p = 1.0f;
    gi.seed = 1;
    return gi;
}
