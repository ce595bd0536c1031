// The optimisers of tensor library v2: Adam and L-BFGS with a backtracking line search, minimising a
// one-element tensor over the parameter tensors of its graph, value and gradient evaluated through the
// backward graph. All vector arithmetic is in single precision.
#include <math.h>
#include <stdlib.h>

#include <initializer_list>
#include <memory>
#include <vector>

#include "ggml_v2_checks.h"
#include "ggml_v2_internal.h"

namespace qmre_v2 {
namespace {

// ---- float vectors ----

void vec_set(int n, float* x, float v) {
    for (int i = 0; i < n; i++) x[i] = v;
}
void vec_cpy(int n, float* y, const float* x) {
    for (int i = 0; i < n; i++) y[i] = x[i];
}
void vec_neg(int n, float* y, const float* x) {
    for (int i = 0; i < n; i++) y[i] = -x[i];
}
void vec_scale(int n, float* y, float v) {
    for (int i = 0; i < n; i++) y[i] *= v;
}
void vec_mad(int n, float* y, const float* x, float v) {  // y += x v
    for (int i = 0; i < n; i++) y[i] += x[i] * v;
}
void vec_sub(int n, float* z, const float* x, const float* y) {
    for (int i = 0; i < n; i++) z[i] = x[i] - y[i];
}
float vec_dot(int n, const float* x, const float* y) {
    float s = 0.0f;
    for (int i = 0; i < n; i++) s += x[i] * y[i];
    return s;
}
float vec_norm(int n, const float* x) { return sqrtf(vec_dot(n, x, x)); }

// ---- the run: graphs, parameters and evaluation ----

struct run {
    ggml_v2_context* ctx;
    ggml_v2_cgraph* gf;
    ggml_v2_cgraph* gb;
    ggml_v2_tensor* f;
    std::vector<ggml_v2_tensor*> ps;  // the parameters in the forward graph's node order
    int nx = 0;

    void collect_params() {
        ps.clear();
        nx = 0;
        for (int i = 0; i < gf->n_nodes; i++) {
            if (!gf->nodes[i]->is_param) continue;
            const int np = (int)ps.size();
            GGML_V2_ASSERT(np < GGML_V2_MAX_PARAMS);
            ps.push_back(gf->nodes[i]);
            nx += (int)ggml_v2_nelements(gf->nodes[i]);
        }
    }
    void get_params(float* x) const {
        int k = 0;
        for (ggml_v2_tensor* p : ps)
            for (int64_t j = 0; j < ggml_v2_nelements(p); j++) x[k++] = ggml_v2_get_f32_1d(p, (int)j);
    }
    void set_params(const float* x) const {
        int k = 0;
        for (ggml_v2_tensor* p : ps)
            for (int64_t j = 0; j < ggml_v2_nelements(p); j++) ggml_v2_set_f32_1d(p, (int)j, x[k++]);
    }
    void get_grads(float* g) const {
        int k = 0;
        for (ggml_v2_tensor* p : ps)
            for (int64_t j = 0; j < ggml_v2_nelements(p); j++) g[k++] = ggml_v2_get_f32_1d(p->grad, (int)j);
    }
    // Value (and, when g is given, gradient) at x, or at the parameters as they stand when x is NULL.
    float evaluate(const float* x, float* g) const {
        if (x) set_params(x);
        ggml_v2_graph_reset(gf);
        ggml_v2_set_f32(f->grad, 1.0f);
        ggml_v2_graph_compute(ctx, gb);
        if (g) get_grads(g);
        return ggml_v2_get_f32_1d(f, 0);
    }
    // A working vector of n floats in the run's context, NULL when there is no room.
    float* vector(int n) const {
        ggml_v2_tensor* t = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, n);
        return t ? (float*)t->data : nullptr;
    }
    // The backward graph's work buffer, made before the first evaluation so that a context without room
    // for it is reported rather than met inside the executor; false without room.
    bool work_buffer() const {
        const int n_threads = gb->n_threads < 1 ? 1 : gb->n_threads;
        const size_t need = graph_plan(gb, n_threads);
        if (need == 0 || gb->work != nullptr) return true;
        const size_t size = need + 64 * (size_t)(n_threads - 1);
        gb->work = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I8, (int64_t)size);
        if (gb->work == nullptr) return false;
        gb->work_size = size;
        return true;
    }
    // Working vectors of nx floats each and the delta test's history (when `past` > 0); false without room.
    bool vectors(std::initializer_list<float**> out, int past, float** pf) const {
        bool room = true;
        for (float** v : out) room = (*v = vector(nx)) != nullptr && room;
        *pf = past > 0 ? vector(past) : nullptr;
        return room && (past <= 0 || *pf);
    }
};

