// Detection of the model-file kind from the magic and the first header words.
#include <gtest/gtest.h>

#include <cstdio>

#include "ggml_era_writer.h"
#include "gguf.h"
#include "service/format_detection.h"

namespace {

using fixtures::le_writer;

// Each test writes small model files to a temporary path, runs check_file_format on them and
// compares the kind it returns. The first test walks a table of magics and header words; the
// others cover files too short for a magic, GGUF metadata, and GGUF bytes that the reader rejects.
// Where one FileFormatExtraMeta object serves several cases, it keeps its contents between them,
// so the order of the cases is part of what is tested.
struct header_case {
    const char *what;
    uint32_t magic;
    // The list may end before the header does. The file then stops there, which is how the rows
    // for truncated headers are made.
    std::vector<uint32_t> words; // the words after the magic, from offset 4
    FileFormat expected;
};

// Offsets: 4 n_vocab/version, 8 n_ctx, 12 n_embd, 16 n_head, 20 n_layer, 24 n_rot|ftype,
// 28 ftype|par_res, 32 ftype.
std::vector<uint32_t> gptj(uint32_t f) { return {50400, 2048, 4096, 16, 28, 64, f}; }
// There is no n_rot word here, so f lands at offset 24, one word earlier than in gptj. The middle
// words are parameters because they can change the answer: 49152 followed by 4096, 2560, 32, 32 is
// expected to be NeoX, while 31 in the last place brings it back to GPT-2.
std::vector<uint32_t> gpt2(uint32_t w1, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t f) {
    return {w1, a, b, c, d, f};
}
// Puts p at offset 28 and f at offset 32. The first word, 50432, belongs to no other family in the
// table, so these two words decide: neox(1, 1001) and neox(0, 1001) differ only in the
// parallel-residual half of the answer.
std::vector<uint32_t> neox(uint32_t p, uint32_t f) { return {50432, 2048, 512, 8, 6, 16, p, f}; }

// Neighbouring rows pin the borders: 31998 and 33000 are still LLaMA while 31997 and 33001 fall
// through to NeoX, and ftype 9000 gives V3 where 9001 gives V2. Words that the file lacks are
// expected to count as zero, so the row truncated after par_res gets the same answer as neox(1,
// 0).
const header_case header_cases[] = {
    {"mpt 4096", fixtures::magic_ggml, {4096, 1, 2}, FF_MPT_V3},
    {"mpt 7168", fixtures::magic_ggml, {7168}, FF_MPT_V3},
    {"gptj f0", fixtures::magic_ggml, gptj(0), FF_GPTJ_V1_TRANSPOSED},
    {"gptj f1", fixtures::magic_ggml, gptj(1), FF_GPTJ_V1_TRANSPOSED},
    {"gptj f2", fixtures::magic_ggml, gptj(2), FF_GPTJ_V2},
    {"gptj f999", fixtures::magic_ggml, gptj(999), FF_GPTJ_V2},
    {"gptj f1001", fixtures::magic_ggml, gptj(1001), FF_GPTJ_V2_UNSHUFFLED},
    {"gptj f2002", fixtures::magic_ggml, gptj(2002), FF_GPTJ_V3},
    {"gptj all bits", fixtures::magic_ggml, gptj(0xFFFFFFFFu), FF_GPTJ_V3},
    {"gpt2 f0", fixtures::magic_ggml, gpt2(50257, 1024, 768, 12, 12, 0), FF_GPT2_V1},
    {"gpt2 f1", fixtures::magic_ggml, gpt2(50257, 1024, 768, 12, 12, 1), FF_GPT2_V1},
    {"gpt2 f2", fixtures::magic_ggml, gpt2(50257, 1024, 768, 12, 12, 2), FF_GPT2_V2},
    {"gpt2 f1000", fixtures::magic_ggml, gpt2(50257, 1024, 768, 12, 12, 1000), FF_GPT2_V2_UNSHUFFLED},
    {"gpt2 f2001", fixtures::magic_ggml, gpt2(50257, 1024, 768, 12, 12, 2001), FF_GPT2_V3},
    {"gpt2 49157", fixtures::magic_ggml, gpt2(49157, 1024, 768, 12, 12, 2), FF_GPT2_V2},
    {"neox 49152 special", fixtures::magic_ggml, gpt2(49152, 4096, 2560, 32, 32, 1), FF_NEOX_V3_PAR_RES},
    {"50257 with neox words", fixtures::magic_ggml, gpt2(50257, 4096, 2560, 32, 32, 1), FF_GPT2_V1},
    {"49152 other words", fixtures::magic_ggml, gpt2(49152, 4096, 2560, 32, 31, 2001), FF_GPT2_V3},
    {"llama 32000", fixtures::magic_ggml, {32000}, FF_LLAMA_GGML},
    {"llama 31998", fixtures::magic_ggml, {31998}, FF_LLAMA_GGML},
    {"llama 33000", fixtures::magic_ggml, {33000}, FF_LLAMA_GGML},
    {"31997 is neox", fixtures::magic_ggml, {31997, 0, 0, 0, 0, 0, 1, 2001}, FF_NEOX_V3_PAR_RES},
    {"33001 is neox", fixtures::magic_ggml, {33001, 0, 0, 0, 0, 0, 0, 2001}, FF_NEOX_V3_NO_PAR_RES},
    {"neox (1,2001)", fixtures::magic_ggml, neox(1, 2001), FF_NEOX_V3_PAR_RES},
    {"neox (0,2001)", fixtures::magic_ggml, neox(0, 2001), FF_NEOX_V3_NO_PAR_RES},
    {"neox (1,1001)", fixtures::magic_ggml, neox(1, 1001), FF_NEOX_V2_UNSHUFFLED_PAR_RES},
    {"neox (0,1001)", fixtures::magic_ggml, neox(0, 1001), FF_NEOX_V2_UNSHUFFLED_NO_PAR_RES},
    {"neox (0,1020)", fixtures::magic_ggml, neox(0, 1020), FF_NEOX_V2},
    {"neox (1,0)", fixtures::magic_ggml, neox(1, 0), FF_NEOX_V3_PAR_RES},
    {"neox (0,1)", fixtures::magic_ggml, neox(0, 1), FF_NEOX_V3_NO_PAR_RES},
    {"neox (1,2)", fixtures::magic_ggml, neox(1, 2), FF_NEOX_V2},
    {"neox (2,any)", fixtures::magic_ggml, neox(2, 2001), FF_NEOX_V2},
    {"neox (0,9001)", fixtures::magic_ggml, neox(0, 9001), FF_NEOX_V2},
    {"neox (0,9000)", fixtures::magic_ggml, neox(0, 9000), FF_NEOX_V3_NO_PAR_RES},
    {"neox (0,2019)", fixtures::magic_ggml, neox(0, 2019), FF_NEOX_V3_NO_PAR_RES},
    {"neox truncated after par_res", fixtures::magic_ggml, {50432, 2048, 512, 8, 6, 16, 1}, FF_NEOX_V3_PAR_RES},
    {"ggml magic alone", fixtures::magic_ggml, {}, FF_NEOX_V3_NO_PAR_RES},
    {"ggmf v1", fixtures::magic_ggmf, {1}, FF_LLAMA_GGMF},
    {"ggmf v100", fixtures::magic_ggmf, {100}, FF_RWKV_V2},
    {"ggmf v101", fixtures::magic_ggmf, {101}, FF_RWKV_V3},
    {"ggjt v1", fixtures::magic_ggjt, {1}, FF_LLAMA_GGJT_V1},
    {"ggjt v2", fixtures::magic_ggjt, {2}, FF_LLAMA_GGJT_V2},
    {"ggjt v3", fixtures::magic_ggjt, {3}, FF_LLAMA_GGJT_V3},
    {"ggjt v7", fixtures::magic_ggjt, {7}, FF_LLAMA_GGJT_V3},
    {"ggjt without version", fixtures::magic_ggjt, {}, FF_LLAMA_GGJT_V3},
    {"unknown magic", 0x12345678, {1, 2, 3}, FF_UNKNOWN},
};

TEST(FileFormat, HeaderWordsDecideTheKind) {
    // One path serves all rows, so a save has to replace the previous contents completely. Words
    // left over from a longer row would otherwise decide the answer for a shorter one.
    const std::string path = fixtures::temp_path("header.bin");
    for (const header_case &c : header_cases) {
        le_writer w;
        w.u32(c.magic).words(c.words);
        // A failed save ends the test, because the check would otherwise read the file of an
        // earlier row.
        ASSERT_TRUE(w.save(path));
        EXPECT_EQ(check_file_format(path, nullptr), c.expected) << c.what;
    }
    std::remove(path.c_str());
}

TEST(FileFormat, ShortEmptyAndMissingFilesAreUnknown) {
    const std::string path = fixtures::temp_path("short.bin");
    // All three sizes are below the four bytes of a magic, with 3 as the largest size that must
    // still be refused.
    for (size_t n : {0, 1, 3}) {
        ASSERT_TRUE(fixtures::write_file(path, std::vector<uint8_t>(n, 'g')));
        EXPECT_EQ(check_file_format(path, nullptr), FF_UNKNOWN) << n << " bytes";
    }
    std::remove(path.c_str());

    // The capture starts only here, so the exact comparison below sees the message for the missing
    // file and nothing the short files may have printed.
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_file_format("/nonexistent/dir/model.bin", nullptr), FF_UNKNOWN);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "check_file_format: failed to open '/nonexistent/dir/model.bin'\n");

    // A directory opens but reads nothing.
    EXPECT_EQ(check_file_format("/tmp", nullptr), FF_UNKNOWN);
}

