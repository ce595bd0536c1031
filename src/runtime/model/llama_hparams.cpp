// Architecture, hyper-parameters, size classes, file-type names and the model summary.
#include <cmath>
#include <stdexcept>

#include "runtime/llama_log.h"
#include "runtime/model/llama_model.h"

// Maps a size class to the label the model summary prints. MODEL_UNKNOWN has no case of its own
// and falls to "?B", so a layer count that llm_read_hparams does not recognise still prints.
const char *llama_model_type_name(e_model type) {
    switch (type) {
    case MODEL_1B: return "1B";
    case MODEL_3B: return "3B";
    case MODEL_7B: return "7B";
    case MODEL_8B: return "8B";
    case MODEL_13B: return "13B";
    case MODEL_15B: return "15B";
    case MODEL_30B: return "30B";
    case MODEL_34B: return "34B";
    case MODEL_40B: return "40B";
    case MODEL_65B: return "65B";
    case MODEL_70B: return "70B";
    default: return "?B";
    }
}

// The guessed bit is peeled off first and the rest is named by one recursive call, because the
// switch compares whole values and would match nothing with the bit set. A guessed
// LLAMA_FTYPE_MOSTLY_Q4_0 becomes "mostly Q4_0 (guessed)".
std::string llama_ftype_name(llama_ftype ftype) {
    if (ftype & LLAMA_FTYPE_GUESSED) {
        return llama_ftype_name((enum llama_ftype)(ftype & ~LLAMA_FTYPE_GUESSED)) + " (guessed)";
    }
    switch (ftype) {
    case LLAMA_FTYPE_ALL_F32: return "all F32";
    case LLAMA_FTYPE_MOSTLY_F16: return "mostly F16";
    case LLAMA_FTYPE_MOSTLY_Q4_0: return "mostly Q4_0";
    case LLAMA_FTYPE_MOSTLY_Q4_1: return "mostly Q4_1";
    case LLAMA_FTYPE_MOSTLY_Q4_1_SOME_F16: return "mostly Q4_1, some F16";
    case LLAMA_FTYPE_MOSTLY_Q5_0: return "mostly Q5_0";
    case LLAMA_FTYPE_MOSTLY_Q5_1: return "mostly Q5_1";
    case LLAMA_FTYPE_MOSTLY_Q8_0: return "mostly Q8_0";
    case LLAMA_FTYPE_MOSTLY_Q2_K: return "mostly Q2_K";
    case LLAMA_FTYPE_MOSTLY_Q3_K_S: return "mostly Q3_K - Small";
    case LLAMA_FTYPE_MOSTLY_Q3_K_M: return "mostly Q3_K - Medium";
    case LLAMA_FTYPE_MOSTLY_Q3_K_L: return "mostly Q3_K - Large";
    case LLAMA_FTYPE_MOSTLY_Q4_K_S: return "mostly Q4_K - Small";
    case LLAMA_FTYPE_MOSTLY_Q4_K_M: return "mostly Q4_K - Medium";
    case LLAMA_FTYPE_MOSTLY_Q5_K_S: return "mostly Q5_K - Small";
    case LLAMA_FTYPE_MOSTLY_Q5_K_M: return "mostly Q5_K - Medium";
    case LLAMA_FTYPE_MOSTLY_Q6_K: return "mostly Q6_K";
    default: return "unknown, may not work";
    }
}

// Uses find() rather than indexing so that a lookup never adds an entry to the shared table; an
// architecture without an entry gives an empty text.
static std::string arch_name_text(llm_arch arch) {
    auto it = arch_name_table->find(arch);
    return it == arch_name_table->end() ? std::string() : it->second;
}

// Finds the architecture whose table name equals the one in the file. The table is keyed by
// architecture, so the search by name walks its entries. This step comes before llm_read_hparams,
// which builds its key names from model.arch.
void llm_read_arch(llama_model_loader &ml, llama_model &model) {
    const std::string name = ml.get_arch_name();
    model.arch = LLM_ARCH_UNKNOWN;
    for (const auto &kv : *arch_name_table) {
        if (kv.second == name) {
            model.arch = kv.first;
            break;
        }
    }
    // Reached when no name matches, including when the file has no architecture key, since
    // get_arch_name then returns an empty string. An entry that maps to LLM_ARCH_UNKNOWN itself is
    // refused here too.
    if (model.arch == LLM_ARCH_UNKNOWN) {
        throw std::runtime_error("unknown model architecture: '" + ml.get_arch_name() + "'");
    }
}

