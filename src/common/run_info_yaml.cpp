// The run-information document: a run's build, processor features, model and time, then
// every user-facing setting of the parameter record, as YAML.
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <ctime>
#include <regex>
#include <thread>

#include <sys/stat.h>

#include "common/common.h"
#include "backend/ggml_bridge.h"

// Builds a timestamp such as 2024_03_05-14_07_09.005000000: local time down to the second, a dot,
// then nine digits of nanoseconds. The fields run from year to nanosecond with fixed widths, so
// comparing two stamps as text compares their local times.
std::string get_sortable_timestamp() {
    using clock = std::chrono::system_clock;
    const clock::time_point current_time = clock::now();
    // Both halves of the stamp come from the one clock reading above; a second reading could fall
    // into the next second and pair the wrong fraction with the date.
    const time_t as_time_t = clock::to_time_t(current_time);
    char timestamp_no_ns[100];
    struct tm local = {};
    localtime_r(&as_time_t, &local);
    std::strftime(timestamp_no_ns, 100, "%Y_%m_%d-%H_%M_%S", &local);

    // With a clock that ticks in nanoseconds, the remainder by 1000000000 drops the whole seconds
    // and leaves 0 to 999999999.
    const int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(current_time.time_since_epoch() % 1000000000).count();
    // Nine digits and the terminator need 10 bytes. The zero padding keeps the text order right:
    // 5000000 ns becomes 005000000 and sorts before 040000000.
    char timestamp_ns[11];
    snprintf(timestamp_ns, 11, "%09" PRId64, ns);
    return std::string(timestamp_no_ns) + "." + std::string(timestamp_ns);
}

namespace {

// 1 directory, 0 missing, -1 something else.
int directory_state(const std::string &path) {
    struct stat info;
    // stat follows symbolic links, so a link to a directory counts as 1. Any failure of stat gives
    // 0, not only a missing path, which leaves it to a later mkdir to succeed or fail.
    if (stat(path.c_str(), &info) != 0) return 0;
    return S_ISDIR(info.st_mode) ? 1 : -1;
}

} // namespace

// Creates the directories on the way to a path, going by its slashes: "out/logs/" creates out and
// out/logs, while "out/logs" creates only out. A caller that wants the last component created must
// end the path with a slash.
bool create_directory_with_parents(const std::string &path) {
    const int state = directory_state(path);
    // A path that already exists is settled here: true for a directory, false for anything else of
    // that name.
    if (state != 0) return state == 1;
    // every prefix that ends at a "/" after the first character
    size_t pos_slash = 1;
    // The search starts at 1 so that the leading slash of an absolute path does not yield an empty
    // prefix: "/a/b/" gives "/a" and then "/a/b". Parents come before children, as mkdir creates
    // one level at a time.
    while ((pos_slash = path.find('/', pos_slash)) != std::string::npos) {
        const std::string subpath = path.substr(0, pos_slash);
        const int sub = directory_state(subpath);
        // Something other than a directory occupies this prefix, so nothing can be created below
        // it. Directories made by earlier rounds stay in place.
        if (sub == -1) return false;
        if (sub == 0 && mkdir(subpath.c_str(), 0755) != 0) return false;
        // Steps past the slash just handled; otherwise find would return the same position
        // forever.
        pos_slash += 1;
    }
    return true;
}

// Writes the values as a one-line YAML list in exponent form: 0.5 and 1 give [5.000000e-01,
// 1.000000e+00]. An empty vector gives the bare key, which YAML reads as null, and must return
// early because back() needs an element.
void dump_vector_float_yaml(FILE *stream, const char *prop_name, const std::vector<float> &data) {
    if (data.empty()) {
        fprintf(stream, "%s:\n", prop_name);
        return;
    }
    fprintf(stream, "%s: [", prop_name);
    // The last element is left for the line below, which closes the list without a comma. Writing
    // i + 1 < size() rather than i < size() - 1 keeps the unsigned arithmetic from wrapping at
    // size 0.
    for (size_t i = 0; i + 1 < data.size(); ++i) fprintf(stream, "%e, ", (double)data[i]);
    fprintf(stream, "%e]\n", (double)data.back());
}

// Same layout as the float version, with plain decimal integers: 1, 2 and 3 give [1, 2, 3], and an
// empty vector gives the bare key.
void dump_vector_int_yaml(FILE *stream, const char *prop_name, const std::vector<int> &data) {
    if (data.empty()) {
        fprintf(stream, "%s:\n", prop_name);
        return;
    }
    fprintf(stream, "%s: [", prop_name);
    for (size_t i = 0; i + 1 < data.size(); ++i) fprintf(stream, "%d, ", data[i]);
    fprintf(stream, "%d]\n", data.back());
}

