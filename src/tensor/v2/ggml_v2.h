// Tensor library v2: the second-generation tensor library of QMRE.
//
// Tensors live in fixed arenas (contexts); operation constructors only record graph nodes; the
// executor runs a graph node by node on a set of worker threads created for each computation.
// Quantised weights come in two families of block layouts ("shuffled" and "unshuffled"); the
// process-wide switch `quants_unshuffled` says which family the kernels read.
//
// Every function here has C linkage and an unmangled name; the block records and the internal
// helpers live in namespace qmre_v2 (see ggml_v2_internal.h) and are not part of this interface.
#pragma once

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

// The library's interface keeps default visibility under -fvisibility=hidden; the shared library's
// version script then decides what is exported.
#pragma GCC visibility push(default)

#ifdef __cplusplus
extern "C" {
#endif

#define GGML_V2_MAX_DIMS 4
#define GGML_V2_MAX_NODES 4096
#define GGML_V2_MAX_CONTEXTS 64
#define GGML_V2_MAX_OPT 4
#define GGML_V2_MAX_NAME 32
#define GGML_V2_MEM_ALIGN 16
#define GGML_V2_OBJECT_HEADER_SIZE 32

typedef uint16_t ggml_v2_fp16_t;

enum ggml_v2_type {
    GGML_V2_TYPE_F32 = 0,
    GGML_V2_TYPE_F16 = 1,
    GGML_V2_TYPE_Q4_0 = 2,
    GGML_V2_TYPE_Q4_1 = 3,
    GGML_V2_TYPE_Q4_2 = 4,
    GGML_V2_TYPE_Q4_3 = 5,
    GGML_V2_TYPE_Q5_0 = 6,
    GGML_V2_TYPE_Q5_1 = 7,
    GGML_V2_TYPE_Q8_0 = 8,
    GGML_V2_TYPE_Q8_1 = 9,
    GGML_V2_TYPE_I8 = 10,
    GGML_V2_TYPE_I16 = 11,
    GGML_V2_TYPE_I32 = 12,
    GGML_V2_TYPE_Q8_1B = 13,
    GGML_V2_TYPE_COUNT = 14,
};

enum ggml_v2_backend {
    GGML_V2_BACKEND_CPU = 0,
    GGML_V2_BACKEND_CUDA = 1,
};

// File-type code of version-2 model files.
enum ggml_v2_ftype {
    GGML_V2_FTYPE_ALL_F32 = 0,
    GGML_V2_FTYPE_MOSTLY_F16 = 1,
    GGML_V2_FTYPE_MOSTLY_Q4_0 = 2,
    GGML_V2_FTYPE_MOSTLY_Q4_1 = 3,
    GGML_V2_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    GGML_V2_FTYPE_MOSTLY_Q4_2 = 5,
    GGML_V2_FTYPE_MOSTLY_Q4_3 = 6,
    GGML_V2_FTYPE_MOSTLY_Q8_0 = 7,
    GGML_V2_FTYPE_MOSTLY_Q5_0 = 8,
    GGML_V2_FTYPE_MOSTLY_Q5_1 = 9,
};

enum ggml_v2_op {
    GGML_V2_OP_NONE = 0,
    GGML_V2_OP_DUP,
    GGML_V2_OP_ADD,
    GGML_V2_OP_ADD1,
    GGML_V2_OP_ACC,
    GGML_V2_OP_SUB,
    GGML_V2_OP_MUL,
    GGML_V2_OP_DIV,
    GGML_V2_OP_SQR,
    GGML_V2_OP_SQRT,
    GGML_V2_OP_LOG,
    GGML_V2_OP_SUM,
    GGML_V2_OP_SUM_ROWS,
    GGML_V2_OP_MEAN,
    GGML_V2_OP_REPEAT,
    GGML_V2_OP_ABS,
    GGML_V2_OP_SGN,
    GGML_V2_OP_NEG,
    GGML_V2_OP_STEP,
    GGML_V2_OP_RELU,
    GGML_V2_OP_GELU,
    GGML_V2_OP_SILU,
    GGML_V2_OP_SILU_BACK,
    GGML_V2_OP_NORM,
    GGML_V2_OP_RMS_NORM,
    GGML_V2_OP_RMS_NORM_BACK,
    GGML_V2_OP_MUL_MAT,
    GGML_V2_OP_SCALE,
    GGML_V2_OP_SET,
    GGML_V2_OP_CPY,
    GGML_V2_OP_CONT,
    GGML_V2_OP_RESHAPE,
    GGML_V2_OP_VIEW,
    GGML_V2_OP_PERMUTE,
    GGML_V2_OP_TRANSPOSE,
    GGML_V2_OP_GET_ROWS,
    GGML_V2_OP_GET_ROWS_BACK,
    GGML_V2_OP_DIAG,
    GGML_V2_OP_DIAG_MASK_INF,
    GGML_V2_OP_DIAG_MASK_ZERO,
    GGML_V2_OP_SOFT_MAX,
    GGML_V2_OP_ROPE,
    GGML_V2_OP_ROPE_BACK,
    GGML_V2_OP_ALIBI,
    GGML_V2_OP_CONV_1D_1S,
    GGML_V2_OP_CONV_1D_2S,
    GGML_V2_OP_FLASH_ATTN,
    GGML_V2_OP_FLASH_FF,
    GGML_V2_OP_MAP_UNARY,
    GGML_V2_OP_MAP_BINARY,
    GGML_V2_OP_COUNT,
};

// Header that precedes every object in a context's arena (32 bytes).
struct ggml_v2_object {
    size_t offs;
    size_t size;
    struct ggml_v2_object* next;
    char padding[8];
};

// A tensor record (224 bytes).
struct ggml_v2_tensor {
    enum ggml_v2_type type;
    int32_t backend;
    int32_t n_dims;
    int64_t ne[GGML_V2_MAX_DIMS];  // number of elements
    size_t nb[GGML_V2_MAX_DIMS];   // stride in bytes
    enum ggml_v2_op op;
    bool is_param;
    struct ggml_v2_tensor* grad;
    struct ggml_v2_tensor* src0;
    struct ggml_v2_tensor* src1;
    struct ggml_v2_tensor* opt[GGML_V2_MAX_OPT];
    int32_t n_tasks;
    int32_t perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;
    void* data;
    char name[GGML_V2_MAX_NAME];
    char padding[16];
};

// Graph record: pointers only, owned by the caller.
struct ggml_v2_cgraph {
    int32_t n_nodes;
    int32_t n_leafs;
    int32_t n_threads;
    size_t work_size;
    struct ggml_v2_tensor* work;
    struct ggml_v2_tensor* nodes[GGML_V2_MAX_NODES];
    struct ggml_v2_tensor* grads[GGML_V2_MAX_NODES];
    struct ggml_v2_tensor* leafs[GGML_V2_MAX_NODES];
    int32_t perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;

    // Set when the graph could not be built as asked: an expand that met a NULL tensor (a constructor
    // that found no room in its context) or a backward graph that did not fit. A failed graph is not
    // computed.
    bool failed;
};

struct ggml_v2_scratch {
    size_t offs;
    size_t size;
    void* data;
};

struct ggml_v2_init_params {
    size_t mem_size;   // bytes
    void* mem_buffer;  // if NULL, memory will be allocated internally
    bool no_alloc;     // don't allocate memory for the tensor data
};

struct ggml_v2_context;

enum ggml_v2_task_type {
    GGML_V2_TASK_INIT = 0,
    GGML_V2_TASK_COMPUTE,
    GGML_V2_TASK_FINALIZE,
};

struct ggml_v2_compute_params {
    enum ggml_v2_task_type type;
    int ith, nth;
    size_t wsize;  // work buffer for all threads
    void* wdata;
};

// Row functions of one element type in one layout family.
typedef void (*ggml_v2_dequantize_row_q_t)(const void* x, float* y, int k);
typedef void (*ggml_v2_quantize_row_q_t)(const float* x, void* y, int k);
typedef void (*ggml_v2_vec_dot_q_t)(const int n, float* s, const void* x, const void* y);

typedef struct {
    ggml_v2_dequantize_row_q_t dequantize_row_q;
    ggml_v2_quantize_row_q_t quantize_row_q;
    ggml_v2_quantize_row_q_t quantize_row_q_reference;
    ggml_v2_quantize_row_q_t quantize_row_q_dot;
    ggml_v2_vec_dot_q_t vec_dot_q;
    enum ggml_v2_type vec_dot_type;
} ggml_v2_quantize_fns;

typedef void (*ggml_v2_map_unary_fn)(const int, float*, const float*);
typedef void (*ggml_v2_map_binary_fn)(const int, float*, const float*, const float*);

// ---- layout switch ----
extern bool quants_unshuffled;
void SetQuantsUnshuffled(bool unshuffled);
bool GetQuantsUnshuffled(void);

// ---- half precision, clocks, file types ----
float ggml_v2_fp16_to_fp32(ggml_v2_fp16_t x);
ggml_v2_fp16_t ggml_v2_fp32_to_fp16(float x);
void ggml_v2_fp16_to_fp32_row(const ggml_v2_fp16_t* x, float* y, size_t n);
void ggml_v2_fp32_to_fp16_row(const float* x, ggml_v2_fp16_t* y, size_t n);

void ggml_v2_time_init(void);
int64_t ggml_v2_time_ms(void);
int64_t ggml_v2_time_us(void);
int64_t ggml_v2_cycles(void);
int64_t ggml_v2_cycles_per_ms(void);

enum ggml_v2_type ggml_v2_ftype_to_ggml_v2_type(enum ggml_v2_ftype ftype);

// ---- type traits ----
int ggml_v2_blck_size(enum ggml_v2_type type);
size_t ggml_v2_type_size(enum ggml_v2_type type);
float ggml_v2_type_sizef(enum ggml_v2_type type);
const char* ggml_v2_type_name(enum ggml_v2_type type);
size_t ggml_v2_element_size(const struct ggml_v2_tensor* tensor);
bool ggml_v2_is_quantized(enum ggml_v2_type type);
ggml_v2_quantize_fns ggml_v2_internal_get_quantize_fn(size_t i);

// ---- contexts and tensors ----
struct ggml_v2_context* ggml_v2_init(struct ggml_v2_init_params params);
void ggml_v2_free(struct ggml_v2_context* ctx);
size_t ggml_v2_used_mem(const struct ggml_v2_context* ctx);
size_t ggml_v2_set_scratch(struct ggml_v2_context* ctx, struct ggml_v2_scratch scratch);
void ggml_v2_print_object(const struct ggml_v2_object* obj);
void ggml_v2_print_objects(const struct ggml_v2_context* ctx);

int64_t ggml_v2_nelements(const struct ggml_v2_tensor* tensor);
int ggml_v2_nrows(const struct ggml_v2_tensor* tensor);
size_t ggml_v2_nbytes(const struct ggml_v2_tensor* tensor);

struct ggml_v2_tensor* ggml_v2_new_tensor_impl(struct ggml_v2_context* ctx, enum ggml_v2_type type, int n_dims,
                                               const int64_t* ne, void* data);
struct ggml_v2_tensor* ggml_v2_new_tensor(struct ggml_v2_context* ctx, enum ggml_v2_type type, int n_dims,
                                          const int64_t* ne);
struct ggml_v2_tensor* ggml_v2_new_tensor_1d(struct ggml_v2_context* ctx, enum ggml_v2_type type, int64_t ne0);
struct ggml_v2_tensor* ggml_v2_new_tensor_2d(struct ggml_v2_context* ctx, enum ggml_v2_type type, int64_t ne0,
                                             int64_t ne1);
struct ggml_v2_tensor* ggml_v2_new_tensor_3d(struct ggml_v2_context* ctx, enum ggml_v2_type type, int64_t ne0,
                                             int64_t ne1, int64_t ne2);
struct ggml_v2_tensor* ggml_v2_new_tensor_4d(struct ggml_v2_context* ctx, enum ggml_v2_type type, int64_t ne0,
                                             int64_t ne1, int64_t ne2, int64_t ne3);
struct ggml_v2_tensor* ggml_v2_new_i32(struct ggml_v2_context* ctx, int32_t value);
struct ggml_v2_tensor* ggml_v2_new_f32(struct ggml_v2_context* ctx, float value);
struct ggml_v2_tensor* ggml_v2_dup_tensor(struct ggml_v2_context* ctx, const struct ggml_v2_tensor* src);
struct ggml_v2_tensor* ggml_v2_view_tensor(struct ggml_v2_context* ctx, const struct ggml_v2_tensor* src);

struct ggml_v2_tensor* ggml_v2_set_zero(struct ggml_v2_tensor* tensor);
struct ggml_v2_tensor* ggml_v2_set_i32(struct ggml_v2_tensor* tensor, int32_t value);
struct ggml_v2_tensor* ggml_v2_set_f32(struct ggml_v2_tensor* tensor, float value);
int32_t ggml_v2_get_i32_1d(const struct ggml_v2_tensor* tensor, int i);
void ggml_v2_set_i32_1d(const struct ggml_v2_tensor* tensor, int i, int32_t value);
float ggml_v2_get_f32_1d(const struct ggml_v2_tensor* tensor, int i);
void ggml_v2_set_f32_1d(const struct ggml_v2_tensor* tensor, int i, float value);
void* ggml_v2_get_data(const struct ggml_v2_tensor* tensor);
float* ggml_v2_get_data_f32(const struct ggml_v2_tensor* tensor);
const char* ggml_v2_get_name(const struct ggml_v2_tensor* tensor);
void ggml_v2_set_name(struct ggml_v2_tensor* tensor, const char* name);

// ---- operation constructors ----
struct ggml_v2_tensor* ggml_v2_dup_impl(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a, bool inplace);
struct ggml_v2_tensor* ggml_v2_dup(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a);
struct ggml_v2_tensor* ggml_v2_dup_inplace(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a);

struct ggml_v2_tensor* ggml_v2_add_impl(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                        struct ggml_v2_tensor* b, bool inplace);
struct ggml_v2_tensor* ggml_v2_add(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a, struct ggml_v2_tensor* b);
struct ggml_v2_tensor* ggml_v2_add_inplace(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                           struct ggml_v2_tensor* b);
struct ggml_v2_tensor* ggml_v2_add1_impl(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                         struct ggml_v2_tensor* b, bool inplace);
struct ggml_v2_tensor* ggml_v2_add1(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a, struct ggml_v2_tensor* b);
struct ggml_v2_tensor* ggml_v2_add1_inplace(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                            struct ggml_v2_tensor* b);
struct ggml_v2_tensor* ggml_v2_acc_impl(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                        struct ggml_v2_tensor* b, size_t nb1, size_t nb2, size_t nb3, size_t offset,
                                        bool inplace);
struct ggml_v2_tensor* ggml_v2_acc(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a, struct ggml_v2_tensor* b,
                                   size_t nb1, size_t nb2, size_t nb3, size_t offset);
struct ggml_v2_tensor* ggml_v2_acc_inplace(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                           struct ggml_v2_tensor* b, size_t nb1, size_t nb2, size_t nb3,
                                           size_t offset);
struct ggml_v2_tensor* ggml_v2_sub_impl(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                        struct ggml_v2_tensor* b, bool inplace);
struct ggml_v2_tensor* ggml_v2_sub(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a, struct ggml_v2_tensor* b);
struct ggml_v2_tensor* ggml_v2_sub_inplace(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                           struct ggml_v2_tensor* b);
struct ggml_v2_tensor* ggml_v2_mul_impl(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                        struct ggml_v2_tensor* b, bool inplace);
struct ggml_v2_tensor* ggml_v2_mul(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a, struct ggml_v2_tensor* b);
struct ggml_v2_tensor* ggml_v2_mul_inplace(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                           struct ggml_v2_tensor* b);
struct ggml_v2_tensor* ggml_v2_div_impl(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                        struct ggml_v2_tensor* b, bool inplace);
struct ggml_v2_tensor* ggml_v2_div(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a, struct ggml_v2_tensor* b);
struct ggml_v2_tensor* ggml_v2_div_inplace(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                           struct ggml_v2_tensor* b);

#define GGML_V2_UNARY_DECL(name)                                                                                  \
    struct ggml_v2_tensor* ggml_v2_##name##_impl(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,          \
                                                 bool inplace);                                                   \
    struct ggml_v2_tensor* ggml_v2_##name(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a);                 \
    struct ggml_v2_tensor* ggml_v2_##name##_inplace(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a);
