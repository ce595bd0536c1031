#include "runners/v3/llama_v3/llama_util.h"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>

#include "runtime/llama_file.h"

std::string llama_util_format_string(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = llama_vformat_string(fmt, ap);
    va_end(ap);
    return s;
}

std::string tensor_shape_to_string(const std::vector<uint32_t> &ne) {
    if (ne.empty()) throw std::out_of_range("tensor_shape_to_string: empty shape");
    char buf[256];
    int len = snprintf(buf, sizeof(buf), "%5u", ne.at(0));
    for (size_t i = 1; i < ne.size() && len >= 0 && (size_t)len < sizeof(buf); i++) {
        len += snprintf(buf + len, sizeof(buf) - (size_t)len, " x %5u", ne.at(i));
    }
    return buf;
}
