#include "VoiceEngine.h"
#include "Kernels.h"

#include <algorithm>
#include <limits>

namespace kivo
{
namespace
{
    int laneStageOf (AdsrEnvelope::Stage stage) noexcept
    {
        switch (stage)
        {
            case AdsrEnvelope::Stage::attack:  return laneAttack;
            case AdsrEnvelope::Stage::decay:   return laneDecay;
            case AdsrEnvelope::Stage::sustain: return laneSustain;
            case AdsrEnvelope::Stage::release: return laneRelease;
            case AdsrEnvelope::Stage::idle:    break;
        }

        return laneIdle;
    }

    AdsrEnvelope::Stage stageOf (int laneStage) noexcept
    {
        switch (laneStage)
        {
            case laneAttack:  return AdsrEnvelope::Stage::attack;
            case laneDecay:   return AdsrEnvelope::Stage::decay;
            case laneSustain: return AdsrEnvelope::Stage::sustain;
            case laneRelease: return AdsrEnvelope::Stage::release;
            default:          break;
        }

        return AdsrEnvelope::Stage::idle;
    }

    void loadEnvelope (EnvelopeLanes& e, int l, const AdsrEnvelope& envelope) noexcept
    {
        e.value[l] = envelope.getValue();
        e.attackRate[l] = envelope.getAttackRate();
        e.decayRate[l] = envelope.getDecayRate();
        e.releaseRate[l] = envelope.getReleaseRate();
        e.sustain[l] = envelope.getParameters().sustain;
        setEnvelopeLaneStage (e, l, laneStageOf (envelope.getStage()));
    }

    // A voice lane without a voice: silent, idle, and a cutoff the sweep never moves (the voice's
    // values in lane k; both channels' integrators and oscillator sums).
    void clearLane (VoiceLaneBlock& b, int k) noexcept
    {
        for (auto* e : { &b.amp, &b.filter })
        {
            e->value[k] = 0.0f;
            e->attackRate[k] = e->decayRate[k] = e->releaseRate[k] = e->sustain[k] = 0.0f;
            setEnvelopeLaneStage (*e, k, laneIdle);
        }

        b.level[k] = 0.0;
        b.cutoffBase[k] = b.cutoff[k] = 1000.0f;
        b.envDepth[k] = 0.0f;
        b.cutoffCeiling[k] = highestCutoffHz;
        b.resonance[k] = 1.0f;
        b.g[k] = b.h[k] = b.R2[k] = 0.0f;

        for (auto l : { k, k + laneVoices })
        {
            b.s1[l] = b.s2[l] = 0.0f;

            for (auto& row : b.osc)
                row[l] = 0.0f;
        }
    }

    // Every array of an envelope's lanes, handed to fn in turn.
    template <typename Fn>
    void forEachEnvelopeArray (EnvelopeLanes& e, Fn&& fn) noexcept
    {
        fn (e.value);
        fn (e.delta);
        fn (e.upper);
        fn (e.lower);
        fn (e.attackRate);
        fn (e.decayRate);
        fn (e.releaseRate);
        fn (e.sustain);
        fn (e.stage);
    }

