#include "SynthVoice.h"
#include "Saturation.h"

#include <algorithm>
#include <cmath>
#include <functional>

#if defined (__SSE2__)
 #include <emmintrin.h>
#endif

//==============================================================================
double Oscillator::polyBlep (double t, double dt) noexcept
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

float Oscillator::nextSample() noexcept
{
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
            const auto naive = (float) (2.0 * p - 1.0);
            value = naive - (float) polyBlep (p, dt);
            break;
        }

        case 2:
        {
            const auto naive = p < 0.5 ? 1.0f : -1.0f;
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

    if (phase >= 1.0)
        phase -= 1.0;

    return value;
}

//==============================================================================
namespace
{
    enum Wave { sine = 0, saw = 1, square = 2, triangle = 3, silent = -1 };

    // One oscillator's value at phase p for increment dt: the arithmetic of Oscillator::nextSample,
    // with the waveform fixed at compile time.
    template <int wave>
    inline float waveValue (double p, double dt) noexcept
    {
        if constexpr (wave == sine)
        {
            return (float) std::sin (juce::MathConstants<double>::twoPi * p);
        }
        else if constexpr (wave == saw)
        {
            const auto naive = (float) (2.0 * p - 1.0);
            return naive - (float) Oscillator::polyBlep (p, dt);
        }
        else if constexpr (wave == square)
        {
            const auto naive = p < 0.5 ? 1.0f : -1.0f;
            // fmod (p + 0.5, 1) without the library call: exact for every p + 0.5 below 2.
            auto q = p + 0.5;
            q = q < 1.0 ? q : (q < 2.0 ? q - 1.0 : std::fmod (q, 1.0));
            return naive + (float) Oscillator::polyBlep (p, dt) - (float) Oscillator::polyBlep (q, dt);
        }
        else if constexpr (wave == triangle)
        {
            return (float) (p < 0.5 ? 4.0 * p - 1.0 : 3.0 - 4.0 * p);
        }
        else
        {
            juce::ignoreUnused (p, dt);
            return 0.0f;
        }
    }

    constexpr int rowLength = 64;   // samples per run of waveform rows

    // The panned, scaled sum of count rows of waveform values: a loop across samples, so it
    // vectorises, while each sample's sum is formed in the order 0..count-1.
    template <int count>
    inline void mixRows (const float (&rows)[(size_t) count][(size_t) rowLength], const float* gl, const float* gr, float countGain,
                         float* left, float* right, int length) noexcept
    {
        for (int i = 0; i < length; ++i)
        {
            float l = 0.0f, r = 0.0f;

            for (size_t j = 0; j < (size_t) count; ++j)
            {
                l += rows[j][i] * gl[j];
                r += rows[j][i] * gr[j];
            }

            left[i] = countGain * l;
            right[i] = countGain * r;
        }
    }

    // The sounding oscillators side by side: phases and increments stay in registers for the
    // whole run, the count and waveform are constants. The waveforms go to one row per
    // oscillator first; the panned sum then runs across samples (so it vectorises) while each
    // sample's sum keeps the order 0..count-1.
    template <int wave, int count>
    void renderBank (double* phases, const double* increments, const float* gainL, const float* gainR,
                     float countGain, float* left, float* right, int numSamples) noexcept
    {
        constexpr size_t n = (size_t) count;
        double p[n], dt[n];
        float gl[n], gr[n];
        float rows[n][(size_t) rowLength];

        for (size_t j = 0; j < n; ++j)
        {
            p[j] = phases[j];
            dt[j] = increments[j];
            gl[j] = gainL[j];
            gr[j] = gainR[j];
        }

        for (int start = 0; start < numSamples; start += rowLength)
        {
            const auto length = std::min (rowLength, numSamples - start);

            for (int i = 0; i < length; ++i)
            {
                for (size_t j = 0; j < n; ++j)
                {
                    rows[j][i] = waveValue<wave> (p[j], dt[j]);
                    p[j] += dt[j];

                    if (p[j] >= 1.0)
                        p[j] -= 1.0;
                }
            }

            mixRows<count> (rows, gl, gr, countGain, left + start, right + start, length);
        }

        for (size_t j = 0; j < n; ++j)
            phases[j] = p[j];
    }


