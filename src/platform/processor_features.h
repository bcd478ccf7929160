// The processor's features as the C library recorded them when the program
// started. Reading that record does not ask the processor again, which costs
// several microseconds per question (cpuid) on a virtual machine. Each answer
// is false where the program is not built for x86-64.
#pragma once

namespace pv::os {

// AVX2, with its registers saved by the system.
bool ProcessorHasAvx2();
// The SHA extensions, and the SSSE3 and SSE4.1 instructions used beside them.
bool ProcessorHasShaInstructions();

}  // namespace pv::os