// Fills model.hparams from the file's key-value pairs, then checks them, then picks the size
// class. Optional keys work by storing the default first: a getter leaves its output alone when
// the key is absent. A key that is present with the wrong type throws even when it is optional.
void llm_read_hparams(llama_model_loader &ml, llama_model &model) {
    llama_hparams &hparams = model.hparams;
    const LLM_KV kv(model.arch);
    gguf_context *ctx = ml.gguf_ctx;

    // metadata texts of every pair that is not an array
    {
        const int n = ml.n_kv;
        for (int i = 0; i < n; i++) {
            const gguf_type type = gguf_get_kv_type(ctx, i);
            // Arrays have no single value to turn into text, and this also keeps the token lists
            // out of the metadata map.
            if (type == GGUF_TYPE_ARRAY) continue;
            const char *name = gguf_get_key(ctx, i);
            const std::string value = type == GGUF_TYPE_STRING ? std::string(gguf_get_val_str(ctx, i))
                                                                : gguf_value_to_text(type, gguf_get_val_data(ctx, i), 0);
            // emplace keeps the entry that is already there, so if a key occurs twice the first
            // value wins.
            model.metadata.emplace(name, value);
        }
    }

    // Optional: without the key the model keeps its initial name "n/a".
    ml.get_str(kv(LLM_KV_GENERAL_NAME), model.name, false);

    {
        // GGUF_TYPE_COUNT accepts an array of any element type, since only its length matters
        // here. llama_model_load later compares that length with the vocabulary actually built.
        const int64_t id = ml.get_arr(kv(LLM_KV_TOKENIZER_TOKENS), GGUF_TYPE_COUNT, true);
        const size_t n = gguf_get_arr_n(ctx, id);
        // Tested before the cast to 32 bits, which would otherwise wrap silently: a length of 2^32
        // + 5 would turn into 5.
        if (n > UINT32_MAX) {
            throw std::runtime_error(llama_format_string("invalid n_vocab: %zu", n));
        }
        hparams.n_vocab = (uint32_t)n;
    }
    ml.get_u32(kv(LLM_KV_CONTEXT_LENGTH), hparams.n_ctx_train, true);
    ml.get_u32(kv(LLM_KV_EMBEDDING_LENGTH), hparams.n_embd, true);
    ml.get_u32(kv(LLM_KV_FEED_FORWARD_LENGTH), hparams.n_ff, true);
    ml.get_u32(kv(LLM_KV_ATTENTION_HEAD_COUNT), hparams.n_head, true);
    ml.get_u32(kv(LLM_KV_BLOCK_COUNT), hparams.n_layer, true);

    // Without its own key, the key-value head count equals the head count, so n_gqa() is 1. With
    // 32 heads and a stored value of 8, n_gqa() is 4.
    hparams.n_head_kv = hparams.n_head;
    ml.get_u32(kv(LLM_KV_ATTENTION_HEAD_COUNT_KV), hparams.n_head_kv, false);

    // A local is needed because rope_finetuned is a bit-field, and a bit-field cannot bind to the
    // getter's bool reference.
    bool rope_finetuned = false;
    ml.get_bool(kv(LLM_KV_ROPE_SCALING_FINETUNED), rope_finetuned, false);
    hparams.rope_finetuned = rope_finetuned;

    // Falls back to the training context length, so n_ctx_train has to be read before this line.
    hparams.n_yarn_orig_ctx = hparams.n_ctx_train;
    ml.get_u32(kv(LLM_KV_ROPE_SCALING_ORIGINAL_CONTEXT_LENGTH), hparams.n_yarn_orig_ctx, false);

    hparams.rope_freq_base_train = 10000.0f;
    ml.get_f32(kv(LLM_KV_ROPE_FREQ_BASE), hparams.rope_freq_base_train, false);

    // An absent scaling type counts as "linear". The default goes through the same table search as
    // a stored name, so the table must contain it or every file without the key would be refused.
    std::string rope_scaling = "linear";
    ml.get_str(kv(LLM_KV_ROPE_SCALING_TYPE), rope_scaling, false);
    {
        bool found = false;
        for (const auto &it : *rope_scaling_name_table) {
            if (it.second == rope_scaling) {
                // The target is a signed bit-field of 3 bits, which holds -4 to 3, so the keys of
                // the table must stay in that range.
                hparams.rope_scaling_type_train = it.first;
                found = true;
                break;
            }
        }
        if (!found) {
            throw std::runtime_error(llama_format_string("unknown rope scaling type: '%s'", rope_scaling.c_str()));
        }
    }

    // rope_freq_scale_train is the inverse of the scaling factor; 0 and NaN count as absent
    float ropescale = 0.0f;
    {
        float v = 0.0f;
        // The getter comes first in the condition: v is only worth testing once the key was found.
        // An infinite factor passes these tests and is inverted to 0 below.
        if (ml.get_f32(kv(LLM_KV_ROPE_SCALING_FACTOR), v, false) && !std::isnan(v) && v != 0.0f) ropescale = v;
    }
    // The linear-scale key is only consulted when the scaling factor gave nothing usable, so the
    // scaling factor wins when both are present.
    if (ropescale == 0.0f) {
        float v = 0.0f;
        if (ml.get_f32(kv(LLM_KV_ROPE_SCALE_LINEAR), v, false) && !std::isnan(v) && v != 0.0f) ropescale = v;
    }
    // A factor of 4 gives 0.25; with neither key the scale is 1, meaning positions are not scaled.
    hparams.rope_freq_scale_train = ropescale == 0.0f ? 1.0f : 1.0f / ropescale;

    // Head counts every later division relies on.
    if (hparams.n_head == 0) {
        // This check has to come first, because the two checks after it take remainders by n_head
        // or compare against it.
        throw std::runtime_error("invalid n_head: 0");
    }
    // The zero test stands before the remainder so that short-circuiting prevents a division by
    // zero. With n_head 32, a value of 8 passes, while 5 is refused because 32 % 5 is 2.
    if (hparams.n_head_kv == 0 || hparams.n_head_kv > hparams.n_head || hparams.n_head % hparams.n_head_kv != 0) {
        throw std::runtime_error(llama_format_string("invalid n_head_kv: %u, must divide n_head %u",
                                                     hparams.n_head_kv, hparams.n_head));
    }
    // The head size n_embd / n_head must be exact: 4096 with 32 heads gives 128. Zero needs its
    // own test, since 0 % n_head is 0 and would pass the remainder test.
    if (hparams.n_embd == 0 || hparams.n_embd % hparams.n_head != 0) {
        throw std::runtime_error(
            llama_format_string("invalid n_embd: %u, must be a multiple of n_head %u", hparams.n_embd, hparams.n_head));
    }
    // The key-value cache counts n_ctx * n_layer cells in 32 bits.
    if ((uint64_t)hparams.n_ctx_train * hparams.n_layer > UINT32_MAX) {
        // The product is formed in 64 bits, as a 32-bit one could wrap and pass. For example,
        // 131072 positions with 80 layers make 10485760 and are accepted, while 131072 with 32768
        // layers make 2^32 and are refused.
        throw std::runtime_error(llama_format_string("invalid n_ctx_train: %u with %u layers overflows 32 bits",
                                                     hparams.n_ctx_train, hparams.n_layer));
    }

    // the rotary dimension count defaults to the head size
    hparams.n_rot = hparams.n_embd / hparams.n_head;
    // Reads over the default set just above, which is why the head checks must already have
    // passed: that default divides by n_head.
    ml.get_u32(kv(LLM_KV_ROPE_DIMENSION_COUNT), hparams.n_rot, false);

    // For these two architectures a stored count is accepted only when it equals the head size, so
    // the key can confirm the default but not change it.
    if (model.arch == LLM_ARCH_LLAMA || model.arch == LLM_ARCH_FALCON) {
        if (hparams.n_rot != hparams.n_embd / hparams.n_head) {
            throw std::runtime_error(
                llama_format_string("invalid n_rot: %u, expected %u", hparams.n_rot, hparams.n_embd / hparams.n_head));
        }
    }
    // Here a rotation of only part of each head is allowed. With n_embd 2560 and 32 heads the head
    // size is 80: n_rot 20 divides it and passes, while 32 leaves 16 and is refused.
    if (model.arch == LLM_ARCH_STABLELM) {
        // the rotated part of every head is n_rot values and must tile the head
        if (hparams.n_rot == 0 || hparams.n_embd_head() % hparams.n_rot != 0) {
            throw std::runtime_error(llama_format_string("invalid n_rot: %u, must divide the head size %u",
                                                         hparams.n_rot, hparams.n_embd_head()));
        }
    }

    // norm keys and size class by architecture
    switch (model.arch) {
    // As in the cases below, the architecture requires the epsilon of its own kind of norm, and
    // the other epsilon stays 0. The layer count then selects the size class; an unlisted count
    // gives MODEL_UNKNOWN and is not an error here.
    case LLM_ARCH_LLAMA: {
        ml.get_f32(kv(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON), hparams.f_norm_rms_eps, true);
        switch (hparams.n_layer) {
        case 26: model.type = MODEL_3B; break;
        case 32: model.type = MODEL_7B; break;
        case 40: model.type = MODEL_13B; break;
        case 48: model.type = MODEL_34B; break;
        case 60: model.type = MODEL_30B; break;
        // Two sizes share 80 layers and differ in their key-value heads: equal counts mean 65B,
        // while fewer key-value heads, such as 8 for 64 heads, mean 70B.
        case 80: model.type = hparams.n_head == hparams.n_head_kv ? MODEL_65B : MODEL_70B; break;
        default: model.type = MODEL_UNKNOWN;
        }
    } break;
    case LLM_ARCH_FALCON: {
        ml.get_f32(kv(LLM_KV_ATTENTION_LAYER_NORM_EPSILON), hparams.f_norm_eps, true);
        switch (hparams.n_layer) {
        case 32: model.type = MODEL_7B; break;
        case 60: model.type = MODEL_40B; break;
        default: model.type = MODEL_UNKNOWN;
        }
    } break;
    case LLM_ARCH_BAICHUAN: {
        ml.get_f32(kv(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON), hparams.f_norm_rms_eps, true);
        switch (hparams.n_layer) {
        case 32: model.type = MODEL_7B; break;
        case 40: model.type = MODEL_13B; break;
        default: model.type = MODEL_UNKNOWN;
        }
    } break;
    case LLM_ARCH_STARCODER: {
        ml.get_f32(kv(LLM_KV_ATTENTION_LAYER_NORM_EPSILON), hparams.f_norm_eps, true);
        switch (hparams.n_layer) {
        case 24: model.type = MODEL_1B; break;
        case 36: model.type = MODEL_3B; break;
        case 42: model.type = MODEL_7B; break;
        // Layer counts do not rise with the size class here: 42 layers are 7B but 40 layers are
        // 15B, so the cases must match exact counts and not ranges.
        case 40: model.type = MODEL_15B; break;
        default: model.type = MODEL_UNKNOWN;
        }
    } break;
    case LLM_ARCH_PERSIMMON: {
        ml.get_f32(kv(LLM_KV_ATTENTION_LAYER_NORM_EPSILON), hparams.f_norm_eps, true);
        switch (hparams.n_layer) {
        case 36: model.type = MODEL_8B; break;
        default: model.type = MODEL_UNKNOWN;
        }
    } break;
    case LLM_ARCH_REFACT: {
        ml.get_f32(kv(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON), hparams.f_norm_rms_eps, true);
        switch (hparams.n_layer) {
        case 32: model.type = MODEL_1B; break;
        default: model.type = MODEL_UNKNOWN;
        }
    } break;
    case LLM_ARCH_BLOOM: {
        ml.get_f32(kv(LLM_KV_ATTENTION_LAYER_NORM_EPSILON), hparams.f_norm_eps, true);
        switch (hparams.n_layer) {
        case 24: model.type = MODEL_1B; break;
        // Two sizes have 30 layers, so the embedding width decides between them.
        case 30:
            switch (hparams.n_embd) {
            case 2560: model.type = MODEL_3B; break;
            case 4096: model.type = MODEL_7B; break;
            default: model.type = MODEL_UNKNOWN;
            }
            break;
        default: model.type = MODEL_UNKNOWN;
        }
    } break;
    case LLM_ARCH_MPT: {
        // The clamp is optional and stays 0 when the file has none, while the maximum ALiBi bias
        // is required and its absence throws.
        hparams.f_clamp_kqv = 0.0f;
        ml.get_f32(kv(LLM_KV_ATTENTION_LAYER_NORM_EPSILON), hparams.f_norm_eps, true);
        ml.get_f32(kv(LLM_KV_ATTENTION_CLAMP_KQV), hparams.f_clamp_kqv, false);
        ml.get_f32(kv(LLM_KV_ATTENTION_MAX_ALIBI_BIAS), hparams.f_max_alibi_bias, true);
        switch (hparams.n_layer) {
        case 32: model.type = MODEL_7B; break;
        case 48: model.type = MODEL_30B; break;
        default: model.type = MODEL_UNKNOWN;
        }
    } break;
    case LLM_ARCH_STABLELM: {
        ml.get_f32(kv(LLM_KV_ATTENTION_LAYER_NORM_EPSILON), hparams.f_norm_eps, true);
        switch (hparams.n_layer) {
        case 32: model.type = MODEL_3B; break;
        default: model.type = MODEL_UNKNOWN;
        }
    } break;
    // Any other architecture passes through without a required norm key: both epsilons stay 0 and
    // the type stays MODEL_UNKNOWN.
    default: (void)0;
    }

    // The loader's constructor has already worked this out from the tensor types, so it carries
    // the guessed bit that llama_ftype_name turns into a suffix.
    model.ftype = ml.ftype;
}

