// LoRA adapters on a loaded model: the adapter file is read and checked whole (and the
// base model's tensors located) before the first weight changes; then each pair adds
// (alpha / r) * B·A to its weight, wherever the weight lives. The application itself is
// the GGUF runtime's; this runtime differs in its log, its names and the magic it checks.
#include <memory>
#include <stdexcept>

#include "backend/ggml_sched.h"
#include "runners/v3/llama_v3/llama_v3_internal.h"
#include "runtime/files/llama_lora.h"

namespace {

// A base model file of any pre-GGUF container, mapped.
struct v3_base_model : llama_lora_base_model {
    llama_v3_model_loader loader;

    explicit v3_base_model(const char *path) : loader(path, /*use_mmap*/ true) {
        loader.mapping.reset(new llama_v3_mmap(&loader.file_loader->file, 0, false));
    }
    bool find(const std::string &name, llama_lora_base_tensor &out) override {
        auto it = loader.tensors_map.name_to_idx.find(name);
        if (it == loader.tensors_map.name_to_idx.end()) return false;
        const llama_v3_load_tensor &lt = loader.tensors_map.tensors.at(it->second);
        out.type = lt.type;
        for (size_t i = 0; i < 4; ++i) out.ne[i] = i < lt.ne.size() ? lt.ne[i] : 1;
        out.data = (const uint8_t *)loader.mapping->addr + lt.file_off;
        return true;
    }
};

int apply_lora_entry(const char *entry, const llama_v3_model *model, const char *path_lora,
                     const char *path_base_model, int n_threads) {
    try {
        return llama_v3_apply_lora_from_file_internal(*model, path_lora, path_base_model, n_threads);
    } catch (const std::exception &err) {
        LLAMA_V3_LOG_ERROR("%s: failed to apply lora adapter: %s\n", entry, err.what());
        return 1;
    }
}

} // namespace

int llama_v3_apply_lora_from_file_internal(const struct llama_v3_model &model_c, const char *path_lora,
                                           const char *path_base_model, int n_threads) {
    // the weights change in place: the model is shared with its contexts
    llama_v3_model &model = const_cast<llama_v3_model &>(model_c);
    llama_lora_weights weights = llama_lora_weights_of(model);
    weights.on_gpu = [](const ggml_tensor *t) { return qmre::ggml_bridge::is_device_buffer(t->buffer); };

    llama_lora_rules rules;
    rules.log = llama_v3_log_format;
    rules.func = "llama_v3_apply_lora_from_file_internal";
    rules.check_magic = true;
    rules.open_base = [](const char *path) { return std::unique_ptr<llama_lora_base_model>(new v3_base_model(path)); };
    return llama_lora_apply_adapter(weights, rules, path_lora, 1.0f, path_base_model, n_threads);
}

int llama_v3_apply_lora_from_file(struct llama_v3_context *ctx, const char *path_lora, const char *path_base_model,
                                  int n_threads) {
    return apply_lora_entry("llama_v3_apply_lora_from_file", &ctx->model, path_lora, path_base_model, n_threads);
}

int llama_v3_model_apply_lora_from_file(const struct llama_v3_model *model, const char *path_lora,
                                        const char *path_base_model, int n_threads) {
    return apply_lora_entry("llama_v3_model_apply_lora_from_file", model, path_lora, path_base_model, n_threads);
}