   #if defined (__SSE2__)
    // The same bank two oscillators to a register (SSE2, part of every x86-64 processor), for the
    // waveforms whose value between the jumps is plain arithmetic. Lanes compute exactly what the
    // scalar code computes; a sample at which any oscillator lies within one increment of a jump
    // (where the PolyBLEP correction is not zero) takes the scalar code for all of them. The
    // panned sum is still formed one oscillator after another, in order.
    template <int wave, int count>
    void renderBankPairs (double* phases, const double* increments, const float* gainL, const float* gainR,
                          float countGain, float* left, float* right, int numSamples) noexcept
    {
        constexpr size_t pairs = (size_t) (count + 1) / 2, n = (size_t) count;
        __m128d p[pairs], dt[pairs], edgeHigh[pairs];

        // A missing partner lane runs at increment 0 and phase 0.25: never near a jump, never summed.
        alignas (16) double laneP[2 * pairs], laneDt[2 * pairs];

        for (size_t j = 0; j < 2 * pairs; ++j)
        {
            laneP[j] = j < n ? phases[j] : 0.25;
            laneDt[j] = j < n ? increments[j] : 0.0;
        }

        const auto one = _mm_set1_pd (1.0);
        const auto two = _mm_set1_pd (2.0);
        const auto half = _mm_set1_pd (0.5);
        const auto four = _mm_set1_pd (4.0);
        const auto three = _mm_set1_pd (3.0);

        for (size_t k = 0; k < pairs; ++k)
        {
            p[k] = _mm_load_pd (laneP + 2 * k);
            dt[k] = _mm_load_pd (laneDt + 2 * k);
            edgeHigh[k] = _mm_sub_pd (one, dt[k]);   // 1 - dt, as the correction computes it
        }

        float rows[n][(size_t) rowLength];

        for (int start = 0; start < numSamples; start += rowLength)
        {
            const auto length = std::min (rowLength, numSamples - start);

            for (int i = 0; i < length; ++i)
            {
                int nearJump = 0;

                if constexpr (wave == saw || wave == square)
                {
                    for (size_t k = 0; k < pairs; ++k)
                    {
                        auto edge = _mm_or_pd (_mm_cmplt_pd (p[k], dt[k]), _mm_cmpgt_pd (p[k], edgeHigh[k]));

                        if constexpr (wave == square)
                        {
                            // q = p + 0.5, less 1 from 1 on; phases stay below 1, so q stays below 2.
                            auto q = _mm_add_pd (p[k], half);
                            q = _mm_sub_pd (q, _mm_and_pd (_mm_cmpge_pd (q, one), one));
                            edge = _mm_or_pd (edge, _mm_or_pd (_mm_cmplt_pd (q, dt[k]), _mm_cmpgt_pd (q, edgeHigh[k])));
                        }

                        nearJump |= _mm_movemask_pd (edge);
                    }
                }

                if (nearJump != 0)
                {
                    for (size_t k = 0; k < pairs; ++k)
                    {
                        _mm_store_pd (laneP + 2 * k, p[k]);
                        _mm_store_pd (laneDt + 2 * k, dt[k]);
                    }

                    for (size_t j = 0; j < n; ++j)
                        rows[j][i] = waveValue<wave> (laneP[j], laneDt[j]);
                }
                else
                {
                    for (size_t k = 0; k < pairs; ++k)
                    {
                        __m128 v;

                        if constexpr (wave == saw)
                        {
                            v = _mm_cvtpd_ps (_mm_sub_pd (_mm_mul_pd (two, p[k]), one));
                        }
                        else if constexpr (wave == square)
                        {
                            // +1 below half a cycle, -1 from there on
                            v = _mm_cvtpd_ps (_mm_sub_pd (one, _mm_and_pd (_mm_cmpge_pd (p[k], half), two)));
                        }
                        else
                        {
                            const auto rising = _mm_sub_pd (_mm_mul_pd (four, p[k]), one);
                            const auto falling = _mm_sub_pd (three, _mm_mul_pd (four, p[k]));
                            const auto isRising = _mm_cmplt_pd (p[k], half);
                            v = _mm_cvtpd_ps (_mm_or_pd (_mm_and_pd (isRising, rising), _mm_andnot_pd (isRising, falling)));
                        }

                        // Straight from the register into the rows: a store of both lanes and
                        // single-lane reloads would stall on store forwarding.
                        _mm_store_ss (&rows[2 * k][i], v);

                        if (2 * k + 1 < n)
                            _mm_store_ss (&rows[2 * k + 1][i], _mm_shuffle_ps (v, v, 1));
                    }
                }

                for (size_t k = 0; k < pairs; ++k)
                {
                    p[k] = _mm_add_pd (p[k], dt[k]);
                    p[k] = _mm_sub_pd (p[k], _mm_and_pd (_mm_cmpge_pd (p[k], one), one));   // p - 0 leaves p exact
                }
            }

            mixRows<count> (rows, gainL, gainR, countGain, left + start, right + start, length);
        }

        for (size_t k = 0; k < pairs; ++k)
            _mm_store_pd (laneP + 2 * k, p[k]);

        for (size_t j = 0; j < n; ++j)
            phases[j] = laneP[j];
    }
   #endif

