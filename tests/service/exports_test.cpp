// The exported interface: the load wrapper's announcements and retry chains, the
// environment settings, and the readers with nothing loaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>

#include "ggml_era_writer.h"
#include "qmre.h"
#include "service/gpttype.h"
#include "service/service_state.h"

namespace {

// Drives the exported load and reader functions without a real model. The loading tests write
// files holding little more than a magic number; a hook stands in for the actual load attempt
// where the order of formats matters, and an unknown magic ends the load where only the copied
// settings or environment variables do. Settings, hook, stop reason and token list belong to the
// whole process, so what one test leaves behind is seen by the next: hooks have to be cleared, and
// the reader tests rely on running in the order written.
load_model_inputs make_load_inputs(const char *path) {
    load_model_inputs li{};
    li.threads = 2;
    li.blas_threads = 2;
    li.context_size = 512;
    li.batch_size = 8;
    li.executable_path = "";
    li.model_filename = path;
    li.lora_filename = "";
    li.lora_base = "";
    for (auto &b : li.banned_texts) b = "";
    return li;
}

// Value initialisation zeroes the fields not set here; the text fields get empty strings, so that
// none of them stays null.
generation_inputs make_request(const char *prompt) {
    generation_inputs gi{};
    gi.prompt = prompt;
    gi.memory = "";
    gi.context_size = 512;
    gi.n_predict = 8;
    for (auto &s : gi.stop_sequences) s = "";
    gi.grammar = "";
    return gi;
}

// Writes the magic and then the words as little-endian 32-bit values: enough to be recognised, not
// to be loaded. It uses EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that returns
// a value. The caller removes the file.
std::string header_file(const char *name, uint32_t magic, std::vector<uint32_t> words) {
    const std::string path = fixtures::temp_path(name);
    fixtures::le_writer w;
    w.u32(magic).words(words);
    EXPECT_TRUE(w.save(path));
    return path;
}

// Collects the version numbers from the banners that start with the given verb, in printed order.
// The pattern spans the whole banner, so a change in its wording or line breaks yields an empty
// list; the optional minus sign admits the forced version -1.
std::vector<int> formats_in(const std::string &out, const std::string &verb) {
    std::vector<int> found;
    std::regex re("\n---\n" + verb + " as [A-Z0-9-]+ model: \\(ver (-?[0-9]+)\\)\nAttempting to Load...\n---\n");
    for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it) {
        found.push_back(std::stoi((*it)[1]));
    }
    return found;
}

struct chain_case {
    const char *what;
    uint32_t magic;
    std::vector<uint32_t> words;
    // 0 leaves the choice to the file's header; any other value overrides it.
    int forced;
    std::vector<int> attempts; // every format tried, in order
    const char *family;
};

TEST(LoadWrapper, RetryChainsWhileEveryAttemptAnswersRetry) {
    // The three GPT-J rows differ only in their last word: 1 starts at 100, 2 at 102 and 2001 at
    // 104. The 102 chain tries 102 a second time before 101. In the last row the forced 100 beats
    // a magic that would give 5, and still gets the whole GPT-J chain.
    const chain_case cases[] = {
        {"gptj 100", fixtures::magic_ggml, {50400, 2048, 4096, 16, 28, 64, 1}, 0, {100, 103, 102, 101}, "GPT-J"},
        {"gptj 102", fixtures::magic_ggml, {50400, 2048, 4096, 16, 28, 64, 2}, 0, {102, 102, 101}, "GPT-J"},
        {"gptj 104", fixtures::magic_ggml, {50400, 2048, 4096, 16, 28, 64, 2001}, 0, {104, 102, 101}, "GPT-J"},
        {"gpt2 203", fixtures::magic_ggml, {50257, 1024, 768, 12, 12, 2001}, 0, {203, 202, 201}, "GPT-2"},
        {"neox 401", fixtures::magic_ggml, {50432, 2048, 512, 8, 6, 16, 2, 1}, 0, {401, 402, 400}, "GPT-NEO-X"},
        {"neox 405", fixtures::magic_ggml, {50432, 2048, 512, 8, 6, 16, 1, 2001}, 0, {405, 404, 400}, "GPT-NEO-X"},
        {"mpt", fixtures::magic_ggml, {4096}, 0, {500}, "MPT"},
        {"rwkv", fixtures::magic_ggmf, {101}, 0, {301}, "RWKV"},
        {"llama ggjt", fixtures::magic_ggjt, {3}, 0, {5}, "LLAMA"},
        {"forced -1", fixtures::magic_ggjt, {3}, -1, {-1}, "LLAMA"},
        {"forced 100", fixtures::magic_ggjt, {3}, 100, {100, 103, 102, 101}, "GPT-J"},
    };
    std::vector<int> seen;
    // The hook refers to the local list, so it must be cleared before this test returns.
    qmre::testing::set_load_attempt_hook([&](FileFormat f) {
        seen.push_back(f);
        return (int)LOAD_RETRY;
    });
    for (const chain_case &c : cases) {
        const std::string path = header_file("chain.bin", c.magic, c.words);
        load_model_inputs li = make_load_inputs(path.c_str());
        li.forced_file_format = c.forced;
        seen.clear();
        testing::internal::CaptureStdout();
        // A chain that runs out of formats counts as a failed load.
        EXPECT_FALSE(load_model(li)) << c.what;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(seen, c.attempts) << c.what;
        EXPECT_EQ(formats_in(out, "Identified"), std::vector<int>{c.attempts[0]}) << c.what;
        // Only the first attempt is announced as identified. With a single attempt this range is
        // empty, and no retry banner may appear.
        EXPECT_EQ(formats_in(out, "Retrying"), std::vector<int>(c.attempts.begin() + 1, c.attempts.end())) << c.what;
        EXPECT_NE(out.find(std::string("Identified as ") + c.family + " model"), std::string::npos) << c.what;
        if (c.forced) {
            EXPECT_NE(out.find("\nWARNING: FILE FORMAT FORCED TO VER " + std::to_string(c.forced) +
                               "\nIf incorrect, loading may fail or crash.\n"),
                      std::string::npos);
        }
        std::remove(path.c_str());
    }
    qmre::testing::set_load_attempt_hook(nullptr);
}

