/*
 * Checks the oscillators against values worked out separately in double precision, and the noise
 * generator against a twin with the same seed. A single oscillator runs beside a reference phase,
 * so both its samples and its phase updates are compared. The unison bank is checked for pitch,
 * panning, level and changes of count. Its count is set before the frequency, because only the
 * counted members are tuned; later changes of count are tests in themselves.
 */
#include "SynthVoice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
    // Straightforward double-precision versions of the waveforms, written from their definitions.
    double blep (double t, double dt)
    {
        // Just after the wrap u runs from 0 to 1 and the correction from -1 to 0: dt = 0.01 and t
        // = 0.005 give u = 0.5 and -0.25. Just before the wrap it rises from 0 to 1. The order of
        // the tests matters when dt exceeds 0.5, since a phase can then meet both conditions.
        if (t < dt)          { const double u = t / dt;         return 2 * u - u * u - 1; }
        if (t > 1.0 - dt)    { const double u = (t - 1.0) / dt; return u * u + 2 * u + 1; }
        return 0.0;
    }

    double naiveWave (int index, double p, double dt)
    {
        const double pi = 3.14159265358979323846;

        switch (index)
        {
            case 0: return std::sin (2 * pi * p);
            case 1: return (2 * p - 1) - blep (p, dt);
            // The square jumps up at p = 0 and down at p = 0.5. Adding half a cycle brings the
            // second jump to phase 0, where blep expects it, and the falling direction reverses
            // its sign.
            case 2: return (p < 0.5 ? 1.0 : -1.0) + blep (p, dt) - blep (std::fmod (p + 0.5, 1.0), dt);
            case 3: return p < 0.5 ? 4 * p - 1 : 3 - 4 * p;
            default: return 0.0;
        }
    }

    struct WaveCase { int index; double frequency; double sampleRate; };

    class WaveformTest : public ::testing::TestWithParam<WaveCase> {};

    // GoogleTest finds this by argument-dependent lookup and uses it to print the case in its
    // output.
    [[maybe_unused]] void PrintTo (const WaveCase& c, std::ostream* os) { *os << "wave " << c.index << " at " << c.frequency << " Hz / " << c.sampleRate; }
}

TEST_P (WaveformTest, MatchesNaiveDefinitionOverSeveralCycles)
{
    const auto [index, frequency, sampleRate] = GetParam();
    Oscillator osc;
    osc.setWaveform (index);
    osc.setFrequency (frequency, sampleRate);
    osc.resetPhase();

    const double dt = frequency / sampleRate;
    double p = 0.0;

    for (int i = 0; i < 2000; ++i)
    {
        SCOPED_TRACE (i);
        // The comparison comes before p advances, because nextSample returns the wave at the
        // current phase and moves on afterwards.
        EXPECT_NEAR (osc.nextSample(), naiveWave (index, p, dt), 2.0e-6);
        p += dt;
        // One subtraction is enough because dt stays below 1; the largest case is 30000 / 48000 =
        // 0.625.
        if (p >= 1.0) p -= 1.0;
        EXPECT_NEAR (osc.getPhase(), p, 1.0e-12);
    }
}

INSTANTIATE_TEST_SUITE_P (Waveforms, WaveformTest,
                          ::testing::Values (WaveCase { 0, 440.0, 44100.0 }, WaveCase { 1, 440.0, 44100.0 },
                                             WaveCase { 2, 440.0, 44100.0 }, WaveCase { 3, 440.0, 44100.0 },
                                             WaveCase { 1, 7040.0, 48000.0 }, WaveCase { 2, 7040.0, 48000.0 },
                                             WaveCase { 1, 30000.0, 48000.0 },   // dt above 0.5: first BLEP branch wins
                                             WaveCase { 7, 440.0, 44100.0 },     // unknown index: silent
                                             WaveCase { -1, 440.0, 44100.0 }));

TEST (Oscillator, FirstSampleOfACycle)
{
    // At phase 0 the saw is -1 - (-1) = 0 and the square 1 - 1 = 0, while the triangle, which has
    // no correction, starts at -1. Nothing calls resetPhase, so a new oscillator must already
    // stand at phase 0.
    const float expected[] = { 0.0f, 0.0f, 0.0f, -1.0f };

    for (int index = 0; index < 4; ++index)
    {
        SCOPED_TRACE (index);
        Oscillator osc;
        osc.setWaveform (index);
        osc.setFrequency (1000.0, 48000.0);
        EXPECT_FLOAT_EQ (osc.nextSample(), expected[index]);
    }
}

