// LoRA adapters: each pair adds scaling * B·A to its weight (exactly for F32 weights,
// rounded once for F16, quantised from the sum for block types, with or without a base
// model), the logits follow the changed weights, and hostile adapters are refused with
// the model exactly as it was.
#include <cmath>
#include <cstring>
#include <fstream>

#include "decode_support.h"
#include "lora_fixtures.h"
#include "runtime/files/llama_lora.h"

using namespace decode_test;

namespace {

// Writes tiny models and adapters to temporary files, applies the adapters through the public
// call, and compares the weights or logits with values worked out here. A test loads a model with
// tiny_model, saves the weights it needs with weight_bytes, and calls apply, which changes the
// loaded model in place; the saving must therefore come first. targets_of turns the adapter recipe
// back into pairs, and patch_of computes the update expected from each. At scale 1 the scaling is
// ALPHA / R = 4 / 2 = 2.
constexpr int32_t R = 2, ALPHA = 4;

// The model's weight, in its file layout, however it is held.
std::vector<uint8_t> weight_bytes(llama_model *model, const std::string &name) {
    ggml_tensor *t = llama_get_model_tensor(model, name.c_str());
    EXPECT_NE(t, nullptr) << name;
    std::vector<uint8_t> out(ggml_nbytes(t));
    // Host buffers are read directly; in other buffers the tensor may be stored in a rearranged
    // layout, which could not be compared with file bytes.
    if (ggml_backend_buffer_is_host(t->buffer)) {
        ggml_backend_tensor_get(t, out.data(), 0, out.size());
    } else {
        // Looked up before the file, because once a tensor has been patched the file still holds
        // its old values.
        auto it = model->patched_layouts.find(t);
        if (it != model->patched_layouts.end()) return it->second;
        std::ifstream in(model->path, std::ios::binary);
        // An unpatched tensor still equals its bytes in the model file, so they are read from the
        // offset recorded at load; at() throws if the tensor has none.
        in.seekg((std::streamoff)model->file_offsets.at(t));
        in.read((char *)out.data(), (std::streamsize)out.size());
    }
    return out;
}

// Decodes n elements stored in the given type. F32 bytes are copied unchanged, and other types go
// through ggml's own decoder, so for block types n has to cover whole blocks.
std::vector<float> to_floats(const std::vector<uint8_t> &bytes, ggml_type type, size_t n) {
    std::vector<float> out(n);
    if (type == GGML_TYPE_F32) {
        memcpy(out.data(), bytes.data(), n * sizeof(float));
    } else {
        ggml_get_type_traits(type)->to_float(bytes.data(), out.data(), (int64_t)n);
    }
    return out;
}

// scaling * B·A in double, element (i, j) at j * w + i.
std::vector<double> patch_of(const fixtures::lora_record &a, const fixtures::lora_record &b, double scaling) {
    // Both factors store rows of length r, so element (i, j) is the dot product of row i of A and
    // row j of B. A's row count therefore gives the width of the weight and B's its height.
    const int64_t r = a.ne0, w = a.ne1, h = b.ne1;
    std::vector<double> p((size_t)(w * h));
    for (int64_t j = 0; j < h; ++j) {
        for (int64_t i = 0; i < w; ++i) {
            double s = 0.0;
            // The cast makes each product form in double, so the expected value is not limited by
            // float rounding.
            for (int64_t k = 0; k < r; ++k) s += (double)a.data[i * r + k] * b.data[j * r + k];
            p[j * w + i] = scaling * s;
        }
    }
    return p;
}

// Keeps the recipe beside the loaded model, because tests take adapter dimensions from it and
// write matching base models with it.
struct lora_case_model {
    std::unique_ptr<model_holder> holder;
    fixtures::model_recipe recipe;
};

// Writes a model of the given weight type and loads it. A failure is recorded with EXPECT, as a
// function that returns a value cannot use ASSERT, so each caller checks the model pointer again
// before going on.
lora_case_model tiny_model(ggml_type type, bool use_mmap = true) {
    lora_case_model m;
    m.recipe = tiny_recipe("llama", type);
    m.holder = std::make_unique<model_holder>();
    m.holder->path = fixtures::gguf_temp_path("lora_model");
    EXPECT_TRUE(fixtures::write_model(m.holder->path, m.recipe));
    llama_model_params p = rt_test::params(use_mmap);
    rt_test::log_capture quiet;
    m.holder->model = llama_load_model_from_file(m.holder->path.c_str(), p);
    EXPECT_NE(m.holder->model, nullptr);
    return m;
}

// The adapter the tests apply: the query of layer 0 (B before A) and the down projection
// of layer 1.
fixtures::lora_recipe two_pairs(const fixtures::model_recipe &s) {
    fixtures::lora_recipe recipe;
    recipe.r = R;
    recipe.alpha = ALPHA;
    auto q = fixtures::lora_pair("blk.0.attn_q.weight", R, (int32_t)s.n_embd, (int32_t)s.n_embd, 11);
    // The width is n_ff and the height n_embd, so wherever those differ this pair also shows
    // whether the two extents are kept apart.
    auto down = fixtures::lora_pair("blk.1.ffn_down.weight", R, (int32_t)s.n_ff, (int32_t)s.n_embd, 12);
    // Storing the first pair as B then A and the second as A then B checks that a pair is
    // completed in either order.
    recipe.records = {q[1], q[0], down[0], down[1]};
    return recipe;
}

// Writes the recipe to a temporary adapter file, applies it with two threads and returns the
// runtime's result, which the tests expect to be 0 on success and 1 on refusal.
int apply(llama_model *model, const fixtures::lora_recipe &recipe, float scale, const char *base = nullptr,
          std::string *log = nullptr) {
    rt_test::temp_file f("adapter");
    EXPECT_TRUE(fixtures::write_lora(f.path, recipe));
    // Capturing starts after the adapter is written, so the text holds just what applying it
    // logged.
    rt_test::log_capture cap;
    const int r = llama_model_apply_lora_from_file(model, f.path.c_str(), scale, base, 2);
    if (log) *log = cap.text();
    return r;
}

// Each targeted weight of `recipe` (pairs of records, A and B in either order).
struct target {
    std::string name;
    // These point into the recipe's records, so the recipe must outlive the target and its record
    // list must not grow meanwhile.
    const fixtures::lora_record *a, *b;
};
// Takes the records two at a time, so the recipe must keep the halves of a pair next to each
// other. A last record without a partner is left out.
std::vector<target> targets_of(const fixtures::lora_recipe &recipe) {
    std::vector<target> out;
    for (size_t i = 0; i + 1 < recipe.records.size(); i += 2) {
        const auto &x = recipe.records[i], &y = recipe.records[i + 1];
        const bool x_is_a = x.name.back() == 'A';
        // The 6 characters cut off are ".loraA" or ".loraB": "blk.0.attn_q.weight.loraA" has 25
        // and leaves the 19 of "blk.0.attn_q.weight". The last letter alone decides which record
        // is A.
        out.push_back({x.name.substr(0, x.name.size() - 6), x_is_a ? &x : &y, x_is_a ? &y : &x});
    }
    return out;
}

TEST(Lora, F32WeightsGainTheProductExactly) {
    // Mapped and plainly loaded weights are both tried, since patching a mapped model must not
    // write through to its file.
    for (bool use_mmap : {true, false}) {
        lora_case_model m = tiny_model(GGML_TYPE_F32, use_mmap);
        ASSERT_NE(m.holder->model, nullptr);
        const fixtures::lora_recipe recipe = two_pairs(m.recipe);
        std::map<std::string, std::vector<uint8_t>> before;
        for (const target &t : targets_of(recipe)) before[t.name] = weight_bytes(m.holder->model, t.name);
        // No pair targets this key weight, so it shows whether an update spills into a
        // neighbouring tensor.
        const std::vector<uint8_t> untouched = weight_bytes(m.holder->model, "blk.0.attn_k.weight");

        std::string log;
        ASSERT_EQ(apply(m.holder->model, recipe, 1.0f, nullptr, &log), 0) << log;
        EXPECT_NE(log.find("r = 2, alpha = 4, scaling = 2.00"), std::string::npos) << log;
        EXPECT_NE(log.find(" done ("), std::string::npos) << log;
        for (const target &t : targets_of(recipe)) {
            const std::vector<double> p = patch_of(*t.a, *t.b, (double)ALPHA / R);
            const std::vector<float> w0 = to_floats(before[t.name], GGML_TYPE_F32, p.size());
            const std::vector<float> w1 = to_floats(weight_bytes(m.holder->model, t.name), GGML_TYPE_F32, p.size());
            size_t mismatches = 0;
            // The expected value is the update rounded to float and then added in float, compared
            // without tolerance. Counting the differences gives one failure per tensor instead of
            // one per element.
            for (size_t i = 0; i < p.size(); ++i) mismatches += w1[i] != w0[i] + (float)p[i];
            EXPECT_EQ(mismatches, 0u) << t.name << " mmap " << use_mmap;
        }
        EXPECT_EQ(weight_bytes(m.holder->model, "blk.0.attn_k.weight"), untouched);

        // the file under a mapped model is left as it was
        reference::model ref;
        ASSERT_TRUE(reference::load(m.holder->path, ref));
        EXPECT_EQ(ref.get("blk.0.attn_q.weight").data,
                  to_floats(before["blk.0.attn_q.weight"], GGML_TYPE_F32, before["blk.0.attn_q.weight"].size() / 4));
    }
}

TEST(Lora, LogitsFollowThePatchedWeights) {
    lora_case_model m = tiny_model(GGML_TYPE_F32);
    ASSERT_NE(m.holder->model, nullptr);
    const fixtures::lora_recipe recipe = two_pairs(m.recipe);
    // A scale of 0.25 gives a scaling of 4 * 0.25 / 2 = 0.5, so the caller's scale has to reach
    // the weights as well as alpha / r.
    ASSERT_EQ(apply(m.holder->model, recipe, 0.25f), 0);

    reference::model ref;
    // The file still holds the unpatched weights, so the reference adds the update to its own copy
    // and takes nothing from the model under test.
    ASSERT_TRUE(reference::load(m.holder->path, ref));
    for (const target &t : targets_of(recipe)) {
        const std::vector<double> p = patch_of(*t.a, *t.b, (double)ALPHA * 0.25 / R);
        std::vector<float> &w = ref.tensors.at(t.name).data;
        for (size_t i = 0; i < w.size(); ++i) w[i] = (float)(w[i] + p[i]);
    }
    const std::vector<int32_t> prompt = {1, 17, 200, 42, 5};
    const auto want = reference::forward(ref, prompt);
    context_holder c;
    {
        rt_test::log_capture quiet;
        c.ctx = llama_new_context_with_model(m.holder->model, context_params(64, true));
    }
    ASSERT_NE(c.ctx, nullptr);
    // llama_batch_get_one takes a pointer to non-const tokens and keeps it, so decoding needs a
    // writable copy that lives through the call.
    std::vector<int32_t> toks = prompt;
    ASSERT_EQ(llama_decode(c.ctx, llama_batch_get_one(toks.data(), (int32_t)toks.size(), 0, 0)), 0);
    for (size_t j = 0; j < prompt.size(); ++j) {
        // A small error is allowed because the two forward passes may add their floats in a
        // different order.
        EXPECT_LT(row_error(llama_get_logits_ith(c.ctx, (int)j), want[j]), 2e-5) << "token " << j;
    }
}

TEST(Lora, F16WeightsAreRoundedOnce) {
    lora_case_model m = tiny_model(GGML_TYPE_F16, false);
    ASSERT_NE(m.holder->model, nullptr);
    // factors fine enough that B·A has more bits than F16 holds
    fixtures::lora_recipe recipe;
    recipe.records =
        fixtures::lora_pair("blk.0.attn_q.weight", R, (int32_t)m.recipe.n_embd, (int32_t)m.recipe.n_embd, 5, 1024);
    const std::vector<uint8_t> before = weight_bytes(m.holder->model, "blk.0.attn_q.weight");
    ASSERT_EQ(apply(m.holder->model, recipe, 0.5f), 0);
    // The vector is a temporary, so the target is copied out of it; its record pointers lead into
    // the recipe and stay valid.
    const target t = targets_of(recipe)[0];
    // 4 * 0.5 / 2 = 1, so the update here is the plain product.
    const std::vector<double> p = patch_of(*t.a, *t.b, (double)ALPHA * 0.5 / R);
    const std::vector<uint8_t> after = weight_bytes(m.holder->model, t.name);
    const ggml_fp16_t *w0 = (const ggml_fp16_t *)before.data();
    const ggml_fp16_t *w1 = (const ggml_fp16_t *)after.data();
    size_t mismatches = 0, changed = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        // The sum is formed in double and rounded straight to F16. Passing through float would
        // round twice: 1 + 2^-11 + 2^-30 first becomes 1 + 2^-11, a tie that then goes to 1, while
        // one rounding gives 1 + 2^-10.
        const _Float16 want = (_Float16)((double)ggml_fp16_to_fp32(w0[i]) + p[i]);
        uint16_t want_bits;
        // F16 values are held as 16-bit integers, so the expected value is compared by its bits.
        memcpy(&want_bits, &want, 2);
        mismatches += want_bits != w1[i];
        changed += w1[i] != w0[i];
    }
    EXPECT_EQ(mismatches, 0u);
    // An update too small to show in F16 would match trivially, so more than half of the elements
    // must really have changed.
    EXPECT_GT(changed, p.size() / 2);
}

