// The RWKV runtime's evaluations against the naive reference of the recurrence: one token
// at a time and runs of tokens, the state carried by the caller, the argument checks, and
// the graphs and estimates behind them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <cstdio>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "rwkv_fixtures.h"
#include "runners/v3/rwkv/rwkv_context.h"
#include "ggml_era_writer.h"

namespace {

using fixtures::rwkv_fixture;
using fixtures::rwkv_options;

// Owns what a runtime test needs: the fixture the reference reads, the model file written from it
// and the context loaded from that file. The constructor checks with EXPECT, which does not stop a
// test, so ctx can be null after a failed load. The name becomes part of the file's path and keeps
// tests with different names off each other's files.
struct loaded {
    rwkv_fixture f;
    std::string path;
    rwkv_context *ctx = nullptr;
    explicit loaded(const rwkv_options &o, uint32_t n_threads = 2, const std::string &name = "eval")
        : f(fixtures::make_rwkv(o)), path(fixtures::temp_path("rwkv-" + name + ".bin")) {
        EXPECT_TRUE(fixtures::write_rwkv_file(path, f));
        ctx = rwkv_init_from_file(path.c_str(), n_threads);
        EXPECT_NE(ctx, nullptr);
    }
    ~loaded() {
        // A test may free the context itself, but it must then set ctx to null, or this would free
        // it a second time. The runtime accepts null here.
        rwkv_free(ctx);
        std::remove(path.c_str());
    }
    size_t state_len() const { return rwkv_get_state_len(ctx); }
};

// Largest elementwise distance, taken in double so that the float side is widened and the
// reference is not rounded. The loop runs over a, so b must hold at least as many elements; an
// empty a gives 0.
double max_abs_diff(const std::vector<float> &a, const std::vector<double> &b) {
    double m = 0;
    for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs((double)a[i] - b[i]));
    return m;
}

double max_abs_diff(const std::vector<float> &a, const std::vector<float> &b) {
    double m = 0;
    for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs((double)a[i] - (double)b[i]));
    return m;
}

// Runs the callback with stderr redirected and returns what it wrote. GoogleTest permits one
// stderr capture at a time, so the callback must not start another. An ASSERT inside the callback
// would leave just the callback, and the capture would still be ended here.
std::string captured_stderr(const std::function<void()> &run) {
    testing::internal::CaptureStderr();
    run();
    return testing::internal::GetCapturedStderr();
}

// The state's att_max parts are offsets: compare them only where the state is not fresh.
std::vector<double> comparable(const std::vector<double> &s) {
    std::vector<double> out = s;
    for (double &v : out) {
        // The fresh offset is -1e30, and the limit of -1e29 catches it without an exact
        // comparison: -1e30 becomes 0, while -3.5 passes through. The runtime's state is not
        // treated this way, so the two can be compared only after an evaluation has replaced the
        // offsets.
        if (v < -1e29) v = 0;
    }
    return out;
}

// One weight format to test: matrix_type and outer_type go into the fixture's options, and name
// serves both as the test's suffix and in the model file's name, so it has to be unique among the
// cases.
struct type_case {
    const char *name;
    uint32_t matrix_type;
    uint32_t outer_type;
    double logits_tol; // from the error the correct code measures, a few times over
};

class RwkvReference : public ::testing::TestWithParam<type_case> {};

TEST_P(RwkvReference, SerialEvaluationsFollowTheRecurrence) {
    const type_case c = GetParam();
    rwkv_options o;
    o.matrix_type = c.matrix_type;
    o.outer_type = c.outer_type;
    loaded m(o, 2, c.name);
    ASSERT_NE(m.ctx, nullptr);

    std::vector<double> ref_state = fixtures::rwkv_fresh_state(m.f);
    std::vector<float> state(m.state_len()), logits(rwkv_get_logits_len(m.ctx));
    const float *in = nullptr;
    // The run includes both ends of the vocabulary, 0 and 63, and has 40 twice in a row, where a
    // different result can come only from the carried state.
    for (int token : {5, 17, 3, 63, 0, 40, 40, 12}) {
        // The first pass hands in null, which stands for the fresh state. From the second pass on,
        // the same buffer is input and output, so a step that wrote its output before reading its
        // input would show up as a difference from the reference.
        ASSERT_TRUE(rwkv_eval(m.ctx, 2, (uint32_t)token, in, state.data(), logits.data()));
        in = state.data();
        const std::vector<double> ref = fixtures::rwkv_reference_step(m.f, ref_state, token);
        EXPECT_LT(max_abs_diff(logits, ref), c.logits_tol) << "token " << token;
    }
    // One comparison after the last token is enough for the state, since it was carried through
    // the whole run and each step's logits were already checked on the way.
    EXPECT_LT(max_abs_diff(state, comparable(ref_state)), c.logits_tol);
}

