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

 #include <cstdint>
 #include <limits>

namespace
{
    // The voices' noise side by side: their 48-bit generators in the eight 64-bit lanes
    // (vpmullq), the values in eight float lanes, each operation the scalar one's
    // (VintageProcessor::nextNoise): the float of (seed >> 16) < 2^32 is rounded once, as the
    // scalar conversion rounds it; dividing by 2^32 is exact, and so the same as multiplying by 2^-32.
    //
    // The generator's step s' = (a s + c) mod 2^48 is a chain of dependent operations; four
    // samples' seeds come from one as s_k = (a^k s + c (a^(k-1) + ... + 1)) mod 2^48 (the same
    // integers), so the chain takes one step per four samples.
    struct NoiseSteps
    {
        std::uint64_t multiplier[4], increment[4];
    };

    constexpr NoiseSteps noiseSteps()
    {
        constexpr std::uint64_t a = 0x5deece66du, c = 11u, mask = 0xffffffffffffu;
        NoiseSteps steps {};
        std::uint64_t m = 1u, k = 0u;

        for (int j = 0; j < 4; ++j)
        {
            m = (m * a) & mask;        // a^(j+1)
            k = (k * a + c) & mask;    // c (a^j + ... + 1)
            steps.multiplier[j] = m;
            steps.increment[j] = k;
        }

        return steps;
    }

    void addNoiseAvx512 (kivo::VoiceLaneBlock& b, int numSamples, std::uint64_t* seeds, const float* levels,
                         unsigned noisyVoices) noexcept
    {
        static_assert (kivo::laneVoices == 8, "a voice per 64-bit lane of one register");
        static_assert (noiseSteps().multiplier[0] == 0x5deece66du && noiseSteps().increment[0] == 11u, "one step is the generator's");
        constexpr auto steps = noiseSteps();
        const auto noisy = (__mmask8) noisyVoices;
        const auto low48 = _mm512_set1_epi64 (0xffffffffffffLL);
        const auto level = _mm256_loadu_ps (levels);
        const auto one = _mm256_set1_ps (1.0f), two = _mm256_set1_ps (2.0f);
        const auto belowOne = _mm256_set1_ps (1.0f - std::numeric_limits<float>::epsilon());
        auto seed = _mm512_loadu_si512 (seeds);

        // Seed s, j + 1 steps on.
        const auto stepsOn = [&] (__m512i s, int j)
        {
            return _mm512_and_si512 (_mm512_add_epi64 (_mm512_mullo_epi64 (s, _mm512_set1_epi64 ((long long) steps.multiplier[j])),
                                                       _mm512_set1_epi64 ((long long) steps.increment[j])), low48);
        };

        // Sample i's noise from its seed, added to the noisy voices' two channels.
        const auto add = [&] (int i, __m512i s)
        {
            auto r = _mm256_mul_ps (_mm512_cvtepu64_ps (_mm512_srli_epi64 (s, 16)), _mm256_set1_ps (0x1p-32f));   // = / 2^32, exactly
            r = _mm256_mask_blend_ps (_mm256_cmp_ps_mask (r, one, _CMP_EQ_OQ), r, belowOne);
            auto noise = _mm256_mul_ps (_mm256_sub_ps (_mm256_mul_ps (two, r), one), _mm256_set1_ps (0.0003f));
            noise = _mm256_mul_ps (_mm256_mul_ps (_mm256_mul_ps (noise, level), _mm256_set1_ps (100.0f)),
                                   _mm256_loadu_ps (b.ampOut[i]));

            for (int c = 0; c < 2; ++c)
            {
                auto* y = b.y[i] + kivo::laneVoices * c;
                _mm256_storeu_ps (y, _mm256_mask_add_ps (_mm256_loadu_ps (y), noisy, _mm256_loadu_ps (y), noise));
            }
        };

        int i = 0;

        for (; i + 4 <= numSamples; i += 4)
        {
            const __m512i next[4] = { stepsOn (seed, 0), stepsOn (seed, 1), stepsOn (seed, 2), stepsOn (seed, 3) };

            for (int j = 0; j < 4; ++j)
                add (i + j, next[j]);

            seed = next[3];
        }

        for (; i < numSamples; ++i)
        {
            seed = stepsOn (seed, 0);
            add (i, seed);
        }

        _mm512_storeu_si512 (seeds, seed);
    }

    // Sixteen rows of sixteen floats (m[r] = the lanes of sample r) turned into columns: lane l
    // of samples 0..15 lands in m[columnAt[l]].
    constexpr int columnAt[16] = { 0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15 };

