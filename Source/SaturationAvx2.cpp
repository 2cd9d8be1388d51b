// The AVX2 instantiation of the vector tanh. This file alone is compiled with -mavx2 (and never
// with FMA, which would fuse the kernel's multiplies and adds and change its results); it runs
// only where the processor reports AVX2 (Avx2Kernels.h).

#include "Avx2Kernels.h"

#if defined (__AVX2__)
 #include <immintrin.h>
 #include "TanhKernel.h"

namespace
{
    // Offers the same member names as the Sse2 struct in Saturation.cpp, with eight lanes instead
    // of four, so the same kernel templates accept either. An operation added to one is needed in
    // the other as soon as the templates call it.
    struct Avx2
    {
        using F = __m256;
        using I = __m256i;
        static constexpr int lanes = 8;

        static F broadcast (float v) noexcept  { return _mm256_set1_ps (v); }
        static I broadcastInt (int v) noexcept { return _mm256_set1_epi32 (v); }
        static F load (const float* p) noexcept { return _mm256_loadu_ps (p); }
        static void store (float* p, F v) noexcept { _mm256_storeu_ps (p, v); }

        static F add (F a, F b) noexcept    { return _mm256_add_ps (a, b); }
        static F sub (F a, F b) noexcept    { return _mm256_sub_ps (a, b); }
        static F mul (F a, F b) noexcept    { return _mm256_mul_ps (a, b); }
        static F div (F a, F b) noexcept    { return _mm256_div_ps (a, b); }
        static F bitAnd (F a, F b) noexcept { return _mm256_and_ps (a, b); }
        static F bitXor (F a, F b) noexcept { return _mm256_xor_ps (a, b); }
        static F andNot (F a, F b) noexcept { return _mm256_andnot_ps (a, b); }
        // The blend takes its second operand where the mask's sign bit is set, hence b before a.
        // Swapping them would invert the choice.
        static F choose (F mask, F a, F b) noexcept { return _mm256_blendv_ps (b, a, mask); }
        // The unordered predicate makes a NaN lane count as not less, matching the SSE2 version.
        // The result has one bit per lane: if only lanes 0 and 7 qualify, it is 129.
        static unsigned notLessMask (F a, F b) noexcept { return (unsigned) _mm256_movemask_ps (_mm256_cmp_ps (a, b, _CMP_NLT_UQ)); }

        static I bitsOf (F a) noexcept   { return _mm256_castps_si256 (a); }
        static F floatsOf (I a) noexcept { return _mm256_castsi256_ps (a); }
        static I greater (I a, I b) noexcept { return _mm256_cmpgt_epi32 (a, b); }
        static I equal (I a, I b) noexcept   { return _mm256_cmpeq_epi32 (a, b); }
        static I addInt (I a, I b) noexcept  { return _mm256_add_epi32 (a, b); }
        static I subInt (I a, I b) noexcept  { return _mm256_sub_epi32 (a, b); }
        static I shiftLeft23 (I a) noexcept  { return _mm256_slli_epi32 (a, 23); }
        // Truncates toward zero like the SSE2 conversion, so 2.9 gives 2 and -2.9 gives -2.
        static I truncate (F a) noexcept     { return _mm256_cvttps_epi32 (a); }
        static F toFloat (I a) noexcept      { return _mm256_cvtepi32_ps (a); }
        // Selects byte by byte from the top bit of each mask byte, so the mask must fill whole
        // lanes with ones or zeros. A mask with only the sign bit set would take just one byte of
        // a.
        static I chooseInt (I mask, I a, I b) noexcept { return _mm256_blendv_epi8 (b, a, mask); }

        // Lane 0 of a register filled with v, so a single value follows the same arithmetic as a
        // full group of eight.
        template <typename Op>
        static float applyToOne (Op op, float v) noexcept { return _mm256_cvtss_f32 (op (_mm256_set1_ps (v))); }
    };
}

namespace kivo
{
    // Two registers in flight (measured faster than four, which spill).
    void saturateAvx2 (float* samples, int numSamples) noexcept { tanhkernel::saturate<Avx2, 2> (samples, numSamples); }
    void tanhAvx2 (float* values, int numValues) noexcept      { tanhkernel::tanhOnly<Avx2, 2> (values, numValues); }
}
#endif
