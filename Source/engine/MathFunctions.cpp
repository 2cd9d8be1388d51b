// See MathFunctions.h for why these exist and what they reproduce. Compiled with
// -ffp-contract=off: each multiply and add below rounds on its own, as the C source they follow.
//
// The algorithms follow the GNU C Library 2.36: tanhf and expm1f from fdlibm (Copyright (C) 1993
// by Sun Microsystems, Inc.: "Permission to use, copy, modify, and distribute this software is
// freely granted, provided that this notice is preserved."); exp2f, sinf and cosf from Arm's
// optimized-routines (Copyright (c) 2017-2018 Arm Ltd.); sin and tan from the IBM Accurate
// Mathematical Library (Copyright (C) 2001-2022 Free Software Foundation, Inc., LGPL 2.1 or later).

#include "MathFunctions.h"
#include "MathConstants.h"

#include <cmath>
#include <cstring>

namespace kivo::math
{
namespace
{
    inline std::uint32_t bitsOf (float x) noexcept      { std::uint32_t b; std::memcpy (&b, &x, sizeof b); return b; }
    inline float floatOf (std::uint32_t b) noexcept     { float x; std::memcpy (&x, &b, sizeof x); return x; }
    inline std::uint64_t bitsOf (double x) noexcept     { std::uint64_t b; std::memcpy (&b, &x, sizeof b); return b; }
    inline double doubleOf (std::uint64_t b) noexcept   { double x; std::memcpy (&x, &b, sizeof x); return x; }
    inline std::int32_t highWord (double x) noexcept    { return (std::int32_t) (std::uint32_t) (bitsOf (x) >> 32); }
    inline std::int32_t lowWord (double x) noexcept     { return (std::int32_t) (std::uint32_t) bitsOf (x); }

    //==============================================================================================
    // expm1f and tanhf (single precision throughout)

    float expm1f (float x) noexcept
    {
        constexpr float one = 1.0f, huge = 1.0e+30f, tiny = 1.0e-30f;
        constexpr float oThreshold = 8.8721679688e+01f;   // 0x42b17180
        constexpr float ln2Hi = 6.9313812256e-01f;        // 0x3f317180
        constexpr float ln2Lo = 9.0580006145e-06f;        // 0x3717f7d1
        constexpr float invLn2 = 1.4426950216e+00f;       // 0x3fb8aa3b
        constexpr float q1 = -3.3333335072e-02f;          // 0xbd088889
        constexpr float q2 = 1.5873016091e-03f;           // 0x3ad00d01
        constexpr float q3 = -7.9365076090e-05f;          // 0xb8a670cd
        constexpr float q4 = 4.0082177293e-06f;           // 0x36867e54
        constexpr float q5 = -2.0109921195e-07f;          // 0xb457edbb

        float hi, lo, c = 0.0f, t, e;
        std::int32_t k;
        auto hx = bitsOf (x);
        const auto xsb = hx & 0x80000000u;
        hx &= 0x7fffffffu;

        if (hx >= 0x4195b844u)   // |x| >= 27 ln2
        {
            if (hx >= 0x42b17218u)   // |x| >= 88.72...
            {
                if (hx > 0x7f800000u)
                    return x + x;   // NaN
                if (hx == 0x7f800000u)
                    return xsb == 0 ? x : -1.0f;
                if (x > oThreshold)
                    return huge * huge;   // overflow
            }
            if (xsb != 0)
                return tiny - one;   // -1
        }

        if (hx > 0x3eb17218u)   // |x| > 0.5 ln2
        {
            if (hx < 0x3f851592u)   // and |x| < 1.5 ln2
            {
                if (xsb == 0) { hi = x - ln2Hi; lo = ln2Lo;  k = 1; }
                else          { hi = x + ln2Hi; lo = -ln2Lo; k = -1; }
            }
            else
            {
                k = (std::int32_t) (invLn2 * x + (xsb == 0 ? 0.5f : -0.5f));
                t = (float) k;
                hi = x - t * ln2Hi;   // exact
                lo = t * ln2Lo;
            }
            x = hi - lo;
            c = (hi - x) - lo;
        }
        else if (hx < 0x33000000u)   // |x| < 2^-25
        {
            return x;
        }
        else
        {
            k = 0;
        }

        const float hfx = 0.5f * x;
        const float hxs = x * hfx;
        const float r1 = one + hxs * (q1 + hxs * (q2 + hxs * (q3 + hxs * (q4 + hxs * q5))));
        t = 3.0f - r1 * hfx;
        e = hxs * ((r1 - t) / (6.0f - x * t));

        if (k == 0)
            return x - (x * e - hxs);

        e = (x * (e - c) - c);
        e -= hxs;

        if (k == -1)
            return 0.5f * (x - e) - 0.5f;

        if (k == 1)
        {
            if (x < -0.25f)
                return -2.0f * (e - (x + 0.5f));
            return one + 2.0f * (x - e);
        }

        if (k <= -2 || k > 56)
        {
            const float y = one - (e - x);
            return floatOf (bitsOf (y) + ((std::uint32_t) k << 23)) - one;
        }

        if (k < 23)
        {
            t = floatOf (0x3f800000u - (0x1000000u >> k));   // 1 - 2^-k
            const float y = t - (e - x);
            return floatOf (bitsOf (y) + ((std::uint32_t) k << 23));
        }

        t = floatOf ((std::uint32_t) (0x7f - k) << 23);   // 2^-k
        float y = x - (e + t);
        y += one;
        return floatOf (bitsOf (y) + ((std::uint32_t) k << 23));
    }

