// The engine's own transcendental functions (Source/engine/MathFunctions.h) against the C library
// functions they replace, against digests of their own results, and (sine, tangent and tanh)
// against their vector forms in every instruction set's kernels (Source/engine/VectorMath.h,
// TanhKernel.h), which must give the same result for every input.
//
// Two checks, for every input where the input is a float (all 2^32 bit patterns) and for 10^9
// phases where it is a double:
// - a digest of the results, pinned here, so that any change to the functions fails on every
//   platform and C library;
// - where the C library is glibc before 2.41 (Debian 12's 2.36 among them), whose algorithms these
//   functions carry over, the library's result for every input, bit for bit. CTest runs this
//   program with GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA so that the library uses its plain
//   builds, not the FMA variants it picks on processors that have FMA (those round some
//   intermediate multiply-adds once instead of twice: sin and tan then differ in a double's last
//   bit now and then, never once in these tests after rounding to float as the engine uses them;
//   sinf and cosf differ for 34 of the 2^32 floats, all beyond |x| = 17, far from the pan angles
//   0..pi/2 the engine asks for). Later glibc releases compute some of these functions
//   differently (tanhf in 2.41), which is why the engine no longer calls the library for them.

#include "engine/Kernels.h"
#include "engine/MathFunctions.h"

#include <gtest/gtest.h>
#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <random>
#include <vector>

#if defined (__GLIBC__) && __GLIBC__ == 2 && __GLIBC_MINOR__ < 41
 #define KIVO_REFERENCE_LIBM 1
#else
 #define KIVO_REFERENCE_LIBM 0
#endif

namespace
{
    std::uint32_t bitsOf (float x)  { std::uint32_t b; std::memcpy (&b, &x, sizeof b); return b; }
    std::uint64_t bitsOf (double x) { std::uint64_t b; std::memcpy (&b, &x, sizeof b); return b; }
    float floatOf (std::uint32_t b) { float x; std::memcpy (&x, &b, sizeof x); return x; }

    // FNV-1a over the results' bit patterns, in input order.
    struct Digest
    {
        std::uint64_t value = 0xcbf29ce484222325ull;

        void add (std::uint32_t bits)
        {
            for (int i = 0; i < 4; ++i)
            {
                value ^= (bits >> (8 * i)) & 0xffu;
                value *= 0x100000001b3ull;
            }
        }
    };

    std::string hex (std::uint64_t v)
    {
        char text[24];
        std::snprintf (text, sizeof text, "0x%016llx", (unsigned long long) v);
        return text;
    }

    constexpr double twoPi = 2.0 * 3.141592653589793238;   // the oscillators' 2 pi

    // The kernel sets with vector forms of sin and tan: every instruction set built here that this
    // processor runs (the portable set's forms are the scalar functions themselves).
    std::vector<kivo::InstructionSet> vectorSets()
    {
        std::vector<kivo::InstructionSet> sets;
        for (auto set : kivo::allInstructionSets)
            if (set != kivo::InstructionSet::portable && kivo::isAvailable (set))
                sets.push_back (set);
        return sets;
    }

    // Inputs gathered in batches; each batch's vector results, for every set, against the scalar
    // function's, bit for bit.
    enum class Vector { sine, sineForFloat, tangent, oscillatorSine };   // oscillatorSine takes phases

    struct VectorCheck
    {
        Vector function;
        std::vector<double> inputs;
        std::uint64_t differences = 0, checked = 0;

        void add (double x)
        {
            inputs.push_back (x);
            if (inputs.size() == 4096)
                flush();
        }

