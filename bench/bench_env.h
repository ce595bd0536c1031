// Settings the benchmarks take from the environment.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace bench_env {

inline int env_int(const char *name, int fallback) {
    const char *v = getenv(name);
    return v && *v ? atoi(v) : fallback;
}

// QMRE_BENCH_THREADS, or min(8, cores).
inline int threads() {
    const int hw = (int)std::thread::hardware_concurrency();
    return env_int("QMRE_BENCH_THREADS", std::max(1, std::min(8, hw)));
}

} // namespace bench_env
