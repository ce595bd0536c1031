// GGUF models generate end to end through the exported interface, reached as a front-end
// reaches it, on tiny models that the fixtures write.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "frontend_lib.h"
#include "gguf_fixtures.h"
#include "reference_forward.h"

namespace {

const std::string SP = "\xe2\x96\x81"; // the SentencePiece space marker

// The piece text of a token of a fixture vocabulary.
std::string piece_of(const fixtures::vocab_recipe &v, int32_t id) {
    const std::string &t = v.tokens[(size_t)id];
    switch (v.types[(size_t)id]) {
    case fixtures::TOKEN_NORMAL: {
        std::string out;
        for (size_t i = 0; i < t.size();) {
            if (t.compare(i, SP.size(), SP) == 0) {
                out += ' ';
                i += SP.size();
            } else {
                out += t[i++];
            }
        }
        return out;
    }
    case fixtures::TOKEN_UNKNOWN: return "\xe2\x96\x85";
    case fixtures::TOKEN_BYTE: return std::string(1, (char)std::stoi(t.substr(3, 2), nullptr, 16));
    default: return "";
    }
}

struct frontend : ::testing::Test {
    static frontend_lib &lib() { return shared_frontend_lib(); }

    static const std::string &tiny_model_path() {
        static struct temp_model {
            std::string path;
            ~temp_model() {
                if (!path.empty()) std::remove(path.c_str());
            }
        } model;
        std::string &path = model.path;
        if (path.empty()) {
            path = fixtures::gguf_temp_path("frontend-tiny-llama");
            fixtures::model_recipe desc;
            desc.n_ctx_train = 4096;
            desc.seed = 7;
            EXPECT_TRUE(fixtures::write_model(path, desc));
        }
        return path;
    }

    static load_model_inputs load_inputs(int32_t context = 512, int32_t threads = 2) {
        load_model_inputs li = frontend_load_inputs(tiny_model_path().c_str());
        li.context_size = context;
        li.threads = threads;
        li.blas_threads = threads;
        li.batch_size = 8;
        li.blas_batch_size = 64;
        li.debug_mode = -1;
        return li;
    }

    static bool load(const load_model_inputs &li) {
        testing::internal::CaptureStdout();
        const bool ok = lib().load_model(li);
        testing::internal::GetCapturedStdout();
        return ok;
    }

    static generation_inputs greedy(const char *prompt, int n) { return frontend_greedy_request(prompt, n); }

    // Runs a request with standard output captured; returns the output.
    static std::string run(const generation_inputs &gi, generation_outputs &out) {
        testing::internal::CaptureStdout();
        out = lib().generate(gi);
        return testing::internal::GetCapturedStdout();
    }

