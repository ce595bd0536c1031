// The memory and time of a mapped load on each LLaMA runtime: a 13B-shaped model (40 layers,
// n_embd 5120, 40 heads, ffn 13824, vocab 32000) of random Q4_0 or Q8_0 weights, written as
// GGUF, as GGJT v3 and as GGJT v2, is loaded mapped by the GGUF runtime, the version-3 and
// the version-2 LLaMA runtime, each load in a fresh process. Printed beside the file size:
// the load time, the peak resident memory of the load and its anonymous and file-backed
// shares (/proc/self/status and smaps_rollup), the peak after a context and the first
// token, the first token's latency, and the time to read the file once from the page cache.
// One file is on disk at a time (about 7 GB for Q4_0, 14 GB for Q8_0 at full size), in
// TMPDIR (or /tmp), and removed after its loads.
//
// Environment: QMRE_BENCH_LAYERS (default 40), QMRE_BENCH_TYPES (default "q4_0,q8_0"),
// QMRE_BENCH_FORMATS (default "gguf,v3,v2"), QMRE_BENCH_THREADS (bench_support.h).
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "gguf_fixtures.h"
#include "runners/v2/llama_v2/llama_v2.h"
#include "runners/v3/llama_v3/llama_v3.h"
#include "runtime/llama.h"
#include "tensor/v2/ggml_v2.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// An unset or empty variable gives the fallback. Text that is not a number goes through atoi and
// gives 0, not the fallback.
int env_int(const char *name, int fallback) {
    const char *v = getenv(name);
    return v && *v ? atoi(v) : fallback;
}

// hardware_concurrency may return 0 when the count is unknown, so the lower bound of 1 matters: 0
// gives 1 thread, 4 gives 4, 64 gives 8. A value from the environment is taken as it is, beyond 8
// too.
int bench_threads() {
    const int hw = (int)std::thread::hardware_concurrency();
    return env_int("QMRE_BENCH_THREADS", std::max(1, std::min(8, hw)));
}

// The GGJT header carries N_MULT but not N_FF, so the two must agree under LLaMA's rule: 2 * (4 *
// 5120) / 3 = 13653, rounded up to a multiple of 256, is 13824. Change N_EMBD, N_MULT and N_FF
// together.
constexpr uint32_t N_EMBD = 5120, N_HEAD = 40, N_FF = 13824, N_VOCAB = 32000, N_MULT = 256;

// Read from the environment at each call; the header, the weight list and the size estimate agree
// because nothing here changes the variable in between.
uint32_t n_layer() { return (uint32_t)env_int("QMRE_BENCH_LAYERS", 40); }

// --- the files, written in a stream from one pattern of valid blocks

enum container { GGUF, GGJT_V3, GGJT_V2 };
const char *container_name(container c) { return c == GGUF ? "GGUF" : c == GGJT_V3 ? "GGJT v3" : "GGJT v2"; }

// dims are in ggml order, row length first: {N_EMBD, N_VOCAB} is 32000 rows of 5120 values. matrix
// decides between the quantised type and plain floats wherever a weight is sized, declared or
// written.
struct weight { std::string name; std::vector<uint32_t> dims; bool matrix; };

// The LLaMA weights in file order, by their GGJT names and by their GGUF names.
std::vector<weight> weights(bool gguf_names) {
    // The order of this list is the order of the data in the file, and write_gguf pairs entry i
    // with tensor i. With 40 layers it has 3 + 9 * 40 = 363 entries.
    std::vector<weight> w;
    auto add = [&](const std::string &ggjt, const std::string &gguf, std::vector<uint32_t> dims) {
        w.push_back({gguf_names ? gguf : ggjt, dims, dims.size() == 2});
    };
    add("tok_embeddings.weight", "token_embd.weight", {N_EMBD, N_VOCAB});
    add("norm.weight", "output_norm.weight", {N_EMBD});
    add("output.weight", "output.weight", {N_EMBD, N_VOCAB});
    for (uint32_t i = 0; i < n_layer(); ++i) {
        const std::string l = "layers." + std::to_string(i) + ".", b = "blk." + std::to_string(i) + ".";
        add(l + "attention_norm.weight", b + "attn_norm.weight", {N_EMBD});
        add(l + "attention.wq.weight", b + "attn_q.weight", {N_EMBD, N_EMBD});
        add(l + "attention.wk.weight", b + "attn_k.weight", {N_EMBD, N_EMBD});
        add(l + "attention.wv.weight", b + "attn_v.weight", {N_EMBD, N_EMBD});
        add(l + "attention.wo.weight", b + "attn_output.weight", {N_EMBD, N_EMBD});
        add(l + "ffn_norm.weight", b + "ffn_norm.weight", {N_EMBD});
        add(l + "feed_forward.w1.weight", b + "ffn_gate.weight", {N_EMBD, N_FF});
        // The one matrix with its dims the other way round: it takes N_FF values back to N_EMBD.
        // Note that w2 pairs with ffn_down and w3 with ffn_up.
        add(l + "feed_forward.w2.weight", b + "ffn_down.weight", {N_FF, N_EMBD});
        add(l + "feed_forward.w3.weight", b + "ffn_up.weight", {N_EMBD, N_FF});
    }
    return w;
}

