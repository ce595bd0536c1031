// The one place that knows the interface generation of the ggml dependency.
//
// Everything in the library that needs the CPU backend, its devices, buffer types,
// thread count, feature flags or ggml's own log goes through here, so that a new ggml
// version changes this file and its implementation only.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ggml.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"

namespace qmre::ggml_bridge {

// Loads the CPU backend variants (once; later calls return the first answer). The folder
// is the one recorded at build time unless QMRE_GGML_BACKEND_DIR names another. Returns
// false, after a message on standard error, when no CPU device could be found.
bool init();

// The CPU device, its registry and one shared CPU backend (NULL when init() failed).
ggml_backend_dev_t cpu_device();
ggml_backend_reg_t cpu_reg();
ggml_backend_t cpu_backend();

// Sets the thread count of the shared CPU backend (or of another CPU backend).
void set_n_threads(int n_threads);
void set_n_threads(ggml_backend_t backend, int n_threads);

// Computes a graph on the shared CPU backend with n_threads threads. The tensors may live
// in plain ggml contexts, CPU buffers or the extra buffer types. Returns false when the
// backend is missing or the compute failed, and, after a message, for a graph that holds a
// tensor in GPU device memory (such graphs go to graph_scheduler, ggml_sched.h).
bool graph_compute(ggml_cgraph *graph, int n_threads);

// The CPU device's extra buffer types in the order the registry lists them (on x86
// machines with the right features: AMX, then CPU_REPACK). Weights placed there are
// repacked on ggml_backend_tensor_set into layouts whose products run faster.
std::vector<ggml_backend_buffer_type_t> extra_buffer_types();

// True when the buffer is of one of the CPU device's extra buffer types. Such buffers keep
// weights in a repacked layout and cannot be read back.
bool is_extra_buffer(ggml_backend_buffer_t buffer);

// True for the element types a model weight may have here: those the CPU backend multiplies
// (F32, F16, Q4_0 to Q8_0 and the K-quants Q2_K to Q6_K).
bool weight_type_supported(int type);

// The plain CPU buffer type.
ggml_backend_buffer_type_t cpu_buffer_type();

// The first extra buffer type that accepts `op` (a graph node that reads a weight placed
// in it, e.g. a MUL_MAT whose src[0] is the weight), or NULL when none does.
ggml_backend_buffer_type_t pick_weight_buffer_type(const ggml_tensor *op);

// The first extra buffer type that accepts the matrix product of `weight` (a matrix of a
// model, ne0 values per row) with a prompt-sized batch of activations, or NULL.
ggml_backend_buffer_type_t matmul_weight_buffer_type(ggml_tensor *weight);

// CPU feature flags of the loaded CPU variant, as the registry lists them
// (name -> value, e.g. "AVX2" -> "1").
std::vector<std::pair<std::string, std::string>> cpu_features();
// True when the loaded CPU variant reports the named feature with a value other than "0".
bool cpu_has(const char *feature);
// The features named, in that order, each as "NAME = 1 | " or "NAME = 0 | " (a feature the
// registry does not list counts as 0).
std::string cpu_feature_report(const std::vector<const char *> &names);

// True when a GPU device is registered (none on machines without the distribution's
// GPU backend packages); used where the old interface asked whether a GPU BLAS was built.
bool has_gpu_device();

// The GPU device of that index among the registered ones (an index outside them means
// the first), or NULL when none is registered.
ggml_backend_dev_t gpu_device(int index);

// Writes a description of the graph (its nodes, their operations, shapes and names, as a
// Graphviz file) to `path`; false when the file cannot be written.
bool export_graph(const ggml_cgraph *graph, const char *path);

// A CPU buffer over memory the caller owns (a mapped model file), or NULL.
ggml_backend_buffer_t host_buffer_from_memory(void *data, size_t size);

// Routes ggml's own log: by default only its errors reach standard error.
void route_log(ggml_log_callback callback, void *user_data);

// The backend folder in use (after init()).
const std::string &backend_dir();

} // namespace qmre::ggml_bridge
