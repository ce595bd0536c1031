#include "runners/v1/legacy_gpt2.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "runners/v1/legacy_file.h"
#include "support/runner_helpers.h"

namespace {

using legacy_v1::max_tensor_bytes;
using legacy_v1::max_tensor_elements;
using legacy_v1::mul_ok;

// Forgets every tensor of the model and releases its context.
void release_model(gpt2_v1_model &model) {
    if (model.ctx) ggml_v1_free(model.ctx);
    model.ctx = nullptr;
    model.ln_f_g = model.ln_f_b = nullptr;
    model.wte = model.wpe = nullptr;
    model.memory_k = model.memory_v = nullptr;
    model.layers.clear();
    model.tensors.clear();
}

// Checks the header values that size the tensors, with C the cache length. On success
// `weight_bytes` is the byte count of all tensors the file must carry.
bool check_hparams(const char *func, const std::string &fname, const gpt2_v1_hparams &hp, int64_t C,
                   uint64_t &weight_bytes) {
    const char *what = nullptr;
    if (hp.n_vocab <= 0 || hp.n_ctx <= 0 || hp.n_embd <= 0 || hp.n_layer <= 0) {
        what = "a size of 0 or below";
    } else if (hp.n_head <= 0) {
        what = "n_head of 0 or below";
    } else if (hp.n_embd % hp.n_head != 0) {
        what = "n_embd not divisible by n_head";
    }
    if (what) {
        fprintf(stderr, "%s: invalid model file '%s' (%s)\n", func, fname.c_str(), what);
        return false;
    }

    const uint64_t E = uint64_t(hp.n_embd), V = uint64_t(hp.n_vocab), L = uint64_t(hp.n_layer);
    uint64_t ve = 0, ff = 0, pe = 0, layer_cache = 0, cache = 0;
    bool ok = mul_ok(V, E, ve) && mul_ok(4 * E, E, ff) && mul_ok(uint64_t(C), E, pe) && mul_ok(pe, L, cache);
    layer_cache = pe;
    ok = ok && ve <= max_tensor_elements && ff <= max_tensor_elements && cache <= max_tensor_elements;
    ok = ok && ve * 2 <= max_tensor_bytes && ff * 2 <= max_tensor_bytes && layer_cache * 4 <= max_tensor_bytes &&
         cache * 2 <= max_tensor_bytes;
    if (!ok) {
        fprintf(stderr, "%s: invalid model file '%s' (tensor sizes overflow)\n", func, fname.c_str());
        return false;
    }

    // The weights the file must hold: its size bounds the model before anything is allocated.
    const uint64_t per_layer = (3 * E * E + E * E + 8 * E * E) * 2 + (4 * E + 3 * E + E + 4 * E + E) * 4;
    uint64_t all_layers = 0;
    if (!mul_ok(per_layer, L, all_layers)) all_layers = UINT64_MAX;
    const uint64_t head = ve * 2 + uint64_t(hp.n_ctx) * E * 4 + 2 * E * 4;
    weight_bytes = all_layers > UINT64_MAX - head ? UINT64_MAX : all_layers + head;
    return true;
}

} // namespace

