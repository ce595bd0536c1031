// Context reuse: the common-run search, prefix reuse, the smart context and context
// shifting, on token lists built by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gguf_fixtures.h"
#include "runtime/graph/llama_context.h"
#include "service/generation.h"
#include "service/service_state.h"
#include "service_test_support.h"

namespace {

using tokens = std::vector<int32_t>;

tokens range(int32_t first, int32_t count) {
    tokens t;
    for (int32_t i = 0; i < count; ++i) t.push_back(first + i);
    return t;
}
tokens cat(std::initializer_list<tokens> parts) {
    tokens out;
    for (const tokens &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The full-table form of the common-run search, with the same scan order.
tokens naive_lcs(const tokens &a, const tokens &b) {
    std::vector<std::vector<int>> L(a.size() + 1, std::vector<int>(b.size() + 1, 0));
    size_t best = 0, end = 0;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            L[i][j] = a[i - 1] == b[j - 1] ? L[i - 1][j - 1] + 1 : 0;
            if ((size_t)L[i][j] > best) best = L[i][j], end = i;
        }
    return tokens(a.begin() + (end - best), a.begin() + end);
}

TEST(CommonRun, TiesAndEdges) {
    EXPECT_EQ(qmre::LongestCommonSubseq({}, {1, 2}), tokens{});
    EXPECT_EQ(qmre::LongestCommonSubseq({1, 2}, {}), tokens{});
    EXPECT_EQ(qmre::LongestCommonSubseq({1, 2, 3, 4}, {9, 2, 3, 9}), (tokens{2, 3}));
    // two runs of length 2: the one that ends first in a wins
    EXPECT_EQ(qmre::LongestCommonSubseq({5, 6, 0, 7, 8}, {7, 8, 5, 6}), (tokens{5, 6}));
    // a common subsequence with gaps is not a run
    EXPECT_EQ(qmre::LongestCommonSubseq({1, 9, 2, 9, 3}, {1, 2, 3}).size(), 1u);
}

TEST(CommonRun, AgreesWithTheFullTableOnRandomLists) {
    std::mt19937 rng(3);
    for (int round = 0; round < 200; ++round) {
        tokens a(rng() % 40), b(rng() % 40);
        for (auto &t : a) t = rng() % 3;
        for (auto &t : b) t = rng() % 3;
        EXPECT_EQ(qmre::LongestCommonSubseq(a, b), naive_lcs(a, b)) << round;
    }
}

TEST(CommonRun, LongListsNeedNoQuadraticMemory) {
    // 8k x 8k would be a 256 MiB table; two rows are enough.
    const tokens a = cat({range(0, 4000), range(100000, 3000), range(9000, 1000)});
    const tokens b = cat({range(50000, 2000), range(100000, 3000), range(70000, 3000)});
    EXPECT_EQ(qmre::LongestCommonSubseq(a, b), range(100000, 3000));
}

TEST(ArrayHelpers, StartWithAndFindIndexOf) {
    EXPECT_TRUE(qmre::ArrStartWith({1, 2, 3}, {}));
    EXPECT_TRUE(qmre::ArrStartWith({1, 2, 3}, {1, 2}));
    EXPECT_FALSE(qmre::ArrStartWith({1, 2}, {1, 2, 3}));
    EXPECT_FALSE(qmre::ArrStartWith({1, 2, 3}, {2}));
    EXPECT_EQ(qmre::ArrFindIndexOf({}, {}), -1);
    EXPECT_EQ(qmre::ArrFindIndexOf({1}, {}), 0);
    EXPECT_EQ(qmre::ArrFindIndexOf({1}, {1, 2}), -1);
    EXPECT_EQ(qmre::ArrFindIndexOf({4, 1, 2, 1, 2}, {1, 2}), 1);
    EXPECT_EQ(qmre::ArrFindIndexOf({4, 1, 3}, {1, 2}), -1);
}

struct reuse_case {
    tokens context, prompt, window;
    int32_t n_past = 0;
    tokens smart;
    void run(bool smart_on, bool full, int32_t nctx = 512) {
        qmre::ContextFastForward(context, prompt, n_past, window, nctx, smart, smart_on, full);
    }
};

TEST(FastForward, PrefixReuse) {
    // identical prompt: all but the last token
    reuse_case same{{1, 2, 3, 4}, {1, 2, 3, 4}, {0, 0, 0}};
    same.run(false, false);
    EXPECT_EQ(same.n_past, 3);
    EXPECT_EQ(same.prompt, (tokens{4}));
    EXPECT_EQ(same.window, (tokens{1, 2, 3}));

    // the previous context plus new text: the whole previous context
    reuse_case grown{{1, 2, 3, 4}, {1, 2, 3, 4, 5, 6}, {0, 0, 0, 0, 0}};
    grown.run(false, false);
    EXPECT_EQ(grown.n_past, 4);
    EXPECT_EQ(grown.prompt, (tokens{5, 6}));
    EXPECT_EQ(grown.window, (tokens{0, 1, 2, 3, 4}));

    // a difference stops the count
    reuse_case diff{{1, 2, 9, 4}, {1, 2, 3, 4, 5}, {0, 0}};
    diff.run(false, false);
    EXPECT_EQ(diff.n_past, 2);
    EXPECT_EQ(diff.prompt, (tokens{3, 4, 5}));

    // a one-token prompt equal to the context's first token is reused whole
    reuse_case one{{7, 8}, {7}, {0}};
    one.run(false, false);
    EXPECT_EQ(one.n_past, 1);
    EXPECT_TRUE(one.prompt.empty());
}

TEST(FastForward, FullPrefixIsAllOrNothing) {
    reuse_case equal{{1, 2, 3}, {1, 2, 3}, {0, 0}, 0, {5}};
    equal.run(true, true);
    EXPECT_EQ(equal.n_past, 3);
    EXPECT_TRUE(equal.prompt.empty());
    EXPECT_TRUE(equal.smart.empty());

    for (const tokens &prompt : {tokens{1, 2}, tokens{1, 9, 3, 4}}) {
        reuse_case c{{1, 2, 3}, prompt, {0, 0}, 0, {5}};
        c.run(true, true);
        EXPECT_EQ(c.n_past, 0);
        EXPECT_EQ(c.prompt, prompt);
        EXPECT_EQ(c.window, (tokens{0, 0}));
        EXPECT_TRUE(c.smart.empty());
    }
}

TEST(SmartContext, TriggersAndIsReused) {
    const int32_t nctx = 200; // thresholds 120, 160, 100 and 42 tokens
    reuse_case first{range(1000, 170), range(2000, 130), tokens(8, 0)};
    testing::internal::CaptureStdout();
    first.run(true, false, nctx);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(first.n_past, 0);
    EXPECT_EQ(first.prompt, range(2065, 65));
    EXPECT_EQ(first.smart, range(2065, 65));
    EXPECT_NE(out.find("\n[New Smart Context Triggered! Buffered Token Allowance: 65]"), std::string::npos);

    // The model now holds the buffered half and 5 generated tokens; the next prompt has
    // moved on: 50 new leading tokens, the buffered half, then 10 more.
    const tokens held = cat({range(2065, 65), range(3000, 5)});
    reuse_case next{held, cat({range(4000, 50), range(2065, 65), range(3000, 10)}), tokens(8, 0), 0, first.smart};
    testing::internal::CaptureStdout();
    next.run(true, false, nctx);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\n[Reusing Smart Context: 50 allowance remaining]"), std::string::npos);
    EXPECT_EQ(next.n_past, 70);
    EXPECT_EQ(next.prompt, range(3005, 5));
    EXPECT_EQ(next.smart, range(2065, 65));
    EXPECT_EQ(next.window.size(), 8u);
    EXPECT_EQ(next.window.back(), 3004);

    // Smart mode off for a request empties the buffer.
    reuse_case off{held, range(5000, 10), tokens(2, 0), 0, first.smart};
    off.run(false, false, nctx);
    EXPECT_TRUE(off.smart.empty());
}

struct shift_recorder {
    std::vector<std::pair<int32_t, int32_t>> calls;
    qmre::cache_shift_fn fn() {
        return [this](int32_t p0, int32_t p1) { calls.push_back({p0, p1}); };
    }
};

TEST(ContextShifting, ErasesTheBlockTheNewPromptNoLongerHolds) {
    const int32_t nctx = 1000;
    const tokens memory = range(1, 10), dropped = range(500, 100), story = range(2000, 400);
    tokens context = cat({memory, dropped, story});
    tokens prompt = cat({memory, story, range(7000, 50)});
    shift_recorder rec;
    testing::internal::CaptureStdout();
    qmre::PurgeMissingTokens(rec.fn(), context, prompt, 20, nctx);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0], std::make_pair(10, 110));
    EXPECT_EQ(context, cat({memory, story}));
    EXPECT_EQ(prompt, cat({memory, story, range(7000, 50)}));
    EXPECT_NE(out.find("\n[Context Shifting: Erased 100 tokens at position 11]"), std::string::npos);

