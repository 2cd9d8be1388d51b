#include "Saturation.h"

#include <cmath>
#include <cstring>

#if defined (__SSE2__)
 #include <emmintrin.h>
#endif

namespace kivo
{
#if defined (__SSE2__)
namespace
{
    // G independent registers handled side by side: every operation is issued for all G before
    // the next one, so the long dependency chain of one register (two divisions, a polynomial)
    // overlaps with the others' instead of stalling the core.
    template <int G>
    struct Floats
    {
        __m128 v[(size_t) G];
    };

    template <int G>
    struct Ints
    {
        __m128i v[(size_t) G];
    };

    template <int G, typename Op>
    inline Floats<G> eachF (Op op) noexcept
    {
        Floats<G> r;
        for (int g = 0; g < G; ++g)
            r.v[g] = op (g);
        return r;
    }

    template <int G, typename Op>
    inline Ints<G> eachI (Op op) noexcept
    {
        Ints<G> r;
        for (int g = 0; g < G; ++g)
            r.v[g] = op (g);
        return r;
    }

    template <int G> inline Floats<G> operator+ (Floats<G> a, Floats<G> b) noexcept { return eachF<G> ([&] (int g) { return _mm_add_ps (a.v[g], b.v[g]); }); }
    template <int G> inline Floats<G> operator- (Floats<G> a, Floats<G> b) noexcept { return eachF<G> ([&] (int g) { return _mm_sub_ps (a.v[g], b.v[g]); }); }
    template <int G> inline Floats<G> operator* (Floats<G> a, Floats<G> b) noexcept { return eachF<G> ([&] (int g) { return _mm_mul_ps (a.v[g], b.v[g]); }); }
    template <int G> inline Floats<G> operator/ (Floats<G> a, Floats<G> b) noexcept { return eachF<G> ([&] (int g) { return _mm_div_ps (a.v[g], b.v[g]); }); }
    template <int G> inline Floats<G> operator& (Floats<G> a, Floats<G> b) noexcept { return eachF<G> ([&] (int g) { return _mm_and_ps (a.v[g], b.v[g]); }); }
    template <int G> inline Floats<G> operator^ (Floats<G> a, Floats<G> b) noexcept { return eachF<G> ([&] (int g) { return _mm_xor_ps (a.v[g], b.v[g]); }); }
    template <int G> inline Floats<G> andNot (Floats<G> a, Floats<G> b) noexcept { return eachF<G> ([&] (int g) { return _mm_andnot_ps (a.v[g], b.v[g]); }); }

    template <int G> inline Floats<G> operator+ (Floats<G> a, __m128 b) noexcept { return eachF<G> ([&] (int g) { return _mm_add_ps (a.v[g], b); }); }
    template <int G> inline Floats<G> operator* (Floats<G> a, __m128 b) noexcept { return eachF<G> ([&] (int g) { return _mm_mul_ps (a.v[g], b); }); }
    template <int G> inline Floats<G> operator+ (__m128 a, Floats<G> b) noexcept { return eachF<G> ([&] (int g) { return _mm_add_ps (a, b.v[g]); }); }
    template <int G> inline Floats<G> operator- (__m128 a, Floats<G> b) noexcept { return eachF<G> ([&] (int g) { return _mm_sub_ps (a, b.v[g]); }); }
    template <int G> inline Floats<G> operator* (__m128 a, Floats<G> b) noexcept { return eachF<G> ([&] (int g) { return _mm_mul_ps (a, b.v[g]); }); }
    template <int G> inline Floats<G> operator- (Floats<G> a, __m128 b) noexcept { return eachF<G> ([&] (int g) { return _mm_sub_ps (a.v[g], b); }); }
    template <int G> inline Floats<G> operator^ (Floats<G> a, __m128 b) noexcept { return eachF<G> ([&] (int g) { return _mm_xor_ps (a.v[g], b); }); }
    template <int G> inline Floats<G> operator& (Floats<G> a, __m128 b) noexcept { return eachF<G> ([&] (int g) { return _mm_and_ps (a.v[g], b); }); }
    template <int G> inline Floats<G> andNot (__m128 a, Floats<G> b) noexcept { return eachF<G> ([&] (int g) { return _mm_andnot_ps (a, b.v[g]); }); }
    template <int G> inline Floats<G> andNot (Floats<G> a, __m128 b) noexcept { return eachF<G> ([&] (int g) { return _mm_andnot_ps (a.v[g], b); }); }