int legacy_gpt2_model_load(const std::string &fname, gpt2_v1_model &model, gpt_vocab &vocab, FileFormat file_format) {
    static const char *const func = "legacy_gpt2_model_load";
    (void)file_format;
    printf("%s: loading model from '%s'\n", func, fname.c_str());

    // A load takes over the record: the previous model goes first, so that no failure below
    // can leave its tensors paired with the new file's hyper-parameters.
    release_model(model);

    legacy_v1::model_file fin;
    if (!fin.open(fname)) {
        fprintf(stderr, "%s: failed to open '%s'\n", func, fname.c_str());
        return LOAD_FAILED;
    }
    auto truncated = [&]() {
        fprintf(stderr, "%s: invalid model file '%s' (unexpected end of file)\n", func, fname.c_str());
        return LOAD_FAILED;
    };

    // verify magic
    {
        uint32_t magic = 0;
        if (!fin.read_u32(magic) || magic != 0x67676d6c) {
            fprintf(stderr, "%s: invalid model file '%s' (bad magic)\n", func, fname.c_str());
            return LOAD_FAILED;
        }
    }

    // the caller's context length sizes the caches when it is the larger one
    const int32_t preset_n_ctx = model.hparams.n_ctx;
    int64_t cache_ctx = 0;

    // load hparams
    {
        gpt2_v1_hparams &hp = model.hparams;
        gpt2_v1_hparams read = hp;
        if (!fin.read_i32(read.n_vocab) || !fin.read_i32(read.n_ctx) || !fin.read_i32(read.n_embd) ||
            !fin.read_i32(read.n_head) || !fin.read_i32(read.n_layer) || !fin.read_i32(read.f16)) {
            return truncated();
        }
        hp = read;
        cache_ctx = std::max<int64_t>(preset_n_ctx, hp.n_ctx);

        printf("%s: n_vocab = %d\n", func, hp.n_vocab);
        printf("%s: n_ctx   = %d\n", func, hp.n_ctx);
        printf("%s: n_embd  = %d\n", func, hp.n_embd);
        printf("%s: n_head  = %d\n", func, hp.n_head);
        printf("%s: n_layer = %d\n", func, hp.n_layer);
        printf("%s: f16     = %d\n", func, hp.f16);
    }

    // load vocab
    {
        int32_t n_vocab = 0;
        if (!fin.read_i32(n_vocab)) return truncated();
        if (n_vocab != model.hparams.n_vocab) {
            fprintf(stderr, "%s: invalid model file '%s' (bad vocab size %d != %d)\n", func, fname.c_str(), n_vocab,
                    model.hparams.n_vocab);
            return LOAD_FAILED;
        }
        std::string word;
        for (int32_t i = 0; i < n_vocab; i++) {
            uint32_t len = 0;
            if (!fin.read_u32(len)) return truncated();
            if (!fin.read_string(word, len)) {
                fprintf(stderr, "%s: invalid model file '%s' (vocabulary entry %d runs past the end of the file)\n",
                        func, fname.c_str(), i);
                return LOAD_FAILED;
            }
            vocab.token_to_id[word] = i;
            vocab.id_to_token[i] = word;
        }
    }

    uint64_t weight_bytes = 0;
    if (!check_hparams(func, fname, model.hparams, cache_ctx, weight_bytes)) return LOAD_FAILED;
    if (weight_bytes > fin.remaining()) {
        fprintf(stderr, "%s: invalid model file '%s' (the file is too small for its tensors)\n", func,
                fname.c_str());
        return LOAD_FAILED;
    }

    const gpt2_v1_hparams &hparams = model.hparams;
    const int n_embd = hparams.n_embd;
    const int n_layer = hparams.n_layer;
    const int n_ctx = hparams.n_ctx;
    const int n_vocab = hparams.n_vocab;
    const int n_mem_ctx = int(cache_ctx);

    uint64_t ctx_size = 0;
    {
        const uint64_t E = uint64_t(n_embd), L = uint64_t(n_layer), V = uint64_t(n_vocab), C = uint64_t(n_mem_ctx);
        const uint64_t t16 = ggml_v1_type_size(GGML_V1_TYPE_F16);
        const uint64_t t32 = ggml_v1_type_size(GGML_V1_TYPE_F32);

        ctx_size += 2 * E * t32;  // ln_f_g, ln_f_b
        ctx_size += V * E * t16;  // wte
        ctx_size += C * E * t32;  // wpe

        ctx_size += L * (6 * E * t32 + 3 * E * E * t16 + 3 * E * t32 + E * E * t16 + 4 * E * t32 +
                         4 * E * E * (t16 + t16)); // blocks

        ctx_size += C * L * E * (t16 + t16); // memory_k, memory_v
        ctx_size += (6 + 12 * L) * 256;      // object overhead

        printf("%s: ggml ctx size = %6.2f MB\n", func, ctx_size / (1024.0 * 1024.0));
    }

    // create the ggml context
    {
        struct ggml_v1_init_params params = {
            /*.mem_size   =*/size_t(ctx_size),
            /*.mem_buffer =*/nullptr,
        };
        model.ctx = ggml_v1_init(params);
        if (!model.ctx) {
            fprintf(stderr, "%s: ggml_v1_init() failed\n", func);
            return LOAD_FAILED;
        }
    }

    auto fail = [&]() {
        release_model(model);
        return LOAD_FAILED;
    };

    // prepare memory for the weights
    {
        ggml_v1_context *ctx = model.ctx;
        bool placed = true;
        auto t1 = [&](ggml_v1_type type, int ne0) {
            ggml_v1_tensor *t = ggml_v1_new_tensor_1d(ctx, type, ne0);
            placed = placed && t != nullptr;
            return t;
        };
        auto t2 = [&](ggml_v1_type type, int ne0, int ne1) {
            ggml_v1_tensor *t = ggml_v1_new_tensor_2d(ctx, type, ne0, ne1);
            placed = placed && t != nullptr;
            return t;
        };

        model.layers.resize(size_t(n_layer));

        model.ln_f_g = t1(GGML_V1_TYPE_F32, n_embd);
        model.ln_f_b = t1(GGML_V1_TYPE_F32, n_embd);

        model.wte = t2(GGML_V1_TYPE_F16, n_embd, n_vocab);
        model.wpe = t2(GGML_V1_TYPE_F32, n_embd, n_ctx);

        // map by name
        model.tensors["model/ln_f/g"] = model.ln_f_g;
        model.tensors["model/ln_f/b"] = model.ln_f_b;

        model.tensors["model/wte"] = model.wte;
        model.tensors["model/wpe"] = model.wpe;

        for (int i = 0; i < n_layer && placed; ++i) {
            auto &layer = model.layers[i];

            layer.ln_1_g = t1(GGML_V1_TYPE_F32, n_embd);
            layer.ln_1_b = t1(GGML_V1_TYPE_F32, n_embd);

            layer.ln_2_g = t1(GGML_V1_TYPE_F32, n_embd);
            layer.ln_2_b = t1(GGML_V1_TYPE_F32, n_embd);

            layer.attn_c_attn_w = t2(GGML_V1_TYPE_F16, 3 * n_embd, n_embd);
            layer.attn_c_attn_b = t1(GGML_V1_TYPE_F32, 3 * n_embd);

            layer.attn_c_proj_w = t2(GGML_V1_TYPE_F16, n_embd, n_embd);
            layer.attn_c_proj_b = t1(GGML_V1_TYPE_F32, n_embd);

            layer.mlp_c_fc_w = t2(GGML_V1_TYPE_F16, 4 * n_embd, n_embd);
            layer.mlp_c_fc_b = t1(GGML_V1_TYPE_F32, 4 * n_embd);

            layer.mlp_c_proj_w = t2(GGML_V1_TYPE_F16, 4 * n_embd, n_embd);
            layer.mlp_c_proj_b = t1(GGML_V1_TYPE_F32, n_embd);

            // map by name
            const std::string prefix = "model/h" + std::to_string(i);
            model.tensors[prefix + "/ln_1/g"] = layer.ln_1_g;
            model.tensors[prefix + "/ln_1/b"] = layer.ln_1_b;

            model.tensors[prefix + "/ln_2/g"] = layer.ln_2_g;
            model.tensors[prefix + "/ln_2/b"] = layer.ln_2_b;

            model.tensors[prefix + "/attn/c_attn/w"] = layer.attn_c_attn_w;
            model.tensors[prefix + "/attn/c_attn/b"] = layer.attn_c_attn_b;

            model.tensors[prefix + "/attn/c_proj/w"] = layer.attn_c_proj_w;
            model.tensors[prefix + "/attn/c_proj/b"] = layer.attn_c_proj_b;

            model.tensors[prefix + "/mlp/c_fc/w"] = layer.mlp_c_fc_w;
            model.tensors[prefix + "/mlp/c_fc/b"] = layer.mlp_c_fc_b;

            model.tensors[prefix + "/mlp/c_proj/w"] = layer.mlp_c_proj_w;
            model.tensors[prefix + "/mlp/c_proj/b"] = layer.mlp_c_proj_b;
        }

        // key + value memory, with the caller's length when it is the larger one
        const int n_mem = n_layer * n_mem_ctx;
        const int n_elements = n_embd * n_mem;
        if (placed) {
            model.memory_k = t1(GGML_V1_TYPE_F16, n_elements);
            model.memory_v = t1(GGML_V1_TYPE_F16, n_elements);
        }
        if (!placed) {
            fprintf(stderr, "%s: the model does not fit its context\n", func);
            return fail();
        }

        const size_t memory_size = ggml_v1_nbytes(model.memory_k) + ggml_v1_nbytes(model.memory_v);
        printf("%s: memory size = %8.2f MB, n_mem = %d\n", func, memory_size / 1024.0 / 1024.0, n_mem);
    }

    // load weights
    {
        size_t total_size = 0;
        std::set<std::string> loaded;

        while (!fin.at_end()) {
            int32_t n_dims = 0;
            int32_t length = 0;
            int32_t ttype = 0;
            if (!fin.read_i32(n_dims) || !fin.read_i32(length) || !fin.read_i32(ttype)) {
                truncated();
                return fail();
            }
            if (n_dims < 1 || n_dims > 2) {
                fprintf(stderr, "%s: tensor record with %d dimensions in model file\n", func, n_dims);
                return fail();
            }
            if (length < 1 || length > legacy_v1::max_name_length) {
                fprintf(stderr, "%s: tensor record with a name length of %d in model file\n", func, length);
                return fail();
            }

            int32_t ne[2] = {1, 1};
            int64_t nelements = 1;
            for (int i = 0; i < n_dims; ++i) {
                if (!fin.read_i32(ne[i])) {
                    truncated();
                    return fail();
                }
                nelements *= ne[i];
            }

            std::string name;
            if (!fin.read_string(name, uint64_t(length))) {
                truncated();
                return fail();
            }

            auto it = model.tensors.find(name);
            if (it == model.tensors.end()) {
                fprintf(stderr, "%s: unknown tensor '%s' in model file\n", func, name.c_str());
                return fail();
            }

            ggml_v1_tensor *tensor = it->second;
            if (ne[0] < 1 || ne[1] < 1 || nelements != ggml_v1_nelements(tensor)) {
                fprintf(stderr, "%s: tensor '%s' has wrong size in model file\n", func, name.c_str());
                return fail();
            }

            if (tensor->ne[0] == ne[0] && tensor->ne[1] == ne[1]) {
                const size_t bpe = (ttype == 0) ? sizeof(float) : sizeof(ggml_v1_fp16_t);
                const size_t expected = size_t(uint64_t(nelements) * bpe);
                if (expected != ggml_v1_nbytes(tensor)) {
                    fprintf(stderr, "%s: tensor '%s' has wrong size in model file: got %zu, expected %zu\n", func,
                            name.c_str(), ggml_v1_nbytes(tensor), expected);
                    return fail();
                }

                if (!fin.read_raw(tensor->data, ggml_v1_nbytes(tensor))) {
                    truncated();
                    return fail();
                }

                total_size += ggml_v1_nbytes(tensor);
                loaded.insert(name);
            } else if (tensor->ne[0] == ne[1] && tensor->ne[1] == ne[0] && should_transpose_layer(name)) {
                printf("\nFound a transposed tensor. This could be an older or newer model. Retrying load...");
                fflush(stdout);
                release_model(model);
                return LOAD_RETRY;
            } else {
                fprintf(stderr, "%s: tensor '%s' has wrong shape in model file: got [%d, %d], expected [%d, %d]\n",
                        func, name.c_str(), tensor->ne[0], tensor->ne[1], ne[0], ne[1]);
                return fail();
            }
        }

        if (loaded.size() != model.tensors.size()) {
            for (const auto &entry : model.tensors) {
                if (!loaded.count(entry.first)) {
                    fprintf(stderr, "%s: tensor '%s' is missing from model file\n", func, entry.first.c_str());
                    break;
                }
            }
            return fail();
        }

        printf("%s: model size  = %8.2f MB\n", func, total_size / 1024.0 / 1024.0);
    }

    fflush(stdout);
    return LOAD_OK;
}

