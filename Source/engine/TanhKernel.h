#pragma once

// The vector tanh behind Saturation.h, written once over a register type. Included only by the
// translation units that instantiate it (one per instruction set, each compiled for its own
// set); everything here has internal linkage so that those instantiations can never be merged.
//
// Exactness needs two things of the compiler: no fast-math, and no contraction of a multiply and
// an add into a fused multiply-add (the units that include this are compiled without FMA or with
// -ffp-contract=off). Lanes the vector code leaves out go to kivo::math::tanh (MathFunctions.h),
// which is defined out of line in a unit built for the baseline set, so every kernel set hands
// them to the same code.

#include "MathFunctions.h"

#include <cstdint>
#include <cstring>

namespace
{
namespace tanhkernel
{
    // G independent registers handled side by side: every operation is issued for all G before
    // the next one, so the long dependency chain of one register (two divisions, a polynomial)
    // overlaps with the others' instead of stalling the core.
    template <typename R, int G>
    struct Floats
    {
        typename R::F v[(size_t) G];
    };

    template <typename R, int G>
    struct Ints
    {
        typename R::I v[(size_t) G];
    };

    template <typename R, int G, typename Op>
    inline Floats<R, G> eachF (Op op) noexcept
    {
        Floats<R, G> r;
        for (int g = 0; g < G; ++g)
            r.v[g] = op (g);
        return r;
    }

    template <typename R, int G, typename Op>
    inline Ints<R, G> eachI (Op op) noexcept
    {
        Ints<R, G> r;
        for (int g = 0; g < G; ++g)
            r.v[g] = op (g);
        return r;
    }

    // Register with register, register with a broadcast constant (either side).
    #define KIVO_TANH_FLOAT_OP(op, fn) \
        template <typename R, int G> inline Floats<R, G> operator op (Floats<R, G> a, Floats<R, G> b) noexcept \
            { return eachF<R, G> ([&] (int g) { return R::fn (a.v[g], b.v[g]); }); } \
        template <typename R, int G> inline Floats<R, G> operator op (Floats<R, G> a, typename R::F b) noexcept \
            { return eachF<R, G> ([&] (int g) { return R::fn (a.v[g], b); }); } \
        template <typename R, int G> inline Floats<R, G> operator op (typename R::F a, Floats<R, G> b) noexcept \
            { return eachF<R, G> ([&] (int g) { return R::fn (a, b.v[g]); }); }

    KIVO_TANH_FLOAT_OP (+, add)
    KIVO_TANH_FLOAT_OP (-, sub)
    KIVO_TANH_FLOAT_OP (*, mul)
    KIVO_TANH_FLOAT_OP (/, div)
    KIVO_TANH_FLOAT_OP (&, bitAnd)
    KIVO_TANH_FLOAT_OP (^, bitXor)
    #undef KIVO_TANH_FLOAT_OP

    // ~a & b
    template <typename R, int G> inline Floats<R, G> andNot (typename R::F a, Floats<R, G> b) noexcept { return eachF<R, G> ([&] (int g) { return R::andNot (a, b.v[g]); }); }
    template <typename R, int G> inline Floats<R, G> andNot (Floats<R, G> a, typename R::F b) noexcept { return eachF<R, G> ([&] (int g) { return R::andNot (a.v[g], b); }); }

    template <typename R, int G> inline Ints<R, G> bitsOf (Floats<R, G> a) noexcept   { return eachI<R, G> ([&] (int g) { return R::bitsOf (a.v[g]); }); }
    template <typename R, int G> inline Floats<R, G> floatsOf (Ints<R, G> a) noexcept { return eachF<R, G> ([&] (int g) { return R::floatsOf (a.v[g]); }); }
    template <typename R, int G> inline Ints<R, G> greater (Ints<R, G> a, typename R::I b) noexcept { return eachI<R, G> ([&] (int g) { return R::greater (a.v[g], b); }); }
    template <typename R, int G> inline Ints<R, G> less (Ints<R, G> a, typename R::I b) noexcept    { return eachI<R, G> ([&] (int g) { return R::greater (b, a.v[g]); }); }
    template <typename R, int G> inline Ints<R, G> equal (Ints<R, G> a, typename R::I b) noexcept   { return eachI<R, G> ([&] (int g) { return R::equal (a.v[g], b); }); }
    template <typename R, int G> inline Ints<R, G> operator+ (Ints<R, G> a, Ints<R, G> b) noexcept  { return eachI<R, G> ([&] (int g) { return R::addInt (a.v[g], b.v[g]); }); }
    template <typename R, int G> inline Ints<R, G> operator- (typename R::I a, Ints<R, G> b) noexcept { return eachI<R, G> ([&] (int g) { return R::subInt (a, b.v[g]); }); }
    template <typename R, int G> inline Ints<R, G> toExponent (Ints<R, G> a) noexcept { return eachI<R, G> ([&] (int g) { return R::shiftLeft23 (a.v[g]); }); }
    template <typename R, int G> inline Ints<R, G> truncate (Floats<R, G> a) noexcept { return eachI<R, G> ([&] (int g) { return R::truncate (a.v[g]); }); }
    template <typename R, int G> inline Floats<R, G> toFloat (Ints<R, G> a) noexcept  { return eachF<R, G> ([&] (int g) { return R::toFloat (a.v[g]); }); }

