/*
 * Checks two byte-pair tokenizers on small vocabularies built in memory, so no model file is read.
 * A builder lays down the byte alphabet and then the merges by rank, and the tests look up the ids
 * they expect in that same builder. The newer tokenizer is tested for its pre-split, merge order,
 * rank lookup and errors; the older one for a pre-split equal to a regular expression and for its
 * fallback to single bytes. A process-wide flag chooses between them in llama_vocab_tokenize, so
 * the test that sets it also has to clear it.
 */
#include "runtime/vocab/llama_tokenizer_bpe.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/model/llama_model.h"
#include "runtime/vocab/llama_unicode.h"

namespace {

const std::string G = "\xC4\xA0"; // the byte alphabet's space

// The text in the byte alphabet.
std::string enc(const std::string &raw) {
    std::string out;
    // Goes byte by byte, not character by character: an e with an acute accent is the bytes C3 A9
    // and becomes two alphabet characters, four bytes in all.
    for (char b : raw) out += bpe_byte_to_utf8((uint8_t)b);
    return out;
}

// A byte-level vocabulary: the 256 alphabet characters (token b is byte b), then merges
// and their results in the order given (rank = position).
struct bpe_vocab_builder {
    llama_vocab vocab;
    bpe_vocab_builder() {
        vocab.type = LLAMA_VOCAB_TYPE_BPE;
        for (int b = 0; b < 256; ++b) add_token(bpe_byte_to_utf8((uint8_t)b));
    }
    // The id is the position in id_to_token. Adding a text twice leaves two entries there, while
    // token_to_id names the later one.
    llama_token add_token(const std::string &text) {
        const llama_token id = (llama_token)vocab.id_to_token.size();
        vocab.id_to_token.push_back({text, 0.0f, LLAMA_TOKEN_TYPE_NORMAL});
        vocab.token_to_id[text] = id;
        return id;
    }
    // The rank is the number of pairs stored so far, so the order of the calls is the priority,
    // lowest first. A repeated pair keeps its first rank. The result gets a token only if its text
    // has none yet, so two ways to build one text share an id.
    bpe_vocab_builder &merge(const std::string &left, const std::string &right) {
        vocab.merge_ranks.emplace(std::make_pair(left, right), (int)vocab.merge_ranks.size());
        if (!vocab.token_to_id.count(left + right)) add_token(left + right);
        return *this;
    }
    // Throws for a text without a token, so a misspelt expectation cannot pass unnoticed.
    llama_token id(const std::string &text) const { return vocab.token_to_id.at(text); }
};

bpe_vocab_builder hello_world_vocab() {
    bpe_vocab_builder b;
    // Both halves of each pair are alphabet characters or results of an earlier merge. Ranks run
    // from 0 to 8: "ll" has rank 1, "He" 3, "Hell" 4 and "Hello" 5, so "Hello" is built from "He"
    // and "ll" and not from left to right.
    b.merge(G, "w").merge("l", "l").merge(G + "w", "o").merge("H", "e").merge("He", "ll").merge("Hell", "o");
    b.merge(G + "wo", "r").merge(G + "wor", "l").merge(G + "worl", "d");
    return b;
}

std::vector<llama_token> tokenize(const llama_vocab &vocab, const std::string &text) {
    std::vector<llama_token> out;
    llm_tokenizer_bpe(vocab).tokenize(text, out);
    return out;
}

std::vector<llama_token> tokenize_old(const llama_vocab &vocab, const std::string &text) {
    std::vector<llama_token> out;
    llm_tokenizer_bpe_old(vocab).tokenize(text, out);
    return out;
}

using words = std::vector<std::string>;

TEST(BpeTokenizer, PreSplit) {
    struct {
        std::string text;
        words raw_words;
    } cases[] = {
        {"Hello world", {"Hello", " world"}},
        {"don't", {"don", "'t"}},
        {"they're here", {"they", "'re", " here"}},
        {"I'll've", {"I", "'ll", "'ve"}},
        {"'S", {"'S"}}, // upper case: no contraction
        {"'s'd'm", {"'s", "'d", "'m"}},
        {"   word", {"  ", " word"}},
        {"Hello  world", {"Hello", " ", " world"}},
        {"12ab", {"12", "ab"}},
        {"a 12", {"a", " 12"}},
        {"a+b", {"a", "+b"}},
        {"ab!", {"ab!"}},
        {"ab!?", {"ab", "!?"}},
        {"x", {"x"}},
        {"", {}},
        {"caf\xC3\xA9 na\xC3\xAFve", {"caf\xC3\xA9", " na\xC3\xAFve"}},
        {"\xE4\xBD\xA0\xE5\xA5\xBD!", {"\xE4\xBD\xA0\xE5\xA5\xBD!"}},
        {"x \xE2\x82\xAC" "5", {"x", " \xE2\x82\xAC" "5"}}, // the last character joins the word before
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        words want;
        // The table is written in raw text for reading, while the pre-split returns words already
        // in the alphabet. Among the cases, "ab!" stays whole because its mark is the last
        // character, but "ab!?" is split before the marks.
        for (const auto &w : c.raw_words) want.push_back(enc(w));
        EXPECT_EQ(llm_tokenizer_bpe::bpe_gpt2_preprocess(c.text), want);
    }
}

TEST(BpeTokenizer, MergesByRankLeftmostFirst) {
    const bpe_vocab_builder b = hello_world_vocab();
    EXPECT_EQ(tokenize(b.vocab, "Hello world"), (std::vector<llama_token>{b.id("Hello"), b.id(G + "world")}));
    // "Hel" has only one "l", so rank 1 never applies; "He" forms by rank 3 and no pair joins it
    // to "l". In the second word, rank 0 joins the space and "w", then rank 2 adds "o".
    EXPECT_EQ(tokenize(b.vocab, "Hel wo"), (std::vector<llama_token>{b.id("He"), b.id("l"), b.id(G + "wo")}));

    bpe_vocab_builder ties;
    ties.merge("a", "a");
    // Both pairs of "aaa" have rank 0, and the left one wins, leaving a single "a" at the end. In
    // "aaaa" the first merge uses up the second "a", so the middle pair is dropped and the last
    // two join.
    EXPECT_EQ(tokenize(ties.vocab, "aaa"), (std::vector<llama_token>{ties.id("aa"), ties.id("a")}));
    EXPECT_EQ(tokenize(ties.vocab, "aaaa"), (std::vector<llama_token>{ties.id("aa"), ties.id("aa")}));

    // (a, b) is queued before "bc" forms; once b has grown it must not merge
    bpe_vocab_builder stale;
    // The ranks are 0 for b+c, 1 for a+b and 2 for a+bc. In "abc" both a+b and b+c are queued, and
    // b+c goes first. The a+b entry then names a symbol that has become "bc" and must be skipped,
    // after which a+bc gives one token. Plain "ab" shows that the skipped pair does merge when
    // nothing overtakes it.
    stale.merge("b", "c").merge("a", "b").merge("a", "bc");
    EXPECT_EQ(tokenize(stale.vocab, "abc"), (std::vector<llama_token>{stale.id("abc")}));
    EXPECT_EQ(tokenize(stale.vocab, "ab"), (std::vector<llama_token>{stale.id("ab")}));
}

TEST(BpeTokenizer, RankLookupWritesSpacesAndNewlinesInTheAlphabet) {
    bpe_vocab_builder b;
    b.merge(G, "t").merge("\xC4\x8A", G);
    // A raw space and its alphabet character find the same pair. The order of the two halves
    // counts: "t" before a space was not added, and -1 means there is no such pair.
    EXPECT_EQ(llama_vocab_find_bpe_rank(b.vocab, " ", "t"), 0);
    EXPECT_EQ(llama_vocab_find_bpe_rank(b.vocab, G, "t"), 0);
    EXPECT_EQ(llama_vocab_find_bpe_rank(b.vocab, "\n", " "), 1);
    EXPECT_EQ(llama_vocab_find_bpe_rank(b.vocab, "t", " "), -1);
}

TEST(BpeTokenizer, BadTextRaisesAndTheCInterfaceAnswersZero) {
    const bpe_vocab_builder b = hello_world_vocab();
    struct {
        std::string text;
        const char *message;
    } cases[] = {
        {"ok \xC3", "invalid character"},
        {"\x80", "invalid character"},
        {"\xE2\x82", "invalid character"},
        {"\xFF", "invalid string"},
        {"\xF4\x90\x80\x80", "invalid codepoint"}, // U+110000
    };
    // The C interface takes a model, so one is given just the vocabulary.
    llama_model model;
    model.vocab = b.vocab;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        try {
            tokenize(b.vocab, c.text);
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument &err) {
            // The message is compared whole. An exception of another type is not caught here and
            // fails the test as well.
            EXPECT_STREQ(err.what(), c.message);
        }
        llama_token out[16];
        testing::internal::CaptureStderr();
        // The exception does not cross the C interface: the call returns 0 and the reason goes to
        // standard error.
        EXPECT_EQ(llama_tokenize(&model, c.text.data(), (int)c.text.size(), out, 16, false, false), 0);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos);
    }

    // a symbol the vocabulary cannot spell: the alphabet's space is missing
    bpe_vocab_builder no_space;
    // Only the lookup by text loses the space; id_to_token keeps its entry, so no other id moves.
    // The text is valid UTF-8, hence a runtime_error and not an invalid_argument.
    no_space.vocab.token_to_id.erase(G);
    try {
        tokenize(no_space.vocab, "a !");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &err) {
        EXPECT_STREQ(err.what(), "ERROR: byte not found in vocab");
    }
    model.vocab = no_space.vocab;
    testing::internal::CaptureStderr();
    // The "a" before the space has a token, yet the failure makes the whole count 0, here with a
    // null buffer and no room.
    EXPECT_EQ(llama_tokenize(&model, "a !", 3, nullptr, 0, false, false), 0);
    // The text is dropped, but the capture has to be ended, because gtest allows only one capture
    // of a stream at a time.
    testing::internal::GetCapturedStderr();

    // valid text through the C interface
    model.vocab = b.vocab;
    llama_token out[4];
    EXPECT_EQ(llama_tokenize(&model, "Hello world", 11, out, 4, false, false), 2);
    EXPECT_EQ(out[0], b.id("Hello"));
}

