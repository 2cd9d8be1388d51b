// Compares the processor's output with a plain double-precision rendering of the same
// design, written separately from the product code: oscillators, pan, envelope, swept TPT
// low-pass, saturation, and the output tone chain.

#include "TestHelpers.h"

using namespace testhelpers;

namespace
{
    struct Patch
    {
        int waveform = 1, voices = 3;
        double detune = 50, stereo = 50;
        float attack = 0.1f, decay = 0.1f, sustain = 0.8f, release = 0.1f;
        float fAttack = 0.3f, fDecay = 0.8f, fSustain = 0.3f, fRelease = 0.5f;
        double cutoff = 20000, resonance = 1, envAmount = 80;
    };

    struct Note { int on, off, number; float velocity; };

    // Each value is computed in double and taken to float; saw and square combine the plain
    // value and the corrections in float.
    float wave (int index, double p, double dt)
    {
        auto blep = [] (double t, double d)
        {
            if (t < d)         { const double u = t / d;         return 2 * u - u * u - 1; }
            if (t > 1.0 - d)   { const double u = (t - 1.0) / d; return u * u + 2 * u + 1; }
            return 0.0;
        };

        switch (index)
        {
            case 0: return (float) std::sin (2 * M_PI * p);
            case 1: return (float) (2 * p - 1) - (float) blep (p, dt);
            case 2: return (p < 0.5 ? 1.0f : -1.0f) + (float) blep (p, dt) - (float) blep (std::fmod (p + 0.5, 1.0), dt);
            case 3: return (float) (p < 0.5 ? 4 * p - 1 : 3 - 4 * p);
            default: return 0;
        }
    }

    /** One note from its start to the end of its release, added into left and right. The host
        renders in calls that end at block boundaries and at event positions; a release that ends
        inside a call still runs the filter's decay to the end of that call.

        The output chain after the voices has poles close to 1, so it turns a one-ulp difference
        in its input into differences near 1e-4: the voice is therefore computed in the same
        precision as the product (samples in float; frequency, phase and level in double). */
    void renderReferenceNote (const Patch& patch, const Note& note, double rate, const std::vector<int>& callEnds,
                              std::vector<float>& left, std::vector<float>& right)
    {
        const int n = patch.voices;
        const float d = std::min (1.0f, std::max (0.0f, (float) patch.detune / 100.0f));
        const float w = std::min (1.0f, std::max (0.0f, (float) patch.stereo / 100.0f));
        const double frequency = 440.0 * std::pow (2.0, (note.number - 69) / 12.0);
        double phase[7] = {}, inc[7] = {};

        for (int j = 0; j < n; ++j)
            inc[j] = frequency * (double) std::exp2 ((float) (j - n / 2) * d * 15.0f / 1200.0f) / rate;

        juce::ADSR amp, filt;   // the framework's envelope, as the design names it
        amp.setSampleRate (rate);
        filt.setSampleRate (rate);
        amp.setParameters ({ patch.attack, patch.decay, patch.sustain, patch.release });
        filt.setParameters ({ patch.fAttack, patch.fDecay, patch.fSustain, patch.fRelease });
        amp.noteOn();
        filt.noteOn();

        float s1[2] = {}, s2[2] = {};
        // MIDI carries velocity in 7 bits: 0.8 arrives as 102 / 127.
        const double level = (double) juce::MidiMessage::noteOn (1, note.number, note.velocity).getFloatVelocity() * 0.15;
        const float maxCutoff = std::min (20000.0f, 0.49f * (float) rate);
        const float resonance = (float) patch.resonance;
        int stopAt = (int) left.size();

        for (int i = note.on; i < stopAt; ++i)
        {
            if (i == note.off)
            {
                amp.noteOff();
                filt.noteOff();
            }

            const float a = amp.getNextSample();
            const float e = filt.getNextSample();
            const float fc = std::max (20.0f, std::min (maxCutoff, (float) patch.cutoff + e * ((float) patch.envAmount / 100.0f) * 5000.0f));

            float l = 0, r = 0;

            for (int j = 0; j < n; ++j)
            {
                const float s = wave (patch.waveform, phase[j], inc[j]);
                phase[j] += inc[j];
                if (phase[j] >= 1.0) phase[j] -= 1.0;
                const float pan = n == 1 ? 0.0f : (2.0f * (float) j / (float) (n - 1) - 1.0f) * w;
                const float theta = (pan + 1.0f) * 0.25f * 3.1415927f;
                l += s * std::cos (theta);
                r += s * std::sin (theta);
            }

            const float gain = 1.0f / std::sqrt ((float) n);
            const float x[2] = { (float) (level * (double) (gain * l) * (double) a),
                                 (float) (level * (double) (gain * r) * (double) a) };

            // Topology-preserving state-variable low-pass, coefficients from tan (pi fc / fs).
            const float g = (float) std::tan (M_PI * (double) fc / rate);
            const float r2 = (float) (1.0 / (double) resonance);
            const float h = (float) (1.0 / (1.0 + (double) (r2 * g) + (double) (g * g)));   // products in float
            float y[2];

            for (int c = 0; c < 2; ++c)
            {
                const float hp = h * (x[c] - s1[c] * (g + r2) - s2[c]);
                const float bp = hp * g + s1[c];
                s1[c] = hp * g + bp;
                const float lp = bp * g + s2[c];
                s2[c] = bp * g + lp;
                y[c] = lp;
            }

            left[(size_t) i] += std::tanh (1.5f * y[0]) * 0.8f;
            right[(size_t) i] += std::tanh (1.5f * y[1]) * 0.8f;

            if (! amp.isActive() && stopAt == (int) left.size())
                stopAt = *std::upper_bound (callEnds.begin(), callEnds.end(), i);
        }
    }

