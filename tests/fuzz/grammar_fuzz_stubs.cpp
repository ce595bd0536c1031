// The fuzz target links only the parser, the engine and the log; these stand in for the
// model functions that the context-bound grammar entry points call (never reached here).
#include "runtime/llama.h"

extern "C" llama_token llama_token_eos(const struct llama_model *) { return 0; }
extern "C" const struct llama_model *llama_get_model(const struct llama_context *) { return nullptr; }
std::string llama_token_to_piece(const struct llama_context *, llama_token) { return std::string(); }
