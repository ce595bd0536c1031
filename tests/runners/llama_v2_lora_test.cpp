// LoRA adapters on the version-2 LLaMA runtime: each patched weight becomes exactly
// W + (alpha / r) · B·A (factors whose products are exact in floats), from the model's own
// weights (mapped or read) or from a base model's copy; and every adapter that cannot be
// applied whole is refused with a message and leaves every weight as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "llama_v2_extras_test_support.h"
#include "lora_fixtures.h"
#include "service/family_llama_v2.h"
#include "service/service_state.h"

namespace {

using namespace v2_test;
using fixtures::lora_record;
using fixtures::lora_recipe;

// This weight is 64 x 64, so a mix-up of its two axes would still fit the shape and could only
// show in the values.
const char *const WQ = "layers.0.attention.wq.weight";
const char *const W2 = "layers.1.feed_forward.w2.weight"; // 192 x 64: not square

// Copies an F32 tensor as it is and widens F16 to float. Any other type would be read as F16, so
// quantised weights must not be passed here; the tests on them compare raw bytes instead.
std::vector<float> floats_of(const ggml_v2_tensor *t) {
    const int64_t n = ggml_v2_nelements(t);
    std::vector<float> out((size_t)n);
    if (t->type == GGML_V2_TYPE_F32) {
        memcpy(out.data(), t->data, (size_t)n * 4);
    } else {
        ggml_v2_fp16_to_fp32_row((const ggml_v2_fp16_t *)t->data, out.data(), (size_t)n);
    }
    return out;
}

// base + scaling · B·A for a weight of ne0 x ne1, in the test's own loops.
std::vector<float> patched(const std::vector<float> &base, int64_t ne0, int64_t ne1, const lora_record &a,
                           const lora_record &b, float scaling) {
    // Rows of ne0 values lie one after the other, so element i of row j is at j * ne0 + i. A holds
    // ne0 groups of r values and B holds ne1 groups of r.
    std::vector<float> out = base;
    // The rank is taken from A alone; B must have the same one, or the index into its data would
    // run across its groups.
    const int r = a.ne0;
    for (int64_t j = 0; j < ne1; ++j) {
        for (int64_t i = 0; i < ne0; ++i) {
            float ba = 0.0f; // exact: multiples of 1/256 of small magnitude
            // With r = 2, i = 3 and j = 5 this adds a.data[6] * b.data[10] and a.data[7] *
            // b.data[11]: group i of A against group j of B.
            for (int k = 0; k < r; ++k) ba += a.data[(size_t)(i * r + k)] * b.data[(size_t)(j * r + k)];
            out[(size_t)(j * ne0 + i)] = base[(size_t)(j * ne0 + i)] + scaling * ba;
        }
    }
    return out;
}

// Runs the library's apply with two threads and captures what it prints. A null base means that
// the model's own weights are patched; otherwise base is the path of the model whose copy is
// patched. The library's return values checked here are 0 for applied and 1 for refused, so the
// initial -1 cannot pass for either.
int apply(llama_v2_context *ctx, const std::string &adapter, const char *base, std::string *messages) {
    int result = -1;
    *messages = printed([&] { result = llama_v2_apply_lora_from_file(ctx, adapter.c_str(), base, 2); });
    return result;
}

// The F32 model is written afresh before each test, while the adapter path starts without content
// and is filled by the test itself, sometimes several times.
struct LlamaV2Adapters : testing::Test {
    temp_file model{"lora-model"}, adapter{"lora-adapter"};
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a model
    // that could not be saved.
    void SetUp() override { ASSERT_TRUE(model_file(64, 1).save(model.path)); }
};

TEST_F(LlamaV2Adapters, PatchesAreExactWhereverTheWeightsLie) {
    const std::vector<lora_record> wq = fixtures::lora_pair(WQ, 2, 64, 64, 11);
    const std::vector<lora_record> w2 = fixtures::lora_pair(W2, 2, 192, 64, 12);
    // Tests that set neither alpha nor r rely on these same defaults, and so expect a scaling of 4
    // / 2 = 2.
    lora_recipe desc; // alpha 4, r 2: scaling 2
    desc.records = {wq[0], wq[1], w2[1], w2[0]}; // the second pair B first
    // The name belongs to a real weight but the suffix is neither of the two factors'. The 2 x 64
    // ones would visibly alter the weight if the record were taken for a factor.
    desc.records.push_back({std::string(WQ) + ".loraC", 2, 64, std::vector<float>(128, 1.0f)}); // never used
    ASSERT_TRUE(fixtures::write_lora(adapter.path, desc));
    // Kept to show later that patching a mapped model changes only memory: a mapping that wrote
    // through to the file would alter these bytes.
    const std::vector<uint8_t> model_bytes = read_all(model.path);

    for (bool use_mmap : {true, false}) {
        SCOPED_TRACE(use_mmap ? "mapped" : "read");
        context_ptr ctx = load_file(model.path, f16_params(32, use_mmap));
        ASSERT_TRUE(ctx);
        const std::vector<float> logits_before = eval_logits(ctx.get(), {1, 2, 3});
        // The weights are patched in place, so this copy has to be taken before the adapter is
        // applied.
        const std::vector<std::vector<uint8_t>> before = all_weights(ctx.get());
        // The expected values also start from the unpatched weights and must be computed before
        // the call. Scaling 2.0f is alpha / r of the recipe above.
        const std::vector<float> wq_want = patched(floats_of(weight(ctx.get(), WQ)), 64, 64, wq[0], wq[1], 2.0f);
        const std::vector<float> w2_want = patched(floats_of(weight(ctx.get(), W2)), 192, 64, w2[0], w2[1], 2.0f);

        std::string messages;
        ASSERT_EQ(apply(ctx.get(), adapter.path, nullptr, &messages), 0) << messages;
        EXPECT_NE(messages.find("r = 2, alpha = 4, scaling = 2.00"), std::string::npos);
        EXPECT_NE(messages.find(" done ("), std::string::npos);
        // Compared for equality, without a tolerance: the factor products are exact, so in the
        // expected value only the final addition to the base can round.
        EXPECT_EQ(floats_of(weight(ctx.get(), WQ)), wq_want);
        EXPECT_EQ(floats_of(weight(ctx.get(), W2)), w2_want);
        const std::vector<std::vector<uint8_t>> after = all_weights(ctx.get());
        size_t changed = 0;
        // Each comparison counts as 0 or 1, so the sum is the number of tensors that differ.
        // Exactly two means that both pairs were applied and nothing else was touched.
        for (size_t i = 0; i < before.size(); ++i) changed += before[i] != after[i];
        EXPECT_EQ(changed, 2u);
        // the context evaluates the patched model; the file itself is untouched
        EXPECT_NE(eval_logits(ctx.get(), {1, 2, 3}), logits_before);
        // Checked inside the loop, so the second pass is known to start from the same model file
        // as the first.
        EXPECT_EQ(read_all(model.path), model_bytes);
    }
}

// A factor without its partner is no error: the call succeeds and reports that it is done, yet
// there is no product to add and all weights stay as they were.
TEST_F(LlamaV2Adapters, UnpairedRecordsChangeNothing) {
    lora_recipe desc;
    desc.r = desc.alpha = 2; // scaling 1
    // Element 0 of a pair is the A factor and element 1 the B factor; here the B is left out.
    desc.records = {fixtures::lora_pair(WQ, 2, 64, 64, 3)[0]};
    ASSERT_TRUE(fixtures::write_lora(adapter.path, desc));
    context_ptr ctx = load_file(model.path);
    const std::vector<std::vector<uint8_t>> before = all_weights(ctx.get());
    std::string messages;
    EXPECT_EQ(apply(ctx.get(), adapter.path, nullptr, &messages), 0);
    EXPECT_NE(messages.find("scaling = 1.00"), std::string::npos);
    EXPECT_NE(messages.find(" done ("), std::string::npos);
    // Compares every tensor and not just the one named, so a stray write to another weight would
    // show too.
    EXPECT_EQ(all_weights(ctx.get()), before);
}

TEST_F(LlamaV2Adapters, BaseModelCopiesArePatchedIntoTheModelsType) {
    // the model in F16, the base in F32 with other values
    temp_file model16("lora-model16"), base("lora-base");
    // The base is generated with 99 where the model has 1, which gives it other values. If both
    // held the same ones, a patch that wrongly started from the model's own weight could go
    // unnoticed.
    ASSERT_TRUE(model_file(64, 1, fixtures::magic_ggjt, 1, GGML_V2_TYPE_F16).save(model16.path));
    ASSERT_TRUE(model_file(64, 1, fixtures::magic_ggjt, 99).save(base.path));

    const std::vector<lora_record> wq = fixtures::lora_pair(WQ, 4, 64, 64, 5);
    lora_recipe desc;
    // Rank 4 with alpha 2 gives 2 / 4 = 0.5, so this test also covers a scaling below one and a
    // rank other than the default.
    desc.r = 4;
    desc.alpha = 2; // scaling 0.5
    desc.records = wq;
    ASSERT_TRUE(fixtures::write_lora(adapter.path, desc));

    context_ptr base_ctx = load_file(base.path);
    // Starts from the base model's weight: the result replaces what the model had, and its old
    // values play no part.
    const std::vector<float> want32 = patched(floats_of(weight(base_ctx.get(), WQ)), 64, 64, wq[0], wq[1], 0.5f);
    std::vector<float> want;
    // The sum is formed in F32 and rounded once to the model's F16. Sending the expected values
    // through the same conversion and back allows an exact comparison.
    for (float v : want32) want.push_back(ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(v)));

