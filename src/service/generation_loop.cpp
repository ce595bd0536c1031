// The generation loop: serves one request of the exported interface.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>

#include "backend/ggml_bridge.h"
#include "service/generation.h"
#include "service/gpttype.h"
#include "service/service_state.h"

namespace {

using namespace qmre;

// Used when a request brings no sampler order of its own: the repetition penalty comes first and
// temperature last.
const int32_t default_sampler_order[] = {SAMPLER_REP_PEN, SAMPLER_TOP_K,   SAMPLER_TOP_A,      SAMPLER_TAIL_FREE,
                                         SAMPLER_TYPICAL, SAMPLER_TOP_P,   SAMPLER_TEMPERATURE};

// Drops the oldest entry for each new one, so a non-empty window keeps its length; an empty one
// grows to a single entry.
void shift_into_window(std::vector<int32_t> &window, int32_t token) {
    if (!window.empty()) window.erase(window.begin());
    window.push_back(token);
}

// The text for a verbose dump: line feeds shown as \n, bell characters removed.
std::string printable(std::string s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '\n') out += "\\n";
        else if (c != '\a') out += c;
    }
    return out;
}

std::string without_bell(const std::string &s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c != '\a') out += c;
    }
    return out;
}

// Shared ending for failures: status 0, empty text, and the finished flag set so that a failed
// request does not look as if it were still running. It returns its argument, which lets callers
// write it as their return statement.
generation_outputs &fail_request(generation_outputs &output) {
    fprintf(stderr, "\nFailed to predict! Check your context buffer sizes!\n");
    fflush(stderr);
    output.status = 0;
    output.text[0] = '\0';
    generation_finished = true;
    return output;
}

// Stops the running request after this step (end of sequence, stop string).
void end_budget() {
    // The rest of the budget is saved before it is zeroed; the zero then makes the loop's
    // condition fail on its next test.
    unused_tokens = remaining_tokens.load();
    remaining_tokens = 0;
}

