// qmre_make_demo_model: writes a small GGUF llama model with a SentencePiece-style
// vocabulary of English words, so that a front-end has something to generate text from
// without downloading anything. The weights are random; the output layer favours whole
// words over raw bytes, so the generated text reads as (nonsensical) words.
//   qmre_make_demo_model PATH
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gguf_fixtures.h"

namespace {

const char *const words[] = {
    "the", "of", "and", "a", "to", "in", "is", "you", "that", "it", "he", "was", "for", "on", "are", "as",
    "with", "his", "they", "I", "at", "be", "this", "have", "from", "or", "one", "had", "by", "word", "but",
    "not", "what", "all", "were", "we", "when", "your", "can", "said", "there", "use", "an", "each", "which",
    "she", "do", "how", "their", "if", "will", "up", "other", "about", "out", "many", "then", "them", "these",
    "so", "some", "her", "would", "make", "like", "him", "into", "time", "has", "look", "two", "more", "write",
    "go", "see", "number", "no", "way", "could", "people", "my", "than", "first", "water", "been", "call",
    "who", "oil", "its", "now", "find", "long", "down", "day", "did", "get", "come", "made", "may", "part",
    "Once", "upon", "little", "old", "house", "forest", "king", "queen", "river", "night", "morning", "road",
    "child", "story", "village", "castle", "dragon", "garden", "friend", "light", "dark", "quiet", "small",
    "great", "happy", "strange", "walked", "found", "saw", "knew", "wanted", "lived", "there", "far", "away",
    "over", "under", "through", "again", "never", "always", "every", "morning", "cat", "dog", "bird", "tree",
    "door", "window", "sea", "sky", "sun", "moon", "star", "stone", "fire", "wind", "rain", "snow", "mountain",
    "city", "street", "book", "letter", "song", "voice", "heart", "hand", "eyes", "face", "name", "home",
    "began", "looked", "asked", "turned", "opened", "smiled", "ran", "stood", "heard", "told", "thought",
    "Then", "The", "She", "He", "They", "It", "In", "And", "But", "One",
};

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: qmre_make_demo_model PATH\n");
        return 2;
    }
    const std::string sp = "\xe2\x96\x81"; // the SentencePiece space marker

    fixtures::vocab_recipe v;
    v.add("<unk>", 0.0f, fixtures::TOKEN_UNKNOWN);
    v.add("<s>", 0.0f, fixtures::TOKEN_CONTROL);
    v.add("</s>", 0.0f, fixtures::TOKEN_CONTROL);
    for (int b = 0; b < 256; ++b) {
        char buf[8];
        snprintf(buf, sizeof buf, "<0x%02X>", b);
        v.add(buf, 0.0f, fixtures::TOKEN_BYTE);
    }
    const size_t first_word = v.tokens.size();
    v.add(sp, -1000.0f, fixtures::TOKEN_NORMAL);
    for (const char *p : {".", ",", "!", "?"}) v.add(p, -5.0f, fixtures::TOKEN_NORMAL);
    float score = -1.0f;
    for (const char *w : words) {
        if (v.find(sp + w) >= 0) continue;
        v.add(sp + w, score, fixtures::TOKEN_NORMAL);
        score -= 0.01f;
    }
    // the letters, so that any word of the prompt can be spelled
    for (char c = 'a'; c <= 'z'; ++c) v.add(std::string(1, c), -100.0f, fixtures::TOKEN_NORMAL);
    for (char c = 'A'; c <= 'Z'; ++c) v.add(std::string(1, c), -100.0f, fixtures::TOKEN_NORMAL);

    fixtures::model_recipe desc;
    desc.n_ctx_train = 2048;
    desc.n_embd = 128;
    desc.n_head = 4;
    desc.n_layer = 2;
    desc.n_ff = 256;
    desc.seed = 2024;
    desc.vocab = v;

    fixtures::gguf_builder b;
    b.skip_tensor = [](const std::string &name) { return name == "output.weight"; };
    fixtures::build_model(b, desc);
    gguf_set_val_str(b.ctx(), "general.name", "qmre demo");

    // The output layer: random rows, scaled up for whole words and down for bytes and
    // letters, so that words win most draws.
    const int64_t n_embd = desc.n_embd, n_vocab = (int64_t)v.tokens.size();
    ggml_init_params params = {ggml_tensor_overhead() + (size_t)(n_embd * n_vocab) * sizeof(float) + 64, nullptr, false};
    ggml_context *c = ggml_init(params);
    ggml_tensor *out = ggml_new_tensor_2d(c, GGML_TYPE_F32, n_embd, n_vocab);
    ggml_set_name(out, "output.weight");
    float *w = (float *)out->data;
    uint32_t state = 77;
    for (int64_t row = 0; row < n_vocab; ++row) {
        const bool word = (size_t)row > first_word && v.tokens[(size_t)row].compare(0, sp.size(), sp) == 0;
        const float scale = word ? 4.0f : 0.05f;
        for (int64_t i = 0; i < n_embd; ++i) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            w[row * n_embd + i] = ((float)(state >> 8) / (float)(1u << 24) - 0.5f) * scale;
        }
    }
    gguf_add_tensor(b.ctx(), out);

    const bool ok = b.write(argv[1]);
    ggml_free(c);
    if (!ok) {
        fprintf(stderr, "qmre_make_demo_model: cannot write %s\n", argv[1]);
        return 1;
    }
    printf("wrote %s (%lld tokens)\n", argv[1], (long long)n_vocab);
    return 0;
}
