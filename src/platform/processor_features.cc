#include "platform/processor_features.h"

#if defined(__x86_64__)
#if defined(__clang__) && !defined(_Bool)
// The header is C: GCC takes its _Bool in C++ as well, clang does not.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#endif

namespace pv::os {

#if defined(__x86_64__)
bool ProcessorHasAvx2() { return CPU_FEATURE_ACTIVE(AVX2); }
bool ProcessorHasShaInstructions() {
  return CPU_FEATURE_ACTIVE(SHA) && CPU_FEATURE_ACTIVE(SSSE3) && CPU_FEATURE_ACTIVE(SSE4_1);
}
#else
bool ProcessorHasAvx2() { return false; }
bool ProcessorHasShaInstructions() { return false; }
#endif

}  // namespace pv::os