// The dependency's quantiser, as the expected result of a block-type target.
std::vector<uint8_t> quantized(ggml_type type, const std::vector<float> &values, int64_t ne0) {
    // One encoded row times the number of rows. A Q4_0 block packs 32 values into 18 bytes, so a
    // row of 64 values takes 36.
    std::vector<uint8_t> out(ggml_row_size(type, ne0) * (values.size() / (size_t)ne0));
    ggml_quantize_chunk(type, values.data(), out.data(), 0, (int64_t)values.size() / ne0, ne0, nullptr);
    return out;
}

TEST(Lora, QuantisedWeightWithABaseModelIsQuantisedFromBasePlusUpdate) {
    // Q8_0 stays in plain memory, Q4_0 goes to the repacking buffer where the machine has one.
    for (ggml_type type : {GGML_TYPE_Q8_0, GGML_TYPE_Q4_0}) {
        // The model is loaded in its quantised form, while the sums expected below start from the
        // F32 base file. Had the runtime started from the model's own decoded values, their
        // quantisation error would enter the result and the bytes would differ.
        lora_case_model m = tiny_model(type);
        ASSERT_NE(m.holder->model, nullptr);
        rt_test::temp_file base("lora_base");
        fixtures::model_recipe base_recipe = m.recipe; // the same seed: the unquantised weights
        base_recipe.weight_type = GGML_TYPE_F32;
        ASSERT_TRUE(fixtures::write_model(base.path, base_recipe));
        reference::model base_ref;
        ASSERT_TRUE(reference::load(base.path, base_ref));

        const fixtures::lora_recipe recipe = two_pairs(m.recipe);
        std::string log;
        ASSERT_EQ(apply(m.holder->model, recipe, 1.0f, base.path.c_str(), &log), 0) << log;
        EXPECT_NE(log.find("loading base model from"), std::string::npos);
        // The poor-quality warning belongs to the case without a base and must not appear here.
        EXPECT_EQ(log.find("using a lora adapter with a quantized model"), std::string::npos);
        for (const target &t : targets_of(recipe)) {
            const std::vector<double> p = patch_of(*t.a, *t.b, (double)ALPHA / R);
            std::vector<float> sum = base_ref.get(t.name).data;
            for (size_t i = 0; i < sum.size(); ++i) sum[i] += (float)p[i];
            // A's row count is the row length of the weight, which the quantiser needs to cut the
            // values into blocks.
            EXPECT_EQ(weight_bytes(m.holder->model, t.name), quantized(type, sum, t.a->ne1))
                << t.name << " " << ggml_type_name(type);
        }
    }
}