    /** The output chain in single precision and in the written order of terms: with poles this
        close to 1 its rounding is part of the output, so a double version drifts away from it. */
    void referenceToneChain (std::vector<float>& samples)
    {
        struct Section { float b0, b1, b2, a1, a2, x1 = 0, x2 = 0, y1 = 0, y2 = 0; };
        Section sections[] = { { 0.99114f, -1.98223f, 0.99114f, -1.98223f, 0.98229f },
                               { 0.97067f, -1.93477f, 0.96704f, -1.93477f, 0.93772f },
                               { 1.03159f, -1.74453f, 0.73704f, -1.74453f, 0.76863f } };

        for (auto& v : samples)
        {
            float s = v;

            for (auto& q : sections)
            {
                const float y = q.b0 * s + q.b1 * q.x1 + q.b2 * q.x2 - q.a1 * q.y1 - q.a2 * q.y2;
                q.x2 = q.x1; q.x1 = s; q.y2 = q.y1; q.y1 = y;
                s = y;
            }

            v = 0.92f * s;
        }
    }

    struct Case { const char* name; Patch patch; std::vector<Note> notes; double rate; int block; double seconds = 1.5; };

    class ReferenceRender : public ::testing::TestWithParam<Case> {};

    [[maybe_unused]] void PrintTo (const Case& c, std::ostream* os) { *os << c.name; }
}

