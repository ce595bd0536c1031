// Graph execution: thread counts, the task plan and work buffer, reruns,
// refusals, and thread start failures.
#include "v1_test_util.h"

#include <sys/resource.h>

#include <fstream>
#include <thread>

using namespace v1test;

namespace {

// The threadsafe style starts the test binary afresh for the statement that should die, instead of
// going on in a forked copy of a process whose other tests start threads. gtest restores its flags
// after each test, so the style has to be set in SetUp.
class ExecutorDeath : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A graph that touches every multi-task element-wise kernel and a product.
struct MixedGraph {
    Ctx ctx{ 8u << 20 };
    ggml_v1_tensor * out = nullptr;
    ggml_v1_tensor * add = nullptr;
    explicit MixedGraph(unsigned seed) {
        // The seed fixes all three operands, so two graphs built from the same seed hold equal
        // inputs in separate contexts and their outputs can be compared byte for byte.
        std::mt19937 rng(seed);
        std::vector<float> a(48*37), b(48*37), w(48*29);
        fill_uniform(a, rng); fill_uniform(b, rng); fill_uniform(w, rng);
        ggml_v1_tensor * ta = f32_tensor(ctx, { 48, 37 }, a);
        ggml_v1_tensor * tb = f32_tensor(ctx, { 48, 37 }, b);
        ggml_v1_tensor * tw = f32_tensor(ctx, { 48, 29 }, w);
        add = ggml_v1_add(ctx, ta, tb);
        ggml_v1_tensor * n = ggml_v1_norm(ctx, add);
        ggml_v1_tensor * g = ggml_v1_gelu(ctx, n);
        ggml_v1_tensor * p = ggml_v1_mul_mat(ctx, tw, g);                // [29, 37]
        // Scale and soft_max return views of their operand, so s and out both write over p's
        // memory. A rerun still starts from good values because the product fills p again before
        // they run.
        ggml_v1_tensor * s = ggml_v1_scale(ctx, p, ggml_v1_new_f32(ctx, 0.25f));
        out = ggml_v1_soft_max(ctx, s);
    }
};

// The single-thread pass comes first and sets ref; the passes with 2, 3 and 8 threads must then
// equal it exactly, with no tolerance. The graph and its context are built anew for each count, so
// no result carries over.
TEST(Executor, ResultsDoNotDependOnTheThreadCount) {
    std::vector<float> ref;
    for (int n : { 1, 2, 3, 8 }) {
        SCOPED_TRACE(n);
        MixedGraph m(7);
        Graph g(n);
        ggml_v1_build_forward_expand(g.get(), m.out);
        ggml_v1_graph_compute(m.ctx, g.get());
        EXPECT_EQ(m.add->n_tasks, n);
        std::vector<float> got(f32(m.out), f32(m.out) + 29*37);
        if (ref.empty()) ref = got; else EXPECT_EQ(got, ref);
    }
}

// Two threads compute at once, each with its own context and four-thread graph. They share just
// the reference output, which is finished before they start and is only read afterwards, so
// executor state leaking between the two would show as a mismatch.
TEST(Executor, GraphsComputedOnSeparateThreadsAtOnce) {
    MixedGraph ref(9);
    {
        Graph g(1);
        ggml_v1_build_forward_expand(g.get(), ref.out);
        ggml_v1_graph_compute(ref.ctx, g.get());
    }
    auto body = [&](bool * ok) {
        MixedGraph m(9);
        Graph g(4);
        ggml_v1_build_forward_expand(g.get(), m.out);
        *ok = true;
        for (int r = 0; r < 200 && *ok; ++r) {
            // Repeating the run gives the two computations many chances to overlap. The loop stops
            // at the first failed or differing run and leaves ok false.
            ggml_v1_graph_compute(m.ctx, g.get());
            *ok = !g->failed && memcmp(f32(m.out), f32(ref.out), 29*37*sizeof(float)) == 0;
        }
    };
    bool ok_a = false, ok_b = false;
    std::thread a(body, &ok_a), b(body, &ok_b);
    // The flags are plain bools, so they may be read only after both joins.
    a.join();
    b.join();
    EXPECT_TRUE(ok_a);
    EXPECT_TRUE(ok_b);
}

TEST(Executor, ThreadCountBelowOneMeansEight) {
    for (int n : { 0, -3 }) {
        MixedGraph m(3);
        Graph g(n);
        ggml_v1_build_forward_expand(g.get(), m.out);
        ggml_v1_graph_compute(m.ctx, g.get());
        // Compute stores the replacement count in the graph itself, so the caller sees 8
        // afterwards instead of the 0 or -3 it passed.
        EXPECT_EQ(g->n_threads, 8);
        EXPECT_EQ(m.add->n_tasks, 8);
        EXPECT_FALSE(g->failed);
    }
}

TEST(Executor, CountersAndNoWorkBuffer) {
    Ctx ctx;
    ggml_v1_tensor * a = f32_tensor(ctx, { 4, 3 }, std::vector<float>(12, 1.0f));
    ggml_v1_tensor * b = f32_tensor(ctx, { 4, 3 }, std::vector<float>(12, 2.0f));
    ggml_v1_tensor * c = ggml_v1_mul(ctx, ggml_v1_add(ctx, a, b), b);
    Graph g(1);
    ggml_v1_build_forward_expand(g.get(), c);
    // Taken after the graph is built, so a later difference could come only from the computation
    // allocating in the context. Element-wise nodes on one thread need no work buffer, hence none
    // is expected.
    const size_t used = ggml_v1_used_mem(ctx);
    ggml_v1_graph_compute(ctx, g.get());
    EXPECT_EQ(g->work, nullptr);
    EXPECT_EQ(g->work_size, 0u);
    EXPECT_EQ(ggml_v1_used_mem(ctx), used);
    EXPECT_EQ(g->perf_runs, 1);
    for (int i = 0; i < g->n_nodes; ++i) {
        EXPECT_EQ(g->nodes[i]->perf_runs, 1);
        EXPECT_EQ(g->nodes[i]->n_tasks, 1);
        // The run counters advance while the timing fields stay at zero, even after a completed
        // run.
        EXPECT_EQ(g->nodes[i]->perf_cycles, 0);
        EXPECT_EQ(g->nodes[i]->perf_time_us, 0);
    }
    // Each element is (1 + 2) * 2 = 6.
    EXPECT_EQ(f32(c)[5], 6.0f);
    ggml_v1_graph_compute(ctx, g.get());
    EXPECT_EQ(g->perf_runs, 2);
    EXPECT_EQ(c->perf_runs, 2);
}

// One product to plan: the type of the weight, whether it is passed transposed, and the exact
// number of work bytes expected with four threads. The name becomes the suffix of the test's name.
struct WorkCase {
    const char * name;
    ggml_v1_type type;
    bool transposed;
    size_t work_size;
};

class ExecutorWork : public ::testing::TestWithParam<WorkCase> {};

TEST_P(ExecutorWork, PlannedWorkSizeOfALargeProduct) {
    const WorkCase & c = GetParam();
    // The largest weight, 4096 * 4096 floats, takes 64 MiB; the rest leaves room for x, the result
    // and the work buffer, which is allocated from the same context.
    Ctx ctx(96u << 20);
    ggml_v1_tensor * w = ggml_v1_new_tensor_2d(ctx, c.type, 4096, 4096);
    ggml_v1_set_zero(w);
    ggml_v1_tensor * x = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 4096, 8);
    ggml_v1_set_f32(x, 1.0f);
    ggml_v1_tensor * y = ggml_v1_mul_mat(ctx, c.transposed ? ggml_v1_transpose(ctx, w) : w, x);
    Graph g(4);
    ggml_v1_build_forward_expand(g.get(), y);
    ggml_v1_graph_compute(ctx, g.get());
    ASSERT_FALSE(g->failed);
    EXPECT_EQ(g->work_size, c.work_size);
    ASSERT_NE(g->work, nullptr);
    EXPECT_EQ(ggml_v1_nbytes(g->work), c.work_size);
    // The weight is all zeros, so the product must be too. Index 12345 is row 3, column 57 of the
    // 4096 by 8 result, well past the first row.
    EXPECT_EQ(f32(y)[12345], 0.0f);
}

