// The AVX2 build of the oscillator bank: four oscillators to a register. Compiled for AVX2 (never
// FMA), called only where the processor has it (Avx2Kernels.h). Includes no framework header.

#include "Avx2Kernels.h"

#if defined (__AVX2__)
 #include <immintrin.h>
 #include "OscillatorBankKernel.h"

namespace
{
    struct Avx2Doubles
    {
        using D = __m256d;
        static constexpr int lanes = 4;

        static D broadcast (double v) noexcept        { return _mm256_set1_pd (v); }
        static D load (const double* p) noexcept      { return _mm256_load_pd (p); }
        static void store (double* p, D v) noexcept   { _mm256_store_pd (p, v); }
        static D add (D a, D b) noexcept              { return _mm256_add_pd (a, b); }
        static D sub (D a, D b) noexcept              { return _mm256_sub_pd (a, b); }
        static D mul (D a, D b) noexcept              { return _mm256_mul_pd (a, b); }
        static D bitAnd (D a, D b) noexcept           { return _mm256_and_pd (a, b); }
        static D bitOr (D a, D b) noexcept            { return _mm256_or_pd (a, b); }
        static D bitAndNot (D a, D b) noexcept        { return _mm256_andnot_pd (a, b); }
        static D less (D a, D b) noexcept             { return _mm256_cmp_pd (a, b, _CMP_LT_OQ); }
        static D greater (D a, D b) noexcept          { return _mm256_cmp_pd (a, b, _CMP_GT_OQ); }
        static D greaterOrEqual (D a, D b) noexcept   { return _mm256_cmp_pd (a, b, _CMP_GE_OQ); }
        static int anyLane (D mask) noexcept          { return _mm256_movemask_pd (mask); }

        // Lane j of v, as a float, to rows[first + j][i] for the lanes below n.
        template <size_t N, size_t L>
        static void storeLanesAsFloats (D v, float (&rows)[N][L], size_t first, size_t n, int i) noexcept
        {
            const auto f = _mm256_cvtpd_ps (v);
            _mm_store_ss (&rows[first][i], f);

            if (first + 1 < n) _mm_store_ss (&rows[first + 1][i], _mm_shuffle_ps (f, f, 1));
            if (first + 2 < n) _mm_store_ss (&rows[first + 2][i], _mm_shuffle_ps (f, f, 2));
            if (first + 3 < n) _mm_store_ss (&rows[first + 3][i], _mm_shuffle_ps (f, f, 3));
        }
    };
}

namespace kivo
{
    OscillatorBankRenderer avx2OscillatorBank (int waveform, int count) noexcept
    {
        // From three oscillators on a register pays.
        return oscillatorbank::rendererFor<Avx2Doubles, 3> (waveform, count);
    }
}
#endif
