// Process-wide state of the generation service that the exported readers see, the
// load wrapper's state and the load-time settings.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/common.h"
#include "qmre.h"
#include "runtime/sampling/llama_sampling.h"
#include "service/format_detection.h"
#include "support/process_record.h"

struct llama_context;
struct llama_model;

// --- exported values read by the generation interface
extern "C" {
// Streamed token texts of the current request; a deque, so that appending never moves
// the characters of an earlier entry while a poller holds its pointer.
QMRE_API extern qmre::process_record<std::deque<std::string>> generated_tokens;
QMRE_API extern std::atomic<bool> generation_finished;
QMRE_API extern std::atomic<int32_t> last_stop_reason;
QMRE_API extern std::atomic<float> last_eval_time;
QMRE_API extern std::atomic<float> last_process_time;
QMRE_API extern std::atomic<int32_t> last_token_count;
QMRE_API extern std::atomic<int32_t> total_gens;
// Copies of the load record's paths.
QMRE_API extern qmre::process_record<std::string> executable_path;
QMRE_API extern qmre::process_record<std::string> lora_filename;
QMRE_API extern qmre::process_record<std::string> lora_base;
}

// RWKV token texts by id, filled by the RWKV vocabulary readers.
QMRE_API extern qmre::process_record<std::vector<std::string>> rwkv_vocab;

namespace qmre {

// The only lock of the service: guards generated_text, pending_output_snapshot and
// generated_tokens.
extern std::mutex output_mutex;
extern process_record<std::string> generated_text;
extern process_record<std::string> pending_output_snapshot;

// Token budget of the running request; written by the loop and by abort from any thread.
extern std::atomic<int32_t> remaining_tokens;
extern std::atomic<int32_t> unused_tokens;

// Load wrapper state.
extern FileFormat load_attempt_format;
extern FileFormatExtraMeta file_format_meta;

// Load-time settings (written by the dispatcher).
extern FileFormat file_format;
extern int32_t n_threads;
extern int32_t n_blas_threads;
extern int32_t n_batch;
extern int32_t n_blas_batch;
extern int32_t debug_mode;
extern bool use_smart_context;
extern bool use_context_shift;
extern int32_t n_vocab;
// The context length C of the last load (after the 16k limit of the older formats).
extern int32_t loaded_context_length;
extern process_record<std::string> model_path;
extern process_record<std::vector<std::string>> stop_sequences;
extern process_record<std::vector<std::string>> banned_token_texts;
// The parameter record that carries a load's and a request's settings.
extern process_record<gpt_params> generation_params;
// Logits and memory-per-token of the GPT-family, MPT and RWKV evaluations.
extern process_record<std::vector<float>> runner_logits;
extern size_t mem_per_token;

// The GGUF slot: the context requests use and the model it was made from.
extern llama_context *llama_ctx_gguf;
extern llama_model *llama_model_gguf;

// Request-time state kept between requests.
extern process_record<std::vector<int32_t>> last_n_tokens;         // repetition window, oldest first
extern process_record<std::vector<int32_t>> current_context_tokens; // what the model's context holds
extern process_record<std::vector<int32_t>> smart_context_tokens;
extern process_record<std::vector<int32_t>> banned_token_ids;
extern process_record<std::vector<llama_token_data>> last_candidates;
extern int32_t n_past;

// Hardware threads of this machine (0 when it cannot tell).
int32_t machine_threads();

// The benchmark timer.
void timer_start();
double timer_check();

} // namespace qmre
