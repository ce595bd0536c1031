/*
 * Pins the values that a default-constructed gpt_params holds and bounds the result of
 * get_num_physical_cores. The two tests share no state, but the first takes its expected thread
 * count from the function that the second checks, so a wrong core count shows up only in the
 * second.
 */
#include "common/common.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(GptParams, Defaults) {
    const gpt_params p;
    EXPECT_EQ(p.n_threads, get_num_physical_cores());
    EXPECT_EQ(p.seed, 0xFFFFFFFFu);
    EXPECT_EQ(p.n_ctx, 512);
    EXPECT_EQ(p.n_batch, 512);
    EXPECT_EQ(p.n_threads_batch, -1);
    EXPECT_EQ(p.n_predict, -1);
    EXPECT_EQ(p.n_gpu_layers, -1);
    EXPECT_EQ(p.rope_scaling_type, -1);
    EXPECT_FLOAT_EQ(p.yarn_ext_factor, -1.0f);
    EXPECT_FLOAT_EQ(p.yarn_beta_fast, 32.0f);
    for (float f : p.tensor_split) EXPECT_EQ(f, 0.0f);
    // The record holds two separate min_p fields with different defaults, so a change to one must
    // not be copied to the other.
    EXPECT_FLOAT_EQ(p.min_p, 0.0f);
    EXPECT_FLOAT_EQ(p.sampling.min_p, 0.05f);
    EXPECT_FLOAT_EQ(p.top_p, 0.95f);
    EXPECT_FLOAT_EQ(p.temp, 0.8f);
    EXPECT_FLOAT_EQ(p.repeat_penalty, 1.1f);
    EXPECT_EQ(p.repeat_last_n, 64);
    EXPECT_FLOAT_EQ(p.mirostat_tau, 5.0f);
    EXPECT_EQ(p.sampling.n_history, 64);
    EXPECT_TRUE(p.sampling.penalize_nl);
    EXPECT_FLOAT_EQ(p.sampling.cfg_scale, 1.0f);
    EXPECT_EQ(p.model, "models/7B/ggml-model-f16.gguf");
    EXPECT_EQ(p.model_alias, "unknown");
    EXPECT_EQ(p.hellaswag_tasks, 400u);
    EXPECT_TRUE(p.mul_mat_q);
    EXPECT_TRUE(p.memory_f16);
    EXPECT_TRUE(p.use_mmap);
    EXPECT_FALSE(p.use_mlock);
    EXPECT_TRUE(p.prompt.empty());
    EXPECT_TRUE(p.lora_adapters.empty());
}

TEST(GptParams, PhysicalCoresWithinHardwareThreads) {
    const int32_t cores = get_num_physical_cores();
    EXPECT_GE(cores, 1);
    const unsigned threads = std::thread::hardware_concurrency();
    // The standard lets hardware_concurrency return 0 when the count is unknown, which leaves no
    // upper bound to test.
    if (threads > 0) {
        EXPECT_LE(cores, (int32_t)threads);
    }
}

} // namespace
