#pragma once

// The voice lanes' kernel (the layout and its account: VoiceLanes.h), written once over a
// register layer R and instantiated per instruction set. Included only by the translation units
// that instantiate it (KernelsInstantiation.h, one per instruction set, each compiled for its
// own set and never with fused multiply-adds the code does not ask for), after the register
// layer, OscillatorBankKernel.h, TanhKernel.h and VectorMath.h; internal linkage throughout.

#include "VoiceLanes.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <type_traits>

namespace
{
namespace voicelanes
{
    using kivo::precomputedBanks;

    // The unison banks of all voices over register layer R: per sample and oscillator row, what
    // UnisonOscillator::renderStereo computes per voice (the waveform in double, taken to float;
    // the scalar code with its PolyBLEP correction for a lane within one increment of a jump; the
    // panned sum in oscillator order, then the count gain).
    template <typename R, int wave, int count>
    struct Banks
    {
        using D = typename R::D;
        using F = typename R::F;
        static constexpr int W = R::doubleLanes;
        static constexpr int RV = kivo::laneVoices / W;   // double registers per row; also float registers per sixteen lanes
        static constexpr auto rv = (size_t) RV;
        static constexpr auto rows = (size_t) (count > 0 ? count : 1);
        static_assert (RV * R::lanes == kivo::laneCount, "a row's doubles and sixteen float lanes take as many registers");

        D p[rows][rv], dt[rows][rv], edgeHigh[rows][rv];
        bool phasesInRange = true;

        // Square banks with phases in [0, 1) and increments below 0.2 (squareByMiddle):
        // - The lanes near either jump are found by one distance, |p - 0.5|: a lane within dt of
        //   the jump at 0 (p < dt or p > 1 - dt) lies more than 0.5 - dt from the middle, and one
        //   within dt of the jump at half a cycle (p + 0.5, less 1 from 1 on, below dt or above
        //   1 - dt) less than dt from it. The bounds are widened by jumpMargin, far beyond the
        //   roundings of p - 0.5, p + 0.5 and 1 - dt (at most 2^-53 each), so that every lane the
        //   exact tests find is found; the correction itself then applies the exact tests, and
        //   gives +0 to a lane that only the margin brought in.
        // - A lane is near one jump at most (with dt below 0.2 the two lie more than 0.3 apart),
        //   so each lane takes one correction: the one at 0 where |p - 0.5| > 0.25, the one at
        //   half a cycle elsewhere (a lane near neither gets +0 from either).
        static constexpr double jumpMargin = 1.0e-9;
        D nearHalfCycle[rows][rv], nearWholeCycle[rows][rv];   // dt + margin, 0.5 - dt - margin
        bool squareByMiddle = false;

        // Saw banks with phases in [0, 1) (then byWraps): the lanes near the jump found by the
        // phase steps' wraps, which the steps compute anyway, instead of two comparisons. A lane
        // has p > 1 - dt (as 1 - dt rounds) only where its next step wraps (p + dt >= 1 as it
        // rounds: a double between 1 - dt and its rounding would be nearer to it than the
        // rounding), and p < dt only where its last step wrapped (without a wrap, p = p' + dt
        // rounded with p' >= 0, so p >= dt). So the lanes of both wraps hold every lane near the
        // jump, and the correction applies the exact tests itself: +0 in the others, as in a lane
        // near no jump. wrappedInto: a bit per lane whose step into the current sample wrapped
        // (at the run's start, where p < dt).
        int wrappedInto[rows] {};

        // Rotated sine banks step p beside the rotation, sample by sample, though only the sample
        // the full function takes (rare) and the run's end read it: stepping all of a run's
        // phases at its end instead was a chain of as many dependent steps as samples, which the
        // core could not overlap with anything (measured slower for every sine preset).
        vectormath::SineRotation<R> rotation[wave == oscillatorbank::sine ? rows : 1][rv];   // sine: the run's rotations
        F gain[rows][rv], countGain[rv];
        D one = R::broadcast (1.0), two = R::broadcast (2.0), half = R::broadcast (0.5);
        D four = R::broadcast (4.0), three = R::broadcast (3.0);
        D twoPi = R::broadcast (oscillatorbank::twoPi);