TEST(Lora, QuantisedWeightWithoutABaseStartsFromItsPresentValues) {
    for (bool use_mmap : {true, false}) {
        lora_case_model m = tiny_model(GGML_TYPE_Q4_0, use_mmap);
        ASSERT_NE(m.holder->model, nullptr);
        const fixtures::lora_recipe recipe = two_pairs(m.recipe);
        // The bytes of the first pair, the query, are followed through both rounds; the logits
        // check further down covers both pairs.
        const target t = targets_of(recipe)[0];
        const std::vector<double> p = patch_of(*t.a, *t.b, (double)ALPHA / R);
        std::vector<uint8_t> expected = weight_bytes(m.holder->model, t.name);
        // applied twice: the second application starts from the first one's result
        for (int round = 0; round < 2; ++round) {
            // Repeats the runtime's path without a base: decode the present bytes, add the update
            // in float, encode again. Each round starts from the encoded result, so the
            // quantisation loss of round 0 is carried into round 1.
            std::vector<float> sum = to_floats(expected, GGML_TYPE_Q4_0, p.size());
            for (size_t i = 0; i < sum.size(); ++i) sum[i] += (float)p[i];
            expected = quantized(GGML_TYPE_Q4_0, sum, t.a->ne1);
            std::string log;
            ASSERT_EQ(apply(m.holder->model, recipe, 1.0f, nullptr, &log), 0) << log;
            EXPECT_NE(log.find("warning: using a lora adapter with a quantized model may result in poor quality"),
                      std::string::npos);
            EXPECT_EQ(weight_bytes(m.holder->model, t.name), expected) << "round " << round << " mmap " << use_mmap;
        }

        // the logits follow the weights the repacked buffer was given
        reference::model ref;
        ASSERT_TRUE(reference::load(m.holder->path, ref));
        for (const target &u : targets_of(recipe)) {
            // The reference comes from the unpatched file, so each target is replaced by the
            // decoded values of the weight as it is now. The element count is taken from the
            // tensor being replaced.
            ref.tensors.at(u.name).data =
                to_floats(weight_bytes(m.holder->model, u.name), GGML_TYPE_Q4_0, ref.get(u.name).data.size());
        }
        const std::vector<int32_t> prompt = {1, 17, 200};
        const auto want = reference::forward(ref, prompt);
        context_holder c;
        {
            rt_test::log_capture quiet;
            c.ctx = llama_new_context_with_model(m.holder->model, context_params(64, false));
        }
        std::vector<int32_t> toks = prompt;
        ASSERT_EQ(llama_decode(c.ctx, llama_batch_get_one(toks.data(), 3, 0, 0)), 0);
        // the products quantise the activations to 8 bits
        EXPECT_LT(row_error(llama_get_logits(c.ctx), want.back()), 2e-2);
    }
}

