// Byte-level BPE: the class-based pre-split and the merge loop shared with the older
// tokenizer.
#include "runtime/vocab/llama_tokenizer_bpe.h"

#include <algorithm>
#include <stdexcept>

#include "runtime/vocab/llama_unicode.h"

// Splits text into words by character class, writes their bytes in the byte alphabet, and joins
// neighbouring symbols by merge rank until no ranked pair is left. Symbols are pointer and length
// views into the words, linked by index, and a length of 0 marks one that was absorbed. Each word
// is merged alone, then its survivors join one chain across words, which is finally looked up in
// the vocabulary. What the vocabulary lacks goes to a callback, the point where the tokenizers
// sharing this loop differ.
int llama_vocab_find_bpe_rank(const llama_vocab &vocab, std::string token_left, std::string token_right) {
    auto replace_all = [](std::string &s, char from, const char *to) {
        std::string out;
        out.reserve(s.size());
        for (char c : s) {
            if (c == from) {
                out += to;
            } else {
                out += c;
            }
        }
        s = std::move(out);
    };
    // Only these by-value copies change. The caller builds the queued pair's text from its own
    // unconverted strings, which must match the symbols' bytes later.
    replace_all(token_left, ' ', "\xC4\xA0");   // U+0120
    replace_all(token_left, '\n', "\xC4\x8A");  // U+010A
    replace_all(token_right, ' ', "\xC4\xA0");
    replace_all(token_right, '\n', "\xC4\x8A");

    const auto it = vocab.merge_ranks.find(std::make_pair(token_left, token_right));
    return it == vocab.merge_ranks.end() ? -1 : it->second;
}

void llm_bpe_add_new_bigram(const llama_vocab &vocab, const std::vector<llm_symbol> &symbols,
                            llm_bigram_bpe::queue &queue, int left, int right) {
    // -1 marks either end of the chain, so callers can pass prev and next unchecked.
    if (left == -1 || right == -1) {
        return;
    }
    std::string left_token(symbols[left].text, symbols[left].length);
    std::string right_token(symbols[right].text, symbols[right].length);
    const int rank_found = llama_vocab_find_bpe_rank(vocab, left_token, right_token);
    // Rank 0 is a valid rank; only a negative result means that the pair does not merge.
    if (rank_found < 0) {
        return;
    }
    llm_bigram_bpe bigram;
    bigram.left = left;
    bigram.right = right;
    bigram.text = left_token + right_token;
    bigram.size = left_token.size() + right_token.size();
    bigram.rank = rank_found;
    queue.push(std::move(bigram));
}

void llm_bpe_merge_word(const llama_vocab &vocab, const std::string &word, std::vector<llm_symbol> &symbols,
                        llm_bigram_bpe::queue &queue, std::vector<llm_symbol> &final_symbols) {
    // Queued pairs hold indices into `symbols`, so both are reset together for each word, while
    // final_symbols keeps growing.
    queue = llm_bigram_bpe::queue();
    symbols.clear();

    int index = 0;
    size_t offset = 0;
    while (offset < word.size()) {
        llm_symbol sym;
        // The cap keeps a character whose lead byte promises more bytes than are left from
        // reaching past the word.
        const size_t char_len = std::min(word.size() - offset, utf8_char_length((uint8_t)word[offset]));
        sym.text = word.c_str() + offset;
        sym.length = char_len;
        offset += char_len;
        sym.prev = index - 1;
        sym.next = offset == word.size() ? -1 : index + 1;
        index++;
        symbols.emplace_back(sym);
    }
    for (size_t i = 1; i < symbols.size(); ++i) {
        llm_bpe_add_new_bigram(vocab, symbols, queue, (int)i - 1, (int)i);
    }

    // lowest rank first; pairs whose symbols changed since they were queued are skipped
    while (!queue.empty()) {
        const llm_bigram_bpe bigram = queue.top();
        queue.pop();

        // These references stay valid through the merge because `symbols` does not grow in this
        // loop.
        llm_symbol &left_symbol = symbols[bigram.left];
        llm_symbol &right_symbol = symbols[bigram.right];
        if (left_symbol.length == 0 || right_symbol.length == 0) {
            continue;
        }
        const size_t joined = left_symbol.length + right_symbol.length;
        // Entries are not removed from the queue when a neighbour changes, so stale ones are
        // caught here. In "abc", if b and c merge first, the queued pair "ab" has 2 bytes but its
        // symbols now span 3, and it is dropped.
        if (joined != bigram.text.size() || bigram.text.compare(0, left_symbol.length, left_symbol.text,
                                                                left_symbol.length) != 0 ||
            bigram.text.compare(left_symbol.length, right_symbol.length, right_symbol.text, right_symbol.length) != 0) {
            continue;
        }

        // Linked neighbours are adjacent in the word, so lengthening the left view is enough to
        // cover both texts.
        left_symbol.length += right_symbol.length;
        right_symbol.length = 0;
        left_symbol.next = right_symbol.next;
        if (right_symbol.next >= 0) {
            symbols[right_symbol.next].prev = bigram.left;
        }
        // The merged symbol can form new pairs on both sides; without queuing them, merging would
        // stop after the first level.
        llm_bpe_add_new_bigram(vocab, symbols, queue, left_symbol.prev, bigram.left);
        llm_bpe_add_new_bigram(vocab, symbols, queue, bigram.left, left_symbol.next);
    }

    // A merge keeps the left slot, so vector order is still text order. Links are rewritten as
    // positions in final_symbols: if the first word leaves 2 symbols, the next word's first one
    // gets index 2 and prev 1.
    for (const llm_symbol &sym : symbols) {
        if (sym.length == 0) {
            continue;
        }
        llm_symbol chained = sym;
        chained.prev = final_symbols.empty() ? -1 : (int)final_symbols.size() - 1;
        chained.next = -1;
        if (!final_symbols.empty()) {
            final_symbols.back().next = (int)final_symbols.size();
        }
        final_symbols.push_back(chained);
    }
}