        explicit Banks (const kivo::VoiceLaneBlock& b) noexcept
        {
            for (int j = 0; j < count; ++j)
                for (int r = 0; r < RV; ++r)
                {
                    p[j][r] = R::load (b.phase[j] + W * r);
                    dt[j][r] = R::load (b.increment[j] + W * r);
                    edgeHigh[j][r] = R::sub (one, dt[j][r]);   // 1 - dt, as the correction computes it
                    gain[j][r] = R::load (b.gain[j] + R::lanes * r);
                }

            for (int r = 0; r < RV; ++r)
                countGain[r] = R::load (b.countGain + R::lanes * r);

            // Phases in [0, 1) and increments in [0, 1) keep every phase of the run in [0, 1),
            // where the sine's short way needs no checks of its argument (VectorMath.h). A NaN
            // fails every comparison, so it is out of range too.
            {
                const auto zero = R::broadcast (0.0);
                D inRange = R::lessOrEqual (zero, zero);   // every lane

                for (int j = 0; j < count; ++j)
                    for (int r = 0; r < RV; ++r)
                        inRange = R::bitAnd (inRange, R::bitAnd (R::bitAnd (R::greaterOrEqual (p[j][r], zero), R::less (p[j][r], one)),
                                                                 R::bitAnd (R::greaterOrEqual (dt[j][r], zero), R::less (dt[j][r], one))));

                phasesInRange = R::anyLane (inRange) == (1 << W) - 1;
            }

            if constexpr (wave == oscillatorbank::saw)
                for (int j = 0; j < count; ++j)
                    for (int r = 0; r < RV; ++r)
                        wrappedInto[j] |= R::anyLane (R::less (p[j][r], dt[j][r])) << (W * r);

            if constexpr (wave == oscillatorbank::square)
            {
                for (int j = 0; j < count; ++j)
                    for (int r = 0; r < RV; ++r)
                    {
                        nearHalfCycle[j][r] = R::add (dt[j][r], R::broadcast (jumpMargin));
                        nearWholeCycle[j][r] = R::sub (R::sub (half, dt[j][r]), R::broadcast (jumpMargin));
                    }

                const auto limit = R::broadcast (0.2);
                D small = R::lessOrEqual (limit, limit);   // every lane

                for (int j = 0; j < count; ++j)
                    for (int r = 0; r < RV; ++r)
                        small = R::bitAnd (small, R::less (dt[j][r], limit));

                squareByMiddle = phasesInRange && R::anyLane (small) == (1 << W) - 1;
            }

            // A run is at most laneRunLength samples: a rotation started here stays within its
            // bound to the run's end.
            static_assert (kivo::laneRunLength <= vectormath::rotationSteps, "a run within the rotation's steps");

            if constexpr (wave == oscillatorbank::sine)
                if (phasesInRange)
                    for (int j = 0; j < count; ++j)
                        for (int r = 0; r < RV; ++r)
                            rotation[j][r].start (p[j][r], dt[j][r]);
        }

        void storePhases (kivo::VoiceLaneBlock& b) const noexcept
        {
            for (int j = 0; j < count; ++j)
                for (int r = 0; r < RV; ++r)
                    R::store (b.phase[j] + W * r, p[j][r]);
        }

        // Oscillatorbank::polyBlep (t, dt) in every lane of row j's register r: the correction
        // below dt, above 1 - dt, 0 between (where the division's value is not used).
        D polyBlep (D t, int j, int r) const noexcept
        {
            const auto below = R::lessMask (t, dt[j][r]);
            const auto above = R::greaterMask (t, edgeHigh[j][r]);
            const auto u = R::div (R::chooseByMask (below, t, R::sub (t, one)), dt[j][r]);
            const auto rising = R::sub (R::sub (R::mul (two, u), R::mul (u, u)), one);    // 2u - u^2 - 1
            const auto falling = R::add (R::add (R::mul (u, u), R::mul (two, u)), one);    // u^2 + 2u + 1
            return R::chooseByMask (below, rising, R::keepByMask (above, falling));
        }

        // Every row's sine at this sample by the short form (phases outside [0, 1): the rotated
        // banks take rotatedRun), with one test of them all; false where a lane of some row is one
        // it cannot decide (rare). A lane without a voice (phase 0.25) gives 1, which its gain of
        // 0 silences.
        bool sinesShort (D (&v)[rows][rv]) const noexcept
        {
            int doubtful = 0;

            for (int j = 0; j < count; ++j)
                for (int r = 0; r < RV; ++r)
                    v[j][r] = vectormath::Math<R>::sinShort (R::mul (twoPi, p[j][r]), doubtful);

            return doubtful == 0;
        }

        // The sines' panned sum from the rows' values: in oscillator order, then the count gain.
        void pannedSum (const D (&v)[rows][rv], F (&out)[rv]) const noexcept
        {
            F sum[rv];

            for (int r = 0; r < RV; ++r)
                sum[r] = R::broadcast (0.0f);

            for (int j = 0; j < count; ++j)
                for (int r = 0; r < RV; ++r)
                    sum[r] = R::add (sum[r], R::mul (R::toFloats (v[j][(2 * r) % RV], v[j][(2 * r + 1) % RV]), gain[j][r]));

            for (int r = 0; r < RV; ++r)
                out[r] = R::mul (countGain[r], sum[r]);
        }

        // The sines' panned sum from the rows' values, and every row one sample on.
        void sumSines (const D (&v)[rows][rv], F (&out)[rv]) noexcept
        {
            pannedSum (v, out);

            if (phasesInRange)
                for (int j = 0; j < count; ++j)
                    for (int r = 0; r < RV; ++r)
                        rotation[j][r].advance();

            stepPhases();
        }

        // Every row's phases one sample on, as the oscillators step them.
        void stepPhases() noexcept
        {
            for (int j = 0; j < count; ++j)
                for (int r = 0; r < RV; ++r)
                    p[j][r] = R::wrapPhase (R::add (p[j][r], dt[j][r]), one);
        }