        void flush()
        {
            std::vector<double> out (inputs.size());

            for (auto set : vectorSets())
            {
                const auto& kernels = kivo::kernelsFor (set);
                const auto tangent = function == Vector::tangent;
                (tangent ? kernels.tangent : function == Vector::sine ? kernels.sine
                         : function == Vector::sineForFloat ? kernels.sineForFloat : kernels.oscillatorSine)
                    (inputs.data(), out.data(), (int) inputs.size());

                for (size_t i = 0; i < inputs.size(); ++i)
                {
                    const auto scalar = tangent ? kivo::math::tan (inputs[i])
                                      : function == Vector::oscillatorSine ? kivo::math::sin (twoPi * inputs[i])
                                                                           : kivo::math::sin (inputs[i]);
                    // The oscillators' forms promise the float only.
                    const auto same = function == Vector::sine || tangent ? bitsOf (out[i]) == bitsOf (scalar)
                                                                          : bitsOf ((float) out[i]) == bitsOf ((float) scalar);
                    if (! same && ++differences <= 3)
                        ADD_FAILURE() << kivo::nameOf (set) << (tangent ? " tan (" : " sin (") << inputs[i] << "): "
                                      << out[i] << " in the vector, " << scalar << " from the scalar function";
                }

                checked += inputs.size();
            }

            inputs.clear();
        }
    };

    //==============================================================================================
    // Float functions: all 2^32 inputs, in four quarters (by the top two bits) that CTest runs
    // side by side.

    struct FloatFunction
    {
        const char* name;
        float (*own) (float);
        float (*library) (float);
        std::uint64_t digests[4];
    };

    float ownTanh (float x) { return kivo::math::tanh (x); }
    float ownExp2 (float x) { return kivo::math::exp2 (x); }
    float ownSin (float x)  { return kivo::math::sin (x); }
    float ownCos (float x)  { return kivo::math::cos (x); }
    float libTanh (float x) { return ::tanhf (x); }
    float libExp2 (float x) { return ::exp2f (x); }
    float libSin (float x)  { return ::sinf (x); }
    float libCos (float x)  { return ::cosf (x); }

    const FloatFunction floatFunctions[] = {
        { "tanh", ownTanh, libTanh, { 0x60bc340b6783e291ull, 0x3bb9fb180ff1041dull, 0x38b05b9c6eeb6091ull, 0xb7d216a1f94dac1dull } },
        { "exp2", ownExp2, libExp2, { 0xf853549ebe86d4d6ull, 0x382aaf416312f14dull, 0x4d1f178e26d494b6ull, 0x1fa6da4838975b5bull } },
        { "sin",  ownSin,  libSin,  { 0x1aad07aa7712cf72ull, 0x467f914c152f00a6ull, 0x72b6e503afebdd72ull, 0x2e2e713b397e7f26ull } },
        { "cos",  ownCos,  libCos,  { 0x6a1fa107be48c7d7ull, 0xba5255971145bc02ull, 0x6a1fa107be48c7d7ull, 0x3a455abab7e63682ull } },
    };

    struct FloatCase
    {
        int function;
        int quarter;
    };

    void PrintTo (const FloatCase& c, std::ostream* os)
    {
        *os << floatFunctions[c.function].name << ", inputs from " << hex ((std::uint64_t) c.quarter << 30);
    }

    class EveryFloat : public ::testing::TestWithParam<FloatCase> {};

