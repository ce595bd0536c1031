// Diagnostic exports of a graph: a table on standard output and a Graphviz dot file.
#include "ggml_v2_internal.h"

#include <errno.h>
#include <stdio.h>

using namespace qmre_v2;

namespace {

// The first node of the graph whose gradient is `node`, or NULL.
const ggml_v2_tensor* get_gradient_parent(const ggml_v2_cgraph* cgraph, const ggml_v2_tensor* node) {
    // Only nodes are searched, so a leaf is found only through a node whose grad points at it. The
    // scan is linear and the dot export calls it for each node and again for each operand, so the
    // cost of an export grows with the square of n_nodes.
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const ggml_v2_tensor* parent = cgraph->nodes[i];
        if (parent->grad == node) return parent;
    }
    return nullptr;
}

// A null graph counts as containing everything. That lets ggml_v2_graph_dump_dot be called with a
// null gf, in which case the nodes with a gradient that are not parameters come out green.
bool graph_contains_node(const ggml_v2_cgraph* cgraph, const ggml_v2_tensor* node) {
    if (cgraph == nullptr) return true;
    for (int i = 0; i < cgraph->n_nodes; i++)
        if (cgraph->nodes[i] == node) return true;
    return false;
}

// Draws the edge from operand to node. A gradient node has no box of its own, so either end that
// is a gradient is redirected to the "g" port of the node owning it. If G is the gradient of N and
// G reads N, the edge runs from N:x to N:g, dashed and with an empty arrowhead because its target
// is a gradient.
void dump_edge(FILE* fp, const ggml_v2_cgraph* gb, const ggml_v2_tensor* node, const ggml_v2_tensor* parent,
               const ggml_v2_tensor* operand, const char* label) {
    const ggml_v2_tensor* q = get_gradient_parent(gb, operand);
    fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ arrowhead = %s; style = %s; label = \"%s\"; ]\n",
            q ? (const void*)q : (const void*)operand, q ? "g" : "x", parent ? (const void*)parent : (const void*)node,
            parent ? "g" : "x", parent ? "empty" : "vee", parent ? "dashed" : "solid", label);
}

}  // namespace

extern "C" {

void ggml_v2_graph_print(const ggml_v2_cgraph* cgraph) {
    int64_t perf_total_per_op_us[GGML_V2_OP_COUNT] = {0};

    printf("=== GRAPH ===\n");
    printf("n_nodes = %d\n", cgraph->n_nodes);
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const ggml_v2_tensor* node = cgraph->nodes[i];
        // Raised to at least 1 us so that an op present in the graph never totals 0 and is not
        // dropped by the summary loop below. Three nodes measured at 0 us therefore add up to
        // 0.003 ms there, while their own rows still print the raw time.
        const int64_t t = node->perf_time_us > 1 ? node->perf_time_us : 1;
        if ((unsigned)node->op < GGML_V2_OP_COUNT) perf_total_per_op_us[node->op] += t;

        // per-run figures of a node that never ran are shown as 0
        const double cpu_ms = (double)node->perf_cycles / (double)ggml_v2_cycles_per_ms();
        const double wall_ms = (double)node->perf_time_us * 0.001;
        const double runs = (double)node->perf_runs;
        printf(" - %3d: [ %5ld, %5ld, %5ld] %16s %s (%3d) cpu = %7.3f / %7.3f ms, wall = %7.3f / %7.3f ms\n", i,
               (long)node->ne[0], (long)node->ne[1], (long)node->ne[2], GGML_V2_OP_LABEL[node->op],
               node->is_param ? "x" : node->grad ? "g" : " ", node->perf_runs, cpu_ms,
               runs > 0 ? cpu_ms / runs : 0.0, wall_ms, runs > 0 ? wall_ms / runs : 0.0);
    }

    printf("n_leafs = %d\n", cgraph->n_leafs);
    for (int i = 0; i < cgraph->n_leafs; i++) {
        const ggml_v2_tensor* node = cgraph->leafs[i];
        printf(" - %3d: [ %5ld, %5ld] %8s\n", i, (long)node->ne[0], (long)node->ne[1], GGML_V2_OP_LABEL[node->op]);
    }

    for (int i = 0; i < GGML_V2_OP_COUNT; i++) {
        // A total of 0 can only mean that no node used the op, since each node adds at least 1.
        if (perf_total_per_op_us[i] == 0) continue;
        printf("perf_total_per_op_us[%16s] = %7.3f ms\n", GGML_V2_OP_LABEL[i], (double)perf_total_per_op_us[i] * 0.001);
    }
    printf("========================================\n");
}