GGML_V2_UNARY_DECL(sqr)
GGML_V2_UNARY_DECL(sqrt)
GGML_V2_UNARY_DECL(log)
GGML_V2_UNARY_DECL(abs)
GGML_V2_UNARY_DECL(sgn)
GGML_V2_UNARY_DECL(neg)
GGML_V2_UNARY_DECL(step)
GGML_V2_UNARY_DECL(relu)
GGML_V2_UNARY_DECL(gelu)
GGML_V2_UNARY_DECL(silu)
GGML_V2_UNARY_DECL(norm)
GGML_V2_UNARY_DECL(rms_norm)
GGML_V2_UNARY_DECL(cont)
GGML_V2_UNARY_DECL(soft_max)
#undef GGML_V2_UNARY_DECL

struct ggml_v2_tensor* ggml_v2_sum(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a);
struct ggml_v2_tensor* ggml_v2_sum_rows(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a);
struct ggml_v2_tensor* ggml_v2_mean(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a);
struct ggml_v2_tensor* ggml_v2_repeat(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a, struct ggml_v2_tensor* b);
struct ggml_v2_tensor* ggml_v2_silu_back(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                         struct ggml_v2_tensor* b);
struct ggml_v2_tensor* ggml_v2_rms_norm_back(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                             struct ggml_v2_tensor* b);
struct ggml_v2_tensor* ggml_v2_mul_mat(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                       struct ggml_v2_tensor* b);
struct ggml_v2_tensor* ggml_v2_scale_impl(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                          struct ggml_v2_tensor* b, bool inplace);
struct ggml_v2_tensor* ggml_v2_scale(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a, struct ggml_v2_tensor* b);
struct ggml_v2_tensor* ggml_v2_scale_inplace(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                             struct ggml_v2_tensor* b);
struct ggml_v2_tensor* ggml_v2_set_impl(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                        struct ggml_v2_tensor* b, size_t nb1, size_t nb2, size_t nb3, size_t offset,
                                        bool inplace);
