// The SSE2 kernels: the baseline of every x86-64 processor, compiled with the project's own flags.

#if defined (__SSE2__)
 #include "../simd/Sse2.h"
 #include "KernelsInstantiation.h"

namespace kivo
{
    // Eight tanh registers in flight; the oscillator pairs pay from four oscillators on.
    extern const KernelSet sse2Kernels;
    const KernelSet sse2Kernels = KernelsOver<simd::Sse2, simd::Sse2, 8, simd::Sse2, 4>::set;
}
#endif
