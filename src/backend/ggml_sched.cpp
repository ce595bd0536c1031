// The graph scheduler over GPU devices and the CPU, and device memory for weights.
#include "backend/ggml_sched.h"

#include <cstdio>

#include "backend/ggml_bridge.h"

namespace qmre::ggml_bridge {

// Lists GPUs in registry order, integrated ones included. Unlike gpu_device, it returns nothing
// when the CPU backend is missing, because a graph_scheduler cannot run without one.
std::vector<ggml_backend_dev_t> gpu_devices() {
    std::vector<ggml_backend_dev_t> out;
    if (!init()) return out;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        const enum ggml_backend_dev_type t = ggml_backend_dev_type(dev);
        if (t == GGML_BACKEND_DEVICE_TYPE_GPU || t == GGML_BACKEND_DEVICE_TYPE_IGPU) out.push_back(dev);
    }
    return out;
}

// Falls back to the buffer type's own name when it belongs to no device, and to "CPU" for NULL, so
// that messages always have a name to show.
std::string buffer_type_device_name(ggml_backend_buffer_type_t buft) {
    ggml_backend_dev_t dev = buft ? ggml_backend_buft_get_device(buft) : nullptr;
    if (!dev) return buft ? ggml_backend_buft_name(buft) : "CPU";
    return ggml_backend_dev_name(dev);
}

// Being tied to a GPU is not enough: memory that a GPU backend offers but the host can address
// counts as host memory, and the CPU backend may read it.
bool is_device_buffer_type(ggml_backend_buffer_type_t buft) {
    if (!buft || ggml_backend_buft_is_host(buft)) return false;
    ggml_backend_dev_t dev = ggml_backend_buft_get_device(buft);
    return dev && ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_CPU;
}

bool is_device_buffer(ggml_backend_buffer_t buffer) {
    return buffer && is_device_buffer_type(ggml_backend_buffer_get_type(buffer));
}

// Keeps the order of first appearance and skips host buffers: buffers on GPU1, CPU, GPU0, GPU1
// give GPU1, GPU0. The result can be passed to graph_scheduler::init as its device list.
std::vector<ggml_backend_dev_t> devices_of(const std::vector<ggml_backend_buffer_t> &buffers) {
    std::vector<ggml_backend_dev_t> out;
    for (ggml_backend_buffer_t b : buffers) {
        if (!is_device_buffer(b)) continue;
        ggml_backend_dev_t dev = ggml_backend_buft_get_device(ggml_backend_buffer_get_type(b));
        bool seen = false;
        for (ggml_backend_dev_t d : out) seen = seen || d == dev;
        if (!seen) out.push_back(dev);
    }
    return out;
}

// Sums whole buffers, including alignment padding, and leaves out those in host memory.
size_t device_bytes(const std::vector<ggml_backend_buffer_t> &buffers) {
    size_t total = 0;
    for (ggml_backend_buffer_t b : buffers) {
        if (is_device_buffer(b)) total += ggml_backend_buffer_get_size(b);
    }
    return total;
}

namespace {

std::string mib(size_t bytes) {
    char text[64];
    snprintf(text, sizeof(text), "%.2f MiB", bytes / 1024.0 / 1024.0);
    return text;
}

// Refuses, before trying, what a device's memory cannot hold at all.
bool fits_device(ggml_backend_buffer_type_t buft, size_t size, std::string *error) {
    if (!is_device_buffer_type(buft)) return true;
    ggml_backend_dev_t dev = ggml_backend_buft_get_device(buft);
    size_t free_mem = 0, total_mem = 0;
    ggml_backend_dev_memory(dev, &free_mem, &total_mem);
    // Compares with the total, not the free memory, so a request that passes can still fail in the
    // allocation. A total of 0 means the device reports no size, and the request is let through.
    if (total_mem == 0 || size <= total_mem) return true;
    if (error) {
        *error = "failed to allocate " + mib(size) + " on device " + ggml_backend_dev_name(dev) + " (it has " +
                 mib(total_mem) + ")";
    }
    return false;
}

void alloc_failed(ggml_backend_buffer_type_t buft, size_t size, std::string *error) {
    if (error) {
        *error = "failed to allocate " + mib(size) + " on device " + buffer_type_device_name(buft) + " (" +
                 ggml_backend_buft_name(buft) + ")";
    }
}

} // namespace

// On failure returns NULL and, if error is given, fills it with the reason. The caller owns the
// buffer and must free it.
ggml_backend_buffer_t alloc_buffer(ggml_backend_buffer_type_t buft, size_t size, std::string *error) {
    if (!buft) {
        if (error) *error = "no buffer type";
        return nullptr;
    }
    if (!fits_device(buft, size, error)) return nullptr;
    ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(buft, size);
    if (!buffer) alloc_failed(buft, size, error);
    return buffer;
}

// Places all tensors of the context that have no memory yet in one call. The sum is worked out
// first, so that a set too large for the device is refused before anything is allocated and the
// message can name its size.
ggml_backend_buffer_t alloc_ctx_tensors(ggml_context *ctx, ggml_backend_buffer_type_t buft, std::string *error) {
    if (!ctx || !buft) {
        if (error) *error = "no context or buffer type";
        return nullptr;
    }
    const size_t align = ggml_backend_buft_get_alignment(buft);
    size_t total = 0;
    for (ggml_tensor *t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
        // Tensors that already have data need no room, and views use the memory of their source;
        // counting either would overstate the total.
        if (t->data || t->view_src) continue;
        // Rounds each size up to the alignment: with 32, a tensor of 100 bytes counts as (100 +
        // 31) / 32 * 32 = 128.
        total += (ggml_backend_buft_get_alloc_size(buft, t) + align - 1) / align * align;
    }
    if (!fits_device(buft, total, error)) return nullptr;
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors_from_buft(ctx, buft);
    if (!buffer) alloc_failed(buft, total, error);
    return buffer;
}

