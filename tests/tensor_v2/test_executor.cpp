// The threaded executor of tensor library v2: task plan, work buffer, hand-off to the workers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "ggml_v2.h"
#include "ggml_v2_internal.h"

using namespace qmre_v2;

namespace {

// Owns one library context for a scope and converts to the raw pointer, so it can be passed
// straight to library calls. The destructor frees the context, so results needed later have to be
// copied out first.
struct Ctx {
    ggml_v2_context* ctx;
    explicit Ctx(size_t mem = 16u << 20) {
        ggml_v2_init_params p = {mem, nullptr, false};
        ctx = ggml_v2_init(p);
    }
    ~Ctx() { ggml_v2_free(ctx); }
    operator ggml_v2_context*() const { return ctx; }
};

// Remembers the block-layout switch and puts it back on destruction. A failing ASSERT leaves the
// test early, but the destructor still runs, so the next test starts with the old layout.
struct LayoutGuard {
    bool saved = GetQuantsUnshuffled();
    ~LayoutGuard() { SetQuantsUnshuffled(saved); }
};

// Shapes whose row count (13 * 3 = 39) does not divide by the thread counts.
const int64_t NE0 = 67, NE1 = 13, NE2 = 3;

// Writes seeded values by flat index, which fits a packed F32 tensor but not a strided view. Equal
// seeds give equal values, so separately built contexts hold the same inputs.
void fill(ggml_v2_tensor* t, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    float* d = (float*)t->data;
    for (int64_t i = 0; i < ggml_v2_nelements(t); i++) d[i] = dist(rng);
}

// The tensors live in the context given to build_chain, but the graph comes from new and has to be
// deleted by the test.
struct Chain {
    ggml_v2_tensor* x;
    ggml_v2_tensor* y;
    ggml_v2_tensor* zt;  // stored transposed: its view has strided elements
    ggml_v2_tensor* out;
    ggml_v2_cgraph* graph;
};

// out = ((x * y + z) * y + z) ... with z read through a transposed view (elements nb0 apart).
Chain build_chain(ggml_v2_context* ctx, int depth, int n_threads) {
    Chain c;
    c.x = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, NE0, NE1, NE2);
    c.y = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, NE0, NE1, NE2);
    // The first two sizes are swapped, so the transpose below has the 67 x 13 x 3 shape of x and y
    // while its neighbouring elements lie 13 floats apart.
    c.zt = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, NE1, NE0, NE2);
    fill(c.x, 1);
    fill(c.y, 2);
    fill(c.zt, 3);
    ggml_v2_tensor* z = ggml_v2_transpose(ctx, c.zt);
    ggml_v2_tensor* t = c.x;
    for (int i = 0; i < depth; i++) {
        t = ggml_v2_mul(ctx, t, c.y);
        // Odd steps add into the fresh product from the line above, so x is not overwritten and
        // the graph can be computed again with the same result.
        t = (i % 2) ? ggml_v2_add_inplace(ctx, t, z) : ggml_v2_add(ctx, t, z);
    }
    c.out = t;
    c.graph = new ggml_v2_cgraph();
    c.graph->n_threads = n_threads;
    ggml_v2_build_forward_expand(c.graph, c.out);
    return c;
}

std::vector<float> expected_chain(const Chain& c, int depth) {
    std::vector<float> v((size_t)(NE0 * NE1 * NE2));
    const float* x = (const float*)c.x->data;
    const float* y = (const float*)c.y->data;
    const float* zt = (const float*)c.zt->data;
    for (int64_t i2 = 0; i2 < NE2; i2++)
        for (int64_t i1 = 0; i1 < NE1; i1++)
            for (int64_t i0 = 0; i0 < NE0; i0++) {
                const size_t k = (size_t)((i2 * NE1 + i1) * NE0 + i0);
                float t = x[k];
                // Rows of zt hold NE1 values, so i0 and i1 change places. For i0 = 2, i1 = 1, i2 =
                // 0 this reads zt[2 * 13 + 1] = zt[27], while k is 67 + 2 = 69.
                const float z = zt[(i2 * NE0 + i0) * NE1 + i1];
                // The graph stores the product as a float before the addition; memcmp matches when
                // this step also rounds once after the product and once after the sum.
                for (int d = 0; d < depth; d++) t = t * y[k] + z;
                v[k] = t;
            }
    return v;
}

