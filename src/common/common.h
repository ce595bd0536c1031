// The common layer's record of run settings and the physical-core count behind its thread
// default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/llama.h"

// Devices that tensor_split can give a proportion to.
constexpr int max_tensor_split_devices = 16;

// Physical cores: distinct thread-sibling groups in sysfs, else an estimate from the
// hardware thread count.
int32_t get_num_physical_cores();

// Sampling settings that the option parser fills and the usage text and run-information
// dump show.
struct gpt_sampling_params {
    int32_t n_history = 64;          // previous tokens to keep
    int32_t n_probs = 0;             // token probabilities to report per step
    int32_t top_k = 40;
    float top_p = 0.95f;
    float min_p = 0.05f;
    float tfs_z = 1.00f;
    float typical_p = 1.00f;
    float temp = 0.80f;
    int32_t repeat_last_n = 64;      // repetition window
    float repeat_penalty = 1.10f;
    float frequency_penalty = 0.00f;
    float presence_penalty = 0.00f;
    int32_t mirostat = 0;            // 0 off, 1 or 2
    float mirostat_tau = 5.00f;      // target entropy
    float mirostat_eta = 0.10f;      // learning rate
    bool penalize_nl = true;         // the newline token takes part in the penalties

    std::string grammar;             // GBNF grammar text
    std::string cfg_negative_prompt; // negative prompt for guidance
    float cfg_scale = 1.f;           // guidance strength; 1.0 = off

    std::unordered_map<llama_token, float> logit_bias; // negative infinity forbids a token
};

struct gpt_params {
    uint32_t seed = 0xFFFFFFFF;                     // 0xFFFFFFFF: seed from the clock
    int32_t n_threads = get_num_physical_cores();
    int32_t n_threads_batch = -1;                   // -1: same as n_threads
    int32_t n_predict = -1;                         // -1 unlimited, -2 until the context is full
    int32_t n_ctx = 512;                            // 0: the model's trained length
    int32_t n_batch = 512;
    int32_t n_keep = 0;                             // -1: all of the initial prompt
    int32_t n_draft = 16;
    int32_t n_chunks = -1;                          // -1: all
    int32_t n_parallel = 1;
    int32_t n_sequences = 1;
    float p_accept = 0.5f;
    float p_split = 0.1f;
    int32_t n_gpu_layers = -1;                      // -1: the runtime's default
    int32_t n_gpu_layers_draft = -1;
    int32_t main_gpu = 0;
    float tensor_split[max_tensor_split_devices] = {0};
    int32_t n_beams = 0;
    float rope_freq_base = 0.0f;                    // 0: the model's
    float rope_freq_scale = 0.0f;                   // 0: the model's
    float yarn_ext_factor = -1.0f;                  // negative: chosen from the scaling type
    float yarn_attn_factor = 1.0f;
    float yarn_beta_fast = 32.0f;
    float yarn_beta_slow = 1.0f;
    int32_t yarn_orig_ctx = 0;                      // 0: the model's trained length
    int8_t rope_scaling_type = -1;                  // a llama_rope_scaling_type; -1 unspecified

    int32_t top_k = 40;
    float top_p = 0.95f;
    float min_p = 0.0f;
    float tfs_z = 1.00f;
    float typical_p = 1.00f;
    float temp = 0.80f;
    float repeat_penalty = 1.10f;
    int32_t repeat_last_n = 64;
    float frequency_penalty = 0.00f;
    float presence_penalty = 0.00f;
    int32_t mirostat = 0;
    float mirostat_tau = 5.00f;
    float mirostat_eta = 0.10f;

    gpt_sampling_params sampling;

    std::string model = "models/7B/ggml-model-f16.gguf";
    std::string model_draft;
    std::string model_alias = "unknown";
    std::string prompt;
    std::string prompt_file;
    std::string prompt_cache;
    std::string in_prefix;
    std::string in_suffix;
    std::vector<std::string> reverse_prompt;
    std::string logdir;                             // empty: no run-information logs

    std::vector<std::tuple<std::string, float>> lora_adapters; // (path, scale), in order
    std::string lora_base;

    int32_t ppl_stride = 0;
    int32_t ppl_output_type = 0;

    bool hellaswag = false;
    size_t hellaswag_tasks = 400;

    bool mul_mat_q = true;
    bool memory_f16 = true;
    bool random_prompt = false;
    bool color = false;
    bool interactive = false;
    bool prompt_cache_all = false;
    bool prompt_cache_ro = false;
    bool embedding = false;
    bool escape = false;
    bool interactive_first = false;
    bool multiline_input = false;
    bool simple_io = false;
    bool cont_batching = false;
    bool in_prefix_bos = false;
    bool ignore_eos = false;
    bool instruct = false;
    bool logits_all = false;
    bool use_mmap = true;
    bool use_mlock = false;
    bool numa = false;
    bool verbose_prompt = false;
    bool infill = false;

    std::string mmproj;
    std::string image;
};

// --- command line and set-up of tools built on the runtime

// Fills the record from a command line. False when help was asked for; a bad command line
// throws std::invalid_argument with a text that begins "error: " (a value that is not a
// number throws the conversion's own invalid-argument error).
bool gpt_params_parse_ex(int argc, char **argv, gpt_params &params);
// The same for tools: on help it prints the usage and ends the process with status 0, on a
// bad command line the error and the usage and ends it with status 1.
bool gpt_params_parse(int argc, char **argv, gpt_params &params);
// The usage text on standard output, with the defaults of `params`.
void gpt_print_usage(int argc, char **argv, const gpt_params &params);

// Rewrites the escape sequences \n, \r, \t, \', \", \\ and \xHH in place.
void process_escapes(std::string &input);

// "system_info: n_threads = ..." with the hardware thread count and the CPU features.
std::string get_system_info(const gpt_params &params);

// One of ten opening words, drawn from the generator.
std::string gpt_random_prompt(std::mt19937 &rng);

struct llama_model_params llama_model_params_from_gpt_params(const gpt_params &params);
struct llama_context_params llama_context_params_from_gpt_params(const gpt_params &params);

// Loads the model, creates its context, applies the LoRA adapters and warms the context
// up; both null (after a message on standard error) on failure.
std::pair<struct llama_model *, struct llama_context *> llama_init_from_gpt_params(gpt_params &params);

// --- run-information dump (YAML)

// A timestamp that sorts in time order: 2023_12_19-18_30_05.000123456 (local time).
std::string get_sortable_timestamp();
// Creates the directories of every prefix of `path` that ends at a "/"; true when they all
// exist as directories afterwards (or the path itself is an existing directory).
bool create_directory_with_parents(const std::string &path);
void dump_vector_float_yaml(FILE *stream, const char *prop_name, const std::vector<float> &data);
void dump_vector_int_yaml(FILE *stream, const char *prop_name, const std::vector<int> &data);
void dump_string_yaml_multiline(FILE *stream, const char *prop_name, const char *data);
// The build, the processor features, the model and the time, then every user-facing
// setting of `params` with its default in a comment.
void dump_non_result_info_yaml(FILE *stream, const gpt_params &params, const struct llama_context *lctx,
                               const std::string &timestamp, const std::vector<int> &prompt_tokens,
                               const char *model_desc);
