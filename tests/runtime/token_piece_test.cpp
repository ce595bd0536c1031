// Token pieces of SPM and BPE vocabularies, the buffer contract and the string form.
#include <string>

#include <gtest/gtest.h>

#include "gguf_test_support.h"
#include "runtime/graph/llama_context.h"
#include "runtime/vocab/llama_unicode.h"

using namespace rt_test;

namespace {

// U+2581, the mark that SPM vocabularies store in place of a space. It takes three bytes in the
// token text but one byte in the piece.
const std::string SP = "\xe2\x96\x81";

// Calls the buffer form and returns the bytes written. *ret gets the raw result: a length, or the
// negated size needed when the buffer is too small, in which case the string is empty.
std::string piece(const llama_model *m, llama_token t, int length, int *ret) {
    // At least one byte, so that &buf[0] points at a real character even when the tested length is
    // 0.
    std::string buf(length > 0 ? length : 1, '\x7f');
    *ret = llama_token_to_piece(m, t, &buf[0], length);
    return buf.substr(0, *ret > 0 ? *ret : 0);
}

// A model whose vocabulary is filled by hand.
void add_token(llama_model &m, const std::string &text, llama_token_type type) {
    // The id is the size before the push, so this must come first. Tokens get ids 0, 1, 2 and so
    // on in the order they are added.
    m.vocab.token_to_id[text] = (llama_token)m.vocab.id_to_token.size();
    m.vocab.id_to_token.push_back({text, 0.0f, type});
}

} // namespace

// Writes an SPM model with three odd tokens added to the recipe's vocabulary and loads it again
// for each test. The tokens must be added before the file is written, and a failed ASSERT in SetUp
// keeps the test body from running.
class SpmPieceTest : public ::testing::Test {
protected:
    void SetUp() override {
        desc.vocab.add("<0", 0.0f, fixtures::TOKEN_BYTE);     // too short to name a byte
        desc.vocab.add("<0xZZ>", 0.0f, fixtures::TOKEN_BYTE); // no hexadecimal digit
        desc.vocab.add("odd", 0.0f, fixtures::TOKEN_USER_DEFINED);
        ASSERT_TRUE(fixtures::write_model(file.path, desc));
        load(r, file.path, params(true, true));
        ASSERT_NE(r.model, nullptr) << r.log;
    }
    // at() throws for a text that is not in the vocabulary, so a misspelled token cannot pass as
    // some other id.
    llama_token id(const std::string &t) const { return r.model->vocab.token_to_id.at(t); }

    fixtures::model_recipe desc;
    temp_file file{"spm_pieces"};
    load_result r;
};

TEST_F(SpmPieceTest, PiecesByTokenType) {
    int n = 0;
    EXPECT_EQ(piece(r.model, id(SP + "Hello"), 16, &n), " Hello");
    // Five letters and the space.
    EXPECT_EQ(n, 6);
    EXPECT_EQ(piece(r.model, id(SP + "Hello" + SP + "Hello"), 32, &n), " Hello Hello");
    // unknown: U+2585
    EXPECT_EQ(piece(r.model, 0, 2, &n), "");
    // A buffer of 2 is one short: the result is minus the size needed. With exactly 3 it fits, as
    // no terminating zero is written.
    EXPECT_EQ(n, -3);
    EXPECT_EQ(piece(r.model, 0, 3, &n), "\xe2\x96\x85");
    EXPECT_EQ(n, 3);
    // byte tokens
    EXPECT_EQ(piece(r.model, id("<0x0A>"), 1, &n), "\n");
    EXPECT_EQ(n, 1);
    EXPECT_EQ(piece(r.model, id("<0x0A>"), 0, &n), "");
    EXPECT_EQ(n, -1);
    EXPECT_EQ(piece(r.model, id("<0xFF>"), 4, &n), "\xff");
    // Text without hexadecimal digits yields the byte 0. The expected string is built with a
    // length because a literal would end at the zero.
    EXPECT_EQ(piece(r.model, id("<0xZZ>"), 4, &n), std::string(1, '\0'));
    // control, user defined: empty
    EXPECT_EQ(piece(r.model, 2, 8, &n), "");
    EXPECT_EQ(n, 0);
    EXPECT_EQ(piece(r.model, id("odd"), 8, &n), "");
    EXPECT_EQ(n, 0);
}

