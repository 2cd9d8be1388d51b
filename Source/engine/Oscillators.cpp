#include "Oscillators.h"
#include "Kernels.h"
#include "MathFunctions.h"
#include "OscillatorBankKernel.h"

#include <cmath>

//==============================================================================
double Oscillator::polyBlep (double t, double dt) noexcept
{
    return oscillatorbank::polyBlep (t, dt);
}

float Oscillator::nextSample() noexcept
{
    const auto p = phase;
    const auto dt = phaseIncrement;
    float value = 0.0f;

    switch (waveformIndex)
    {
        case 0:  value = oscillatorbank::waveValue<oscillatorbank::sine> (p, dt); break;
        case 1:  value = oscillatorbank::waveValue<oscillatorbank::saw> (p, dt); break;
        case 2:  value = oscillatorbank::waveValue<oscillatorbank::square> (p, dt); break;
        case 3:  value = oscillatorbank::waveValue<oscillatorbank::triangle> (p, dt); break;
        default: break;
    }

    phase += dt;

    if (phase >= 1.0)
        phase -= 1.0;

    return value;
}

void UnisonOscillator::setWaveform (int index) noexcept
{
    for (auto& osc : oscillators)
        osc.setWaveform (index);
}

void UnisonOscillator::setUnisonCount (int count) noexcept
{
    if (count == unisonCount)
        return;

    const bool raised = count > unisonCount;
    unisonCount = count;
    panDirty = true;

    // Oscillators that join a sounding note would otherwise keep a stale increment (or none at
    // all, a constant output). The whole bank takes the layout of a note started with the new
    // count; phases carry on, so the change is free of clicks.
    if (raised && noteFrequencyHz > 0.0)
        tune();
}

void UnisonOscillator::setFrequency (double frequency, double sampleRate) noexcept
{
    noteFrequencyHz = frequency;
    noteSampleRateHz = sampleRate;
    tune();
}

void UnisonOscillator::tune() noexcept
{
    const auto frequency = noteFrequencyHz;
    const auto sampleRate = noteSampleRateHz;
    const int centre = unisonCount / 2;

    for (int j = 0; j < unisonCount; ++j)
    {
        // Neighbours lie detuneAmount * 15 cents apart; oscillator `centre` sits on the note.
        const auto step = (float) (j - centre);
        const auto ratio = kivo::math::exp2 (step * detuneAmount * 15.0f / 1200.0f);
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
        panLeft[(size_t) j] = kivo::math::cos (theta);
        panRight[(size_t) j] = kivo::math::sin (theta);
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

    kivo::activeKernels().oscillatorBank (oscillators[0].getWaveform(), unisonCount) (phases, increments, panLeft.data(), panRight.data(),
                                                         countGain, left, right, numSamples);

    for (int j = 0; j < unisonCount; ++j)
        oscillators[(size_t) j].phaseRef() = phases[j];
}