        // Rotated sine banks (phasesInRange): samples first.. of the run by rotation, each panned
        // sum handed to sample (i, sum), until one the rotation cannot decide; returns that
        // sample (numSamples if none), which nextFull gives. The rotations sit in locals over
        // the loop, where the compiler keeps them in registers; this object's copies only
        // before and after it. The phases step along, one increment and wrap per sample.
        template <typename Sample>
        int rotatedRun (int first, int numSamples, Sample&& sample) noexcept
        {
            using Rotation = vectormath::SineRotation<R>;
            D s[rows][rv], c[rows][rv];

            for (int j = 0; j < count; ++j)
                for (int r = 0; r < RV; ++r)
                {
                    s[j][r] = rotation[j][r].s;
                    c[j][r] = rotation[j][r].c;
                }

            int i = first;

            for (; i < numSamples; ++i)
            {
                auto nearest = Rotation::farthest();
                D v[rows][rv];

                for (int j = 0; j < count; ++j)
                    for (int r = 0; r < RV; ++r)
                        v[j][r] = Rotation::valueOf (s[j][r], nearest);

                if (Rotation::undecided (nearest) != 0)
                    break;

                F sum[rv];
                pannedSum (v, sum);
                sample (i, sum);

                for (int j = 0; j < count; ++j)
                    for (int r = 0; r < RV; ++r)
                        Rotation::turn (s[j][r], c[j][r], rotation[j][r].stepCos, rotation[j][r].stepSin);

                stepPhases();
            }

            for (int j = 0; j < count; ++j)
                for (int r = 0; r < RV; ++r)
                {
                    rotation[j][r].s = s[j][r];
                    rotation[j][r].c = c[j][r];
                }

            return i;
        }

        // A sine bank's next sample by the short form (sixteen lanes in RV registers), or false,
        // with nothing changed, where it cannot decide it: nextFull then gives it. The two are
        // apart so that the loop over this one holds no call, whose clobbered registers would
        // push the run's state out to memory on every sample.
        bool nextShort (F (&out)[rv]) noexcept
        {
            D v[rows][rv];

            if (! sinesShort (v))
                return false;

            sumSines (v, out);
            return true;
        }

        // The sample nextShort and rotatedRun do not give: every row's sine by the full function,
        // which gives the floats the short form gives where it decides (so the choice is per
        // sample, not per row).
        void nextFull (F (&out)[rv]) noexcept
        {
            D v[rows][rv];

            for (int j = 0; j < count; ++j)
                for (int r = 0; r < RV; ++r)
                    v[j][r] = vectormath::Math<R>::sin (R::mul (twoPi, p[j][r]));

            sumSines (v, out);
        }

