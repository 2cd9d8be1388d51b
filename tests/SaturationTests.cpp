#include "engine/Saturation.h"
#include "InstructionSetReport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

// The vector tanh repeats glibc's single-precision algorithm; against that library it must give
// the very same floats. Against any other library it is still an accurate tanh.
#if defined (__GLIBC__) && __GLIBC__ == 2 && __GLIBC_MINOR__ < 41
 constexpr bool sameAlgorithmAsLibrary = true;
#else
 constexpr bool sameAlgorithmAsLibrary = false;
#endif

namespace
{
    float fromBits (std::uint32_t bits)
    {
        float f;
        std::memcpy (&f, &bits, sizeof f);
        return f;
    }

    std::uint32_t toBits (float f)
    {
        std::uint32_t bits;
        std::memcpy (&bits, &f, sizeof bits);
        return bits;
    }

    // Distance in representable floats (same sign assumed, as tanh keeps the sign).
    std::int64_t ulpsApart (float a, float b)
    {
        return std::llabs ((std::int64_t) (toBits (a) & 0x7fffffffu) - (std::int64_t) (toBits (b) & 0x7fffffffu));
    }

    // Every kernel this build and processor can run; the active one is always among them.
    std::vector<kivo::InstructionSet> availableKernels()
    {
        return instructionsets::runnable();
    }

    void expectLibraryTanh (const std::vector<float>& inputs, kivo::InstructionSet kernel)
    {
        SCOPED_TRACE (kivo::nameOf (kernel));
        auto values = inputs;
        kivo::tanhInPlace (values.data(), (int) values.size(), kernel);

        int reported = 0;

        for (size_t i = 0; i < inputs.size(); ++i)
        {
            const auto expected = std::tanh (inputs[i]);

            if (std::isnan (expected))
            {
                EXPECT_TRUE (std::isnan (values[i])) << "x = " << inputs[i];
                continue;
            }

            const auto exact = toBits (values[i]) == toBits (expected);
            const auto close = std::signbit (values[i]) == std::signbit (expected) && ulpsApart (values[i], expected) <= 2;

            if (! (sameAlgorithmAsLibrary ? exact : close) && reported++ < 10)
                ADD_FAILURE() << std::hexfloat << "tanh (" << inputs[i] << ") = " << values[i] << ", library gives " << expected;
        }
    }
}

TEST (Saturation, EveryBranchBoundaryMatchesTheLibrary)
{
    // Thousands of neighbouring floats on both sides of every point where the algorithm changes
    // branch: |x| = 2^-55 (tiny), 2^-26 (expm1 returns its argument), 0.25 ln2 and 0.75 ln2
    // (expm1's reduction starts, and by more than one ln2), 1 (the two tanh forms), 7.5 (the
    // vector range ends), 22 (tanh is 1).
    const float boundaries[] = { 0x1p-55f, 0x1p-26f, 0.1732868f, 0.5198604f, 1.0f, 7.5f, 22.0f };
    std::vector<float> inputs;

    for (auto boundary : boundaries)
        for (int sign = -1; sign <= 1; sign += 2)
            for (std::int64_t step = -3000; step <= 3000; ++step)
                inputs.push_back ((float) sign * fromBits ((std::uint32_t) ((std::int64_t) toBits (boundary) + step)));

    for (auto kernel : availableKernels())
        expectLibraryTanh (inputs, kernel);
}

TEST (Saturation, WholeFloatRangeMatchesTheLibrary)
{
    // Every 509th bit pattern: both signs, denormals, the whole working range, infinities, NaNs.
    std::vector<float> inputs;

    for (std::uint64_t bits = 0; bits < (1ull << 32); bits += 509)
        inputs.push_back (fromBits ((std::uint32_t) bits));

    for (auto special : { 0.0f, -0.0f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::quiet_NaN() })
        inputs.push_back (special);

    for (auto kernel : availableKernels())
        expectLibraryTanh (inputs, kernel);
}

TEST (Saturation, TheActiveKernelIsTheBestAvailable)
{
    const auto active = kivo::activeInstructionSet();
    EXPECT_TRUE (kivo::isAvailable (active));

    auto best = kivo::InstructionSet::portable;

    for (auto set : kivo::allInstructionSets)
        if (kivo::isAvailable (set))
            best = set;

    EXPECT_EQ (active, best);
}

TEST (Saturation, RunsOfEveryLengthGiveTheOutputStageFormula)
{
    // Lengths around the vector group sizes, with values inside and outside the vector range
    // mixed in one group, and the samples just past the run left untouched.
    for (auto kernel : availableKernels())
    for (int length = 0; length <= 70; ++length)
    {
        SCOPED_TRACE (kivo::nameOf (kernel));
        SCOPED_TRACE (length);
        std::vector<float> samples ((size_t) length + 1);

        for (int i = 0; i < length; ++i)
            samples[(size_t) i] = (i % 7 == 3) ? 9.0f * (float) (i - 35) : 0.37f * std::sin (0.9f * (float) i) * (float) (1 + i % 5);

        samples[(size_t) length] = 123.0f;
        const auto inputs = samples;

        kivo::saturateInPlace (samples.data(), length, kernel);

        for (int i = 0; i < length; ++i)
        {
            const auto expected = std::tanh (1.5f * inputs[(size_t) i]) * 0.8f;

            if (sameAlgorithmAsLibrary)
                ASSERT_EQ (toBits (samples[(size_t) i]), toBits (expected)) << "sample " << i;
            else
                ASSERT_NEAR (samples[(size_t) i], expected, 2.0e-7f) << "sample " << i;
        }

        EXPECT_EQ (samples[(size_t) length], 123.0f);
    }
}