// The tolerance grows as the weights get coarser, from 1e-5 for fp32 to 0.2 for q4_0. In the q8_0
// case the outer matrices stay fp32, and in the q4_0 case they are q8_0, so mixed files are
// covered as well.
INSTANTIATE_TEST_SUITE_P(Types, RwkvReference,
                         ::testing::Values(type_case{"fp32", fixtures::rwkv_fp32, fixtures::rwkv_fp32, 1e-5},
                                           type_case{"fp16", fixtures::rwkv_fp16, fixtures::rwkv_fp16, 1e-2},
                                           type_case{"q8_0", fixtures::rwkv_q8_0, fixtures::rwkv_fp32, 0.15},
                                           type_case{"q4_0", fixtures::rwkv_q4_0, fixtures::rwkv_q8_0, 0.2}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RwkvEval, FirstTokenFromTheFreshStateGivesItsValue) {
    // att_max starts at -1e30: the old accumulators weigh nothing, so the recurrence's
    // result is v, and the new accumulators are v and 1 at the offset k.
    loaded m(rwkv_options{}, 1, "fresh");
    std::vector<float> state(m.state_len());
    ASSERT_TRUE(rwkv_eval(m.ctx, 1, 9, nullptr, state.data(), nullptr));
    std::vector<double> ref_state = fixtures::rwkv_fresh_state(m.f);
    fixtures::rwkv_trace trace;
    fixtures::rwkv_reference_step(m.f, ref_state, 9, &trace);
    const size_t E = m.f.opt.n_embed;
    for (size_t l = 0; l < m.f.opt.n_layer; ++l) {
        // A layer takes five rows of E floats, and rows 2, 3 and 4 are the numerator, the
        // denominator and the maximum. For layer 1 they begin at 7E, 8E and 9E.
        const float *num = &state[l * 5 * E + 2 * E], *den = num + E, *max = den + E;
        for (size_t i = 0; i < E; ++i) {
            EXPECT_NEAR(num[i], trace.v[l][i], 1e-5) << l << "," << i;
            // The denominator can be compared exactly: with the offset equal to k the new weight
            // is exp(0) = 1, and the old part, scaled by the exponential of about -1e30, adds 0.
            EXPECT_EQ(den[i], 1.0f) << l << "," << i;
            EXPECT_NEAR(max[i], trace.k[l][i], 1e-5) << l << "," << i;
        }
    }
}

TEST(RwkvEval, SequenceRunsEqualSerialRuns) {
    loaded m(rwkv_options{}, 2, "sequence");
    const std::vector<uint32_t> tokens = {7, 1, 60, 33, 2, 2, 45};
    std::vector<float> start(m.state_len()), serial_state(m.state_len()), serial_logits(rwkv_get_logits_len(m.ctx));
    // from a state that is not fresh
    ASSERT_TRUE(rwkv_eval(m.ctx, 2, 11, nullptr, start.data(), nullptr));
    serial_state = start;
    // The state is updated in place, so after the loop serial_state and serial_logits belong to
    // the last of the seven tokens.
    for (uint32_t t : tokens) ASSERT_TRUE(rwkv_eval(m.ctx, 2, t, serial_state.data(), serial_state.data(),
                                                    serial_logits.data()));
    // The lengths are 7, 2 and 1. A change of length needs another graph, and the run of one token
    // checks that the sequence path also handles what the serial path normally does.
    for (size_t count : {tokens.size(), size_t(2), size_t(1)}) {
        SCOPED_TRACE(count);
        std::vector<float> state = start, logits(serial_logits.size());
        std::vector<float> expect_state = start, expect_logits(serial_logits.size());
        for (size_t i = 0; i < count; ++i) {
            // The expected values come from one thread and the sequence below uses three, so the
            // comparison also covers the way work is divided.
            ASSERT_TRUE(rwkv_eval(m.ctx, 1, tokens[i], expect_state.data(), expect_state.data(),
                                  expect_logits.data()));
        }
        ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 3, tokens.data(), count, state.data(), state.data(), logits.data()));
        EXPECT_LT(max_abs_diff(state, expect_state), 1e-5);
        EXPECT_LT(max_abs_diff(logits, expect_logits), 1e-5);
    }
    // the reference agrees on the long run too
    std::vector<double> ref_state = fixtures::rwkv_fresh_state(m.f);
    // Token 11 produced the start state above, so the reference has to take it first; otherwise
    // the two would begin the run from different states.
    fixtures::rwkv_reference_step(m.f, ref_state, 11);
    std::vector<double> ref;
    for (uint32_t t : tokens) ref = fixtures::rwkv_reference_step(m.f, ref_state, (int)t);
    std::vector<float> state = start, logits(serial_logits.size());
    ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 2, tokens.data(), tokens.size(), state.data(), state.data(), logits.data()));
    EXPECT_LT(max_abs_diff(logits, ref), 1e-5);
    EXPECT_LT(max_abs_diff(state, comparable(ref_state)), 1e-5);
}