struct ggml_v2_tensor* ggml_v2_set(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a, struct ggml_v2_tensor* b,
                                   size_t nb1, size_t nb2, size_t nb3, size_t offset);
struct ggml_v2_tensor* ggml_v2_set_inplace(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                           struct ggml_v2_tensor* b, size_t nb1, size_t nb2, size_t nb3,
                                           size_t offset);
struct ggml_v2_tensor* ggml_v2_set_1d(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                      struct ggml_v2_tensor* b, size_t offset);
struct ggml_v2_tensor* ggml_v2_set_1d_inplace(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                              struct ggml_v2_tensor* b, size_t offset);
struct ggml_v2_tensor* ggml_v2_set_2d(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                      struct ggml_v2_tensor* b, size_t nb1, size_t offset);
struct ggml_v2_tensor* ggml_v2_set_2d_inplace(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                              struct ggml_v2_tensor* b, size_t nb1, size_t offset);
struct ggml_v2_tensor* ggml_v2_cpy_impl(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                        struct ggml_v2_tensor* b, bool inplace);
struct ggml_v2_tensor* ggml_v2_cpy(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a, struct ggml_v2_tensor* b);
struct ggml_v2_tensor* ggml_v2_cpy_inplace(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                           struct ggml_v2_tensor* b);
struct ggml_v2_tensor* ggml_v2_reshape(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                       struct ggml_v2_tensor* b);
struct ggml_v2_tensor* ggml_v2_reshape_1d(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a, int64_t ne0);
struct ggml_v2_tensor* ggml_v2_reshape_2d(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a, int64_t ne0,
                                          int64_t ne1);