TEST(BpeTokenizer, Utf8HelpersAndClasses) {
    EXPECT_EQ(utf8_encode_code_point(0x10FFFF), "\xF4\x8F\xBF\xBF");
    EXPECT_THROW(utf8_encode_code_point(0x110000), std::invalid_argument);
    // Bytes without a printable character of their own are numbered in order from U+0100. Bytes 0
    // to 32 take U+0100 to U+0120, 127 to 160 take U+0121 to U+0142, and 173 takes U+0143.
    // Printable ones such as 65 stand for themselves.
    EXPECT_EQ(bpe_byte_to_utf8(0), "\xC4\x80");
    EXPECT_EQ(bpe_byte_to_utf8(32), G);
    EXPECT_EQ(bpe_byte_to_utf8(127), "\xC4\xA1");
    EXPECT_EQ(bpe_byte_to_utf8(173), "\xC5\x83");
    EXPECT_EQ(bpe_byte_to_utf8(65), "A");
    for (int b = 0; b < 256; ++b) EXPECT_EQ(bpe_utf8_to_byte(bpe_byte_to_utf8((uint8_t)b)), b);

    struct {
        const char *text;
        unicode_category category;
    } cases[] = {
        {"a", UNICODE_CATEGORY_LETTER},          {"\xC3\xA9", UNICODE_CATEGORY_LETTER},
        {"\xE4\xBD\xA0", UNICODE_CATEGORY_LETTER}, {"7", UNICODE_CATEGORY_DIGIT},
        {"\xD9\xA3", UNICODE_CATEGORY_DIGIT},    {" ", UNICODE_CATEGORY_WHITESPACE},
        {"\n", UNICODE_CATEGORY_WHITESPACE},     {"!", UNICODE_CATEGORY_PUNCTUATION},
        {"+", UNICODE_CATEGORY_SYMBOL},          {"\xCC\x81", UNICODE_CATEGORY_ACCENT_MARK},
        {"\x01", UNICODE_CATEGORY_CONTROL},      {"ab", UNICODE_CATEGORY_LETTER},
        {"", UNICODE_CATEGORY_UNIDENTIFIED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(utf8_first_char_category(c.text), c.category);
        // Empty text has no first code point to index, so the comparison of the two lookups is
        // skipped for it.
        if (*c.text) {
            const uint32_t cp = utf8_decode_to_code_points(c.text)[0];
            EXPECT_EQ(utf8_first_char_category(c.text), unicode_category_of(cp)); // map and tables agree
        }
    }
    EXPECT_THROW(utf8_first_char_category("\xC3"), std::invalid_argument);
    EXPECT_THROW(utf8_first_char_category("\xFF"), std::invalid_argument);
}

// The older tokenizer's pre-split, against the pattern itself on short inputs.
TEST(BpeTokenizerOld, PreSplitEqualsThePattern) {
    // The first alternative that matches wins, not the longest, so contractions come first. The
    // lookahead makes a run of white space give back its last character when a word follows: "a
    // \n\tb" splits into "a", two spaces with the line feed, the tab, and "b".
    const std::regex pattern(
        "'s|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\\s[:alpha:][:digit:]]+|\\s+(?!\\S)|\\s+");
    auto by_pattern = [&](const std::string &text) {
        words out;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
            out.push_back(it->str());
        }
        return out;
    };

    std::vector<std::string> inputs = {
        "Hello world", "'S", "  word", "don't stop", "they're", "we'll've", "a  \n\tb", "x1 2y", "  ", " ", "\n\n",
        "a\xC3\xA9 b", "\xE2\x82\xAC 5", "!? x", "a \t", std::string("a\0b \0", 5), "'", "' s", "'re'", "\r\n  x",
        "\x0b\x0c z",
    };
    // every text of up to four characters over a small alphabet of every class
    const std::string alphabet = std::string("a' \ns1!\xC3", 8);
    std::vector<std::string> level = {""};
    // Each round extends all texts of the previous length by each character: 8 + 64 + 512 + 4096
    // gives 4680 inputs. They are added to the list before next is moved away.
    for (int len = 1; len <= 4; ++len) {
        std::vector<std::string> next;
        for (const auto &prefix : level) {
            for (char c : alphabet) next.push_back(prefix + c);
        }
        inputs.insert(inputs.end(), next.begin(), next.end());
        level = std::move(next);
    }
    for (const auto &text : inputs) {
        SCOPED_TRACE(text);
        EXPECT_EQ(llm_tokenizer_bpe_old::bpe_gpt2_preprocess_old(text), by_pattern(text));
    }
}