    // Lanes where mask is set take a, the others b.
    template <typename R, int G> inline Floats<R, G> choose (Floats<R, G> mask, Floats<R, G> a, Floats<R, G> b) noexcept { return eachF<R, G> ([&] (int g) { return R::choose (mask.v[g], a.v[g], b.v[g]); }); }
    template <typename R, int G> inline Floats<R, G> choose (Floats<R, G> mask, typename R::F a, Floats<R, G> b) noexcept { return eachF<R, G> ([&] (int g) { return R::choose (mask.v[g], a, b.v[g]); }); }
    template <typename R, int G> inline Ints<R, G> choose (Ints<R, G> mask, Ints<R, G> a, Ints<R, G> b) noexcept         { return eachI<R, G> ([&] (int g) { return R::chooseInt (mask.v[g], a.v[g], b.v[g]); }); }

    // |x| at or above this goes to kivo::math::tanh: there expm1f's reduction multiple k reaches 23 and
    // takes branches this code does not repeat (tanh is within an ulp of 1 there anyway).
    constexpr float vectorLimit = 7.5f;

    // tanh of G registers as glibc's tanhf computes it for |x| < vectorLimit: for |x| >= 1,
    // 1 - 2 / (expm1 (2|x|) + 2); below, -t / (t + 2) with t = expm1 (-2|x|). expm1 reduces its
    // argument u to r = u - k ln2 (ln2 split in a high part whose multiples are exact and a low
    // part, the rounding error kept in c), evaluates the rational form of expm1 (r) with the
    // degree-5 polynomial, and scales the result by 2^k through the exponent bits. Each branch of
    // the scalar code is computed for every lane and the lane's own branch chosen at the end; a
    // group whose lanes all lie below |x| = 0.52 takes a shorter form that leaves out the branches
    // none of them can take, and one whose lanes all lie at or below |x| = 0.1733 (k = 0) leaves
    // out k = -1 too. The arithmetic of every branch is the scalar's, in its order.
    //
    // Below 2^-55 the scalar code returns x (1 + x); the general form gives the same there
    // (u = -2|x| is returned by expm1 as it is, and 2|x| / (2 - 2|x|) rounds to |x|, with the
    // sign of x for +0 and -0 and, with denormals taken as zero, for them too), so it serves those
    // lanes as well. tests/MathTests.cpp compares every float in every instruction set.
    //
    // Returns whether a lane of the group has |x| >= vectorLimit or is NaN: such lanes hold no
    // valid value (outsideLanes tells which).
    template <typename R>
    inline unsigned outsideLanes (typename R::F x) noexcept
    {
        return R::notLessMask (R::andNot (R::floatsOf (R::broadcastInt ((int) 0x80000000u)), x), R::broadcast (vectorLimit));
    }

