// What the GPU tests share: making the Vulkan device visible before the backends load,
// and a clear failure where no GPU device registers.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "backend/ggml_bridge.h"
#include "backend/ggml_sched.h"

namespace gpu_test {

// Sets how many Vulkan devices ggml lists (each one the first physical device, which on
// machines without a GPU is the CPU driver's). Must run before the backends load.
inline void show_vulkan_devices(const char *list) {
    setenv("GGML_VK_VISIBLE_DEVICES", list, 1);
    qmre::ggml_bridge::init();
}

// The reason a GPU test cannot run here, or "" when `count` GPU devices registered.
inline std::string missing_devices(size_t count) {
    const size_t have = qmre::ggml_bridge::gpu_devices().size();
    if (have >= count) return "";
    return "no GPU device registered (" + std::to_string(have) + " of " + std::to_string(count) +
           "): the Vulkan backend libggml-vulkan.so in the backend folder '" + qmre::ggml_bridge::backend_dir() +
           "' (scripts/setup.sh installs it) and a Vulkan driver (mesa-vulkan-drivers, libvulkan1) are needed";
}

} // namespace gpu_test

// Fails the test, naming what is missing, when the devices did not register. (The
// sanitizer build runs these tests too: the driver's own allocations at exit are in
// tests/lsan.supp.)
#define REQUIRE_GPU_DEVICES(n)                                                                                         \
    do {                                                                                                               \
        const std::string why_ = gpu_test::missing_devices(n);                                                         \
        ASSERT_TRUE(why_.empty()) << why_;                                                                             \
    } while (0)
