/*
 * Formats printf-style messages and hands the finished text to the callback held in one shared
 * state, except for the assertion report, which goes straight to stderr.
 */
#include "runtime/llama_log.h"

#include <cstdio>
#include <cstring>
#include <vector>

// Constant-initialised: valid before any start-up code runs.
llama_log_state_t llama_log_state;

void llama_log_set(llama_log_callback log_callback, void *user_data) {
    // A null callback selects the stderr printer, so the pointer stored here can be called without
    // a check.
    llama_log_state.log_callback = log_callback ? log_callback : llama_log_to_stderr;
    llama_log_state.log_callback_user_data = user_data;
}

void llama_log_to_stderr(int level, const char *text, void *user_data) {
    (void)level;
    (void)user_data;
    fputs(text, stderr);
    fflush(stderr);
}

void llama_log_vformat_to(llama_log_callback callback, void *user_data, int level, const char *format,
                          va_list args) {
    va_list args_copy;
    // The first vsnprintf leaves args indeterminate, so the second pass for long texts needs its
    // own copy.
    va_copy(args_copy, args);
    char buffer[128];
    const int len = vsnprintf(buffer, sizeof(buffer), format, args);
    if (len < 0) buffer[0] = '\0'; // a formatting error logs an empty text
    // len leaves out the terminating NUL: 127 characters still fit, 128 take the heap path with
    // 129 bytes. The cast keeps the comparison signed, so a negative len stays in this branch.
    if (len < (int)sizeof(buffer)) {
        callback(level, buffer, user_data);
    } else {
        std::vector<char> heap(static_cast<size_t>(len) + 1);
        vsnprintf(heap.data(), heap.size(), format, args_copy);
        heap[len] = '\0';
        callback(level, heap.data(), user_data);
    }
    va_end(args_copy);
}

void llama_log_vformat(int level, const char *format, va_list args) {
    llama_log_vformat_to(llama_log_state.log_callback, llama_log_state.log_callback_user_data, level, format, args);
}

void llama_log_format(int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    llama_log_vformat(level, format, args);
    va_end(args);
}

void llama_assert_continue_report(const char *file, int line, const char *condition) {
    const char *base = strrchr(file, '/');
    // A path without a slash is printed whole.
    fprintf(stderr, "GGML_ASSERT_CONTINUE: %s:%d: %s\n", base ? base + 1 : file, line, condition);
}