    // the fast-forward then reuses memory and story
    int32_t n_past = 0;
    tokens window(4, 0), smart;
    qmre::ContextFastForward(context, prompt, n_past, window, nctx, smart, false, false);
    EXPECT_EQ(n_past, 410);
    EXPECT_EQ(prompt, range(7000, 50));
}

// End to end on a model: a story told again without its first part, after the memory.
// The shifted cache gives the text a fresh load gives for the same tokens, and the cache
// holds one cell per context token at the positions 0, 1, 2, ... (no gap where the block
// was cut out). The model has one layer: there a cached key or value depends on its token
// and position alone, so that cutting a block out is exact. (With more layers the kept
// tokens' deeper keys and values were computed with the cut block in view, and a shifted
// context only approximates a fresh one.)
TEST(ContextShifting, ShiftedRequestGivesTheTextOfAFreshLoad) {
    const std::string path = fixtures::gguf_temp_path("context-shift");
    fixtures::model_recipe desc;
    desc.n_ctx_train = 256;
    desc.n_layer = 1;
    desc.seed = 7;
    ASSERT_TRUE(fixtures::write_model(path, desc));
    load_model_inputs li = service_test::load_inputs(path, 256);
    li.use_context_shift = true;

    const char *letters = "abxyzHelowrd";
    auto story = [&](int first, int last) {
        std::string s;
        std::mt19937 words(11);
        for (int i = 0; i < last; ++i) {
            std::string w = {letters[words() % 12], letters[words() % 12]};
            if (i >= first) s += " " + w;
        }
        return s;
    };
    const std::string first = story(0, 76), second = story(14, 90); // 3 tokens a word
    static generation_outputs out;
    auto request = [&](const std::string &prompt) {
        generation_inputs gi = service_test::request(prompt.c_str(), 256, 12);
        gi.memory = "Hello world";
        gi.seed = 5; // drawn at temperature 1: every logit has its say in the text
        return gi;
    };

    ASSERT_TRUE(service_test::load_quietly(li));
    service_test::run(request(first), out);
    ASSERT_EQ(out.status, 1);
    const std::string printed = service_test::run(request(second), out);
    ASSERT_EQ(out.status, 1);
    ASSERT_NE(printed.find("[Context Shifting: Erased "), std::string::npos) << printed;
    const std::string shifted_text = out.text;
    const int32_t n_vocab = llama_n_vocab(llama_get_model(qmre::llama_ctx_gguf));
    const std::vector<float> shifted_logits(llama_get_logits(qmre::llama_ctx_gguf),
                                            llama_get_logits(qmre::llama_ctx_gguf) + n_vocab);

    std::vector<llama_pos> positions;
    for (const llama_kv_cell &cell : qmre::llama_ctx_gguf->kv_self.cells) {
        if (cell.pos >= 0 && cell.has_seq_id(0)) positions.push_back(cell.pos);
    }
    std::sort(positions.begin(), positions.end());
    ASSERT_FALSE(positions.empty());
    for (size_t i = 0; i < positions.size(); ++i) ASSERT_EQ(positions[i], (llama_pos)i) << "cell " << i;
    EXPECT_EQ(positions.size(), qmre::current_context_tokens->size());

    ASSERT_TRUE(service_test::load_quietly(li));
    const std::string fresh = service_test::run(request(second), out);
    ASSERT_EQ(fresh.find("[Context Shifting"), std::string::npos);
    EXPECT_EQ(std::string(out.text), shifted_text);
    EXPECT_FALSE(shifted_text.empty());
    // and the logits of the last evaluated token, up to the rounding of the re-rotated keys
    const float *fresh_logits = llama_get_logits(qmre::llama_ctx_gguf);
    double scale = 1.0, err = 0.0;
    for (int32_t i = 0; i < n_vocab; ++i) {
        scale = std::max(scale, (double)std::fabs(fresh_logits[i]));
        err = std::max(err, std::fabs((double)fresh_logits[i] - shifted_logits[(size_t)i]));
    }
    EXPECT_LT(err / scale, 5e-7); // 8e-8 measured
    std::remove(path.c_str());
}

