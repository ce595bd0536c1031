// The model-loading entry, the model's destruction and the model-level queries.
#include "runtime/model/llama_model.h"

#include <exception>
#include <stdexcept>

#include "runtime/llama_log.h"

// The order matters: locks first, then buffers, and the mapping last. The mapping needs no line
// here because members are destroyed after this body has run, when no buffer refers to it any
// more.
llama_model::~llama_model() {
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
    bufs_locks.clear(); // unlock before the memory goes
    // the weight buffers (their memory, or the wrapper over the mapping) go before the
    // mapping they may point into
    for (ggml_backend_buffer_t b : bufs) ggml_backend_buffer_free(b);
    bufs.clear();
}

// Prints a dot when the whole percentage has risen since the last call; ctx points to the last
// percentage shown. The loop stores the new value at once, so a jump from 3 to 7 prints one dot,
// not four.
void llama_default_progress_callback(float progress, void *ctx) {
    unsigned *cur_percentage_p = (unsigned *)ctx;
    unsigned percentage = (unsigned)(100 * progress);
    while (percentage > *cur_percentage_p) {
        *cur_percentage_p = percentage;
        LLAMA_LOG_INFO(".");
        if (percentage >= 100) {
            LLAMA_LOG_INFO("\n");
        }
    }
}

// Runs the loading steps in their required order and reports failure by throwing. The loader lives
// only for this call.
static void llama_model_load(const std::string &fname, llama_model &model, const llama_model_params &params,
                             llama_progress_callback progress_callback, void *progress_callback_user_data) {
    llama_model_loader ml(fname, params.use_mmap);

    model.hparams.vocab_only = params.vocab_only;

    llm_read_arch(ml, model);
    llm_read_hparams(ml, model);
    llm_load_vocab(ml, model);

    llm_load_print_meta(ml, model);

    // hparams.n_vocab comes from the length of the file's token array, so this catches a
    // vocabulary that ended up with a different number of entries.
    if (model.hparams.n_vocab != model.vocab.id_to_token.size()) {
        throw std::runtime_error("vocab size mismatch");
    }

    // Returns before the path and the tensors are set, so such a model answers vocabulary queries
    // but has no weights.
    if (params.vocab_only) {
        LLAMA_LOG_INFO("%s: vocab only - skipping tensors\n", "llama_model_load");
        return;
    }

    model.path = fname;
    llm_load_tensors(ml, model, params.n_gpu_layers, params.main_gpu, params.tensor_split, params.use_mlock,
                     progress_callback, progress_callback_user_data);
}

extern "C" {

struct llama_model_params llama_model_default_params(void) {
    struct llama_model_params result = {
        /*.n_gpu_layers                =*/0,
        /*.main_gpu                    =*/0,
        /*.tensor_split                =*/nullptr,
        /*.progress_callback           =*/nullptr,
        /*.progress_callback_user_data =*/nullptr,
        /*.vocab_only                  =*/false,
        /*.use_mmap                    =*/true,
        /*.use_mlock                   =*/false,
    };
    return result;
}

int llama_max_devices(void) { return LLAMA_MAX_DEVICES; }

bool llama_mmap_supported(void) { return llama_mmap::SUPPORTED; }

bool llama_mlock_supported(void) { return llama_mlock::SUPPORTED; }

// The C boundary of loading: standard exceptions from the steps are caught, logged and turned into
// a null result, and the partly filled model is deleted. The caller owns a non-null result and
// releases it with llama_free_model.
struct llama_model *llama_load_model_from_file(const char *path_model, struct llama_model_params params) {
    ggml_time_init();

    llama_model *model = new llama_model;

    unsigned cur_percentage = 0;
    // params is a copy, so the caller's struct is not changed. Without a callback, any user data
    // is replaced too, since the default one expects an unsigned counter.
    if (params.progress_callback == NULL) {
        params.progress_callback_user_data = &cur_percentage;
        params.progress_callback = llama_default_progress_callback;
    }

    try {
        // A null path becomes an empty one, because building a std::string from null is undefined.
        llama_model_load(path_model ? path_model : "", *model, params, params.progress_callback,
                         params.progress_callback_user_data);
    } catch (const std::exception &err) {
        LLAMA_LOG_ERROR("error loading model: %s\n", err.what());
        LLAMA_LOG_ERROR("%s: failed to load model\n", __func__);
        delete model;
        return nullptr;
    }

    return model;
}

void llama_free_model(struct llama_model *model) { delete model; }

enum llama_vocab_type llama_vocab_type(const struct llama_model *model) { return model->vocab.type; }

// Counts the vocabulary's entries; after a successful load this equals hparams.n_vocab.
int llama_n_vocab(const struct llama_model *model) { return (int)model->vocab.id_to_token.size(); }

} // extern "C"