    template <typename R, int G>
    inline bool tanhLanes (const Floats<R, G>& x, Floats<R, G>& result) noexcept
    {
        const auto signBit = R::floatsOf (R::broadcastInt ((int) 0x80000000u));
        const auto one = R::broadcast (1.0f);
        const auto two = R::broadcast (2.0f);
        const auto half = R::broadcast (0.5f);

        const auto sign = x & signBit;
        const auto ax = andNot (signBit, x);

        // expm1's argument: +2|x| from 1 up, -2|x| below (both exact); its magnitude's bits.
        const auto twoAx = ax + ax;
        const auto hu = bitsOf (twoAx);

        // Reduction multiple k: u / ln2 rounded half away from zero from 1.5 ln2 up, -1 from
        // 0.5 ln2 (u is negative whenever it is that small), 0 below. NaN lies above both. The
        // short form below holds its lane masks in the set's own mask form (AVX-512: mask
        // registers, which leaves the vector registers to the group's values).
        const auto fullBound = R::broadcastInt (0x3f851591);   // |u| >= 1.5 ln2
        const auto someBound = R::broadcastInt (0x3eb17218);   // |u| > 0.5 ln2
        const auto tinyBound = R::broadcastInt (0x33000000);   // |u| < 2^-25
        typename R::M some[(size_t) G];

        unsigned fullLanes = 0, reducedLanes = 0;
        for (int g = 0; g < G; ++g)
        {
            some[g] = R::greaterMask (hu.v[g], someBound);
            fullLanes |= R::maskBitsOf (R::greaterMask (hu.v[g], fullBound));
            reducedLanes |= R::maskBitsOf (some[g]);
        }

        // Scaled coefficients of expm1's rational form.
        const auto q1 = R::broadcast (-3.3333335072e-02f);      // 0xbd088889
        const auto q2 = R::broadcast (1.5873016091e-03f);       // 0x3ad00d01
        const auto q3 = R::broadcast (-7.9365076090e-05f);      // 0xb8a670cd
        const auto q4 = R::broadcast (4.0082177293e-06f);       // 0x36867e54
        const auto q5 = R::broadcast (-2.0109921195e-07f);      // 0xb457edbb
        const auto ln2Hi = R::broadcast (6.9313812256e-01f);    // 0x3f317180
        const auto ln2Lo = R::broadcast (9.0580006145e-06f);    // 0x3717f7d1

        if (fullLanes == 0)
        {
            // Every lane below |x| = 0.52: tanh's form below 1, u = -2|x|, k = 0 or -1 (the lanes
            // of someReduction, all ones). k ln2_hi and k ln2_lo are then -ln2_hi, -ln2_lo or +0,
            // as the products give them.
            const auto u = twoAx ^ signBit;
            const auto kLn2Hi = eachF<R, G> ([&] (int g) { return R::keepByMask (some[g], R::broadcast (-6.9313812256e-01f)); });   // -ln2_hi
            const auto kLn2Lo = eachF<R, G> ([&] (int g) { return R::keepByMask (some[g], R::broadcast (-9.0580006145e-06f)); });   // -ln2_lo
            const auto hi = u - kLn2Hi;
            const auto r = hi - kLn2Lo;

            const auto hfx = half * r;
            const auto hxs = r * hfx;
            const auto r1 = one + hxs * (q1 + hxs * (q2 + hxs * (q3 + hxs * (q4 + hxs * q5))));
            const auto t = R::broadcast (3.0f) - r1 * hfx;
            const auto e = hxs * ((r1 - t) / (R::broadcast (6.0f) - r * t));

            // k = 0
            auto expm1 = r - (r * e - hxs);

            if (reducedLanes != 0)
            {
                // k = -1
                const auto c = (hi - r) - kLn2Lo;
                const auto ek = (r * (e - c) - c) - hxs;
                const auto reduced = half * (r - ek) - half;
                expm1 = eachF<R, G> ([&] (int g) { return R::chooseByMask (some[g], reduced.v[g], expm1.v[g]); });
            }

            expm1 = eachF<R, G> ([&] (int g) { return R::chooseByMask (R::greaterMask (tinyBound, hu.v[g]), u.v[g], expm1.v[g]); });

            // -t / (t + 2)
            result = ((expm1 ^ signBit) / (expm1 + two)) ^ sign;
            return false;
        }

        const auto fullReduction = greater (hu, fullBound);
        const auto someReduction = greater (hu, someBound);
        const auto tinyU = floatsOf (less (hu, tinyBound));

        unsigned outside = 0;
        for (int g = 0; g < G; ++g)
            outside |= R::notLessMask (ax.v[g], R::broadcast (vectorLimit));

        const auto atLeastOne = floatsOf (greater (bitsOf (ax), R::broadcastInt (0x3f7fffff)));
        const auto negativeU = andNot (atLeastOne, signBit);
        const auto u = twoAx ^ negativeU;

        const auto invLn2 = R::broadcast (1.4426950216e+00f);   // 0x3fb8aa3b
        const auto roundingBias = negativeU ^ half;
        // Lanes of someReduction are all ones, -1.
        const auto k = choose (fullReduction, truncate (invLn2 * u + roundingBias), someReduction);

        const auto kf = toFloat (k);
        const auto hi = u - kf * ln2Hi;
        const auto lo = kf * ln2Lo;
        const auto r = hi - lo;
        const auto c = (hi - r) - lo;

        const auto hfx = half * r;
        const auto hxs = r * hfx;
        const auto r1 = one + hxs * (q1 + hxs * (q2 + hxs * (q3 + hxs * (q4 + hxs * q5))));
        const auto t = R::broadcast (3.0f) - r1 * hfx;
        const auto e = hxs * ((r1 - t) / (R::broadcast (6.0f) - r * t));

        // k = 0
        const auto resultK0 = r - (r * e - hxs);

        const auto ek = (r * (e - c) - c) - hxs;

        // k = -1
        const auto resultKm1 = half * (r - ek) - half;

        const auto diff = ek - r;
        const auto exponentK = toExponent (k);

        // k <= -2: (1 - (e - r)) 2^k - 1
        const auto resultKneg = floatsOf (bitsOf (one - diff) + exponentK) - one;

        // 2 <= k <= 22: ((1 - 2^-k) - (e - r)) 2^k; 1 - 2^-k is exact in float
        const auto pow2MinusK = floatsOf (toExponent (R::broadcastInt (127) - k));
        const auto resultKpos = floatsOf (bitsOf ((one - pow2MinusK) - diff) + exponentK);

        const auto zero = R::broadcastInt (0);
        auto expm1 = choose (floatsOf (greater (k, zero)), resultKpos, resultKneg);
        expm1 = choose (floatsOf (equal (k, R::broadcastInt (-1))), resultKm1, expm1);
        expm1 = choose (floatsOf (equal (k, zero)), resultK0, expm1);
        expm1 = choose (tinyU, u, expm1);

        // tanh |x|: 1 - 2 / (t + 2) from 1 up, -t / (t + 2) below; one division for both.
        const auto quotient = choose (atLeastOne, two, expm1 ^ signBit) / (expm1 + two);
        result = choose (atLeastOne, one - quotient, quotient) ^ sign;
        return outside != 0;
    }