TEST(RwkvEval, StateBuffersAndLogitsAreOptional) {
    loaded m(rwkv_options{}, 2, "buffers");
    const size_t n = m.state_len();
    EXPECT_EQ(n, size_t(m.f.opt.n_layer) * 5 * m.f.opt.n_embed);
    EXPECT_EQ(rwkv_get_state_buffer_element_count(m.ctx), n);
    EXPECT_EQ(rwkv_get_logits_buffer_element_count(m.ctx), m.f.opt.n_vocab);
    EXPECT_EQ(rwkv_get_n_layer(m.ctx), m.f.opt.n_layer);
    EXPECT_EQ(rwkv_get_n_embed(m.ctx), m.f.opt.n_embed);

    std::vector<float> fresh(n), a(n), b(n), la(m.f.opt.n_vocab), lb(m.f.opt.n_vocab);
    rwkv_init_state(m.ctx, fresh.data());
    // Dividing by n_embed gives the row, and the remainder by 5 gives its place in the layer. Row
    // 4 is att_max and starts at -1e30; row 5 has remainder 0 and begins the next layer.
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(fresh[i], (i / m.f.opt.n_embed) % 5 == 4 ? -1e30f : 0.0f);
    ASSERT_TRUE(rwkv_eval(m.ctx, 2, 4, nullptr, a.data(), la.data()));
    ASSERT_TRUE(rwkv_eval(m.ctx, 2, 4, fresh.data(), b.data(), lb.data()));
    // Exact equality is meant here: a null input must behave as the state rwkv_init_state writes,
    // with the same graph and thread count.
    EXPECT_EQ(a, b);
    EXPECT_EQ(la, lb);
    // the input is taken before the output is written
    ASSERT_TRUE(rwkv_eval(m.ctx, 2, 8, a.data(), a.data(), la.data()));
    // This call reads b and leaves it unchanged, and its result goes into fresh. From here on
    // fresh holds the state after tokens 4 and 8, the expected value for the calls below that
    // again start from b.
    ASSERT_TRUE(rwkv_eval(m.ctx, 2, 8, b.data(), fresh.data(), lb.data()));
    EXPECT_EQ(a, fresh);
    // without logits the head is left out, and the state is the same
    std::vector<float> c(n), untouched(m.f.opt.n_vocab, 42.0f);
    ASSERT_TRUE(rwkv_eval(m.ctx, 2, 8, b.data(), c.data(), nullptr));
    EXPECT_EQ(c, fresh);
    // With both outputs null the evaluation must still succeed.
    ASSERT_TRUE(rwkv_eval(m.ctx, 2, 8, b.data(), nullptr, nullptr));
    // The head's nodes come after those that compute the state, so the graph for runs without
    // logits can be the leading part of the full one, and its node count has to equal
    // pre_logits_nodes.
    EXPECT_LT(m.ctx->serial_graph.pre_logits_nodes, m.ctx->serial_graph.post_logits_nodes);
    EXPECT_EQ((size_t)ggml_graph_n_nodes(m.ctx->serial_graph.cgraph_state), m.ctx->serial_graph.pre_logits_nodes);
}

