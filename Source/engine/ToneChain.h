#pragma once

// The output tone chain: three fixed biquad sections in series (a notch near 50 Hz, a shelf dip
// near 387 Hz, a small peak near 1.16 kHz) and a trim gain, the same coefficients at every sample
// rate. The processor runs it over its stereo output (PluginProcessor.cpp: tonekernel::toneStereo
// below, as KernelSet::toneStereo, or one ToneChannel per channel in the portable code); the batch
// renderer runs one chain per sound, sixteen channels side by side (tonekernel::toneLanes, as
// KernelSet::toneLanes). Every form does the arithmetic of ToneChannel::process, operation for
// operation and in float, so that all give the same samples. Files that use these must not let
// the compiler fuse multiplies and adds.

#include <cstddef>

#if defined (__SSE2__)
 #include <emmintrin.h>
#endif

namespace kivo::tone
{
    // Per section b0, b1, b2 of the input and a1, a2 of the output history, signs as used in
    // ToneChannel::process; then the trim gain.
    // hp: notch at 49.9 Hz at 44.1 kHz (zeros on the unit circle); b1 equals a1.
    constexpr float hpB0 = 0.99114f, hpB1 = 1.98223f, hpB2 = 0.99114f, hpA1 = 1.98223f, hpA2 = 0.98229f;
    // shelf: a dip of about 25 dB near 387 Hz at 44.1 kHz.
    constexpr float shB0 = 0.97067f, shB1 = 1.93477f, shB2 = 0.96704f, shA1 = 1.93477f, shA2 = 0.93772f;
    // peak: about +2.1 dB near 1.16 kHz at 44.1 kHz.
    constexpr float pkB0 = 1.03159f, pkB1 = 1.74453f, pkB2 = 0.73704f, pkA1 = 1.74453f, pkA2 = 0.76863f;
    constexpr float trim = 0.92f;

    /** One channel's chain state (in locals for the length of a block, so that it stays in
        registers) and its per-sample step. */
    struct ToneChannel
    {
        float hx1, hx2, hy1, hy2, sx1, sx2, sy1, sy2, px1, px2, py1, py2;

        float process (float x) noexcept
        {
            const auto h = hpB0 * x - hpB1 * hx1 + hpB2 * hx2 + hpA1 * hy1 - hpA2 * hy2;
            const auto s = shB0 * h - shB1 * sx1 + shB2 * sx2 + shA1 * sy1 - shA2 * sy2;
            const auto p = pkB0 * s - pkB1 * px1 + pkB2 * px2 + pkA1 * py1 - pkA2 * py2;

            hx2 = hx1; hx1 = x;
            hy2 = hy1; hy1 = h;
            sx2 = sx1; sx1 = h;
            sy2 = sy1; sy1 = s;
            px2 = px1; px1 = s;
            py2 = py1; py1 = p;

            return trim * p;
        }
    };

    /** The layout of the toneLanes kernel's state: the twelve history values of ToneChannel, in the
        order of its members, sixteen lanes each. */
    constexpr int toneKernelLanes = 16;
    constexpr int toneStateValues = 12;

    /** The two-channel chain's state (KernelSet::toneStereo): ToneChannel's twelve history
        values in the order of its members, each for channel 0 and then channel 1. */
    constexpr int toneStereoValues = 2 * toneStateValues;
}