TEST(Lora, EmptyAdapterOtherMagicAndPairCore) {
    lora_case_model m = tiny_model(GGML_TYPE_F32);
    ASSERT_NE(m.holder->model, nullptr);
    const std::vector<uint8_t> before = weight_bytes(m.holder->model, "blk.0.attn_q.weight");
    fixtures::lora_recipe empty;
    // This magic is accepted, and an adapter without records counts as a success that changes
    // nothing.
    empty.magic = 0x12345678;
    std::string log;
    EXPECT_EQ(apply(m.holder->model, empty, 1.0f, nullptr, &log), 0) << log;
    EXPECT_NE(log.find(" done ("), std::string::npos);
    EXPECT_EQ(weight_bytes(m.holder->model, "blk.0.attn_q.weight"), before);

    // the one-pair step on its own: in place on an F32 buffer, scaling 1
    const std::vector<float> a = {1, 0, 0, 1, 1, 1}; // A: 3 rows of r = 2
    const std::vector<float> b = {2, 0, 0, 3};       // B: 2 rows of r = 2
    // Two rows of three, stored row after row: the width 3 matches A's rows and the height 2
    // matches B's.
    std::vector<float> w = {1, 2, 3, 4, 5, 6};       // 3 x 2
    llama_lora_scratch scratch;
    std::string error;
    // The same buffer is passed as the source and the result, so each element has to be read
    // before its sum is written over it.
    ASSERT_TRUE(llama_lora_apply_pair(w.data(), GGML_TYPE_F32, w.data(), GGML_TYPE_F32, 3, 2, {a.data(), b.data(), 2},
                                      1.0f, 1, scratch, &error))
        << error;
    // The first row gains (1*2, 0*2, 1*2) = (2, 0, 2) and becomes 3, 2, 5. The second gains (0*3,
    // 1*3, 1*3) = (0, 3, 3) and becomes 4, 8, 9.
    EXPECT_EQ(w, std::vector<float>({3, 2, 5, 4, 8, 9}));
    EXPECT_FALSE(llama_lora_apply_pair(w.data(), GGML_TYPE_F32, w.data(), GGML_TYPE_Q4_0, 3, 2, {a.data(), b.data(), 2},
                                       1.0f, 1, scratch, &error))
        << "rows of 3 are no whole Q4_0 block";
}

