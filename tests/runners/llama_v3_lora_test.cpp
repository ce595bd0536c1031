// LoRA adapters on the version-3 LLaMA runtime: each pair adds (alpha / r) * B·A to its
// weight exactly (with and without a base model, mapped or read), the logits follow the
// changed weights, pairs wait for their partner, hostile adapters are refused with the
// model exactly as it was, and the service applies the adapter its load record names.
#include <cstring>
#include <functional>

#include "../service/service_test_support.h"
#include "llama_v3_test_support.h"
#include "lora_fixtures.h"
#include "runners/v3/llama_v3/llama_v3_internal.h"
#include "runtime/files/llama_lora.h"
#include "service/family_llama_v3.h"
#include "service/gpttype.h"
#include "service/service_state.h"

using namespace v3_test;

namespace {

// The two weights sit in different layers and differ in shape: WQ is square, 64 x 64, while W2 is
// n_ff x 64. A factor product laid out the wrong way round still fits WQ by shape, so W2 is the
// one that shows mixed-up dimensions.
const char *const WQ = "layers.0.attention.wq.weight";
const char *const W2 = "layers.1.feed_forward.w2.weight";

// Searches the context's name-to-tensor list from the start. An unknown name records a non-fatal
// failure and gives null, and weight_of uses the result at once, so callers must pass a name the
// model has.
ggml_tensor *tensor_of(llama_v3_context *ctx, const std::string &name) {
    for (const auto &nt : llama_v3_internal_get_tensor_map(ctx)) {
        if (nt.first == name) return nt.second;
    }
    ADD_FAILURE() << "no tensor " << name;
    return nullptr;
}

// Looks the tensor up anew on each call and copies its values out through the backend, so the
// result reflects the weight as it stands now and stays valid when the context later changes.
std::vector<float> weight_of(llama_v3_context *ctx, const std::string &name) {
    ggml_tensor *t = tensor_of(ctx, name);
    EXPECT_EQ(t->type, GGML_TYPE_F32);
    // The buffer holds one float per element while the copy takes ggml_nbytes. The two sizes agree
    // for F32, so this helper is not for quantized weights; the quantized test compares logits
    // instead.
    std::vector<float> out(ggml_nelements(t));
    ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
    return out;
}

// Gives the values a model file was written with, which is the starting point for every expected
// weight. Records hold raw bytes, so the values are copied into floats rather than read through a
// cast pointer.
std::vector<float> record_values(const fixtures::ggjt_file &file, const std::string &name) {
    for (const fixtures::ggjt_record &r : file.records) {
        if (r.name != name) continue;
        EXPECT_EQ(r.type, (uint32_t)GGML_TYPE_F32);
        std::vector<float> out(r.data.size() / sizeof(float));
        memcpy(out.data(), r.data.data(), r.data.size());
        return out;
    }
    ADD_FAILURE() << "no record " << name;
    return {};
}

// w + scaling * B·A computed here in double (element (i, j) at j * n_in + i), rounded once.
std::vector<float> patched(const std::vector<float> &w, const fixtures::lora_record &a,
                           const fixtures::lora_record &b, double scaling) {
    // Both factors store the rank as their first dimension: A is r x n_in and B is r x n_out. For
    // W2 that makes n_in equal to n_ff and n_out equal to 64.
    const int64_t r = a.ne0, n_in = a.ne1, n_out = b.ne1;
    std::vector<float> out(w.size());
    for (int64_t j = 0; j < n_out; ++j) {
        for (int64_t i = 0; i < n_in; ++i) {
            double s = 0.0;
            // Multiplies row i of A by row j of B. With r = 2, n_in = 64, i = 3 and j = 1 it sums
            // A[6]*B[2] + A[7]*B[3], and the result goes to element 1 * 64 + 3 = 67.
            for (int64_t k = 0; k < r; ++k) s += (double)a.data[i * r + k] * b.data[j * r + k];
            // The tests compare these vectors with plain equality, so the last bit matters: the
            // sum stays in double and is narrowed to float once. Rounding s to float first could
            // give a different neighbour.
            out[j * n_in + i] = (float)((double)w[j * n_in + i] + scaling * s);
        }
    }
    return out;
}

// Holds what the tests share: a model file, a base file of the same shapes and a path for the
// adapter, plus the records of both files in memory. Tests derive expected weights from the
// records while the runtime reads the files, so the two sides are computed independently.
struct lora_setup {
    temp_file model_file{"lora-model"};
    temp_file base_file{"lora-base"};
    temp_file adapter_file{"lora-adapter"};
    fixtures::ggjt_file model, base;
    uint32_t n_ff = 0;

