// Beam search: width 1 is greedy decoding, a width as large as the vocabulary finds the most
// probable continuation, and the callback sees the steps in order.
#include <algorithm>
#include <cmath>

#include "decode_support.h"

using namespace decode_test;

namespace {

// A model over a vocabulary of eight tokens.
fixtures::model_recipe eight_token_recipe() {
    fixtures::model_recipe s = tiny_recipe("llama", GGML_TYPE_F32);
    fixtures::vocab_recipe v;
    v.add("<unk>", 0.0f, fixtures::TOKEN_UNKNOWN);
    v.add("<s>", 0.0f, fixtures::TOKEN_CONTROL);
    v.add("</s>", 0.0f, fixtures::TOKEN_CONTROL);
    v.add("<0x0A>", 0.0f, fixtures::TOKEN_BYTE); // the newline token every SentencePiece vocabulary has
    // Four special tokens and these four letters make the eight that the tests rely on: width 8 is
    // the full width, and there are 64 pairs to score.
    for (const char *t : {"a", "b", "c", "d"}) v.add(t, -1.0f, fixtures::TOKEN_NORMAL);
    s.vocab = v;
    s.seed = 3;
    return s;
}

// Shared between a test and the callback through the void pointer: end_all is set before the
// search and read by record, which fills the rest.
struct search_log {
    struct call {
        std::vector<std::vector<llama_token>> beams;
        std::vector<float> probabilities;
        size_t n_common_prefix;
        bool is_final;
    };
    std::vector<call> calls;
    std::vector<llama_token> output; // the common prefixes, then the final beam
    bool end_all = false;
};

// Copies each report, because the log is read after the search has returned. The output grows by
// the common prefix of each report and by the whole first beam of the final one. That adds up
// without repeats because a later report starts after the tokens already taken: three predicted
// tokens give an output of three.
void record(void *data, llama_beams_state state) {
    search_log &log = *(search_log *)data;
    search_log::call c;
    for (size_t k = 0; k < state.n_beams; ++k) {
        const llama_beam_info &b = state.beam_infos[k];
        c.beams.emplace_back(b.tokens, b.tokens + b.n_tokens);
        c.probabilities.push_back(b.probability);
        // The write goes through state.beam_infos, the search's own array, so the search sees it
        // although state itself was passed by value.
        if (log.end_all) state.beam_infos[k].ended = true;
    }
    c.n_common_prefix = state.n_common_prefix;
    c.is_final = state.is_final;
    // A reference into c, so the output has to be extended before c is moved into the log. It also
    // needs at least one beam in each report.
    const std::vector<llama_token> &first = c.beams[0];
    const size_t take = state.is_final ? first.size() : state.n_common_prefix;
    log.output.insert(log.output.end(), first.begin(), first.begin() + (ptrdiff_t)take);
    log.calls.push_back(std::move(c));
}

struct beam_fixture {
    std::unique_ptr<model_holder> model;
    std::vector<llama_token> prompt = {1, 3, 4};

    explicit beam_fixture(const fixtures::model_recipe &s) : model(load_model(s)) {}

    // Returns a context that the caller must free; the tests hand it to a context_holder. The
    // prompt is already decoded, so the logits of its last token are ready to read. The tokens are
    // copied first because the batch takes a pointer to non-const tokens.
    llama_context *prompted(bool logits_all = false) {
        llama_context *ctx;
        {
            rt_test::log_capture quiet;
            ctx = llama_new_context_with_model(model->model, context_params(64, logits_all));
        }
        std::vector<llama_token> toks = prompt;
        EXPECT_EQ(llama_decode(ctx, llama_batch_get_one(toks.data(), (int32_t)toks.size(), 0, 0)), 0);
        return ctx;
    }