    inline void transpose16 (__m512 (&m)[16]) noexcept
    {
        __m512 t[16];

        for (int r = 0; r < 16; r += 2)
        {
            t[r] = _mm512_unpacklo_ps (m[r], m[r + 1]);
            t[r + 1] = _mm512_unpackhi_ps (m[r], m[r + 1]);
        }

        for (int r = 0; r < 16; r += 4)
            for (int j = 0; j < 2; ++j)
            {
                m[r + j] = _mm512_castpd_ps (_mm512_unpacklo_pd (_mm512_castps_pd (t[r + j]), _mm512_castps_pd (t[r + j + 2])));
                m[r + j + 2] = _mm512_castpd_ps (_mm512_unpackhi_pd (_mm512_castps_pd (t[r + j]), _mm512_castps_pd (t[r + j + 2])));
            }

        for (int r = 0; r < 16; r += 8)
            for (int j = 0; j < 4; ++j)
            {
                t[r + j] = _mm512_shuffle_f32x4 (m[r + j], m[r + j + 4], 0x88);
                t[r + j + 4] = _mm512_shuffle_f32x4 (m[r + j], m[r + j + 4], 0xdd);
            }

        for (int j = 0; j < 8; ++j)
        {
            m[j] = _mm512_shuffle_f32x4 (t[j], t[j + 8], 0x88);
            m[j + 8] = _mm512_shuffle_f32x4 (t[j], t[j + 8], 0xdd);
        }
    }

    // The voices' samples into the outputs in voice order, sixteen samples at a time: the
    // run's rows transposed into one column per lane, then added lane after lane.
    int addVoicesInOrderAvx512 (const kivo::VoiceLaneBlock& b, int numSamples, int numActive, float* out0, float* out1) noexcept
    {
        int i = 0;

        for (; i + 16 <= numSamples; i += 16)
        {
            __m512 m[16];

            for (int r = 0; r < 16; ++r)
                m[r] = _mm512_loadu_ps (b.y[i + r]);

            transpose16 (m);

            auto left = _mm512_loadu_ps (out0 + i), right = _mm512_loadu_ps (out1 + i);

            for (int k = 0; k < numActive; ++k)
            {
                left = _mm512_add_ps (left, m[columnAt[k]]);
                right = _mm512_add_ps (right, m[columnAt[k + kivo::laneVoices]]);
            }

            _mm512_storeu_ps (out0 + i, left);
            _mm512_storeu_ps (out1 + i, right);
        }

        return i;
    }

    // Voice k's two lanes of each sample's sixteen moved to lanes laneOf[k] and laneOf[k] + 8 by
    // one permutation, 0 added (as to a cleared buffer: -0 becomes +0) and stored under the mask
    // of the lanes written.
    void voicesToRowsAvx512 (const kivo::VoiceLaneBlock& b, int numSamples, int numActive, const int* laneOf, float* rows) noexcept
    {
        alignas (64) int from[16] = {};
        unsigned written = 0;

        for (int k = 0; k < numActive; ++k)
        {
            from[laneOf[k]] = k;
            from[laneOf[k] + kivo::laneVoices] = k + kivo::laneVoices;
            written |= (1u << laneOf[k]) | (1u << (laneOf[k] + kivo::laneVoices));
        }

        const auto index = _mm512_load_si512 (from);
        const auto mask = (__mmask16) written;
        const auto zero = _mm512_setzero_ps();

        for (int i = 0; i < numSamples; ++i)
            _mm512_mask_storeu_ps (rows + i * kivo::laneCount, mask,
                                   _mm512_add_ps (zero, _mm512_permutexvar_ps (index, _mm512_loadu_ps (b.y[i]))));
    }

    // Rows of sixteen lanes into sixteen arrays, sixteen samples at a time (a transposition).
    void rowsToColumnsAvx512 (const float* rows, int numSamples, float* const* columns) noexcept
    {
        int i = 0;

        for (; i + 16 <= numSamples; i += 16)
        {
            __m512 m[16];

            for (int r = 0; r < 16; ++r)
                m[r] = _mm512_loadu_ps (rows + (i + r) * 16);

            transpose16 (m);

            for (int l = 0; l < 16; ++l)
                if (columns[l] != nullptr)
                {
                    // Each array's line 1 kB ahead asked for, to be written: sixteen streams of
                    // stores into memory that is in no cache. (Streaming stores, which skip the
                    // read, were slower here.) A prefetch past an array's end is harmless.
                    _mm_prefetch ((const char*) (columns[l] + i + 256), _MM_HINT_ET0);
                    _mm512_storeu_ps (columns[l] + i, m[columnAt[l]]);
                }
        }

        for (; i < numSamples; ++i)
            for (int l = 0; l < 16; ++l)
                if (columns[l] != nullptr)
                    columns[l][i] = rows[i * 16 + l];
    }
}

namespace kivo
{
    // Four tanh registers in flight: their long chains still overlap, a group of four samples takes
    // the short form more often than one of eight, and the code is half as long. Eight measured
    // 3-5 % slower for the slowest factory sounds at 64-frame host blocks (where what the host
    // does between blocks leaves less of the kernels' code and state in the caches) and no faster
    // at 512 frames. One voice's bank alone (the voices rendering one by one) is faster four
    // oscillators to a register: its phase recursion is latency-bound, and the AVX-512
    // compare-to-mask steps lengthen it.
    extern const KernelSet avx512Kernels;
    const KernelSet avx512Kernels = KernelsOver<simd::Avx512, simd::Avx512, 4, simd::Avx2, 3, addNoiseAvx512, addVoicesInOrderAvx512,
                                                    rowsToColumnsAvx512, voicesToRowsAvx512>::set;
}
#endif