TEST (Oscillator, PhaseWrapsWithOneSubtraction)
{
    Oscillator osc;
    osc.setWaveform (42);
    osc.setFrequency (0.01, 1.0);   // dt = 0.01

    for (int i = 0; i < 99; ++i)
        EXPECT_EQ (osc.nextSample(), 0.0f);   // silent index, but the phase keeps running

    EXPECT_NEAR (osc.getPhase(), 0.99, 1.0e-9);
    // Rounding may leave the hundredth step just below 1 or wrap it to about 0. One more step
    // lands near 0.01 either way, so two samples are taken before the check.
    osc.nextSample();
    osc.nextSample();
    EXPECT_NEAR (osc.getPhase(), 0.01, 1.0e-9);
}

TEST (UnisonOscillator, DetuneStepsAroundTheNote)
{
    for (int count = 1; count <= 7; ++count)
    {
        SCOPED_TRACE (count);
        UnisonOscillator bank;
        bank.setUnisonCount (count);
        bank.setDetune (1.0f);
        bank.setFrequency (440.0, 44100.0);

        for (int j = 0; j < count; ++j)
        {
            // Integer division picks the member that stays on the note: count 5 gives k from -2 to
            // 2, count 4 gives -2 to 1. At full detune a step is 15 cents, so the first of seven
            // lies 45 cents down, near 428.7 Hz.
            const int k = j - count / 2;
            const double expected = 440.0 * std::pow (2.0, k * 15.0 / 1200.0) / 44100.0;
            EXPECT_NEAR (bank.getOscillator (j).getPhaseIncrement(), expected, expected * 1.0e-6);
        }

        for (int j = count; j < 7; ++j)
            EXPECT_EQ (bank.getOscillator (j).getPhaseIncrement(), 0.0);
    }
}

TEST (UnisonOscillator, PanLawAndNormalisation)
{
    // With detune 0 every oscillator carries the same sample s, so each output is s times a
    // known sum of pan gains.
    for (int count = 1; count <= 7; ++count)
        for (float width : { 0.0f, 0.5f, 1.0f })
        {
            SCOPED_TRACE (testing::Message() << "count " << count << " width " << width);
            UnisonOscillator bank;
            bank.setWaveform (3);
            bank.setUnisonCount (count);
            bank.setDetune (0.0f);
            bank.setStereoWidth (width);
            bank.setFrequency (441.0, 44100.0);
            bank.resetPhases();

            double sumL = 0, sumR = 0;

            for (int j = 0; j < count; ++j)
            {
                // Three members at full width sit at -1, 0 and 1. A single one is centred
                // separately, since count - 1 would be zero.
                const double pan = count == 1 ? 0.0 : (2.0 * j / (count - 1) - 1.0) * width;
                // Maps pan -1 to 1 onto a quarter turn, so the squares of the two gains add up to
                // 1 at any position.
                const double theta = (pan + 1.0) * 0.25 * 3.14159265358979323846;
                sumL += std::cos (theta);
                sumR += std::sin (theta);
            }

            Oscillator single;
            single.setWaveform (3);
            single.setFrequency (441.0, 44100.0);

            for (int i = 0; i < 300; ++i)
            {
                const double s = single.nextSample();
                float l = 0, r = 0;
                bank.nextStereoSample (l, r);
                // The sum is divided by the square root of the count: four centred members in
                // phase give 4 * 0.7071 / 2 = 1.414 times s.
                EXPECT_NEAR (l, s * sumL / std::sqrt ((double) count), 1.0e-5);
                EXPECT_NEAR (r, s * sumR / std::sqrt ((double) count), 1.0e-5);

                if (kivo::exactlyEqual (width, 0.0f))
                {
                    EXPECT_EQ (l, r);
                }
            }
        }
}

