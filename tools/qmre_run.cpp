// qmre_run: loads libqmre.so with dlopen, loads a model, runs one request on one thread
// while a second thread prints the streamed tokens as they arrive, then prints the
// library's own closing lines, the stop reason and the timings.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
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

bool write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= (size_t)n;
    }
    return true;
}

// What the library writes on standard output and standard error while a request runs
// (its closing timing line, diagnostics), held back so that it cannot land inside the
// streamed text: the library writes from the generating thread, the tokens are shown from
// another one, and a request can end before the last tokens are shown. Both descriptors
// point into pipes that a collector thread empties; the streamed text goes to the
// terminal through copies of the original descriptors, and the held-back output follows
// it, in the order it arrived, once the request is over.
class held_library_output {
public:
    // The descriptor that reaches the real standard output while the output is held.
    int text_fd() const { return saved_[0] >= 0 ? saved_[0] : STDOUT_FILENO; }

    bool hold() {
        fflush(stdout);
        fflush(stderr);
        const int targets[2] = {STDOUT_FILENO, STDERR_FILENO};
        int pipes[2][2] = {{-1, -1}, {-1, -1}};
        for (int i = 0; i < 2; ++i) {
            if (pipe2(pipes[i], O_CLOEXEC) != 0) return give_up(pipes);
        }
        for (int i = 0; i < 2; ++i) {
            saved_[i] = fcntl(targets[i], F_DUPFD_CLOEXEC, 3);
            if (saved_[i] < 0 || dup2(pipes[i][1], targets[i]) < 0) return give_up(pipes);
        }
        for (int i = 0; i < 2; ++i) {
            close(pipes[i][1]); // the redirected descriptor is now the only writer
            read_[i] = pipes[i][0];
        }
        collector_ = std::thread([this] { collect(); });
        return true;
    }

    // Puts the descriptors back and writes what was held to where it was meant to go.
    void release() {
        if (saved_[0] < 0) return;
        fflush(stdout); // anything the library left in the stream's buffer
        fflush(stderr);
        restore(); // closes the last writers: the collector sees the ends of both pipes
        collector_.join();
        for (const auto &chunk : chunks_) {
            write_all(chunk.first == 0 ? STDOUT_FILENO : STDERR_FILENO, chunk.second.data(), chunk.second.size());
        }
        chunks_.clear();
    }

private:
    int saved_[2] = {-1, -1};
    int read_[2] = {-1, -1};
    std::thread collector_;
    std::vector<std::pair<int, std::string>> chunks_; // (0 = output, 1 = error, bytes)

    // Leaves the descriptors as they were; errno tells why.
    bool give_up(int pipes[2][2]) {
        const int why = errno;
        restore();
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                if (pipes[i][j] >= 0) close(pipes[i][j]);
        errno = why;
        return false;
    }

    void restore() {
        const int targets[2] = {STDOUT_FILENO, STDERR_FILENO};
        for (int i = 0; i < 2; ++i) {
            if (saved_[i] < 0) continue;
            while (dup2(saved_[i], targets[i]) < 0 && errno == EINTR) {
            }
            close(saved_[i]);
            saved_[i] = -1;
        }
    }

    void collect() {
        pollfd fds[2] = {{read_[0], POLLIN, 0}, {read_[1], POLLIN, 0}};
        int open_pipes = 2;
        char buf[4096];
        while (open_pipes > 0) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    close(fds[i].fd);
                    fds[i].fd = -1; // poll skips it from now on
                    --open_pipes;
                    continue;
                }
                if (!chunks_.empty() && chunks_.back().first == i) chunks_.back().second.append(buf, (size_t)n);
                else chunks_.emplace_back(i, std::string(buf, (size_t)n));
            }
        }
        for (int i = 0; i < 2; ++i)
            if (fds[i].fd >= 0) close(fds[i].fd);
    }
};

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
    held_library_output held;
    if (!held.hold()) {
        fprintf(stderr, "qmre_run: cannot hold back the library's output (%s); it may interleave with the text\n",
                strerror(errno));
    }
    const int text_fd = held.text_fd();
    std::string shown; // the streamed text shown so far
    int n_shown = 0;
    auto show_new_tokens = [&] {
        const size_t before = shown.size();
        for (const int n = q.get_stream_count(); n_shown < n; ++n_shown) {
            const char *t = q.new_token(n_shown);
            if (t) shown += t;
        }
        write_all(text_fd, shown.data() + before, shown.size() - before);
    };
    std::atomic<bool> done{false};
    std::thread printer([&] {
        while (!done.load()) {
            show_new_tokens();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    static generation_outputs out; // 32 KiB of text: keep it off the stack
    out = q.generate(gi);
    done = true;
    printer.join();
    show_new_tokens(); // every token the request streamed, before anything the library printed
    // The stream and the returned text are the same text; should the stream have come up
    // short, the rest of the returned text completes it.
    const std::string returned = out.text;
    if (out.status == 1 && returned.size() > shown.size() && returned.compare(0, shown.size(), shown) == 0) {
        write_all(text_fd, returned.data() + shown.size(), returned.size() - shown.size());
    }
    held.release();
    printf("\n\n[status %d, stop reason: %s, %d tokens, prompt %.1f ms/T, generation %.1f ms/T]\n", out.status,
           stop_reason_name(q.get_last_stop_reason()), q.get_last_token_count(), q.get_last_process_time(),
           q.get_last_eval_time());
    return out.status == 1 ? 0 : 1;
}
