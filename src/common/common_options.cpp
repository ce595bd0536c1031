// The command line of tools built on the runtime: the option parser, its usage text,
// escape processing, the system-information line, and the set-up of a model and context
// from the parameter record.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/common.h"
#include "runtime/model/llama_file.h"
#include "runtime/model/llama_names.h"

namespace {

// The standard lets hardware_concurrency answer 0 when the count is unknown, and that 0 is passed
// on. The thread options use this number for a value of 0 or less.
int32_t hardware_threads() { return (int32_t)std::thread::hardware_concurrency(); }

// Reads a whole file onto the end of `out`; false (after a message) when it cannot be opened.
bool append_file(const char *path, std::string &out) {
    // Binary mode keeps the bytes as they are, with no newline translation on platforms that have
    // one.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        fprintf(stderr, "error: failed to open file '%s'\n", path);
        return false;
    }
    // Text already in "out" stays in front: "A" followed by a file holding "B" becomes "AB".
    std::copy(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>(), std::back_inserter(out));
    return true;
}

void drop_final_newline(std::string &s) {
    // Removes one newline at most, so a text that ends in two keeps one. The empty test comes
    // first because back() on an empty string is undefined.
    if (!s.empty() && s.back() == '\n') s.pop_back();
}

// One option: its spellings, the number of values it takes and what it does with them
// (false: an invalid parameter).
struct option_entry {
    // Pointers to string literals, which live as long as the program, so the table can hold them
    // uncopied.
    std::vector<const char *> names;
    // The parser checks that this many arguments follow before it calls "apply", and skips them
    // afterwards. A wrong number here would make a value be read as an option, or an option as a
    // value.
    int n_values;
    // Receives a pointer into argv at the first value, so v[0] to v[n_values - 1] may be read. An
    // entry without values must not read it: behind the last argument it points at argv[argc],
    // which is null.
    std::function<bool(gpt_params &, char **)> apply;
};

using setter = std::function<void(gpt_params &, char *)>;

// Adapts a setter for one value to the table's form. A setter cannot return false, so a bad number
// is reported by exception: to_int and to_float throw, and gpt_params_parse_ex sorts the cases.
// The lambda holds its own copy of the setter, since the parameter ends with this call.
option_entry with_value(std::vector<const char *> names, setter set) {
    return {std::move(names), 1, [set](gpt_params &p, char **v) {
                set(p, v[0]);
                return true;
            }};
}

// The form for switches. The argv pointer is left unnamed because no value of the option's own
// lies behind it.
option_entry flag(std::vector<const char *> names, std::function<void(gpt_params &)> set) {
    return {std::move(names), 0, [set](gpt_params &p, char **) {
                set(p);
                return true;
            }};
}

// An option whose value is only consumed, with the warnings it prints.
option_entry warn_only(std::vector<const char *> names, int n_values, std::vector<const char *> lines) {
    // The count matters although the values go unused: with "-ngl 35", a count of 0 would leave
    // "35" to be looked up as an option and refused as unknown. The lines are printed as they
    // stand, so each must carry its own newline. No field of the record changes.
    return {std::move(names), n_values, [lines](gpt_params &, char **) {
                for (const char *line : lines) fputs(line, stderr);
                return true;
            }};
}

// Like to_float below, throws std::invalid_argument when no number can be read and
// std::out_of_range when it does not fit the type; gpt_params_parse_ex treats the two differently.
int32_t to_int(const char *v) { return std::stoi(v); }
float to_float(const char *v) { return std::stof(v); }

const char *const GPU_HINT = "warning: see main README.md for information on enabling GPU BLAS support\n";

