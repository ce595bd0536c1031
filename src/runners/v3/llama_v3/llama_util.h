// Text helpers of the pre-GGUF LLaMA runtimes (this generation's and the version-2 one):
// printf-style formatting into a string and the text of a tensor shape.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#ifdef __GNUC__
#define LLAMA_UTIL_FORMAT(...) __attribute__((format(printf, __VA_ARGS__)))
#else
#define LLAMA_UTIL_FORMAT(...)
#endif

// printf-style formatting into a string of exactly the formatted length.
std::string llama_util_format_string(const char *fmt, ...) LLAMA_UTIL_FORMAT(1, 2);

// "%5u" for the first extent, then " x %5u" for each further one (at most 255 bytes of
// text); an empty shape raises std::out_of_range.
std::string tensor_shape_to_string(const std::vector<uint32_t> &ne);
