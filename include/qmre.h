/* QMRE: the exported generation interface.
 *
 * A front-end loads libqmre.so, calls load_model once with a load_model_inputs record,
 * then generate one request at a time; from another thread it may poll the streamed
 * tokens, the pending text and the finished flag, and abort the running request.
 * Every string in a record is borrowed for the duration of the call and never NULL
 * ("" means none); the library copies what it keeps. */
#ifndef QMRE_H
#define QMRE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifndef QMRE_API
/* Default visibility keeps these functions exported even when the rest of the library is built
   with hidden symbols. A definition of QMRE_API made before the include takes precedence. */
#define QMRE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Three outcomes do not fit the bool that load_model returns, so LOAD_OK and LOAD_RETRY cannot be
   told apart through that call. */
enum LoadOutcome { LOAD_FAILED = 0, LOAD_OK = 1, LOAD_RETRY = 2 };

/* Zero is a real reason here (LIMIT) and NONE is -1, so compare with the names; a plain truth test
   would mix the two up. */
enum stop_reason {
    STOP_REASON_NONE = -1,
    STOP_REASON_LIMIT = 0,
    STOP_REASON_EOS = 1,
    STOP_REASON_STOP_SEQUENCE = 2,
};

/* The values run from 0 to 6 without a gap, and callers store them as numbers in sampler_order.
   Renumbering one would change the meaning of the orders that already built front-ends send. */
enum samplers {
    SAMPLER_TOP_K = 0,
    SAMPLER_TOP_A = 1,
    SAMPLER_TOP_P = 2,
    SAMPLER_TAIL_FREE = 3,
    SAMPLER_TYPICAL = 4,
    SAMPLER_TEMPERATURE = 5,
    SAMPLER_REP_PEN = 6,
};

/* These limits are array lengths inside the records, so changing one moves the fields behind it
   and breaks front-ends built with the old value. */
#define QMRE_STOP_TOKEN_MAX 16
#define QMRE_BAN_TOKEN_MAX 16
#define QMRE_TENSOR_SPLIT_MAX 16
/* One slot for each value of enum samplers. With 8 slots, sampler_order would end at 80 + 8 * 4 =
   112 and sampler_order_len would no longer be at its pinned offset 108. */
#define QMRE_SAMPLER_MAX 7
/* Includes the terminating zero, so a terminated text has at most 32767 bytes. */
#define QMRE_OUTPUT_TEXT_SIZE 32768

/* Passed by value, so both sides must agree on its size as well as its offsets. A record that is
   merely zeroed is not valid, because its strings would be NULL where the interface asks for "". */
struct load_model_inputs {
    int32_t threads;
    int32_t blas_threads;
    int32_t context_size;
    int32_t batch_size;
    bool kv_cache_f16;
    bool low_vram;
    bool use_mul_mat_q;
    const char *executable_path;
    const char *model_filename;
    const char *lora_filename;
    const char *lora_base;
    bool use_mmap;
    bool use_mlock;
    bool use_smart_context;
    bool use_context_shift;
    int32_t opencl_selection;
    int32_t main_gpu;
    int32_t blas_batch_size;
    int32_t debug_mode;
    int32_t forced_file_format;
    int32_t gpu_layers;
    float rope_freq_scale;
    float rope_freq_base;
    /* All 16 slots are strings under the never-NULL rule: fill the unused ones with "". */
    const char *banned_texts[QMRE_BAN_TOKEN_MAX];
    float tensor_split[QMRE_TENSOR_SPLIT_MAX];
};

/* Also passed by value. The order of the fields is part of the binary interface, so a field cannot
   be inserted or regrouped to save padding without rebuilding every front-end. */
struct generation_inputs {
    int32_t seed;
    const char *prompt;
    const char *memory;
    int32_t context_size;
    int32_t n_predict;
    float temperature;
    int32_t top_k;
    float top_a;
    float top_p;
    float min_p;
    float typical_p;
    float tfs;
    float repeat_penalty;
    int32_t repeat_last_n;
    int32_t mirostat;
    float mirostat_lr;
    float mirostat_ent;
    enum samplers sampler_order[QMRE_SAMPLER_MAX];
    /* sampler_order has QMRE_SAMPLER_MAX entries, so a length above 7 would refer to entries that
       do not exist. */
    int32_t sampler_order_len;
    bool unban_eos;
    const char *stop_sequences[QMRE_STOP_TOKEN_MAX];
    bool stream_tokens;
    const char *grammar;
    bool keep_grammar_state;
};

/* Returned by value: the caller receives its own copy of the text and has nothing to free, but
   needs about 32 KiB for each record it keeps. */
struct generation_outputs {
    int32_t status;
    char text[QMRE_OUTPUT_TEXT_SIZE];
};

QMRE_API bool load_model(const struct load_model_inputs inputs);
QMRE_API struct generation_outputs generate(const struct generation_inputs inputs);
QMRE_API const char *new_token(int32_t idx);
QMRE_API int32_t get_stream_count(void);
QMRE_API bool has_finished(void);
QMRE_API float get_last_eval_time(void);
QMRE_API float get_last_process_time(void);
QMRE_API int32_t get_last_token_count(void);
QMRE_API int32_t get_total_gens(void);
QMRE_API int32_t get_last_stop_reason(void);
QMRE_API const char *get_pending_output(void);
QMRE_API bool abort_generate(void);
QMRE_API int32_t token_count(const char *input);