// Writes a metadata-only GGUF file.
void write_gguf(const std::string &path, const char *arch, const char *ctx_key, uint32_t n_ctx) {
    // The helper has to return void, since ASSERT_TRUE leaves the function with a plain return.
    gguf_context *g = gguf_init_empty();
    // A null arch or ctx_key leaves the key out of the file altogether, which is a different case
    // from storing an empty value.
    if (arch) gguf_set_val_str(g, "general.architecture", arch);
    if (ctx_key) gguf_set_val_u32(g, ctx_key, n_ctx);
    ASSERT_TRUE(gguf_write_to_file(g, path.c_str(), false));
    gguf_free(g);
}

TEST(FileFormat, GgufArchitecturesAndMetadata) {
    const std::string path = fixtures::temp_path("meta.gguf");
    struct gguf_case {
        const char *arch;
        const char *ctx_key;
        uint32_t n_ctx;
        // An architecture that is not implemented still answers FF_GGUF_LLAMA, as the gpt2 row
        // shows; the printed error is what sets it apart.
        FileFormat expected;
        // The whole of stdout, compared exactly, so an empty string means that nothing may be
        // printed.
        const char *printed;
        int32_t meta_ctx;
    } cases[] = {
        {"llama", "llama.context_length", 4096, FF_GGUF_LLAMA, "", 4096},
        {"falcon", "falcon.context_length", 2048, FF_GGUF_FALCON, "\nDetected GGUF FALCON format.\n", 2048},
        {"gpt2", "gpt2.context_length", 1024, FF_GGUF_LLAMA, "\nERROR: Detected unimplemented GGUF Arch: gpt2\n", 1024},
        {"llama", "llama.context_length", 8192, FF_GGUF_LLAMA, "", 8192},
        // no context key: the default, not the previous file's 8192
        {"llama", nullptr, 0, FF_GGUF_LLAMA, "", default_n_ctx_train},
        {"llama", "llama.context_length", 512, FF_GGUF_LLAMA, "", 512},
        // no architecture: reported with an empty name, the context falls back as well
        {nullptr, nullptr, 0, FF_GGUF_LLAMA, "\nERROR: Detected unimplemented GGUF Arch: \n", default_n_ctx_train},
    };
    // Declared outside the loop so that each case starts with what the previous one stored. A
    // value that is not overwritten shows up as the wrong context length.
    FileFormatExtraMeta meta;
    // Starting from 0 makes sure that the 3 expected after the first case was stored by the call.
    meta.gguf_version = 0;
    for (const gguf_case &c : cases) {
        write_gguf(path, c.arch, c.ctx_key, c.n_ctx);
        testing::internal::CaptureStdout();
        EXPECT_EQ(check_file_format(path, &meta), c.expected) << (c.arch ? c.arch : "(none)");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(meta.n_ctx_train, c.meta_ctx) << (c.arch ? c.arch : "(none)");
        EXPECT_EQ(meta.gguf_version, 3);
    }
    // No meta pointer: nothing stored, nothing dereferenced.
    write_gguf(path, "falcon", "falcon.context_length", 77);
    // Captured only to keep the FALCON line out of the test's own output; the text is not compared
    // here.
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_file_format(path, nullptr), FF_GGUF_FALCON);
    testing::internal::GetCapturedStdout();
    std::remove(path.c_str());
}

TEST(FileFormat, GgufThatTheReaderRejectsIsLeftToTheLoader) {
    const std::string path = fixtures::temp_path("bad.gguf");
    FileFormatExtraMeta meta;
    // A marker value: after each rejected file it must still be there, which shows that a failed
    // read stores no context length, not even the default.
    meta.n_ctx_train = 1234;
    // The last entry carries version 3, the one the metadata test expects, so its rejection has to
    // come from the bytes after the version.
    const std::vector<std::vector<uint8_t>> bad = {
        {'G', 'G', 'U', 'F'},                                 // magic only
        {'G', 'G', 'U', 'F', 9, 0, 0, 0, 0, 0},               // unknown version, truncated
        {'G', 'G', 'U', 'F', 3, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto &bytes : bad) {
        ASSERT_TRUE(fixtures::write_file(path, bytes));
        // The reader's complaints are swallowed without a comparison, as their wording is not what
        // this test fixes.
        testing::internal::CaptureStderr();
        // The magic alone is enough for a GGUF answer, so the later load gets to report what is
        // wrong with the file.
        EXPECT_EQ(check_file_format(path, &meta), FF_GGUF_LLAMA);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(meta.n_ctx_train, 1234);
    }
    std::remove(path.c_str());
}

} // namespace