    context_ptr ctx = load_file(model16.path);
    std::string messages;
    ASSERT_EQ(apply(ctx.get(), adapter.path, base.path.c_str(), &messages), 0) << messages;
    EXPECT_NE(messages.find("loading base model from"), std::string::npos);
    // The weight must keep its own type, although the copy that was patched was F32. This also
    // makes sure that floats_of reads it correctly in the next line.
    EXPECT_EQ(weight(ctx.get(), WQ)->type, GGML_V2_TYPE_F16);
    EXPECT_EQ(floats_of(weight(ctx.get(), WQ)), want);
}

TEST_F(LlamaV2Adapters, QuantizedModelsWarnOnce) {
    temp_file quantized("lora-q8");
    std::string messages = printed([&] {
        EXPECT_EQ(llama_v2_model_quantize(model.path.c_str(), quantized.path.c_str(), LLAMA_V2_FTYPE_MOSTLY_Q8_0, 1), 0);
    });
    // The quantizer writes unshuffled blocks, so the switch has to be on before the file is loaded
    // and stay on while the adapter is applied.
    SetQuantsUnshuffled(true);
    context_ptr ctx = load_file(quantized.path);
    ASSERT_TRUE(ctx);
    // Raw block bytes are kept because floats_of cannot decode Q8_0.
    const std::vector<uint8_t> before(
        (const uint8_t *)weight(ctx.get(), WQ)->data,
        (const uint8_t *)weight(ctx.get(), WQ)->data + ggml_v2_nbytes(weight(ctx.get(), WQ)));
    lora_recipe desc;
    // Three pairs for three different weights: a warning printed per patched tensor would appear
    // three times.
    for (const char *name : {WQ, "layers.0.attention.wk.weight", "layers.1.attention.wv.weight"}) {
        for (const lora_record &r : fixtures::lora_pair(name, 2, 64, 64, 7)) desc.records.push_back(r);
    }
    ASSERT_TRUE(fixtures::write_lora(adapter.path, desc));
    // The result is stored and checked only after the switch is back off, because a failing ASSERT
    // returns at once and would leave the switch on for the tests that follow.
    const int result = apply(ctx.get(), adapter.path, nullptr, &messages);
    SetQuantsUnshuffled(false);
    ASSERT_EQ(result, 0) << messages;
    const std::string warning = "warning: using a lora adapter with a quantized model";
    const size_t first = messages.find(warning);
    ASSERT_NE(first, std::string::npos);
    // The search resumes one character after the first hit, so a second warning anywhere later in
    // the output would be found.
    EXPECT_EQ(messages.find(warning, first + 1), std::string::npos);
    const ggml_v2_tensor *wq = weight(ctx.get(), WQ);
    EXPECT_NE(std::vector<uint8_t>((const uint8_t *)wq->data, (const uint8_t *)wq->data + ggml_v2_nbytes(wq)),
              before);
}

