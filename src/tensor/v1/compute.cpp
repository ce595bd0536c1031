// Graph execution of tensor library v1: the task plan, the shared work
// buffer, the hand-off of parallel phases to a thread team and the op
// dispatcher.
#include "ggml_v1_internal.h"
#include "thread_pool.h"

#include <cstring>

using namespace qmre_v1;

namespace qmre_v1 {

namespace {

// Set by a refusing kernel on the calling thread (such kernels run as one task). The
// initial-exec model reads it without a call to __tls_get_addr (the library is opened with
// dlopen, so the general model would call it), whose sanitizer interception trips over the
// thread-local blocks of modules opened at run time.
thread_local bool t_kernel_refused __attribute__((tls_model("initial-exec"))) = false;

// up4 and up32 of the task plan
inline int64_t up4(int64_t x) { return (x + 3) & ~(int64_t) 3; }
// Adding 31 and clearing the low five bits rounds up to a multiple of 32: 80 gives 96, and 96
// stays 96. The mask trick needs a power of two and a size that is not negative.
inline int64_t up32(int64_t x) { return (x + 31) & ~(int64_t) 31; }

// Work bytes of one node, in 64-bit arithmetic; sets n_tasks.
int64_t plan_node(ggml_v1_tensor * node, int n_threads) {
    int64_t cur = 0;
    switch (node->op) {
        case GGML_V1_OP_DUP:
        case GGML_V1_OP_SUB:
        case GGML_V1_OP_MUL:
        case GGML_V1_OP_DIV:
        case GGML_V1_OP_SQR:
        case GGML_V1_OP_SQRT:
        case GGML_V1_OP_SUM:
        case GGML_V1_OP_MEAN:
        case GGML_V1_OP_REPEAT:
        case GGML_V1_OP_ABS:
        case GGML_V1_OP_SGN:
        case GGML_V1_OP_NEG:
        case GGML_V1_OP_STEP:
        case GGML_V1_OP_RELU:
        case GGML_V1_OP_CPY:
        case GGML_V1_OP_RESHAPE:
        case GGML_V1_OP_VIEW:
        case GGML_V1_OP_PERMUTE:
        case GGML_V1_OP_TRANSPOSE:
        case GGML_V1_OP_GET_ROWS:
        case GGML_V1_OP_DIAG_MASK_INF:
        case GGML_V1_OP_ROPE:
        case GGML_V1_OP_NONE:
            // One task means that all three phases run on the calling thread, and no work bytes
            // are asked for because cur stays 0.
            node->n_tasks = 1;
            break;
        case GGML_V1_OP_ADD:
        case GGML_V1_OP_GELU:
        case GGML_V1_OP_NORM:
        case GGML_V1_OP_SCALE:
        case GGML_V1_OP_SOFT_MAX:
            node->n_tasks = n_threads;
            break;
        case GGML_V1_OP_MUL_MAT: {
            node->n_tasks = n_threads;
            const ggml_v1_tensor * src0 = node->src0;
            const ggml_v1_tensor * src1 = node->src1;
            // This test comes before the type tests, so a transposed src0 takes the per-thread
            // path whatever its type. A result of 1000 bytes on 4 tasks asks for 4000 bytes.
            if (src0->nb[1] < src0->nb[0]) {
                // stored transposed: one partial result per thread
                cur = (int64_t) ggml_v1_nbytes(node)*node->n_tasks;
            } else if (src0->type == GGML_V1_TYPE_F16 && src1->type == GGML_V1_TYPE_F32) {
                // Room for the values of src1 at half precision, counted once and not per task:
                // 512 x 10 values need 2 * 5120 = 10240 bytes.
                cur = (int64_t) sizeof(ggml_v1_fp16_t)*ggml_v1_nelements(src1);
            } else if (src0->type == GGML_V1_TYPE_F32 && src1->type == GGML_V1_TYPE_F32) {
                cur = 0;
            } else if (src0->type == GGML_V1_TYPE_Q4_0 && src1->type == GGML_V1_TYPE_F32) {
                // The product is formed in 64 bits and divided last. If a block held 32 values in
                // 20 bytes, 64 values would take 20 * 64 / 32 = 40 bytes, while dividing 20 by 32
                // first would give 0.
                cur = ((int64_t) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_0]*ggml_v1_nelements(src1))/GGML_V1_BLCK_SIZE[GGML_V1_TYPE_Q4_0];
            } else if (src0->type == GGML_V1_TYPE_Q4_1 && src1->type == GGML_V1_TYPE_F32) {
                cur = ((int64_t) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_1]*ggml_v1_nelements(src1))/GGML_V1_BLCK_SIZE[GGML_V1_TYPE_Q4_1];
            } else {
                GGML_V1_ASSERT(false);
            }
        } break;
        case GGML_V1_OP_CONV_1D_1S:
        case GGML_V1_OP_CONV_1D_2S: {
            node->n_tasks = n_threads;
            GGML_V1_ASSERT(node->src0->ne[3] == 1);
            GGML_V1_ASSERT(node->src1->ne[2] == 1);
            GGML_V1_ASSERT(node->src1->ne[3] == 1);

            const int64_t nk = node->src0->ne[0];
            const int64_t ew0 = up32(node->src0->ne[1]);
            // Counted in elements: the first term covers the kernel with ne[1] padded to ew0, the
            // second covers src1 widened by nk/2 on both sides. With nk = 3, ne[1] = 80 (ew0 =
            // 96), ne[2] = 384 and 3000 columns in src1, that is 110592 + 3002 * 96 = 398784
            // elements, or 797568 bytes at half precision.
            const int64_t m = nk*ew0*node->src0->ne[2] + (2*(nk/2) + node->src1->ne[0])*ew0;
            if (node->src0->type == GGML_V1_TYPE_F16 && node->src1->type == GGML_V1_TYPE_F32) {
                cur = (int64_t) sizeof(ggml_v1_fp16_t)*m;
            } else if (node->src0->type == GGML_V1_TYPE_F32 && node->src1->type == GGML_V1_TYPE_F32) {
                cur = (int64_t) sizeof(float)*m;
            } else {
                GGML_V1_ASSERT(false);
            }
        } break;
        case GGML_V1_OP_FLASH_ATTN: {
            node->n_tasks = n_threads;
            // The row length is rounded up to a multiple of 4 before it is multiplied out: for
            // ne[1] = 6 and 4 tasks, 2 * 4 * 8 * 4 = 256 bytes.
            const int64_t ne11 = up4(node->src1->ne[1]);
            if (node->src1->type == GGML_V1_TYPE_F32 || node->src1->type == GGML_V1_TYPE_F16) {
                // one scratch row of scores (and their halves) per thread
                cur = (int64_t) 2*sizeof(float)*ne11*node->n_tasks;
            }
        } break;
        case GGML_V1_OP_FLASH_FF: {
            node->n_tasks = n_threads;
            if (node->src1->type == GGML_V1_TYPE_F32 || node->src1->type == GGML_V1_TYPE_F16) {
                // Same layout of two float rows per task, but without rounding the row: ne[1] =
                // 1500 on 4 tasks gives 48000 bytes.
                cur = (int64_t) 2*sizeof(float)*node->src1->ne[1]*node->n_tasks;
            }
        } break;
        case GGML_V1_OP_COUNT:
        // A new operation needs a case here as well as in ggml_v1_compute_forward. The whole graph
        // is planned before its first node runs, so an operation missing here reaches this assert
        // before anything is computed.
        default:
            GGML_V1_ASSERT(false);
            break;
    }
    return cur;
}