TEST(LoadWrapper, AnAnswerOtherThanRetryEndsTheChain) {
    const std::string path = header_file("ok.bin", fixtures::magic_ggml, {50400, 2048, 4096, 16, 28, 64, 1});
    std::vector<int> seen;
    qmre::testing::set_load_attempt_hook([&](FileFormat f) {
        seen.push_back(f);
        // FF_GPTJ_V2 is 102, third in the chain 100, 103, 102, 101; success there means 101 is
        // never tried.
        return f == FF_GPTJ_V2 ? (int)LOAD_OK : (int)LOAD_RETRY;
    });
    testing::internal::CaptureStdout();
    EXPECT_TRUE(load_model(make_load_inputs(path.c_str())));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(seen, (std::vector<int>{100, 103, 102}));
    // The format of the last attempt stays readable after the load, here the one that succeeded.
    EXPECT_EQ(qmre::load_attempt_format, FF_GPTJ_V2);

    seen.clear();
    qmre::testing::set_load_attempt_hook([&](FileFormat f) {
        seen.push_back(f);
        // A definite failure also ends the chain, so 100 is the only attempt.
        return (int)LOAD_FAILED;
    });
    testing::internal::CaptureStdout();
    EXPECT_FALSE(load_model(make_load_inputs(path.c_str())));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(seen, (std::vector<int>{100}));
    qmre::testing::set_load_attempt_hook(nullptr);
    std::remove(path.c_str());
}

TEST(LoadWrapper, UnknownAndUnreadableFilesFailWithTheDispatcherMessage) {
    const std::string path = header_file("unknown.bin", 0xdeadbeef, {1, 2});
    // No hook is set, so the real dispatcher answers. A file that cannot be opened takes the same
    // path as one with an unknown magic: version 0, announced under the LLAMA name, then refused.
    for (const std::string &p : {path, std::string("/nonexistent/model.bin")}) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(load_model(make_load_inputs(p.c_str())));
        const std::string out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_NE(out.find("\n---\nIdentified as LLAMA model: (ver 0)\nAttempting to Load...\n---\n"), std::string::npos);
        EXPECT_NE(out.find("\nUnknown Model, cannot load.\n"), std::string::npos);
    }
    std::remove(path.c_str());
}

TEST(LoadWrapper, SettingsAndPathsAreCopied) {
    // The unknown magic makes the load fail, which is why its result is ignored below: the
    // settings have to be taken over all the same.
    const std::string path = header_file("settings.bin", 0xdeadbeef, {});
    load_model_inputs li = make_load_inputs(path.c_str());
    std::string lora = "adapter.bin", exe = "/opt/front/";
    li.lora_filename = lora.c_str();
    li.executable_path = exe.c_str();
    li.threads = 7;
    li.blas_batch_size = 0;
    // Empty entries are skipped wherever they stand and the others keep their order, leaving "foo"
    // and "bar".
    const char *banned[] = {"", "foo", "", "bar"};
    for (int i = 0; i < 4; ++i) li.banned_texts[i] = banned[i];
    testing::internal::CaptureStdout();
    load_model(li);
    testing::internal::GetCapturedStdout();
    lora[0] = 'X'; // the library keeps its own copies
    exe[0] = 'X';
    EXPECT_EQ(*lora_filename, "adapter.bin");
    EXPECT_EQ(*executable_path, "/opt/front/");
    EXPECT_EQ(qmre::n_threads, std::min(7, qmre::machine_threads())); // never above what the machine runs
    // A BLAS batch size of 0 ends up as 8, the batch_size that make_load_inputs sets.
    EXPECT_EQ(qmre::n_blas_batch, 8);
    EXPECT_EQ(*qmre::banned_token_texts, (std::vector<std::string>{"foo", "bar"}));
    std::remove(path.c_str());
}

