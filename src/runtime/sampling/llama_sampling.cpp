// The sampling primitives: softmax, the cut-off samplers, temperature, penalties,
// guidance and the draws.
#include "runtime/sampling/llama_sampling.h"

#include "ggml.h"
#include "runtime/llama.h"
#include "runtime/graph/llama_context.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <unordered_map>
#include <vector>


namespace {

// Descending by logit; a NaN logit sorts as minus infinity, so that the order stays a
// strict weak ordering whatever the logits hold.
inline float sort_key(float x) { return std::isnan(x) ? -std::numeric_limits<float>::infinity() : x; }
// The one ordering shared by the sorts, the partitions and the heap here. Because it reads only
// the logit, candidates with equal logits have no fixed order among themselves.
struct logit_greater {
    bool operator()(const llama_token_data &a, const llama_token_data &b) const {
        return sort_key(a.logit) > sort_key(b.logit);
    }
};

// Adds the elapsed time (and, for a draw, one sample) to the context's counters.
struct sample_timer {
    // May be null: then the clock is not read and nothing is counted.
    llama_context *ctx;
    bool counts_sample;
    int64_t t0;
    sample_timer(llama_context *c, bool counts = false) : ctx(c), counts_sample(counts), t0(c ? qmre::sampling_ctx::now_us() : 0) {}
    // Runs on every way out of a sampler, early returns included. A sampler that returns before it
    // creates its timer adds no time.
    ~sample_timer() {
        if (ctx) qmre::sampling_ctx::add_sample_time(ctx, qmre::sampling_ctx::now_us() - t0, counts_sample);
    }
};

// Flushes stdout first, so that output already written appears ahead of the message, then aborts
// the process.
[[noreturn]] void sampling_fatal(const char *file, int line, const char *cond) {
    fflush(stdout);
    fprintf(stderr, "GGML_ASSERT: %s:%d: %s\n", file, line, cond);
    fflush(stderr);
    abort();
}
// Stays active in builds that define NDEBUG, unlike assert. The do/while makes it one statement,
// so it can stand unbraced before an else.
#define SAMPLING_ASSERT(x)                                                                                             \
    do {                                                                                                               \
        if (!(x)) sampling_fatal("llama", __LINE__, #x);                                                               \
    } while (0)

// Needs at least one candidate, since the maximum is read from the first entry after sorting.
// Logits 2, 1, 0 become 1, 0.368, 0.135 relative to the maximum, sum to 1.503, and end as 0.665,
// 0.245, 0.090.
void softmax_impl(llama_token_data_array *candidates) {
    SAMPLING_ASSERT(candidates->size > 0);
    llama_token_data *d = candidates->data;
    const size_t n = candidates->size;
    // The flag is taken at its word: whoever changes logits in a way that can alter their order
    // must clear it, or d[0] is no longer the maximum.
    if (!candidates->sorted) {
        std::sort(d, d + n, logit_greater());
        candidates->sorted = true;
    }
    // Subtracting the maximum keeps every exponent at or below zero, so exp cannot overflow
    // however large the logits are.
    const float max_l = d[0].logit;
    if (std::isfinite(max_l)) {
        float cum_sum = 0.0f;
        for (size_t i = 0; i < n; ++i) {
            // a NaN logit counts as minus infinity
            const float p = std::isnan(d[i].logit) ? 0.0f : std::exp(d[i].logit - max_l);
            d[i].prob = p;
            cum_sum += p;
        }
        const float inv = 1.0f / cum_sum;
        for (size_t i = 0; i < n; ++i) d[i].prob *= inv;
        return;
    }
    // No finite maximum: every candidate at +infinity shares the mass; when there is none
    // (all minus infinity or not a number) the mass is spread evenly.
    size_t n_top = 0;
    // Also false when the first logit is NaN, which leads to the even spread. With two of five
    // candidates at plus infinity, those two get 0.5 each and the rest 0.
    if (max_l > 0) {
        for (size_t i = 0; i < n; ++i) n_top += d[i].logit == max_l ? 1 : 0;
    }
    for (size_t i = 0; i < n; ++i) {
        if (n_top > 0) d[i].prob = d[i].logit == max_l ? 1.0f / float(n_top) : 0.0f;
        else d[i].prob = 1.0f / float(n);
    }
}

// The softmax of a long unsorted list whose next step is a cut: the probabilities come out
// as the softmax of the sorted list gives them, because its sum adds the same values in
// the same (descending) order, but the candidates are not sorted; the cut then sorts only
// what it keeps (sort_kept).
struct unsorted_softmax {
    // Detached from the token ids: it tells how many candidates to keep, not which ones.
    std::vector<float> desc; // the unnormalised probabilities, descending
    float inv = 0.0f;        // 1 / their sum
};

// Sorts non-negative floats descending (their bit patterns order as the values do).
void sort_descending(std::vector<float> &values) {
    const size_t n = values.size();
    // A radix sort on the raw bits, lowest digit first, which holds because non-negative floats
    // have a clear sign bit. memcpy moves the bits without breaking the aliasing rules.
    std::vector<uint32_t> a(n), b(n);
    for (size_t i = 0; i < n; ++i) memcpy(&a[i], &values[i], sizeof(float));
    // Three passes of 11 bits, at shifts 0, 11 and 22, cover all 32 bits. Each pass must keep the
    // order of equal digits, or the work of the pass before is lost.
    for (int shift = 0; shift < 32; shift += 11) {
        size_t count[2049] = {};
        // Counts go one slot up, so that after the running sum count[d] is the first output
        // position of digit d. For digits 5, 2, 5 the sum gives digit 2 position 0 and digit 5
        // position 1, and the two fives then take 1 and 2.
        for (uint32_t v : a) count[((v >> shift) & 2047u) + 1]++;
        for (size_t d = 1; d < 2049; ++d) count[d] += count[d - 1];
        for (uint32_t v : a) b[count[(v >> shift) & 2047u]++] = v;
        a.swap(b);
    }
    // The passes sort ascending, so the result is read back from the end.
    for (size_t i = 0; i < n; ++i) memcpy(&values[i], &a[n - 1 - i], sizeof(float));
}

// False when the list is sorted, short or without a finite maximum: the full softmax then.
bool softmax_without_sort(llama_token_data_array *candidates, unsorted_softmax &out) {
    const size_t n = candidates->size;
    if (candidates->sorted || n < 64) return false;
    llama_token_data *d = candidates->data;
    float max_l = -std::numeric_limits<float>::infinity();
    // The list is unsorted, so the maximum takes a full scan. Nothing has been written when the
    // next line returns false, and the caller can run softmax_impl on an unchanged list.
    for (size_t i = 0; i < n; ++i) max_l = std::max(max_l, sort_key(d[i].logit));
    if (!std::isfinite(max_l)) return false;
    out.desc.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const float p = std::isnan(d[i].logit) ? 0.0f : std::exp(d[i].logit - max_l);
        d[i].prob = p;
        out.desc[i] = p;
    }
    sort_descending(out.desc);
    // Float addition depends on its order, so summing the sorted copy rather than d gives the same
    // rounding as softmax_impl, and with it the same cut.
    float cum_sum = 0.0f;
    for (float p : out.desc) cum_sum += p;
    out.inv = 1.0f / cum_sum;
    for (size_t i = 0; i < n; ++i) d[i].prob *= out.inv;
    return true;
}

// Puts the `keep` highest logits first, sorted, and cuts the list to them.
void sort_kept(llama_token_data_array *candidates, size_t keep) {
    llama_token_data *d = candidates->data;
    // Partitions in linear time on average, leaving just the first `keep` entries to sort. Among
    // equal logits at the boundary, which ones are kept is unspecified.
    if (keep < candidates->size) std::nth_element(d, d + keep, d + candidates->size, logit_greater());
    std::sort(d, d + keep, logit_greater());
    candidates->sorted = true;
    candidates->size = keep;
}

// min_keep overrides k and the list size overrides both: k = 0 with min_keep = 1 keeps one, k = 40
// on ten candidates keeps ten. A list already sorted is simply shortened.
void top_k_impl(llama_token_data_array *candidates, int32_t k, size_t min_keep) {
    size_t kk = k < 0 ? 0 : size_t(k);
    kk = std::max(kk, min_keep);
    kk = std::min(kk, candidates->size);
    if (!candidates->sorted) {
        llama_token_data *d = candidates->data;
        if (kk == candidates->size) std::sort(d, d + candidates->size, logit_greater());
        else if (kk > 0 && kk * 8 < candidates->size) {
            // few of many: one pass with a heap of the k best seen so far
            std::vector<llama_token_data> best;
            best.reserve(kk);
            const logit_greater greater;
            for (size_t i = 0; i < kk; ++i) best.push_back(d[i]);
            // With a "greater" comparison the heap's front is its smallest element, the one to
            // evict next.
            std::make_heap(best.begin(), best.end(), greater);
            // the weakest kept logit; a NaN never passes the test, as minus infinity
            float threshold = sort_key(best.front().logit);
            for (size_t i = kk; i < candidates->size; ++i) {
                // Rejects a candidate with one comparison, without touching the heap. A logit
                // equal to the threshold does not displace a kept one.
                if (!(d[i].logit > threshold)) continue;
                // pop_heap moves the weakest to the back, where it is overwritten, and push_heap
                // then restores the heap. The threshold must be read again after that, as the
                // front has changed.
                std::pop_heap(best.begin(), best.end(), greater);
                best.back() = d[i];
                std::push_heap(best.begin(), best.end(), greater);
                threshold = sort_key(best.front().logit);
            }
            std::sort_heap(best.begin(), best.end(), greater);
            // Overwrites the head of the list, so entries past kk may repeat kept candidates. The
            // size set below ends the list before them.
            std::copy(best.begin(), best.end(), d);
        } else {
            std::partial_sort(d, d + kk, d + candidates->size, logit_greater());
        }
        candidates->sorted = true;
    }
    candidates->size = kk;
}

void temp_impl(llama_token_data_array *candidates, float temp) {
    const float inv = 1.0f / temp;
    for (size_t i = 0; i < candidates->size; ++i) candidates->data[i].logit *= inv;
}

} // namespace