// The table is built on the first call and kept until the process ends, so the pointers that
// find_option returns stay valid. Setters write straight into the record as the arguments are
// read: where an option simply assigns its field, the last one given stands, while reverse prompts
// and adapters pile up.
const std::vector<option_entry> &option_table() {
    // Long spellings must be written with "-" and not "_", because the parser has replaced
    // underscores before it looks them up. Some values change on the way in: the seed "-1" wraps
    // in std::stoul and truncates to 0xFFFFFFFF, the mark for a seed from the clock; "--rope-scale
    // 4" stores a frequency scale of 0.25; a negative "--temp" is stored as 0.
    static const std::vector<option_entry> table = {
        // integers
        with_value({"-t", "--threads"},
                   [](gpt_params &p, char *v) {
                       p.n_threads = to_int(v);
                       // Zero or less asks for the hardware threads, whereas the default without
                       // the option is the physical core count.
                       if (p.n_threads <= 0) p.n_threads = hardware_threads();
                   }),
        with_value({"-tb", "--threads-batch"},
                   [](gpt_params &p, char *v) {
                       p.n_threads_batch = to_int(v);
                       // An explicit -1 becomes the hardware thread count too. Only without the
                       // option does the record's -1 remain, and
                       // llama_context_params_from_gpt_params then uses n_threads.
                       if (p.n_threads_batch <= 0) p.n_threads_batch = hardware_threads();
                   }),
        with_value({"-n", "--n-predict"}, [](gpt_params &p, char *v) { p.n_predict = to_int(v); }),
        with_value({"-c", "--ctx-size"}, [](gpt_params &p, char *v) { p.n_ctx = to_int(v); }),
        with_value({"-b", "--batch-size"}, [](gpt_params &p, char *v) { p.n_batch = to_int(v); }),
        with_value({"--keep"}, [](gpt_params &p, char *v) { p.n_keep = to_int(v); }),
        with_value({"--draft"}, [](gpt_params &p, char *v) { p.n_draft = to_int(v); }),
        with_value({"--chunks"}, [](gpt_params &p, char *v) { p.n_chunks = to_int(v); }),
        with_value({"-np", "--parallel"}, [](gpt_params &p, char *v) { p.n_parallel = to_int(v); }),
        with_value({"-ns", "--sequences"}, [](gpt_params &p, char *v) { p.n_sequences = to_int(v); }),
        with_value({"--yarn-orig-ctx"}, [](gpt_params &p, char *v) { p.yarn_orig_ctx = to_int(v); }),
        with_value({"--top-k"}, [](gpt_params &p, char *v) { p.sampling.top_k = to_int(v); }),
        with_value({"--repeat-last-n"},
                   [](gpt_params &p, char *v) {
                       p.sampling.repeat_last_n = to_int(v);
                       // The kept history must be at least as long as the repetition window, and
                       // it only grows here: a window of 256 raises the default 64 to 256, while
                       // 32 or -1 leaves it at 64.
                       p.sampling.n_history = std::max(p.sampling.n_history, p.sampling.repeat_last_n);
                   }),
        with_value({"--mirostat"}, [](gpt_params &p, char *v) { p.sampling.mirostat = to_int(v); }),
        with_value({"--ppl-stride"}, [](gpt_params &p, char *v) { p.ppl_stride = to_int(v); }),
        with_value({"--ppl-output-type"}, [](gpt_params &p, char *v) { p.ppl_output_type = to_int(v); }),
        with_value({"--hellaswag-tasks"}, [](gpt_params &p, char *v) { p.hellaswag_tasks = (size_t)to_int(v); }),
        // the seed, truncated to 32 bits
        with_value({"-s", "--seed"}, [](gpt_params &p, char *v) { p.seed = (uint32_t)std::stoul(v); }),
        // floats
        with_value({"--p-accept", "-pa"}, [](gpt_params &p, char *v) { p.p_accept = to_float(v); }),
        with_value({"--p-split", "-ps"}, [](gpt_params &p, char *v) { p.p_split = to_float(v); }),
        with_value({"--rope-freq-base"}, [](gpt_params &p, char *v) { p.rope_freq_base = to_float(v); }),
        with_value({"--rope-freq-scale"}, [](gpt_params &p, char *v) { p.rope_freq_scale = to_float(v); }),
        with_value({"--rope-scale"}, [](gpt_params &p, char *v) { p.rope_freq_scale = 1.0f / to_float(v); }),
        with_value({"--yarn-ext-factor"}, [](gpt_params &p, char *v) { p.yarn_ext_factor = to_float(v); }),
        with_value({"--yarn-attn-factor"}, [](gpt_params &p, char *v) { p.yarn_attn_factor = to_float(v); }),
        with_value({"--yarn-beta-fast"}, [](gpt_params &p, char *v) { p.yarn_beta_fast = to_float(v); }),
        with_value({"--yarn-beta-slow"}, [](gpt_params &p, char *v) { p.yarn_beta_slow = to_float(v); }),
        with_value({"--top-p"}, [](gpt_params &p, char *v) { p.sampling.top_p = to_float(v); }),
        with_value({"--min-p"}, [](gpt_params &p, char *v) { p.sampling.min_p = to_float(v); }),
        with_value({"--tfs"}, [](gpt_params &p, char *v) { p.sampling.tfs_z = to_float(v); }),
        with_value({"--typical"}, [](gpt_params &p, char *v) { p.sampling.typical_p = to_float(v); }),
        with_value({"--temp"}, [](gpt_params &p, char *v) { p.sampling.temp = std::max(to_float(v), 0.0f); }),
        with_value({"--repeat-penalty"}, [](gpt_params &p, char *v) { p.sampling.repeat_penalty = to_float(v); }),
        with_value({"--frequency-penalty"},
                   [](gpt_params &p, char *v) { p.sampling.frequency_penalty = to_float(v); }),
        with_value({"--presence-penalty"}, [](gpt_params &p, char *v) { p.sampling.presence_penalty = to_float(v); }),
        with_value({"--mirostat-lr"}, [](gpt_params &p, char *v) { p.sampling.mirostat_eta = to_float(v); }),
        with_value({"--mirostat-ent"}, [](gpt_params &p, char *v) { p.sampling.mirostat_tau = to_float(v); }),
        with_value({"--cfg-scale"}, [](gpt_params &p, char *v) { p.sampling.cfg_scale = to_float(v); }),
        // texts
        with_value({"-p", "--prompt"}, [](gpt_params &p, char *v) { p.prompt = v; }),
        with_value({"--prompt-cache"}, [](gpt_params &p, char *v) { p.prompt_cache = v; }),
        with_value({"-m", "--model"}, [](gpt_params &p, char *v) { p.model = v; }),
        with_value({"-md", "--model-draft"}, [](gpt_params &p, char *v) { p.model_draft = v; }),
        with_value({"-a", "--alias"}, [](gpt_params &p, char *v) { p.model_alias = v; }),
        with_value({"--lora-base"}, [](gpt_params &p, char *v) { p.lora_base = v; }),
        with_value({"--mmproj"}, [](gpt_params &p, char *v) { p.mmproj = v; }),
        with_value({"--image"}, [](gpt_params &p, char *v) { p.image = v; }),
        with_value({"--in-prefix"}, [](gpt_params &p, char *v) { p.in_prefix = v; }),
        with_value({"--in-suffix"}, [](gpt_params &p, char *v) { p.in_suffix = v; }),
        with_value({"--cfg-negative-prompt"}, [](gpt_params &p, char *v) { p.sampling.cfg_negative_prompt = v; }),
        with_value({"--grammar"}, [](gpt_params &p, char *v) { p.sampling.grammar = v; }),
        with_value({"-r", "--reverse-prompt"}, [](gpt_params &p, char *v) { p.reverse_prompt.emplace_back(v); }),
        with_value({"-ld", "--logdir"},
                   [](gpt_params &p, char *v) {
                       p.logdir = v;
                       // With the slash at the end, a file name can be put straight behind the
                       // folder, and create_directory_with_parents, which makes the prefixes that
                       // end at a "/", includes the last folder: "logs" becomes "logs/". The empty
                       // test guards the call of back().
                       if (p.logdir.empty() || p.logdir.back() != '/') p.logdir += '/';
                   }),
        // files
        {{"-f", "--file"}, 1,
         [](gpt_params &p, char **v) {
             // Appends to the prompt gathered so far: "-p" before "-f" gives both texts in that
             // order, while "-p" after "-f" replaces the file's text. A file that cannot be opened
             // stops here, before prompt_file takes its name.
             if (!append_file(v[0], p.prompt)) return false;
             p.prompt_file = v[0];
             // The newline that commonly ends a text file would otherwise become part of the
             // prompt.
             drop_final_newline(p.prompt);
             return true;
         }},
        {{"--cfg-negative-prompt-file"}, 1,
         [](gpt_params &p, char **v) {
             // Handled like the prompt file, except that the name is not recorded. The grammar
             // file below is appended too but keeps its final newline.
             if (!append_file(v[0], p.sampling.cfg_negative_prompt)) return false;
             drop_final_newline(p.sampling.cfg_negative_prompt);
             return true;
         }},
        {{"--grammar-file"}, 1, [](gpt_params &p, char **v) { return append_file(v[0], p.sampling.grammar); }},
        // others with values
        {{"--rope-scaling"}, 1,
         [](gpt_params &p, char **v) {
             // A std::string makes == compare characters and not pointers. The match is exact:
             // "YaRN" ends as an invalid parameter and leaves the field unchanged.
             const std::string value = v[0];
             if (value == "none") p.rope_scaling_type = LLAMA_ROPE_SCALING_NONE;
             else if (value == "linear") p.rope_scaling_type = LLAMA_ROPE_SCALING_LINEAR;
             else if (value == "yarn") p.rope_scaling_type = LLAMA_ROPE_SCALING_YARN;
             else return false;
             return true;
         }},
        {{"--lora"}, 1,
         [](gpt_params &p, char **v) {
             // Adapters are kept in command-line order, here with a scale of 1, and
             // llama_init_from_gpt_params applies them in that order.
             p.lora_adapters.emplace_back(v[0], 1.0f);
             // Holds wherever the option stands on the command line, since no entry of the table
             // turns mapping on again.
             p.use_mmap = false;
             return true;
         }},
        {{"--lora-scaled"}, 2,
         [](gpt_params &p, char **v) {
             // The scale is converted before anything is stored, so a bad number adds no adapter.
             // "--lora-scaled a.gguf 0.5" stores the pair (a.gguf, 0.5).
             p.lora_adapters.emplace_back(v[0], to_float(v[1]));
             p.use_mmap = false;
             return true;
         }},
        {{"-l", "--logit-bias"}, 1,
         [](gpt_params &p, char **v) {
             std::stringstream ss(v[0]);
             llama_token key = 0;
             char sign = 0;
             std::string value_str;
             // Reads a number, one sign character and the rest: "15043-1" gives key 15043, sign
             // "-" and text "1". A missing sign, as in "15043", or an empty rest, as in "15043+",
             // ends the chain early. The sign's value is tested last, once it has really been
             // read.
             if (!(ss >> key && ss >> sign && std::getline(ss, value_str) && (sign == '+' || sign == '-'))) {
                 return false;
             }
             float bias = 0.0f;
             try {
                 // std::stof also understands "inf", so "2-inf" is read as infinity and stored
                 // below as negative infinity, which forbids token 2.
                 bias = std::stof(value_str);
             } catch (const std::exception &) {
                 // Caught here, unlike in the other numeric options, so text that is not a number
                 // is reported as an invalid parameter of this option and not with the
                 // conversion's own message.
                 return false;
             }
             // A second bias for the same token replaces the first and is not added to it.
             p.sampling.logit_bias[key] = sign == '-' ? -bias : bias;
             return true;
         }},
        warn_only({"--gpu-layers", "-ngl", "--n-gpu-layers"}, 1,
                  {"warning: not compiled with GPU offload support, --n-gpu-layers option will be ignored\n",
                   GPU_HINT}),
        warn_only({"--gpu-layers-draft", "-ngld", "--n-gpu-layers-draft"}, 1,
                  {"warning: not compiled with GPU offload support, --n-gpu-layers-draft option will be ignored\n",
                   GPU_HINT}),
        warn_only({"--main-gpu", "-mg"}, 1,
                  {"warning: llama was compiled without cuBLAS. It is not possible to set a main GPU.\n"}),
        warn_only({"--tensor-split", "-ts"}, 1,
                  {"warning: llama was compiled without cuBLAS. It is not possible to set a tensor split.\n"}),
        warn_only({"--no-mul-mat-q", "-nommq"}, 0,
                  {"warning: llama was compiled without cuBLAS. Disabling mul_mat_q kernels has no effect.\n"}),
        // flags
        flag({"-e", "--escape"}, [](gpt_params &p) { p.escape = true; }),
        flag({"--prompt-cache-all"}, [](gpt_params &p) { p.prompt_cache_all = true; }),
        flag({"--prompt-cache-ro"}, [](gpt_params &p) { p.prompt_cache_ro = true; }),
        flag({"-i", "--interactive"}, [](gpt_params &p) { p.interactive = true; }),
        flag({"--embedding"}, [](gpt_params &p) { p.embedding = true; }),
        flag({"--interactive-first"}, [](gpt_params &p) { p.interactive_first = true; }),
        flag({"-ins", "--instruct"}, [](gpt_params &p) { p.instruct = true; }),
        flag({"--infill"}, [](gpt_params &p) { p.infill = true; }),
        flag({"--multiline-input"}, [](gpt_params &p) { p.multiline_input = true; }),
        flag({"--simple-io"}, [](gpt_params &p) { p.simple_io = true; }),
        flag({"-cb", "--cont-batching"}, [](gpt_params &p) { p.cont_batching = true; }),
        flag({"--color"}, [](gpt_params &p) { p.color = true; }),
        flag({"--mlock"}, [](gpt_params &p) { p.use_mlock = true; }),
        flag({"--numa"}, [](gpt_params &p) { p.numa = true; }),
        flag({"--verbose-prompt"}, [](gpt_params &p) { p.verbose_prompt = true; }),
        flag({"--perplexity", "--all-logits"}, [](gpt_params &p) { p.logits_all = true; }),
        flag({"--hellaswag"}, [](gpt_params &p) { p.hellaswag = true; }),
        flag({"--ignore-eos"}, [](gpt_params &p) { p.ignore_eos = true; }),
        flag({"--random-prompt"}, [](gpt_params &p) { p.random_prompt = true; }),
        flag({"--in-prefix-bos"}, [](gpt_params &p) { p.in_prefix_bos = true; }),
        flag({"--memory-f32"}, [](gpt_params &p) { p.memory_f16 = false; }),
        flag({"--no-mmap"}, [](gpt_params &p) { p.use_mmap = false; }),
        flag({"--no-penalize-nl"}, [](gpt_params &p) { p.sampling.penalize_nl = false; }),
    };
    return table;
}

