// The AVX2 kernels. This file alone is compiled with -mavx2 -mno-fma (fused multiply-adds would
// change the results); its kernels run only where the processor reports AVX2.

#if ! defined (__AVX2__)
 #error "compile this file for AVX2 (CMakeLists.txt)"
#else
 #include "../simd/Avx2.h"
 #include "KernelsInstantiation.h"

namespace kivo
{
    // Two tanh registers in flight (four spill); a register of oscillators pays from three on.
    extern const KernelSet avx2Kernels;
    const KernelSet avx2Kernels = KernelsOver<simd::Avx2, simd::Avx2, 2, simd::Avx2, 3>::set;
}
#endif
