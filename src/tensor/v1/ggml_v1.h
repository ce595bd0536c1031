// Tensor library v1: the first-generation tensor library (contexts, tensors,
// graph construction, threaded graph execution and the CPU kernels).
//
// Everything declared here has C linkage and the prefix ggml_v1_.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// The library's interface keeps default visibility under -fvisibility=hidden; the shared library's
// version script then decides what is exported.
#pragma GCC visibility push(default)

#ifdef __cplusplus
extern "C" {
#endif

#define GGML_V1_MAX_DIMS     4
#define GGML_V1_MAX_NODES    4096
#define GGML_V1_MAX_OPT      4
#define GGML_V1_MAX_CONTEXTS 64

typedef uint16_t ggml_v1_fp16_t;

float          ggml_v1_fp16_to_fp32(ggml_v1_fp16_t x);
ggml_v1_fp16_t ggml_v1_fp32_to_fp16(float x);

struct ggml_v1_object;
struct ggml_v1_context;

enum ggml_v1_type {
    GGML_V1_TYPE_Q4_0 = 0,
    GGML_V1_TYPE_Q4_1 = 1,
    GGML_V1_TYPE_I8   = 2,
    GGML_V1_TYPE_I16  = 3,
    GGML_V1_TYPE_I32  = 4,
    GGML_V1_TYPE_F16  = 5,
    GGML_V1_TYPE_F32  = 6,
    GGML_V1_TYPE_COUNT,
};

enum ggml_v1_op {
    GGML_V1_OP_NONE = 0,

    GGML_V1_OP_DUP,
    GGML_V1_OP_ADD,
    GGML_V1_OP_SUB,
    GGML_V1_OP_MUL,
    GGML_V1_OP_DIV,
    GGML_V1_OP_SQR,
    GGML_V1_OP_SQRT,
    GGML_V1_OP_SUM,
    GGML_V1_OP_MEAN,
    GGML_V1_OP_REPEAT,
    GGML_V1_OP_ABS,
    GGML_V1_OP_SGN,
    GGML_V1_OP_NEG,
    GGML_V1_OP_STEP,
    GGML_V1_OP_RELU,
    GGML_V1_OP_GELU,
    GGML_V1_OP_NORM,

    GGML_V1_OP_MUL_MAT,

    GGML_V1_OP_SCALE,
    GGML_V1_OP_CPY,
    GGML_V1_OP_RESHAPE,
    GGML_V1_OP_VIEW,
    GGML_V1_OP_PERMUTE,
    GGML_V1_OP_TRANSPOSE,
    GGML_V1_OP_GET_ROWS,
    GGML_V1_OP_DIAG_MASK_INF,
    GGML_V1_OP_SOFT_MAX,
    GGML_V1_OP_ROPE,
    GGML_V1_OP_CONV_1D_1S,
    GGML_V1_OP_CONV_1D_2S,

    GGML_V1_OP_FLASH_ATTN,
    GGML_V1_OP_FLASH_FF,

    GGML_V1_OP_COUNT,
};

// Header of one object in a context's arena (32 bytes).
struct ggml_v1_object {
    size_t offs;
    size_t size;
    struct ggml_v1_object * next;
    char padding[8];
};

// One tensor record (160 bytes in the arena).
struct ggml_v1_tensor {
    enum ggml_v1_type type;

    int32_t n_dims;
    int32_t ne[GGML_V1_MAX_DIMS]; // number of elements
    size_t  nb[GGML_V1_MAX_DIMS]; // stride in bytes

    enum ggml_v1_op op;

    bool is_param;

    struct ggml_v1_tensor * grad;
    struct ggml_v1_tensor * src0;
    struct ggml_v1_tensor * src1;
    struct ggml_v1_tensor * opt[GGML_V1_MAX_OPT];

    int32_t n_tasks;

    int32_t perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;

    void * data;
    char padding[8];
};

// The graph record. A zero-filled record is a valid empty graph.
//
// `failed` is set when the graph cannot be built or computed as asked: an
// expand that meets a NULL tensor or would exceed GGML_V1_MAX_NODES nodes or
// leafs, a work buffer that cannot be sized or placed, or a kernel that
// refused its operands (a row index or a rotation width outside the tensor).
// A failed graph is not computed, and its perf_runs does not advance.
struct ggml_v1_cgraph {
    int32_t n_nodes;
    int32_t n_leafs;
    int32_t n_threads;

    size_t work_size;
    struct ggml_v1_tensor * work;

    struct ggml_v1_tensor * nodes[GGML_V1_MAX_NODES];
    struct ggml_v1_tensor * grads[GGML_V1_MAX_NODES];
    struct ggml_v1_tensor * leafs[GGML_V1_MAX_NODES];

    int32_t perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;

    bool failed;
};

struct ggml_v1_scratch {
    size_t offs;
    size_t size;
    void * data;
};

struct ggml_v1_init_params {
    size_t mem_size;   // bytes
    void * mem_buffer; // NULL: the library allocates the arena
};

enum ggml_v1_task_type {
    GGML_V1_TASK_INIT = 0,
    GGML_V1_TASK_COMPUTE,
    GGML_V1_TASK_FINALIZE,
};

struct ggml_v1_compute_params {
    enum ggml_v1_task_type type;

    int32_t ith, nth;

    // work buffer shared by all threads
    size_t wsize;
    void * wdata;
};

// clocks
void    ggml_v1_time_init(void);
int64_t ggml_v1_time_ms(void);
int64_t ggml_v1_time_us(void);
int64_t ggml_v1_cycles(void);
int64_t ggml_v1_cycles_per_ms(void);

// debug listing of a context
void ggml_v1_print_object (const struct ggml_v1_object * obj);
void ggml_v1_print_objects(const struct ggml_v1_context * ctx);

// types and sizes
int    ggml_v1_nelements(const struct ggml_v1_tensor * tensor);
int    ggml_v1_nrows    (const struct ggml_v1_tensor * tensor);
size_t ggml_v1_nbytes   (const struct ggml_v1_tensor * tensor);

int    ggml_v1_blck_size (enum ggml_v1_type type);
size_t ggml_v1_type_size (enum ggml_v1_type type); // size in bytes for all elements in a block
float  ggml_v1_type_sizef(enum ggml_v1_type type); // ggml_v1_type_size()/ggml_v1_blck_size() as float

size_t ggml_v1_element_size(const struct ggml_v1_tensor * tensor);

// contexts
struct ggml_v1_context * ggml_v1_init(struct ggml_v1_init_params params);
void                     ggml_v1_free(struct ggml_v1_context * ctx);

size_t ggml_v1_used_mem(const struct ggml_v1_context * ctx);

size_t ggml_v1_set_scratch(struct ggml_v1_context * ctx, struct ggml_v1_scratch scratch);

// tensors
struct ggml_v1_tensor * ggml_v1_new_tensor_impl(
        struct ggml_v1_context * ctx,
        enum   ggml_v1_type type,
        int    n_dims,
        const int * ne,
        void * data);

struct ggml_v1_tensor * ggml_v1_new_tensor(
        struct ggml_v1_context * ctx,
        enum   ggml_v1_type type,
        int    n_dims,
        const int * ne);

struct ggml_v1_tensor * ggml_v1_new_tensor_1d(
        struct ggml_v1_context * ctx,
        enum   ggml_v1_type type,
        int    ne0);

struct ggml_v1_tensor * ggml_v1_new_tensor_2d(
        struct ggml_v1_context * ctx,
        enum   ggml_v1_type type,
        int    ne0,
        int    ne1);

struct ggml_v1_tensor * ggml_v1_new_tensor_3d(
        struct ggml_v1_context * ctx,
        enum   ggml_v1_type type,
        int    ne0,
        int    ne1,
        int    ne2);

struct ggml_v1_tensor * ggml_v1_new_tensor_4d(
        struct ggml_v1_context * ctx,
        enum   ggml_v1_type type,
        int    ne0,
        int    ne1,
        int    ne2,
        int    ne3);

struct ggml_v1_tensor * ggml_v1_new_i32(struct ggml_v1_context * ctx, int32_t value);
struct ggml_v1_tensor * ggml_v1_new_f32(struct ggml_v1_context * ctx, float value);

struct ggml_v1_tensor * ggml_v1_dup_tensor (struct ggml_v1_context * ctx, const struct ggml_v1_tensor * src);
struct ggml_v1_tensor * ggml_v1_view_tensor(struct ggml_v1_context * ctx, const struct ggml_v1_tensor * src);

struct ggml_v1_tensor * ggml_v1_set_zero(struct ggml_v1_tensor * tensor);
struct ggml_v1_tensor * ggml_v1_set_i32 (struct ggml_v1_tensor * tensor, int32_t value);
struct ggml_v1_tensor * ggml_v1_set_f32 (struct ggml_v1_tensor * tensor, float value);

int32_t ggml_v1_get_i32_1d(const struct ggml_v1_tensor * tensor, int i);
void    ggml_v1_set_i32_1d(const struct ggml_v1_tensor * tensor, int i, int32_t value);

float   ggml_v1_get_f32_1d(const struct ggml_v1_tensor * tensor, int i);
void    ggml_v1_set_f32_1d(const struct ggml_v1_tensor * tensor, int i, float value);

void *  ggml_v1_get_data    (const struct ggml_v1_tensor * tensor);
float * ggml_v1_get_data_f32(const struct ggml_v1_tensor * tensor);

//
// operations (recorded as graph nodes, computed by ggml_v1_graph_compute)
//
// Every constructor answers NULL (having printed why, where there is
// something to say) when its result or a parameter tensor cannot be placed
// in the context, or when a required operand is NULL.

struct ggml_v1_tensor * ggml_v1_dup_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, bool inplace);
struct ggml_v1_tensor * ggml_v1_dup(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
struct ggml_v1_tensor * ggml_v1_dup_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);

