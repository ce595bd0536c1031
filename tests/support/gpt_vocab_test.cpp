// The standard regex matcher, used here as the reference, trips a false
// maybe-uninitialized warning inside <functional> in sanitizer builds.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "support/gpt_vocab.h"

#include <gtest/gtest.h>

#include <locale>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

// The word pattern searched repeatedly, as a reference for the hand-written splitter. Only
// short inputs: the standard library's matcher recurses once per character.
std::vector<std::string> regex_split(const std::string &text) {
    // ECMAScript alternation takes the first alternative that matches, so the contractions must
    // come before the general classes. "it's" gives "it" and "'s", while "'S" gives "'" and "S"
    // because the contractions are lower case. Whitespace that no letter, digit or other mark
    // follows matches nothing, and the search steps over it.
    const std::regex re("'s|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\\s[:alpha:][:digit:]]+");
    std::vector<std::string> words;
    std::string rest = text;
    std::smatch m;
    while (std::regex_search(rest, m, re)) {
        words.push_back(m[0]);
        // The suffix points into rest; the assignment first builds a new string from it, so
        // overwriting rest is sound. The match results are stale from here until the next search.
        rest = m.suffix();
    }
    return words;
}

// Special tokens cut out by an escaped alternation, then greedy longest match over the whole
// word: the reference for gpt_tokenize on short inputs.
std::vector<int32_t> regex_tokenize(const gpt_vocab &v, const std::string &text) {
    std::vector<std::string> words;
    std::string str = text;
    if (!v.special_tokens.empty()) {
        // Special tokens contain regex operators, so each one gets a backslash before it enters
        // the alternation: "<|end|>" becomes "<\|end\|>". In the replacement "\\$&" the backslash
        // is literal and $& stands for the matched character.
        const std::regex esc("[\\[\\\\\\^\\$\\.\\|\\?\\*\\+\\(\\)\\{\\}]");
        std::string alt;
        // Joining in list order gives the tie rule: where two special tokens match at one
        // position, the one added first wins, even if the other is longer.
        for (const auto &t : v.special_tokens) {
            if (!alt.empty()) alt += "|";
            alt += std::regex_replace(t, esc, "\\$&");
        }
        const std::regex re(alt);
        std::smatch m;
        while (std::regex_search(str, m, re)) {
            for (const auto &w : regex_split(m.prefix())) words.push_back(w);
            // The special token goes in as one word and takes the same lookup as ordinary words
            // below. It gets a single id only if the vocabulary has an entry for it; otherwise it
            // falls apart into shorter entries.
            words.push_back(m[0]);
            str = m.suffix();
        }
    }
    for (const auto &w : regex_split(str)) words.push_back(w);
    std::vector<int32_t> out;
    for (const auto &w : words) {
        for (size_t i = 0; i < w.size();) {
            // Tries the longest piece first and shortens it from the right. With "abc" = 0, "d" =
            // 2 and "e" = 3, the word "abcde" tries all five letters, then four, then finds "abc",
            // and goes on at "d".
            size_t j = w.size();
            for (; j > i; --j) {
                auto it = v.token_to_id.find(w.substr(i, j - i));
                if (it != v.token_to_id.end()) {
                    out.push_back(it->second);
                    break;
                }
            }
            // If j has shrunk down to i, no entry starts at this byte, and one byte is skipped
            // without output. This step also guarantees that the loop ends.
            i = j > i ? j : i + 1;
        }
    }
    return out;
}

// Ids are positions in the token list, which is what the expected ids below count on. Special
// tokens get no id here; a test that wants one id for a special token must also put it in the
// token list.
gpt_vocab make_vocab(const std::vector<std::string> &tokens, const std::vector<std::string> &specials = {}) {
    gpt_vocab v;
    int32_t id = 0;
    for (const auto &t : tokens) {
        v.token_to_id[t] = id;
        v.id_to_token[id] = t;
        ++id;
    }
    for (const auto &s : specials) v.add_special_token(s);
    return v;
}

std::vector<std::string> split(const std::string &text) {
    std::vector<std::string> words;
    gpt_split_words(text, words);
    return words;
}

// Literals such as "\xac" "5" are split in two because a hex escape swallows every hex digit that
// follows it.
const std::vector<std::string> kSplitCases = {
    "", " ", "  ", "\n", "\n\n\t ", "a", " a", "  a", "hello world", "Hello, World!",
    "it's", "we're", "they've", "I'm", "you'll", "he'd", "don't", "'s", "'S", "' s", " 's", "''s",
    "'re", "'r", "'ll", "'l", "'lx", "'", "x'", "'d'd", "!'s", "a's'", "rock'n'roll",
    "123", " 123", "abc123def", "3.14", " -42", "a  b", "a \tb", "a\n b", "x  !", " !?",
    "tab\there", "end ", " \n", "\xc3\xa9t\xc3\xa9", " \xe2\x82\xac" "5", "a\x00" "b", std::string("\0 \0", 3),
    "<|user|>hi", "__init__", "#include <x>", "\r\n", "a\vb\fc", "\x7f\x80\xff", "12ab 34 cd!!",
};

