// Helpers of the tests of the version-2 LLaMA runtime's samplers, state files, adapters and
// quantizer, beside the runtime tests' own: model files of a given size and weight type,
// contexts with an F16 cache, the weights of a context by name and the messages a call
// prints.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "llama_v2_fixtures.h"
#include "runners/v2/llama_v2/llama_v2.h"
#include "runners/v2/llama_v2/llama_v2_internal.h"
#include "llama_v2_test_support.h"

namespace v2_test {

inline bool exists(const std::string &path) { return std::ifstream(path).good(); }

inline std::vector<uint8_t> read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool write_all(const std::string &path, const std::vector<uint8_t> &bytes) {
    return fixtures::write_file(path, bytes);
}

// A small LLaMA file of random weights (F32 by default) in the given container (GGJT v1 by
// default), with heads of 32 values.
inline fixtures::ggjt_file model_file(uint32_t n_embd = 64, uint32_t version = 1, uint32_t magic = fixtures::magic_ggjt,
                                      uint32_t seed = 1, int32_t weight_type = GGML_V2_TYPE_F32) {
    fixtures::llama_v2_recipe desc;
    desc.magic = magic;
    desc.has_version = magic != fixtures::magic_ggml;
    desc.version = version;
    desc.n_embd = n_embd;
    desc.n_head = n_embd / 32;
    desc.weight_type = weight_type;
    desc.seed = seed;
    return fixtures::make_llama_v2_file(desc);
}

// The parameters of these tests: a cache in F16, 32 positions.
inline llama_v2_context_params f16_params(int n_ctx = 32, bool use_mmap = true) {
    llama_v2_context_params p = params(n_ctx, use_mmap);
    p.f16_kv = true;
    return p;
}

// A context over a model file already on disk, in the block layout the switch holds now.
inline context_ptr load_file(const std::string &path, const llama_v2_context_params &p = f16_params()) {
    std::string err;
    context_ptr ctx = open(path, p, GetQuantsUnshuffled(), &err);
    EXPECT_TRUE(ctx) << err;
    return ctx;
}

// What a call printed on both streams.
template <typename F> std::string printed(F &&call) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    call();
    const std::string out = testing::internal::GetCapturedStdout();
    return out + testing::internal::GetCapturedStderr();
}

inline ggml_v2_tensor *weight(llama_v2_context *ctx, const std::string &name) {
    for (auto &kv : llama_v2_internal_get_tensor_map(ctx)) {
        if (kv.first == name) return kv.second;
    }
    ADD_FAILURE() << "no weight " << name;
    return nullptr;
}

// The bytes of every weight of a context, in file order.
inline std::vector<std::vector<uint8_t>> all_weights(llama_v2_context *ctx) {
    std::vector<std::vector<uint8_t>> out;
    for (auto &kv : llama_v2_internal_get_tensor_map(ctx)) {
        const uint8_t *p = (const uint8_t *)kv.second->data;
        out.emplace_back(p, p + ggml_v2_nbytes(kv.second));
    }
    return out;
}

// The last token's logits after evaluating `tokens` from position `past`.
inline std::vector<float> eval_logits(llama_v2_context *ctx, const std::vector<llama_v2_token> &tokens, int past = 0) {
    EXPECT_EQ(llama_v2_eval(ctx, tokens.data(), (int)tokens.size(), past, 1), 0);
    const float *l = llama_v2_get_logits(ctx);
    return std::vector<float>(l, l + llama_v2_n_vocab(ctx));
}

// Largest difference relative to the row's largest magnitude (at least 1).
inline double relative_error(const std::vector<float> &got, const std::vector<float> &want) {
    double scale = 1.0, err = 0.0;
    for (float w : want) scale = std::max(scale, (double)std::fabs(w));
    for (size_t i = 0; i < want.size(); ++i) {
        const double d = std::fabs((double)got[i] - want[i]);
        err = std::max(err, std::isnan(d) ? INFINITY : d);
    }
    return err / scale;
}

} // namespace v2_test