bool legacy_gpt2_eval(const gpt2_v1_model &model, const int n_threads, const int n_past,
                      const std::vector<int> &embd_inp, std::vector<float> &embd_w, size_t &mem_per_token,
                      FileFormat file_format) {
    static const char *const func = "legacy_gpt2_eval";
    (void)file_format;
    const int N = int(embd_inp.size());

    const auto &hparams = model.hparams;

    const int n_embd = hparams.n_embd;
    const int n_layer = hparams.n_layer;
    const int n_ctx = hparams.n_ctx;
    const int n_head = hparams.n_head;
    const int n_vocab = hparams.n_vocab;

    if (!model.ctx || !model.memory_k || !model.memory_v || !model.wpe || n_layer < 1 || n_ctx < 1 ||
        n_head < 1 || int(model.layers.size()) != n_layer || model.wpe->ne[1] < n_ctx ||
        int64_t(n_embd) * n_layer * n_ctx > int64_t(ggml_v1_nelements(model.memory_k))) {
        fprintf(stderr, "%s: no model is loaded\n", func);
        return false;
    }
    // Positions index the position embeddings and the cache rows: both end at n_ctx.
    if (N < 1 || n_past < 0 || int64_t(n_past) + N > int64_t(n_ctx)) {
        fprintf(stderr, "%s: %d tokens at position %d do not fit the context of %d\n", func, N, n_past, n_ctx);
        return false;
    }
    for (int id : embd_inp) {
        if (id < 0 || id >= n_vocab) {
            fprintf(stderr, "%s: token %d is outside the vocabulary of %d\n", func, id, n_vocab);
            return false;
        }
    }

    const int d_key = n_embd / n_head;

    static size_t buf_size = 256u * 1024 * 1024;
    static void *buf = nullptr;

    if (buf == nullptr) {
        buf = malloc(buf_size);
        if (buf == nullptr) {
            fprintf(stderr, "%s: failed to allocate %zu bytes\n", func, buf_size);
            return false;
        }
    }
    if (mem_per_token > 0 && double(mem_per_token) * N > double(buf_size)) {
        const size_t buf_size_new = size_t(1.1 * (double(mem_per_token) * N)); // add 10% to account for ggml object overhead
        // the previous buffer stays in use when the larger one cannot be had
        void *grown = realloc(buf, buf_size_new);
        if (grown == nullptr) {
            fprintf(stderr, "%s: failed to allocate %zu bytes\n", func, buf_size_new);
            return false;
        }
        buf = grown;
        buf_size = buf_size_new;
    }

    struct ggml_v1_init_params params = {
        /*.mem_size   =*/buf_size,
        /*.mem_buffer =*/buf,
    };

    struct ggml_v1_context *ctx0 = ggml_v1_init(params);
    if (!ctx0) {
        fprintf(stderr, "%s: ggml_v1_init() failed\n", func);
        return false;
    }
    struct ggml_v1_cgraph gf = {};
    gf.n_threads = n_threads > 0 ? n_threads : 1;

    auto give_up = [&](const char *what) {
        fprintf(stderr, "%s: %s\n", func, what);
        ggml_v1_free(ctx0);
        return false;
    };

    struct ggml_v1_tensor *embd = ggml_v1_new_tensor_1d(ctx0, GGML_V1_TYPE_I32, N);
    struct ggml_v1_tensor *position = ggml_v1_new_tensor_1d(ctx0, GGML_V1_TYPE_I32, N);
    if (!embd || !position) return give_up("the evaluation buffer is too small");
    memcpy(embd->data, embd_inp.data(), N * ggml_v1_element_size(embd));
    for (int i = 0; i < N; ++i) {
        ((int32_t *)position->data)[i] = n_past + i;
    }

    // wte + wpe
    struct ggml_v1_tensor *inpL = ggml_v1_add(ctx0, ggml_v1_get_rows(ctx0, model.wte, embd),
                                              ggml_v1_get_rows(ctx0, model.wpe, position));

    const size_t es = ggml_v1_element_size(model.memory_k);

    for (int il = 0; il < n_layer; ++il) {
        const auto &layer = model.layers[il];
        struct ggml_v1_tensor *cur;

        // norm
        cur = ggml_v1_norm(ctx0, inpL);
        // cur = ln_1_g*cur + ln_1_b
        cur = ggml_v1_add(ctx0, ggml_v1_mul(ctx0, ggml_v1_repeat(ctx0, layer.ln_1_g, cur), cur),
                          ggml_v1_repeat(ctx0, layer.ln_1_b, cur));

        // attn: [3*n_embd, N] = transpose(c_attn_w) * cur + c_attn_b
        cur = ggml_v1_mul_mat(ctx0, ggml_v1_transpose(ctx0, layer.attn_c_attn_w), cur);
        cur = ggml_v1_add(ctx0, ggml_v1_repeat(ctx0, layer.attn_c_attn_b, cur), cur);

        // self-attention
        {
            struct ggml_v1_tensor *Qcur = nullptr, *Kcur = nullptr, *Vcur = nullptr;
            if (cur) {
                Qcur = ggml_v1_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 0 * sizeof(float) * n_embd);
                Kcur = ggml_v1_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 1 * sizeof(float) * n_embd);
                Vcur = ggml_v1_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 2 * sizeof(float) * n_embd);
            }

            // store key and value to memory
            {
                struct ggml_v1_tensor *k = ggml_v1_view_1d(ctx0, model.memory_k, N * n_embd,
                                                           es * n_embd * (size_t(il) * n_ctx + n_past));
                struct ggml_v1_tensor *v = ggml_v1_view_1d(ctx0, model.memory_v, N * n_embd,
                                                           es * n_embd * (size_t(il) * n_ctx + n_past));

                ggml_v1_build_forward_expand(&gf, ggml_v1_cpy(ctx0, Kcur, k));
                ggml_v1_build_forward_expand(&gf, ggml_v1_cpy(ctx0, Vcur, v));
            }

            // Q = Qcur.contiguous().view(n_embd/n_head, n_head, N).permute(0, 2, 1, 3)
            struct ggml_v1_tensor *Q = ggml_v1_permute(
                ctx0, ggml_v1_cpy(ctx0, Qcur, ggml_v1_new_tensor_3d(ctx0, GGML_V1_TYPE_F32, d_key, n_head, N)), 0, 2,
                1, 3);

            // K = Kmem.view(n_embd/n_head, n_head, n_past + N).permute(0, 2, 1, 3)
            struct ggml_v1_tensor *K = ggml_v1_permute(
                ctx0,
                ggml_v1_reshape_3d(ctx0,
                                   ggml_v1_view_1d(ctx0, model.memory_k, (n_past + N) * n_embd,
                                                   es * n_embd * size_t(il) * n_ctx),
                                   d_key, n_head, n_past + N),
                0, 2, 1, 3);

            // K * Q
            struct ggml_v1_tensor *KQ = ggml_v1_mul_mat(ctx0, K, Q);

            // KQ_scaled = KQ / sqrt(n_embd/n_head)
            struct ggml_v1_tensor *KQ_scaled =
                ggml_v1_scale(ctx0, KQ, ggml_v1_new_f32(ctx0, sqrtf(float(n_head) / float(n_embd))));

            // KQ_masked = mask_past(KQ_scaled)
            struct ggml_v1_tensor *KQ_masked = ggml_v1_diag_mask_inf(ctx0, KQ_scaled, n_past);

            // KQ = soft_max(KQ_masked)
            struct ggml_v1_tensor *KQ_soft_max = ggml_v1_soft_max(ctx0, KQ_masked);

            // V_trans = Vmem.view(n_embd/n_head, n_head, n_past + N).permute(1, 2, 0, 3)
            struct ggml_v1_tensor *V_trans = ggml_v1_permute(
                ctx0,
                ggml_v1_reshape_3d(ctx0,
                                   ggml_v1_view_1d(ctx0, model.memory_v, (n_past + N) * n_embd,
                                                   es * n_embd * size_t(il) * n_ctx),
                                   d_key, n_head, n_past + N),
                1, 2, 0, 3);

            // KQV = transpose(V) * KQ_soft_max
            struct ggml_v1_tensor *KQV = ggml_v1_mul_mat(ctx0, V_trans, KQ_soft_max);

            // KQV_merged = KQV.permute(0, 2, 1, 3)
            struct ggml_v1_tensor *KQV_merged = ggml_v1_permute(ctx0, KQV, 0, 2, 1, 3);

            // cur = KQV_merged.contiguous().view(n_embd, N)
            cur = ggml_v1_cpy(ctx0, KQV_merged, ggml_v1_new_tensor_2d(ctx0, GGML_V1_TYPE_F32, n_embd, N));
        }

        // projection
        cur = ggml_v1_mul_mat(ctx0, ggml_v1_transpose(ctx0, layer.attn_c_proj_w), cur);
        cur = ggml_v1_add(ctx0, ggml_v1_repeat(ctx0, layer.attn_c_proj_b, cur), cur);

        // add the input
        cur = ggml_v1_add(ctx0, cur, inpL);

        struct ggml_v1_tensor *inpFF = cur;

        // feed-forward network
        {
            // norm
            cur = ggml_v1_norm(ctx0, inpFF);
            // cur = ln_2_g*cur + ln_2_b
            cur = ggml_v1_add(ctx0, ggml_v1_mul(ctx0, ggml_v1_repeat(ctx0, layer.ln_2_g, cur), cur),
                              ggml_v1_repeat(ctx0, layer.ln_2_b, cur));

            // fully connected: transpose(c_fc_w) * cur + c_fc_b
            cur = ggml_v1_mul_mat(ctx0, ggml_v1_transpose(ctx0, layer.mlp_c_fc_w), cur);
            cur = ggml_v1_add(ctx0, ggml_v1_repeat(ctx0, layer.mlp_c_fc_b, cur), cur);

            // GELU activation
            cur = ggml_v1_gelu(ctx0, cur);

            // projection (stored in the direct orientation)
            cur = ggml_v1_mul_mat(ctx0, layer.mlp_c_proj_w, cur);
            cur = ggml_v1_add(ctx0, ggml_v1_repeat(ctx0, layer.mlp_c_proj_b, cur), cur);
        }

        // input for next layer
        inpL = ggml_v1_add(ctx0, cur, inpFF);
    }

    // norm
    inpL = ggml_v1_norm(ctx0, inpL);
    // inpL = ln_f_g*inpL + ln_f_b
    inpL = ggml_v1_add(ctx0, ggml_v1_mul(ctx0, ggml_v1_repeat(ctx0, model.ln_f_g, inpL), inpL),
                       ggml_v1_repeat(ctx0, model.ln_f_b, inpL));

    // inpL = WTE * inpL
    inpL = ggml_v1_mul_mat(ctx0, model.wte, inpL);

    // run the computation
    ggml_v1_build_forward_expand(&gf, inpL);
    if (gf.failed) return give_up("the evaluation graph cannot be built (evaluation buffer too small?)");
    ggml_v1_graph_compute(ctx0, &gf);
    if (gf.failed) return give_up("the evaluation graph could not be computed");

    // return result for just the last token
    embd_w.resize(size_t(n_vocab));
    memcpy(embd_w.data(), (float *)ggml_v1_get_data(inpL) + size_t(n_vocab) * (N - 1), sizeof(float) * n_vocab);

    if (mem_per_token == 0) {
        mem_per_token = ggml_v1_used_mem(ctx0) / N;
    }

    ggml_v1_free(ctx0);

    return true;
}