TEST_P (ReferenceRender, MatchesThePlainRendering)
{
    const auto& c = GetParam();
    const int length = (int) (c.seconds * c.rate);

    MORAVEAudioProcessor processor;
    processor.prepareToPlay (c.rate, c.block);
    setParameter (processor, "waveform", (float) c.patch.waveform);
    setParameter (processor, "voices", (float) c.patch.voices);
    setParameter (processor, "detune", (float) c.patch.detune);
    setParameter (processor, "stereo", (float) c.patch.stereo);
    setParameter (processor, "attack", c.patch.attack);
    setParameter (processor, "decay", c.patch.decay);
    setParameter (processor, "sustain", c.patch.sustain);
    setParameter (processor, "release", c.patch.release);
    setParameter (processor, "filterAttack", c.patch.fAttack);
    setParameter (processor, "filterDecay", c.patch.fDecay);
    setParameter (processor, "filterSustain", c.patch.fSustain);
    setParameter (processor, "filterRelease", c.patch.fRelease);
    setParameter (processor, "cutoff", (float) c.patch.cutoff);
    setParameter (processor, "resonance", (float) c.patch.resonance);
    setParameter (processor, "filterEnvAmount", (float) c.patch.envAmount);

    // The reference uses the values as the parameters hold them (snapped to their steps).
    Patch snapped = c.patch;
    snapped.attack = processor.apvts.getRawParameterValue ("attack")->load();
    snapped.decay = processor.apvts.getRawParameterValue ("decay")->load();
    snapped.sustain = processor.apvts.getRawParameterValue ("sustain")->load();
    snapped.release = processor.apvts.getRawParameterValue ("release")->load();
    snapped.fAttack = processor.apvts.getRawParameterValue ("filterAttack")->load();
    snapped.fDecay = processor.apvts.getRawParameterValue ("filterDecay")->load();
    snapped.fSustain = processor.apvts.getRawParameterValue ("filterSustain")->load();
    snapped.fRelease = processor.apvts.getRawParameterValue ("filterRelease")->load();

    std::vector<NoteEvent> events;

    for (const auto& n : c.notes)
    {
        events.push_back ({ n.on, juce::MidiMessage::noteOn (1, n.number, n.velocity) });
        events.push_back ({ n.off, juce::MidiMessage::noteOff (1, n.number) });
    }

    const auto out = render (processor, length, c.block, events);

    std::vector<int> callEnds;
    for (int b = c.block; b < length; b += c.block)
        callEnds.push_back (b);
    for (const auto& e : events)
        callEnds.push_back (e.samplePosition);
    callEnds.push_back (length);
    std::sort (callEnds.begin(), callEnds.end());

    std::vector<float> left ((size_t) length), right ((size_t) length);
    for (const auto& n : c.notes)
        renderReferenceNote (snapped, n, c.rate, callEnds, left, right);
    referenceToneChain (left);
    referenceToneChain (right);

    double worst = 0;
    int worstAt = 0;

    for (int i = 0; i < length; ++i)
    {
        const double diff = std::max (std::abs (out.getSample (0, i) - left[(size_t) i]),
                                    std::abs (out.getSample (1, i) - right[(size_t) i]));
        if (diff > worst) { worst = diff; worstAt = i; }
    }

    EXPECT_LT (worst, 1.0e-4) << "at sample " << worstAt << " of " << length;
    RecordProperty ("largestDifference", juce::String (worst, 9).toStdString());
    EXPECT_GT (out.getMagnitude (0, length), 0.01f);
}

INSTANTIATE_TEST_SUITE_P (
    Patches, ReferenceRender,
    ::testing::Values (
        Case { "DefaultSaw", {}, { { 0, 30000, 60, 0.9f } }, 44100, 512 },
        Case { "Chord48k", {}, { { 0, 40000, 48, 0.7f }, { 100, 40000, 55, 0.5f }, { 1000, 30000, 64, 1.0f } }, 48000, 256 },
        Case { "SweptSquare", { 2, 5, 80, 100, 0.01f, 0.3f, 0.4f, 0.3f, 0.05f, 0.4f, 0.2f, 0.3f, 300, 4, 100 },
               { { 0, 20000, 45, 1.0f } }, 48000, 128 },
        Case { "SineSingle", { 0, 1, 0, 0, 0.05f, 0.2f, 0.5f, 0.2f, 0.3f, 0.8f, 0.3f, 0.5f, 1000, 0.7, -50 },
               { { 10, 25000, 72, 0.8f } }, 96000, 1000 },
        Case { "TriangleSeven", { 3, 7, 100, 100, 0.2f, 0.5f, 0.0f, 0.5f, 0.01f, 0.5f, 0.0f, 0.2f, 8000, 10, -100 },
               { { 0, 20000, 36, 0.6f } }, 44100, 64 },
        // Ten seconds of a loud low chord: the output chain's rounding drift has time to build up.
        Case { "LongLoudChord", { 1, 7, 60, 100, 0.01f, 1.0f, 0.9f, 1.0f, 0.5f, 2.0f, 0.5f, 1.0f, 400, 6, 90 },
               { { 0, 400000, 36, 1.0f }, { 0, 400000, 43, 1.0f }, { 0, 420000, 48, 1.0f }, { 0, 430000, 52, 1.0f },
                 { 100000, 380000, 55, 1.0f }, { 100000, 380000, 31, 1.0f }, { 200000, 390000, 24, 1.0f } }, 44100, 512, 10.0 },
        Case { "LowRateClamped", { 1, 2, 30, 70, 0.01f, 0.1f, 0.8f, 0.1f, 0.3f, 0.8f, 0.3f, 0.5f, 20000, 2, 100 },
               { { 0, 6000, 60, 1.0f } }, 16000, 100 }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });
