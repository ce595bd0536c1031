// The one ordered start-up of every process-wide record of the library.
//
// `gpttype_adapter_static_init` runs once, from the single static initialiser below,
// before any exported function can be called. Records are constructed in the order
// listed here; each construction registers the record's destruction, and at process
// exit they are destroyed in reverse order (the last constructed first).
#include <cstdlib>
#include <mutex>
#include <vector>

#include "support/process_record.h"
#include <xmmintrin.h>
#include <pmmintrin.h>

#include "runtime/model/llama_names.h"
#include "runtime/vocab/llama_unicode.h"
#include "service/service_state.h"
// [startup-includes] (each owner adds the header that declares its records)
#include "service/generation.h"
#include "service/family_legacy_v1.h"
#include "service/family_gpt_v3.h"
#include "service/family_gpt_v2.h"
#include "runtime/vocab/unicode_tables.h"
#include "support/gpt_vocab.h"
#include "support/runner_helpers.h"

namespace qmre {

namespace {
struct teardown_entry {
    void (*destroy)(void *);
    void *object;
};
// Plain storage: this list must exist before any record is constructed.
teardown_entry teardown_list[256];
int teardown_count = 0;

void run_teardown() {
    while (teardown_count > 0) {
        --teardown_count;
        teardown_list[teardown_count].destroy(teardown_list[teardown_count].object);
    }
}
} // namespace

void register_teardown(void (*destroy)(void *), void *object) {
    if (teardown_count == 0) std::atexit(run_teardown);
    if (teardown_count >= (int)(sizeof(teardown_list) / sizeof(teardown_list[0]))) std::abort();
    teardown_list[teardown_count++] = {destroy, object};
}

} // namespace qmre

void gpttype_adapter_static_init() {
    // --- flush denormals to zero, set first so that everything after runs with it
    // [startup-ftz]
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);

    // --- unicode class tables, then the name tables, then the offload table and trie
    // [startup-runtime-tables]
    unicode_range_tables.construct(make_unicode_range_tables());
    arch_name_table.construct(make_arch_name_table());
    kv_key_table.construct(make_kv_key_table());
    tensor_name_table.construct(make_tensor_name_table());
    rope_scaling_name_table.construct(make_rope_scaling_name_table());
    offload_func_by_name.construct(make_offload_func_by_name());
    offload_func_trie.construct(*offload_func_by_name);

    // --- compute_work_buffer
    // [startup-support-buffer]
    compute_work_buffer.construct();

    // --- rwkv_vocab, special, executable_path, lora_filename, lora_base, generated_tokens
    // [startup-service-early]
    rwkv_vocab.construct();
    special.construct(make_special_alphabet());
    executable_path.construct();
    lora_filename.construct();
    lora_base.construct();
    generated_tokens.construct();

    // --- parsed_grammar, last_grammar_text
    // [startup-grammar]
    parsed_grammar.construct();
    qmre::last_grammar_text.construct();

    // --- vocab
    // [startup-vocab]
    vocab.construct();

    // --- model records of the runners: gptj_ctx_v1/v2/v3, gpt2_ctx_v1/v2/v3, neox_ctx_v2/v3, mpt_ctx_v3
    // [startup-model-records]
    gptj_ctx_v1.construct(gptj_v1_hparams{50400, 2048, 4096, 16, 28, 64, 1, 10000.0f, 1.0f});
    gpt2_ctx_v1.construct(gpt2_v1_hparams{50257, 1024, 768, 12, 12, 1});
    gptj_ctx_v3.construct(gptj_hparams{50400, 2048, 4096, 16, 28, 64, 1, 10000.0f, 1.0f});
    gpt2_ctx_v3.construct(gpt2_hparams{50257, 1024, 768, 12, 12, 1});
    neox_ctx_v3.construct(gpt_neox_hparams{50257, 4096, 4096, 32, 16, 32, 1, 1, 10000.0f, 1.0f});
    mpt_ctx_v3.construct(mpt_hparams{});
    gptj_ctx_v2.construct(gptj_v2_hparams{50400, 2048, 4096, 16, 28, 64, 1, 10000.0f, 1.0f});
    gpt2_ctx_v2.construct(gpt2_v2_hparams{50257, 1024, 768, 12, 12, 1});
    neox_ctx_v2.construct(gpt_neox_v2_hparams{50257, 4096, 4096, 32, 16, 32, 1, 1, 10000.0f, 1.0f});

    // --- generation_params, then the service's request-time records
    // [startup-service-late]
    qmre::generation_params.construct();
    qmre::model_path.construct();
    qmre::last_n_tokens.construct();
    qmre::current_context_tokens.construct();
    qmre::smart_context_tokens.construct();
    qmre::banned_token_ids.construct();
    qmre::runner_logits.construct();
    qmre::stop_sequences.construct();
    qmre::banned_token_texts.construct();
    qmre::last_candidates.construct();
    qmre::generated_text.construct();
    qmre::pending_output_snapshot.construct();
}

namespace {
struct static_init_runner {
    static_init_runner() { gpttype_adapter_static_init(); }
} static_init_once;
} // namespace
