// The AVX-512 kernels. This file alone is compiled for AVX-512 F/BW/DQ/VL, with contraction into
// fused multiply-adds switched off (they would change the results); its kernels run only where the
// processor reports the set.

#if ! (defined (__AVX512F__) && defined (__AVX512BW__) && defined (__AVX512DQ__) && defined (__AVX512VL__))
 #error "compile this file for AVX-512 F, BW, DQ and VL (CMakeLists.txt)"
#else
 // GCC 12's own AVX-512 intrinsics start several conversions from a deliberately undefined
 // register, which its flow analysis then reports as uninitialised.
 #if defined (__GNUC__) && ! defined (__clang__)
  #pragma GCC diagnostic ignored "-Wuninitialized"
 #endif
 #include "../simd/Avx2.h"
 #include "../simd/Avx512.h"
 #include "KernelsInstantiation.h"

namespace kivo
{
    // Four tanh registers in flight (32 registers hold them). One voice's bank alone (the voices
    // rendering one by one) is faster four oscillators to a register: its phase recursion is
    // latency-bound, and the AVX-512 compare-to-mask steps lengthen it.
    extern const KernelSet avx512Kernels;
    const KernelSet avx512Kernels = KernelsOver<simd::Avx512, simd::Avx512, 4, simd::Avx2, 3>::set;
}
#endif
