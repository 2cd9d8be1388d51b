// kivo_lv2host: a small offline LV2 instrument host for speed comparisons between plug-ins.
//
//   kivo_lv2host URI PHRASE [--rate HZ] [--block N] [--repeat N] [--preset PRESET_URI]
//                [--param ID=VALUE ...] [--write-midi FILE.mid] [--wav OUT.wav]
//   kivo_lv2host URI --list-presets
//
// PHRASE is one of the two phrases the host generates itself:
//   chord8  eight notes (C2 G2 C3 E3 G3 B3 D4 B4, velocity 100) held 10 s, then 2 s of release;
//   busy8   10 s of short notes: every 62.5 ms a new note starts on one of eight rotating slots
//           and lasts eight steps less 12.5 ms, so eight keys are held most of the time (pitches
//           C2..C6 and velocities 60..124 from a fixed generator); then 2 s of release.
// Every repeat runs a fresh instance from the phrase's start; the host times only the plug-in's
// run() calls (thread CPU time), and prints the best and the median repeat as a realtime factor
// (seconds of audio per CPU second), and worst_block_load: the longest single run() of a repeat
// in CPU time over the block's duration in audio time (1.0 = that block alone would have used up
// its whole real-time budget), the lowest of the repeats, and worst_block_at: where that block
// starts in the phrase (seconds). A repeat's longest block is mostly the machine's doing (an
// interrupt, a neighbour on a shared host); the same block of every repeat does the same work, so
// steady_worst_load takes each block's shortest time over the repeats and prints the longest of
// those, the block that is long by its own work, and steady_worst_at where it starts. The first
// block after activation is often that block (a fresh instance's code and data are cold, and a
// plug-in may do its first-run work there), so first_block_load gives its steady time alone, and
// steady_later_load and steady_later_at the longest steady block after it.
// --preset restores an LV2 preset (pset:Preset, through the plug-in's state interface) into every
// fresh instance before its first run(); --list-presets prints the plug-in's presets, one per
// line as the URI, a tab and the label. --param sets an lv2:Parameter (as JUCE's LV2 wrapper
// publishes parameters) with a patch:Set message before the first block, so after a preset; an
// ID without a colon is taken relative to the plug-in's URI. --write-midi writes the phrase as a
// Standard MIDI File (format 0) for other hosts; --wav writes the first repeat's two outputs as a
// float WAV.
//
// Features offered: urid:map and unmap, options (block lengths, sequence size, sample rate),
// bounded, fixed and (for powers of two) power-of-two block lengths. Needs lilv-0.