    TEST_P (EveryFloat, EqualsTheLibraryAndItsDigest)
    {
        const auto& f = floatFunctions[GetParam().function];
        const auto first = (std::uint64_t) GetParam().quarter << 30;
        Digest digest;
        std::uint64_t differences = 0;

        // tanh: the vector form of every instruction set (the saturation's) over the same inputs,
        // in batches, against the scalar function.
        const auto vectorTanh = f.own == ownTanh;
        std::vector<float> batch, batchOwn, vectorOut;
        std::uint64_t vectorDifferences = 0;

        const auto checkBatch = [&]
        {
            for (auto set : vectorSets())
            {
                vectorOut = batch;
                kivo::kernelsFor (set).tanh (vectorOut.data(), (int) vectorOut.size());

                for (size_t i = 0; i < batch.size(); ++i)
                    if (bitsOf (vectorOut[i]) != bitsOf (batchOwn[i]) && ++vectorDifferences <= 3)
                        ADD_FAILURE() << kivo::nameOf (set) << " tanh (" << batch[i] << "): " << vectorOut[i]
                                      << " in the vector, " << batchOwn[i] << " from the scalar function";
            }

            batch.clear();
            batchOwn.clear();
        };

        for (auto b = first; b < first + (1ull << 30); ++b)
        {
            const auto x = floatOf ((std::uint32_t) b);
            const auto own = bitsOf (f.own (x));
            digest.add (own);

            if (vectorTanh)
            {
                batch.push_back (x);
                batchOwn.push_back (floatOf (own));

                if (batch.size() == 4096)
                    checkBatch();
            }

           #if KIVO_REFERENCE_LIBM
            const auto library = bitsOf (f.library (x));
            if (own != library && ++differences <= 3)
                ADD_FAILURE() << f.name << " (" << x << " = " << hex (b) << "): "
                              << floatOf (own) << " here, " << floatOf (library) << " from the C library";
           #endif
        }

        if (vectorTanh)
            checkBatch();

        EXPECT_EQ (differences, 0u);
        EXPECT_EQ (vectorDifferences, 0u);
        EXPECT_EQ (hex (digest.value), hex (f.digests[GetParam().quarter]))
            << f.name << " over inputs " << hex (first) << " and up";
    }

    std::vector<FloatCase> everyFloatCase()
    {
        std::vector<FloatCase> cases;
        for (int f = 0; f < (int) std::size (floatFunctions); ++f)
            for (int q = 0; q < 4; ++q)
                cases.push_back ({ f, q });
        return cases;
    }

    INSTANTIATE_TEST_SUITE_P (Math, EveryFloat, ::testing::ValuesIn (everyFloatCase()),
                              [] (const auto& testInfo)
                              {
                                  return std::string (floatFunctions[testInfo.param.function].name)
                                         + "_quarter" + std::to_string (testInfo.param.quarter);
                              });

    //==============================================================================================
    // sin (double): the oscillators' phases 2 pi p, p in [0, 1), 10^9 of them from a fixed seed in
    // four runs of 2.5 * 10^8, plus the edges of every branch: the same double as the library's
    // plain build, and a digest of the floats the engine takes from them.

    class SinePhases : public ::testing::TestWithParam<int> {};

    TEST_P (SinePhases, EqualTheLibraryAsFloatsAndTheirDigestAndTheVectorForms)
    {
        static const std::uint64_t digests[4] = { 0x0448cf3f0a24ead4ull, 0xb7347dabb7b0668bull, 0xf898d31e8f8645d2ull, 0xf86d2c213464bcd5ull };
        std::mt19937_64 random (std::uint_fast64_t { 0x6b69766f0000 } + (std::uint_fast64_t) GetParam());
        Digest digest;
        std::uint64_t differences = 0;
        VectorCheck vectors { Vector::sine, {} }, floats { Vector::sineForFloat, {} }, phases { Vector::oscillatorSine, {} };

        for (int i = 0; i < 250'000'000; ++i)
        {
            const auto p = (double) (random() >> 11) * 0x1p-53;
            const auto x = twoPi * p;
            const auto own = bitsOf ((float) kivo::math::sin (x));
            digest.add (own);
            vectors.add (x);
            floats.add (x);
            phases.add (p);

           #if KIVO_REFERENCE_LIBM
            const auto exact = kivo::math::sin (x), library = ::sin (x);
            if (bitsOf (exact) != bitsOf (library) && ++differences <= 3)
                ADD_FAILURE() << "sin (" << x << "): " << exact << " here, " << library << " from the C library";
           #endif
        }

        vectors.flush();
        floats.flush();
        phases.flush();
        EXPECT_EQ (vectors.differences, 0u) << "of " << vectors.checked;
        EXPECT_EQ (floats.differences, 0u) << "of " << floats.checked;
        EXPECT_EQ (phases.differences, 0u) << "of " << phases.checked;
        EXPECT_EQ (differences, 0u);
        EXPECT_EQ (hex (digest.value), hex (digests[GetParam()]));
    }

