// Shared helpers of the decoding tests: tiny models per architecture, contexts over them,
// and comparison of logits with the reference forward pass.
#pragma once

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gguf_fixtures.h"
#include "gguf_test_support.h"
#include "reference_forward.h"
#include "runtime/llama.h"
#include "runtime/graph/llama_context.h"
#include "runtime/model/llama_model.h"

namespace decode_test {

// The tiny model of an architecture, as the decoding tests use it.
inline fixtures::model_recipe tiny_recipe(const std::string &arch, ggml_type type) {
    fixtures::model_recipe s;
    s.arch = arch;
    s.weight_type = type;
    s.n_embd = 64;
    s.n_head = 4;
    s.n_layer = 2;
    s.n_ff = 128;
    s.n_ctx_train = 64;
    if (arch == "persimmon") {
        s.n_embd = 128; // heads of 64 values: the size of the query and key norms
        s.n_head = 2;
    }
    // a quarter of each head of 16 values rotates: not the half that persimmon rotates
    if (arch == "stablelm") s.n_rot = 4;
    if (arch == "baichuan") s.n_layer = 32; // the 7B size class (40 layers: 13B)
    return s;
}

struct model_holder {
    llama_model *model = nullptr;
    std::string path;
    ~model_holder() {
        llama_free_model(model);
        if (!path.empty()) std::remove(path.c_str());
    }
};

// Writes the desc's model (with extra metadata from `edit`, if given) and loads it.
inline std::unique_ptr<model_holder> load_model(const fixtures::model_recipe &desc,
                                               const std::function<void(gguf_context *)> &edit = nullptr,
                                               int n_gpu_layers = 0) {
    auto h = std::make_unique<model_holder>();
    h->path = fixtures::gguf_temp_path("decode_" + desc.arch);
    fixtures::gguf_builder b;
    fixtures::build_model(b, desc);
    if (edit) edit(b.ctx());
    if (!b.write(h->path)) return h;
    llama_model_params p = rt_test::params();
    p.n_gpu_layers = n_gpu_layers;
    rt_test::log_capture quiet;
    h->model = llama_load_model_from_file(h->path.c_str(), p);
    return h;
}

struct context_holder {
    llama_context *ctx = nullptr;
    ~context_holder() { llama_free(ctx); }
};

inline llama_context_params context_params(uint32_t n_ctx = 64, bool logits_all = true, bool f16_kv = false) {
    llama_context_params p = llama_context_default_params();
    p.seed = 1;
    p.n_ctx = n_ctx;
    p.n_batch = n_ctx;
    p.n_threads = 2;
    p.n_threads_batch = 2;
    p.logits_all = logits_all;
    p.f16_kv = f16_kv;
    return p;
}

// Largest difference between two logit rows, relative to the reference row's largest
// magnitude (at least 1).
using reference::row_error;

} // namespace decode_test