TEST(GptSplitWords, MatchesTheRegexOnShortInputs) {
    // The regex classes follow the global locale. Under "C" the bytes above 0x7f are neither
    // letters, digits nor spaces, so they fall into the last alternative; another locale could
    // change the reference.
    ASSERT_EQ(std::locale().name(), "C");
    for (const std::string &text : kSplitCases) {
        EXPECT_EQ(split(text), regex_split(text)) << "text: '" << text << "'";
    }
    // Random short texts over an alphabet that exercises every alternative.
    std::string alphabet = "  '''stremvldSx09!.,-\n\t\r\xc3\xa9\x80\xff";
    // The zero byte is added separately because a string built from a literal ends at the first
    // zero. Spaces and apostrophes are repeated in the alphabet to make contractions and joined
    // spaces more frequent.
    alphabet.push_back('\0');
    std::mt19937 rng(12345);
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        // Lengths run from 0 to 12, so the empty text is drawn too. The fixed seed makes a failure
        // repeatable.
        const int len = static_cast<int>(rng() % 13);
        for (int k = 0; k < len; ++k) text += alphabet[rng() % alphabet.size()];
        ASSERT_EQ(split(text), regex_split(text)) << "text: '" << text << "'";
    }
}

TEST(GptSplitWords, ExpectedWords) {
    using W = std::vector<std::string>;
    // Only the space directly before a word joins it, so of the two spaces before "world" the
    // first is dropped. Newline and tab never join a word, so "ok" stands bare.
    EXPECT_EQ(split("Hello  world's 42!\n\tok"), (W{"Hello", " world", "'s", " 42", "!", "ok"}));
    // At the space the contractions cannot match, since they begin with the apostrophe. The space
    // and the apostrophe therefore form a word of other marks, and "s" is left as a word of its
    // own.
    EXPECT_EQ(split(" 's"), (W{" '", "s"}));
    EXPECT_EQ(split("\xc3\xa9t\xc3\xa9"), (W{"\xc3\xa9", "t", "\xc3\xa9"}));
    // Appends to what the vector already holds.
    W words{"x"};
    gpt_split_words("a b", words);
    EXPECT_EQ(words, (W{"x", "a", " b"}));
}

TEST(GptSplitWords, LongRunsDoNotExhaustTheStack) {
    for (char c : {'a', '7', '!', '\xe2'}) {
        // A run of 4 MiB of one class must come back as a single word, with the leading space
        // joined to it, hence the size plus one. The regex reference is left out here because its
        // recursion would not survive such a length.
        const std::string text(4 << 20, c);
        const auto words = split(" " + text);
        ASSERT_EQ(words.size(), 1u);
        EXPECT_EQ(words[0].size(), text.size() + 1);
    }
}

// The expected ids are positions in the case's own token list, as make_vocab assigns them.
struct TokenizeCase {
    const char *name;
    std::vector<std::string> tokens;
    std::vector<std::string> specials;
    std::string text;
    std::vector<int32_t> expected;
};

TEST(GptTokenize, Cases) {
    const std::vector<std::string> letters = {"a", "b", "c", "d", "e", " ", "!", "<", ">", "|", "u", "s", "r", "n"};
    std::vector<std::string> user = letters;
    user.push_back("<|user|>"); // id 14
    std::vector<std::string> five = {"abc", "ab", "d", "e", "a", "b", "c"};
    // The entry "!<" tells whether the bars are escaped. An unescaped "<|end|>" would mean "<" or
    // "end" or ">", would cut "!<e" at the "<" and give 6, 7, 4 instead of 15, 4.
    std::vector<std::string> end = letters;
    end.push_back("<|end|>"); // id 14
    end.push_back("!<");      // id 15
    const std::vector<TokenizeCase> cases = {
        {"empty text", letters, {}, "", {}},
        {"only newlines", letters, {}, "\n\n\n", {}},
        {"special token first", user, {"<|user|>"}, "<|user|>abc", {14, 0, 1, 2}},
        {"special token between words", user, {"<|user|>"}, "ab <|user|> a", {0, 1, 14, 5, 0}},
        {"five-letter word", five, {}, "abcde", {0, 2, 3}},
        {"bars match literally", end, {"<|end|>"}, "a<|end|>b", {0, 14, 1}},
        {"bars not an alternation", end, {"<|end|>"}, "!<e", {15, 4}},
        {"earlier special wins at one position", {"x", "<|a", "<|ab|>", "b", "|", ">"}, {"<|a", "<|ab|>"},
         "<|ab|>", {1, 3, 4, 5}},
        {"leftmost special wins", {"x", "<|a", "ab|>", "b", "|", ">"}, {"ab|>", "<|a"}, "<|ab|>", {1, 3, 4, 5}},
        {"special without its own entry", letters, {"<|user|>"}, "<|user|>", {7, 9, 10, 11, 4, 12, 9, 8}},
        {"runs of spaces and tabs dropped", letters, {}, "a  b\tc", {0, 5, 1, 2}},
    };
    for (const auto &c : cases) {
        const gpt_vocab v = make_vocab(c.tokens, c.specials);
        EXPECT_EQ(gpt_tokenize(v, c.text), c.expected) << c.name;
        // The hand-written ids above are checked first, so this line also holds the reference
        // itself to known answers before the random test relies on it.
        EXPECT_EQ(gpt_tokenize(v, c.text), regex_tokenize(v, c.text)) << c.name;
    }
}

