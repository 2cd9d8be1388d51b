// The AVX2 kernels. This file alone is compiled with -mavx2 -mno-fma (fused multiply-adds would
// change the results); its kernels run only where the processor reports AVX2.

#if ! defined (__AVX2__)
 #error "compile this file for AVX2 (CMakeLists.txt)"
#else
 #include "../simd/Avx2.h"
 #include "KernelsInstantiation.h"

namespace
{
    // Eight rows of eight floats (m[r] = eight lanes of sample r) turned into columns in place
    // (m[l] = lane l of samples 0..7).
    inline void transpose8 (__m256 (&m)[8]) noexcept
    {
        __m256 t[8], u[8];

        for (int r = 0; r < 8; r += 2)
        {
            t[r] = _mm256_unpacklo_ps (m[r], m[r + 1]);
            t[r + 1] = _mm256_unpackhi_ps (m[r], m[r + 1]);
        }

        for (int r = 0; r < 8; r += 4)
        {
            u[r] = _mm256_shuffle_ps (t[r], t[r + 2], 0x44);
            u[r + 1] = _mm256_shuffle_ps (t[r], t[r + 2], 0xee);
            u[r + 2] = _mm256_shuffle_ps (t[r + 1], t[r + 3], 0x44);
            u[r + 3] = _mm256_shuffle_ps (t[r + 1], t[r + 3], 0xee);
        }

        for (int j = 0; j < 4; ++j)
        {
            m[j] = _mm256_permute2f128_ps (u[j], u[j + 4], 0x20);
            m[j + 4] = _mm256_permute2f128_ps (u[j], u[j + 4], 0x31);
        }
    }

    // The voices' samples into the outputs in voice order, eight samples at a time: each
    // channel's eight lanes of the run transposed into one column per voice, then added voice
    // after voice.
    int addVoicesInOrderAvx2 (const kivo::VoiceLaneBlock& b, int numSamples, int numActive, float* out0, float* out1) noexcept
    {
        int i = 0;

        for (; i + 8 <= numSamples; i += 8)
        {
            for (int c = 0; c < 2; ++c)
            {
                __m256 m[8];

                for (int r = 0; r < 8; ++r)
                    m[r] = _mm256_loadu_ps (b.y[i + r] + kivo::laneVoices * c);

                transpose8 (m);

                auto* out = c == 0 ? out0 : out1;
                auto sum = _mm256_loadu_ps (out + i);

                for (int k = 0; k < numActive; ++k)
                    sum = _mm256_add_ps (sum, m[k]);

                _mm256_storeu_ps (out + i, sum);
            }
        }

        return i;
    }
}

namespace kivo
{
    // Two tanh registers in flight (four spill); a register of oscillators pays from three on.
    extern const KernelSet avx2Kernels;
    const KernelSet avx2Kernels = KernelsOver<simd::Avx2, simd::Avx2, 2, simd::Avx2, 3, nullptr, addVoicesInOrderAvx2>::set;
}
#endif