std::vector<float> bytes_of(const ggml_v2_tensor* t) {
    const float* d = (const float*)t->data;
    return std::vector<float>(d, d + ggml_v2_nelements(t));
}

}  // namespace

TEST(Executor, AddMulChainGivesIdenticalBytesOnOneTwoAndEightThreads) {
    const int depth = 12;
    std::vector<std::vector<float>> results;
    for (int n : {1, 2, 8}) {
        Ctx ctx;
        Chain c = build_chain(ctx, depth, n);
        ggml_v2_graph_compute(ctx, c.graph);
        for (int i = 0; i < c.graph->n_nodes; i++) {
            const ggml_v2_op op = c.graph->nodes[i]->op;
            // The transpose is a single-task node, so it expects 1 even when the graph has 8
            // threads; ADD and MUL are split over n.
            EXPECT_EQ(c.graph->nodes[i]->n_tasks, op == GGML_V2_OP_ADD || op == GGML_V2_OP_MUL ? n : 1);
            EXPECT_EQ(c.graph->nodes[i]->perf_runs, 1);
            EXPECT_EQ(c.graph->nodes[i]->perf_cycles, 0);
            EXPECT_EQ(c.graph->nodes[i]->perf_time_us, 0);
        }
        EXPECT_EQ(c.graph->perf_runs, 1);
        EXPECT_EQ(c.graph->work, nullptr);  // no node needs work memory
        results.push_back(bytes_of(c.out));
        const auto want = expected_chain(c, depth);
        EXPECT_EQ(0, memcmp(results.back().data(), want.data(), want.size() * sizeof(float))) << n << " threads";
        delete c.graph;
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
}

TEST(Executor, RepeatedComputesDoNotHang) {
    Ctx ctx;
    Chain c = build_chain(ctx, 2, 8);
    // make the graph idempotent: no in-place nodes
    delete c.graph;
    ggml_v2_tensor* z = ggml_v2_transpose(ctx, c.zt);
    ggml_v2_tensor* out = ggml_v2_add(ctx, ggml_v2_mul(ctx, c.x, c.y), z);
    // a node that the calling thread runs alone in the middle of the graph
    ggml_v2_tensor* view = ggml_v2_view_1d(ctx, out, NE0, 0);
    ggml_v2_tensor* out2 = ggml_v2_mul(ctx, ggml_v2_reshape_3d(ctx, out, NE0, NE1, NE2), c.y);
    ggml_v2_cgraph* g = new ggml_v2_cgraph();
    g->n_threads = 8;
    ggml_v2_build_forward_expand(g, view);
    ggml_v2_build_forward_expand(g, out2);
    std::vector<float> first;
    const int runs = 40;
    for (int r = 0; r < runs; r++) {
        // The count cycles through 1 to 8: run 0 uses one thread and sets the reference, run 7
        // uses eight, and the 40 runs cover each count five times.
        g->n_threads = 1 + r % 8;
        ggml_v2_graph_compute(ctx, g);
        if (r == 0)
            first = bytes_of(out2);
        else
            ASSERT_EQ(bytes_of(out2), first) << "run " << r;
    }
    EXPECT_EQ(g->perf_runs, runs);
    EXPECT_EQ(out2->perf_runs, runs);
    delete g;
}

TEST(Executor, GraphsComputedOnSeparateThreadsAtOnce) {
    const int depth = 6;
    auto body = [&](int seed_shift, bool* ok) {
        Ctx ctx;
        Chain c = build_chain(ctx, depth, 4);
        // Seeds 10 and 11 give the two threads different inputs, so state shared by mistake would
        // show in the results. The refill works after the build because x is read at compute time,
        // but the reference has to be taken after it.
        fill(c.x, 10 + (unsigned)seed_shift);
        const auto want = expected_chain(c, depth);
        *ok = true;
        for (int r = 0; r < 200 && *ok; r++) {
            ggml_v2_graph_compute(ctx, c.graph);
            *ok = memcmp(c.out->data, want.data(), want.size() * sizeof(float)) == 0;
        }
        delete c.graph;
    };
    bool ok_a = false, ok_b = false;
    std::thread a(body, 0, &ok_a), b(body, 1, &ok_b);
    a.join();
    b.join();
    EXPECT_TRUE(ok_a);
    EXPECT_TRUE(ok_b);
}

TEST(Executor, GraphOfSingleTaskNodesOnly) {
    Ctx ctx;
    ggml_v2_tensor* a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 8, 8);
    ggml_v2_set_f32(a, 1.0f);
    // The 64 values are viewed as 8 x 4 x 2, then transposed and permuted. These nodes change
    // shape and strides and leave the data of a in place, so the last check still finds 1.
    ggml_v2_tensor* v = ggml_v2_permute(ctx, ggml_v2_transpose(ctx, ggml_v2_reshape_3d(ctx, a, 8, 4, 2)), 1, 0, 2, 3);
    ggml_v2_cgraph g = ggml_v2_build_forward(v);
    g.n_threads = 8;
    for (int r = 0; r < 20; r++) ggml_v2_graph_compute(ctx, &g);
    for (int i = 0; i < g.n_nodes; i++) EXPECT_EQ(g.nodes[i]->n_tasks, 1);
    EXPECT_EQ(ggml_v2_get_f32_1d(a, 5), 1.0f);
}