struct ggml_v2_tensor* ggml_v2_reshape_3d(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a, int64_t ne0,
                                          int64_t ne1, int64_t ne2);
struct ggml_v2_tensor* ggml_v2_reshape_4d(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a, int64_t ne0,
                                          int64_t ne1, int64_t ne2, int64_t ne3);
struct ggml_v2_tensor* ggml_v2_view_1d(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a, int64_t ne0,
                                       size_t offset);
struct ggml_v2_tensor* ggml_v2_view_2d(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a, int64_t ne0,
                                       int64_t ne1, size_t nb1, size_t offset);
struct ggml_v2_tensor* ggml_v2_view_3d(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a, int64_t ne0,
                                       int64_t ne1, int64_t ne2, size_t nb1, size_t nb2, size_t offset);
struct ggml_v2_tensor* ggml_v2_view_4d(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a, int64_t ne0,
                                       int64_t ne1, int64_t ne2, int64_t ne3, size_t nb1, size_t nb2, size_t nb3,
                                       size_t offset);
struct ggml_v2_tensor* ggml_v2_permute(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a, int axis0, int axis1,
                                       int axis2, int axis3);
struct ggml_v2_tensor* ggml_v2_transpose(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a);
struct ggml_v2_tensor* ggml_v2_get_rows(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                        struct ggml_v2_tensor* b);
struct ggml_v2_tensor* ggml_v2_get_rows_back(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                             struct ggml_v2_tensor* b, struct ggml_v2_tensor* c);
struct ggml_v2_tensor* ggml_v2_diag(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a);
struct ggml_v2_tensor* ggml_v2_diag_mask_inf_impl(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a, int n_past,
                                                  bool inplace);
