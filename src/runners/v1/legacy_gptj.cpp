/*
 * Reads a GPT-J weight file into tensors of one library context and evaluates tokens with it.
 * Loading follows the file's order of header, vocabulary and named tensor records, and checks the
 * sizes before the context is allocated; a name map leads from a record to its tensor. Evaluation
 * builds a graph for the new tokens, stores their keys and values in the model's caches and
 * attends over those of earlier calls too, so positions must be evaluated in order. It must be
 * given the format used for loading, which decides what is multiplied through transposed views.
 */
#include "runners/v1/legacy_gptj.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runners/v1/legacy_common.h"

namespace {

using legacy_v1::max_tensor_bytes;
using legacy_v1::max_tensor_elements;
using legacy_v1::mul_ok;

// Forgets every tensor of the model and releases its context.
void release_model(gptj_v1_model &model) {
    // The tensors live inside the context, so every pointer to them dangles after this call and is
    // cleared below. The hyper-parameters stay: the loader reads the requested context length from
    // them after the release.
    if (model.ctx) ggml_v1_free(model.ctx);
    model.ctx = nullptr;
    model.ln_f_weight = model.ln_f_bias = nullptr;
    model.wte_weight = model.lm_head_weight = model.lm_head_bias = nullptr;
    model.memory_k = model.memory_v = nullptr;
    model.layers.clear();
    model.tensors.clear();
}

// Checks the header values that size the tensors. On success `weight_bytes` is the byte
// count of all tensors the file must carry.
bool check_hparams(const char *func, const std::string &fname, const gptj_v1_hparams &hp, ggml_v1_type wtype,
                   uint64_t &weight_bytes) {
    // A null answer means no fault. The empty first branch keeps a reported fault and skips the
    // division by n_head, which could be zero at that point.
    const char *what = legacy_v1::size_fault(hp.n_vocab, hp.n_ctx, hp.n_embd, hp.n_head, hp.n_layer);
    if (what) {
        // the checks below divide by n_head
    } else if (hp.n_rot < 2 || hp.n_rot % 2 != 0 || hp.n_rot > hp.n_embd / hp.n_head) {
        // With the default sizes a head has 4096 / 16 = 256 values, so an n_rot of 64 passes while
        // 63 or 258 is refused.
        what = "n_rot not an even number between 2 and the head size";
    } else if ((wtype == GGML_V1_TYPE_Q4_0 || wtype == GGML_V1_TYPE_Q4_1) && hp.n_embd % 32 != 0) {
        // Quantised types pack 32 values into a block, and a row has to fill whole blocks.
        what = "quantised rows that are not a multiple of 32 values";
    }
    if (what) {
        legacy_v1::report_invalid(func, fname, what);
        return false;
    }

    // The sizes are widened to 64 bits before they are multiplied, since products such as 4 * E *
    // E can pass the 32-bit range.
    const uint64_t E = uint64_t(hp.n_embd), V = uint64_t(hp.n_vocab), L = uint64_t(hp.n_layer);
    const uint64_t C = uint64_t(hp.n_ctx);
    const uint64_t wsize = ggml_v1_type_size(wtype), wblck = uint64_t(ggml_v1_blck_size(wtype));

    // Every single tensor must stay within what the tensor library can address.
    uint64_t ve = 0, ff = 0, cache = 0, layer_cache = 0;
    // The order matters here: layer_cache has to be computed before it is multiplied by L, and the
    // short circuit leaves the later products alone once one has overflowed.
    bool ok = mul_ok(V, E, ve) && mul_ok(4 * E, E, ff) && mul_ok(C, E, layer_cache) && mul_ok(layer_cache, L, cache);
    ok = ok && ve <= max_tensor_elements && ff <= max_tensor_elements && cache <= max_tensor_elements;
    // Values are turned into blocks first and then into bytes. The cache counts two bytes per
    // value, in line with the F16 terms used for the context size.
    ok = ok && ve / wblck * wsize <= max_tensor_bytes && ff / wblck * wsize <= max_tensor_bytes &&
         cache * 2 <= max_tensor_bytes;
    if (!ok) {
        legacy_v1::report_invalid(func, fname, "tensor sizes overflow");
        return false;
    }

    // The weights the file must hold: its size bounds the model before anything is allocated.
    const uint64_t w_per_layer = (4 * E * E + 8 * E * E) / wblck * wsize;       // q, k, v, out, fc_in, fc_out
    // The two ln_1 vectors take 2 * E values, the fc_in bias 4 * E and the fc_out bias E, at four
    // bytes each: 114688 bytes per layer when E is 4096.
    const uint64_t v_per_layer = (2 * E + 4 * E + E) * 4;                        // norms and biases
    uint64_t layer_bytes = w_per_layer + v_per_layer, all_layers = 0;
    // An overflowing product becomes the largest 64-bit value, a size no file reaches, instead of
    // wrapping round to a small one that would pass the file size check.
    if (!mul_ok(layer_bytes, L, all_layers)) all_layers = UINT64_MAX;
    // Covers what lies outside the layers: the token embeddings, the output matrix, its bias of V
    // values and the two final norm vectors.
    const uint64_t head = 2 * (ve / wblck * wsize) + V * 4 + 2 * E * 4;
    // Comparing against UINT64_MAX - head detects the overflow without performing the addition
    // that would wrap.
    weight_bytes = all_layers > UINT64_MAX - head ? UINT64_MAX : all_layers + head;
    return true;
}

// Adds `elements` values of `sizef` bytes each to the running total, in single precision.
void add_term(uint64_t &total, double elements, float sizef) {
    // The byte size of a value can be a fraction for quantised types, so the product is formed in
    // floating point and the sum is cut to whole bytes. This makes the total an estimate, unlike
    // the integer weight_bytes of check_hparams.
    total = uint64_t(float(total) + float(elements) * sizef);
}

} // namespace

