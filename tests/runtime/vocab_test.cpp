// Vocabulary loading: token data, special ids, the file's advice flags, the special-token
// cache and its check.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "gguf_test_support.h"

using namespace rt_test;

namespace {

// Builds small GGUF models from a recipe, loads them, and compares what the loader kept with what
// was written. load_vocab carries each case through: build from the recipe, optionally edit the
// key-value data, write, load, and leave the outcome in a loaded. The tests then read the model
// through the llama calls or its vocab directly, and search the log for exact wording, so a
// reworded message breaks them just as a changed value does. The SPM recipe comes first, the
// byte-level one last.
const std::string SP = "\xe2\x96\x81";

// Members are destroyed in reverse order, so the load result goes before the temporary file it was
// read from.
struct loaded {
    temp_file file{"vocab"};
    load_result r;
    std::string err; // standard error during the load
};

// Returns void because ASSERT_TRUE leaves the function with a plain return. That return ends only
// this helper, not the calling test, so the callers check the model themselves.
void load_vocab(loaded &l, const fixtures::model_recipe &desc,
                const std::function<void(fixtures::gguf_builder &)> &edit = nullptr) {
    fixtures::gguf_builder b;
    fixtures::build_model(b, desc);
    // Runs after build_model, so an edit can replace or remove keys the recipe has set, and before
    // the write, so the file carries the change.
    if (edit) edit(b);
    ASSERT_TRUE(b.write(l.file.path));
    testing::internal::CaptureStderr();
    load(l.r, l.file.path, params(true, true));
    l.err = testing::internal::GetCapturedStderr();
}

} // namespace

TEST(Vocab, TokensScoresTypesAndTheDefaultIds) {
    loaded l;
    const fixtures::model_recipe desc;
    load_vocab(l, desc);
    const llama_model *m = l.r.model;
    ASSERT_NE(m, nullptr) << l.r.log;
    EXPECT_EQ(llama_vocab_type(m), LLAMA_VOCAB_TYPE_SPM);
    const int hello = desc.vocab.find(SP + "Hello");
    EXPECT_STREQ(llama_token_get_text(m, hello), (SP + "Hello").c_str());
    EXPECT_FLOAT_EQ(llama_token_get_score(m, hello), -1.0f);
    EXPECT_EQ(llama_token_get_type(m, hello), LLAMA_TOKEN_TYPE_NORMAL);
    EXPECT_EQ(llama_token_get_type(m, 1), LLAMA_TOKEN_TYPE_CONTROL);
    // The byte tokens follow the three named ones, so byte 0x0A sits at 3 + 10 = 13.
    EXPECT_EQ(llama_token_get_type(m, 13), LLAMA_TOKEN_TYPE_BYTE);
    EXPECT_EQ(llama_token_bos(m), 1);
    EXPECT_EQ(llama_token_eos(m), 2);
    EXPECT_EQ(m->vocab.unk_id, 0);
    EXPECT_EQ(m->vocab.sep_id, -1);
    EXPECT_EQ(m->vocab.pad_id, -1);
    EXPECT_EQ(llama_token_nl(m), 13); // "<0x0A>"
    // -1 means neither yes nor no; a flag the file sets to true reads back as 1.
    EXPECT_EQ(llama_add_bos_token(m), -1);
    EXPECT_EQ(llama_add_eos_token(m), -1);
    EXPECT_EQ(llama_token_prefix(m), 32007);
    EXPECT_EQ(llama_token_middle(m), 32009);
    EXPECT_EQ(llama_token_suffix(m), 32008);
    EXPECT_EQ(llama_token_eot(m), 32010);
}

TEST(Vocab, MissingScoresAndTypesTakeDefaults) {
    fixtures::model_recipe desc;
    desc.vocab.scores.clear();
    desc.vocab.types.clear();
    loaded l;
    load_vocab(l, desc);
    ASSERT_NE(l.r.model, nullptr) << l.r.log;
    // With the full recipe, ids 1 and 13 are CONTROL and BYTE; without the type list they become
    // NORMAL like the rest. The modulo keeps the last id in range whatever the vocabulary's size.
    for (llama_token t : {0, 1, 13, 300 % llama_n_vocab(l.r.model)}) {
        EXPECT_EQ(llama_token_get_score(l.r.model, t), 0.0f);
        EXPECT_EQ(llama_token_get_type(l.r.model, t), LLAMA_TOKEN_TYPE_NORMAL);
    }
}

