// What the benchmarks share: the clock, the thread count and layer count from the
// environment, and the 1.1B-shaped LLaMA they run (random weights: speed does not depend on
// their values).
//
// Environment: QMRE_BENCH_THREADS (default min(8, cores)), QMRE_BENCH_LAYERS (default 22).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "gguf_fixtures.h"

namespace bench {

using clock_type = std::chrono::steady_clock;

inline double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

inline int env_int(const char *name, int fallback) {
    const char *v = getenv(name);
    return v && *v ? atoi(v) : fallback;
}

inline int bench_threads() {
    const int hw = (int)std::thread::hardware_concurrency();
    return env_int("QMRE_BENCH_THREADS", std::max(1, std::min(8, hw)));
}

// 22 layers (QMRE_BENCH_LAYERS), n_embd 2048, 32 heads over 4 key/value heads, ffn 5632,
// vocab 32000, the matrices of `type`.
inline fixtures::model_spec llama_1b_spec(ggml_type type) {
    fixtures::model_spec desc;
    desc.arch = "llama";
    desc.n_ctx_train = 2048;
    desc.n_embd = 2048;
    desc.n_head = 32;
    desc.n_head_kv = 4;
    desc.n_layer = (uint32_t)env_int("QMRE_BENCH_LAYERS", 22);
    desc.n_ff = 5632;
    desc.weight_type = type;
    for (int i = (int)desc.vocab.tokens.size(); i < 32000; ++i) desc.vocab.add("x" + std::to_string(i), 0.0f, 1);
    return desc;
}

} // namespace bench
