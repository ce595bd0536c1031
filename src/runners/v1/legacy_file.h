// Reading the oldest GPT-family model files: the shared record reader of the GPT-family
// framing, and the limits that keep hostile header values away from tensor library v1.
#pragma once

#include <cstdint>

#include "runners/common/gpt_family_file.h"

namespace legacy_v1 {

using gpt_family::max_name_length;
using gpt_family::model_file;
using gpt_family::mul_ok;

// Largest element count and byte size of one tensor: tensor library v1 counts elements in
// int32 and its kernels form byte offsets in 32-bit signed arithmetic.
constexpr uint64_t max_tensor_elements = 0x7fffffffull;
constexpr uint64_t max_tensor_bytes = 0x7fffffffull;

} // namespace legacy_v1