// All sizes end in 192, which is 64 bytes for each of the three threads after the first. Before
// that, 65536 is the 4096 * 8 values of x at two bytes, 20480 is the same values at 5/8 byte, and
// 524288 is four float copies of the 4096 by 8 result, one per thread.
INSTANTIATE_TEST_SUITE_P(Plan, ExecutorWork, ::testing::Values(
    WorkCase{ "q4_0", GGML_V1_TYPE_Q4_0, false, 20480 + 192 },
    WorkCase{ "f16", GGML_V1_TYPE_F16, false, 65536 + 192 },
    WorkCase{ "f32_transposed", GGML_V1_TYPE_F32, true, 524288 + 192 }),
    [](const ::testing::TestParamInfo<WorkCase> & i) { return std::string(i.param.name); });

TEST(Executor, RerunReusesOrGrowsTheWorkBuffer) {
    Ctx ctx;
    std::mt19937 rng(11);
    std::vector<float> wv(64*40), xv(64*5);
    fill_uniform(wv, rng); fill_uniform(xv, rng);
    ggml_v1_tensor * w = f32_tensor(ctx, { 40, 64 }, wv);   // stored transposed
    ggml_v1_tensor * x = f32_tensor(ctx, { 64, 5 }, xv);
    // The transposed weight selects the plan with one partial result per thread, which makes the
    // buffer size depend on the thread count. The result is 40 by 5, so a partial takes 800 bytes
    // and two threads need 1600 + 64.
    ggml_v1_tensor * y = ggml_v1_mul_mat(ctx, ggml_v1_transpose(ctx, w), x);
    Graph g(2);
    ggml_v1_build_forward_expand(g.get(), y);
    ggml_v1_graph_compute(ctx, g.get());
    ggml_v1_tensor * first = g->work;
    const size_t first_size = g->work_size;
    EXPECT_EQ(first_size, 40u*5*4*2 + 64);
    // Copied out now because the later runs overwrite y in place.
    const std::vector<float> ref(f32(y), f32(y) + 200);

    // This figure already includes the first work buffer, so an unchanged value after the second
    // run shows that the buffer was reused.
    const size_t used = ggml_v1_used_mem(ctx);
    ggml_v1_graph_compute(ctx, g.get());
    EXPECT_EQ(g->work, first);
    EXPECT_EQ(ggml_v1_used_mem(ctx), used);

    // more threads need more partials: a larger buffer, not an abort
    g->n_threads = 5;
    ggml_v1_graph_compute(ctx, g.get());
    EXPECT_FALSE(g->failed);
    EXPECT_EQ(g->work_size, 40u*5*4*5 + 4*64);
    EXPECT_NE(g->work, first);
    // A tolerance is needed here: five partials group the float additions differently from two, so
    // the sums may round differently.
    for (int i = 0; i < 200; ++i) EXPECT_NEAR(f32(y)[i], ref[i], 1e-5f);
    EXPECT_EQ(g->perf_runs, 3);
}

