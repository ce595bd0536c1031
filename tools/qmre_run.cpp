// qmre_run: loads libqmre.so with dlopen, loads a model, runs one request on one thread
// while a second thread prints the streamed tokens as they arrive, then prints the stop
// reason and the timings.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qmre.h"

namespace {

struct api {
    bool (*load_model)(const load_model_inputs);
    generation_outputs (*generate)(const generation_inputs);
    const char *(*new_token)(int32_t);
    int32_t (*get_stream_count)();
    bool (*has_finished)();
    float (*get_last_eval_time)();
    float (*get_last_process_time)();
    int32_t (*get_last_token_count)();
    int32_t (*get_last_stop_reason)();
};

template <class F>
bool bind(void *lib, const char *name, F &fn) {
    fn = reinterpret_cast<F>(dlsym(lib, name));
    if (!fn) fprintf(stderr, "qmre_run: %s is missing from the library\n", name);
    return fn != nullptr;
}

void usage() {
    fprintf(stderr,
            "usage: qmre_run -m MODEL [-p PROMPT] [-n N_PREDICT] [-t THREADS] [--temp T] [--seed S]\n"
            "                [-c CONTEXT] [-s STOP]... [--lib PATH] [--gpu-layers N] [--format N]\n");
}

const char *stop_reason_name(int r) {
    switch (r) {
    case STOP_REASON_LIMIT: return "limit";
    case STOP_REASON_EOS: return "end of sequence";
    case STOP_REASON_STOP_SEQUENCE: return "stop sequence";
    default: return "none";
    }
}

} // namespace

int main(int argc, char **argv) {
    std::string lib_path = QMRE_DEFAULT_LIBRARY, model, prompt = "Once upon a time";
    int n_predict = 32, threads = 4, context = 512, gpu_layers = 0, forced = 0, seed = 42;
    float temp = 0.7f;
    std::vector<std::string> stops;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char * {
            if (i + 1 >= argc) {
                usage();
                exit(2);
            }
            return argv[++i];
        };
        if (a == "-m") model = next();
        else if (a == "-p") prompt = next();
        else if (a == "-n") n_predict = atoi(next());
        else if (a == "-t") threads = atoi(next());
        else if (a == "-c") context = atoi(next());
        else if (a == "--temp") temp = (float)atof(next());
        else if (a == "--seed") seed = atoi(next());
        else if (a == "-s") stops.push_back(next());
        else if (a == "--lib") lib_path = next();
        else if (a == "--gpu-layers") gpu_layers = atoi(next());
        else if (a == "--format") forced = atoi(next());
        else {
            usage();
            return 2;
        }
    }
    if (model.empty()) {
        usage();
        return 2;
    }
    if (stops.size() > QMRE_STOP_TOKEN_MAX) stops.resize(QMRE_STOP_TOKEN_MAX);

    void *lib = dlopen(lib_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "qmre_run: cannot open %s: %s\n", lib_path.c_str(), dlerror());
        return 1;
    }
    api q{};
    bool ok = bind(lib, "load_model", q.load_model) && bind(lib, "generate", q.generate) &&
              bind(lib, "new_token", q.new_token) && bind(lib, "get_stream_count", q.get_stream_count) &&
              bind(lib, "has_finished", q.has_finished) && bind(lib, "get_last_eval_time", q.get_last_eval_time) &&
              bind(lib, "get_last_process_time", q.get_last_process_time) &&
              bind(lib, "get_last_token_count", q.get_last_token_count) &&
              bind(lib, "get_last_stop_reason", q.get_last_stop_reason);
    if (!ok) return 1;

    load_model_inputs li{};
    li.threads = threads;
    li.blas_threads = threads;
    li.context_size = context;
    li.batch_size = 512;
    li.kv_cache_f16 = true;
    li.executable_path = "";
    li.model_filename = model.c_str();
    li.lora_filename = "";
    li.lora_base = "";
    li.use_mmap = true;
    li.use_smart_context = false;
    li.use_context_shift = true;
    li.blas_batch_size = 512;
    li.debug_mode = -1;
    li.forced_file_format = forced;
    li.gpu_layers = gpu_layers;
    for (auto &b : li.banned_texts) b = "";
    if (!q.load_model(li)) {
        fprintf(stderr, "qmre_run: could not load the model '%s'\n", model.c_str());
        return 1;
    }

    generation_inputs gi{};
    gi.seed = seed;
    gi.prompt = prompt.c_str();
    gi.memory = "";
    gi.context_size = context;
    gi.n_predict = n_predict;
    gi.temperature = temp;
    gi.top_k = 40;
    gi.top_a = 0.0f;
    gi.top_p = 0.95f;
    gi.min_p = 0.05f;
    gi.typical_p = 1.0f;
    gi.tfs = 1.0f;
    gi.repeat_penalty = 1.1f;
    gi.repeat_last_n = 64;
    gi.mirostat = 0;
    gi.mirostat_lr = 0.1f;
    gi.mirostat_ent = 5.0f;
    gi.sampler_order_len = 0;
    gi.unban_eos = true;
    for (size_t i = 0; i < QMRE_STOP_TOKEN_MAX; ++i) gi.stop_sequences[i] = i < stops.size() ? stops[i].c_str() : "";
    gi.stream_tokens = true;
    gi.grammar = "";
    gi.keep_grammar_state = false;

    printf("%s", prompt.c_str());
    fflush(stdout);
    std::atomic<bool> done{false};
    std::thread printer([&] {
        int shown = 0;
        for (;;) {
            const bool last_pass = done.load();
            const int n = q.get_stream_count();
            for (; shown < n; ++shown) {
                const char *t = q.new_token(shown);
                if (t) fputs(t, stdout);
            }
            fflush(stdout);
            if (last_pass) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    static generation_outputs out; // 32 KiB of text: keep it off the stack
    out = q.generate(gi);
    done = true;
    printer.join();
    printf("\n\n[status %d, stop reason: %s, %d tokens, prompt %.1f ms/T, generation %.1f ms/T]\n", out.status,
           stop_reason_name(q.get_last_stop_reason()), q.get_last_token_count(), q.get_last_process_time(),
           q.get_last_eval_time());
    return out.status == 1 ? 0 : 1;
}
