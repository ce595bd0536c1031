// Beam search over a context: the n_beams most probable continuations, with the prefix
// all beams share decoded once, reported to the caller's callback at every step.
#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

#include "runtime/llama.h"
#include "runtime/graph/llama_context.h"
#include "runtime/llama_log.h"

namespace {

// One candidate continuation. Its tokens start at position n_past, because whatever all beams
// share is decoded and cut off at each step.
struct llama_beam {
    std::vector<llama_token> tokens; // not yet decoded into the cache
    float probability;               // renormalised after every step so that the beams sum to 1
    bool ended;                      // set only by the callback
};

// A beam ranks below another when its probability is smaller, or equal and it has not
// ended while the other has.
bool ranks_below(const llama_beam &a, const llama_beam &b) {
    // On equal probability the ended beam wins, which lets the loop stop instead of extending an
    // equally good rival.
    return a.probability < b.probability || (a.probability == b.probability && !a.ended && b.ended);
}

// Orders a heap so that its first entry has the smallest probability.
bool more_probable(const llama_beam &a, const llama_beam &b) { return a.probability > b.probability; }

struct llama_token_logit {
    llama_token id;
    float logit;
};

// The state of one search. beams holds the current step and next_beams collects its successors;
// the two swap roles after every step. n_past moves only when a shared prefix is decoded for good.
struct llama_beam_search_data {
    llama_context *ctx;
    size_t n_beams;
    int32_t n_past;
    int32_t n_predict;
    std::vector<llama_beam> beams;
    std::vector<llama_beam> next_beams;
    size_t n_common_prefix = 0;
    std::vector<llama_beam_info> beam_infos;

    llama_beam_search_data(llama_context *ctx, size_t n_beams, int32_t n_past, int32_t n_predict)
        : ctx(ctx), n_beams(n_beams), n_past(n_past), n_predict(n_predict), beam_infos(n_beams) {
        beams.reserve(n_beams);
        next_beams.reserve(n_beams);
    }

    // Decodes tokens at n_past in place of whatever an earlier beam left from there on.
    void decode(const llama_token *tokens, size_t n) {
        // The end -1 leaves the range open. n_past stays put, so the next beam's decode overwrites
        // this one's tokens.
        llama_kv_cache_seq_rm(ctx, 0, n_past, -1);
        // the result is not examined: on a failure the search scores the logits it has
        llama_decode(ctx, llama_batch_get_one(const_cast<llama_token *>(tokens), (int32_t)n, n_past, 0));
    }

    // Replaces the least probable of the full heap of next beams.
    void replace_smallest(llama_beam beam) {
        // pop_heap moves the least probable beam to the back, where it is overwritten; push_heap
        // then restores the order. Both need a valid heap on entry.
        std::pop_heap(next_beams.begin(), next_beams.end(), more_probable);
        next_beams.back() = std::move(beam);
        std::push_heap(next_beams.begin(), next_beams.end(), more_probable);
    }

    llama_beam extended(const llama_beam &beam, const llama_token_logit &cand, float p) const {
        llama_beam next = beam;
        next.tokens.push_back(cand.id);
        next.probability = p;
        return next;
    }