// --- hostile adapters: each refused with the model exactly as it was

struct hostile_adapter {
    const char *what;
    // Changes a copy of the valid two-pair recipe, so each case differs from a working adapter by
    // its own edit.
    std::function<void(fixtures::lora_recipe &)> edit;
    // A part of the expected log text, found by substring search, so wording around it may change
    // freely.
    const char *message;
    const char *base = nullptr; // "other" a base model of another width, "missing" one without the query
};

// Makes a single factor record, F32 unless another type is given. The cases mostly name the key of
// layer 0, which the two valid pairs leave alone, so an added record does not clash with them.
fixtures::lora_record record(const std::string &name, int32_t ne0, int32_t ne1, int32_t ftype = 0) {
    return fixtures::lora_flat_record(name, ne0, ne1, ftype, 4096); // giant ones: no data
}

std::vector<hostile_adapter> hostile_adapters() {
    using recipe = fixtures::lora_recipe;
    auto add = [](recipe &s, fixtures::lora_record r) { s.records.push_back(std::move(r)); };
    return {
        {"version 2", [](recipe &s) { s.version = 2; }, "unsupported file version"},
        {"rank 0", [](recipe &s) { s.r = 0; }, "invalid rank r = 0"},
        {"negative rank", [](recipe &s) { s.r = -2; }, "invalid rank r = -2"},
        {"three dimensions",
         [&](recipe &s) {
             auto r = record("blk.0.attn_k.weight.loraA", 2, 64);
             r.n_dims = 3;
             add(s, r);
         },
         "unsupported tensor dimension 3"},
        {"negative name length",
         [&](recipe &s) {
             auto r = record("blk.0.attn_k.weight.loraA", 2, 64);
             // The stored length is set apart from the real name, so the header says something the
             // record does not hold.
             r.name_len = -4;
             add(s, r);
         },
         "tensor name length -4"},
        {"name longer than the buffer",
         [&](recipe &s) {
             // 2000 characters and the 6 of ".loraA" make the 2006 in the message.
             auto r = record(std::string(2000, 'x') + ".loraA", 2, 64);
             add(s, r);
         },
         "tensor name length 2006"},
        {"name past the end of the file",
         [&](recipe &s) {
             auto r = record("blk.0.attn_k.weight.loraA", 2, 64);
             // The real name has 25 bytes, and 2 x 64 floats add 512, so a length of 1000 reaches
             // beyond what is left of the file.
             r.name_len = 1000;
             add(s, r);
         },
         "truncated tensor record"},
        {"data type 7", [&](recipe &s) { add(s, record("blk.0.attn_k.weight.loraA", 2, 64, 7)); },
         "invalid tensor data type '7'"},
        {"zero extent", [&](recipe &s) { add(s, record("blk.0.attn_k.weight.loraA", 0, 64)); }, "invalid dimensions"},
        {"giant extents", [&](recipe &s) { add(s, record("blk.0.attn_k.weight.loraA", 1 << 30, 1 << 30)); },
         "runs past the end of the file"},
        {"record header cut",
         [](recipe &s) {
             // Five bytes after the last record are neither an end of file nor a whole record
             // header, so the reader must not take them for a normal end.
             s.trailing = {1, 2, 3, 4, 5};
         },
         "truncated tensor record at the end"},
        {"data cut",
         [&](recipe &s) {
             add(s, record("blk.0.attn_k.weight.loraA", 2, 64));
             // The header stays whole and promises more data than the shortened file has.
             s.truncate_by = 16;
         },
         "runs past the end of the file"},
        {"not a lora tensor", [&](recipe &s) { add(s, record("blk.0.attn_k.weight", 2, 64)); }, "is not a lora tensor"},
        {"unknown tensor", [&](recipe &s) { add(s, record("blk.9.attn_k.weight.loraA", 2, 64)); },
         "unknown tensor 'blk.9.attn_k.weight.loraA' in lora adapter"},
        {"different ranks",
         [&](recipe &s) {
             // The first extent is the rank, so this pair has ranks 2 and 3 and cannot be
             // multiplied.
             add(s, record("blk.0.attn_k.weight.loraA", 2, 64));
             add(s, record("blk.0.attn_k.weight.loraB", 3, 64));
         },
         "different ranks"},
        {"incompatible dimensions",
         [&](recipe &s) {
             // A's 32 rows give a width of 32 against the weight's 64, while B's 64 rows fit.
             add(s, record("blk.0.attn_k.weight.loraA", 2, 32));
             add(s, record("blk.0.attn_k.weight.loraB", 2, 64));
         },
         "incompatible tensor dimensions (64 and 32); are you sure that this adapter is for this model? (tensor "
         "'blk.0.attn_k.weight' is 64 x 64, its factors give 32 x 64)"},
        // the rows fit, the row count does not: the numbers are those that differ
        {"B for another height",
         [&](recipe &s) {
             add(s, record("blk.0.attn_k.weight.loraA", 2, 64));
             add(s, record("blk.0.attn_k.weight.loraB", 2, 65));
         },
         "incompatible tensor dimensions (64 and 65); are you sure that this adapter is for this model? (tensor "
         "'blk.0.attn_k.weight' is 64 x 64, its factors give 64 x 65)"},
        {"F16 factors",
         [&](recipe &s) {
             // Type 1 passes the type check that refuses 7 and is turned down later, as a factor.
             add(s, record("blk.0.attn_k.weight.loraA", 2, 64, 1));
             add(s, record("blk.0.attn_k.weight.loraB", 2, 64, 1));
         },
         "must be F32"},
        {"base model of another width", [](recipe &) {}, "has another shape", "other"},
        {"base model without the tensor", [](recipe &) {}, "not found in base model", "missing"},
        {"base model that does not exist", [](recipe &) {}, "failed to apply lora adapter: failed to open", "none"},
    };
}