namespace qmre::sampling {

size_t draw_index(const llama_token_data_array *candidates, std::mt19937 &rng) {
    const size_t n = candidates->size;
    if (n == 0) return 0;
    // Two statements fix which output is drawn first, so a seed gives the same draws everywhere. A
    // non-empty list consumes two outputs even when the probabilities turn out unusable; an empty
    // one consumes none.
    const uint64_t a = rng();
    const uint64_t b = rng();
    // b supplies the high 32 bits and a the low ones, scaled by 2^-64: a = 0 and b = 2^31 give
    // 0.5. Values near the top can round to exactly 1.0, which the next line pulls back below 1.
    double u = (double(a) + double(b) * 4294967296.0) * (1.0 / 18446744073709551616.0);
    if (u >= 1.0) u = std::nextafter(1.0, 0.0);
    // Summed anew because a cut leaves probabilities that no longer add up to 1. With 0.3, 0.4,
    // 0.3 and u = 0.5 the cumulative values are 0.3 and 0.7, so index 1 is drawn.
    double total = 0.0;
    for (size_t i = 0; i < n; ++i) total += double(candidates->data[i].prob);
    if (!(total > 0.0) || !std::isfinite(total)) return 0;
    double cum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        cum += double(candidates->data[i].prob);
        if (cum / total >= u) return i;
    }
    // Rounding left the last cumulative value just below u: the last candidate with mass.
    for (size_t i = n; i-- > 0;) {
        if (candidates->data[i].prob > 0.0f) return i;
    }
    return 0;
}

