// File access and the runtime's small text helpers.
#include <cstdio>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "gguf_test_support.h"
#include "runtime/model/llama_file.h"
#include "runtime/model/llama_model.h"

using namespace rt_test;

// Writes small temporary files with llama_file, reads and maps them back, and pins the exact error
// texts a user would see. The later tests check page locking, string formatting and replacement,
// the names given to enum values, and the default model parameters. In the file tests the writer
// sits in its own scope, so it is destroyed before a reader opens the same path.
TEST(LlamaFile, ReadsWritesAndReportsErrors) {
    temp_file f("file");
    {
        llama_file w(f.path.c_str(), "wb");
        w.write_u32(0x01020304);
        w.write_raw("abc", 3);
        // A null pointer is accepted with a length of zero and adds nothing: 4 + 3 + 0 gives the 7
        // bytes expected below.
        w.write_raw(nullptr, 0);
    }
    llama_file r(f.path.c_str(), "rb");
    EXPECT_EQ(r.size, 7u);
    EXPECT_EQ(r.read_u32(), 0x01020304u);
    EXPECT_EQ(r.tell(), 4u);
    // The zeroed tail ends the string after the three bytes read, which EXPECT_STREQ needs.
    char buf[8] = {};
    r.read_raw(buf, 3);
    EXPECT_STREQ(buf, "abc");
    try {
        r.read_raw(buf, 1);
        FAIL() << "read past the end";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "unexpectedly reached end of file (at offset 7 of a 7-byte file, 1 more wanted)");
    }
    try {
        llama_file missing("/nonexistent/qmre/x", "rb");
        FAIL() << "opened a missing file";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "failed to open /nonexistent/qmre/x: No such file or directory");
    }
}

TEST(LlamaFile, MappingCoversTheWholeFile) {
    temp_file f("mmap");
    {
        llama_file w(f.path.c_str(), "wb");
        w.write_raw("0123456789", 10);
    }
    llama_file r(f.path.c_str(), "rb");
    // The 4 passed here does not limit the mapping, whose size is still all 10 bytes.
    llama_mmap m(&r, 4, false);
    ASSERT_NE(m.addr, nullptr);
    EXPECT_EQ(m.size, 10u);
    EXPECT_EQ(std::string((const char *)m.addr, 10), "0123456789");
}

TEST(LlamaFile, LockGrowsInWholePages) {
    // Three pages leave room for rounding, as the vector's start need not lie on a page boundary.
    std::vector<char> mem(3 * llama_mlock::page_size());
    llama_mlock lock;
    lock.attach(mem.data());
    testing::internal::CaptureStderr();
    lock.extend_to(1);
    const std::string err = testing::internal::GetCapturedStderr();
    // The system may refuse to lock memory, for example under a low process limit, so both
    // outcomes pass; after a refusal the size must stay 0.
    if (lock.failed) {
        EXPECT_NE(err.find("warning: failed to mlock "), std::string::npos);
        EXPECT_EQ(lock.size, 0u);
    } else {
        EXPECT_EQ(lock.size, llama_mlock::page_size());
    }
}

TEST(TextHelpers, FormatReplaceAndValueTexts) {
    EXPECT_EQ(llama_format_string("%s-%d", "blk", 3), "blk-3");
    EXPECT_EQ(llama_format_string("%s", std::string(300, 'x').c_str()).size(), 300u);
    std::string t = "a b c";
    llama_replace_all(t, " ", "\xe2\x96\x81");
    // The literals are split because a hex escape takes in every hex digit that follows, and b and
    // c are hex digits.
    EXPECT_EQ(t, "a\xe2\x96\x81" "b\xe2\x96\x81" "c");
    std::string u = "abc";
    llama_replace_all(u, " ", "_");
    EXPECT_EQ(u, "abc");

    const int8_t i8 = -5;
    const float f = 0.5f;
    const bool yes = true;
    const uint64_t big = 18446744073709551615ull;
    EXPECT_EQ(gguf_value_to_text(GGUF_TYPE_INT8, &i8, 0), "-5");
    EXPECT_EQ(gguf_value_to_text(GGUF_TYPE_FLOAT32, &f, 0), "0.500000");
    EXPECT_EQ(gguf_value_to_text(GGUF_TYPE_BOOL, &yes, 0), "true");
    // The largest 64-bit value would come out as -1 if it were formatted as signed.
    EXPECT_EQ(gguf_value_to_text(GGUF_TYPE_UINT64, &big, 0), "18446744073709551615");
    EXPECT_EQ(gguf_value_to_text(GGUF_TYPE_STRING, nullptr, 0), "unknown type 8");
}

TEST(TextHelpers, NamesOfVersionsFileTypesAndSizeClasses) {
    EXPECT_STREQ(llama_file_version_name(1), "GGUF V1 (support until nov 2023)");
    EXPECT_STREQ(llama_file_version_name(2), "GGUF V2");
    EXPECT_STREQ(llama_file_version_name(3), "GGUF V3 (latest)");
    EXPECT_STREQ(llama_file_version_name(4), "unknown");
    EXPECT_EQ(llama_ftype_name(LLAMA_FTYPE_MOSTLY_Q4_1_SOME_F16), "mostly Q4_1, some F16");
    EXPECT_EQ(llama_ftype_name((llama_ftype)5), "unknown, may not work");
    // The guessed flag is combined with the type by OR, so it must be taken off before the name is
    // looked up.
    EXPECT_EQ(llama_ftype_name((llama_ftype)(LLAMA_FTYPE_MOSTLY_Q6_K | LLAMA_FTYPE_GUESSED)), "mostly Q6_K (guessed)");
    EXPECT_STREQ(llama_model_type_name(MODEL_70B), "70B");
    EXPECT_STREQ(llama_model_type_name((e_model)42), "?B");
}

TEST(ModelParams, Defaults) {
    const llama_model_params p = llama_model_default_params();
    EXPECT_EQ(p.n_gpu_layers, 0);
    EXPECT_EQ(p.main_gpu, 0);
    EXPECT_EQ(p.tensor_split, nullptr);
    EXPECT_EQ(p.progress_callback, nullptr);
    EXPECT_FALSE(p.vocab_only);
    EXPECT_TRUE(p.use_mmap);
    EXPECT_FALSE(p.use_mlock);
    EXPECT_EQ(llama_max_devices(), 16);
    llama_free_model(nullptr);
}
