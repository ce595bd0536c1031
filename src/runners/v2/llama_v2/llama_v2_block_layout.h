// Which of tensor library v2's block layout families a file's quantised tensors are stored
// in, and which types the family that the layout switch selects can compute.
#pragma once

#include "ggml_v2.h"
#include "runners/v2/gpt_v2_common.h"
#include "runners/v2/llama_v2/llama_v2_internal.h"

enum class llama_v2_block_family {
    shuffled,   // unversioned GGML, GGMF and GGJT v1 files
    unshuffled, // GGJT v2 files
    other,      // GGJT v3 files: the blocks of the current runtime
};

inline llama_v2_block_family llama_v2_file_block_family(llama_v2_file_version version) {
    switch (version) {
    case LLAMA_V2_FILE_VERSION_GGJT_V2: return llama_v2_block_family::unshuffled;
    case LLAMA_V2_FILE_VERSION_GGJT_V3: return llama_v2_block_family::other;
    default: return llama_v2_block_family::shuffled;
    }
}

inline llama_v2_block_family llama_v2_live_block_family() {
    return GetQuantsUnshuffled() ? llama_v2_block_family::unshuffled : llama_v2_block_family::shuffled;
}

// F32 and F16 always; a block type of the model files when the live family has its row
// functions (Q4_2 and Q4_3 exist only in the shuffled one).
inline bool llama_v2_live_layout_computes(ggml_v2_type type) {
    if (type == GGML_V2_TYPE_F32 || type == GGML_V2_TYPE_F16) return true;
    return type <= GGML_V2_TYPE_Q8_0 && gpt_v2::computable_in_live_layout(type);
}
