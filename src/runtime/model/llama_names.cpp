/*
 * Supplies the contents of the runtime's fixed name tables and turns enum values into the metadata
 * keys and tensor names of a model file. The make_* functions return plain maps that fill the
 * process records defined here. LLM_KV and LLM_TN look a pattern up in those records and complete
 * it, so the records must be filled before either is called. Offload names take a second path: the
 * name map is copied into a byte trie, which is walked one node per byte and so needs the map to
 * exist first.
 */
#include "runtime/model/llama_names.h"

#include <utility>

#include "runtime/model/llama_file.h"

qmre::process_record<std::map<llm_arch, std::string>> arch_name_table;
qmre::process_record<std::map<llm_kv, std::string>> kv_key_table;
qmre::process_record<std::map<llm_arch, std::map<llm_tensor, std::string>>> tensor_name_table;
qmre::process_record<std::map<int8_t, std::string>> rope_scaling_name_table;
qmre::process_record<std::unordered_map<std::string, llm_offload_func_e>> offload_func_by_name;
qmre::process_record<llm_offload_trie> offload_func_trie;

// LLM_ARCH_UNKNOWN has no row, so an at() lookup of it would raise; LLM_KV uses find() for that
// reason. A new architecture needs a row here and an entry in make_tensor_name_table.
std::map<llm_arch, std::string> make_arch_name_table() {
    return {
        {LLM_ARCH_LLAMA, "llama"},         {LLM_ARCH_FALCON, "falcon"},
        {LLM_ARCH_BAICHUAN, "baichuan"},   {LLM_ARCH_GPT2, "gpt2"},
        {LLM_ARCH_GPTJ, "gptj"},           {LLM_ARCH_GPTNEOX, "gptneox"},
        {LLM_ARCH_MPT, "mpt"},             {LLM_ARCH_STARCODER, "starcoder"},
        {LLM_ARCH_PERSIMMON, "persimmon"}, {LLM_ARCH_REFACT, "refact"},
        {LLM_ARCH_BLOOM, "bloom"},         {LLM_ARCH_STABLELM, "stablelm"},
    };
}

// The general.* and tokenizer.* rows are complete keys, while the "%s" rows need the
// architecture's name in front. The text is matched exactly against the file's keys, so even the
// spelling "seperator" must stay as it is.
std::map<llm_kv, std::string> make_kv_key_table() {
    return {
        {LLM_KV_GENERAL_ARCHITECTURE, "general.architecture"},
        {LLM_KV_GENERAL_QUANTIZATION_VERSION, "general.quantization_version"},
        {LLM_KV_GENERAL_ALIGNMENT, "general.alignment"},
        {LLM_KV_GENERAL_NAME, "general.name"},
        {LLM_KV_GENERAL_AUTHOR, "general.author"},
        {LLM_KV_GENERAL_URL, "general.url"},
        {LLM_KV_GENERAL_DESCRIPTION, "general.description"},
        {LLM_KV_GENERAL_LICENSE, "general.license"},
        {LLM_KV_GENERAL_SOURCE_URL, "general.source.url"},
        {LLM_KV_GENERAL_SOURCE_HUGGINGFACE_REPOSITORY, "general.source.huggingface.repository"},

        {LLM_KV_CONTEXT_LENGTH, "%s.context_length"},
        {LLM_KV_EMBEDDING_LENGTH, "%s.embedding_length"},
        {LLM_KV_BLOCK_COUNT, "%s.block_count"},
        {LLM_KV_FEED_FORWARD_LENGTH, "%s.feed_forward_length"},
        {LLM_KV_USE_PARALLEL_RESIDUAL, "%s.use_parallel_residual"},
        {LLM_KV_TENSOR_DATA_LAYOUT, "%s.tensor_data_layout"},

        {LLM_KV_ATTENTION_HEAD_COUNT, "%s.attention.head_count"},
        {LLM_KV_ATTENTION_HEAD_COUNT_KV, "%s.attention.head_count_kv"},
        {LLM_KV_ATTENTION_MAX_ALIBI_BIAS, "%s.attention.max_alibi_bias"},
        {LLM_KV_ATTENTION_CLAMP_KQV, "%s.attention.clamp_kqv"},
        {LLM_KV_ATTENTION_LAYER_NORM_EPSILON, "%s.attention.layer_norm_epsilon"},
        {LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, "%s.attention.layer_norm_rms_epsilon"},

        {LLM_KV_ROPE_DIMENSION_COUNT, "%s.rope.dimension_count"},
        {LLM_KV_ROPE_FREQ_BASE, "%s.rope.freq_base"},
        {LLM_KV_ROPE_SCALE_LINEAR, "%s.rope.scale_linear"},
        {LLM_KV_ROPE_SCALING_TYPE, "%s.rope.scaling.type"},
        {LLM_KV_ROPE_SCALING_FACTOR, "%s.rope.scaling.factor"},
        {LLM_KV_ROPE_SCALING_ORIGINAL_CONTEXT_LENGTH, "%s.rope.scaling.original_context_length"},
        {LLM_KV_ROPE_SCALING_FINETUNED, "%s.rope.scaling.finetuned"},

        {LLM_KV_TOKENIZER_MODEL, "tokenizer.ggml.model"},
        {LLM_KV_TOKENIZER_TOKENS, "tokenizer.ggml.tokens"},
        {LLM_KV_TOKENIZER_TOKEN_TYPE, "tokenizer.ggml.token_type"},
        {LLM_KV_TOKENIZER_SCORES, "tokenizer.ggml.scores"},
        {LLM_KV_TOKENIZER_MERGES, "tokenizer.ggml.merges"},
        {LLM_KV_TOKENIZER_BOS_TOKEN_ID, "tokenizer.ggml.bos_token_id"},
        {LLM_KV_TOKENIZER_EOS_TOKEN_ID, "tokenizer.ggml.eos_token_id"},
        {LLM_KV_TOKENIZER_UNKNOWN_TOKEN_ID, "tokenizer.ggml.unknown_token_id"},
        {LLM_KV_TOKENIZER_SEPERATOR_TOKEN_ID, "tokenizer.ggml.seperator_token_id"},
        {LLM_KV_TOKENIZER_PADDING_TOKEN_ID, "tokenizer.ggml.padding_token_id"},
        {LLM_KV_TOKENIZER_ADD_BOS_TOKEN, "tokenizer.ggml.add_bos_token"},
        {LLM_KV_TOKENIZER_ADD_EOS_TOKEN, "tokenizer.ggml.add_eos_token"},
        {LLM_KV_TOKENIZER_HUGGINGFACE_JSON, "tokenizer.huggingface.json"},
        {LLM_KV_TOKENIZER_RWKV_WORLD, "tokenizer.rwkv.world"},
    };
}