struct ggml_v2_tensor* ggml_v2_diag_mask_inf(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a, int n_past);
struct ggml_v2_tensor* ggml_v2_diag_mask_inf_inplace(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                                     int n_past);
struct ggml_v2_tensor* ggml_v2_diag_mask_zero_impl(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a, int n_past,
                                                   bool inplace);
struct ggml_v2_tensor* ggml_v2_diag_mask_zero(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a, int n_past);
struct ggml_v2_tensor* ggml_v2_diag_mask_zero_inplace(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                                      int n_past);
struct ggml_v2_tensor* ggml_v2_rope_impl(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a, int n_past,
                                         int n_dims, int mode, bool inplace);
struct ggml_v2_tensor* ggml_v2_rope(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a, int n_past, int n_dims,
                                    int mode);
struct ggml_v2_tensor* ggml_v2_rope_inplace(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a, int n_past,
                                            int n_dims, int mode);
struct ggml_v2_tensor* ggml_v2_rope_back(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a, int n_past,
                                         int n_dims, int mode);
struct ggml_v2_tensor* ggml_v2_alibi(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a, int n_past, int n_head);
struct ggml_v2_tensor* ggml_v2_conv_1d_1s(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                          struct ggml_v2_tensor* b);
struct ggml_v2_tensor* ggml_v2_conv_1d_2s(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                          struct ggml_v2_tensor* b);
struct ggml_v2_tensor* ggml_v2_flash_attn(struct ggml_v2_context* ctx, struct ggml_v2_tensor* q,
                                          struct ggml_v2_tensor* k, struct ggml_v2_tensor* v, bool masked);
