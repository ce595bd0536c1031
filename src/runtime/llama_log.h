// The GGUF runtime's log: one settable callback with a level for the whole process; by
// default the text goes to standard error. The level enum and the callback type belong
// to the runtime's C API and reach it through llama.h, which includes this header.
#pragma once

#include <stdarg.h>

#include "qmre.h"

#ifdef __cplusplus
extern "C" {
#endif

enum llama_log_level {
    LLAMA_LOG_LEVEL_ERROR = 2,
    LLAMA_LOG_LEVEL_WARN = 3,
    LLAMA_LOG_LEVEL_INFO = 4,
};

// Receives every message of the runtime, with its level, as one NUL-terminated text (the
// message carries its own newline) and the user data given to llama_log_set.
typedef void (*llama_log_callback)(int level, const char *text, void *user_data);

// Installs a callback and its user data for the whole process; a NULL callback installs
// llama_log_to_stderr. The user data is stored in either case.
QMRE_API void llama_log_set(llama_log_callback log_callback, void *user_data);

// The default callback: writes the text to standard error unchanged and flushes it.
QMRE_API void llama_log_to_stderr(int level, const char *text, void *user_data);

// Formats printf-style and hands the text to the installed callback, exactly once.
void llama_log_format(int level, const char *format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 2, 3)))
#endif
    ;
void llama_log_vformat(int level, const char *format, va_list args);

#ifdef __cplusplus
}

// The installed callback and its user data.
struct llama_log_state_t {
    llama_log_callback log_callback = llama_log_to_stderr;
    void *log_callback_user_data = nullptr;
};
extern llama_log_state_t llama_log_state;

// Formats printf-style and hands the text to `callback` exactly once: short texts from a
// 128-byte buffer on the stack, longer ones from one of their own length.
void llama_log_vformat_to(llama_log_callback callback, void *user_data, int level, const char *format, va_list args);

// A non-fatal check: reports the failed condition on standard error and carries on.
void llama_assert_continue_report(const char *file, int line, const char *condition);
#define GGML_ASSERT_CONTINUE(x)                                                                                        \
    do {                                                                                                               \
        if (!(x)) llama_assert_continue_report(__FILE__, __LINE__, #x);                                                \
    } while (0)
#endif

#define LLAMA_LOG_INFO(...) llama_log_format(LLAMA_LOG_LEVEL_INFO, __VA_ARGS__)
#define LLAMA_LOG_WARN(...) llama_log_format(LLAMA_LOG_LEVEL_WARN, __VA_ARGS__)
#define LLAMA_LOG_ERROR(...) llama_log_format(LLAMA_LOG_LEVEL_ERROR, __VA_ARGS__)
