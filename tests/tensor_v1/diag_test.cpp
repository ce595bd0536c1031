// Graph print and dot export against golden files (addresses masked), and
// the CPU feature answers.
#include "v1_test_util.h"

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

using namespace v1test;

namespace {

std::string read_file(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces every address by P<n>, numbered in order of first appearance, so
// that the structure (which edge meets which box) is still compared.
std::string mask_addresses(const std::string & text) {
    static const std::regex addr("0x[0-9a-f]+");
    std::map<std::string, int> ids;
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), addr);
    size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        out += text.substr(last, it->position() - last);
        auto found = ids.emplace(it->str(), (int) ids.size()).first;
        out += "P" + std::to_string(found->second);
        last = it->position() + it->length();
    }
    return out + text.substr(last);
}

void expect_golden(const std::string & actual, const std::string & name) {
    const std::string path = std::string(QMRE_V1_GOLDEN_DIR) + "/" + name;
    if (getenv("QMRE_V1_UPDATE_GOLDEN")) {
        std::ofstream(path, std::ios::binary) << actual;
    }
    EXPECT_EQ(actual, read_file(path)) << "golden file " << path;
}

// A small forward graph and a hand-made "backward" graph around it: a
// parameter, gradient-carrying nodes, a node whose gradient is itself a
// node, a node outside the forward graph, a one-element leaf and a copy.
struct Graphs {
    Ctx ctx{ 1u << 20 };
    Graph gf, gb;
    Graphs() {
        ggml_v1_tensor * x = f32_tensor(ctx, { 4, 3 }, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 });
        ggml_v1_set_param(ctx, x);
        ggml_v1_tensor * w = f32_tensor(ctx, { 4, 2 }, { 1, 0, 0, 1, 0.5f, 0.5f, 0.5f, 0.5f });
        ggml_v1_tensor * y = ggml_v1_mul_mat(ctx, w, x);   // [2, 3], with gradient
        ggml_v1_tensor * u = ggml_v1_sqr(ctx, y);
        ggml_v1_tensor * out = ggml_v1_sum(ctx, u);
        ggml_v1_tensor * k = ggml_v1_scale_inplace(ctx, ggml_v1_cpy(ctx, w, ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 4, 2)),
                ggml_v1_new_f32(ctx, 0.5f));
        ggml_v1_build_forward_expand(gf.get(), out);
        ggml_v1_build_forward_expand(gf.get(), k);
        ggml_v1_graph_compute(ctx, gf.get());

        // the backward side: y's gradient is computed by a node of its own
        y->grad = ggml_v1_neg(ctx, u);
        ggml_v1_tensor * extra = ggml_v1_sqr(ctx, x); // has a gradient, not in gf
        ggml_v1_build_forward_expand(gb.get(), out);
        ggml_v1_build_forward_expand(gb.get(), k);
        ggml_v1_build_forward_expand(gb.get(), y->grad);
        ggml_v1_build_forward_expand(gb.get(), extra);
        ggml_v1_build_forward_expand(gb.get(), ggml_v1_sqr(ctx, y->grad)); // an edge out of a gradient
    }
};

TEST(Diag, GraphPrintMatchesGolden) {
    Graphs g;
    testing::internal::CaptureStdout();
    ggml_v1_graph_print(g.gf.get());
    expect_golden(testing::internal::GetCapturedStdout(), "graph_print.txt");
}

TEST(Diag, DotExportMatchesGolden) {
    Graphs g;
    const std::string path = testing::TempDir() + "qmre_v1_graph.dot";
    for (bool with_forward : { true, false }) {
        testing::internal::CaptureStdout();
        ggml_v1_graph_dump_dot(g.gb.get(), with_forward ? g.gf.get() : nullptr, path.c_str());
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(said, "ggml_v1_graph_dump_dot: dot -Tpng " + path + " -o " + path + ".png && open " + path + ".png\n");
        expect_golden(mask_addresses(read_file(path)), with_forward ? "graph_backward.dot" : "graph_backward_nogf.dot");
    }
    std::remove(path.c_str());
}

TEST(Diag, DotExportToAnUnwritablePathReportsAndReturns) {
    Graphs g;
    testing::internal::CaptureStderr();
    ggml_v1_graph_dump_dot(g.gf.get(), nullptr, "/nonexistent-dir/graph.dot");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot open '/nonexistent-dir/graph.dot'"), std::string::npos);
}

TEST(Diag, CpuFeatureAnswersAreFixed) {
    EXPECT_EQ(ggml_v1_cpu_has_avx(), 1);
    EXPECT_EQ(ggml_v1_cpu_has_avx2(), 1);
    EXPECT_EQ(ggml_v1_cpu_has_avx512(), 0);
    EXPECT_EQ(ggml_v1_cpu_has_fma(), 1);
    EXPECT_EQ(ggml_v1_cpu_has_neon(), 0);
    EXPECT_EQ(ggml_v1_cpu_has_arm_fma(), 0);
    EXPECT_EQ(ggml_v1_cpu_has_f16c(), 1);
    EXPECT_EQ(ggml_v1_cpu_has_fp16_va(), 0);
    EXPECT_EQ(ggml_v1_cpu_has_wasm_simd(), 0);
    EXPECT_EQ(ggml_v1_cpu_has_blas(), 0);
    EXPECT_EQ(ggml_v1_cpu_has_sse3(), 1);
    EXPECT_EQ(ggml_v1_cpu_has_vsx(), 0);
}

} // namespace
