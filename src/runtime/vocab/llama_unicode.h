// UTF-8 decoding and encoding and the byte alphabet of byte-level BPE vocabularies
// (the GPT-2 byte-to-unicode table), shared by the vocabulary, the tokenizers and the
// token pieces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/process_record.h"

// Byte length of the UTF-8 sequence that `byte` starts (1 for ASCII and for a stray
// continuation byte, 2, 3 or 4 otherwise); no validation.
size_t utf8_char_length(uint8_t byte);

// Decodes UTF-8; raises std::invalid_argument "invalid character" or "invalid string".
std::vector<uint32_t> utf8_decode_to_code_points(const std::string &utf8);

// Encodes one code point; raises std::invalid_argument "invalid codepoint" above U+10FFFF.
std::string utf8_encode_code_point(uint32_t cp);

// The byte's character in the byte alphabet, and back (std::out_of_range for a text
// outside the alphabet).
std::string bpe_byte_to_utf8(uint8_t byte);
uint8_t bpe_utf8_to_byte(const std::string &utf8);

// --- character classes of the byte-level BPE pre-split

#include "runtime/vocab/unicode_tables.h"

// The class of every code point of the class tables, indexed by code point, built on first
// use (a table later in class order wins); code points past its end are unidentified.
const std::vector<uint8_t> &unicode_category_map();

// The class of the first character of a UTF-8 text (decoded with the rules and errors of
// utf8_decode_to_code_points); the empty text is unidentified.
unicode_category utf8_first_char_category(const std::string &utf8);

// --- byte alphabet of byte-level BPE vocabularies

// Entry b is the UTF-8 text that byte b stands for (the GPT-2 byte-to-unicode table):
// bytes 0x21-0x7E, 0xA1-0xAC and 0xAE-0xFF stand for the code point of the same value;
// the other 68 bytes, in increasing order, for U+0100 onwards.
std::vector<std::string> make_special_alphabet();

// The alphabet above, 256 entries.
extern qmre::process_record<std::vector<std::string>> special;