TEST(Executor, WorkBufferWithoutRoomFailsTheGraph) {
    std::vector<float> wv(64*40, 0.5f), xv(64*5, 1.0f);
    // Four records of 192 bytes cover w, x, the transposed view and y; the view has no data of its
    // own. The 64 spare bytes cannot hold the 1664 that two threads need.
    Ctx ctx(4*192 + 40*64*4 + 64*5*4 + 40*5*4 + 64); // everything but the work buffer
    ggml_v1_tensor * w = f32_tensor(ctx, { 40, 64 }, wv);
    ggml_v1_tensor * x = f32_tensor(ctx, { 64, 5 }, xv);
    ggml_v1_tensor * y = ggml_v1_mul_mat(ctx, ggml_v1_transpose(ctx, w), x);
    ASSERT_NE(y, nullptr);
    Graph g(2);
    ggml_v1_build_forward_expand(g.get(), y);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ggml_v1_graph_compute(ctx, g.get());
    testing::internal::GetCapturedStdout();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot allocate a work buffer"), std::string::npos);
    EXPECT_TRUE(g->failed);
    // Neither the graph nor the node counts a run when the plan cannot be carried out.
    EXPECT_EQ(g->perf_runs, 0);
    EXPECT_EQ(y->perf_runs, 0);
}