    using BankRenderer = void (*) (double*, const double*, const float*, const float*, float, float*, float*, int);

    template <int wave, int count>
    constexpr BankRenderer bankOf() noexcept
    {
       #if defined (__SSE2__)
        // From four oscillators on the pairs pay; below, the scalar loop is as fast.
        if constexpr ((wave == saw || wave == square || wave == triangle) && count >= 4)
            return renderBankPairs<wave, count>;
       #endif

        return renderBank<wave, count>;
    }

    template <int wave>
    BankRenderer bankFor (int count) noexcept
    {
        switch (count)
        {
            case 1:  return bankOf<wave, 1>();
            case 2:  return bankOf<wave, 2>();
            case 3:  return bankOf<wave, 3>();
            case 4:  return bankOf<wave, 4>();
            case 5:  return bankOf<wave, 5>();
            case 6:  return bankOf<wave, 6>();
            default: return bankOf<wave, 7>();
        }
    }

    BankRenderer bankFor (int waveform, int count) noexcept
    {
        switch (waveform)
        {
            case sine:     return bankFor<sine> (count);
            case saw:      return bankFor<saw> (count);
            case square:   return bankFor<square> (count);
            case triangle: return bankFor<triangle> (count);
            default:       return bankFor<silent> (count);
        }
    }
}

void UnisonOscillator::setWaveform (int index) noexcept
{
    for (auto& osc : oscillators)
        osc.setWaveform (index);
}

void UnisonOscillator::setFrequency (double frequency, double sampleRate) noexcept
{
    const int centre = unisonCount / 2;

    for (int j = 0; j < unisonCount; ++j)
    {
        // Neighbours lie detuneAmount * 15 cents apart; oscillator `centre` sits on the note.
        const auto step = (float) (j - centre);
        const auto ratio = std::exp2 (step * detuneAmount * 15.0f / 1200.0f);
        oscillators[(size_t) j].setFrequency (frequency * (double) ratio, sampleRate);
    }
}

void UnisonOscillator::resetPhases() noexcept
{
    for (auto& osc : oscillators)
        osc.resetPhase();
}

void UnisonOscillator::updatePanGains() noexcept
{
    constexpr float pi = 3.1415927f;

    for (int j = 0; j < unisonCount; ++j)
    {
        const auto pan = unisonCount == 1 ? 0.0f
                                          : (2.0f * (float) j / (float) (unisonCount - 1) - 1.0f) * stereoWidth;
        const auto theta = (pan + 1.0f) * 0.25f * pi;   // 0 fully left, pi/2 fully right
        panLeft[(size_t) j] = std::cos (theta);
        panRight[(size_t) j] = std::sin (theta);
    }

    countGain = 1.0f / std::sqrt ((float) unisonCount);
    panDirty = false;
}