namespace {

// Every kind has one pattern, the same in each architecture that has it.
const char *tensor_pattern(llm_tensor tensor) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point at
    // a kind added without a pattern. The first six kinds occur once per model; the others hold
    // "%d" and need a block index.
    switch (tensor) {
    case LLM_TENSOR_TOKEN_EMBD: return "token_embd";
    case LLM_TENSOR_TOKEN_EMBD_NORM: return "token_embd_norm";
    case LLM_TENSOR_POSITION_EMBD: return "position_embd";
    case LLM_TENSOR_OUTPUT: return "output";
    case LLM_TENSOR_OUTPUT_NORM: return "output_norm";
    case LLM_TENSOR_ROPE_FREQS: return "rope_freqs";
    case LLM_TENSOR_ATTN_Q: return "blk.%d.attn_q";
    case LLM_TENSOR_ATTN_K: return "blk.%d.attn_k";
    case LLM_TENSOR_ATTN_V: return "blk.%d.attn_v";
    case LLM_TENSOR_ATTN_QKV: return "blk.%d.attn_qkv";
    case LLM_TENSOR_ATTN_OUTPUT: return "blk.%d.attn_output";
    case LLM_TENSOR_ATTN_NORM: return "blk.%d.attn_norm";
    case LLM_TENSOR_ATTN_NORM_2: return "blk.%d.attn_norm_2";
    case LLM_TENSOR_ATTN_ROT_EMBD: return "blk.%d.attn_rot_embd";
    case LLM_TENSOR_FFN_GATE: return "blk.%d.ffn_gate";
    case LLM_TENSOR_FFN_DOWN: return "blk.%d.ffn_down";
    case LLM_TENSOR_FFN_UP: return "blk.%d.ffn_up";
    case LLM_TENSOR_FFN_NORM: return "blk.%d.ffn_norm";
    case LLM_TENSOR_ATTN_Q_NORM: return "blk.%d.attn_q_norm";
    case LLM_TENSOR_ATTN_K_NORM: return "blk.%d.attn_k_norm";
    }
    // Reached only for a value outside the cases above. tensor_map would store this empty pattern
    // like any other, and LLM_TN would then return ".weight" for the suffix "weight" instead of
    // raising.
    return "";
}

// The keys present define which kinds an architecture has: a kind left out gets no entry, and that
// absence is what makes LLM_TN raise. Listing a kind twice changes nothing, since emplace keeps
// the first entry.
std::map<llm_tensor, std::string> tensor_map(std::initializer_list<llm_tensor> kinds) {
    std::map<llm_tensor, std::string> out;
    for (llm_tensor kind : kinds) out.emplace(kind, tensor_pattern(kind));
    return out;
}

} // namespace

