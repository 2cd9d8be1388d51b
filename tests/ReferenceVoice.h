/*
 * Renders a synthesiser note one sample at a time as a JUCE voice. For each sample a bank of
 * detuned, panned oscillators is summed to stereo, scaled by velocity and the amplitude envelope,
 * low-pass filtered at a cutoff swept by a second envelope, saturated, and added to the output
 * buffer. The voice must be prepared with the sample rate before it renders, and its setters store
 * values that later samples or notes pick up. The points where double values are rounded to float
 * are part of the result, so moving a cast can change the output bits.
 */
#pragma once

// A plain, sample-by-sample rendering of one voice: the straightforward code that the engine in
// Source/SynthVoice.cpp was optimised from, kept unchanged as the yardstick for the optimised
// engine's tests and as the baseline of the benchmarks. Do not optimise this file.

#include "SynthVoice.h"

#include <cmath>
#include <functional>

namespace plainvoice
{
    //==============================================================================
    class Oscillator
    {
    public:
        void setWaveform (int index) noexcept                            { waveformIndex = index; }
        void setFrequency (double frequency, double sampleRate) noexcept { phaseIncrement = frequency / sampleRate; }
        void resetPhase() noexcept                                       { phase = 0.0; }

        // Smooths the step where the phase wraps, over one increment on either side; t must lie in
        // [0, 1). With dt = 0.01, t = 0 gives -1 and t just below 1 gives nearly +1, so a saw that
        // jumps from +1 to -1 passes through 0 instead. A dt of zero takes neither branch, so
        // nothing is divided by zero.
        static double polyBlep (double t, double dt) noexcept
        {
            if (t < dt)
            {
                const auto u = t / dt;
                return 2.0 * u - u * u - 1.0;
            }

            if (t > 1.0 - dt)
            {
                const auto u = (t - 1.0) / dt;
                return u * u + 2.0 * u + 1.0;
            }

            return 0.0;
        }

        float nextSample() noexcept
        {
            // The phase is read before it advances, so the first sample after resetPhase() is
            // taken at phase 0.
            const auto p = phase;
            const auto dt = phaseIncrement;
            float value = 0.0f;

            switch (waveformIndex)
            {
                case 0:
                    value = (float) std::sin (juce::MathConstants<double>::twoPi * p);
                    break;

                case 1:
                {
                    // Each term is rounded to float before the subtraction; subtracting in double
                    // and rounding once could change the last bit.
                    const auto naive = (float) (2.0 * p - 1.0);
                    value = naive - (float) polyBlep (p, dt);
                    break;
                }

                case 2:
                {
                    const auto naive = p < 0.5 ? 1.0f : -1.0f;
                    // The square also steps down at p = 0.5. Shifting by half a cycle puts that
                    // edge at the wrap point polyBlep expects: p = 0.5 becomes q = 0. The second
                    // correction is subtracted because this step falls while the one at 0 rises.
                    const auto q = std::fmod (p + 0.5, 1.0);
                    value = naive + (float) polyBlep (p, dt) - (float) polyBlep (q, dt);
                    break;
                }

                case 3:
                    value = (float) (p < 0.5 ? 4.0 * p - 1.0 : 3.0 - 4.0 * p);
                    break;

                default:
                    break;
            }

            phase += dt;

            // One subtraction is enough only while the increment stays below 1, that is, while the
            // frequency is below the sample rate.
            if (phase >= 1.0)
                phase -= 1.0;

            return value;
        }

        double getPhase() const noexcept          { return phase; }
        double getPhaseIncrement() const noexcept { return phaseIncrement; }

    private:
        int waveformIndex = 0;
        double phase = 0.0;
        double phaseIncrement = 0.0;
    };

    //==============================================================================
    class UnisonOscillator
    {
    public:
        // The bank is allocated once at this size and indexed with getUnchecked, so the unison
        // count must stay within 1 to 7; Voice::setUnison enforces that.
        static constexpr int maxOscillators = 7;