// Failures before the context exists can return directly; later ones must also release the
// context. The hyper-parameters are kept in both cases, so after LOAD_RETRY a second call with the
// same record asks for the already shortened context length and arrives at the same one.
int legacy_gptj_model_load(const std::string &fname, gptj_v1_model &model, gpt_vocab &vocab, FileFormat file_format) {
    static const char *const func = "legacy_gptj_model_load";
    printf("%s: loading model from '%s' - please wait ...\n", func, fname.c_str());

    // A load takes over the record: the previous model goes first, so that no failure below
    // can leave its tensors paired with the new file's hyper-parameters.
    release_model(model);

    legacy_v1::model_file fin;
    if (!legacy_v1::open_model_file(fin, func, fname)) return LOAD_FAILED;

    // The caches hold the context the caller asks for, or the file's when that is shorter:
    // never a length the header alone decides.
    const int32_t asked_n_ctx = std::max<int32_t>(model.hparams.n_ctx, 1);

    // load hparams
    {
        gptj_v1_hparams &hp = model.hparams;
        // The header goes into a copy, so a truncated one leaves the model's hyper-parameters as
        // they were. Starting from hp also carries over the two rope fields, which the file does
        // not supply.
        gptj_v1_hparams read = hp;
        if (!fin.read_i32(read.n_vocab) || !fin.read_i32(read.n_ctx) || !fin.read_i32(read.n_embd) ||
            !fin.read_i32(read.n_head) || !fin.read_i32(read.n_layer) || !fin.read_i32(read.n_rot) ||
            !fin.read_i32(read.f16)) {
            legacy_v1::report_truncated(func, fname);
            return LOAD_FAILED;
        }
        hp = read;

        printf("%s: n_vocab = %d\n", func, hp.n_vocab);
        printf("%s: n_ctx   = %d\n", func, hp.n_ctx);
        printf("%s: n_embd  = %d\n", func, hp.n_embd);
        printf("%s: n_head  = %d\n", func, hp.n_head);
        printf("%s: n_layer = %d\n", func, hp.n_layer);
        printf("%s: n_rot   = %d\n", func, hp.n_rot);
        printf("%s: f16     = %d\n", func, hp.f16);
        // The file's own length has been printed above; from here on n_ctx is the usable one. A
        // request for 512 with a file of 2048 gives 512, a request for 4096 gives 2048. A zero or
        // negative length in the file survives the minimum and reaches check_hparams unmasked.
        hp.n_ctx = std::min(hp.n_ctx, asked_n_ctx);
    }

    // load vocab
    if (!legacy_v1::read_vocab(fin, func, fname, model.hparams.n_vocab, vocab)) return LOAD_FAILED;

    // weight type of the file
    ggml_v1_type wtype = GGML_V1_TYPE_COUNT;
    // This type applies to the matrices; the norms and biases are F32 whatever the header says.
    switch (model.hparams.f16) {
        case 0: wtype = GGML_V1_TYPE_F32; break;
        case 1: wtype = GGML_V1_TYPE_F16; break;
        case 2: wtype = GGML_V1_TYPE_Q4_0; break;
        case 3: wtype = GGML_V1_TYPE_Q4_1; break;
        default:
            fprintf(stderr, "%s: invalid model file '%s' (bad f16 value %d)\n", func, fname.c_str(),
                    model.hparams.f16);
            return LOAD_FAILED;
    }

    const ggml_v1_type vtype = GGML_V1_TYPE_F32; // norms and biases

    uint64_t weight_bytes = 0;
    if (!check_hparams(func, fname, model.hparams, wtype, weight_bytes)) return LOAD_FAILED;
    // weight_bytes is filled by check_hparams, so the two calls cannot change places. The caches
    // are not part of it, because the file does not carry them.
    if (!legacy_v1::file_holds_weights(fin, func, fname, weight_bytes)) return LOAD_FAILED;

    const gptj_v1_hparams &hparams = model.hparams;
    const int n_embd = hparams.n_embd;
    const int n_layer = hparams.n_layer;
    const int n_ctx = hparams.n_ctx;
    const int n_vocab = hparams.n_vocab;

    uint64_t ctx_size = 0;
    {
        // Doubles hold these products where int would overflow: 44 layers of width 6144 give L * 4
        // * E * E = 6643777536.
        const double E = n_embd, L = n_layer, V = n_vocab, C = n_ctx;
        const float f32 = ggml_v1_type_sizef(GGML_V1_TYPE_F32);
        const float wsz = ggml_v1_type_sizef(wtype);
        const float f16 = ggml_v1_type_sizef(GGML_V1_TYPE_F16);

        add_term(ctx_size, E, f32); // ln_f_weight
        add_term(ctx_size, E, f32); // ln_f_bias

        add_term(ctx_size, E * V, wsz); // wte_weight
        add_term(ctx_size, E * V, wsz); // lm_head_weight
        add_term(ctx_size, V, f32);     // lm_head_bias

        add_term(ctx_size, L * E, f32); // ln_1_weight
        add_term(ctx_size, L * E, f32); // ln_1_bias

        add_term(ctx_size, L * E * E, wsz); // attn_q_proj_weight
        add_term(ctx_size, L * E * E, wsz); // attn_k_proj_weight
        add_term(ctx_size, L * E * E, wsz); // attn_v_proj_weight
        add_term(ctx_size, L * E * E, wsz); // attn_out_proj_weight

        add_term(ctx_size, L * 4 * E * E, wsz); // mlp_fc_in_weight
        add_term(ctx_size, L * 4 * E, f32);     // mlp_fc_in_bias

        add_term(ctx_size, L * 4 * E * E, wsz); // mlp_fc_out_weight
        add_term(ctx_size, L * E, f32);         // mlp_fc_out_bias

        // The caches follow the shortened context length. With the default sizes each holds 2048 *
        // 28 * 4096 = 234881024 values, or 448 MB in F16, so a shorter requested context saves
        // memory directly.
        add_term(ctx_size, C * L * E, f16); // memory_k
        add_term(ctx_size, C * L * E, f16); // memory_v

        // Five weights lie outside the layers and ten in each layer: 28 layers make 285 objects
        // and 72960 bytes.
        ctx_size += uint64_t(5 + 10 * uint64_t(n_layer)) * 256; // object overhead

        printf("%s: ggml ctx size = %6.2f MB\n", func, ctx_size / (1024.0 * 1024.0));
    }

    // create the ggml context
    model.ctx = legacy_v1::new_model_context(func, ctx_size);
    if (!model.ctx) return LOAD_FAILED;

    // Once the context exists, failures leave through here, so that the caller never gets a
    // half-filled model that evaluation would accept.
    auto fail = [&]() {
        release_model(model);
        return LOAD_FAILED;
    };

    // prepare memory for the weights
    {
        legacy_v1::tensor_maker mk{model.ctx};

        // The layers are sized once, before references to their elements are taken below.
        model.layers.resize(size_t(n_layer));

        model.wte_weight = mk.t2(wtype, n_embd, n_vocab);

        model.ln_f_weight = mk.t1(vtype, n_embd);
        model.ln_f_bias = mk.t1(vtype, n_embd);

        // The output matrix has the same shape as the token embeddings but is a tensor of its own,
        // with its own record in the file.
        model.lm_head_weight = mk.t2(wtype, n_embd, n_vocab);
        model.lm_head_bias = mk.t1(vtype, n_vocab);

        // map by name
        model.tensors["transformer.wte.weight"] = model.wte_weight;

        model.tensors["transformer.ln_f.weight"] = model.ln_f_weight;
        model.tensors["transformer.ln_f.bias"] = model.ln_f_bias;

        model.tensors["lm_head.weight"] = model.lm_head_weight;
        model.tensors["lm_head.bias"] = model.lm_head_bias;

        // The loop ends early when mk.placed turns false. No separate check follows it, so the
        // answer of mk.cache decides whether the load goes on.
        for (int i = 0; i < n_layer && mk.placed; ++i) {
            auto &layer = model.layers[i];

            layer.ln_1_weight = mk.t1(vtype, n_embd);
            layer.ln_1_bias = mk.t1(vtype, n_embd);

            // These projections are square, so a file of the other layout has the same shape here
            // and the mismatch cannot be noticed from them.
            layer.attn_q_proj_weight = mk.t2(wtype, n_embd, n_embd);
            layer.attn_k_proj_weight = mk.t2(wtype, n_embd, n_embd);
            layer.attn_v_proj_weight = mk.t2(wtype, n_embd, n_embd);

            layer.attn_out_proj_weight = mk.t2(wtype, n_embd, n_embd);

            // This is the weight whose shape tells the two layouts apart: with n_embd 4096 it is
            // 16384 by 4096 in the transposed format and 4096 by 16384 otherwise. The wrong format
            // therefore shows up when its record is compared below.
            if (file_format == FF_GPTJ_V1_TRANSPOSED) {
                layer.mlp_fc_in_weight = mk.t2(wtype, 4 * n_embd, n_embd);
            } else {
                layer.mlp_fc_in_weight = mk.t2(wtype, n_embd, 4 * n_embd);
            }
            layer.mlp_fc_in_bias = mk.t1(vtype, 4 * n_embd);

            layer.mlp_fc_out_weight = mk.t2(wtype, 4 * n_embd, n_embd);
            layer.mlp_fc_out_bias = mk.t1(vtype, n_embd);

            // map by name
            const std::string prefix = "transformer.h." + std::to_string(i);
            // The keys must equal the names in the file exactly. The same map serves to find the
            // tensor of a record and, at the end, to see which tensors never came.
            model.tensors[prefix + ".ln_1.weight"] = layer.ln_1_weight;
            model.tensors[prefix + ".ln_1.bias"] = layer.ln_1_bias;

            model.tensors[prefix + ".attn.q_proj.weight"] = layer.attn_q_proj_weight;
            model.tensors[prefix + ".attn.k_proj.weight"] = layer.attn_k_proj_weight;
            model.tensors[prefix + ".attn.v_proj.weight"] = layer.attn_v_proj_weight;

            model.tensors[prefix + ".attn.out_proj.weight"] = layer.attn_out_proj_weight;

            model.tensors[prefix + ".mlp.fc_in.weight"] = layer.mlp_fc_in_weight;
            model.tensors[prefix + ".mlp.fc_in.bias"] = layer.mlp_fc_in_bias;

            model.tensors[prefix + ".mlp.fc_out.weight"] = layer.mlp_fc_out_weight;
            model.tensors[prefix + ".mlp.fc_out.bias"] = layer.mlp_fc_out_bias;
        }

        // key + value memory
        const int n_mem = n_layer * n_ctx;
        // The product is formed in int; check_hparams has already held the same value against
        // max_tensor_elements.
        const int n_elements = n_embd * n_mem;
        if (!mk.cache(func, n_elements, model.memory_k, model.memory_v)) return fail();

        const size_t memory_size = ggml_v1_nbytes(model.memory_k) + ggml_v1_nbytes(model.memory_v);
        printf("%s: memory_size = %8.2f MB, n_mem = %d\n", func, memory_size / 1024.0 / 1024.0, n_mem);
    }

    // load weights
    {
        int n_tensors = 0;
        size_t total_size = 0;
        // Names are collected because a count alone could not tell a repeated record from a
        // missing one.
        std::set<std::string> loaded;

        printf("%s: ", func);

        // Records may come in any order, since the name selects the tensor. The end of the file
        // ends the list, so completeness is checked after the loop.
        while (!fin.at_end()) {
            legacy_v1::tensor_record rec;
            if (!legacy_v1::read_tensor_record(fin, func, fname, true, rec)) return fail();

            ggml_v1_tensor *tensor = legacy_v1::record_tensor(func, model.tensors, rec);
            if (!tensor) return fail();

            switch (legacy_v1::match_record_shape(func, tensor, rec)) {
            case legacy_v1::record_shape::same: break;
            // The release comes first because the tensors were shaped for the wrong format; a new
            // attempt with the other format has to create them again.
            case legacy_v1::record_shape::transposed: release_model(model); return LOAD_RETRY;
            case legacy_v1::record_shape::wrong: return fail();
            }

            size_t bpe = 0;
            // The type is taken per record, as the vectors are F32 even in a file of F16 or
            // quantised matrices. For quantised types bpe is the size of a whole block, not of one
            // value.
            switch (rec.ttype) {
                case 0: bpe = ggml_v1_type_size(GGML_V1_TYPE_F32); break;
                case 1: bpe = ggml_v1_type_size(GGML_V1_TYPE_F16); break;
                case 2: bpe = ggml_v1_type_size(GGML_V1_TYPE_Q4_0); break;
                case 3: bpe = ggml_v1_type_size(GGML_V1_TYPE_Q4_1); break;
                default:
                    fprintf(stderr, "%s: unknown ftype %d in model file\n", func, rec.ttype);
                    return fail();
            }

            // Multiplying before dividing keeps the result exact, in 64 bits. The block length
            // comes from the tensor and bpe from the record, so a record marked F32 for an F16
            // tensor yields twice the tensor's bytes.
            const size_t expected =
                size_t(uint64_t(rec.nelements) * bpe / uint64_t(ggml_v1_blck_size(tensor->type)));
            // This check has to precede the read, which fills the tensor's own memory.
            if (!legacy_v1::record_bytes_match(func, tensor, rec, expected)) return fail();
            if (!legacy_v1::read_tensor_data(fin, func, fname, true, tensor)) return fail();

            total_size += ggml_v1_nbytes(tensor);
            loaded.insert(rec.name);
            if (++n_tensors % 8 == 0) {
                printf(".");
                fflush(stdout);
            }
        }

        printf(" done\n");

        // A file cut exactly between two records ends the loop normally; the missing names are
        // caught here.
        if (!legacy_v1::all_tensors_loaded(func, model.tensors, loaded)) return fail();

        printf("%s: model size = %8.2f MB / num tensors = %d\n", func, total_size / 1024.0 / 1024.0, n_tensors);
        // every weight is read into the context's own memory: nothing stays mapped
        printf("%s: weights in own buffers = %8.2f MB, left mapped = %8.2f MB\n", func, total_size / 1024.0 / 1024.0,
               0.0);
    }

    fflush(stdout);
    return LOAD_OK;
}