// For s_hat = 2, mu = 3 and 1000 tokens, epsilon_hat is 1, the quotient 8 / 0.999 = 8.008 and its
// square root 2.83, so k is 2. An s_hat of exactly 1 gives 0 / 0, a NaN.
int32_t mirostat_k(float s_hat, float mu, float n_vocab, size_t n_candidates) {
    const float epsilon_hat = s_hat - 1.0f;
    const double k = std::pow(double(epsilon_hat) * std::pow(2.0, double(mu)) /
                                  (1.0 - std::pow(double(n_vocab), -double(epsilon_hat))),
                              1.0 / double(s_hat));
    const double limit = double(std::min<size_t>(n_candidates, size_t(std::numeric_limits<int32_t>::max())));
    // The comparison is made in double before the cast, since converting an out-of-range double to
    // int32_t is undefined.
    if (std::isnan(k) || k >= limit) return int32_t(limit);
    if (k < 1.0) return 1;
    return int32_t(k);
}

// Fits a power law: if probability falls as rank^-s, each b_i equals s * t_i, and the ratio of the
// sums is the least-squares s. Probabilities 0.5 and 0.25 give ln 2 for both, so s is 1. With
// fewer than two usable entries the result is 0 / 0, a NaN that mirostat_k turns into keeping all
// candidates.
float mirostat_s_hat(const llama_token_data_array *candidates, int32_t m) {
    float sum_ti_bi = 0.0f, sum_ti_sq = 0.0f;
    // A negative m is raised to 0 before the conversion to size_t, which would otherwise make it
    // huge.
    for (size_t i = 0; i + 1 < size_t(std::max(m, 0)) && i + 1 < candidates->size; ++i) {
        const float t_i = std::log(float(i + 2) / float(i + 1));
        const float b_i = std::log(candidates->data[i].prob / candidates->data[i + 1].prob);
        sum_ti_bi += t_i * b_i;
        sum_ti_sq += t_i * t_i;
    }
    return sum_ti_bi / sum_ti_sq;
}

// Relies on descending probabilities, so that surprise rises along the list and the cut is a
// prefix. With mu = 3, probabilities 0.5, 0.25 and 0.1 have surprises 1, 2 and 3.32, and two are
// kept.
void mirostat_truncate(llama_token_data_array *candidates, float mu) {
    size_t keep = candidates->size;
    for (size_t i = 0; i < candidates->size; ++i) {
        if (-std::log2(candidates->data[i].prob) > mu) {
            keep = i;
            break;
        }
    }
    candidates->size = std::max<size_t>(keep, 1);
}

// Uses the probabilities of the list as drawn from, after the cut and its softmax. With mu = 10,
// tau = 5, eta = 0.1 and a drawn probability of 0.125, the surprise is 3 and mu rises to 10.2. If
// x is not in the list, mu stays.
void mirostat_update_mu(const llama_token_data_array *candidates, llama_token x, float tau, float eta, float *mu) {
    for (size_t i = 0; i < candidates->size; ++i) {
        if (candidates->data[i].id == x) {
            *mu = *mu - eta * (-std::log2(candidates->data[i].prob) - tau);
            return;
        }
    }
}

} // namespace qmre::sampling

// Keeps the positions, unlike softmax_impl, so index i still means the same token afterwards.
// Values far below the maximum underflow to 0 in exp and come out as minus infinity.
void log_softmax_in_place(float *values, size_t n) {
    if (n == 0) return;
    float max_l = values[0];
    for (size_t i = 1; i < n; ++i) max_l = std::max(max_l, values[i]);
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float p = std::exp(values[i] - max_l);
        values[i] = p;
        sum += p;
    }
    const float inv = 1.0f / sum;
    for (size_t i = 0; i < n; ++i) values[i] = std::log(values[i] * inv);
}

extern "C" {

void llama_sample_softmax(llama_context *ctx, llama_token_data_array *candidates) {
    sample_timer t(ctx);
    softmax_impl(candidates);
}

void llama_sample_top_k(llama_context *ctx, llama_token_data_array *candidates, int32_t k, size_t min_keep) {
    sample_timer t(ctx);
    top_k_impl(candidates, k, min_keep);
}

void llama_sample_top_p(llama_context *ctx, llama_token_data_array *candidates, float p, size_t min_keep) {
    if (p >= 1.0f) return;
    sample_timer t(ctx);
    unsorted_softmax u;
    // Long unsorted lists find the cut from the sorted probabilities alone. With 0.5, 0.3, 0.15,
    // 0.05 and p = 0.7 the sum reaches 0.8 at the second, so two are kept, or three when min_keep
    // is 3.
    if (softmax_without_sort(candidates, u)) {
        size_t keep = candidates->size;
        float cum_sum = 0.0f;
        for (size_t i = 0; i < u.desc.size(); ++i) {
            cum_sum += u.desc[i] * u.inv;
            if (cum_sum >= p && i + 1 >= min_keep) {
                keep = i + 1;
                break;
            }
        }
        sort_kept(candidates, keep);
        return;
    }
    // Sorted or short lists, and those without a finite maximum, come here. The list must not be
    // empty, or softmax_impl aborts. Kept probabilities are not rescaled after the cut.
    softmax_impl(candidates);
    float cum_sum = 0.0f;
    for (size_t i = 0; i < candidates->size; ++i) {
        cum_sum += candidates->data[i].prob;
        if (cum_sum >= p && i + 1 >= min_keep) {
            candidates->size = i + 1;
            break;
        }
    }
}

void llama_sample_min_p(llama_context *ctx, llama_token_data_array *candidates, float p, size_t min_keep) {
    if (p <= 0.0f || candidates->size == 0) return;
    sample_timer t(ctx);
    unsorted_softmax u;
    if (softmax_without_sort(candidates, u)) {
        // The bar is relative to the best candidate: p = 0.1 with a top probability of 0.4 drops
        // those below 0.04.
        const float threshold = p * (u.desc[0] * u.inv);
        size_t keep = candidates->size;
        // Starts at 1, so the best candidate stays whatever p is. Here i is the number kept if the
        // list is cut before entry i, hence the test i >= min_keep.
        for (size_t i = 1; i < u.desc.size(); ++i) {
            if (u.desc[i] * u.inv < threshold && i >= min_keep) {
                keep = i;
                break;
            }
        }
        sort_kept(candidates, keep);
        return;
    }
    softmax_impl(candidates);
    const float threshold = p * candidates->data[0].prob;
    for (size_t i = 1; i < candidates->size; ++i) {
        if (candidates->data[i].prob < threshold && i >= min_keep) {
            candidates->size = i;
            break;
        }
    }
}

// Looks for the point where the sorted probability curve flattens, using the size of its second
// differences as weights. Those need three candidates, so shorter lists pass unchanged.
void llama_sample_tail_free(llama_context *ctx, llama_token_data_array *candidates, float z, size_t min_keep) {
    if (z >= 1.0f || candidates->size <= 2) return;
    sample_timer t(ctx);
    softmax_impl(candidates);
    const size_t n = candidates->size;
    std::vector<float> first(n - 1);
    for (size_t i = 0; i + 1 < n; ++i) first[i] = candidates->data[i].prob - candidates->data[i + 1].prob;
    std::vector<float> second(n - 2);
    float sum = 0.0f;
    for (size_t i = 0; i + 2 < n; ++i) {
        second[i] = std::fabs(first[i] - first[i + 1]);
        sum += second[i];
    }
    // An almost flat or straight curve gives a sum near zero; equal weights avoid dividing by it.
    // Four equal probabilities have two second differences, each then weighing 0.5.
    if (sum > 1e-6f) {
        for (float &v : second) v /= sum;
    } else {
        for (float &v : second) v = 1.0f / float(second.size());
    }
    float cum = 0.0f;
    size_t last_idx = n;
    for (size_t i = 0; i < second.size(); ++i) {
        cum += second[i];
        // The entry at i is itself dropped, so a min_keep of at least 1 is what keeps the list
        // from becoming empty.
        if (cum > z && i >= min_keep) {
            last_idx = i;
            break;
        }
    }
    candidates->size = last_idx;
}

// Prefers tokens whose surprise is close to the entropy, so the most likely token need not rank
// first. For 0.6, 0.3, 0.1 the entropy is 0.898 and the distances are 0.387, 0.306 and 1.405: the
// second ranks first, and p = 0.5 keeps the first two.
void llama_sample_typical(llama_context *ctx, llama_token_data_array *candidates, float p, size_t min_keep) {
    if (p >= 1.0f) return;
    sample_timer t(ctx);
    softmax_impl(candidates);
    const size_t n = candidates->size;
    float entropy = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float pr = candidates->data[i].prob;
        // A zero probability would contribute 0 times minus infinity, a NaN that spoils the whole
        // sum.
        if (pr > 0.0f) entropy += -pr * std::log(pr);
    }
    std::vector<float> shifted(n);
    for (size_t i = 0; i < n; ++i) {
        const float s = std::fabs(std::log(candidates->data[i].prob) + entropy);
        // A NaN distance would break the ordering that std::sort requires; as infinity it ranks
        // last.
        shifted[i] = std::isnan(s) ? std::numeric_limits<float>::infinity() : s;
    }
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return shifted[a] < shifted[b]; });
    float cum = 0.0f;
    size_t last_idx = n;
    for (size_t j = 0; j < n; ++j) {
        cum += candidates->data[order[j]].prob;
        if (cum > p && j + 1 >= min_keep) {
            last_idx = j + 1;
            break;
        }
    }
    // Gathered in a separate buffer because copying in place could overwrite an entry that a later
    // index still needs.
    std::vector<llama_token_data> kept;
    kept.reserve(last_idx);
    for (size_t j = 0; j < last_idx; ++j) kept.push_back(candidates->data[order[j]]);
    std::copy(kept.begin(), kept.end(), candidates->data);
    candidates->size = kept.size();
}

