// The runtime's log callback and message formatting.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/llama_log.h"

namespace {

// Installs a callback that records what the runtime logs, then checks text, level and where the
// text was stored. The fixture points the process-wide log state at its own vector, each log call
// reaches record, and the tests read the vector afterwards. TearDown has to reset that state,
// since the vector dies with the fixture.
struct received {
    int level;
    std::string text;
    bool on_stack; // the text was handed over from the logging thread's stack
};

bool on_this_threads_stack(const void *p) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    void *base = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    // Compared as integers, because ordering pointers to unrelated objects is unspecified; base is
    // the lowest address, so the range is base up to base + size.
    const uintptr_t lo = reinterpret_cast<uintptr_t>(base), at = reinterpret_cast<uintptr_t>(p);
    return at >= lo && at < lo + size;
}

void record(int level, const char *text, void *user_data) {
    // The address is tested on the pointer as received, while the stored string is a copy that
    // outlives the call.
    static_cast<std::vector<received> *>(user_data)->push_back({level, text, on_this_threads_stack(text)});
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { llama_log_set(record, &got); }
    void TearDown() override { llama_log_set(nullptr, nullptr); }
    std::vector<received> got;
};

TEST_F(LogTest, ShortTextsFromTheStackLongOnesFromTheHeap) {
    const struct {
        size_t length;
        // The switch falls between 127 and 128: with its terminator, a text of 127 characters
        // takes exactly 128 bytes.
        bool on_stack;
    } cases[] = {{0, true}, {1, true}, {127, true}, {128, false}, {129, false}, {5000, false}};
    for (const auto &c : cases) {
        got.clear();
        const std::string text(c.length, 'x');
        llama_log_format(LLAMA_LOG_LEVEL_ERROR, "%s", text.c_str());
        ASSERT_EQ(got.size(), 1u) << c.length;
        EXPECT_EQ(got[0].level, LLAMA_LOG_LEVEL_ERROR);
        EXPECT_EQ(got[0].text, text) << c.length;
        EXPECT_EQ(got[0].on_stack, c.on_stack) << c.length;
    }
}

TEST_F(LogTest, FormatsArgumentsOnBothPathsAndPassesLevels) {
    const std::string pad(120, '-');
    LLAMA_LOG_INFO("%s: %d tensors\n", "loader", 7);
    // 120 + 1 + 120 + 1 + 5 + 1 = 248 characters, well past the stack limit, while the message
    // before it stays short.
    LLAMA_LOG_WARN("%s|%s|%5.2f\n", pad.c_str(), pad.c_str(), 1.5);
    LLAMA_LOG_ERROR("%s", "");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].level, 4);
    EXPECT_EQ(got[0].text, "loader: 7 tensors\n");
    EXPECT_EQ(got[1].level, 3);
    EXPECT_EQ(got[1].text, pad + "|" + pad + "| 1.50\n"); // formatted twice, from the copied arguments
    EXPECT_EQ(got[2].level, 2);
    EXPECT_EQ(got[2].text, "");
}

TEST_F(LogTest, FormattingErrorLogsEmptyText) {
    // in the C locale a wide character outside ASCII cannot be converted
    llama_log_format(LLAMA_LOG_LEVEL_ERROR, "abc%ls", L"\u00e9");
    // A failed conversion still makes one call, and the "abc" ahead of it is dropped too.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "");
}

TEST_F(LogTest, NullCallbackRestoresStderrAndKeepsUserData) {
    int marker = 0;
    llama_log_set(nullptr, &marker);
    EXPECT_EQ(llama_log_state.log_callback, &llama_log_to_stderr);
    EXPECT_EQ(llama_log_state.log_callback_user_data, &marker);

    const std::string long_text(300, 'y');
    ::testing::internal::CaptureStderr();
    LLAMA_LOG_INFO("no newline added|");
    LLAMA_LOG_ERROR("%s\n", long_text.c_str());
    // Both levels go to stderr with nothing added between them, neither a prefix nor a newline.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "no newline added|" + long_text + "\n");
    EXPECT_TRUE(got.empty());

    llama_log_set(record, &got);
    LLAMA_LOG_WARN("back\n");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "back\n");
}

} // namespace