// Bytes of n values of the quantised type in the container's block layout, and a pattern of
// valid blocks (a small scale, random quants) of that layout.
struct block_layout {
    // block_bytes covers 32 values with their scale; scale_bytes is the part at the front of a
    // block that must hold a real number and not random bytes.
    size_t block_bytes = 0, scale_bytes = 0;
    std::vector<uint8_t> pattern;

    block_layout(ggml_type type, container c) {
        if (c == GGJT_V2) {
            const ggml_v2_type t2 = type == GGML_TYPE_Q4_0 ? GGML_V2_TYPE_Q4_0 : GGML_V2_TYPE_Q8_0;
            block_bytes = ggml_v2_type_size(t2);
            scale_bytes = 4; // a float scale in front of each block
        } else {
            block_bytes = ggml_type_size(type);
            scale_bytes = 2; // a half-precision scale
        }
        // About 4 MiB, cut to whole blocks so that the pattern can be repeated end to end: at 18
        // bytes a block, 233016 blocks or 4194288 bytes.
        const size_t n_blocks = (4u << 20) / block_bytes;
        pattern.resize(n_blocks * block_bytes);
        uint32_t state = 12345;
        for (size_t b = 0; b < n_blocks; ++b) {
            uint8_t *p = pattern.data() + b * block_bytes;
            if (scale_bytes == 4) {
                const float d = 0.001f;
                memcpy(p, &d, 4);
            } else {
                const ggml_fp16_t d = ggml_fp32_to_fp16(0.001f);
                memcpy(p, &d, 2);
            }
            for (size_t k = scale_bytes; k < block_bytes; ++k) {
                // A linear congruential step that wraps modulo 2^32. The top byte is used because
                // the low bits of such a generator repeat after short periods. The fixed seed
                // gives the same bytes in every run.
                state = state * 1664525u + 1013904223u;
                p[k] = (uint8_t)(state >> 24);
            }
        }
    }
    // n must be a multiple of 32, or the division drops the rest. A 5120 x 5120 matrix has 819200
    // blocks, which at 18 bytes each make 14745600 bytes.
    size_t bytes(uint64_t n) const { return (size_t)(n / 32) * block_bytes; }
};

// Owns the FILE and closes it on destruction, so it must not be copied. f is null when the open
// failed; callers test it before the first write.
struct out_file {
    FILE *f;
    explicit out_file(const std::string &path) : f(fopen(path.c_str(), "wb")) {}
    ~out_file() { if (f) fclose(f); }
    bool ok = true;
    // Once a write falls short, ok stays false and later calls write nothing, so callers need to
    // look at ok only once, at the end.
    void raw(const void *p, size_t n) { ok = ok && fwrite(p, 1, n, f) == n; }
    // Numbers go out in the host's byte order, which matches these little-endian formats on a
    // little-endian machine.
    void u32(uint32_t v) { raw(&v, 4); }
    void f32(float v) { raw(&v, 4); }
    // align may be at most 64, the size of the zero buffer. At position 100 with align 32, 28
    // zeros bring the file to 128; a position already aligned gets none.
    void pad_to(size_t align) {
        static const uint8_t zeros[64] = {0};
        const long pos = ftell(f);
        if (pos % align) raw(zeros, align - pos % align);
    }
    // A tensor's data: norms of ones, matrices from the pattern.
    void data(const weight &w, ggml_type type, const block_layout &layout) {
        if (!w.matrix) {
            std::vector<float> ones(w.dims[0], 1.0f);
            raw(ones.data(), ones.size() * 4);
            return;
        }
        size_t left = layout.bytes((uint64_t)w.dims[0] * w.dims[1]);
        (void)type;
        while (left) {
            // The last piece still ends on a block boundary, since both sizes are multiples of
            // block_bytes: 14745600 bytes are three full patterns of 4194288 and then 2162736
            // bytes, or 120152 blocks.
            const size_t n = std::min(left, layout.pattern.size());
            raw(layout.pattern.data(), n);
            left -= n;
        }
    }
};