    //==============================================================================================
    // sinf and cosf (double-precision polynomials)

    struct SinCosPoly
    {
        double sign[4];      // sign of the sine in quadrants 0..3
        double hpiInv;       // 2 / pi * 2^24
        double hpi;          // pi / 2
        double c0, c1, c2, c3, c4;   // cosine polynomial
        double s1, s2, s3;           // sine polynomial
    };

    // The second entry computes -cos (x), negating for free.
    constexpr SinCosPoly sinCosPolys[2] = {
        { { 1.0, -1.0, -1.0, 1.0 }, 0x1.45F306DC9C883p+23, 0x1.921FB54442D18p0,
          0x1p0, -0x1.ffffffd0c621cp-2, 0x1.55553e1068f19p-5, -0x1.6c087e89a359dp-10, 0x1.99343027bf8c3p-16,
          -0x1.555545995a603p-3, 0x1.1107605230bc4p-7, -0x1.994eb3774cf24p-13 },
        { { 1.0, -1.0, -1.0, 1.0 }, 0x1.45F306DC9C883p+23, 0x1.921FB54442D18p0,
          -0x1p0, 0x1.ffffffd0c621cp-2, -0x1.55553e1068f19p-5, 0x1.6c087e89a359dp-10, -0x1.99343027bf8c3p-16,
          -0x1.555545995a603p-3, 0x1.1107605230bc4p-7, -0x1.994eb3774cf24p-13 },
    };

    // 4 / pi to 192 bits, 8 new bits per entry.
    constexpr std::uint32_t invPio4[24] = {
        0xa2,       0xa2f9,     0xa2f983,   0xa2f9836e,
        0xf9836e4e, 0x836e4e44, 0x6e4e4415, 0x4e441529,
        0x441529fc, 0x1529fc27, 0x29fc2757, 0xfc2757d1,
        0x2757d1f5, 0x57d1f534, 0xd1f534dd, 0xf534ddc0,
        0x34ddc0db, 0xddc0db62, 0xc0db6295, 0xdb629599,
        0x6295993c, 0x95993c43, 0x993c4390, 0x3c439041
    };

    constexpr double pi63 = 0x1.921FB54442D18p-62;   // 2 pi * 2^-64
    constexpr float pio4 = 0x1.921FB6p-1f;

    inline std::uint32_t absTop12 (float x) noexcept { return (bitsOf (x) >> 20) & 0x7ff; }

    // x - n pi / 2 for |x| < 120, the quadrant n in bits 24..31 of the scaled product.
    inline double reduceFast (double x, const SinCosPoly* p, int* np) noexcept
    {
        const double r = x * p->hpiInv;
        const int n = ((std::int32_t) r + 0x800000) >> 24;
        *np = n;
        return x - n * p->hpi;
    }

    // The same for any finite |x| >= 2 as a 2.62 fixed-point product with 4 / pi.
    inline double reduceLarge (std::uint32_t xi, int* np) noexcept
    {
        const std::uint32_t* arr = &invPio4[(xi >> 26) & 15];
        const int shift = (xi >> 23) & 7;
        xi = (xi & 0xffffff) | 0x800000;
        xi <<= shift;
        std::uint64_t res0 = xi * arr[0];
        const std::uint64_t res1 = (std::uint64_t) xi * arr[4];
        const std::uint64_t res2 = (std::uint64_t) xi * arr[8];
        res0 = (res2 >> 32) | (res0 << 32);
        res0 += res1;
        const std::uint64_t n = (res0 + (1ULL << 61)) >> 62;
        res0 -= n << 62;
        const double x = (double) (std::int64_t) res0;
        *np = (int) n;
        return x * pi63;
    }