    template <int G> inline Ints<G> bitsOf (Floats<G> a) noexcept   { return eachI<G> ([&] (int g) { return _mm_castps_si128 (a.v[g]); }); }
    template <int G> inline Floats<G> floatsOf (Ints<G> a) noexcept { return eachF<G> ([&] (int g) { return _mm_castsi128_ps (a.v[g]); }); }
    template <int G> inline Ints<G> greater (Ints<G> a, __m128i b) noexcept { return eachI<G> ([&] (int g) { return _mm_cmpgt_epi32 (a.v[g], b); }); }
    template <int G> inline Ints<G> less (Ints<G> a, __m128i b) noexcept    { return eachI<G> ([&] (int g) { return _mm_cmplt_epi32 (a.v[g], b); }); }
    template <int G> inline Ints<G> equal (Ints<G> a, __m128i b) noexcept   { return eachI<G> ([&] (int g) { return _mm_cmpeq_epi32 (a.v[g], b); }); }
    template <int G> inline Ints<G> operator+ (Ints<G> a, Ints<G> b) noexcept { return eachI<G> ([&] (int g) { return _mm_add_epi32 (a.v[g], b.v[g]); }); }
    template <int G> inline Ints<G> operator- (__m128i a, Ints<G> b) noexcept { return eachI<G> ([&] (int g) { return _mm_sub_epi32 (a, b.v[g]); }); }
    template <int G> inline Ints<G> shiftLeft23 (Ints<G> a) noexcept { return eachI<G> ([&] (int g) { return _mm_slli_epi32 (a.v[g], 23); }); }
    template <int G> inline Ints<G> truncate (Floats<G> a) noexcept { return eachI<G> ([&] (int g) { return _mm_cvttps_epi32 (a.v[g]); }); }
    template <int G> inline Floats<G> toFloat (Ints<G> a) noexcept  { return eachF<G> ([&] (int g) { return _mm_cvtepi32_ps (a.v[g]); }); }

    // Lanes where mask is set take a, the others b.
    template <int G>
    inline Floats<G> choose (Floats<G> mask, Floats<G> a, Floats<G> b) noexcept
    {
        return eachF<G> ([&] (int g) { return _mm_or_ps (_mm_and_ps (mask.v[g], a.v[g]), _mm_andnot_ps (mask.v[g], b.v[g])); });
    }

    template <int G>
    inline Floats<G> choose (Floats<G> mask, __m128 a, Floats<G> b) noexcept
    {
        return eachF<G> ([&] (int g) { return _mm_or_ps (_mm_and_ps (mask.v[g], a), _mm_andnot_ps (mask.v[g], b.v[g])); });
    }

    template <int G>
    inline Ints<G> choose (Ints<G> mask, Ints<G> a, Ints<G> b) noexcept
    {
        return eachI<G> ([&] (int g) { return _mm_or_si128 (_mm_and_si128 (mask.v[g], a.v[g]), _mm_andnot_si128 (mask.v[g], b.v[g])); });
    }

    // |x| at or above this goes to std::tanh: there expm1f's reduction multiple k reaches 23 and
    // takes branches this code does not repeat (tanh is within an ulp of 1 there anyway).
    constexpr float vectorLimit = 7.5f;