struct ggml_v1_tensor * ggml_v1_add_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b, bool inplace);
struct ggml_v1_tensor * ggml_v1_add(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
struct ggml_v1_tensor * ggml_v1_add_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);

struct ggml_v1_tensor * ggml_v1_sub_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b, bool inplace);
struct ggml_v1_tensor * ggml_v1_sub(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
struct ggml_v1_tensor * ggml_v1_sub_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);

struct ggml_v1_tensor * ggml_v1_mul_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b, bool inplace);
struct ggml_v1_tensor * ggml_v1_mul(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
struct ggml_v1_tensor * ggml_v1_mul_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);

struct ggml_v1_tensor * ggml_v1_div_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b, bool inplace);
struct ggml_v1_tensor * ggml_v1_div(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
struct ggml_v1_tensor * ggml_v1_div_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);

#define GGML_V1_UNARY_DECL(name) \
    struct ggml_v1_tensor * ggml_v1_##name##_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, bool inplace); \
    struct ggml_v1_tensor * ggml_v1_##name(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a); \
    struct ggml_v1_tensor * ggml_v1_##name##_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);

GGML_V1_UNARY_DECL(sqr)
GGML_V1_UNARY_DECL(sqrt)
GGML_V1_UNARY_DECL(abs)
GGML_V1_UNARY_DECL(sgn)
GGML_V1_UNARY_DECL(neg)
GGML_V1_UNARY_DECL(step)
GGML_V1_UNARY_DECL(relu)
GGML_V1_UNARY_DECL(gelu)
GGML_V1_UNARY_DECL(norm) // normalize along rows

