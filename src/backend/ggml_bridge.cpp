// Adapter to ggml 0.27: CPU backend variants loaded at run time, the CPU device, its
// thread count, feature flags, extra buffer types and log routing.
#include "backend/ggml_bridge.h"
#include "backend/ggml_sched.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ggml-cpu.h"

#ifndef QMRE_GGML_BACKEND_DIR_DEFAULT
// Lets the code build when the build system names no folder. QMRE_GGML_BACKEND_DIR still wins over
// this value at run time.
#define QMRE_GGML_BACKEND_DIR_DEFAULT ""
#endif

namespace qmre::ggml_bridge {

namespace {

// The one set of handles that the functions below share. do_init fills it once, and ok turns true
// only after the device and its backend exist, so the accessors test init() before they hand
// anything out.
struct bridge_state {
    std::string dir;
    ggml_backend_dev_t dev = nullptr;
    ggml_backend_reg_t reg = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_set_n_threads_t set_threads = nullptr;
    // Last count given through set_n_threads(int), kept to skip repeated calls; 0 means none was
    // set yet, since requested counts are raised to at least 1.
    int n_threads = 0;
    bool ok = false;
};

std::once_flag init_once;
// Held by graph_compute from setting the thread count until the graph is done, because all its
// callers share one backend.
std::mutex compute_mutex;
// Read by forward_log on each message; NULL means default_log handles it.
ggml_log_callback routed_log = nullptr;
void *routed_log_data = nullptr;

bridge_state &state() {
    // Leaked on purpose: backends and their threads may outlive static destruction.
    static bridge_state *s = new bridge_state();
    return *s;
}

// ggml's own messages: errors go to standard error unless a callback is routed.
void default_log(enum ggml_log_level level, const char *text, void *) {
    if (level == GGML_LOG_LEVEL_ERROR) {
        fputs(text, stderr);
        fflush(stderr);
    }
}

void forward_log(enum ggml_log_level level, const char *text, void *) {
    if (routed_log) {
        routed_log(level, text, routed_log_data);
    } else {
        default_log(level, text, nullptr);
    }
}

// Runs once under call_once. A return on failure counts as completed, so a missing backend is not
// searched for again in this process, and ok stays false.
void do_init() {
    bridge_state &s = state();
    // Installed before any backend is loaded, so that messages from the loading itself already
    // pass through forward_log.
    ggml_log_set(forward_log, nullptr);
    const char *env = std::getenv("QMRE_GGML_BACKEND_DIR");
    s.dir = (env && *env) ? env : QMRE_GGML_BACKEND_DIR_DEFAULT;
    // A CPU device may already be registered, for example when its backend is linked in; loading
    // is then skipped.
    if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) == nullptr) {
        if (!s.dir.empty()) {
            ggml_backend_load_all_from_path(s.dir.c_str());
        } else {
            ggml_backend_load_all();
        }
    }
    s.dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (!s.dev) {
        fprintf(stderr, "ggml_bridge: no CPU backend found in '%s' (set QMRE_GGML_BACKEND_DIR)\n", s.dir.c_str());
        return;
    }
    s.reg = ggml_backend_dev_backend_reg(s.dev);
    s.backend = ggml_backend_dev_init(s.dev, nullptr);
    if (!s.backend) {
        fprintf(stderr, "ggml_bridge: the CPU backend could not be started\n");
        return;
    }
    // Looked up by name because the CPU variant is loaded at run time. The result may be NULL,
    // which set_n_threads checks.
    s.set_threads = (ggml_backend_set_n_threads_t)ggml_backend_reg_get_proc_address(s.reg, "ggml_backend_set_n_threads");
    s.ok = true;
}

} // namespace

bool init() {
    std::call_once(init_once, do_init);
    return state().ok;
}

ggml_backend_dev_t cpu_device() { return init() ? state().dev : nullptr; }
ggml_backend_reg_t cpu_reg() { return init() ? state().reg : nullptr; }
ggml_backend_t cpu_backend() { return init() ? state().backend : nullptr; }

// Counts below 1 become 1. This overload does not touch the remembered count, which belongs to the
// shared backend alone.
void set_n_threads(ggml_backend_t backend, int n_threads) {
    if (!init() || !backend || !state().set_threads) return;
    if (n_threads < 1) n_threads = 1;
    state().set_threads(backend, n_threads);
}

void set_n_threads(int n_threads) {
    if (!init()) return;
    if (n_threads < 1) n_threads = 1;
    if (state().n_threads != n_threads) {
        set_n_threads(state().backend, n_threads);
        state().n_threads = n_threads;
    }
}