        UnisonOscillator()
        {
            for (int i = 0; i < maxOscillators; ++i)
                oscillators.add (new Oscillator());
        }

        void setWaveform (int index) noexcept
        {
            for (auto* osc : oscillators)
                osc->setWaveform (index);
        }

        // A count raised during a note retunes the whole bank for the new count.
        void setUnisonCount (int count) noexcept
        {
            // Compared before the old count is overwritten. A lowered count does not retune: going
            // from 5 to 3 in mid-note leaves oscillators 0 to 2 at steps -2, -1 and 0 until the
            // next setFrequency. A noteFrequency of 0 means no note has been tuned yet.
            const bool raised = count > unisonCount;
            unisonCount = count;

            if (raised && noteFrequency > 0.0)
                setFrequency (noteFrequency, noteSampleRate);
        }

        // Detune is read only in setFrequency, so a new amount waits for the next tuning, whereas
        // stereo width is read for each sample and acts at once.
        void setDetune (float amount) noexcept     { detuneAmount = amount; }
        void setStereoWidth (float width) noexcept { stereoWidth = width; }

        void setFrequency (double frequency, double sampleRate) noexcept
        {
            noteFrequency = frequency;
            noteSampleRate = sampleRate;
            const int centre = unisonCount / 2;

            for (int j = 0; j < unisonCount; ++j)
            {
                // Whole steps from the centre oscillator, which stays in tune. A full step is 15
                // cents at detune 1 and 7.5 at 0.5. Three voices give -1, 0, 1; four give -2, -1,
                // 0, 1, so an even count has one more voice below the centre than above.
                const auto step = (float) (j - centre);
                const auto ratio = std::exp2 (step * detuneAmount * 15.0f / 1200.0f);
                oscillators.getUnchecked (j)->setFrequency (frequency * (double) ratio, sampleRate);
            }
        }

        void resetPhases() noexcept
        {
            for (auto* osc : oscillators)
                osc->resetPhase();
        }

        void nextStereoSample (float& left, float& right) noexcept
        {
            constexpr float pi = 3.1415927f;
            float l = 0.0f, r = 0.0f;

            for (int j = 0; j < unisonCount; ++j)
            {
                const auto s = oscillators.getUnchecked (j)->nextSample();
                // Spreads the voices evenly from left to right: three voices at width 0.5 sit at
                // -0.5, 0 and 0.5. A single voice is centred separately because the formula would
                // divide by zero.
                const auto pan = unisonCount == 1 ? 0.0f
                                                  : (2.0f * (float) j / (float) (unisonCount - 1) - 1.0f) * stereoWidth;
                // Equal-power pan: -1 gives angle 0 (left only), 0 gives a quarter of pi (about
                // 0.707 on both sides), and 1 gives half of pi (right only).
                const auto theta = (pan + 1.0f) * 0.25f * pi;
                l += s * std::cos (theta);
                r += s * std::sin (theta);
            }

            // Dividing by the square root of the count keeps the power of unrelated phases roughly
            // level as voices are added; four voices are scaled by 0.5.
            const auto gain = 1.0f / std::sqrt ((float) unisonCount);
            left = gain * l;
            right = gain * r;
        }

        const Oscillator& getOscillator (int index) const noexcept { return *oscillators.getUnchecked (index); }

    private:
        juce::OwnedArray<Oscillator> oscillators;
        int unisonCount = 1;
        float detuneAmount = 0.5f;
        float stereoWidth = 0.5f;
        double noteFrequency = 0.0, noteSampleRate = 0.0;
    };

    //==============================================================================
    class VintageProcessor
    {
    public:
        float addAnalogNoise (bool enabled, float level) noexcept
        {
            if (! enabled)
                return 0.0f;

            // Drawn only when noise is on, so disabled noise does not advance the random sequence.
            // At level 0.3 the result lies within about 0.009 of zero.
            const auto r = random.nextFloat();
            return (2.0f * r - 1.0f) * 0.0003f * level * 100.0f;
        }