// A piece that needs 6 bytes is not cut to the 4 available; the buffer keeps its marks.
TEST_F(SpmPieceTest, TooSmallBufferWritesNothing) {
    char buf[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(llama_token_to_piece(r.model, id(SP + "Hello"), buf, 4), -6);
    EXPECT_EQ(std::string(buf, 4), "####");
}

// Tries the ids just outside both ends, -1 and the vocabulary size, for the piece, the text and
// the type.
TEST_F(SpmPieceTest, IdsOutsideTheVocabularyGiveTheEmptyPiece) {
    int n = 1;
    piece(r.model, -1, 8, &n);
    EXPECT_EQ(n, 0);
    piece(r.model, llama_n_vocab(r.model), 8, &n);
    EXPECT_EQ(n, 0);
    EXPECT_STREQ(llama_token_get_text(r.model, -1), "");
    EXPECT_EQ(llama_token_get_type(r.model, llama_n_vocab(r.model)), LLAMA_TOKEN_TYPE_UNDEFINED);
}

// A byte token whose text names no byte: an error result, no exception through C.
TEST_F(SpmPieceTest, MalformedByteTokenIsAnErrorResult) {
    log_capture cap;
    char buf[8];
    // A start value that the call is not expected to return, so the 0 below must come from it.
    int n = -5;
    EXPECT_NO_THROW(n = llama_token_to_piece(r.model, id("<0"), buf, 8));
    EXPECT_EQ(n, 0);
    EXPECT_NE(cap.text().find("llama_token_to_piece: token "), std::string::npos);
}

TEST_F(SpmPieceTest, StringFormRetriesOnceForLongPieces) {
    llama_context ctx(*r.model);
    EXPECT_EQ(llama_token_to_piece(&ctx, id(SP + "Hello")), " Hello");
    // The string form takes no length from the caller, so this 12-byte piece must come back whole
    // without the caller seeing a negative result.
    EXPECT_EQ(llama_token_to_piece(&ctx, id(SP + "Hello" + SP + "Hello")), " Hello Hello");
    EXPECT_EQ(llama_token_to_piece(&ctx, id("<0x00>")), std::string(1, '\0'));
    EXPECT_EQ(llama_token_to_piece(&ctx, 2), "");
    EXPECT_EQ(llama_get_model(&ctx), r.model);
}

// Uses a model filled by hand, so the ids 0 to 4 follow the order of the add_token calls. Normal
// tokens are turned back into raw bytes through the byte alphabet.
TEST(BpePieceTest, PiecesDecodeTheByteAlphabet) {
    llama_model m;
    m.vocab.type = LLAMA_VOCAB_TYPE_BPE;
    add_token(m, "\xc4\xa0" "world", LLAMA_TOKEN_TYPE_NORMAL); // U+0120 + world
    add_token(m, "\xc4\x8a", LLAMA_TOKEN_TYPE_NORMAL);         // U+010A
    add_token(m, "<|endoftext|>", LLAMA_TOKEN_TYPE_CONTROL);
    add_token(m, "user", LLAMA_TOKEN_TYPE_USER_DEFINED);
    add_token(m, "\xe2\x82\xac", LLAMA_TOKEN_TYPE_NORMAL); // U+20AC: outside the alphabet
    int n = 0;
    EXPECT_EQ(piece(&m, 0, 16, &n), " world");
    EXPECT_EQ(piece(&m, 1, 16, &n), "\n");
    // Each capture ends when its text is fetched, so the two token types are checked separately: a
    // control token is silent, a user-defined one also gives nothing but prints a notice.
    testing::internal::CaptureStderr();
    EXPECT_EQ(piece(&m, 2, 16, &n), "");
    EXPECT_EQ(n, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(piece(&m, 3, 16, &n), "");
    EXPECT_EQ(n, 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("GGML_ASSERT_CONTINUE: "), std::string::npos);
    // a character outside the alphabet: an error result
    log_capture cap;
    EXPECT_EQ(piece(&m, 4, 16, &n), "");
    // The result is 0 rather than negative, because a caller would take a negative number for a
    // needed buffer size.
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(cap.has("llama_token_to_piece: token 4: the piece '\xe2\x82\xac' cannot be read as bytes: the byte "
                        "alphabet has no character U+20AC"))
        << cap.text();
}

// The old form copies the stored text unchanged: two bytes for U+0120 and five letters make 7.
// Byte tokens are still decoded, and id 2, just past the two tokens, gives 0.
TEST(BpePieceTest, OldRenderingKeepsTheStoredText) {
    llama_model m;
    m.vocab.type = LLAMA_VOCAB_TYPE_BPE;
    add_token(m, "\xc4\xa0" "world", LLAMA_TOKEN_TYPE_NORMAL);
    add_token(m, "<0x41>", LLAMA_TOKEN_TYPE_BYTE);
    char buf[16];
    EXPECT_EQ(llama_token_to_piece_old(&m, 0, buf, 16), 7);
    EXPECT_EQ(std::string(buf, 7), "\xc4\xa0world");
    EXPECT_EQ(llama_token_to_piece_old(&m, 1, buf, 16), 1);
    EXPECT_EQ(buf[0], 'A');
    EXPECT_EQ(llama_token_to_piece_old(&m, 2, buf, 16), 0);
}

TEST(UnicodeHelpers, DecodeEncodeAndAlphabet) {
    EXPECT_EQ(utf8_decode_to_code_points("a\xc3\xa9\xe2\x96\x81\xf0\x9f\x98\x80"),
              (std::vector<uint32_t>{'a', 0xE9, 0x2581, 0x1F600}));
    // In turn: a lead byte without its continuation, a byte that never occurs in UTF-8, and a
    // continuation byte without a lead.
    EXPECT_THROW(utf8_decode_to_code_points("\xc3"), std::invalid_argument);
    EXPECT_THROW(utf8_decode_to_code_points("\xff"), std::invalid_argument);
    EXPECT_THROW(utf8_decode_to_code_points("\x80"), std::invalid_argument);
    EXPECT_EQ(utf8_encode_code_point(0x10FFFF), "\xf4\x8f\xbf\xbf");
    EXPECT_THROW(utf8_encode_code_point(0x110000), std::invalid_argument);
    // Printable bytes stand for themselves; the others take code points from U+0100 upwards in
    // byte order. Bytes 0 to 32 get U+0100 to U+0120, 127 the next one, U+0121, and 173 the last,
    // U+0143.
    EXPECT_EQ(bpe_byte_to_utf8(0), "\xc4\x80");
    EXPECT_EQ(bpe_byte_to_utf8(32), "\xc4\xa0");
    EXPECT_EQ(bpe_byte_to_utf8(127), "\xc4\xa1");
    EXPECT_EQ(bpe_byte_to_utf8(173), "\xc5\x83");
    EXPECT_EQ(bpe_byte_to_utf8(65), "A");
    // The round trip over all 256 values shows that no two bytes share a character.
    for (int b = 0; b < 256; ++b) EXPECT_EQ(bpe_utf8_to_byte(bpe_byte_to_utf8((uint8_t)b)), b);
    EXPECT_THROW(bpe_utf8_to_byte("\xe2\x82\xac"), std::out_of_range);
    // the error says which character is missing, also for a text that is no UTF-8
    for (const auto &c : {std::make_pair(std::string(" "), std::string("U+0020")),
                          std::make_pair(std::string("\xff\x41"), std::string("0xFF 0x41"))}) {
        try {
            bpe_utf8_to_byte(c.first);
            // Reached only when the call above did not throw. A space is refused because byte 32
            // is written as U+0120.
            ADD_FAILURE() << "no error for " << c.second;
        } catch (const std::out_of_range &err) {
            EXPECT_EQ(std::string(err.what()), "the byte alphabet has no character " + c.second);
        }
    }
    EXPECT_EQ(utf8_char_length(0x41), 1u);
    // A continuation byte counts as length 1, so a scan over malformed text still moves forward.
    EXPECT_EQ(utf8_char_length(0x80), 1u);
    EXPECT_EQ(utf8_char_length(0xC3), 2u);
    EXPECT_EQ(utf8_char_length(0xE2), 3u);
    EXPECT_EQ(utf8_char_length(0xF0), 4u);
}
