#pragma once

// A voice's low-pass filter for channels 0 and 1. Audio thread only, like the voice that owns it.

#include <cmath>

#include "ExactlyEqual.h"
#include "VoiceLanes.h"

//==============================================================================
/** Low-pass of the topology-preserving state-variable filter (the arithmetic of
    juce::dsp::StateVariableTPTFilter, repeated operation for operation) for two channels side
    by side. Coefficients are recomputed only when the cutoff or resonance really changes.
*/
class StereoLowpass
{
public:
    void prepare (double newSampleRate) noexcept
    {
        sampleRate = newSampleRate;
        reset();
        update();
    }

    void reset() noexcept { s1L = s2L = s1R = s2R = 0.0f; }

    /** Hz; must lie inside (0, sample rate / 2). */
    void setCutoffFrequency (float hz) noexcept
    {
        if (! kivo::exactlyEqual (hz, cutoff))
        {
            cutoff = hz;
            update();
        }
    }

    void setResonance (float newResonance) noexcept
    {
        if (! kivo::exactlyEqual (newResonance, resonance))
        {
            resonance = newResonance;
            update();
        }
    }

    float getCutoffFrequency() const noexcept { return cutoff; }
    float getResonance() const noexcept       { return resonance; }

    void processSample (float xL, float xR, float& yL, float& yR) noexcept
    {
        const auto hpL = h * (xL - s1L * (g + R2) - s2L);
        const auto hpR = h * (xR - s1R * (g + R2) - s2R);

        const auto bpL = hpL * g + s1L;
        const auto bpR = hpR * g + s1R;
        s1L = hpL * g + bpL;
        s1R = hpR * g + bpR;

        yL = bpL * g + s2L;
        yR = bpR * g + s2R;
        s2L = bpL * g + yL;
        s2R = bpR * g + yR;
    }

    // For renderers of several filters side by side (kivo::VoiceEngine): the state they take over
    // and hand back (coefficients as update computes them, integrators of both channels).
    struct State
    {
        double sampleRate;                 // Hz
        float cutoff, resonance;           // Hz, Q
        float g, h, R2;                    // coefficients of cutoff and resonance
        float s1L, s2L, s1R, s2R;          // integrators
    };

    State getState() const noexcept { return { sampleRate, cutoff, resonance, g, h, R2, s1L, s2L, s1R, s2R }; }

    /** Takes back the cutoff, coefficients and integrators a renderer ran on. */
    void setRunState (float newCutoff, float newG, float newH, float newR2,
                      float newS1L, float newS2L, float newS1R, float newS2R) noexcept
    {
        cutoff = newCutoff;
        g = newG;
        h = newH;
        R2 = newR2;
        s1L = newS1L;
        s2L = newS2L;
        s1R = newS1R;
        s2R = newS2R;
    }

private:
    void update() noexcept
    {
        // Through locals, so that a filter held in a local object by its renderer never has its
        // address taken and can stay in registers.
        float newG, newR2, newH;
        kivo::lowpassCoefficients (cutoff, resonance, sampleRate, newG, newR2, newH);
        g = newG;
        R2 = newR2;
        h = newH;
    }

    double sampleRate = 44100.0;
    float cutoff = 1000.0f;                                               // Hz
    float resonance = static_cast<float> (1.0 / std::sqrt (2.0));
    float g = 0.0f, h = 0.0f, R2 = 0.0f;
    float s1L = 0.0f, s2L = 0.0f, s1R = 0.0f, s2R = 0.0f;                  // integrator states
};