TEST(Executor, ThreadCountBelowOneRunsAsOne) {
    for (int n : {0, -3}) {
        Ctx ctx;
        Chain c = build_chain(ctx, 3, n);
        ggml_v2_graph_compute(ctx, c.graph);
        const auto want = expected_chain(c, 3);
        EXPECT_EQ(0, memcmp(c.out->data, want.data(), want.size() * sizeof(float)));
        for (int i = 0; i < c.graph->n_nodes; i++) EXPECT_EQ(c.graph->nodes[i]->n_tasks, 1);
        delete c.graph;
    }
}

// ---------------- task plan and work buffer ----------------

TEST(ExecutorPlan, QuantisedProductNeedsThePartnerRows) {
    LayoutGuard guard;
    Ctx ctx(64u << 20);
    ggml_v2_tensor* w = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q8_0, 4096, 4);
    ggml_v2_tensor* x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4096, 8);
    ggml_v2_cgraph* g = new ggml_v2_cgraph();
    ggml_v2_build_forward_expand(g, ggml_v2_mul_mat(ctx, w, x));
    // 4096 values make 128 blocks of 32. At 36 bytes per Q8_0 block a row of x takes 4608 bytes,
    // and 8 rows take 36864; the 4 threads do not enter.
    EXPECT_EQ(graph_plan(g, 4), 36864u);
    EXPECT_EQ(g->nodes[0]->n_tasks, 4);
    graph_prepare_work(ctx, g, 4, 36864);
    ASSERT_NE(g->work, nullptr);
    // The buffer adds 64 bytes for each thread after the first: 3 * 64 = 192.
    EXPECT_EQ(g->work_size, 36864u + 192u);
    EXPECT_EQ(ggml_v2_nbytes(g->work), 36864u + 192u);
    ggml_v2_tensor* const work = g->work;
    graph_prepare_work(ctx, g, 4, 36864);  // the same plan fits: no second buffer
    EXPECT_EQ(g->work, work);

    // the partner of Q4_1 follows the switch: Q8_1 (40-byte blocks) or Q8_1B (44-byte blocks)
    ggml_v2_tensor* w41 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_1, 4096, 4);
    ggml_v2_tensor* x1 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4096, 1);
    ggml_v2_cgraph* g2 = new ggml_v2_cgraph();
    ggml_v2_build_forward_expand(g2, ggml_v2_mul_mat(ctx, w41, x1));
    SetQuantsUnshuffled(true);
    // The same g2 is planned twice without a rebuild, so the layout is read at planning time: 128
    // blocks of 40 bytes give 5120, and 44 bytes give 5632 below.
    EXPECT_EQ(graph_plan(g2, 1), 5120u);
    SetQuantsUnshuffled(false);
    EXPECT_EQ(graph_plan(g2, 1), 5632u);

    // F16 weights: src1 as halves; F32: nothing
    ggml_v2_cgraph* g3 = new ggml_v2_cgraph();
    ggml_v2_tensor* x64 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 8);
    ggml_v2_build_forward_expand(g3, ggml_v2_mul_mat(ctx, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 64, 2), x64));
    ggml_v2_build_forward_expand(g3, ggml_v2_mul_mat(ctx, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 2), x64));
    EXPECT_EQ(graph_plan(g3, 2), 2u * 64 * 8);
    delete g;
    delete g2;
    delete g3;
}