TEST(Executor, WorkSizeBeyond32BitsIsRefused) {
    // Only the records are placed: the operands live in a scratch range that
    // is never touched, because the plan is refused before any kernel runs.
    Ctx ctx(1u << 16);
    // The scratch range must be set before x and y are created, because x alone takes 512 KiB and
    // would not fit the 64 KiB context. For w the data pointer is passed in directly.
    ggml_v1_set_scratch(ctx, { 0, (size_t) 1 << 40, (void *) 0x1000 });
    const int ne_w[2] = { 8192, 16 };
    ggml_v1_tensor * w = ggml_v1_new_tensor_impl(ctx, GGML_V1_TYPE_F32, 2, ne_w, (void *) 0x1000);
    ggml_v1_tensor * x = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 16, 8192);
    ggml_v1_tensor * y = ggml_v1_mul_mat(ctx, ggml_v1_transpose(ctx, w), x); // [8192, 8192]: 256 MiB
    ASSERT_NE(y, nullptr);
    Graph g(8);  // 8 partials: 2 GiB, beyond a 32-bit extent
    ggml_v1_build_forward_expand(g.get(), y);
    testing::internal::CaptureStderr();
    ggml_v1_graph_compute(ctx, g.get());
    // 8 * 268435456 bytes for the partials plus 7 * 64 between them gives 2147484096, just over
    // the largest signed 32-bit value, 2147483647.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("work buffer of 2147484096 bytes is too large"), std::string::npos);
    EXPECT_TRUE(g->failed);
    EXPECT_EQ(g->work, nullptr);
}

TEST(Executor, BadRowIndexStopsTheGraph) {
    Ctx ctx;
    ggml_v1_tensor * emb = f32_tensor(ctx, { 4, 3 }, { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 });
    // The cases are the first index past the end, a negative one, and one whose byte offset at 16
    // bytes a row no longer fits in 32 bits.
    for (int32_t bad : { 3, -1, 1 << 30 }) {
        SCOPED_TRACE(bad);
        ggml_v1_tensor * ids = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I32, 2);
        ((int32_t *) ids->data)[0] = 2;
        ((int32_t *) ids->data)[1] = bad;
        ggml_v1_tensor * rows = ggml_v1_get_rows(ctx, emb, ids);
        ggml_v1_tensor * out = ggml_v1_sqr(ctx, rows);
        Graph g(1);
        ggml_v1_build_forward_expand(g.get(), out);
        testing::internal::CaptureStderr();
        ggml_v1_graph_compute(ctx, g.get());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("row index " + std::to_string(bad) + " outside 0 .. 2"), std::string::npos) << err;
        EXPECT_TRUE(g->failed);
        EXPECT_EQ(g->perf_runs, 0);
        EXPECT_EQ(out->perf_runs, 0); // not computed after the refusal
        // The valid index 2 comes first, so its row, starting with 8, is already copied when the
        // bad one is met. The second output row, from element 4 on, reads as zero.
        EXPECT_EQ(f32(rows)[0], 8.0f);
        EXPECT_EQ(f32(rows)[4], 0.0f);
    }
}