    inline float sinfPoly (double x, double x2, const SinCosPoly* p, int n) noexcept
    {
        if ((n & 1) == 0)
        {
            const double x3 = x * x2;
            const double s1 = p->s2 + x2 * p->s3;
            const double x7 = x3 * x2;
            const double s = x + x3 * p->s1;
            return (float) (s + x7 * s1);
        }

        const double x4 = x2 * x2;
        const double c2 = p->c3 + x2 * p->c4;
        const double c1 = p->c0 + x2 * p->c1;
        const double x6 = x4 * x2;
        const double c = c1 + x4 * p->c2;
        return (float) (c + x6 * c2);
    }

    // Shared by sinf (cosine = 0) and cosf (cosine = 1): the quadrant is offset by one for cosf.
    inline float sinOrCos (float y, int cosine) noexcept
    {
        double x = y;
        int n;
        const SinCosPoly* p = &sinCosPolys[0];

        if (absTop12 (y) < absTop12 (pio4))
        {
            const double x2 = x * x;
            if (absTop12 (y) < absTop12 (0x1p-12f))
                return cosine != 0 ? 1.0f : y;
            return sinfPoly (x, x2, p, cosine);
        }

        if (absTop12 (y) < absTop12 (120.0f))
        {
            x = reduceFast (x, p, &n);
            const double s = p->sign[n & 3];
            if ((n & 2) != 0)
                p = &sinCosPolys[1];
            return sinfPoly (x * s, x * x, p, n ^ cosine);
        }

        if (absTop12 (y) < absTop12 (INFINITY))
        {
            const auto xi = bitsOf (y);
            const int sign = (int) (xi >> 31);
            x = reduceLarge (xi, &n);
            const double s = p->sign[(n + sign) & 3];
            if (((n + sign) & 2) != 0)
                p = &sinCosPolys[1];
            return sinfPoly (x * s, x * x, p, n ^ cosine);
        }

        return (y - y) / (y - y);   // NaN for infinity and NaN
    }

    //==============================================================================================
    // sin (double)

    using namespace sincos;

    inline double tableValue (int index) noexcept { return doubleOf (tables::sinCosTableBits[index]); }

    inline double taylorSin (double xx, double x, double dx) noexcept
    {
        const double polynomial = ((((sinS5 * xx + sinS4) * xx + sinS3) * xx + sinS2) * xx) + sinS1;
        const double t = ((polynomial * x - 0.5 * dx) * xx + dx);
        return x + t;
    }

    // cos (x + dx) for |x| < 0.855469 from the table entry nearest to |x| and a short series.
    inline double doCos (double x, double dx) noexcept
    {
        if (x < 0)
            dx = -dx;

        const double u = big + std::fabs (x);
        x = std::fabs (x) - (u - big) + dx;

        const double xx = x * x;
        const double s = x + x * xx * (sn3 + xx * sn5);
        const double c = xx * (cs2 + xx * (cs4 + xx * cs6));
        const int k = lowWord (u) << 2;
        const double sn = tableValue (k), ssn = tableValue (k + 1), cs = tableValue (k + 2), ccs = tableValue (k + 3);
        const double cor = (ccs - s * ssn - cs * c) - sn * s;
        return cs + cor;
    }

    // sin (x + dx) for |x| < 0.855469.
    inline double doSin (double x, double dx) noexcept
    {
        const double xold = x;

        if (std::fabs (x) < taylorBelow)
            return taylorSin (x * x, x, dx);

        if (x <= 0)
            dx = -dx;

        const double u = big + std::fabs (x);
        x = std::fabs (x) - (u - big);

        const double xx = x * x;
        const double s = x + (dx + x * xx * (sn3 + xx * sn5));
        const double c = x * dx + xx * (cs2 + xx * (cs4 + xx * cs6));
        const int k = lowWord (u) << 2;
        const double sn = tableValue (k), ssn = tableValue (k + 1), cs = tableValue (k + 2), ccs = tableValue (k + 3);
        const double cor = (ssn + s * ccs - sn * c) + cs * s;
        return std::copysign (sn + cor, xold);
    }