// Compares whole spellings one after another, so there are neither abbreviations nor a
// "--name=value" form. The result points into the static table; null means that no entry has this
// spelling.
const option_entry *find_option(const std::string &arg) {
    for (const option_entry &opt : option_table()) {
        for (const char *name : opt.names) {
            if (arg == name) return &opt;
        }
    }
    return nullptr;
}

} // namespace

// Walks argv once and applies each option as it is met, then handles what depends on several
// options together. The record is not put back when parsing fails or help is asked for, so it may
// then hold the options read up to that point. A caller that goes on after an exception should
// start from a new record.
bool gpt_params_parse_ex(int argc, char **argv, gpt_params &params) {
    bool invalid_param = false;
    std::string arg;
    const std::string arg_prefix = "--";

    for (int i = 1; i < argc; i++) {
        arg = argv[i];
        // Only long options are rewritten: "--top_k" becomes "--top-k", while a short one is
        // looked up as typed. The change is made in a copy, and values do not pass through here
        // because the loop jumps over them, so "-m my_model.gguf" keeps its underscore.
        if (arg.compare(0, arg_prefix.size(), arg_prefix) == 0) std::replace(arg.begin(), arg.end(), '_', '-');
        // Recognised only where an option may start: in "-p -h" the "-h" is the prompt. The return
        // is immediate, so later arguments are not looked at and escapes are not processed.
        if (arg == "-h" || arg == "--help") return false;
        const option_entry *opt = find_option(arg);
        if (!opt) throw std::invalid_argument("error: unknown argument: " + arg);
        // The index of the last value must lie below argc. With argc 3 and "-n" at index 2, 2 + 1
        // >= 3 refuses the option before argv is read past its arguments; a switch in the same
        // place passes, as 2 + 0 is below 3.
        if (i + opt->n_values >= argc) {
            invalid_param = true;
            break;
        }
        bool ok = false;
        try {
            // A value such as 99999999999 for an int raises std::out_of_range and becomes an
            // ordinary invalid parameter. std::invalid_argument is not caught here and reaches the
            // caller with the conversion's own text.
            ok = opt->apply(params, argv + i + 1);
        } catch (const std::out_of_range &) {
            ok = false; // a number outside the range of its type
        }
        i += opt->n_values;
        if (!ok) {
            invalid_param = true;
            break;
        }
    }
    // "arg" still holds the option at which the loop stopped, with its underscores already
    // replaced, so the message can name it.
    if (invalid_param) throw std::invalid_argument("error: invalid parameter for argument: " + arg);
    // Checked after the loop because the conflicting options may come in either order.
    if (params.prompt_cache_all && (params.interactive || params.interactive_first || params.instruct)) {
        throw std::invalid_argument("error: --prompt-cache-all not supported in interactive mode yet\n");
    }
    // Done after the loop, so "-e" works at any place on the command line and also covers prompt
    // text that came from files. The grammar is not in this list and keeps its backslashes. The
    // step must run once only: two backslashes and an "n" become one backslash and an "n", which a
    // second pass would turn into a newline.
    if (params.escape) {
        process_escapes(params.prompt);
        process_escapes(params.in_prefix);
        process_escapes(params.in_suffix);
        process_escapes(params.sampling.cfg_negative_prompt);
        for (std::string &antiprompt : params.reverse_prompt) process_escapes(antiprompt);
    }
    return true;
}