namespace {
// The CPU backend reads every tensor as memory of the CPU device (host memory or its
// repacking buffers): a graph that holds one in GPU device memory is refused instead of
// crashing there.
const ggml_tensor *device_tensor_in(ggml_cgraph *graph) {
    // the few CPU buffers a graph reads (compute, weights, cache), once each
    constexpr int N_SEEN = 8;
    // Only a cache of buffers already found to be host memory, so that a graph with thousands of
    // nodes does not ask about the same few buffers again and again.
    ggml_backend_buffer_t seen[N_SEEN] = {};
    int n_seen = 0;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        const ggml_tensor *node = ggml_graph_node(graph, i);
        // Index -1 stands for the node itself and the others for its sources, so weights and
        // inputs that are not nodes are checked too.
        for (int j = -1; j < GGML_MAX_SRC; ++j) {
            const ggml_tensor *t = j < 0 ? node : node->src[j];
            // Tensors in plain ggml contexts have no backend buffer and live in host memory.
            if (!t || !t->buffer) continue;
            bool known = false;
            for (int k = 0; k < n_seen && !known; ++k) known = seen[k] == t->buffer;
            if (known) continue;
            if (is_device_buffer_type(ggml_backend_buffer_get_type(t->buffer))) return t;
            // When the list is full, the last slot is overwritten. A forgotten buffer only costs
            // another check; it cannot let a device tensor through.
            seen[n_seen < N_SEEN ? n_seen++ : N_SEEN - 1] = t->buffer;
        }
    }
    return nullptr;
}
} // namespace

bool graph_compute(ggml_cgraph *graph, int n_threads) {
    if (!init() || !graph) return false;
    if (const ggml_tensor *t = device_tensor_in(graph)) {
        fprintf(stderr, "ggml_bridge: tensor '%s' is in device memory (%s): the graph must go to the graph scheduler\n",
                ggml_get_name(t), ggml_backend_buffer_name(t->buffer));
        return false;
    }
    // Taken before the thread count is set: otherwise another caller could change the count
    // between the two steps or compute on the same backend at the same time.
    std::lock_guard<std::mutex> lock(compute_mutex);
    set_n_threads(n_threads);
    return ggml_backend_graph_compute(state().backend, graph) == GGML_STATUS_SUCCESS;
}

std::vector<ggml_backend_buffer_type_t> extra_buffer_types() {
    std::vector<ggml_backend_buffer_type_t> out;
    if (!init()) return out;
    auto get = (ggml_backend_dev_get_extra_bufts_t)ggml_backend_reg_get_proc_address(
        state().reg, "ggml_backend_dev_get_extra_bufts");
    if (!get) return out;
    // The registry's list ends with a NULL entry, and the list itself may be NULL.
    for (ggml_backend_buffer_type_t *p = get(state().dev); p && *p; ++p) out.push_back(*p);
    return out;
}

bool is_extra_buffer(ggml_backend_buffer_t buffer) {
    if (!buffer) return false;
    const ggml_backend_buffer_type_t type = ggml_backend_buffer_get_type(buffer);
    for (ggml_backend_buffer_type_t extra : extra_buffer_types()) {
        if (extra == type) return true;
    }
    return false;
}

// Takes an int so that a type number read from a file can be tested before it is used as a
// ggml_type; unknown numbers fall to the default and are refused.
bool weight_type_supported(int type) {
    switch (type) {
    case GGML_TYPE_F32:
    case GGML_TYPE_F16:
    case GGML_TYPE_Q4_0:
    case GGML_TYPE_Q4_1:
    case GGML_TYPE_Q5_0:
    case GGML_TYPE_Q5_1:
    case GGML_TYPE_Q8_0:
    case GGML_TYPE_Q2_K:
    case GGML_TYPE_Q3_K:
    case GGML_TYPE_Q4_K:
    case GGML_TYPE_Q5_K:
    case GGML_TYPE_Q6_K: return true;
    default: return false;
    }
}

ggml_backend_buffer_type_t cpu_buffer_type() { return ggml_backend_cpu_buffer_type(); }

// Asks the device about each candidate in registry order and stops at the first yes. The weight's
// buffer field is changed during the question, so no other thread may use the weight meanwhile.
ggml_backend_buffer_type_t pick_weight_buffer_type(const ggml_tensor *op) {
    if (!op || !op->src[0] || !init()) return nullptr;
    ggml_tensor *weight = const_cast<ggml_tensor *>(op->src[0]);
    ggml_backend_buffer_t saved = weight->buffer;
    ggml_backend_buffer_type_t chosen = nullptr;
    for (ggml_backend_buffer_type_t buft : extra_buffer_types()) {
        // The CPU device decides by the buffer its weight lives in: give the weight a
        // dummy buffer of the candidate type while asking.
        ggml_backend_buffer_t probe = ggml_backend_buft_alloc_buffer(buft, 0);
        if (!probe) continue;
        weight->buffer = probe;
        bool ok = ggml_backend_dev_supports_op(state().dev, op);
        // Restored before the probe is freed, so that the weight never points to a freed buffer,
        // whether the candidate is accepted or not.
        weight->buffer = saved;
        ggml_backend_buffer_free(probe);
        if (ok) {
            chosen = buft;
            break;
        }
    }
    return chosen;
}