// Whether a phase of a node has work for more than one thread. INIT never
// has (it runs on the calling thread alone, before any COMPUTE); FINALIZE
// has only in the matrix product, whose column-accumulate path sums the
// per-thread partials there. Other phases run on the calling thread alone.
bool phase_on_all_threads(const ggml_v1_tensor * node, ggml_v1_task_type phase) {
    if (node->n_tasks <= 1) return false;
    if (phase == GGML_V1_TASK_COMPUTE) return true;
    return phase == GGML_V1_TASK_FINALIZE && node->op == GGML_V1_OP_MUL_MAT;
}

// Returns only when the phase is finished on all its shares, so the next phase can rely on what
// this one wrote. params arrives with ith = 0: the direct call uses it as it is, while
// run_node_shares gives each share its own copy with ith set.
void run_phase(qmre_tensor::team_lease & team, ggml_v1_tensor * node, ggml_v1_compute_params params) {
    if (phase_on_all_threads(node, params.type)) {
        qmre_tensor::run_node_shares(team, node->n_tasks, ggml_v1_compute_forward, params, node);
    } else {
        ggml_v1_compute_forward(&params, node);
    }
}

} // namespace

// The flag belongs to the thread that sets it, and ggml_v1_graph_compute reads only its own. A
// kernel may therefore refuse only where it runs on the calling thread, not from a share that a
// worker may take.
void ggml_v1_kernel_refuse() { t_kernel_refused = true; }