// Picks one of four YAML forms by content: a bare key for null or empty text, a quoted string when
// whitespace stands at either end, a plain value for a single line, and an indented block for
// several lines.
void dump_string_yaml_multiline(FILE *stream, const char *prop_name, const char *data) {
    std::string data_str(data == nullptr ? "" : data);
    if (data_str.empty()) {
        fprintf(stream, "%s:\n", prop_name);
        return;
    }
    size_t pos_start = 0;
    size_t pos_found = 0;
    // YAML strips whitespace around an unquoted value, so such text has to be quoted to keep it.
    // The casts matter because isspace is undefined for negative char values.
    if (std::isspace((unsigned char)data_str[0]) || std::isspace((unsigned char)data_str.back())) {
        data_str = std::regex_replace(data_str, std::regex("\n"), "\\n");
        data_str = std::regex_replace(data_str, std::regex("\""), "\\\"");
        // Doubles a backslash unless n or a quote follows it. That exception keeps the escapes
        // made by the two replacements above intact, which is why this one runs last. A backslash
        // followed by t, for instance, becomes two backslashes and t.
        data_str = std::regex_replace(data_str, std::regex(R"(\\[^n"])"), R"(\$&)");
        data_str = "\"" + data_str + "\"";
        fprintf(stream, "%s: %s\n", prop_name, data_str.c_str());
        return;
    }
    if (data_str.find('\n') == std::string::npos) {
        fprintf(stream, "%s: %s\n", prop_name, data_str.c_str());
        return;
    }
    // The bar opens a literal block, in which line breaks are kept and the two-space indent marks
    // what belongs to the key. A text of two lines, a and b, gives the key line, then "  a", then
    // "  b".
    fprintf(stream, "%s: |\n", prop_name);
    while ((pos_found = data_str.find('\n', pos_start)) != std::string::npos) {
        fprintf(stream, "  %s\n", data_str.substr(pos_start, pos_found - pos_start).c_str());
        pos_start = pos_found + 1;
    }
    // Writes what follows the last newline. This is never empty, because a text ending in a
    // newline has already taken the quoted form.
    fprintf(stream, "  %s\n", data_str.substr(pos_start).c_str());
}

