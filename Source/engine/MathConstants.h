#pragma once

// The constants and tables of the engine's double-precision sine and tangent, shared by the
// scalar functions (MathFunctions.cpp) and their vector forms (VectorMath.h), which must compute
// the same operations on the same numbers. See MathFunctions.h for where they come from.

#include <cstdint>

namespace kivo::math
{
    // The framework's pi and 2 pi in double, as the filter's coefficient (pi fc / fs) and the
    // oscillators' phase angle (2 pi p) take them.
    constexpr double pi = 3.141592653589793238;
    constexpr double twoPi = 2.0 * pi;

namespace tables
{
    // For i = 0..109, entries 4i..4i+3: sin (i / 128), its low part, cos (i / 128), its low part.
    extern const std::uint64_t sinCosTableBits[440];
    // For i = 0..185: a point x_i near (i + 16) / 256, tan (x_i) and cot (x_i).
    extern const std::uint64_t tanTableBits[186][3];
    extern const std::uint64_t exp2Table[32];
    extern const std::uint64_t noteFrequencyBits[128];
}

namespace sincos
{
    constexpr double sinS1 = -0x1.5555555555555p-3;   // Taylor series near 0
    constexpr double sinS2 = 0x1.1111111110ECEp-7;
    constexpr double sinS3 = -0x1.A01A019DB08B8p-13;
    constexpr double sinS4 = 0x1.71DE27B9A7ED9p-19;
    constexpr double sinS5 = -0x1.ADDFFC2FCDF59p-26;
    constexpr double big = 0x1.8000000000000p45;   // its last bit is 1/128: the table's step
    constexpr double hp0 = 0x1.921FB54442D18p0;    // pi / 2, high and low parts
    constexpr double hp1 = 0x1.1A62633145C07p-54;
    constexpr double mp1 = 0x1.921FB58000000p0;    // pi / 2 in three parts for the reduction
    constexpr double mp2 = -0x1.DDE973C000000p-27;
    constexpr double pp3 = -0x1.CB3B398000000p-55;
    constexpr double pp4 = -0x1.d747f23e32ed7p-83;
    constexpr double hpInv = 0x1.45F306DC9C883p-1; // 2 / pi
    constexpr double toInt = 0x1.8000000000000p52;
    constexpr double sn3 = -1.66666666666664880952546298448555E-01;   // series beside the table
    constexpr double sn5 = 8.33333214285722277379541354343671E-03;
    constexpr double cs2 = 4.99999999999999999999950396842453E-01;
    constexpr double cs4 = -4.16666666666664434524222570944589E-02;
    constexpr double cs6 = 1.38888874007937613028114285595617E-03;

    // The branch limits of sin (double), on |x|: below tiny sin x = x; below nearZero the series
    // around the table; below nearHalfPi cos (pi/2 - |x|); below reducible a reduction by pi / 2.
    // The scalar code compares the high word of |x| with these limits' high words (their low
    // words are 0), which is the same as comparing |x| with them.
    constexpr double tiny = 0x1p-26;              // high word 0x3e500000
    constexpr double nearZero = 0x1.b6p-1;        // 0.85546875, high word 0x3feb6000
    constexpr double nearHalfPi = 0x1.368fdp1;    // 2.42626380..., high word 0x400368fd
    constexpr double reducible = 0x1.921fbp26;    // 105414336, high word 0x419921fb
    constexpr double taylorBelow = 0.126;         // below it, the series around 0 alone

    constexpr std::uint32_t highWordOf (double x) noexcept { return (std::uint32_t) (__builtin_bit_cast (std::uint64_t, x) >> 32); }
    static_assert (highWordOf (tiny) == 0x3e500000 && highWordOf (nearZero) == 0x3feb6000
                   && highWordOf (nearHalfPi) == 0x400368fd && highWordOf (reducible) == 0x419921fb);
}

namespace tangent
{
    constexpr double fromBits (std::uint64_t b) noexcept { return __builtin_bit_cast (double, b); }
    constexpr double tanD3 = fromBits (0x3FD5555555555555ull);   // polynomial for |x| <= 0.0608
    constexpr double tanD5 = fromBits (0x3FC11111111107C6ull);
    constexpr double tanD7 = fromBits (0x3FABA1BA1CDB8745ull);
    constexpr double tanD9 = fromBits (0x3F9664ED49CFC666ull);
    constexpr double tanD11 = fromBits (0x3F82385A3CF2E4EAull);
    constexpr double tanE0 = fromBits (0x3FD5555555554DBDull);   // correction beside the table
    constexpr double tanE1 = fromBits (0x3FC11112E0A6B45Full);
    constexpr double mFifteenHalf = fromBits (0xc02f000000000000ull);   // -15.5
    constexpr double g1 = fromBits (0x3e4b096c00000000ull);   // 1.259e-8
    constexpr double g2 = fromBits (0x3faf212d00000000ull);   // 0.0608
    constexpr double g3 = fromBits (0x3fe92f1a00000000ull);   // 0.787
    constexpr double g4 = fromBits (0x4039000000000000ull);   // 25
    constexpr double gy2 = g2;
    constexpr double mp3 = fromBits (0xBC8CB3B399D747F2ull);
}
}