// Boxes and edges come from gb; gf is consulted only to choose a colour. If the file cannot be
// opened, the reason goes to standard error and the caller gets no status back.
void ggml_v2_graph_dump_dot(const ggml_v2_cgraph* gb, const ggml_v2_cgraph* gf, const char* filename) {
    FILE* fp = fopen(filename, "w");
    if (fp == nullptr) {
        fprintf(stderr, "%s: cannot open '%s' for writing: %s\n", "ggml_v2_graph_dump_dot", filename, strerror(errno));
        return;
    }

    fprintf(fp, "digraph G {\n");
    fprintf(fp, "  newrank = true;\n");
    fprintf(fp, "  rankdir = LR;\n");

    for (int i = 0; i < gb->n_nodes; i++) {
        const ggml_v2_tensor* node = gb->nodes[i];
        // Gradients are shown as the "g" cell of their owner's box. Drawing them here too would
        // leave boxes that dump_edge never connects.
        if (get_gradient_parent(gb, node) != nullptr) continue;

        const char* color;
        // The order of the tests matters: a parameter stays yellow even when it also has a
        // gradient.
        if (node->is_param)
            color = "yellow";
        else if (node->grad)
            color = graph_contains_node(gf, node) ? "green" : "lightblue";
        else
            color = "white";

        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"", (const void*)node, color);
        // In a record label "|" separates the cells, and <x> and <g> name the ports that the edges
        // attach to.
        if (node->name[0] != '\0') fprintf(fp, "%s |", node->name);
        fprintf(fp, "%d [%ld, %ld] | <x>%s", i, (long)node->ne[0], (long)node->ne[1], GGML_V2_OP_SYMBOL[node->op]);
        if (node->grad)
            fprintf(fp, " | <g>%s\"; ]\n", GGML_V2_OP_SYMBOL[node->grad->op]);
        else
            fprintf(fp, "\"; ]\n");
    }

    for (int i = 0; i < gb->n_leafs; i++) {
        const ggml_v2_tensor* node = gb->leafs[i];
        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"<x>", (const void*)node, "pink");
        if (node->name[0] != '\0') fprintf(fp, "%s | ", node->name);
        // A leaf with one element shows its value; larger ones show their index and first two
        // extents.
        if (ggml_v2_nelements(node) == 1) {
            if (node->type == GGML_V2_TYPE_I8 || node->type == GGML_V2_TYPE_I16 || node->type == GGML_V2_TYPE_I32)
                fprintf(fp, "%d", ggml_v2_get_i32_1d(node, 0));
            else
                fprintf(fp, "%.1e", (double)ggml_v2_get_f32_1d(node, 0));
        } else {
            fprintf(fp, "CONST %d [%ld, %ld]", i, (long)node->ne[0], (long)node->ne[1]);
        }
        fprintf(fp, "\"; ]\n");
    }

    for (int i = 0; i < gb->n_nodes; i++) {
        const ggml_v2_tensor* node = gb->nodes[i];
        const ggml_v2_tensor* parent = get_gradient_parent(gb, node);
        if (node->src0) dump_edge(fp, gb, node, parent, node->src0, "x");
        if (node->src1) dump_edge(fp, gb, node, parent, node->src1, "y");
    }

    // Leaf edges use the "x" ports directly, with no redirection to a gradient's owner.
    for (int i = 0; i < gb->n_leafs; i++) {
        const ggml_v2_tensor* node = gb->leafs[i];
        if (node->src0)
            fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ label = \"x\"; ]\n", (const void*)node->src0, "x",
                    (const void*)node, "x");
        if (node->src1)
            fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ label = \"y\"; ]\n", (const void*)node->src1, "x",
                    (const void*)node, "x");
    }

    fprintf(fp, "}\n");
    fclose(fp);

    // The command is only printed for the user to run; nothing is executed here.
    printf("%s: dot -Tpng %s -o %s.png && open %s.png\n", "ggml_v2_graph_dump_dot", filename, filename, filename);
}

}  // extern "C"
