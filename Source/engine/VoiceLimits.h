#pragma once

// The voice's fixed limits, named once. The processor, the voice, the engine's lanes and the
// parameter table's ranges (checked against these where they are used) take them from here.

namespace kivo
{
    constexpr int maxVoices = 8;                 // voices the synthesiser plays at once
    constexpr int maxUnisonOscillators = 7;      // oscillators in one voice's unison bank

    constexpr float lowestCutoffHz = 20.0f;      // the swept cutoff's limits
    constexpr float highestCutoffHz = 20000.0f;
    constexpr float highestCutoffPerRate = 0.49f;   // of the sample rate, so tan (pi fc / fs) stays finite

    constexpr float filterEnvelopeFullScaleHz = 5000.0f;   // the filter envelope amount's 100 %
}
