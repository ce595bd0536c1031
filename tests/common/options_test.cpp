// The option parser: what each command line sets or the error it gives, the usage text,
// escapes, the system-information line, and the set-up of a model and context.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "common/common.h"
#include "gguf_fixtures.h"
#include "lora_fixtures.h"
#include "runtime/graph/llama_context.h"

namespace {

// The value that a zero or negative thread option must resolve to. It is read once, before the
// tests run.
const int32_t HW = (int32_t)std::thread::hardware_concurrency();

// A temporary file that lives as long as the object. The destructor deletes it by path, so a copy
// of the object would delete the file while the other still names it.
struct text_file {
    std::string path = fixtures::gguf_temp_path("options");
    explicit text_file(const std::string &text) {
        // The unnamed stream closes at the end of this statement, so the text is on disk before a
        // parser opens the path. Binary mode keeps line feeds exactly as given.
        std::ofstream(path, std::ios::binary) << text;
    }
    ~text_file() { std::remove(path.c_str()); }
};

// Parses argv (the program name added in front).
bool parse(std::vector<std::string> args, gpt_params &p) {
    // Inserting may move the strings, so it has to happen before their addresses are collected
    // below.
    args.insert(args.begin(), "prog");
    std::vector<char *> argv;
    // The option parser takes writable char pointers, and &a[0] gives one that ends in a zero byte
    // even for an empty string. The pointers are valid until this function returns.
    for (std::string &a : args) argv.push_back(&a[0]);
    return gpt_params_parse_ex((int)argv.size(), argv.data(), p);
}

TEST(Options, WhatEachCommandLineSets) {
    // Declared ahead of the table because rows copy its path into their arguments and one check
    // captures it by reference. The file must exist until the last row has run.
    const text_file abc("abc\n");
    struct row {
        std::vector<std::string> args;
        std::function<void(const gpt_params &)> check;
    } rows[] = {
        {{"--top_k", "5"}, [](const gpt_params &p) { EXPECT_EQ(p.sampling.top_k, 5); }},
        {{"-t", "0"}, [](const gpt_params &p) { EXPECT_EQ(p.n_threads, HW); }},
        {{"-t", "-3"}, [](const gpt_params &p) { EXPECT_EQ(p.n_threads, HW); }},
        {{"--threads", "6", "-tb", "0"},
         [](const gpt_params &p) {
             EXPECT_EQ(p.n_threads, 6);
             // A batch count of 0 falls back to the hardware thread count and not to the 6 given
             // for generation.
             EXPECT_EQ(p.n_threads_batch, HW);
         }},
        {{"--temp", "-1"}, [](const gpt_params &p) { EXPECT_EQ(p.sampling.temp, 0.0f); }},
        {{"--repeat-last-n", "128"},
         [](const gpt_params &p) {
             EXPECT_EQ(p.sampling.repeat_last_n, 128);
             // The history grows to hold the penalty window but does not shrink below its default:
             // 128 gives 128, while 32 in the next row leaves 64.
             EXPECT_EQ(p.sampling.n_history, 128);
         }},
        {{"--repeat-last-n", "32"}, [](const gpt_params &p) { EXPECT_EQ(p.sampling.n_history, 64); }},
        {{"--rope-scale", "4"}, [](const gpt_params &p) { EXPECT_EQ(p.rope_freq_scale, 0.25f); }},
        {{"--rope-scaling", "yarn", "--rope-freq-base", "5000", "--yarn-orig-ctx", "100", "--yarn-beta-fast", "8"},
         [](const gpt_params &p) {
             // The scaling name is stored as a number; "yarn" becomes 2, and "linear" and "none"
             // are the other names in the usage text.
             EXPECT_EQ(p.rope_scaling_type, 2);
             EXPECT_EQ(p.rope_freq_base, 5000.0f);
             EXPECT_EQ(p.yarn_orig_ctx, 100);
             EXPECT_EQ(p.yarn_beta_fast, 8.0f);
         }},
        {{"-p", "X", "-f", abc.path},
         [&](const gpt_params &p) {
             // The file text is appended to the prompt that -p set, and the file's final line feed
             // is dropped: "X" and "abc\n" give "Xabc".
             EXPECT_EQ(p.prompt, "Xabc");
             EXPECT_EQ(p.prompt_file, abc.path);
         }},
        {{"--grammar-file", abc.path, "--cfg-negative-prompt-file", abc.path},
         [](const gpt_params &p) {
             EXPECT_EQ(p.sampling.grammar, "abc\n") << "a grammar keeps its final line feed";
             EXPECT_EQ(p.sampling.cfg_negative_prompt, "abc");
             // The remembered file name belongs to -f; other options that read files leave it
             // empty.
             EXPECT_TRUE(p.prompt_file.empty());
         }},
        {{"--lora", "a.bin", "--lora-scaled", "b.bin", "0.5", "--lora-base", "base.gguf"},
         [](const gpt_params &p) {
             // Adapters and memory mapping do not go together, so the adapter options switch
             // mapping off without a --no-mmap on the command line.
             EXPECT_FALSE(p.use_mmap);
             ASSERT_EQ(p.lora_adapters.size(), 2u);
             // Both forms fill one list in command-line order; plain --lora stores a scale of 1.0.
             // That number matters later, when the run-information document sorts adapters by
             // scale.
             EXPECT_EQ(p.lora_adapters[0], std::make_tuple(std::string("a.bin"), 1.0f));
             EXPECT_EQ(p.lora_adapters[1], std::make_tuple(std::string("b.bin"), 0.5f));
             EXPECT_EQ(p.lora_base, "base.gguf");
         }},
        {{"-l", "15043-1", "--logit-bias", "7+2.5"},
         [](const gpt_params &p) {
             // The sign between token id and bias is both the separator and the sign of the value:
             // "15043-1" is token 15043 with -1, and "7+2.5" is token 7 with 2.5.
             EXPECT_EQ(p.sampling.logit_bias.at(15043), -1.0f);
             EXPECT_EQ(p.sampling.logit_bias.at(7), 2.5f);
         }},
        {{"--ignore-eos"},
         [](const gpt_params &p) {
             EXPECT_TRUE(p.ignore_eos);
             EXPECT_TRUE(p.sampling.logit_bias.empty()) << "the bias is set up by llama_init_from_gpt_params";
         }},
        {{"--all-logits"}, [](const gpt_params &p) { EXPECT_TRUE(p.logits_all); }},
        {{"--perplexity"}, [](const gpt_params &p) { EXPECT_TRUE(p.logits_all); }},
        {{"-s", "4294967297"}, [](const gpt_params &p) { EXPECT_EQ(p.seed, 1u) << "truncated to 32 bits"; }},
        {{"-ld", "logs"}, [](const gpt_params &p) { EXPECT_EQ(p.logdir, "logs/"); }},
        {{"--logdir", "logs/"}, [](const gpt_params &p) { EXPECT_EQ(p.logdir, "logs/"); }},
        {{"-e", "-p", "a\\nb\\q\\", "-r", "U\\t", "--in-prefix", "\\x41"},
         [](const gpt_params &p) {
             // A known escape is replaced, while the unknown \q and the lone final backslash stay
             // as typed. The rows around this one show that escapes are applied to the prompt, the
             // reverse prompts and the input prefix, and not without the switch.
             EXPECT_EQ(p.prompt, "a\nb\\q\\");
             EXPECT_EQ(p.reverse_prompt, std::vector<std::string>({"U\t"}));
             EXPECT_EQ(p.in_prefix, "A");
         }},
        {{"-p", "a\\nb"}, [](const gpt_params &p) { EXPECT_EQ(p.prompt, "a\\nb") << "no escapes without -e"; }},
        {{"--memory-f32", "--no-mmap", "--no-penalize-nl", "--mlock", "-i", "-cb", "--in-prefix-bos"},
         [](const gpt_params &p) {
             EXPECT_FALSE(p.memory_f16);
             EXPECT_FALSE(p.use_mmap);
             EXPECT_FALSE(p.sampling.penalize_nl);
             EXPECT_TRUE(p.use_mlock);
             EXPECT_TRUE(p.interactive);
             EXPECT_TRUE(p.cont_batching);
             EXPECT_TRUE(p.in_prefix_bos);
         }},
        {{"-ngl", "5", "-mg", "1", "-ts", "1,2", "-nommq"},
         [](const gpt_params &p) {
             // The GPU options are accepted and their values consumed, so the words after them are
             // not mistaken for options, but these fields do not take the given numbers.
             EXPECT_EQ(p.n_gpu_layers, -1);
             EXPECT_EQ(p.main_gpu, 0);
             EXPECT_TRUE(p.mul_mat_q);
         }},
        {{"-n", "7", "-c", "256", "-b", "32", "--keep", "-1", "--draft", "5", "-np", "3", "-ns", "4", "-pa", "0.7",
          "-ps", "0.2", "--chunks", "9", "--top-p", "0.5", "--min-p", "0.1", "--tfs", "0.9", "--typical", "0.8",
          "--mirostat", "2", "--mirostat-lr", "0.2", "--mirostat-ent", "3", "--cfg-scale", "1.5", "-m", "m.gguf",
          "-md", "d.gguf", "-a", "alias", "--hellaswag-tasks", "12", "--ppl-stride", "2"},
         [](const gpt_params &p) {
             EXPECT_EQ(p.n_predict, 7);
             EXPECT_EQ(p.n_ctx, 256);
             EXPECT_EQ(p.n_batch, 32);
             // A negative count is stored as it stands, unlike a negative thread count or
             // temperature, which is replaced during parsing.
             EXPECT_EQ(p.n_keep, -1);
             EXPECT_EQ(p.n_draft, 5);
             EXPECT_EQ(p.n_parallel, 3);
             EXPECT_EQ(p.n_sequences, 4);
             // Exact comparison works here because the text "0.7" and the literal 0.7f round to
             // the same float.
             EXPECT_EQ(p.p_accept, 0.7f);
             EXPECT_EQ(p.p_split, 0.2f);
             EXPECT_EQ(p.n_chunks, 9);
             EXPECT_EQ(p.sampling.top_p, 0.5f);
             EXPECT_EQ(p.sampling.min_p, 0.1f);
             EXPECT_EQ(p.sampling.tfs_z, 0.9f);
             EXPECT_EQ(p.sampling.typical_p, 0.8f);
             EXPECT_EQ(p.sampling.mirostat, 2);
             EXPECT_EQ(p.sampling.mirostat_eta, 0.2f);
             EXPECT_EQ(p.sampling.mirostat_tau, 3.0f);
             EXPECT_EQ(p.sampling.cfg_scale, 1.5f);
             EXPECT_EQ(p.model, "m.gguf");
             EXPECT_EQ(p.model_draft, "d.gguf");
             EXPECT_EQ(p.model_alias, "alias");
             EXPECT_EQ(p.hellaswag_tasks, 12u);
             EXPECT_EQ(p.ppl_stride, 2);
             EXPECT_EQ(p.top_p, 0.95f) << "the direct sampling fields are the service's";
         }},
    };
    for (const row &r : rows) {
        // A fresh record for each row, so that a check sees the defaults plus what its own row
        // changed.
        gpt_params p;
        testing::internal::CaptureStderr();
        bool ok = false;
        try {
            ok = parse(r.args, p);
        } catch (const std::exception &e) {
            // An unexpected exception becomes a recorded failure instead of leaving the loop. The
            // capture can then be closed, which matters because googletest permits one
            // standard-error capture at a time.
            ADD_FAILURE() << r.args[0] << ": " << e.what();
        }
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(ok) << r.args[0];
        // Runs even after a failed parse, so such a row may report several failures for one cause.
        r.check(p);
    }
}

TEST(Options, ErrorsAndWhatTheySay) {
    // Underscores turn into hyphens only behind a double dash: --bogus_flag is reported as
    // --bogus-flag, while -top_k is reported unchanged. Text that is no number lets the library's
    // own exception through, whose message is just the function name, as in "stoi". A number too
    // large for the type, or a malformed bias, gets the parser's message instead.
    struct row {
        std::vector<std::string> args;
        const char *error;
        const char *stderr_text;
    } rows[] = {
        {{"-top_k", "5"}, "error: unknown argument: -top_k", ""},
        {{"--logits-all"}, "error: unknown argument: --logits-all", ""},
        {{"--bogus_flag"}, "error: unknown argument: --bogus-flag", ""},
        {{"-c"}, "error: invalid parameter for argument: -c", ""},
        {{"--lora-scaled", "a.bin"}, "error: invalid parameter for argument: --lora-scaled", ""},
        {{"-n", "abc"}, "stoi", ""},
        {{"--top-p", "x"}, "stof", ""},
        {{"-s", "x"}, "stoul", ""},
        {{"-n", "99999999999"}, "error: invalid parameter for argument: -n", ""},
        {{"--rope-scaling", "cubic"}, "error: invalid parameter for argument: --rope-scaling", ""},
        {{"-l", "15043*1"}, "error: invalid parameter for argument: -l", ""},
        {{"-l", "15043+x"}, "error: invalid parameter for argument: -l", ""},
        {{"-l", "abc"}, "error: invalid parameter for argument: -l", ""},
        {{"-f", "/nonexistent/prompt.txt"}, "error: invalid parameter for argument: -f",
         "error: failed to open file '/nonexistent/prompt.txt'\n"},
        {{"--grammar-file", "/nonexistent/g.gbnf"}, "error: invalid parameter for argument: --grammar-file",
         "error: failed to open file '/nonexistent/g.gbnf'\n"},
        {{"--prompt-cache-all", "-ins"}, "error: --prompt-cache-all not supported in interactive mode yet\n", ""},
    };
    for (const row &r : rows) {
        gpt_params p;
        testing::internal::CaptureStderr();
        // Stays in place when a row parses without an error, so the comparison below fails with a
        // readable text.
        std::string what = "(nothing thrown)";
        try {
            parse(r.args, p);
        } catch (const std::invalid_argument &e) {
            what = e.what();
        }
        EXPECT_EQ(what, r.error) << r.args[0];
        // Expected to be empty except for unreadable files, where the reason goes to standard
        // error and the exception names just the option.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.stderr_text) << r.args[0];
    }
    // assignments made before the error stay
    gpt_params p;
    // Parsing does not roll back: -n has already been stored when the missing value of -c raises
    // the exception, so after a failure the record is partly filled.
    EXPECT_THROW(parse({"-n", "5", "-c"}, p), std::invalid_argument);
    EXPECT_EQ(p.n_predict, 5);
    // help
    gpt_params h;
    // Help returns false at once, so the unknown option behind it is never reached and nothing is
    // thrown.
    EXPECT_FALSE(parse({"-n", "5", "--help", "--bogus"}, h));
}

TEST(OptionsDeathTest, ParseWithReportingEndsTheProcess) {
    // In this style the test binary is started again for each death test, instead of continuing in
    // a forked copy that may lack threads the parent had.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [](std::vector<std::string> args) {
        gpt_params p;
        args.insert(args.begin(), "prog");
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(&a[0]);
        gpt_params_parse((int)argv.size(), argv.data(), p);
        // Reached only when parsing returned, so code 42 tells a normal return apart from the
        // exits with 0 and 1.
        exit(42);
    };
    // The empty pattern accepts whatever is on standard error; here just the exit code counts.
    EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(run({"--bogus"}), testing::ExitedWithCode(1), "error: unknown argument: --bogus\n");
    EXPECT_EXIT(run({"-p", "x"}), testing::ExitedWithCode(42), "") << "a good command line returns";
}