// Reading also clears the flag, so one refusal is reported once and does not carry over to the
// next node or graph.
bool ggml_v1_kernel_take_refusal() {
    const bool r = t_kernel_refused;
    t_kernel_refused = false;
    return r;
}

} // namespace qmre_v1

// Runs the nodes in array order, one at a time, so a node's operands must stand before it in the
// graph. There is no return value: the caller learns of a failure from cgraph->failed.
void ggml_v1_graph_compute(ggml_v1_context * ctx, ggml_v1_cgraph * cgraph) {
    // The default is written back to the graph, so later computations of it ask for 8 threads too.
    if (cgraph->n_threads < 1) cgraph->n_threads = 8;

    // The flag is also set further down, when the buffer cannot be had or a kernel refuses. Such a
    // graph is turned away here on later calls for as long as the flag stays set.
    if (cgraph->failed) {
        fprintf(stderr, "%s: the graph was not built completely; not computing it\n", __func__);
        return;
    }

    // the workers: a team that outlives this call, leased for it (started
    // or grown as needed); when the system refuses threads, fewer are used
    qmre_tensor::team_lease team(cgraph->n_threads);
    // From here on the count actually obtained is used, so tasks and per-thread work sizes match
    // the team. cgraph->n_threads keeps the wish, and the next computation asks for the full
    // number again.
    const int n_threads = team.threads();
    if (n_threads < cgraph->n_threads) {
        fprintf(stderr, "%s: could not start %d threads, continuing with %d\n", "ggml_v1_graph_compute",
                cgraph->n_threads, n_threads);
    }

    // plan the tasks and the work buffer
    int64_t work_size = 0;
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        // Planned anew on each call because n_tasks follows the current lease. Nodes run one after
        // another and share one buffer, so the largest need counts, not the sum: needs of 4000,
        // 10240 and 0 bytes give 10240.
        const int64_t cur = plan_node(cgraph->nodes[i], n_threads);
        if (cur > work_size) work_size = cur;
    }

    bool ok = true;
    if (work_size > 0) {
        // Each thread after the first adds 64 bytes: 10240 bytes on 4 threads become 10432.
        const int64_t total = work_size + (int64_t) 64*(n_threads - 1);
        if (cgraph->work != nullptr && (size_t) total > cgraph->work_size) {
            // a recomputation that needs more than an earlier one (more
            // threads, larger operands): give the graph a larger buffer
            cgraph->work = nullptr;
        }
        if (cgraph->work == nullptr) {
            // The length is passed on as an int, so the limit must be checked before the cast
            // below. A larger total would not fit.
            if (total > INT32_MAX) {
                fprintf(stderr, "%s: work buffer of %lld bytes is too large\n", __func__, (long long) total);
                ok = false;
            } else {
                // The buffer is a tensor of the caller's context, one I8 element per byte, so ctx
                // must still have room for it when the graph is computed.
                ggml_v1_tensor * work = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I8, (int) total);
                if (work == nullptr) {
                    fprintf(stderr, "%s: cannot allocate a work buffer of %lld bytes\n", __func__, (long long) total);
                    ok = false;
                } else {
                    cgraph->work_size = (size_t) total;
                    cgraph->work = work;
                }
            }
        }
    }

    if (ok) {
        // Template for the parameters of each node. The work size is that of the whole buffer,
        // which may exceed this run's need after an earlier, larger one; both fields stay empty if
        // the graph has no buffer.
        const ggml_v1_compute_params base = {
            GGML_V1_TASK_INIT, 0, 1,
            cgraph->work ? ggml_v1_nbytes(cgraph->work) : 0,
            cgraph->work ? cgraph->work->data : nullptr,
        };

        // Drops a refusal left on this thread by an earlier kernel call, which would otherwise be
        // blamed on node 0.
        ggml_v1_kernel_take_refusal();
        for (int i = 0; i < cgraph->n_nodes; ++i) {
            ggml_v1_tensor * node = cgraph->nodes[i];

            ggml_v1_compute_params params = base;
            // nth is the planned task count in all three phases, even in those that run as a
            // single call with ith = 0.
            params.nth = node->n_tasks;

            params.type = GGML_V1_TASK_INIT;
            run_phase(team, node, params);
            params.type = GGML_V1_TASK_COMPUTE;
            run_phase(team, node, params);
            params.type = GGML_V1_TASK_FINALIZE;
            run_phase(team, node, params);

            node->perf_runs++;

            // Checked once after the three phases, so a refusal during INIT does not skip the
            // node's remaining phases. It does keep later nodes from running on a result that was
            // not produced.
            if (ggml_v1_kernel_take_refusal()) {
                fprintf(stderr, "%s: node %d (%s) refused its operands; stopping\n", __func__, i, GGML_V1_OP_LABEL[node->op]);
                cgraph->failed = true;
                ok = false;
                break;
            }
        }
    } else {
        cgraph->failed = true;
    }

    // Counts complete runs only. If node 3 refuses, nodes 0 to 3 have had their own counters
    // raised, but the graph's counter stays.
    if (ok) cgraph->perf_runs++;
}

