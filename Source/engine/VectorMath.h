#pragma once

// kivo::math::sin (double) and kivo::math::tan (double) for every lane of a register of doubles,
// written once over a register layer R (simd/*.h) and instantiated with the kernels, one
// translation unit per instruction set (never with fused multiply-adds the code does not ask for:
// R::mulAdd fuses where the set has FMA, used only by the shorter ways whose results are checked
// against a bound, below). Included only there, so internal linkage throughout.
//
// Two kinds of function. The full forms, sin and tan: every lane computes the scalar function's
// operations on the same constants and tables (MathConstants.h), in the same order, so each
// lane's result is the scalar function's double, bit for bit. The short forms, for callers that
// round the result to float at once (the oscillators' sine, the filter's g): fewer operations,
// whose result is checked against the float's rounding midpoints, and the full form for the rare
// register that lies too near one, so the float is the scalar function's float (details at each).
//
// In the full forms the scalar code's branches become lane masks: every lane computes every branch, and keeps
// the one the scalar code would have taken. Two kinds of input go to the scalar function instead,
// lane by lane: inputs outside the domain the engine uses (NaN, infinity, |x| >= 105414336 for
// the sine, |x| > 25 for the tangent), and the tangent's cotangent branch for reduced arguments
// within 0.0608 of 0 (x within 0.0608 of an odd multiple of pi / 2: a cutoff above 0.48 of the
// sample rate), whose product error term the scalar code takes from a fused multiply-add.
//
// Table look-ups use the lanes' indices only where the lane takes that branch; elsewhere the
// index is replaced by one inside the table, so a gather never reads outside it.