    INSTANTIATE_TEST_SUITE_P (Math, SinePhases, ::testing::Range (0, 4));

    //==============================================================================================
    // The voice lanes' sine by rotation over runs of up to 64 samples (KernelSet::oscillatorSineRun):
    // each sample's float against (float) sin (2 pi p) of the phase the oscillator holds then, the
    // phase advanced as the oscillator advances it. Random runs (10^9 samples in four parts, from a
    // fixed seed): phases uniform in [0, 1); increments of notes from 1 Hz to half the rate at
    // 44.1 to 96 kHz, and a share of them anywhere in [0, 1). Then runs from the edges.

    // Runs of n oscillators from phases and increments, checked sample by sample in every vector
    // set against the scalar oscillator.
    struct RotationCheck
    {
        std::vector<double> phases, increments;
        std::uint64_t differences = 0, checked = 0;

        void add (double phase, double increment)
        {
            phases.push_back (phase);
            increments.push_back (increment);

            if (phases.size() == 512)
                flush();
        }

        void flush()
        {
            constexpr int samples = 64;
            const auto n = (int) phases.size();
            std::vector<float> expected ((size_t) (n * samples)), out (expected.size());

            for (int i = 0; i < n; ++i)
            {
                auto p = phases[(size_t) i];

                for (int k = 0; k < samples; ++k)
                {
                    expected[(size_t) (k * n + i)] = (float) kivo::math::sin (twoPi * p);
                    p += increments[(size_t) i];

                    if (p >= 1.0)
                        p -= 1.0;
                }
            }

            for (auto set : vectorSets())
            {
                auto p = phases;
                kivo::kernelsFor (set).oscillatorSineRun (p.data(), increments.data(), n, samples, out.data());

                for (size_t j = 0; j < out.size(); ++j)
                    if (bitsOf (out[j]) != bitsOf (expected[j]) && ++differences <= 3)
                    {
                        const auto i = j % (size_t) n;
                        ADD_FAILURE() << kivo::nameOf (set) << " phase " << phases[i] << " increment " << increments[i]
                                      << " sample " << j / (size_t) n << ": " << out[j] << " by rotation, "
                                      << expected[j] << " from the scalar function";
                    }

                checked += out.size();
            }

            phases.clear();
            increments.clear();
        }
    };

    class SineRotation : public ::testing::TestWithParam<int> {};

    TEST_P (SineRotation, GivesTheScalarFloatsOverRandomRuns)
    {
        std::mt19937_64 random (std::uint_fast64_t { 0x726f74000000 } + (std::uint_fast64_t) GetParam());
        std::uniform_real_distribution<double> logFrequency (0.0, std::log (48000.0));
        const double rates[] = { 44100.0, 48000.0, 88200.0, 96000.0 };
        RotationCheck check;

        // 2.5 * 10^8 samples per part: runs of 64.
        for (int run = 0; run < 3'906'250; ++run)
        {
            const auto phase = (double) (random() >> 11) * 0x1p-53;
            const auto rate = rates[random() % 4];
            const auto increment = random() % 8 == 0 ? (double) (random() >> 11) * 0x1p-53
                                                     : std::min (0.5, std::exp (logFrequency (random)) / rate);
            check.add (phase, increment);
        }

        check.flush();
        EXPECT_EQ (check.differences, 0u) << "of " << check.checked;
        EXPECT_GT (check.checked, 0u);
    }

    INSTANTIATE_TEST_SUITE_P (Math, SineRotation, ::testing::Range (0, 4));