// A quantised base copy can be added to only in its own type, so it fits a weight of that
// type alone; any other pairing is refused before the first weight changes (two pairs, so
// that a refusal at the second would show the first applied).
TEST_F(LlamaV2Adapters, QuantizedBaseCopiesMustHaveTheModelsType) {
    // The models come from one set of values and the bases from another; within each set only the
    // type differs.
    temp_file model_q8("lora-model-q8"), model_q4("lora-model-q4"), base_q8("lora-base-q8"), base16("lora-base16");
    temp_file model16("lora-model16");
    ASSERT_TRUE(model_file(64, 1, fixtures::magic_ggjt, 99, GGML_V2_TYPE_F16).save(base16.path));
    ASSERT_TRUE(model_file(64, 1, fixtures::magic_ggjt, 1, GGML_V2_TYPE_F16).save(model16.path));
    printed([&] {
        EXPECT_EQ(llama_v2_model_quantize(model.path.c_str(), model_q8.path.c_str(), LLAMA_V2_FTYPE_MOSTLY_Q8_0, 1), 0);
        EXPECT_EQ(llama_v2_model_quantize(model.path.c_str(), model_q4.path.c_str(), LLAMA_V2_FTYPE_MOSTLY_Q4_0, 1), 0);
        EXPECT_EQ(llama_v2_model_quantize(base16.path.c_str(), base_q8.path.c_str(), LLAMA_V2_FTYPE_MOSTLY_Q8_0, 1), 0);
    });
    lora_recipe desc;
    for (const char *name : {W2, WQ}) {
        // Compares pointers, not text. That works because the loop list holds the very pointer W2;
        // a separate copy of the same string would not match.
        const int64_t ne0 = name == W2 ? 192 : 64;
        for (const lora_record &r : fixtures::lora_pair(name, 2, ne0, 64, 31)) desc.records.push_back(r);
    }
    ASSERT_TRUE(fixtures::write_lora(adapter.path, desc));

    // The strings hold the paths of files written above. In a refused case the message names both
    // types, that of the base copy and that of the model's weight.
    const struct {
        const char *what;
        std::string model, base;
        const char *refusal; // NULL: applied
    } cases[] = {
        {"Q8_0 base into a Q8_0 model", model_q8.path, base_q8.path, nullptr},
        {"F16 base into a Q8_0 model", model_q8.path, base16.path, nullptr},
        {"Q8_0 base into an F32 model", model.path, base_q8.path,
         "tensor 'layers.1.feed_forward.w2.weight' of the base model has type q8_0, which cannot be written into the "
         "model's f32 weight"},
        {"Q8_0 base into an F16 model", model16.path, base_q8.path, "which cannot be written into the model's f16 weight"},
        {"Q8_0 base into a Q4_0 model", model_q4.path, base_q8.path, "which cannot be written into the model's q4_0 weight"},
    };
    // It stays on for the F32 and F16 models as well, as their base file still holds quantised
    // blocks.
    SetQuantsUnshuffled(true); // the layouts the quantizer writes
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        context_ptr ctx = load_file(c.model);
        ASSERT_TRUE(ctx);
        const std::vector<std::vector<uint8_t>> before = all_weights(ctx.get());
        std::string messages;
        const int result = apply(ctx.get(), adapter.path, c.base.c_str(), &messages);
        if (c.refusal) {
            EXPECT_EQ(result, 1);
            EXPECT_NE(messages.find(c.refusal), std::string::npos) << messages;
            EXPECT_EQ(messages.find(" done ("), std::string::npos);
            // All tensors are compared, so a first pair applied ahead of the refusal would be
            // caught.
            EXPECT_EQ(all_weights(ctx.get()), before);
        } else {
            EXPECT_EQ(result, 0) << messages;
            // Only a change is asked for here: the sum is rounded into blocks again, so exact
            // values as in the F32 and F16 tests cannot be expected.
            EXPECT_NE(all_weights(ctx.get()), before);
        }
    }
    SetQuantsUnshuffled(false);
}