TEST(RwkvEval, ArgumentErrorsStayWithTheContext) {
    loaded m(rwkv_options{}, 2, "args");
    const uint32_t n_vocab = m.f.opt.n_vocab;
    std::vector<float> state(m.state_len(), 7.0f), logits(n_vocab, 7.0f);
    // Reading the word that belongs to no context clears whatever an earlier test left there, so
    // the zero expected from it below speaks for this test alone.
    rwkv_get_last_error(nullptr);
    std::string err = captured_stderr([&] {
        // The vocabulary has 64 tokens, so n_vocab itself is the first id out of range.
        EXPECT_FALSE(rwkv_eval(m.ctx, 2, n_vocab, nullptr, state.data(), logits.data()));
    });
    EXPECT_NE(err.find("Token (64) is out of range (0 .. 63)"), std::string::npos) << err;
    EXPECT_EQ(rwkv_get_last_error(m.ctx), 0x100u);
    EXPECT_EQ(rwkv_get_last_error(m.ctx), 0u); // reading clears it
    EXPECT_EQ(rwkv_get_last_error(nullptr), 0u);
    EXPECT_EQ(state, std::vector<float>(m.state_len(), 7.0f)); // the buffers are untouched

    const std::vector<uint32_t> tokens = {1, 2, 99, 3};
    err = captured_stderr([&] {
        // The index in the message counts from zero: 99 is the third token and is reported at
        // index 2. The next call, a run of length 0, has to fail too.
        EXPECT_FALSE(rwkv_eval_sequence(m.ctx, 2, tokens.data(), tokens.size(), nullptr, state.data(), nullptr));
        EXPECT_FALSE(rwkv_eval_sequence(m.ctx, 2, tokens.data(), 0, nullptr, state.data(), nullptr));
    });
    EXPECT_NE(err.find("Token at index 2 (99) is out of range (0 .. 63)"), std::string::npos) << err;
    EXPECT_EQ(rwkv_get_last_error(m.ctx), 0x100u);

    rwkv_set_print_errors(m.ctx, false);
    EXPECT_FALSE(rwkv_get_print_errors(m.ctx));
    // Switching off the messages of one context leaves the setting that is read through null as it
    // was.
    EXPECT_TRUE(rwkv_get_print_errors(nullptr));
    err = captured_stderr([&] { EXPECT_FALSE(rwkv_eval(m.ctx, 2, 1000, nullptr, nullptr, nullptr)); });
    EXPECT_EQ(err, "");
    // A silent context still records its error, so a caller that turned printing off can find out
    // why a call failed.
    EXPECT_EQ(rwkv_get_last_error(m.ctx), 0x100u);
    // an evaluation that succeeds starts with a clear word
    EXPECT_FALSE(rwkv_eval(m.ctx, 2, 1000, nullptr, nullptr, nullptr));
    EXPECT_TRUE(rwkv_eval(m.ctx, 2, 1, nullptr, nullptr, nullptr));
    EXPECT_EQ(rwkv_get_last_error(m.ctx), 0u);
}

TEST(RwkvEval, SequenceGraphsFollowTheRunLength) {
    loaded m(rwkv_options{}, 2, "lengths");
    // A null token pointer builds the graph for the given length and evaluates nothing. The real
    // run of 8 tokens below must then find that graph in place.
    EXPECT_TRUE(rwkv_eval_sequence(m.ctx, 2, nullptr, 8, nullptr, nullptr, nullptr));
    EXPECT_EQ(m.ctx->sequence_len, 8u);
    const ggml_cgraph *prepared = m.ctx->sequence_graph.cgraph;
    std::vector<uint32_t> tokens(9, 5);
    std::vector<float> logits(m.f.opt.n_vocab);
    EXPECT_TRUE(rwkv_eval_sequence(m.ctx, 2, tokens.data(), 8, nullptr, nullptr, logits.data()));
    EXPECT_EQ(m.ctx->sequence_graph.cgraph, prepared); // not rebuilt
    EXPECT_TRUE(rwkv_eval_sequence(m.ctx, 2, tokens.data(), 9, nullptr, nullptr, logits.data()));
    EXPECT_EQ(m.ctx->sequence_len, 9u);
    // Going back from 9 to 8 changes sequence_len again, so a graph serves exactly its own length
    // and a shorter run does not borrow a longer one.
    EXPECT_TRUE(rwkv_eval_sequence(m.ctx, 2, tokens.data(), 8, nullptr, nullptr, logits.data()));
    EXPECT_EQ(m.ctx->sequence_len, 8u);

    // a run longer than a graph may hold fails cleanly and keeps the graph it had
    rwkv_get_last_error(nullptr);
    const std::string err = captured_stderr([&] {
        EXPECT_FALSE(rwkv_eval_sequence(m.ctx, 2, nullptr, size_t(1) << 24, nullptr, nullptr, nullptr));
    });
    EXPECT_NE(err.find("The sequence graph for 16777216 tokens would hold"), std::string::npos) << err;
    // Unlike a bad token, this failure is read through null and not from the context, which is why
    // that word was cleared just before.
    EXPECT_EQ(rwkv_get_last_error(nullptr), 0x501u);
    EXPECT_EQ(m.ctx->sequence_len, 8u);
    // The earlier length must remain usable after the refusal, which requires the size check to
    // come before the old graph is given up.
    EXPECT_TRUE(rwkv_eval_sequence(m.ctx, 2, tokens.data(), 8, nullptr, nullptr, logits.data()));
}

TEST(RwkvEval, ClonesShareTheModelAndKeepTheirOwnState) {
    loaded m(rwkv_options{}, 2, "clone");
    rwkv_set_print_errors(m.ctx, false);
    rwkv_context *clone = rwkv_clone_context(m.ctx, 1);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->instance, m.ctx->instance);
    // The clone takes over the print setting its source had when it was cloned.
    EXPECT_FALSE(rwkv_get_print_errors(clone));
    std::vector<float> a(m.state_len()), b(m.state_len()), la(m.f.opt.n_vocab), lb(m.f.opt.n_vocab);
    ASSERT_TRUE(rwkv_eval(m.ctx, 2, 3, nullptr, a.data(), la.data()));
    ASSERT_TRUE(rwkv_eval(clone, 1, 3, nullptr, b.data(), lb.data()));
    EXPECT_LT(max_abs_diff(a, b), 1e-6);
    EXPECT_LT(max_abs_diff(la, lb), 1e-6);
    // the model outlives the context it was loaded with
    rwkv_free(m.ctx);
    // The destructor of loaded frees ctx, so the pointer has to be null once the test has freed
    // it. The clone is not known to that destructor and is freed by hand below.
    m.ctx = nullptr;
    ASSERT_TRUE(rwkv_eval(clone, 1, 3, nullptr, b.data(), lb.data()));
    EXPECT_LT(max_abs_diff(la, lb), 1e-6);
    rwkv_free(clone);
    rwkv_free(nullptr);
}

