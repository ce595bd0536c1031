// Diagnostics of tensor library v1: op tables, graph print, dot export and
// the build's CPU feature answers.
#include "ggml_v1_internal.h"

#include <cerrno>
#include <cstring>

namespace qmre_v1 {

// Indexed directly by ggml_v1_op, so the entries must follow the enum's order exactly. Inserting
// an op in the middle of the enum without adding its label at the same position shifts every later
// name in the printed graph.
const char * GGML_V1_OP_LABEL[GGML_V1_OP_COUNT] = {
    "NONE",

    "DUP",
    "ADD",
    "SUB",
    "MUL",
    "DIV",
    "SQR",
    "SQRT",
    "SUM",
    "MEAN",
    "REPEAT",
    "ABS",
    "SGN",
    "NEG",
    "STEP",
    "RELU",
    "GELU",
    "NORM",

    "MUL_MAT",

    "SCALE",
    "CPY",
    "RESHAPE",
    "VIEW",
    "PERMUTE",
    "TRANSPOSE",
    "GET_ROWS",
    "DIAG_MASK_INF",
    "SOFT_MAX",
    "ROPE",
    "CONV_1D_1S",
    "CONV_1D_2S",

    "FLASH_ATTN",
    "FLASH_FF",
};

// Same indexing as GGML_V1_OP_LABEL, but these strings go inside dot record labels, where a bare >
// would be read as the end of a port name. That is why the copy symbol is written x-\\>y, which
// reaches the dot file as x-\>y.
const char * GGML_V1_OP_SYMBOL[GGML_V1_OP_COUNT] = {
    "none",

    "x",
    "x+y",
    "x-y",
    "x*y",
    "x/y",
    "x^2",
    "\xe2\x88\x9ax",   // square root sign
    "\xce\xa3x",       // capital sigma
    "\xce\xa3x/n",
    "repeat(x)",
    "abs(x)",
    "sgn(x)",
    "-x",
    "step(x)",
    "relu(x)",
    "gelu(x)",
    "norm(x)",

    "X*Y",

    "x*v",
    "x-\\>y",
    "reshape(x)",
    "view(x)",
    "permute(x)",
    "transpose(x)",
    "get_rows(x)",
    "diag_mask_inf(x)",
    "soft_max(x)",
    "rope(x)",
    "conv_1d_1s(x)",
    "conv_1d_2s(x)",

    "flash_attn(x)",
    "flash_ff(x)",
};

// Growing the enum alone would leave null pointers at the tail of both tables, so the count is
// pinned here. The check covers the number of entries only, not their order.
static_assert(GGML_V1_OP_COUNT == 33, "op tables hold 33 entries");

} // namespace qmre_v1

using namespace qmre_v1;

// Prints nodes with their timings, then leafs, then the time summed per op. It only reads the
// counters stored in the tensors, so a node that has never run shows zero totals and, from 0/0 in
// floating point, nan averages.
void ggml_v1_graph_print(const ggml_v1_cgraph * cgraph) {
    int64_t perf_total_per_op_us[GGML_V1_OP_COUNT] = { 0 };

    printf("=== GRAPH ===\n");

    printf("n_nodes = %d\n", cgraph->n_nodes);
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const ggml_v1_tensor * node = cgraph->nodes[i];

        // Only nodes add to the totals; ops that do not occur in the graph keep 0 and are still
        // listed at the end.
        perf_total_per_op_us[node->op] += node->perf_time_us;

        const double cpm = (double) ggml_v1_cycles_per_ms();
        // Each pair is total / average per run: 1500 us over 3 runs prints wall = 1.500 / 0.500
        // ms. The flag column shows x for a parameter even when it also has a gradient, g for any
        // other node with a gradient.
        printf(" - %3d: [ %6d, %6d, %6d] %16s %s (%3d) cpu = %7.3f / %7.3f ms, wall = %7.3f / %7.3f ms\n",
                i,
                node->ne[0], node->ne[1], node->ne[2],
                GGML_V1_OP_LABEL[node->op], node->is_param ? "x" : node->grad ? "g" : " ", node->perf_runs,
                (double) node->perf_cycles/cpm,
                (double) node->perf_cycles/(double) node->perf_runs/cpm,
                (double) node->perf_time_us*0.001,
                (double) node->perf_time_us*0.001/(double) node->perf_runs);
    }

    printf("n_leafs = %d\n", cgraph->n_leafs);
    for (int i = 0; i < cgraph->n_leafs; i++) {
        const ggml_v1_tensor * node = cgraph->leafs[i];

        printf(" - %3d: [ %6d, %6d] %8s\n",
                i,
                node->ne[0], node->ne[1],
                GGML_V1_OP_LABEL[node->op]);
    }

    for (int i = 0; i < GGML_V1_OP_COUNT; i++) {
        printf("perf_total_per_op_us[%16s] = %7.3f ms\n", GGML_V1_OP_LABEL[i], (double) perf_total_per_op_us[i]*0.001);
    }

    printf("========================================\n");
}

namespace {

// check if node is part of the graph
bool graph_find(const ggml_v1_cgraph * cgraph, const ggml_v1_tensor * node) {
    // A missing graph counts as containing everything, so a dump without gf colours every
    // non-parameter node that has a gradient green.
    if (cgraph == nullptr) return true;
    for (int i = 0; i < cgraph->n_nodes; i++) {
        if (cgraph->nodes[i] == node) return true;
    }
    return false;
}

// the first node whose gradient is node, or NULL
const ggml_v1_tensor * graph_get_parent(const ggml_v1_cgraph * cgraph, const ggml_v1_tensor * node) {
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const ggml_v1_tensor * parent = cgraph->nodes[i];
        if (parent->grad == node) return parent;
    }
    return nullptr;
}