    // Each search gets a fresh context, so no cells of an earlier search remain. The prompt's
    // length, 3, is passed as the number of tokens already in the cache.
    search_log search(size_t n_beams, int n_predict, bool end_all = false) {
        context_holder c;
        c.ctx = prompted();
        search_log log;
        log.end_all = end_all;
        llama_beam_search(c.ctx, record, &log, n_beams, (int32_t)prompt.size(), n_predict);
        return log;
    }
};

std::vector<double> softmax(const float *logits, int n) {
    std::vector<double> p(n);
    // Subtracting the maximum makes the largest exponential 1, so none can overflow. Logits 1000
    // and 999 become 1 and 0.368, which divide to about 0.731 and 0.269.
    const double mx = *std::max_element(logits, logits + n);
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += p[i] = std::exp(logits[i] - mx);
    for (double &x : p) x /= sum;
    return p;
}

TEST(BeamSearch, WidthOneIsGreedyDecoding) {
    beam_fixture fx(tiny_recipe("llama", GGML_TYPE_F32));
    ASSERT_NE(fx.model->model, nullptr);
    const search_log log = fx.search(1, 6);

    context_holder c;
    c.ctx = fx.prompted();
    const int n_vocab = llama_n_vocab(fx.model->model);
    std::vector<llama_token> greedy;
    for (int i = 0; i < 6; ++i) {
        const float *l = llama_get_logits(c.ctx);
        llama_token t = (llama_token)(std::max_element(l, l + n_vocab) - l);
        greedy.push_back(t);
        // The chosen token goes in right after what is cached, at positions 3 to 8, and its logits
        // serve the next round.
        ASSERT_EQ(llama_decode(c.ctx, llama_batch_get_one(&t, 1, (llama_pos)(fx.prompt.size() + i), 0)), 0);
    }
    EXPECT_EQ(log.output, greedy);
    for (const auto &call : log.calls) EXPECT_EQ(call.beams.size(), 1u);
}

TEST(BeamSearch, FullWidthFindsTheMostProbablePair) {
    beam_fixture fx(eight_token_recipe());
    ASSERT_NE(fx.model->model, nullptr);
    const int n_vocab = llama_n_vocab(fx.model->model);
    ASSERT_EQ(n_vocab, 8);
    // With all eight first tokens kept, the second step compares all 64 pairs. A narrow beam could
    // miss the best one: a first token of 0.6 followed by 0.3 gives 0.18, while 0.4 followed by
    // 0.9 gives 0.36.
    const search_log log = fx.search((size_t)n_vocab, 2);

    // every pair, scored by the model
    context_holder c;
    c.ctx = fx.prompted();
    // softmax returns a copy, which the loop needs because each decode below replaces the
    // context's logits.
    const std::vector<double> p1 = softmax(llama_get_logits(c.ctx), n_vocab);
    double best = -1.0;
    std::vector<llama_token> best_pair;
    const llama_pos n = (llama_pos)fx.prompt.size();
    for (llama_token t1 = 0; t1 < n_vocab; ++t1) {
        // Drops everything from position 3 to the end, so each first token is decoded after the
        // prompt alone and not beside the previous candidate.
        llama_kv_cache_seq_rm(c.ctx, 0, n, -1);
        llama_token t = t1;
        ASSERT_EQ(llama_decode(c.ctx, llama_batch_get_one(&t, 1, n, 0)), 0);
        const std::vector<double> p2 = softmax(llama_get_logits(c.ctx), n_vocab);
        for (llama_token t2 = 0; t2 < n_vocab; ++t2) {
            if (p1[t1] * p2[t2] > best) {
                best = p1[t1] * p2[t2];
                best_pair = {t1, t2};
            }
        }
    }
    EXPECT_EQ(log.output, best_pair);
}

TEST(BeamSearch, TheCallbackSeesEachStep) {
    beam_fixture fx(eight_token_recipe());
    ASSERT_NE(fx.model->model, nullptr);
    const search_log log = fx.search(3, 3);
    ASSERT_EQ(log.calls.size(), 4u) << "one report per step, then the final one";
    EXPECT_EQ(log.calls[0].beams, std::vector<std::vector<llama_token>>({{}}));
    EXPECT_EQ(log.calls[0].probabilities[0], 1.0f);
    for (size_t i = 0; i < log.calls.size(); ++i) {
        const auto &call = log.calls[i];
        EXPECT_EQ(call.is_final, i == 3);
        // Report 0 comes before any selection and has the single empty beam; report 3 is the final
        // one with a single beam. Only the two between them hold the full width.
        if (i == 1 || i == 2) {
            EXPECT_EQ(call.beams.size(), 3u);
            double sum = 0.0;
            for (float p : call.probabilities) sum += p;
            EXPECT_NEAR(sum, 1.0, 1e-5) << "renormalised after every step";
        }
        // the reported prefix is what every beam shares
        size_t common = call.beams[0].size();
        // Shortens the prefix beam by beam: {4, 5} and {4, 6} share one token. With a single beam
        // it stays the whole beam, which is what the final report has to give.
        for (const auto &b : call.beams) {
            size_t k = 0;
            while (k < std::min(common, b.size()) && b[k] == call.beams[0][k]) ++k;
            common = k;
        }
        EXPECT_EQ(call.n_common_prefix, common) << "call " << i;
    }
    EXPECT_EQ(log.calls[3].beams.size(), 1u);
    EXPECT_EQ(log.output.size(), 3u);
}

TEST(BeamSearch, NothingToPredictEndedBeamsAndMisuse) {
    beam_fixture fx(eight_token_recipe());
    ASSERT_NE(fx.model->model, nullptr);
    {
        const search_log log = fx.search(2, 0);
        ASSERT_EQ(log.calls.size(), 1u);
        EXPECT_TRUE(log.calls[0].is_final);
        EXPECT_EQ(log.calls[0].beams, std::vector<std::vector<llama_token>>({{}}));
        EXPECT_EQ(log.calls[0].n_common_prefix, 0u);
        EXPECT_EQ(log.calls[0].probabilities[0], 1.0f);
    }
    {
        // every beam ended at the first report: one step's selection, then the final call
        const search_log log = fx.search(2, 5, true);
        // The only beam of the first report is the empty one. Once it is marked as ended nothing
        // is extended, so the final beam is empty although five tokens were allowed.
        ASSERT_EQ(log.calls.size(), 2u);
        EXPECT_TRUE(log.calls[1].is_final);
        EXPECT_TRUE(log.calls[1].beams[0].empty());
    }
    // The widths just outside the valid range of 1 to 8. The search logs the reason and returns
    // without calling the callback.
    for (size_t width : {(size_t)0, (size_t)9}) {
        context_holder c;
        c.ctx = fx.prompted();
        search_log log;
        rt_test::log_capture cap;
        llama_beam_search(c.ctx, record, &log, width, 3, 2);
        EXPECT_TRUE(log.calls.empty()) << width;
        EXPECT_TRUE(cap.has("is not between 1 and the vocabulary size 8")) << cap.text();
    }
    context_holder all;
    // A context that keeps the logits of all tokens is refused in the same way, even with a valid
    // width.
    all.ctx = fx.prompted(true);
    search_log log;
    rt_test::log_capture cap;
    llama_beam_search(all.ctx, record, &log, 2, 3, 2);
    EXPECT_TRUE(log.calls.empty());
    EXPECT_TRUE(cap.has("keeps the logits of every token")) << cap.text();
}

} // namespace
