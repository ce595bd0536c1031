// Requests through the exported interface on a llama-shaped model of realistic size (random
// weights: speed does not depend on their values), for Q4_0 and Q8_0 at 1, 4 and 8 threads,
// with a prompt that fills a context of about 512 and of 2048 tokens: the prompt's and the
// generated tokens' milliseconds per token (the prompt in batches of 512), each next to ggml's own time for the same
// weight products (the same weights, buffer types and threads), and where a generated
// token's time goes: weight products, attention, sampling and the rest. Then the sampler
// chain alone, with top-k on and off.
//
// Environment: QMRE_BENCH_THREADS (one thread count instead of 1, 4 and 8),
// QMRE_BENCH_LAYERS (default 22).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "gguf_fixtures.h"
#include "qmre.h"
#include "runtime/llama.h"
#include "service/generation.h"
#include "service/service_state.h"

namespace {

using namespace bench;

constexpr int N_PROMPT = 512;
constexpr int N_GEN = 32;

struct temp_file {
    std::string path;
    ~temp_file() {
        if (!path.empty()) std::remove(path.c_str());
    }
};

// The model file of a weight type, written once.
const std::string &model_path(ggml_type type) {
    static temp_file files[2];
    temp_file &file = files[type == GGML_TYPE_Q4_0 ? 0 : 1];
    if (file.path.empty()) {
        const fixtures::model_recipe desc = llama_1b_recipe(type);
        file.path = fixtures::gguf_temp_path(std::string("bench_service_") + ggml_type_name(type));
        fprintf(stderr, "writing a %u-layer %s model to %s ...\n", desc.n_layer, ggml_type_name(type),
                file.path.c_str());
        if (!fixtures::write_model(file.path, desc)) file.path.clear();
    }
    return file.path;
}

// Loads the model of `type` with a context of `context` tokens, unless it is loaded.
bool loaded(ggml_type type, int context) {
    static ggml_type cur_type = GGML_TYPE_COUNT;
    static int cur_context = 0;
    if (cur_type == type && cur_context == context) return true;
    const std::string &path = model_path(type);
    if (path.empty()) return false;
    load_model_inputs li{};
    li.threads = li.blas_threads = 8;
    li.context_size = context;
    li.batch_size = 512;
    li.blas_batch_size = 512;
    li.kv_cache_f16 = true;
    li.executable_path = li.lora_filename = li.lora_base = "";
    li.model_filename = path.c_str();
    li.use_mmap = true;
    li.debug_mode = -1;
    for (auto &b : li.banned_texts) b = "";
    if (!load_model(li)) return false;
    cur_type = type;
    cur_context = context;
    return true;
}

// A prompt text of at most n tokens of the loaded model's vocabulary: one short word
// repeated (the tokenizer splits every copy alike).
std::string prompt_text(int n) {
    std::vector<int32_t> one, two;
    qmre::tokenize_by_format(" x1234", one, qmre::file_format);
    qmre::tokenize_by_format(" x1234 x1234", two, qmre::file_format);
    const size_t per_word = std::max<size_t>(1, two.size() - one.size());
    std::string text;
    for (size_t i = 0; i + 1 < (size_t)n / per_word; ++i) text += " x1234";
    return text;
}

generation_inputs request(const std::string &prompt, int context, int top_k) {
    generation_inputs gi{};
    gi.seed = 1;
    gi.prompt = prompt.c_str();
    gi.memory = "";
    gi.context_size = context;
    gi.n_predict = N_GEN;
    gi.temperature = 0.7f;
    gi.top_k = top_k;
    gi.top_p = 0.95f;
    gi.min_p = 0.05f;
    gi.typical_p = 1.0f;
    gi.tfs = 1.0f;
    gi.repeat_penalty = 1.1f;
    gi.repeat_last_n = 64;
    gi.stream_tokens = true;
    for (auto &s : gi.stop_sequences) s = "";
    gi.grammar = "";
    return gi;
}

generation_outputs result;

// The service's sampler chain on the context's last logits with the request's settings.
double sampling_ms(int top_k) {
    const float *logits = llama_get_logits(qmre::llama_ctx_gguf);
    const int n_vocab = llama_n_vocab(llama_get_model(qmre::llama_ctx_gguf));
    const std::vector<int32_t> order = {6, 0, 1, 3, 4, 2, 5};
    std::mt19937 rng(1);
    const int reps = 20;
    const auto t0 = clock_type::now();
    for (int i = 0; i < reps; ++i) {
        benchmark::DoNotOptimize(qmre::SampleLogits(logits, 2048, n_vocab, 64, 1.1f, (float)top_k, 0.0f, 0.95f,
                                                    0.05f, 1.0f, 1.0f, 0.7f, rng, 0, 5.0f, 0.1f, order, nullptr));
    }
    return seconds_since(t0) * 1e3 / reps;
}

// One request: a prompt that fills the context but for the generated tokens and a margin,
// then N_GEN generated tokens.
void BM_Request(benchmark::State &state, ggml_type type, int n_threads, int context) {
    if (!loaded(type, context)) {
        state.SkipWithError("model not loaded");
        return;
    }
    llama_context *ctx = qmre::llama_ctx_gguf;
    llama_set_n_threads(ctx, (uint32_t)n_threads, (uint32_t)n_threads);
    const llama_model &model = *llama_get_model(ctx);
    weight_products prompt_products(llama_products(model, N_PROMPT, 1));
    weight_products gen_products(llama_products(model, 1, 1));
    const std::string prompt = prompt_text(context - N_GEN - 16);
    const int top_k = (int)state.range(0);
    const generation_inputs gi = request(prompt, context, top_k);
    double prompt_ms = 0, gen_ms = 0, theirs_prompt = 0, theirs_gen = 0, attn = 0, sample = 0;
    int n_cache = 0;
    for (auto _ : state) {
        qmre::current_context_tokens->clear(); // nothing of the previous request is reused
        result = generate(gi);
        prompt_ms += get_last_process_time();
        gen_ms += get_last_eval_time();
        n_cache = llama_get_kv_cache_token_count(ctx);
        theirs_prompt += prompt_products.seconds(n_threads) * 1e3 / N_PROMPT;
        theirs_gen += gen_products.seconds(n_threads) * 1e3;
        attention_only attention(*ctx, n_cache, 1);
        attn += attention.seconds(n_threads) * 1e3;
        sample += sampling_ms(top_k);
    }
    const double it = (double)state.iterations();
    state.counters["threads"] = n_threads;
    state.counters["cache"] = n_cache;
    state.counters["prompt_ms_per_token"] = prompt_ms / it;
    state.counters["prompt_ggml_products_ms"] = theirs_prompt / it;
    state.counters["prompt_ratio_vs_ggml"] = theirs_prompt / prompt_ms;
    state.counters["gen_ms_per_token"] = gen_ms / it;
    state.counters["gen_ggml_products_ms"] = theirs_gen / it;
    state.counters["gen_ratio_vs_ggml"] = theirs_gen / gen_ms;
    state.counters["gen_ms_attention"] = attn / it;
    state.counters["gen_ms_sampling"] = sample / it;
    state.counters["gen_ms_rest"] = (gen_ms - theirs_gen - attn - sample) / it;
}

// The sampler chain alone, default order and settings, on a 32000-entry vocabulary, with
// top-k 40 and top-k off (every candidate kept).
void BM_SamplerChain(benchmark::State &state) {
    const int top_k = (int)state.range(0);
    std::vector<float> logits(32000);
    std::mt19937 gen(5);
    std::normal_distribution<float> nd(0.0f, 3.0f);
    for (float &l : logits) l = nd(gen);
    qmre::last_n_tokens->assign(64, 0);
    for (int i = 0; i < 64; ++i) (*qmre::last_n_tokens)[(size_t)i] = (int32_t)(gen() % 32000);
    const std::vector<int32_t> order = {6, 0, 1, 3, 4, 2, 5};
    std::mt19937 rng(1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(qmre::SampleLogits(logits.data(), 512, 32000, 64, 1.1f, (float)top_k, 0.0f, 0.95f,
                                                    0.05f, 1.0f, 1.0f, 0.7f, rng, 0, 5.0f, 0.1f, order, nullptr));
    }
}

void register_all() {
    // top-k 0 is widened to the vocabulary by the service; the chain sees 32000
    benchmark::RegisterBenchmark("BM_SamplerChain/top_k", BM_SamplerChain)->Arg(40)->Arg(32000)->Unit(benchmark::kMicrosecond);
    for (ggml_type type : {GGML_TYPE_Q4_0, GGML_TYPE_Q8_0}) {
        for (int context : {N_PROMPT + N_GEN + 32, 2048}) {
            for (int n_threads : bench_thread_counts()) {
                const std::string name = std::string("BM_Request/") + ggml_type_name(type) +
                                         "/threads:" + std::to_string(n_threads) + "/context:" + std::to_string(context);
                benchmark::RegisterBenchmark(name.c_str(), BM_Request, type, n_threads, context)
                    ->Arg(40)
                    ->Iterations(n_threads == 1 ? 1 : 2)
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
}

} // namespace

int main(int argc, char **argv) { return bench::run_registered(argc, argv, register_all); }