// Returns only on success; the other outcomes leave through exit, so code after the call can rely
// on a filled record.
bool gpt_params_parse(int argc, char **argv, gpt_params &params) {
    try {
        if (!gpt_params_parse_ex(argc, argv, params)) {
            // A new record supplies the defaults to show, since "params" may already hold values
            // from options that came before the request for help.
            gpt_print_usage(argc, argv, gpt_params());
            exit(0);
        }
    } catch (const std::invalid_argument &ex) {
        // Also reached for a value that is not a number, in which case the text is the one the
        // standard library's conversion put into the exception.
        fprintf(stderr, "%s\n", ex.what());
        gpt_print_usage(argc, argv, gpt_params());
        exit(1);
    }
    return true;
}

// --- usage

namespace {

// One entry: the spellings, then the description from column 24 on the same line when
// they fit, else on the next; further lines of the description are indented alike.
void usage_entry(const std::string &spellings, const std::vector<std::string> &lines) {
    const size_t column = 24;
    std::string head = "  " + spellings;
    if (!lines.empty()) {
        // Strictly less, so at least one space separates the two parts. "-h, --help" makes a head
        // of 12 characters and gets 12 spaces, a head of 23 gets one, and a head of 24 sends the
        // description to the next line.
        if (head.size() < column) {
            head.append(column - head.size(), ' ');
        } else {
            head += "\n" + std::string(column, ' ');
        }
        head += lines[0];
    }
    // The text is passed to "%s" and not used as the format itself, so a "%" in a description or a
    // default is printed as it is.
    printf("%s\n", head.c_str());
    for (size_t i = 1; i < lines.size(); ++i) printf("%s%s\n", std::string(column, ' ').c_str(), lines[i].c_str());
}

} // namespace

