#pragma once

// The unison oscillators of one voice rendered side by side, written once over a register type
// of doubles. Included only by the translation units that instantiate it (one per instruction
// set, each compiled for its own set), so it includes no framework header and everything here
// has internal linkage: no copy built for one instruction set can stand in for another's.
//
// Every lane computes what Oscillator::nextSample computes, operation for operation (nothing is
// contracted into fused multiply-adds where this is compiled), so the output is the same for
// every instruction set.

#include "MathConstants.h"
#include "MathFunctions.h"

#include <math.h>

namespace
{
namespace oscillatorbank
{
    enum Wave { sine = 0, saw = 1, square = 2, triangle = 3 };

    using kivo::math::twoPi;   // the framework's twoPi in double

    inline int smaller (int a, int b) noexcept { return a < b ? a : b; }

    // Polynomial band-limited step correction at phase t (cycles) for increment dt.
    inline double polyBlep (double t, double dt) noexcept
    {
        if (t < dt)
        {
            const auto u = t / dt;
            return 2.0 * u - u * u - 1.0;
        }

        if (t > 1.0 - dt)
        {
            const auto u = (t - 1.0) / dt;
            return u * u + 2.0 * u + 1.0;
        }

        return 0.0;
    }

    // One oscillator's value at phase p for increment dt, the waveform fixed at compile time.
    template <int wave>
    inline float waveValue (double p, double dt) noexcept
    {
        if constexpr (wave == sine)
        {
            return (float) kivo::math::sin (twoPi * p);
        }
        else if constexpr (wave == saw)
        {
            const auto naive = (float) (2.0 * p - 1.0);
            return naive - (float) polyBlep (p, dt);
        }
        else if constexpr (wave == square)
        {
            const auto naive = p < 0.5 ? 1.0f : -1.0f;
            // fmod (p + 0.5, 1) without the library call: exact for every p + 0.5 below 2.
            auto q = p + 0.5;
            q = q < 1.0 ? q : (q < 2.0 ? q - 1.0 : ::fmod (q, 1.0));
            return naive + (float) polyBlep (p, dt) - (float) polyBlep (q, dt);
        }
        else if constexpr (wave == triangle)
        {
            return (float) (p < 0.5 ? 4.0 * p - 1.0 : 3.0 - 4.0 * p);
        }
        else
        {
            static_cast<void> (p);
            static_cast<void> (dt);
            return 0.0f;
        }
    }

    constexpr int rowLength = 64;   // samples per run of waveform rows

    // The panned, scaled sum of count rows of waveform values: a loop across samples, so it
    // vectorises, while each sample's sum is formed in the order 0..count-1.
    template <int count>
    inline void mixRows (const float (&rows)[(size_t) count][(size_t) rowLength], const float* gl, const float* gr,
                         float countGain, float* left, float* right, int length) noexcept
    {
        for (int i = 0; i < length; ++i)
        {
            float l = 0.0f, r = 0.0f;

            for (size_t j = 0; j < (size_t) count; ++j)
            {
                l += rows[j][i] * gl[j];
                r += rows[j][i] * gr[j];
            }

            left[i] = countGain * l;
            right[i] = countGain * r;
        }
    }

    // The sounding oscillators side by side, one after another in scalar code: phases and
    // increments stay in registers for the whole run, the count and waveform are constants. The
    // waveforms go to one row per oscillator first; the panned sum then runs across samples.
    template <int wave, int count>
    void renderScalar (double* phases, const double* increments, const float* gainL, const float* gainR,
                       float countGain, float* left, float* right, int numSamples) noexcept
    {
        constexpr size_t n = (size_t) count;
        double p[n], dt[n];
        float rows[n][(size_t) rowLength];

        for (size_t j = 0; j < n; ++j)
        {
            p[j] = phases[j];
            dt[j] = increments[j];
        }

        for (int start = 0; start < numSamples; start += rowLength)
        {
            const auto length = smaller (rowLength, numSamples - start);

            for (int i = 0; i < length; ++i)
            {
                for (size_t j = 0; j < n; ++j)
                {
                    rows[j][i] = waveValue<wave> (p[j], dt[j]);
                    p[j] += dt[j];

                    if (p[j] >= 1.0)
                        p[j] -= 1.0;
                }
            }

            mixRows<count> (rows, gainL, gainR, countGain, left + start, right + start, length);
        }

        for (size_t j = 0; j < n; ++j)
            phases[j] = p[j];
    }

