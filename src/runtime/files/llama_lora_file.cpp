/*
 * Reads an adapter file in two steps that share the file position: the header first, then the
 * tensor records up to the end of the file. Each record is checked against the file's size before
 * its data is read, then held by name until the other factor of the same weight turns up. The
 * finished pair goes to the caller's callback, and the held records are dropped to bound memory.
 * Anything unacceptable is raised as llama_lora_refusal.
 */
#include "runtime/files/llama_lora_file.h"

#include <cstdio>
#include <map>

namespace {

constexpr uint32_t LORA_MAGIC = 0x67676c61; // 'ggla'
constexpr int32_t LORA_MAX_NAME = 1024;
// Counted for each record, so that a file with a great many tiny tensors also reaches the memory
// limit.
constexpr size_t LORA_RECORD_OVERHEAD = 512; // what a held record costs besides its data

[[noreturn]] void refuse(const std::string &text) { throw llama_lora_refusal(text); }

struct held_record {
    int32_t ftype = 0;
    // For F16 records only the shape is filled in and the data stays empty.
    llama_lora_factor factor; // data for F32 records only
};

} // namespace

// Picks the two numbers that actually disagree. For a weight of 4096 x 32000 with factors giving
// 4096 x 100, the message shows 32000 and 100; if the first dimension matches and the second does
// too, differing ranks are shown instead.
std::string llama_lora_incompatible(const char *func, const std::string &name, int64_t dest_ne0, int64_t dest_ne1,
                                    const llama_lora_file_pair &pair) {
    long first = (long)dest_ne0, second = (long)pair.a.ne[1];
    std::string detail = llama_format_string("tensor '%s' is %lld x %lld, its factors give %lld x %lld", name.c_str(),
                                             (long long)dest_ne0, (long long)dest_ne1, (long long)pair.a.ne[1],
                                             (long long)pair.b.ne[1]);
    if (dest_ne0 == pair.a.ne[1] && dest_ne1 != pair.b.ne[1]) {
        first = (long)dest_ne1;
        second = (long)pair.b.ne[1];
    } else if (dest_ne0 == pair.a.ne[1] && pair.a.ne[0] != pair.b.ne[0]) {
        first = (long)pair.a.ne[0];
        second = (long)pair.b.ne[0];
        detail = llama_format_string("the factors of tensor '%s' have ranks %lld and %lld", name.c_str(),
                                     (long long)pair.a.ne[0], (long long)pair.b.ne[0]);
    }
    return llama_format_string("%s: incompatible tensor dimensions (%ld and %ld); are you sure that this adapter is "
                               "for this model? (%s)\n",
                               func, first, second, detail.c_str());
}

void llama_lora_read_header(llama_file &file, const char *func, const char *path, bool check_magic, int32_t *lora_r,
                            int32_t *lora_alpha) {
    // Four fields of 4 bytes each: magic, version, rank and alpha.
    if (file.size < 16) refuse(llama_format_string("%s: '%s' is too short for an adapter header\n", func, path));
    // Read even when it is not checked, because the version follows it.
    const uint32_t magic = file.read_u32();
    if (check_magic && magic != LORA_MAGIC) refuse(llama_format_string("%s: bad file magic\n", func));
    const uint32_t version = file.read_u32();
    if (version != 1) refuse(llama_format_string("%s: unsupported file version\n", func));
    file.read_raw(lora_r, sizeof(*lora_r));
    file.read_raw(lora_alpha, sizeof(*lora_alpha));
    // the rank divides the scale
    if (*lora_r <= 0) refuse(llama_format_string("%s: invalid rank r = %d\n", func, *lora_r));
}