struct ggml_v2_tensor* ggml_v2_flash_ff(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                        struct ggml_v2_tensor* b0, struct ggml_v2_tensor* b1,
                                        struct ggml_v2_tensor* c0, struct ggml_v2_tensor* c1);
struct ggml_v2_tensor* ggml_v2_map_unary_impl_f32(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                                  ggml_v2_map_unary_fn fun, bool inplace);
struct ggml_v2_tensor* ggml_v2_map_unary_f32(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                             ggml_v2_map_unary_fn fun);
struct ggml_v2_tensor* ggml_v2_map_unary_inplace_f32(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                                     ggml_v2_map_unary_fn fun);
struct ggml_v2_tensor* ggml_v2_map_binary_impl_f32(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                                   struct ggml_v2_tensor* b, ggml_v2_map_binary_fn fun,
                                                   bool inplace);
struct ggml_v2_tensor* ggml_v2_map_binary_f32(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                              struct ggml_v2_tensor* b, ggml_v2_map_binary_fn fun);
struct ggml_v2_tensor* ggml_v2_map_binary_inplace_f32(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                                      struct ggml_v2_tensor* b, ggml_v2_map_binary_fn fun);

// Marks a tensor as trainable and gives it a gradient of its own shape; returns the gradient.
struct ggml_v2_tensor* ggml_v2_set_param(struct ggml_v2_context* ctx, struct ggml_v2_tensor* tensor);

// ---- graphs and execution ----
void ggml_v2_graph_add_recursive(struct ggml_v2_cgraph* cgraph, struct ggml_v2_tensor* tensor);
void ggml_v2_build_forward_assert_failure(void);
void ggml_v2_build_forward_expand(struct ggml_v2_cgraph* cgraph, struct ggml_v2_tensor* tensor);
struct ggml_v2_cgraph ggml_v2_build_forward(struct ggml_v2_tensor* tensor);
void ggml_v2_graph_compute(struct ggml_v2_context* ctx, struct ggml_v2_cgraph* cgraph);
void ggml_v2_graph_reset(struct ggml_v2_cgraph* cgraph);
void ggml_v2_compute_forward(const struct ggml_v2_compute_params* params, struct ggml_v2_tensor* tensor);