        // The next sample of every voice's panned sum, for saw, square, triangle and silence:
        // sixteen lanes in RV registers.
        // byMiddle (square banks where squareByMiddle holds): the lanes near a jump found by their
        // distance from the middle of the cycle, and one correction per lane. byWraps (saw banks
        // with phases in range): the lanes near the jump found by the steps' wraps. Parameters of
        // the template, so that the choice is made once per run and the loop holds no test of it.
        template <bool byMiddle, bool byWraps>
        void next (F (&out)[rv]) noexcept
        {
            F sum[rv];

            for (int r = 0; r < RV; ++r)
                sum[r] = R::broadcast (0.0f);

            for (int j = 0; j < count; ++j)
            {
                D v[rv], stepped[rv];
                int nearJump = 0;   // a bit per voice within one increment of a jump
                int wraps = 0;      // byWraps: a bit per voice whose next step wraps

                for (int r = 0; r < RV; ++r)
                {
                    const auto pr = p[j][r];

                    if constexpr (wave == oscillatorbank::saw && byWraps)
                    {
                        // 2p - 1 rounded once: 2p is exact, so this is the value the product
                        // and the difference give, fused or not.
                        v[r] = R::mulSub (two, pr, one);
                        int bits = 0;
                        stepped[r] = R::wrapPhaseBits (R::add (pr, dt[j][r]), one, bits);
                        wraps |= bits << (W * r);
                    }
                    else if constexpr (wave == oscillatorbank::saw)
                    {
                        v[r] = R::sub (R::mul (two, pr), one);
                    }
                    else if constexpr (wave == oscillatorbank::square)
                    {
                        // +1 below half a cycle, -1 from there on
                        v[r] = R::sub (one, R::bitAnd (R::greaterOrEqual (pr, half), two));
                    }
                    else if constexpr (wave == oscillatorbank::triangle)
                    {
                        const auto rising = R::sub (R::mul (four, pr), one);
                        const auto falling = R::sub (three, R::mul (four, pr));
                        const auto isRising = R::less (pr, half);
                        v[r] = R::bitOr (R::bitAnd (isRising, rising), R::bitAndNot (isRising, falling));
                    }
                    else
                    {
                        v[r] = R::broadcast (0.0);
                    }

                    if constexpr (wave == oscillatorbank::square || (wave == oscillatorbank::saw && ! byWraps))
                    {
                        int edge = 0;

                        if constexpr (wave == oscillatorbank::square && byMiddle)
                        {
                            const auto fromMiddle = R::bitAndNot (R::broadcast (-0.0), R::sub (pr, half));
                            edge = R::lanesOutside (fromMiddle, nearHalfCycle[j][r], nearWholeCycle[j][r]);
                        }
                        else
                        {
                            edge = R::lanesOutside (pr, dt[j][r], edgeHigh[j][r]);

                            if constexpr (wave == oscillatorbank::square)
                            {
                                // q = p + 0.5, less 1 from 1 on; phases stay below 1, so q stays below 2.
                                const auto q = R::wrapPhase (R::add (pr, half), one);
                                edge |= R::lanesOutside (q, dt[j][r], edgeHigh[j][r]);
                            }
                        }

                        nearJump |= edge << (W * r);
                    }
                }

                if constexpr (wave == oscillatorbank::saw && byWraps)
                {
                    nearJump = wraps | wrappedInto[j];
                    wrappedInto[j] = wraps;
                }

                // Sixteen float lanes: voices 0..7 for the left gains, again for the right.
                F value[rv];

                for (int r = 0; r < RV; ++r)
                    value[r] = R::toFloats (v[(2 * r) % RV], v[(2 * r + 1) % RV]);

                if constexpr (wave == oscillatorbank::saw || wave == oscillatorbank::square)
                {
                    // Lanes within one increment of a jump take the PolyBLEP correction, in
                    // double and then in float, as the scalar code forms it; elsewhere it is 0.
                    if (nearJump != 0)
                    {
                        if constexpr (wave == oscillatorbank::square && byMiddle)
                        {
                            // (v + c) - a, with c the correction at 0 and a the one at half a
                            // cycle, one of them +0 in every lane: v + c where the lane is near
                            // the jump at 0, else v + (-a), which is v - a. The negation is exact
                            // in double and in float alike, so it is taken before rounding.
                            D correction[rv];

                            for (int r = 0; r < RV; ++r)
                            {
                                const auto pr = p[j][r];
                                const auto atZero = R::greater (R::bitAndNot (R::broadcast (-0.0), R::sub (pr, half)), R::broadcast (0.25));
                                const auto t = R::choose (atZero, pr, R::wrapPhase (R::add (pr, half), one));
                                correction[r] = R::bitXor (polyBlep (t, j, r), R::bitAndNot (atZero, R::broadcast (-0.0)));
                            }

                            for (int r = 0; r < RV; ++r)
                                value[r] = R::add (value[r], R::toFloats (correction[(2 * r) % RV], correction[(2 * r + 1) % RV]));
                        }
                        else
                        {
                            F correction[rv];

                            for (int r = 0; r < RV; ++r)
                                correction[r] = R::toFloats (polyBlep (p[j][(2 * r) % RV], j, (2 * r) % RV),
                                                             polyBlep (p[j][(2 * r + 1) % RV], j, (2 * r + 1) % RV));

                            if constexpr (wave == oscillatorbank::saw)
                            {
                                for (int r = 0; r < RV; ++r)
                                    value[r] = R::sub (value[r], correction[r]);
                            }
                            else
                            {
                                F atHalf[rv];

                                for (int r = 0; r < RV; ++r)
                                    atHalf[r] = R::toFloats (polyBlep (R::wrapPhase (R::add (p[j][(2 * r) % RV], half), one), j, (2 * r) % RV),
                                                             polyBlep (R::wrapPhase (R::add (p[j][(2 * r + 1) % RV], half), one), j, (2 * r + 1) % RV));

                                for (int r = 0; r < RV; ++r)
                                    value[r] = R::sub (R::add (value[r], correction[r]), atHalf[r]);
                            }
                        }
                    }
                }

                for (int r = 0; r < RV; ++r)
                {
                    sum[r] = R::add (sum[r], R::mul (value[r], gain[j][r]));

                    if constexpr (wave == oscillatorbank::saw && byWraps)
                        p[j][r] = stepped[r];
                    else
                        p[j][r] = R::wrapPhase (R::add (p[j][r], dt[j][r]), one);
                }
            }

            for (int r = 0; r < RV; ++r)
                out[r] = R::mul (countGain[r], sum[r]);
        }
    };