void UnisonOscillator::nextStereoSample (float& left, float& right) noexcept
{
    renderStereo (&left, &right, 1);
}

void UnisonOscillator::renderStereo (float* left, float* right, int numSamples) noexcept
{
    if (panDirty)
        updatePanGains();

    // Every oscillator carries the same waveform (setWaveform sets all seven).
    double phases[maxOscillators], increments[maxOscillators];

    for (int j = 0; j < unisonCount; ++j)
    {
        phases[j] = oscillators[(size_t) j].getPhase();
        increments[j] = oscillators[(size_t) j].getPhaseIncrement();
    }

    bankFor (oscillators[0].getWaveform(), unisonCount) (phases, increments, panLeft.data(), panRight.data(),
                                                         countGain, left, right, numSamples);

    for (int j = 0; j < unisonCount; ++j)
        oscillators[(size_t) j].phaseRef() = phases[j];
}

//==============================================================================
float VintageProcessor::addAnalogNoise (bool enabled, float level) noexcept
{
    if (! enabled)
        return 0.0f;

    const auto r = random.nextFloat();
    return (2.0f * r - 1.0f) * 0.0003f * level * 100.0f;
}

//==============================================================================
namespace
{
    bool sameValue (float a, float b) noexcept { return std::equal_to<float>() (a, b); }

    // ADSR::setParameters recomputes every rate, including the release rate of a note that is
    // already releasing (from the sustain level instead of the level at note-off). Handing over
    // only settings that really changed keeps a release as long as its Release time.
    void updateEnvelope (juce::ADSR& envelope, float attack, float decay, float sustain, float release)
    {
        const auto& current = envelope.getParameters();

        if (! (sameValue (current.attack, attack) && sameValue (current.decay, decay)
               && sameValue (current.sustain, sustain) && sameValue (current.release, release)))
            envelope.setParameters ({ attack, decay, sustain, release });
    }
}

void SynthVoice::prepareVoice (double sampleRate, int samplesPerBlock, int numOutputChannels)
{
    juce::ignoreUnused (samplesPerBlock, numOutputChannels);   // the filter always holds channels 0 and 1
    filter.prepare (sampleRate);
    ampEnvelope.setSampleRate (sampleRate);
    filterEnvelope.setSampleRate (sampleRate);

    // The rates were computed for the previous sample rate; settings equal to the held ones
    // would otherwise never be handed over again.
    ampEnvelope.setParameters (ampEnvelope.getParameters());
    filterEnvelope.setParameters (filterEnvelope.getParameters());

    maxCutoffHz = 0.49f * (float) sampleRate;
}

void SynthVoice::setAmpEnvelope (float attack, float decay, float sustain, float release)
{
    updateEnvelope (ampEnvelope, attack, decay, sustain, release);
}

void SynthVoice::setFilterEnvelope (float attack, float decay, float sustain, float release)
{
    updateEnvelope (filterEnvelope, attack, decay, sustain, release);
}

void SynthVoice::setFilterParameters (float cutoff, float resonance, float envAmountPercent)
{
    baseCutoff = cutoff;
    envAmount = envAmountPercent;
    filter.setResonance (resonance);
}

void SynthVoice::setWaveform (float value)
{
    unison.setWaveform ((int) value);
}

void SynthVoice::setUnison (float voices, float detunePercent, float stereoPercent)
{
    auto count = juce::jmin ((int) voices, UnisonOscillator::maxOscillators);

    if (count < 2)
        count = 1;

    unison.setUnisonCount (count);
    unison.setDetune (juce::jlimit (0.0f, 1.0f, detunePercent / 100.0f));
    unison.setStereoWidth (juce::jlimit (0.0f, 1.0f, stereoPercent / 100.0f));
}

void SynthVoice::setNoise (float enable, float levelPercent)
{
    noiseEnabled = enable > 0.5f;
    noiseAmount = levelPercent / 100.0f;
}

bool SynthVoice::canPlaySound (juce::SynthesiserSound* sound)
{
    return dynamic_cast<SynthSound*> (sound) != nullptr;
}