TEST(Vocab, UnknownTokenTypesAreKeptAsUndefined) {
    fixtures::model_recipe desc;
    // 42 and -3 lie on either side of the known types; neither may stop the load.
    desc.vocab.add("zz", 0.0f, 42);
    desc.vocab.add("yy", 0.0f, -3);
    loaded l;
    load_vocab(l, desc);
    const llama_model *m = l.r.model;
    ASSERT_NE(m, nullptr) << l.r.log;
    const int n = (int)desc.vocab.tokens.size();
    EXPECT_EQ(llama_token_get_type(m, n - 2), LLAMA_TOKEN_TYPE_UNDEFINED);
    EXPECT_EQ(llama_token_get_type(m, n - 1), LLAMA_TOKEN_TYPE_UNDEFINED);
    char buf[8];
    // An undefined type renders as nothing: the length is 0 although the stored text is "zz".
    EXPECT_EQ(llama_token_to_piece(m, n - 2, buf, 8), 0);
}

// An id is stored unsigned but judged as signed, and passes from -1 to n_vocab - 1. Anything else
// is logged and replaced by the default for that id.
TEST(Vocab, SpecialIdsFromTheFileAreRangeChecked) {
    fixtures::model_recipe desc;
    const uint32_t n_vocab = (uint32_t)desc.vocab.tokens.size();
    loaded l;
    load_vocab(l, desc, [&](fixtures::gguf_builder &b) {
        gguf_set_val_u32(b.ctx(), "tokenizer.ggml.bos_token_id", 0xFFFFFFFFu); // -1: none
        gguf_set_val_u32(b.ctx(), "tokenizer.ggml.eos_token_id", n_vocab);     // one past the end
        gguf_set_val_u32(b.ctx(), "tokenizer.ggml.unknown_token_id", 0x7FFFFFFFu);
        // Keys must match the loader's letter for letter; sep_id reading back as 5 below shows
        // that this spelling is the one it looks up.
        gguf_set_val_u32(b.ctx(), "tokenizer.ggml.seperator_token_id", 5);
        gguf_set_val_u32(b.ctx(), "tokenizer.ggml.padding_token_id", 0x80000000u); // below -1
        gguf_set_val_bool(b.ctx(), "tokenizer.ggml.add_bos_token", true);
        gguf_set_val_u32(b.ctx(), "tokenizer.ggml.add_eos_token", 1); // wrong type
    });
    const llama_model *m = l.r.model;
    ASSERT_NE(m, nullptr) << l.r.log;
    EXPECT_EQ(llama_token_bos(m), -1);
    // -1 is a legal way to say "none", so it is taken without a warning, unlike the ids out of
    // range.
    EXPECT_EQ(l.r.log.find("'tokenizer.ggml.bos_token_id'"), std::string::npos);
    EXPECT_EQ(llama_token_eos(m), 2);
    EXPECT_NE(l.r.log.find("llm_load_vocab: bad special token: 'tokenizer.ggml.eos_token_id' = " +
                           std::to_string(n_vocab) + ", using default id 2\n"),
              std::string::npos)
        << l.r.log;
    EXPECT_EQ(m->vocab.unk_id, 0);
    EXPECT_NE(l.r.log.find("bad special token: 'tokenizer.ggml.unknown_token_id' = 2147483647, using default id 0"),
              std::string::npos);
    EXPECT_EQ(m->vocab.sep_id, 5);
    // Read as signed, 0x80000000 is -2147483648, so the default -1 stays.
    EXPECT_EQ(m->vocab.pad_id, -1);
    EXPECT_NE(l.r.log.find("bad special token: 'tokenizer.ggml.padding_token_id' = -2147483648"),
              std::string::npos);
    EXPECT_EQ(llama_add_bos_token(m), 1);
    EXPECT_EQ(llama_add_eos_token(m), -1);
    // Type 4 is GGUF's uint32. The value 1 is not converted to true; the flag stays at -1, as if
    // it had not been given.
    EXPECT_NE(l.r.log.find("llm_load_vocab: bad field type 4 for 'tokenizer.ggml.add_eos_token' - ignoring\n"),
              std::string::npos);
    // with no BOS, add_bos adds nothing
    llama_token out[4];
    EXPECT_EQ(llama_tokenize(m, "", 0, out, 4, true, false), 0);
}