TEST(LoadWrapper, OpenclEnvironmentFromTheSelection) {
    const std::string path = header_file("env.bin", 0xdeadbeef, {});
    struct {
        int32_t selection;
        const char *configured, *platform, *device;
    } cases[] = {{0, "0", "0", "0"}, {123, "1", "2", "3"}, {1234, "1", "3", "4"}, {-5, "0", "0", "-5"}, {-25, "0", "-2", "-5"}};
    for (const auto &c : cases) {
        load_model_inputs li = make_load_inputs(path.c_str());
        li.opencl_selection = c.selection;
        testing::internal::CaptureStdout();
        load_model(li);
        testing::internal::GetCapturedStdout();
        EXPECT_STREQ(getenv("GGML_OPENCL_CONFIGURED"), c.configured) << c.selection;
        EXPECT_STREQ(getenv("GGML_OPENCL_PLATFORM"), c.platform) << c.selection;
        EXPECT_STREQ(getenv("GGML_OPENCL_DEVICE"), c.device) << c.selection;
    }
    std::remove(path.c_str());
}

// Needs a process in which nothing has been generated or streamed yet. Index 0 of an empty list
// and a negative index both answer null.
TEST(Readers, BeforeAnyRequest) {
    EXPECT_EQ(get_last_stop_reason(), STOP_REASON_NONE);
    EXPECT_EQ(get_stream_count(), 0);
    EXPECT_EQ(new_token(0), nullptr);
    EXPECT_EQ(new_token(-1), nullptr);
    EXPECT_STREQ(get_pending_output(), "");
    EXPECT_EQ(get_total_gens(), 0);
    EXPECT_EQ(token_count("hello world"), 0);
}

TEST(Readers, GenerateWithNothingLoadedFinishesEmpty) {
    static generation_outputs out;
    out = generate(make_request("hello"));
    EXPECT_EQ(out.status, 0);
    EXPECT_STREQ(out.text, "");
    // A request that cannot run still has to end as finished, or a caller polling for the end
    // would wait forever. Its stop reason is LIMIT, no longer NONE.
    EXPECT_TRUE(has_finished());
    EXPECT_EQ(get_last_stop_reason(), STOP_REASON_LIMIT);
    EXPECT_TRUE(abort_generate());
}

// new_token hands out a pointer into the stored text, so the list must not move its elements as it
// grows. A container that reallocates would leave the first pointer dangling during the thousand
// additions.
TEST(Readers, StreamedTokensStayInPlaceWhileTheListGrows) {
    {
        // The inner scope releases the lock before the readers run on this same thread.
        std::lock_guard<std::mutex> lock(qmre::output_mutex);
        generated_tokens->push_back("first");
    }
    const char *first = new_token(0);
    ASSERT_NE(first, nullptr);
    for (int i = 0; i < 1000; ++i) {
        std::lock_guard<std::mutex> lock(qmre::output_mutex);
        generated_tokens->push_back("t" + std::to_string(i));
    }
    EXPECT_STREQ(first, "first");
    EXPECT_EQ(get_stream_count(), 1001);
    // "first" holds index 0, so "t999" is at 1 + 999 = 1000 and 1001 is one past the end.
    EXPECT_STREQ(new_token(1000), "t999");
    EXPECT_EQ(new_token(1001), nullptr);
}

TEST(Timer, CountsWholeMilliseconds) {
    qmre::timer_start();
    // Less than a millisecond has passed, which is cut down to exactly zero.
    EXPECT_EQ(qmre::timer_check(), 0.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double t = qmre::timer_check();
    EXPECT_GE(t, 0.005);
    // Adding 0.5 and truncating rounds to the nearest whole number, which must be the value
    // itself: 5.0 becomes 5.5 and then 5, while 5.3 would become 5 and fail.
    EXPECT_DOUBLE_EQ(t * 1000.0, double(int64_t(t * 1000.0 + 0.5)));
}

} // namespace