void ggml_v2_graph_print(const struct ggml_v2_cgraph* cgraph);
void ggml_v2_graph_dump_dot(const struct ggml_v2_cgraph* gb, const struct ggml_v2_cgraph* gf, const char* filename);

// ---- training: backward graph and optimisers ----
#define GGML_V2_MAX_PARAMS 256

enum ggml_v2_opt_type {
    GGML_V2_OPT_ADAM = 0,
    GGML_V2_OPT_LBFGS = 1,
};

enum ggml_v2_linesearch {
    GGML_V2_LINESEARCH_ARMIJO = 0,  // a trial step is accepted on sufficient decrease alone
    GGML_V2_LINESEARCH_WOLFE = 1,   // it must also meet the curvature condition
};

enum ggml_v2_opt_result {
    GGML_V2_OPT_OK = 0,
    GGML_V2_OPT_NOT_CONVERGED = 1,
    GGML_V2_OPT_CONTEXT_FAILED = 2,  // no context could be made, or it has no room for the run
    GGML_V2_OPT_BAD_WOLFE = 3,
    GGML_V2_OPT_NO_PARAMETERS = 4,   // f depends on no parameter tensor
    GGML_V2_OPT_NOT_SCALAR = 5,      // f has more than one element
    GGML_V2_OPT_BAD_SETTINGS = 6,    // negative iteration counts, no history, step sizes not above 0, decay >= 1

    GGML_V2_OPT_LS_NOT_DESCENT = -128,
    GGML_V2_OPT_LS_STEP_TOO_SMALL = -127,
    GGML_V2_OPT_LS_STEP_TOO_LARGE = -126,
    GGML_V2_OPT_LS_TOO_MANY_TRIALS = -125,
    GGML_V2_OPT_LS_BAD_STEP = -124,
};

// `type` and `lbfgs.linesearch` hold the values of their enumerations as plain int32, so that other values
// (which the methods define) are valid too.
struct ggml_v2_opt_params {
    int32_t type;  // ggml_v2_opt_type; any other value: no method runs
    int n_threads;
    int past;                // values kept for the delta test; 0 or less: no delta test
    float delta;             // bound of the relative change against the value `past` iterations back
    int max_no_improvement;  // iterations without a new best value that end the run; 0 or less: never
    bool print_forward_graph;   // after the run: print the graph and write opt-forward.dot here
    bool print_backward_graph;  // after the run: print the graph and write opt-backward.dot here
    struct {
        int n_iter;
        float alpha;  // learning rate
        float beta1;
        float beta2;
        float eps;    // added to the root of the corrected second moment
        float eps_f;  // bound of the relative change between two iterations
        float eps_g;  // read by neither method
    } adam;
    struct {
        int m;  // correction pairs kept
        int n_iter;  // 0: no limit
        int max_linesearch;
        float eps;    // bound of gradient norm over parameter norm
        float ftol;   // sufficient decrease
        float wolfe;  // curvature
        float min_step;
        float max_step;
        int32_t linesearch;  // ggml_v2_linesearch; 2 is searched like 1, other values like 1 without its test
    } lbfgs;
};

// Extends the forward graph gf with the gradient of its output with respect to every parameter (the
// nodes' gradients in gf change; with keep, they start from fresh tensors that gf's grads record and
// accumulate in place). Every new node is made in ctx; when it has no room for them, gf is left as it
// was and the result is marked failed.
struct ggml_v2_cgraph ggml_v2_build_backward(struct ggml_v2_context* ctx, struct ggml_v2_cgraph* gf, bool keep);
struct ggml_v2_opt_params ggml_v2_opt_default_params(enum ggml_v2_opt_type type);
// Minimises the one-element tensor f over its graph's parameters; the result stays in them. ctx may be
// NULL (the run then works in a context of its own).
enum ggml_v2_opt_result ggml_v2_opt(struct ggml_v2_context* ctx, struct ggml_v2_opt_params params,
                                    struct ggml_v2_tensor* f);