namespace kivo::tonekernel
{
    /** KernelSet::toneLanes over a register layer R (simd/): sixteen lanes in 16 / R::lanes
        registers, each lane stepping as ToneChannel::process does, operation for operation. */
    template <typename R>
    void toneLanes (float* state, float* samples, int numSamples) noexcept
    {
        using namespace kivo::tone;
        using F = typename R::F;
        constexpr int rv = toneKernelLanes / R::lanes;

        F v[toneStateValues][(std::size_t) rv];

        for (int s = 0; s < toneStateValues; ++s)
            for (int r = 0; r < rv; ++r)
                v[s][r] = R::load (state + s * toneKernelLanes + r * R::lanes);

        auto& [hx1, hx2, hy1, hy2, sx1, sx2, sy1, sy2, px1, px2, py1, py2] = v;
        const auto k = [] (float c) { return R::broadcast (c); };

        for (int i = 0; i < numSamples; ++i)
        {
            auto* row = samples + i * toneKernelLanes;

            for (int r = 0; r < rv; ++r)
            {
                const auto x = R::load (row + r * R::lanes);
                const auto h = R::sub (R::add (R::add (R::sub (R::mul (k (hpB0), x), R::mul (k (hpB1), hx1[r])), R::mul (k (hpB2), hx2[r])),
                                               R::mul (k (hpA1), hy1[r])), R::mul (k (hpA2), hy2[r]));
                const auto s = R::sub (R::add (R::add (R::sub (R::mul (k (shB0), h), R::mul (k (shB1), sx1[r])), R::mul (k (shB2), sx2[r])),
                                               R::mul (k (shA1), sy1[r])), R::mul (k (shA2), sy2[r]));
                const auto p = R::sub (R::add (R::add (R::sub (R::mul (k (pkB0), s), R::mul (k (pkB1), px1[r])), R::mul (k (pkB2), px2[r])),
                                               R::mul (k (pkA1), py1[r])), R::mul (k (pkA2), py2[r]));
                R::store (row + r * R::lanes, R::mul (k (trim), p));

                hx2[r] = hx1[r]; hx1[r] = x;
                hy2[r] = hy1[r]; hy1[r] = h;
                sx2[r] = sx1[r]; sx1[r] = h;
                sy2[r] = sy1[r]; sy1[r] = s;
                px2[r] = px1[r]; px1[r] = s;
                py2[r] = py1[r]; py1[r] = p;
            }
        }

        for (int s = 0; s < toneStateValues; ++s)
            for (int r = 0; r < rv; ++r)
                R::store (state + s * toneKernelLanes + r * R::lanes, v[s][r]);
    }

