// Computing graphs over the GPU devices and the CPU, and the device memory of weights.
//
// A runtime says which GPU devices hold tensors its graphs read (weights, caches) and hands
// over its graphs; the scheduler decides which device computes what. With no device it
// takes the plain CPU path (one graph allocator over CPU memory, the shared CPU backend),
// so the CPU's speed is the same as without it. No runtime calls a device backend itself,
// and a graph that holds device tensors is never computed on the CPU backend alone.
//
// Use, per context:
//   graph_scheduler sched;
//   sched.init(devices_holding_weights, node_capacity, &error);
//   sched.reserve(worst_case_graph);          // once: sizes the compute buffers (the
//                                             // measured graph is not computed later)
//   sched.alloc(graph);                       // every new graph
//   ggml_backend_tensor_set(input, ...);      // inputs, wherever they were placed
//   sched.compute(graph, n_threads);          // again for a graph that is kept
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace qmre::ggml_bridge {

// Every registered GPU device (discrete or integrated), in registry order.
std::vector<ggml_backend_dev_t> gpu_devices();

// The device a buffer type belongs to, by name ("CPU" for host memory of no device).
std::string buffer_type_device_name(ggml_backend_buffer_type_t buft);

// True when the buffer type is memory of a GPU device (not host memory).
bool is_device_buffer_type(ggml_backend_buffer_type_t buft);

// True when the buffer is memory of a GPU device.
bool is_device_buffer(ggml_backend_buffer_t buffer);

// The GPU devices whose memory holds one of `buffers`, each once, in the order first met.
std::vector<ggml_backend_dev_t> devices_of(const std::vector<ggml_backend_buffer_t> &buffers);

// The bytes of the GPU device buffers among `buffers`.
size_t device_bytes(const std::vector<ggml_backend_buffer_t> &buffers);

// One buffer of `size` bytes of `buft`. On failure NULL, and *error (when given) names the
// device and the size: "failed to allocate 123.45 MiB on device Vulkan0 (...)". Sizes
// beyond the device's memory are refused before any allocation is tried.
ggml_backend_buffer_t alloc_buffer(ggml_backend_buffer_type_t buft, size_t size, std::string *error);

// Gives every tensor of a no-allocation context memory of `buft` (several buffers where one
// buffer may not be that large). On failure NULL, nothing kept, and *error as above.
ggml_backend_buffer_t alloc_ctx_tensors(ggml_context *ctx, ggml_backend_buffer_type_t buft, std::string *error);

// Computes graphs over the GPU devices that hold their tensors and the CPU, reusing its
// compute buffers between graphs.
class graph_scheduler {
public:
    graph_scheduler() = default;
    ~graph_scheduler();
    graph_scheduler(const graph_scheduler &) = delete;
    graph_scheduler &operator=(const graph_scheduler &) = delete;

    // `devices`: the GPU devices that hold a tensor some graph reads; empty takes the CPU
    // path. `graph_size`: node capacity of the largest graph. False with *error set when a
    // device backend cannot be started. May be called again to start over.
    bool init(const std::vector<ggml_backend_dev_t> &devices, size_t graph_size, std::string *error);

    // True when graphs run over GPU devices (init was given some).
    bool on_devices() const { return sched != nullptr; }

    // Measures the worst-case graph and reserves compute buffers for it. The graph serves
    // for measuring only: a graph to compute is built anew and allocated with alloc().
    bool reserve(ggml_cgraph *worst_case);

    // Bytes of compute buffers reserved: all of them, and those in GPU device memory.
    size_t compute_buffer_size() const;
    size_t device_compute_buffer_size() const;

    // Allocates a newly built graph. Afterwards its tensors have memory and its inputs
    // (ggml_set_input) can be filled with ggml_backend_tensor_set. The tensors of the graph
    // allocated before lose their memory.
    bool alloc(ggml_cgraph *graph);

    // Computes the graph allocated last with n_threads on the CPU; a graph that is kept may
    // be computed again after its inputs were refilled. False when the computation failed.
    bool compute(ggml_cgraph *graph, int n_threads);

    // Releases everything (also done by the destructor).
    void clear();

private:
    // CPU path
    ggml_gallocr_t galloc = nullptr;
    // device path
    ggml_backend_sched_t sched = nullptr;
    std::vector<ggml_backend_t> backends; // the device backends, then a CPU backend of its own
    int cpu_threads = 0;
};

} // namespace qmre::ggml_bridge