    lora_setup() {
        fixtures::llama_v3_recipe s;
        model = fixtures::make_llama_v3_file(s);
        // Because the two files differ in their values, a patch built on the wrong source cannot
        // pass the exact comparison.
        s.seed = 2; // other weights of the same shapes
        base = fixtures::make_llama_v3_file(s);
        // Computed from the same recipe as the files, so the factors of W2 match its real width. A
        // wrong n_ff would have the adapter refused for its dimensions.
        n_ff = fixtures::llama_v3_n_ff(s.n_embd, s.n_mult);
        EXPECT_TRUE(model.save(model_file.path));
        EXPECT_TRUE(base.save(base_file.path));
    }

    // pairs of rank 2 for WQ (64 x 64) and W2 (n_ff x 64)
    fixtures::lora_recipe two_pairs(int32_t alpha = 4) const {
        // With the default alpha of 4 and rank 2 the scaling is 4 / 2 = 2.0, the constant that
        // most tests pass to patched. Changing either default means changing those constants too.
        fixtures::lora_recipe recipe;
        recipe.r = 2;
        recipe.alpha = alpha;
        recipe.records = fixtures::lora_pair(WQ, 2, 64, 64, 3);
        // Appending the second pair fixes the order that the tests index by: 0 and 1 are A and B
        // of WQ, 2 and 3 are A and B of W2.
        for (auto &r : fixtures::lora_pair(W2, 2, (int32_t)n_ff, 64, 5)) recipe.records.push_back(r);
        return recipe;
    }

    // Loads a fresh context from the unpatched model file, with the load's log captured until the
    // function returns. The result may be null, so callers check it before use.
    context_ptr context(bool use_mmap) const {
        log_capture quiet;
        return context_ptr(llama_v3_init_from_file(model_file.path.c_str(), params(32, 16, use_mmap)));
    }

