/*
 * Scalar side of the envelope lanes, plus the filter's coefficient formula. The kernel adds each
 * lane's delta and, when a value meets a bound, stores the values and passes the crossed lanes
 * here; the new stage, delta and bounds it then reloads drive the following samples.
 */
#include "VoiceLanes.h"
#include "MathConstants.h"
#include "MathFunctions.h"

#include <cmath>
#include <limits>

namespace kivo
{
void setEnvelopeLaneStage (EnvelopeLanes& e, int l, int stage) noexcept
{
    constexpr auto infinity = std::numeric_limits<float>::infinity();
    e.stage[l] = stage;
    // With both bounds infinite first, each ramp sets only the bound it heads for, and sustain and
    // idle never cross.
    e.upper[l] = infinity;
    e.lower[l] = -infinity;
    e.delta[l] = 0.0f;

    switch (stage)
    {
        case laneAttack:  e.delta[l] = e.attackRate[l];   e.upper[l] = 1.0f;          break;
        case laneDecay:   e.delta[l] = -e.decayRate[l];   e.lower[l] = e.sustain[l];  break;   // v + (-r) is v - r exactly
        case laneRelease: e.delta[l] = -e.releaseRate[l]; e.lower[l] = 0.0f;          break;
        case laneSustain: e.value[l] = e.sustain[l];                                  break;
        default:          e.value[l] = 0.0f;                                          break;
    }
}

// Shifting the mask ends the loop after the highest set bit: 0b101 visits lanes 0 to 2 and skips
// 1.
void stepEnvelopeLanes (EnvelopeLanes& e, unsigned mask) noexcept
{
    for (int l = 0; mask != 0; ++l, mask >>= 1)
    {
        if ((mask & 1u) == 0)
            continue;

        switch (e.stage[l])
        {
            case laneAttack:
                // Holds 1 for this sample; a sustain stage takes its level from the next one.
                e.value[l] = 1.0f;

                if (e.decayRate[l] > 0.0f)
                {
                    setEnvelopeLaneStage (e, l, laneDecay);
                }
                else
                {
                    e.stage[l] = laneSustain;
                    e.delta[l] = 0.0f;
                    e.upper[l] = -std::numeric_limits<float>::infinity();   // steps in again next sample
                    e.lower[l] = -std::numeric_limits<float>::infinity();
                }
                break;

            case laneDecay:
                // An overshoot is replaced within the same sample: with sustain 0.5, 0.52 less
                // 0.05 gives 0.47, stored as 0.5.
                setEnvelopeLaneStage (e, l, laneSustain);
                break;

            case laneSustain:
                setEnvelopeLaneStage (e, l, laneSustain);
                break;

            case laneRelease:
                setEnvelopeLaneStage (e, l, laneIdle);
                break;

            default:
                break;
        }
    }
}

void lowpassCoefficients (float cutoff, float resonance, double sampleRate, float& g, float& R2, float& h) noexcept
{
    g  = static_cast<float> (math::tan (math::pi * cutoff / sampleRate));
    R2 = static_cast<float> (1.0 / resonance);
    // Uses g and R2 already rounded to float, so it must come last; g = 1 and R2 = 1 give h = 1/3.
    h  = static_cast<float> (1.0 / (1.0 + R2 * g + g * g));
}
}
