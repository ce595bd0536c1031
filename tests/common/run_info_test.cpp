// The run-information document: its string, list and timestamp forms, the directory
// creator, and a whole document read back by a YAML parser.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sys/stat.h>

#include "common/common.h"
#include "gguf_fixtures.h"

namespace {

// Runs a writer against a stream in memory and returns what it wrote. The stream must be closed
// before buf and size are read, and the buffer is then freed by this function.
std::string captured(const std::function<void(FILE *)> &write) {
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    write(f);
    fclose(f);
    std::string out(buf, size);
    free(buf);
    return out;
}

TEST(RunInfo, StringAndListForms) {
    // A line break inside the text selects the block form. A leading blank or a final line feed
    // selects the quoted form instead, with backslashes, quotes and line feeds escaped. Empty and
    // null text both leave just the key.
    const struct {
        const char *data;
        const char *yaml;
    } strings[] = {
        {"Hello\nWorld", "prompt: |\n  Hello\n  World\n"},
        {" leading blank", "prompt: \" leading blank\"\n"},
        {"ends in a newline\n", "prompt: \"ends in a newline\\n\"\n"},
        {" a\\b\"c", "prompt: \" a\\\\b\\\"c\"\n"},
        {"plain text", "prompt: plain text\n"},
        {"", "prompt:\n"},
        {nullptr, "prompt:\n"},
    };
    for (const auto &s : strings) {
        EXPECT_EQ(captured([&](FILE *f) { dump_string_yaml_multiline(f, "prompt", s.data); }), s.yaml)
            << (s.data ? s.data : "(null)");
    }
    // An empty list is written as a bare key, which YAML reads as null and not as an empty
    // sequence.
    EXPECT_EQ(captured([](FILE *f) { dump_vector_int_yaml(f, "prompt_tokens", {}); }), "prompt_tokens:\n");
    EXPECT_EQ(captured([](FILE *f) {
                  dump_vector_int_yaml(f, "prompt_tokens", {1, 2, 3});
              }),
              "prompt_tokens: [1, 2, 3]\n");
    EXPECT_EQ(captured([](FILE *f) {
                  dump_vector_float_yaml(f, "tensor_split", {0.5f, 0.0f});
              }),
              "tensor_split: [5.000000e-01, 0.000000e+00]\n");
    EXPECT_EQ(captured([](FILE *f) { dump_vector_float_yaml(f, "tensor_split", {}); }), "tensor_split:\n");

    // Fields run from year to nanoseconds and have fixed widths, so sorting the text sorts by
    // time. The match must cover the whole string.
    EXPECT_TRUE(std::regex_match(get_sortable_timestamp(), std::regex(R"(\d{4}_\d{2}_\d{2}-\d{2}_\d{2}_\d{2}\.\d{9})")))
        << get_sortable_timestamp();
}

bool is_dir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(RunInfo, DirectoriesWithParents) {
    const std::string root = fixtures::gguf_temp_path("dirs");
    // One call creates root, logs and run1, because each part is followed by a slash.
    EXPECT_TRUE(create_directory_with_parents(root + "/logs/run1/"));
    EXPECT_TRUE(is_dir(root + "/logs") && is_dir(root + "/logs/run1"));
    EXPECT_TRUE(create_directory_with_parents(root + "/other/run1"));
    EXPECT_TRUE(is_dir(root + "/other"));
    EXPECT_FALSE(is_dir(root + "/other/run1")) << "no trailing slash: the last part is not created";
    // A directory that already exists counts as success, with or without the final slash.
    EXPECT_TRUE(create_directory_with_parents(root + "/logs"));
    const std::string file = root + "/logs/file";
    std::ofstream(file) << "x";
    // An existing path that is no directory is a failure, both as the target and, in the next
    // line, as a parent.
    EXPECT_FALSE(create_directory_with_parents(file));
    EXPECT_FALSE(create_directory_with_parents(file + "/below/"));
    // A directory can be removed only when empty, so the entries are listed from the inside out
    // and root goes last.
    for (const char *p : {"/logs/file", "/logs/run1", "/logs", "/other"}) std::remove((root + p).c_str());
    std::remove(root.c_str());
}

TEST(RunInfo, TheDocumentParsesAsYaml) {
    // The document is checked with an independent YAML reader, so the test is skipped on machines
    // that lack it.
    if (std::system("python3 -c 'import yaml' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3 with yaml";
    fixtures::model_recipe s;
    const std::string model = fixtures::gguf_temp_path("yaml_model");
    const std::string doc = fixtures::gguf_temp_path("yaml_doc");
    const std::string out = fixtures::gguf_temp_path("yaml_out");
    ASSERT_TRUE(fixtures::write_model(model, s));
    llama_log_set([](int, const char *, void *) {}, nullptr);
    llama_model_params mp = llama_model_default_params();
    // An empty callback takes the place of the runtime's default progress output.
    mp.progress_callback = [](float, void *) {};
    llama_model *m = llama_load_model_from_file(model.c_str(), mp);
    ASSERT_NE(m, nullptr);
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 64;
    llama_context *ctx = llama_new_context_with_model(m, cp);
    ASSERT_NE(ctx, nullptr);

    gpt_params p;
    p.model = model;
    p.prompt = "Hello\nWorld";
    // Only the bias is set here and p.ignore_eos is left alone, because the document is expected
    // to derive ignore_eos from this entry.
    p.sampling.logit_bias[llama_token_eos(m)] = -INFINITY;
    p.sampling.logit_bias[5] = 1.5f;
    p.sampling.logit_bias[7] = -2.0f;
    p.lora_adapters = {{"a.bin", 1.0f}, {"b.bin", 0.5f}};
    p.reverse_prompt = {"User:\n"};
    p.tensor_split[1] = 0.25f;
    {
        FILE *f = fopen(doc.c_str(), "w");
        ASSERT_NE(f, nullptr);
        dump_non_result_info_yaml(f, p, ctx, "2023_12_19-18_30_05.000123456", {1, 2, 3}, "tiny llama");
        // Closing flushes the document, which the separate Python process opens next.
        fclose(f);
    }
    // A missing key raises an error in the script, so the exit status checked below also proves
    // that the listed keys are present. Values come back as JSON, one per line, which gives each
    // type a single spelling.
    const std::string script =
        "import json, sys, yaml\n"
        "d = yaml.safe_load(open(sys.argv[1]))\n"
        "keys = ['build_commit', 'build_number', 'cpu_has_avx', 'debug', 'model_desc', 'n_vocab', 'time', "
        "'batch_size', 'ctx_size', 'ignore_eos', 'logit_bias', 'lora', 'lora_scaled', 'memory_f32', 'prompt', "
        "'prompt_tokens', 'reverse_prompt', 'seed', 'tensor_split', 'temp', 'top_k', 'min_p', 'verbose_prompt']\n"
        "for k in keys: print(k + '=' + json.dumps(d[k], sort_keys=True))\n"
        "print('count=%d' % len(d))\n";
    const std::string script_path = doc + ".py";
    std::ofstream(script_path) << script;
    ASSERT_EQ(std::system(("python3 " + script_path + " " + doc + " > " + out).c_str()), 0);
    std::ifstream in(out);
    std::map<std::string, std::string> got;
    std::string line;
    while (std::getline(in, line)) got[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);

    EXPECT_EQ(got["build_commit"], "\"QUILLMERE\"");
    EXPECT_EQ(got["build_number"], "999");
    // Depends on the machine, so just the type is pinned.
    EXPECT_TRUE(got["cpu_has_avx"] == "true" || got["cpu_has_avx"] == "false");
    EXPECT_EQ(got["debug"], "false");
    EXPECT_EQ(got["model_desc"], "\"tiny llama\"");
    EXPECT_EQ(got["n_vocab"], std::to_string(llama_n_vocab(m)));
    EXPECT_EQ(got["time"], "\"2023_12_19-18_30_05.000123456\"");
    EXPECT_EQ(got["batch_size"], "512");
    // Taken from the record, whose default is 512, and not from the context, which was created
    // with 64.
    EXPECT_EQ(got["ctx_size"], "512");
    EXPECT_EQ(got["ignore_eos"], "true");
    // JSON object keys are strings, so the integer token ids appear in quotes.
    EXPECT_EQ(got["logit_bias"], "{\"5\": 1.5, \"7\": -2.0}") << "the end-of-sequence entry is left out";
    // Adapters are split by scale: exactly 1.0 goes to this list, and other scales go to
    // lora_scaled with their number.
    EXPECT_EQ(got["lora"], "[\"a.bin\"]");
    EXPECT_EQ(got["lora_scaled"], "[{\"b.bin\": 0.5}]");
    EXPECT_EQ(got["memory_f32"], "false");
    // The prompt had no final line feed; reading a YAML block adds one.
    EXPECT_EQ(got["prompt"], "\"Hello\\nWorld\\n\"") << "the block form";
    EXPECT_EQ(got["prompt_tokens"], "[1, 2, 3]");
    // The line feed in the reverse prompt comes back as a backslash and an n, two characters, and
    // not as a line break.
    EXPECT_EQ(got["reverse_prompt"], "[\"User:\\\\n\"]");
    // The default seed 0xFFFFFFFF is written as a signed number.
    EXPECT_EQ(got["seed"], "-1");
    EXPECT_EQ(got["tensor_split"], "[0.0, 0.25, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]");
    EXPECT_EQ(got["temp"], "0.8");
    EXPECT_EQ(got["top_k"], "40");
    EXPECT_EQ(got["min_p"], "0.05");
    EXPECT_EQ(got["verbose_prompt"], "false");
    EXPECT_EQ(got["count"], "92") << "every key of the document (cpu_has_blas twice)";

    llama_free(ctx);
    llama_free_model(m);
    llama_log_set(nullptr, nullptr);
    for (const std::string &f : {model, doc, out, script_path}) std::remove(f.c_str());
}

} // namespace