// One refused adapter: a recipe for the file and a piece of text that the library must print for
// it.
struct hostile {
    const char *what;
    lora_recipe desc;
    const char *message;
};

TEST_F(LlamaV2Adapters, HostileAdaptersAreRefusedWholeAndChangeNothing) {
    const std::vector<lora_record> good = fixtures::lora_pair(WQ, 2, 64, 64, 21);
    // Puts a valid pair in front of the faulty records. A loader that patched while still reading
    // would already have changed the first weight when it reached the fault, and the comparison of
    // all weights would show it.
    auto after_good_pair = [&](std::vector<lora_record> more) {
        lora_recipe s;
        s.records = good;
        for (lora_record &r : more) s.records.push_back(r);
        return s;
    };
    // Applies an edit to the recipe that already holds the valid pair, for faults in the header or
    // in the bytes at the end of the file.
    auto with = [&](auto edit) {
        lora_recipe s = after_good_pair({});
        edit(s);
        return s;
    };
    // Both halves come from calls with the same arguments and so belong together. A is 2 x 192 and
    // B is 2 x 64, for a weight of 192 x 64.
    lora_record a2 = fixtures::lora_pair(W2, 2, 192, 64, 22)[0];
    lora_record b2 = fixtures::lora_pair(W2, 2, 192, 64, 22)[1];

    std::vector<hostile> cases = {
        {"bad magic", with([](lora_recipe &s) { s.magic = 0x12345678; }), "bad file magic"},
        {"version 2", with([](lora_recipe &s) { s.version = 2; }), "unsupported file version"},
        {"rank 0", with([](lora_recipe &s) { s.r = 0; }), "invalid rank r = 0"},
        {"header cut short", with([](lora_recipe &s) {
             // Without records the file ends with its header, so the six bytes cut off come from
             // the header and not from the data of a last record.
             s.records.clear();
             s.truncate_by = 6;
         }),
         "too short for an adapter header"},
        {"a record cut in its header", with([](lora_recipe &s) { s.trailing = {1, 0, 0, 0, 2}; }),
         "truncated tensor record at the end of the file"},
        {"data past the end", with([](lora_recipe &s) { s.truncate_by = 4; }), "runs past the end of the file"},
        {"no .lora in the name", after_good_pair({[&] {
             lora_record r = a2;
             // The bare name of a weight that exists, so only the lack of a suffix can cause the
             // refusal.
             r.name = W2;
             return r;
         }()}),
         "is not a lora tensor"},
        {"unknown weight", after_good_pair({[&] {
             lora_record r = a2;
             // The name is well formed, suffix included, but the model has no such weight.
             r.name = "layers.9.attention.wq.weight.loraA";
             return r;
         }()}),
         "unknown tensor 'layers.9.attention.wq.weight.loraA' in lora adapter"},
        {"element type 2", after_good_pair({[&] {
             lora_record r = a2;
             r.ftype = 2;
             return r;
         }()}),
         "invalid tensor data type '2'"},
        {"no dimensions", after_good_pair({[&] {
             lora_record r = a2;
             // The record still carries its two sizes' worth of data, but the count must be
             // refused before anything that follows is interpreted.
             r.n_dims = 0;
             return r;
         }()}),
         "unsupported tensor dimension 0"},
        {"a thousand dimensions", after_good_pair({[&] {
             lora_record r = a2;
             r.n_dims = 1000;
             return r;
         }()}),
         "unsupported tensor dimension 1000"},
        {"name length above 1024", after_good_pair({[&] {
             lora_record r = a2;
             // Sets the length field apart from the real name, so the limit has to be checked on
             // the number read and before that many bytes are taken.
             r.name_len = 5000;
             return r;
         }()}),
         "tensor name length 5000 is outside 0 to 1024"},
        {"negative name length", after_good_pair({[&] {
             lora_record r = a2;
             // The message shows -1, so the field is read as signed; taken as unsigned it would be
             // a huge length.
             r.name_len = -1;
             return r;
         }()}),
         "tensor name length -1 is outside"},
        {"a zero dimension", after_good_pair({[&] {
             lora_record r = a2;
             r.ne0 = 0;
             // 0 x 192 has no elements, so with the data emptied the record's size is consistent
             // and only the check on the dimensions can refuse it.
             r.data.clear();
             return r;
         }()}),
         "has invalid dimensions 0 x 192"},
        {"factors in F16", after_good_pair({[&] {
                                                lora_record r = a2;
                                                // Type 1 passes the record check that type 2 fails.
                                                // The refusal comes from the check on the factors,
                                                // which is why the matching B follows to complete
                                                // the pair.
                                                r.ftype = 1;
                                                return r;
                                            }(),
                                            b2}),
         "the factors of 'layers.1.feed_forward.w2.weight' must be F32"},
        // the second pair does not fit its weight: the first pair must not be applied either
        {"A of another width", after_good_pair({[&] {
                                                    // An A for a width of 64 where the weight has 192.
                                                    // Its rank is still 2, so the ranks agree and the
                                                    // width alone is wrong.
                                                    lora_record r = fixtures::lora_pair(W2, 2, 64, 64, 23)[0];
                                                    return r;
                                                }(),
                                                b2}),
         "incompatible tensor dimensions (192 and 64); are you sure that this adapter is for this model?"},
        {"ranks that differ", after_good_pair({fixtures::lora_pair(W2, 3, 192, 64, 24)[0], b2}),
         "incompatible tensor dimensions (3 and 2); are you sure that this adapter is for this model? (the factors of "
         "tensor 'layers.1.feed_forward.w2.weight' have ranks 3 and 2)"},
    };

    // One context serves all the cases, and the copy of its weights is taken once: a change that
    // slipped through in one case would fail the later ones too.
    context_ptr ctx = load_file(model.path);
    ASSERT_TRUE(ctx);
    const std::vector<std::vector<uint8_t>> before = all_weights(ctx.get());
    for (const hostile &h : cases) {
        SCOPED_TRACE(h.what);
        ASSERT_TRUE(fixtures::write_lora(adapter.path, h.desc));
        std::string messages;
        EXPECT_EQ(apply(ctx.get(), adapter.path, nullptr, &messages), 1);
        EXPECT_NE(messages.find(h.message), std::string::npos) << messages;
        // every refusal names the adapter file
        EXPECT_NE(messages.find("the lora adapter '" + adapter.path + "' is refused\n"), std::string::npos) << messages;
        EXPECT_EQ(messages.find(" done ("), std::string::npos);
        EXPECT_EQ(all_weights(ctx.get()), before);
    }

    // files that are not there, and a base model without the weight
    struct missing_case {
        // An empty base stands for no base model and is turned into a null pointer at the call.
        const char *what;
        std::string adapter, base;
        const char *message;
    };
    temp_file base("lora-small-base");
    fixtures::ggjt_file small = model_file(64, 1);
    for (size_t i = 0; i < small.records.size(); ++i) {
        // The erase moves the next record into place i and the loop then steps past it. That is
        // enough for a name that occurs once.
        if (small.records[i].name == WQ) small.records.erase(small.records.begin() + i);
    }
    ASSERT_TRUE(small.save(base.path));
    // a quantised base in the unshuffled layouts, while the live switch reads shuffled ones
    temp_file unshuffled_base("lora-q8-base");
    printed([&] {
        EXPECT_EQ(llama_v2_model_quantize(model.path.c_str(), unshuffled_base.path.c_str(), LLAMA_V2_FTYPE_MOSTLY_Q8_0,
                                          1),
                  0);
    });
    // The last case needs the switch off, so that the model side expects shuffled blocks while the
    // base file has unshuffled ones. This also fails if an earlier test left the switch on.
    ASSERT_FALSE(GetQuantsUnshuffled());
    // The file still holds the last refused recipe. It is replaced by a valid one, so that each
    // failure with a base model comes from the base.
    ASSERT_TRUE(fixtures::write_lora(adapter.path, after_good_pair({})));
    const missing_case missing[] = {
        {"no adapter file", fixtures::temp_path("v2x-no-adapter"), "", "failed to open '"},
        {"no base model file", adapter.path, fixtures::temp_path("v2x-no-base"),
         "llama_v2_apply_lora_from_file: failed to apply lora adapter: failed to open"},
        {"a base model without the weight", adapter.path, base.path,
         "error: tensor 'layers.0.attention.wq.weight' not found in base model"},
        {"a base model in other block layouts", adapter.path, unshuffled_base.path,
         "of the base model is stored in another block layout than the model's"},
    };
    for (const missing_case &m : missing) {
        SCOPED_TRACE(m.what);
        std::string messages;
        EXPECT_EQ(apply(ctx.get(), m.adapter, m.base.empty() ? nullptr : m.base.c_str(), &messages), 1);
        EXPECT_NE(messages.find(m.message), std::string::npos) << messages;
        EXPECT_EQ(all_weights(ctx.get()), before);
    }
}

} // namespace