    void SetUp() override { ASSERT_NE(lib().handle, nullptr); }
};

generation_outputs result; // 32 KiB: kept off the stack

// The ids that greedy decoding picks from the reference forward pass, the end-of-sequence
// token never allowed.
std::vector<int32_t> reference_greedy(const std::string &path, std::vector<int32_t> tokens, int n) {
    reference::model m;
    std::string error;
    EXPECT_TRUE(reference::load(path, m, &error)) << error;
    std::vector<int32_t> out;
    for (int step = 0; step < n; ++step) {
        const auto rows = reference::forward(m, tokens);
        const std::vector<float> &last = rows.back();
        int32_t best = -1;
        for (int32_t i = 0; i < (int32_t)last.size(); ++i) {
            if (i == 2) continue; // end of sequence
            if (best < 0 || last[(size_t)i] > last[(size_t)best]) best = i;
        }
        out.push_back(best);
        tokens.push_back(best);
    }
    return out;
}

TEST_F(frontend, GreedyGenerationFollowsTheReferenceForward) {
    ASSERT_TRUE(load(load_inputs()));
    const fixtures::vocab_recipe v = fixtures::tiny_spm_vocab();
    const std::vector<int32_t> prompt = {1, v.find(SP + "Hello"), v.find(SP + "world")};
    EXPECT_EQ(lib().token_count("Hello world"), 3);

    const int n = 10;
    const std::vector<int32_t> ids = reference_greedy(tiny_model_path(), prompt, n);
    std::string expected;
    for (int32_t id : ids) expected += piece_of(v, id);

    generation_inputs gi = greedy("Hello world", n);
    gi.stream_tokens = true;
    run(gi, result);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(std::string(result.text), expected);
    ASSERT_EQ(lib().get_stream_count(), n);
    for (int i = 0; i < n; ++i) EXPECT_EQ(std::string(lib().new_token(i)), piece_of(v, ids[(size_t)i])) << i;
    EXPECT_EQ(lib().get_last_stop_reason(), STOP_REASON_LIMIT);
    EXPECT_EQ(lib().get_last_token_count(), n);

    // the same request again (now reusing the context) gives the same text
    run(gi, result);
    EXPECT_EQ(std::string(result.text), expected);
}

TEST_F(frontend, SeededSamplingIsReproducible) {
    ASSERT_TRUE(load(load_inputs()));
    auto sampled = [&](int32_t seed) {
        generation_inputs gi = frontend_request("Hello world", 24);
        gi.temperature = 1.5f;
        gi.top_k = 0;
        gi.top_p = 1.0f;
        gi.seed = seed;
        run(gi, result);
        EXPECT_EQ(result.status, 1);
        return std::string(result.text);
    };
    const std::string a = sampled(42);
    EXPECT_EQ(sampled(42), a);
    EXPECT_NE(sampled(43), a);
}

TEST_F(frontend, StopReasons) {
    ASSERT_TRUE(load(load_inputs()));
    // the budget
    generation_inputs gi = greedy("Hello world", 6);
    gi.stream_tokens = true;
    run(gi, result);
    const std::string full(result.text);
    EXPECT_EQ(lib().get_last_stop_reason(), STOP_REASON_LIMIT);
    EXPECT_EQ(lib().get_last_token_count(), 6);

    // a stop string made of the texts of the second and third tokens ends the request
    // at the third token at the latest
    const std::string stop = std::string(lib().new_token(1)) + lib().new_token(2);
    ASSERT_FALSE(stop.empty());
    gi = greedy("Hello world", 6);
    gi.stop_sequences[0] = "";
    gi.stop_sequences[3] = stop.c_str();
    run(gi, result);
    const std::string cut(result.text);
    EXPECT_EQ(lib().get_last_stop_reason(), STOP_REASON_STOP_SEQUENCE);
    EXPECT_NE(cut.find(stop), std::string::npos);
    EXPECT_EQ(full.compare(0, cut.size(), cut), 0);
    EXPECT_LE(lib().get_last_token_count(), 3);

    // an allowed end of sequence: a grammar that is complete after one "a" leaves the
    // end-of-sequence token as the only candidate
    gi = greedy("Hello world", 6);
    gi.unban_eos = true;
    gi.grammar = "root ::= \"a\"";
    run(gi, result);
    EXPECT_EQ(lib().get_last_stop_reason(), STOP_REASON_EOS);
    EXPECT_EQ(std::string(result.text), "a");
    EXPECT_EQ(lib().get_last_token_count(), 2);
}

TEST_F(frontend, AbortDuringThePromptEndsCleanly) {
    load_model_inputs li = load_inputs(2048, 1);
    li.batch_size = 1;
    ASSERT_TRUE(load(li));
    std::string prompt;
    for (int i = 0; i < 300; ++i) prompt += "Hello world ";
    std::atomic<bool> done{false};
    std::thread aborter([&] {
        while (!done) lib().abort_generate();
    });
    generation_inputs gi = greedy(prompt.c_str(), 50);
    gi.context_size = 2048;
    run(gi, result);
    done = true;
    aborter.join();
    EXPECT_EQ(result.status, 1);
    EXPECT_STREQ(result.text, "");
    EXPECT_EQ(lib().get_last_token_count(), 0);
    EXPECT_EQ(lib().get_last_stop_reason(), STOP_REASON_LIMIT);
    EXPECT_TRUE(lib().has_finished());
}

TEST_F(frontend, AbortDuringGenerationEndsCleanly) {
    ASSERT_TRUE(load(load_inputs(2048, 1)));
    std::atomic<bool> done{false};
    std::thread aborter([&] {
        while (!done && lib().get_stream_count() < 3) std::this_thread::yield();
        lib().abort_generate();
    });
    generation_inputs gi = greedy("Hello", 1500);
    gi.context_size = 2048;
    gi.stream_tokens = true;
    run(gi, result);
    done = true;
    aborter.join();
    EXPECT_EQ(result.status, 1);
    const int count = lib().get_stream_count();
    EXPECT_GE(count, 3);
    EXPECT_LT(count, 1500);
    EXPECT_EQ(lib().get_last_token_count(), count);
    std::string joined;
    for (int i = 0; i < count; ++i) joined += lib().new_token(i);
    EXPECT_EQ(joined, std::string(result.text));
    EXPECT_EQ(lib().get_last_stop_reason(), STOP_REASON_LIMIT);
}

// Pollers in a tight loop on another thread see consistent values. The threaded tests
// use one compute thread, so that they can also run under ThreadSanitizer (ggml's own
// workers are invisible to it).
TEST_F(frontend, PollersSeeConsistentValues) {
    ASSERT_TRUE(load(load_inputs(512, 1)));
    run(frontend_request("Hello", 0), result); // empties the lists of an earlier request
    std::atomic<bool> stop{false};
    std::atomic<int> violations{0};
    std::atomic<long> polls{0}, polls_running{0};
    std::thread poller([&] {
        int last_count = 0;
        size_t last_len = 0;
        while (!stop) {
            const int count = lib().get_stream_count();
            const std::string pending = lib().get_pending_output();
            // The texts are C strings: a token whose text is a NUL byte reads as "", and
            // the pending text ends there. Compare up to the first empty token text.
            std::string joined;
            bool cut = false;
            for (int i = 0; i < count; ++i) {
                const char *t = lib().new_token(i);
                if (!t) {
                    ++violations;
                    break;
                }
                if (*t == '\0') cut = true;
                if (!cut) joined += t;
            }
            if (count < last_count || pending.size() < last_len) ++violations;
            if (pending.compare(0, joined.size(), joined) != 0) ++violations;
            if (lib().new_token(count + 1000) != nullptr) ++violations;
            if (!lib().has_finished()) ++polls_running;
            lib().get_last_stop_reason();
            lib().get_total_gens();
            lib().get_last_eval_time();
            lib().get_last_process_time();
            lib().get_last_token_count();
            last_count = count;
            last_len = pending.size();
            ++polls;
        }
    });
    while (polls == 0) std::this_thread::yield();
    const int before = lib().get_total_gens();
    generation_inputs gi = frontend_request("Hello world", 200);
    gi.temperature = 0.8f;
    gi.seed = 3;
    gi.stream_tokens = true;
    run(gi, result);
    stop = true;
    poller.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_GT(polls_running.load(), 0);
    EXPECT_EQ(lib().get_total_gens(), before + 1);
    EXPECT_EQ(lib().get_stream_count(), 200);
    EXPECT_STREQ(lib().get_pending_output(), result.text);
}

TEST_F(frontend, AnExtendedPromptReusesTheEvaluatedPrefix) {
    load_model_inputs li = load_inputs();
    li.debug_mode = 0;
    ASSERT_TRUE(load(li));
    std::string prompt;
    for (int i = 0; i < 20; ++i) prompt += "Hello world ";
    prompt += "Hello";
    const std::string first = run(greedy(prompt.c_str(), 4), result);
    EXPECT_NE(first.find("Processing Prompt (0 / 42 tokens)"), std::string::npos);

    const std::string extended = prompt + " world";
    const std::string second = run(greedy(extended.c_str(), 4), result);
    EXPECT_NE(second.find("Processing Prompt (0 / 1 tokens)"), std::string::npos) << second;
    const std::string reused_text(result.text);

    // the same request on a fresh context gives the same text
    ASSERT_TRUE(load(li));
    run(greedy(extended.c_str(), 4), result);
    EXPECT_EQ(std::string(result.text), reused_text);
}

// A story that outgrows the context: each request sends the story with more text at its
// end; trimming drops its start and context shifting keeps the cache in use.
TEST_F(frontend, ContextShiftingKeepsLongStoriesWorking) {
    load_model_inputs li = load_inputs(256);
    li.use_context_shift = true;
    li.debug_mode = 0;
    ASSERT_TRUE(load(li));
    std::mt19937 rng(9);
    const char *letters = "abxyzHelowrd";
    std::vector<std::string> words;
    for (int i = 0; i < 400; ++i) {
        std::string w;
        for (int k = 0; k < 2; ++k) w += letters[rng() % 12];
        words.push_back(w);
    }
    auto story = [&](int n_words) {
        std::string s;
        for (int i = 0; i < n_words; ++i) s += (i ? " " : "") + words[(size_t)i];
        return s;
    };
    int shifted = 0;
    for (int n_words = 70; n_words <= 130; n_words += 12) {
        const std::string s = story(n_words);
        generation_inputs gi = greedy(s.c_str(), 8);
        gi.context_size = 256;
        const std::string out = run(gi, result);
        ASSERT_EQ(result.status, 1) << n_words;
        EXPECT_EQ(lib().get_last_token_count(), 8);
        if (out.find("[Context Shifting: Erased ") != std::string::npos) {
            ++shifted;
            // only the new end of the story is evaluated
            const size_t at = out.rfind("Processing Prompt (0 / ");
            ASSERT_NE(at, std::string::npos);
            EXPECT_LT(std::stoi(out.substr(at + 23)), 120) << out;
        }
    }
    EXPECT_GE(shifted, 1);
}

TEST_F(frontend, MemoryAndPromptAreTrimmedToTheContext) {
    load_model_inputs li = load_inputs(64);
    li.debug_mode = 1; // also runs the verbose dumps
    ASSERT_TRUE(load(li));
    std::string prompt;
    for (int i = 0; i < 60; ++i) prompt += "Hello world ";
    generation_inputs gi = greedy(prompt.c_str(), 8);
    gi.context_size = 64;
    gi.memory = "world Hello world";
    const std::string out = run(gi, result);
    EXPECT_EQ(result.status, 1);
    // memory first (with the beginning-of-sequence token), then the end of the prompt
    EXPECT_NE(out.find("Processing Prompt (0 / 56 tokens)"), std::string::npos) << out;
    EXPECT_NE(out.find("[Debug: Dump Input Tokens, format: 6]"), std::string::npos);
    EXPECT_NE(out.find("' (1)', ' world (") , std::string::npos);
    EXPECT_NE(out.find("ContextLimit: 64/64"), std::string::npos);
}

TEST_F(frontend, BannedTextsAreNeverSampled) {
    ASSERT_TRUE(load(load_inputs()));
    generation_inputs gi = greedy("Hello world", 8);
    gi.stream_tokens = true;
    run(gi, result);
    ASSERT_GT(lib().get_stream_count(), 0);
    std::string banned;
    for (int i = 0; i < lib().get_stream_count() && banned.empty(); ++i) banned = lib().new_token(i);
    ASSERT_FALSE(banned.empty());

    load_model_inputs li = load_inputs();
    li.banned_texts[5] = banned.c_str();
    ASSERT_TRUE(load(li));
    run(gi, result);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(lib().get_stream_count(), 8);
    for (int i = 0; i < lib().get_stream_count(); ++i) {
        EXPECT_EQ(std::string(lib().new_token(i)).find(banned), std::string::npos) << i;
    }
}

// Requests whose numbers do not fit what was loaded stay inside the cache and the batch.
TEST_F(frontend, RequestsBeyondTheLoadedLimitsStayInside) {
    load_model_inputs li = load_inputs(128);
    li.blas_batch_size = 2; // below the four tokens of the load's test evaluation
    li.batch_size = 64;     // above the context's batch
    ASSERT_TRUE(load(li));
    std::string prompt;
    for (int i = 0; i < 150; ++i) prompt += "Hello world ";
    struct {
        const char *what;
        int32_t context_size, n_predict;
    } cases[] = {{"context above the loaded one", 4096, 40},
                 {"budget above the context", 128, 500},
                 {"negative budget", 128, -5}};
    for (const auto &c : cases) {
        generation_inputs gi = greedy(prompt.c_str(), c.n_predict);
        gi.context_size = c.context_size;
        run(gi, result);
        EXPECT_EQ(result.status, 1) << c.what;
        EXPECT_GE(lib().get_last_token_count(), 0) << c.what;
        EXPECT_LE(lib().get_last_token_count(), std::max(c.n_predict, 0)) << c.what;
    }
    EXPECT_EQ(lib().get_last_token_count(), 0);
    EXPECT_STREQ(result.text, "");
}

TEST_F(frontend, TextIsCutToTheOutputField) {
    // A vocabulary of long pieces makes a long text quickly.
    fixtures::model_recipe desc;
    desc.seed = 5;
    desc.n_ctx_train = 1024;
    desc.vocab = fixtures::vocab_recipe();
    desc.vocab.add("<unk>", 0.0f, fixtures::TOKEN_UNKNOWN);
    desc.vocab.add("<s>", 0.0f, fixtures::TOKEN_CONTROL);
    desc.vocab.add("</s>", 0.0f, fixtures::TOKEN_CONTROL);
    desc.vocab.add("<0x0A>", 0.0f, fixtures::TOKEN_BYTE);
    for (int i = 0; i < 40; ++i) desc.vocab.add(SP + std::string(150, char('a' + i % 26)) + std::to_string(i), -1.0f, fixtures::TOKEN_NORMAL);
    const std::string path = fixtures::gguf_temp_path("frontend-long-pieces");
    ASSERT_TRUE(fixtures::write_model(path, desc));
    load_model_inputs li = frontend_load_inputs(path.c_str());
    li.context_size = 1024;
    li.debug_mode = -1;
    ASSERT_TRUE(load(li));
    generation_inputs gi = frontend_request("", 400);
    gi.context_size = 1024;
    gi.temperature = 1.0f;
    gi.seed = 2;
    run(gi, result);
    ASSERT_EQ(result.status, 1);
    const std::string pending = lib().get_pending_output();
    ASSERT_GT(pending.size(), 32767u);
    EXPECT_EQ(strlen(result.text), 32767u);
    EXPECT_EQ(memcmp(result.text, pending.data(), 32767), 0);
    std::remove(path.c_str());
}

} // namespace
