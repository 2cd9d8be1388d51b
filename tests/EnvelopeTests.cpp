// The voice's envelope (kivo::AdsrEnvelope, whose state the voice engine runs in vector lanes)
// against juce::ADSR, whose arithmetic it repeats: the same samples and stages under random
// sequences of note-ons, note-offs, resets and settings changes (including during a release).

#include "engine/Envelope.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <gtest/gtest.h>

TEST (AdsrEnvelope, GivesTheFrameworkEnvelopesSamples)
{
    for (double rate : { 8000.0, 44100.0, 48000.0, 192000.0 })
    for (int seed = 1; seed <= 6; ++seed)
    {
        SCOPED_TRACE (rate);
        SCOPED_TRACE (seed);
        juce::Random random (seed);
        juce::ADSR expected;
        kivo::AdsrEnvelope actual;
        expected.setSampleRate (rate);
        actual.setSampleRate (rate);

        // Times from 0 (the framework's instant stages) up to 0.05 s; sustain 0, 1 or between.
        const auto time = [&] { return random.nextInt (5) == 0 ? 0.0f : 0.05f * random.nextFloat(); };
        const auto level = [&] { const auto r = random.nextInt (4); return r == 0 ? 0.0f : r == 1 ? 1.0f : random.nextFloat(); };

        for (int step = 0; step < 4000; ++step)
        {
            switch (random.nextInt (40))
            {
                case 0: case 1: expected.noteOn(); actual.noteOn(); break;
                case 2: case 3: expected.noteOff(); actual.noteOff(); break;
                case 4: expected.reset(); actual.reset(); break;
                case 5:
                {
                    const auto a = time(), d = time(), s = level(), r = time();
                    expected.setParameters ({ a, d, s, r });
                    actual.setParameters ({ a, d, s, r });
                    break;
                }
                default: break;
            }

            for (int i = random.nextInt (200); --i >= 0;)
                ASSERT_EQ (actual.getNextSample(), expected.getNextSample()) << "step " << step;

            ASSERT_EQ (actual.isActive(), expected.isActive()) << "step " << step;
        }
    }
}