TEST(RwkvEval, EstimatesCoverWhatTheGraphsHold) {
    loaded m(rwkv_options{}, 4, "estimate");
    std::vector<uint32_t> tokens(5, 1);
    // The serial graph exists from the load on, but the sequence graph for five tokens is made by
    // this call, and the loop below inspects both.
    ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 2, tokens.data(), tokens.size(), nullptr, nullptr, nullptr));
    const auto shapes = qmre::rwkv::rwkv_future_params(m.ctx->instance->model);
    for (const qmre::rwkv::rwkv_graph *g : {&m.ctx->serial_graph, &m.ctx->sequence_graph}) {
        const bool serial = g == &m.ctx->serial_graph;
        SCOPED_TRACE(serial ? "serial" : "sequence");
        qmre::rwkv::rwkv_future_ctx future;
        future.alloc(GGML_TYPE_I32, serial ? 1 : tokens.size(), 1, !serial);
        // The 4 repeats the thread count the context was loaded with, so that the estimate
        // describes the graph actually built.
        if (serial) qmre::rwkv::rwkv_future_serial_graph(future, shapes, 4);
        else qmre::rwkv::rwkv_future_sequence_graph(future, shapes, tokens.size());
        size_t tensors = 0;
        for (ggml_tensor *t = ggml_get_first_tensor(g->ctx.ctx); t; t = ggml_get_next_tensor(g->ctx.ctx, t)) ++tensors;
        EXPECT_LE(tensors, future.objects_count);
        // Together with the line above this bounds the estimate from both sides: with 300 tensors
        // it may lie between 300 and 599.
        EXPECT_GT(tensors * 2, future.objects_count); // and not by far
        EXPECT_LE(ggml_gallocr_get_buffer_size(g->allocr, 0), future.memory_size + future.scratch_size);
    }
    // the work area: one row per thread and 64 bytes per extra thread
    qmre::rwkv::rwkv_future_ctx work;
    qmre::rwkv::rwkv_future_graph_work(work, GGML_TYPE_Q5_1, 128, 4, 1);
    // Four rows take 4 * 128 * 2 = 1024 bytes, and the three extra threads take 192. The sum,
    // 1216, is already a multiple of 16, so rounding up leaves it alone.
    EXPECT_EQ(work.scratch_size, (4 * 128 * 2 + 192 + 15) / 16 * 16);
    EXPECT_EQ(work.objects_count, 1u);
}

TEST(RwkvEval, MaximumKeepsTheFirstOperandOnTiesAndNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    float a[] = {1.0f, 2.0f, nan, 5.0f, -0.0f, 3.0f};
    float b[] = {1.0f, 3.0f, 4.0f, nan, 0.0f, -1.0f};
    float out[6];
    ggml_tensor ta{}, tb{}, tout{};
    // The operator is called directly, without a ggml context or graph, so the test fills in just
    // the type, the extents and the data pointers.
    for (ggml_tensor *t : {&ta, &tb, &tout}) {
        t->type = GGML_TYPE_F32;
        t->ne[0] = 6;
        t->ne[1] = t->ne[2] = t->ne[3] = 1;
    }
    ta.data = a;
    tb.data = b;
    tout.data = out;
    // The four shares run one after another in this thread. Between them they must write the six
    // results, even though there is only one row to divide.
    for (int ith = 0; ith < 4; ++ith) qmre::rwkv::rwkv_max_impl(&tout, &ta, &tb, ith, 4, nullptr);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], 3.0f);
    // The second operand wins only where it compares greater. A comparison with NaN is false, so a
    // NaN in a stays, and a NaN in b loses to the 5 in a.
    EXPECT_TRUE(std::isnan(out[2]));
    EXPECT_EQ(out[3], 5.0f);
    // The sign bit has to be read here because -0 == +0, and an equality check would accept either
    // operand.
    EXPECT_TRUE(std::signbit(out[4])); // -0 and +0 tie: the first operand
    EXPECT_EQ(out[5], 3.0f);
}

TEST(RwkvEval, SystemInfoListsTheFeatures) {
    const std::string info = rwkv_get_system_info_string();
    const char *labels[] = {"AVX=", "AVX2=", "AVX512=", "FMA=", "NEON=", "ARM_FMA=",
                            "F16C=", "FP16_VA=", "WASM_SIMD=", "BLAS=", "SSE3=", "VSX="};
    size_t pos = 0;
    // Walks the string with one cursor: label, a digit 0 or 1, then a space if anything follows.
    // The order is therefore fixed, and a new feature in the string needs its label in this list.
    for (const char *label : labels) {
        ASSERT_EQ(info.compare(pos, strlen(label), label), 0) << info;
        pos += strlen(label);
        EXPECT_TRUE(info[pos] == '0' || info[pos] == '1') << info;
        pos += 1;
        if (pos < info.size()) EXPECT_EQ(info[pos++], ' ');
    }
    // The cursor must have reached the end, so an entry after the last label fails the test.
    EXPECT_EQ(pos, info.size());
}

} // namespace