// Trims the prompt to the context, works out what the previous request's context can supply,
// evaluates the remainder in batches, and then samples token by token until the budget reaches 0.
// Exceptions other than a failed allocation during context reuse pass to gpttype_generate.
generation_outputs &run_request(const generation_inputs &inputs, generation_outputs &output) {
    // --- request set-up
    {
        // The snapshot is left alone: it is refreshed before it is handed out, and a
        // poller may still be reading the text it returned last.
        std::lock_guard<std::mutex> lock(output_mutex);
        generated_text->clear();
    }
    // The default answer. Only an end-of-sequence token or a stop string replaces it, so an
    // aborted request, or one whose grammar has no way on, also reports the limit.
    last_stop_reason = STOP_REASON_LIMIT;
    stop_sequences->clear();
    for (const char *s : inputs.stop_sequences) {
        // Empty strings must be skipped: one would be found in any text and end the request after
        // its first token.
        if (s && *s) stop_sequences->push_back(s);
    }
    const std::string memory_text = inputs.memory ? inputs.memory : "";
    generation_params->prompt = inputs.prompt ? inputs.prompt : "";

    gpt_params &p = *generation_params;
    p.seed = (uint32_t)inputs.seed;
    p.top_k = inputs.top_k;
    p.top_p = inputs.top_p;
    p.min_p = inputs.min_p;
    p.tfs_z = inputs.tfs;
    p.typical_p = inputs.typical_p;
    p.temp = inputs.temperature;
    p.repeat_penalty = inputs.repeat_penalty;
    p.repeat_last_n = inputs.repeat_last_n;
    p.mirostat = inputs.mirostat;
    p.mirostat_tau = inputs.mirostat_ent;
    p.mirostat_eta = inputs.mirostat_lr;
    // A negative budget generates nothing, like 0, and keeps every count at 0 or above.
    p.n_predict = std::max(inputs.n_predict, 0);
    p.n_ctx = inputs.context_size;
    p.n_batch = n_batch;
    p.n_threads = n_threads;

    generation_finished = false;
    {
        std::lock_guard<std::mutex> lock(output_mutex);
        generated_tokens->clear();
    }

    const std::string grammar_text = inputs.grammar ? inputs.grammar : "";
    // The grammar keeps its position from the previous request only if the caller asks for it and
    // the text is non-empty and unchanged. Otherwise it is installed afresh, and an empty text
    // removes it.
    if (!(inputs.keep_grammar_state && !grammar_text.empty() && grammar_text == *last_grammar_text)) {
        install_grammar(grammar_text);
    }
    *last_grammar_text = grammar_text;

    if (p.repeat_last_n < 1) p.repeat_last_n = 1;
    // A top_k below 1 becomes the full vocabulary size, so that it limits nothing.
    if (p.top_k < 1) p.top_k = n_vocab;
    // Both 0 and the value that -1 turns into by the cast above ask for a seed taken from the
    // clock.
    if (p.seed == 0 || p.seed == 0xFFFFFFFFu) p.seed = (uint32_t)time(nullptr);

    const runner_family &family = family_for(file_format);

    // The request's context can never be larger than what the model was loaded with; a
    // request without one (0 or below) takes the loaded one.
    int32_t nctx = inputs.context_size;
    const int32_t capacity = family.context_capacity ? family.context_capacity() : 0;
    if (nctx < 1) nctx = capacity > 0 ? capacity : loaded_context_length;
    if (capacity > 0 && nctx > capacity) nctx = capacity;
    if (nctx < 1) nctx = 1;

    // --- prompt assembly
    std::vector<int32_t> embd_inp, memory_tokens, bos_probe;
    tokenize_by_format(generation_params->prompt, embd_inp, file_format);
    if (!memory_text.empty()) tokenize_by_format(memory_text, memory_tokens, file_format);
    tokenize_by_format("", bos_probe, file_format);
    // The probe's first token, if there is one, is what the trims below write at the front of a
    // shortened text.
    const bool has_bos = !bos_probe.empty();
    const int32_t bos = has_bos ? bos_probe[0] : 0;
    // Held in 64 bits so that adding a very large budget to the token counts cannot overflow.
    int64_t n_predict = p.n_predict;

    if ((int64_t)embd_inp.size() + n_predict > nctx) {
        // At least one prompt token stays, however large the budget.
        const int64_t keep = std::max<int64_t>(nctx - n_predict, 1);
        // The newest tokens are kept. With nctx 2048, a budget of 512 and 2000 prompt tokens, keep
        // is 1536 and the first 464 go.
        if ((int64_t)embd_inp.size() > keep) embd_inp.erase(embd_inp.begin(), embd_inp.end() - keep);
        // Overwrites the first kept token instead of inserting, so the length stays at keep.
        if (has_bos && !embd_inp.empty()) embd_inp[0] = bos;
    }
    if (!memory_text.empty()) {
        // The memory goes in front and brings its own BOS, so the prompt's copy is removed to
        // avoid a second one in the middle of the text.
        if (has_bos && !embd_inp.empty() && embd_inp[0] == bos) embd_inp.erase(embd_inp.begin());
        // The 4 spare positions keep a long memory from crowding out the whole prompt: when the
        // memory is cut to nctx - n_predict - 4, the last 4 prompt tokens still fit.
        if ((int64_t)memory_tokens.size() + n_predict + 4 > nctx) {
            const int64_t keep = std::max<int64_t>(nctx - n_predict - 4, 0);
            if ((int64_t)memory_tokens.size() > keep) {
                memory_tokens.erase(memory_tokens.begin(), memory_tokens.end() - keep);
            }
            if (has_bos && !memory_tokens.empty()) memory_tokens[0] = bos;
        }
        const int64_t total = (int64_t)memory_tokens.size() + (int64_t)embd_inp.size() + n_predict;
        // What is still too much comes off the front of the prompt, not the memory. Going on with
        // the example, 300 memory tokens, 1535 prompt tokens and a budget of 512 make 2347; the
        // excess of 299 leaves 1236 prompt tokens and a total of 2048.
        if (total > nctx) {
            const int64_t excess = total - nctx;
            if (excess <= (int64_t)embd_inp.size()) embd_inp.erase(embd_inp.begin(), embd_inp.begin() + excess);
            else embd_inp.clear();
        }
        embd_inp.insert(embd_inp.begin(), memory_tokens.begin(), memory_tokens.end());
    }

    // The budget never takes the context past what the model can hold: the last sampled
    // token is never evaluated, so the positions run up to prompt + budget - 1.
    int32_t budget = (int32_t)n_predict;
    // With capacity 2048 and 2000 prompt tokens, a budget of 100 is cut to 49: 2000 + 49 exceeds
    // the capacity by just the one token that is never evaluated.
    if (capacity > 0 && (int64_t)embd_inp.size() + budget > (int64_t)capacity + 1) {
        budget = (int32_t)std::max<int64_t>((int64_t)capacity + 1 - (int64_t)embd_inp.size(), 0);
    }
    n_predict = budget;
    p.n_predict = budget;

    // The repetition window never reaches further back than the context, nor beyond what
    // this request can put into it (every token counts once, plus one leading zero so that
    // the zeros' part of a longer window stays represented): a larger setting acts as the
    // whole history.
    const int64_t tokens_held = (int64_t)embd_inp.size() + budget + 1;
    const int64_t history = std::min<int64_t>({p.repeat_last_n, nctx, tokens_held + 1});
    last_n_tokens->assign((size_t)history, 0);
    n_past = 0;

    // --- context reuse
    try {
        // Each way ends in ContextFastForward, which leaves in n_past the number of reused tokens
        // and in embd_inp only those still to evaluate. A recurrent state cannot be cut back to an
        // earlier position, so there the old context must be reused whole or not at all.
        if (family.reuse == reuse_kind::full_prefix) {
            ContextFastForward(*current_context_tokens, embd_inp, n_past, *last_n_tokens, nctx, *smart_context_tokens,
                               false, true);
        } else if (family.reuse == reuse_kind::shiftable && use_context_shift && family.shift_cache) {
            // Has to run first: it removes the stretch missing from the new prompt from the cache
            // and the token list, so that the tokens after it can match as part of the common
            // prefix.
            PurgeMissingTokens(family.shift_cache, *current_context_tokens, embd_inp, budget, nctx);
            ContextFastForward(*current_context_tokens, embd_inp, n_past, *last_n_tokens, nctx, *smart_context_tokens,
                               false, false);
        } else {
            ContextFastForward(*current_context_tokens, embd_inp, n_past, *last_n_tokens, nctx, *smart_context_tokens,
                               use_smart_context, false);
        }
    } catch (const std::bad_alloc &) {
        // Too large to compare: evaluate everything afresh.
        embd_inp.insert(embd_inp.begin(), current_context_tokens->begin(),
                        current_context_tokens->begin() + std::min<size_t>((size_t)n_past, current_context_tokens->size()));
        // Zeroed only after the insertion above, which needs the old n_past to put the reused
        // tokens back in front of the prompt.
        n_past = 0;
        last_n_tokens->assign((size_t)history, 0);
        smart_context_tokens->clear();
    }
    // The cache and the token list are both cut to n_past, so that list index and cache position
    // agree before new tokens are appended.
    if (family.cut_cache) family.cut_cache(n_past);
    current_context_tokens->resize((size_t)n_past, 0);

    // --- BLAS prompt mode
    const int32_t saved_batch = p.n_batch;
    const int32_t saved_threads = p.n_threads;
    bool blas_mode = false;
    // The size tested is what remains after reuse, so a long prompt that is mostly reused stays in
    // normal mode. A BLAS batch setting of -1 turns the mode off.
    if (family.blas_prompt_batches && embd_inp.size() >= 32 && ggml_bridge::cpu_has("BLAS") && n_blas_batch != -1) {
        blas_mode = true;
        // Other formats are capped: a setting of 512 gives them batches of 256. Both values hold
        // for the prompt only and are restored before the first token is sampled.
        p.n_batch = ff_is_llama_or_gguf(file_format) ? n_blas_batch : std::min(n_blas_batch, 256);
        p.n_threads = ggml_bridge::has_gpu_device() ? n_blas_threads : 1;
    }
    const char *blas_suffix = blas_mode ? " [BLAS]" : "";

    // --- remaining set-up
    unused_tokens = 0;
    remaining_tokens = budget;
    // Seeded anew for each request, so the random draws depend on this request's seed and not on
    // earlier requests.
    std::mt19937 rng(p.seed);

    std::vector<int32_t> sampler_order;
    if (inputs.sampler_order_len < 1) {
        sampler_order.assign(std::begin(default_sampler_order), std::end(default_sampler_order));
    } else {
        const int32_t n = std::min(inputs.sampler_order_len, (int32_t)QMRE_SAMPLER_MAX);
        for (int32_t i = 0; i < n; ++i) {
            int32_t v;
            // Copies the entry's bytes, so the number the caller supplied reaches the list
            // unchanged.
            memcpy(&v, &inputs.sampler_order[i], sizeof v);
            sampler_order.push_back(v);
        }
    }

    timer_start();

    if (family.begin_request) family.begin_request(n_past);
    // Without a token to evaluate there would be no logits for the first sample. The token is also
    // taken off the context list, because the loop appends it again when it queues it and it would
    // otherwise be listed twice.
    if (family.reevaluate_last_token && n_past > 0 && embd_inp.empty() && !current_context_tokens->empty()) {
        embd_inp.push_back(current_context_tokens->back());
        current_context_tokens->pop_back();
    }

    if (n_vocab <= 0) printf("\nWarning! n_vocab is invalid, maybe bad format!");

    // The vocabulary is scanned once and the ids serve later requests; the scan repeats only while
    // it has found nothing.
    if (banned_token_ids->empty() && !banned_token_texts->empty()) {
        printf("\n[First Run] Banning %zu token sequences...", banned_token_texts->size());
        for (int32_t id = 0; id < n_vocab; ++id) {
            const std::string text = token_text_by_format(id, file_format);
            for (const std::string &banned : *banned_token_texts) {
                // Matches anywhere inside a token's text: banning "ab" also bans a token "cabs".
                // The break keeps an id from being listed once per matching text.
                if (text.find(banned) != std::string::npos) {
                    banned_token_ids->push_back(id);
                    break;
                }
            }
        }
        printf("\nBanned a total of %zu tokens.\n", banned_token_ids->size());
    }

    if (debug_mode != -1) printf("\n");
    if (debug_mode == 1) {
        printf("\n[Debug: Dump Input Tokens, format: %d]\n", (int)file_format);
        const std::string dump = token_list_debug_string(embd_inp) + "\n\n[Debug: n_past=" + std::to_string(n_past) +
                                 " Context Size = " + std::to_string(current_context_tokens->size()) + "]\n" +
                                 token_list_debug_string(*current_context_tokens);
        printf("%s\n\n", without_bell(dump).c_str());
    }

    // --- the loop
    const size_t prompt_count = embd_inp.size();
    // Counts prompt tokens queued into embd, which are evaluated one pass later.
    size_t input_consumed = 0;
    std::vector<int32_t> embd;
    // However the request ends, the tokens still waiting in `embd` (the last sampled one,
    // or a batch that failed) never reached the model: they leave the context's token list,
    // so that the next request evaluates them instead of counting them as reused.
    struct unevaluated_trim {
        const std::vector<int32_t> &pending;
        ~unevaluated_trim() {
            std::vector<int32_t> &held = *current_context_tokens;
            // Works because every token put into embd is also appended to the context list, so the
            // pending ones are its tail. embd is declared before this guard and is therefore still
            // alive when the destructor runs, also while an exception unwinds.
            held.resize(held.size() - std::min(held.size(), pending.size()));
        }
    } trim_on_exit{embd};
    bool started = false;
    int32_t sampled = 0;
    double pt_secs = 0.0, gen_secs = 0.0;
    const int32_t runner_batch = family.max_batch ? family.max_batch() : 0;

    // Each pass evaluates what the previous one queued, then either queues more prompt or samples
    // one token. With 10 prompt tokens and a batch of 8, the first pass queues 8, the second
    // evaluates them and queues 2, and the third evaluates those and samples. A budget of 0 skips
    // even the prompt.
    while (remaining_tokens > 0) {
        if (!started && debug_mode != -1) {
            printf("\rProcessing Prompt%s (%zu / %zu tokens)", blas_suffix, input_consumed, prompt_count);
        }
        fflush(stdout);

        if (!embd.empty()) {
            if (family.eval == nullptr) {
                printf("\nCannot find eval function\n");
                fflush(stdout);
                return fail_request(output);
            }
            // input_consumed already includes the batch in embd, so this is true once at most 2
            // prompt tokens follow it. For 100 tokens in batches of 40 the differences are 60, 20
            // and 0, and only the last batch asks for logits.
            const bool need_logits = started || prompt_count - input_consumed < 3;
            if (!family.eval(file_format, embd, n_past, p.n_threads, need_logits)) return fail_request(output);
            // n_past advances and embd is emptied only after success; a failed batch stays in
            // embd, where the exit guard finds it.
            n_past += (int32_t)embd.size();
            embd.clear();
        }

        if (input_consumed < prompt_count) {
            int64_t limit = p.n_batch;
            if (runner_batch > 0) limit = std::min<int64_t>(limit, runner_batch);
            // A limit of 0 would queue nothing, and the loop would repeat without end.
            if (limit < 1) limit = 1;
            while (input_consumed < prompt_count && (int64_t)embd.size() < limit) {
                const int32_t tok = embd_inp[input_consumed++];
                shift_into_window(*last_n_tokens, tok);
                current_context_tokens->push_back(tok);
                embd.push_back(tok);
            }
            continue;
        }

        // --- sample one token
        if (!started) {
            // Reached once, when the whole prompt has been evaluated: the batch and thread
            // settings return to normal, and the timer restarts so that prompt and generation are
            // measured apart.
            p.n_batch = saved_batch;
            p.n_threads = saved_threads;
            pt_secs = timer_check();
            timer_start();
            if (debug_mode != -1) printf("\n");
        }

        const int32_t eos = family.eos(file_format, n_vocab);
        size_t logit_count = 0;
        float *logits = family.logits ? family.logits(logit_count) : nullptr;
        // The smaller of vocabulary size and logit count, so that no index below runs past either
        // one.
        const int32_t nv = (int32_t)std::min<int64_t>(std::max(n_vocab, 0), (int64_t)logit_count);
        if (logits == nullptr || nv <= 0) return fail_request(output);

        float lowest = std::numeric_limits<float>::infinity();
        for (int32_t i = 0; i < nv; ++i) {
            if (logits[i] < lowest) lowest = logits[i];
        }
        // Lies below every logit unless the lowest is exactly 0: a lowest of -12.5 gives -20.5, a
        // lowest of 3 gives 0. Staying finite, it makes a token very unlikely without removing it
        // from the candidates.
        const float floor_value = lowest < 0 ? lowest - 8 : 0.0f;
        // Written straight into the runner's buffer, so it has to happen after the evaluation and
        // before SampleLogits reads it.
        if (!inputs.unban_eos && eos >= 0 && eos < nv) logits[eos] = floor_value;
        for (const int32_t id : *banned_token_ids) {
            if (id >= 0 && id < nv) logits[id] = floor_value;
        }

        const int32_t id = SampleLogits(logits, nctx, nv, p.repeat_last_n, p.repeat_penalty, (float)p.top_k,
                                        inputs.top_a, p.top_p, p.min_p, p.typical_p, p.tfs_z, p.temp, rng,
                                        p.mirostat, p.mirostat_tau, p.mirostat_eta, sampler_order, grammar);

        // Tested before the grammar is advanced, so that a completed text reports the end of
        // sequence as its stop reason; the branch below leaves the reason at the limit.
        if (grammar != nullptr && grammar_allows_only_end && id == eos && !inputs.unban_eos) {
            // The text is complete and the grammar allows nothing more: the request ends here,
            // without counting or emitting the end-of-sequence token it may not sample.
            end_budget();
            last_stop_reason = STOP_REASON_EOS;
            started = true;
            break;
        }
        if (grammar != nullptr && !advance_grammar(id)) {
            // No token continues the grammar: the request ends here, without the token.
            end_budget();
            started = true;
            break;
        }

        shift_into_window(*last_n_tokens, id);
        current_context_tokens->push_back(id);
        // Queued for the next pass. If the budget ends here, the token stays in embd and the exit
        // guard takes it off the context list.
        embd.push_back(id);
        // An abort may have set the budget to 0 in the meantime, which makes this -1; the loop
        // tests for greater than 0 and still ends.
        remaining_tokens.fetch_sub(1);
        ++sampled;

        const std::string text = token_text_by_format(id, file_format);
        {
            std::lock_guard<std::mutex> lock(output_mutex);
            // The list of separate tokens is filled only for streaming, while the joined text is
            // always extended. Both change under the lock because another thread may be reading
            // them.
            if (inputs.stream_tokens) generated_tokens->push_back(text);
            *generated_text += text;
        }

        if (debug_mode != -1) {
            printf("\rGenerating (%d / %d tokens)", (int)(n_predict - remaining_tokens.load()), (int)n_predict);
        }
        if (debug_mode == 1 && !last_candidates->empty()) {
            printf(" [");
            bool first = true;
            for (const llama_token_data &c : *last_candidates) {
                if (!first) printf(" ");
                first = false;
                printf("(%s %.2f%%)", printable(token_text_by_format(c.id, file_format)).c_str(), c.prob * 100.0f);
            }
            printf("]\n");
        }

        // Unlike the grammar's ending above, this token has already been counted and its text
        // appended.
        if (inputs.unban_eos && id == eos) {
            unused_tokens = remaining_tokens.load();
            if (debug_mode != -1) printf("\n(EOS token triggered!)");
            remaining_tokens = 0;
            last_stop_reason = STOP_REASON_EOS;
        }
        for (const std::string &stop : *stop_sequences) {
            // Searches the whole text and not just the new token, so a stop string split over
            // several tokens is found, such as "##" followed by "#". The stop string stays in the
            // output.
            if (generated_text->find(stop) != std::string::npos) {
                end_budget();
                if (debug_mode != -1) printf("\n(Stop sequence triggered: <%s>)", stop.c_str());
                last_stop_reason = STOP_REASON_STOP_SEQUENCE;
                break;
            }
        }
        fflush(stdout);
        started = true;
    }

    // --- end of the request
    gen_secs = timer_check();
    // n_predict - unused_tokens, counted directly: an abort that lands between the loop's
    // test and its decrement cannot make the count disagree with the tokens produced.
    const int32_t generated = sampled;
    // prompt_count leaves out reused tokens. With 100 prompt tokens in 0.5 s this is 5 ms per
    // token; with none, the division is avoided and the plain time is shown.
    const float pt_ms = (float)(prompt_count > 0 ? pt_secs * 1000.0 / (double)prompt_count : pt_secs * 1000.0);
    const float gen_ms = (float)(generated > 0 ? gen_secs * 1000.0 / generated : gen_secs * 1000.0);
    const double total_secs = pt_secs + gen_secs;
    // The rate covers prompt and generation together: 50 tokens after 0.5 s of prompt and 2 s of
    // generation give 20 per second.
    const float tps = (generated == 0 || total_secs <= 0) ? 0.0f : (float)(generated / total_secs);
    // The context size shown still includes a last token that was never evaluated, since the exit
    // guard runs only on return.
    printf("\nContextLimit: %d/%d, Processing:%.2fs (%.1fms/T), Generation:%.2fs (%.1fms/T), Total:%.2fs (%.2fT/s)",
           (int)current_context_tokens->size(), nctx, pt_secs, pt_ms, gen_secs, gen_ms, total_secs, tps);
    fflush(stdout);

    output.status = 1;
    generation_finished = true;
    last_eval_time = gen_ms;
    last_process_time = pt_ms;
    last_token_count = generated;
    total_gens.fetch_add(1);

    // One byte is kept for the terminator; a longer text is shortened in the output, while
    // generated_text keeps all of it.
    const size_t n = std::min(generated_text->size(), (size_t)QMRE_OUTPUT_TEXT_SIZE - 1);
    memcpy(output.text, generated_text->data(), n);
    output.text[n] = '\0';
    return output;
}

} // namespace

// Keeps exceptions from leaving the exported interface and turns them into a failed result. By the
// time a handler runs, unwinding has already removed the unevaluated tokens from the context list.
generation_outputs gpttype_generate(const generation_inputs inputs, generation_outputs &output) {
    try {
        return run_request(inputs, output);
    } catch (const std::exception &e) {
        // A text the tokenizer cannot take, or memory that ran out.
        fprintf(stderr, "\ngpttype_generate: %s", e.what());
    } catch (...) {
    }
    return fail_request(output);
}

bool gpttype_generate_abort() {
    using namespace qmre;
    // Reads and clears the budget in one atomic step. The loop notices at its next test, so a
    // running evaluation finishes first, and the request still returns normally with the text
    // produced so far.
    unused_tokens = remaining_tokens.exchange(0);
    return true;
}

const std::string &gpttype_get_pending_output() {
    using namespace qmre;
    // The copy is made under the lock, and the caller gets a reference to the copy, which the loop
    // does not touch while it appends. It stays unchanged until the next call here.
    std::lock_guard<std::mutex> lock(output_mutex);
    *pending_output_snapshot = *generated_text;
    return *pending_output_snapshot;
}