    // tanh of R::lanes * G values in place, each value x handed in as before (x) and the result z
    // stored as after (z); kivo::math::tanh for the lanes the vector code leaves out.
    template <typename R, int G, typename Before, typename After>
    inline void tanhGroup (float* values, Before before, After after) noexcept
    {
        Floats<R, G> x, z;

        for (int g = 0; g < G; ++g)
            x.v[g] = before (R::load (values + R::lanes * g));

        const auto outside = tanhLanes (x, z);

        for (int g = 0; g < G; ++g)
            R::store (values + R::lanes * g, after (z.v[g]));

        if (outside)
        {
            // Register by register (G may hold more lanes than a mask has bits).
            for (int g = 0; g < G; ++g)
            {
                const auto lanes = outsideLanes<R> (x.v[g]);

                if (lanes == 0)
                    continue;

                float xs[(size_t) R::lanes];
                R::store (xs, x.v[g]);

                for (int lane = 0; lane < R::lanes; ++lane)
                    if ((lanes & (1u << lane)) != 0)
                        values[R::lanes * g + lane] = R::applyToOne (after, kivo::math::tanh (xs[lane]));
            }
        }
    }

    template <typename R, int G, typename Before, typename After>
    void tanhRun (float* values, int numValues, Before before, After after) noexcept
    {
        constexpr int groupSize = R::lanes * G;
        int i = 0;

        for (; i + groupSize <= numValues; i += groupSize)
            tanhGroup<R, G> (values + i, before, after);

        // What is left a register at a time, the last values padded to a full register.
        for (; i + R::lanes <= numValues; i += R::lanes)
            tanhGroup<R, 1> (values + i, before, after);

        if (i < numValues)
        {
            float padded[(size_t) R::lanes] = {};
            const auto rest = (size_t) (numValues - i);
            std::memcpy (padded, values + i, rest * sizeof (float));
            tanhGroup<R, 1> (padded, before, after);
            std::memcpy (values + i, padded, rest * sizeof (float));
        }
    }

    // The two entry points of Saturation.h for one register type.
    template <typename R, int G>
    void saturate (float* samples, int numSamples) noexcept
    {
        const auto drive = R::broadcast (1.5f);
        const auto outputGain = R::broadcast (0.8f);
        tanhRun<R, G> (samples, numSamples,
                       [drive] (typename R::F y) { return R::mul (drive, y); },
                       [outputGain] (typename R::F z) { return R::mul (z, outputGain); });
    }

    template <typename R, int G>
    void tanhOnly (float* values, int numValues) noexcept
    {
        tanhRun<R, G> (values, numValues, [] (typename R::F x) { return x; }, [] (typename R::F z) { return z; });
    }
}
}