    // One run of every voice, sample by sample: the oscillator banks (or, for precomputedBanks,
    // their sums from b.osc), both envelopes, the swept cutoff and its coefficients, the level
    // products and the two-channel low-pass into b.y; the amplitude envelope into b.ampOut.
    // numSamples <= laneRunLength. The filter's recursion is a chain of dependent operations; the
    // oscillators are independent of it and run beside it. (The saturation's own long chains
    // would not fit beside it: it runs afterwards, several registers at a time.)
    template <typename R, int wave, int count>
    void render (kivo::VoiceLaneBlock& b, int numSamples) noexcept
    {
        using F = typename R::F;
        using D = typename R::D;
        constexpr int L = R::lanes;
        constexpr int V = kivo::laneCount / L;   // registers per sixteen lanes
        constexpr auto regs = (size_t) V;
        static_assert (V * L == kivo::laneCount, "sixteen lanes fill whole registers");

        Banks<R, wave, count> banks (b);

        F ampValue[regs], ampDelta[regs], ampUpper[regs], ampLower[regs];
        F envValue[regs], envDelta[regs], envUpper[regs], envLower[regs];
        F base[regs], depth[regs], ceiling[regs], cutoff[regs], g[regs], h[regs], R2[regs], s1[regs], s2[regs], resonance[regs];
        D levelLo[regs], levelHi[regs];

        const auto loadEnvelopes = [&]
        {
            for (int v = 0; v < V; ++v)
            {
                ampValue[v] = R::load (b.amp.value + L * v);
                ampDelta[v] = R::load (b.amp.delta + L * v);
                ampUpper[v] = R::load (b.amp.upper + L * v);
                ampLower[v] = R::load (b.amp.lower + L * v);
                envValue[v] = R::load (b.filter.value + L * v);
                envDelta[v] = R::load (b.filter.delta + L * v);
                envUpper[v] = R::load (b.filter.upper + L * v);
                envLower[v] = R::load (b.filter.lower + L * v);
            }
        };

        const auto loadCoefficients = [&]
        {
            for (int v = 0; v < V; ++v)
            {
                cutoff[v] = R::load (b.cutoff + L * v);
                g[v] = R::load (b.g + L * v);
                h[v] = R::load (b.h + L * v);
                R2[v] = R::load (b.R2 + L * v);
            }
        };

        loadEnvelopes();
        loadCoefficients();

        for (int v = 0; v < V; ++v)
        {
            base[v] = R::load (b.cutoffBase + L * v);
            depth[v] = R::load (b.envDepth + L * v);
            ceiling[v] = R::load (b.cutoffCeiling + L * v);
            resonance[v] = R::load (b.resonance + L * v);
            s1[v] = R::load (b.s1 + L * v);
            s2[v] = R::load (b.s2 + L * v);
            alignas (64) double lv[(size_t) L];

            for (int j = 0; j < L; ++j)
                lv[j] = b.level[L * v + j];

            levelLo[v] = R::load (lv);
            levelHi[v] = R::load (lv + L / 2);
        }

        // New coefficients for the lanes whose cutoff moved, as lowpassCoefficients computes them:
        // g = (float) tan (pi fc / fs) of each voice (RV registers of eight voices in double),
        // R2 = (float) (1 / Q) (constant over the run), h = 1 / (1 + R2 g + g g) in double with the
        // two products in float; the other lanes keep theirs. A product of two floats is exact in
        // double, so rounding it to float once gives the float product.
        constexpr int RV = kivo::laneVoices / R::doubleLanes;   // double registers per eight voices
        static_assert (2 * R::doubleLanes == L, "a float register's halves are double registers");
        const auto rate = R::broadcast (b.sampleRate);
        const auto inverseRate = R::broadcast (1.0 / b.sampleRate);
        const auto oneD = R::broadcast (1.0);

        // Voice lanes 0..7 are the first eight float lanes: half r % 2 of register r / 2.
        const auto voiceDoubles = [] (const F (&lanes)[regs], int r)
        {
            return r % 2 == 0 ? R::lowHalfToDoubles (lanes[r / 2]) : R::highHalfToDoubles (lanes[r / 2]);
        };

        D r2D[(size_t) RV];
        F r2F[regs];

        for (int r = 0; r < RV; ++r)
            r2D[r] = R::roundToFloat (R::div (oneD, voiceDoubles (resonance, r)));

        for (int v = 0; v < V; ++v)   // sixteen lanes: the eight voices, then the same eight again
            r2F[v] = R::toFloats (r2D[(2 * v) % RV], r2D[(2 * v + 1) % RV]);

        // The tangent of a moving cutoff by its expansion around the register's last full one
        // (VectorMath.h, TangentExpansion), while the cutoffs stay near it; the full function
        // where the expansion cannot decide a moved lane, which then becomes the new centre.
        // A bit per register of eight voices; the expansions come from the block and go back to
        // it at the run's end.
        using Expansion = vectormath::TangentExpansion<R>;
        static_assert (Expansion::values == kivo::VoiceLaneBlock::expansionValues, "the block holds the expansions' state");
        Expansion expansion[(size_t) RV] {};   // zeros until centred (never read before)
        unsigned centred = 0;
        constexpr unsigned doubleLaneBits = (1u << R::doubleLanes) - 1;

        for (int r = 0; r < RV; ++r)
            if (((b.expansionLanes >> (R::doubleLanes * r)) & doubleLaneBits) == doubleLaneBits)
            {
                expansion[r].load (b.expansion, R::doubleLanes * r);
                centred |= 1u << r;
            }

        // g, R2 and h of the lanes whose cutoff moved to c, from each voice's tangent gD; the other
        // lanes keep theirs.
        const auto newCoefficients = [&] (const F (&c)[regs], const D (&gD)[(size_t) RV])
        {
            D hD[(size_t) RV];

            // g in float, and R2 g and g g as float products (the same floats as the products
            // in double rounded to float: a product of two floats is exact in double).
            F gF[regs], r2gF[regs], ggF[regs];

            for (int v = 0; v < V; ++v)
            {
                gF[v] = R::toFloats (gD[(2 * v) % RV], gD[(2 * v + 1) % RV]);
                r2gF[v] = R::mul (r2F[v], gF[v]);
                ggF[v] = R::mul (gF[v], gF[v]);
            }

            for (int r = 0; r < RV; ++r)
                hD[r] = R::div (oneD, R::add (R::add (oneD, voiceDoubles (r2gF, r)), voiceDoubles (ggF, r)));

            for (int v = 0; v < V; ++v)
            {
                const auto m = R::notEqualMask (c[v], cutoff[v]);
                cutoff[v] = R::chooseByMask (m, c[v], cutoff[v]);
                g[v] = R::chooseByMask (m, gF[v], g[v]);
                R2[v] = R::chooseByMask (m, r2F[v], R2[v]);
                h[v] = R::chooseByMask (m, R::toFloats (hD[(2 * v) % RV], hD[(2 * v + 1) % RV]), h[v]);
            }
        };

        const auto retune = [&] (const F (&c)[regs], unsigned moved)
        {
            D gD[(size_t) RV];

            for (int r = 0; r < RV; ++r)
            {
                const auto cutoffD = voiceDoubles (c, r);
                const auto x = vectormath::filterAngle<R> (cutoffD, inverseRate);
                const auto movedLanes = (int) ((moved >> (R::doubleLanes * r)) & doubleLaneBits);
                D t {};
                bool decided = false;

                if ((centred & (1u << r)) != 0)
                {
                    int doubtful = 0;
                    t = expansion[r].value (x, doubtful);
                    decided = (doubtful & movedLanes) == 0;
                }

                if (! decided)
                {
                    t = vectormath::Math<R>::filterTangentForFloat (cutoffD, rate, inverseRate);
                    expansion[r].centre (x, t);
                    centred |= 1u << r;
                }

                gD[r] = t;
            }

            newCoefficients (c, gD);
        };

        const auto fullScale = R::broadcast (kivo::filterEnvelopeFullScaleHz);
        const auto highest = R::broadcast (kivo::highestCutoffHz);
        const auto lowest = R::broadcast (kivo::lowestCutoffHz);

        const auto storeCoefficients = [&] (int i)
        {
            for (int v = 0; v < V; ++v)
            {
                R::store (b.ampOut[i] + L * v, ampValue[v]);
                R::store (b.runG[i] + L * v, g[v]);
                R::store (b.runH[i] + L * v, h[v]);
                R::store (b.runGPlusR2[i] + L * v, R::add (g[v], R2[v]));
            }
        };

        // The swept cutoff, limited to 20 Hz .. min (20 kHz, ceiling); min and max keep a NaN
        // as the scalar comparisons do. A bit per lane where it moved.
        const auto sweptCutoff = [&] (const F (&env)[regs], F (&c)[regs])
        {
            unsigned moved = 0;

            for (int v = 0; v < V; ++v)
            {
                c[v] = R::add (base[v], R::mul (R::mul (env[v], depth[v]), fullScale));
                c[v] = R::maximum (lowest, R::minimum (ceiling[v], R::minimum (highest, c[v])));
                moved |= R::notEqualBits (c[v], cutoff[v]) << (L * v);
            }

            return moved;
        };

        // One sample of the first pass, every case: the envelopes' stage changes and the full
        // tangent included.
        const auto fullSample = [&] (int i)
        {
            // Envelopes: one step each, the stage changes (rare) in scalar code.
            unsigned ampCrossed = 0, envCrossed = 0;

            for (int v = 0; v < V; ++v)
            {
                ampValue[v] = R::add (ampValue[v], ampDelta[v]);
                envValue[v] = R::add (envValue[v], envDelta[v]);
                ampCrossed |= R::outsideBits (ampValue[v], ampLower[v], ampUpper[v]) << (L * v);
                envCrossed |= R::outsideBits (envValue[v], envLower[v], envUpper[v]) << (L * v);
            }

            if ((ampCrossed | envCrossed) != 0)
            {
                for (int v = 0; v < V; ++v)
                {
                    R::store (b.amp.value + L * v, ampValue[v]);
                    R::store (b.filter.value + L * v, envValue[v]);
                }

                kivo::stepEnvelopeLanes (b.amp, ampCrossed);
                kivo::stepEnvelopeLanes (b.filter, envCrossed);
                loadEnvelopes();
            }

            // New coefficients (a tangent) only where the cutoff moved.
            F c[regs];
            const auto moved = sweptCutoff (envValue, c);

            if (moved != 0)
                retune (c, moved);

            storeCoefficients (i);
        };

        // How many of the next samples (at most limit) surely change no envelope's stage: the
        // lanes' values stay strictly between their bounds. A stage's value moves by its delta d
        // each sample, towards one bound and never back (with d > 0, v + d rounds to v or above, as
        // v itself is a float). Each float addition rounds by at most 2^-24 of its sum, whose size
        // stays within the larger of |v| and that bound's, plus |d|, or by 2^-126 where a result is
        // flushed to zero. So after k samples a value lies within k (|d| + e) of where it started,
        // e = 2^-23 (max (|v|, |bound|) + |d|) + 2^-125 (twice each). While k < room / (|d| + e) it
        // is short of the bound, so the count is that quotient's shortest over the lanes, rounded
        // down, less one: a value that lands on its bound changes stage there (the tests are
        // >= and <=), and the quotient's own roundings (a few 2^-24 of it) stay below the one. 0
        // where a lane is outside already, and where the quotient is NaN (a NaN value or delta, an
        // infinite bound on the side the value moves to), so that the tests decide there as before.
        // With d = 0 a value inside stays inside.
        const auto samplesBeforeStageChange = [&] (int limit)
        {
            const auto zero = R::broadcast (0.0f), one = R::broadcast (1.0f);
            const auto infinity = R::broadcast (std::numeric_limits<float>::infinity());
            const auto roundingShare = R::broadcast (0x1p-23f), flushed = R::broadcast (0x1p-125f);
            const auto signBit = R::broadcast (-0.0f);
            auto fewest = R::broadcast ((float) limit + 1.0f);

            const auto within = [&] (F value, F delta, F lower, F upper)
            {
                const auto size = R::andNot (signBit, delta);
                const auto magnitude = R::andNot (signBit, value);
                const auto upRoom = R::sub (upper, value), downRoom = R::sub (value, lower);
                const auto step = [&] (F bound)
                {
                    return R::add (R::add (size, R::mul (roundingShare, R::add (R::maximum (magnitude, R::andNot (signBit, bound)), size))), flushed);
                };
                const auto upStep = step (upper), downStep = step (lower);
                const auto atLeastOne = [&] (F n) { return R::choose (R::greaterOrEqual (n, one), n, zero); };   // NaN: 0
                const auto up = R::choose (R::lessOrEqual (delta, zero), infinity, atLeastOne (R::div (upRoom, upStep)));
                const auto down = R::choose (R::greaterOrEqual (delta, zero), infinity, atLeastOne (R::div (downRoom, downStep)));
                const auto outside = R::bitOr (R::lessOrEqual (value, lower), R::greaterOrEqual (value, upper));
                return R::choose (outside, zero, R::minimum (up, down));
            };

            for (int v = 0; v < V; ++v)
            {
                fewest = R::minimum (fewest, within (ampValue[v], ampDelta[v], ampLower[v], ampUpper[v]));
                fewest = R::minimum (fewest, within (envValue[v], envDelta[v], envLower[v], envUpper[v]));
            }

            alignas (64) float lanes[kivo::laneCount];
            R::store (lanes, fewest);
            auto shortest = (float) limit + 1.0f;

            for (int l = 0; l < R::lanes; ++l)
                shortest = lanes[l] < shortest ? lanes[l] : shortest;

            return std::max (0, (int) shortest - 1);
        };

        // Samples first.. last - 1 of the first pass while no envelope changes stage and every
        // moved cutoff's tangent comes from its register's expansion; returns the first sample
        // that does not (last if none), left for fullSample. tested: whether a stage may change
        // in these samples, so that each sample's envelopes are tested (otherwise
        // samplesBeforeStageChange has ruled it out). Nothing here calls out, so the compiler
        // keeps the envelopes and coefficients in registers over the loop.
        const auto commonRun = [&] (int first, int last, auto tested)
        {
            int i = first;

            for (; i < last; ++i)
            {
                F amp[regs], env[regs];
                bool crossed = false;

                for (int v = 0; v < V; ++v)
                {
                    amp[v] = R::add (ampValue[v], ampDelta[v]);
                    env[v] = R::add (envValue[v], envDelta[v]);

                    if constexpr (decltype (tested)::value)
                        crossed = crossed || R::anyOutside (amp[v], ampLower[v], ampUpper[v], env[v], envLower[v], envUpper[v]);
                }

                if (crossed)
                    break;

                F c[regs];
                const auto moved = sweptCutoff (env, c);

                if (moved != 0)
                {
                    D gD[(size_t) RV];
                    bool decided = true;

                    for (int r = 0; r < RV; ++r)
                    {
                        const auto movedLanes = (int) ((moved >> (R::doubleLanes * r)) & doubleLaneBits);

                        if (movedLanes == 0)
                        {
                            gD[r] = R::broadcast (0.0);   // not taken: no lane of it moved
                            continue;
                        }

                        if ((centred & (1u << r)) == 0)
                        {
                            decided = false;
                            break;
                        }

                        int doubtful = 0;
                        gD[r] = expansion[r].value (vectormath::filterAngle<R> (voiceDoubles (c, r), inverseRate), doubtful);
                        decided = decided && (doubtful & movedLanes) == 0;
                    }

                    if (! decided)
                        break;

                    newCoefficients (c, gD);
                }

                for (int v = 0; v < V; ++v)
                {
                    ampValue[v] = amp[v];
                    envValue[v] = env[v];
                }

                storeCoefficients (i);
            }

            return i;
        };

        // First pass: the envelopes, the swept cutoffs and the filter coefficients of every sample
        // of the run. Nothing here waits for the filter, so the samples' coefficient computations
        // (a tangent and two divisions wherever a cutoff moves) overlap one another.
        // The samples where no stage can change go without the envelopes' tests.
        for (int i = 0; i < numSamples;)
        {
            const auto sure = i + samplesBeforeStageChange (numSamples - i);
            i = commonRun (i, sure, std::false_type {});

            if (i == sure)
                i = commonRun (i, numSamples, std::true_type {});

            if (i < numSamples)
                fullSample (i++);
        }

        // Second pass: the oscillators, the level products and the filter, sample by sample.
        const auto filterSample = [&] (int i, const F (&osc)[regs])
        {
            // Each voice's amplitude in double once: its two lanes hold the same value.
            F ampLanes[regs];
            D amp[(size_t) RV];

            for (int v = 0; v < V; ++v)
                ampLanes[v] = R::load (b.ampOut[i] + L * v);

            for (int r = 0; r < RV; ++r)
                amp[r] = voiceDoubles (ampLanes, r);

            for (int v = 0; v < V; ++v)
            {
                // (float) (level * (double) osc * (double) amp), in doubles as the voice computes it.
                const auto x = R::toFloats (R::mul (R::mul (levelLo[v], R::lowHalfToDoubles (osc[v])), amp[(2 * v) % RV]),
                                            R::mul (R::mul (levelHi[v], R::highHalfToDoubles (osc[v])), amp[(2 * v + 1) % RV]));

                // The state-variable low-pass, operation for operation.
                const auto gi = R::load (b.runG[i] + L * v);
                const auto hp = R::mul (R::load (b.runH[i] + L * v),
                                        R::sub (R::sub (x, R::mul (s1[v], R::load (b.runGPlusR2[i] + L * v))), s2[v]));
                const auto hpg = R::mul (hp, gi);
                const auto bp = R::add (hpg, s1[v]);
                s1[v] = R::add (hpg, bp);
                const auto bpg = R::mul (bp, gi);
                const auto out = R::add (bpg, s2[v]);
                s2[v] = R::add (bpg, out);

                R::store (b.y[i] + L * v, out);
            }
        };

        if constexpr (wave == precomputedBanks)
        {
            for (int i = 0; i < numSamples; ++i)
            {
                F osc[regs];

                for (int v = 0; v < V; ++v)
                    osc[v] = R::load (b.osc[i] + L * v);

                filterSample (i, osc);
            }
        }
        else if constexpr (wave == oscillatorbank::sine)
        {
            // The short way runs until a sample it cannot decide (rare), which takes the full
            // way outside its loop, so that the loop itself holds no call.
            for (int i = 0; i < numSamples;)
            {
                F osc[regs];

                if (banks.phasesInRange)
                    i = banks.rotatedRun (i, numSamples, filterSample);
                else
                    for (; i < numSamples && banks.nextShort (osc); ++i)
                        filterSample (i, osc);

                if (i < numSamples)
                {
                    banks.nextFull (osc);
                    filterSample (i, osc);
                    ++i;
                }
            }
        }
        else
        {
            const auto run = [&] (auto byMiddle, auto byWraps)
            {
                for (int i = 0; i < numSamples; ++i)
                {
                    F osc[regs];
                    banks.template next<decltype (byMiddle)::value, decltype (byWraps)::value> (osc);
                    filterSample (i, osc);
                }
            };

            if constexpr (wave == oscillatorbank::square)
            {
                if (banks.squareByMiddle)
                    run (std::true_type {}, std::false_type {});
                else
                    run (std::false_type {}, std::false_type {});
            }
            else if constexpr (wave == oscillatorbank::saw)
            {
                if (banks.phasesInRange)
                    run (std::false_type {}, std::true_type {});
                else
                    run (std::false_type {}, std::false_type {});
            }
            else
            {
                run (std::false_type {}, std::false_type {});
            }
        }

        for (int v = 0; v < V; ++v)
        {
            R::store (b.amp.value + L * v, ampValue[v]);
            R::store (b.filter.value + L * v, envValue[v]);
            R::store (b.s1 + L * v, s1[v]);
            R::store (b.s2 + L * v, s2[v]);
            R::store (b.cutoff + L * v, cutoff[v]);
            R::store (b.g + L * v, g[v]);
            R::store (b.h + L * v, h[v]);
            R::store (b.R2 + L * v, R2[v]);
        }

        for (int r = 0; r < RV; ++r)
            if ((centred & (1u << r)) != 0)
            {
                expansion[r].store (b.expansion, R::doubleLanes * r);
                b.expansionLanes |= doubleLaneBits << (R::doubleLanes * r);
            }

        if constexpr (wave != precomputedBanks)
            banks.storePhases (b);
    }