    void fill_next_beams_by_top_probabilities(llama_beam &beam) {
        // An ended beam is not extended but competes unchanged with the extensions of the others.
        // The heap is built only once next_beams is full, as nothing is replaced before that.
        if (beam.ended) {
            if (next_beams.size() < n_beams) {
                next_beams.push_back(std::move(beam));
                if (next_beams.size() == n_beams) std::make_heap(next_beams.begin(), next_beams.end(), more_probable);
            } else if (next_beams.front().probability < beam.probability) {
                replace_smallest(std::move(beam));
            }
            return;
        }
        // With no pending tokens the logits already in the context are used: those of the caller's
        // last decode in the first step, or those of the shared prefix when a lone beam was wholly
        // decoded.
        if (!beam.tokens.empty()) decode(beam.tokens.data(), beam.tokens.size());

        const int n_vocab = llama_n_vocab(llama_get_model(ctx));
        const float *logits = llama_get_logits(ctx);
        // Subtracting the largest logit keeps every exponent at or below 0, so exp cannot
        // overflow. Logits 2, 1, 0 give 1, 0.368, 0.135 with sum 1.503, hence a top probability of
        // about 0.665.
        float max_logit = logits[0];
        for (int i = 1; i < n_vocab; ++i) max_logit = std::max(max_logit, logits[i]);
        double sum = 0.0;
        for (int i = 0; i < n_vocab; ++i) sum += std::exp(logits[i] - max_logit);
        const float normalizer = (float)(1.0 / sum);
        auto probability = [&](const llama_token_logit &c) { return normalizer * std::exp(c.logit - max_logit); };

        // the k most likely tokens, by a min-heap of logits
        const size_t k = std::min(n_beams, (size_t)n_vocab);
        auto higher_logit = [](const llama_token_logit &a, const llama_token_logit &b) { return a.logit > b.logit; };
        std::vector<llama_token_logit> cands;
        cands.reserve(k);
        for (size_t i = 0; i < k; ++i) cands.push_back({(llama_token)i, logits[i]});
        std::make_heap(cands.begin(), cands.end(), higher_logit);
        for (int i = (int)k; i < n_vocab; ++i) {
            // The front is the weakest candidate kept, so one comparison rejects most tokens. On
            // equal logits the earlier token stays.
            if (logits[i] > cands.front().logit) {
                std::pop_heap(cands.begin(), cands.end(), higher_logit);
                cands.back() = {(llama_token)i, logits[i]};
                std::push_heap(cands.begin(), cands.end(), higher_logit);
            }
        }

        size_t i = 0;
        // k equals n_beams here, because the entry check bounds n_beams by the vocabulary size, so
        // this always fills next_beams and leaves a valid heap.
        if (next_beams.size() < n_beams) {
            for (; next_beams.size() < n_beams && i < k; ++i) {
                next_beams.push_back(extended(beam, cands[i], beam.probability * probability(cands[i])));
            }
            std::make_heap(next_beams.begin(), next_beams.end(), more_probable);
        } else {
            // Zero marks a leftover of an earlier step, which is replaced without comparing.
            for (; next_beams.front().probability == 0.0f && i < k; ++i) {
                replace_smallest(extended(beam, cands[i], beam.probability * probability(cands[i])));
            }
        }
        // The candidates are in heap order, not sorted, so a failed comparison says nothing about
        // the following ones and the loop must go on.
        for (; i < k; ++i) {
            const float p = beam.probability * probability(cands[i]);
            if (p > next_beams.front().probability) replace_smallest(extended(beam, cands[i], p));
        }
    }

    // The length of the token prefix every beam shares (a lone beam's whole length).
    size_t find_common_prefix_length() const {
        // Comparing with the first beam is enough, since n only shrinks: [5,7,9], [5,7,2] and
        // [5,8] give 3, then 2, then 1.
        size_t n = beams[0].tokens.size();
        for (size_t b = 1; b < beams.size(); ++b) {
            n = std::min(n, beams[b].tokens.size());
            for (size_t t = 0; t < n; ++t) {
                if (beams[0].tokens[t] != beams[b].tokens[t]) {
                    n = t;
                    break;
                }
            }
        }
        return n;
    }

    llama_beams_state report(bool is_final) {
        for (size_t k = 0; k < beams.size(); ++k) {
            // These are pointers into the beams' own vectors, valid only during the callback: the
            // loop erases or moves the tokens right after it.
            beam_infos[k] = {beams[k].tokens.data(), beams[k].tokens.size(), beams[k].probability, beams[k].ended};
        }
        n_common_prefix = find_common_prefix_length();
        return {beam_infos.data(), beams.size(), n_common_prefix, is_final};
    }

    size_t top_beam_index() const {
        return (size_t)(std::max_element(beams.begin(), beams.end(), ranks_below) - beams.begin());
    }

