// The fixed name tables of the GGUF runtime: architecture names, metadata key patterns,
// tensor-name patterns per architecture, RoPE scaling names, the offload table of the
// graph builder with its byte trie, and the byte alphabet of byte-level BPE vocabularies.
//
// Every table is a process-wide record built once at start-up (service/startup.cpp) and
// only read afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/process_record.h"

// --- architectures

enum llm_arch : int32_t {
    LLM_ARCH_LLAMA = 0,
    LLM_ARCH_FALCON = 1,
    LLM_ARCH_BAICHUAN = 2,
    LLM_ARCH_GPT2 = 3,
    LLM_ARCH_GPTJ = 4,
    LLM_ARCH_GPTNEOX = 5,
    LLM_ARCH_MPT = 6,
    LLM_ARCH_STARCODER = 7,
    LLM_ARCH_PERSIMMON = 8,
    LLM_ARCH_REFACT = 9,
    LLM_ARCH_BLOOM = 10,
    LLM_ARCH_STABLELM = 11,
    LLM_ARCH_UNKNOWN = 12, // has no name in arch_name_table
};

// llm_arch -> the value of "general.architecture"; 12 rows (the unknown one has none).
extern qmre::process_record<std::map<llm_arch, std::string>> arch_name_table;

// --- metadata keys (patterns with "%s" take the architecture's name)

enum llm_kv : int32_t {
    LLM_KV_GENERAL_ARCHITECTURE = 0,
    LLM_KV_GENERAL_QUANTIZATION_VERSION = 1,
    LLM_KV_GENERAL_ALIGNMENT = 2,
    LLM_KV_GENERAL_NAME = 3,
    LLM_KV_GENERAL_AUTHOR = 4,
    LLM_KV_GENERAL_URL = 5,
    LLM_KV_GENERAL_DESCRIPTION = 6,
    LLM_KV_GENERAL_LICENSE = 7,
    LLM_KV_GENERAL_SOURCE_URL = 8,
    LLM_KV_GENERAL_SOURCE_HUGGINGFACE_REPOSITORY = 9,

    LLM_KV_CONTEXT_LENGTH = 10,
    LLM_KV_EMBEDDING_LENGTH = 11,
    LLM_KV_BLOCK_COUNT = 12,
    LLM_KV_FEED_FORWARD_LENGTH = 13,
    LLM_KV_USE_PARALLEL_RESIDUAL = 14,
    LLM_KV_TENSOR_DATA_LAYOUT = 15,

    LLM_KV_ATTENTION_HEAD_COUNT = 16,
    LLM_KV_ATTENTION_HEAD_COUNT_KV = 17,
    LLM_KV_ATTENTION_MAX_ALIBI_BIAS = 18,
    LLM_KV_ATTENTION_CLAMP_KQV = 19,
    LLM_KV_ATTENTION_LAYER_NORM_EPSILON = 20,
    LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON = 21,

    LLM_KV_ROPE_DIMENSION_COUNT = 22,
    LLM_KV_ROPE_FREQ_BASE = 23,
    LLM_KV_ROPE_SCALE_LINEAR = 24,
    LLM_KV_ROPE_SCALING_TYPE = 25,
    LLM_KV_ROPE_SCALING_FACTOR = 26,
    LLM_KV_ROPE_SCALING_ORIGINAL_CONTEXT_LENGTH = 27,
    LLM_KV_ROPE_SCALING_FINETUNED = 28,

    LLM_KV_TOKENIZER_MODEL = 29,
    LLM_KV_TOKENIZER_TOKENS = 30,
    LLM_KV_TOKENIZER_TOKEN_TYPE = 31,
    LLM_KV_TOKENIZER_SCORES = 32,
    LLM_KV_TOKENIZER_MERGES = 33,
    LLM_KV_TOKENIZER_BOS_TOKEN_ID = 34,
    LLM_KV_TOKENIZER_EOS_TOKEN_ID = 35,
    LLM_KV_TOKENIZER_UNKNOWN_TOKEN_ID = 36,
    LLM_KV_TOKENIZER_SEPERATOR_TOKEN_ID = 37,
    LLM_KV_TOKENIZER_PADDING_TOKEN_ID = 38,
    LLM_KV_TOKENIZER_ADD_BOS_TOKEN = 39,
    LLM_KV_TOKENIZER_ADD_EOS_TOKEN = 40,
    LLM_KV_TOKENIZER_HUGGINGFACE_JSON = 41,
    LLM_KV_TOKENIZER_RWKV_WORLD = 42,
};

// llm_kv -> key pattern; 43 rows.
extern qmre::process_record<std::map<llm_kv, std::string>> kv_key_table;

// --- tensor kinds (patterns "blk.%d.*" take the block index)