// Free text that may span lines goes through dump_string_yaml_multiline; the other values are
// printed directly. The "# default:" notes are YAML comments with fixed wording, apart from the
// thread count, so a default changed in the parameter record needs its note changed here as well.
void dump_non_result_info_yaml(FILE *stream, const gpt_params &params, const llama_context *lctx,
                               const std::string &timestamp, const std::vector<int> &prompt_tokens,
                               const char *model_desc) {
    using qmre::ggml_bridge::cpu_has;
    const gpt_sampling_params &sparams = params.sampling;
    auto yes = [](bool b) { return b ? "true" : "false"; };
    const bool gpublas = qmre::ggml_bridge::has_gpu_device();

    fprintf(stream, "build_commit: %s\n", "QUILLMERE");
    fprintf(stream, "build_number: %d\n", 999);
    // The processor features as the CPU backend lists them; the GPU BLAS lines report a
    // registered GPU device, and "blas" comes twice.
    static const struct {
        // Printed after "cpu_has_", so avx2 gives the line key cpu_has_avx2. Table order is output
        // order.
        const char *key;
        const char *feature; // NULL: a GPU device is registered
    } features[] = {
        {"arm_fma", "ARM_FMA"},         {"avx", "AVX"},
        {"avx2", "AVX2"},               {"avx512", "AVX512"},
        {"avx512_vbmi", "AVX512_VBMI"}, {"avx512_vnni", "AVX512_VNNI"},
        {"blas", "BLAS"},               {"cublas", nullptr},
        {"clblast", "CLBLAST"},         {"fma", "FMA"},
        {"gpublas", nullptr},           {"neon", "NEON"},
        {"f16c", "F16C"},               {"fp16_va", "FP16_VA"},
        {"wasm_simd", "WASM_SIMD"},     {"blas", "BLAS"},
        {"sse3", "SSE3"},               {"vsx", "VSX"},
    };
    for (const auto &f : features) {
        // The null test must come first: a null feature is a marker that selects the GPU answer,
        // not a name to look up.
        fprintf(stream, "cpu_has_%s: %s\n", f.key, yes(f.feature ? cpu_has(f.feature) : gpublas));
    }

    fprintf(stream, "debug: false\n");
    fprintf(stream, "model_desc: %s\n", model_desc);
    fprintf(stream, "n_vocab: %d  # output size of the final layer, 32001 for some models\n",
            llama_n_vocab(llama_get_model(lctx)));
    fprintf(stream, "optimize: true\n");
    fprintf(stream, "time: %s\n", timestamp.c_str());

    fprintf(stream, "\n");
    fprintf(stream, "###############\n");
    fprintf(stream, "# User Inputs #\n");
    fprintf(stream, "###############\n");
    fprintf(stream, "\n");

    fprintf(stream, "alias: %s # default: unknown\n", params.model_alias.c_str());
    fprintf(stream, "batch_size: %d # default: 512\n", params.n_batch);
    dump_string_yaml_multiline(stream, "cfg_negative_prompt", sparams.cfg_negative_prompt.c_str());
    fprintf(stream, "cfg_scale: %f # default: 1.0\n", (double)sparams.cfg_scale);
    fprintf(stream, "chunks: %d # default: -1 (unlimited)\n", params.n_chunks);
    fprintf(stream, "color: %s # default: false\n", yes(params.color));
    fprintf(stream, "ctx_size: %d # default: 512\n", params.n_ctx);
    fprintf(stream, "escape: %s # default: false\n", yes(params.escape));
    fprintf(stream, "file: # never logged, see prompt instead. Can still be specified for input.\n");
    fprintf(stream, "frequency_penalty: %f # default: 0.0 \n", (double)sparams.frequency_penalty);
    dump_string_yaml_multiline(stream, "grammar", sparams.grammar.c_str());
    fprintf(stream, "grammar-file: # never logged, see grammar instead. Can still be specified for input.\n");
    fprintf(stream, "hellaswag: %s # default: false\n", yes(params.hellaswag));
    fprintf(stream, "hellaswag_tasks: %zu # default: 400\n", params.hellaswag_tasks);

    const llama_token eos = llama_token_eos(llama_get_model(lctx));
    const auto eos_bias = sparams.logit_bias.find(eos);
    // There is no separate flag to read: ignoring the end-of-sequence token shows as a bias of
    // minus infinity on it. A finite bias such as -5.0, or plus infinity, does not count and is
    // listed under logit_bias instead.
    const bool ignore_eos = eos_bias != sparams.logit_bias.end() && std::isinf(eos_bias->second) &&
                            eos_bias->second < 0.0f;
    fprintf(stream, "ignore_eos: %s # default: false\n", yes(ignore_eos));

    dump_string_yaml_multiline(stream, "in_prefix", params.in_prefix.c_str());
    fprintf(stream, "in_prefix_bos: %s # default: false\n", yes(params.in_prefix_bos));
    dump_string_yaml_multiline(stream, "in_suffix", params.in_suffix.c_str());
    fprintf(stream, "instruct: %s # default: false\n", yes(params.instruct));
    fprintf(stream, "interactive: %s # default: false\n", yes(params.interactive));
    fprintf(stream, "interactive_first: %s # default: false\n", yes(params.interactive_first));
    fprintf(stream, "keep: %d # default: 0\n", params.n_keep);
    fprintf(stream, "logdir: %s # default: unset (no logging)\n", params.logdir.c_str());

    fprintf(stream, "logit_bias:\n");
    for (const auto &lb : sparams.logit_bias) {
        // Already reported as ignore_eos above, so the infinite entry is not listed a second time.
        if (ignore_eos && lb.first == eos) continue;
        fprintf(stream, "  %d: %f", lb.first, (double)lb.second);
        fprintf(stream, "\n");
    }

    fprintf(stream, "lora:\n");
    for (const auto &la : params.lora_adapters) {
        // Exact comparison with 1.0 splits the adapters over two lists, and the loop below uses
        // the opposite test, so each adapter appears once: scale 1.0 here as a bare path, scale
        // 0.5 below as path: 0.500000.
        if (std::get<1>(la) != 1.0f) continue;
        fprintf(stream, "  - %s\n", std::get<0>(la).c_str());
    }
    fprintf(stream, "lora_scaled:\n");
    for (const auto &la : params.lora_adapters) {
        if (std::get<1>(la) == 1.0f) continue;
        fprintf(stream, "  - %s: %f\n", std::get<0>(la).c_str(), (double)std::get<1>(la));
    }
    fprintf(stream, "lora_base: %s\n", params.lora_base.c_str());
    fprintf(stream, "main_gpu: %d # default: 0\n", params.main_gpu);
    // The record holds the opposite setting, so the value is inverted to match the key; the no_
    // keys below are inverted likewise.
    fprintf(stream, "memory_f32: %s # default: false\n", yes(!params.memory_f16));
    fprintf(stream, "mirostat: %d # default: 0 (disabled)\n", sparams.mirostat);
    fprintf(stream, "mirostat_ent: %f # default: 5.0\n", (double)sparams.mirostat_tau);
    fprintf(stream, "mirostat_lr: %f # default: 0.1\n", (double)sparams.mirostat_eta);
    fprintf(stream, "mlock: %s # default: false\n", yes(params.use_mlock));
    fprintf(stream, "model: %s # default: models/7B/ggml-model.bin\n", params.model.c_str());
    fprintf(stream, "model_draft: %s # default:\n", params.model_draft.c_str());
    fprintf(stream, "multiline_input: %s # default: false\n", yes(params.multiline_input));
    fprintf(stream, "n_gpu_layers: %d # default: -1\n", params.n_gpu_layers);
    fprintf(stream, "n_predict: %d # default: -1 (unlimited)\n", params.n_predict);
    fprintf(stream, "n_probs: %d # only used by server binary, default: 0\n", sparams.n_probs);
    fprintf(stream, "no_mmap: %s # default: false\n", yes(!params.use_mmap));
    fprintf(stream, "no_mul_mat_q: %s # default: false\n", yes(!params.mul_mat_q));
    fprintf(stream, "no_penalize_nl: %s # default: false\n", yes(!sparams.penalize_nl));
    fprintf(stream, "numa: %s # default: false\n", yes(params.numa));
    fprintf(stream, "ppl_output_type: %d # default: 0\n", params.ppl_output_type);
    fprintf(stream, "ppl_stride: %d # default: 0\n", params.ppl_stride);
    fprintf(stream, "presence_penalty: %f # default: 0.0\n", (double)sparams.presence_penalty);
    dump_string_yaml_multiline(stream, "prompt", params.prompt.c_str());
    fprintf(stream, "prompt_cache: %s\n", params.prompt_cache.c_str());
    fprintf(stream, "prompt_cache_all: %s # default: false\n", yes(params.prompt_cache_all));
    fprintf(stream, "prompt_cache_ro: %s # default: false\n", yes(params.prompt_cache_ro));
    dump_vector_int_yaml(stream, "prompt_tokens", prompt_tokens);
    fprintf(stream, "random_prompt: %s # default: false\n", yes(params.random_prompt));
    fprintf(stream, "repeat_penalty: %f # default: 1.1\n", (double)sparams.repeat_penalty);

    fprintf(stream, "reverse_prompt:\n");
    // Iterates over copies, since the text is edited before printing. Each newline becomes a
    // backslash and an n, which keeps every entry on its own list line.
    for (std::string ap : params.reverse_prompt) {
        size_t pos = 0;
        while ((pos = ap.find('\n', pos)) != std::string::npos) {
            ap.replace(pos, 1, "\\n");
            pos += 1;
        }
        fprintf(stream, "  - %s\n", ap.c_str());
    }

    fprintf(stream, "rope_freq_base: %f # default: 10000.0\n", (double)params.rope_freq_base);
    fprintf(stream, "rope_freq_scale: %f # default: 1.0\n", (double)params.rope_freq_scale);
    // Printing through int shows a 32-bit unsigned seed of 4294967295 as -1, the value the note
    // gives for a random seed.
    fprintf(stream, "seed: %d # default: -1 (random seed)\n", (int)params.seed);
    fprintf(stream, "simple_io: %s # default: false\n", yes(params.simple_io));
    fprintf(stream, "cont_batching: %s # default: false\n", yes(params.cont_batching));
    fprintf(stream, "temp: %f # default: 0.8\n", (double)sparams.temp);

    // Copies the whole fixed-size array, so the list has max_tensor_split_devices entries however
    // many devices are in use.
    const std::vector<float> tensor_split(params.tensor_split, params.tensor_split + max_tensor_split_devices);
    dump_vector_float_yaml(stream, "tensor_split", tensor_split);

    fprintf(stream, "tfs: %f # default: 1.0\n", (double)sparams.tfs_z);
    // The default shown depends on the machine, and hardware_concurrency may return 0 when the
    // count is unknown.
    fprintf(stream, "threads: %d # default: %u\n", params.n_threads, std::thread::hardware_concurrency());
    fprintf(stream, "top_k: %d # default: 40\n", sparams.top_k);
    fprintf(stream, "top_p: %f # default: 0.95\n", (double)sparams.top_p);
    fprintf(stream, "min_p: %f # default: 0.0\n", (double)sparams.min_p);
    fprintf(stream, "typical_p: %f # default: 1.0\n", (double)sparams.typical_p);
    fprintf(stream, "verbose_prompt: %s # default: false\n", yes(params.verbose_prompt));
}