    void renormalize() {
        // Keeps products of many probabilities from shrinking towards zero: 0.3 and 0.1 become
        // 0.75 and 0.25, with their ranking unchanged.
        float sum = 0.0f;
        for (const llama_beam &b : beams) sum += b.probability;
        const float inv = 1.0f / sum;
        for (llama_beam &b : beams) b.probability *= inv;
    }

    void loop(llama_beam_search_callback callback, void *callback_data) {
        beams.push_back({{}, 1.0f, false});
        auto not_ended = [](const llama_beam &b) { return !b.ended; };
        // An ended top beam settles the search: extending a rival multiplies its probability by at
        // most 1, so it cannot overtake. any_of comes first and also keeps top_beam_index from
        // running on an empty list.
        for (int i = 0;
             i < n_predict && std::any_of(beams.begin(), beams.end(), not_ended) && !beams[top_beam_index()].ended;
             ++i) {
            callback(callback_data, report(false));
            for (size_t k = 0; k < beams.size(); ++k) {
                // The callback answers by editing the infos; only the probability and the ended
                // flag are taken back.
                beams[k].probability = beam_infos[k].probability;
                beams[k].ended = beam_infos[k].ended;
            }
            // Must precede the erase below, which removes these tokens. With n_past 10, beams
            // [5,7] and [5,9] decode 5 once, n_past becomes 11, and [7] and [9] remain. Later
            // reports no longer contain the 5, so the callback has to store it now.
            if (n_common_prefix > 0) {
                decode(beams[0].tokens.data(), n_common_prefix);
                n_past += (int32_t)n_common_prefix;
            }
            // After the swap next_beams still holds older beams; at zero they form a valid heap
            // and give way to real successors.
            for (llama_beam &b : next_beams) b.probability = 0.0f;
            for (llama_beam &b : beams) {
                b.tokens.erase(b.tokens.begin(), b.tokens.begin() + (ptrdiff_t)n_common_prefix);
                fill_next_beams_by_top_probabilities(b);
            }
            beams.swap(next_beams);
            renormalize();
        }
        if (beams.empty()) {
            beams.push_back({{}, 0.0f, false});
        } else {
            // Only the best beam is reported at the end, so the common prefix is its whole
            // remaining length. Those tokens have not been decoded into the cache.
            std::swap(beams[0], beams[top_beam_index()]);
            beams.resize(1);
        }
        callback(callback_data, report(true));
    }
};

} // namespace

void llama_beam_search(llama_context *ctx, llama_beam_search_callback callback, void *callback_data, size_t n_beams,
                       int32_t n_past, int32_t n_predict) {
    const char *f = "llama_beam_search";
    const size_t n_vocab = (size_t)llama_n_vocab(llama_get_model(ctx));
    // n_beams is unsigned, so a negative count converted by a caller arrives as a huge value and
    // is rejected too.
    if (n_beams == 0 || n_beams > n_vocab) {
        LLAMA_LOG_ERROR("%s: the beam count %zu is not between 1 and the vocabulary size %zu\n", f, n_beams, n_vocab);
        return;
    }
    if (ctx->logits_all) {
        LLAMA_LOG_ERROR("%s: the context keeps the logits of every token; beams need those of the last one\n", f);
        return;
    }
    if (!callback) {
        LLAMA_LOG_ERROR("%s: no callback\n", f);
        return;
    }
    const int64_t t_start_sample_us = ggml_time_us();
    // Exceptions derived from std::exception, the callback's included, end the search with a log
    // line, and the timing below is still recorded.
    try {
        llama_beam_search_data data(ctx, n_beams, n_past, n_predict);
        data.loop(callback, callback_data);
    } catch (const std::exception &err) {
        LLAMA_LOG_ERROR("%s: %s\n", f, err.what());
    }
    // The time covers decoding and callbacks as well, and the whole search counts as one sample.
    ctx->t_sample_us += ggml_time_us() - t_start_sample_us;
    ctx->n_sample++;
}