// A default id that the vocabulary does not hold becomes "none", so that it is never used
// as an index.
TEST(Vocab, DefaultIdsOutsideASmallVocabularyBecomeNone) {
    fixtures::model_recipe desc;
    // tokens: <unk>, then the newline byte token only
    desc.vocab = fixtures::vocab_recipe{};
    desc.vocab.add("<unk>", 0.0f, fixtures::TOKEN_UNKNOWN);
    desc.vocab.add("<0x0A>", 0.0f, fixtures::TOKEN_BYTE);
    loaded l;
    load_vocab(l, desc);
    const llama_model *m = l.r.model;
    ASSERT_NE(m, nullptr) << l.r.log;
    // The check looks at the range only, not at the token's type: the default BOS id 1 is kept
    // even though it is the newline byte token here.
    EXPECT_EQ(llama_token_bos(m), 1); // inside the vocabulary of two
    // The default 2 equals the vocabulary size, one past the last id, so it becomes -1.
    EXPECT_EQ(llama_token_eos(m), -1);
    EXPECT_NE(l.r.log.find("using -1"), std::string::npos);
    // Found through the newline byte's text, so it follows the token to id 1 instead of staying at
    // 13.
    EXPECT_EQ(llama_token_nl(m), 1);
    EXPECT_EQ(l.r.log.find("EOS token"), std::string::npos);
}

// A text enters the cache when it has more than one character and no cut gives two halves that are
// both tokens. The token's type plays no part in this.
TEST(Vocab, SpecialCacheHoldsTheUnsplittableTexts) {
    loaded l;
    load_vocab(l, fixtures::model_recipe{});
    ASSERT_NE(l.r.model, nullptr);
    const auto &cache = l.r.model->vocab.special_cache;
    EXPECT_EQ(cache.at("<s>"), 1);
    EXPECT_EQ(cache.at("</s>"), 2);
    EXPECT_EQ(cache.at("<unk>"), 0);
    EXPECT_EQ(cache.count("<0x41>"), 1u);
    EXPECT_EQ(cache.count(SP + "Hello"), 0u); // "▁He" + "llo"
    // Length counts in characters: these three bytes are a single UTF-8 character.
    EXPECT_EQ(cache.count(SP), 0u);          // one character
    // <unk>, <s> and </s> plus the 256 byte tokens: 3 + 256 = 259.
    EXPECT_EQ(cache.size(), 259u);
    EXPECT_NE(l.r.log.find("llm_load_vocab: special tokens definition check successful ( 259/" +
                           std::to_string(llama_n_vocab(l.r.model)) + " ).\n"),
              std::string::npos)
        << l.r.log;
}

// No cut of "qq" gives two known tokens, so the cache takes it although its type is NORMAL. That
// makes 260 texts against 259 tokens marked by type; the difference is only logged and the load
// succeeds.
TEST(Vocab, UnsplittableNormalTokenIsAMismatch) {
    fixtures::model_recipe desc;
    desc.vocab.add("qq", 0.0f, fixtures::TOKEN_NORMAL);
    loaded l;
    load_vocab(l, desc);
    ASSERT_NE(l.r.model, nullptr);
    EXPECT_EQ(l.r.model->vocab.special_cache.count("qq"), 1u);
    const std::string n = std::to_string(desc.vocab.tokens.size());
    EXPECT_NE(l.r.log.find("llm_load_vocab: mismatch in special tokens definition ( 260/" + n + " vs 259/" + n +
                           " ).\n"),
              std::string::npos)
        << l.r.log;
}

TEST(Vocab, RepeatedTextAndUnknownTokenizerModel) {
    fixtures::model_recipe desc;
    desc.vocab.model = "sentencepiece-ish";
    desc.vocab.add("aa", -50.0f, fixtures::TOKEN_NORMAL); // a second "aa"
    loaded l;
    load_vocab(l, desc);
    ASSERT_NE(l.r.model, nullptr) << l.r.log;
    // The repeated text leaves the text-to-id map one entry shorter than the token list. This
    // assertion reports the difference on standard error and lets the load go on.
    EXPECT_NE(l.err.find("GGML_ASSERT_CONTINUE: "), std::string::npos);
    EXPECT_NE(l.err.find("vocab.id_to_token.size() == vocab.token_to_id.size()"), std::string::npos);
    // The later token wins the map entry; the earlier one can still be reached by its id.
    EXPECT_EQ(l.r.model->vocab.token_to_id.at("aa"), (llama_token)desc.vocab.tokens.size() - 1);
    // The two messages follow each other without a line break, so the search text has none either.
    EXPECT_NE(l.r.log.find("llm_load_vocab: unknown tokenizer: 'sentencepiece-ish'llm_load_vocab: using default "
                           "tokenizer: 'llama'"),
              std::string::npos);
    EXPECT_EQ(llama_vocab_type(l.r.model), LLAMA_VOCAB_TYPE_SPM);
    EXPECT_EQ(llama_token_bos(l.r.model), 1);
    EXPECT_EQ(llama_token_eos(l.r.model), 2);
}