#include "MathConstants.h"
#include "MathFunctions.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace
{
namespace vectormath
{
    template <typename R>
    struct Math
    {
        using D = typename R::D;
        using DI = typename R::DI;
        static constexpr int W = R::doubleLanes;
        static constexpr int allLanes = (1 << W) - 1;

        static D constant (double v) noexcept { return R::broadcast (v); }
        static D negate (D x) noexcept        { return R::bitXor (x, constant (-0.0)); }
        static D abs (D x) noexcept           { return R::bitAndNot (constant (-0.0), x); }
        static D copySign (D magnitude, D sign) noexcept
        {
            return R::bitOr (abs (magnitude), R::bitAnd (sign, constant (-0.0)));
        }
        static D notMask (D m) noexcept { return R::bitAndNot (m, R::less (constant (0.0), constant (1.0))); }

        static D lookUp (const std::uint64_t* table, DI index) noexcept
        {
            return R::gather (reinterpret_cast<const double*> (table), index);
        }

        // The scalar function for the lanes in mask (a bit per lane), the vector's own elsewhere.
        template <typename Scalar>
        static D scalarForLanes (D x, D result, int mask, Scalar scalar) noexcept
        {
            alignas (64) double in[(size_t) W], out[(size_t) W];
            R::store (in, x);
            R::store (out, result);

            for (int l = 0; l < W; ++l)
                if ((mask & (1 << l)) != 0)
                    out[l] = scalar (in[l]);

            return R::load (out);
        }

        //==========================================================================================
        // sin (double)

        static D sin (D x) noexcept
        {
            using namespace kivo::math::sincos;
            const auto ax = abs (x);
            const auto outside = allLanes & ~R::anyLane (R::less (ax, constant (reducible)));

            if (outside == allLanes)
                return scalarForLanes (x, x, allLanes, [] (double v) { return kivo::math::sin (v); });

            // Lanes outside the domain compute on 0 here (their indices stay in the tables) and
            // take the scalar result at the end.
            const auto xs = outside != 0 ? R::choose (R::less (ax, constant (reducible)), x, constant (0.0)) : x;
            const auto axs = abs (xs);

            const auto isSmall = R::less (axs, constant (nearZero));
            const auto isNearHalfPi = R::bitAndNot (isSmall, R::less (axs, constant (nearHalfPi)));
            const auto isReduced = notMask (R::bitOr (isSmall, isNearHalfPi));

            // x - n pi / 2 as b + db, n mod 4 (reduceSinCos).
            const auto t = R::add (R::mul (xs, constant (hpInv)), constant (toInt));
            const auto xn = R::sub (t, constant (toInt));
            const auto y = R::sub (R::sub (xs, R::mul (xn, constant (mp1))), R::mul (xn, constant (mp2)));
            const auto n = R::truncateToIndex (xn);   // xn is a small integer: the low bits of t's low word
            auto t1 = R::mul (xn, constant (pp3));
            const auto t2 = R::sub (y, t1);
            auto db = R::sub (R::sub (y, t2), t1);
            t1 = R::mul (xn, constant (pp4));
            const auto b = R::sub (t2, t1);
            db = R::add (db, R::sub (R::sub (t2, b), t1));

            // The argument a + da of doSin or doCos, as each branch passes it.
            const auto a = R::choose (isSmall, xs, R::choose (isNearHalfPi, R::sub (constant (hp0), axs), b));
            const auto da = R::choose (isSmall, constant (0.0), R::choose (isNearHalfPi, constant (hp1), db));
            const auto useCos = R::bitOr (isNearHalfPi, R::bitAnd (isReduced, R::indexBitSet (n, 1)));
            const auto negateLanes = R::bitAnd (isReduced, R::indexBitSet (n, 2));

            // The table entry nearest to |a|, shared by doSin and doCos: u - big is |a| rounded to
            // a multiple of 1/128, so 128 (u - big) is the low word of u, exactly.
            const auto aa = abs (a);
            const auto u = R::add (constant (big), aa);
            const auto ub = R::sub (u, constant (big));
            const auto k = R::template shiftIndexLeft<2> (R::truncateToIndex (R::mul (ub, constant (128.0))));
            const auto sn = lookUp (kivo::math::tables::sinCosTableBits, k);
            const auto ssn = lookUp (kivo::math::tables::sinCosTableBits, R::addIndex (k, R::broadcastIndex (1)));
            const auto cs = lookUp (kivo::math::tables::sinCosTableBits, R::addIndex (k, R::broadcastIndex (2)));
            const auto ccs = lookUp (kivo::math::tables::sinCosTableBits, R::addIndex (k, R::broadcastIndex (3)));
            const auto fromTable = R::sub (aa, ub);

            // doSin: the series alone below 0.126, else around the table entry.
            D sinValue;
            {
                const auto xx = R::mul (a, a);
                auto poly = R::add (R::mul (constant (sinS5), xx), constant (sinS4));
                poly = R::add (R::mul (poly, xx), constant (sinS3));
                poly = R::add (R::mul (poly, xx), constant (sinS2));
                poly = R::add (R::mul (poly, xx), constant (sinS1));
                const auto tt = R::add (R::mul (R::sub (R::mul (poly, a), R::mul (constant (0.5), da)), xx), da);
                const auto taylor = R::add (a, tt);

                const auto dx = R::choose (R::lessOrEqual (a, constant (0.0)), negate (da), da);
                const auto xr = fromTable;
                const auto xxr = R::mul (xr, xr);
                const auto s = R::add (xr, R::add (dx, R::mul (R::mul (xr, xxr), R::add (constant (sn3), R::mul (xxr, constant (sn5))))));
                const auto c = R::add (R::mul (xr, dx),
                                       R::mul (xxr, R::add (constant (cs2), R::mul (xxr, R::add (constant (cs4), R::mul (xxr, constant (cs6)))))));
                const auto cor = R::add (R::sub (R::add (ssn, R::mul (s, ccs)), R::mul (sn, c)), R::mul (cs, s));
                const auto tabled = copySign (R::add (sn, cor), a);

                sinValue = R::choose (R::less (aa, constant (taylorBelow)), taylor, tabled);
            }

            // doCos.
            D cosValue;
            {
                const auto dx = R::choose (R::less (a, constant (0.0)), negate (da), da);
                const auto xr = R::add (fromTable, dx);
                const auto xxr = R::mul (xr, xr);
                const auto s = R::add (xr, R::mul (R::mul (xr, xxr), R::add (constant (sn3), R::mul (xxr, constant (sn5)))));
                const auto c = R::mul (xxr, R::add (constant (cs2), R::mul (xxr, R::add (constant (cs4), R::mul (xxr, constant (cs6))))));
                const auto cor = R::sub (R::sub (R::sub (ccs, R::mul (s, ssn)), R::mul (cs, c)), R::mul (sn, s));
                cosValue = R::add (cs, cor);
            }

            auto result = R::choose (useCos, cosValue, sinValue);
            result = R::choose (isNearHalfPi, copySign (result, xs), result);
            result = R::bitXor (result, R::bitAnd (negateLanes, constant (-0.0)));
            result = R::choose (R::less (axs, constant (tiny)), xs, result);

            if (outside != 0)
                result = scalarForLanes (x, result, outside, [] (double v) { return kivo::math::sin (v); });

            return result;
        }

        //==========================================================================================
        // Taylor coefficients of sin a = a + a z (s0 + s1 z + ...) and cos a = 1 + z (c0 + c1 z + ...),
        // z = a^2: s_i = (-1)^(i+1) / (2i + 3)!, c_i = (-1)^(i+1) / (2i + 2)!, as doubles.
        static constexpr double sinTaylor[9] = { -0x1.5555555555555p-3, 0x1.1111111111111p-7, -0x1.a01a01a01a01ap-13,
                                                 0x1.71de3a556c734p-19, -0x1.ae64567f544e4p-26, 0x1.6124613a86d09p-33,
                                                 -0x1.ae7f3e733b81fp-41, 0x1.952c77030ad4ap-49, -0x1.2f49b46814157p-57 };
        static constexpr double cosTaylor[8] = { -0.5, 0x1.5555555555555p-5, -0x1.6c16c16c16c17p-10, 0x1.a01a01a01a01ap-16,
                                                 -0x1.27e4fb7789f5cp-22, 0x1.1eed8eff8d898p-29, -0x1.93974a8c07c9dp-37,
                                                 0x1.ae7f3e733b81fp-45 };

        // c[0] + c[1] z + ... + c[terms - 1] z^(terms - 1), by Horner's rule from the highest term.
        template <int terms, std::size_t n>
        static D taylorSeries (const double (&c)[n], D z) noexcept
        {
            static_assert (terms >= 1 && (std::size_t) terms <= n, "terms the table holds");
            auto p = constant (c[terms - 1]);

            for (int i = terms - 2; i >= 0; --i)
                p = R::mulAdd (p, z, constant (c[i]));

            return p;
        }

        //==========================================================================================
        // sin (double) for a caller that rounds the result to float at once: the returned double
        // rounds to the float (float) kivo::math::sin (x) for every x, in fewer operations.
        //
        // For |x| <= 7 (the oscillators' 2 pi p, p in [0, 1), among them): a = x - k pi for the
        // nearest integer k, |k| <= 2 (k pi_hi is then exact, and so is x - k pi_hi, the two being
        // within a factor of 2), sin a by its Taylor polynomial to degree 19 (|a| <= pi / 2: the
        // terms left out stay below 3e-16), and the sign of (-1)^k. That double lies within a few
        // tens of units in its last place (ulp) of the full function's; both round to the same
        // float unless it lies within 512 ulps of a midpoint between two floats (about 2 lanes in
        // 10^6). A register with such a lane, with a lane outside |x| <= 7 or with a result below
        // 2^-40 takes the full function instead. tests/MathTests.cpp checks the floats over 10^9
        // phases in every instruction set.
        static D sinForFloat (D x) noexcept
        {
            int doubtful = 0;
            const auto result = sinShort (x, doubtful);
            return doubtful != 0 ? sin (x) : result;
        }

        // The shorter way alone: sets a bit in doubtful for a lane that needs sin (x) instead.
        // (Callers with several registers test them all at once.)
        static D sinShort (D x, int& doubtful) noexcept
        {
            const auto result = sinReduced (x, doubtful);
            doubtful |= (allLanes & ~R::anyLane (R::lessOrEqual (abs (x), constant (7.0))))
                      | R::anyLane (R::less (abs (result), constant (0x1p-40)));
            return result;
        }

        // The same for x = 2 pi p of oscillator phases 0 <= p < 1, x in [0, 2 pi): there the
        // domain holds, and the result is x itself where x is tiny (the polynomial's terms
        // vanish) or at least about 1e-16 (x - k pi, k = 1 or 2, is no smaller for a double x),
        // so only the rounding midpoint needs testing.
        static D sinOfPhaseShort (D x, int& doubtful) noexcept
        {
            return sinReduced (x, doubtful);
        }

        //==========================================================================================
        // sin x and cos x for 0 <= x <= 7 (the oscillators' 2 pi p and 2 pi dt), each within about
        // 2^-52 of the true values, unchecked: the start and the step of the oscillators' sine
        // rotation (SineRotation below), whose own error bound covers them. a = x - k pi for the
        // nearest integer k <= 2 (k pi_hi is exact, as in sinReduced), |a| <= pi / 2, and the
        // Taylor polynomials to degrees 19 and 20 (the terms left out stay below 3e-16 and 2e-17).
        static void sinCosNear (D x, D& sine, D& cosine) noexcept
        {
            constexpr double piHigh = 0x1.921fb54442d18p+1, piLow = 0x1.1a62633145c07p-53, invPi = 0x1.45f306dc9c883p-2;
            constexpr double toInt = kivo::math::sincos::toInt;

            const auto t = R::mulAdd (x, constant (invPi), constant (toInt));
            const auto k = R::sub (t, constant (toInt));
            const auto a = R::sub (R::sub (x, R::mul (k, constant (piHigh))), R::mul (k, constant (piLow)));
            const auto z = R::mul (a, a);
            const auto sign = R::lowBitAsSign (t);   // (-1)^k
            sine = R::bitXor (R::mulAdd (R::mul (a, z), taylorSeries<9> (sinTaylor, z), a), sign);
            cosine = R::bitXor (R::mulAdd (z, taylorSeries<10> (cosTaylorLong, z), constant (1.0)), sign);
        }

    private:
        static constexpr double cosTaylorLong[10] = { -0.5, 0x1.5555555555555p-5, -0x1.6c16c16c16c17p-10, 0x1.a01a01a01a01ap-16,
                                                      -0x1.27e4fb7789f5cp-22, 0x1.1eed8eff8d898p-29, -0x1.93974a8c07c9dp-37,
                                                      0x1.ae7f3e733b81fp-45, -0x1.6827863b97d97p-53, 0x1.e542ba4020225p-62 };

        static D sinReduced (D x, int& doubtful) noexcept
        {
            constexpr double piHigh = 0x1.921fb54442d18p+1, piLow = 0x1.1a62633145c07p-53, invPi = 0x1.45f306dc9c883p-2;
            constexpr double toInt = kivo::math::sincos::toInt;
            constexpr int marginUlps = 512;

            // t = toInt + k exactly, k the integer nearest to x / pi: bit 0 of t is k's parity.
            const auto t = R::mulAdd (x, constant (invPi), constant (toInt));
            const auto k = R::sub (t, constant (toInt));
            const auto a = R::sub (R::sub (x, R::mul (k, constant (piHigh))), R::mul (k, constant (piLow)));
            const auto z = R::mul (a, a);
            const auto p = taylorSeries<9> (sinTaylor, z);   // to degree 19
            const auto result = R::bitXor (R::mulAdd (R::mul (a, z), p, a), R::lowBitAsSign (t));   // (-1)^k sin a

            doubtful |= R::nearFloatMidpoint (result, marginUlps);
            return result;
        }

    public:
        //==========================================================================================
        // The filter's tan (pi c / fs) for cutoffs c (Hz, doubles of floats) at one rate fs, for a
        // caller that rounds the result to float at once: the returned double rounds to the float
        // (float) kivo::math::tan (pi * c / fs) for every c, in fewer operations.
        //
        // For 0 < x <= 1.54 (cutoffs up to 0.49 fs): x is taken as pi c times 1 / fs (within an
        // ulp of the quotient), and tan x as sin y / cos y of y = x, or as cos y / sin y of
        // y = pi / 2 - x above pi / 4 (pi/2_hi - x is exact there), with Taylor polynomials to
        // degrees 15 and 16 (|y| <= 0.79: the terms left out stay below 1e-16). The product's
        // ulp moves tan x by at most 2 x / sin 2x ulps (below 100 up to 1.54); with the
        // polynomials' and the full function's own errors the result lies within about a
        // hundred ulps of the full function's, and rounds to the same float unless it lies
        // within 512 ulps of a midpoint between two floats (about 2 lanes in 10^6). A register
        // with such a lane, a lane outside 0 < x <= 1.54 or a result below 2^-40 takes the
        // full function of the quotient instead. tests/MathTests.cpp checks every float cutoff
        // from 1 Hz to 0.49 fs at 44.1, 48, 88.2 and 96 kHz in every instruction set.
        static D filterTangentForFloat (D cutoff, D sampleRate, D inverseRate) noexcept
        {
            using kivo::math::pi;
            constexpr double halfPiHigh = 0x1.921fb54442d18p+0, halfPiLow = 0x1.1a62633145c07p-54;
            constexpr int marginUlps = 512;

            const auto piCutoff = R::mul (constant (pi), cutoff);
            const auto x = R::mul (piCutoff, inverseRate);
            const auto cotangent = R::greater (x, constant (0.7853981633974483));
            const auto y = R::choose (cotangent, R::add (R::sub (constant (halfPiHigh), x), constant (halfPiLow)), x);
            const auto z = R::mul (y, y);

            const auto sine = R::mulAdd (R::mul (y, z), taylorSeries<7> (sinTaylor, z), y);   // to degree 15
            const auto cosine = R::mulAdd (z, taylorSeries<8> (cosTaylor, z), constant (1.0));   // to degree 16

            const auto result = R::div (R::choose (cotangent, cosine, sine), R::choose (cotangent, sine, cosine));

            const auto inDomain = R::bitAnd (R::greater (x, constant (0.0)), R::lessOrEqual (x, constant (1.54)));
            const auto doubtful = R::nearFloatMidpoint (result, marginUlps)
                                | (allLanes & ~R::anyLane (inDomain))
                                | R::anyLane (R::less (result, constant (0x1p-40)));

            return doubtful != 0 ? tan (R::div (piCutoff, sampleRate)) : result;
        }

        //==========================================================================================
        // tan (double)

        // The tangent's polynomial beside x (|x| <= 0.0608): d3 + x2 (d5 + x2 (d7 + x2 (d9 + x2 d11))),
        // each multiply and add rounded on its own as the scalar code rounds them.
        static D tanSeries (D x2) noexcept
        {
            using namespace kivo::math::tangent;
            auto t2 = R::add (constant (tanD9), R::mul (x2, constant (tanD11)));
            t2 = R::add (constant (tanD7), R::mul (x2, t2));
            t2 = R::add (constant (tanD5), R::mul (x2, t2));
            return R::add (constant (tanD3), R::mul (x2, t2));
        }

        static D tan (D x) noexcept
        {
            using namespace kivo::math::tangent;
            using kivo::math::sincos::hpInv;
            using kivo::math::sincos::toInt;
            using kivo::math::sincos::mp1;
            using kivo::math::sincos::mp2;

            const auto w = abs (x);
            const auto inDomain = R::lessOrEqual (w, constant (g4));   // false for NaN
            const auto outside = allLanes & ~R::anyLane (inDomain);

            if (outside == allLanes)
                return scalarForLanes (x, x, allLanes, [] (double v) { return kivo::math::tan (v); });

            const auto xs = outside != 0 ? R::choose (inDomain, x, constant (0.0)) : x;
            const auto ws = abs (xs);

            const auto isTiny = R::lessOrEqual (ws, constant (g1));
            const auto isPolynomial = R::lessOrEqual (ws, constant (g2));
            const auto isTable = R::lessOrEqual (ws, constant (g3));

            // |x| <= 0.0608: the polynomial.
            D polynomialValue;
            {
                const auto x2 = R::mul (xs, xs);
                const auto t2 = R::mul (tanSeries (x2), R::mul (xs, x2));
                polynomialValue = R::add (xs, t2);
            }

            // Above 0.787: x - n pi / 2 as a + da, n mod 2.
            const auto t = R::add (R::mul (xs, constant (hpInv)), constant (toInt));
            const auto xn = R::sub (t, constant (toInt));
            const auto t1 = R::sub (R::sub (xs, R::mul (xn, constant (mp1))), R::mul (xn, constant (mp2)));
            const auto odd = R::indexBitSet (R::truncateToIndex (xn), 1);
            const auto da0 = R::mul (xn, constant (mp3));
            const auto a = R::sub (t1, da0);
            const auto da = R::sub (R::sub (t1, a), da0);
            const auto aNegative = R::less (a, constant (0.0));
            const auto ya = R::choose (aNegative, negate (a), a);
            const auto yya = R::choose (aNegative, negate (da), da);
            const auto sy = R::choose (aNegative, constant (-1.0), constant (1.0));
            const auto reducedSmall = R::lessOrEqual (ya, constant (gy2));

            // The reduced argument near 0: tan by the polynomial (n even).
            D reducedPolynomialValue;
            {
                const auto a2 = R::mul (a, a);
                const auto t2 = R::add (da, R::mul (R::mul (a, a2), tanSeries (a2)));
                reducedPolynomialValue = R::add (a, t2);
            }

            // The table, for 0.0608 < |x| <= 0.787 and for reduced arguments above 0.0608: one
            // look-up and one division for both.
            D tableValue;
            {
                const auto tableLanes = R::bitOr (R::bitAndNot (isPolynomial, isTable),
                                                  R::bitAndNot (isTable, notMask (reducedSmall)));
                const auto wt = R::choose (isTable, ws, ya);
                const auto wi = R::choose (tableLanes, wt, constant (g3));
                const auto i = R::truncateToIndex (R::add (constant (mFifteenHalf), R::mul (constant (256.0), wi)));
                const auto row = R::addIndex (R::template shiftIndexLeft<1> (i), i);   // 3 i
                const auto xi = lookUp (&kivo::math::tables::tanTableBits[0][0], row);
                const auto fi = lookUp (&kivo::math::tables::tanTableBits[0][0], R::addIndex (row, R::broadcastIndex (1)));
                const auto gi = lookUp (&kivo::math::tables::tanTableBits[0][0], R::addIndex (row, R::broadcastIndex (2)));

                const auto z = R::choose (isTable, R::sub (wt, xi), R::add (R::sub (wt, xi), yya));
                const auto z2 = R::mul (z, z);
                const auto pz = R::add (z, R::mul (R::mul (z, z2), R::add (constant (tanE0), R::mul (z2, constant (tanE1)))));
                const auto cotangent = R::bitAndNot (isTable, odd);
                const auto t2 = R::div (R::mul (pz, R::add (gi, fi)), R::choose (cotangent, R::add (fi, pz), R::sub (gi, pz)));
                const auto yv = R::choose (cotangent, R::sub (gi, t2), R::add (fi, t2));
                const auto tableSign = R::choose (R::less (xs, constant (0.0)), constant (-1.0), constant (1.0));
                const auto sign = R::choose (isTable, tableSign, R::choose (odd, negate (sy), sy));
                tableValue = R::mul (sign, yv);
            }

            auto result = R::choose (R::bitAndNot (isTable, reducedSmall), reducedPolynomialValue, tableValue);
            result = R::choose (isPolynomial, polynomialValue, result);
            result = R::choose (isTiny, xs, result);

            // The cotangent of a reduced argument near 0, and the lanes outside the domain.
            const auto scalarLanes = outside | R::anyLane (R::bitAndNot (isTable, R::bitAnd (reducedSmall, odd)));

            if (scalarLanes != 0)
                result = scalarForLanes (x, result, scalarLanes, [] (double v) { return kivo::math::tan (v); });

            return result;
        }
    };

    //==============================================================================================
    // The oscillators' sine over a run of samples by rotation, for oscillator phases 0 <= p < 1 and
    // increments 0 <= dt < 1 (cycles): the float (float) kivo::math::sin (2 pi p) of every sample,
    // with the phase advanced as the oscillator advances it (p + dt, less 1 from 1 on).
    //
    // At the run's start s = sin x0 and c = cos x0 of x0 = 2 pi p0 (the double product, as the
    // oscillator forms it) and the step's cos and sin of 2 pi dt (sinCosNear); per sample
    // (s, c) turns by the step: four products instead of a reduction and a polynomial. s then
    // differs from the oscillator's sin (2 pi p_n) by less than rotationBound, for n < 64 steps
    // (laneRunLength): the phase's rounding at each addition (n 2 pi 2^-53, the largest share),
    // the step's rounding to a double, 2 pi's double against the circle's period at each wrap,
    // the rotation's own roundings and those of its start values, and the library's own last
    // bit, added up stay below 2^-43.1; the bound is four times that. The float is decided where
    // the midpoint between two floats nearest to s lies further than the bound from it: then
    // every value within the bound rounds to s's float, the library's double among them. That
    // midpoint is the one of the float interval holding s (s's bits below a float's precision
    // replaced by their midpoint, in s's binade, so s minus it is exact) wherever the interval is
    // wider than twice the bound; where it is narrower (|s| below 2^-16) that midpoint already
    // lies within the bound. The distances of several registers are gathered by their minimum
    // and tested once (undecided). Where it fails (a lane within the bound of a midpoint: about
    // 8 in 10^5 lanes) the caller takes the full sine of the phase. tests/MathTests.cpp compares
    // the floats with the scalar function's over 10^9 samples of random runs and over runs at the
    // edges, in every instruction set.
    constexpr double rotationBound = 0x1p-41;
    constexpr int rotationSteps = 64;   // steps a rotation may run from its start

    template <typename R>
    struct SineRotation
    {
        using D = typename R::D;
        D s, c, stepCos, stepSin;

        void start (D phase, D increment) noexcept
        {
            const auto twoPi = R::broadcast (kivo::math::twoPi);
            Math<R>::sinCosNear (R::mul (twoPi, phase), s, c);
            Math<R>::sinCosNear (R::mul (twoPi, increment), stepSin, stepCos);
        }

        // A double whose float is the sample's where the rotation decides it; nearest becomes the
        // lesser of itself and s's distance from the nearest midpoint between two floats.
        D value (D& nearest) const noexcept { return valueOf (s, nearest); }

        void advance() noexcept { turn (s, c, stepCos, stepSin); }

        // The same over a rotation's values held elsewhere (in a caller's registers over a loop).
        static D valueOf (D sine, D& nearest) noexcept
        {
            std::uint64_t highBits = 0xffffffffe0000000u, middleBit = 0x10000000u;   // of a double's 29 bits below float precision
            double high, middle;
            std::memcpy (&high, &highBits, sizeof high);
            std::memcpy (&middle, &middleBit, sizeof middle);

            const auto midpoint = R::bitOr (R::bitAnd (sine, R::broadcast (high)), R::broadcast (middle));
            nearest = R::minimum (nearest, R::bitAndNot (R::broadcast (-0.0), R::sub (sine, midpoint)));
            return sine;
        }

        static void turn (D& sine, D& cosine, D stepCosine, D stepSine) noexcept
        {
            // sin (x + d) = sin x cos d + cos x sin d, cos (x + d) = cos x cos d - sin x sin d
            const auto nextSine = R::mulAdd (sine, stepCosine, R::mul (cosine, stepSine));
            cosine = R::mulSub (cosine, stepCosine, R::mul (sine, stepSine));
            sine = nextSine;
        }

        // nearest's start: further from every midpoint than any sine.
        static D farthest() noexcept { return R::broadcast (1.0); }

        // A bit per lane of nearest (gathered by value from farthest()) whose float the rotation
        // cannot decide.
        static int undecided (D nearest) noexcept
        {
            constexpr int allLanes = (1 << R::doubleLanes) - 1;
            return allLanes & ~R::anyLane (R::greater (nearest, R::broadcast (rotationBound)));   // and NaN
        }
    };

    // The rotation over arrays (tests): n oscillators (phases[i], increments[i]) over numSamples
    // <= rotationSteps samples; out[sample * n + i] receives the floats, phases advance in place.
    template <typename R>
    void oscillatorSineRunOf (double* phases, const double* increments, int n, int numSamples, float* out) noexcept
    {
        constexpr int W = R::doubleLanes;
        alignas (64) double p[(size_t) W], dt[(size_t) W], v[(size_t) W];
        const auto one = R::broadcast (1.0), twoPi = R::broadcast (kivo::math::twoPi);

        for (int i = 0; i < n; i += W)
        {
            const auto count = n - i < W ? n - i : W;

            for (int l = 0; l < W; ++l)
            {
                p[l] = l < count ? phases[i + l] : 0.25;
                dt[l] = l < count ? increments[i + l] : 0.0;
            }

            auto phase = R::load (p);
            const auto increment = R::load (dt);
            SineRotation<R> rotation;
            rotation.start (phase, increment);

            for (int k = 0; k < numSamples; ++k)
            {
                auto nearest = SineRotation<R>::farthest();
                auto value = rotation.value (nearest);

                if (SineRotation<R>::undecided (nearest) != 0)
                    value = Math<R>::sin (R::mul (twoPi, phase));

                R::store (v, value);

                for (int l = 0; l < count; ++l)
                    out[k * n + i + l] = (float) v[l];

                rotation.advance();
                phase = R::wrapPhase (R::add (phase, increment), one);
            }

            R::store (p, phase);

            for (int l = 0; l < count; ++l)
                phases[i + l] = p[l];
        }
    }

    //==============================================================================================
    // The filter's tangent beside a point where it is known: for a cutoff that moves a little from
    // sample to sample, tan (x) from t0 = tan (x0) by its Taylor series in D = x - x0 to degree 5,
    //
    //     tan (x0 + D) = t0 + D (c1 + D (c2 + D (c3 + D (c4 + D c5)))) + R,
    //     c1 = 1 + t0^2, c2 = t0 c1, c3 = c1 (1 + 3 t0^2) / 3, c4 = t0 c1 (2 + 3 t0^2) / 3,
    //     c5 = (2 + 17 t0^2 + 30 t0^4 + 15 t0^6) / 15,
    //
    // (the k-th derivative of tan is P_k (tan x), P_0 = t, P_k+1 = P_k' (t) (1 + t^2)): five
    // multiply-adds instead of two polynomials and a division. The value is used only where two
    // limits hold, and the float is decided as filterTangentForFloat decides it:
    // - D^2 <= (0.08 t0 / c1)^2 keeps tan (x) within a factor 1.1 of t0 over the whole stretch
    //   from x0 to x (tan (x0 + D) = (t0 + tan D) / (1 - t0 tan D), tan |D| <= 1.01 |D| there);
    // - D^6 <= 2^-48 * 335 / (272 + 1232 t0^2 + 1680 t0^4 + 720 t0^6) keeps the remainder R =
    //   P_6 (tan xi) D^6 / 720, P_6 (t) = 272 t + 1232 t^3 + 1680 t^5 + 720 t^7 increasing in |t|
    //   and |tan xi| <= 1.1 |t0|, below 2^-48 of the value (32 of its double ulps at most).
    // With t0's own error (a few ulps), the roundings of the coefficients and of the evaluation
    // (a few more) the value lies well within filterTangentForFloat's margin of 512 ulps of the
    // exact tangent, so a value at least that far from a float's rounding midpoint rounds to the
    // library's float. Lanes outside the limits or near a midpoint (and NaN) are doubtful: the
    // caller takes the full function there. tests/MathTests.cpp compares the floats with the
    // scalar function's for every float cutoff from a nearby start and over random pairs, in
    // every instruction set.
    template <typename R>
    struct TangentExpansion
    {
        using D = typename R::D;
        D x0, t0, c1, c2, c3, c4, c5, ratioLimit, sixthLimit;

        // The state from and to values[m][first ..] (m in the order of the members), lane by lane.
        static constexpr int values = 9;

        template <size_t N>
        void load (const double (&state)[values][N], int first) noexcept
        {
            D* members[] = { &x0, &t0, &c1, &c2, &c3, &c4, &c5, &ratioLimit, &sixthLimit };

            for (int m = 0; m < values; ++m)
                *members[m] = R::load (state[m] + first);
        }

        template <size_t N>
        void store (double (&state)[values][N], int first) const noexcept
        {
            const D* members[] = { &x0, &t0, &c1, &c2, &c3, &c4, &c5, &ratioLimit, &sixthLimit };

            for (int m = 0; m < values; ++m)
                R::store (state[m] + first, *members[m]);
        }

        // x0 (radians) and an accurate t0 = tan (x0), within a few ulps.
        void centre (D x, D t) noexcept
        {
            const auto k = [] (double v) { return R::broadcast (v); };
            x0 = x;
            t0 = t;
            const auto t2 = R::mul (t, t);
            c1 = R::add (k (1.0), t2);
            c2 = R::mul (t, c1);
            c3 = R::mul (R::mul (c1, R::add (k (1.0), R::mul (k (3.0), t2))), k (1.0 / 3.0));
            c4 = R::mul (R::mul (c2, R::add (k (2.0), R::mul (k (3.0), t2))), k (1.0 / 3.0));
            c5 = R::mul (R::add (k (2.0), R::mul (t2, R::add (k (17.0), R::mul (t2, R::add (k (30.0), R::mul (k (15.0), t2)))))), k (1.0 / 15.0));
            const auto r = R::div (R::mul (k (0.08), t), c1);
            ratioLimit = R::mul (r, r);
            const auto p6 = R::add (k (272.0), R::mul (t2, R::add (k (1232.0), R::mul (t2, R::add (k (1680.0), R::mul (k (720.0), t2))))));
            sixthLimit = R::div (k (0x1p-48 * 335.0), p6);
        }

        // A double whose float is (float) tan (x) (x as filterTangentForFloat forms it from the
        // cutoff), or a bit in doubtful for each lane this cannot decide.
        D value (D x, int& doubtful) const noexcept
        {
            const auto d = R::sub (x, x0);
            auto p = R::mulAdd (d, c5, c4);
            p = R::mulAdd (d, p, c3);
            p = R::mulAdd (d, p, c2);
            p = R::mulAdd (d, p, c1);
            const auto v = R::mulAdd (d, p, t0);
            const auto d2 = R::mul (d, d);
            const auto within = R::bothLessOrEqualBits (d2, ratioLimit, R::mul (R::mul (d2, d2), d2), sixthLimit);
            doubtful |= (((1 << R::doubleLanes) - 1) & ~within) | R::nearFloatMidpoint (v, 512);
            return v;
        }
    };

    // The filter's x = pi fc / fs as filterTangentForFloat forms it: (pi fc) (1 / fs).
    template <typename R>
    typename R::D filterAngle (typename R::D cutoff, typename R::D inverseRate) noexcept
    {
        return R::mul (R::mul (R::broadcast (kivo::math::pi), cutoff), inverseRate);
    }

    // The filter's tangent of float cutoffs (Hz) at a sample rate (Hz) by the expansion around
    // starts[i], as the voice lanes take it (the full function where it is doubtful), as floats.
    template <typename R>
    void filterTangentsFromOf (const float* starts, const float* cutoffs, int n, double sampleRate, float* out) noexcept
    {
        constexpr int W = R::doubleLanes;
        alignas (64) double in[(size_t) W], from[(size_t) W], result[(size_t) W];
        const auto rate = R::broadcast (sampleRate), inverseRate = R::broadcast (1.0 / sampleRate);

        for (int i = 0; i < n; i += W)
        {
            const auto count = n - i < W ? n - i : W;

            for (int l = 0; l < W; ++l)
            {
                in[l] = l < count ? (double) cutoffs[i + l] : 1000.0;
                from[l] = l < count ? (double) starts[i + l] : 1000.0;
            }

            const auto start = R::load (from);
            TangentExpansion<R> expansion;
            expansion.centre (filterAngle<R> (start, inverseRate), Math<R>::filterTangentForFloat (start, rate, inverseRate));
            int doubtful = 0;
            auto v = expansion.value (filterAngle<R> (R::load (in), inverseRate), doubtful);

            if (doubtful != 0)
                v = Math<R>::filterTangentForFloat (R::load (in), rate, inverseRate);

            R::store (result, v);

            for (int l = 0; l < count; ++l)
                out[i + l] = (float) result[l];
        }
    }

    enum class Function { sine, sineForFloat, tangent, oscillatorSine };

    // The filter's tangent of float cutoffs (Hz) at a sample rate (Hz), as floats.
    template <typename R>
    void filterTangentsOf (const float* cutoffs, int n, double sampleRate, float* out) noexcept
    {
        constexpr int W = R::doubleLanes;
        alignas (64) double in[(size_t) W], result[(size_t) W];
        const auto rate = R::broadcast (sampleRate), inverseRate = R::broadcast (1.0 / sampleRate);

        for (int i = 0; i < n; i += W)
        {
            const auto count = n - i < W ? n - i : W;

            for (int l = 0; l < W; ++l)
                in[l] = l < count ? (double) cutoffs[i + l] : 1000.0;

            R::store (result, Math<R>::filterTangentForFloat (R::load (in), rate, inverseRate));

            for (int l = 0; l < count; ++l)
                out[i + l] = (float) result[l];
        }
    }

    // The functions over arrays of any length (tests and batch callers).
    template <typename R, Function function>
    void overArray (const double* x, double* out, int n) noexcept
    {
        constexpr int W = R::doubleLanes;
        alignas (64) double in[(size_t) W], result[(size_t) W];

        for (int i = 0; i < n; i += W)
        {
            const auto count = n - i < W ? n - i : W;

            if (count < W)
                std::fill (in + count, in + W, 0.0);

            std::memcpy (in, x + i, (size_t) count * sizeof (double));
            const auto v = R::load (in);
            if constexpr (function == Function::oscillatorSine)
            {
                // Phases in, as the oscillator bank takes them (the rare doubtful register by
                // the full function, as there).
                const auto angle = R::mul (R::broadcast (kivo::math::twoPi), v);
                int doubtful = 0;
                const auto shortWay = Math<R>::sinOfPhaseShort (angle, doubtful);
                R::store (result, doubtful != 0 ? Math<R>::sin (angle) : shortWay);
            }
            else
            {
                R::store (result, function == Function::tangent ? Math<R>::tan (v)
                                  : function == Function::sine ? Math<R>::sin (v) : Math<R>::sinForFloat (v));
            }
            std::memcpy (out + i, result, (size_t) count * sizeof (double));
        }
    }
}
}