    TEST (MathFunctions, SineRotationFromTheEdges)
    {
        // Phases at the peaks and zero crossings and beside them, the largest below 1; increments
        // of 0, tiny ones, a whole cycle's half and the largest below 1, and phases that wrap at
        // once.
        RotationCheck check;
        const double phases[] = { 0.0, 1.0e-300, 0x1p-30, 0.25, 0.5, 0.75, std::nextafter (1.0, 0.0), 0.125, 1.0 - 0x1p-20 };
        const double increments[] = { 0.0, 1.0e-300, 0x1p-40, 1.0e-6, 0.001, 0.25, 0.5, std::nextafter (0.5, 0.0),
                                      0.75, std::nextafter (1.0, 0.0) };

        for (auto p : phases)
            for (int ulps = -8; ulps <= 8; ++ulps)
            {
                const auto q = p + ulps * std::max (0x1p-53, p * 0x1p-52);

                if (q >= 0.0 && q < 1.0)
                    for (auto dt : increments)
                        check.add (q, dt);
            }

        check.flush();
        EXPECT_EQ (check.differences, 0u) << "of " << check.checked;
    }

    TEST (MathFunctions, SineAtTheEdgesOfItsBranchesAndOutsideItsDomain)
    {
        // Around each branch limit (2^-26, 0.855469, 2.426265, 0.126 in the kernel, the table's
        // steps), at multiples of pi / 2, and the largest phase below 1.
        std::vector<double> inputs { 0.0, -0.0, 0x1p-26, 0.855469, 2.426265, 0.126, 1.0 / 256.0,
                                     juce::MathConstants<double>::halfPi, juce::MathConstants<double>::pi,
                                     3.0 * juce::MathConstants<double>::halfPi, twoPi * std::nextafter (1.0, 0.0),
                                     -3.0, -0.5 };
        for (int i = 0, n = (int) inputs.size(); i < n; ++i)
            for (int ulps = 1; ulps <= 3; ++ulps)
            {
                inputs.push_back (std::nextafter (inputs[(size_t) i], 1.0e300));
                inputs.push_back (std::nextafter (inputs[(size_t) i], -1.0e300));
            }

        // Far outside, not finite, and between ordinary lanes: the vector forms hand those lanes to
        // the scalar function and keep their own for the rest.
        VectorCheck vectors { Vector::sine, {} }, floats { Vector::sineForFloat, {} };
        // Near a midpoint between two floats, and results near 1 (where floats change binade).
        for (auto x : { 0x1.921fb54442d18p0, 1.5707963, 1.5708, 4.712388980384690, 0.52359877559829882, 2.6179938779914944 })
            for (int ulps = -40; ulps <= 40; ++ulps)
                inputs.push_back (x + ulps * 0x1p-52);
        for (auto x : { 105414350.0, 1.0e9, -3.0e15, 1.0e300, std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::quiet_NaN(), 0.3, 2.0, 4.0, 7.0, 7.5, -7.0, -1.0e300 })
            inputs.push_back (x);
        for (auto x : inputs)
        {
            vectors.add (x);
            floats.add (x);
        }
        vectors.flush();
        floats.flush();
        EXPECT_EQ (vectors.differences, 0u);
        EXPECT_EQ (floats.differences, 0u);

        // Oscillator phases at the edges: 0, the quarters (peaks and zero crossings), the
        // largest phase below 1, and phases so small that the sine is x itself.
        VectorCheck phases { Vector::oscillatorSine, {} };
        for (auto p : { 0.0, 1.0e-300, 1.0e-20, 0x1p-30, 0.25, 0.5, 0.75, std::nextafter (1.0, 0.0), 0.125, 0.375 })
            for (int ulps = -20; ulps <= 20; ++ulps)
            {
                const auto q = p + ulps * std::max (0x1p-53, p * 0x1p-52);
                if (q >= 0.0 && q < 1.0)
                    phases.add (q);
            }
        phases.flush();
        EXPECT_EQ (phases.differences, 0u);

        for (auto x : inputs)
        {
            if (! std::isfinite (x) || std::abs (x) > 1.0e6)
                continue;   // checked below
            SCOPED_TRACE (x);
            const auto own = kivo::math::sin (x);
            EXPECT_NEAR (own, std::sin (x), 2.0e-16 * std::max (1.0, std::abs (x)));
           #if KIVO_REFERENCE_LIBM
            EXPECT_EQ (bitsOf (own), bitsOf (::sin (x)));
           #endif
        }

        // Far outside the oscillators' range and not finite: finite there, NaN here, never a
        // read outside the tables.
        for (auto x : { 105414350.0, 1.0e9, -3.0e15, 1.0e300 })
        {
            const auto own = kivo::math::sin (x);
            EXPECT_TRUE (std::isfinite (own) && std::abs (own) <= 1.0) << x;
        }
        EXPECT_TRUE (std::isnan (kivo::math::sin (std::numeric_limits<double>::infinity())));
        EXPECT_TRUE (std::isnan (kivo::math::sin (std::numeric_limits<double>::quiet_NaN())));
    }