#include <lilv/lilv.h>

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/presets/presets.h>
#include <lv2/urid/urid.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace
{
    //==============================================================================
    struct MidiEvent
    {
        double seconds;
        std::vector<std::uint8_t> bytes;
    };

    struct Phrase
    {
        std::vector<MidiEvent> events;   // in time order
        double seconds;                  // length including the release tail
    };

    constexpr double releaseTail = 2.0;   // seconds after the last event

    Phrase chord8()
    {
        Phrase p;

        for (int note : { 36, 43, 48, 52, 55, 59, 62, 71 })
            p.events.push_back ({ 0.0, { 0x90, (std::uint8_t) note, 100 } });

        for (int note : { 36, 43, 48, 52, 55, 59, 62, 71 })
            p.events.push_back ({ 10.0, { 0x80, (std::uint8_t) note, 64 } });

        p.seconds = 10.0 + releaseTail;
        return p;
    }

    Phrase busy8()
    {
        // Steps of 60 ticks at 960 ticks per second (1/32 notes at 120 BPM, 480 per quarter).
        constexpr int ticksPerSecond = 960, step = ticksPerSecond / 16, steps = 160, length = 8 * step - 12;
        std::uint32_t state = 12345;
        int held[8] = { -1, -1, -1, -1, -1, -1, -1, -1 };
        std::vector<std::pair<int, std::vector<std::uint8_t>>> ticks;

        for (int s = 0; s < steps; ++s)
        {
            state = (1103515245u * state + 12345u) & 0x7fffffffu;
            auto note = 36 + (int) ((state >> 8) % 49);   // C2..C6
            state = (1103515245u * state + 12345u) & 0x7fffffffu;
            const auto velocity = 60 + (int) ((state >> 8) % 65);

            while (std::find (std::begin (held), std::end (held), note) != std::end (held))   // eight distinct keys
                note = 36 + (note - 36 + 7) % 49;

            held[s % 8] = note;
            ticks.push_back ({ s * step, { 0x90, (std::uint8_t) note, (std::uint8_t) velocity } });
            ticks.push_back ({ s * step + length, { 0x80, (std::uint8_t) note, 64 } });
        }

        // Note-offs before note-ons at the same tick.
        std::stable_sort (ticks.begin(), ticks.end(), [] (const auto& a, const auto& b)
        {
            const auto offA = (a.second[0] & 0xf0) == 0x80, offB = (b.second[0] & 0xf0) == 0x80;
            return a.first != b.first ? a.first < b.first : (offA && ! offB);
        });

        Phrase p;

        for (auto& [tick, bytes] : ticks)
            p.events.push_back ({ (double) tick / ticksPerSecond, bytes });

        p.seconds = p.events.back().seconds + releaseTail;
        return p;
    }

    bool writeMidiFile (const Phrase& phrase, const std::string& path)
    {
        // Format 0, 480 ticks per quarter, 120 BPM: 960 ticks per second.
        auto vlq = [] (std::vector<std::uint8_t>& out, std::uint32_t n)
        {
            std::uint8_t bytes[5];
            int count = 0;
            bytes[count++] = (std::uint8_t) (n & 0x7f);

            while ((n >>= 7) != 0)
                bytes[count++] = (std::uint8_t) (0x80 | (n & 0x7f));

            while (count > 0)
                out.push_back (bytes[--count]);
        };

        std::vector<std::uint8_t> track;
        vlq (track, 0);
        track.insert (track.end(), { 0xff, 0x51, 0x03, 0x07, 0xa1, 0x20 });   // 500000 us per quarter
        std::uint32_t last = 0;

        for (const auto& e : phrase.events)
        {
            const auto tick = (std::uint32_t) std::lround (e.seconds * 960.0);
            vlq (track, tick - last);
            track.insert (track.end(), e.bytes.begin(), e.bytes.end());
            last = tick;
        }

        vlq (track, 0);
        track.insert (track.end(), { 0xff, 0x2f, 0x00 });

        auto* f = std::fopen (path.c_str(), "wb");

        if (f == nullptr)
            return false;

        const auto size = (std::uint32_t) track.size();
        const std::uint8_t header[] = { 'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xe0,
                                        'M', 'T', 'r', 'k', (std::uint8_t) (size >> 24), (std::uint8_t) (size >> 16),
                                        (std::uint8_t) (size >> 8), (std::uint8_t) size };
        auto ok = std::fwrite (header, 1, sizeof header, f) == sizeof header;
        ok = std::fwrite (track.data(), 1, track.size(), f) == track.size() && ok;
        return std::fclose (f) == 0 && ok;
    }

    bool writeWav (const std::vector<float>& left, const std::vector<float>& right, std::uint32_t rate, const std::string& path)
    {
        auto* f = std::fopen (path.c_str(), "wb");

        if (f == nullptr)
            return false;

        const auto frames = (std::uint32_t) left.size();
        const auto dataBytes = frames * 8u;
        auto u32 = [f] (std::uint32_t v) { std::fwrite (&v, 4, 1, f); };
        auto u16 = [f] (std::uint16_t v) { std::fwrite (&v, 2, 1, f); };
        std::fwrite ("RIFF", 1, 4, f); u32 (36 + dataBytes); std::fwrite ("WAVEfmt ", 1, 8, f);
        u32 (16); u16 (3); u16 (2); u32 (rate); u32 (rate * 8); u16 (8); u16 (32);   // IEEE float, 2 channels
        std::fwrite ("data", 1, 4, f); u32 (dataBytes);

        for (std::uint32_t i = 0; i < frames; ++i)
        {
            std::fwrite (&left[i], 4, 1, f);
            std::fwrite (&right[i], 4, 1, f);
        }

        return std::fclose (f) == 0;
    }

    //==============================================================================
    struct UridMap
    {
        std::map<std::string, LV2_URID> ids;
        std::vector<std::string> uris { "" };

        LV2_URID map (const char* uri)
        {
            const auto found = ids.find (uri);

            if (found != ids.end())
                return found->second;

            const auto id = (LV2_URID) uris.size();
            uris.emplace_back (uri);
            ids.emplace (uri, id);
            return id;
        }

        static LV2_URID mapUri (LV2_URID_Map_Handle h, const char* uri) { return static_cast<UridMap*> (h)->map (uri); }

        static const char* unmapUri (LV2_URID_Unmap_Handle h, LV2_URID id)
        {
            auto* m = static_cast<UridMap*> (h);
            return id > 0 && id < m->uris.size() ? m->uris[id].c_str() : nullptr;
        }
    };

    double threadSeconds()
    {
        timespec ts {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &ts);
        return (double) ts.tv_sec + 1.0e-9 * (double) ts.tv_nsec;
    }

    struct Settings
    {
        std::string uri;
        std::uint32_t rate = 48000, block = 512;
        int repeat = 5;
        std::vector<std::pair<std::string, float>> params;
        std::string presetUri, wavPath;
    };

    /** What one repeat measured, in CPU seconds of the rendering thread. */
    struct Render
    {
        double cpu = -1.0;         // all run() calls; negative when the render failed
        double worstBlock = 0.0;   // the longest single run() call
        double worstBlockAt = 0.0; // where that block starts in the phrase, seconds
        std::vector<double> blocks; // each run() call, in phrase order
    };

    struct Host
    {
        LilvWorld* world = nullptr;
        const LilvPlugin* plugin = nullptr;
        UridMap urids;
        LV2_URID_Map map { &urids, &UridMap::mapUri };
        LV2_URID_Unmap unmap { &urids, &UridMap::unmapUri };
        std::int32_t blockLength = 0, sequenceSize = 1 << 16;
        float sampleRate = 0.0f;
        std::vector<LV2_Options_Option> options;
        std::vector<LV2_Feature> featureStorage;
        std::vector<const LV2_Feature*> features;
        LilvState* preset = nullptr;   // restored into every fresh instance, when given

        void prepare (const Settings& s)
        {
            blockLength = (std::int32_t) s.block;
            sampleRate = (float) s.rate;
            const auto intType = urids.map (LV2_ATOM__Int), floatType = urids.map (LV2_ATOM__Float);
            options = {
                { LV2_OPTIONS_INSTANCE, 0, urids.map (LV2_BUF_SIZE__minBlockLength), sizeof (std::int32_t), intType, &blockLength },
                { LV2_OPTIONS_INSTANCE, 0, urids.map (LV2_BUF_SIZE__maxBlockLength), sizeof (std::int32_t), intType, &blockLength },
                { LV2_OPTIONS_INSTANCE, 0, urids.map (LV2_BUF_SIZE__nominalBlockLength), sizeof (std::int32_t), intType, &blockLength },
                { LV2_OPTIONS_INSTANCE, 0, urids.map (LV2_BUF_SIZE__sequenceSize), sizeof (std::int32_t), intType, &sequenceSize },
                { LV2_OPTIONS_INSTANCE, 0, urids.map (LV2_PARAMETERS__sampleRate), sizeof (float), floatType, &sampleRate },
                { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr },
            };
            featureStorage = {
                { LV2_URID__map, &map },
                { LV2_URID__unmap, &unmap },
                { LV2_OPTIONS__options, options.data() },
                { LV2_BUF_SIZE__boundedBlockLength, nullptr },
                { LV2_BUF_SIZE__fixedBlockLength, nullptr },
            };

            if ((s.block & (s.block - 1)) == 0)
                featureStorage.push_back ({ LV2_BUF_SIZE__powerOf2BlockLength, nullptr });

            features.clear();

            for (auto& f : featureStorage)
                features.push_back (&f);

            features.push_back (nullptr);
        }
    };

    // 8-byte aligned storage for an atom sequence.
    struct AtomBuffer
    {
        std::vector<std::uint64_t> words;
        std::uint32_t capacity = 0;   // bytes

        void allocate (std::uint32_t bytes) { capacity = bytes; words.assign ((bytes + 7) / 8, 0); }
        auto* sequence() { return reinterpret_cast<LV2_Atom_Sequence*> (words.data()); }

        bool append (std::int64_t frame, LV2_URID type, const void* body, std::uint32_t size)
        {
            auto* seq = sequence();
            const auto used = (std::uint32_t) sizeof (LV2_Atom) + seq->atom.size;
            const auto padded = ((std::uint32_t) sizeof (LV2_Atom_Event) + size + 7u) & ~7u;

            if (used + padded > capacity)
                return false;

            auto* ev = reinterpret_cast<LV2_Atom_Event*> (reinterpret_cast<std::uint8_t*> (seq) + used);
            ev->time.frames = frame;
            ev->body.type = type;
            ev->body.size = size;
            std::memcpy (ev + 1, body, size);
            seq->atom.size += padded;
            return true;
        }
    };

    /** Port values a preset carries (lv2:port entries), written into the connected control
        inputs by symbol. */
    struct PortValues
    {
        Host* host;
        std::vector<float>* controls;
    };

    void setPortValue (const char* symbol, void* userData, const void* value, std::uint32_t size, std::uint32_t type)
    {
        auto* pv = static_cast<PortValues*> (userData);
        auto& h = *pv->host;
        auto* symbolNode = lilv_new_string (h.world, symbol);
        const auto* port = lilv_plugin_get_port_by_symbol (h.plugin, symbolNode);
        lilv_node_free (symbolNode);

        if (port == nullptr || size != sizeof (float) || type != h.urids.map (LV2_ATOM__Float))
        {
            std::fprintf (stderr, "warning: the preset's value for port '%s' is not applied\n", symbol);
            return;
        }

        std::memcpy (&(*pv->controls)[lilv_port_get_index (h.plugin, port)], value, sizeof (float));
    }

    /** One render of the phrase by a fresh instance; cpu < 0 on failure. */
    Render renderOnce (Host& h, const Settings& s, const Phrase& phrase, std::vector<float>* left, std::vector<float>* right)
    {
        Render result;
        auto* instance = lilv_plugin_instantiate (h.plugin, (double) s.rate, h.features.data());

        if (instance == nullptr)
        {
            std::fprintf (stderr, "error: the plug-in cannot be instantiated\n");
            return result;
        }

        const auto numPorts = lilv_plugin_get_num_ports (h.plugin);
        std::vector<float> mins (numPorts), maxs (numPorts), defaults (numPorts), controls (numPorts, 0.0f);
        lilv_plugin_get_port_ranges_float (h.plugin, mins.data(), maxs.data(), defaults.data());
        std::vector<std::vector<float>> audio (numPorts);
        std::vector<AtomBuffer> atoms (numPorts);
        std::vector<std::uint32_t> audioOutputs, atomInputs, atomOutputs;
        int midiInput = -1;

        auto uri = [&] (const char* u) { return lilv_new_uri (h.world, u); };
        auto* audioClass = uri (LV2_CORE__AudioPort);
        auto* controlClass = uri (LV2_CORE__ControlPort);
        auto* atomClass = uri (LV2_ATOM__AtomPort);
        auto* inputClass = uri (LV2_CORE__InputPort);
        auto* midiEvent = uri (LV2_MIDI__MidiEvent);
        auto* optional = uri (LV2_CORE__connectionOptional);

        for (std::uint32_t i = 0; i < numPorts; ++i)
        {
            const auto* port = lilv_plugin_get_port_by_index (h.plugin, i);
            const auto isInput = lilv_port_is_a (h.plugin, port, inputClass);

            if (lilv_port_is_a (h.plugin, port, audioClass))
            {
                audio[i].assign (s.block, 0.0f);
                lilv_instance_connect_port (instance, i, audio[i].data());

                if (! isInput)
                    audioOutputs.push_back (i);
            }
            else if (lilv_port_is_a (h.plugin, port, controlClass))
            {
                controls[i] = std::isnan (defaults[i]) ? (std::isnan (mins[i]) ? 0.0f : mins[i]) : defaults[i];
                lilv_instance_connect_port (instance, i, &controls[i]);
            }
            else if (lilv_port_is_a (h.plugin, port, atomClass))
            {
                atoms[i].allocate ((std::uint32_t) h.sequenceSize);
                lilv_instance_connect_port (instance, i, atoms[i].words.data());
                (isInput ? atomInputs : atomOutputs).push_back (i);

                if (isInput && midiInput < 0 && lilv_port_supports_event (h.plugin, port, midiEvent))
                    midiInput = (int) i;
            }
            else if (lilv_port_has_property (h.plugin, port, optional))
            {
                lilv_instance_connect_port (instance, i, nullptr);
            }
            else
            {
                std::fprintf (stderr, "error: port %u is of a kind this host does not connect\n", i);
                midiInput = -2;
            }
        }

        for (auto* n : { audioClass, controlClass, atomClass, inputClass, midiEvent, optional })
            lilv_node_free (n);

        if (midiInput < 0)
        {
            if (midiInput == -1)
                std::fprintf (stderr, "error: the plug-in has no MIDI input\n");

            lilv_instance_free (instance);
            return result;
        }

        // The preset goes in before activation, as a host restores a session: the state interface
        // belongs to the instantiation class, never concurrent with run().
        if (h.preset != nullptr)
        {
            PortValues pv { &h, &controls };
            lilv_state_restore (h.preset, instance, setPortValue, &pv, 0, h.features.data());
        }

        const auto sequenceType = h.urids.map (LV2_ATOM__Sequence), chunkType = h.urids.map (LV2_ATOM__Chunk);
        const auto midiType = h.urids.map (LV2_MIDI__MidiEvent), objectType = h.urids.map (LV2_ATOM__Object);
        const auto patchSet = h.urids.map ("http://lv2plug.in/ns/ext/patch#Set");
        const auto patchProperty = h.urids.map ("http://lv2plug.in/ns/ext/patch#property");
        const auto patchValue = h.urids.map ("http://lv2plug.in/ns/ext/patch#value");
        const auto uridType = h.urids.map (LV2_ATOM__URID), floatType = h.urids.map (LV2_ATOM__Float);

        const auto totalBlocks = (std::uint64_t) std::ceil (phrase.seconds * s.rate / s.block);
        const auto numOutputs = std::min<size_t> (2, audioOutputs.size());

        if (left != nullptr)
        {
            left->assign (totalBlocks * s.block, 0.0f);
            right->assign (totalBlocks * s.block, 0.0f);
        }

        result.blocks.assign (totalBlocks, 0.0);
        lilv_instance_activate (instance);
        double cpu = 0.0, worst = 0.0;
        size_t next = 0;

        for (std::uint64_t b = 0; b < totalBlocks; ++b)
        {
            const auto start = b * s.block;

            for (auto i : atomInputs)
            {
                auto* seq = atoms[i].sequence();
                seq->atom.type = sequenceType;
                seq->atom.size = sizeof (LV2_Atom_Sequence_Body);
                seq->body.unit = 0;
                seq->body.pad = 0;
            }

            for (auto i : atomOutputs)
            {
                auto* a = reinterpret_cast<LV2_Atom*> (atoms[i].words.data());
                a->type = chunkType;
                a->size = atoms[i].capacity - (std::uint32_t) sizeof (LV2_Atom);
            }

            auto& midi = atoms[(size_t) midiInput];

            if (b == 0)
            {
                // patch:Set { patch:property <parameter>, patch:value (float) } per parameter.
                for (const auto& [id, value] : s.params)
                {
                    const auto key = id.find (':') == std::string::npos ? s.uri + ":" + id : id;
                    struct Property { std::uint32_t key, context; LV2_Atom atom; std::uint32_t body, pad; };
                    struct SetBody { LV2_Atom_Object_Body object; Property property, value; } body {};
                    body.object.otype = patchSet;
                    body.property = { patchProperty, 0, { 4, uridType }, h.urids.map (key.c_str()), 0 };
                    body.value = { patchValue, 0, { 4, floatType }, 0, 0 };
                    std::memcpy (&body.value.body, &value, 4);

                    if (! midi.append (0, objectType, &body, sizeof body))
                        std::fprintf (stderr, "warning: no room for the parameter %s\n", id.c_str());
                }
            }

            for (; next < phrase.events.size(); ++next)
            {
                const auto frame = (std::uint64_t) std::llround (phrase.events[next].seconds * s.rate);

                if (frame >= start + s.block)
                    break;

                const auto& bytes = phrase.events[next].bytes;

                if (! midi.append ((std::int64_t) (frame - start), midiType, bytes.data(), (std::uint32_t) bytes.size()))
                    std::fprintf (stderr, "warning: MIDI event dropped\n");
            }

            const auto t0 = threadSeconds();
            lilv_instance_run (instance, s.block);
            const auto spent = threadSeconds() - t0;
            cpu += spent;
            result.blocks[b] = spent;

            if (spent > worst)
            {
                worst = spent;
                result.worstBlockAt = (double) start / s.rate;
            }

            if (left != nullptr)
                for (size_t c = 0; c < numOutputs; ++c)
                    std::memcpy ((c == 0 ? left : right)->data() + start, audio[audioOutputs[c]].data(), s.block * sizeof (float));
        }

        lilv_instance_deactivate (instance);
        lilv_instance_free (instance);
        result.cpu = cpu;
        result.worstBlock = worst;
        return result;
    }

    /** The presets that name the plug-in in lv2:appliesTo, with their labels, sorted by URI. */
    std::vector<std::pair<std::string, std::string>> presetsOf (const Host& h)
    {
        auto* presetClass = lilv_new_uri (h.world, LV2_PRESETS__Preset);
        auto* labelPredicate = lilv_new_uri (h.world, "http://www.w3.org/2000/01/rdf-schema#label");
        auto* related = lilv_plugin_get_related (h.plugin, presetClass);
        std::vector<std::pair<std::string, std::string>> found;

        LILV_FOREACH (nodes, i, related)
        {
            const auto* preset = lilv_nodes_get (related, i);
            lilv_world_load_resource (h.world, preset);   // the label lives in the preset's own file
            auto* label = lilv_world_get (h.world, preset, labelPredicate, nullptr);
            found.emplace_back (lilv_node_as_uri (preset), label != nullptr ? lilv_node_as_string (label) : "");
            lilv_node_free (label);
        }

        lilv_nodes_free (related);
        lilv_node_free (labelPredicate);
        lilv_node_free (presetClass);
        std::sort (found.begin(), found.end());
        return found;
    }

    /** The preset's state, or nothing (with the reason on stderr) when the plug-in has no such
        preset. */
    LilvState* loadPreset (Host& h, const std::string& uri)
    {
        const auto known = presetsOf (h);

        if (std::none_of (known.begin(), known.end(), [&] (const auto& p) { return p.first == uri; }))
        {
            std::fprintf (stderr, "error: <%s> is not a preset of <%s> (%zu known; see --list-presets)\n",
                          uri.c_str(), lilv_node_as_uri (lilv_plugin_get_uri (h.plugin)), known.size());
            return nullptr;
        }

        auto* node = lilv_new_uri (h.world, uri.c_str());
        lilv_world_load_resource (h.world, node);
        auto* state = lilv_state_new_from_world (h.world, &h.map, node);
        lilv_node_free (node);

        if (state == nullptr)
            std::fprintf (stderr, "error: the preset <%s> has no state that lilv can read\n", uri.c_str());

        return state;
    }

    [[noreturn]] void usage()
    {
        std::fprintf (stderr, "usage: kivo_lv2host URI chord8|busy8 [--rate HZ] [--block N] [--repeat N] [--preset PRESET_URI]\n"
                              "                    [--param ID=VALUE ...] [--write-midi FILE.mid] [--wav OUT.wav]\n"
                              "       kivo_lv2host URI --list-presets\n");
        std::exit (2);
    }
}