   #if defined (__SSE2__)
    /** KernelSet::toneStereo: both channels of the chain through two SSE registers, each lane
        doing the arithmetic of ToneChannel::process for its section and channel, operation for
        operation, with its section's coefficients:

            register    a: lanes 0 1          a: lanes 2 3         b: lanes 0 1
            section        notch (hp)            shelf                peak
            sample         n                     n - 2                n - 4      (at step n)

        The shelf's input at step n is the notch's output of step n - 2 and the peak's the
        shelf's of step n - 2, so the sections' recursions run side by side instead of each
        waiting for the one before. Steps 0 .. 3 and the last four have lanes with no sample of
        this call (before its first or after its last): those lanes keep their state. R only
        places each instruction set's copy in its own translation unit (internal linkage); the
        compiler gives each the encoding of its set (three-operand forms and, with AVX-512, the
        registers to hold every coefficient). */
    template <typename R>
    void toneStereo (float* history, float* left, float* right, int numSamples) noexcept
    {
        using namespace kivo::tone;

        // History value m of channel c is history[2 m + c].
        const auto pairOf = [history] (int low, int high)
        {
            return high < 0 ? _mm_setr_ps (history[2 * low], history[2 * low + 1], 0.0f, 0.0f)
                            : _mm_setr_ps (history[2 * low], history[2 * low + 1], history[2 * high], history[2 * high + 1]);
        };
        const auto lowTo = [history] (__m128 v, int m)
        {
            history[2 * m] = _mm_cvtss_f32 (v);
            history[2 * m + 1] = _mm_cvtss_f32 (_mm_shuffle_ps (v, v, 1));
        };
        const auto highTo = [&lowTo] (__m128 v, int m) { lowTo (_mm_movehl_ps (v, v), m); };

        const auto coefficients = [] (float low, float high) { return _mm_setr_ps (low, low, high, high); };
        const auto b0a = coefficients (hpB0, shB0), b1a = coefficients (hpB1, shB1), b2a = coefficients (hpB2, shB2);
        const auto a1a = coefficients (hpA1, shA1), a2a = coefficients (hpA2, shA2);
        const auto b0b = coefficients (pkB0, 0.0f), b1b = coefficients (pkB1, 0.0f), b2b = coefficients (pkB2, 0.0f);
        const auto a1b = coefficients (pkA1, 0.0f), a2b = coefficients (pkA2, 0.0f);
        const auto gain = _mm_set1_ps (trim);

        // ToneChannel's members: hx1 hx2 hy1 hy2 (0..3), sx1 .. sy2 (4..7), px1 .. py2 (8..11).
        auto ax1 = pairOf (0, 4), ax2 = pairOf (1, 5), ay1 = pairOf (2, 6), ay2 = pairOf (3, 7);
        auto bx1 = pairOf (8, -1), bx2 = pairOf (9, -1), by1 = pairOf (10, -1), by2 = pairOf (11, -1);

        // b0 x - b1 x1 + b2 x2 + a1 y1 - a2 y2, in the scalar order.
        const auto section = [] (__m128 x, __m128 x1, __m128 x2, __m128 y1, __m128 y2,
                                 __m128 b0, __m128 b1, __m128 b2, __m128 a1, __m128 a2)
        {
            return _mm_sub_ps (_mm_add_ps (_mm_add_ps (_mm_sub_ps (_mm_mul_ps (b0, x), _mm_mul_ps (b1, x1)), _mm_mul_ps (b2, x2)),
                                           _mm_mul_ps (a1, y1)), _mm_mul_ps (a2, y2));
        };

        // The outputs of register a at the last two steps (its inputs two steps on).
        auto aBefore = _mm_setzero_ps(), aLast = _mm_setzero_ps();

        // One step n; aLanes and bLanes: a bit per lane of a and of b that holds a sample.
        const auto step = [&] (int n, bool allLanes, int aLanes, int bLanes)
        {
            const auto input = n < numSamples ? _mm_setr_ps (left[n], right[n], 0.0f, 0.0f) : _mm_setzero_ps();
            const auto xa = _mm_movelh_ps (input, aBefore);    // x_n and the notch's output h_{n-2}
            const auto xb = _mm_movehl_ps (aBefore, aBefore);  // the shelf's output s_{n-4}
            const auto ya = section (xa, ax1, ax2, ay1, ay2, b0a, b1a, b2a, a1a, a2a);
            const auto yb = section (xb, bx1, bx2, by1, by2, b0b, b1b, b2b, a1b, a2b);

            if (allLanes)
            {
                ax2 = ax1; ax1 = xa; ay2 = ay1; ay1 = ya;
                bx2 = bx1; bx1 = xb; by2 = by1; by1 = yb;
            }
            else
            {
                const auto maskOf = [] (int lanes)
                {
                    return _mm_castsi128_ps (_mm_setr_epi32 ((lanes & 1) ? -1 : 0, (lanes & 2) ? -1 : 0, (lanes & 4) ? -1 : 0, (lanes & 8) ? -1 : 0));
                };
                const auto choose = [] (__m128 m, __m128 a, __m128 b) { return _mm_or_ps (_mm_and_ps (m, a), _mm_andnot_ps (m, b)); };
                const auto ma = maskOf (aLanes), mb = maskOf (bLanes);
                ax2 = choose (ma, ax1, ax2); ax1 = choose (ma, xa, ax1); ay2 = choose (ma, ay1, ay2); ay1 = choose (ma, ya, ay1);
                bx2 = choose (mb, bx1, bx2); bx1 = choose (mb, xb, bx1); by2 = choose (mb, by1, by2); by1 = choose (mb, yb, by1);
            }

            aBefore = aLast;
            aLast = ya;

            if ((bLanes & 3) != 0)
            {
                const auto out = _mm_mul_ps (gain, yb);
                left[n - 4] = _mm_cvtss_f32 (out);
                right[n - 4] = _mm_cvtss_f32 (_mm_shuffle_ps (out, out, 1));
            }
        };

        const auto partialStep = [&] (int n)
        {
            const auto has = [numSamples] (int sample) { return sample >= 0 && sample < numSamples; };
            step (n, false, (has (n) ? 3 : 0) | (has (n - 2) ? 12 : 0), has (n - 4) ? 3 : 0);
        };

        int n = 0;

        for (; n < numSamples && n < 4; ++n)
            partialStep (n);

        for (; n < numSamples; ++n)
            step (n, true, 15, 3);

        for (; n < numSamples + 4; ++n)
            partialStep (n);

        lowTo (ax1, 0); lowTo (ax2, 1); lowTo (ay1, 2); lowTo (ay2, 3);
        highTo (ax1, 4); highTo (ax2, 5); highTo (ay1, 6); highTo (ay2, 7);
        lowTo (bx1, 8); lowTo (bx2, 9); lowTo (by1, 10); lowTo (by2, 11);
    }
   #endif
}
