// Model-file kinds: the numeric codes that detection decides and that the runners serving
// several kinds take as an argument.
#pragma once

#include <cstdint>

enum FileFormat : int32_t {
    FF_UNKNOWN = 0,
    FF_LLAMA_GGML = 1,
    FF_LLAMA_GGMF = 2,
    FF_LLAMA_GGJT_V1 = 3,
    FF_LLAMA_GGJT_V2 = 4,
    FF_LLAMA_GGJT_V3 = 5,
    FF_GGUF_LLAMA = 6,

    FF_GPTJ_V1_TRANSPOSED = 100,
    FF_GPTJ_V1 = 101,
    FF_GPTJ_V2 = 102,
    FF_GPTJ_V2_UNSHUFFLED = 103,
    FF_GPTJ_V3 = 104,

    FF_GPT2_V1 = 200,
    FF_GPT2_V2 = 201,
    FF_GPT2_V2_UNSHUFFLED = 202,
    FF_GPT2_V3 = 203,

    FF_RWKV_V2 = 300,
    FF_RWKV_V3 = 301,

    FF_NEOX_V2_EARLY_TYPES = 400,
    FF_NEOX_V2 = 401,
    FF_NEOX_V2_REDPAJAMA = 402,
    FF_NEOX_V2_UNSHUFFLED_PAR_RES = 403,
    FF_NEOX_V2_UNSHUFFLED_NO_PAR_RES = 404,
    FF_NEOX_V3_PAR_RES = 405,
    FF_NEOX_V3_NO_PAR_RES = 406,

    FF_MPT_V3 = 500,

    FF_GGUF_FALCON = 600,
};

struct FileFormatExtraMeta {
    int32_t n_ctx_train = 2048;
    int32_t gguf_version = 0;
};

// Trained context length assumed for a GGUF file that does not state one.
constexpr int32_t default_n_ctx_train = 2048;

// Ranges that the dispatcher, the loop and the tokenizers test.
inline bool ff_is_llama_v2(int f) { return f >= FF_LLAMA_GGML && f <= FF_LLAMA_GGJT_V2; }
inline bool ff_is_gguf(int f) { return f == FF_GGUF_LLAMA || f == FF_GGUF_FALCON; }
inline bool ff_is_llama_or_gguf(int f) { return (f >= FF_LLAMA_GGML && f <= FF_GGUF_LLAMA) || f == FF_GGUF_FALCON; }
inline bool ff_is_gptj(int f) { return f >= FF_GPTJ_V1_TRANSPOSED && f <= FF_GPTJ_V3; }
inline bool ff_is_gpt2(int f) { return f >= FF_GPT2_V1 && f <= FF_GPT2_V3; }
inline bool ff_is_rwkv(int f) { return f == FF_RWKV_V2 || f == FF_RWKV_V3; }
inline bool ff_is_neox(int f) { return f >= FF_NEOX_V2_EARLY_TYPES && f <= FF_NEOX_V3_NO_PAR_RES; }
