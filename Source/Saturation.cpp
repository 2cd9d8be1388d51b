/*
 * Replaces each float of a buffer in place with its tanh, or with tanh (1.5 x) * 0.8, using the
 * widest instruction set the build and the processor offer. Sse2 wraps four-lane intrinsics under
 * neutral names, and the templates of TanhKernel.h are instantiated with it, so the algorithm
 * itself is not written here. A call without a kernel asks bestKernel and passes the answer to the
 * overload that takes one, which branches to the matching loop. Nothing is stored between calls.
 */
#include "Saturation.h"
#include "Avx2Kernels.h"

#include <cmath>

#if defined (__SSE2__)
 #include <emmintrin.h>
 #include "TanhKernel.h"
#endif

namespace kivo
{
#if defined (__SSE2__)
namespace
{
    // SSE2, part of every x86-64 processor.
    struct Sse2
    {
        using F = __m128;
        using I = __m128i;
        static constexpr int lanes = 4;

        static F broadcast (float v) noexcept  { return _mm_set1_ps (v); }
        static I broadcastInt (int v) noexcept { return _mm_set1_epi32 (v); }
        // Unaligned load and store, so a run may start at any float of a buffer.
        static F load (const float* p) noexcept { return _mm_loadu_ps (p); }
        static void store (float* p, F v) noexcept { _mm_storeu_ps (p, v); }

        static F add (F a, F b) noexcept    { return _mm_add_ps (a, b); }
        static F sub (F a, F b) noexcept    { return _mm_sub_ps (a, b); }
        static F mul (F a, F b) noexcept    { return _mm_mul_ps (a, b); }
        static F div (F a, F b) noexcept    { return _mm_div_ps (a, b); }
        static F bitAnd (F a, F b) noexcept { return _mm_and_ps (a, b); }
        static F bitXor (F a, F b) noexcept { return _mm_xor_ps (a, b); }
        static F andNot (F a, F b) noexcept { return _mm_andnot_ps (a, b); }
        // Picks bit by bit, a where the mask is 1 and b where it is 0, so each lane of the mask
        // must be all ones or all zeros, as the comparisons deliver it.
        static F choose (F mask, F a, F b) noexcept { return _mm_or_ps (_mm_and_ps (mask, a), _mm_andnot_ps (mask, b)); }
        // Bit i is set when lane i is not less. "Not less" also holds for NaN, which "greater or
        // equal" would miss: a = {1, 8, NaN, 2} against 7.5 gives binary 0110, lanes 1 and 2.
        static unsigned notLessMask (F a, F b) noexcept { return (unsigned) _mm_movemask_ps (_mm_cmpnlt_ps (a, b)); }

        static I bitsOf (F a) noexcept   { return _mm_castps_si128 (a); }
        static F floatsOf (I a) noexcept { return _mm_castsi128_ps (a); }
        static I greater (I a, I b) noexcept { return _mm_cmpgt_epi32 (a, b); }
        static I equal (I a, I b) noexcept   { return _mm_cmpeq_epi32 (a, b); }
        static I addInt (I a, I b) noexcept  { return _mm_add_epi32 (a, b); }
        static I subInt (I a, I b) noexcept  { return _mm_sub_epi32 (a, b); }
        // Moves an integer into the exponent field of a float: 130 shifted by 23 is the bit
        // pattern of 8.0f, since 130 - 127 = 3.
        static I shiftLeft23 (I a) noexcept  { return _mm_slli_epi32 (a, 23); }
        // Rounds toward zero whatever the rounding mode, so -1.7 becomes -1.
        static I truncate (F a) noexcept     { return _mm_cvttps_epi32 (a); }
        static F toFloat (I a) noexcept      { return _mm_cvtepi32_ps (a); }
        static I chooseInt (I mask, I a, I b) noexcept { return _mm_or_si128 (_mm_and_si128 (mask, a), _mm_andnot_si128 (mask, b)); }

        // Runs one value through the vector operations by filling all lanes with it and reading
        // lane 0, so it gets the same float as it would inside a full register.
        template <typename Op>
        static float applyToOne (Op op, float v) noexcept { return _mm_cvtss_f32 (op (_mm_set1_ps (v))); }
    };
}

namespace
{
    // Eight registers in flight.
    void saturateSse2 (float* samples, int numSamples) noexcept { tanhkernel::saturate<Sse2, 8> (samples, numSamples); }
    void tanhSse2 (float* values, int numValues) noexcept      { tanhkernel::tanhOnly<Sse2, 8> (values, numValues); }
}
#endif

namespace
{
    // The float overload of std::tanh is chosen because the product stays a float. A count of zero
    // or less leaves the buffer untouched.
    void saturatePortable (float* samples, int numSamples) noexcept
    {
        for (int i = 0; i < numSamples; ++i)
            samples[i] = std::tanh (1.5f * samples[i]) * 0.8f;
    }

    void tanhPortable (float* values, int numValues) noexcept
    {
        for (int i = 0; i < numValues; ++i)
            values[i] = std::tanh (values[i]);
    }

    TanhKernel bestKernel() noexcept   // a flag read and a branch
    {
        if (kivo::processorHasAvx2())
            return TanhKernel::avx2;

       #if defined (__SSE2__)
        return TanhKernel::sse2;
       #else
        return TanhKernel::portable;
       #endif
    }
}

// SSE2 is settled when compiling, AVX2 by asking the processor at run time.
bool isAvailable (TanhKernel kernel) noexcept
{
    switch (kernel)
    {
        case TanhKernel::portable: return true;
       #if defined (__SSE2__)
        case TanhKernel::sse2:     return true;
       #else
        case TanhKernel::sse2:     return false;
       #endif
        case TanhKernel::avx2:     return kivo::processorHasAvx2();
    }

    // Reached only by a value that is none of the enumerators.
    return false;
}

TanhKernel activeTanhKernel() noexcept { return bestKernel(); }

void saturateInPlace (float* samples, int numSamples, TanhKernel kernel) noexcept
{
   #if KIVO_AVX2_KERNELS
    if (kernel == TanhKernel::avx2)
        return saturateAvx2 (samples, numSamples);
   #endif
   #if defined (__SSE2__)
    if (kernel == TanhKernel::sse2)
        return saturateSse2 (samples, numSamples);
   #endif
    // Keeps the parameter used when both branches above are compiled out. A kernel without a
    // branch in this build ends in the portable loop.
    static_cast<void> (kernel);
    saturatePortable (samples, numSamples);
}

void tanhInPlace (float* values, int numValues, TanhKernel kernel) noexcept
{
   #if KIVO_AVX2_KERNELS
    if (kernel == TanhKernel::avx2)
        return tanhAvx2 (values, numValues);
   #endif
   #if defined (__SSE2__)
    if (kernel == TanhKernel::sse2)
        return tanhSse2 (values, numValues);
   #endif
    static_cast<void> (kernel);
    tanhPortable (values, numValues);
}

void saturateInPlace (float* samples, int numSamples) noexcept { saturateInPlace (samples, numSamples, bestKernel()); }
void tanhInPlace (float* values, int numValues) noexcept       { tanhInPlace (values, numValues, bestKernel()); }
}
