// The start-up tables of the GGUF runtime: names, keys, tensor patterns, the offload
// trie, the byte alphabet and the unicode class tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

#include "runtime/model/llama_names.h"
#include "runtime/vocab/llama_unicode.h"
#include "runtime/vocab/unicode_tables.h"

namespace {

// Pins the contents of the lookup tables the runtime shares across the process: architecture
// names, metadata keys, tensor name patterns, offload choices, byte characters and unicode ranges.
// Sizes are checked along with single entries, because a lookup cannot reveal an extra row. LLM_KV
// and LLM_TN are tested as formatters over the first tables, the offload trie against the map
// holding the same names, and the byte and range tables against freshly built ones.
TEST(NameTables, RowCountsAndArchitectureNames) {
    EXPECT_EQ(arch_name_table->size(), 12u);
    EXPECT_EQ(arch_name_table->count(LLM_ARCH_UNKNOWN), 0u);
    EXPECT_EQ(arch_name_table->at(LLM_ARCH_LLAMA), "llama");
    EXPECT_EQ(arch_name_table->at(LLM_ARCH_GPTNEOX), "gptneox");
    EXPECT_EQ(arch_name_table->at(LLM_ARCH_STABLELM), "stablelm");

    ASSERT_EQ(kv_key_table->size(), 43u);
    // 43 distinct keys running from 0 to 42 leave no gap, so each key number in that range has a
    // name.
    EXPECT_EQ(kv_key_table->begin()->first, 0);
    EXPECT_EQ(kv_key_table->rbegin()->first, 42);
    EXPECT_EQ(kv_key_table->at(LLM_KV_TOKENIZER_SEPERATOR_TOKEN_ID), "tokenizer.ggml.seperator_token_id");
    EXPECT_EQ(kv_key_table->at(LLM_KV_TOKENIZER_RWKV_WORLD), "tokenizer.rwkv.world");

    EXPECT_EQ(tensor_name_table->size(), 13u);
    EXPECT_EQ(offload_func_by_name->size(), 59u);

    const std::map<int8_t, std::string> rope = {{0, "none"}, {1, "linear"}, {2, "yarn"}};
    EXPECT_EQ(*rope_scaling_name_table, rope);
    // The unspecified value has no text, so a lookup must be ready to miss.
    EXPECT_EQ(rope_scaling_name_table->count(LLAMA_ROPE_SCALING_UNSPECIFIED), 0u);
}

// Which architectures hold each kind, in the column order llama, falcon, baichuan, gpt2,
// gptj, gptneox, mpt, starcoder, persimmon, refact, bloom, stablelm, unknown.
TEST(NameTables, TensorKindsPerArchitecture) {
    struct row {
        llm_tensor kind;
        const char *pattern;
        // One character per architecture, indexed by its enum value: the x at index 10 of
        // token_embd_norm stands for bloom. An architecture added to the enum needs a new column
        // in each row.
        const char *archs;
    };
    const row rows[] = {
        {LLM_TENSOR_TOKEN_EMBD, "token_embd", "xxxxxxxxxxxxx"},
        {LLM_TENSOR_TOKEN_EMBD_NORM, "token_embd_norm", "..........x.."},
        {LLM_TENSOR_POSITION_EMBD, "position_embd", ".......x....."},
        {LLM_TENSOR_OUTPUT, "output", "xxx..xxxxxxx."},
        {LLM_TENSOR_OUTPUT_NORM, "output_norm", "xxx..xxxxxxx."},
        {LLM_TENSOR_ROPE_FREQS, "rope_freqs", "x.x........x."},
        {LLM_TENSOR_ATTN_Q, "blk.%d.attn_q", "x.x......x.x."},
        {LLM_TENSOR_ATTN_K, "blk.%d.attn_k", "x.x......x.x."},
        {LLM_TENSOR_ATTN_V, "blk.%d.attn_v", "x.x......x.x."},
        {LLM_TENSOR_ATTN_QKV, "blk.%d.attn_qkv", ".x...xxxx.x.."},
        {LLM_TENSOR_ATTN_OUTPUT, "blk.%d.attn_output", "xxx..xxxxxxx."},
        {LLM_TENSOR_ATTN_NORM, "blk.%d.attn_norm", "xxx..xxxxxxx."},
        {LLM_TENSOR_ATTN_NORM_2, "blk.%d.attn_norm_2", ".x..........."},
        {LLM_TENSOR_ATTN_ROT_EMBD, "blk.%d.attn_rot_embd", "x.x.....x...."},
        {LLM_TENSOR_FFN_GATE, "blk.%d.ffn_gate", "x.x......x.x."},
        {LLM_TENSOR_FFN_DOWN, "blk.%d.ffn_down", "xxx..xxxxxxx."},
        {LLM_TENSOR_FFN_UP, "blk.%d.ffn_up", "xxx..xxxxxxx."},
        {LLM_TENSOR_FFN_NORM, "blk.%d.ffn_norm", "x.x..xxxxxxx."},
        {LLM_TENSOR_ATTN_Q_NORM, "blk.%d.attn_q_norm", "........x...."},
        {LLM_TENSOR_ATTN_K_NORM, "blk.%d.attn_k_norm", "........x...."},
    };
    size_t total = 0;
    for (const row &r : rows) {
        for (int a = 0; a <= LLM_ARCH_UNKNOWN; ++a) {
            // at() throws when an architecture has no map, so even the unknown one must have an
            // entry.
            const auto &kinds = tensor_name_table->at(static_cast<llm_arch>(a));
            const auto it = kinds.find(r.kind);
            SCOPED_TRACE(std::string(r.pattern) + " in architecture " + std::to_string(a));
            if (r.archs[a] == 'x') {
                ASSERT_NE(it, kinds.end());
                EXPECT_EQ(it->second, r.pattern);
                ++total;
            } else {
                EXPECT_EQ(it, kinds.end());
            }
        }
    }
    size_t rows_in_table = 0;
    // The loop above cannot see a kind that has no row here; comparing the sums, 115 on both
    // sides, would reveal it.
    for (const auto &arch : *tensor_name_table) rows_in_table += arch.second.size();
    EXPECT_EQ(rows_in_table, total); // no kind outside the list above

    // Falcon's 9, for example, are token_embd, output, output_norm, attn_qkv, attn_output,
    // attn_norm, attn_norm_2, ffn_down and ffn_up.
    const size_t per_arch[] = {14, 9, 14, 1, 1, 9, 9, 10, 12, 12, 10, 13, 1};
    for (int a = 0; a <= LLM_ARCH_UNKNOWN; ++a) {
        EXPECT_EQ(tensor_name_table->at(static_cast<llm_arch>(a)).size(), per_arch[a]) << "architecture " << a;
    }
}

TEST(NameTables, KeysAndTensorNames) {
    EXPECT_EQ(LLM_KV(LLM_ARCH_LLAMA)(LLM_KV_CONTEXT_LENGTH), "llama.context_length");
    EXPECT_EQ(LLM_KV(LLM_ARCH_FALCON)(LLM_KV_ATTENTION_LAYER_NORM_EPSILON), "falcon.attention.layer_norm_epsilon");
    EXPECT_EQ(LLM_KV(LLM_ARCH_STARCODER)(LLM_KV_ROPE_SCALING_ORIGINAL_CONTEXT_LENGTH),
              "starcoder.rope.scaling.original_context_length");
    for (int a = 0; a <= LLM_ARCH_UNKNOWN; ++a) {
        // This key carries no architecture prefix, so it reads the same for each of them and can
        // be looked up before the architecture is known.
        EXPECT_EQ(LLM_KV(static_cast<llm_arch>(a))(LLM_KV_GENERAL_ARCHITECTURE), "general.architecture");
    }
    // the unknown architecture has the empty name, and naming it adds no row
    EXPECT_EQ(LLM_KV(LLM_ARCH_UNKNOWN)(LLM_KV_BLOCK_COUNT), ".block_count");
    // Looking up the missing name with operator[] on the map would have inserted a row and made
    // this 13.
    EXPECT_EQ(arch_name_table->size(), 12u);

    // The block number fills the %d of the pattern, and the suffix follows after a dot.
    EXPECT_EQ(LLM_TN(LLM_ARCH_LLAMA)(LLM_TENSOR_FFN_UP, "weight", 0), "blk.0.ffn_up.weight");
    EXPECT_EQ(LLM_TN(LLM_ARCH_LLAMA)(LLM_TENSOR_TOKEN_EMBD, "weight"), "token_embd.weight");
    EXPECT_EQ(LLM_TN(LLM_ARCH_FALCON)(LLM_TENSOR_ATTN_NORM_2, "bias", 31), "blk.31.attn_norm_2.bias");
    EXPECT_EQ(LLM_TN(LLM_ARCH_REFACT)(LLM_TENSOR_ATTN_Q, "weight", 3), "blk.3.attn_q.weight");

    // A kind the architecture lacks must throw rather than give a made-up name. 13 is one past the
    // unknown architecture and has no map at all.
    EXPECT_THROW((void)LLM_TN(LLM_ARCH_GPT2)(LLM_TENSOR_OUTPUT, "weight"), std::out_of_range);
    EXPECT_THROW((void)LLM_TN(LLM_ARCH_FALCON)(LLM_TENSOR_FFN_NORM, "weight", 0), std::out_of_range);
    EXPECT_THROW((void)LLM_TN(static_cast<llm_arch>(13))(LLM_TENSOR_TOKEN_EMBD, "weight"), std::out_of_range);
}

TEST(OffloadTrie, ExactLookups) {
    const struct {
        const char *name;
        llm_offload_func_e func;
    } cases[] = {
        {"ffn_sqr(relu)", LLM_OFFLOAD_LAYER},
        {"norm", LLM_OFFLOAD_LAYER},
        {"KQ_mask", LLM_OFFLOAD_KQ},
        {"k", LLM_OFFLOAD_KQ},
        {"kq_scaled_alibi", LLM_OFFLOAD_KQ},
        {"kqv_merged_cont", LLM_OFFLOAD_V},
        {"inp_norm_wb", LLM_OFFLOAD_NR},
        {"result_norm", LLM_OFFLOAD_EMB},
        {"result_output", LLM_OFFLOAD_OUT},
        {"kq_scal", LLM_OFFLOAD_NONE},        // proper prefix of "kq_scaled"
        {"kqv_me", LLM_OFFLOAD_NONE},         // proper prefix of "kqv_merged"
        {"kqv_mergedx", LLM_OFFLOAD_NONE},    // one byte past a listed name
        {"result_output_", LLM_OFFLOAD_NONE}, // longer than every listed name
        {"Qcur-3", LLM_OFFLOAD_NONE},         // formatted names are not listed
        {"inp_tokens", LLM_OFFLOAD_NONE},
        {"Q", LLM_OFFLOAD_NONE},
        {"", LLM_OFFLOAD_NONE},
    };
    for (const auto &c : cases) {
        // A name matches when it is used up exactly on a node that holds a value, so both prefixes
        // and longer names give LLM_OFFLOAD_NONE.
        EXPECT_EQ(offload_func_trie->find(c.name), c.func) << c.name;
    }
    // the trie agrees with the map it was built from, and no name maps to 0
    for (const auto &entry : *offload_func_by_name) {
        // A listed name that mapped to LLM_OFFLOAD_NONE could not be told apart from a miss.
        EXPECT_NE(entry.second, LLM_OFFLOAD_NONE) << entry.first;
        EXPECT_EQ(offload_func_trie->find(entry.first), entry.second) << entry.first;
    }
}

TEST(OffloadTrie, OwnTrieWithEmptyNameAndHighBytes) {
    // A trie of its own keeps these names out of the process-wide one.
    llm_offload_trie trie;
    // The empty name ends at the root, so the root has to be able to hold a value too.
    trie.insert("", LLM_OFFLOAD_OUT);
    // Where char is signed these bytes are negative, so they must be turned into unsigned values
    // before they can index a child.
    trie.insert("\xff\x80", LLM_OFFLOAD_V);
    trie.insert("ab", LLM_OFFLOAD_KQ);
    trie.insert("abc", LLM_OFFLOAD_NR);
    EXPECT_EQ(trie.find(""), LLM_OFFLOAD_OUT);
    EXPECT_EQ(trie.find("\xff\x80"), LLM_OFFLOAD_V);
    EXPECT_EQ(trie.find("\xff"), LLM_OFFLOAD_NONE);
    // "a" is merely on the way to "ab" and holds no value, while "ab" holds one and also leads on
    // to "abc".
    EXPECT_EQ(trie.find("a"), LLM_OFFLOAD_NONE);
    EXPECT_EQ(trie.find("ab"), LLM_OFFLOAD_KQ);
    EXPECT_EQ(trie.find("abc"), LLM_OFFLOAD_NR);
    EXPECT_EQ(trie.find("abcd"), LLM_OFFLOAD_NONE);
    // nodes are freed by the destructor (the leak checker of the sanitizer build sees it)
}

TEST(ByteAlphabet, Entries) {
    const std::vector<std::string> alphabet = make_special_alphabet();
    ASSERT_EQ(alphabet.size(), 256u);
    // Printable bytes stand for themselves, and the others take the characters from U+0100 on in
    // byte order. 0x00 to 0x20 use the first 33, so 0x7F gets U+0121; 0x80 to 0xA0 follow, ending
    // at U+0142, and 0xAD gets U+0143.
    const struct {
        int byte;
        const char *text;
    } cases[] = {
        {0x00, "\u0100"}, {0x0A, "\u010A"}, {0x20, "\u0120"}, {0x21, "!"},      {0x41, "A"},
        {0x7E, "~"},      {0x7F, "\u0121"}, {0xA0, "\u0142"}, {0xA1, "\u00A1"}, {0xAC, "\u00AC"},
        {0xAD, "\u0143"}, {0xAE, "\u00AE"}, {0xFF, "\u00FF"},
    };
    for (const auto &c : cases) EXPECT_EQ(alphabet[c.byte], c.text) << "byte " << c.byte;
    // one character per byte, all different
    EXPECT_EQ(std::set<std::string>(alphabet.begin(), alphabet.end()).size(), 256u);
    for (const std::string &s : alphabet) {
        ASSERT_FALSE(s.empty());
        // The characters outside ASCII all lie below U+0800, so UTF-8 needs two bytes for each.
        EXPECT_EQ(s.size(), (unsigned char)s[0] < 0x80 ? 1u : 2u);
    }
    EXPECT_EQ(*special, alphabet); // the process-wide copy built at start-up
}

TEST(UnicodeTables, ClassesOfCodePoints) {
    // Several entries sit on range ends: 0x3134A is the last letter and 0x3134B already counts as
    // control, as does the unassigned 0x0378. 0x110000 is past the last code point and must come
    // back unidentified.
    const struct {
        uint32_t cp;
        unicode_category cls;
    } cases[] = {
        {0x0030, UNICODE_CATEGORY_DIGIT},        {0x00B2, UNICODE_CATEGORY_DIGIT},
        {0x1FBF9, UNICODE_CATEGORY_DIGIT},       {0x00BC, UNICODE_CATEGORY_UNIDENTIFIED},
        {0x2160, UNICODE_CATEGORY_UNIDENTIFIED}, {0x0041, UNICODE_CATEGORY_LETTER},
        {0x00B5, UNICODE_CATEGORY_LETTER},       {0x3134A, UNICODE_CATEGORY_LETTER},
        {0x001C, UNICODE_CATEGORY_WHITESPACE},   {0x001F, UNICODE_CATEGORY_WHITESPACE},
        {0x0020, UNICODE_CATEGORY_WHITESPACE},   {0x0085, UNICODE_CATEGORY_WHITESPACE},
        {0x3000, UNICODE_CATEGORY_WHITESPACE},   {0x0300, UNICODE_CATEGORY_ACCENT_MARK},
        {0xE01EF, UNICODE_CATEGORY_ACCENT_MARK}, {0x0021, UNICODE_CATEGORY_PUNCTUATION},
        {0x1E95F, UNICODE_CATEGORY_PUNCTUATION}, {0x0024, UNICODE_CATEGORY_SYMBOL},
        {0x1FBCA, UNICODE_CATEGORY_SYMBOL},      {0x0000, UNICODE_CATEGORY_CONTROL},
        {0x001B, UNICODE_CATEGORY_CONTROL},      {0x0378, UNICODE_CATEGORY_CONTROL},
        {0x3134B, UNICODE_CATEGORY_CONTROL},     {0x10FFFF, UNICODE_CATEGORY_CONTROL},
        {0x110000, UNICODE_CATEGORY_UNIDENTIFIED},
    };
    for (const auto &c : cases) EXPECT_EQ(unicode_category_of(c.cp), c.cls) << std::hex << "U+" << c.cp;
}

TEST(UnicodeTables, CountsEndsAndDisjointness) {
    // Rows follow the order of the tables: digits, letters, whitespace, accent marks, punctuation,
    // symbols and control. Each gives the number of ranges with the first and last of them, both
    // ends inclusive.
    const struct {
        size_t count;
        unicode_range first, last;
    } expected[7] = {
        {80, {0x30, 0x39}, {0x1FBF0, 0x1FBF9}},     {622, {0x41, 0x5A}, {0x30000, 0x3134A}},
        {10, {0x09, 0x0D}, {0x3000, 0x3000}},       {290, {0x300, 0x36F}, {0xE0100, 0xE01EF}},
        {185, {0x21, 0x23}, {0x1E95E, 0x1E95F}},    {229, {0x24, 0x24}, {0x1FB94, 0x1FBCA}},
        {681, {0x00, 0x08}, {0xE01F0, 0x10FFFF}},
    };
    std::vector<unicode_range> all;
    for (size_t i = 0; i < 7; ++i) {
        const std::vector<unicode_range> &t = (*unicode_range_tables)[i];
        SCOPED_TRACE("class " + std::to_string(i + 1));
        // Stops here on a wrong count, so front() and back() are not called on an empty table.
        ASSERT_EQ(t.size(), expected[i].count);
        EXPECT_EQ(t.front(), expected[i].first);
        EXPECT_EQ(t.back(), expected[i].last);
        for (size_t j = 0; j < t.size(); ++j) {
            EXPECT_LE(t[j].first, t[j].second);
            if (j > 0) {
                // Ranges that touch should have been merged. After one ending at 0x0D, the next
                // may start at 0x0F at the earliest, as 0x0E would simply extend it.
                EXPECT_GT(t[j].first, t[j - 1].second + 1); // sorted, not touching
            }
        }
        all.insert(all.end(), t.begin(), t.end());
    }
    const std::vector<unicode_range> whitespace = {
        {0x09, 0x0D},     {0x1C, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},     {0x1680, 0x1680},
        {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
    };
    EXPECT_EQ((*unicode_range_tables)[2], whitespace);

    // no code point in two tables; 1003 code points (other numbers) in none
    std::sort(all.begin(), all.end());
    uint64_t covered = 0;
    for (size_t j = 0; j < all.size(); ++j) {
        if (j > 0) {
            // Ranges of different classes may touch, as 0x21-0x23 and 0x24 do, so this asks just
            // for no overlap. It also makes the sum below count each code point once.
            ASSERT_GT(all[j].first, all[j - 1].second);
        }
        covered += all[j].second - all[j].first + 1;
    }
    // Of 1114112 code points, 1113109 fall in a table.
    EXPECT_EQ(0x110000 - covered, 1003u);
    // Building the tables again must give the same result, so the shared copy has not been altered
    // since start-up.
    EXPECT_EQ(make_unicode_range_tables(), *unicode_range_tables);
}

} // namespace