// Prints a list written by hand, separate from option_table: a new option or a changed spelling
// has to be entered in both. Where a description formats its default from "params", a changed
// default in the record shows up by itself; defaults written as plain text have to be changed
// here.
void gpt_print_usage(int argc, char **argv, const gpt_params &params) {
    (void)argc;
    // The sampling defaults come from the nested record, which is the one the option parser fills.
    // gpt_params also has fields of the same names directly in it, where min_p, for example, is
    // 0.0 and not 0.05; those are not read here.
    const gpt_sampling_params &s = params.sampling;
    printf("\n");
    printf("usage: %s [options]\n", argv[0]);
    printf("\n");
    printf("options:\n");
    usage_entry("-h, --help", {"show this help message and exit"});
    usage_entry("-i, --interactive", {"run in interactive mode"});
    usage_entry("--interactive-first", {"run in interactive mode and wait for user input first"});
    usage_entry("-ins, --instruct", {"run in instruction mode"});
    usage_entry("--multiline-input", {"let user input span several lines"});
    usage_entry(
        "-r PROMPT, --reverse-prompt PROMPT",
        {"stop generating at PROMPT and hand control back in interactive mode", "(may be given several times)"});
    usage_entry("--color", {"colour the output: prompt, user input and generated text apart"});
    // The -1 shown is the record's default 0xFFFFFFFF seen as a signed number.
    usage_entry("-s SEED, --seed SEED", {"RNG seed (default: -1, use random seed for < 0)"});
    usage_entry("-t N, --threads N",
                {llama_format_string("number of threads to use during generation (default: %d)", params.n_threads)});
    usage_entry("-tb N, --threads-batch N",
                {"number of threads for batches and prompt processing (default: same as --threads)"});
    usage_entry("-p PROMPT, --prompt PROMPT", {"prompt to start generation with (default: empty)"});
    usage_entry("-e, --escape", {"process escape sequences in the prompt texts (\\n, \\r, \\t, \\', \\\", \\\\)"});
    usage_entry("--prompt-cache FNAME", {"file that caches the prompt's state for a faster start (default: none)"});
    usage_entry("--prompt-cache-all",
                {"cache user input and generations too", "(not with --interactive or the other interactive modes)"});
    usage_entry("--prompt-cache-ro", {"use the prompt cache without updating it"});
    usage_entry("--random-prompt", {"start from a random opening word"});
    usage_entry("--in-prefix-bos", {"put the beginning-of-sequence token before user inputs (before --in-prefix)"});
    usage_entry("--in-prefix STRING", {"text put before each user input (default: empty)"});
    usage_entry("--in-suffix STRING", {"text put after each user input (default: empty)"});
    usage_entry("-f FNAME, --file FNAME", {"file holding the prompt to start generation with"});
    usage_entry(
        "-n N, --n-predict N",
        {llama_format_string("number of tokens to predict (default: %d, -1 = infinity, -2 = until context filled)",
                             params.n_predict)});
    usage_entry("-c N, --ctx-size N",
                {llama_format_string("size of the prompt context (default: %d, 0 = loaded from model)", params.n_ctx)});
    usage_entry("-b N, --batch-size N",
                {llama_format_string("batch size for prompt processing (default: %d)", params.n_batch)});
    usage_entry("--top-k N", {llama_format_string("top-k sampling (default: %d, 0 = disabled)", s.top_k)});
    usage_entry("--top-p N", {llama_format_string("top-p sampling (default: %.1f, 1.0 = disabled)", (double)s.top_p)});
    usage_entry("--min-p N", {llama_format_string("min-p sampling (default: %.1f, 0.0 = disabled)", (double)s.min_p)});
    usage_entry("--tfs N", {llama_format_string("tail free sampling, parameter z (default: %.1f, 1.0 = disabled)",
                                                (double)s.tfs_z)});
    usage_entry("--typical N",
                {llama_format_string("locally typical sampling, parameter p (default: %.1f, 1.0 = disabled)",
                                     (double)s.typical_p)});
    usage_entry(
        "--repeat-last-n N",
        {llama_format_string("last n tokens to consider for penalize (default: %d, 0 = disabled, -1 = ctx_size)",
                             s.repeat_last_n)});
    usage_entry("--repeat-penalty N",
                {llama_format_string("penalize repeat sequence of tokens (default: %.1f, 1.0 = disabled)",
                                     (double)s.repeat_penalty)});
    usage_entry("--presence-penalty N",
                {llama_format_string("repeat alpha presence penalty (default: %.1f, 0.0 = disabled)",
                                     (double)s.presence_penalty)});
    usage_entry("--frequency-penalty N",
                {llama_format_string("repeat alpha frequency penalty (default: %.1f, 0.0 = disabled)",
                                     (double)s.frequency_penalty)});
    usage_entry("--mirostat N",
                {"use Mirostat sampling; top-k, top-p, tail-free and typical sampling are then", "not used",
                 llama_format_string("(default: %d, 0 = disabled, 1 = Mirostat, 2 = Mirostat 2.0)", s.mirostat)});
    usage_entry("--mirostat-lr N",
                {llama_format_string("Mirostat learning rate, parameter eta (default: %.1f)", (double)s.mirostat_eta)});
    usage_entry("--mirostat-ent N", {llama_format_string("Mirostat target entropy, parameter tau (default: %.1f)",
                                                         (double)s.mirostat_tau)});
    usage_entry("-l TOKEN_ID(+/-)BIAS, --logit-bias TOKEN_ID(+/-)BIAS",
                {"change the likelihood of a token in the completion:",
                 "15043+1 raises that of token 15043, 15043-1 lowers it"});
    usage_entry("--grammar GRAMMAR", {"GBNF grammar that generations must follow"});
    usage_entry("--grammar-file FNAME", {"file to read the grammar from"});
    usage_entry("--cfg-negative-prompt PROMPT", {"negative prompt for guidance (default: empty)"});
    usage_entry("--cfg-negative-prompt-file FNAME", {"file holding the negative prompt for guidance (default: empty)"});
    usage_entry("--cfg-scale N",
                {llama_format_string("strength of guidance (default: %f, 1.0 = disable)", (double)s.cfg_scale)});
    usage_entry("--rope-scaling {none,linear,yarn}",
                {"RoPE frequency scaling method (default: the model's, else linear)"});
    usage_entry("--rope-scale N", {"RoPE context scaling factor: the context grows by a factor of N"});
    usage_entry("--rope-freq-base N", {"RoPE base frequency (default: the model's)"});
    usage_entry("--rope-freq-scale N", {"RoPE frequency scaling factor: the context grows by a factor of 1/N"});
    usage_entry("--yarn-orig-ctx N",
                {"YaRN: original context length of the model (default: 0 = its training context)"});
    usage_entry("--yarn-ext-factor N",
                {"YaRN: extrapolation mix factor (default: from the scaling method, 0.0 = full interpolation)"});
    usage_entry("--yarn-attn-factor N", {"YaRN: attention magnitude scale (default: 1.0)"});
    usage_entry("--yarn-beta-slow N", {llama_format_string("YaRN: high correction dim or alpha (default: %.1f)",
                                                           (double)params.yarn_beta_slow)});
    usage_entry("--yarn-beta-fast N", {llama_format_string("YaRN: low correction dim or beta (default: %.1f)",
                                                           (double)params.yarn_beta_fast)});
    usage_entry("--ignore-eos", {"ignore end of stream token and continue generating (implies --logit-bias 2-inf)"});
    usage_entry("--no-penalize-nl", {"leave the newline token out of the penalties"});
    usage_entry("--memory-f32", {"keep the key-value cache in 32-bit floats instead of 16-bit (default: disabled);",
                                 "doubles the cache's memory for no measurable gain in quality"});
    usage_entry("--temp N", {llama_format_string("temperature (default: %.1f)", (double)s.temp)});
    usage_entry("--logits-all", {"return logits for all tokens in the batch (default: disabled)"});
    usage_entry("--hellaswag", {"compute the HellaSwag score over random tasks of the data file given with -f"});
    usage_entry("--hellaswag-tasks N",
                {llama_format_string("number of tasks to use when computing the HellaSwag score (default: %zu)",
                                     params.hellaswag_tasks)});
    usage_entry("--keep N",
                {llama_format_string("number of tokens to keep from the initial prompt (default: %d, -1 = all)",
                                     params.n_keep)});
    usage_entry("--draft N", {llama_format_string("number of tokens to draft for speculative decoding (default: %d)",
                                                  params.n_draft)});
    usage_entry("--chunks N",
                {llama_format_string("max number of chunks to process (default: %d, -1 = all)", params.n_chunks)});
    usage_entry("-np N, --parallel N",
                {llama_format_string("number of parallel sequences to decode (default: %d)", params.n_parallel)});
    usage_entry("-ns N, --sequences N",
                {llama_format_string("number of sequences to decode (default: %d)", params.n_sequences)});
    usage_entry("-pa N, --p-accept N", {llama_format_string("speculative decoding accept probability (default: %.1f)",
                                                            (double)params.p_accept)});
    usage_entry("-ps N, --p-split N", {llama_format_string("speculative decoding split probability (default: %.1f)",
                                                           (double)params.p_split)});
    usage_entry("-cb, --cont-batching", {"enable continuous batching (default: disabled)"});
    usage_entry("--mmproj MMPROJ_FILE", {"path of a multimodal projector file"});
    usage_entry("--image IMAGE_FILE", {"path of an image file, for multimodal models"});
    // Listed only where the runtime reports support, as is "--no-mmap" below. The parser accepts
    // both switches in either case, so a script that passes them still gets through.
    if (llama_mlock_supported()) {
        usage_entry("--mlock", {"keep the model in memory rather than let it be swapped out or compressed"});
    }
    if (llama_mmap_supported()) {
        usage_entry("--no-mmap", {"do not memory-map the model (slower load, fewer page-outs without --mlock)"});
    }
    usage_entry("--numa", {"attempt optimisations that help on some NUMA systems;",
                           "after a run without it, drop the system page cache before using it",
                           "see the issue page on NUMA systems"});
    usage_entry("--verbose-prompt", {"print the prompt before generation"});
    usage_entry("--simple-io", {"basic input and output, for subprocesses and limited consoles"});
    usage_entry("--lora FNAME", {"apply LoRA adapter (implies --no-mmap)"});
    usage_entry("--lora-scaled FNAME S", {"apply LoRA adapter with user defined scaling S (implies --no-mmap)"});
    usage_entry("--lora-base FNAME", {"model whose weights the layers an adapter changes start from"});
    usage_entry("-m FNAME, --model FNAME", {llama_format_string("model path (default: %s)", params.model.c_str())});
    usage_entry(
        "-md FNAME, --model-draft FNAME",
        {llama_format_string("draft model for speculative decoding (default: %s)", params.model_draft.c_str())});
    usage_entry("-ld LOGDIR, --logdir LOGDIR", {"folder for YAML run logs (none when unset)"});
    printf("\n");
}