    // Every array whose voice values sit in both of a voice's lanes (lane k and k + laneVoices),
    // handed to fn in turn.
    template <typename Fn>
    void forEachMirrored (VoiceLaneBlock& b, Fn&& fn) noexcept
    {
        for (auto* e : { &b.amp, &b.filter })
            forEachEnvelopeArray (*e, fn);

        fn (b.level);
        fn (b.cutoffBase);
        fn (b.envDepth);
        fn (b.cutoffCeiling);
        fn (b.cutoff);
        fn (b.resonance);
        fn (b.g);
        fn (b.h);
        fn (b.R2);
    }
}

VoiceEngine::VoiceEngine() noexcept
{
    for (int k = 0; k < laneVoices; ++k)
        clearLane (block, k);

    forEachMirrored (block, [] (auto& lanes) { std::copy (lanes, lanes + laneVoices, lanes + laneVoices); });
}

void VoiceEngine::loadLane (int k) noexcept
{
    const auto& v = *active[(size_t) k];
    const auto f = v.filter.getState();
    block.sampleRate = f.sampleRate;   // the same for every voice

    loadEnvelope (block.amp, k, v.ampEnvelope);
    loadEnvelope (block.filter, k, v.filterEnvelope);
    block.level[k] = v.level;
    block.cutoffCeiling[k] = v.maxCutoffHz;
    loadFilterSettings (k, v);

    block.s1[k] = f.s1L;
    block.s2[k] = f.s2L;
    block.s1[k + laneVoices] = f.s1R;
    block.s2[k + laneVoices] = f.s2R;
}

void VoiceEngine::loadLanes (int numActive) noexcept
{
    // Lanes from lanesInUse up were cleared by an earlier call and the kernel leaves an idle lane
    // as it is, so only the lanes given up since need clearing.
    for (int k = numActive; k < lanesInUse; ++k)
        clearLane (block, k);

    lanesInUse = numActive;

    for (int k = 0; k < numActive; ++k)
        loadLane (k);

    // A voice's own values sit in both of its lanes: lanes 0..7 copied to 8..15.
    forEachMirrored (block, [] (auto& lanes) { std::copy (lanes, lanes + laneVoices, lanes + laneVoices); });
}

void VoiceEngine::loadFilterSettings (int lane, const VoiceState& v) noexcept
{
    const auto f = v.filter.getState();
    block.cutoffBase[lane] = v.baseCutoff;
    block.envDepth[lane] = v.envDepth;
    block.cutoff[lane] = f.cutoff;
    block.resonance[lane] = f.resonance;
    block.g[lane] = f.g;
    block.h[lane] = f.h;
    block.R2[lane] = f.R2;
}

void VoiceEngine::reloadFilterSettings (unsigned changed) noexcept
{
    for (int k = 0; k < laneVoices; ++k)
        if ((changed & (1u << k)) != 0)
            for (auto lane : { k, k + laneVoices })
                loadFilterSettings (lane, *active[(size_t) k]);
}

void VoiceEngine::reloadEnvelopes (unsigned changed) noexcept
{
    for (int k = 0; k < laneVoices; ++k)
        if ((changed & (1u << k)) != 0)
        {
            const auto& v = *active[(size_t) k];
            loadEnvelope (block.amp, k, v.ampEnvelope);
            loadEnvelope (block.filter, k, v.filterEnvelope);

            for (auto* e : { &block.amp, &block.filter })
                forEachEnvelopeArray (*e, [k] (auto& lanes) { lanes[k + laneVoices] = lanes[k]; });
        }
}

void VoiceEngine::reloadLanes (unsigned stale) noexcept
{
    for (int k = 0; k < laneVoices; ++k)
        if ((stale & (1u << k)) != 0)
        {
            loadLane (k);
            forEachMirrored (block, [k] (auto& lanes) { lanes[k + laneVoices] = lanes[k]; });
        }
}

void VoiceEngine::storeLanes (int numActive) noexcept
{
    for (int k = 0; k < numActive; ++k)
    {
        auto& v = *active[(size_t) k];
        v.ampEnvelope.setRunState (stageOf (block.amp.stage[k]), block.amp.value[k]);
        v.filterEnvelope.setRunState (stageOf (block.filter.stage[k]), block.filter.value[k]);

        v.filter.setRunState (block.cutoff[k], block.g[k], block.h[k], block.R2[k],
                              block.s1[k], block.s2[k], block.s1[k + laneVoices], block.s2[k + laneVoices]);
    }
}

bool VoiceEngine::bankShape (int numActive, int& waveform, int& count) const noexcept
{
    waveform = active[0]->unison.getOscillator (0).getWaveform();
    count = 0;

    for (int k = 0; k < numActive; ++k)
    {
        const auto& u = active[(size_t) k]->unison;

        if (u.getOscillator (0).getWaveform() != waveform)
            return false;

        count = std::max (count, u.getUnisonCount());
    }

    return true;
}

void VoiceEngine::loadOscillatorLane (int k, int numActive) noexcept
{
    // A voice with fewer oscillators than the bank's count gets silent rows above its own: phase
    // 0.25, no increment, gains 0. Each adds +0 or -0 to the voice's running sum, which starts at
    // +0 and so is never -0: the sum stays what the voice's own rows make it.
    auto* u = k < numActive ? &active[(size_t) k]->unison : nullptr;

    if (u != nullptr)
        u->preparePanGains();

    const auto ownCount = u != nullptr ? u->getUnisonCount() : 0;

    for (int j = 0; j < block.oscillatorCount; ++j)
    {
        const bool own = j < ownCount;
        block.phase[j][k] = own ? u->getOscillator (j).getPhase() : 0.25;
        block.increment[j][k] = own ? u->getOscillator (j).getPhaseIncrement() : 0.0;
        block.gain[j][k] = own ? u->getPanLeft (j) : 0.0f;
        block.gain[j][k + laneVoices] = own ? u->getPanRight (j) : 0.0f;
    }

    block.countGain[k] = block.countGain[k + laneVoices] = u != nullptr ? u->getCountGain() : 0.0f;
}

bool VoiceEngine::loadOscillatorLanes (int numActive) noexcept
{
    int waveform = 0, count = 0;

    if (! bankShape (numActive, waveform, count))
        return false;

    block.waveform = waveform;
    block.oscillatorCount = count;
    block.numVoices = numActive;

    for (int k = 0; k < laneVoices; ++k)
        loadOscillatorLane (k, numActive);

    return true;
}

void VoiceEngine::storeOscillatorLanes (int numActive) noexcept
{
    for (int k = 0; k < numActive; ++k)
    {
        auto& u = active[(size_t) k]->unison;

        for (int j = 0; j < u.getUnisonCount(); ++j)
            u.phaseOf (j) = block.phase[j][k];
    }
}

bool VoiceEngine::canRender (int numVoices) noexcept
{
    return numVoices <= laneVoices && activeKernels().renderVoiceLanes != nullptr;
}

void VoiceEngine::render (VoiceState* const* voices, int numActive, juce::AudioBuffer<float>& buffer,
                          int startSample, int numSamples) noexcept
{
    const auto numChannels = buffer.getNumChannels();
    Destination destination;
    destination.out0 = numChannels >= 1 ? buffer.getWritePointer (0) : nullptr;
    destination.out1 = numChannels >= 2 ? buffer.getWritePointer (1) : nullptr;
    renderInto (voices, numActive, destination, startSample, numSamples);
}

void VoiceEngine::renderIntoRows (VoiceState* const* voices, int numActive, const int* laneOf, float* rows,
                                  int numSamples) noexcept
{
    Destination destination;
    destination.rows = rows;
    destination.laneOf = laneOf;
    renderInto (voices, numActive, destination, 0, numSamples);
}

void VoiceEngine::renderInto (VoiceState* const* voices, int numActive, const Destination& destination,
                              int startSample, int numSamples) noexcept
{
    const auto& kernels = activeKernels();
    jassert (canRender (numActive));

    if (numActive <= 0 || numActive > laneVoices || kernels.renderVoiceLanes == nullptr)
        return;

    for (int k = 0; k < numActive; ++k)
        active[(size_t) k] = voices[k];

    // The same voices in the same lanes as at the end of the last call: the lanes of those still
    // marked as this engine's hold exactly what loading them would put there, and the kernels go
    // on from them as from one run to the next within a call. Only the others (a note started, a
    // setting changed) are loaded again; of voices whose filter settings alone changed only
    // those, and of voices whose note was released only their envelopes, while the bank keeps
    // its waveform and count.
    bool sameVoices = numActive == numResident;
    unsigned stale = 0, filterChanged = 0, envelopesChanged = 0;

    for (int k = 0; k < numActive; ++k)
    {
        const auto* v = active[(size_t) k];
        sameVoices = sameVoices && resident[(size_t) k] == v;

        if (v->lanesOwner != this)
            stale |= 1u << k;

        if (v->filterSettingsChanged)
            filterChanged |= 1u << k;

        if (v->envelopesChanged)
            envelopesChanged |= 1u << k;
    }

    // The processor gives every voice the same waveform and count; voices with different
    // waveforms have their banks rendered one voice at a time, the rest still side by side.
    // (Only banks rendered together are ever resident.)
    auto banksTogether = true;
    int waveform = 0, count = 0;

    if (sameVoices && (stale == 0 || (bankShape (numActive, waveform, count)
                                      && waveform == block.waveform && count == block.oscillatorCount)))
    {
        reloadFilterSettings (filterChanged & ~stale);
        reloadEnvelopes (envelopesChanged & ~stale);
        reloadLanes (stale);

        for (int k = 0; k < numActive; ++k)
            if ((stale & (1u << k)) != 0)
                loadOscillatorLane (k, numActive);
    }
    else
    {
        loadLanes (numActive);
        banksTogether = loadOscillatorLanes (numActive);
    }

    if (! banksTogether)
        block.waveform = precomputedBanks;   // the banks' sums come from the voices, run by run

    // The voices with noise (a bit per voice), and their generators' states, by voice, for the
    // length of the call.
    std::array<std::uint64_t, laneVoices> noiseSeeds {};
    std::array<float, laneVoices> noiseLevels {};
    unsigned noisy = 0;

    for (int k = 0; k < numActive; ++k)
    {
        const auto& v = *active[(size_t) k];

        if (v.noiseEnabled)
        {
            noisy |= 1u << k;
            noiseSeeds[(size_t) k] = (std::uint64_t) v.vintage.getSeed();
            noiseLevels[(size_t) k] = v.noiseAmount;
        }
    }

    auto* const out0 = destination.out0;
    auto* const out1 = destination.out1;

    for (int done = 0; done < numSamples;)
    {
        const auto n = juce::jmin (laneRunLength, numSamples - done);
        const auto first = startSample + done;

        if (! banksTogether)
        {
            for (int k = 0; k < numActive; ++k)
            {
                active[(size_t) k]->unison.renderStereo (rowLeft, rowRight, n);

                for (int i = 0; i < n; ++i)
                {
                    block.osc[i][k] = rowLeft[i];
                    block.osc[i][k + laneVoices] = rowRight[i];
                }
            }
        }

        kernels.renderVoiceLanes (block, n);

        // o = tanh (1.5 y) * 0.8 over every lane of the run at once (silent lanes stay 0).
        kernels.saturate (&block.y[0][0], n * laneCount);

        // Noise: every voice draws from its own generator in sample order (the voices side by
        // side where the kernels can, else interleaved, so that their recursions overlap).
        if (noisy != 0)
        {
            if (kernels.addNoise != nullptr)
            {
                kernels.addNoise (block, n, noiseSeeds.data(), noiseLevels.data(), noisy);
            }
            else
            {
                for (int i = 0; i < n; ++i)
                    for (int k = 0; k < numActive; ++k)
                    {
                        if ((noisy & (1u << k)) == 0)
                            continue;

                        auto seed = (juce::uint64) noiseSeeds[(size_t) k];
                        const auto noise = VintageProcessor::nextNoise (seed, noiseLevels[(size_t) k], block.ampOut[i][k]);
                        noiseSeeds[(size_t) k] = (std::uint64_t) seed;
                        block.y[i][k] += noise;
                        block.y[i][k + laneVoices] += noise;
                    }
            }
        }

        if (destination.rows != nullptr && kernels.voicesToRows != nullptr)
        {
            kernels.voicesToRows (block, n, numActive, destination.laneOf, destination.rows + first * laneCount);
            done += n;
            continue;
        }

        if (destination.rows != nullptr)
        {
            // Each voice into its own lanes: no sum, so no order to keep; 0 + y as a cleared
            // buffer would hold it (-0 becomes +0). All eight voices in their own lanes: whole rows.
            bool inPlace = numActive == laneVoices;

            for (int k = 0; inPlace && k < numActive; ++k)
                inPlace = destination.laneOf[k] == k;

            for (int i = 0; inPlace && i < n; ++i)
            {
                auto* row = destination.rows + (first + i) * laneCount;

                for (int l = 0; l < laneCount; ++l)
                    row[l] = 0.0f + block.y[i][l];
            }

            for (int i = 0; ! inPlace && i < n; ++i)
            {
                auto* row = destination.rows + (first + i) * laneCount;

                for (int k = 0; k < numActive; ++k)
                {
                    row[destination.laneOf[k]] = 0.0f + block.y[i][k];
                    row[destination.laneOf[k] + laneVoices] = 0.0f + block.y[i][k + laneVoices];
                }
            }

            done += n;
            continue;
        }

        // Each voice's samples added in voice order, as the voices would add their runs one after
        // another: whole stretches of samples at once where the kernels can, the rest one by one.
        int summed = 0;

        if (kernels.addVoicesInOrder != nullptr && out0 != nullptr && out1 != nullptr)
            summed = kernels.addVoicesInOrder (block, n, numActive, out0 + first, out1 + first);

        if (out0 != nullptr)
            for (int i = summed; i < n; ++i)
            {
                auto sum = out0[first + i];

                for (int k = 0; k < numActive; ++k)
                    sum += block.y[i][k];

                out0[first + i] = sum;
            }

        if (out1 != nullptr)
            for (int i = summed; i < n; ++i)
            {
                auto sum = out1[first + i];

                for (int k = 0; k < numActive; ++k)
                    sum += block.y[i][k + laneVoices];

                out1[first + i] = sum;
            }

        done += n;
    }

    storeLanes (numActive);

    for (int k = 0; k < numActive; ++k)
        if ((noisy & (1u << k)) != 0)
            active[(size_t) k]->vintage.setSeed ((juce::int64) noiseSeeds[(size_t) k]);

    if (banksTogether)
        storeOscillatorLanes (numActive);

    numResident = banksTogether ? numActive : 0;

    // Voices rendered here but not left in the lanes belong to no engine's lanes any more.
    for (int k = numResident; k < numActive; ++k)
        active[(size_t) k]->lanesOwner = nullptr;

    for (int k = 0; k < numResident; ++k)
    {
        resident[(size_t) k] = active[(size_t) k];
        active[(size_t) k]->lanesOwner = this;
        active[(size_t) k]->filterSettingsChanged = false;
        active[(size_t) k]->envelopesChanged = false;
    }
}
}