void SynthVoice::startNote (int midiNoteNumber, float velocity, juce::SynthesiserSound*, int)
{
    const auto frequency = juce::MidiMessage::getMidiNoteInHertz (midiNoteNumber);
    unison.setFrequency (frequency, getSampleRate());
    level = (double) velocity * 0.15;
    unison.resetPhases();
    ampEnvelope.noteOn();
    filterEnvelope.noteOn();
}

void SynthVoice::stopNote (float, bool allowTailOff)
{
    ampEnvelope.noteOff();
    filterEnvelope.noteOff();

    if (! allowTailOff || ! ampEnvelope.isActive())
        clearCurrentNote();
}

namespace
{
    inline float limitCutoff (float c, float maxCutoff) noexcept
    {
        if (c > 20000.0f)
            c = 20000.0f;

        if (c > maxCutoff)
            c = maxCutoff;

        if (c < 20.0f)
            c = 20.0f;

        return c;
    }
}

float SynthVoice::sweptCutoffHz (float baseCutoffHz, float envAmountPercent, float envelopeValue,
                                 float maxCutoff) noexcept
{
    return limitCutoff (baseCutoffHz + envelopeValue * (envAmountPercent / 100.0f) * 5000.0f, maxCutoff);
}

void SynthVoice::renderNextBlock (juce::AudioBuffer<float>& outputBuffer, int startSample, int numSamples)
{
    if (! ampEnvelope.isActive())
    {
        // A settings change between two render calls can end an envelope; the voice must not
        // stay taken, silent, until it is stolen.
        if (isVoiceActive())
            clearCurrentNote();

        return;
    }

    if (numSamples < 1)
        return;

    const auto numChannels = outputBuffer.getNumChannels();
    auto* out0 = numChannels >= 1 ? outputBuffer.getWritePointer (0) : nullptr;
    auto* out1 = numChannels >= 2 ? outputBuffer.getWritePointer (1) : nullptr;

    // The work runs in stages over runs of up to chunkSize samples: oscillators, then envelopes,
    // level and filter (a recursion, sample by sample), then saturation and noise. The stages use
    // independent state, so the result is that of the sample-by-sample order.
    constexpr int chunkSize = 64;
    float left[chunkSize], right[chunkSize], amp[chunkSize];

    // Per-block values in locals: the stores into the run buffers would otherwise make the
    // compiler reload (and recompute) them at every sample.
    const auto noteLevel = level;
    const auto cutoffBase = baseCutoff;
    const auto envDepth = envAmount / 100.0f;   // fraction of 5000 Hz
    const auto cutoffCeiling = maxCutoffHz;

    for (int done = 0; done < numSamples;)
    {
        const auto n = juce::jmin (chunkSize, numSamples - done);
        const auto first = startSample + done;

        unison.renderStereo (left, right, n);

        for (int i = 0; i < n; ++i)
        {
            const auto a = ampEnvelope.getNextSample();
            const auto e = filterEnvelope.getNextSample();

            // Recomputes the coefficients (a tangent) only when the swept cutoff moved.
            filter.setCutoffFrequency (limitCutoff (cutoffBase + e * envDepth * 5000.0f, cutoffCeiling));

            const auto xL = (float) (noteLevel * (double) left[i] * (double) a);
            const auto xR = (float) (noteLevel * (double) right[i] * (double) a);

            filter.processSample (xL, xR, left[i], right[i]);
            amp[i] = a;
        }

        // o = tanh (1.5 y) * 0.8, the same floats as the library's tanh (see Saturation.h).
        kivo::saturateInPlace (left, n);
        kivo::saturateInPlace (right, n);

        if (noiseEnabled)
        {
            for (int i = 0; i < n; ++i)
            {
                const auto noise = vintage.addAnalogNoise (true, noiseAmount) * amp[i];
                left[i] += noise;
                right[i] += noise;
            }
        }

        if (out0 != nullptr)
            juce::FloatVectorOperations::add (out0 + first, left, n);

        if (out1 != nullptr)
            juce::FloatVectorOperations::add (out1 + first, right, n);

        done += n;
    }

    if (! ampEnvelope.isActive())
        clearCurrentNote();
}
