/*
 * Loads a GPT-2 model file into a tensor library v1 context and evaluates batches of tokens on it.
 * Loading goes through header, vocabulary and weight records in file order, and bounds the sizes
 * before it allocates the context. Evaluation builds a new graph for each batch; the key and value
 * caches inside the model carry earlier tokens from one call to the next. hparams.n_ctx changes
 * its meaning on the way: before a load it is the context the caller wants, after a successful one
 * the length of the caches.
 */
#include "runners/v1/legacy_gpt2.h"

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
void release_model(gpt2_v1_model &model) {
    // The tensors live in the context's memory, so every pointer to them is cleared along with it.
    // The null test lets this run on a model that was never loaded. hparams is left alone, since
    // the loader still reads the wanted n_ctx from it afterwards.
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
    if (const char *what = legacy_v1::size_fault(hp.n_vocab, hp.n_ctx, hp.n_embd, hp.n_head, hp.n_layer)) {
        legacy_v1::report_invalid(func, fname, what);
        return false;
    }

    const uint64_t E = uint64_t(hp.n_embd), V = uint64_t(hp.n_vocab), L = uint64_t(hp.n_layer);
    uint64_t ve = 0, ff = 0, pe = 0, layer_cache = 0, cache = 0;
    // 4 * E * E is the largest matrix of a layer, so its limit also covers the attention matrices
    // of 3 * E * E and E * E. The position table is sized by the file's n_ctx, the caches by the
    // shorter C.
    bool ok = mul_ok(V, E, ve) && mul_ok(4 * E, E, ff) && mul_ok(uint64_t(hp.n_ctx), E, pe) &&
              mul_ok(uint64_t(C), E, layer_cache) && mul_ok(layer_cache, L, cache);
    // Limiting the element counts first keeps the byte products in the next step far from
    // wrapping.
    ok = ok && ve <= max_tensor_elements && ff <= max_tensor_elements && pe <= max_tensor_elements &&
         cache <= max_tensor_elements;
    // Two bytes per F16 value, four per F32 value. The feed-forward matrix thereby limits n_embd
    // to 16383: at 16384 it would take 4 * 16384 * 16384 * 2 = 2147483648 bytes, one more than
    // allowed.
    ok = ok && ve * 2 <= max_tensor_bytes && ff * 2 <= max_tensor_bytes && pe * 4 <= max_tensor_bytes &&
         cache * 2 <= max_tensor_bytes;
    if (!ok) {
        legacy_v1::report_invalid(func, fname, "tensor sizes overflow");
        return false;
    }

    // The weights the file must hold: its size bounds the model before anything is allocated.
    const uint64_t per_layer = (3 * E * E + E * E + 8 * E * E) * 2 + (4 * E + 3 * E + E + 4 * E + E) * 4;
    // per_layer comes to 24 * E * E + 52 * E bytes, 14195712 for E = 768. A total that does not
    // fit 64 bits becomes UINT64_MAX, a size no file reaches, instead of wrapping to a small one.
    uint64_t all_layers = 0;
    if (!mul_ok(per_layer, L, all_layers)) all_layers = UINT64_MAX;
    const uint64_t head = ve * 2 + uint64_t(hp.n_ctx) * E * 4 + 2 * E * 4;
    // The limit is compared by subtraction because the sum itself could wrap.
    weight_bytes = all_layers > UINT64_MAX - head ? UINT64_MAX : all_layers + head;
    return true;
}

} // namespace