std::string token_text(uint32_t i) { return i < 3 ? (i == 0 ? "<unk>" : i == 1 ? "<s>" : "</s>") : "x" + std::to_string(i); }

// Writes the magic, version, seven hyperparameters, the vocabulary and then one record per weight.
// Nothing in the file counts the records, and a reader finds each field by position alone, so the
// order and width of every write matter.
bool write_ggjt(const std::string &path, ggml_type type, container c) {
    const block_layout layout(type, c);
    out_file f(path);
    if (!f.f) return false;
    f.u32(0x67676a74u); // "ggjt"
    f.u32(c == GGJT_V3 ? 3 : 2);
    // The id of the whole file's type, a numbering apart from the tensor type ids used in the
    // records: Q8_0 is 7 here and 8 there.
    const uint32_t ftype = type == GGML_TYPE_Q4_0 ? 2 : 7;
    for (uint32_t h : {N_VOCAB, N_EMBD, N_MULT, N_HEAD, n_layer(), N_EMBD / N_HEAD, ftype}) f.u32(h);
    for (uint32_t i = 0; i < N_VOCAB; ++i) {
        const std::string t = token_text(i);
        f.u32((uint32_t)t.size());
        f.raw(t.data(), t.size());
        f.f32(0.0f);
    }
    for (const weight &w : weights(false)) {
        const uint32_t t = w.matrix ? (type == GGML_TYPE_Q4_0 ? 2u : 8u) : 0u; // ggml type ids of both eras
        f.u32((uint32_t)w.dims.size());
        f.u32((uint32_t)w.name.size());
        f.u32(c == GGJT_V2 && w.matrix && type == GGML_TYPE_Q8_0 ? (uint32_t)GGML_V2_TYPE_Q8_0 : t);
        for (uint32_t d : w.dims) f.u32(d);
        // The name has no terminator; its length was written ahead of the dims.
        f.raw(w.name.data(), w.name.size());
        // Padding comes after the name and before the data, so the weights start on a 32-byte
        // boundary and can be used in place from a mapping.
        f.pad_to(32);
        f.data(w, type, layout);
    }
    return f.ok;
}

bool write_gguf(const std::string &path, ggml_type type) {
    fixtures::model_recipe desc;
    desc.n_ctx_train = 4096;
    desc.n_embd = N_EMBD;
    desc.n_head = N_HEAD;
    desc.n_layer = n_layer();
    desc.n_ff = N_FF;
    desc.weight_type = type;
    // Continues after the tokens the recipe already holds, so that the vocabulary has N_VOCAB
    // entries, as many as the rows of the embedding and output matrices.
    for (int i = (int)desc.vocab.tokens.size(); i < (int)N_VOCAB; ++i) desc.vocab.add("x" + std::to_string(i), 0.0f, 1);
    fixtures::gguf_builder b;
    b.skip_tensor = [](const std::string &) { return true; }; // the metadata alone; the tensors follow
    fixtures::build_model(b, desc);

    const std::vector<weight> ws = weights(true);
    // The last field, no_alloc, makes this context hold tensor descriptions only; without it the
    // whole model would be allocated here.
    ggml_init_params p = {ggml_tensor_overhead() * (ws.size() + 1), nullptr, true};
    ggml_context *meta = ggml_init(p);
    for (const weight &w : ws) {
        ggml_tensor *t = w.matrix ? ggml_new_tensor_2d(meta, type, w.dims[0], w.dims[1])
                                  : ggml_new_tensor_1d(meta, GGML_TYPE_F32, w.dims[0]);
        ggml_set_name(t, w.name.c_str());
        // The offset of each tensor follows from the types and shapes added before it, so the data
        // below must be written in this same order.
        gguf_add_tensor(b.ctx(), t);
    }
    std::vector<uint8_t> head(gguf_get_meta_size(b.ctx()));
    gguf_get_meta_data(b.ctx(), head.data());
    const block_layout layout(type, GGUF);
    out_file f(path);
    bool ok = f.f != nullptr;
    if (ok) {
        f.raw(head.data(), head.size());
        for (size_t i = 0; i < ws.size(); ++i) {
            f.pad_to(gguf_get_alignment(b.ctx()));
            // Compares the real position with the one the metadata promises, offsets being counted
            // from the end of the metadata. A mismatch makes the function return false, so a file
            // with shifted weights is not measured.
            ok = ok && (size_t)ftell(f.f) == head.size() + gguf_get_tensor_offset(b.ctx(), (int64_t)i);
            f.data(ws[i], type, layout);
        }
        ok = ok && f.ok;
    }
    ggml_free(meta);
    return ok;
}

