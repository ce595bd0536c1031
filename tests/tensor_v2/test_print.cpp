// Graph printing and the dot export of tensor library v2, against golden output with addresses masked.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <algorithm>
#include <regex>
#include <unistd.h>
#include <vector>
#include <sstream>
#include <string>

#include "ggml_v2.h"

#ifndef TENSOR_V2_GOLDEN_DIR
#error "TENSOR_V2_GOLDEN_DIR must name the golden folder"
#endif

namespace {

// Owns a library context of 1 MiB for one test and frees it on scope exit, so tensors made in it
// must not be used afterwards. The conversion operator lets it be passed straight to the library
// calls.
struct Ctx {
    ggml_v2_context* ctx;
    Ctx() {
        ggml_v2_init_params p = {1 << 20, nullptr, false};
        ctx = ggml_v2_init(p);
    }
    ~Ctx() { ggml_v2_free(ctx); }
    operator ggml_v2_context*() const { return ctx; }
};

// A file that cannot be opened yields an empty string, so a missing golden file appears as a
// failed comparison. Binary mode keeps line endings as stored.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Addresses become stable names in the order they first appear.
std::string name_addresses(const std::string& s) {
    std::regex re("0x[0-9a-f]+");
    std::string out;
    std::vector<std::string> seen;
    auto begin = std::sregex_iterator(s.begin(), s.end(), re);
    size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        const std::string a = it->str();
        // For an address not seen before, find returns end and id equals the current size, which
        // is the index push_back then gives it. The addresses 0xa, 0xb, 0xa become T0, T1, T0, so
        // repeated references to one node stay visible.
        size_t id = std::find(seen.begin(), seen.end(), a) - seen.begin();
        if (id == seen.size()) seen.push_back(a);
        out += s.substr(last, (size_t)it->position() - last) + "T" + std::to_string(id);
        last = (size_t)(it->position() + it->length());
    }
    // Appends the text after the last match; with no match last is still 0 and the input comes
    // back whole.
    return out + s.substr(last);
}

std::string golden(const char* name) {
    const std::string path = std::string(TENSOR_V2_GOLDEN_DIR) + "/" + name;
    return read_file(path);
}

// TENSOR_V2_WRITE_GOLDEN=1 rewrites a golden file from the current output (for review before use).
void maybe_write(const char* name, const std::string& content) {
    const char* w = getenv("TENSOR_V2_WRITE_GOLDEN");
    if (!w || std::string(w) != "1") return;
    // The temporary stream closes at the end of this statement, so the file is complete when the
    // caller reads it back through golden(). In write mode the comparison therefore runs against
    // the text just written.
    std::ofstream(std::string(TENSOR_V2_GOLDEN_DIR) + "/" + name, std::ios::binary) << content;
}

std::string temp_path(const char* name) {
    const char* dir = getenv("TMPDIR");
    std::string base = dir && *dir ? dir : "/tmp";
    // The process id keeps test processes that run at the same time from overwriting each other's
    // files.
    return base + "/tensor_v2_" + std::to_string(getpid()) + "_" + name;
}

// x (parameter) * y + y, a scaled copy, and a row lookup with a one-element I32 index.
struct SmallGraph {
    ggml_v2_cgraph g{};
    ggml_v2_tensor *x, *y, *m, *c;
    explicit SmallGraph(ggml_v2_context* ctx) {
        x = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4);
        y = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4);
        ggml_v2_set_f32(x, 1.5f);
        ggml_v2_set_f32(y, 2.0f);
        // Marking x as a parameter has to come before the operations: an operation gives its
        // result a gradient tensor when an operand already has one.
        ggml_v2_set_param(ctx, x);
        ggml_v2_set_name(y, "y");
        m = ggml_v2_mul(ctx, x, y);
        c = ggml_v2_add(ctx, m, y);
        ggml_v2_set_name(c, "out");
        g.n_threads = 2;
        ggml_v2_build_forward_expand(&g, c);
    }
};

}  // namespace