TEST(Lora, HostileAdaptersChangeNothing) {
    lora_case_model m = tiny_model(GGML_TYPE_F32);
    ASSERT_NE(m.holder->model, nullptr);
    std::vector<std::vector<uint8_t>> before;
    // Saves every named tensor in list order; the comparison below walks the same list, so an
    // index is enough to match them.
    for (const auto &nt : m.holder->model->named_tensors) before.push_back(weight_bytes(m.holder->model, nt.first));

    rt_test::temp_file other("lora_base_other"), missing("lora_base_missing");
    {
        fixtures::model_recipe s = m.recipe;
        s.n_embd = 32;
        ASSERT_TRUE(fixtures::write_model(other.path, s));
        fixtures::gguf_builder b;
        // Leaves out the query weight, which the first valid pair needs from the base model.
        b.skip_tensor = [](const std::string &name) { return name == "blk.0.attn_q.weight"; };
        fixtures::build_model(b, m.recipe);
        ASSERT_TRUE(b.write(missing.path));
    }
    for (const hostile_adapter &c : hostile_adapters()) {
        fixtures::lora_recipe recipe = two_pairs(m.recipe); // valid pairs first: none may be applied
        c.edit(recipe);
        const char *base = nullptr;
        if (c.base) {
            // A base label other than "other" and "missing" selects a path that does not exist.
            base = strcmp(c.base, "other") == 0     ? other.path.c_str()
                   : strcmp(c.base, "missing") == 0 ? missing.path.c_str()
                                                    : "/nonexistent/base.gguf";
        }
        std::string log;
        EXPECT_EQ(apply(m.holder->model, recipe, 1.0f, base, &log), 1) << c.what;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
        // every refusal names the adapter file
        const size_t named = log.find("the lora adapter '/");
        // Two endings are accepted, "is refused" and "could not be applied", but the adapter's
        // absolute path must come before either.
        EXPECT_TRUE(named != std::string::npos &&
                    (log.find("' is refused\n", named) != std::string::npos ||
                     log.find("' could not be applied\n", named) != std::string::npos))
            << c.what << ": " << log;
        size_t i = 0;
        for (const auto &nt : m.holder->model->named_tensors) {
            // One loaded model serves all cases, so a change left behind by one refusal would also
            // show up in the cases after it.
            EXPECT_EQ(weight_bytes(m.holder->model, nt.first), before[i++]) << c.what << ": " << nt.first;
        }
    }
    rt_test::log_capture cap;
    // A missing adapter file has to return 1 like the malformed ones.
    EXPECT_EQ(llama_model_apply_lora_from_file(m.holder->model, "/nonexistent/adapter.bin", 1.0f, nullptr, 1), 1);
    EXPECT_TRUE(cap.has("failed to open '/nonexistent/adapter.bin'")) << cap.text();
}

} // namespace