std::map<llm_arch, std::map<llm_tensor, std::string>> make_tensor_name_table() {
    // Each llm_arch value gets an entry, even if it names a single kind, so the outer at() in
    // LLM_TN succeeds and the inner one decides whether the kind exists.
    std::map<llm_arch, std::map<llm_tensor, std::string>> t;
    t[LLM_ARCH_LLAMA] = tensor_map({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ROPE_FREQS,
        LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUTPUT,
        LLM_TENSOR_ATTN_ROT_EMBD, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP,
    });
    // A copy of the finished map, so it must follow the LLaMA assignment; placed earlier,
    // operator[] would create an empty map and copy that. Kinds added to the LLaMA list reach
    // Baichuan too.
    t[LLM_ARCH_BAICHUAN] = t[LLM_ARCH_LLAMA];
    // One combined ATTN_QKV stands in for separate Q, K and V. This is the only set with
    // ATTN_NORM_2, and it has no FFN_NORM, so asking for that raises.
    t[LLM_ARCH_FALCON] = tensor_map({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ATTN_NORM,
        LLM_TENSOR_ATTN_NORM_2, LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUTPUT, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP,
    });
    // Only the token embedding has a name for this architecture and the next; LLM_TENSOR_OUTPUT,
    // for one, raises std::out_of_range.
    t[LLM_ARCH_GPT2] = tensor_map({LLM_TENSOR_TOKEN_EMBD});
    t[LLM_ARCH_GPTJ] = tensor_map({LLM_TENSOR_TOKEN_EMBD});
    t[LLM_ARCH_GPTNEOX] = tensor_map({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_QKV,
        LLM_TENSOR_ATTN_OUTPUT, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP,
    });
    // Depends on the GPT-NeoX entry above being complete, and follows any change to its list.
    t[LLM_ARCH_MPT] = t[LLM_ARCH_GPTNEOX];
    t[LLM_ARCH_STARCODER] = tensor_map({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_POSITION_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT,
        LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUTPUT, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_DOWN,
        LLM_TENSOR_FFN_UP,
    });
    // The only set with separate norms for Q and K, although the projection itself is the combined
    // ATTN_QKV.
    t[LLM_ARCH_PERSIMMON] = tensor_map({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_QKV,
        LLM_TENSOR_ATTN_OUTPUT, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP, LLM_TENSOR_ATTN_Q_NORM,
        LLM_TENSOR_ATTN_K_NORM, LLM_TENSOR_ATTN_ROT_EMBD,
    });
    t[LLM_ARCH_REFACT] = tensor_map({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_Q,
        LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUTPUT, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_GATE,
        LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP,
    });
    t[LLM_ARCH_BLOOM] = tensor_map({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_TOKEN_EMBD_NORM, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT,
        LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUTPUT, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_UP,
        LLM_TENSOR_FFN_DOWN,
    });
    // The LLaMA kinds without ATTN_ROT_EMBD. The list is written out, so a kind added to LLaMA
    // does not arrive here by itself.
    t[LLM_ARCH_STABLELM] = tensor_map({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ROPE_FREQS,
        LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUTPUT,
        LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP,
    });
    t[LLM_ARCH_UNKNOWN] = tensor_map({LLM_TENSOR_TOKEN_EMBD});
    return t;
}

// Keyed by the raw int8_t value. LLAMA_ROPE_SCALING_UNSPECIFIED (-1) has no row, so a lookup must
// rule it out first or use find().
std::map<int8_t, std::string> make_rope_scaling_name_table() {
    return {
        {LLAMA_ROPE_SCALING_NONE, "none"},
        {LLAMA_ROPE_SCALING_LINEAR, "linear"},
        {LLAMA_ROPE_SCALING_YARN, "yarn"},
    };
}

