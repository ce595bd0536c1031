/*
 * Checks the small helpers that model runners share: the choice of tensors to transpose by name,
 * text replacement, wide-string conversion, list printing, vocabulary parsing and graph
 * evaluation. The plain helpers are driven by tables of input and expected result, or by captured
 * output. The parser tests write their text to a temporary file, because the parser takes a path,
 * and remove it after each test. The graph test needs a backend that initialises, and is skipped
 * otherwise; it compares the computed tensors with simple loops over the same data.
 */
#include "support/runner_helpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "backend/ggml_bridge.h"

namespace {

// Both naming styles are covered. A layer counts only with its weight suffix: "c_attn/w" is
// transposed and "c_attn/b" is not. The name "fc_out" is refused even as a weight, while "fc_in"
// is accepted.
TEST(ShouldTransposeLayer, Names) {
    const struct {
        const char *name;
        bool expected;
    } cases[] = {
        {"transformer.h.0.attn.q_proj.weight", true},
        {"transformer.h.3.mlp.fc_in.weight", true},
        {"transformer.h.3.attn.out_proj.weight", true},
        {"transformer.h.1.attn.k_proj.weight", true},
        {"transformer.h.1.attn.v_proj.weight", true},
        {"model/h0/attn/c_attn/w", true},
        {"model/h11/attn/c_proj/w", true},
        {"model/h2/mlp/c_fc/w", true},
        {"model/h2/mlp/c_proj/w", true},
        {"transformer.h.3.mlp.fc_out.weight", false},
        {"transformer.h.3.mlp.fc_in.bias", false},
        {"transformer.h.0.attn.q_proj.bias", false},
        {"model/h0/attn/c_attn/b", false},
        {"model/h2/mlp/c_proj/b", false},
        {"model/wte", false},
        {"", false},
    };
    for (const auto &c : cases) EXPECT_EQ(should_transpose_layer(c.name), c.expected) << c.name;
}

// The scan goes on behind the inserted text and does not look at it again. "aaaa" with "aa" to "a"
// becomes "aa" and not "a", and "x" to "xx" ends instead of growing forever. An empty search text
// leaves the string as it was.
TEST(Utreplace, Cases) {
    const struct {
        std::string text, from, to, expected;
    } cases[] = {
        {"a\nb\n\n", "\n", "\\n", "a\\nb\\n\\n"},
        {"aaaa", "aa", "a", "aa"},
        {"abc", "", "x", "abc"},
        {"abc", "b", "", "ac"},
        {"xax", "x", "xx", "xxaxx"},
        {"", "a", "b", ""},
        {"\\u0120word", "\\u0120", " ", " word"},
    };
    for (const auto &c : cases) {
        std::string text = c.text;
        utreplace(text, c.from, c.to);
        EXPECT_EQ(text, c.expected) << c.text << " / " << c.from;
    }
}

TEST(WideConversion, RoundTripAndInvalidInput) {
    const std::string utf8 = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    const std::wstring wide = convert_to_wstring(utf8);
    // The last character is expected as a single wide unit, which requires a wchar_t of 32 bits,
    // as on Linux.
    EXPECT_EQ(wide, (std::wstring{L'a', wchar_t(0xE9), wchar_t(0x20AC), wchar_t(0x1F600)}));
    EXPECT_EQ(convert_to_utf8(wide), utf8);
    // The byte 0xff cannot occur in UTF-8, and 0xc3 needs a continuation byte where "(" stands. In
    // the other direction 0x110000 is one past the last Unicode code point.
    EXPECT_THROW(convert_to_wstring("\xff"), std::range_error);
    EXPECT_THROW(convert_to_wstring("a\xc3(b"), std::range_error);
    EXPECT_THROW(convert_to_utf8(std::wstring{wchar_t(0x110000)}), std::range_error);
}

TEST(PrintHelpers, Output) {
    std::vector<std::string> words{"a", "bc", ""};
    std::vector<int32_t> ids{1, -2, 3};
    std::vector<int32_t> no_ids;
    std::vector<float> floats;
    // Thirty values go in, but the float printer is expected to stop after 21 of them, at index
    // 20. The values end in .5, so they print exactly.
    for (int i = 0; i < 30; ++i) floats.push_back(i + 0.5f);
    std::vector<float> no_floats;

    testing::internal::CaptureStdout();
    print_vec(words);
    print_tok_vec(ids);
    print_tok_vec(no_ids);
    print_tok_vec(no_floats);
    const std::string out = testing::internal::GetCapturedStdout();
    // The empty third word still gets its separator, which leaves the comma before the bracket.
    // Empty vectors print as a bare pair of brackets.
    EXPECT_EQ(out, "[a,bc,]\n[1,-2,3]\n[]\n[]\n");

    testing::internal::CaptureStdout();
    print_tok_vec(floats);
    const std::string line = testing::internal::GetCapturedStdout();
    EXPECT_EQ(line, "[0.5,1.5,2.5,3.5,4.5,5.5,6.5,7.5,8.5,9.5,10.5,11.5,12.5,13.5,14.5,15.5,16.5,17.5,18.5,19.5,20.5]\n");
}

class JsonParse : public testing::Test {
protected:
    // The process id keeps test processes that run at the same time from overwriting each other's
    // file.
    std::string path_ = testing::TempDir() + "qmre_json_parse_" + std::to_string(getpid()) + ".json";
    void TearDown() override { std::remove(path_.c_str()); }
    std::map<std::string, int32_t> parse(const std::string &content) {
        // The stream is a temporary, destroyed at the end of this statement. That flushes and
        // closes the file before json_parse opens it.
        std::ofstream(path_, std::ios::binary) << content;
        return json_parse(path_);
    }
};

TEST_F(JsonParse, Vocabulary) {
    const auto m = parse("{\"hello\": 1, \"\\u0120world\": 2,\"a\\u010ab\":3, \"q\\\"t\" : -4, \"word\": \"text\", "
                         "\"big\": 99999999999, \"lead\": 7x, \"empty\":}");
    const std::map<std::string, int32_t> expected = {
        {"hello", 1}, {" world", 2}, {"a\nb", 3}, {"q\"t", -4}, {"word", 0}, {"big", 0}, {"lead", 7}, {"empty", 0},
    };
    EXPECT_EQ(m, expected);
}

TEST_F(JsonParse, NotAnObjectOrMalformed) {
    EXPECT_TRUE(parse("").empty());
    EXPECT_TRUE(parse("[\"a\": 1]").empty());
    // The opening brace must be the very first byte, so even a leading space gives an empty map. A
    // key that never closes is dropped, but a finished key stays with 0 or the number read so far,
    // even without the closing brace.
    EXPECT_TRUE(parse(" {\"a\": 1}").empty());
    EXPECT_TRUE(parse("{\"unterminated").empty());
    EXPECT_TRUE(parse("{\"a\\").empty());
    EXPECT_EQ(parse("{\"a\": \"open"), (std::map<std::string, int32_t>{{"a", 0}}));
    EXPECT_EQ(parse("{\"a\""), (std::map<std::string, int32_t>{{"a", 0}}));
    EXPECT_EQ(parse("{\"a\": 5"), (std::map<std::string, int32_t>{{"a", 5}}));
}

TEST_F(JsonParse, MissingFileGivesEmptyMapAndMessage) {
    const std::string missing = testing::TempDir() + "qmre_no_such_file.json";
    testing::internal::CaptureStderr();
    const auto m = json_parse(missing);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(err, "Failed to open " + missing + "\n");
}

class GraphComputeHelper : public testing::Test {
protected:
    void SetUp() override {
        // A skip here leaves out the test body, but TearDown still runs with ctx_ null; hence its
        // check.
        if (!qmre::ggml_bridge::init()) GTEST_SKIP() << "no CPU backend";
        // The last field is false, so tensor data is allocated inside the 16 MiB pool and fill can
        // write it before any graph exists.
        ggml_init_params params = {16 * 1024 * 1024, nullptr, false};
        ctx_ = ggml_init(params);
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override {
        if (ctx_) ggml_free(ctx_);
    }
    static void fill(ggml_tensor *t, float scale) {
        float *d = static_cast<float *>(t->data);
        // The values repeat every 11 elements. With scales 0.25 and -0.5 they are multiples of 1/4
        // and 1/2, so the products are multiples of 1/8 and their small sums fit a float without
        // rounding. The order in which threads or vector lanes add them cannot change the result.
        for (int64_t i = 0; i < ggml_nelements(t); ++i) d[i] = scale * float((i * 7) % 11) - 3.0f;
    }
    ggml_context *ctx_ = nullptr;
};

TEST_F(GraphComputeHelper, AddAndMatMulMatchNaive) {
    // A row length of 37 is not a multiple of common vector widths, so the product also has to
    // handle leftover elements.
    const int k = 37, m = 5, n = 3;
    ggml_tensor *a = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, k, m); // m rows of k
    ggml_tensor *b = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, k, n); // n rows of k
    fill(a, 0.25f);
    fill(b, -0.5f);
    ggml_tensor *sum = ggml_add(ctx_, a, a);
    ggml_tensor *prod = ggml_mul_mat(ctx_, a, b); // m x n: prod[j][i] = dot(a row i, b row j)
    ggml_cgraph *gf = ggml_new_graph(ctx_);
    // Neither result depends on the other, so both must be added to the graph to be computed.
    ggml_build_forward_expand(gf, sum);
    ggml_build_forward_expand(gf, prod);

    for (int threads : {1, 4}) {
        // The same graph is evaluated again with four threads. Without this overwrite the second
        // pass could succeed on the product left by the first.
        std::fill_n(static_cast<float *>(prod->data), m * n, -1000.0f);
        qmre_graph_compute_helper(gf, threads);
        const float *pa = static_cast<const float *>(a->data);
        const float *pb = static_cast<const float *>(b->data);
        const float *ps = static_cast<const float *>(sum->data);
        const float *pp = static_cast<const float *>(prod->data);
        for (int i = 0; i < k * m; ++i) ASSERT_FLOAT_EQ(ps[i], 2 * pa[i]);
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < m; ++i) {
                double ref = 0;
                for (int x = 0; x < k; ++x) ref += double(pa[i * k + x]) * pb[j * k + x];
                EXPECT_FLOAT_EQ(pp[j * m + i], (float)ref) << "threads " << threads; // equal terms: exact
            }
        }
    }
    // The backend keeps its own work buffer.
    EXPECT_TRUE(compute_work_buffer->empty());
}

} // namespace