#undef GGML_V1_UNARY_DECL

// return scalar
struct ggml_v1_tensor * ggml_v1_sum(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);

// mean along rows
struct ggml_v1_tensor * ggml_v1_mean(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);

// a repeated to b's shape; a itself when both have the same shape and a has no gradient
struct ggml_v1_tensor * ggml_v1_repeat(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);

// a is [k, n], b is [k, m]: the F32 result is [n, m]
struct ggml_v1_tensor * ggml_v1_mul_mat(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);

// a is scaled in place by the scalar b in both forms
struct ggml_v1_tensor * ggml_v1_scale_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b, bool inplace);
struct ggml_v1_tensor * ggml_v1_scale(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
struct ggml_v1_tensor * ggml_v1_scale_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);

// a -> b, return view(b)
struct ggml_v1_tensor * ggml_v1_cpy_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b, bool inplace);
struct ggml_v1_tensor * ggml_v1_cpy(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
struct ggml_v1_tensor * ggml_v1_cpy_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);

// return view(a), b specifies the new shape
struct ggml_v1_tensor * ggml_v1_reshape(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
struct ggml_v1_tensor * ggml_v1_reshape_2d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int ne0, int ne1);
struct ggml_v1_tensor * ggml_v1_reshape_3d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int ne0, int ne1, int ne2);

