// The AVX2 kernels. This file alone is compiled with -mavx2 -mno-fma (fused multiply-adds would
// change the results); its kernels run only where the processor reports AVX2.

#if ! defined (__AVX2__)
 #error "compile this file for AVX2 (CMakeLists.txt)"
#else
 #include "../simd/Avx2.h"
 #include "KernelsInstantiation.h"

 #include <cstdint>
 #include <limits>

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

    // The voices' noise side by side, each operation the scalar one's
    // (VintageProcessor::nextNoise): the 48-bit generators four to a register, their 64-bit
    // products from 32-bit ones (AVX2 has no 64-bit multiply), the float of (seed >> 16) < 2^32
    // as hi16 * 65536 + lo16 (both exact, the sum rounded once, as the scalar conversion
    // rounds), divided by 2^32 (exact, so a multiply by 2^-32 gives the same).
    void addNoiseAvx2 (kivo::VoiceLaneBlock& b, int numSamples, std::uint64_t* seeds, const float* levels,
                       unsigned noisyVoices) noexcept
    {
        static_assert (kivo::laneVoices == 8, "two registers of four 64-bit generators, one of eight floats");
        __m256i seed[2] = { _mm256_loadu_si256 (reinterpret_cast<const __m256i*> (seeds)),
                            _mm256_loadu_si256 (reinterpret_cast<const __m256i*> (seeds + 4)) };
        const auto multiplierLow = _mm256_set1_epi64x (0xdeece66dLL), multiplierHigh = _mm256_set1_epi64x (5);
        const auto increment = _mm256_set1_epi64x (11), low48 = _mm256_set1_epi64x (0xffffffffffffLL);
        const auto lowDwords = _mm256_setr_epi32 (0, 2, 4, 6, 0, 2, 4, 6);
        const auto voiceBits = _mm256_setr_epi32 (1, 2, 4, 8, 16, 32, 64, 128);
        const auto noisy = _mm256_castsi256_ps (_mm256_cmpeq_epi32 (_mm256_and_si256 (_mm256_set1_epi32 ((int) noisyVoices), voiceBits), voiceBits));
        const auto level = _mm256_loadu_ps (levels);
        const auto one = _mm256_set1_ps (1.0f), two = _mm256_set1_ps (2.0f);
        const auto belowOne = _mm256_set1_ps (1.0f - std::numeric_limits<float>::epsilon());

        for (int i = 0; i < numSamples; ++i)
        {
            __m256i packed[2];

            for (int h = 0; h < 2; ++h)
            {
                const auto x = seed[h];
                const auto low = _mm256_mul_epu32 (x, multiplierLow);
                const auto cross = _mm256_add_epi64 (_mm256_mul_epu32 (_mm256_srli_epi64 (x, 32), multiplierLow),
                                                     _mm256_mul_epu32 (x, multiplierHigh));
                const auto product = _mm256_add_epi64 (low, _mm256_slli_epi64 (cross, 32));
                seed[h] = _mm256_and_si256 (_mm256_add_epi64 (product, increment), low48);
                packed[h] = _mm256_permutevar8x32_epi32 (_mm256_srli_epi64 (seed[h], 16), lowDwords);
            }

            const auto value = _mm256_permute2x128_si256 (packed[0], packed[1], 0x20);   // voices 0..7, below 2^32
            const auto asFloat = _mm256_add_ps (_mm256_mul_ps (_mm256_cvtepi32_ps (_mm256_srli_epi32 (value, 16)), _mm256_set1_ps (65536.0f)),
                                                _mm256_cvtepi32_ps (_mm256_and_si256 (value, _mm256_set1_epi32 (0xffff))));
            auto r = _mm256_mul_ps (asFloat, _mm256_set1_ps (0x1p-32f));   // = / 2^32, exactly
            r = _mm256_blendv_ps (r, belowOne, _mm256_cmp_ps (r, one, _CMP_EQ_OQ));
            auto noise = _mm256_mul_ps (_mm256_sub_ps (_mm256_mul_ps (two, r), one), _mm256_set1_ps (0.0003f));
            noise = _mm256_mul_ps (_mm256_mul_ps (_mm256_mul_ps (noise, level), _mm256_set1_ps (100.0f)),
                                   _mm256_loadu_ps (b.ampOut[i]));

            for (int c = 0; c < 2; ++c)
            {
                auto* y = b.y[i] + kivo::laneVoices * c;
                const auto before = _mm256_loadu_ps (y);
                _mm256_storeu_ps (y, _mm256_blendv_ps (before, _mm256_add_ps (before, noise), noisy));
            }
        }

        _mm256_storeu_si256 (reinterpret_cast<__m256i*> (seeds), seed[0]);
        _mm256_storeu_si256 (reinterpret_cast<__m256i*> (seeds + 4), seed[1]);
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
    // Eight tanh registers in flight; a register of oscillators pays from three on.
    extern const KernelSet avx2Kernels;
    const KernelSet avx2Kernels = KernelsOver<simd::Avx2, simd::Avx2, 8, simd::Avx2, 3, addNoiseAvx2, addVoicesInOrderAvx2>::set;
}
#endif