//
// op dispatcher
//

namespace qmre_v1 {

// Called once per share and phase, possibly by several threads at once on the same tensor. It
// keeps no state of its own and hands params through, from which a kernel learns its phase and
// share.
void ggml_v1_compute_forward(const ggml_v1_compute_params * params, ggml_v1_tensor * tensor) {
    GGML_V1_ASSERT(params);

    ggml_v1_tensor * src0 = tensor->src0;
    ggml_v1_tensor * src1 = tensor->src1;

    switch (tensor->op) {
        case GGML_V1_OP_DUP:
        case GGML_V1_OP_CPY:
            switch (src0->type) {
                case GGML_V1_TYPE_F16: ggml_v1_compute_forward_dup_f16(params, src0, tensor); break;
                case GGML_V1_TYPE_F32: ggml_v1_compute_forward_dup_f32(params, src0, tensor); break;
                default: GGML_V1_ASSERT(false); break;
            }
            break;
        case GGML_V1_OP_ADD:
        case GGML_V1_OP_SUB:
        case GGML_V1_OP_MUL:
        case GGML_V1_OP_DIV:
        case GGML_V1_OP_SQR:
        case GGML_V1_OP_SQRT:
        case GGML_V1_OP_SUM:
        case GGML_V1_OP_MEAN:
        case GGML_V1_OP_REPEAT:
        case GGML_V1_OP_ABS:
        case GGML_V1_OP_SGN:
        case GGML_V1_OP_NEG:
        case GGML_V1_OP_STEP:
        case GGML_V1_OP_RELU:
        case GGML_V1_OP_GELU:
        case GGML_V1_OP_NORM:
        case GGML_V1_OP_SCALE:
        case GGML_V1_OP_DIAG_MASK_INF:
        case GGML_V1_OP_SOFT_MAX:
            // One check covers the whole group, so the inner switch can choose by operation alone.
            // An operation that accepts another type of src0 must be placed outside this group.
            if (src0->type != GGML_V1_TYPE_F32) {
                GGML_V1_ASSERT(false);
            }
            switch (tensor->op) {
                case GGML_V1_OP_ADD:      ggml_v1_compute_forward_add_f32(params, src0, src1, tensor); break;
                case GGML_V1_OP_SUB:      ggml_v1_compute_forward_sub_f32(params, src0, src1, tensor); break;
                case GGML_V1_OP_MUL:      ggml_v1_compute_forward_mul_f32(params, src0, src1, tensor); break;
                case GGML_V1_OP_DIV:      ggml_v1_compute_forward_div_f32(params, src0, src1, tensor); break;
                case GGML_V1_OP_SUM:      ggml_v1_compute_forward_sum_f32(params, src0, tensor); break;
                case GGML_V1_OP_MEAN:     ggml_v1_compute_forward_mean_f32(params, src0, tensor); break;
                case GGML_V1_OP_REPEAT:   ggml_v1_compute_forward_repeat_f32(params, src0, tensor); break;
                case GGML_V1_OP_GELU:     ggml_v1_compute_forward_gelu_f32(params, src0, tensor); break;
                case GGML_V1_OP_NORM:     ggml_v1_compute_forward_norm_f32(params, src0, tensor); break;
                case GGML_V1_OP_SCALE:    ggml_v1_compute_forward_scale_f32(params, src0, src1, tensor); break;
                case GGML_V1_OP_DIAG_MASK_INF: ggml_v1_compute_forward_diag_mask_inf_f32(params, src0, src1, tensor); break;
                case GGML_V1_OP_SOFT_MAX: ggml_v1_compute_forward_soft_max_f32(params, src0, tensor); break;
                // Takes SQR, SQRT, ABS, SGN, NEG, STEP and RELU, which share one kernel that is
                // told the operation. An operation added to the outer list without a case of its
                // own here would land in it as well.
                default:                  ggml_v1_compute_forward_unary_f32(params, src0, tensor, tensor->op); break;
            }
            break;
        case GGML_V1_OP_MUL_MAT:
            ggml_v1_compute_forward_mul_mat(params, src0, src1, tensor);
            break;
        case GGML_V1_OP_GET_ROWS:
            switch (src0->type) {
                case GGML_V1_TYPE_Q4_0:
                case GGML_V1_TYPE_Q4_1:
                case GGML_V1_TYPE_F16:
                case GGML_V1_TYPE_F32:
                    ggml_v1_compute_forward_get_rows(params, src0, src1, tensor);
                    break;
                default: GGML_V1_ASSERT(false); break;
            }
            break;
        case GGML_V1_OP_ROPE:
            switch (src0->type) {
                case GGML_V1_TYPE_F16:
                case GGML_V1_TYPE_F32:
                    ggml_v1_compute_forward_rope(params, src0, src1, tensor);
                    break;
                default: GGML_V1_ASSERT(false); break;
            }
            break;
        case GGML_V1_OP_CONV_1D_1S:
            ggml_v1_compute_forward_conv_1d_1s(params, src0, src1, tensor);
            break;
        case GGML_V1_OP_CONV_1D_2S:
            ggml_v1_compute_forward_conv_1d_2s(params, src0, src1, tensor);
            break;
        case GGML_V1_OP_FLASH_ATTN: {
            // The mask switch is stored as a number in a tensor operand and is read again by each
            // share; values other than 0 and 1 fail the assert.
            const int32_t t = ggml_v1_get_i32_1d(tensor->opt[1], 0);
            GGML_V1_ASSERT(t == 0 || t == 1);
            const bool masked = t != 0;
            switch (src0->type) {
                case GGML_V1_TYPE_F16: ggml_v1_compute_forward_flash_attn_f16(params, src0, src1, tensor->opt[0], masked, tensor); break;
                case GGML_V1_TYPE_F32: ggml_v1_compute_forward_flash_attn_f32(params, src0, src1, tensor->opt[0], masked, tensor); break;
                default: GGML_V1_ASSERT(false); break;
            }
        } break;
        case GGML_V1_OP_FLASH_FF:
            // The choice depends on src1 here, as in plan_node, not on src0 as in the attention
            // case above.
            switch (src1->type) {
                case GGML_V1_TYPE_F16:
                    ggml_v1_compute_forward_flash_ff_f16(params, src0, src1, tensor->opt[0], tensor->opt[1], tensor->opt[2], tensor);
                    break;
                default: GGML_V1_ASSERT(false); break;
            }
            break;
        case GGML_V1_OP_NONE:
        case GGML_V1_OP_RESHAPE:
        case GGML_V1_OP_VIEW:
        case GGML_V1_OP_PERMUTE:
        case GGML_V1_OP_TRANSPOSE:
            // nothing to compute: these nodes only describe memory
            break;
        case GGML_V1_OP_COUNT:
        default:
            GGML_V1_ASSERT(false);
            break;
    }
}

} // namespace qmre_v1
