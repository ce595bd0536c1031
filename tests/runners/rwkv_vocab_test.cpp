// The two RWKV vocabulary files, written by the tests themselves.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ggml_era_writer.h"
#include "rwkv_fixtures.h"
#include "runners/v3/rwkv/rwkv_vocab_files.h"

namespace {

// The path is a plain concatenation, so dir has to end in its separator. The bytes are copied by
// the string's length, and a failed write only records a failure: the path is still returned.
std::string write_raw(const std::string &dir, const char *name, const std::string &text) {
    const std::string path = dir + name;
    EXPECT_TRUE(fixtures::write_file(path, std::vector<uint8_t>(text.begin(), text.end())));
    return path;
}

struct read_result {
    rwkv_vocab_result result;
    std::vector<std::string> vocab;
    std::string out;
};

// The vocabulary comes in by value, so the caller's list stays as it was and r.vocab shows what
// the reader left. Standard output is captured around the reader call alone.
read_result read_with(rwkv_vocab_result (*reader)(const std::string &, std::vector<std::string> &),
                      const std::string &prefix, std::vector<std::string> vocab = {}) {
    testing::internal::CaptureStdout();
    read_result r;
    r.result = reader(prefix, vocab);
    r.out = testing::internal::GetCapturedStdout();
    r.vocab = vocab;
    return r;
}

TEST(RwkvVocab, ByteLevelLinesDecodeThroughTheAlphabet) {
    const std::string dir = fixtures::rwkv_temp_dir("vocab-bytes");
    // U+0120 stands for the space; a carriage return before the line feed stays in the token,
    // an empty line inside the file is an empty token, the last line feed adds nothing
    const std::string text = "Hello\xC4\xA0world\n" + fixtures::rwkv_alphabet_text("\xC3\xA9t\xC3\xA9") +
                             "\nend\r\n\n" + fixtures::rwkv_alphabet_text("\n") + "\n";
    const std::string path = write_raw(dir, "rwkv_vocab.embd", text);
    // Starting from a list that already holds a token shows that the reader appends and does not
    // replace.
    const read_result r = read_with(read_rwkv_vocab, dir, {"kept"});
    EXPECT_EQ(r.result, rwkv_vocab_result::ok);
    EXPECT_EQ(r.out, "\nReading vocab from " + path);
    // Five line feeds give five tokens after "kept". The token that is itself a line feed is
    // stored as its alphabet character, so it does not end its line early.
    const std::vector<std::string> expected = {"kept", "Hello world", "\xC3\xA9t\xC3\xA9", "end\r", "", "\n"};
    EXPECT_EQ(r.vocab, expected);

    // every byte value, alone and in a token, comes back as it was written
    std::vector<std::string> tokens;
    for (int b = 0; b < 256; ++b) {
        // For b = 0xA0 the token ends in the bytes C4 A0, the same two that stand for the space in
        // the alphabet. They must come back as two bytes, not as a space.
        tokens.push_back(std::string(1, (char)b) + "\xC3\x84\xC4" + std::string(1, (char)b));
    }
    ASSERT_TRUE(fixtures::write_rwkv_vocab(dir, tokens));
    const read_result all = read_with(read_rwkv_vocab, dir);
    EXPECT_EQ(all.vocab, tokens);
    // reading again appends again
    const read_result twice = read_with(read_rwkv_vocab, dir, all.vocab);
    EXPECT_EQ(twice.vocab.size(), 2 * tokens.size());
    std::remove(path.c_str());
}

TEST(RwkvVocab, WorldLinesArePairsOfHexDigits) {
    const std::string dir = fixtures::rwkv_temp_dir("vocab-world");
    const std::string path = write_raw(dir, "rwkv_world_vocab.embd", "48656c6c6f\n0a\n4A4\n\n");
    const read_result r = read_with(read_rwkv_world_vocab, dir);
    EXPECT_EQ(r.result, rwkv_vocab_result::ok);
    EXPECT_EQ(r.out, "\nReading world vocab from " + path);
    // The first entry has no line in the file; the reader puts it there. "4A4" has an odd length:
    // 4A gives "J" and the digit left over gives the byte 4.
    const std::vector<std::string> expected = {"<<UNUSED_TOKEN>>", "Hello", "\n", "J\x04", ""};
    EXPECT_EQ(r.vocab, expected);

    const std::vector<std::string> tokens = {"a", std::string("\0\xff", 2), "three"};
    ASSERT_TRUE(fixtures::write_rwkv_world_vocab(dir, tokens));
    const read_result w = read_with(read_rwkv_world_vocab, dir);
    // Three tokens and the placeholder make four. The size is asserted because begin() + 1 below
    // needs at least one element.
    ASSERT_EQ(w.vocab.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(w.vocab.begin() + 1, w.vocab.end()), tokens);
    std::remove(path.c_str());
}

TEST(RwkvVocab, MalformedAndMissingFilesAppendNothing) {
    const std::string dir = fixtures::rwkv_temp_dir("vocab-bad");
    const std::vector<std::string> before = {"x", "y"};
    // The first three texts open with a good line, so a decoded "AB" or "A" must not stay in the
    // list. A general number parser such as strtol would take the sign, the leading blank and the
    // 0x prefix; here each makes the file malformed.
    for (const char *text : {"4142\n4g\n", "41\nzz\n", "41\n -1\n", "0x41\n"}) {
        SCOPED_TRACE(text);
        write_raw(dir, "rwkv_world_vocab.embd", text);
        const read_result r = read_with(read_rwkv_world_vocab, dir, before);
        EXPECT_EQ(r.result, rwkv_vocab_result::malformed);
        EXPECT_EQ(r.vocab, before);
        EXPECT_NE(r.out.find("is not pairs of hexadecimal digits"), std::string::npos) << r.out;
    }
    std::remove((dir + "rwkv_world_vocab.embd").c_str());

    const std::string nowhere = fixtures::temp_path("vocab-none-");
    read_result r = read_with(read_rwkv_vocab, nowhere, before);
    EXPECT_EQ(r.result, rwkv_vocab_result::missing);
    EXPECT_EQ(r.vocab, before);
    // The message follows the path with no separator, since the progress line ends without a line
    // feed.
    EXPECT_EQ(r.out, "\nReading vocab from " + nowhere + "rwkv_vocab.embdUnable to open RWKV vocab file");
    r = read_with(read_rwkv_world_vocab, nowhere, before);
    EXPECT_EQ(r.result, rwkv_vocab_result::missing);
    EXPECT_EQ(r.vocab, before);
    EXPECT_EQ(r.out,
              "\nReading world vocab from " + nowhere + "rwkv_world_vocab.embdUnable to open RWKV world vocab file");
}

} // namespace