// --- escapes, system information, opening words

void process_escapes(std::string &input) {
    // Rewrites inside the same buffer with two indexes. An escape never yields more characters
    // than it takes up, so output_idx does not pass input_idx and unread text is not overwritten.
    // "a\x41b", six characters, becomes "aAb", and the final resize cuts the length to 3.
    const size_t input_len = input.length();
    size_t output_idx = 0;
    for (size_t input_idx = 0; input_idx < input_len; ++input_idx) {
        // A backslash that is the last character has nothing to escape and is copied by the else
        // branch.
        if (input[input_idx] == '\\' && input_idx + 1 < input_len) {
            switch (input[++input_idx]) {
            case 'n': input[output_idx++] = '\n'; break;
            case 'r': input[output_idx++] = '\r'; break;
            case 't': input[output_idx++] = '\t'; break;
            case '\'': input[output_idx++] = '\''; break;
            case '\"': input[output_idx++] = '\"'; break;
            case '\\': input[output_idx++] = '\\'; break;
            case 'x':
                // \xHH: two hex digits, both taken by the conversion
                if (input_idx + 2 < input_len) {
                    const char x[3] = {input[input_idx + 1], input[input_idx + 2], 0};
                    char *err_p = nullptr;
                    const long val = std::strtol(x, &err_p, 16);
                    // The end pointer tells whether both characters were used: "41" gives 65 and
                    // ends at x + 2, while "4g" ends after one and drops to the default case. That
                    // case writes the backslash and the "x", and the loop then copies "4g" as
                    // ordinary text.
                    if (err_p == x + 2) {
                        input_idx += 2;
                        input[output_idx++] = (char)val;
                        break;
                    }
                }
                // fall through
            default:
                // An unknown escape keeps its backslash: "\q" stays "\q". There is room for two
                // characters, because input_idx has already moved past the backslash and the
                // character is read before its place can be overwritten.
                input[output_idx++] = '\\';
                input[output_idx++] = input[input_idx];
                break;
            }
        } else {
            input[output_idx++] = input[input_idx];
        }
    }
    input.resize(output_idx);
}