namespace {

// The service's LoRA step for the older LLaMA files: the adapter named in the load record
// is applied to the loaded model, and one that cannot be applied fails the load.
int service_load(const std::string &path, FileFormat format, const std::string &lora, std::string *messages) {
    // Static, so that the address put into the attempt remains valid after this function returns.
    static load_model_inputs inputs{};
    inputs.use_mmap = true;
    inputs.kv_cache_f16 = true;
    qmre::load_attempt attempt{};
    attempt.inputs = &inputs;
    attempt.format = format;
    attempt.context_length = 32;
    attempt.rope_freq_base = 10000.0f;
    attempt.rope_freq_scale = 1.0f;
    *qmre::model_path = path;
    *lora_filename = lora;
    *lora_base = "";
    qmre::n_threads = 2;
    qmre::generation_params->n_threads = 2;
    // The adapter's path goes to the service through a global, which is emptied again after the
    // load so that a later load in the same process does not pick it up.
    int result = -1;
    *messages = printed([&] { result = qmre::llama_v2_family.load(attempt); });
    *lora_filename = "";
    return result;
}

TEST_F(LlamaV2Adapters, TheServiceAppliesTheLoadRecordsAdapter) {
    const std::vector<lora_record> wq = fixtures::lora_pair(WQ, 2, 64, 64, 31);
    lora_recipe desc;
    desc.records = wq;
    ASSERT_TRUE(fixtures::write_lora(adapter.path, desc));
    // A separate load without the adapter supplies the unpatched weight from which the expected
    // values are computed.
    context_ptr plain = load_file(model.path);
    const std::vector<float> want = patched(floats_of(weight(plain.get(), WQ)), 64, 64, wq[0], wq[1], 2.0f);

    std::string messages;
    ASSERT_EQ(service_load(model.path, FF_LLAMA_GGJT_V1, adapter.path, &messages), LOAD_OK) << messages;
    EXPECT_NE(messages.find("\nAttempting to apply LORA adapter: " + adapter.path), std::string::npos);
    // Fatal, because the next line reads a weight through this pointer.
    ASSERT_NE(qmre::llama_ctx_v2, nullptr);
    EXPECT_EQ(floats_of(weight(qmre::llama_ctx_v2, WQ)), want);

    // The records stay valid and the model is the one that just loaded, so the adapter's version
    // is the only reason for the load to fail.
    desc.version = 2;
    ASSERT_TRUE(fixtures::write_lora(adapter.path, desc));
    EXPECT_EQ(service_load(model.path, FF_LLAMA_GGJT_V1, adapter.path, &messages), LOAD_FAILED);
    EXPECT_NE(messages.find("unsupported file version"), std::string::npos) << messages;
    EXPECT_NE(messages.find("gpttype_load_model: error: failed to apply lora adapter\n"), std::string::npos);
}

} // namespace
