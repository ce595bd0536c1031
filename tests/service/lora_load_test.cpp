// The LoRA step of a GGUF load: the adapter named in the load record is applied with
// scale 1.0 (from the base model when one is named), and a bad adapter fails the load.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "gguf_fixtures.h"
#include "lora_fixtures.h"
#include "runtime/model/llama_model.h"
#include "service/gpttype.h"
#include "service/service_state.h"
#include "service_test_support.h"

namespace {

using service_test::load_with_adapter;
using service_test::loaded;

// Reads element 0 from whichever model the global currently holds, so a result belongs to the
// latest load. Four raw bytes are copied into a float, so the named tensor must exist and store
// F32 values.
float first_value(const char *name) {
    ggml_tensor *t = llama_get_model_tensor(qmre::llama_model_gguf, name);
    float v = 0.0f;
    ggml_backend_tensor_get(t, &v, 0, sizeof(v));
    return v;
}

TEST(LoraLoad, TheNamedAdapterIsApplied) {
    fixtures::model_recipe s;
    const std::string model = fixtures::gguf_temp_path("lora_load_model");
    const std::string base = fixtures::gguf_temp_path("lora_load_base");
    const std::string adapter = fixtures::gguf_temp_path("lora_load_adapter");
    ASSERT_TRUE(fixtures::write_model(model, s));
    ASSERT_TRUE(fixtures::write_model(base, s));
    fixtures::lora_recipe recipe;
    // The scaling is alpha / r = 2 / 2 = 1, so the expected update below needs no extra factor.
    recipe.r = 2;
    recipe.alpha = 2; // scaling 1 at the load's scale 1.0
    recipe.records = fixtures::lora_pair("blk.0.attn_q.weight", 2, (int32_t)s.n_embd, (int32_t)s.n_embd, 3);
    ASSERT_TRUE(fixtures::write_lora(adapter, recipe));
    const auto &a = recipe.records[0].data, &b = recipe.records[1].data;
    // With rank 2 the element is a sum of two products, one per rank; the first two floats of each
    // record supply them.
    const float update = a[0] * b[0] + a[1] * b[1]; // element (0, 0) of B·A

    // The baseline is read before any adapter load, because later loads replace the global model.
    loaded plain = load_with_adapter(model, "", "", true);
    ASSERT_TRUE(plain.ok) << plain.err;
    const float w = first_value("blk.0.attn_q.weight");

    // Both base choices expect the same sum since model and base come from one recipe. Each pass
    // reloads the weights; an update that accumulated would show w + 2 * update on the second
    // pass.
    for (bool use_mmap : {true, false}) {
        for (const std::string &base_path : {std::string(), base}) {
            loaded r = load_with_adapter(model, adapter, base_path, use_mmap);
            ASSERT_TRUE(r.ok) << r.err;
            EXPECT_NE(r.out.find("\nAttempting to apply LORA adapter: " + adapter + "\n"), std::string::npos);
            EXPECT_EQ(r.out.find("Using LORA base model: " + base_path + "\n") != std::string::npos,
                      !base_path.empty());
            EXPECT_EQ(first_value("blk.0.attn_q.weight"), w + update) << "mmap " << use_mmap << " base " << base_path;
        }
    }

    // Only the version differs from the adapter that just worked, so the failure can be pinned on
    // it.
    fixtures::lora_recipe bad = recipe;
    bad.version = 2;
    ASSERT_TRUE(fixtures::write_lora(adapter, bad));
    loaded r = load_with_adapter(model, adapter, "", true);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.err.find("gpttype_load_model: error: failed to apply lora adapter\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("unsupported file version"), std::string::npos) << r.err;
    for (const std::string &p : {model, base, adapter}) std::remove(p.c_str());
}

} // namespace