TEST(BpeTokenizerOld, LongRunsDoNotRecurse) {
    // 1,048,576 spaces and a letter: the last space joins the "x" and the other 1,048,575 form one
    // word. A matcher that recursed once per character could run out of stack on such input.
    const std::string run(1 << 20, ' ');
    EXPECT_EQ(llm_tokenizer_bpe_old::bpe_gpt2_preprocess_old(run + "x"), (words{run.substr(1), " x"}));
    const std::string letters(1 << 20, 'q');
    EXPECT_EQ(llm_tokenizer_bpe_old::bpe_gpt2_preprocess_old(letters).size(), 1u);
}

TEST(BpeTokenizerOld, RawWordsMergeThroughTheAlphabetAndFallBackByteWise) {
    bpe_vocab_builder b = hello_world_vocab();
    // the merges are stored in the alphabet; the raw word " world" reaches them, and its
    // merged text is found when the vocabulary holds it raw
    const llama_token raw_world = b.add_token(" world");
    EXPECT_EQ(tokenize_old(b.vocab, "Hello world"), (std::vector<llama_token>{b.id("Hello"), raw_world}));

    // without it, the raw space has no token and is reported and dropped; the rest spell
    bpe_vocab_builder plain = hello_world_vocab();
    testing::internal::CaptureStderr();
    // The merges join the second word into one symbol, but its raw text has no token here, so the
    // word is spelled from single bytes. "Hello" is the same in raw text and in the alphabet and
    // is found whole.
    EXPECT_EQ(tokenize_old(plain.vocab, "Hello world"),
              (std::vector<llama_token>{plain.id("Hello"), plain.id("w"), plain.id("o"), plain.id("r"),
                                        plain.id("l"), plain.id("d")}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: byte not found in vocab: ' '\n");

    // a "<0x20>" token is the second fallback
    const llama_token hex_space = plain.add_token("<0x20>");
    testing::internal::CaptureStderr();
    // The raw byte is looked up first and the hexadecimal name after it, so the space now has a
    // token and nothing is reported.
    EXPECT_EQ(tokenize_old(plain.vocab, " w"), (std::vector<llama_token>{hex_space, plain.id("w")}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // a multi-byte character without token: each byte reported; invalid UTF-8 is no error
    testing::internal::CaptureStderr();
    // The vocabulary does hold the alphabet characters of these four bytes, but the fallback looks
    // up the raw byte. Each one fails alone, and the result is empty without an exception, where
    // the newer tokenizer raises one for FF.
    EXPECT_EQ(tokenize_old(plain.vocab, "\xE2\x82\xAC\xFF"), std::vector<llama_token>{});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: byte not found in vocab: '\xE2'\n"
                                                      "ERROR: byte not found in vocab: '\x82'\n"
                                                      "ERROR: byte not found in vocab: '\xAC'\n"
                                                      "ERROR: byte not found in vocab: '\xFF'\n");
}

TEST(BpeTokenizerOld, EntryUsesItWhileTheFlagIsSet) {
    bpe_vocab_builder b = hello_world_vocab();
    const llama_token raw_world = b.add_token(" world");
    ASSERT_FALSE(use_older_tokenizer);
    // The vocabulary has a token for the second word in both spellings, so the id returned tells
    // which tokenizer ran.
    EXPECT_EQ(llama_vocab_tokenize(b.vocab, "Hello world", false, false),
              (std::vector<llama_token>{b.id("Hello"), b.id(G + "world")}));
    // Up to the reset below there are only EXPECT checks. A failing ASSERT would return early and
    // leave the flag set for the tests that follow.
    use_older_tokenizer = true;
    EXPECT_EQ(llama_vocab_tokenize(b.vocab, "Hello world", false, false),
              (std::vector<llama_token>{b.id("Hello"), raw_world}));
    use_older_tokenizer = false; // the flag is process-wide; leave it as other tests expect
}

} // namespace