TEST(ContextShifting, DoesNothingWhenTheRulesSaySo) {
    const int32_t nctx = 1000;
    const tokens memory = range(1, 10), dropped = range(500, 100);
    struct {
        const char *what;
        tokens context, prompt;
    } cases[] = {
        // below nctx / 20 + 200 tokens after the common prefix
        {"short", cat({memory, dropped, range(2000, 200)}), cat({memory, range(2000, 200), range(7000, 30)})},
        // the shared run is too short
        {"little shared", cat({memory, dropped, range(2000, 100)}), cat({memory, range(2000, 100), range(7000, 300)})},
        // the new prompt does not start with the shared run after the prefix
        {"not at start", cat({memory, dropped, range(2000, 400)}), cat({memory, range(8000, 5), range(2000, 400)})},
        // tiny lists
        {"tiny", range(1, 5), range(1, 4)},
    };
    for (auto &c : cases) {
        shift_recorder rec;
        const tokens before = c.context;
        testing::internal::CaptureStdout();
        qmre::PurgeMissingTokens(rec.fn(), c.context, c.prompt, 20, nctx);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(rec.calls.empty()) << c.what;
        EXPECT_EQ(c.context, before) << c.what;
    }
}

} // namespace

// The context's token list holds what the model has evaluated, nothing more: the token a
// request samples last is never evaluated, so it must not count as reused by the next
// request. A story continued with the generated text gives the logits of a fresh load.
TEST(FastForward, TheLastSampledTokenIsEvaluatedByTheNextRequest) {
    const std::string path = fixtures::gguf_temp_path("continued-story");
    fixtures::model_recipe desc;
    desc.n_ctx_train = 256;
    desc.seed = 3;
    ASSERT_TRUE(fixtures::write_model(path, desc));
    const load_model_inputs li = service_test::load_inputs(path, 256);
    static generation_outputs out;
    auto cells_of_sequence_0 = [] {
        std::vector<llama_pos> positions;
        for (const llama_kv_cell &cell : qmre::llama_ctx_gguf->kv_self.cells) {
            if (cell.pos >= 0 && cell.has_seq_id(0)) positions.push_back(cell.pos);
        }
        std::sort(positions.begin(), positions.end());
        return positions;
    };
    auto expect_list_matches_cache = [&](const char *when) {
        const std::vector<llama_pos> positions = cells_of_sequence_0();
        ASSERT_EQ(positions.size(), qmre::current_context_tokens->size()) << when;
        for (size_t i = 0; i < positions.size(); ++i) ASSERT_EQ(positions[i], (llama_pos)i) << when;
    };

    ASSERT_TRUE(service_test::load_quietly(li));
    const std::string first = "Hello world, the story begins";
    service_test::run(service_test::request(first.c_str(), 256, 6), out);
    ASSERT_EQ(out.status, 1);
    expect_list_matches_cache("after the first request");
    const tokens first_context = *qmre::current_context_tokens;

    const std::string second = first + out.text + " and goes on";
    service_test::run(service_test::request(second.c_str(), 256, 1), out);
    ASSERT_EQ(out.status, 1);
    expect_list_matches_cache("after the second request");
    // the second prompt holds the first context whole (so that reuse covers it)
    ASSERT_GE(qmre::current_context_tokens->size(), first_context.size());
    ASSERT_TRUE(std::equal(first_context.begin(), first_context.end(), qmre::current_context_tokens->begin()));
    const int32_t n_vocab = llama_n_vocab(llama_get_model(qmre::llama_ctx_gguf));
    const std::vector<float> continued(llama_get_logits(qmre::llama_ctx_gguf),
                                       llama_get_logits(qmre::llama_ctx_gguf) + n_vocab);

    ASSERT_TRUE(service_test::load_quietly(li));
    service_test::run(service_test::request(second.c_str(), 256, 1), out);
    ASSERT_EQ(out.status, 1);
    const float *fresh = llama_get_logits(qmre::llama_ctx_gguf);
    double scale = 1.0, err = 0.0;
    for (int32_t i = 0; i < n_vocab; ++i) {
        scale = std::max(scale, (double)std::fabs(fresh[i]));
        err = std::max(err, std::fabs((double)fresh[i] - continued[(size_t)i]));
    }
    EXPECT_LT(err / scale, 1e-5);
    std::remove(path.c_str());
}