        void setSeed (juce::int64 seed) noexcept { random.setSeed (seed); }

    private:
        juce::Random random;
    };

    //==============================================================================
    class Voice : public juce::SynthesiserVoice
    {
    public:
        void prepareVoice (double sampleRate, int samplesPerBlock, int numOutputChannels)
        {
            // At least two channels, because renderNextBlock runs the filter on channels 0 and 1
            // even when the output is mono.
            filter.prepare ({ sampleRate, (juce::uint32) juce::jmax (1, samplesPerBlock),
                              (juce::uint32) juce::jmax (2, numOutputChannels) });
            ampEnvelope.setSampleRate (sampleRate);
            filterEnvelope.setSampleRate (sampleRate);
            // juce::ADSR works out its per-sample rates in setParameters, so the same parameters
            // are applied again after a sample rate change.
            ampEnvelope.setParameters (ampEnvelope.getParameters());
            filterEnvelope.setParameters (filterEnvelope.getParameters());
            // Keeps the cutoff below half the sample rate, where the filter's tangent term grows
            // without bound. At 44100 Hz this is 21609, so the 20000 limit applies first; at 16000
            // Hz it is 7840 and takes over.
            maxCutoffHz = 0.49f * (float) sampleRate;
        }

        void setAmpEnvelope (float attack, float decay, float sustain, float release)
        {
            updateEnvelope (ampEnvelope, attack, decay, sustain, release);
        }

        void setFilterEnvelope (float attack, float decay, float sustain, float release)
        {
            updateEnvelope (filterEnvelope, attack, decay, sustain, release);
        }

        void setFilterParameters (float cutoff, float resonance, float envAmountPercent)
        {
            baseCutoff = cutoff;
            envAmount = envAmountPercent;
            filter.setResonance (resonance);
        }

        void setWaveform (float value) { unison.setWaveform ((int) value); }

        void setUnison (float voices, float detunePercent, float stereoPercent)
        {
            // The cast drops any fraction, so 2.9 voices means 2; values above 7 become 7, and
            // zero or negative values end up as 1.
            auto count = juce::jmin ((int) voices, UnisonOscillator::maxOscillators);

            if (count < 2)
                count = 1;

            unison.setUnisonCount (count);
            unison.setDetune (juce::jlimit (0.0f, 1.0f, detunePercent / 100.0f));
            unison.setStereoWidth (juce::jlimit (0.0f, 1.0f, stereoPercent / 100.0f));
        }

        void setNoise (float enable, float levelPercent)
        {
            noiseEnabled = enable > 0.5f;
            noiseAmount = levelPercent / 100.0f;
        }

        void setNoiseSeed (juce::int64 seed) noexcept { vintage.setSeed (seed); }

        bool canPlaySound (juce::SynthesiserSound* sound) override
        {
            return dynamic_cast<SynthSound*> (sound) != nullptr;
        }

        void startNote (int midiNoteNumber, float velocity, juce::SynthesiserSound*, int) override
        {
            const auto frequency = juce::MidiMessage::getMidiNoteInHertz (midiNoteNumber);
            // Uses the count and detune already set, so those setters must run before the note
            // starts.
            unison.setFrequency (frequency, getSampleRate());
            level = (double) velocity * 0.15;
            unison.resetPhases();
            ampEnvelope.noteOn();
            filterEnvelope.noteOn();
        }

        void stopNote (float, bool allowTailOff) override
        {
            ampEnvelope.noteOff();
            filterEnvelope.noteOff();

            // With a tail the note stays assigned while the release sounds, and renderNextBlock
            // clears it later. A zero release makes the envelope inactive at once, so the note is
            // cleared here.
            if (! allowTailOff || ! ampEnvelope.isActive())
                clearCurrentNote();
        }

