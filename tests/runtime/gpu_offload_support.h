// Greedy generation on a tiny GGUF model with a chosen offload, for the GPU tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gguf_fixtures.h"
#include "gguf_test_support.h"
#include "gpu_device_support.h"
#include "runtime/graph/llama_context.h"
#include "runtime/model/llama_model.h"

namespace gpu_test {

inline fixtures::model_recipe tiny_llama(uint32_t n_layer) {
    fixtures::model_recipe r;
    r.n_embd = 64;
    r.n_head = 4;
    r.n_layer = n_layer;
    r.n_ff = 128;
    r.n_ctx_train = 64;
    return r;
}

struct offload {
    int n_gpu_layers = 0;
    int main_gpu = 0;
    std::vector<float> split; // empty: none
};

inline llama_model *load(const std::string &path, const offload &o, std::string *log = nullptr) {
    llama_model_params p = rt_test::params();
    p.n_gpu_layers = o.n_gpu_layers;
    p.main_gpu = o.main_gpu;
    std::vector<float> split(LLAMA_MAX_DEVICES, 0.0f);
    std::copy(o.split.begin(), o.split.end(), split.begin());
    p.tensor_split = o.split.empty() ? nullptr : split.data();
    rt_test::log_capture cap;
    llama_model *m = llama_load_model_from_file(path.c_str(), p);
    if (log) *log = cap.text();
    return m;
}

inline llama_context_params ctx_params() {
    llama_context_params p = llama_context_default_params();
    p.seed = 1;
    p.n_ctx = 64;
    p.n_batch = 64;
    p.n_threads = 2;
    p.n_threads_batch = 2;
    return p;
}

struct greedy_run {
    std::vector<llama_token> tokens;          // generated
    std::vector<std::vector<float>> logits;   // before each generated token
    std::string device_log;                   // what the Vulkan backend printed while decoding
    bool ok = false;
};

// Decodes the prompt 1 2 3 4 as one batch, then n_gen tokens one at a time, greedily.
inline greedy_run greedy(llama_context *ctx, int n_gen) {
    greedy_run out;
    const int n_vocab = llama_n_vocab(llama_get_model(ctx));
    std::vector<llama_token> prompt = {1, 2, 3, 4};
    testing::internal::CaptureStderr();
    bool ok = llama_decode(ctx, llama_batch_get_one(prompt.data(), (int)prompt.size(), 0, 0)) == 0;
    int n_past = (int)prompt.size();
    for (int i = 0; ok && i < n_gen; ++i) {
        const float *l = llama_get_logits(ctx);
        out.logits.emplace_back(l, l + n_vocab);
        llama_token t = (llama_token)(std::max_element(l, l + n_vocab) - l);
        out.tokens.push_back(t);
        ok = llama_decode(ctx, llama_batch_get_one(&t, 1, n_past++, 0)) == 0;
    }
    out.device_log = testing::internal::GetCapturedStderr();
    out.ok = ok;
    return out;
}

inline greedy_run greedy(llama_model *model, int n_gen) {
    rt_test::log_capture quiet;
    llama_context *ctx = llama_new_context_with_model(model, ctx_params());
    if (!ctx) return {};
    greedy_run r = greedy(ctx, n_gen);
    llama_free(ctx);
    return r;
}

// Largest difference of two logit rows relative to the larger magnitude of the first (at
// least 1).
inline double row_error(const std::vector<float> &a, const std::vector<float> &b) {
    double scale = 1.0, err = 0.0;
    for (float v : a) scale = std::max(scale, (double)std::fabs(v));
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) err = std::max(err, (double)std::fabs(a[i] - b[i]));
    return err / scale;
}

inline double max_error(const greedy_run &a, const greedy_run &b) {
    double err = 0.0;
    for (size_t i = 0; i < a.logits.size() && i < b.logits.size(); ++i) err = std::max(err, row_error(a.logits[i], b.logits[i]));
    return err;
}

// True when a buffer of the tensor is GPU device memory.
inline bool on_device(const ggml_tensor *t) {
    return t && t->buffer && qmre::ggml_bridge::is_device_buffer_type(ggml_backend_buffer_get_type(t->buffer));
}

// The GPU device (index among the model's) a tensor is in, or -1.
inline int device_of(const llama_model &m, const ggml_tensor *t) {
    if (!on_device(t)) return -1;
    ggml_backend_buffer_type_t buft = ggml_backend_buffer_get_type(t->buffer);
    for (size_t d = 0; d < m.gpu_devs.size(); ++d) {
        if (ggml_backend_dev_buffer_type(m.gpu_devs[d]) == buft) return (int)d;
    }
    return -2;
}

} // namespace gpu_test
