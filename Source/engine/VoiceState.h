#pragma once

// What one voice holds from one render call to the next. The voice (SynthVoice) owns it and
// renders with it on its own; the engine (VoiceEngine) reads and writes it when it renders
// several voices together. The dependency runs one way: the voice knows the engine, the engine
// knows only this state. Audio thread only.

#include "Envelope.h"
#include "Oscillators.h"
#include "StereoLowpass.h"
#include "VintageProcessor.h"
#include "VoiceLimits.h"

namespace kivo
{
    struct VoiceState
    {
        UnisonOscillator unison;
        AdsrEnvelope ampEnvelope;      // juce::ADSR's arithmetic, state open to the engine
        AdsrEnvelope filterEnvelope;
        StereoLowpass filter;          // channels 0 and 1
        VintageProcessor vintage;

        double level = 0.0;            // velocity * 0.15
        float baseCutoff = 1000.0f;    // Hz
        float envAmount = 0.0f;        // percent of filterEnvelopeFullScaleHz, -100..100
        float envDepth = 0.0f;         // envAmount / 100: the fraction of filterEnvelopeFullScaleHz
        bool noiseEnabled = false;
        float noiseAmount = 0.3f;      // 0..1

        // Highest cutoff the filter may take at the prepared rate, so that its coefficient
        // tan (pi * fc / fs) stays finite and the filter stable at low sample rates.
        float maxCutoffHz = highestCutoffPerRate * 44100.0f;

        // The engine whose lanes hold this state as that engine last stored it here, or none:
        // set by the engine after each call, cleared by every change the voice itself makes (a
        // setter that changes a setting, note on, a reset, a render of its own). An engine
        // that finds all its voices still marked as its own renders on from its lanes without
        // loading them again, and loads only the lanes of those that are not.
        const void* lanesOwner = nullptr;

        // Set by the voice's filter setter (the cutoff, resonance and envelope amount), which
        // leaves lanesOwner as it is: an engine that still owns the voice's lanes then takes
        // only the filter's settings and coefficients from here again. Cleared by the engine
        // once it has taken them.
        bool filterSettingsChanged = false;

        // Set by note off, which changes only the two envelopes (their stage and release rate)
        // and also leaves lanesOwner as it is: an engine that still owns the voice's lanes then
        // takes only the envelopes from here again. Cleared by the engine once it has taken them.
        bool envelopesChanged = false;
    };
}