        void pitchWheelMoved (int) override {}
        void controllerMoved (int, int) override {}

        using juce::SynthesiserVoice::renderNextBlock;
        void renderNextBlock (juce::AudioBuffer<float>& outputBuffer, int startSample, int numSamples) override
        {
            if (! ampEnvelope.isActive())
            {
                if (isVoiceActive())
                    clearCurrentNote();

                return;
            }

            if (numSamples < 1)
                return;

            const auto numChannels = outputBuffer.getNumChannels();

            for (int i = startSample; i < startSample + numSamples; ++i)
            {
                const auto a = ampEnvelope.getNextSample();
                const auto e = filterEnvelope.getNextSample();

                // The cutoff is set before the sample is filtered, so the sweep moves at every
                // sample and does not depend on the block size.
                filter.setCutoffFrequency (sweptCutoffHz (baseCutoff, envAmount, e, maxCutoffHz));

                float left = 0.0f, right = 0.0f;
                unison.nextStereoSample (left, right);

                const auto xL = (float) (level * (double) left * (double) a);
                const auto xR = (float) (level * (double) right * (double) a);

                const auto yL = filter.processSample (0, xL);
                const auto yR = filter.processSample (1, xR);

                const auto oL = std::tanh (1.5f * yL);
                const auto oR = std::tanh (1.5f * yR);

                // One draw serves both channels, so the noise is mono. It is added after the
                // saturation and scaled by the amplitude envelope, so it fades with the note.
                const auto n = vintage.addAnalogNoise (noiseEnabled, noiseAmount);

                if (numChannels >= 1)
                    outputBuffer.addSample (0, i, oL * 0.8f + n * a);

                if (numChannels >= 2)
                    outputBuffer.addSample (1, i, oR * 0.8f + n * a);
            }

            // Tested after the loop rather than inside it: when the release ends part-way, the
            // remaining samples still carry the filter's decay, so the length of the call affects
            // where the voice falls silent.
            if (! ampEnvelope.isActive())
                clearCurrentNote();
        }

        const juce::ADSR& getAmpEnvelope() const noexcept { return ampEnvelope; }

    private:
        static float sweptCutoffHz (float baseCutoffHz, float envAmountPercent, float envelopeValue,
                                    float maxCutoff) noexcept
        {
            // An amount of 100 sweeps up by 5000 Hz at full envelope, and a negative amount sweeps
            // down. Base 1000, amount 80 and envelope 0.3 give 1000 + 0.3 * 0.8 * 5000 = 2200 Hz.
            auto c = baseCutoffHz + envelopeValue * (envAmountPercent / 100.0f) * 5000.0f;

            if (c > 20000.0f)
                c = 20000.0f;

            if (c > maxCutoff)
                c = maxCutoff;

            if (c < 20.0f)
                c = 20.0f;

            return c;
        }

        static void updateEnvelope (juce::ADSR& envelope, float attack, float decay, float sustain, float release)
        {
            const auto& current = envelope.getParameters();
            const auto same = [] (float a, float b) { return std::equal_to<float>() (a, b); };

            // Unchanged values are skipped because setParameters recomputes the release rate from
            // the sustain level, replacing the one noteOff derived from the level actually
            // reached; repeating it during a release could change the fade.
            if (! (same (current.attack, attack) && same (current.decay, decay)
                   && same (current.sustain, sustain) && same (current.release, release)))
                envelope.setParameters ({ attack, decay, sustain, release });
        }

        UnisonOscillator unison;
        double level = 0.0;
        juce::ADSR ampEnvelope;
        juce::ADSR filterEnvelope;
        juce::dsp::StateVariableTPTFilter<float> filter;
        float baseCutoff = 1000.0f;
        float envAmount = 0.0f;
        bool noiseEnabled = false;
        float noiseAmount = 0.3f;
        VintageProcessor vintage;
        float maxCutoffHz = 0.49f * 44100.0f;
    };
}