// The model is const, yet the cache tensors it points to are written. The work buffer is static
// and shared by all calls, so two evaluations must not overlap, even on different models.
bool legacy_gptj_eval(const gptj_v1_model &model, const int n_threads, const int n_past,
                      const std::vector<int> &embd_inp, std::vector<float> &embd_w, size_t &mem_per_token,
                      FileFormat file_format) {
    static const char *const func = "legacy_gptj_eval";
    const int N = int(embd_inp.size());

    const auto &hparams = model.hparams;

    const int n_embd = hparams.n_embd;
    const int n_layer = hparams.n_layer;
    const int n_ctx = hparams.n_ctx;
    const int n_head = hparams.n_head;
    const int n_vocab = hparams.n_vocab;
    const int n_rot = hparams.n_rot;

    // Hyper-parameters can outlive a failed load, so they are not trusted alone: the context, the
    // layer count and the real cache size must agree with them. The product is 64-bit to avoid
    // overflow, and the n_head test protects the division below.
    if (!model.ctx || !model.memory_k || !model.memory_v || n_layer < 1 || n_ctx < 1 || n_head < 1 ||
        int(model.layers.size()) != n_layer ||
        int64_t(n_embd) * n_layer * n_ctx > int64_t(ggml_v1_nelements(model.memory_k))) {
        fprintf(stderr, "%s: no model is loaded\n", func);
        return false;
    }
    // The cache holds n_ctx positions per layer: nothing may be read or written beyond them.
    if (!legacy_v1::check_eval_tokens(func, embd_inp, n_past, n_ctx, n_vocab)) return false;

    const int d_key = n_embd / n_head;
    const bool transposed = file_format == FF_GPTJ_V1_TRANSPOSED;

    static legacy_v1::eval_buffer buf;
    struct ggml_v1_context *ctx0 = legacy_v1::begin_eval(func, buf, mem_per_token, N);
    if (!ctx0) return false;
    struct ggml_v1_cgraph gf = {};
    // A thread count of zero or less falls back to one thread.
    gf.n_threads = n_threads > 0 ? n_threads : 1;

    // W' of the file's layout: the stored matrix or its transposed view
    auto oriented = [&](ggml_v1_tensor *w) { return transposed ? ggml_v1_transpose(ctx0, w) : w; };

    struct ggml_v1_tensor *embd = ggml_v1_new_tensor_1d(ctx0, GGML_V1_TYPE_I32, N);
    if (!embd) return legacy_v1::give_up_eval(func, ctx0, "the evaluation buffer is too small");
    // The ids are copied as raw bytes, which relies on int having the width of the I32 tensor
    // elements.
    memcpy(embd->data, embd_inp.data(), N * ggml_v1_element_size(embd));

    // wte
    struct ggml_v1_tensor *inpL = ggml_v1_get_rows(ctx0, model.wte_weight, embd);

    for (int il = 0; il < n_layer; ++il) {
        const auto &layer = model.layers[il];
        struct ggml_v1_tensor *cur;

        // norm: cur = ln_1_g*norm(inpL) + ln_1_b
        cur = legacy_v1::norm_affine(ctx0, inpL, layer.ln_1_weight, layer.ln_1_bias);

        // Keeps the normalized input, because the feed-forward part starts from it again after cur
        // has become the attention output.
        struct ggml_v1_tensor *inpSA = cur;

        // self-attention
        {
            struct ggml_v1_tensor *Qcur = ggml_v1_mul_mat(ctx0, oriented(layer.attn_q_proj_weight), cur);
            struct ggml_v1_tensor *Kcur = ggml_v1_mul_mat(ctx0, oriented(layer.attn_k_proj_weight), cur);
            struct ggml_v1_tensor *Vcur = ggml_v1_mul_mat(ctx0, oriented(layer.attn_v_proj_weight), cur);

            // store key and value to memory
            const legacy_v1::cache_place at = {n_embd, n_head, n_ctx, n_past, N, il};
            // The reads below go through views of the caches, which have no graph link to Kcur or
            // Vcur. The stores therefore have to enter the graph here, ahead of those reads.
            legacy_v1::store_kv(ctx0, gf, model.memory_k, model.memory_v, Kcur, Vcur, at);

            // Q = Qcur.contiguous().view(n_embd/n_head, n_head, N).permute(0, 2, 1, 3)
            struct ggml_v1_tensor *Q = ggml_v1_permute(
                ctx0,
                ggml_v1_rope(ctx0,
                             ggml_v1_cpy(ctx0, Qcur, ggml_v1_new_tensor_3d(ctx0, GGML_V1_TYPE_F32, d_key, n_head, N)),
                             n_past, n_rot, 0),
                0, 2, 1, 3);

            // K = Kmem.view(n_embd/n_head, n_head, n_past + N).permute(0, 2, 1, 3); the rotation of mode 1
            // turns the rows this evaluation stored, in place in the cache
            struct ggml_v1_tensor *K = ggml_v1_permute(
                ctx0, ggml_v1_rope(ctx0, legacy_v1::cached_heads(ctx0, model.memory_k, at), n_past, n_rot, 1), 0, 2,
                1, 3);

            // Keys of earlier positions were rotated by the calls that stored them. With n_past 10
            // and N 3, rows 10 to 12 are stored and rotated now, and attention covers all 13 rows.
            cur = legacy_v1::attend(ctx0, Q, K, model.memory_v, at);

            // projection (no bias)
            cur = ggml_v1_mul_mat(ctx0, oriented(layer.attn_out_proj_weight), cur);
        }

        // Despite its name this is the attention output, held for the sum below, not the input of
        // the feed-forward part.
        struct ggml_v1_tensor *inpFF = cur;

        // feed-forward network, in parallel with the attention on the same normalized input
        {
            cur = ggml_v1_mul_mat(ctx0, oriented(layer.mlp_fc_in_weight), inpSA);
            // The bias is one vector and is repeated over the N token columns before the addition.
            cur = ggml_v1_add(ctx0, ggml_v1_repeat(ctx0, layer.mlp_fc_in_bias, cur), cur);

            // GELU activation
            cur = ggml_v1_gelu(ctx0, cur);

            // projection (never transposed)
            cur = ggml_v1_mul_mat(ctx0, layer.mlp_fc_out_weight, cur);
            cur = ggml_v1_add(ctx0, ggml_v1_repeat(ctx0, layer.mlp_fc_out_bias, cur), cur);
        }

        // self-attention + FF
        cur = ggml_v1_add(ctx0, cur, inpFF);

        // input for next layer
        inpL = ggml_v1_add(ctx0, cur, inpL);
    }

    // norm: inpL = ln_f_g*norm(inpL) + ln_f_b
    inpL = legacy_v1::norm_affine(ctx0, inpL, model.ln_f_weight, model.ln_f_bias);

    // lm_head
    inpL = ggml_v1_mul_mat(ctx0, model.lm_head_weight, inpL);
    // The head is applied to all N tokens, giving n_vocab values for each; the last token's are
    // the ones handed back.
    inpL = ggml_v1_add(ctx0, ggml_v1_repeat(ctx0, model.lm_head_bias, inpL), inpL);

    // Up to here the graph has only been described. The computation, including the cache writes,
    // happens in this call.
    return legacy_v1::finish_eval(func, ctx0, gf, inpL, n_vocab, N, embd_w, mem_per_token);
}