    //==============================================================================================
    // tan (double): the filter's coefficient tan (pi fc / fs) for every float cutoff from 1 Hz
    // up to the highest the filter takes (0.49 fs), at the usual rates, straight and as the
    // voice lanes take it for a moving cutoff; and random pairs of cutoffs for the latter.

    // The voice lanes' tangent of a moving cutoff (KernelSet::filterTangentsFrom): by its
    // expansion around the last full tangent, at starts[i], where that decides the float, else
    // by the full function. Pairs of (start, cutoff) at a rate, checked in every vector set
    // against the scalar function's float.
    struct ExpansionCheck
    {
        double sampleRate = 48000.0;
        std::vector<float> starts, cutoffs;
        std::uint64_t differences = 0, checked = 0;

        void add (float start, float cutoff)
        {
            starts.push_back (start);
            cutoffs.push_back (cutoff);

            if (cutoffs.size() == 4096)
                flush();
        }

        void flush()
        {
            constexpr double pi = 3.141592653589793238;   // as the filter computes it
            std::vector<float> g (cutoffs.size());

            for (auto set : vectorSets())
            {
                kivo::kernelsFor (set).filterTangentsFrom (starts.data(), cutoffs.data(), (int) cutoffs.size(), sampleRate, g.data());

                for (size_t i = 0; i < cutoffs.size(); ++i)
                {
                    const auto expected = (float) kivo::math::tan (pi * cutoffs[i] / sampleRate);

                    if (bitsOf (g[i]) != bitsOf (expected) && ++differences <= 3)
                        ADD_FAILURE() << kivo::nameOf (set) << " g for " << cutoffs[i] << " Hz from " << starts[i] << " Hz at "
                                      << sampleRate << " Hz: " << g[i] << ", not " << expected;
                }

                checked += cutoffs.size();
            }

            starts.clear();
            cutoffs.clear();
        }
    };

    // A start beside a cutoff (Hz): the cutoff itself now and then, else a relative step of
    // either sign from 2^-40 to 1/4, log-uniform, so that the pairs fall inside and outside the
    // expansion's limits.
    float startBeside (float cutoff, std::mt19937_64& random)
    {
        if (random() % 16 == 0)
            return cutoff;

        const auto step = std::exp2 (-2.0 - 38.0 * (double) (random() >> 11) * 0x1p-53);
        return (float) ((double) cutoff * (random() % 2 == 0 ? 1.0 + step : 1.0 - step));
    }

    class FilterTangentExpansion : public ::testing::TestWithParam<int> {};