namespace {

bool is_letter_or_digit(unicode_category c) { return c == UNICODE_CATEGORY_LETTER || c == UNICODE_CATEGORY_DIGIT; }

bool is_letter_digit_or_space(unicode_category c) {
    return c == UNICODE_CATEGORY_LETTER || c == UNICODE_CATEGORY_DIGIT || c == UNICODE_CATEGORY_WHITESPACE;
}

} // namespace

std::vector<std::string> llm_tokenizer_bpe::bpe_gpt2_preprocess(const std::string &text) {
    std::vector<std::string> words;

    // One string per code point, so that the lookahead below compares whole characters, not bytes.
    std::vector<std::string> chars;
    for (uint32_t cp : utf8_decode_to_code_points(text)) {
        chars.push_back(utf8_encode_code_point(cp));
    }

    enum class collecting { none, letters, digits, others, spaces };
    collecting mode = collecting::none;
    std::string word;
    auto category = [](const std::string &c) {
        // Lookahead past the end is empty and so counts as neither letter, digit nor whitespace.
        return c.empty() ? UNICODE_CATEGORY_UNIDENTIFIED : utf8_first_char_category(c);
    };
    auto emit = [&](std::string w) {
        if (!w.empty()) words.push_back(std::move(w));
    };

    const size_t n = chars.size();
    static const std::string empty;
    for (size_t i = 0; i < n; i++) {
        const std::string &c = chars[i];
        const std::string &c1 = i + 1 < n ? chars[i + 1] : empty;
        const std::string &c2 = i + 2 < n ? chars[i + 2] : empty;
        const size_t remaining = n - i;

        // contractions: only these lower-case forms; the collecting mode stays as it was
        if (remaining >= 2 && c == "'" && (c1 == "s" || c1 == "t" || c1 == "m" || c1 == "d")) {
            emit(std::move(word));
            word.clear();
            emit(c + c1);
            i += 1;
            continue;
        }
        if (remaining >= 3 && c == "'" && ((c1 == "r" && c2 == "e") || (c1 == "v" && c2 == "e") ||
                                           (c1 == "l" && c2 == "l"))) {
            emit(std::move(word));
            word.clear();
            emit(c + c1 + c2);
            i += 2;
            continue;
        }

        const unicode_category cat = category(c);
        const unicode_category cat1 = category(c1);
        // A space that opens a word takes its mode from the character after it, which keeps the
        // space attached to what follows.
        const bool space_first = word.empty() && c == " ";
        bool split = false;
        switch (mode) {
        case collecting::none:
            if (cat == UNICODE_CATEGORY_LETTER || (space_first && cat1 == UNICODE_CATEGORY_LETTER)) {
                mode = collecting::letters;
            } else if (cat == UNICODE_CATEGORY_DIGIT || (space_first && cat1 == UNICODE_CATEGORY_DIGIT)) {
                mode = collecting::digits;
            } else if (!is_letter_digit_or_space(cat) || (space_first && !is_letter_digit_or_space(cat1))) {
                mode = collecting::others;
            } else if (cat == UNICODE_CATEGORY_WHITESPACE && cat1 == UNICODE_CATEGORY_WHITESPACE) {
                mode = collecting::spaces;
            } else if (cat == UNICODE_CATEGORY_WHITESPACE) {
                // Ends the word before a lone whitespace character or the last of a pair, so that
                // it leads the next word: "a  b" gives "a", " " and " b".
                split = true;
            }
            break;
        case collecting::letters:
            split = cat != UNICODE_CATEGORY_LETTER;
            break;
        case collecting::digits:
            split = cat != UNICODE_CATEGORY_DIGIT;
            break;
        case collecting::others:
            split = is_letter_digit_or_space(cat);
            break;
        case collecting::spaces:
            // the last whitespace character of a run starts the next word
            split = is_letter_or_digit(cat1);
            break;
        }

        const bool last = c1.empty();
        // This overrides a split chosen above: in "Hi!" the mark would end the letters, yet the
        // result is the single word "Hi!".
        if (last) {
            // the last character always ends up in the last word
            word += c;
            split = true;
        }
        if (split) {
            emit(std::move(word));
            // The splitting character opens the next word. In "Hello world" the space ends "Hello"
            // and starts " world", and the mode is chosen afresh at the "w".
            word = last ? std::string() : c;
            mode = collecting::none;
        } else {
            word += c;
        }
    }

    std::vector<std::string> encoded;
    encoded.reserve(words.size());
    for (const std::string &w : words) {
        std::string e;
        for (char b : w) {
            // The cast keeps bytes from 0x80 up from turning negative where char is signed. A
            // character of two bytes becomes two alphabet characters.
            e += bpe_byte_to_utf8((uint8_t)b);
        }
        encoded.push_back(std::move(e));
    }
    return encoded;
}