std::string get_system_info(const gpt_params &params) {
    std::ostringstream os;
    os << "system_info: n_threads = " << params.n_threads;
    // -1 means that batches use n_threads, so there is nothing to add. With 8 threads, 4 for
    // batches and 16 hardware threads, the line starts "system_info: n_threads = 8
    // (n_threads_batch = 4) / 16 | ".
    if (params.n_threads_batch != -1) os << " (n_threads_batch = " << params.n_threads_batch << ")";
    os << " / " << std::thread::hardware_concurrency() << " | " << llama_print_system_info();
    return os.str();
}

std::string gpt_random_prompt(std::mt19937 &rng) {
    static const char *const words[10] = {"So", "Once upon a time", "When", "The", "After",
                                          "If", "import",           "He",   "She", "They"};
    // Takes one draw from the caller's generator and so advances it; the same generator state
    // gives the same word. The divisor has to match the length of the array.
    return words[rng() % 10];
}

// --- model and context from the record

llama_model_params llama_model_params_from_gpt_params(const gpt_params &params) {
    llama_model_params mparams = llama_model_default_params();
    // Only a chosen value is written, so -1 keeps what llama_model_default_params filled in. The
    // command line leaves the field at -1, since its GPU layer options only warn.
    if (params.n_gpu_layers != -1) mparams.n_gpu_layers = params.n_gpu_layers;
    mparams.main_gpu = params.main_gpu;
    // The array inside "params" turns into a pointer here and its proportions are not copied, so
    // "params" must stay alive and in place for as long as the result is used.
    mparams.tensor_split = params.tensor_split;
    mparams.use_mmap = params.use_mmap;
    mparams.use_mlock = params.use_mlock;
    return mparams;
}