int main (int argc, char** argv)
{
    Settings s;
    std::string phraseName, midiPath;
    std::vector<std::string> positional;
    bool listPresets = false;

    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        auto value = [&] { if (i + 1 >= argc) usage(); return std::string (argv[++i]); };

        if (a == "--rate")             s.rate = (std::uint32_t) std::stoul (value());
        else if (a == "--block")       s.block = (std::uint32_t) std::stoul (value());
        else if (a == "--repeat")      s.repeat = std::max (1, std::stoi (value()));
        else if (a == "--wav")         s.wavPath = value();
        else if (a == "--write-midi")  midiPath = value();
        else if (a == "--preset")      s.presetUri = value();
        else if (a == "--list-presets") listPresets = true;
        else if (a == "--param")
        {
            const auto kv = value();
            const auto eq = kv.rfind ('=');

            if (eq == std::string::npos)
                usage();

            s.params.emplace_back (kv.substr (0, eq), std::stof (kv.substr (eq + 1)));
        }
        else if (! a.empty() && a[0] == '-') usage();
        else positional.push_back (a);
    }

    if (positional.size() != (listPresets ? 1u : 2u) || s.block == 0 || s.rate == 0)
        usage();

    s.uri = positional[0];
    phraseName = listPresets ? "chord8" : positional[1];

    if (phraseName != "chord8" && phraseName != "busy8")
        usage();

    const auto phrase = phraseName == "chord8" ? chord8() : busy8();

    if (! midiPath.empty() && ! writeMidiFile (phrase, midiPath))
    {
        std::fprintf (stderr, "error: cannot write %s\n", midiPath.c_str());
        return 6;
    }

    Host h;
    h.world = lilv_world_new();
    lilv_world_load_all (h.world);
    auto* uriNode = lilv_new_uri (h.world, s.uri.c_str());
    h.plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (h.world), uriNode);
    lilv_node_free (uriNode);

    if (h.plugin == nullptr)
    {
        std::fprintf (stderr, "error: no plug-in <%s> on the LV2 path\n", s.uri.c_str());
        return 3;
    }

    if (listPresets)
    {
        for (const auto& [uri, label] : presetsOf (h))
            std::printf ("%s\t%s\n", uri.c_str(), label.c_str());

        lilv_world_free (h.world);
        return 0;
    }

    h.prepare (s);

    if (! s.presetUri.empty() && (h.preset = loadPreset (h, s.presetUri)) == nullptr)
        return 4;

    std::vector<double> cpu;
    double worstBlock = 0.0, worstBlockAt = 0.0;
    std::vector<double> steadyBlocks;   // each block's shortest run() over the repeats, CPU seconds
    std::vector<float> left, right;

    for (int r = 0; r < s.repeat; ++r)
    {
        const auto render = renderOnce (h, s, phrase, r == 0 ? &left : nullptr, r == 0 ? &right : nullptr);

        if (render.cpu < 0.0)
            return 5;

        cpu.push_back (render.cpu);

        if (r == 0)
            steadyBlocks = render.blocks;
        else
            for (size_t b = 0; b < steadyBlocks.size(); ++b)
                steadyBlocks[b] = std::min (steadyBlocks[b], render.blocks[b]);

        if (r == 0 || render.worstBlock < worstBlock)
        {
            worstBlock = render.worstBlock;
            worstBlockAt = render.worstBlockAt;
        }
    }

    if (! s.wavPath.empty() && ! writeWav (left, right, s.rate, s.wavPath))
    {
        std::fprintf (stderr, "error: cannot write %s\n", s.wavPath.c_str());
        return 6;
    }

    float peak = 0.0f;

    for (const auto* channel : { &left, &right })
        for (auto v : *channel)
            peak = std::max (peak, std::abs (v));

    const auto audioSeconds = std::ceil (phrase.seconds * s.rate / s.block) * s.block / s.rate;
    std::sort (cpu.begin(), cpu.end());
    const auto blockSeconds = (double) s.block / s.rate;
    const auto steadyWorst = std::max_element (steadyBlocks.begin(), steadyBlocks.end());
    const auto steadyWorstAt = (double) (steadyWorst - steadyBlocks.begin()) * blockSeconds;
    // The longest steady block after the first (0 for a phrase of one block).
    const auto steadyLater = std::max_element (steadyBlocks.begin() + 1, steadyBlocks.end());
    const auto steadyLaterLoad = steadyLater == steadyBlocks.end() ? 0.0 : *steadyLater / blockSeconds;
    const auto steadyLaterAt = steadyLater == steadyBlocks.end() ? 0.0 : (double) (steadyLater - steadyBlocks.begin()) * blockSeconds;
    std::printf ("RESULT uri=%s phrase=%s rate=%u block=%u audio_s=%.3f runs=%d cpu_best=%.5f rtf_best=%.2f "
                 "worst_block_load=%.4f worst_block_at=%.3f steady_worst_load=%.4f steady_worst_at=%.3f "
                 "rtf_med=%.2f peak=%.4f first_block_load=%.4f steady_later_load=%.4f steady_later_at=%.3f%s%s\n",
                 s.uri.c_str(), phraseName.c_str(), s.rate, s.block, audioSeconds, s.repeat, cpu.front(),
                 audioSeconds / cpu.front(), worstBlock / blockSeconds, worstBlockAt, *steadyWorst / blockSeconds,
                 steadyWorstAt, audioSeconds / cpu[cpu.size() / 2], peak, steadyBlocks.front() / blockSeconds,
                 steadyLaterLoad, steadyLaterAt, s.presetUri.empty() ? "" : " preset=", s.presetUri.c_str());

    if (h.preset != nullptr)
        lilv_state_free (h.preset);

    lilv_world_free (h.world);
    return peak > 0.0f ? 0 : 7;   // a silent render measured nothing
}