    TEST_P (FilterTangentExpansion, GivesTheScalarFloatsOverRandomPairs)
    {
        // 1.25 * 10^8 pairs per part, four parts (beside the every-cutoff test's 5 * 10^8): cutoffs
        // log-uniform from 20 Hz to 0.49 fs at the usual rates.
        std::mt19937_64 random (std::uint_fast64_t { 0x74616e000000 } + (std::uint_fast64_t) GetParam());
        const double rates[] = { 44100.0, 48000.0, 88200.0, 96000.0 };
        std::uint64_t differences = 0, checked = 0;

        for (auto rate : rates)
        {
            ExpansionCheck check;
            check.sampleRate = rate;
            const auto lowest = std::log (20.0), highest = std::log (0.49 * rate);

            for (int i = 0; i < 31'250'000; ++i)
            {
                const auto cutoff = (float) std::exp (lowest + (highest - lowest) * (double) (random() >> 11) * 0x1p-53);
                check.add (startBeside (cutoff, random), cutoff);
            }

            check.flush();
            differences += check.differences;
            checked += check.checked;
        }

        EXPECT_EQ (differences, 0u) << "of " << checked;
        EXPECT_GT (checked, 0u);
    }

    INSTANTIATE_TEST_SUITE_P (Math, FilterTangentExpansion, ::testing::Range (0, 4));

    class FilterTangent : public ::testing::TestWithParam<double> {};

    TEST_P (FilterTangent, EqualsTheLibraryAndTheVectorFormsForEveryFloatCutoff)
    {
        const auto sampleRate = GetParam();
        constexpr double pi = 3.141592653589793238;   // as the filter computes it
        Digest digest;
        std::uint64_t differences = 0, cutoffs = 0;
        VectorCheck vectors { Vector::tangent, {} };

        // The filter's own vector form, straight from the float cutoffs to the float g.
        std::vector<float> batch, g (4096);
        std::uint64_t filterDifferences = 0;
        const auto checkBatch = [&]
        {
            for (auto set : vectorSets())
            {
                kivo::kernelsFor (set).filterTangents (batch.data(), (int) batch.size(), sampleRate, g.data());
                for (size_t i = 0; i < batch.size(); ++i)
                {
                    const auto expected = (float) kivo::math::tan (pi * batch[i] / sampleRate);
                    if (bitsOf (g[i]) != bitsOf (expected) && ++filterDifferences <= 3)
                        ADD_FAILURE() << kivo::nameOf (set) << " g for " << batch[i] << " Hz: " << g[i] << ", not " << expected;
                }
            }
            batch.clear();
        };

        // And each cutoff as the voice lanes take it when it moved there from a start nearby.
        ExpansionCheck expansion;
        expansion.sampleRate = sampleRate;
        std::mt19937_64 random (std::uint_fast64_t { 0x6e656172 } + (std::uint_fast64_t) sampleRate);

        for (auto cutoff = 1.0f; cutoff <= (float) (0.49 * sampleRate); cutoff = std::nextafter (cutoff, 1.0e30f))
        {
            const auto x = pi * cutoff / sampleRate;
            const auto own = bitsOf ((float) kivo::math::tan (x));
            digest.add (own);
            vectors.add (x);
            batch.push_back (cutoff);
            if (batch.size() == g.size())
                checkBatch();
            expansion.add (startBeside (cutoff, random), cutoff);
            ++cutoffs;

           #if KIVO_REFERENCE_LIBM
            const auto exact = kivo::math::tan (x), library = ::tan (x);
            if (bitsOf (exact) != bitsOf (library) && ++differences <= 3)
                ADD_FAILURE() << "tan (pi " << cutoff << " / " << sampleRate << "): "
                              << exact << " here, " << library << " from the C library";
           #endif
        }

        RecordProperty ("cutoffs", std::to_string (cutoffs));
        vectors.flush();
        checkBatch();
        EXPECT_EQ (vectors.differences, 0u) << "of " << vectors.checked;
        EXPECT_EQ (filterDifferences, 0u);
        EXPECT_EQ (differences, 0u);
        expansion.flush();
        EXPECT_EQ (expansion.differences, 0u) << "of " << expansion.checked;

        const std::map<double, std::uint64_t> digests { { 44100.0, 0x1a31cdfdea44abe1ull }, { 48000.0, 0xfd72fe983531478cull },
                                                        { 88200.0, 0x57a945a5b97c898eull }, { 96000.0, 0x99f0870d63a7bf15ull } };
        EXPECT_EQ (hex (digest.value), hex (digests.at (sampleRate)));
    }