// --- byte-level vocabularies

TEST(BpeVocab, DefaultsMergeRanksAndTheNewlineToken) {
    fixtures::model_recipe desc;
    desc.vocab = fixtures::tiny_bpe_vocab();
    // U+0120, the character that stands for the space byte in the byte-level alphabet.
    const std::string G = "\xc4\xa0";
    desc.vocab.merges.push_back(" a b");   // split at the first space after the first byte
    desc.vocab.merges.push_back("x");      // no space: two empty halves
    desc.vocab.merges.push_back("y");      // two empty halves again: keeps the first rank
    desc.vocab.merges.push_back("h e");    // repeated pair: keeps rank 1
    loaded l;
    load_vocab(l, desc);
    const llama_model *m = l.r.model;
    ASSERT_NE(m, nullptr) << l.r.log;
    EXPECT_EQ(llama_vocab_type(m), LLAMA_VOCAB_TYPE_BPE);
    EXPECT_EQ(llama_token_bos(m), 11);
    EXPECT_EQ(llama_token_eos(m), 11);
    EXPECT_EQ(m->vocab.unk_id, -1);
    EXPECT_EQ(llama_token_get_score(m, 40), 0.0f);
    EXPECT_EQ(llama_token_get_type(m, 40), LLAMA_TOKEN_TYPE_NORMAL);
    // A merge's rank is its index in the list. The recipe's own merges take 0 to 2 and the four
    // added above have indexes 3 to 6; those at 5 and 6 repeat known pairs and are dropped, so
    // seven lines leave five entries.
    const auto &ranks = m->vocab.merge_ranks;
    EXPECT_EQ(ranks.at({G, "t"}), 0);
    EXPECT_EQ(ranks.at({"h", "e"}), 1);
    EXPECT_EQ(ranks.at({G + "t", "he"}), 2);
    EXPECT_EQ(ranks.at({" a", "b"}), 3);
    EXPECT_EQ(ranks.at({"", ""}), 4);
    EXPECT_EQ(ranks.size(), 5u);
    EXPECT_NE(l.r.log.find("llm_load_print_meta: vocab type       = BPE\n"), std::string::npos);
    EXPECT_NE(l.r.log.find("llm_load_print_meta: n_merges         = 5\n"), std::string::npos);
    // the newline token is the first token of the byte-encoded text of U+010A: the
    // alphabet character of its first byte 0xC4
    EXPECT_EQ(llama_token_nl(m), 0xC4);
}

// Scores and types have defaults, but a byte-level vocabulary without merges is refused: the model
// is null and the reason is in the log.
TEST(BpeVocab, MissingMergesFailTheLoad) {
    fixtures::model_recipe desc;
    desc.vocab = fixtures::tiny_bpe_vocab();
    loaded l;
    load_vocab(l, desc, [](fixtures::gguf_builder &b) { gguf_remove_key(b.ctx(), "tokenizer.ggml.merges"); });
    EXPECT_EQ(l.r.model, nullptr);
    EXPECT_NE(l.r.log.find("error loading model: cannot find tokenizer merges in model file\n\n"), std::string::npos)
        << l.r.log;
}

TEST(BpeVocab, MergesThatAreNotTextsFailTheLoad) {
    fixtures::model_recipe desc;
    desc.vocab = fixtures::tiny_bpe_vocab();
    loaded l;
    load_vocab(l, desc, [](fixtures::gguf_builder &b) {
        gguf_remove_key(b.ctx(), "tokenizer.ggml.merges");
        // The key exists but holds integers, which must give the wrong-type message and not the
        // one for a missing key.
        const int32_t v[2] = {1, 2};
        gguf_set_arr_data(b.ctx(), "tokenizer.ggml.merges", GGUF_TYPE_INT32, v, 2);
    });
    EXPECT_EQ(l.r.model, nullptr);
    EXPECT_NE(l.r.log.find("key tokenizer.ggml.merges has wrong type: array of i32"), std::string::npos) << l.r.log;
}