TEST(Executor, RopeParametersOutsideTheRowStopTheGraph) {
    Ctx ctx;
    ggml_v1_tensor * a = f32_tensor(ctx, { 4, 1, 2 }, { 1, 2, 3, 4, 5, 6, 7, 8 });
    // The constructor checks the width against the row and accepts 4. Changing the stored
    // parameter to 6 afterwards gets past that check, so the one made during the run is what is
    // tested.
    ggml_v1_tensor * r = ggml_v1_rope(ctx, a, 0, 4, 0);
    ((int32_t *) r->src1->data)[1] = 6; // widened after construction
    Graph g(1);
    ggml_v1_build_forward_expand(g.get(), r);
    testing::internal::CaptureStderr();
    ggml_v1_graph_compute(ctx, g.get());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot rotate 6 values"), std::string::npos);
    EXPECT_TRUE(g->failed);
    EXPECT_EQ(f32(a)[7], 8.0f);
}

TEST_F(ExecutorDeath, FlashAttentionFlagMustBeZeroOrOne) {
    Ctx ctx;
    ggml_v1_tensor * q = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 8, 2);
    ggml_v1_set_zero(q);
    ggml_v1_tensor * v = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 2, 8);
    ggml_v1_set_zero(v);
    ggml_v1_tensor * o = ggml_v1_flash_attn(ctx, q, q, v, true);
    // The constructor takes a bool and can store only 0 or 1, so the stored flag is overwritten to
    // reach the kernel's own check.
    ggml_v1_set_i32_1d(o->opt[1], 0, 2);
    EXPECT_DEATH(compute(ctx, o, 1), assert_re("t == 0 || t == 1"));
}

TEST_F(ExecutorDeath, UnsupportedOperandTypes) {
    Ctx ctx;
    ggml_v1_tensor * a = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_I32, 4, 4);
    ggml_v1_tensor * b = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 4, 4);
    EXPECT_DEATH(compute(ctx, ggml_v1_mul_mat(ctx, a, b), 1), assert_re("false"));
    EXPECT_DEATH(compute(ctx, ggml_v1_add(ctx, a, a), 1), assert_re("false"));
    ggml_v1_tensor * h = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F16, 4, 4);
    EXPECT_DEATH(compute(ctx, ggml_v1_gelu(ctx, h), 1), assert_re("false"));
}

#if !defined(__SANITIZE_ADDRESS__)
// Limits the address space so that only a few thread stacks fit, then asks
// for 16 threads: the computation goes on with the threads it could start.
void compute_with_scarce_threads() {
    // The single-thread reference is computed before the address space is limited, so the scarce
    // run has a full result to be compared with.
    MixedGraph ref(5);
    {
        Graph g(1);
        ggml_v1_build_forward_expand(g.get(), ref.out);
        ggml_v1_graph_compute(ref.ctx, g.get());
    }
    MixedGraph m(5);
    Graph g(16);
    ggml_v1_build_forward_expand(g.get(), m.out);

    // The first field of statm is the total virtual size in pages. The limit is set 40 MiB above
    // it, after both graphs are built, so that starting threads is what runs short.
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t now = (rlim_t) pages*4096;
    struct rlimit lim = { now + (40u << 20), now + (40u << 20) };
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);

    ggml_v1_graph_compute(m.ctx, g.get());
    if (g->failed) _exit(4);
    // The task count of the add node shows how many threads really took part: it must be below 16,
    // or the limit had no effect, and at least 1. The distinct exit codes tell which step failed.
    if (m.add->n_tasks >= 16 || m.add->n_tasks < 1) _exit(5);
    if (memcmp(f32(m.out), f32(ref.out), 29*37*sizeof(float)) != 0) _exit(6);
    _exit(0);
}

// This has to run in a child process, since the lowered limit would otherwise stay in force for
// the tests that follow. The message is matched against the child's stderr.
TEST_F(ExecutorDeath, ThreadsThatCannotStartDoNotEndTheProcess) {
    EXPECT_EXIT(compute_with_scarce_threads(), ::testing::ExitedWithCode(0), "could not start 16 threads, continuing with");
}
#endif

} // namespace
