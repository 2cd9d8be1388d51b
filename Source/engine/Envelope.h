/*
 * Produces an envelope level one sample at a time from a stage, a current value and three
 * per-sample rates. Setting parameters turns times into rates; noteOn and noteOff pick the stage,
 * and getNextSample moves the value and steps to the next stage at each limit. A rate that is not
 * positive means its stage is skipped. The sample rate has to be set before the parameters,
 * because only the latter recompute the rates.
 */
#pragma once

// The voice's ADSR envelopes. AdsrEnvelope repeats juce::ADSR (JUCE 7.0.5) operation for
// operation, so that it gives the same floats, and lays its state open: the multi-voice engine
// runs the envelopes of all voices side by side in vector lanes (VoiceLanes.h) and hands the
// state back afterwards. Audio thread only, like the voice that owns it.

namespace kivo
{
    class AdsrEnvelope
    {
    public:
        struct Parameters
        {
            float attack = 0.1f, decay = 0.1f, sustain = 1.0f, release = 0.1f;   // seconds, level, seconds
        };

        enum class Stage { idle, attack, decay, sustain, release };

        AdsrEnvelope() noexcept { recalculateRates(); }

        void setParameters (const Parameters& newParameters) noexcept
        {
            parameters = newParameters;
            recalculateRates();
        }

        const Parameters& getParameters() const noexcept { return parameters; }
        bool isActive() const noexcept                    { return stage != Stage::idle; }

        // Stores the rate only; attackRate and decayRate keep their old values until setParameters
        // runs again.
        void setSampleRate (double newSampleRate) noexcept { sampleRate = newSampleRate; }

        void reset() noexcept
        {
            value = 0.0f;
            stage = Stage::idle;
        }

        // An attack leaves value alone, so a retriggered note climbs from its present level rather
        // than jumping to zero.
        void noteOn() noexcept
        {
            if (attackRate > 0.0f)
            {
                stage = Stage::attack;
            }
            else if (decayRate > 0.0f)
            {
                // Without an attack the level starts at the peak, since decay only falls.
                value = 1.0f;
                stage = Stage::decay;
            }
            else
            {
                value = parameters.sustain;
                stage = Stage::sustain;
            }
        }

        void noteOff() noexcept
        {
            if (stage != Stage::idle)
            {
                if (parameters.release > 0.0f)
                {
                    // The rate comes from the level at this moment, so the fall takes the full
                    // release time from any height: from 0.5 with 0.1 s at 44100 Hz it is 0.5 /
                    // 4410 per sample, about 4410 samples.
                    releaseRate = (float) (value / (parameters.release * sampleRate));
                    stage = Stage::release;
                }
                else
                {
                    // With a zero release time the envelope is idle on return, which stopNote
                    // checks to free the voice at once.
                    reset();
                }
            }
        }

        float getNextSample() noexcept
        {
            switch (stage)
            {
                case Stage::idle:
                    return 0.0f;

                case Stage::attack:
                    value += attackRate;

                    if (value >= 1.0f)
                    {
                        // Cuts off the overshoot of the last step, so the peak is exactly 1.
                        value = 1.0f;
                        goToNextStage();
                    }

                    break;

                case Stage::decay:
                    value -= decayRate;

                    if (value <= parameters.sustain)
                    {
                        value = parameters.sustain;
                        goToNextStage();
                    }

                    break;

                case Stage::sustain:
                    // Read afresh at each sample, so a new sustain level applies at once, without
                    // a ramp.
                    value = parameters.sustain;
                    break;

                case Stage::release:
                    value -= releaseRate;

                    // Leaving release goes through reset, so the value returned below is 0 and not
                    // a small negative number.
                    if (value <= 0.0f)
                        goToNextStage();

                    break;
            }

            return value;
        }

        // The state the multi-voice engine runs in its lanes.
        Stage getStage() const noexcept       { return stage; }
        float getValue() const noexcept       { return value; }
        float getAttackRate() const noexcept  { return attackRate; }    // per sample
        float getDecayRate() const noexcept   { return decayRate; }
        float getReleaseRate() const noexcept { return releaseRate; }

        // Takes both values as given and leaves the rates alone; the caller must hand over a stage
        // and level that belong together.
        void setRunState (Stage newStage, float newValue) noexcept
        {
            stage = newStage;
            value = newValue;
        }

    private:
        void recalculateRates() noexcept
        {
            auto getRate = [] (float distance, float timeInSeconds, double sr)
            {
                // A time of 0.1 s over a distance of 1 at 44100 Hz gives 1 / 4410, about 0.000227.
                // A time of zero gives -1, which also avoids the division.
                return timeInSeconds > 0.0f ? (float) (distance / (timeInSeconds * sr)) : -1.0f;
            };

            attackRate  = getRate (1.0f, parameters.attack, sampleRate);
            // A sustain of 1 leaves no distance to fall, so the rate is 0 and decay is skipped.
            decayRate   = getRate (1.0f - parameters.sustain, parameters.decay, sampleRate);
            releaseRate = getRate (parameters.sustain, parameters.release, sampleRate);

            // New settings can leave a running stage with no way to move, or a decay already at or
            // below the new sustain level. It then advances one stage here, and a release ends in
            // reset.
            if ((stage == Stage::attack && attackRate <= 0.0f)
                || (stage == Stage::decay && (decayRate <= 0.0f || value <= parameters.sustain))
                || (stage == Stage::release && releaseRate <= 0.0f))
            {
                goToNextStage();
            }
        }

        void goToNextStage() noexcept
        {
            if (stage == Stage::attack)
            {
                // Relies on decayRate being up to date, which is why recalculateRates sets all the
                // rates before it calls this.
                stage = (decayRate > 0.0f ? Stage::decay : Stage::sustain);
                return;
            }

            if (stage == Stage::decay)
            {
                stage = Stage::sustain;
                return;
            }

            if (stage == Stage::release)
                reset();
        }

        Stage stage = Stage::idle;
        Parameters parameters;
        double sampleRate = 44100.0;   // Hz
        float value = 0.0f, attackRate = 0.0f, decayRate = 0.0f, releaseRate = 0.0f;   // level, level per sample
    };
}