bool delta_test_passes(const ggml_v2_opt_params& params, float* pf, int k, float fx) {
    if (pf == nullptr) return false;
    if (k >= params.past && fabsf((pf[k % params.past] - fx) / fx) < params.delta) return true;
    pf[k % params.past] = fx;
    return false;
}

// Counts iterations without a new best value; true when the run should end.
struct no_improvement {
    int limit;
    float best;
    int count = 0;
    bool update(float fx) {
        if (limit <= 0) return false;
        if (fx < best) {
            best = fx;
            count = 0;
            return false;
        }
        return ++count >= limit;
    }
};

ggml_v2_opt_result opt_adam(run& r, const ggml_v2_opt_params& params) {
    r.gf->n_threads = params.n_threads;
    r.gb->n_threads = params.n_threads;
    r.collect_params();
    const int nx = r.nx;
    float *x, *g1, *g2, *m, *v, *mh, *vh, *pf;
    if (!r.vectors({&x, &g1, &g2, &m, &v, &mh, &vh}, params.past, &pf) || !r.work_buffer())
        return GGML_V2_OPT_CONTEXT_FAILED;
    vec_set(nx, m, 0.0f);
    vec_set(nx, v, 0.0f);

    const float alpha = params.adam.alpha, beta1 = params.adam.beta1, beta2 = params.adam.beta2;
    const float eps = params.adam.eps;

    r.get_params(x);
    float fx = r.evaluate(nullptr, nullptr);
    float fx_prev = fx;
    if (pf) pf[0] = fx;
    no_improvement stall{params.max_no_improvement, fx};

    for (int t = 0; t < params.adam.n_iter; ++t) {
        r.get_grads(g1);
        for (int i = 0; i < nx; i++) {
            m[i] = m[i] * beta1 + g1[i] * (1.0f - beta1);
            g2[i] = g1[i] * g1[i];
            v[i] = v[i] * beta2 + g2[i] * (1.0f - beta2);
        }
        const float mscale = alpha / (1.0f - powf(beta1, (float)(t + 1)));
        const float vscale = 1.0f / (1.0f - powf(beta2, (float)(t + 1)));
        for (int i = 0; i < nx; i++) {
            mh[i] = m[i] * mscale;
            vh[i] = sqrtf(v[i] * vscale) + eps;
            x[i] = x[i] - mh[i] / vh[i];
        }
        fx = r.evaluate(x, nullptr);

        if (fabsf(fx - fx_prev) / fx < params.adam.eps_f) return GGML_V2_OPT_OK;
        if (delta_test_passes(params, pf, t, fx)) return GGML_V2_OPT_OK;
        if (stall.update(fx)) return GGML_V2_OPT_OK;
        fx_prev = fx;
    }
    return GGML_V2_OPT_NOT_CONVERGED;
}

// Backtracking from xp along d; on acceptance x, g and fx are those of the accepted point and the number
// of trials is returned, otherwise a negative result.
int linesearch_backtracking(const run& r, const ggml_v2_opt_params& params, int nx, float* x, float* fx, float* g,
                            const float* d, float* step, const float* xp) {
    const float dec = 0.5f;
    const float inc = 2.1f;
    if (*step <= 0.0f) return GGML_V2_OPT_LS_BAD_STEP;
    const float dginit = vec_dot(nx, g, d);
    if (dginit > 0.0f) return GGML_V2_OPT_LS_NOT_DESCENT;
    const float finit = *fx;
    const float dgtest = params.lbfgs.ftol * dginit;
    int count = 0;
    for (;;) {
        vec_cpy(nx, x, xp);
        vec_mad(nx, x, d, *step);
        *fx = r.evaluate(x, g);
        ++count;

        float width;
        if (*fx > finit + (*step) * dgtest) {
            width = dec;
        } else {
            if (params.lbfgs.linesearch == GGML_V2_LINESEARCH_ARMIJO) return count;
            const float dg = vec_dot(nx, g, d);
            if (dg < params.lbfgs.wolfe * dginit) {
                width = inc;
            } else {
                return count;
            }
        }
        if (*step < params.lbfgs.min_step) return GGML_V2_OPT_LS_STEP_TOO_SMALL;
        if (*step > params.lbfgs.max_step) return GGML_V2_OPT_LS_STEP_TOO_LARGE;
        if (count >= params.lbfgs.max_linesearch) return GGML_V2_OPT_LS_TOO_MANY_TRIALS;
        (*step) *= width;
    }
}

struct history_entry {
    float alpha;
    float ys;
    float* s;
    float* y;
};

