/*
 * Counts physical cores from the distinct sibling masks in sysfs, and falls back on the hardware
 * thread count where sysfs yields none.
 */
#include "common/common.h"

#include <fstream>
#include <string>
#include <thread>
#include <unordered_set>

int32_t get_num_physical_cores() {
    // Hardware threads that share a core list the same siblings mask.
    std::unordered_set<std::string> siblings;
    for (uint32_t cpu = 0;; ++cpu) {
        std::ifstream file("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/thread_siblings");
        if (!file.is_open()) break;
        std::string line;
        if (std::getline(file, line)) siblings.insert(line);
    }
    if (!siblings.empty()) return static_cast<int32_t>(siblings.size());

    const unsigned n = std::thread::hardware_concurrency();
    if (n == 0) return 4;
    // Above four threads, two per core are assumed: 16 gives 8, while 4 stays 4.
    return static_cast<int32_t>(n <= 4 ? n : n / 2);
}