#ifdef __cplusplus
}
#endif

/* The records' layout is part of the interface: pin it on x86-64. */
#if defined(__x86_64__)
#ifdef __cplusplus
#define QMRE_STATIC_ASSERT(c, m) static_assert(c, m)
#else
/* In C before C23, static_assert is a macro from assert.h, which is not included here; the
   _Static_assert keyword needs no header. */
#define QMRE_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
/* Builds the message from the names, so a moved field is reported as, for example,
   "load_model_inputs.threads moved". */
#define QMRE_PIN(rec, field, off) \
    QMRE_STATIC_ASSERT(offsetof(struct rec, field) == (off), #rec "." #field " moved")
/* C leaves the size of an enum to the compiler. With short enums it would take one byte, and
   sampler_order would shrink from 28 bytes to 7. */
QMRE_STATIC_ASSERT(sizeof(enum samplers) == 4, "samplers is 32-bit");
QMRE_STATIC_ASSERT(sizeof(struct load_model_inputs) == 288, "load_model_inputs size");
QMRE_PIN(load_model_inputs, threads, 0);
QMRE_PIN(load_model_inputs, blas_threads, 4);
QMRE_PIN(load_model_inputs, context_size, 8);
QMRE_PIN(load_model_inputs, batch_size, 12);
QMRE_PIN(load_model_inputs, kv_cache_f16, 16);
QMRE_PIN(load_model_inputs, low_vram, 17);
QMRE_PIN(load_model_inputs, use_mul_mat_q, 18);
/* The three bools end at byte 19; the pointer needs 8-byte alignment, so five bytes of padding
   follow them. */
QMRE_PIN(load_model_inputs, executable_path, 24);
QMRE_PIN(load_model_inputs, model_filename, 32);
QMRE_PIN(load_model_inputs, lora_filename, 40);
QMRE_PIN(load_model_inputs, lora_base, 48);
QMRE_PIN(load_model_inputs, use_mmap, 56);
QMRE_PIN(load_model_inputs, use_mlock, 57);
QMRE_PIN(load_model_inputs, use_smart_context, 58);
QMRE_PIN(load_model_inputs, use_context_shift, 59);
QMRE_PIN(load_model_inputs, opencl_selection, 60);
QMRE_PIN(load_model_inputs, main_gpu, 64);
QMRE_PIN(load_model_inputs, blas_batch_size, 68);
QMRE_PIN(load_model_inputs, debug_mode, 72);
QMRE_PIN(load_model_inputs, forced_file_format, 76);
QMRE_PIN(load_model_inputs, gpu_layers, 80);
QMRE_PIN(load_model_inputs, rope_freq_scale, 84);
QMRE_PIN(load_model_inputs, rope_freq_base, 88);
QMRE_PIN(load_model_inputs, banned_texts, 96);
/* banned_texts starts at 96 and holds 16 pointers of 8 bytes: 96 + 128 = 224. The 16 floats from
   here add 64, which gives the total of 288. */
QMRE_PIN(load_model_inputs, tensor_split, 224);
QMRE_STATIC_ASSERT(sizeof(struct generation_inputs) == 272, "generation_inputs size");
QMRE_PIN(generation_inputs, seed, 0);
QMRE_PIN(generation_inputs, prompt, 8);
QMRE_PIN(generation_inputs, memory, 16);
QMRE_PIN(generation_inputs, context_size, 24);
QMRE_PIN(generation_inputs, n_predict, 28);
QMRE_PIN(generation_inputs, temperature, 32);
QMRE_PIN(generation_inputs, top_k, 36);
QMRE_PIN(generation_inputs, top_a, 40);
QMRE_PIN(generation_inputs, top_p, 44);
QMRE_PIN(generation_inputs, min_p, 48);
QMRE_PIN(generation_inputs, typical_p, 52);
QMRE_PIN(generation_inputs, tfs, 56);
QMRE_PIN(generation_inputs, repeat_penalty, 60);
QMRE_PIN(generation_inputs, repeat_last_n, 64);
QMRE_PIN(generation_inputs, mirostat, 68);
QMRE_PIN(generation_inputs, mirostat_lr, 72);
QMRE_PIN(generation_inputs, mirostat_ent, 76);
QMRE_PIN(generation_inputs, sampler_order, 80);
QMRE_PIN(generation_inputs, sampler_order_len, 108);
QMRE_PIN(generation_inputs, unban_eos, 112);
QMRE_PIN(generation_inputs, stop_sequences, 120);
QMRE_PIN(generation_inputs, stream_tokens, 248);
QMRE_PIN(generation_inputs, grammar, 256);
/* The last bool ends at byte 265, and the record is padded to 272, a multiple of its 8-byte
   alignment. */
QMRE_PIN(generation_inputs, keep_grammar_state, 264);
QMRE_STATIC_ASSERT(sizeof(struct generation_outputs) == 32772, "generation_outputs size");
QMRE_PIN(generation_outputs, status, 0);
QMRE_PIN(generation_outputs, text, 4);
#undef QMRE_PIN
#undef QMRE_STATIC_ASSERT
#endif

#endif /* QMRE_H */