// ---- public quantisers (histogram of 16 counters) ----
size_t ggml_v2_quantize_q4_0(const float* src, void* dst, int n, int k, int64_t* hist);
size_t ggml_v2_quantize_q4_1(const float* src, void* dst, int n, int k, int64_t* hist);
size_t ggml_v2_quantize_q5_0(const float* src, void* dst, int n, int k, int64_t* hist);
size_t ggml_v2_quantize_q5_1(const float* src, void* dst, int n, int k, int64_t* hist);
size_t ggml_v2_quantize_q8_0(const float* src, void* dst, int n, int k, int64_t* hist);
size_t ggml_v2_quantize_chunk(enum ggml_v2_type type, const float* src, void* dst, int start, int n, int64_t* hist);

size_t ggml_v2_quantize_q4_0_v2(const float* src, void* dst, int n, int k, int64_t* hist);
size_t ggml_v2_quantize_q4_1_v2(const float* src, void* dst, int n, int k, int64_t* hist);
size_t ggml_v2_quantize_q4_2_v2(const float* src, void* dst, int n, int k, int64_t* hist);
size_t ggml_v2_quantize_q4_3_v2(const float* src, void* dst, int n, int k, int64_t* hist);
size_t ggml_v2_quantize_q5_0_v2(const float* src, void* dst, int n, int k, int64_t* hist);
size_t ggml_v2_quantize_q5_1_v2(const float* src, void* dst, int n, int k, int64_t* hist);
size_t ggml_v2_quantize_q8_0_v2(const float* src, void* dst, int n, int k, int64_t* hist);
size_t ggml_v2_quantize_chunk_v2(enum ggml_v2_type type, const float* src, void* dst, int start, int n,
                                 int64_t* hist);

// ---- build features ----
int ggml_v2_cpu_has_avx(void);
int ggml_v2_cpu_has_avx2(void);
int ggml_v2_cpu_has_avx512(void);
int ggml_v2_cpu_has_avx512_vbmi(void);
int ggml_v2_cpu_has_avx512_vnni(void);
int ggml_v2_cpu_has_fma(void);
int ggml_v2_cpu_has_neon(void);
int ggml_v2_cpu_has_arm_fma(void);
int ggml_v2_cpu_has_f16c(void);
int ggml_v2_cpu_has_fp16_va(void);
int ggml_v2_cpu_has_wasm_simd(void);
int ggml_v2_cpu_has_blas(void);
int ggml_v2_cpu_has_cublas(void);
int ggml_v2_cpu_has_clblast(void);
int ggml_v2_cpu_has_gpublas(void);
int ggml_v2_cpu_has_sse3(void);
int ggml_v2_cpu_has_vsx(void);

// ---- GPU matrix products: acceptance and host work size ----
bool ggml_v2_cuda_can_mul_mat(const struct ggml_v2_tensor* src0, const struct ggml_v2_tensor* src1,
                              struct ggml_v2_tensor* dst);
size_t ggml_v2_cuda_mul_mat_get_wsize(const struct ggml_v2_tensor* src0, const struct ggml_v2_tensor* src1,
                                      struct ggml_v2_tensor* dst);

// ---- GPU offload (unshuffled layouts; `_legacy`: shuffled layouts) ----
// Without a usable device the set-up prints one message and every product stays on the CPU: the
// acceptance test above then answers false, transform_tensor leaves the tensor in host memory (its
// backend stays GGML_V2_BACKEND_CPU) and host_malloc answers NULL.
void ggml_v2_init_cublas(void);
void ggml_v2_init_cublas_legacy(void);
void ggml_v2_cuda_mul_mat(const struct ggml_v2_tensor* src0, const struct ggml_v2_tensor* src1,
                          struct ggml_v2_tensor* dst, void* wdata, size_t wsize);
void ggml_v2_cuda_mul_mat_legacy(const struct ggml_v2_tensor* src0, const struct ggml_v2_tensor* src1,
                                 struct ggml_v2_tensor* dst, void* wdata, size_t wsize);
void ggml_v2_cuda_transform_tensor(struct ggml_v2_tensor* tensor);
void* ggml_v2_cuda_host_malloc(size_t size);  // pinned memory, or NULL (then use ordinary memory)
void ggml_v2_cuda_host_free(void* buffer);

#ifdef __cplusplus
}

// Exported under an ordinary (overloadable) name.
bool ggml_v2_cuda_mul_mat_use_f16(const struct ggml_v2_tensor* src0, const struct ggml_v2_tensor* src1,
                                  struct ggml_v2_tensor* dst);
#endif

#pragma GCC visibility pop