    // tanh of 4 G lanes as glibc's tanhf computes it for |x| < vectorLimit: for |x| >= 1,
    // 1 - 2 / (expm1 (2|x|) + 2); below, -t / (t + 2) with t = expm1 (-2|x|); below 2^-55,
    // x (1 + x). expm1 reduces its argument u to r = u - k ln2 (ln2 split in a high part whose
    // multiples are exact and a low part, the rounding error kept in c), evaluates the rational
    // form of expm1 (r) with the degree-5 polynomial, and scales the result by 2^k through the
    // exponent bits. Each branch of the scalar code is computed for every lane and the lane's own
    // branch chosen at the end; the arithmetic of every branch is the scalar's, in its order.
    // Returns a bit per lane (lane 4 g + i at bit 4 g + i) with |x| >= vectorLimit or NaN: those
    // lanes hold no valid value.
    template <int G>
    inline int tanhLanes (const Floats<G>& x, Floats<G>& result) noexcept
    {
        const auto signBit = _mm_castsi128_ps (_mm_set1_epi32 ((int) 0x80000000u));
        const auto one = _mm_set1_ps (1.0f);
        const auto two = _mm_set1_ps (2.0f);
        const auto half = _mm_set1_ps (0.5f);

        const auto sign = x & signBit;
        const auto ax = andNot (signBit, x);

        int outsideMask = 0;
        for (int g = 0; g < G; ++g)
            outsideMask |= _mm_movemask_ps (_mm_cmpnlt_ps (ax.v[g], _mm_set1_ps (vectorLimit))) << (4 * g);

        const auto ix = bitsOf (ax);
        const auto atLeastOne = floatsOf (greater (ix, _mm_set1_epi32 (0x3f7fffff)));
        const auto tinyX = floatsOf (less (ix, _mm_set1_epi32 (0x24000000)));   // |x| < 2^-55

        // expm1's argument: +2|x| from 1 up, -2|x| below (both exact).
        const auto twoAx = ax + ax;
        const auto negativeU = andNot (atLeastOne, signBit);
        const auto u = twoAx ^ negativeU;
        const auto hu = bitsOf (twoAx);

        // Reduction multiple k: u / ln2 rounded half away from zero from 1.5 ln2 up, -1 from
        // 0.5 ln2 (u is negative whenever it is that small), 0 below.
        const auto fullReduction = greater (hu, _mm_set1_epi32 (0x3f851591));   // |u| >= 1.5 ln2
        const auto someReduction = greater (hu, _mm_set1_epi32 (0x3eb17218));   // |u| > 0.5 ln2
        const auto tinyU = floatsOf (less (hu, _mm_set1_epi32 (0x33000000)));   // |u| < 2^-25

        const auto invLn2 = _mm_set1_ps (1.4426950216e+00f);   // 0x3fb8aa3b
        const auto roundingBias = negativeU ^ half;
        const auto k = choose (fullReduction, truncate (invLn2 * u + roundingBias), someReduction);   // someReduction lanes are -1

        const auto kf = toFloat (k);
        const auto ln2Hi = _mm_set1_ps (6.9313812256e-01f);    // 0x3f317180
        const auto ln2Lo = _mm_set1_ps (9.0580006145e-06f);    // 0x3717f7d1
        const auto hi = u - kf * ln2Hi;
        const auto lo = kf * ln2Lo;
        const auto r = hi - lo;
        const auto c = (hi - r) - lo;

        // Scaled coefficients of expm1's rational form.
        const auto q1 = _mm_set1_ps (-3.3333335072e-02f);      // 0xbd088889
        const auto q2 = _mm_set1_ps (1.5873016091e-03f);       // 0x3ad00d01
        const auto q3 = _mm_set1_ps (-7.9365076090e-05f);      // 0xb8a670cd
        const auto q4 = _mm_set1_ps (4.0082177293e-06f);       // 0x36867e54
        const auto q5 = _mm_set1_ps (-2.0109921195e-07f);      // 0xb457edbb

        const auto hfx = half * r;
        const auto hxs = r * hfx;
        const auto r1 = one + hxs * (q1 + hxs * (q2 + hxs * (q3 + hxs * (q4 + hxs * q5))));
        const auto t = _mm_set1_ps (3.0f) - r1 * hfx;
        const auto e = hxs * ((r1 - t) / (_mm_set1_ps (6.0f) - r * t));

        // k = 0
        const auto resultK0 = r - (r * e - hxs);

        const auto ek = (r * (e - c) - c) - hxs;
        const auto diff = ek - r;
        const auto exponentK = shiftLeft23 (k);

        // k = -1
        const auto resultKm1 = half * (r - ek) - half;

        // k <= -2: (1 - (e - r)) 2^k - 1
        const auto resultKneg = floatsOf (bitsOf (one - diff) + exponentK) - one;

        // 2 <= k <= 22: ((1 - 2^-k) - (e - r)) 2^k; 1 - 2^-k is exact in float
        const auto pow2MinusK = floatsOf (shiftLeft23 (_mm_set1_epi32 (127) - k));
        const auto resultKpos = floatsOf (bitsOf ((one - pow2MinusK) - diff) + exponentK);

        const auto zero = _mm_setzero_si128();
        auto expm1 = choose (floatsOf (greater (k, zero)), resultKpos, resultKneg);
        expm1 = choose (floatsOf (equal (k, _mm_set1_epi32 (-1))), resultKm1, expm1);
        expm1 = choose (floatsOf (equal (k, zero)), resultK0, expm1);
        expm1 = choose (tinyU, u, expm1);

        // tanh |x|: 1 - 2 / (t + 2) from 1 up, -t / (t + 2) below; one division for both.
        const auto quotient = choose (atLeastOne, two, expm1 ^ signBit) / (expm1 + two);
        const auto z = choose (atLeastOne, one - quotient, quotient) ^ sign;

        result = choose (tinyX, x * (one + x), z);
        return outsideMask;
    }

