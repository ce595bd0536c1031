// A build without the CUDA code has no device: every matrix product stays on the CPU.
#include "cuda/device_api.h"

namespace qmre_v2 {
namespace cuda {

const device_api* platform_device_api() { return nullptr; }

}  // namespace cuda
}  // namespace qmre_v2
