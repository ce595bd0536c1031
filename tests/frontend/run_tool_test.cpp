// The front-end tool run as its user runs it: the demo model written by its writer, one
// request through qmre_run in a child process, and what reaches the terminal checked.
#include <gtest/gtest.h>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include "frontend_lib.h"
#include "gguf_fixtures.h"

extern char **environ;

namespace {

struct child_result {
    int exit_code = -1;
    std::string output; // standard output and standard error as one terminal shows them
};

child_result run_child(const std::vector<std::string> &args) {
    child_result r;
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return r;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        ADD_FAILURE() << "cannot start " << args[0] << ": " << strerror(rc);
        return r;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.output.append(buf, (size_t)n);
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// The demo's request: qmre_run's defaults, with the length of the case.
struct tool_request {
    const char *name;
    int n_predict;
};

void PrintTo(const tool_request &r, std::ostream *os) { *os << r.name; }

// The same load and request as qmre_run makes, run here, in the test's own process.
load_model_inputs tool_load_inputs(const char *path) {
    load_model_inputs li = frontend_load_inputs(path);
    li.threads = 4;
    li.blas_threads = 4;
    li.batch_size = 512;
    li.blas_batch_size = 512;
    li.kv_cache_f16 = true;
    li.use_context_shift = true;
    li.debug_mode = -1;
    return li;
}

generation_inputs tool_generation_inputs(const char *prompt, int n_predict) {
    generation_inputs gi = frontend_request(prompt, n_predict);
    gi.seed = 42;
    gi.temperature = 0.7f;
    gi.min_p = 0.05f;
    gi.repeat_penalty = 1.1f;
    gi.mirostat_lr = 0.1f;
    gi.mirostat_ent = 5.0f;
    gi.unban_eos = true;
    gi.stream_tokens = true;
    return gi;
}

generation_outputs reference; // 32 KiB: kept off the stack

struct RunTool : ::testing::TestWithParam<tool_request> {};

TEST_P(RunTool, StreamedTextIsWholeAndInOrderBeforeTheClosingLines) {
    const tool_request &c = GetParam();
    frontend_temp_file model{fixtures::gguf_temp_path("frontend-demo")};
    const child_result made = run_child({QMRE_MAKE_DEMO_MODEL_PATH, model.path});
    ASSERT_EQ(made.exit_code, 0) << made.output;

    // what the library returns for the request
    frontend_lib &lib = shared_frontend_lib();
    ASSERT_NE(lib.handle, nullptr);
    const char *prompt = "Once upon a time";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool loaded = lib.load_model(tool_load_inputs(model.path.c_str()));
    reference = lib.generate(tool_generation_inputs(prompt, c.n_predict));
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(reference.status, 1);
    const std::string expected = reference.text;
    const int tokens = lib.get_last_token_count();
    ASSERT_GT(tokens, 0);

    std::vector<std::string> args = {QMRE_RUN_PATH, "--lib", QMRE_LIBRARY_PATH, "-m", model.path};
    if (c.n_predict != 32) args.insert(args.end(), {"-n", std::to_string(c.n_predict)});
    const child_result run = run_child(args);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const std::string &out = run.output;

    // The prompt, then the whole text as one run, then the library's closing line, then the
    // tool's summary: nothing of the library's lands inside the text.
    const size_t start = out.find(prompt);
    ASSERT_NE(start, std::string::npos) << out;
    const std::string tail = out.substr(start);
    static const std::regex shape(
        "Once upon a time([\\s\\S]*)\\nContextLimit: \\d+/512, Processing:[0-9.]+s \\([0-9.]+ms/T\\), "
        "Generation:[0-9.]+s \\([0-9.]+ms/T\\), Total:[0-9.]+s \\([0-9.]+T/s\\)\\n\\n\\[status 1, stop reason: "
        "[a-z ]+, (\\d+) tokens, [^\\]]*\\]\\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(tail, m, shape)) << tail;
    EXPECT_EQ(m[1].str(), expected);
    EXPECT_EQ(std::stoi(m[2].str()), tokens);
}

INSTANTIATE_TEST_SUITE_P(Requests, RunTool,
                         ::testing::Values(tool_request{"DemoRequest", 32}, tool_request{"LongRequest", 400}),
                         [](const ::testing::TestParamInfo<tool_request> &i) { return std::string(i.param.name); });

} // namespace