llama_context_params llama_context_params_from_gpt_params(const gpt_params &params) {
    // Starting from the runtime's defaults gives a value to settings that the record does not
    // have. Markers such as n_ctx 0, a rope frequency of 0 or a negative yarn_ext_factor are
    // passed on unchanged for the runtime to resolve.
    llama_context_params cparams = llama_context_default_params();
    cparams.n_ctx = (uint32_t)params.n_ctx;
    cparams.n_batch = (uint32_t)params.n_batch;
    cparams.n_threads = (uint32_t)params.n_threads;
    // This marker is resolved before the cast, as -1 would turn into 4294967295 threads. With
    // n_threads 8 and the marker -1, both counts are 8.
    cparams.n_threads_batch = (uint32_t)(params.n_threads_batch == -1 ? params.n_threads : params.n_threads_batch);
    cparams.seed = params.seed;
    cparams.mul_mat_q = params.mul_mat_q;
    cparams.f16_kv = params.memory_f16;
    cparams.logits_all = params.logits_all;
    cparams.embedding = params.embedding;
    cparams.rope_scaling_type = params.rope_scaling_type;
    cparams.rope_freq_base = params.rope_freq_base;
    cparams.rope_freq_scale = params.rope_freq_scale;
    cparams.yarn_ext_factor = params.yarn_ext_factor;
    cparams.yarn_attn_factor = params.yarn_attn_factor;
    cparams.yarn_beta_fast = params.yarn_beta_fast;
    cparams.yarn_beta_slow = params.yarn_beta_slow;
    cparams.yarn_orig_ctx = (uint32_t)params.yarn_orig_ctx;
    return cparams;
}

// Works in the order model, context, adapters, warm-up. When one of the first three fails, what
// was built before is released, so the caller gets either two usable pointers or two nulls. On
// success the caller owns both and has to free them, the context before the model. "params" is not
// const because ignore_eos adds to its logit biases.
std::pair<llama_model *, llama_context *> llama_init_from_gpt_params(gpt_params &params) {
    const char *f = "llama_init_from_gpt_params";
    llama_model *model = llama_load_model_from_file(params.model.c_str(), llama_model_params_from_gpt_params(params));
    if (model == nullptr) {
        fprintf(stderr, "%s: error: failed to load model '%s'\n", f, params.model.c_str());
        return {nullptr, nullptr};
    }
    llama_context *lctx = llama_new_context_with_model(model, llama_context_params_from_gpt_params(params));
    if (lctx == nullptr) {
        fprintf(stderr, "%s: error: failed to create context with model '%s'\n", f, params.model.c_str());
        // The caller gets no pointer to the model on this path, so it would leak if it were not
        // released here.
        llama_free_model(model);
        return {nullptr, nullptr};
    }
    for (size_t i = 0; i < params.lora_adapters.size(); ++i) {
        const std::string &lora_adapter = std::get<0>(params.lora_adapters[i]);
        const float lora_scale = std::get<1>(params.lora_adapters[i]);
        // Only the first adapter starts from the weights of the base model. Later ones get null
        // and build on what the earlier ones left; starting each from the base would drop the
        // earlier changes in layers they share.
        const char *base = (i == 0 && !params.lora_base.empty()) ? params.lora_base.c_str() : nullptr;
        if (llama_model_apply_lora_from_file(model, lora_adapter.c_str(), lora_scale, base, params.n_threads) != 0) {
            fprintf(stderr, "%s: error: failed to apply lora adapter\n", f);
            // The context was created from the model, so it is released first.
            llama_free(lctx);
            llama_free_model(model);
            return {nullptr, nullptr};
        }
    }
    // Goes into the record and not into the context, so it works through whatever samples with
    // params.sampling afterwards, and it replaces a bias given for the same token. The token's id
    // comes from the loaded model, so this cannot be done while the command line is parsed.
    if (params.ignore_eos) params.sampling.logit_bias[llama_token_eos(model)] = -INFINITY;

    {
        std::vector<llama_token> tmp = {llama_token_bos(model), llama_token_eos(model)};
        // Keeps the trial batch within the batch size: 512 allows both tokens, 1 only the first.
        const int32_t n = (int32_t)std::min(tmp.size(), (size_t)(unsigned)params.n_batch);
        // A trial run at position 0 of sequence 0, so that first-time costs, such as bringing the
        // model's pages into memory, do not fall on the caller's first real call. Its result does
        // not change what is returned. The batch refers to the memory of "tmp", which must
        // therefore live until the call is over.
        llama_decode(lctx, llama_batch_get_one(tmp.data(), n, 0, 0));
        // Has to follow the trial run, whose tokens would otherwise stay in the cache at the
        // positions where the caller's own first tokens go. The timings are reset after it for a
        // like reason: they should count the caller's work only.
        llama_kv_cache_clear(lctx);
        llama_reset_timings(lctx);
    }
    return {model, lctx};
}
