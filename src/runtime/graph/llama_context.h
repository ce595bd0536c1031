// The inference context over a model: resolved settings, the key-value cache, the random
// generator, timing counters, logits and embedding of the last decode, and the memory in
// which every compute graph is built and allocated.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "ggml-alloc.h"
#include "ggml.h"
#include "backend/ggml_sched.h"
#include "runtime/llama.h"
#include "runtime/graph/llama_kv_cache.h"
#include "runtime/model/llama_model.h"

struct llama_context_settings {
    uint32_t n_ctx = 0;
    uint32_t n_batch = 0;
    uint32_t n_threads = 0;
    uint32_t n_threads_batch = 0;

    float rope_freq_base = 0.0f;
    float rope_freq_scale = 0.0f;

    uint32_t yarn_orig_ctx = 0;
    float yarn_ext_factor = 0.0f;
    float yarn_attn_factor = 0.0f;
    float yarn_beta_fast = 0.0f;
    float yarn_beta_slow = 0.0f;

    bool mul_mat_q = true;
};

struct llama_context {
    explicit llama_context(llama_model &model)
        : model(model), t_start_us(model.t_start_us), t_load_us(model.t_load_us) {}
    ~llama_context();
    llama_context(const llama_context &) = delete;
    llama_context &operator=(const llama_context &) = delete;

    llama_context_settings settings;

    llama_model &model; // never freed by the context

    llama_kv_cache kv_self;

    std::mt19937 rng;

    bool has_decoded_once = false;

    int64_t t_start_us;
    int64_t t_load_us;
    int64_t t_sample_us = 0;
    int64_t t_p_eval_us = 0;
    int64_t t_eval_us = 0;

    int32_t n_sample = 0;
    int32_t n_p_eval = 0;
    int32_t n_eval = 0;

    std::vector<float> logits;
    bool logits_all = false;

    std::vector<float> embedding;

    // Work memory of the graph computation. The CPU backend keeps its own work buffer, so
    // decoding leaves this empty.
    std::vector<uint8_t> graph_work_buffer;

    // Tensor and graph headers of the graph being built.
    llama_host_buffer compute_meta_buf;

    // Allocates and computes every graph: over the GPU devices that hold the model's weights
    // or the cache and the CPU, or on the CPU alone; its buffers are sized at creation for
    // the worst-case batch.
    std::unique_ptr<qmre::ggml_bridge::graph_scheduler> sched;

    // True only while context creation builds the worst-case graph to size the allocator.
    bool measuring = false;

    // The graph of the last single-token batch, kept for the next one (llama_graph.h).
    std::shared_ptr<struct llm_decode_graph> decode_graph;
};

// True when decoding runs the CPU's share of the graph on one thread: the whole model is
// on a GPU device and the architecture is one whose every operation the device runs.
bool llama_runs_on_one_thread(const llama_model &model);

// An upper bound of the tensors one layer of the architecture's graph creates.
int llama_graph_tensors_per_layer(llm_arch arch);

// The graph node capacity the architecture's builder asks for.
int llama_graph_node_capacity(llm_arch arch);

// Checks, before any graph is built, that the model's graph can be built: the size class
// and head settings that the architecture's builder needs, and a graph that fits its node
// capacity and the header room. Returns false after an error message otherwise.
bool llama_model_graph_supported(const llama_model &model);