// --- the scheduler

graph_scheduler::~graph_scheduler() { clear(); }

// The scheduler refers to the backends, so it is freed before them. Every handle is reset, which
// makes a second call harmless, and cpu_threads returns to 0 so that the next CPU backend is given
// its count.
void graph_scheduler::clear() {
    if (galloc) ggml_gallocr_free(galloc);
    galloc = nullptr;
    if (sched) ggml_backend_sched_free(sched);
    sched = nullptr;
    for (ggml_backend_t b : backends) ggml_backend_free(b);
    backends.clear();
    cpu_threads = 0;
}

// Chooses between two modes that the other methods tell apart by galloc. Without devices there is
// only a graph allocator, and compute uses the shared CPU backend; with devices there are own
// backends and a scheduler. A failure while setting up devices clears what was started, so init
// can be called again.
bool graph_scheduler::init(const std::vector<ggml_backend_dev_t> &devices, size_t graph_size, std::string *error) {
    clear();
    if (!ggml_bridge::init()) {
        if (error) *error = "no CPU backend";
        return false;
    }
    if (devices.empty()) {
        galloc = ggml_gallocr_new(cpu_buffer_type());
        if (!galloc && error) *error = "failed to create the graph allocator";
        return galloc != nullptr;
    }
    for (ggml_backend_dev_t dev : devices) {
        bool seen = false;
        // A device named twice gets one backend, so callers need not remove duplicates.
        for (ggml_backend_t b : backends) seen = seen || ggml_backend_get_device(b) == dev;
        if (seen) continue;
        ggml_backend_t b = ggml_backend_dev_init(dev, nullptr);
        if (!b) {
            if (error) *error = std::string("failed to start the backend of device ") + ggml_backend_dev_name(dev);
            clear();
            return false;
        }
        backends.push_back(b);
    }
    // The CPU comes last: it takes what no device runs.
    ggml_backend_t cpu = ggml_backend_dev_init(cpu_device(), nullptr);
    if (!cpu) {
        if (error) *error = "failed to start a CPU backend";
        clear();
        return false;
    }
    backends.push_back(cpu);
    // ggml gives earlier backends priority and expects the CPU at the end. The NULL means each
    // backend uses its default buffer type; the two false values turn off parallel copies and
    // operation offload.
    sched = ggml_backend_sched_new(backends.data(), nullptr, (int)backends.size(), graph_size, false, false);
    if (!sched) {
        if (error) *error = "failed to create the backend scheduler";
        clear();
        return false;
    }
    return true;
}

// Sizes the compute buffers for the largest expected graph, so that later, smaller graphs of the
// same kind need no new memory. The resets drop the assignments of an earlier graph before, and
// those of the worst case after.
bool graph_scheduler::reserve(ggml_cgraph *worst_case) {
    if (galloc) return ggml_gallocr_reserve(galloc, worst_case);
    if (!sched) return false;
    ggml_backend_sched_reset(sched);
    const bool ok = ggml_backend_sched_reserve(sched, worst_case);
    ggml_backend_sched_reset(sched);
    return ok;
}

// In scheduler mode this adds up all backends, the CPU's share included. Before init there are no
// backends and the result is 0.
size_t graph_scheduler::compute_buffer_size() const {
    if (galloc) return ggml_gallocr_get_buffer_size(galloc, 0);
    size_t total = 0;
    for (ggml_backend_t b : backends) total += ggml_backend_sched_get_buffer_size(sched, b);
    return total;
}

size_t graph_scheduler::device_compute_buffer_size() const {
    size_t total = 0;
    if (!sched) return total;
    // Stops before the last backend, which is the CPU: of three backends only 0 and 1 count.
    // Writing i + 1 < size avoids the wraparound that size - 1 would have on an empty list.
    for (size_t i = 0; i + 1 < backends.size(); ++i) total += ggml_backend_sched_get_buffer_size(sched, backends[i]);
    return total;
}

// Must come before compute. Tensors of the graph get their addresses here, so input values are
// written between the two calls.
bool graph_scheduler::alloc(ggml_cgraph *graph) {
    if (galloc) return ggml_gallocr_alloc_graph(galloc, graph);
    if (!sched) return false;
    // The scheduler remembers where it placed the previous graph; that must be dropped before a
    // new one is assigned.
    ggml_backend_sched_reset(sched);
    return ggml_backend_sched_alloc_graph(sched, graph);
}

// The allocator mode goes through graph_compute, with its lock and its check for device tensors.
// The scheduler mode runs on this object's own backends and does not take that lock.
bool graph_scheduler::compute(ggml_cgraph *graph, int n_threads) {
    if (galloc) return graph_compute(graph, n_threads);
    if (!sched) return false;
    if (n_threads < 1) n_threads = 1;
    // backends.back() is the CPU backend started by init, separate from the shared one, so its
    // thread count is tracked here and set only when it changes.
    if (cpu_threads != n_threads) {
        set_n_threads(backends.back(), n_threads);
        cpu_threads = n_threads;
    }
    return ggml_backend_sched_graph_compute(sched, graph) == GGML_STATUS_SUCCESS;
}

} // namespace qmre::ggml_bridge