// offset in bytes
struct ggml_v1_tensor * ggml_v1_view_1d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int ne0, size_t offset);
struct ggml_v1_tensor * ggml_v1_view_2d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int ne0, int ne1,
        size_t nb1, // row stride in bytes
        size_t offset);

struct ggml_v1_tensor * ggml_v1_permute(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
        int axis0, int axis1, int axis2, int axis3);

// view with dimensions 0 and 1 swapped
struct ggml_v1_tensor * ggml_v1_transpose(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);

struct ggml_v1_tensor * ggml_v1_get_rows(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);

// set elements above the diagonal to -INF, in place
struct ggml_v1_tensor * ggml_v1_diag_mask_inf(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int n_past);

// in place
struct ggml_v1_tensor * ggml_v1_soft_max(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);

// rotary position embedding, in place
// mode 0: positions n_past + i2 for every row; other modes: rows from n_past on, at their own index
struct ggml_v1_tensor * ggml_v1_rope(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int n_past, int n_dims, int mode);

// 1-D convolutions with zero padding, stride 1 and stride 2
struct ggml_v1_tensor * ggml_v1_conv_1d_1s(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
struct ggml_v1_tensor * ggml_v1_conv_1d_2s(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);

struct ggml_v1_tensor * ggml_v1_flash_attn(struct ggml_v1_context * ctx,
        struct ggml_v1_tensor * q, struct ggml_v1_tensor * k, struct ggml_v1_tensor * v, bool masked);

struct ggml_v1_tensor * ggml_v1_flash_ff(struct ggml_v1_context * ctx,
        struct ggml_v1_tensor * a,
        struct ggml_v1_tensor * b0, struct ggml_v1_tensor * b1,
        struct ggml_v1_tensor * c0, struct ggml_v1_tensor * c1);

//
// graphs
//

void ggml_v1_set_param(struct ggml_v1_context * ctx, struct ggml_v1_tensor * tensor);

void ggml_v1_build_forward_expand(struct ggml_v1_cgraph * cgraph, struct ggml_v1_tensor * tensor);

struct ggml_v1_cgraph ggml_v1_build_forward(struct ggml_v1_tensor * tensor);

void ggml_v1_graph_compute(struct ggml_v1_context * ctx, struct ggml_v1_cgraph * cgraph);
void ggml_v1_graph_reset  (struct ggml_v1_cgraph * cgraph);

// print info and performance information for the graph
void ggml_v1_graph_print(const struct ggml_v1_cgraph * cgraph);

// dump the graph into a file using the dot format
void ggml_v1_graph_dump_dot(const struct ggml_v1_cgraph * gb, const struct ggml_v1_cgraph * gf, const char * filename);

//
// training: backward graph and optimisers
//

#define GGML_V1_MAX_PARAMS 16

enum ggml_v1_opt_type {
    GGML_V1_OPT_ADAM  = 0,
    GGML_V1_OPT_LBFGS = 1,
};

enum ggml_v1_linesearch {
    GGML_V1_LINESEARCH_ARMIJO = 0, // a trial step is accepted on sufficient decrease alone
    GGML_V1_LINESEARCH_WOLFE  = 1, // it must also meet the curvature condition
};

enum ggml_v1_opt_result {
    GGML_V1_OPT_OK             = 0,
    GGML_V1_OPT_NOT_CONVERGED  = 1,
    GGML_V1_OPT_CONTEXT_FAILED = 2, // no context could be made, or it has no room for the run
    GGML_V1_OPT_BAD_WOLFE      = 3,
    GGML_V1_OPT_NO_PARAMETERS  = 4, // f depends on no parameter tensor
    GGML_V1_OPT_NOT_SCALAR     = 5, // f has more than one element
    GGML_V1_OPT_BAD_SETTINGS   = 6, // negative iteration counts, no history, step sizes not above 0, decay >= 1
    GGML_V1_OPT_BAD_GRAPH      = 7, // a gradient the library cannot form, or no room for the backward graph

    GGML_V1_OPT_LS_NOT_DESCENT     = -128,
    GGML_V1_OPT_LS_STEP_TOO_SMALL  = -127,
    GGML_V1_OPT_LS_STEP_TOO_LARGE  = -126,
    GGML_V1_OPT_LS_TOO_MANY_TRIALS = -125,
    GGML_V1_OPT_LS_BAD_STEP        = -124,
};

// `type` and `lbfgs.linesearch` hold the values of their enumerations as plain int32, so that other values
// (which the methods define) are valid too.
struct ggml_v1_opt_params {
    int32_t type; // ggml_v1_opt_type; any other value: no method runs

    int n_threads;

    int   past;               // values kept for the delta test; 0 or less: no delta test
    float delta;              // bound of the relative change against the value `past` iterations back
    int   max_no_improvement; // iterations without a new best value that end the run; 0 or less: never

    bool print_forward_graph;  // after the run: print the graph and write opt-forward.dot here
    bool print_backward_graph; // after the run: print the graph and write opt-backward.dot here

    struct {
        int   n_iter;
        float alpha; // learning rate
        float beta1;
        float beta2;
        float eps;   // added to the root of the corrected second moment
        float eps_f; // bound of the relative change between two iterations
        float eps_g; // read by neither method
    } adam;

    struct {
        int   m;      // correction pairs kept
        int   n_iter; // 0: no limit
        int   max_linesearch;
        float eps;    // bound of gradient norm over parameter norm
        float ftol;   // sufficient decrease
        float wolfe;  // curvature
        float min_step;
        float max_step;
        int32_t linesearch; // ggml_v1_linesearch; 2 is searched like 1, other values like 1 without its test
    } lbfgs;
};

// Extends the forward graph gf with the gradient of its output with respect to every parameter. A
// gradient the library cannot form, or no room in ctx, marks the result failed (with a message).
struct ggml_v1_cgraph ggml_v1_build_backward(struct ggml_v1_context * ctx, struct ggml_v1_cgraph * gf, bool keep);

struct ggml_v1_opt_params ggml_v1_opt_default_params(enum ggml_v1_opt_type type);

// Minimises the one-element tensor f over its graph's parameters; the result stays in them. ctx may be
// NULL (the run then works in a context of its own).
enum ggml_v1_opt_result ggml_v1_opt(struct ggml_v1_context * ctx, struct ggml_v1_opt_params params, struct ggml_v1_tensor * f);

//
// system info
//

int ggml_v1_cpu_has_avx(void);
int ggml_v1_cpu_has_avx2(void);
int ggml_v1_cpu_has_avx512(void);
int ggml_v1_cpu_has_fma(void);
int ggml_v1_cpu_has_neon(void);
int ggml_v1_cpu_has_arm_fma(void);
int ggml_v1_cpu_has_f16c(void);
int ggml_v1_cpu_has_fp16_va(void);
int ggml_v1_cpu_has_wasm_simd(void);
int ggml_v1_cpu_has_blas(void);
int ggml_v1_cpu_has_sse3(void);
int ggml_v1_cpu_has_vsx(void);

#ifdef __cplusplus
}
#endif

#pragma GCC visibility pop