std::string usage_text(const gpt_params &p) {
    // A local array, since argv needs writable characters and a string literal is const.
    char prog[] = "prog";
    char *argv[] = {prog};
    testing::internal::CaptureStdout();
    gpt_print_usage(1, argv, p);
    return testing::internal::GetCapturedStdout();
}

TEST(Options, UsageText) {
    gpt_params p;
    // The default depends on the machine's core count, so it is fixed to make the printed default
    // predictable.
    p.n_threads = 6;
    const std::string text = usage_text(p);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(text.rfind("\nusage: prog [options]\n\noptions:\n", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
    for (const char *line : {
             "  -h, --help            show this help message and exit\n",
             "  -s SEED, --seed SEED  RNG seed (default: -1, use random seed for < 0)\n",
             "  -t N, --threads N     number of threads to use during generation (default: 6)\n",
             "  --min-p N             min-p sampling (default: 0.1, 0.0 = disabled)\n",
             "  --top-k N             top-k sampling (default: 40, 0 = disabled)\n",
             "  -l TOKEN_ID(+/-)BIAS, --logit-bias TOKEN_ID(+/-)BIAS\n",
             "  --rope-scaling {none,linear,yarn}\n",
             "                        (default: 0, 0 = disabled, 1 = Mirostat, 2 = Mirostat 2.0)\n",
             "  --cfg-scale N         strength of guidance (default: 1.000000, 1.0 = disable)\n",
             "  --ignore-eos          ignore end of stream token and continue generating "
             "(implies --logit-bias 2-inf)\n",
             "  --logits-all          return logits for all tokens in the batch (default: disabled)\n",
             "  --hellaswag-tasks N   number of tasks to use when computing the HellaSwag score (default: 400)\n",
             "  --lora FNAME          apply LoRA adapter (implies --no-mmap)\n",
             "  --lora-scaled FNAME S apply LoRA adapter with user defined scaling S (implies --no-mmap)\n",
             "  -m FNAME, --model FNAME\n                        model path (default: models/7B/ggml-model-f16.gguf)\n",
             "  -md FNAME, --model-draft FNAME\n"
             "                        draft model for speculative decoding (default: )\n",
             "  -ld LOGDIR, --logdir LOGDIR\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // The parser accepts GPU options and --perplexity, but the usage text does not list them.
    EXPECT_EQ(text.find("gpu-layers"), std::string::npos);
    EXPECT_EQ(text.find("--perplexity"), std::string::npos);

    // entries in order, each line either a first line with its description at column 24 or
    // a continuation indented by 24 spaces
    const char *order[] = {
        "help", "interactive", "interactive-first", "instruct", "multiline-input", "reverse-prompt", "color", "seed",
        "threads", "threads-batch", "prompt", "escape", "prompt-cache", "prompt-cache-all", "prompt-cache-ro",
        "random-prompt", "in-prefix-bos", "in-prefix", "in-suffix", "file", "n-predict", "ctx-size", "batch-size",
        "top-k", "top-p", "min-p", "tfs", "typical", "repeat-last-n", "repeat-penalty", "presence-penalty",
        "frequency-penalty", "mirostat", "mirostat-lr", "mirostat-ent", "logit-bias", "grammar", "grammar-file",
        "cfg-negative-prompt", "cfg-negative-prompt-file", "cfg-scale", "rope-scaling", "rope-scale",
        "rope-freq-base", "rope-freq-scale", "yarn-orig-ctx", "yarn-ext-factor", "yarn-attn-factor",
        "yarn-beta-slow", "yarn-beta-fast", "ignore-eos", "no-penalize-nl", "memory-f32", "temp", "logits-all",
        "hellaswag", "hellaswag-tasks", "keep", "draft", "chunks", "parallel", "sequences", "p-accept", "p-split",
        "cont-batching", "mmproj", "image", "mlock", "no-mmap", "numa", "verbose-prompt", "simple-io", "lora",
        "lora-scaled", "lora-base", "model", "model-draft", "logdir"};
    std::vector<std::string> seen;
    std::istringstream lines(text);
    std::string line;
    // Takes the first long name on a line, so a name mentioned in a description, such as
    // --logit-bias under --ignore-eos, is not picked up as the entry.
    const std::regex long_name("--([a-z0-9-]+)");
    while (std::getline(lines, line)) {
        if (line.empty() || line == "options:" || line.rfind("usage:", 0) == 0) continue;
        // Continuation lines carry 24 spaces and belong to the entry above. They are skipped
        // before the next check, which demands that the remaining lines start an option.
        if (line.rfind(std::string(24, ' '), 0) == 0) continue;
        ASSERT_EQ(line.rfind("  -", 0), 0u) << line;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, long_name)) << line;
        // The match holds iterators into line, so the name is copied out before the next read
        // changes the string.
        seen.push_back(m[1]);
        // Applies when the option part fills the column exactly. "  --lora-scaled FNAME S" takes
        // 23 characters, so one space follows at index 23 and the description has to begin at 24.
        if (line.size() > 24 && line[23] == ' ' && line[22] != ' ') {
            EXPECT_NE(line[24], ' ') << "description at column 24: " << line;
        }
    }
    // Comparing whole lists catches a missing, an extra and a misplaced entry alike.
    EXPECT_EQ(seen, std::vector<std::string>(std::begin(order), std::end(order)));
}

TEST(Options, EscapesSystemInfoAndOpeningWords) {
    const std::pair<std::string, std::string> escapes[] = {
        {"a\\nb", "a\nb"},       {"\\t\\r", "\t\r"},       {"\\'\\\"\\\\", "'\"\\"}, {"\\q", "\\q"},
        {"end\\", "end\\"},      {"\\x41\\x62", "Ab"},     {"\\x4", "\\x4"},         {"\\xZZ", "\\xZZ"},
        {"\\x4g", "\\x4g"},      {"", ""},
    };
    for (const auto &e : escapes) {
        // process_escapes rewrites its argument in place, so it works on a copy and the table
        // entry stays usable for the failure message. Hex escapes need two digits: \x41 becomes A,
        // while \x4 and \x4g stay as typed.
        std::string s = e.first;
        process_escapes(s);
        EXPECT_EQ(s, e.second) << e.first;
    }

    gpt_params p;
    p.n_threads = 8;
    const std::string base = "system_info: n_threads = 8 / " + std::to_string(HW) + " | ";
    // The batch count is at its default of -1 here, and the line then leaves out the
    // n_threads_batch part that appears once it is set to 4.
    EXPECT_EQ(get_system_info(p), base + llama_print_system_info());
    p.n_threads_batch = 4;
    EXPECT_EQ(get_system_info(p).rfind("system_info: n_threads = 8 (n_threads_batch = 4) / ", 0), 0u);

    // The standard fixes this generator's sequence for a given seed, so the first opening word can
    // be pinned.
    std::mt19937 rng(5489); // its first value is 3499211612
    EXPECT_EQ(gpt_random_prompt(rng), "When");
    std::set<std::string> words;
    // If the ten openings are equally likely, the chance that a given one is absent after 200
    // draws is 0.9 to the power 200, below one in a billion. The fixed seed also makes the result
    // repeatable.
    for (int i = 0; i < 200; ++i) words.insert(gpt_random_prompt(rng));
    EXPECT_EQ(words, std::set<std::string>({"So", "Once upon a time", "When", "The", "After", "If", "import", "He",
                                            "She", "They"}));
}

TEST(Options, RuntimeParametersFromTheRecord) {
    gpt_params p;
    llama_model_params m = llama_model_params_from_gpt_params(p);
    EXPECT_EQ(m.n_gpu_layers, llama_model_default_params().n_gpu_layers) << "-1 keeps the runtime's default";
    // This compares addresses, not values: the runtime parameters point into the record, so p must
    // outlive any use of m.
    EXPECT_EQ(m.tensor_split, p.tensor_split);
    p.n_gpu_layers = 5;
    p.use_mmap = false;
    p.use_mlock = true;
    // The parameters are a snapshot of the scalar fields, so they are built again after the edits
    // above.
    m = llama_model_params_from_gpt_params(p);
    EXPECT_EQ(m.n_gpu_layers, 5);
    EXPECT_FALSE(m.use_mmap);
    EXPECT_TRUE(m.use_mlock);

    p.n_threads = 3;
    p.memory_f16 = false;
    p.seed = 9;
    p.n_ctx = 128;
    p.rope_scaling_type = 1;
    p.yarn_attn_factor = 0.5f;
    llama_context_params c = llama_context_params_from_gpt_params(p);
    EXPECT_EQ(c.n_threads_batch, 3u) << "-1 takes the generation thread count";
    // memory_f16 is carried over to the runtime under another name, f16_kv.
    EXPECT_FALSE(c.f16_kv);
    EXPECT_EQ(c.seed, 9u);
    EXPECT_EQ(c.n_ctx, 128u);
    EXPECT_EQ(c.rope_scaling_type, 1);
    EXPECT_EQ(c.yarn_attn_factor, 0.5f);
    p.n_threads_batch = 7;
    // An explicit batch thread count is passed through and no longer follows n_threads.
    EXPECT_EQ(llama_context_params_from_gpt_params(p).n_threads_batch, 7u);
}

TEST(Options, ModelAndContextFromTheRecord) {
    fixtures::model_recipe s;
    const std::string model = fixtures::gguf_temp_path("init_model");
    const std::string adapter = fixtures::gguf_temp_path("init_adapter");
    ASSERT_TRUE(fixtures::write_model(model, s));
    fixtures::lora_recipe recipe;
    // The adapter takes its dimensions from the recipe the model was written from, so its shapes
    // fit the target tensor. Changing the recipe changes both.
    recipe.records = fixtures::lora_pair("blk.0.attn_q.weight", 2, (int32_t)s.n_embd, (int32_t)s.n_embd, 3);
    ASSERT_TRUE(fixtures::write_lora(adapter, recipe));

    gpt_params p;
    p.model = model;
    p.n_ctx = 64;
    p.n_threads = 2;
    p.ignore_eos = true;
    p.lora_adapters.emplace_back(adapter, 1.0f);
    // Silences the runtime's log. The callback is global to the process, so it is reset at the end
    // of the test.
    llama_log_set([](int, const char *, void *) {}, nullptr);
    testing::internal::CaptureStderr();
    auto [m, ctx] = llama_init_from_gpt_params(p);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(m, nullptr);
    ASSERT_NE(ctx, nullptr);
    // Initialisation writes to the record it is given: the end-of-sequence bias that --ignore-eos
    // asks for is added here, since the token id is known only once the model is loaded. at()
    // throws if the entry is absent.
    const float bias = p.sampling.logit_bias.at(llama_token_eos(m));
    EXPECT_TRUE(std::isinf(bias) && bias < 0);
    EXPECT_EQ(llama_get_kv_cache_token_count(ctx), 0) << "the warm-up is cleared";
    for (const llama_kv_cell &cell : ctx->kv_self.cells) EXPECT_EQ(cell.pos, -1);
    // The warm-up evaluation must not count towards the timing figures, so the counter has to be
    // back at zero.
    EXPECT_EQ(ctx->n_p_eval, 0);
    // The context refers to the model, so it is released first.
    llama_free(ctx);
    llama_free_model(m);

    struct failing {
        std::function<void(gpt_params &)> edit;
        const char *message;
    } cases[] = {
        {[](gpt_params &q) { q.model = "/nonexistent/model.gguf"; },
         "llama_init_from_gpt_params: error: failed to load model '/nonexistent/model.gguf'\n"},
        {[](gpt_params &q) { q.lora_adapters = {{"/nonexistent/adapter.bin", 1.0f}}; },
         "llama_init_from_gpt_params: error: failed to apply lora adapter\n"},
        {[](gpt_params &q) { q.n_batch = 0; },
         "llama_init_from_gpt_params: error: failed to create context with model"},
    };
    for (const failing &f : cases) {
        // Each case starts from the working settings and breaks one thing, so the failure has one
        // cause. The model file must therefore still exist and is removed after the loop.
        gpt_params q = p;
        f.edit(q);
        testing::internal::CaptureStderr();
        auto [m2, c2] = llama_init_from_gpt_params(q);
        const std::string err = testing::internal::GetCapturedStderr();
        // Both results are null on failure, even where the model file itself was valid, so the
        // caller has nothing to free.
        EXPECT_EQ(m2, nullptr);
        EXPECT_EQ(c2, nullptr);
        // Searches for the message instead of comparing the whole text, because loading may print
        // other lines around it.
        EXPECT_NE(err.find(f.message), std::string::npos) << err;
    }
    llama_log_set(nullptr, nullptr);
    std::remove(model.c_str());
    std::remove(adapter.c_str());
}

} // namespace
