// The processor's features as the C library recorded them when the program
// started: CPU_FEATURE_ACTIVE(name) (AVX2, SHA, SSSE3, SSE4_1 ...) reads that
// record and does not ask the processor again, which costs several
// microseconds per question (cpuid) on a virtual machine. x86-64 only.
#pragma once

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