    // x - n pi / 2 as a + da, to 136 bits; returns n mod 4. Accurate for |x| < 105414350.
    inline int reduceSinCos (double x, double* a, double* da) noexcept
    {
        const double t = (x * hpInv + toInt);
        const double xn = t - toInt;
        const double y = (x - xn * mp1) - xn * mp2;
        const int n = lowWord (t) & 3;

        double t1 = xn * pp3;
        const double t2 = y - t1;
        double db = (y - t2) - t1;

        t1 = xn * pp4;
        const double b = t2 - t1;
        db += (t2 - b) - t1;

        *a = b;
        *da = db;
        return n;
    }

    inline double doSinCos (double a, double da, int n) noexcept
    {
        const double value = (n & 1) != 0 ? doCos (a, da) : doSin (a, da);
        return (n & 2) != 0 ? -value : value;
    }

    //==============================================================================================
    // tan (double)

    using namespace tangent;

    inline double tanTable (int row, int column) noexcept { return doubleOf (tables::tanTableBits[row][column]); }

    // a + b as z + zz exactly (Dekker).
    inline void exactAdd (double a, double b, double& z, double& zz) noexcept
    {
        z = a + b;
        zz = std::fabs (a) > std::fabs (b) ? ((a - z) + b) : ((b - z) + a);
    }