TEST(GraphPrint, EmptyGraph) {
    ggml_v2_cgraph g{};
    testing::internal::CaptureStdout();
    ggml_v2_graph_print(&g);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "=== GRAPH ===\nn_nodes = 0\nn_leafs = 0\n========================================\n");
    const std::string path = temp_path("empty.dot");
    testing::internal::CaptureStdout();
    ggml_v2_graph_dump_dot(&g, nullptr, path.c_str());
    // The hint on stdout contains the path itself, so the expectation is built from the same
    // temporary name.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ggml_v2_graph_dump_dot: dot -Tpng " + path + " -o " + path +
                                                         ".png && open " + path + ".png\n");
    EXPECT_EQ(read_file(path), "digraph G {\n  newrank = true;\n  rankdir = LR;\n}\n");
    std::remove(path.c_str());
}

TEST(GraphPrint, GoldenTableAfterACompute) {
    Ctx ctx;
    SmallGraph s(ctx);
    testing::internal::CaptureStdout();
    ggml_v2_graph_print(&s.g);  // never computed: per-run figures show 0
    const std::string before = testing::internal::GetCapturedStdout();
    ggml_v2_graph_compute(ctx, &s.g);
    // 1.5 * 2 + 2 = 5 confirms that the graph really ran between the two printouts.
    EXPECT_EQ(ggml_v2_get_f32_1d(s.c, 0), 5.0f);
    testing::internal::CaptureStdout();
    ggml_v2_graph_print(&s.g);
    const std::string after = testing::internal::GetCapturedStdout();
    maybe_write("print_before.txt", before);
    maybe_write("print_after.txt", after);
    EXPECT_EQ(before, golden("print_before.txt"));
    EXPECT_EQ(after, golden("print_after.txt"));
}

TEST(GraphPrint, GoldenDotWithGradientRecordsAndLeafLabels) {
    Ctx ctx;
    SmallGraph s(ctx);
    // a gradient node inside the graph: drawn in the record of its owner, edges at its "g" port
    ggml_v2_tensor* gm = ggml_v2_mul(ctx, s.y, s.y);
    s.m->grad = gm;
    ggml_v2_build_forward_expand(&s.g, gm);
    // leafs of one element (F32 and I32) and a 4 x 3 constant
    ggml_v2_tensor* half = ggml_v2_new_f32(ctx, 0.5f);
    ggml_v2_tensor* table = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 3);
    // This graph is dumped and not computed, so the 7 serves as the label of a one-element I32
    // leaf and not as a row to fetch.
    ggml_v2_tensor* idx = ggml_v2_new_i32(ctx, 7);
    ggml_v2_build_forward_expand(&s.g, ggml_v2_scale(ctx, s.c, half));
    ggml_v2_build_forward_expand(&s.g, ggml_v2_get_rows(ctx, table, idx));

    // Expanding from m alone collects m and what it depends on. Because c lies outside, the dump
    // has nodes of both kinds to colour.
    ggml_v2_cgraph forward{};
    ggml_v2_build_forward_expand(&forward, s.m);  // m is green (in gf), c light blue

    const std::string path = temp_path("graph.dot");
    testing::internal::CaptureStdout();
    ggml_v2_graph_dump_dot(&s.g, &forward, path.c_str());
    // The captured hint is dropped because it names a path with the process id; its text is
    // checked in the EmptyGraph test.
    testing::internal::GetCapturedStdout();
    maybe_write("graph.dot", name_addresses(read_file(path)));
    EXPECT_EQ(name_addresses(read_file(path)), golden("graph.dot"));
    std::remove(path.c_str());
}

TEST(GraphPrint, UnwritableDotFileIsReportedNotFatal) {
    Ctx ctx;
    SmallGraph s(ctx);
    testing::internal::CaptureStderr();
    ggml_v2_graph_dump_dot(&s.g, nullptr, "/nonexistent-dir/for/sure/graph.dot");
    const std::string err = testing::internal::GetCapturedStderr();
    // Searching for the start of the message leaves whatever follows the file name unchecked.
    // Reaching this line also shows that the call returned.
    EXPECT_NE(err.find("ggml_v2_graph_dump_dot: cannot open '/nonexistent-dir/for/sure/graph.dot'"), std::string::npos);
}
