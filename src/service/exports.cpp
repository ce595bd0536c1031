// The thirteen exported functions and the load wrapper with its retry chains.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "qmre.h"
#include "service/gpttype.h"
#include "service/service_state.h"

namespace {

const char *safe(const char *s) { return s ? s : ""; }

// The announcement printed before the first attempt, by family.
const char *family_name(int f) {
    if (ff_is_gptj(f)) return "GPT-J";
    if (ff_is_gpt2(f)) return "GPT-2";
    if (ff_is_neox(f)) return "GPT-NEO-X";
    if (f == FF_MPT_V3) return "MPT";
    if (ff_is_rwkv(f)) return "RWKV";
    if (f == FF_GGUF_FALCON) return "FALCON";
    return "LLAMA";
}

// The formats tried next, in order, while an attempt answers LOAD_RETRY.
std::vector<FileFormat> retry_chain(int f) {
    if (f == FF_GPTJ_V1_TRANSPOSED) return {FF_GPTJ_V2_UNSHUFFLED, FF_GPTJ_V2, FF_GPTJ_V1};
    if (f >= FF_GPTJ_V1 && f <= FF_GPTJ_V3) return {FF_GPTJ_V2, FF_GPTJ_V1};
    if (ff_is_gpt2(f)) return {FF_GPT2_V2_UNSHUFFLED, FF_GPT2_V2};
    if (f == FF_NEOX_V2) return {FF_NEOX_V2_REDPAJAMA, FF_NEOX_V2_EARLY_TYPES};
    if (ff_is_neox(f)) return {FF_NEOX_V2_UNSHUFFLED_NO_PAR_RES, FF_NEOX_V2_EARLY_TYPES};
    return {};
}

// The OpenCL selection settings. setenv copies the text, so the environment never
// points into storage that a later load rewrites.
void set_opencl_environment(int32_t s) {
    setenv("GGML_OPENCL_CONFIGURED", s > 0 ? "1" : "0", 1);
    setenv("GGML_OPENCL_PLATFORM", std::to_string((s % 100) / 10).c_str(), 1);
    setenv("GGML_OPENCL_DEVICE", std::to_string(s % 10).c_str(), 1);
}

// load_model, generate and token_count share the model slots and the request state, so one
// of them runs at a time, whichever thread calls: each holds call_mutex while it runs, and a
// load or a token count waits for its turn. A generate that finds another request running
// (request_mutex held) is refused at once; one that finds a load or a count running waits
// for it. The readers and abort_generate take neither lock.
std::mutex call_mutex;
std::mutex request_mutex;

} // namespace

extern "C" {

static bool load_model_unguarded(const load_model_inputs &inputs) {
    using namespace qmre;
    *lora_filename = safe(inputs.lora_filename);
    *lora_base = safe(inputs.lora_base);

    const std::string path = safe(inputs.model_filename);
    // Refused before anything opens it, whatever format is forced.
    if (!openable_as_file(path, "load_model")) return false;
    load_attempt_format = check_file_format(path, &file_format_meta);
    if (inputs.forced_file_format != 0) {
        printf("\nWARNING: FILE FORMAT FORCED TO VER %d\nIf incorrect, loading may fail or crash.\n",
               inputs.forced_file_format);
        load_attempt_format = (FileFormat)inputs.forced_file_format;
    }

    set_opencl_environment(inputs.opencl_selection);
    *executable_path = safe(inputs.executable_path);

    const char *family = family_name(load_attempt_format);
    printf("\n---\nIdentified as %s model: (ver %d)\nAttempting to Load...\n---\n", family, (int)load_attempt_format);
    fflush(stdout);
    const std::vector<FileFormat> chain = retry_chain(load_attempt_format);
    int outcome = gpttype_load_model(inputs, load_attempt_format, file_format_meta);
    for (FileFormat next : chain) {
        if (outcome != LOAD_RETRY) break;
        load_attempt_format = next;
        printf("\n---\nRetrying as %s model: (ver %d)\nAttempting to Load...\n---\n", family, (int)next);
        fflush(stdout);
        outcome = gpttype_load_model(inputs, load_attempt_format, file_format_meta);
    }
    return outcome == LOAD_OK;
}

QMRE_API bool load_model(const load_model_inputs inputs) {
    std::lock_guard<std::mutex> turn(call_mutex);
    try {
        return load_model_unguarded(inputs);
    } catch (const std::exception &e) {
        fprintf(stderr, "load_model: %s\n", e.what());
    } catch (...) {
        fprintf(stderr, "load_model: unexpected failure\n");
    }
    return false;
}

QMRE_API generation_outputs generate(const generation_inputs inputs) {
    generation_outputs output;
    output.status = 0;
    output.text[0] = '\0';
    std::unique_lock<std::mutex> request(request_mutex, std::try_to_lock);
    if (!request.owns_lock()) {
        // The running request owns every value the pollers read: leave them alone.
        fprintf(stderr, "generate: another request is running; this request is refused\n");
        fflush(stderr);
        return output;
    }
    std::lock_guard<std::mutex> turn(call_mutex);
    try {
        return gpttype_generate(inputs, output);
    } catch (const std::exception &e) {
        fprintf(stderr, "generate: %s\n", e.what());
    } catch (...) {
        fprintf(stderr, "generate: unexpected failure\n");
    }
    output.status = 0;
    output.text[0] = '\0';
    generation_finished = true;
    return output;
}

QMRE_API const char *new_token(int32_t idx) {
    std::lock_guard<std::mutex> lock(qmre::output_mutex);
    if (idx < 0 || (size_t)idx >= generated_tokens->size()) return nullptr;
    return (*generated_tokens)[(size_t)idx].c_str();
}

QMRE_API int32_t get_stream_count(void) {
    std::lock_guard<std::mutex> lock(qmre::output_mutex);
    return (int32_t)generated_tokens->size();
}

QMRE_API bool has_finished(void) { return generation_finished.load(std::memory_order_relaxed); }
QMRE_API float get_last_eval_time(void) { return last_eval_time.load(std::memory_order_relaxed); }
QMRE_API float get_last_process_time(void) { return last_process_time.load(std::memory_order_relaxed); }
QMRE_API int32_t get_last_token_count(void) { return last_token_count.load(std::memory_order_relaxed); }
QMRE_API int32_t get_total_gens(void) { return total_gens.load(std::memory_order_relaxed); }
QMRE_API int32_t get_last_stop_reason(void) { return last_stop_reason.load(std::memory_order_relaxed); }

QMRE_API const char *get_pending_output(void) { return gpttype_get_pending_output().c_str(); }

QMRE_API bool abort_generate(void) { return gpttype_generate_abort(); }

QMRE_API int32_t token_count(const char *input) {
    std::lock_guard<std::mutex> turn(call_mutex);
    try {
        return gpttype_token_count(std::string(safe(input)));
    } catch (const std::exception &e) {
        fprintf(stderr, "token_count: %s\n", e.what());
    } catch (...) {
    }
    return 0;
}

} // extern "C"
