/*
 * Defines the process-wide state that loading, sampling and generation share, together with a
 * restartable timer. The start values hold until gpttype_load_model stores the settings of a load.
 * Atomic values can be read while another thread writes them; the plain ones have no such
 * protection of their own.
 */
#include "service/service_state.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

extern "C" {
// C linkage keeps these names unmangled, so they can be looked up by their plain names.
qmre::process_record<std::deque<std::string>> generated_tokens;
std::atomic<bool> generation_finished{false};
std::atomic<int32_t> last_stop_reason{STOP_REASON_NONE};
std::atomic<float> last_eval_time{0.0f};
std::atomic<float> last_process_time{0.0f};
std::atomic<int32_t> last_token_count{0};
std::atomic<int32_t> total_gens{0};
qmre::process_record<std::string> executable_path;
qmre::process_record<std::string> lora_filename;
qmre::process_record<std::string> lora_base;
}

qmre::process_record<std::vector<std::string>> rwkv_vocab;

namespace qmre {

std::mutex output_mutex;
process_record<std::string> generated_text;
process_record<std::string> pending_output_snapshot;
std::atomic<int32_t> remaining_tokens{0};
std::atomic<int32_t> unused_tokens{0};

FileFormat load_attempt_format = FF_UNKNOWN;
FileFormatExtraMeta file_format_meta;

FileFormat file_format = FF_UNKNOWN;
int32_t n_threads = 4;
int32_t n_blas_threads = 4;
int32_t n_batch = 8;
int32_t n_blas_batch = 512;
int32_t debug_mode = 0;
bool use_smart_context = false;
bool use_context_shift = false;
int32_t n_vocab = 0;
int32_t loaded_context_length = 0;
process_record<std::string> model_path;
process_record<std::vector<std::string>> stop_sequences;
process_record<std::vector<std::string>> banned_token_texts;
process_record<gpt_params> generation_params;
process_record<std::vector<float>> runner_logits;
size_t mem_per_token = 0;

// The context is built on the model, so the pair is released context first and both pointers are
// then cleared. Null means that no GGUF model is loaded.
llama_context *llama_ctx_gguf = nullptr;
llama_model *llama_model_gguf = nullptr;

// The newest tokens sit at the end, where the repetition penalty takes its window.
process_record<std::vector<int32_t>> last_n_tokens;
process_record<std::vector<int32_t>> current_context_tokens;
process_record<std::vector<int32_t>> smart_context_tokens;
process_record<std::vector<int32_t>> banned_token_ids;
// Emptied at each draw and refilled only when debug_mode is 1.
process_record<std::vector<llama_token_data>> last_candidates;
int32_t n_past = 0;

namespace {
// Set at library load (static initialisation of a trivially constructible value).
std::atomic<int64_t> bench_timer_start_ns{0};
struct timer_init {
    // Starts the clock during static initialisation, so timer_check has a valid start even before
    // the first timer_start call.
    timer_init() { timer_start(); }
} timer_init_once;
int64_t now_ns() {
    // The steady clock does not jump when the system time is changed, so elapsed times cannot turn
    // negative.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

// The standard library may answer 0 when the count is unknown; gpttype_load_model then applies no
// upper limit.
int32_t machine_threads() { return (int32_t)std::min<unsigned>(std::thread::hardware_concurrency(), INT_MAX); }

void timer_start() { bench_timer_start_ns = now_ns(); }

double timer_check() {
    // Integer division drops fractions of a millisecond: 1234567890 ns become 1234 ms, returned as
    // 1.234 seconds.
    const int64_t elapsed_ms = (now_ns() - bench_timer_start_ns) / 1000000;
    return double(elapsed_ms) * 0.001;
}

} // namespace qmre
