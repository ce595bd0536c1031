// Graph collection and the threaded executor: the task plan, the shared work buffer and the
// hand-off of each node's parallel phase to the workers of a thread team.
#include <stdio.h>

#include "ggml_v2_internal.h"
#include "thread_pool.h"

namespace qmre_v2 {
namespace {

// Bytes of reserve per extra thread: kernels with per-thread scratch rows leave a gap of 16 floats
// after each thread's row.
const size_t THREAD_RESERVE = 64;

// Runs one phase of a node: on the node's n_tasks threads when the phase has work for more than one
// thread, else on the calling thread alone. INIT always runs on the calling thread (it prepares what
// every thread reads in COMPUTE). No kernel of this library works in FINALIZE, so that phase needs
// no workers either: thread 0 makes the call, whose checks are the same on every thread.
void run_phase(qmre_tensor::team_lease& team, ggml_v2_tensor* node, ggml_v2_compute_params params) {
    if (params.type == GGML_V2_TASK_COMPUTE && node->n_tasks > 1) {
        qmre_tensor::run_node_shares(team, node->n_tasks, ggml_v2_compute_forward, params, node);
    } else {
        ggml_v2_compute_forward(&params, node);
    }
}

// Threads and work-buffer bytes of one node.
int plan_node(ggml_v2_tensor* node, int n_threads, size_t* need) {
    size_t cur = 0;
    int n_tasks = 1;
    switch (node->op) {
        case GGML_V2_OP_CPY:
        case GGML_V2_OP_DUP:
            n_tasks = n_threads;
            if (ggml_v2_is_quantized(node->type)) {
                // each thread converts whole source rows into its scratch row before quantising them,
                // so the row is the longer of the destination's and the source's
                const int64_t row = node->ne[0] > node->src0->ne[0] ? node->ne[0] : node->src0->ne[0];
                cur = sizeof(float) * (size_t)row * (size_t)n_tasks;
            }
            break;
        case GGML_V2_OP_ADD:
        case GGML_V2_OP_ADD1:
            n_tasks = n_threads;
            if (ggml_v2_is_quantized(node->src0->type))
                cur = sizeof(float) * (size_t)node->src0->ne[0] * (size_t)n_tasks;
            break;
        case GGML_V2_OP_ACC:
            n_tasks = n_threads;
            if (ggml_v2_is_quantized(node->src0->type))
                cur = sizeof(float) * (size_t)node->src1->ne[0] * (size_t)n_tasks;
            break;
        case GGML_V2_OP_SUB:
        case GGML_V2_OP_DIV:
        case GGML_V2_OP_SQR:
        case GGML_V2_OP_SQRT:
        case GGML_V2_OP_LOG:
        case GGML_V2_OP_SUM:
        case GGML_V2_OP_SUM_ROWS:
        case GGML_V2_OP_MEAN:
        case GGML_V2_OP_REPEAT:
        case GGML_V2_OP_ABS:
        case GGML_V2_OP_SGN:
        case GGML_V2_OP_NEG:
        case GGML_V2_OP_STEP:
        case GGML_V2_OP_RELU:
            n_tasks = 1;
            break;
        case GGML_V2_OP_MUL:
        case GGML_V2_OP_GELU:
        case GGML_V2_OP_SILU:
        case GGML_V2_OP_SILU_BACK:
        case GGML_V2_OP_NORM:
        case GGML_V2_OP_RMS_NORM:
        case GGML_V2_OP_RMS_NORM_BACK:
            n_tasks = n_threads;
            break;
        case GGML_V2_OP_MUL_MAT: {
            n_tasks = n_threads;
            ggml_v2_tensor* src0 = node->src0;
            ggml_v2_tensor* src1 = node->src1;
            if (ggml_v2_cuda_can_mul_mat(src0, src1, node)) {
                n_tasks = 1;  // the GPU product runs on thread 0
                cur = ggml_v2_cuda_mul_mat_get_wsize(src0, src1, node);
            } else if (src0->type == GGML_V2_TYPE_F16 && src1->type == GGML_V2_TYPE_F32) {
                cur = sizeof(ggml_v2_fp16_t) * (size_t)ggml_v2_nelements(src1);
            } else if (src0->type == GGML_V2_TYPE_F32 && src1->type == GGML_V2_TYPE_F32) {
                cur = 0;
            } else if (ggml_v2_is_quantized(src0->type) && src1->type == GGML_V2_TYPE_F32) {
                // the product will need the live family's dot product: fail here, before any node runs
                require_vec_dot(src0->type);
                const ggml_v2_type t = ggml_v2_get_quantize_fn_table(src0->type).vec_dot_type;
                cur = GGML_V2_TYPE_SIZE[t] * (size_t)ggml_v2_nelements(src1) / (size_t)GGML_V2_BLCK_SIZE[t];
            } else {
                GGML_V2_ASSERT(false);
            }
        } break;
        case GGML_V2_OP_SCALE:
            n_tasks = n_threads;
            break;
        case GGML_V2_OP_SET:
        case GGML_V2_OP_CONT:
        case GGML_V2_OP_RESHAPE:
        case GGML_V2_OP_VIEW:
        case GGML_V2_OP_PERMUTE:
        case GGML_V2_OP_TRANSPOSE:
        case GGML_V2_OP_GET_ROWS:
        case GGML_V2_OP_GET_ROWS_BACK:
        case GGML_V2_OP_DIAG:
        case GGML_V2_OP_DIAG_MASK_ZERO:
            n_tasks = 1;
            break;
        case GGML_V2_OP_DIAG_MASK_INF:
        case GGML_V2_OP_SOFT_MAX:
        case GGML_V2_OP_ROPE:
        case GGML_V2_OP_ROPE_BACK:
            n_tasks = n_threads;
            break;
        case GGML_V2_OP_ALIBI:
            n_tasks = 1;
            break;
        case GGML_V2_OP_CONV_1D_1S:
        case GGML_V2_OP_CONV_1D_2S: {
            n_tasks = n_threads;
            GGML_V2_ASSERT(node->src0->ne[3] == 1);
            GGML_V2_ASSERT(node->src1->ne[2] == 1);
            GGML_V2_ASSERT(node->src1->ne[3] == 1);
            const int nk = (int)node->src0->ne[0];
            const size_t ch = (size_t)((node->src0->ne[1] + 31) / 32 * 32);
            const size_t m = (size_t)nk * ch * (size_t)node->src0->ne[2] +
                             (2 * (size_t)(nk / 2) + (size_t)node->src1->ne[0]) * ch;
            if (node->src0->type == GGML_V2_TYPE_F16 && node->src1->type == GGML_V2_TYPE_F32) {
                cur = sizeof(ggml_v2_fp16_t) * m;
            } else if (node->src0->type == GGML_V2_TYPE_F32 && node->src1->type == GGML_V2_TYPE_F32) {
                cur = sizeof(float) * m;
            } else {
                GGML_V2_ASSERT(false);
            }
        } break;
        case GGML_V2_OP_FLASH_ATTN: {
            n_tasks = n_threads;
            const size_t ne11 = (size_t)((node->src1->ne[1] + 3) / 4 * 4);
            if (node->src1->type == GGML_V2_TYPE_F32 || node->src1->type == GGML_V2_TYPE_F16)
                cur = 2 * sizeof(float) * ne11 * (size_t)n_tasks;
        } break;
        case GGML_V2_OP_FLASH_FF: {
            n_tasks = n_threads;
            if (node->src1->type == GGML_V2_TYPE_F32 || node->src1->type == GGML_V2_TYPE_F16)
                cur = 2 * sizeof(float) * (size_t)node->src1->ne[1] * (size_t)n_tasks;
        } break;
        case GGML_V2_OP_MAP_UNARY:
        case GGML_V2_OP_MAP_BINARY:
        case GGML_V2_OP_NONE:
            n_tasks = 1;
            break;
        case GGML_V2_OP_COUNT:
        default:
            GGML_V2_ASSERT(false);
    }
    *need = cur;
    return n_tasks;
}

}  // namespace

size_t graph_plan(ggml_v2_cgraph* cgraph, int n_threads) {
    size_t work_size = 0;
    for (int i = 0; i < cgraph->n_nodes; i++) {
        ggml_v2_tensor* node = cgraph->nodes[i];
        size_t cur = 0;
        node->n_tasks = plan_node(node, n_threads, &cur);
        if (cur > work_size) work_size = cur;
    }
    return work_size;
}

void graph_prepare_work(ggml_v2_context* ctx, ggml_v2_cgraph* cgraph, int n_threads, size_t need) {
    if (need == 0) return;
    const size_t required = need + THREAD_RESERVE * (size_t)(n_threads - 1);
    if (cgraph->work != NULL) {
        // an existing buffer must also hold the per-thread reserve that the kernels rely on
        if (cgraph->work_size < required) assert_fail(__LINE__, "cgraph->work_size >= work_size + 64*(n_threads - 1)");
        return;
    }
    cgraph->work_size = required;
    cgraph->work = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I8, (int64_t)cgraph->work_size);
    if (cgraph->work == NULL) {
        cgraph->work_size = 0;
        assert_fail(__LINE__, "cgraph->work != NULL (no room for the work buffer in the context)");
    }
}

}  // namespace qmre_v2