    INSTANTIATE_TEST_SUITE_P (Math, FilterTangent, ::testing::Values (44100.0, 48000.0, 88200.0, 96000.0),
                              [] (const auto& testInfo) { return "rate" + std::to_string ((int) testInfo.param); });

    TEST (MathFunctions, TangentAcrossItsBranchesAndOutsideItsDomain)
    {
        for (auto x : { 0.0, 1.0e-9, 0.05, 0.0608, 0.5, 0.787, 0.8, 1.2, 1.5, 1.55, 1.5707963, 2.0, -0.7, -1.5, 20.0, 25.0 })
        {
            SCOPED_TRACE (x);
            EXPECT_NEAR (kivo::math::tan (x), std::tan (x), 4.0e-16 * std::max (1.0, std::abs (std::tan (x))));
           #if KIVO_REFERENCE_LIBM
            EXPECT_EQ (bitsOf (kivo::math::tan (x)), bitsOf (::tan (x)));
           #endif
        }

        for (auto x : { 30.0, -1.0e7, 1.0e300 })
            EXPECT_TRUE (std::isfinite (kivo::math::tan (x))) << x;

        // Every branch, its edges, the cotangent near odd multiples of pi / 2 (scalar lanes), and
        // inputs outside the domain, mixed into registers with ordinary ones.
        VectorCheck vectors { Vector::tangent, {} };
        for (auto x : { 0.0, -0.0, 1.0e-9, 0x1.b096cp-27, 0.05, 0.0608, 0x1.f212dp-5, 0.5, 0.787, 0x1.92f1ap-1, 0.8, 1.2, 1.5,
                        1.52, 1.55, 1.5707963, 1.5707963267948966, 2.0, 3.0, 4.7, -0.7, -1.5, -1.56, 20.0, 25.0, 25.5, 30.0,
                        -1.0e7, 1.0e300, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN() })
            for (auto ulps : { -2, -1, 0, 1, 2 })
            {
                auto v = x;
                for (int i = 0; i < std::abs (ulps); ++i)
                    v = std::nextafter (v, ulps < 0 ? -1.0e308 : 1.0e308);
                vectors.add (v);
            }
        vectors.flush();
        EXPECT_EQ (vectors.differences, 0u);
        EXPECT_TRUE (std::isnan (kivo::math::tan (std::numeric_limits<double>::infinity())));
    }

    //==============================================================================================

    TEST (MathFunctions, NoteFrequenciesAreTheFrameworksForEveryNote)
    {
        for (int note = 0; note < 128; ++note)
        {
            SCOPED_TRACE (note);
            const auto own = kivo::math::noteFrequencyHz (note);
            EXPECT_NEAR (own, 440.0 * std::exp2 ((note - 69) / 12.0), 1.0e-12 * own);
           #if KIVO_REFERENCE_LIBM
            EXPECT_EQ (bitsOf (own), bitsOf (juce::MidiMessage::getMidiNoteInHertz (note)));
           #endif
        }

        EXPECT_EQ (bitsOf (kivo::math::noteFrequencyHz (69)), bitsOf (440.0));
        EXPECT_EQ (bitsOf (kivo::math::noteFrequencyHz (-5)), bitsOf (kivo::math::noteFrequencyHz (0)));
        EXPECT_EQ (bitsOf (kivo::math::noteFrequencyHz (300)), bitsOf (kivo::math::noteFrequencyHz (127)));
    }
}