    double tanOfReduced (double x) noexcept
    {
        const double w = x < 0.0 ? -x : x;

        if (w <= g1)   // |x| <= 1.259e-8
            return x;

        if (w <= g2)   // |x| <= 0.0608
        {
            const double x2 = x * x;
            double t2 = tanD9 + x2 * tanD11;
            t2 = tanD7 + x2 * t2;
            t2 = tanD5 + x2 * t2;
            t2 = tanD3 + x2 * t2;
            t2 *= x * x2;
            return x + t2;
        }

        if (w <= g3)   // |x| <= 0.787
        {
            const int i = (int) (mFifteenHalf + 256 * w);
            const double z = w - tanTable (i, 0);
            const double z2 = z * z;
            const double s = x < 0.0 ? -1 : 1;
            const double pz = z + z * z2 * (tanE0 + z2 * tanE1);
            const double fi = tanTable (i, 1);
            const double gi = tanTable (i, 2);
            const double t2 = pz * (gi + fi) / (gi - pz);
            const double y = fi + t2;
            return s * y;
        }

        // |x| <= 25: x - n pi / 2 as a + da, then tan or -cot of that.
        const double t = (x * hpInv + toInt);
        const double xn = t - toInt;
        double t1 = (x - xn * mp1) - xn * mp2;
        const int n = lowWord (t) & 1;
        double da = xn * mp3;
        const double a = t1 - da;
        da = (t1 - a) - da;

        double ya, yya, sy;
        if (a < 0.0) { ya = -a; yya = -da; sy = -1; }
        else         { ya = a;  yya = da;  sy = 1; }

        if (ya <= gy2)
        {
            const double a2 = a * a;
            double t2 = tanD9 + a2 * tanD11;
            t2 = tanD7 + a2 * t2;
            t2 = tanD5 + a2 * t2;
            t2 = tanD3 + a2 * t2;
            t2 = da + a * a2 * t2;

            if (n == 0)
                return a + t2;

            // -cot: 1 / (a + t2) in double length. The product's error term is exact (as the
            // library's builds with FMA compute it).
            double b, db;
            exactAdd (a, t2, b, db);
            const double c1 = 1.0 / b;
            const double u = c1 * b;
            const double uu = std::fma (c1, b, -u);
            const double cc = ((((1.0 - u) - uu) + 0.0) - c1 * db) / b;
            const double c = c1 + cc;
            const double dc = (c1 - c) + cc;
            const double y = c + dc;
            return -y;
        }

        const int i = (int) (mFifteenHalf + 256 * ya);
        const double z = (ya - tanTable (i, 0)) + yya;
        const double z2 = z * z;
        const double pz = z + z * z2 * (tanE0 + z2 * tanE1);
        const double fi = tanTable (i, 1);
        const double gi = tanTable (i, 2);

        if (n != 0)
        {
            const double t2 = pz * (fi + gi) / (fi + pz);
            const double y = gi - t2;
            return -sy * y;
        }

        const double t2 = pz * (gi + fi) / (gi - pz);
        const double y = fi + t2;
        return sy * y;
    }
}

//==================================================================================================
float tanh (float x) noexcept
{
    constexpr float one = 1.0f, two = 2.0f, tiny = 1.0e-30f;
    const auto jx = (std::int32_t) bitsOf (x);
    const auto ix = jx & 0x7fffffff;

    if (ix >= 0x7f800000)   // infinity or NaN
        return jx >= 0 ? one / x + one : one / x - one;

    float z;

    if (ix < 0x41b00000)   // |x| < 22
    {
        if (ix == 0)
            return x;
        if (ix < 0x24000000)   // |x| < 2^-55
            return x * (one + x);

        if (ix >= 0x3f800000)   // |x| >= 1
        {
            const float t = expm1f (two * std::fabs (x));
            z = one - two / (t + two);
        }
        else
        {
            const float t = expm1f (-two * std::fabs (x));
            z = -t / (t + two);
        }
    }
    else
    {
        z = one - tiny;   // 1
    }

    return jx >= 0 ? z : -z;
}

float exp2 (float x) noexcept
{
    constexpr double shift = 0x1.8p+52 / 32;
    constexpr double c0 = 0x1.c6af84b912394p-5, c1 = 0x1.ebfce50fac4f3p-3, c2 = 0x1.62e42ff0c52d6p-1;

    const auto top12 = [] (float f) { return bitsOf (f) >> 20; };
    const auto abstop = top12 (x) & 0x7ff;

    if (abstop >= top12 (128.0f))   // |x| >= 128 or NaN
    {
        if (bitsOf (x) == bitsOf (-INFINITY))
            return 0.0f;
        if (abstop >= top12 (INFINITY))
            return x + x;
        if (x > 0.0f)
            return 0x1p97f * 0x1p97f;     // overflow: infinity
        if (x <= -150.0f)
            return 0x1p-95f * 0x1p-95f;   // underflow: 0
        if (x < -149.0f)
            return 0x1.4p-75f * 0x1.4p-75f;   // the smallest subnormal
    }

    // x = k / 32 + r with |r| <= 1 / 64; 2^x = 2^(k / 32) * 2^r.
    const double xd = x;
    double kd = xd + shift;
    const std::uint64_t ki = bitsOf (kd);
    kd -= shift;
    const double r = xd - kd;

    std::uint64_t t = tables::exp2Table[ki % 32];
    t += ki << (52 - 5);
    const double s = doubleOf (t);
    const double z = c0 * r + c1;
    const double r2 = r * r;
    double y = c2 * r + 1;
    y = z * r2 + y;
    y = y * s;
    return (float) y;
}

float sin (float x) noexcept { return sinOrCos (x, 0); }
float cos (float x) noexcept { return sinOrCos (x, 1); }

double sin (double x) noexcept
{
    const auto k = highWord (x) & 0x7fffffff;

    if (k < (std::int32_t) highWordOf (tiny))   // |x| < 2^-26: sin x = x
        return x;

    if (k < (std::int32_t) highWordOf (nearZero))   // |x| < 0.855469
        return doSin (x, 0);

    if (k < (std::int32_t) highWordOf (nearHalfPi))   // |x| < 2.426265
        return std::copysign (doCos (hp0 - std::fabs (x), hp1), x);

    if (k < (std::int32_t) highWordOf (reducible))   // |x| < 105414350
    {
        double a, da;
        const int n = reduceSinCos (x, &a, &da);
        return doSinCos (a, da, n);
    }

    if (k < 0x7ff00000)
    {
        // Far outside the oscillators' range: fmod is exact, the reduction by a rounded 2 pi is
        // not, so this is only roughly sin (x); it keeps the table look-ups in range.
        return sin (std::fmod (x, 6.283185307179586));
    }

    return x - x + (x - x) / (x - x);   // NaN for infinity and NaN
}

double tan (double x) noexcept
{
    if ((highWord (x) & 0x7ff00000) == 0x7ff00000)
        return x - x;   // NaN for infinity and NaN

    if (std::fabs (x) > g4)
        return tanOfReduced (std::fmod (x, 3.141592653589793));   // roughly tan (x), see sin

    return tanOfReduced (x);
}

double noteFrequencyHz (int midiNoteNumber) noexcept
{
    const int note = midiNoteNumber < 0 ? 0 : (midiNoteNumber > 127 ? 127 : midiNoteNumber);
    return doubleOf (tables::noteFrequencyBits[note]);
}
}