// Logs the summary and changes nothing in the model. It reads the merges and special tokens, so it
// has to run after llm_load_vocab as well as after llm_read_hparams.
void llm_load_print_meta(llama_model_loader &ml, llama_model &model) {
    const llama_hparams &hparams = model.hparams;
    const llama_vocab &vocab = model.vocab;
    const char *f = "llm_load_print_meta";

    std::string rope_scaling_type;
    {
        // A type without a table entry leaves the text empty rather than failing, as this is only
        // for the log.
        auto it = rope_scaling_name_table->find((int8_t)hparams.rope_scaling_type_train);
        if (it != rope_scaling_name_table->end()) rope_scaling_type = it->second;
    }

    LLAMA_LOG_INFO("%s: format           = %s\n", f, llama_file_version_name(ml.file_version));
    LLAMA_LOG_INFO("%s: arch             = %s\n", f, arch_name_text(model.arch).c_str());
    // Every vocabulary type other than SPM is printed as BPE.
    LLAMA_LOG_INFO("%s: vocab type       = %s\n", f, vocab.type == LLAMA_VOCAB_TYPE_SPM ? "SPM" : "BPE");
    LLAMA_LOG_INFO("%s: n_vocab          = %u\n", f, hparams.n_vocab);
    LLAMA_LOG_INFO("%s: n_merges         = %u\n", f, (uint32_t)vocab.merge_ranks.size());
    LLAMA_LOG_INFO("%s: n_ctx_train      = %u\n", f, hparams.n_ctx_train);
    LLAMA_LOG_INFO("%s: n_embd           = %u\n", f, hparams.n_embd);
    LLAMA_LOG_INFO("%s: n_head           = %u\n", f, hparams.n_head);
    LLAMA_LOG_INFO("%s: n_head_kv        = %u\n", f, hparams.n_head_kv);
    LLAMA_LOG_INFO("%s: n_layer          = %u\n", f, hparams.n_layer);
    LLAMA_LOG_INFO("%s: n_rot            = %u\n", f, hparams.n_rot);
    LLAMA_LOG_INFO("%s: n_gqa            = %u\n", f, hparams.n_gqa());
    LLAMA_LOG_INFO("%s: f_norm_eps       = %.1e\n", f, hparams.f_norm_eps);
    LLAMA_LOG_INFO("%s: f_norm_rms_eps   = %.1e\n", f, hparams.f_norm_rms_eps);
    LLAMA_LOG_INFO("%s: f_clamp_kqv      = %.1e\n", f, hparams.f_clamp_kqv);
    LLAMA_LOG_INFO("%s: f_max_alibi_bias = %.1e\n", f, hparams.f_max_alibi_bias);
    LLAMA_LOG_INFO("%s: n_ff             = %u\n", f, hparams.n_ff);
    LLAMA_LOG_INFO("%s: rope scaling     = %s\n", f, rope_scaling_type.c_str());
    LLAMA_LOG_INFO("%s: freq_base_train  = %.1f\n", f, hparams.rope_freq_base_train);
    LLAMA_LOG_INFO("%s: freq_scale_train = %g\n", f, hparams.rope_freq_scale_train);
    LLAMA_LOG_INFO("%s: n_yarn_orig_ctx  = %u\n", f, hparams.n_yarn_orig_ctx);
    // Prints "unknown" rather than "no" because a missing key and a stored false both end up as
    // false.
    LLAMA_LOG_INFO("%s: rope_finetuned   = %s\n", f, hparams.rope_finetuned ? "yes" : "unknown");
    LLAMA_LOG_INFO("%s: model type       = %s\n", f, llama_model_type_name(model.type));
    LLAMA_LOG_INFO("%s: model ftype      = %s\n", f, llama_ftype_name(model.ftype).c_str());
    LLAMA_LOG_INFO("%s: model params     = %.2f B\n", f, ml.n_elements * 1e-9);
    // Average bits per weight over the whole file. Q4_0 stores 32 values in 18 bytes, so pure Q4_0
    // data gives 18 * 8 / 32 = 4.5. The test avoids dividing by zero for a file without tensors.
    const double bpw = ml.n_elements > 0 ? ml.n_bytes * 8.0 / ml.n_elements : 0.0;
    // The shift binds tighter than the comparison, so the limit is 2^30 bytes: 536870912 bytes
    // print as 512.00 MiB, and exactly 2^30 as 1.00 GiB.
    if (ml.n_bytes < (size_t)1 << 30) {
        LLAMA_LOG_INFO("%s: model size       = %.2f MiB (%.2f BPW) \n", f, ml.n_bytes / 1024.0 / 1024.0, bpw);
    } else {
        LLAMA_LOG_INFO("%s: model size       = %.2f GiB (%.2f BPW) \n", f, ml.n_bytes / 1024.0 / 1024.0 / 1024.0,
                       bpw);
    }

    LLAMA_LOG_INFO("%s: general.name   = %s\n", f, model.name.c_str());

    // special tokens (only ids inside the vocabulary are looked up)
    auto text = [&](llama_token id) { return vocab.valid(id) ? vocab.id_to_token[id].text.c_str() : ""; };
    // An id of -1 means the vocabulary has no such token and the line is left out. An id that is
    // set but outside the vocabulary still prints, with an empty text.
    if (vocab.bos_id != -1) LLAMA_LOG_INFO("%s: BOS token = %d '%s'\n", f, vocab.bos_id, text(vocab.bos_id));
    if (vocab.eos_id != -1) LLAMA_LOG_INFO("%s: EOS token = %d '%s'\n", f, vocab.eos_id, text(vocab.eos_id));
    if (vocab.unk_id != -1) LLAMA_LOG_INFO("%s: UNK token = %d '%s'\n", f, vocab.unk_id, text(vocab.unk_id));
    if (vocab.sep_id != -1) LLAMA_LOG_INFO("%s: SEP token = %d '%s'\n", f, vocab.sep_id, text(vocab.sep_id));
    if (vocab.pad_id != -1) LLAMA_LOG_INFO("%s: PAD token = %d '%s'\n", f, vocab.pad_id, text(vocab.pad_id));
    if (vocab.newline_id != -1) LLAMA_LOG_INFO("%s: LF token  = %d '%s'\n", f, vocab.newline_id, text(vocab.newline_id));
}
