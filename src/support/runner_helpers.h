// Helpers that the older runners and the service share: the weight-orientation test, the
// graph-compute helper, in-place replacement, UTF-8 and wide-text conversion, vector
// printing and a reader of flat JSON vocabularies.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ggml.h"
#include "qmre.h"
#include "support/process_record.h"

// The shared work buffer of qmre_graph_compute_helper. Graphs are computed on the CPU
// backend, which keeps a work buffer of its own; this record stays empty.
extern qmre::process_record<std::vector<uint8_t>> compute_work_buffer;

// True when the tensor name is one of the GPT-J or GPT-2 weights that a file of a
// neighbouring version stores in the other orientation.
bool should_transpose_layer(std::string name);

// Computes the graph with n_threads threads. Not re-entrant: one graph at a time.
void qmre_graph_compute_helper(ggml_cgraph *graph, int n_threads);

// Replaces every occurrence of `needle` in `str` by `replacement`, left to right; text that
// a replacement inserted is not searched again. An empty needle changes nothing.
void utreplace(std::string &str, const std::string &needle, const std::string &replacement);

// UTF-8 to and from wide text (one code point per wide character). Invalid input throws
// std::range_error.
QMRE_API std::string convert_to_utf8(const std::wstring &str);
QMRE_API std::wstring convert_to_wstring(const std::string &str);

// Print "[a,b,...]" and a newline to standard output; the float form prints at most the
// first 21 values.
QMRE_API void print_vec(std::vector<std::string> &embd);
QMRE_API void print_tok_vec(std::vector<int32_t> &embd);
QMRE_API void print_tok_vec(std::vector<float> &embd);

// Reads a flat JSON object of text keys and integer values. A file that cannot be opened is
// reported on standard error and gives an empty map; a value that is not an int32 maps to 0.
QMRE_API std::map<std::string, int32_t> json_parse(const std::string &fname);