// Builds a throwaway product just to ask about it. With no_alloc the context holds tensor headers
// only, so the 512 columns cost no memory. A weight of 4096 x 32000 gives activations of 4096 x
// 512 and a product of 32000 x 512.
ggml_backend_buffer_type_t matmul_weight_buffer_type(ggml_tensor *weight) {
    ggml_init_params params = {
        /*.mem_size   =*/ggml_tensor_overhead() * 4,
        /*.mem_buffer =*/nullptr,
        /*.no_alloc   =*/true,
    };
    ggml_context *ctx = ggml_init(params);
    if (!ctx) return nullptr;
    // a prompt-sized batch of activations
    ggml_tensor *b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, weight->ne[0], 512);
    ggml_tensor *op = ggml_mul_mat(ctx, weight, b);
    ggml_backend_buffer_type_t buft = pick_weight_buffer_type(op);
    ggml_free(ctx);
    return buft;
}

std::vector<std::pair<std::string, std::string>> cpu_features() {
    std::vector<std::pair<std::string, std::string>> out;
    if (!init()) return out;
    auto get = (ggml_backend_get_features_t)ggml_backend_reg_get_proc_address(state().reg, "ggml_backend_get_features");
    if (!get) return out;
    for (ggml_backend_feature *f = get(state().reg); f && f->name; ++f) {
        // A feature without a value is kept with an empty one, which cpu_has and
        // cpu_feature_report count as absent.
        out.emplace_back(f->name, f->value ? f->value : "");
    }
    return out;
}

bool cpu_has(const char *feature) {
    for (const auto &f : cpu_features()) {
        if (f.first == feature) return !f.second.empty() && f.second != "0";
    }
    return false;
}

// Fetches the feature list once for all names. If AVX2 is reported as "1" and AMX is not listed,
// asking for both gives "AVX2 = 1 | AMX = 0 | ".
std::string cpu_feature_report(const std::vector<const char *> &names) {
    const auto list = cpu_features();
    std::string out;
    for (const char *name : names) {
        bool has = false;
        for (const auto &kv : list) {
            if (kv.first == name) {
                has = !kv.second.empty() && kv.second != "0";
                break;
            }
        }
        out += name;
        out += has ? " = 1 | " : " = 0 | ";
    }
    return out;
}

ggml_backend_dev_t gpu_device(int index) {
    // The result is ignored on purpose: the call makes sure the backends were loaded, and a GPU
    // can be registered even when no CPU backend started.
    init();
    std::vector<ggml_backend_dev_t> gpus;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        const enum ggml_backend_dev_type t = ggml_backend_dev_type(dev);
        if (t == GGML_BACKEND_DEVICE_TYPE_GPU || t == GGML_BACKEND_DEVICE_TYPE_IGPU) gpus.push_back(dev);
    }
    if (gpus.empty()) return nullptr;
    // With two GPUs, index 1 picks the second, while -1 and 5 both pick the first.
    if (index < 0 || (size_t)index >= gpus.size()) index = 0;
    return gpus[(size_t)index];
}

bool has_gpu_device() { return gpu_device(0) != nullptr; }

// The probe creates the file or empties an existing one, and is closed before ggml opens the path
// again. A NULL path returns false.
bool export_graph(const ggml_cgraph *graph, const char *path) {
    // ggml ends the process when it cannot open the file: try it first
    FILE *probe = path ? std::fopen(path, "w") : nullptr;
    if (!probe) return false;
    std::fclose(probe);
    ggml_graph_dump_dot(graph, nullptr, path);
    return true;
}

ggml_backend_buffer_t host_buffer_from_memory(void *data, size_t size) {
    return ggml_backend_cpu_buffer_from_ptr(data, size);
}

// May be called before init(), since do_init installs the same forwarder and leaves the routed
// callback alone. A NULL callback brings back the default log.
void route_log(ggml_log_callback callback, void *user_data) {
    routed_log = callback;
    routed_log_data = user_data;
    ggml_log_set(forward_log, nullptr);
}

// The reference stays valid because the state is never destroyed. The folder is filled in even
// when init() fails, as do_init stores it before looking for a device.
const std::string &backend_dir() {
    init();
    return state().dir;
}

} // namespace qmre::ggml_bridge