ggml_v2_opt_result ggml_v2_opt_lbfgs(ggml_v2_context* ctx, ggml_v2_opt_params params, ggml_v2_tensor* f,
                                     ggml_v2_cgraph* gf, ggml_v2_cgraph* gb) {
    if (params.lbfgs.linesearch == GGML_V2_LINESEARCH_WOLFE || params.lbfgs.linesearch == 2) {
        if (params.lbfgs.wolfe <= params.lbfgs.ftol || 1.0f <= params.lbfgs.wolfe) return GGML_V2_OPT_BAD_WOLFE;
    }
    gf->n_threads = params.n_threads;
    gb->n_threads = params.n_threads;
    run r{ctx, gf, gb, f};
    r.collect_params();
    const int nx = r.nx;
    const int m = params.lbfgs.m;

    float *x, *xp, *g, *gp, *d, *pf;
    bool room = r.vectors({&x, &xp, &g, &gp, &d}, params.past, &pf);
    std::vector<history_entry> lm((size_t)m);
    for (history_entry& e : lm) {
        e = history_entry{0.0f, 0.0f, r.vector(nx), r.vector(nx)};
        room = room && e.s && e.y;
    }
    if (!room || !r.work_buffer()) return GGML_V2_OPT_CONTEXT_FAILED;

    r.get_params(x);
    float fx = r.evaluate(x, g);
    if (pf) pf[0] = fx;
    no_improvement stall{params.max_no_improvement, fx};

    vec_neg(nx, d, g);
    float xnorm = vec_norm(nx, x);
    float gnorm = vec_norm(nx, g);
    if (xnorm < 1.0f) xnorm = 1.0f;
    if (gnorm / xnorm <= params.lbfgs.eps) return GGML_V2_OPT_OK;  // already at the minimum

    float step = 1.0f / vec_norm(nx, d);
    int k = 1;
    int end = 0;
    for (;;) {
        vec_cpy(nx, xp, x);
        vec_cpy(nx, gp, g);
        const int ls = linesearch_backtracking(r, params, nx, x, &fx, g, d, &step, xp);
        if (ls < 0) {
            // back to where the search began
            vec_cpy(nx, x, xp);
            vec_cpy(nx, g, gp);
            r.set_params(x);
            return (ggml_v2_opt_result)ls;
        }

        xnorm = vec_norm(nx, x);
        gnorm = vec_norm(nx, g);
        if (xnorm < 1.0f) xnorm = 1.0f;
        if (gnorm / xnorm <= params.lbfgs.eps) return GGML_V2_OPT_OK;
        if (delta_test_passes(params, pf, k, fx)) return GGML_V2_OPT_OK;
        if (stall.update(fx)) return GGML_V2_OPT_OK;
        if (params.lbfgs.n_iter != 0 && k >= params.lbfgs.n_iter) return GGML_V2_OPT_NOT_CONVERGED;

        // the newest correction pair, then the two-loop recursion for the next direction
        vec_sub(nx, lm[end].s, x, xp);
        vec_sub(nx, lm[end].y, g, gp);
        const float ys = vec_dot(nx, lm[end].y, lm[end].s);
        const float yy = vec_dot(nx, lm[end].y, lm[end].y);
        lm[end].ys = ys;

        const int bound = m <= k ? m : k;
        k++;
        end = (end + 1) % m;

        vec_neg(nx, d, g);
        int j = end;
        for (int i = 0; i < bound; ++i) {
            j = (j + m - 1) % m;
            lm[j].alpha = vec_dot(nx, lm[j].s, d) / lm[j].ys;
            vec_mad(nx, d, lm[j].y, -lm[j].alpha);
        }
        vec_scale(nx, d, ys / yy);
        for (int i = 0; i < bound; ++i) {
            const float beta = vec_dot(nx, lm[j].y, d) / lm[j].ys;
            vec_mad(nx, d, lm[j].s, lm[j].alpha - beta);
            j = (j + 1) % m;
        }
        step = 1.0f;
    }
}

bool positive_finite(float v) { return v > 0.0f && isfinite(v); }

// Settings that no run can use: negative iteration counts, no history, step sizes that are not positive,
// decay factors that divide by zero.
bool settings_usable(const ggml_v2_opt_params& p) {
    if (p.type == GGML_V2_OPT_ADAM) {
        return p.adam.n_iter >= 0 && positive_finite(p.adam.alpha) && p.adam.beta1 >= 0.0f && p.adam.beta1 < 1.0f &&
               p.adam.beta2 >= 0.0f && p.adam.beta2 < 1.0f;
    }
    if (p.type == GGML_V2_OPT_LBFGS) {
        return p.lbfgs.m >= 1 && p.lbfgs.n_iter >= 0 && p.lbfgs.max_linesearch >= 1 &&
               positive_finite(p.lbfgs.min_step) && p.lbfgs.max_step > 0.0f && p.lbfgs.min_step <= p.lbfgs.max_step;
    }
    return true;
}

}  // namespace
}  // namespace qmre_v2

using namespace qmre_v2;

