#pragma once

// A voice's oscillators: one phase-accumulating oscillator, and the unison bank of up to seven
// of them, detuned around the note and panned across the stereo field. Audio thread only, like
// the voice that owns them.

#include <array>
#include <cstddef>

#include "ExactlyEqual.h"
#include "VoiceLimits.h"

//==============================================================================
/** One phase-accumulating oscillator: 0 Sine, 1 Saw, 2 Square, 3 Triangle.
    Saw and square are band-limited at their jumps with a PolyBLEP correction;
    any other index is silent while the phase keeps running.
*/
class Oscillator
{
public:
    void setWaveform (int index) noexcept                          { waveformIndex = index; }
    void setFrequency (double frequency, double sampleRate) noexcept { phaseIncrement = frequency / sampleRate; }
    void resetPhase() noexcept                                     { phase = 0.0; }

    /** The waveform at the current phase; then the phase advances by one sample. */
    float nextSample() noexcept;

    int getWaveform() const noexcept           { return waveformIndex; }
    double& phaseRef() noexcept                { return phase; }
    double getPhase() const noexcept           { return phase; }
    double getPhaseIncrement() const noexcept  { return phaseIncrement; }

    /** Polynomial band-limited step correction at phase t (cycles) for increment dt. */
    static double polyBlep (double t, double dt) noexcept;

private:
    int waveformIndex = 0;
    double phase = 0.0;           // cycles, 0 <= phase < 1
    double phaseIncrement = 0.0;  // cycles per sample
};

//==============================================================================
/** Seven oscillators of which the first unisonCount sound together, detuned in equal
    steps around the note and spread across the stereo field with a constant-power pan.
*/
class UnisonOscillator
{
public:
    static constexpr int maxOscillators = kivo::maxUnisonOscillators;

    UnisonOscillator() = default;

    void setWaveform (int index) noexcept;
    /** A count raised while a note sounds retunes the bank for the new count (see setFrequency). */
    void setUnisonCount (int count) noexcept;
    void setDetune (float amount) noexcept     { detuneAmount = amount; }
    void setStereoWidth (float width) noexcept { if (! kivo::exactlyEqual (width, stereoWidth)) { stereoWidth = width; panDirty = true; } }

    /** Tunes the first unisonCount oscillators around frequency (Hz); the others keep theirs.
        The note's frequency and rate are kept, so that oscillators joining it later play it too. */
    void setFrequency (double frequency, double sampleRate) noexcept;
    void resetPhases() noexcept;

    /** Panned sum of the sounding oscillators, scaled by 1 / sqrt (unisonCount). */
    void nextStereoSample (float& left, float& right) noexcept;

    /** The next numSamples values of nextStereoSample, written to left and right; the same
        numbers, computed with the pan gains held per block and one loop per waveform and count. */
    void renderStereo (float* left, float* right, int numSamples) noexcept;

    int getUnisonCount() const noexcept   { return unisonCount; }
    float getDetune() const noexcept      { return detuneAmount; }
    float getStereoWidth() const noexcept { return stereoWidth; }
    const Oscillator& getOscillator (int index) const noexcept { return oscillators[(std::size_t) index]; }

    // For renderers of several banks side by side (kivo::VoiceEngine): the pan gains brought up
    // to date, and the oscillators' phases (cycles) to read and hand back.
    void preparePanGains() noexcept                { if (panDirty) updatePanGains(); }
    float getPanLeft (int index) const noexcept    { return panLeft[(std::size_t) index]; }
    float getPanRight (int index) const noexcept   { return panRight[(std::size_t) index]; }
    float getCountGain() const noexcept            { return countGain; }
    double& phaseOf (int index) noexcept           { return oscillators[(std::size_t) index].phaseRef(); }

private:
    void updatePanGains() noexcept;
    void tune() noexcept;

    std::array<Oscillator, maxOscillators> oscillators;
    int unisonCount = 1;        // 1..7, limited by the voice before it is stored
    float detuneAmount = 0.5f;  // 0..1; at 1 neighbouring oscillators are 15 cents apart
    float stereoWidth = 0.5f;   // 0..1

    // The note the bank was last tuned to (Hz, and the rate in Hz); 0 before the first note.
    double noteFrequencyHz = 0.0, noteSampleRateHz = 0.0;

    // Constant-power pan gains of the sounding oscillators and 1 / sqrt (count): they depend
    // only on the count and the width, so they are recomputed when one of those changes.
    std::array<float, maxOscillators> panLeft {}, panRight {};
    float countGain = 1.0f;
    bool panDirty = true;
};
