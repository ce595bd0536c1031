/*
 * Converts between UTF-8 text and code points, maps single bytes to printable characters and back,
 * and sorts characters into classes. The decoder is the strict part: it throws on malformed input,
 * while the length lookup merely reads the lead byte and leaves checking to its callers. The byte
 * alphabet is built with the encoder, and its reverse map is derived from the same table, so the
 * two directions agree. The reverse and class maps are function-local statics filled on first
 * call; the tables they read must be ready by then.
 */
#include "runtime/vocab/llama_unicode.h"


#include <cstdio>
#include <stdexcept>
#include <unordered_map>

// The high four bits pick the entry: 0xE2 >> 4 is 14, which gives 3. No entry is 0, so a loop
// advancing by this length makes progress even on malformed text.
size_t utf8_char_length(uint8_t byte) {
    static const size_t lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return lookup[byte >> 4];
}

std::vector<uint32_t> utf8_decode_to_code_points(const std::string &utf8) {
    std::vector<uint32_t> result;
    const size_t n = utf8.size();
    size_t offset = 0;
    // Reads utf8[i] without a bounds check, so the conditions below test the offset against n
    // first and rely on short-circuiting.
    auto cont = [&](size_t i) { return ((uint8_t)utf8[i] & 0xC0) == 0x80; };
    while (offset < n) {
        const uint8_t b = (uint8_t)utf8[offset];
        if (b < 0x80) {
            result.push_back(b);
            offset += 1;
        } else if (b < 0xC0) {
            throw std::invalid_argument("invalid character");
        } else if (b < 0xE0) {
            if (offset + 1 >= n || !cont(offset + 1)) throw std::invalid_argument("invalid character");
            result.push_back(((b & 0x1F) << 6) | ((uint8_t)utf8[offset + 1] & 0x3F));
            offset += 2;
        } else if (b < 0xF0) {
            if (offset + 2 >= n || !cont(offset + 1) || !cont(offset + 2)) {
                throw std::invalid_argument("invalid character");
            }
            // Four bits come from the lead byte and six from each continuation byte: E2 82 AC
            // gives 0x2000 | 0x80 | 0x2C = 0x20AC.
            result.push_back(((b & 0x0F) << 12) | (((uint8_t)utf8[offset + 1] & 0x3F) << 6) |
                             ((uint8_t)utf8[offset + 2] & 0x3F));
            offset += 3;
        } else if (b < 0xF8) {
            if (offset + 3 >= n || !cont(offset + 1) || !cont(offset + 2) || !cont(offset + 3)) {
                throw std::invalid_argument("invalid character");
            }
            result.push_back(((b & 0x07) << 18) | (((uint8_t)utf8[offset + 1] & 0x3F) << 12) |
                             (((uint8_t)utf8[offset + 2] & 0x3F) << 6) | ((uint8_t)utf8[offset + 3] & 0x3F));
            offset += 4;
        } else {
            throw std::invalid_argument("invalid string");
        }
    }
    return result;
}

std::string utf8_encode_code_point(uint32_t cp) {
    std::string result;
    if (cp < 0x80) {
        result.push_back((char)cp);
    } else if (cp < 0x800) {
        // U+010A gives 0xC0 | 4 and 0x80 | 0x0A, the bytes C4 8A that the vocabulary loader looks
        // up as the newline text.
        result.push_back((char)(0xC0 | (cp >> 6)));
        result.push_back((char)(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        result.push_back((char)(0xE0 | (cp >> 12)));
        result.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
        result.push_back((char)(0x80 | (cp & 0x3F)));
    } else if (cp <= 0x10FFFF) {
        result.push_back((char)(0xF0 | (cp >> 18)));
        result.push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
        result.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
        result.push_back((char)(0x80 | (cp & 0x3F)));
    } else {
        throw std::invalid_argument("invalid codepoint");
    }
    return result;
}

qmre::process_record<std::vector<std::string>> special;

std::vector<std::string> make_special_alphabet() {
    std::vector<std::string> out(256);
    uint32_t next = 0x100;
    for (uint32_t b = 0; b < 256; ++b) {
        const bool self = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
        // The counter advances only for bytes without a character of their own. Byte 0x0A is the
        // eleventh of these, so it gets U+010A; the space, 0x20, gets U+0120.
        out[b] = utf8_encode_code_point(self ? b : next++);
    }
    return out;
}

// The byte alphabet is the one table `special`, built at start-up.
std::string bpe_byte_to_utf8(uint8_t byte) { return (*special)[byte]; }

uint8_t bpe_utf8_to_byte(const std::string &utf8) {
    static const std::unordered_map<std::string, uint8_t> map = [] {
        std::unordered_map<std::string, uint8_t> m;
        for (int b = 0; b < 256; ++b) m[(*special)[b]] = (uint8_t)b;
        return m;
    }();
    auto it = map.find(utf8);
    if (it == map.end()) {
        // name the character: its code point when the text is one, else its bytes
        std::string what;
        char buf[16];
        try {
            const std::vector<uint32_t> cps = utf8_decode_to_code_points(utf8);
            for (uint32_t cp : cps) {
                snprintf(buf, sizeof(buf), "%sU+%04X", what.empty() ? "" : " ", cp);
                what += buf;
            }
        } catch (const std::invalid_argument &) {
            what.clear();
        }
        // Empty text decodes without an error to no code points, and the byte loop adds nothing
        // either, which leads to the "(empty text)" wording.
        if (what.empty()) {
            for (unsigned char b : utf8) {
                snprintf(buf, sizeof(buf), "%s0x%02X", what.empty() ? "" : " ", b);
                what += buf;
            }
        }
        throw std::out_of_range("the byte alphabet has no character " + (what.empty() ? std::string("(empty text)") : what));
    }
    return it->second;
}

// --- character classes of the byte-level BPE pre-split

const std::vector<uint8_t> &unicode_category_map() {
    static const std::vector<uint8_t> map = [] {
        std::vector<uint8_t> m;
        const unicode_range_table_set &tables = *unicode_range_tables;
        for (size_t i = 0; i < tables.size(); ++i) {
            for (const auto &range : tables[i]) {
                // The upper bound limits the size of the map and keeps ++cp from wrapping round;
                // reversed ranges are skipped before they can cause a resize.
                if (range.first > range.second || range.second > 0x10FFFF) continue;
                if (m.size() <= range.second) m.resize(range.second + 1, UNICODE_CATEGORY_UNIDENTIFIED);
                // Table i stands for class i + 1, so the order of the tables must follow the
                // values of unicode_category.
                for (uint32_t cp = range.first; cp <= range.second; ++cp) m[cp] = (uint8_t)(i + 1);
            }
        }
        return m;
    }();
    return map;
}

unicode_category utf8_first_char_category(const std::string &utf8) {
    if (utf8.empty()) return UNICODE_CATEGORY_UNIDENTIFIED;
    const size_t first = utf8_char_length((uint8_t)utf8[0]);
    // The clamp lets a truncated character reach the decoder, which then throws; a successful
    // decode therefore yields the one code point read below.
    const size_t len = first < utf8.size() ? first : utf8.size();
    const std::vector<uint32_t> cps = utf8_decode_to_code_points(utf8.substr(0, len));
    const std::vector<uint8_t> &map = unicode_category_map();
    const uint32_t cp = cps.at(0);
    return cp < map.size() ? (unicode_category)map[cp] : UNICODE_CATEGORY_UNIDENTIFIED;
}