// --- measurements in the child

std::map<std::string, long> status_kb(const char *file) {
    std::map<std::string, long> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        long v = 0;
        // Keeps lines with a number after the first colon, in kB: "VmHWM: 1048576 kB" is stored as
        // 1048576, while "Name:" with a word after it is dropped.
        if (sscanf(line.c_str() + colon + 1, "%ld", &v) == 1) out[line.substr(0, colon)] = v;
    }
    return out;
}

struct memory_now {
    double hwm, rss_anon, rss_file, smaps_anon, smaps_file; // GiB
};

// VmHWM is the peak over the life of the process, while the other values are those of this moment.
// A field that is not found reads as 0, because operator[] creates it.
memory_now memory() {
    auto st = status_kb("/proc/self/status");
    auto sm = status_kb("/proc/self/smaps_rollup");
    const double g = 1024.0 * 1024.0;
    return {st["VmHWM"] / g, st["RssAnon"] / g, st["RssFile"] / g, sm["Anonymous"] / g,
            (sm["Rss"] - sm["Anonymous"]) / g};
}

void quiet_log(int level, const char *text, void *) {
    // In the child, stdout is the pipe to the parent, so messages that pass go to stderr.
    if (level == 2) fputs(text, stderr);
}

// Loads `path` on the runtime of `c`, evaluates one token, prints one result line.
int child(container c, const char *path) {
    const int n_threads = bench_threads();
    llama_backend_init(false);
    double t_load = 0, t_first = 0;
    memory_now after_load{}, after_first{};
    const int32_t token = 5;
    bool ok = false;
    if (c == GGUF) {
        llama_log_set(quiet_log, nullptr);
        llama_model_params mp = llama_model_default_params();
        mp.progress_callback = [](float, void *) {};
        const auto t0 = clock_type::now();
        llama_model *m = llama_load_model_from_file(path, mp);
        // The clock is read before memory(), so parsing /proc is not part of the load time.
        t_load = seconds_since(t0);
        after_load = memory();
        if (m) {
            llama_context_params cp = llama_context_default_params();
            cp.n_ctx = 512;
            cp.n_threads = cp.n_threads_batch = (uint32_t)n_threads;
            // Made between the two timed spans: the cost of the context is in neither the load
            // time nor the first token's, but its memory is in the second peak.
            llama_context *ctx = llama_new_context_with_model(m, cp);
            llama_token t = token;
            const auto t1 = clock_type::now();
            ok = ctx && llama_decode(ctx, llama_batch_get_one(&t, 1, 0, 0)) == 0;
            t_first = seconds_since(t1);
            after_first = memory();
            // The context uses the model, so it goes first.
            llama_free(ctx);
            llama_free_model(m);
        }
    } else if (c == GGJT_V3) {
        llama_v3_log_set(quiet_log, nullptr);
        llama_v3_context_params vp = llama_v3_context_default_params();
        vp.n_ctx = 512;
        vp.progress_callback = [](float, void *) {};
        const auto t0 = clock_type::now();
        llama_v3_model *m = llama_v3_load_model_from_file(path, vp);
        t_load = seconds_since(t0);
        after_load = memory();
        if (m) {
            // As with GGUF, the context is created outside both timed spans.
            llama_v3_context *ctx = llama_v3_new_context_with_model(m, vp);
            const auto t1 = clock_type::now();
            ok = ctx && llama_v3_eval(ctx, &token, 1, 0, n_threads) == 0;
            t_first = seconds_since(t1);
            after_first = memory();
            llama_v3_free(ctx);
            llama_v3_free_model(m);
        }
    } else {
        llama_v2_context_params vp = llama_v2_context_default_params();
        vp.n_ctx = 512;
        vp.progress_callback = [](float, void *) {};
        const auto t0 = clock_type::now();
        // One call does both steps, so for this format the load time and the first peak include
        // the context, unlike the other two.
        llama_v2_context *ctx = llama_v2_init_from_file(path, vp); // the model and its context
        t_load = seconds_since(t0);
        after_load = memory();
        if (ctx) {
            const auto t1 = clock_type::now();
            ok = llama_v2_eval(ctx, &token, 1, 0, n_threads) == 0;
            t_first = seconds_since(t1);
            after_first = memory();
            llama_v2_free(ctx);
        }
    }
    // No result line is printed after a failure; the parent also sees the exit status.
    if (!ok) return 1;
    // The parent reads these eight numbers by position into v[0] to v[7]; a change of order here
    // needs the same change in main.
    printf("RESULT %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f\n", t_load, after_load.hwm, after_load.rss_anon,
           after_load.rss_file, after_load.smaps_anon, after_load.smaps_file, after_first.hwm, t_first);
    return 0;
}