using namespace qmre_v2;

extern "C" {

void ggml_v2_graph_add_recursive(ggml_v2_cgraph* cgraph, ggml_v2_tensor* node) {
    for (int i = 0; i < cgraph->n_nodes; i++)
        if (cgraph->nodes[i] == node) return;
    for (int i = 0; i < cgraph->n_leafs; i++)
        if (cgraph->leafs[i] == node) return;

    if (node->src0) ggml_v2_graph_add_recursive(cgraph, node->src0);
    if (node->src1) ggml_v2_graph_add_recursive(cgraph, node->src1);
    for (int i = 0; i < GGML_V2_MAX_OPT; i++)
        if (node->opt[i]) ggml_v2_graph_add_recursive(cgraph, node->opt[i]);

    if (node->op == GGML_V2_OP_NONE && node->grad == NULL) {
        // reached a leaf node, not part of the gradient graph (e.g. a constant)
        GGML_V2_ASSERT(cgraph->n_leafs < GGML_V2_MAX_NODES);
        cgraph->leafs[cgraph->n_leafs] = node;
        cgraph->n_leafs++;
    } else {
        GGML_V2_ASSERT(cgraph->n_nodes < GGML_V2_MAX_NODES);
        cgraph->nodes[cgraph->n_nodes] = node;
        cgraph->grads[cgraph->n_nodes] = node->grad;
        cgraph->n_nodes++;
    }
}

void ggml_v2_build_forward_assert_failure(void) {
    assert_fail(__LINE__, "cgraph->nodes[cgraph->n_nodes - 1] == tensor");
}

void ggml_v2_build_forward_expand(ggml_v2_cgraph* cgraph, ggml_v2_tensor* tensor) {
    if (tensor == nullptr) {
        fprintf(stderr, "%s: no tensor to add (its construction failed); the graph is marked failed\n",
                "ggml_v2_build_forward_expand");
        cgraph->failed = true;
        return;
    }
    if (cgraph->failed) return;
    const int n0 = cgraph->n_nodes;
    ggml_v2_graph_add_recursive(cgraph, tensor);
    const int n_new = cgraph->n_nodes - n0;
    if (n_new > 0 && cgraph->nodes[cgraph->n_nodes - 1] != tensor) ggml_v2_build_forward_assert_failure();
}

ggml_v2_cgraph ggml_v2_build_forward(ggml_v2_tensor* tensor) {
    ggml_v2_cgraph result;
    memset(&result, 0, sizeof(result));
    result.n_threads = 4;
    ggml_v2_build_forward_expand(&result, tensor);
    return result;
}

void ggml_v2_graph_reset(ggml_v2_cgraph* cgraph) {
    for (int i = 0; i < cgraph->n_nodes; i++) {
        ggml_v2_tensor* grad = cgraph->grads[i];
        if (grad) ggml_v2_set_zero(grad);
    }
}

void ggml_v2_graph_compute(ggml_v2_context* ctx, ggml_v2_cgraph* cgraph) {
    if (cgraph->failed) {
        fprintf(stderr, "%s: the graph was not built completely; not computing it\n", "ggml_v2_graph_compute");
        return;
    }
    // A thread count below 1 cannot split any work; it runs as one thread.
    const int n_threads = cgraph->n_threads < 1 ? 1 : cgraph->n_threads;

    // the workers: a team that outlives this call, leased for it (started or grown as needed)
    qmre_tensor::team_lease team(n_threads);
    const int rc = team.threads() == n_threads ? 0 : -1;
    GGML_V2_ASSERT(rc == 0);

    const size_t need = graph_plan(cgraph, n_threads);
    graph_prepare_work(ctx, cgraph, n_threads, need);

    const size_t wsize = cgraph->work ? ggml_v2_nbytes(cgraph->work) : 0;
    void* const wdata = cgraph->work ? cgraph->work->data : nullptr;

    for (int i = 0; i < cgraph->n_nodes; i++) {
        ggml_v2_tensor* node = cgraph->nodes[i];
        ggml_v2_compute_params params = {GGML_V2_TASK_INIT, 0, node->n_tasks, wsize, wdata};
        run_phase(team, node, params);
        params.type = GGML_V2_TASK_COMPUTE;
        run_phase(team, node, params);
        params.type = GGML_V2_TASK_FINALIZE;
        run_phase(team, node, params);
        node->perf_runs++;
    }

    cgraph->perf_runs++;
}

}  // extern "C"
