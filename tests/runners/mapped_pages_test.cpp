// Mapped loads of the GGUF and the version-3 LLaMA runtime: the weights copied out of the
// mapped file (repacked into an extra buffer type, or unaligned records read into plain
// memory) leave none of their whole pages in the process's mapping, with and without the
// memory lock; with the lock, every page of the weights that stay mapped (shared neighbour
// pages included) is locked in; the load line gives the weights in own buffers and left
// mapped; and the model computes what a load that reads the file computes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gguf_fixtures.h"
#include "llama_v3_fixtures.h"
#include "runners/v3/llama_v3/llama_v3_internal.h"
#include "runtime/graph/llama_context.h"
#include "runtime/model/llama_model.h"

namespace {

// The sanitizers' runtime turns mlock into a no-op.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool locks_work = false;
#else
constexpr bool locks_work = true;
#endif

// Whether this process has the page at `addr` in its page tables (not whether the page
// cache holds it): bit 63 of the page's entry in /proc/self/pagemap.
struct page_map {
    int fd = open("/proc/self/pagemap", O_RDONLY);
    ~page_map() {
        if (fd >= 0) close(fd);
    }
    bool present(uintptr_t addr) const {
        uint64_t entry = 0;
        const off_t at = (off_t)(addr / (uintptr_t)sysconf(_SC_PAGESIZE) * sizeof(entry));
        if (pread(fd, &entry, sizeof(entry), at) != (ssize_t)sizeof(entry)) return true;
        return (entry >> 63) & 1;
    }
};

struct page_counts {
    size_t copied_tensors = 0, copied_pages = 0, copied_present = 0, copied_bytes = 0;
    size_t kept_tensors = 0, kept_pages = 0, kept_absent = 0, kept_bytes = 0;
};

// Walks every weight of a loaded model: those outside the mapping were copied, their
// file range holds the pages that must be gone; those inside it are read from there.
template <class Model> page_counts count_pages(const Model &model) {
    page_counts c;
    page_map pm;
    EXPECT_GE(pm.fd, 0);
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const uintptr_t base = (uintptr_t)model.mapping->addr;
    for (const auto &nt : model.named_tensors) {
        const ggml_tensor *t = nt.second;
        const uintptr_t begin = base + model.file_offsets.at(t), end = begin + ggml_nbytes(t);
        const bool kept = (uintptr_t)t->data >= base && (uintptr_t)t->data < base + model.mapping->size;
        if (kept) {
            c.kept_tensors++;
            c.kept_bytes += ggml_nbytes(t);
            for (uintptr_t p = begin - begin % page; p < end; p += page) {
                c.kept_pages++;
                c.kept_absent += !pm.present(p);
            }
        } else {
            c.copied_tensors++;
            c.copied_bytes += ggml_nbytes(t);
            uintptr_t first = 0, last = 0;
            llama_pages_inside(begin, end, page, &first, &last);
            for (uintptr_t p = first; p < last; p += page) {
                c.copied_pages++;
                c.copied_present += pm.present(p);
            }
        }
    }
    return c;
}

// Pages given back cannot come back by themselves, whatever else the machine does; pages of
// mapped weights can leave under memory pressure unless they are locked.
void expect_released(const page_counts &c, const std::string &what, bool locked) {
    EXPECT_GT(c.kept_tensors, 0u) << what;
    EXPECT_GT(c.copied_pages, 0u) << what << ": the fixture must copy whole pages";
    EXPECT_EQ(c.copied_present, 0u) << what << ": pages of copied weights still in the mapping";
    if (locked && locks_work) EXPECT_EQ(c.kept_absent, 0u) << what << ": pages of mapped weights not locked in";
}

// The load line's two figures (own buffers, left mapped) match the weights' placement.
void expect_load_line(const std::string &log, const std::string &head, const char *unit, const page_counts &c) {
    const size_t at = log.find(head + ": weights in own buffers = ");
    ASSERT_NE(at, std::string::npos) << log;
    double own = 0, mapped = 0;
    const std::string format = std::string("%*[^=]= %lf ") + unit + ", left mapped = %lf";
    ASSERT_EQ(sscanf(log.c_str() + at, format.c_str(), &own, &mapped), 2) << log.substr(at, 120);
    EXPECT_NEAR(mapped, c.kept_bytes / 1048576.0, 0.006);
    EXPECT_GE(own + 0.006, c.copied_bytes / 1048576.0);
}

std::string &captured_log() {
    static std::string text;
    return text;
}
void capture(int, const char *text, void *) { captured_log() += text; }

// A wide enough model that each matrix spans several pages.
fixtures::llama_v3_recipe v3_recipe(ggml_type type, uint32_t magic, bool has_version, uint32_t version) {
    fixtures::llama_v3_recipe r;
    r.n_embd = 256;
    r.n_head = 2;
    r.weight_type = type;
    r.magic = magic;
    r.has_version = has_version;
    r.version = version;
    return r;
}

struct v3_case {
    const char *name;
    ggml_type type;
    uint32_t magic;
    bool has_version;
    uint32_t version;
};

class MappedPagesV3 : public testing::TestWithParam<std::tuple<v3_case, bool>> {};

TEST_P(MappedPagesV3, CopiedWeightsLeaveTheMappingAndTheRestStays) {
    const v3_case &c = std::get<0>(GetParam());
    const bool mlock = std::get<1>(GetParam());
    const std::string path = fixtures::temp_path(std::string("mapped-pages-") + c.name + ".bin");
    ASSERT_TRUE(fixtures::make_llama_v3_file(v3_recipe(c.type, c.magic, c.has_version, c.version)).save(path));
    llama_v3_log_set(capture, nullptr);

    std::vector<float> logits[2];
    for (bool mmap : {true, false}) {
        llama_v3_context_params p = llama_v3_context_default_params();
        p.seed = 1;
        p.n_ctx = 32;
        p.use_mmap = mmap;
        p.use_mlock = mmap && mlock;
        captured_log().clear();
        llama_v3_context *ctx = llama_v3_init_from_file(path.c_str(), p);
        ASSERT_NE(ctx, nullptr);
        if (mmap) {
            const page_counts counts = count_pages(ctx->model);
            if (counts.copied_tensors == 0 && c.type != GGML_TYPE_F32) {
                llama_v3_free(ctx);
                std::remove(path.c_str());
                GTEST_SKIP() << "no extra buffer type takes " << ggml_type_name(c.type) << " on this CPU";
            }
            expect_released(counts, c.name, mlock && !ctx->model.mapping_lock.failed);
            expect_load_line(captured_log(), "llama_v3_model_load_internal", "MB", counts);
        }
        const std::vector<int32_t> tokens = {1, 72, 101, 200};
        ASSERT_EQ(llama_v3_eval(ctx, tokens.data(), (int)tokens.size(), 0, 2), 0);
        const float *l = llama_v3_get_logits(ctx);
        logits[mmap].assign(l, l + llama_v3_n_vocab(ctx));
        llama_v3_free(ctx);
    }
    llama_v3_log_set(nullptr, nullptr);
    std::remove(path.c_str());
    EXPECT_EQ(logits[0], logits[1]) << "the mapped load computes otherwise than the read one";
}

INSTANTIATE_TEST_SUITE_P(
    Containers, MappedPagesV3,
    testing::Combine(testing::Values(
                         // repacked matrices
                         v3_case{"ggjt_v3_q4_0", GGML_TYPE_Q4_0, fixtures::magic_ggjt, true, 3},
                         // records without padding: read into plain memory, whatever the CPU
                         v3_case{"ggmf_f32", GGML_TYPE_F32, fixtures::magic_ggmf, true, 1}),
                     testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<v3_case, bool>> &i) {
        return std::string(std::get<0>(i.param).name) + (std::get<1>(i.param) ? "_mlock" : "");
    });

class MappedPagesGguf : public testing::TestWithParam<bool> {};

TEST_P(MappedPagesGguf, CopiedWeightsLeaveTheMappingAndTheRestStays) {
    const bool mlock = GetParam();
    fixtures::model_recipe desc;
    desc.n_embd = 256;
    desc.n_ff = 512;
    desc.weight_type = GGML_TYPE_Q4_0;
    const std::string path = fixtures::gguf_temp_path("mapped-pages");
    ASSERT_TRUE(fixtures::write_model(path, desc));
    llama_log_set(capture, nullptr);

    std::vector<float> logits[2];
    for (bool mmap : {true, false}) {
        llama_model_params mp = llama_model_default_params();
        mp.use_mmap = mmap;
        mp.use_mlock = mmap && mlock;
        captured_log().clear();
        llama_model *model = llama_load_model_from_file(path.c_str(), mp);
        ASSERT_NE(model, nullptr);
        if (mmap) {
            const page_counts counts = count_pages(*model);
            if (counts.copied_tensors == 0) {
                llama_free_model(model);
                std::remove(path.c_str());
                GTEST_SKIP() << "no extra buffer type takes Q4_0 on this CPU";
            }
            expect_released(counts, "gguf", mlock && !model->mapping_lock.failed);
            expect_load_line(captured_log(), "llm_load_tensors", "MiB", counts);
        }
        llama_context_params cp = llama_context_default_params();
        cp.n_ctx = 32;
        cp.seed = 1;
        cp.n_threads = cp.n_threads_batch = 2;
        llama_context *ctx = llama_new_context_with_model(model, cp);
        ASSERT_NE(ctx, nullptr);
        std::vector<llama_token> tokens = {1, 2, 3, 4};
        ASSERT_EQ(llama_decode(ctx, llama_batch_get_one(tokens.data(), (int32_t)tokens.size(), 0, 0)), 0);
        const float *l = llama_get_logits(ctx);
        logits[mmap].assign(l, l + llama_n_vocab(model));
        llama_free(ctx);
        llama_free_model(model);
    }
    llama_log_set(nullptr, nullptr);
    std::remove(path.c_str());
    EXPECT_EQ(logits[0], logits[1]) << "the mapped load computes otherwise than the read one";
}

INSTANTIATE_TEST_SUITE_P(Locks, MappedPagesGguf, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &i) { return std::string(i.param ? "mlock" : "plain"); });

} // namespace