// --- the parent

// Seconds to read the file once from the page cache (a first read brings it in).
double page_cache_read_seconds(const std::string &path) {
    std::vector<char> buf(16u << 20);
    double best = 1e9;
    for (int pass = 0; pass < 3; ++pass) {
        FILE *f = fopen(path.c_str(), "rb");
        if (!f) return 0;
        const auto t0 = clock_type::now();
        // The body is empty: the read itself is what is timed, and the first short read, at the
        // end of the file, stops it.
        while (fread(buf.data(), 1, buf.size(), f) == buf.size()) {
        }
        const double t = seconds_since(t0);
        fclose(f);
        // Pass 0 may have to go to the disk and is not counted; the result is the faster of the
        // two passes after it.
        if (pass > 0) best = std::min(best, t);
    }
    return best;
}

// Runs this program again in child mode and puts the text after "RESULT " in line. The exec
// matters: a child that was only forked would start with the parent's resident pages in its peak.
bool run_child(const char *self, container c, const std::string &path, std::string &line) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        const std::string kind = std::to_string((int)c);
        execl(self, self, "--child", kind.c_str(), path.c_str(), (char *)nullptr);
        // Reached only when the exec fails. _exit, unlike exit, does not flush the stdout buffer
        // copied from the parent, which would put its text out twice.
        _exit(127);
    }
    // While the parent holds a write end open, read would never report the end of the output and
    // the loop below would hang.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    // Waits only after the pipe is drained; the other way round, a child blocked on a full pipe
    // would never exit.
    waitpid(pid, &status, 0);
    const size_t at = out.find("RESULT ");
    // A child ended by a signal, for example when memory runs out, fails WIFEXITED and counts as a
    // failed load.
    if (at == std::string::npos || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    // The result line is searched for, since other output may come before it. 7 is the length of
    // "RESULT ", and the newline ends the text.
    line = out.substr(at + 7, out.find('\n', at) - at - 7);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    // Must stay ahead of everything else, so that a child runs its one load and not the whole
    // table.
    if (argc == 4 && strcmp(argv[1], "--child") == 0) return child((container)atoi(argv[2]), argv[3]);

    const char *dir_env = getenv("TMPDIR");
    const std::string dir = dir_env && *dir_env ? dir_env : "/tmp";
    // Both lists are matched by substring, so the separator does not matter. A variable that is
    // set but empty selects nothing, whereas an empty TMPDIR falls back to /tmp.
    const std::string types = getenv("QMRE_BENCH_TYPES") ? getenv("QMRE_BENCH_TYPES") : "q4_0,q8_0";
    const std::string formats = getenv("QMRE_BENCH_FORMATS") ? getenv("QMRE_BENCH_FORMATS") : "gguf,v3,v2";
    printf("13B-shaped LLaMA, %u layers, mapped loads, %d threads; one load per fresh process; in %s\n", n_layer(),
           bench_threads(), dir.c_str());
    printf("%-8s %-8s %9s %9s %8s %9s %9s %9s %9s %9s %10s %9s %7s %7s\n", "type", "format", "file_GiB", "read_s",
           "load_s", "peak_GiB", "anon_GiB", "file_GiB", "sm_anon", "sm_file", "peak+1tok", "first_s", "peak/f",
           "load/rd");
    for (ggml_type type : {GGML_TYPE_Q4_0, GGML_TYPE_Q8_0}) {
        if (types.find(type == GGML_TYPE_Q4_0 ? "q4_0" : "q8_0") == std::string::npos) continue;
        for (container c : {GGUF, GGJT_V3, GGJT_V2}) {
            if (formats.find(c == GGUF ? "gguf" : c == GGJT_V3 ? "v3" : "v2") == std::string::npos) continue;
            // The process id keeps runs at the same time apart; the cases of one run reuse the
            // name, each removing its file before the next.
            const std::string path = dir + "/qmre_load_bench_" + std::to_string(getpid()) + ".bin";
            // the file's size, known from the layout, against the free space
            struct statvfs fs;
            // If the free space cannot be read, the check is left out and the write is tried.
            if (statvfs(dir.c_str(), &fs) == 0) {
                const block_layout layout(type, c);
                uint64_t need = 0;
                for (const weight &w : weights(c == GGUF)) {
                    need += w.matrix ? layout.bytes((uint64_t)w.dims[0] * w.dims[1]) : (uint64_t)w.dims[0] * 4;
                }
                const uint64_t avail = (uint64_t)fs.f_bavail * fs.f_frsize;
                // need counts tensor data only; the 4 GiB margin covers header, vocabulary and
                // padding. Q4_0 as GGUF with 40 layers needs about 6.82 GiB, so some 10.82 GiB
                // must be free.
                if (need + (4ull << 30) > avail) {
                    printf("%-8s %-8s skipped: %.1f GiB needed, %.1f GiB free in %s\n", ggml_type_name(type),
                           container_name(c), need / 1073741824.0, avail / 1073741824.0, dir.c_str());
                    continue;
                }
            }
            const bool written = c == GGUF ? write_gguf(path, type) : write_ggjt(path, type, c);
            if (!written) {
                printf("%-8s %-8s could not be written\n", ggml_type_name(type), container_name(c));
                std::remove(path.c_str());
                continue;
            }
            FILE *f = fopen(path.c_str(), "rb");
            fseek(f, 0, SEEK_END);
            const double file_gib = ftell(f) / 1073741824.0;
            fclose(f);
            // Has to come before the child: besides giving the reference time, it brings the file
            // into the page cache, so the load is compared with a read under like conditions.
            const double read_s = page_cache_read_seconds(path);
            std::string line;
            // /proc/self/exe names the running binary whatever argv[0] or the working directory
            // is.
            const bool ok = run_child("/proc/self/exe", c, path, line);
            // Removed before ok is looked at, so a failed load does not leave gigabytes behind.
            std::remove(path.c_str());
            if (!ok) {
                printf("%-8s %-8s the load or the first token failed\n", ggml_type_name(type), container_name(c));
                continue;
            }
            double v[8] = {0};
            std::istringstream in(line);
            for (double &x : v) in >> x;
            // The last two columns are ratios: a peak of 7.50 GiB for a 6.82 GiB file prints as
            // 1.10.
            printf("%-8s %-8s %9.2f %9.2f %8.2f %9.2f %9.2f %9.2f %9.2f %9.2f %10.2f %9.2f %7.2f %7.2f\n",
                   ggml_type_name(type), container_name(c), file_gib, read_s, v[0], v[1], v[2], v[3], v[4], v[5],
                   v[6], v[7], v[1] / file_gib, v[0] / read_s);
            // Puts each row out at once, so finished results survive if a later case ends the run.
            fflush(stdout);
        }
    }
    printf("\npeak/f: the load's peak resident memory over the file size (goal <= 1.1, plus cache and compute);\n"
           "load/rd: the load time over one read of the file from the page cache (goal <= 1.5 for Q4_0).\n");
    return 0;
}