// Returns LOAD_OK, LOAD_FAILED, or LOAD_RETRY when a weight has the other orientation. Once the
// header is read, hparams.n_ctx holds the file's value, so a caller that loads again into the same
// record must first set the context it wants anew.
int legacy_gpt2_model_load(const std::string &fname, gpt2_v1_model &model, gpt_vocab &vocab, FileFormat file_format) {
    static const char *const func = "legacy_gpt2_model_load";
    (void)file_format;
    printf("%s: loading model from '%s'\n", func, fname.c_str());

    // A load takes over the record: the previous model goes first, so that no failure below
    // can leave its tensors paired with the new file's hyper-parameters.
    release_model(model);

    legacy_v1::model_file fin;
    if (!legacy_v1::open_model_file(fin, func, fname)) return LOAD_FAILED;

    // The caches hold the context the caller asks for, or the file's when that is shorter:
    // the learned positions end there.
    const int32_t asked_n_ctx = std::max<int32_t>(model.hparams.n_ctx, 1);
    // The wanted length had to be saved above, before the header overwrites it; a request of zero
    // or less counts as 1.
    int64_t cache_ctx = 0;

    // load hparams
    {
        gpt2_v1_hparams &hp = model.hparams;
        // Read into a copy, so a truncated header leaves the model's values as they were.
        gpt2_v1_hparams read = hp;
        if (!fin.read_i32(read.n_vocab) || !fin.read_i32(read.n_ctx) || !fin.read_i32(read.n_embd) ||
            !fin.read_i32(read.n_head) || !fin.read_i32(read.n_layer) || !fin.read_i32(read.f16)) {
            legacy_v1::report_truncated(func, fname);
            return LOAD_FAILED;
        }
        hp = read;
        // Asking for 2048 with a file of 1024 gives 1024; asking for 512 gives 512.
        cache_ctx = std::min<int64_t>(asked_n_ctx, hp.n_ctx);

        printf("%s: n_vocab = %d\n", func, hp.n_vocab);
        printf("%s: n_ctx   = %d\n", func, hp.n_ctx);
        printf("%s: n_embd  = %d\n", func, hp.n_embd);
        printf("%s: n_head  = %d\n", func, hp.n_head);
        printf("%s: n_layer = %d\n", func, hp.n_layer);
        printf("%s: f16     = %d\n", func, hp.f16);
    }

    // load vocab
    if (!legacy_v1::read_vocab(fin, func, fname, model.hparams.n_vocab, vocab)) return LOAD_FAILED;

    uint64_t weight_bytes = 0;
    // Both checks come before the context is made, so a header that promises more than the file
    // holds costs no allocation.
    if (!check_hparams(func, fname, model.hparams, cache_ctx, weight_bytes)) return LOAD_FAILED;
    if (!legacy_v1::file_holds_weights(fin, func, fname, weight_bytes)) return LOAD_FAILED;

    const gpt2_v1_hparams &hparams = model.hparams;
    const int n_embd = hparams.n_embd;
    const int n_layer = hparams.n_layer;
    const int n_ctx = hparams.n_ctx;
    const int n_vocab = hparams.n_vocab;
    const int n_mem_ctx = int(cache_ctx);

    // This sum has to agree with the tensors made below: a tensor added there needs its bytes and
    // its object overhead here, and if it comes from the file, its bytes in check_hparams as well.
    uint64_t ctx_size = 0;
    {
        const uint64_t E = uint64_t(n_embd), L = uint64_t(n_layer), V = uint64_t(n_vocab), C = uint64_t(n_mem_ctx);
        const uint64_t t16 = ggml_v1_type_size(GGML_V1_TYPE_F16);
        const uint64_t t32 = ggml_v1_type_size(GGML_V1_TYPE_F32);

        ctx_size += 2 * E * t32;  // ln_f_g, ln_f_b
        ctx_size += V * E * t16;  // wte
        // Uses the file's n_ctx even when the caches are shorter, because the record in the file
        // carries all positions.
        ctx_size += uint64_t(n_ctx) * E * t32; // wpe

        ctx_size += L * (6 * E * t32 + 3 * E * E * t16 + 3 * E * t32 + E * E * t16 + 4 * E * t32 +
                         4 * E * E * (t16 + t16)); // blocks

        ctx_size += C * L * E * (t16 + t16); // memory_k, memory_v
        // The six are ln_f_g, ln_f_b, wte, wpe and the two caches, and each layer has twelve
        // tensors: 12 layers make 150 objects and 38400 bytes.
        ctx_size += (6 + 12 * L) * 256;      // object overhead

        printf("%s: ggml ctx size = %6.2f MB\n", func, ctx_size / (1024.0 * 1024.0));
    }

    // create the ggml context
    model.ctx = legacy_v1::new_model_context(func, ctx_size);
    if (!model.ctx) return LOAD_FAILED;

    // From here on the model owns a context, so every failure has to go through this to leave an
    // empty record behind.
    auto fail = [&]() {
        release_model(model);
        return LOAD_FAILED;
    };

    // prepare memory for the weights
    {
        // Single tensors are not tested for null. mk.placed ends the layer loop at the first one
        // that found no room, and mk.cache then reports it.
        legacy_v1::tensor_maker mk{model.ctx};

        model.layers.resize(size_t(n_layer));

        model.ln_f_g = mk.t1(GGML_V1_TYPE_F32, n_embd);
        model.ln_f_b = mk.t1(GGML_V1_TYPE_F32, n_embd);

        // Used twice in an evaluation: its rows are the token embeddings, and at the end it
        // projects the last layer's output onto the vocabulary.
        model.wte = mk.t2(GGML_V1_TYPE_F16, n_embd, n_vocab);
        model.wpe = mk.t2(GGML_V1_TYPE_F32, n_embd, n_ctx);

        // map by name
        model.tensors["model/ln_f/g"] = model.ln_f_g;
        model.tensors["model/ln_f/b"] = model.ln_f_b;

        model.tensors["model/wte"] = model.wte;
        model.tensors["model/wpe"] = model.wpe;

        for (int i = 0; i < n_layer && mk.placed; ++i) {
            auto &layer = model.layers[i];

            layer.ln_1_g = mk.t1(GGML_V1_TYPE_F32, n_embd);
            layer.ln_1_b = mk.t1(GGML_V1_TYPE_F32, n_embd);

            layer.ln_2_g = mk.t1(GGML_V1_TYPE_F32, n_embd);
            layer.ln_2_b = mk.t1(GGML_V1_TYPE_F32, n_embd);

            // One matrix yields query, key and value side by side, hence 3 * n_embd. It is kept as
            // the file stores it and transposed when evaluated.
            layer.attn_c_attn_w = mk.t2(GGML_V1_TYPE_F16, 3 * n_embd, n_embd);
            layer.attn_c_attn_b = mk.t1(GGML_V1_TYPE_F32, 3 * n_embd);

            layer.attn_c_proj_w = mk.t2(GGML_V1_TYPE_F16, n_embd, n_embd);
            layer.attn_c_proj_b = mk.t1(GGML_V1_TYPE_F32, n_embd);

            layer.mlp_c_fc_w = mk.t2(GGML_V1_TYPE_F16, 4 * n_embd, n_embd);
            layer.mlp_c_fc_b = mk.t1(GGML_V1_TYPE_F32, 4 * n_embd);

            // Declared with the same shape as mlp_c_fc_w but used differently: that one is
            // transposed in the evaluation to widen n_embd to 4 * n_embd, this one is applied
            // directly to narrow it again.
            layer.mlp_c_proj_w = mk.t2(GGML_V1_TYPE_F16, 4 * n_embd, n_embd);
            layer.mlp_c_proj_b = mk.t1(GGML_V1_TYPE_F32, n_embd);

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

        // key + value memory
        const int n_mem = n_layer * n_mem_ctx;
        // For 768, 12 layers and 1024 positions this is 9437184. The int product cannot overflow
        // because check_hparams limited the same product.
        const int n_elements = n_embd * n_mem;
        // The caches are not entered in model.tensors, so all_tensors_loaded does not expect them
        // in the file.
        if (!mk.cache(func, n_elements, model.memory_k, model.memory_v)) return fail();

        const size_t memory_size = ggml_v1_nbytes(model.memory_k) + ggml_v1_nbytes(model.memory_v);
        printf("%s: memory size = %8.2f MB, n_mem = %d\n", func, memory_size / 1024.0 / 1024.0, n_mem);
    }

    // load weights
    {
        size_t total_size = 0;
        std::set<std::string> loaded;

        // Records may come in any order, as each one is found by its name.
        while (!fin.at_end()) {
            legacy_v1::tensor_record rec;
            if (!legacy_v1::read_tensor_record(fin, func, fname, false, rec)) return fail();

            ggml_v1_tensor *tensor = legacy_v1::record_tensor(func, model.tensors, rec);
            if (!tensor) return fail();

            switch (legacy_v1::match_record_shape(func, tensor, rec)) {
            case legacy_v1::record_shape::same: break;
            // Does not go through fail(), because the caller must be able to tell this case from a
            // plain failure.
            case legacy_v1::record_shape::transposed: release_model(model); return LOAD_RETRY;
            case legacy_v1::record_shape::wrong: return fail();
            }

            // A record of type 0 has four bytes per value, any other is counted with two, so 768
            // values make 3072 or 1536 bytes.
            const size_t bpe = (rec.ttype == 0) ? sizeof(float) : sizeof(ggml_v1_fp16_t);
            const size_t expected = size_t(uint64_t(rec.nelements) * bpe);
            if (!legacy_v1::record_bytes_match(func, tensor, rec, expected)) return fail();
            if (!legacy_v1::read_tensor_data(fin, func, fname, false, tensor)) return fail();

            total_size += ggml_v1_nbytes(tensor);
            // Entered only after the data has arrived, so a name in the set stands for a filled
            // tensor.
            loaded.insert(rec.name);
        }

        if (!legacy_v1::all_tensors_loaded(func, model.tensors, loaded)) return fail();

        printf("%s: model size  = %8.2f MB\n", func, total_size / 1024.0 / 1024.0);
        // every weight is read into the context's own memory: nothing stays mapped
        printf("%s: weights in own buffers = %8.2f MB, left mapped = %8.2f MB\n", func, total_size / 1024.0 / 1024.0,
               0.0);
    }

    // evaluations stop where the caches end
    model.hparams.n_ctx = n_mem_ctx;
    fflush(stdout);
    return LOAD_OK;
}

// Although the model is const, its caches are written through their pointers. Rows 0 to n_past - 1
// must already hold the earlier tokens of the same text; a call with n_past = 0 starts over and
// overwrites from the first row.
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

    // Besides an empty model this catches hparams that no longer fit the tensors: raising n_ctx
    // from 512 to 1024 after a load would need twice the cache there is. The product is formed in
    // 64 bits so that such values cannot wrap.
    if (!model.ctx || !model.memory_k || !model.memory_v || !model.wpe || n_layer < 1 || n_ctx < 1 ||
        n_head < 1 || int(model.layers.size()) != n_layer || model.wpe->ne[1] < n_ctx ||
        int64_t(n_embd) * n_layer * n_ctx > int64_t(ggml_v1_nelements(model.memory_k))) {
        fprintf(stderr, "%s: no model is loaded\n", func);
        return false;
    }
    // Positions index the position embeddings and the cache rows: both end at n_ctx.
    if (!legacy_v1::check_eval_tokens(func, embd_inp, n_past, n_ctx, n_vocab)) return false;

    // Values per head, 768 / 12 = 64. The reshapes into heads need n_embd to be a multiple of
    // n_head.
    const int d_key = n_embd / n_head;

    // One buffer serves all calls and all models, so two evaluations must not overlap. It stays
    // allocated between calls.
    static legacy_v1::eval_buffer buf;
    struct ggml_v1_context *ctx0 = legacy_v1::begin_eval(func, buf, mem_per_token, N);
    if (!ctx0) return false;
    struct ggml_v1_cgraph gf = {};
    // A count of zero or less falls back to one thread.
    gf.n_threads = n_threads > 0 ? n_threads : 1;

    struct ggml_v1_tensor *embd = ggml_v1_new_tensor_1d(ctx0, GGML_V1_TYPE_I32, N);
    struct ggml_v1_tensor *position = ggml_v1_new_tensor_1d(ctx0, GGML_V1_TYPE_I32, N);
    // These two are filled directly below, so they must exist; other nodes are handed on untested,
    // and finish_eval looks for a failure.
    if (!embd || !position) return legacy_v1::give_up_eval(func, ctx0, "the evaluation buffer is too small");
    memcpy(embd->data, embd_inp.data(), N * ggml_v1_element_size(embd));
    // With n_past = 5 and N = 3 the positions are 5, 6 and 7.
    for (int i = 0; i < N; ++i) {
        ((int32_t *)position->data)[i] = n_past + i;
    }

    // wte + wpe
    struct ggml_v1_tensor *inpL = ggml_v1_add(ctx0, ggml_v1_get_rows(ctx0, model.wte, embd),
                                              ggml_v1_get_rows(ctx0, model.wpe, position));

    for (int il = 0; il < n_layer; ++il) {
        const auto &layer = model.layers[il];
        struct ggml_v1_tensor *cur;

        // norm: cur = ln_1_g*norm(inpL) + ln_1_b
        cur = legacy_v1::norm_affine(ctx0, inpL, layer.ln_1_g, layer.ln_1_b);

        // attn: [3*n_embd, N] = transpose(c_attn_w) * cur + c_attn_b
        cur = ggml_v1_mul_mat(ctx0, ggml_v1_transpose(ctx0, layer.attn_c_attn_w), cur);
        cur = ggml_v1_add(ctx0, ggml_v1_repeat(ctx0, layer.attn_c_attn_b, cur), cur);

        // self-attention
        {
            struct ggml_v1_tensor *Qcur = nullptr, *Kcur = nullptr, *Vcur = nullptr;
            // cur->nb is read for the views, so a null cur must not get that far; the null views
            // then travel on to finish_eval's check.
            if (cur) {
                // Each token's row holds 3 * n_embd floats. The views keep the full row stride
                // nb[1] and differ in their start: for n_embd 768 at bytes 0, 3072 and 6144.
                Qcur = ggml_v1_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 0 * sizeof(float) * n_embd);
                Kcur = ggml_v1_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 1 * sizeof(float) * n_embd);
                Vcur = ggml_v1_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 2 * sizeof(float) * n_embd);
            }

            // store key and value to memory
            const legacy_v1::cache_place at = {n_embd, n_head, n_ctx, n_past, N, il};
            // Must precede the cached_heads view below: K is read back from the cache and has to
            // contain this batch's rows as well as the earlier ones.
            legacy_v1::store_kv(ctx0, gf, model.memory_k, model.memory_v, Kcur, Vcur, at);

            // Q = Qcur.contiguous().view(n_embd/n_head, n_head, N).permute(0, 2, 1, 3)
            struct ggml_v1_tensor *Q = ggml_v1_permute(
                ctx0, ggml_v1_cpy(ctx0, Qcur, ggml_v1_new_tensor_3d(ctx0, GGML_V1_TYPE_F32, d_key, n_head, N)), 0, 2,
                1, 3);

            // K = Kmem.view(n_embd/n_head, n_head, n_past + N).permute(0, 2, 1, 3)
            struct ggml_v1_tensor *K =
                ggml_v1_permute(ctx0, legacy_v1::cached_heads(ctx0, model.memory_k, at), 0, 2, 1, 3);

            // Q covers only the N new tokens while K and the cached values cover n_past + N, so
            // earlier tokens are attended to without being computed again.
            cur = legacy_v1::attend(ctx0, Q, K, model.memory_v, at);
        }

        // projection
        cur = ggml_v1_mul_mat(ctx0, ggml_v1_transpose(ctx0, layer.attn_c_proj_w), cur);
        cur = ggml_v1_add(ctx0, ggml_v1_repeat(ctx0, layer.attn_c_proj_b, cur), cur);

        // add the input
        cur = ggml_v1_add(ctx0, cur, inpL);

        // Kept after the attention's input was added, since the feed-forward result is added to
        // this sum and not to the layer's input.
        struct ggml_v1_tensor *inpFF = cur;

        // feed-forward network
        {
            // norm: cur = ln_2_g*norm(inpFF) + ln_2_b
            cur = legacy_v1::norm_affine(ctx0, inpFF, layer.ln_2_g, layer.ln_2_b);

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

    // norm: inpL = ln_f_g*norm(inpL) + ln_f_b
    inpL = legacy_v1::norm_affine(ctx0, inpL, model.ln_f_g, model.ln_f_b);

    // inpL = WTE * inpL
    inpL = ggml_v1_mul_mat(ctx0, model.wte, inpL);

    // finish_eval frees ctx0 on success and on failure, so nothing may use the graph's tensors
    // after it.
    return legacy_v1::finish_eval(func, ctx0, gf, inpL, n_vocab, N, embd_w, mem_per_token);
}
