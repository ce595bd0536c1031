// Context reuse: how many leading prompt tokens the model's context already holds, the
// smart-context buffer, and context shifting for key-value caches.
#include <algorithm>
#include <cstdio>

#include "service/generation.h"

namespace qmre {

std::vector<int32_t> LongestCommonSubseq(const std::vector<int32_t> a, const std::vector<int32_t> b) {
    // The longest common run of consecutive tokens. Only two rows of the length table are
    // kept; the scan order (rows of a, then columns of b, strictly longer runs replacing
    // the result) makes ties go to the run that ends first in a, then first in b.
    if (a.empty() || b.empty()) return {};
    // Index 0 is a border of zeros, so a match in the first column or row starts a run of length
    // 1. Time grows with the product of both lengths, memory with b alone.
    std::vector<int32_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
    size_t best_len = 0, best_end = 0;
    for (size_t i = 1; i <= a.size(); ++i) {
        cur[0] = 0;
        for (size_t j = 1; j <= b.size(); ++j) {
            if (a[i - 1] == b[j - 1]) {
                // Extends the run that ended one token earlier in both inputs. With a = 1 2 3 4
                // and b = 9 2 3 5, the match on 3 gives 2 at i = 3, and the result is a[1] to
                // a[2].
                cur[j] = prev[j - 1] + 1;
                if ((size_t)cur[j] > best_len) {
                    best_len = (size_t)cur[j];
                    best_end = i;
                }
            } else {
                // The reset is required: after the swap, cur still holds lengths from two rows
                // back.
                cur[j] = 0;
            }
        }
        std::swap(prev, cur);
    }
    return std::vector<int32_t>(a.begin() + (std::ptrdiff_t)(best_end - best_len), a.begin() + (std::ptrdiff_t)best_end);
}

bool ArrStartWith(const std::vector<int32_t> target, const std::vector<int32_t> start) {
    // Guards std::equal, which would otherwise read past the end of target. An empty start matches
    // any target.
    if (start.size() > target.size()) return false;
    return std::equal(start.begin(), start.end(), target.begin());
}

int32_t ArrFindIndexOf(const std::vector<int32_t> target, const std::vector<int32_t> run) {
    // This test comes first, so an empty target gives -1 even for an empty run, while an empty run
    // in a non-empty target is found at 0.
    if (target.empty() || target.size() < run.size()) return -1;
    if (run.empty()) return 0;
    const auto it = std::search(target.begin(), target.end(), run.begin(), run.end());
    if (it == target.end()) return -1;
    return (int32_t)(it - target.begin());
}

// Counts reusable tokens in n_past, removes them from embd_inp and rolls them through
// last_n_tokens; what stays in embd_inp is still to be evaluated. n_past must be 0 on entry,
// because matching starts at index 0 and the total is then cut from the front of the prompt.
void ContextFastForward(std::vector<int32_t> &current_context_tokens, std::vector<int32_t> &embd_inp,
                        int32_t &n_past, std::vector<int32_t> &last_n_tokens, const int32_t nctx,
                        std::vector<int32_t> &smart_context_tokens, const bool smart_enabled,
                        const bool full_prefix_required) {
    const std::vector<int32_t> &ctx = current_context_tokens;
    size_t prompt_len = embd_inp.size();

    if (!ctx.empty()) {
        // All or nothing: the whole context must be a prefix of the prompt, and a context longer
        // than the prompt fails the index test.
        if (full_prefix_required) {
            bool whole = true;
            size_t matched = 0;
            for (size_t i = 0; i < ctx.size(); ++i) {
                if (i < prompt_len && ctx[i] == embd_inp[i]) {
                    ++n_past;
                    ++matched;
                    last_n_tokens.push_back(ctx[i]);
                } else {
                    whole = false;
                    break;
                }
            }
            if (!whole) {
                // Takes back exactly the tokens pushed above, so the history is as it was on entry
                // and the prompt is processed from its start.
                last_n_tokens.erase(last_n_tokens.end() - (std::ptrdiff_t)matched, last_n_tokens.end());
                n_past = 0;
                smart_context_tokens.clear();
                return;
            }
        } else {
            for (size_t i = 0; i < ctx.size() && i < prompt_len; ++i) {
                if (ctx[i] != embd_inp[i]) break;
                ++n_past;
                last_n_tokens.push_back(ctx[i]);
                // Leaves the last token of a longer prompt for evaluation: with 4 prompt tokens
                // the loop stops after i = 2, so 3 are reused and 1 remains.
                if (i + 2 >= prompt_len) break;
            }
        }
    }

    // As many tokens leave the front of the history as were appended, which keeps its length
    // constant.
    const size_t reused = std::min<size_t>((size_t)n_past, last_n_tokens.size());
    last_n_tokens.erase(last_n_tokens.begin(), last_n_tokens.begin() + (std::ptrdiff_t)reused);
    embd_inp.erase(embd_inp.begin(), embd_inp.begin() + (std::ptrdiff_t)n_past);
    prompt_len = embd_inp.size();

    if (!smart_enabled) {
        smart_context_tokens.clear();
        return;
    }

    // For nctx = 2048 the limits are 1228, 1638, 1024 and 134 tokens. From here on prompt_len is
    // the remainder after the prefix match.
    const int64_t thr_input = (int32_t)(double(nctx) * 0.6);
    const int64_t thr_context = (int32_t)(double(nctx) * 0.8);
    const int64_t thr_past = (int32_t)(double(nctx) * 0.5);
    const int64_t thr_tokens = (int32_t)(double(nctx) * 0.05 + 32);

    if (!smart_context_tokens.empty() && (int64_t)prompt_len >= thr_input) {
        const std::vector<int32_t> shared = LongestCommonSubseq(smart_context_tokens, embd_inp);
        // The shared run has to begin at the start of the buffer, so that the text following the
        // dropped prompt tokens lines up with what was buffered.
        if ((int64_t)shared.size() > thr_tokens && ArrStartWith(smart_context_tokens, shared)) {
            const int32_t found = ArrFindIndexOf(embd_inp, shared);
            if (found >= 0) {
                embd_inp.erase(embd_inp.begin(), embd_inp.begin() + found);
                printf("\n[Reusing Smart Context: %d allowance remaining]", found);
                const int32_t old = n_past;
                // When the next context token equals the first remaining prompt token, the offset
                // aligns them: with old = 3, ctx[3] is compared with embd_inp[0], ctx[4] with
                // embd_inp[1].
                const size_t offset =
                    ((size_t)old < ctx.size() && !embd_inp.empty() && ctx[(size_t)old] == embd_inp[0]) ? (size_t)old : 0;
                for (size_t i = (size_t)old; i < ctx.size() && i - offset < embd_inp.size(); ++i) {
                    if (ctx[i] != embd_inp[i - offset]) break;
                    ++n_past;
                    last_n_tokens.push_back(ctx[i]);
                    if (i + 2 - offset >= embd_inp.size()) break;
                }
                const size_t gained = (size_t)(n_past - old);
                last_n_tokens.erase(last_n_tokens.begin(),
                                    last_n_tokens.begin() + (std::ptrdiff_t)std::min(gained, last_n_tokens.size()));
                embd_inp.erase(embd_inp.begin(), embd_inp.begin() + (std::ptrdiff_t)gained);
                // Returns before the clear below, so the buffer survives and can be matched again
                // by the next prompt.
                return;
            }
        }
    }
    smart_context_tokens.clear();

    // Needs a nearly full context, a long remaining prompt and a large unmatched part. At nctx =
    // 2048, a context of 2000 with 100 matched leaves 1900, above 1024.
    if ((int64_t)ctx.size() >= thr_context && (int64_t)prompt_len >= thr_input &&
        (int64_t)ctx.size() - n_past > thr_past) {
        // Drops the front half: 1500 remaining tokens become 750. The freed 750 positions are the
        // allowance by which later prompts can grow.
        const int32_t half = (int32_t)(float(prompt_len) * 0.5f);
        smart_context_tokens.assign(embd_inp.begin() + half, embd_inp.end());
        embd_inp = smart_context_tokens;
        printf("\n[New Smart Context Triggered! Buffered Token Allowance: %d]", half);
    }
}

// Handles a prompt that lost a block in its middle: the block is cut from the cache and the token
// record instead of evaluating everything after it again. Afterwards the record begins with the
// common prefix plus the shared run, which ContextFastForward can match as leading tokens. Each
// early return leaves both unchanged.
void PurgeMissingTokens(const cache_shift_fn &shift, std::vector<int32_t> &current_context_tokens,
                        std::vector<int32_t> &new_context_tokens, const int32_t genamt, const int32_t nctx) {
    const int64_t n_new = (int64_t)new_context_tokens.size();
    const int64_t n_cur = (int64_t)current_context_tokens.size();

    int64_t prefix = 0;
    while (prefix < n_cur && prefix < n_new && current_context_tokens[prefix] == new_context_tokens[prefix]) ++prefix;
    if (n_new <= prefix + 1) return;
    if (n_new <= 5 || n_cur <= 5) return;
    if (n_new - prefix < nctx / 20 + 200) return;

    const int64_t limit = std::min<int64_t>((int32_t)(double(nctx) * 0.55), n_new - prefix - genamt - (nctx / 60 + 50));
    // For nctx = 2048, 1000 tokens after the prefix and genamt = 100, limit is min(1126, 1000 -
    // 100 - 84) = 816. The lower bound is 102 - 34 + 150 = 218, so the run must exceed 816.
    const int64_t need = std::max<int64_t>(limit, nctx / 20 - nctx / 60 + 150);

    const std::vector<int32_t> cur_tail(current_context_tokens.begin() + prefix, current_context_tokens.end());
    const std::vector<int32_t> new_tail(new_context_tokens.begin() + prefix, new_context_tokens.end());
    const std::vector<int32_t> shared = LongestCommonSubseq(cur_tail, new_tail);
    // The run must directly follow the prefix in the new prompt; otherwise removing one block
    // could not make the two sequences line up.
    if (!((int64_t)shared.size() > need && ArrStartWith(new_tail, shared))) return;

    const int64_t found = ArrFindIndexOf(current_context_tokens, shared);
    // The search covers the whole record, so the run may turn up at or before the end of the
    // prefix, where there is no block to remove.
    if (found <= prefix) return;

    const int32_t diff = (int32_t)(found - prefix);
    // Cache and token record must change by the same range. With prefix = 100 and found = 400,
    // entries 100 to 399 go and the run then starts at 100.
    shift((int32_t)prefix, (int32_t)found);
    current_context_tokens.erase(current_context_tokens.begin() + prefix, current_context_tokens.begin() + found);
    printf("\n[Context Shifting: Erased %d tokens at position %d]", diff, (int32_t)prefix + 1);
}

} // namespace qmre