void llm_bpe_tokenize_words(const llama_vocab &vocab, const std::vector<std::string> &words,
                            std::vector<llm_symbol> &symbols, llm_bigram_bpe::queue &queue,
                            std::vector<llm_symbol> &final_symbols, std::vector<llama_token> &output,
                            llm_bpe_byte_speller spell_byte) {
    // Cleared once per text, not per word, because each word links onto the survivors of the one
    // before.
    final_symbols.clear();
    for (const std::string &word : words) {
        llm_bpe_merge_word(vocab, word, symbols, queue, final_symbols);
    }

    symbols = final_symbols;
    // The walk below starts by reading symbol 0, which does not exist when there were no words.
    if (symbols.empty()) {
        return;
    }
    for (int i = 0; i != -1; i = symbols[i].next) {
        const llm_symbol &symbol = symbols[i];
        if (symbol.length == 0) {
            continue;
        }
        const std::string str(symbol.text, symbol.length);
        const auto token = vocab.token_to_id.find(str);
        if (token != vocab.token_to_id.end()) {
            output.push_back(token->second);
            continue;
        }
        // The callback runs once per byte of the symbol, so one unknown symbol can add several
        // ids.
        for (char b : str) {
            spell_byte(vocab, b, output);
        }
    }
}

void llm_tokenizer_bpe::tokenize(const std::string &text, std::vector<llama_token> &output) {
    // Kept in a local for the whole call because the symbols point into these strings. The member
    // vectors still hold those pointers after the return, so they must not be read before the next
    // call refills them.
    const std::vector<std::string> words = bpe_gpt2_preprocess(text);
    llm_bpe_tokenize_words(vocabulary, words, symbols, queue, final_symbols, output,
                           [](const llama_vocab &vocab, char b, std::vector<llama_token> &out) {
                               const auto byte_token = vocab.token_to_id.find(std::string(1, b));
                               if (byte_token == vocab.token_to_id.end()) {
                                   // Ids of earlier symbols are already in the output when this is
                                   // raised. llama_tokenize discards them and returns 0.
                                   throw std::runtime_error("ERROR: byte not found in vocab");
                               }
                               out.push_back(byte_token->second);
                           });
}