void llama_lora_read_pairs(llama_file &file, const char *func, const std::function<bool(const std::string &)> &is_weight,
                           size_t max_pending_bytes, const std::function<void(llama_lora_file_pair &)> &on_pair) {
    const char *f = func;
    auto remaining = [&]() { return file.size - file.tell(); };
    std::map<std::string, held_record> pending;
    size_t pending_bytes = 0;
    while (remaining() > 0) {
        // The three 4-byte fields read next.
        if (remaining() < 12) refuse(llama_format_string("%s: truncated tensor record at the end of the file\n", f));
        int32_t n_dims = 0, name_len = 0, ftype = 0;
        file.read_raw(&n_dims, sizeof(n_dims));
        file.read_raw(&name_len, sizeof(name_len));
        file.read_raw(&ftype, sizeof(ftype));
        if (n_dims != 2) refuse(llama_format_string("%s: unsupported tensor dimension %d\n", f, n_dims));
        if (name_len < 0 || name_len > LORA_MAX_NAME) {
            refuse(llama_format_string("%s: tensor name length %d is outside 0 to %d\n", f, name_len, LORA_MAX_NAME));
        }
        // The 8 bytes are the two dimensions that stand before the name.
        if (remaining() < 8 + (size_t)name_len) refuse(llama_format_string("%s: truncated tensor record\n", f));
        int32_t ne[2];
        file.read_raw(ne, sizeof(ne));
        std::string name((size_t)name_len, '\0');
        file.read_raw(&name[0], (size_t)name_len);

        // Cuts at the last ".lora", so "x.weight.loraA" yields "x.weight", the name the model must
        // know.
        const size_t pos = name.rfind(".lora");
        if (pos == std::string::npos) refuse(llama_format_string("%s: error: '%s' is not a lora tensor\n", f, name.c_str()));
        const std::string base_name = name.substr(0, pos);
        if (!is_weight(base_name)) {
            refuse(llama_format_string("%s: unknown tensor '%s' in lora adapter\n", f, name.c_str()));
        }
        if (ftype != 0 && ftype != 1) refuse(llama_format_string("%s: invalid tensor data type '%d'\n", f, ftype));
        if (ne[0] < 1 || ne[1] < 1) {
            refuse(llama_format_string("%s: tensor '%s' has invalid dimensions %d x %d\n", f, name.c_str(), ne[0], ne[1]));
        }
        held_record rec;
        rec.ftype = ftype;
        rec.factor.ne[0] = ne[0];
        rec.factor.ne[1] = ne[1];
        const size_t nbytes = (ftype == 0 ? 4 : 2) * (size_t)ne[0] * (size_t)ne[1];
        // Data starts at the next multiple of 32: position 100 gives 131 & ~31 = 128, and position
        // 128 stays 128.
        const size_t data_at = (file.tell() + 31) & ~(size_t)31;
        // Compares with what is left of the file instead of adding `nbytes` to the offset, a sum
        // that could wrap. The first test keeps the subtraction from going below zero.
        if (data_at > file.size || nbytes > file.size - data_at) {
            refuse(llama_format_string("%s: the data of tensor '%s' runs past the end of the file\n", f, name.c_str()));
        }
        // F16 records count with their full size, although their data is skipped.
        pending_bytes += nbytes + LORA_RECORD_OVERHEAD;
        if (pending_bytes > max_pending_bytes) {
            refuse(llama_format_string("%s: the adapter tensors before '%s' do not fit the %zu-byte working memory\n",
                                       f, name.c_str(), max_pending_bytes));
        }
        file.seek(data_at, SEEK_SET);
        if (ftype == 0) {
            rec.factor.data.resize((size_t)ne[0] * (size_t)ne[1]);
            file.read_raw(rec.factor.data.data(), nbytes);
        } else {
            file.seek(data_at + nbytes, SEEK_SET); // kept for pairing, never applied
        }
        pending[name] = std::move(rec);

        auto ita = pending.find(base_name + ".loraA");
        auto itb = pending.find(base_name + ".loraB");
        // The factors may come in either order; whichever arrives second completes the pair.
        if (ita == pending.end() || itb == pending.end()) continue;
        // Tested only once both factors are present, so an F16 record is accepted until its
        // partner appears.
        if (ita->second.ftype != 0 || itb->second.ftype != 0) {
            refuse(llama_format_string("%s: the factors of '%s' must be F32\n", f, base_name.c_str()));
        }
        llama_lora_file_pair pair;
        pair.name = base_name;
        pair.a = std::move(ita->second.factor);
        pair.b = std::move(itb->second.factor);
        // Empties the whole map, not just these two entries, and restarts the count, so the limit
        // applies to the records between two pairs.
        pending.clear();
        pending_bytes = 0;
        // The callback gets a modifiable pair and may move the data out; an exception from it ends
        // the reading.
        on_pair(pair);
    }
}
