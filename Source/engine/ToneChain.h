#pragma once

// The output tone chain: three fixed biquad sections in series (a notch near 50 Hz, a shelf dip
// near 387 Hz, a small peak near 1.16 kHz) and a trim gain, the same coefficients at every sample
// rate. The processor runs it over its stereo output (PluginProcessor.cpp); the batch renderer
// runs one chain per sound, sixteen channels side by side (tonekernel::toneLanes below, as
// KernelSet::toneLanes). Every form does the arithmetic of ToneChannel::process, operation for
// operation and in float, so that all give the same samples. Files that use these must not let the compiler fuse multiplies and adds.

#include <cstddef>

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
}
