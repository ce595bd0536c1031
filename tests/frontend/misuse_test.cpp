// A front-end that makes mistakes: calls that overlap from two threads, settings beyond what
// the machine or the model has, paths that name no file, requests that cannot produce text.
// Every case runs in a process of its own (a fresh run of this test binary) that is killed
// after a time limit, so that a crash or a hang fails that case alone.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "frontend_lib.h"
#include "gguf_fixtures.h"
#include "gpt_v2_fixtures.h"
#include "gpt_v3_fixtures.h"
#include "legacy_v1_fixtures.h"
#include "llama_v2_fixtures.h"
#include "llama_v3_fixtures.h"
#include "rwkv_fixtures.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer by a macro, Clang through `__has_feature`. That test is nested
// because a preprocessor without `__has_feature` could not parse its call in the same condition.
// The constant decides whether the repetition window case may limit the address space.
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// Runs `body` in a fresh process, killed by an alarm after `seconds`; the failures it
// records come back on its standard error.
void in_own_process(unsigned seconds, const std::function<void()> &body) {
    // In this style the child is a new run of the binary that executes the current test from its
    // start up to this call. Code in a test before `in_own_process` therefore runs in the parent
    // and again in each child, and has to stay cheap and repeatable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The verdict is the exit code alone. A crash, or the alarm's signal, ends the child without a
    // normal exit, so `ExitedWithCode(0)` rejects both. A failed ASSERT in `body` leaves only
    // `body`, so the collected failures, those of other threads included, are still printed below.
    EXPECT_EXIT(
        {
            ::testing::TestPartResultArray failures;
            {
                ::testing::ScopedFakeTestPartResultReporter reporter(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
                alarm(seconds);
                // the library's progress lines would only clutter the log; captures still work
                if (!freopen("/dev/null", "w", stdout)) ADD_FAILURE() << "no /dev/null";
                body();
            }
            for (int i = 0; i < failures.size(); ++i) {
                const ::testing::TestPartResult &r = failures.GetTestPartResult(i);
                // A failure can carry no source file, and passing a null pointer to %s is
                // undefined, hence the "?".
                fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
            }
            std::exit(failures.size() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The library's state is shared by everything in one process. Since each case has a process of its
// own, nothing loaded or aborted in one case reaches the next.
frontend_lib &lib() { return shared_frontend_lib(); }

using temp_file = frontend_temp_file;

// The tiny GGUF model of the front-end tests, written once per process.
const std::string &gguf_model() {
    // An empty path marks the file as not yet written, so the first call creates it and later
    // calls only return its name.
    static temp_file f;
    if (f.path.empty()) {
        f.path = fixtures::gguf_temp_path("misuse");
        fixtures::model_recipe desc;
        // The cases load this model with contexts of 512 and 2048, both within the length it
        // declares here.
        desc.n_ctx_train = 4096;
        desc.seed = 7;
        EXPECT_TRUE(fixtures::write_model(f.path, desc));
    }
    return f.path;
}

// The oldest GPT-J (loaded as format 101) and GPT-2 (format 200) files; their tokens are
// single characters, and the end-of-sequence token 0 is the space.
const std::string &legacy_model(bool gpt2) {
    // One slot for each architecture, GPT-J at 0 and GPT-2 at 1, each filled when first asked for,
    // so a process writes only the fixture it uses.
    static temp_file files[2];
    temp_file &f = files[gpt2 ? 1 : 0];
    if (f.path.empty()) {
        f.path = fixtures::temp_path(gpt2 ? "misuse-gpt2.bin" : "misuse-gptj.bin");
        const std::vector<uint8_t> bytes =
            gpt2 ? fixtures::legacy_gpt2_file(fixtures::make_legacy_gpt2(fixtures::legacy_gpt2_options()))
                 : fixtures::legacy_gptj_file(fixtures::make_legacy_gptj(fixtures::legacy_gptj_options()));
        EXPECT_TRUE(fixtures::write_file(f.path, bytes));
    }
    return f.path;
}

// Selects both the fixture file and the format `load_inputs` forces for it.
enum class model_kind { gguf, gptj_v1, gpt2_v1 };

// Builds settings a test can alter before loading. The path belongs to a static object, so its
// characters stay valid for as long as the process may use the returned struct.
load_model_inputs load_inputs(model_kind kind, int32_t context = 512, int32_t threads = 2) {
    const std::string &path = kind == model_kind::gguf ? gguf_model() : legacy_model(kind == model_kind::gpt2_v1);
    load_model_inputs li = frontend_load_inputs(path.c_str());
    li.context_size = context;
    li.threads = threads;
    li.blas_threads = threads;
    li.debug_mode = -1;
    if (kind == model_kind::gptj_v1) li.forced_file_format = 101;
    if (kind == model_kind::gpt2_v1) li.forced_file_format = 200;
    return li;
}

// `load` and `run` fill this by position, standard output first, so the order of the members
// matters.
struct captured {
    std::string out, err;
};

// GoogleTest allows one capture of a stream at a time, so `load` and `run` must not overlap each
// other or be called inside another capture. The background request of `running_request` calls the
// library directly and so can overlap with either.
bool load(const load_model_inputs &li, captured *c = nullptr) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = lib().load_model(li);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    if (c) *c = {out, err};
    return ok;
}

// `run` overwrites this on every call, so status checks refer to the latest run and have to come
// before the next one. The text `run` returns is a copy and stays valid.
generation_outputs result; // 32 KiB: kept off the stack

generation_inputs greedy(const char *prompt, int n) { return frontend_greedy_request(prompt, n); }

// Runs a request with its output captured; returns the text.
std::string run(const generation_inputs &gi, captured *c = nullptr) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    result = lib().generate(gi);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    if (c) *c = {out, err};
    return result.text;
}

// Advances by one character after a hit, so overlapping occurrences count too: "aa" is found twice
// in "aaa".
size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// ---------------------------------------------------------------------------------------
// One request at a time.

// A long greedy request on another thread; the case's call lands while it streams.
struct running_request {
    std::thread thread;
    // Kept apart from the global `result`, which the second call overwrites while this request is
    // still running. The thread writes it, so it may be read only after the join.
    generation_outputs out;
    std::atomic<bool> done{false};

    // On success the thread is still running and the caller has to reach `finish`, since
    // destroying a joinable thread terminates the process. On failure a test failure is recorded
    // and no thread is left.
    bool start() {
        // A context of 2048 leaves 548 places for the prompt beside the 1500 tokens requested
        // below, so the request is not cut short for lack of room.
        if (!load(load_inputs(model_kind::gguf, 2048, 1))) {
            ADD_FAILURE() << "the model did not load";
            return false;
        }
        thread = std::thread([this] {
            generation_inputs gi = greedy("Hello", 1500);
            gi.context_size = 2048;
            gi.stream_tokens = true;
            out = lib().generate(gi);
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Two streamed tokens show that generation is under way. Watching `done` ends the wait
        // early if the request fails at once, and the 30 seconds lie well within the 120 the
        // process is given.
        while (lib().get_stream_count() < 2 && !done && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        // If the request had already ended, the second call would overlap with nothing and the
        // case could pass without testing anything, so that counts as a failure.
        if (done || lib().get_stream_count() < 2) {
            ADD_FAILURE() << "the request was not streaming when the second call came";
            thread.join();
            return false;
        }
        return true;
    }

    // Aborts after `delay` from another thread, so that a call that waits gets its turn.
    std::thread abort_after(std::chrono::milliseconds delay) {
        // The delay gives the second call time to arrive and start waiting. An immediate abort
        // could end the request first, and the wait would go untested. The caller has to join the
        // returned thread.
        return std::thread([delay] {
            std::this_thread::sleep_for(delay);
            lib().abort_generate();
        });
    }

    // The request ran undisturbed: its text is exactly what it streamed.
    void finish() {
        // Ends the request if it is still running. In the waiting cases it has ended already, so
        // this abort arrives with nothing to stop, and the request that follows must not be
        // affected by it.
        lib().abort_generate();
        thread.join();
        EXPECT_EQ(out.status, 1);
        // Read after the join, when the count no longer grows. The comparison also requires that
        // the second call, be it a refused request, a load or a token count, left the streamed
        // tokens of this request in place.
        const int count = lib().get_stream_count();
        std::string joined;
        for (int i = 0; i < count; ++i) joined += lib().new_token(i);
        EXPECT_EQ(joined, std::string(out.text));
        EXPECT_EQ(lib().get_last_token_count(), count);
    }
};

TEST(Misuse, OverlappingCallsAreRefusedOrWait) {
    struct overlap_case {
        const char *name;
        std::function<void(running_request &)> second_call;
    };
    const overlap_case cases[] = {
        {"generate is refused at once",
         [](running_request &) {
             // The running request may print into the same capture, so the message is searched for
             // instead of comparing the whole output.
             captured c;
             const std::string text = run(greedy("Hello world", 4), &c);
             EXPECT_EQ(result.status, 0);
             EXPECT_EQ(text, "");
             EXPECT_NE(c.err.find("generate: another request is running"), std::string::npos) << c.err;
             EXPECT_FALSE(lib().has_finished()); // the running request's flag is left alone
         }},
        {"load_model waits for the request",
         [](running_request &r) {
             // Started before the load because the load returns only when the request ends;
             // without the abort it would wait for the remainder of the 1500 tokens.
             std::thread aborter = r.abort_after(std::chrono::milliseconds(100));
             EXPECT_TRUE(load(load_inputs(model_kind::gguf, 2048, 1)));
             EXPECT_TRUE(lib().has_finished()); // the load began after the request had ended
             aborter.join();
         }},
        {"token_count waits for the request",
         [](running_request &r) {
             std::thread aborter = r.abort_after(std::chrono::milliseconds(100));
             // Three tokens for this text agrees with the context line checked further down, where
             // the same prompt and 8 generated tokens make 11.
             EXPECT_EQ(lib().token_count("Hello world"), 3);
             EXPECT_TRUE(lib().has_finished());
             aborter.join();
         }},
    };
    for (const overlap_case &c : cases) {
        SCOPED_TRACE(c.name);
        in_own_process(120, [&] {
            running_request r;
            if (!r.start()) return;
            // The second calls use EXPECT and not ASSERT, so a failed check does not skip joining
            // their aborter thread, and `finish` still runs afterwards to join the request's own.
            c.second_call(r);
            r.finish();
            // the service serves the next request normally
            run(greedy("Hello world", 4));
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(lib().get_last_token_count(), 4);
        });
    }
}

// ---------------------------------------------------------------------------------------
// Settings bounded by what exists.

// Before the cap, the version-1 runners started thousands of spinning workers and never
// finished, and the GGUF context refused the count at every evaluation.
TEST(Misuse, ThreadCountsAreCappedAtTheHardwareThreads) {
    const int hw = (int)std::thread::hardware_concurrency();
    // `hardware_concurrency` may return 0 when the count is unknown, and then there would be no
    // number to look for in the message.
    ASSERT_GT(hw, 0);
    const model_kind kinds[] = {model_kind::gguf, model_kind::gptj_v1, model_kind::gpt2_v1};
    const char *names[] = {"gguf", "gptj v1", "gpt2 v1"};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(names[k]);
        // generous: spinning workers crawl on a machine that other work keeps busy
        in_own_process(120, [&] {
            captured c;
            load_model_inputs li = load_inputs(kinds[k], 512, 10000);
            li.blas_threads = 10000;
            ASSERT_TRUE(load(li, &c));
            // Both thread settings are above the limit, yet a single notice is expected. The full
            // stop in the next check closes the number: with 8 hardware threads, "lowered to 80"
            // would not pass for "lowered to 8.".
            EXPECT_EQ(count_of(c.out, "hardware threads"), 1u) << c.out;
            EXPECT_NE(c.out.find("lowered to " + std::to_string(hw) + "."), std::string::npos) << c.out;
            run(greedy("HELLO", 1));
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(lib().get_last_token_count(), 1);
        });
    }
}

// A thread count of 0 or below runs on one thread in every runner. Before, only the GGUF
// context did: the older runners loaded "successfully" and then failed every request.
TEST(Misuse, ThreadCountsBelowOneRunOnOneThread) {
    // One row per runner. `write` creates the model file and returns whether that worked; it fills
    // `vocab_dir` only for models whose vocabulary lies outside the file, which here are the RWKV
    // ones.
    struct family_case {
        const char *name;
        int32_t forced;      // 0: detection decides
        const char *prompt;  // single-character tokens of the fixture's vocabulary
        std::function<bool(const std::string &path, std::string &vocab_dir)> write;
    };
    // Returns a writer for the given architecture. The inner lambda outlives this call, so it has
    // to hold `arch` by value.
    const auto gpt_v2 = [](fixtures::gpt_v2_arch arch) {
        return [arch](const std::string &path, std::string &) {
            return fixtures::write_file(path, fixtures::gpt_v2_file(fixtures::make_gpt_v2(fixtures::v2_options(arch, 0))));
        };
    };
    const auto gpt_v3 = [](fixtures::gpt_v3_arch arch) {
        return [arch](const std::string &path, std::string &) {
            fixtures::gpt_v3_options o;
            o.arch = arch;
            return fixtures::write_file(path, fixtures::gpt_v3_file(fixtures::make_gpt_v3(o)));
        };
    };
    const auto rwkv = [](uint32_t version) {
        return [version](const std::string &path, std::string &vocab_dir) {
            fixtures::rwkv_options o;
            o.version = version;
            // The version is part of the directory name, so the two RWKV rows do not share a
            // vocabulary.
            vocab_dir = fixtures::rwkv_temp_dir("threads-rwkv-vocab-" + std::to_string(version));
            std::vector<std::string> tokens;
            // Writes a text for each id from 0 to `n_vocab` - 1, so that whatever token the model
            // picks has an entry.
            for (int i = 0; i < (int)o.n_vocab; ++i) tokens.push_back(fixtures::rwkv_token_text(i));
            return fixtures::write_rwkv_file(path, fixtures::make_rwkv(o)) && fixtures::write_rwkv_vocab(vocab_dir, tokens);
        };
    };
    using fixtures::gpt_v2_arch;
    using fixtures::gpt_v3_arch;
    const family_case cases[] = {
        {"gguf", 0, "Hello world",
         [](const std::string &path, std::string &) {
             fixtures::model_recipe desc;
             desc.seed = 7;
             return fixtures::write_model(path, desc);
         }},
        {"llama ggjt v2", 0, " Hello world",
         [](const std::string &path, std::string &) {
             return fixtures::make_llama_v2_file(fixtures::llama_v2_format_recipe(4, 0)).save(path);
         }},
        {"llama ggjt v3", 0, " Hello world",
         [](const std::string &path, std::string &) {
             return fixtures::make_llama_v3_file(fixtures::llama_v3_recipe()).save(path);
         }},
        {"gptj v1", 101, "HELLO",
         [](const std::string &path, std::string &) {
             return fixtures::write_file(path,
                                         fixtures::legacy_gptj_file(fixtures::make_legacy_gptj(fixtures::legacy_gptj_options())));
         }},
        {"gpt2 v1", 200, "HELLO",
         [](const std::string &path, std::string &) {
             return fixtures::write_file(path,
                                         fixtures::legacy_gpt2_file(fixtures::make_legacy_gpt2(fixtures::legacy_gpt2_options())));
         }},
        {"gptj v2", 102, "HELLO", gpt_v2(gpt_v2_arch::gptj)},
        {"gpt2 v2", 201, "HELLO", gpt_v2(gpt_v2_arch::gpt2)},
        {"neox v2", 401, "HELLO", gpt_v2(gpt_v2_arch::neox)},
        {"gptj v3", 104, "HELLO", gpt_v3(gpt_v3_arch::gptj)},
        {"gpt2 v3", 203, "HELLO", gpt_v3(gpt_v3_arch::gpt2)},
        {"neox v3", 0, "HELLO", gpt_v3(gpt_v3_arch::neox)},
        {"mpt", 500, "HELLO", gpt_v3(gpt_v3_arch::mpt)},
        {"rwkv v2", 0, "HELLO", rwkv(100)},
        {"rwkv v3", 0, "HELLO", rwkv(101)},
    };
    for (const family_case &c : cases) {
        // Zero and a negative count are separate cases: a check for zero alone would let -3
        // through.
        for (int32_t threads : {0, -3}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            in_own_process(120, [&] {
                temp_file model;
                model.path = fixtures::temp_path(std::string("misuse-threads-") + c.name + ".bin");
                std::string vocab_dir;
                ASSERT_TRUE(c.write(model.path, vocab_dir));
                // The settings are given pointers into `model.path` and, for RWKV, `vocab_dir`, so
                // both strings are declared in this scope and left unchanged until the load is
                // done.
                load_model_inputs li = frontend_load_inputs(model.path.c_str());
                li.threads = threads;
                li.blas_threads = threads;
                li.debug_mode = -1;
                li.forced_file_format = c.forced;
                if (!vocab_dir.empty()) li.executable_path = vocab_dir.c_str();
                captured lc;
                ASSERT_TRUE(load(li, &lc)) << lc.out << lc.err;
                // A load can report success although its test evaluation failed, so the return
                // value alone does not show that the thread count was accepted.
                EXPECT_EQ(lc.out.find("EVAL returned nonzero"), std::string::npos) << lc.out;
                captured rc;
                // Two tokens, because the first comes from evaluating the prompt and the second
                // needs a further evaluation of the token just chosen. Both kinds have to work
                // with the corrected thread count.
                const std::string text = run(greedy(c.prompt, 2), &rc);
                EXPECT_EQ(result.status, 1) << rc.out << rc.err;
                EXPECT_EQ(lib().get_last_token_count(), 2) << rc.out << rc.err;
                EXPECT_FALSE(text.empty());
            });
        }
    }
}

// Peak resident memory of this process in bytes.
int64_t peak_rss() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Linux reports `ru_maxrss` in KiB. It is a high-water mark that never falls, so a difference
    // of two readings shows only growth beyond the earlier peak.
    return (int64_t)u.ru_maxrss * 1024;
}

TEST(Misuse, RepetitionWindowBeyondTheHistoryActsAsTheWholeHistory) {
    in_own_process(120, [] {
        ASSERT_TRUE(load(load_inputs(model_kind::gguf)));
        generation_inputs gi = greedy("Hello world", 16);
        // A penalty of 1 would leave the scores unchanged whatever the window. At 1.5 the choice
        // of tokens can depend on which earlier ones the window covers, which gives the comparison
        // of texts its meaning.
        gi.repeat_penalty = 1.5f;
        // The prompt and 16 new tokens make far fewer than 512, so this window already covers the
        // whole history and its text is the right reference for any larger window.
        gi.repeat_last_n = 512; // the whole context
        const std::string expected = run(gi);
        ASSERT_EQ(result.status, 1);

        // AddressSanitizer reserves a huge range of addresses for its own use, so a limit on the
        // address space would break it. A sanitized build relies on the resident memory check
        // alone.
        if (!sanitized) {
            // a window sized by the setting would need 8 GiB: keep it from taking the machine
            rlimit cap{};
            getrlimit(RLIMIT_AS, &cap);
            // The first field of statm is the process's total virtual size in pages, the same
            // quantity RLIMIT_AS restricts.
            FILE *f = fopen("/proc/self/statm", "r");
            long pages = 0;
            ASSERT_TRUE(f && fscanf(f, "%ld", &pages) == 1);
            fclose(f);
            // Allows 2 GiB beyond the present size: 300000 pages of 4096 bytes, about 1.1 GiB,
            // give a limit of about 3.1 GiB. An 8 GiB request then fails at once. Only the soft
            // limit changes.
            cap.rlim_cur = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (rlim_t(2) << 30);
            setrlimit(RLIMIT_AS, &cap);
        }
        // Taken after the first run, so the model and the buffers of an ordinary request are
        // already part of the peak.
        const int64_t before = peak_rss();
        gi.repeat_last_n = INT_MAX;
        EXPECT_EQ(run(gi), expected);
        EXPECT_EQ(result.status, 1);
        // Complements the limit above: that one stops a huge reservation even if it is never
        // touched, this one notices memory that was really used.
        EXPECT_LT(peak_rss() - before, int64_t(1) << 30);
    });
}

TEST(Misuse, NonFiniteRopeSettingsFallBackToTheDefaults) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct rope_case {
        const char *name;
        float scale, base;
    };
    // Each row spoils one setting and gives the other an ordinary finite value. The kinds differ
    // in what they slip past: a test for "greater than zero" rejects NaN and -inf but accepts
    // +inf.
    const rope_case cases[] = {
        {"scale +inf", inf, 10000.0f},
        {"scale NaN", nan, 10000.0f},
        {"base +inf", 1.0f, inf},
        {"base -inf", 1.0f, -inf},
        {"base NaN", 1.0f, nan},
    };
    for (const rope_case &c : cases) {
        SCOPED_TRACE(c.name);
        in_own_process(60, [&] {
            ASSERT_TRUE(load(load_inputs(model_kind::gguf)));
            const std::string expected = run(greedy("Hello world", 8));
            ASSERT_EQ(result.status, 1);
            // Two empty texts would compare equal, so the reference has to contain something
            // before it is used.
            ASSERT_FALSE(expected.empty());

            load_model_inputs li = load_inputs(model_kind::gguf);
            li.rope_freq_scale = c.scale;
            li.rope_freq_base = c.base;
            // Loads a second time in the same process, replacing the model that produced the
            // reference. Only the two rope settings differ between the loads.
            ASSERT_TRUE(load(li));
            EXPECT_EQ(run(greedy("Hello world", 8)), expected);
            EXPECT_EQ(result.status, 1);
        });
    }
}

// ---------------------------------------------------------------------------------------
// Paths that name no regular file.

TEST(Misuse, PathsThatAreNoRegularFilesAreRefused) {
    const std::string dir = fixtures::temp_path("misuse-dir");
    const std::string fifo = fixtures::temp_path("misuse-fifo");
    const std::string adapter = fixtures::temp_path("misuse-adapter.bin"); // regular, never applied
    // An empty `model` keeps the good GGUF fixture, so that the adapter or its base is the one bad
    // path of the row.
    struct path_case {
        const char *name;
        std::string model, lora, lora_base;
        int32_t forced;
        std::string refused; // the path the message names
    };
    // Opening a fifo for reading blocks until a writer comes, and /dev/zero never ends, so a
    // loader that opened or read them first could hang until the alarm. The rows with a forced
    // format show that the check does not depend on detection.
    const path_case cases[] = {
        {"model fifo", fifo, "", "", 0, fifo},
        {"model fifo, format forced", fifo, "", "", 6, fifo},
        {"model directory", dir, "", "", 0, dir},
        {"model character device", "/dev/zero", "", "", 6, "/dev/zero"},
        {"lora adapter fifo", "", fifo, "", 0, fifo},
        {"lora base fifo", "", adapter, fifo, 0, fifo},
        {"lora base directory", "", adapter, dir, 0, dir},
    };
    for (const path_case &c : cases) {
        SCOPED_TRACE(c.name);
        in_own_process(30, [&] {
            // mkdir and mkfifo fail if the name is taken, so each case removes what it made before
            // the next one may use the same names.
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            ASSERT_TRUE(fixtures::write_file(adapter, {1, 2, 3, 4}));
            load_model_inputs li = load_inputs(model_kind::gguf);
            if (!c.model.empty()) li.model_filename = c.model.c_str();
            li.lora_filename = c.lora.c_str();
            li.lora_base = c.lora_base.c_str();
            li.forced_file_format = c.forced;
            captured out;
            EXPECT_FALSE(load(li, &out));
            // The quoted path tells which of the three was refused. An adapter row that failed
            // because of its model would not pass.
            EXPECT_NE(out.err.find("'" + c.refused + "' is not a regular file"), std::string::npos) << out.err;
            std::remove(adapter.c_str());
            unlink(fifo.c_str());
            rmdir(dir.c_str());
        });
    }
}

// ---------------------------------------------------------------------------------------
// Requests that cannot produce text answer so.

TEST(Misuse, ContextSizeBelowOneTakesTheLoadedContext) {
    // Zero, an ordinary negative and the lowest value an int can hold, where careless arithmetic
    // such as a negation would overflow.
    for (const int32_t context : {0, -1, INT_MIN}) {
        SCOPED_TRACE(context);
        in_own_process(60, [&] {
            ASSERT_TRUE(load(load_inputs(model_kind::gguf, 512)));
            const std::string expected = run(greedy("Hello world", 8));
            ASSERT_EQ(result.status, 1);
            generation_inputs gi = greedy("Hello world", 8);
            gi.context_size = context;
            captured c;
            EXPECT_EQ(run(gi, &c), expected);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(lib().get_last_token_count(), 8);
            // The 11 are 3 prompt tokens and the 8 generated ones; 512 is the context given at
            // load, which shows what the request's own value was replaced by.
            EXPECT_NE(c.out.find("ContextLimit: 11/512"), std::string::npos) << c.out;
        });
    }
}

// A grammar that leaves only the end ends the request there with the end-of-sequence stop
// reason, also when the request does not allow that token: no empty or end-of-text texts
// are counted or emitted.
TEST(Misuse, GrammarThatAllowsOnlyTheEndEndsTheRequest) {
    // `text` serves twice: as the expected output and, by its length, as the expected number of
    // tokens.
    struct grammar_case {
        const char *name;
        model_kind kind;
        const char *prompt, *grammar, *text;
    };
    const grammar_case cases[] = {
        {"gguf, after a text", model_kind::gguf, "Hello", R"(root ::= "a")", "a"},
        {"gguf, from the start", model_kind::gguf, "Hello", R"(root ::= "")", ""},
        {"word vocabulary, after a text", model_kind::gptj_v1, "HELLO", R"(root ::= "YES")", "YES"},
    };
    for (const grammar_case &c : cases) {
        SCOPED_TRACE(c.name);
        in_own_process(60, [&] {
            ASSERT_TRUE(load(load_inputs(c.kind)));
            // Twelve tokens is more than the longest expected text, 3, so the request cannot end
            // by reaching its length and the stop reason has to come from the grammar.
            generation_inputs gi = greedy(c.prompt, 12);
            gi.grammar = c.grammar;
            gi.stream_tokens = true;
            EXPECT_EQ(run(gi), c.text);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(lib().get_last_stop_reason(), STOP_REASON_EOS);
            // Each character is one token here, so "YES" counts 3. A count of 4 would mean that
            // the end token had been included, in the total or, on the next line, in the stream.
            EXPECT_EQ(lib().get_last_token_count(), (int)strlen(c.text));
            EXPECT_EQ(lib().get_stream_count(), (int)strlen(c.text));
        });
    }
}

} // namespace