    // The same bank R::doubleLanes oscillators to a register, for the waveforms whose value between
    // the jumps is plain arithmetic. Lanes compute exactly what the scalar code computes; an
    // oscillator within one increment of a jump (where the PolyBLEP correction is not zero)
    // takes the scalar code at that sample. The panned sum is still formed one oscillator after
    // another, in order.
    template <typename R, int wave, int count>
    void renderLanes (double* phases, const double* increments, const float* gainL, const float* gainR,
                      float countGain, float* left, float* right, int numSamples) noexcept
    {
        static_assert (wave == saw || wave == square || wave == triangle, "plain arithmetic between the jumps only");

        using D = typename R::D;
        constexpr size_t lanes = (size_t) R::doubleLanes;
        constexpr size_t n = (size_t) count, groups = (n + lanes - 1) / lanes;
        D p[groups], dt[groups], edgeHigh[groups];

        // A missing lane runs at increment 0 and phase 0.25: never near a jump, never summed.
        alignas (64) double laneP[groups * lanes], laneDt[groups * lanes];

        for (size_t j = 0; j < groups * lanes; ++j)
        {
            laneP[j] = j < n ? phases[j] : 0.25;
            laneDt[j] = j < n ? increments[j] : 0.0;
        }

        const auto one = R::broadcast (1.0);
        const auto two = R::broadcast (2.0);
        const auto half = R::broadcast (0.5);
        const auto four = R::broadcast (4.0);
        const auto three = R::broadcast (3.0);

        for (size_t k = 0; k < groups; ++k)
        {
            p[k] = R::load (laneP + lanes * k);
            dt[k] = R::load (laneDt + lanes * k);
            edgeHigh[k] = R::sub (one, dt[k]);   // 1 - dt, as the correction computes it
        }

        float rows[n][(size_t) rowLength];

        for (int start = 0; start < numSamples; start += rowLength)
        {
            const auto length = smaller (rowLength, numSamples - start);

            for (int i = 0; i < length; ++i)
            {
                // Per group, a bit for each lane within one increment of a jump.
                int nearJump[groups] = {};
                int anyNearJump = 0;

                if constexpr (wave == saw || wave == square)
                {
                    for (size_t k = 0; k < groups; ++k)
                    {
                        auto edge = R::bitOr (R::less (p[k], dt[k]), R::greater (p[k], edgeHigh[k]));

                        if constexpr (wave == square)
                        {
                            // q = p + 0.5, less 1 from 1 on; phases stay below 1, so q stays below 2.
                            auto q = R::add (p[k], half);
                            q = R::sub (q, R::bitAnd (R::greaterOrEqual (q, one), one));
                            edge = R::bitOr (edge, R::bitOr (R::less (q, dt[k]), R::greater (q, edgeHigh[k])));
                        }

                        nearJump[k] = R::anyLane (edge);
                        anyNearJump |= nearJump[k];
                    }
                }

                for (size_t k = 0; k < groups; ++k)
                {
                    D v;

                    if constexpr (wave == saw)
                    {
                        v = R::sub (R::mul (two, p[k]), one);
                    }
                    else if constexpr (wave == square)
                    {
                        // +1 below half a cycle, -1 from there on
                        v = R::sub (one, R::bitAnd (R::greaterOrEqual (p[k], half), two));
                    }
                    else
                    {
                        const auto rising = R::sub (R::mul (four, p[k]), one);
                        const auto falling = R::sub (three, R::mul (four, p[k]));
                        const auto isRising = R::less (p[k], half);
                        v = R::bitOr (R::bitAnd (isRising, rising), R::bitAndNot (isRising, falling));
                    }

                    R::storeLanesAsFloats (v, rows, lanes * k, n, i);
                }

                // Only the oscillators near a jump take the scalar code with its correction;
                // for the others it would give the plain value just stored.
                if (anyNearJump != 0)
                {
                    for (size_t k = 0; k < groups; ++k)
                    {
                        if (nearJump[k] == 0)
                            continue;

                        R::store (laneP + lanes * k, p[k]);
                        R::store (laneDt + lanes * k, dt[k]);

                        for (size_t j = lanes * k; j < lanes * (k + 1) && j < n; ++j)
                            if ((nearJump[k] & (1 << (j - lanes * k))) != 0)
                                rows[j][i] = waveValue<wave> (laneP[j], laneDt[j]);
                    }
                }

                for (size_t k = 0; k < groups; ++k)
                {
                    p[k] = R::add (p[k], dt[k]);
                    p[k] = R::sub (p[k], R::bitAnd (R::greaterOrEqual (p[k], one), one));   // p - 0 leaves p exact
                }
            }

            mixRows<count> (rows, gainL, gainR, countGain, left + start, right + start, length);
        }

        for (size_t k = 0; k < groups; ++k)
            R::store (laneP + lanes * k, p[k]);

        for (size_t j = 0; j < n; ++j)
            phases[j] = laneP[j];
    }

    using Renderer = void (*) (double*, const double*, const float*, const float*, float, float*, float*, int);

    template <int wave>
    Renderer scalarFor (int count) noexcept
    {
        switch (count)
        {
            case 1:  return renderScalar<wave, 1>;
            case 2:  return renderScalar<wave, 2>;
            case 3:  return renderScalar<wave, 3>;
            case 4:  return renderScalar<wave, 4>;
            case 5:  return renderScalar<wave, 5>;
            case 6:  return renderScalar<wave, 6>;
            default: return renderScalar<wave, 7>;
        }
    }

    // The vector bank for counts from minCount up, the scalar one below.
    template <typename R, int wave, int minCount>
    Renderer lanesFor (int count) noexcept
    {
        if (count < minCount)
            return scalarFor<wave> (count);

        switch (count)
        {
            case 1:  return renderLanes<R, wave, 1>;
            case 2:  return renderLanes<R, wave, 2>;
            case 3:  return renderLanes<R, wave, 3>;
            case 4:  return renderLanes<R, wave, 4>;
            case 5:  return renderLanes<R, wave, 5>;
            case 6:  return renderLanes<R, wave, 6>;
            default: return renderLanes<R, wave, 7>;
        }
    }

    // The renderer for a waveform (any other index is silent: zero rows) and count.
    template <typename R, int minCount>
    Renderer rendererFor (int waveform, int count) noexcept
    {
        switch (waveform)
        {
            case sine:     return scalarFor<sine> (count);
            case saw:      return lanesFor<R, saw, minCount> (count);
            case square:   return lanesFor<R, square, minCount> (count);
            case triangle: return lanesFor<R, triangle, minCount> (count);
            default:       return scalarFor<-1> (count);
        }
    }
}
}