// A gradient tensor has no box of its own, so an edge end that is a gradient is moved to the g
// port of the tensor owning it. If w->grad is node and src is an ordinary tensor d, the edge runs
// from d:x to w:g, dashed with an empty arrowhead. The caller passes parent because it is the same
// for both operands of a node.
void dot_edge(FILE * fp, const ggml_v1_cgraph * gb, const ggml_v1_tensor * node,
        const ggml_v1_tensor * parent, const ggml_v1_tensor * src, const char * label) {
    const ggml_v1_tensor * src_parent = graph_get_parent(gb, src);
    fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ arrowhead = %s; style = %s; label = \"%s\"; ]\n",
            src_parent ? (const void *) src_parent : (const void *) src,
            src_parent ? "g" : "x",
            parent ? (const void *) parent : (const void *) node,
            parent ? "g" : "x",
            parent ? "empty" : "vee",
            parent ? "dashed" : "solid",
            label);
}

} // namespace

// gb supplies everything drawn and must not be null; gf only decides colours and may be null.
// Boxes are written first, then edges, and both name a tensor by its address, which is what joins
// them in the output.
void ggml_v1_graph_dump_dot(const ggml_v1_cgraph * gb, const ggml_v1_cgraph * gf, const char * filename) {
    FILE * fp = fopen(filename, "w");
    if (fp == nullptr) {
        fprintf(stderr, "%s: cannot open '%s' for writing: %s\n", __func__, filename, strerror(errno));
        return;
    }

    fprintf(fp, "digraph G {\n");
    fprintf(fp, "  newrank = true;\n");
    fprintf(fp, "  rankdir = LR;\n");

    for (int i = 0; i < gb->n_nodes; i++) {
        const ggml_v1_tensor * node = gb->nodes[i];

        // Skipped nodes appear as the g field of their owner, so the indices shown in the boxes
        // can have gaps.
        if (graph_get_parent(gb, node) != nullptr) continue;

        const char * color;
        // Tested before grad because a parameter can carry a gradient too and should still be
        // yellow.
        if (node->is_param) {
            color = "yellow";
        } else if (node->grad) {
            // Green marks a node that is also in gf, light blue one found only in gb.
            color = graph_find(gf, node) ? "green" : "lightblue";
        } else {
            color = "white";
        }

        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"%d [%d, %d] | <x>%s",
                (const void *) node, color, i, node->ne[0], node->ne[1], GGML_V1_OP_SYMBOL[node->op]);

        // The label string is still open at this point; both branches have to close the quote and
        // the bracket.
        if (node->grad) {
            fprintf(fp, " | <g>%s\"; ]\n", GGML_V1_OP_SYMBOL[node->grad->op]);
        } else {
            fprintf(fp, "\"; ]\n");
        }
    }

    for (int i = 0; i < gb->n_leafs; i++) {
        const ggml_v1_tensor * node = gb->leafs[i];
        const char * color = "pink";

        // A one-element leaf shows its value, for example 0.5 as 5.0e-01; larger ones show their
        // index and first two dimensions.
        if (ggml_v1_nelements(node) == 1) {
            fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"<x>%.1e\"; ]\n",
                    (const void *) node, color, (double) ggml_v1_get_f32_1d(node, 0));
        } else {
            fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"<x>CONST %d [%d, %d]\"; ]\n",
                    (const void *) node, color, i, node->ne[0], node->ne[1]);
        }
    }

    for (int i = 0; i < gb->n_nodes; i++) {
        const ggml_v1_tensor * node = gb->nodes[i];
        const ggml_v1_tensor * parent = graph_get_parent(gb, node);

        // Only src0 and src1 are drawn; operands held in opt get no edge.
        if (node->src0) dot_edge(fp, gb, node, parent, node->src0, "x");
        if (node->src1) dot_edge(fp, gb, node, parent, node->src1, "y");
    }

    for (int i = 0; i < gb->n_leafs; i++) {
        const ggml_v1_tensor * node = gb->leafs[i];

        // Leaf edges skip the gradient lookup and always join the x ports.
        if (node->src0) {
            fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ label = \"x\"; ]\n",
                    (const void *) node->src0, "x", (const void *) node, "x");
        }
        if (node->src1) {
            fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ label = \"y\"; ]\n",
                    (const void *) node->src1, "x", (const void *) node, "x");
        }
    }

    fprintf(fp, "}\n");
    fclose(fp);

    // The image name is appended to the full file name, so graph.dot gives graph.dot.png.
    printf("%s: dot -Tpng %s -o %s.png && open %s.png\n", __func__, filename, filename, filename);
}

//
// system info: fixed for this build
//

int ggml_v1_cpu_has_avx(void) { return 1; }
// These answers are constants and do not query the processor, so they say nothing about the
// machine the program runs on.
int ggml_v1_cpu_has_avx2(void) { return 1; }
int ggml_v1_cpu_has_avx512(void) { return 0; }
int ggml_v1_cpu_has_fma(void) { return 1; }
// NEON, like the other ARM, WebAssembly and VSX answers below, belongs to a different architecture
// than AVX, hence 0 here.
int ggml_v1_cpu_has_neon(void) { return 0; }
int ggml_v1_cpu_has_arm_fma(void) { return 0; }
int ggml_v1_cpu_has_f16c(void) { return 1; }
int ggml_v1_cpu_has_fp16_va(void) { return 0; }
int ggml_v1_cpu_has_wasm_simd(void) { return 0; }
int ggml_v1_cpu_has_blas(void) { return 0; }
int ggml_v1_cpu_has_sse3(void) { return 1; }
int ggml_v1_cpu_has_vsx(void) { return 0; }
