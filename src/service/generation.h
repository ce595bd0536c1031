// Internal interface of the generation service: the runner families that the dispatcher
// and the loop select by format, the sampler chain, context reuse, tokenizing by format
// and the grammar seam.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/grammar_parser.h"
#include "qmre.h"
#include "runtime/sampling/llama_sampling.h"
#include "service/format_detection.h"
#include "support/process_record.h"

struct llama_grammar;

namespace qmre {

// ---------------------------------------------------------------------------------------
// Runner families. Every family of model formats has one entry: how it loads, evaluates a
// batch, exposes its logits, tokenizes, names its tokens and ends a sequence. The
// dispatcher and the generation loop reach a runner only through its entry, so a new
// runner adds an entry and touches neither.

// Settings of one load attempt that the family loaders read besides the record.
struct load_attempt {
    const load_model_inputs *inputs;
    FileFormat format;
    FileFormatExtraMeta meta;
    int32_t context_length; // C, after the 16k limit of the older formats
    float rope_freq_base;
    float rope_freq_scale;
    bool rope_custom;
    int32_t main_gpu;       // the record's main_gpu, negative taken as 0
};

// How a family takes part in reusing the previous request's context.
enum class reuse_kind {
    prefix,      // prefix reuse, smart context when the load enabled it
    full_prefix, // recurrent state: all or nothing
    shiftable,   // key-value cache that can be trimmed and shifted (context shifting)
};

struct runner_family {
    const char *name;
    bool (*serves)(int format);
    // Loads the model into the family's slot; answers a LoadOutcome.
    int (*load)(const load_attempt &attempt);
    // Evaluates the tokens at position n_past with n_threads threads; false on failure.
    // `need_logits` false allows a runner to skip its output head.
    bool (*eval)(FileFormat format, std::vector<int32_t> &tokens, int32_t n_past, int32_t n_threads,
                 bool need_logits);
    // The logits of the last evaluated token and their count; null when there are none.
    float *(*logits)(size_t &count);
    // Largest batch one eval call accepts (0: no limit of its own).
    int32_t (*max_batch)();
    // Context length the loaded model can hold (0: no limit of its own).
    int32_t (*context_capacity)();
    // Cuts the model's cache after position n_past (null: nothing to cut).
    void (*cut_cache)(int32_t n_past);
    // Removes positions [p0, p1) of the cache and moves the later ones down (context
    // shifting; null unless reuse is shiftable).
    void (*shift_cache)(int32_t p0, int32_t p1);
    // Prepares a request's first evaluation: n_past 0 starts from the initial state.
    void (*begin_request)(int32_t n_past);
    void (*tokenize)(const std::string &text, std::vector<int32_t> &out, FileFormat format);
    std::string (*token_text)(int32_t id, FileFormat format);
    int32_t (*eos)(FileFormat format, int32_t n_vocab);
    reuse_kind reuse;
    // Prompt batches may use the BLAS batch size (never for the oldest and recurrent ones).
    bool blas_prompt_batches;
    // The last context token is evaluated again when a request reuses everything
    // (a recurrent state holds no logits of its own).
    bool reevaluate_last_token;
};

// The family of a format; formats without a runner get the entry of the word vocabulary
// (no loader, no evaluation).
const runner_family &family_for(int format);

// ---------------------------------------------------------------------------------------
// Sampler chain.

int32_t SampleLogits(const float *logits, int32_t n_ctx, int32_t n_vocab, int32_t rep_pen_range, float rep_pen,
                     float top_k, float top_a, float top_p, float min_p, float typical_p, float tfs, float temp,
                     std::mt19937 &rng, int32_t mirostat, float mirostat_tau, float mirostat_eta,
                     const std::vector<int32_t> &sampler_order, llama_grammar *grammar);
int32_t sample_token(llama_token_data_array *candidates, std::mt19937 &rng);
int32_t sample_token_mirostat(int32_t n_vocab, llama_token_data_array *candidates, std::mt19937 &rng, float tau,
                              float eta, int32_t m, float *mu);
int32_t sample_token_mirostat_v2(llama_token_data_array *candidates, std::mt19937 &rng, float tau, float eta,
                                 float *mu);
void sample_top_a(llama_token_data_array *candidates, float a, size_t min_keep);
void sample_rep_pen(int32_t n_ctx, int32_t rep_pen_range, float rep_pen, llama_token_data_array *candidates);
void sample_temperature(llama_token_data_array *candidates, float temp);
int32_t eos_token_for_format(FileFormat format, int32_t n_vocab);

// Mirostat's mu: unset until the first Mirostat step after a load.
extern bool mirostat_mu_set;
extern float mirostat_mu;

// ---------------------------------------------------------------------------------------
// Grammar seam: the active grammar and the three calls of the loop and the sampler.

extern llama_grammar *grammar;
// Grammar text of the previous request.
extern process_record<std::string> last_grammar_text;
// Replaces the active grammar by the one `text` describes, or by none.
void install_grammar(const std::string &text);
// Sets to minus infinity the logit of every candidate the grammar cannot accept.
void sample_grammar(FileFormat format, int32_t n_vocab, llama_token_data_array *candidates,
                    const llama_grammar *grammar);
// Set by sample_grammar: the grammar is complete and accepts no further text, so the
// end-of-sequence token was the only candidate it left.
extern bool grammar_allows_only_end;
// Moves the active grammar past the token; false when the token leaves no way on.
bool advance_grammar(int32_t id);

// ---------------------------------------------------------------------------------------
// Context reuse.

std::vector<int32_t> LongestCommonSubseq(const std::vector<int32_t> a, const std::vector<int32_t> b);
bool ArrStartWith(const std::vector<int32_t> target, const std::vector<int32_t> start);
int32_t ArrFindIndexOf(const std::vector<int32_t> target, const std::vector<int32_t> run);

void ContextFastForward(std::vector<int32_t> &current_context_tokens, std::vector<int32_t> &embd_inp,
                        int32_t &n_past, std::vector<int32_t> &last_n_tokens, const int32_t nctx,
                        std::vector<int32_t> &smart_context_tokens, const bool smart_enabled,
                        const bool full_prefix_required);

// The cache edits of context shifting: remove positions [p0, p1), then move the cells
// from p1 on down by p1 - p0.
using cache_shift_fn = std::function<void(int32_t p0, int32_t p1)>;
void PurgeMissingTokens(const cache_shift_fn &shift, std::vector<int32_t> &current_context_tokens,
                        std::vector<int32_t> &new_context_tokens, const int32_t genamt, const int32_t nctx);

// ---------------------------------------------------------------------------------------
// Tokenizing and token text by format.

void tokenize_by_format(const std::string &text, std::vector<int32_t> &out, FileFormat format);
std::string token_text_by_format(int32_t id, FileFormat format);
std::string token_list_debug_string(const std::vector<int32_t> &ids);

// The word-vocabulary forms that the families without a tokenizer of their own use.
void tokenize_word_vocab(const std::string &text, std::vector<int32_t> &out, FileFormat format);
std::string token_text_word_vocab(int32_t id, FileFormat format);

// The GGUF runtime's forms (special-token parsing on, BOS first).
void tokenize_gguf(const std::string &text, std::vector<int32_t> &out, FileFormat format);
std::string token_text_gguf(int32_t id, FileFormat format);

// The automatic RoPE base for an effective context length.
int32_t automatic_rope_base(int32_t effective_ctx);

} // namespace qmre

// The parse behind the active grammar.
extern qmre::process_record<grammar_parser::parse_state> parsed_grammar;