void llama_sample_temp(llama_context *ctx, llama_token_data_array *candidates, float temp) {
    sample_timer t(ctx);
    temp_impl(candidates, temp);
}

void llama_sample_temperature(llama_context *ctx, llama_token_data_array *candidates, float temp) {
    llama_sample_temp(ctx, candidates, temp);
}

void llama_sample_repetition_penalties(llama_context *ctx, llama_token_data_array *candidates,
                                       const llama_token *last_tokens, size_t penalty_last_n, float penalty_repeat,
                                       float penalty_freq, float penalty_present) {
    // Neutral settings leave the list, its order and its flag untouched.
    if (penalty_last_n == 0 || (penalty_repeat == 1.0f && penalty_freq == 0.0f && penalty_present == 0.0f)) return;
    sample_timer t(ctx);
    std::unordered_map<llama_token, int> count;
    for (size_t i = 0; i < penalty_last_n; ++i) count[last_tokens[i]]++;
    for (size_t i = 0; i < candidates->size; ++i) {
        const auto it = count.find(candidates->data[i].id);
        if (it == count.end()) continue;
        float &logit = candidates->data[i].logit;
        // Dividing a negative logit would raise it, so the sign decides the operation and a factor
        // above 1 lowers both kinds. With repeat 1.25, frequency 0.1, presence 0.5 and three
        // occurrences, 2 becomes 1.6 - 0.8 = 0.8 and -2 becomes -2.5 - 0.8 = -3.3.
        if (logit <= 0) logit *= penalty_repeat;
        else logit /= penalty_repeat;
        logit -= float(it->second) * penalty_freq + penalty_present;
    }
    // Cleared even if no candidate matched; the next softmax then sorts again.
    candidates->sorted = false;
}

void llama_sample_classifier_free_guidance(llama_context *ctx, llama_token_data_array *candidates,
                                           llama_context *guidance_ctx, float scale) {
    SAMPLING_ASSERT(ctx);
    sample_timer t(ctx);
    const int n_vocab = qmre::sampling_ctx::n_vocab(ctx);
    SAMPLING_ASSERT(n_vocab == (int)candidates->size);
    // Candidates are paired with the guidance logits by position, so entry i must still be token
    // i. The checks cover the size and the flag, not the ids.
    SAMPLING_ASSERT(!candidates->sorted);
    std::vector<float> base(candidates->size);
    for (size_t i = 0; i < candidates->size; ++i) base[i] = candidates->data[i].logit;
    log_softmax_in_place(base.data(), base.size());
    float *guidance = qmre::sampling_ctx::logits(guidance_ctx);
    // Rewrites the guidance context's logits in place: later readers find log-probabilities there.
    // Repeating the step changes them by no more than rounding.
    log_softmax_in_place(guidance, base.size());
    for (size_t i = 0; i < candidates->size; ++i) {
        // A scale of 1 gives the base and 0 the guidance; above 1 it moves past the base: -1
        // against -2 at scale 1.5 gives -0.5.
        candidates->data[i].logit = scale * (base[i] - guidance[i]) + guidance[i];
    }
}