    // Writes the recipe to the adapter path, replacing what an earlier call left there, then
    // applies it to ctx. Returns the runtime's code, 0 when applied and 1 when refused, and hands
    // over the log text if asked.
    int apply(llama_v3_context *ctx, const fixtures::lora_recipe &recipe, const char *base_path,
              std::string *log = nullptr) const {
        EXPECT_TRUE(fixtures::write_lora(adapter_file.path, recipe));
        // Capturing starts just before the apply call, so the text holds messages of this
        // application and not those of loading the model or of an earlier case.
        log_capture cap;
        const int rc = llama_v3_apply_lora_from_file(ctx, adapter_file.path.c_str(), base_path, 2);
        if (log) *log = cap.text();
        return rc;
    }
};

TEST(LlamaV3Lora, WeightsGainTheScaledProductExactly) {
    lora_setup s;
    for (bool use_mmap : {true, false}) {
        for (bool with_base : {false, true}) {
            for (int32_t alpha : {4, 2}) {
                SCOPED_TRACE(std::string(use_mmap ? "mapped" : "read") + (with_base ? ", base" : ", no base") +
                             ", alpha " + std::to_string(alpha));
                // Each of the eight combinations loads its own context, since an applied adapter
                // stays in the weights and would add to the next case's result.
                context_ptr ctx = s.context(use_mmap);
                ASSERT_NE(ctx, nullptr);
                const fixtures::lora_recipe recipe = s.two_pairs(alpha);
                std::string log;
                ASSERT_EQ(s.apply(ctx.get(), recipe, with_base ? s.base_file.path.c_str() : nullptr, &log), 0) << log;
                EXPECT_NE(log.find("llama_v3_apply_lora_from_file_internal: r = 2, alpha = " + std::to_string(alpha) +
                                   ", scaling = " + (alpha == 4 ? "2.00" : "1.00")),
                          std::string::npos)
                    << log;
                // With a base model the new weight is the base's value plus the update, and the
                // model's own value is replaced. Without one the update is added to the model's
                // value.
                const fixtures::ggjt_file &from = with_base ? s.base : s.model;
                // Rank is 2 here, so alpha 4 gives 2.0 and alpha 2 gives 1.0, matching the figures
                // expected in the log line. Dividing by 2.0 keeps the result a double.
                const double scaling = alpha / 2.0;
                EXPECT_EQ(weight_of(ctx.get(), WQ),
                          patched(record_values(from, WQ), recipe.records[0], recipe.records[1], scaling));
                EXPECT_EQ(weight_of(ctx.get(), W2),
                          patched(record_values(from, W2), recipe.records[2], recipe.records[3], scaling));
                // a weight the adapter does not name keeps the model's values
                EXPECT_EQ(weight_of(ctx.get(), "layers.1.attention.wq.weight"),
                          record_values(s.model, "layers.1.attention.wq.weight"));
            }
        }
    }
}

TEST(LlamaV3Lora, LogitsFollowThePatchedWeights) {
    lora_setup s;
    context_ptr ctx = s.context(true);
    ASSERT_NE(ctx, nullptr);
    const fixtures::lora_recipe recipe = s.two_pairs();
    // The adapter goes in before the first evaluation, so the logits below can come from the
    // patched weights alone.
    ASSERT_EQ(s.apply(ctx.get(), recipe, nullptr), 0);

    // the reference model of a file that holds the patched weights
    fixtures::ggjt_file want = s.model;
    for (fixtures::ggjt_record &r : want.records) {
        // Maps a record name to the index of its A factor, with B at the next index. Other records
        // get -1 and are left as the model file has them.
        const int pair = r.name == WQ ? 0 : r.name == W2 ? 2 : -1;
        if (pair < 0) continue;
        const std::vector<float> v =
            patched(record_values(s.model, r.name), recipe.records[pair], recipe.records[pair + 1], 2.0);
        // The patched vector has as many floats as the record had, so the bytes are overwritten in
        // place and the record's size and shape stay valid.
        memcpy(r.data.data(), v.data(), r.data.size());
    }
    const reference::model ref = fixtures::llama_v3_reference(want);
    const std::vector<int32_t> prompt = {1, 17, 200, 42, 5};
    const std::vector<std::vector<float>> logits = reference::forward(ref, prompt);
    ASSERT_EQ(llama_v3_eval(ctx.get(), prompt.data(), (int)prompt.size(), 0, 2), 0);
    // The runtime's logits are compared with the reference's row for the last prompt token. The
    // bound is a tolerance because two separate implementations of the forward pass round
    // differently.
    EXPECT_LT(row_error(llama_v3_get_logits(ctx.get()), logits.back()), 1e-4);
}

TEST(LlamaV3Lora, PairsApplyWhenTheirSecondHalfArrivesAndAnEmptyAdapterChangesNothing) {
    lora_setup s;
    const fixtures::lora_recipe two = s.two_pairs();
    struct order_case {
        const char *what;
        std::vector<int> records; // indexes into the two pairs: 0 A and 1 B of WQ, 2 A and 3 B of W2
        bool w2_applied;
    };
    // A of one weight, A of the other, then both Bs: the first pair is applied, and the
    // other A goes at the reset after it, so the second B waits for nothing
    for (const order_case &c : {order_case{"B before A", {1, 0, 3, 2}, true},
                                order_case{"A1 A2 B1 B2", {0, 2, 1, 3}, false}}) {
        SCOPED_TRACE(c.what);
        fixtures::lora_recipe recipe = two;
        // Copying the recipe and then clearing its records keeps the header, so the rank and alpha
        // still match the factors that are put back in the new order.
        recipe.records.clear();
        for (int i : c.records) recipe.records.push_back(two.records[i]);
        context_ptr ctx = s.context(false);
        // Success is expected in both orders. In the second one the pair of W2 is left incomplete,
        // and that counts as a skipped pair rather than a refusal.
        ASSERT_EQ(s.apply(ctx.get(), recipe, nullptr), 0);
        EXPECT_EQ(weight_of(ctx.get(), WQ), patched(record_values(s.model, WQ), two.records[0], two.records[1], 2.0));
        // In the order A1 A2 B1 B2 the weight W2 must equal the file's values exactly, which also
        // rules out its B being combined with the leftover A of WQ.
        EXPECT_EQ(weight_of(ctx.get(), W2), c.w2_applied ? patched(record_values(s.model, W2), two.records[2],
                                                                   two.records[3], 2.0)
                                                         : record_values(s.model, W2));
    }
    {
        // A header without records is a valid adapter: the call still returns 0 and logs its
        // closing line, and the weight checked below is unchanged.
        fixtures::lora_recipe empty;
        context_ptr ctx = s.context(true);
        std::string log;
        ASSERT_EQ(s.apply(ctx.get(), empty, nullptr, &log), 0);
        EXPECT_NE(log.find(" done ("), std::string::npos);
        EXPECT_EQ(weight_of(ctx.get(), WQ), record_values(s.model, WQ));
    }
}

TEST(LlamaV3Lora, AQuantizedModelIsPatchedFromItsBaseAndWarnedAboutOnce) {
    lora_setup s;
    fixtures::llama_v3_recipe q;
    q.weight_type = GGML_TYPE_Q8_0;
    temp_file qfile("lora-q8");
    ASSERT_TRUE(fixtures::make_llama_v3_file(q).save(qfile.path));
    context_ptr ctx;
    {
        log_capture quiet;
        ctx.reset(llama_v3_init_from_file(qfile.path.c_str(), params(32, 16)));
    }
    ASSERT_NE(ctx, nullptr);
    const std::vector<int32_t> prompt = {1, 17, 200, 42, 5};
    // Both passes use the same context, first without a base and then with one. The second pass
    // starts again from the base's values, so the update of the first pass must not show in the
    // final logits.
    for (const char *base : {(const char *)nullptr, s.base_file.path.c_str()}) {
        std::string log;
        ASSERT_EQ(s.apply(ctx.get(), s.two_pairs(), base, &log), 0) << log;
        const std::string warning = "llama_v3_apply_lora_from_file_internal: warning: using a lora adapter with a "
                                    "quantized model may result in poor quality";
        const size_t at = log.find(warning);
        // The warning is tied to the missing base: it must appear when the update is added to
        // quantized values and must be absent when an F32 base supplies them.
        EXPECT_EQ(at != std::string::npos, base == nullptr) << log;
        // The adapter patches two weights, so a warning issued per weight would be found again by
        // searching from just after the first hit.
        if (at != std::string::npos) EXPECT_EQ(log.find(warning, at + 1), std::string::npos);
    }
    // from the F32 base: the model now computes close to the base model plus the update
    fixtures::ggjt_file want = s.base;
    const fixtures::lora_recipe recipe = s.two_pairs();
    for (fixtures::ggjt_record &r : want.records) {
        const int pair = r.name == WQ ? 0 : r.name == W2 ? 2 : -1;
        if (pair < 0) continue;
        const std::vector<float> v =
            patched(record_values(s.base, r.name), recipe.records[pair], recipe.records[pair + 1], 2.0);
        memcpy(r.data.data(), v.data(), r.data.size());
    }
    // every other weight stays the quantized model's: compare against the quantized file
    // with the two patched weights in F32
    fixtures::ggjt_file qf = fixtures::make_llama_v3_file(q);
    // Whole records are swapped, type and data together, so the two patched weights enter the
    // reference in F32 while the rest keep their Q8_0 bytes. Copying the data alone would leave
    // the wrong type on it.
    for (fixtures::ggjt_record &r : qf.records) {
        for (const fixtures::ggjt_record &w : want.records) {
            if (w.name == r.name && (r.name == WQ || r.name == W2)) r = w;
        }
    }
    const std::vector<std::vector<float>> logits = reference::forward(fixtures::llama_v3_reference(qf), prompt);
    ASSERT_EQ(llama_v3_eval(ctx.get(), prompt.data(), (int)prompt.size(), 0, 2), 0);
    // The bound is far wider than the 1e-4 of the F32 test because this model computes with
    // quantized weights, so agreement is close rather than near exact.
    EXPECT_LT(row_error(llama_v3_get_logits(ctx.get()), logits.back()), 2e-2);
}

// --- hostile adapters: each refused with the model exactly as it was

fixtures::lora_record record(const std::string &name, int32_t ne0, int32_t ne1, int32_t ftype = 0) {
    return fixtures::lora_flat_record(name, ne0, ne1, ftype, 1 << 16);
}

// One way to spoil an adapter: edit changes a recipe that starts out valid, and message is a piece
// of text the log must then contain.
struct hostile_adapter {
    const char *what;
    std::function<void(fixtures::lora_recipe &)> edit;
    std::string message;
    // Holds a tag that the loop below turns into a path: "other" selects the narrower base file,
    // any other text a path that does not exist, and null means no base model.
    const char *base = nullptr; // a base model path
};

TEST(LlamaV3Lora, HostileAdaptersChangeNothing) {
    lora_setup s;
    temp_file other("lora-base-other");
    {
        fixtures::llama_v3_recipe o;
        // Halving the width from 64 to 32 gives a readable base file whose weights have other
        // shapes, so the refusal must come from comparing shapes and not from opening the file.
        o.n_embd = 32;
        ASSERT_TRUE(fixtures::make_llama_v3_file(o).save(other.path));
    }
    using recipe = fixtures::lora_recipe;
    // The lambdas below capture these names by reference, so both strings must outlive the calls
    // to edit; they share the scope of the table and the loops.
    const std::string A = std::string(WQ) + ".loraA", B = std::string(WQ) + ".loraB";
    // Most edits append records behind the two valid pairs, so the fault is met late in the file.
    // Expected numbers follow from the edits: 2000 letters plus the 6 of ".loraA" make length
    // 2006, and 1 << 30 is 1073741824. An A of 2 x 32 with a B of 2 x 64 yields a 32 x 64 product
    // against the 64 x 64 weight.
    const std::vector<hostile_adapter> cases = {
        {"bad magic", [](recipe &x) { x.magic = 0x67676c62; }, "llama_v3_apply_lora_from_file_internal: bad file magic"},
        {"version 2", [](recipe &x) { x.version = 2; }, "unsupported file version"},
        {"rank 0", [](recipe &x) { x.r = 0; }, "invalid rank r = 0"},
        {"negative rank", [](recipe &x) { x.r = -2; }, "invalid rank r = -2"},
        {"one dimension", [&](recipe &x) { x.records.push_back(record(A, 2, 64)), x.records.back().n_dims = 1; },
         "unsupported tensor dimension 1"},
        {"dimension count huge",
         [&](recipe &x) { x.records.push_back(record(A, 2, 64)), x.records.back().n_dims = 1 << 30; },
         "unsupported tensor dimension 1073741824"},
        {"name longer than its buffer",
         [&](recipe &x) { x.records.push_back(record(std::string(2000, 'x') + ".loraA", 2, 64)); },
         "tensor name length 2006 is outside 0 to 1024"},
        {"negative name length", [&](recipe &x) { x.records.push_back(record(A, 2, 64)), x.records.back().name_len = -1; },
         "tensor name length -1"},
        {"name length past the file",
         [&](recipe &x) { x.records.push_back(record(A, 2, 64)), x.records.back().name_len = 1000; },
         "truncated tensor record"},
        {"not a lora tensor", [&](recipe &x) { x.records.push_back(record(WQ, 2, 64)); }, "is not a lora tensor"},
        {"unknown tensor", [&](recipe &x) { x.records.push_back(record("layers.9.attention.wq.weight.loraA", 2, 64)); },
         "unknown tensor 'layers.9.attention.wq.weight.loraA' in lora adapter"},
        {"data type 2", [&](recipe &x) { x.records.push_back(record(A, 2, 64, 2)); }, "invalid tensor data type '2'"},
        {"F16 pair", [&](recipe &x) { x.records.push_back(record(A, 2, 64, 1)), x.records.push_back(record(B, 2, 64, 1)); },
         "must be F32"},
        {"ranks differ", [&](recipe &x) { x.records.push_back(record(A, 2, 64)), x.records.push_back(record(B, 3, 64)); },
         "different ranks (2 and 3)"},
        {"A for another width", [&](recipe &x) { x.records.push_back(record(A, 2, 32)), x.records.push_back(record(B, 2, 64)); },
         "incompatible tensor dimensions (64 and 32); are you sure that this adapter is for this model? (tensor '" +
             std::string(WQ) + "' is 64 x 64, its factors give 32 x 64)"},
        {"B for another height",
         [&](recipe &x) { x.records.push_back(record(A, 2, 64)), x.records.push_back(record(B, 2, 65)); },
         "incompatible tensor dimensions (64 and 65); are you sure that this adapter is for this model? (tensor '" +
             std::string(WQ) + "' is 64 x 64, its factors give 64 x 65)"},
        {"zero rows", [&](recipe &x) { x.records.push_back(record(A, 2, 0)); }, "invalid dimensions 2 x 0"},
        {"data far past the file", [&](recipe &x) { x.records.push_back(record(A, 1 << 20, 1 << 20)); },
         "runs past the end of the file"},
        {"truncated header", [](recipe &x) { x.records.clear(), x.truncate_by = 2; }, "too short for an adapter header"},
        {"cut in a record's words", [](recipe &x) { x.trailing = {1, 0, 0, 0, 2, 0}; }, "truncated tensor record"},
        {"cut in the last data", [](recipe &x) { x.truncate_by = 4; }, "runs past the end of the file"},
        {"base model of another width", [](recipe &) {}, "of the base model has another shape", "other"},
        {"base model missing", [](recipe &) {}, "failed to apply lora adapter: failed to open", "missing"},
    };

    for (bool use_mmap : {true, false}) {
        // One context serves every case of a mode, so damage that one refusal leaves behind also
        // shows up in the cases after it.
        context_ptr ctx = s.context(use_mmap);
        ASSERT_NE(ctx, nullptr);
        std::vector<std::vector<uint8_t>> before;
        for (const auto &nt : llama_v3_internal_get_tensor_map(ctx.get())) {
            // The snapshot takes raw bytes of every tensor, whatever its type, and not just the
            // two weights the adapter names. It is taken once, before the first case.
            std::vector<uint8_t> bytes(ggml_nbytes(nt.second));
            ggml_backend_tensor_get(nt.second, bytes.data(), 0, bytes.size());
            before.push_back(bytes);
        }
        for (const hostile_adapter &c : cases) {
            SCOPED_TRACE(c.what);
            fixtures::lora_recipe sp = s.two_pairs(); // valid pairs first: none may be applied
            c.edit(sp);
            const char *base = nullptr;
            // The path for "other" points into a temp_file that lives to the end of the test, so
            // the pointer stays valid through the apply call.
            if (c.base) base = std::string(c.base) == "other" ? other.path.c_str() : "/nonexistent/base.bin";
            std::string log;
            // The checks in this loop are non-fatal, so one case that fails does not hide the
            // results of those after it.
            EXPECT_EQ(s.apply(ctx.get(), sp, base, &log), 1);
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
            // every refusal names the adapter file
            EXPECT_TRUE(log.find("the lora adapter '" + s.adapter_file.path + "' is refused\n") != std::string::npos ||
                        log.find("the lora adapter '" + s.adapter_file.path + "' could not be applied\n") !=
                            std::string::npos)
                << log;
            // Snapshots are matched to tensors by position, which relies on the tensor map listing
            // them in the same order on each call. The index starts at zero again for each case.
            size_t i = 0;
            for (const auto &nt : llama_v3_internal_get_tensor_map(ctx.get())) {
                std::vector<uint8_t> bytes(ggml_nbytes(nt.second));
                ggml_backend_tensor_get(nt.second, bytes.data(), 0, bytes.size());
                // Comparing inside EXPECT_TRUE makes a mismatch print the tensor's name instead of
                // the contents of two large byte vectors.
                EXPECT_TRUE(bytes == before[i++]) << nt.first;
            }
        }
    }
    context_ptr ctx = s.context(true);
    log_capture cap;
    EXPECT_EQ(llama_v3_apply_lora_from_file(ctx.get(), "/nonexistent/adapter.bin", nullptr, 1), 1);
    EXPECT_TRUE(cap.has("llama_v3_apply_lora_from_file_internal: failed to open '/nonexistent/adapter.bin'"))
        << cap.text();
    // The entry point that takes a model instead of a context must report the same code 1 for a
    // file it cannot open.
    EXPECT_EQ(llama_v3_model_apply_lora_from_file(&ctx->model, "/nonexistent/adapter.bin", nullptr, 1), 1);
}

// A computation that fails part-way (here: made to fail at the second pair) leaves every
// weight as it was and pointing at live memory, mapped or read, with or without a base:
// the decode after it sees the unpatched model, and a later application works.
TEST(LlamaV3Lora, AFailureAtTheSecondPairLeavesTheModelAsItWas) {
    lora_setup s;
    const std::vector<int32_t> prompt = {1, 17, 200, 42, 5};
    // The expected logits come from the unpatched records, because the decode after the failed
    // application must behave as if no adapter had been given.
    const std::vector<std::vector<float>> want = reference::forward(fixtures::llama_v3_reference(s.model), prompt);
    const fixtures::lora_recipe recipe = s.two_pairs();
    for (bool use_mmap : {true, false}) {
        for (bool with_base : {false, true}) {
            SCOPED_TRACE(std::string(use_mmap ? "mapped" : "read") + (with_base ? ", base" : ""));
            context_ptr ctx = s.context(use_mmap);
            ASSERT_NE(ctx, nullptr);
            const char *base = with_base ? s.base_file.path.c_str() : nullptr;
            // The setting is global and counts pairs from 1. Failing at 2 means the pair of WQ has
            // already been handled when W2 fails, so WQ is the weight that shows a half-finished
            // application.
            llama_lora_testing_fail_at_pair = 2;
            std::string log;
            const int rc = s.apply(ctx.get(), recipe, base, &log);
            // Cleared before any check runs, since a fatal assertion returns from the test and
            // would leave the failure armed for later ones. The second application below needs it
            // cleared too.
            llama_lora_testing_fail_at_pair = 0;
            EXPECT_EQ(rc, 1);
            EXPECT_NE(log.find("failed to apply lora adapter: llama_v3_apply_lora_from_file_internal: tensor '" +
                               std::string(W2) + "': injected failure"),
                      std::string::npos)
                << log;
            EXPECT_EQ(weight_of(ctx.get(), WQ), record_values(s.model, WQ));
            EXPECT_EQ(weight_of(ctx.get(), W2), record_values(s.model, W2));
            // Reading the weights back checks their values; a full decode also makes the runtime
            // compute through every tensor pointer, which would go wrong if one still referred to
            // released memory.
            ASSERT_EQ(llama_v3_eval(ctx.get(), prompt.data(), (int)prompt.size(), 0, 2), 0);
            EXPECT_LT(row_error(llama_v3_get_logits(ctx.get()), want.back()), 1e-4);

            // The same context takes the adapter again, and the result must hold the update
            // exactly once. An update left over from the failed attempt would make WQ differ here.
            ASSERT_EQ(s.apply(ctx.get(), recipe, base), 0);
            const fixtures::ggjt_file &from = with_base ? s.base : s.model;
            EXPECT_EQ(weight_of(ctx.get(), WQ),
                      patched(record_values(from, WQ), recipe.records[0], recipe.records[1], 2.0));
        }
    }
}

// --- through the service: a format-5 file loaded with the adapter its record names

using service_test::loaded;
using service_test::load_with_adapter;

TEST(LlamaV3Lora, TheServiceAppliesTheAdapterOfTheLoadRecord) {
    lora_setup s;
    const fixtures::lora_recipe recipe = s.two_pairs();
    // The adapter is written directly and not through the apply helper, because here the service's
    // own load path has to find and apply it.
    ASSERT_TRUE(fixtures::write_lora(s.adapter_file.path, recipe));
    for (bool use_mmap : {true, false}) {
        for (const std::string &base : {std::string(), s.base_file.path}) {
            SCOPED_TRACE(std::string(use_mmap ? "mapped" : "read") + (base.empty() ? "" : ", base"));
            // The loop covers the same mapped, read and base choices as the direct test, but the
            // settings travel through the load call and the result carries the captured output and
            // error text.
            const loaded r = load_with_adapter(s.model_file.path, s.adapter_file.path, base, use_mmap);
            ASSERT_TRUE(r.ok) << r.out << r.err;
            EXPECT_NE(r.out.find("\nAttempting to apply LORA adapter: " + s.adapter_file.path + "\n"),
                      std::string::npos);
            // The service keeps its context in this global, so the weights are read through it
            // after the load; the test does not own the pointer.
            ASSERT_NE(qmre::llama_ctx_v3, nullptr);
            const fixtures::ggjt_file &from = base.empty() ? s.model : s.base;
            EXPECT_EQ(weight_of(qmre::llama_ctx_v3, WQ),
                      patched(record_values(from, WQ), recipe.records[0], recipe.records[1], 2.0));
        }
    }
    // The copy differs from the good recipe in its magic alone, and writing it to the same path
    // means the load differs from the earlier ones in that one respect.
    fixtures::lora_recipe bad = recipe;
    bad.magic = 0;
    ASSERT_TRUE(fixtures::write_lora(s.adapter_file.path, bad));
    const loaded r = load_with_adapter(s.model_file.path, s.adapter_file.path, "", true);
    // A refused adapter fails the whole load, so the service does not carry on with the unpatched
    // model. The error text must hold both the service's own line and the runtime's reason.
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.err.find("gpttype_load_model: error: failed to apply lora adapter\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("bad file magic"), std::string::npos) << r.err;
}

} // namespace
