// The sampler chain: turns the logits of one evaluation into one token id, for every
// model family.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "service/generation.h"
#include "service/service_state.h"

namespace qmre {

// Turns the logits of one evaluation into a token id. SampleLogits fills a candidate array and
// lets the grammar reject first; then it takes either the fixed Mirostat route or the caller's
// sampler order, and both end in sample_token. The steps edit the same array in place, changing
// logits, order or size, so their sequence affects the result. The Mirostat state below outlives a
// call and is reset by a model load.
bool mirostat_mu_set = false;
float mirostat_mu = 0.0f;

void sample_rep_pen(int32_t n_ctx, int32_t rep_pen_range, float rep_pen, llama_token_data_array *candidates) {
    // The smallest of context length, history length and penalty range wins: 2048, 300 and 256
    // give the last 256 tokens.
    int64_t window = std::min<int64_t>(n_ctx, (int64_t)last_n_tokens->size());
    window = std::min<int64_t>(window, rep_pen_range);
    if (window <= 0 || !(rep_pen != 1.0f)) return;
    const int32_t *last = last_n_tokens->data() + (last_n_tokens->size() - (size_t)window);
    // A mark per id of the window, so that each candidate is tested in constant time.
    int32_t max_id = -1;
    for (int64_t k = 0; k < window; ++k) max_id = std::max(max_id, last[k]);
    if (max_id < 0) {
        candidates->sorted = false;
        return;
    }
    std::vector<uint8_t> in_window((size_t)max_id + 1, 0);
    // A mark is set once however often an id occurs, so a token repeated five times is penalised
    // no more than one seen once. Negative ids are skipped, since they cannot index the marks.
    for (int64_t k = 0; k < window; ++k) {
        if (last[k] >= 0) in_window[(size_t)last[k]] = 1;
    }
    for (size_t i = 0; i < candidates->size; ++i) {
        llama_token_data &c = candidates->data[i];
        if (c.id < 0 || c.id > max_id || !in_window[(size_t)c.id]) continue;
        // The sign decides the operation, because dividing a negative logit would raise it. With a
        // penalty of 1.25, a logit of 2.0 falls to 1.6 and one of -2.0 falls to -2.5.
        if (c.logit <= 0) c.logit *= rep_pen;
        else c.logit /= rep_pen;
    }
    // Changed logits may break a descending order, so the flag is cleared to make the next softmax
    // sort again.
    candidates->sorted = false;
}

void sample_top_a(llama_token_data_array *candidates, float a, size_t min_keep) {
    if (a <= 0.0f || candidates->size <= 1) return;
    // Softmax also sorts in descending order, which puts the best candidate at index 0 and lets
    // the loop cut the whole tail at the first one that is too small.
    llama_sample_softmax(nullptr, candidates);
    const float p0 = candidates->data[0].prob;
    // The threshold grows with the square of the best probability: with a = 0.2, a best of 0.5
    // gives 0.05, while a best of 0.9 gives 0.162.
    const float threshold = a * p0 * p0;
    for (size_t i = 1; i < candidates->size; ++i) {
        if (candidates->data[i].prob < threshold && i >= min_keep) {
            candidates->size = i;
            break;
        }
    }
}

// A temperature of zero or less cannot serve as a divisor, so it selects the greedy path. That
// leaves one candidate, and the later random draw can only return it.
void sample_temperature(llama_token_data_array *candidates, float temp) {
    if (temp <= 0) {
        // Greedy: sharpen, then keep the single best candidate.
        llama_sample_temperature(nullptr, candidates, 0.00390625f);
        llama_sample_top_k(nullptr, candidates, 1, 1);
    } else {
        llama_sample_temperature(nullptr, candidates, temp);
    }
}

int32_t sample_token(llama_token_data_array *candidates, std::mt19937 &rng) {
    // Earlier steps may have changed logits or dropped candidates, so the probabilities are
    // computed afresh over what is left before the draw.
    llama_sample_softmax(nullptr, candidates);
    last_candidates->clear();
    const size_t idx = sampling::draw_index(candidates, rng);
    if (debug_mode == 1) {
        // The drawn candidate comes first, followed by the leading ones without repeating it:
        // index 1 records 1, 0, 2, 3, and index 7 records 7, 0, 1, 2, 3.
        last_candidates->push_back(candidates->data[idx]);
        for (size_t i = 0; i < candidates->size && i < 4; ++i) {
            if (i != idx) last_candidates->push_back(candidates->data[i]);
        }
    }
    return candidates->data[idx].id;
}

int32_t sample_token_mirostat(int32_t n_vocab, llama_token_data_array *candidates, std::mt19937 &rng, float tau,
                              float eta, int32_t m, float *mu) {
    const float n = float(n_vocab);
    llama_sample_softmax(nullptr, candidates);
    // The current mu decides how many candidates survive, and only after the draw is it updated
    // from the chosen token. The next call therefore cuts with the corrected value.
    const float s_hat = sampling::mirostat_s_hat(candidates, m);
    const int32_t k = sampling::mirostat_k(s_hat, *mu, n, candidates->size);
    llama_sample_top_k(nullptr, candidates, k, 1);
    const int32_t x = sample_token(candidates, rng);
    sampling::mirostat_update_mu(candidates, x, tau, eta, mu);
    return x;
}

int32_t sample_token_mirostat_v2(llama_token_data_array *candidates, std::mt19937 &rng, float tau, float eta,
                                 float *mu) {
    llama_sample_softmax(nullptr, candidates);
    // Here mu cuts the list directly, without an estimated k; the softmax after it spreads the
    // probability over the survivors.
    sampling::mirostat_truncate(candidates, *mu);
    llama_sample_softmax(nullptr, candidates);
    const int32_t x = sample_token(candidates, rng);
    sampling::mirostat_update_mu(candidates, x, tau, eta, mu);
    return x;
}

int32_t SampleLogits(const float *logits, int32_t n_ctx, int32_t n_vocab, int32_t rep_pen_range, float rep_pen,
                     float top_k, float top_a, float top_p, float min_p, float typical_p, float tfs, float temp,
                     std::mt19937 &rng, int32_t mirostat, float mirostat_tau, float mirostat_eta,
                     const std::vector<int32_t> &sampler_order, llama_grammar *active_grammar) {
    // An empty vocabulary leaves nothing to draw from, so the answer is id 0 and the logits are
    // not read.
    if (n_vocab <= 0) return 0;
    // One candidate list, kept from call to call: a fresh one of a large vocabulary costs
    // more in page faults than the samplers themselves.
    static std::vector<llama_token_data> candidates;
    // Every entry is overwritten below, so nothing from the previous call survives. Being static,
    // the list allows only one call at a time.
    candidates.resize((size_t)n_vocab);
    for (int32_t id = 0; id < n_vocab; ++id) candidates[(size_t)id] = llama_token_data{id, logits[id], 0.0f};
    llama_token_data_array candidates_p = {candidates.data(), candidates.size(), false};

    // Rejection runs before any sampler, so that greedy choice and the cuts work on logits where
    // forbidden tokens are already minus infinity.
    if (active_grammar != nullptr) sample_grammar(file_format, n_vocab, &candidates_p, active_grammar);

    if (mirostat == 1 || mirostat == 2) {
        // The first use starts mu at twice tau, so a tau of 5 gives 10. Later calls continue from
        // the adapted value, even if tau has changed since.
        if (!mirostat_mu_set) {
            mirostat_mu = 2.0f * mirostat_tau;
            mirostat_mu_set = true;
        }
        // This route ignores sampler_order and the top-k, top-a, top-p, min-p, typical and
        // tail-free values.
        sample_rep_pen(n_ctx, rep_pen_range, rep_pen, &candidates_p);
        sample_temperature(&candidates_p, temp);
        if (mirostat == 1) {
            return sample_token_mirostat(n_vocab, &candidates_p, rng, mirostat_tau, mirostat_eta, 100, &mirostat_mu);
        }
        return sample_token_mirostat_v2(&candidates_p, rng, mirostat_tau, mirostat_eta, &mirostat_mu);
    }

    // top_k arrives as a float; out of the int32 range it keeps everything or one.
    int32_t k = 0;
    // Converting NaN or an out-of-range float to int32 is undefined, so these cases are settled
    // before the cast. The upper constant rounds to 2147483648 as a float, hence the inclusive
    // comparison.
    if (std::isnan(top_k)) k = 0;
    else if (top_k >= 2147483647.0f) k = std::numeric_limits<int32_t>::max();
    else if (top_k <= -2147483648.0f) k = std::numeric_limits<int32_t>::min();
    else k = (int32_t)top_k;

    // Steps run exactly as listed: a repeated id runs again, an omitted one is skipped, and an
    // empty order goes straight to the draw.
    for (const int32_t s : sampler_order) {
        switch (s) {
        case SAMPLER_TOP_K:
            // A top-k that keeps every candidate would only sort them, and every later
            // step that needs them sorted sorts them itself.
            if ((size_t)std::max(k, 1) < candidates_p.size) llama_sample_top_k(nullptr, &candidates_p, k, 1);
            break;
        case SAMPLER_TOP_A: sample_top_a(&candidates_p, top_a, 1); break;
        case SAMPLER_TOP_P:
            llama_sample_top_p(nullptr, &candidates_p, top_p, 1);
            // Min-p has no id of its own and runs wherever top-p is placed, on the candidates
            // top-p left.
            llama_sample_min_p(nullptr, &candidates_p, min_p, 1);
            break;
        case SAMPLER_TAIL_FREE: llama_sample_tail_free(nullptr, &candidates_p, tfs, 1); break;
        case SAMPLER_TYPICAL: llama_sample_typical(nullptr, &candidates_p, typical_p, 1); break;
        case SAMPLER_TEMPERATURE: sample_temperature(&candidates_p, temp); break;
        case SAMPLER_REP_PEN: sample_rep_pen(n_ctx, rep_pen_range, rep_pen, &candidates_p); break;
        // An unknown id is reported and passed over; the remaining steps still run.
        default: printf("\nSampleLogits: Unknown Sampler : %d", s); break;
        }
    }
    return sample_token(&candidates_p, rng);
}

int32_t eos_token_for_format(FileFormat format, int32_t vocab_size) {
    return family_for(format).eos(format, vocab_size);
}

} // namespace qmre
