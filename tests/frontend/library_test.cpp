// libqmre.so as a front-end sees it: what it exports, and the interface with no model.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "frontend_lib.h"
#include "ggml_era_writer.h"

namespace {

// The glob patterns of the version script's global list.
std::vector<std::string> exported_patterns() {
    // Reads the whole script before parsing, because a comment can span lines and has to be gone
    // before the labels and names are searched for: a semicolon after a word inside a comment
    // would otherwise yield a pattern.
    std::ifstream in(QMRE_VERSION_SCRIPT);
    std::stringstream ss;
    ss << in.rdbuf();
    // `[\s\S]` also matches line breaks, which a dot would not, and the lazy `*?` stops at the
    // first closing mark, so the text between two comments survives.
    std::string text = std::regex_replace(ss.str(), std::regex("/\\*[\\s\\S]*?\\*/"), "");
    const size_t g = text.find("global:"), l = text.find("local:");
    std::vector<std::string> out;
    std::regex item("([A-Za-z0-9_*]+)\\s*;");
    // The 7 is the length of "global:", so the slice begins right after that label and ends before
    // "local:". Both labels have to be present, in that order, for the slice to be the global
    // list.
    const std::string globals = text.substr(g + 7, l - g - 7);
    for (std::sregex_iterator it(globals.begin(), globals.end(), item), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
}

// Understands a star only as the last character. "ggml_v1_*" compares the first 8 characters of
// the name, a name shorter than the prefix does not match, and a pattern without a star has to
// equal the name.
bool glob_match(const std::string &pattern, const std::string &name) {
    if (!pattern.empty() && pattern.back() == '*') {
        return name.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    }
    return pattern == name;
}

// Checks in two directions: every symbol the library exports must match some pattern, and the
// interface functions named below must be among the symbols. A pattern that matches no symbol does
// not fail the test.
TEST(Library, ExportsExactlyWhatTheVersionScriptLists) {
    // Demangled, so that C++ names compare with the script's extern "C++" patterns.
    const std::string cmd = std::string("nm -D -C --defined-only ") + QMRE_LIBRARY_PATH;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> names;
    char line[4096];
    while (fgets(line, sizeof line, p)) {
        std::istringstream ls(line);
        std::string addr, type, name;
        ls >> addr >> type;
        // A demangled name can contain spaces, as in "f(int, char const*)", so the rest of the
        // line is taken rather than one more word.
        std::getline(ls >> std::ws, name);
        if (!name.empty() && name.back() == '\n') name.pop_back();
        if (name.empty()) continue;
        // nm appends the symbol version after an @ sign, which the script's patterns do not carry:
        // "load_model@@V" is compared as "load_model".
        const size_t at = name.find('@');
        if (at != std::string::npos) name = name.substr(0, at);
        names.insert(name);
    }
    // Without this check a failing nm would leave few or no names, and the loop over them would
    // pass having tested nothing.
    ASSERT_EQ(pclose(p), 0);
    const std::vector<std::string> patterns = exported_patterns();
    ASSERT_FALSE(patterns.empty());
    for (const std::string &n : names) {
        bool listed = false;
        for (const std::string &pat : patterns) listed = listed || glob_match(pat, n);
        EXPECT_TRUE(listed) << n << " is exported but not listed";
    }
    for (const char *fn : {"load_model", "generate", "new_token", "get_stream_count", "has_finished",
                           "get_last_eval_time", "get_last_process_time", "get_last_token_count", "get_total_gens",
                           "get_last_stop_reason", "get_pending_output", "abort_generate", "token_count"}) {
        EXPECT_TRUE(names.count(fn)) << fn << " is not exported";
    }
}

TEST(Library, ExportsTheFunctionsOfBothOlderTensorLibraries) {
    // RTLD_NOW resolves the library's undefined functions here, so a missing dependency fails at
    // this line and not at some later call.
    void *h = dlopen(QMRE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    for (const char *fn : {"ggml_v1_init", "ggml_v1_free", "ggml_v1_new_tensor_2d", "ggml_v1_mul_mat",
                           "ggml_v1_build_forward_expand", "ggml_v1_graph_compute", "ggml_v1_graph_dump_dot",
                           "ggml_v1_build_backward", "ggml_v1_opt", "ggml_v1_opt_default_params",
                           "ggml_v1_cpu_has_avx2", "ggml_v2_init", "ggml_v2_mul_mat", "ggml_v2_graph_compute",
                           "ggml_v2_quantize_chunk", "ggml_v2_build_backward", "ggml_v2_opt",
                           "ggml_v2_opt_default_params", "ggml_v2_cuda_can_mul_mat", "ggml_v2_cuda_mul_mat_get_wsize",
                           "ggml_v2_init_cublas", "ggml_v2_cuda_mul_mat", "ggml_v2_cuda_mul_mat_legacy",
                           "ggml_v2_cuda_transform_tensor", "ggml_v2_cuda_host_malloc", "ggml_v2_cuda_host_free",
                           "ggml_v2_cpu_has_cublas", "SetQuantsUnshuffled", "GetQuantsUnshuffled"}) {
        // dlsym looks names up as they are spelled, so this also requires the functions to have C
        // linkage; a mangled C++ name would not be found.
        EXPECT_NE(dlsym(h, fn), nullptr) << fn << " is not exported";
    }
    // the methods behind the optimisers stay inside
    for (const char *fn : {"ggml_v1_opt_lbfgs", "ggml_v2_opt_lbfgs"}) EXPECT_EQ(dlsym(h, fn), nullptr) << fn;
    dlclose(h);
}

TEST(Library, WithNoModelTheInterfaceAnswersCleanly) {
    frontend_lib q;
    ASSERT_TRUE(q.open());
    EXPECT_EQ(q.get_last_stop_reason(), STOP_REASON_NONE);

    const std::string path = fixtures::temp_path("frontend-unknown.bin");
    // The file exists and can be read, so the refusal has to come from its eight bytes naming no
    // format, not from a missing path.
    ASSERT_TRUE(fixtures::write_file(path, {1, 2, 3, 4, 5, 6, 7, 8}));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(q.load_model(frontend_load_inputs(path.c_str())));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\nUnknown Model, cannot load.\n"), std::string::npos);
    std::remove(path.c_str());

    // A poller on another thread must see the request end.
    std::atomic<bool> seen_finished{false};
    // The loop is bounded at 2000 rounds of at least a millisecond, so the join below returns even
    // if the end of the request is never reported.
    std::thread poller([&] {
        for (int i = 0; i < 2000 && !seen_finished; ++i) {
            q.get_stream_count();
            q.get_pending_output();
            if (q.has_finished()) seen_finished = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    static generation_outputs result;
    result = q.generate(frontend_request("hello", 4));
    // The poller uses `q` and `seen_finished` by reference, so it has to be joined before the flag
    // is judged and before either goes out of scope.
    poller.join();
    EXPECT_TRUE(seen_finished);
    EXPECT_EQ(result.status, 0);
    EXPECT_STREQ(result.text, "");
    EXPECT_EQ(q.token_count("some text"), 0);
    EXPECT_EQ(q.new_token(0), nullptr);
}

} // namespace
