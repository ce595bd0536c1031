// A GGUF model over two Vulkan devices: whole blocks dealt out in the proportions of an
// uneven tensor_split, the output group and the caches on main_gpu 1, and the CPU's text.
#include <cstdlib>

#include "gpu_offload_support.h"

namespace {

const bool env_ready = [] {
    setenv("GGML_VK_VISIBLE_DEVICES", "0,0", 1);
    return true;
}();

TEST(GpuTwoDevices, UnevenSplitWithMainGpuOneGivesTheCpusText) {
    ASSERT_TRUE(env_ready);
    qmre::ggml_bridge::init();
    REQUIRE_GPU_DEVICES(2);
    rt_test::temp_file file("gpu_two_devices");
    ASSERT_TRUE(fixtures::write_model(file.path, gpu_test::tiny_llama(4)));

    llama_model *cpu = gpu_test::load(file.path, {0});
    ASSERT_NE(cpu, nullptr);
    const gpu_test::greedy_run ref = gpu_test::greedy(cpu, 6);
    ASSERT_TRUE(ref.ok);
    llama_free_model(cpu);

    struct split_case {
        gpu_test::offload o;
        std::vector<int> blocks; // device of each block
        int output;
    };
    const split_case cases[] = {
        {{999, 1, {1, 3}}, {0, 1, 1, 1}, 1}, // everything, a quarter on device 0
        {{3, 1, {2, 1}}, {-1, 0, 0, 1}, -1}, // three blocks, two thirds on device 0
    };
    for (const split_case &c : cases) {
        SCOPED_TRACE("n_gpu_layers " + std::to_string(c.o.n_gpu_layers));
        std::string log;
        llama_model *m = gpu_test::load(file.path, c.o, &log);
        ASSERT_NE(m, nullptr) << log;
        ASSERT_EQ(m->gpu_devs.size(), 2u);
        for (int il = 0; il < 4; ++il) {
            EXPECT_EQ(gpu_test::device_of(*m, m->layers[il].attn_q), c.blocks[il]) << il;
            EXPECT_EQ(gpu_test::device_of(*m, m->layers[il].ffn_norm), c.blocks[il]) << il;
        }
        EXPECT_EQ(gpu_test::device_of(*m, m->output), c.output);
        EXPECT_EQ(gpu_test::device_of(*m, m->output_norm), c.output);
        if (c.o.n_gpu_layers > 6) {
            rt_test::log_capture quiet;
            llama_context *ctx = llama_new_context_with_model(m, gpu_test::ctx_params());
            ASSERT_NE(ctx, nullptr);
            EXPECT_EQ(gpu_test::device_of(*m, ctx->kv_self.k), 1);
            EXPECT_EQ(gpu_test::device_of(*m, ctx->kv_self.v), 1);
            llama_free(ctx);
        }
        const gpu_test::greedy_run run = gpu_test::greedy(m, 6);
        ASSERT_TRUE(run.ok);
        EXPECT_EQ(run.tokens, ref.tokens);
        EXPECT_LT(gpu_test::max_error(ref, run), 5e-3);
        llama_free_model(m);
    }
}

} // namespace
