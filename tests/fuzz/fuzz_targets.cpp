// The fuzz targets: what each one hands its input to, and the tiny valid files its corpus
// starts from (written by the fixture writers, so that mutations get past the headers).
#include <algorithm>
#include <cstring>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_harness.h"
#include "grammar_fuzz_driver.h"

#include "ggml_era_writer.h"
#include "gguf_fixtures.h"
#include "gpt_v2_fixtures.h"
#include "gpt_v3_fixtures.h"
#include "legacy_v1_fixtures.h"
#include "llama_v2_fixtures.h"
#include "llama_v3_fixtures.h"
#include "lora_fixtures.h"
#include "rwkv_fixtures.h"

#include "runners/v3/rwkv/rwkv_vocab_files.h"
#include "runtime/llama.h"
#include "runners/v2/llama_v2/llama_v2.h"
#include "service/family_llama_v2.h"
#include "service/family_llama_v3.h"
#include "service/service_state.h"

namespace qmre_fuzz {
namespace {

// --- seeds ------------------------------------------------------------------------------

// The bytes a fixture writer left at a path.
std::vector<uint8_t> written(const std::string &stem, const std::function<bool(const std::string &)> &write) {
    // Fixture writers that only write to a path get a temporary name in the scratch folder. The
    // stem may be reused by the next seed because the file is gone again before this returns.
    const std::string path = scratch_dir() + stem;
    // A failed writer gives empty bytes, not an error. The callers still add the entry, so it
    // shows up as a seed that its target is expected to accept.
    if (!write(path)) return {};
    std::vector<uint8_t> bytes = read_bytes(path);
    std::filesystem::remove(path);
    return bytes;
}

// The smallest model shape the GGUF seeds share: width 32 over 2 heads gives 16 per head. The
// training context of 32 equals the context tiny_load asks for. The feed-forward width of 64 is
// repeated in the gguf_lora entry of the table, so the two must change together.
fixtures::model_recipe gguf_recipe(const std::string &arch, ggml_type type) {
    fixtures::model_recipe s;
    s.arch = arch;
    s.n_ctx_train = 32;
    s.n_embd = 32;
    s.n_head = 2;
    s.n_layer = 1;
    s.n_ff = 64;
    s.weight_type = type;
    return s;
}

std::vector<uint8_t> gguf_file(const fixtures::model_recipe &s) {
    // The lambda may hold the recipe by reference because written calls it before returning.
    return written("seed.gguf", [&s](const std::string &p) { return fixtures::write_model(p, s); });
}

seed_list gguf_seeds() {
    seed_list out;
    out.emplace_back("llama-spm-f32", gguf_file(gguf_recipe("llama", GGML_TYPE_F32)));
    fixtures::model_recipe bpe = gguf_recipe("llama", GGML_TYPE_Q8_0);
    bpe.vocab = fixtures::tiny_bpe_vocab();
    // One key/value head for two query heads makes both query heads share it, which is the
    // grouped-query case the seed's name refers to.
    bpe.n_head_kv = 1;
    out.emplace_back("llama-bpe-q8_0-gqa", gguf_file(bpe));
    out.emplace_back("llama-q4_0", gguf_file(gguf_recipe("llama", GGML_TYPE_Q4_0)));
    out.emplace_back("falcon-f16", gguf_file(gguf_recipe("falcon", GGML_TYPE_F16)));
    // These architectures get one F32 seed each, which adds five to the four above.
    for (const char *arch : {"mpt", "starcoder", "bloom", "stablelm", "refact"}) {
        out.emplace_back(std::string(arch) + "-f32", gguf_file(gguf_recipe(arch, GGML_TYPE_F32)));
    }
    return out;
}

// The GPT-family fixtures' sizes, shrunk: a vocabulary of 16 (the test evaluations use
// tokens 0-7), one layer of width 32 (a block of the quantised types).
template <class Options>
Options tiny_gpt(Options o) {
    // The options come in by value and only these five sizes are replaced, so the type,
    // architecture and layout a caller has already set survive. A vocabulary below 8 would no
    // longer cover tokens 0-7.
    o.n_vocab = 16;
    o.n_ctx = 16;
    o.n_embd = 32;
    o.n_head = 2;
    o.n_layer = 1;
    return o;
}

// Applies the shrunken sizes first, then the two properties that vary between the seeds: the
// weight type and whether the layout is transposed.
fixtures::legacy_gptj_options legacy_gptj_opt(fixtures::legacy_wtype type, bool transposed) {
    fixtures::legacy_gptj_options o = tiny_gpt(fixtures::legacy_gptj_options());
    o.wtype = type;
    o.transposed = transposed;
    return o;
}

seed_list legacy_gptj_seeds() {
    using fixtures::legacy_wtype;
    seed_list out;
    out.emplace_back("f32", fixtures::legacy_gptj_file(fixtures::make_legacy_gptj(legacy_gptj_opt(legacy_wtype::f32, false))));
    // The only transposed seed. run_gptj_v1 covers both layouts and falls back to the transposed
    // format when detection names neither.
    out.emplace_back("f16-transposed",
                     fixtures::legacy_gptj_file(fixtures::make_legacy_gptj(legacy_gptj_opt(legacy_wtype::f16, true))));
    out.emplace_back("q4_0", fixtures::legacy_gptj_file(fixtures::make_legacy_gptj(legacy_gptj_opt(legacy_wtype::q4_0, false))));
    return out;
}

seed_list legacy_gpt2_seeds() {
    fixtures::legacy_gpt2_options o = tiny_gpt(fixtures::legacy_gpt2_options());
    seed_list out;
    out.emplace_back("f16", fixtures::legacy_gpt2_file(fixtures::make_legacy_gpt2(o)));
    // Only this field changes between the two files, so the second seed differs from the first
    // through it alone.
    o.f16 = 0;
    out.emplace_back("f16-word-0", fixtures::legacy_gpt2_file(fixtures::make_legacy_gpt2(o)));
    return out;
}

std::vector<uint8_t> v2_file(fixtures::gpt_v2_arch arch, int32_t ftype, bool unshuffled, bool par_res_word = false) {
    // tiny_gpt wraps v2_options, so the architecture, file type and shuffling chosen there are
    // kept while the sizes shrink.
    fixtures::gpt_v2_options o = tiny_gpt(fixtures::v2_options(arch, ftype, unshuffled, 16));
    o.par_res_word = par_res_word;
    return fixtures::gpt_v2_file(fixtures::make_gpt_v2(o));
}

seed_list v2_seeds(fixtures::gpt_v2_arch arch) {
    seed_list out;
    // The number is the file type and the text its name: 0 f32, 1 f16, 2 q4_0, 7 q8_0, 9 q5_1. The
    // f32 entry comes first, and detect_seeds takes the first one.
    out.emplace_back("f32", v2_file(arch, 0, false));
    out.emplace_back("f16", v2_file(arch, 1, false));
    out.emplace_back("q4_0", v2_file(arch, 2, false));
    out.emplace_back("q5_1-unshuffled", v2_file(arch, 9, true));
    out.emplace_back("q8_0", v2_file(arch, 7, false));
    // The other seeds leave par_res_word false. Only NeoX gets a file with it set, so both values
    // of the word are present in that corpus.
    if (arch == fixtures::gpt_v2_arch::neox) out.emplace_back("q4_0-par-res", v2_file(arch, 2, true, true));
    return out;
}

std::vector<uint8_t> v3_file(fixtures::gpt_v3_arch arch, int32_t ftype, int32_t par_res = 1) {
    fixtures::gpt_v3_options o = tiny_gpt(fixtures::gpt_v3_options());
    o.arch = arch;
    o.ftype = ftype;
    o.par_res = par_res;
    // Gives the MPT corpus files with and without a clipping value: file type 0 stores 0.0, while
    // types 1, 2 and 7 store 4.0.
    if (arch == fixtures::gpt_v3_arch::mpt) o.clip_qkv = ftype == 0 ? 0.0f : 4.0f;
    return fixtures::gpt_v3_file(fixtures::make_gpt_v3(o));
}

seed_list v3_seeds(fixtures::gpt_v3_arch arch) {
    seed_list out;
    out.emplace_back("f32", v3_file(arch, 0));
    out.emplace_back("f16", v3_file(arch, 1));
    out.emplace_back("q4_0", v3_file(arch, 2));
    out.emplace_back("q8_0", v3_file(arch, 7));
    // The same f32 model with par_res 0 instead of the default 1, so both NeoX v3 formats of
    // run_neox_v3 have a seed.
    if (arch == fixtures::gpt_v3_arch::neox) out.emplace_back("f32-sequential", v3_file(arch, 0, 0));
    return out;
}

std::vector<uint8_t> rwkv_seed(uint32_t version, uint32_t matrix_type) {
    fixtures::rwkv_options o;
    o.n_vocab = 16;
    o.n_embed = 32;
    o.n_layer = 1;
    o.n_ffn = 64;
    o.version = version;
    o.matrix_type = matrix_type;
    // The header names the same type the matrices are stored in, so the seed is consistent with
    // itself.
    o.header_type = matrix_type;
    return fixtures::rwkv_file(fixtures::make_rwkv(o));
}

seed_list rwkv_seeds(uint32_t version) {
    seed_list out;
    out.emplace_back("fp32", rwkv_seed(version, fixtures::rwkv_fp32));
    out.emplace_back("fp16", rwkv_seed(version, fixtures::rwkv_fp16));
    out.emplace_back("q4_0", rwkv_seed(version, fixtures::rwkv_q4_0));
    out.emplace_back("q5_1", rwkv_seed(version, fixtures::rwkv_q5_1));
    out.emplace_back("q8_0", rwkv_seed(version, fixtures::rwkv_q8_0));
    // Version 100 gets six seeds and version 101 five, because Q4_2 is written for version 100
    // only.
    if (version == 100) out.emplace_back("q4_2", rwkv_seed(version, fixtures::rwkv_q4_2));
    return out;
}

std::vector<uint8_t> llama_v3_seed(ggml_type type) {
    fixtures::llama_v3_recipe s;
    s.n_embd = 32;
    // llama_lora_seeds derives its feed-forward width from this n_mult and the width of 32. A
    // change here must be made there too, or the adapters no longer fit the base model.
    s.n_mult = 32;
    s.n_head = 2;
    s.n_layer = 1;
    s.weight_type = type;
    // This fixture builds its file in memory, so no scratch file is needed.
    return fixtures::make_llama_v3_file(s).bytes();
}

seed_list llama_v3_seeds() {
    seed_list out;
    // The F32 file comes first because detect_seeds uses the front entry. The same bytes also
    // serve as the base model in base_ggjt_v3.
    out.emplace_back("f32", llama_v3_seed(GGML_TYPE_F32));
    out.emplace_back("f16", llama_v3_seed(GGML_TYPE_F16));
    out.emplace_back("q4_0", llama_v3_seed(GGML_TYPE_Q4_0));
    out.emplace_back("q8_0", llama_v3_seed(GGML_TYPE_Q8_0));
    return out;
}

// Formats 1 to 4 (tensor library v2 types: 0 F32, 1 F16, 2 Q4_0, 4 Q4_2, 8 Q8_0); the unversioned
// kind asks for a vocabulary of 32000, too large for a seed.
seed_list llama_v2_seeds() {
    seed_list out;
    // Three formats with five types each, less the one skipped pair, make 14 seeds.
    for (int format : {2, 3, 4}) {
        for (int32_t type : {0, 1, 2, 4, 8}) {
            if (format == 4 && type == 4) continue; // GGJT v2 files hold no Q4_2
            // The recipe for the format and type is made first, then shrunk, so the format's other
            // settings stay as the fixture chose them.
            fixtures::llama_v2_recipe s = fixtures::llama_v2_format_recipe(format, type);
            s.n_embd = 32;
            s.n_layer = 1;
            // Format 2 with type 0 becomes "format2-type0".
            out.emplace_back("format" + std::to_string(format) + "-type" + std::to_string(type),
                             fixtures::make_llama_v2_file(s).bytes());
        }
    }
    return out;
}

seed_list detect_seeds() {
    seed_list out;
    for (const char *name : {"gguf", "gptj_v1", "gpt2_v1", "gptj_v2", "gpt2_v2", "neox_v2", "gptj_v3", "gpt2_v3", "neox_v3",
                             "mpt_v3", "rwkv_v2", "rwkv_v3", "llama_v3", "llama_v2"}) {
        // Each name must be an entry of the table, since the result is dereferenced at once. The
        // lookup works because targets() has finished building the table before any seed function
        // is called.
        seed_list all = find_target(name)->seeds();
        // Takes just the first seed of each target and puts the target's name in front, as in
        // "gptj_v2-f32". The bytes are moved out of the local list, which is discarded anyway.
        out.emplace_back(std::string(name) + "-" + all.front().first, std::move(all.front().second));
    }
    return out;
}

// --- the base models of the adapter, state and session targets -------------------------

const std::string &base_gguf() {
    // The file is written on the first call and stays in the scratch folder for later loads. The
    // path is static because the load record from tiny_load keeps only a pointer to its text.
    static const std::string path = [] {
        const std::string p = scratch_dir() + "base.gguf";
        fixtures::write_model(p, gguf_recipe("llama", GGML_TYPE_F32));
        return p;
    }();
    return path;
}

const std::string &base_ggjt_v3() {
    static const std::string path = [] {
        const std::string p = scratch_dir() + "base-v3.bin";
        // Uses the F32 seed of the llama_v3 target, so its sizes are the ones the adapters of
        // llama_lora_seeds are made for.
        const std::vector<uint8_t> bytes = llama_v3_seed(GGML_TYPE_F32);
        write_bytes(p, bytes.data(), bytes.size());
        return p;
    }();
    return path;
}

// A GGJT v2 file of F32 weights (formats 1 to 4 load on the version-2 LLaMA runtime).
const std::string &base_ggjt_v2() {
    static const std::string path = [] {
        const std::string p = scratch_dir() + "base-v2.bin";
        // Format 4 with type 0 is GGJT v2 with F32 weights. It has to agree with the
        // FF_LLAMA_GGJT_V2 that llama_v2_runtime and the llama_v2_lora entry force.
        fixtures::llama_v2_recipe s = fixtures::llama_v2_format_recipe(4, 0);
        s.n_embd = 32;
        s.n_layer = 1;
        const std::vector<uint8_t> bytes = fixtures::make_llama_v2_file(s).bytes();
        write_bytes(p, bytes.data(), bytes.size());
        return p;
    }();
    return path;
}

// The state and session entries of one runtime, over the context of the service's slot
// after the base model's load (and a short request).
struct gguf_runtime {
    using context = llama_context;
    static context *load() {
        // The result is not checked here. The callers of base_context look at the context from the
        // service's slot instead and stop when it is null.
        load_and_generate(tiny_load(base_gguf()), FF_GGUF_LLAMA);
        return qmre::llama_ctx_gguf;
    }
    static size_t state_size(context *c) { return llama_get_state_size(c); }
    static size_t copy_state(context *c, uint8_t *dst) { return llama_copy_state_data(c, dst); }
    static size_t set_state(context *c, uint8_t *src) { return llama_set_state_data(c, src); }
    static bool load_session(context *c, const char *path, int32_t *tokens, size_t cap, size_t *count) {
        return llama_load_session_file(c, path, tokens, cap, count);
    }
    static bool save_session(context *c, const char *path, const int32_t *tokens, size_t count) {
        return llama_save_session_file(c, path, tokens, count);
    }
    static void decode(context *c, int32_t token, int32_t pos) {
        // The batch points at the by-value parameter, so it is used only inside this call. The
        // result of the decode is ignored: it exercises the restored context and does not decide
        // acceptance.
        llama_decode(c, llama_batch_get_one(&token, 1, pos, 0));
    }
};

// Offers the same static functions as gguf_runtime, which lets base_context, run_state,
// state_seeds, run_session and session_seeds be written once and take the runtime as a type. A
// function added to one of the three structs for those templates is needed in all of them.
struct llama_v3_runtime {
    using context = llama_v3_context;
    static context *load() {
        load_and_generate(tiny_load(base_ggjt_v3()), FF_LLAMA_GGJT_V3);
        return qmre::llama_ctx_v3;
    }
    static size_t state_size(context *c) { return llama_v3_get_state_size(c); }
    static size_t copy_state(context *c, uint8_t *dst) { return llama_v3_copy_state_data(c, dst); }
    static size_t set_state(context *c, uint8_t *src) { return llama_v3_set_state_data(c, src); }
    static bool load_session(context *c, const char *path, int32_t *tokens, size_t cap, size_t *count) {
        return llama_v3_load_session_file(c, path, tokens, cap, count);
    }
    static bool save_session(context *c, const char *path, const int32_t *tokens, size_t count) {
        return llama_v3_save_session_file(c, path, tokens, count);
    }
    static void decode(context *c, int32_t token, int32_t pos) { llama_v3_eval(c, &token, 1, pos, 1); }
};

// The version-2 counterpart of llama_v3_runtime, with the same function names and argument order
// over its own context type.
struct llama_v2_runtime {
    using context = llama_v2_context;
    static context *load() {
        load_and_generate(tiny_load(base_ggjt_v2()), FF_LLAMA_GGJT_V2);
        return qmre::llama_ctx_v2;
    }
    static size_t state_size(context *c) { return llama_v2_get_state_size(c); }
    static size_t copy_state(context *c, uint8_t *dst) { return llama_v2_copy_state_data(c, dst); }
    static size_t set_state(context *c, uint8_t *src) { return llama_v2_set_state_data(c, src); }
    static bool load_session(context *c, const char *path, int32_t *tokens, size_t cap, size_t *count) {
        return llama_v2_load_session_file(c, path, tokens, cap, count);
    }
    static bool save_session(context *c, const char *path, const int32_t *tokens, size_t count) {
        return llama_v2_save_session_file(c, path, tokens, count);
    }
    static void decode(context *c, int32_t token, int32_t pos) { llama_v2_eval(c, &token, 1, pos, 1); }
};

template <class R>
typename R::context *base_context() {
    // One static per runtime, so the base model is loaded on first use and the state and session
    // targets of that runtime work on the same context. A null from the first load is kept as
    // well, and the load is not tried again.
    static typename R::context *ctx = R::load();
    return ctx;
}

// A state image is read up to the size of the context's state: shorter inputs are padded
// with zeros. A restored context decodes one more token.
template <class R>
bool run_state(const uint8_t *data, size_t size) {
    typename R::context *ctx = base_context<R>();
    if (ctx == nullptr) return false;
    // set_state receives a pointer without a length, so the buffer must be at least as large as
    // the context's state. With a state of 1000 bytes, an input of 10 is followed by 990 zeros,
    // while an input of 1200 is kept whole.
    std::vector<uint8_t> image(std::max(size, R::state_size(ctx)), 0);
    // An empty input may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (size) std::memcpy(image.data(), data, size);
    // Zero bytes read counts as a rejected image, and the context is not decoded.
    if (R::set_state(ctx, image.data()) == 0) return false;
    R::decode(ctx, 1, 0);
    return true;
}

template <class R>
seed_list state_seeds() {
    typename R::context *ctx = base_context<R>();
    seed_list out;
    // An empty list makes a failed base load visible: the regression test expects at least one
    // seed per target.
    if (ctx == nullptr) return out;
    std::vector<uint8_t> image(R::state_size(ctx));
    // The buffer is first sized by the reported state size, then cut to the number of bytes the
    // copy really wrote.
    image.resize(R::copy_state(ctx, image.data()));
    out.emplace_back("after-request", image);
    return out;
}

template <class R>
bool run_session(const uint8_t *data, size_t size) {
    typename R::context *ctx = base_context<R>();
    if (ctx == nullptr) return false;
    // A static inside a template, so each runtime has its own memory file and rewrites it for each
    // input.
    static memory_file session("session");
    const std::string &path = session.write(data, size);
    int32_t tokens[64];
    size_t count = 0;
    // The 64 is the capacity of the token array and must follow its size. It limits how many
    // tokens the session file may put there.
    if (!R::load_session(ctx, path.c_str(), tokens, 64, &count)) return false;
    // The new token goes right after the restored ones, but never past the last position of the
    // 32-token context: a count of 4 decodes at 4, a count of 64 at 31.
    R::decode(ctx, 1, (int32_t)std::min<size_t>(count, 31));
    return true;
}

template <class R>
seed_list session_seeds() {
    typename R::context *ctx = base_context<R>();
    seed_list out;
    if (ctx == nullptr) return out;
    const int32_t tokens[] = {1, 2, 3, 4};
    const std::string path = scratch_dir() + "seed.session";
    // One session without tokens and one with four, named "tokens-0" and "tokens-4".
    for (size_t n : {(size_t)0, (size_t)4}) {
        // Both rounds save to the same path, so the bytes are read back before the next save. A
        // session that fails to save is left out of the list.
        if (R::save_session(ctx, path.c_str(), tokens, n)) out.emplace_back("tokens-" + std::to_string(n), read_bytes(path));
    }
    std::filesystem::remove(path);
    return out;
}

// Adapters for a base model of width 32 and feed-forward width `n_ff`, its weights named
// by the runtime.
seed_list lora_seeds(const std::string &attn_q, const std::string &ffn, int32_t n_ff) {
    // Has to equal the embedding width of the three base models, all of which are built with 32.
    const int32_t w = 32;
    seed_list out;
    auto add = [&out](const std::string &name, const fixtures::lora_recipe &recipe) {
        // The recipe is captured by reference, which is enough because written runs the lambda at
        // once.
        out.emplace_back(name, written("seed.lora", [&recipe](const std::string &p) { return fixtures::write_lora(p, recipe); }));
    };
    fixtures::lora_recipe q;
    // The query weight is square, so both sides of this pair are 32.
    q.records = fixtures::lora_pair(attn_q, 2, w, w, 3);
    add("attn_q", q);
    // Starts as a copy of the first adapter and gains the feed-forward pair, whose sides are w and
    // n_ff. The second seed therefore changes two weights, the first only one.
    fixtures::lora_recipe two = q;
    for (const fixtures::lora_record &r : fixtures::lora_pair(ffn, 2, w, n_ff, 4)) two.records.push_back(r);
    add("attn_q-ffn", two);
    return out;
}

// Adapters for the pre-GGUF LLaMA base models (width 32, n_mult 32), in their weight names.
seed_list llama_lora_seeds() {
    // The feed-forward width is computed from width 32 and n_mult 32 by the fixtures' own
    // function, so it follows the rule the fixture library uses. Both the v3 and the v2 adapter
    // targets use these seeds.
    return lora_seeds("layers.0.attention.wq.weight", "layers.0.feed_forward.w3.weight",
                      (int32_t)fixtures::llama_v3_n_ff(32, 32));
}

// The adapter goes through the service's load of the base model.
bool run_lora(const std::string &base, FileFormat format, const uint8_t *data, size_t size) {
    // This function is no template, so the three adapter targets share one memory file. Its path
    // is static and outlives the load record that borrows it.
    static memory_file adapter("adapter");
    const std::string &path = adapter.write(data, size);
    // The base model is loaded again for each input, with the adapter named in the same load
    // record.
    return load_and_generate(tiny_load(base, "", path.c_str()), format);
}

// --- RWKV vocabulary files: the first byte chooses the file ('w' the world vocabulary) --

const std::string &rwkv_model() {
    static const std::string path = [] {
        const std::string p = scratch_dir() + "rwkv.bin";
        // Version 101 is the one the rwkv_v3 target uses, which matches the FF_RWKV_V3 forced in
        // run_rwkv_vocab.
        const std::vector<uint8_t> bytes = rwkv_seed(101, fixtures::rwkv_fp32);
        write_bytes(p, bytes.data(), bytes.size());
        return p;
    }();
    return path;
}

bool run_rwkv_vocab(const uint8_t *data, size_t size) {
    // Without a first byte there is nothing to choose by, and size - 1 below would wrap around.
    if (size == 0) return false;
    // Any first byte other than 'w' selects the plain file, so a mutated selector still leads to a
    // reader. The seeds use 'p' for it.
    const bool world = data[0] == 'w';
    const std::string &dir = scratch_dir();
    // The selector byte is cut off: "wabc" writes "abc" to the world file. The names are fixed
    // because the readers and the model load are given only the folder, so each input overwrites
    // the previous one.
    write_bytes(dir + (world ? "rwkv_world_vocab.embd" : "rwkv_vocab.embd"), data + 1, size - 1);
    std::vector<std::string> vocab;
    const rwkv_vocab_result r = world ? read_rwkv_world_vocab(dir, vocab) : read_rwkv_vocab(dir, vocab);
    // The plain file also goes through a whole load of a model that uses it.
    if (!world && r == rwkv_vocab_result::ok) return load_and_generate(tiny_load(rwkv_model(), dir.c_str()), FF_RWKV_V3);
    // Reached by the world vocabulary, accepted or not, and by a plain file its reader refused. An
    // accepted plain file has already returned the result of the whole load.
    return r == rwkv_vocab_result::ok;
}

seed_list rwkv_vocab_seeds() {
    std::vector<std::string> tokens;
    // Twenty tokens and the two below make 22, more than the 16 of the model that loads the plain
    // file.
    for (int i = 0; i < 20; ++i) tokens.push_back(fixtures::rwkv_token_text(i));
    tokens.push_back("\n");
    // Together with the newline above, a token of two non-ASCII bytes takes the seeds beyond
    // simple printable text.
    tokens.push_back("\xc3\xa9");
    seed_list out;
    // A folder of its own, so that writing seeds does not replace the vocabulary files
    // run_rwkv_vocab keeps directly in the scratch folder.
    const std::string dir = scratch_dir() + "vocab-seed/";
    std::filesystem::create_directories(dir);
    // Adds the selector byte that run_rwkv_vocab strips again. The bytes are taken by value, so
    // the insertion works on a private copy.
    auto prefixed = [](char kind, std::vector<uint8_t> bytes) {
        bytes.insert(bytes.begin(), (uint8_t)kind);
        return bytes;
    };
    if (fixtures::write_rwkv_vocab(dir, tokens)) out.emplace_back("plain", prefixed('p', read_bytes(dir + "rwkv_vocab.embd")));
    if (fixtures::write_rwkv_world_vocab(dir, tokens)) {
        out.emplace_back("world", prefixed('w', read_bytes(dir + "rwkv_world_vocab.embd")));
    }
    std::filesystem::remove_all(dir);
    return out;
}

// --- detection and the grammar parser --------------------------------------------------

bool run_detect(const uint8_t *data, size_t size) {
    static memory_file file("detect");
    FileFormatExtraMeta meta;
    // Accepted here means that detection named some format. Nothing is loaded, so a file with a
    // recognised header and a broken body can still count as accepted.
    return check_file_format(file.write(data, size), &meta) != FF_UNKNOWN;
}

seed_list grammar_seeds() {
    seed_list out;
    // The literals are joined at compile time, so QMRE_FUZZ_SOURCE_DIR must itself be a string
    // literal. Unlike the other seeds, these are files of the source tree, and a missing folder
    // makes the iterator throw.
    for (const auto &e : std::filesystem::directory_iterator(QMRE_FUZZ_SOURCE_DIR "/grammar_seeds")) {
        if (e.is_regular_file()) out.emplace_back(e.path().filename().string(), read_bytes(e.path().string()));
    }
    // Directory order is unspecified. Sorting the pairs orders them by file name, so the corpus is
    // listed the same way each time.
    std::sort(out.begin(), out.end());
    return out;
}

// --- the model files of each family and generation --------------------------------------

#define MODEL_TARGET(fn, ...) \
    bool fn(const uint8_t *data, size_t size) { return load_as(data, size, {__VA_ARGS__}); }

// In each of these lists the first format is the one load_as forces when detection names none of
// the family. An input with an unknown header is loaded here as FF_GGUF_LLAMA, so reordering a
// list changes what damaged inputs exercise.
MODEL_TARGET(run_gguf, FF_GGUF_LLAMA, FF_GGUF_FALCON)
MODEL_TARGET(run_gptj_v1, FF_GPTJ_V1_TRANSPOSED, FF_GPTJ_V1)
MODEL_TARGET(run_gpt2_v1, FF_GPT2_V1)
MODEL_TARGET(run_gptj_v2, FF_GPTJ_V2, FF_GPTJ_V2_UNSHUFFLED)
MODEL_TARGET(run_gpt2_v2, FF_GPT2_V2, FF_GPT2_V2_UNSHUFFLED)
MODEL_TARGET(run_neox_v2, FF_NEOX_V2, FF_NEOX_V2_EARLY_TYPES, FF_NEOX_V2_REDPAJAMA, FF_NEOX_V2_UNSHUFFLED_PAR_RES,
             FF_NEOX_V2_UNSHUFFLED_NO_PAR_RES)
MODEL_TARGET(run_gptj_v3, FF_GPTJ_V3)
MODEL_TARGET(run_gpt2_v3, FF_GPT2_V3)
MODEL_TARGET(run_neox_v3, FF_NEOX_V3_PAR_RES, FF_NEOX_V3_NO_PAR_RES)
MODEL_TARGET(run_mpt_v3, FF_MPT_V3)
MODEL_TARGET(run_rwkv_v2, FF_RWKV_V2)
MODEL_TARGET(run_rwkv_v3, FF_RWKV_V3)
MODEL_TARGET(run_llama_v3, FF_LLAMA_GGJT_V3)
MODEL_TARGET(run_llama_v2, FF_LLAMA_GGJT_V2, FF_LLAMA_GGML, FF_LLAMA_GGMF, FF_LLAMA_GGJT_V1)

bool run_grammar(const uint8_t *data, size_t size) {
    // There is no rejected case here: the driver returns no verdict that is passed on, so each
    // grammar seed counts as accepted.
    grammar_fuzz::run_case(data, size);
    return true;
}

using fixtures::gpt_v2_arch;
using fixtures::gpt_v3_arch;

} // namespace

// Builds the table once and hands out a reference, so pointers from find_target stay valid. The
// names and their order must match the build's target list, which the regression test compares. A
// name is also the folder of its kept inputs and of its written seeds, so renaming an entry means
// renaming those folders. Lambdas that bind an architecture, version or base model must capture
// nothing, because the fields of target are plain function pointers.
const std::vector<target> &targets() {
    static const std::vector<target> all = {
        {"detect", run_detect, detect_seeds},
        {"gguf", run_gguf, gguf_seeds},
        {"gptj_v1", run_gptj_v1, legacy_gptj_seeds},
        {"gpt2_v1", run_gpt2_v1, legacy_gpt2_seeds},
        {"gptj_v2", run_gptj_v2, [] { return v2_seeds(gpt_v2_arch::gptj); }},
        {"gpt2_v2", run_gpt2_v2, [] { return v2_seeds(gpt_v2_arch::gpt2); }},
        {"neox_v2", run_neox_v2, [] { return v2_seeds(gpt_v2_arch::neox); }},
        {"gptj_v3", run_gptj_v3, [] { return v3_seeds(gpt_v3_arch::gptj); }},
        {"gpt2_v3", run_gpt2_v3, [] { return v3_seeds(gpt_v3_arch::gpt2); }},
        {"neox_v3", run_neox_v3, [] { return v3_seeds(gpt_v3_arch::neox); }},
        {"mpt_v3", run_mpt_v3, [] { return v3_seeds(gpt_v3_arch::mpt); }},
        {"rwkv_v2", run_rwkv_v2, [] { return rwkv_seeds(100); }},
        {"rwkv_v3", run_rwkv_v3, [] { return rwkv_seeds(101); }},
        {"rwkv_vocab", run_rwkv_vocab, rwkv_vocab_seeds},
        {"llama_v3", run_llama_v3, llama_v3_seeds},
        {"gguf_lora", [](const uint8_t *d, size_t n) { return run_lora(base_gguf(), FF_GGUF_LLAMA, d, n); },
         [] { return lora_seeds("blk.0.attn_q.weight", "blk.0.ffn_up.weight", 64); }},
        {"gguf_state", run_state<gguf_runtime>, state_seeds<gguf_runtime>},
        {"gguf_session", run_session<gguf_runtime>, session_seeds<gguf_runtime>},
        {"llama_v3_lora", [](const uint8_t *d, size_t n) { return run_lora(base_ggjt_v3(), FF_LLAMA_GGJT_V3, d, n); },
         llama_lora_seeds},
        {"llama_v3_state", run_state<llama_v3_runtime>, state_seeds<llama_v3_runtime>},
        {"llama_v3_session", run_session<llama_v3_runtime>, session_seeds<llama_v3_runtime>},
        {"llama_v2", run_llama_v2, llama_v2_seeds},
        {"llama_v2_lora", [](const uint8_t *d, size_t n) { return run_lora(base_ggjt_v2(), FF_LLAMA_GGJT_V2, d, n); },
         llama_lora_seeds},
        {"llama_v2_state", run_state<llama_v2_runtime>, state_seeds<llama_v2_runtime>},
        {"llama_v2_session", run_session<llama_v2_runtime>, session_seeds<llama_v2_runtime>},
        {"grammar", run_grammar, grammar_seeds},
    };
    return all;
}

} // namespace qmre_fuzz