    // Groups of this many registers are in flight at once.
    constexpr int registersPerGroup = 8;
    constexpr int valuesPerGroup = 4 * registersPerGroup;

    // tanh of valuesPerGroup values in place, each value x handed in as before (x) and the
    // result z stored as after (z); std::tanh for the lanes the vector code leaves out.
    template <typename Before, typename After>
    inline void tanhGroup (float* values, Before before, After after) noexcept
    {
        Floats<registersPerGroup> x, z;

        for (int g = 0; g < registersPerGroup; ++g)
            x.v[g] = before (_mm_loadu_ps (values + 4 * g));

        const auto outside = tanhLanes (x, z);

        for (int g = 0; g < registersPerGroup; ++g)
            _mm_storeu_ps (values + 4 * g, after (z.v[g]));

        if (outside != 0)
        {
            alignas (16) float xs[valuesPerGroup];

            for (int g = 0; g < registersPerGroup; ++g)
                _mm_store_ps (xs + 4 * g, x.v[g]);

            for (int lane = 0; lane < valuesPerGroup; ++lane)
                if ((outside & (1 << lane)) != 0)
                    _mm_store_ss (values + lane, after (_mm_set_ss (std::tanh (xs[lane]))));
        }
    }

    template <typename Before, typename After>
    void tanhRun (float* values, int numValues, Before before, After after) noexcept
    {
        int i = 0;

        for (; i + valuesPerGroup <= numValues; i += valuesPerGroup)
            tanhGroup (values + i, before, after);

        if (i < numValues)
        {
            // The last values padded to a full group.
            float padded[valuesPerGroup] = {};
            const auto rest = (size_t) (numValues - i);
            std::memcpy (padded, values + i, rest * sizeof (float));
            tanhGroup (padded, before, after);
            std::memcpy (values + i, padded, rest * sizeof (float));
        }
    }
}

void saturateInPlace (float* samples, int numSamples) noexcept
{
    const auto drive = _mm_set1_ps (1.5f);
    const auto outputGain = _mm_set1_ps (0.8f);
    tanhRun (samples, numSamples,
             [drive] (__m128 y) { return _mm_mul_ps (drive, y); },
             [outputGain] (__m128 z) { return _mm_mul_ps (z, outputGain); });
}

void tanhInPlace (float* values, int numValues) noexcept
{
    tanhRun (values, numValues, [] (__m128 x) { return x; }, [] (__m128 z) { return z; });
}

#else

void saturateInPlace (float* samples, int numSamples) noexcept
{
    for (int i = 0; i < numSamples; ++i)
        samples[i] = std::tanh (1.5f * samples[i]) * 0.8f;
}

void tanhInPlace (float* values, int numValues) noexcept
{
    for (int i = 0; i < numValues; ++i)
        values[i] = std::tanh (values[i]);
}

#endif
}