extern "C" {

ggml_v2_opt_params ggml_v2_opt_default_params(ggml_v2_opt_type type) {
    ggml_v2_opt_params result;
    memset(&result, 0, sizeof(result));
    result.type = type;
    result.n_threads = 1;
    result.past = 0;
    result.delta = 1e-5f;
    result.print_forward_graph = true;
    result.print_backward_graph = true;
    switch (type) {
        case GGML_V2_OPT_ADAM:
            result.max_no_improvement = 100;
            result.adam.n_iter = 10000;
            result.adam.alpha = 0.001f;
            result.adam.beta1 = 0.9f;
            result.adam.beta2 = 0.999f;
            result.adam.eps = 1e-8f;
            result.adam.eps_f = 1e-5f;
            result.adam.eps_g = 1e-3f;
            break;
        case GGML_V2_OPT_LBFGS:
            result.max_no_improvement = 0;
            result.lbfgs.m = 6;
            result.lbfgs.n_iter = 100;
            result.lbfgs.max_linesearch = 20;
            result.lbfgs.eps = 1e-5f;
            result.lbfgs.ftol = 1e-4f;
            result.lbfgs.wolfe = 0.9f;
            result.lbfgs.min_step = 1e-20f;
            result.lbfgs.max_step = 1e20f;
            result.lbfgs.linesearch = GGML_V2_LINESEARCH_WOLFE;
            break;
        default:
            break;  // only the common fields
    }
    return result;
}

ggml_v2_opt_result ggml_v2_opt(ggml_v2_context* ctx, ggml_v2_opt_params params, ggml_v2_tensor* f) {
    // what no run can minimise, refused before anything is made or printed
    if (f == nullptr || f->grad == nullptr) return GGML_V2_OPT_NO_PARAMETERS;
    if (!ggml_v2_is_scalar(f)) return GGML_V2_OPT_NOT_SCALAR;
    if (!settings_usable(params)) return GGML_V2_OPT_BAD_SETTINGS;

    bool free_ctx = false;
    if (ctx == nullptr) {
        ggml_v2_init_params ip = {16u * 1024 * 1024, nullptr, false};
        ctx = ggml_v2_init(ip);
        if (ctx == nullptr) return GGML_V2_OPT_CONTEXT_FAILED;
        free_ctx = true;
    }

    std::unique_ptr<ggml_v2_cgraph> gf(new ggml_v2_cgraph(ggml_v2_build_forward(f)));
    // the gradients the forward nodes had on entry, which a context of the run's own must not outlive
    std::vector<ggml_v2_tensor*> entry_grads((size_t)gf->n_nodes);
    for (int i = 0; i < gf->n_nodes; i++) entry_grads[(size_t)i] = gf->nodes[i]->grad;

    run probe{ctx, gf.get(), nullptr, f};
    probe.collect_params();
    if (probe.ps.empty()) {
        if (free_ctx) ggml_v2_free(ctx);
        return GGML_V2_OPT_NO_PARAMETERS;
    }

    std::unique_ptr<ggml_v2_cgraph> gb(new ggml_v2_cgraph(ggml_v2_build_backward(ctx, gf.get(), true)));
    if (gb->failed) {
        // no room for the backward graph: the forward nodes keep the gradients they came with
        if (free_ctx) ggml_v2_free(ctx);
        return GGML_V2_OPT_CONTEXT_FAILED;
    }

    ggml_v2_opt_result result = GGML_V2_OPT_OK;
    switch (params.type) {
        case GGML_V2_OPT_ADAM: {
            run r{ctx, gf.get(), gb.get(), f};
            result = opt_adam(r, params);
        } break;
        case GGML_V2_OPT_LBFGS:
            result = ggml_v2_opt_lbfgs(ctx, params, f, gf.get(), gb.get());
            break;
        default:
            break;
    }

    if (params.print_forward_graph) {
        ggml_v2_graph_print(gf.get());
        ggml_v2_graph_dump_dot(gf.get(), NULL, "opt-forward.dot");
    }
    if (params.print_backward_graph) {
        ggml_v2_graph_print(gb.get());
        ggml_v2_graph_dump_dot(gb.get(), gf.get(), "opt-backward.dot");
    }

    if (free_ctx) {
        // the parameters keep the last gradient in the tensors they came with
        for (int i = 0; i < gf->n_nodes; i++) {
            ggml_v2_tensor* node = gf->nodes[i];
            if (node->is_param && entry_grads[(size_t)i] && node->grad != entry_grads[(size_t)i])
                for (int64_t j = 0; j < ggml_v2_nelements(node); j++)
                    ggml_v2_set_f32_1d(entry_grads[(size_t)i], (int)j, ggml_v2_get_f32_1d(node->grad, (int)j));
            node->grad = entry_grads[(size_t)i];
        }
        ggml_v2_free(ctx);
    }
    return result;
}

}  // extern "C"