    template <typename R, int wave>
    void renderOfCount (kivo::VoiceLaneBlock& b, int numSamples) noexcept
    {
        switch (b.oscillatorCount)
        {
            case 1:  return render<R, wave, 1> (b, numSamples);
            case 2:  return render<R, wave, 2> (b, numSamples);
            case 3:  return render<R, wave, 3> (b, numSamples);
            case 4:  return render<R, wave, 4> (b, numSamples);
            case 5:  return render<R, wave, 5> (b, numSamples);
            case 6:  return render<R, wave, 6> (b, numSamples);
            default: return render<R, wave, 7> (b, numSamples);
        }
    }

    // b.waveform selects the banks' waveform, or precomputedBanks.
    template <typename R>
    void renderVoices (kivo::VoiceLaneBlock& b, int numSamples) noexcept
    {
        switch (b.waveform)
        {
            case precomputedBanks:         return render<R, precomputedBanks, 0> (b, numSamples);
            case oscillatorbank::sine:     return renderOfCount<R, oscillatorbank::sine> (b, numSamples);
            case oscillatorbank::saw:      return renderOfCount<R, oscillatorbank::saw> (b, numSamples);
            case oscillatorbank::square:   return renderOfCount<R, oscillatorbank::square> (b, numSamples);
            case oscillatorbank::triangle: return renderOfCount<R, oscillatorbank::triangle> (b, numSamples);
            default:                       return renderOfCount<R, -1> (b, numSamples);
        }
    }
}
}