TEST(ExecutorPlan, PerThreadRowsOfQuantisedAdd) {
    Ctx ctx;
    ggml_v2_tensor* q = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_0, 64, 2);
    ggml_v2_tensor* f = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 2);
    ggml_v2_cgraph g = ggml_v2_build_forward(ggml_v2_add(ctx, q, f));
    // One F32 row of 64 values per thread: 256 * 3 = 768 bytes. The tensor's 2 rows do not enter.
    EXPECT_EQ(graph_plan(&g, 3), 4u * 64 * 3);
}

TEST(ExecutorPlanDeath, WorkBufferMustHoldThePerThreadReserve) {
    // The threadsafe style starts the test binary again for the child process instead of just
    // forking one that may have worker threads, so the set-up before the death check runs again
    // there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Ctx ctx;
    ggml_v2_tensor* q = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_0, 64, 2);
    ggml_v2_tensor* f = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 2);
    ggml_v2_cgraph g = ggml_v2_build_forward(ggml_v2_add(ctx, q, f));
    graph_prepare_work(ctx, &g, 2, graph_plan(&g, 2));
    EXPECT_EQ(g.work_size, 4u * 64 * 2 + 64);
    // More threads need more room than the buffer holds.
    EXPECT_DEATH(graph_prepare_work(ctx, &g, 8, graph_plan(&g, 8)), "cgraph->work_size >= work_size");
    // A buffer that holds the need but not the reserve of the extra threads is refused as well.
    ggml_v2_cgraph g2 = ggml_v2_build_forward(ggml_v2_add(ctx, q, f));
    // These 1024 bytes equal the plan for 4 threads, but the check wants 1024 + 3 * 64 = 1216.
    g2.work = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I8, 4 * 64 * 4);
    g2.work_size = 4 * 64 * 4;
    EXPECT_DEATH(graph_prepare_work(ctx, &g2, 4, graph_plan(&g2, 4)), "cgraph->work_size >= work_size");
}

TEST(ExecutorPlanDeath, UnsupportedProductsFailBeforeAnyNodeRuns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LayoutGuard guard;
    Ctx ctx;
    ggml_v2_tensor* x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 2);
    // The builder accepts I32 weights, so the failure is expected from the compute call.
    ggml_v2_cgraph gi = ggml_v2_build_forward(ggml_v2_mul_mat(ctx, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_I32, 64, 2), x));
    EXPECT_DEATH(ggml_v2_graph_compute(ctx, &gi), "GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: false");

    // a type that the live family lacks
    SetQuantsUnshuffled(true);
    ggml_v2_cgraph gq = ggml_v2_build_forward(ggml_v2_mul_mat(ctx, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_2, 64, 2), x));
    gq.n_threads = 2;
    EXPECT_DEATH(ggml_v2_graph_compute(ctx, &gq), "q4_2 has no dot product in the unshuffled block layout");
}

TEST(ExecutorDeath, KernelChecksStopTheProcessWithTheirCondition) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Ctx ctx;
    ggml_v2_tensor* a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 8, 2);
    // The transpose leaves the elements of a row 8 floats apart. The builder accepts that view,
    // and the contiguity check of the kernel fires during the compute.
    ggml_v2_cgraph g = ggml_v2_build_forward(ggml_v2_soft_max(ctx, ggml_v2_transpose(ctx, a)));
    g.n_threads = 2;
    EXPECT_DEATH(ggml_v2_graph_compute(ctx, &g), "ggml_v2_is_contiguous\\(src0\\)");
    // the dispatcher's own type check runs first
    ggml_v2_tensor* h = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 8, 2);
    ggml_v2_cgraph g2 = ggml_v2_build_forward(ggml_v2_mul(ctx, h, h));
    g2.n_threads = 1;
    EXPECT_DEATH(ggml_v2_graph_compute(ctx, &g2), ": false");
}
