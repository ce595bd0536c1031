// The graph scheduler on one Vulkan device: a product whose weight lives in device memory
// computes what the CPU computes, a kept graph computes again with new inputs, and a device
// allocation beyond the device's memory fails with a message naming the device and size.
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_device_support.h"

namespace {

using qmre::ggml_bridge::graph_scheduler;

struct product_graph {
    ggml_context *ctx = nullptr;
    ggml_tensor *x = nullptr;
    ggml_tensor *y = nullptr;
    ggml_cgraph *graph = nullptr;
    ~product_graph() { ggml_free(ctx); }
};

// y = silu(w x): a product and an operation after it.
void build(product_graph &g, ggml_tensor *w) {
    ggml_init_params params = {ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true};
    g.ctx = ggml_init(params);
    g.x = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, w->ne[0]);
    ggml_set_input(g.x);
    g.y = ggml_silu(g.ctx, ggml_mul_mat(g.ctx, w, g.x));
    ggml_set_output(g.y);
    g.graph = ggml_new_graph(g.ctx);
    ggml_build_forward_expand(g.graph, g.y);
}

std::vector<float> run(graph_scheduler &sched, product_graph &g, const std::vector<float> &x, bool allocate) {
    if (allocate) EXPECT_TRUE(sched.alloc(g.graph));
    ggml_backend_tensor_set(g.x, x.data(), 0, x.size() * sizeof(float));
    EXPECT_TRUE(sched.compute(g.graph, 2));
    std::vector<float> y(g.y->ne[0]);
    ggml_backend_tensor_get(g.y, y.data(), 0, y.size() * sizeof(float));
    return y;
}

TEST(GraphScheduler, DeviceWeightsComputeWhatTheCpuComputes) {
    gpu_test::show_vulkan_devices("0");
    REQUIRE_GPU_DEVICES(1);
    ggml_backend_dev_t dev = qmre::ggml_bridge::gpu_devices()[0];

    const int n_in = 64, n_out = 48;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> w_data((size_t)n_in * n_out);
    for (float &v : w_data) v = u(rng);
    std::vector<float> x1(n_in), x2(n_in);
    for (float &v : x1) v = u(rng);
    for (float &v : x2) v = u(rng);

    // the same weight on the CPU and on the device
    ggml_init_params wp = {ggml_tensor_overhead() * 2, nullptr, true};
    ggml_context *cpu_w_ctx = ggml_init(wp);
    ggml_context *dev_w_ctx = ggml_init(wp);
    ggml_tensor *w_cpu = ggml_new_tensor_2d(cpu_w_ctx, GGML_TYPE_F32, n_in, n_out);
    ggml_tensor *w_dev = ggml_new_tensor_2d(dev_w_ctx, GGML_TYPE_F32, n_in, n_out);
    std::string error;
    ggml_backend_buffer_t cpu_buf =
        qmre::ggml_bridge::alloc_ctx_tensors(cpu_w_ctx, qmre::ggml_bridge::cpu_buffer_type(), &error);
    ggml_backend_buffer_t dev_buf = qmre::ggml_bridge::alloc_ctx_tensors(dev_w_ctx, ggml_backend_dev_buffer_type(dev), &error);
    ASSERT_TRUE(cpu_buf && dev_buf) << error;
    EXPECT_TRUE(qmre::ggml_bridge::is_device_buffer_type(ggml_backend_buffer_get_type(dev_buf)));
    EXPECT_FALSE(qmre::ggml_bridge::is_device_buffer_type(ggml_backend_buffer_get_type(cpu_buf)));
    ggml_backend_buffer_set_usage(dev_buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    ggml_backend_tensor_set(w_cpu, w_data.data(), 0, ggml_nbytes(w_cpu));
    ggml_backend_tensor_set(w_dev, w_data.data(), 0, ggml_nbytes(w_dev));

    graph_scheduler on_cpu, on_dev;
    ASSERT_TRUE(on_cpu.init({}, 64, &error)) << error;
    ASSERT_TRUE(on_dev.init({dev}, 64, &error)) << error;
    EXPECT_FALSE(on_cpu.on_devices());
    EXPECT_TRUE(on_dev.on_devices());

    {
        // measured on graphs of their own, as the runtimes do
        product_graph mc, md;
        build(mc, w_cpu);
        build(md, w_dev);
        ASSERT_TRUE(on_cpu.reserve(mc.graph));
        ASSERT_TRUE(on_dev.reserve(md.graph));
    }
    product_graph gc, gd;
    build(gc, w_cpu);
    build(gd, w_dev);
    // the CPU backend alone refuses a graph over device memory instead of reading it
    testing::internal::CaptureStderr();
    EXPECT_FALSE(qmre::ggml_bridge::graph_compute(gd.graph, 1));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("is in device memory"), std::string::npos);
    EXPECT_GT(on_dev.device_compute_buffer_size(), 0u);
    EXPECT_EQ(on_cpu.device_compute_buffer_size(), 0u);

    const std::vector<float> c1 = run(on_cpu, gc, x1, true);
    const std::vector<float> d1 = run(on_dev, gd, x1, true);
    // the kept graph, computed again with other inputs
    const std::vector<float> c2 = run(on_cpu, gc, x2, false);
    const std::vector<float> d2 = run(on_dev, gd, x2, false);
    for (int i = 0; i < n_out; ++i) {
        EXPECT_NEAR(c1[i], d1[i], 1e-3f) << i;
        EXPECT_NEAR(c2[i], d2[i], 1e-3f) << i;
    }
    EXPECT_NE(c1, c2);

    ggml_backend_buffer_free(cpu_buf);
    ggml_backend_buffer_free(dev_buf);
    ggml_free(cpu_w_ctx);
    ggml_free(dev_w_ctx);
}

TEST(GraphScheduler, TooLargeForTheDeviceFailsNamingDeviceAndSize) {
    gpu_test::show_vulkan_devices("0");
    REQUIRE_GPU_DEVICES(1);
    ggml_backend_dev_t dev = qmre::ggml_bridge::gpu_devices()[0];
    size_t free_mem = 0, total_mem = 0;
    ggml_backend_dev_memory(dev, &free_mem, &total_mem);
    ASSERT_GT(total_mem, 0u);

    // one tensor of more than the device has (headers only: nothing is allocated on the host)
    ggml_init_params wp = {ggml_tensor_overhead() * 2, nullptr, true};
    ggml_context *ctx = ggml_init(wp);
    const int64_t n = (int64_t)(total_mem / 4 / 1024 + 1024);
    ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1024, n);
    std::string error;
    EXPECT_EQ(qmre::ggml_bridge::alloc_ctx_tensors(ctx, ggml_backend_dev_buffer_type(dev), &error), nullptr);
    EXPECT_NE(error.find(ggml_backend_dev_name(dev)), std::string::npos) << error;
    char mib[32];
    snprintf(mib, sizeof(mib), "%.2f MiB", (double)(n * 1024 * 4) / 1048576.0);
    EXPECT_NE(error.find(mib), std::string::npos) << error;

    error.clear();
    EXPECT_EQ(qmre::ggml_bridge::alloc_buffer(ggml_backend_dev_buffer_type(dev), total_mem + 4096, &error), nullptr);
    EXPECT_NE(error.find(ggml_backend_dev_name(dev)), std::string::npos) << error;
    ggml_free(ctx);
}

} // namespace