TEST(GptTokenize, EmptyVocabularyReportsEveryByte) {
    const gpt_vocab v;
    testing::internal::CaptureStderr();
    // With no entries at all, each byte fails as the start of a piece, is reported and skipped.
    // The space belongs to the word " c" and so is reported before the "c".
    const auto ids = gpt_tokenize(v, "ab c");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(err,
              "gpt_tokenize: unknown token 'a'\n"
              "gpt_tokenize: unknown token 'b'\n"
              "gpt_tokenize: unknown token ' '\n"
              "gpt_tokenize: unknown token 'c'\n");
}

TEST(GptTokenize, MatchesTheReferenceOnRandomShortTexts) {
    // The entries overlap on purpose. "<|end|>" is listed before its prefix "<|e" and so wins
    // where both match. "b|" has no entry of its own, yet still cuts "ab|" into "a" and "b|",
    // which keeps the longer entry "ab" from matching.
    const gpt_vocab v = make_vocab({"a", "ab", "abc", "b", "ba", " a", " ab", "c", "'s", "!", "!!", " !", "1", "12",
                                    "<|end|>", "<|e", "nd", " ", "e", "n", "d"},
                                   {"<|end|>", "<|e", "b|"});
    const std::string alphabet = "abc !'s12<|end>\n";
    std::mt19937 rng(7);
    // Many texts hold bytes without an entry, such as a lone "|", and the messages about them
    // would flood the test log.
    testing::internal::CaptureStderr();
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        const int len = static_cast<int>(rng() % 12);
        for (int k = 0; k < len; ++k) text += alphabet[rng() % alphabet.size()];
        ASSERT_EQ(gpt_tokenize(v, text), regex_tokenize(v, text)) << "text: '" << text << "'";
    }
    testing::internal::GetCapturedStderr();
}

TEST(GptTokenize, MegabyteRunsOfOneClass) {
    const gpt_vocab v = make_vocab({"a", "aaa", "!", "!!"});
    const auto letters = gpt_tokenize(v, std::string(1 << 20, 'a'));
    // 1048576 is 3 * 349525 + 1: the greedy match takes 349525 times "aaa" (id 1), and one "a" (id
    // 0) remains at the end.
    ASSERT_EQ(letters.size(), (size_t)(1 << 20) / 3 + 1);
    EXPECT_EQ(letters.front(), 1);
    EXPECT_EQ(letters.back(), 0);
    const auto marks = gpt_tokenize(v, std::string(1 << 20, '!'));
    ASSERT_EQ(marks.size(), (size_t)(1 << 19));
    EXPECT_EQ(marks.back(), 3);
}

TEST(GptVocab, AddSpecialTokenKeepsOrderAndDuplicates) {
    gpt_vocab v;
    v.add_special_token("<|user|>");
    v.add_special_token("<|end|>");
    v.add_special_token("<|user|>");
    // The order must survive because it decides which special token wins at one position.
    // Duplicates are kept as they come, not merged.
    EXPECT_EQ(v.special_tokens, (std::vector<std::string>{"<|user|>", "<|end|>", "<|user|>"}));
}

// Looks at the process-wide record, so it holds only as long as nothing that ran earlier in the
// same process has filled it.
TEST(GptVocab, ProcessRecordStartsEmpty) {
    EXPECT_TRUE(vocab->token_to_id.empty());
    EXPECT_TRUE(vocab->id_to_token.empty());
    EXPECT_TRUE(vocab->special_tokens.empty());
}

} // namespace