// Raising the count during a note: the joining oscillators play the note (no constant output,
// no stale pitch), and the bank has the tuning of a note started with the new count.
TEST (UnisonOscillator, RaisedCountDuringANoteTunesTheBankForTheNewCount)
{
    for (const auto& [from, to] : { std::pair { 1, 7 }, std::pair { 2, 5 }, std::pair { 3, 4 } })
    {
        SCOPED_TRACE (testing::Message() << from << " -> " << to);

        UnisonOscillator earlierNote, bank, startedWithNewCount;

        for (auto* b : { &earlierNote, &bank, &startedWithNewCount })
        {
            b->setWaveform (1);
            b->setDetune (0.8f);
        }

        // The bank played a lower note with all seven before: stale increments to overwrite.
        bank.setUnisonCount (7);
        bank.setFrequency (110.0, 48000.0);
        // Lowering the count first makes the 440 Hz call tune only these members, so the others
        // still hold their 110 Hz increments.
        bank.setUnisonCount (from);
        bank.setFrequency (440.0, 48000.0);
        bank.resetPhases();

        startedWithNewCount.setUnisonCount (to);
        startedWithNewCount.setFrequency (440.0, 48000.0);

        float l = 0, r = 0;
        for (int i = 0; i < 100; ++i)
            bank.nextStereoSample (l, r);

        // No setFrequency follows, so this call has to retune the bank itself, sounding members
        // included: from 1 to 7 the first moves from k = 0 to k = -3.
        bank.setUnisonCount (to);

        for (int j = 0; j < to; ++j)
            EXPECT_EQ (bank.getOscillator (j).getPhaseIncrement(), startedWithNewCount.getOscillator (j).getPhaseIncrement()) << j;

        // A saw bank of distinct pitches averages to about zero: no constant from a still oscillator.
        double sum = 0.0;
        constexpr int n = 48000;
        for (int i = 0; i < n; ++i)
        {
            bank.nextStereoSample (l, r);
            sum += l + r;
        }
        EXPECT_LT (std::abs (sum / n), 0.01);
    }
}

TEST (UnisonOscillator, CountChangesOutsideANoteOrDownwardsKeepTheIncrements)
{
    UnisonOscillator bank;
    bank.setUnisonCount (3);   // before any note: nothing to tune to
    EXPECT_EQ (bank.getOscillator (1).getPhaseIncrement(), 0.0);

    bank.setUnisonCount (5);
    bank.setFrequency (440.0, 44100.0);
    // With count 5 this member has k = -1; retuned for count 2 it would have k = 0, so a retune
    // would show under a detune other than zero.
    const auto kept = bank.getOscillator (1).getPhaseIncrement();

    bank.setUnisonCount (2);   // lowering only changes which oscillators sound
    EXPECT_EQ (bank.getOscillator (1).getPhaseIncrement(), kept);

    float l = 0, r = 0;
    bank.nextStereoSample (l, r);
    EXPECT_EQ (bank.getOscillator (4).getPhase(), 0.0);   // beyond the count: does not advance
}

TEST (VintageProcessor, NoiseIsBoundedAndSeedable)
{
    VintageProcessor a, b;
    a.setSeed (1234);
    b.setSeed (1234);

    EXPECT_EQ (a.addAnalogNoise (false, 1.0f), 0.0f);
    b.addAnalogNoise (false, 1.0f);   // disabled draws nothing

    float peak = 0.0f;

    for (int i = 0; i < 10000; ++i)
    {
        const auto x = a.addAnalogNoise (true, 0.5f);
        EXPECT_EQ (x, b.addAnalogNoise (true, 0.5f));
        peak = std::max (peak, std::abs (x));
    }

    // The bound is 0.03 * 0.5 = 0.015. The peak must also pass 0.0135, so noise that hardly leaves
    // zero fails.
    EXPECT_LE (peak, 0.03f * 0.5f);
    EXPECT_GT (peak, 0.03f * 0.5f * 0.9f);
}

TEST (VintageProcessor, NoiseRunDrawsTheSameValuesAsOneAtATime)
{
    // The voice adds its noise a run at a time; the values, their order and the generator's
    // state afterwards must be those of one call per sample.
    VintageProcessor single, run;
    single.setSeed (987654321);
    run.setSeed (987654321);

    // The generators are not reseeded between lengths, so a draw too many or too few in one run
    // shifts the comparisons after it.
    for (int length : { 0, 1, 7, 64, 1000 })
    {
        SCOPED_TRACE (length);
        std::vector<float> amp ((size_t) length), expectedL ((size_t) length), expectedR ((size_t) length);
        std::vector<float> left ((size_t) length), right ((size_t) length);

        for (int i = 0; i < length; ++i)
        {
            amp[(size_t) i] = 0.001f * (float) (i % 997);
            // Starting from values other than zero shows that the run adds to the buffers and does
            // not overwrite them.
            left[(size_t) i] = expectedL[(size_t) i] = 0.25f;
            right[(size_t) i] = expectedR[(size_t) i] = -0.5f;
        }

        for (int i = 0; i < length; ++i)
        {
            // One draw serves both channels of a sample.
            const auto noise = single.addAnalogNoise (true, 0.8f) * amp[(size_t) i];
            expectedL[(size_t) i] += noise;
            expectedR[(size_t) i] += noise;
        }

        run.addNoiseRun (left.data(), right.data(), amp.data(), length, 0.8f);
        EXPECT_EQ (left, expectedL);
        EXPECT_EQ (right, expectedR);
    }

    EXPECT_EQ (run.addAnalogNoise (true, 1.0f), single.addAnalogNoise (true, 1.0f));
}