// One scan, with no sorting and no probabilities filled. An empty list returns token 0.
llama_token llama_sample_token_greedy(llama_context *ctx, llama_token_data_array *candidates) {
    sample_timer t(ctx, true);
    size_t best = 0;
    for (size_t i = 1; i < candidates->size; ++i) {
        if (sort_key(candidates->data[i].logit) > sort_key(candidates->data[best].logit)) best = i;
    }
    return candidates->size > 0 ? candidates->data[best].id : 0;
}

llama_token llama_sample_token(llama_context *ctx, llama_token_data_array *candidates) {
    SAMPLING_ASSERT(ctx);
    sample_timer t(ctx, true);
    // Run even after an earlier softmax, because a cut or a temperature change since then leaves
    // the probabilities stale.
    softmax_impl(candidates);
    const size_t idx = qmre::sampling::draw_index(candidates, qmre::sampling_ctx::rng(ctx));
    return candidates->data[idx].id;
}

llama_token llama_sample_token_mirostat(llama_context *ctx, llama_token_data_array *candidates, float tau, float eta,
                                        int32_t m, float *mu) {
    SAMPLING_ASSERT(ctx);
    const float n = float(qmre::sampling_ctx::n_vocab(ctx));
    // The null context here and for the cut leaves the timing to llama_sample_token, which adds
    // its own time and the one sample.
    llama_sample_softmax(nullptr, candidates);
    const float s_hat = qmre::sampling::mirostat_s_hat(candidates, m);
    const int32_t k = qmre::sampling::mirostat_k(s_hat, *mu, n, candidates->size);
    llama_sample_top_k(nullptr, candidates, k, 1);
    // Its softmax rescales the probabilities over the k kept candidates, and the update of mu
    // below measures surprise on those.
    const llama_token x = llama_sample_token(ctx, candidates);
    qmre::sampling::mirostat_update_mu(candidates, x, tau, eta, mu);
    return x;
}

llama_token llama_sample_token_mirostat_v2(llama_context *ctx, llama_token_data_array *candidates, float tau, float eta,
                                           float *mu) {
    llama_sample_softmax(ctx, candidates);
    qmre::sampling::mirostat_truncate(candidates, *mu);
    // Rescales what the cut left: 0.5 and 0.25 become 0.667 and 0.333. The order is already right,
    // so nothing is sorted again.
    llama_sample_softmax(ctx, candidates);
    const llama_token x = llama_sample_token(ctx, candidates);
    qmre::sampling::mirostat_update_mu(candidates, x, tau, eta, mu);
    return x;
}

void llama_set_rng_seed(llama_context *ctx, uint32_t seed) {
    // The clock counts whole seconds, so contexts seeded this way within the same second draw the
    // same sequence.
    if (seed == 0xFFFFFFFFu) seed = uint32_t(time(nullptr));
    qmre::sampling_ctx::rng(ctx).seed(seed);
}

} // extern "C"

// ---------------------------------------------------------------------------------------
// What the primitives read and update of a context.

namespace qmre::sampling_ctx {
int64_t now_us() { return ggml_time_us(); }
void add_sample_time(llama_context *ctx, int64_t elapsed_us, bool counts_sample) {
    ctx->t_sample_us += elapsed_us;
    if (counts_sample) ctx->n_sample++;
}
// Returned by reference, so each draw advances the context's own generator; a copy would repeat
// the same numbers.
std::mt19937 &rng(llama_context *ctx) { return ctx->rng; }
int n_vocab(const llama_context *ctx) { return llama_n_vocab(llama_get_model(ctx)); }
float *logits(llama_context *ctx) { return llama_get_logits(ctx); }
} // namespace qmre::sampling_ctx