// Each array is one offload group. A name must stand in one group only: emplace ignores a second
// insertion, so a duplicate would silently keep the group inserted first. The groups give 20 + 24
// + 9 + 4 names, plus the two single ones, 59 in all.
std::unordered_map<std::string, llm_offload_func_e> make_offload_func_by_name() {
    static const char *const layer[] = {
        "norm",     "norm_w",   "norm_wb",  "attn_norm",    "attn_norm_2",   "ffn_inp",  "ffn_norm",
        "ffn_up",   "ffn_up_b", "ffn_gate", "ffn_gate_b",   "ffn_gate_par",  "ffn_down", "ffn_down_b",
        "ffn_out",  "ffn_silu", "ffn_gelu", "ffn_relu",     "ffn_sqr(relu)", "l_out",
    };
    // "kq" belongs here, but "kq_soft_max" and "kqv" belong to the V group, so names have to be
    // compared whole and never by prefix.
    static const char *const kq[] = {
        "inp_pos", "KQ_scale", "KQ_mask",  "K_shift",  "K_shifted", "wqkv",      "bqkv",
        "wqkv_clamped", "tmpk", "tmpq",    "Kcur",     "Qcur",      "krot",      "qrot",
        "kpass",   "qpass",    "krotated", "qrotated", "q",         "k",         "kq",
        "kq_scaled", "kq_scaled_alibi", "kq_masked",
    };
    static const char *const v[] = {
        "tmpv", "Vcur", "kq_soft_max", "v", "kqv", "kqv_merged", "kqv_merged_cont", "kqv_wo", "kqv_out",
    };
    static const char *const nr[] = {"pos_embd", "inp_norm", "inp_norm_w", "inp_norm_wb"};

    std::unordered_map<std::string, llm_offload_func_e> out;
    for (const char *name : layer) out.emplace(name, LLM_OFFLOAD_LAYER);
    for (const char *name : kq) out.emplace(name, LLM_OFFLOAD_KQ);
    for (const char *name : v) out.emplace(name, LLM_OFFLOAD_V);
    for (const char *name : nr) out.emplace(name, LLM_OFFLOAD_NR);
    out.emplace("result_norm", LLM_OFFLOAD_EMB);
    out.emplace("result_output", LLM_OFFLOAD_OUT);
    return out;
}

// --- key and tensor names

std::string LLM_KV::operator()(llm_kv kv) const {
    // find() instead of at() lets an architecture without a name through: LLM_KV_CONTEXT_LENGTH
    // then gives ".context_length".
    const std::map<llm_arch, std::string> &names = *arch_name_table;
    const auto it = names.find(arch);
    const std::string name = it == names.end() ? std::string() : it->second;
    // A key without a row raises std::out_of_range. The name is passed for complete keys too,
    // where no "%s" consumes it.
    return llama_format_string(kv_key_table->at(kv).c_str(), name.c_str());
}

std::string LLM_TN::operator()(llm_tensor tensor, const std::string &suffix) const {
    // The pattern is not formatted here, so this overload suits only kinds without a block index:
    // LLM_TENSOR_OUTPUT with "weight" gives "output.weight", but LLM_TENSOR_FFN_UP would keep a
    // literal "%d".
    return tensor_name_table->at(arch).at(tensor) + "." + suffix;
}

std::string LLM_TN::operator()(llm_tensor tensor, const std::string &suffix, int bid) const {
    // Only the pattern goes through formatting and the suffix is appended afterwards, so a percent
    // sign in the suffix stays as it is.
    const std::string &pattern = tensor_name_table->at(arch).at(tensor);
    return llama_format_string(pattern.c_str(), bid) + "." + suffix;
}

// --- offload trie

llm_offload_trie::llm_offload_trie() : root(new node) {}

// Delegating to the default constructor creates the root before the first insert. It also means
// the object counts as constructed, so if an insert throws, the destructor still runs and frees
// the nodes made so far.
llm_offload_trie::llm_offload_trie(const std::unordered_map<std::string, llm_offload_func_e> &map)
    : llm_offload_trie() {
    // The map's iteration order is unspecified but does not matter: its keys are unique, and the
    // finished trie is the same for any order.
    for (const auto &entry : map) insert(entry.first, entry.second);
}

namespace {
// Children go first because their pointers live inside the node being deleted. The recursion is as
// deep as the longest stored name.
void free_trie_node(llm_offload_trie::node *n) {
    for (llm_offload_trie::node *child : n->children) {
        if (child) free_trie_node(child);
    }
    delete n;
}
} // namespace

llm_offload_trie::~llm_offload_trie() { free_trie_node(root); }

// Names share the nodes of their common prefix: after "kq", inserting "kqv" adds one node.
// Inserting a name again overwrites its function.
void llm_offload_trie::insert(const std::string &name, llm_offload_func_e func) {
    node *n = root;
    // unsigned char keeps the index within 0 to 255; a plain char may be signed and would turn
    // bytes from 128 up into negative indices.
    for (unsigned char c : name) {
        if (!n->children[c]) n->children[c] = new node;
        n = n->children[c];
    }
    // Only the last node is marked. Nodes passed on the way keep LLM_OFFLOAD_NONE unless they end
    // a name of their own.
    n->func = func;
}

llm_offload_func_e llm_offload_trie::find(const std::string &name) const {
    const node *n = root;
    for (unsigned char c : name) {
        n = n->children[c];
        // No stored name continues with this byte, so the rest need not be read.
        if (!n) return LLM_OFFLOAD_NONE;
    }
    // All bytes matched, but the node may be just a step within longer names: "ffn_" ends on such
    // a node and yields LLM_OFFLOAD_NONE.
    return n->func;
}