enum llm_tensor : int32_t {
    LLM_TENSOR_TOKEN_EMBD = 0,
    LLM_TENSOR_TOKEN_EMBD_NORM = 1,
    LLM_TENSOR_POSITION_EMBD = 2,
    LLM_TENSOR_OUTPUT = 3,
    LLM_TENSOR_OUTPUT_NORM = 4,
    LLM_TENSOR_ROPE_FREQS = 5,
    LLM_TENSOR_ATTN_Q = 6,
    LLM_TENSOR_ATTN_K = 7,
    LLM_TENSOR_ATTN_V = 8,
    LLM_TENSOR_ATTN_QKV = 9,
    LLM_TENSOR_ATTN_OUTPUT = 10,
    LLM_TENSOR_ATTN_NORM = 11,
    LLM_TENSOR_ATTN_NORM_2 = 12,
    LLM_TENSOR_ATTN_ROT_EMBD = 13,
    LLM_TENSOR_FFN_GATE = 14,
    LLM_TENSOR_FFN_DOWN = 15,
    LLM_TENSOR_FFN_UP = 16,
    LLM_TENSOR_FFN_NORM = 17,
    LLM_TENSOR_ATTN_Q_NORM = 18,
    LLM_TENSOR_ATTN_K_NORM = 19,
};

// llm_arch -> (llm_tensor -> name pattern); an entry for each of the 13 architectures,
// the unknown one included. A kind missing from an architecture's map has no name there.
extern qmre::process_record<std::map<llm_arch, std::map<llm_tensor, std::string>>> tensor_name_table;

// --- RoPE scaling

enum llama_rope_scaling_type : int8_t {
    LLAMA_ROPE_SCALING_UNSPECIFIED = -1,
    LLAMA_ROPE_SCALING_NONE = 0,
    LLAMA_ROPE_SCALING_LINEAR = 1,
    LLAMA_ROPE_SCALING_YARN = 2,
};

// scaling type -> name; 3 rows (0 "none", 1 "linear", 2 "yarn"); -1 has no name.
extern qmre::process_record<std::map<int8_t, std::string>> rope_scaling_name_table;

// --- key and tensor names

// Forms metadata keys for one architecture: LLM_KV(LLM_ARCH_LLAMA)(LLM_KV_CONTEXT_LENGTH)
// gives "llama.context_length". The unknown architecture formats with the empty name.
struct LLM_KV {
    explicit LLM_KV(llm_arch arch) : arch(arch) {}

    llm_arch arch;

    std::string operator()(llm_kv kv) const;
};

// Forms tensor names for one architecture: LLM_TN(LLM_ARCH_LLAMA)(LLM_TENSOR_FFN_UP,
// "weight", 0) gives "blk.0.ffn_up.weight". A kind that the architecture's map does not
// hold raises std::out_of_range.
struct LLM_TN {
    explicit LLM_TN(llm_arch arch) : arch(arch) {}

    llm_arch arch;

    std::string operator()(llm_tensor tensor, const std::string &suffix) const;
    std::string operator()(llm_tensor tensor, const std::string &suffix, int bid) const;
};

// --- offload table of the graph builder

enum llm_offload_func_e : int32_t {
    LLM_OFFLOAD_NONE = 0, // stays on the CPU
    LLM_OFFLOAD_LAYER = 1, // repeating layers
    LLM_OFFLOAD_KQ = 2,    // the KQ part
    LLM_OFFLOAD_V = 3,     // the V part
    LLM_OFFLOAD_NR = 4,    // non-repeating
    LLM_OFFLOAD_EMB = 5,   // the final norm
    LLM_OFFLOAD_OUT = 6,   // the output
};

// Bare tensor name -> offload function; 59 names.
extern qmre::process_record<std::unordered_map<std::string, llm_offload_func_e>> offload_func_by_name;

// A byte trie from names to offload functions. Lookups are exact: a proper prefix of a
// stored name, or a name with bytes past a stored one, finds LLM_OFFLOAD_NONE.
struct llm_offload_trie {
    struct node {
        node *children[256] = {};
        llm_offload_func_e func = LLM_OFFLOAD_NONE;
    };

    llm_offload_trie();
    explicit llm_offload_trie(const std::unordered_map<std::string, llm_offload_func_e> &map);
    ~llm_offload_trie(); // frees every node's children before the node, the root last

    llm_offload_trie(const llm_offload_trie &) = delete;
    llm_offload_trie &operator=(const llm_offload_trie &) = delete;

    void insert(const std::string &name, llm_offload_func_e func);
    llm_offload_func_e find(const std::string &name) const;

    node *root;
};

// Built from offload_func_by_name at start-up; only read afterwards.
extern qmre::process_record<llm_offload_trie> offload_func_trie;

// --- start-up

// The constant contents of the tables above, for their construction at start-up.
std::map<llm_arch, std::string> make_arch_name_table();
std::map<llm_kv, std::string> make_kv_key_table();
std::map<llm_arch, std::map<llm_tensor, std::string>> make_tensor_name_table();
std::map<int8_t, std::string> make_rope_scaling_name_table();
std::unordered_map<std::string, llm_offload_func_e> make_offload_func_by_name();
