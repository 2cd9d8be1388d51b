// The `kivo` Python module (its compiled part, kivo._kivo): the processor the plug-in runs, driven
// offline as `kivo render` drives it, and the batch renderer, rendering straight into numpy
// arrays. Rendering releases the interpreter's lock; a Synth renders one call at a time (its own
// mutex), and any number of Synths and batches may render on different threads at once.

#include "BatchRender.h"
#include "FactoryPresets.h"
#include "Phrases.h"
#include "PluginProcessor.h"
#include "Render.h"
#include "RenderPlan.h"
#include "Settings.h"
#include "Text.h"
#include "UsageError.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

namespace py = pybind11;
namespace params = kivo::params;

namespace
{
    // Gives the text that parameterList puts under "kind" in each parameter's dict.
    const char* kindName (params::Kind kind)
    {
        switch (kind)
        {
            case params::Kind::floating: return "float";
            case params::Kind::boolean:  return "bool";
            case params::Kind::choice:   return "choice";
            case params::Kind::integer:  return "int";
        }

        // Reached only by a value that matches none of the four cases, so that the function still
        // returns a text.
        return "float";
    }

    std::string str (std::string_view text) { return std::string (text); }

    // A double as the shortest text that reads back as the same double, for the checks that
    // quote the value and for --at style settings given as numbers.
    juce::String exactText (double value)
    {
        // The shortest form of a double needs at most 24 characters, as in
        // -2.2250738585072014e-308, so 64 leave ample room and the result needs no error check.
        char text[64];
        const auto result = std::to_chars (text, text + sizeof (text), value);
        // to_chars writes no terminating zero, so the length comes from the end pointer it
        // returns: 440.0 gives the three characters 440, and 0.1 gives 0.1.
        return juce::String (text, (size_t) (result.ptr - text));
    }

    /** A value from Python for a parameter: a number in its own units, a bool, or a text
        (a choice's name, on/off): checked as `kivo render --set` checks it; throws UsageError. */
    kivo::ResolvedSetting resolve (juce::AudioProcessor& processor, const std::string& id, const py::handle& value)
    {
        // A text goes to the text resolver, which can match choice names and on/off; everything
        // numeric takes the other path below.
        if (py::isinstance<py::str> (value))
            return kivo::resolveParameterSetting (processor, juce::String (id), juce::String (value.cast<std::string>()));

        // The __float__ test lets in numbers that are not Python's own types, such as numpy's
        // float32. A bool is cast like any number, so True arrives as 1.0 and False as 0.0.
        if (py::isinstance<py::bool_> (value) || py::isinstance<py::int_> (value) || py::isinstance<py::float_> (value)
            || py::hasattr (value, "__float__"))
            return kivo::resolveParameterValue (processor, juce::String (id), value.cast<double>());

        throw kivo::UsageError ("value of '" + id + "' must be a number or a text, not "
                                + py::str (value.get_type().attr ("__name__")).cast<std::string>());
    }

    // Sets one parameter that resolve has already checked. The value handed over is the normalised
    // one, between 0 and 1, not the one in the parameter's own units, and the gesture calls must
    // stay paired around it as a host expects of an edit.
    void apply (const kivo::ResolvedSetting& setting)
    {
        setting.parameter->beginChangeGesture();
        setting.parameter->setValueNotifyingHost (setting.normalisedValue);
        setting.parameter->endChangeGesture();
    }

    // Reads each parameter's current value in its own units, in the order of params::table;
    // resolvePatches relies on that order for its result. Every id in the table must exist in the
    // processor's tree, since the pointer looked up here is read without a null test.
    params::Values heldValues (MORAVEAudioProcessor& processor)
    {
        params::Values values {};

        for (int i = 0; i < params::count; ++i)
            values[(size_t) i] = processor.apvts.getRawParameterValue (juce::String (str (params::table[(size_t) i].id)))->load();

        return values;
    }

    // Keys the values by parameter id. Each float is widened to a double, so a held 0.1 shows in
    // Python as 0.10000000149011612; a choice shows as its index, not its name.
    py::dict valuesDict (const params::Values& values)
    {
        py::dict d;

        for (int i = 0; i < params::count; ++i)
            d[py::str (str (params::table[(size_t) i].id))] = (double) values[(size_t) i];

        return d;
    }

    // Copies two channels into one array of shape (2, frames). Rows lie one after the other: with
    // 3 frames the left channel fills elements 0 to 2 and the right 3 to 5. The frame count comes
    // from the left channel alone, so both must have the same length. It creates a Python object,
    // so the caller must hold the interpreter's lock.
    py::array_t<float> stereoArray (std::vector<float>&& left, std::vector<float>&& right)
    {
        const auto frames = (py::ssize_t) left.size();
        py::array_t<float> result ({ (py::ssize_t) 2, frames });
        auto* data = result.mutable_data();
        std::copy (left.begin(), left.end(), data);
        std::copy (right.begin(), right.end(), data + frames);
        return result;
    }

    std::int64_t randomSeed()
    {
        std::random_device device;
        // Two 32-bit draws make one 64-bit seed, the first in the upper half and the second in the
        // lower. The work is done unsigned, so that shifting into the top bit is well defined, and
        // converted last.
        return (std::int64_t) (((std::uint64_t) device() << 32) ^ (std::uint64_t) device());
    }

    //==============================================================================
    /** The processor with its values; every render starts a fresh processor from these values
        (its state), so that each begins from silence. */
    class Synth
    {
    public:
        // A seed left out is drawn once here and then kept, so all renders of one Synth start from
        // the same noise seed, and the seed property tells the caller which one to pass to repeat
        // them.
        Synth (double sampleRate, int blockSize, std::optional<std::int64_t> seed)
            : rate (sampleRate), block (blockSize), noiseSeed (seed ? *seed : randomSeed())
        {
            // Written as a negated range test so that NaN, which fails every comparison, is
            // refused too. Both ends are allowed.
            if (! (rate >= 8000.0 && rate <= 384000.0))
                throw kivo::UsageError ("sample rate " + exactText (rate).toStdString() + " Hz is outside 8000 to 384000");

            if (block < 1 || block > 8192)
                throw kivo::UsageError ("block size " + std::to_string (block) + " is outside 1 to 8192");
        }

        void set (const py::kwargs& values)
        {
            // Held from the first check to the last change, so that a render on another thread
            // copies the values from before this call or after it, never a mixture.
            std::lock_guard<std::mutex> lock (mutex);

            // Every value checked before any is applied: a refused call changes nothing.
            std::vector<kivo::ResolvedSetting> settings;

            // Each setting is resolved against the values held before the call, as none is applied
            // until the whole list has passed.
            for (const auto& item : values)
                settings.push_back (resolve (processor, item.first.cast<std::string>(), item.second));

            for (const auto& setting : settings)
                apply (setting);
        }

        void loadPreset (const std::string& name)
        {
            // The lookup touches nothing of this Synth, so it runs before the mutex is taken, and
            // an unknown name leaves the held values as they were.
            const auto preset = kivo::presets::findFactoryPreset (juce::String (name));

            if (! preset)
                throw kivo::UsageError ("no factory sound is called '" + name + "' (see kivo.presets())");

            std::lock_guard<std::mutex> lock (mutex);
            kivo::presets::applyPreset (processor, *preset);
        }

        py::dict values()
        {
            std::lock_guard<std::mutex> lock (mutex);
            return valuesDict (heldValues (processor));
        }

        py::bytes state()
        {
            std::lock_guard<std::mutex> lock (mutex);
            juce::MemoryBlock blob;
            processor.getStateInformation (blob);
            // py::bytes takes its own copy, so the block may go out of scope on return.
            return py::bytes (static_cast<const char*> (blob.getData()), blob.getSize());
        }

        void loadState (const py::bytes& bytes)
        {
            const auto blob = std::string (bytes);

            // setStateInformation returns nothing, so the bytes are parsed once beforehand to find
            // out whether they can be read; refused bytes never reach the processor. The size is
            // capped at 1073741824 for the conversion to int, and the second test refuses anything
            // longer, so the plain cast further down stays in range.
            if (! MORAVEAudioProcessor::readStateTree (blob.data(), (int) std::min<size_t> (blob.size(), 1u << 30)).isValid()
                || blob.size() > (1u << 30))
                throw kivo::UsageError ("not a readable Kivo Synth state (empty, truncated or damaged)");

            std::lock_guard<std::mutex> lock (mutex);
            processor.setStateInformation (blob.data(), (int) blob.size());
        }

        // Renders a MIDI file with this Synth's values plus settings that change at given times.
        // Each entry of at is checked for shape and time and turned into the text form that the
        // command line uses, and renderPhrase does the rest.
        py::array_t<float> renderMidi (const std::string& path, double tail, const std::vector<py::tuple>& at)
        {
            kivo::RenderOptions options = renderOptions (tail);

            for (const auto& change : at)
            {
                if (change.size() != 3)
                    throw kivo::UsageError ("each timed setting is (seconds, id, value)");

                kivo::TimedSetting timed;
                timed.seconds = change[0].cast<double>();
                timed.id = juce::String (change[1].cast<std::string>());
                const auto value = change[2];
                // A text is passed on as it stands; a number becomes its exact text, so 0.1 is
                // written as 0.1 and loses nothing on the way back to a double.
                timed.value = py::isinstance<py::str> (value) ? juce::String (value.cast<std::string>())
                                                              : exactText (value.cast<double>());
                // The whole setting in its command-line form, for messages that quote it: 0.5
                // seconds and the value 440 give 0.5:id=440, with the parameter's own id in the
                // middle.
                timed.text = exactText (timed.seconds) + ":" + timed.id + "=" + timed.value;

                // The negated test refuses NaN as well as negative times.
                if (! (timed.seconds >= 0.0))
                    throw kivo::UsageError ("timed setting '" + timed.text.toStdString() + "' has a negative time");

                options.timedSettings.push_back (timed);
            }

            // A relative path is taken from the process's current directory, while an absolute one
            // is used unchanged.
            const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (path));
            // The file is read only when renderPhrase calls this function, at which point the
            // interpreter's lock is released, so it captures a juce::File and no Python object.
            // With no fixed length given, the plan's own length stands.
            return renderPhrase ([file] (double sampleRate) { return kivo::loadMidiFile (file, sampleRate); },
                                 options, std::nullopt);
        }

        // Turns (note, velocity, start, duration) tuples into a phrase and renders it. All
        // arguments are checked first, so a bad note costs no processor.
        py::array_t<float> renderNotes (const std::vector<std::tuple<int, int, double, double>>& notes,
                                        std::optional<double> seconds, double tail)
        {
            for (const auto& [note, velocity, start, duration] : notes)
            {
                if (note < 0 || note > 127)
                    throw kivo::UsageError ("note " + std::to_string (note) + " is outside 0 to 127");

                // Velocity starts at 1 because MIDI reads a note-on with velocity 0 as a note-off.
                if (velocity < 1 || velocity > 127)
                    throw kivo::UsageError ("velocity " + std::to_string (velocity) + " is outside 1 to 127");

                // Start and duration are limited separately, so a note may end as late as their
                // sum, 7200 seconds. NaN fails both tests and is refused.
                if (! (start >= 0.0 && start <= kivo::maxBatchSeconds) || ! (duration >= 0.0 && duration <= kivo::maxBatchSeconds))
                    throw kivo::UsageError ("a note's start and duration must lie between 0 and 3600 seconds");
            }

            if (seconds && ! (*seconds > 0.0 && *seconds <= kivo::maxBatchSeconds))
                throw kivo::UsageError ("seconds must lie in (0, 3600]");

            // The notes are captured by value as plain C++ data, so the phrase can be built
            // without the interpreter's lock.
            const auto makePhrase = [notes] (double sampleRate)
            {
                kivo::Phrase phrase;

                for (const auto& [note, velocity, start, duration] : notes)
                {
                    phrase.events.push_back ({ kivo::secondsToSample (start, sampleRate),
                                               juce::MidiMessage::noteOn (1, note, (juce::uint8) velocity) });
                    phrase.events.push_back ({ kivo::secondsToSample (start + duration, sampleRate),
                                               juce::MidiMessage::noteOff (1, note) });
                    phrase.lastEventSeconds = std::max (phrase.lastEventSeconds, start + duration);
                }

                // Time order; at equal times a note-off first, so that a note ending where the
                // same note starts again does not cut the new one.
                std::stable_sort (phrase.events.begin(), phrase.events.end(), [] (const auto& a, const auto& b)
                {
                    // Times are compared as whole samples and not as seconds, so two moments that
                    // fall on the same sample count as equal and go on to the next test.
                    if (a.samplePosition != b.samplePosition)
                        return a.samplePosition < b.samplePosition;

                    return a.message.isNoteOff() && ! b.message.isNoteOff();
                });

                return phrase;
            };

            // With a fixed length the tail plays no part: renderPhrase replaces the planned frame
            // count, so a tail passed along with seconds is neither used nor checked.
            return renderPhrase (makePhrase, renderOptions (seconds ? 0.0 : tail), seconds);
        }

        double sampleRate() const noexcept { return rate; }
        int blockSize() const noexcept { return block; }
        std::int64_t seed() const noexcept { return noiseSeed; }

    private:
        kivo::RenderOptions renderOptions (double tail) const
        {
            // Runs before renderPhrase is entered, so a tail out of range is refused without
            // waiting for the mutex. NaN is refused as well.
            if (! (tail >= 0.0 && tail <= 3600.0))
                throw kivo::UsageError ("tail " + exactText (tail).toStdString() + " s is outside 0 to 3600 seconds");

            kivo::RenderOptions options;
            options.sampleRate = rate;
            options.blockSize = block;
            options.tailSeconds = tail;
            options.bitsPerSample = 32;
            return options;
        }

        // The one path by which a Synth renders: it copies the held values into a new processor,
        // plans, renders into two vectors and makes the array. makePhrase is called with the
        // interpreter's lock released, so it must not touch Python objects; it may throw
        // UsageError, which unwinds through both locks.
        template <typename MakePhrase>
        py::array_t<float> renderPhrase (const MakePhrase& makePhrase, const kivo::RenderOptions& options,
                                         std::optional<double> seconds)
        {
            std::vector<float> left, right;

            {
                // The order of these two lines matters. The interpreter's lock is given up before
                // waiting for the mutex, and the mutex, declared second, is released before the
                // interpreter's lock is taken back. Other methods wait for the mutex while holding
                // the interpreter's lock, so holding the mutex while waiting for that lock could
                // leave both threads stuck.
                py::gil_scoped_release released;
                std::lock_guard<std::mutex> lock (mutex);

                // A fresh processor with this one's values: fresh voices, filters and tone chain.
                MORAVEAudioProcessor fresh;
                juce::MemoryBlock blob;
                processor.getStateInformation (blob);
                fresh.setStateInformation (blob.getData(), (int) blob.getSize());
                fresh.setNoiseSeed (noiseSeed);

                auto plan = kivo::planRender (fresh, makePhrase (rate), options);

                if (seconds)
                {
                    // The requested length overrides the planned one, whether it cuts the notes
                    // short or adds time after them: 2 seconds at 48000 Hz make 96000 frames.
                    plan.frames = kivo::secondsToSample (*seconds, rate);

                    // A length above zero can still be less than a sample: 0.000001 seconds at
                    // 48000 Hz is 0.048 of one.
                    if (plan.frames < 1)
                        throw kivo::UsageError ("seconds is shorter than one sample");
                }

                left.reserve ((size_t) plan.frames);
                right.reserve ((size_t) plan.frames);

                // Each piece is appended, so pieces may be of any length as long as they come in
                // time order. The buffer must have two channels. This also runs without the
                // interpreter's lock, which is why it fills vectors and not the numpy array.
                kivo::render (fresh, plan, [&] (const juce::AudioBuffer<float>& rendered)
                {
                    const auto n = rendered.getNumSamples();
                    left.insert (left.end(), rendered.getReadPointer (0), rendered.getReadPointer (0) + n);
                    right.insert (right.end(), rendered.getReadPointer (1), rendered.getReadPointer (1) + n);
                });
            }

            // Outside the inner scope, because creating the array needs the interpreter's lock
            // back.
            return stereoArray (std::move (left), std::move (right));
        }

        // The rate, block size and seed are set in the constructor and never changed, so the
        // getters and renderOptions read them without the mutex.
        double rate;
        int block;
        std::int64_t noiseSeed;
        MORAVEAudioProcessor processor;   // holds the values; never renders
        // Guards the held values: every method that reads or changes the processor takes it, and a
        // render keeps it to the end, so calls on one Synth run one after another.
        std::mutex mutex;
    };

    //==============================================================================
    /** Raw values as a fresh processor holds them after a host sets the requested ones: one
        fresh processor per patch, since the value a parameter keeps can depend on the one it held. */
    std::vector<params::Values> resolvePatches (const py::object& patches)
    {
        std::vector<params::Values> resolved;

        // Resolves one patch on a processor of its own, so parameters that the patch does not name
        // keep a new processor's values. As in Synth::set, all settings are checked before the
        // first is applied.
        const auto resolveOne = [&] (const std::vector<std::pair<std::string, py::object>>& settings, size_t index)
        {
            MORAVEAudioProcessor processor;
            std::vector<kivo::ResolvedSetting> checked;

            try
            {
                for (const auto& [id, value] : settings)
                    checked.push_back (resolve (processor, id, value));
            }
            catch (const kivo::UsageError& e)
            {
                // Adds the patch's position, counted from 0, so that one bad entry can be found in
                // a large batch.
                throw kivo::UsageError ("patch " + std::to_string (index) + ": " + e.what());
            }

            for (const auto& setting : checked)
                apply (setting);

            resolved.push_back (heldValues (processor));
        };

        // Chooses between the two accepted forms. An array, a non-sequence or a sequence whose
        // first element is not a dict is read as a table; a list of dicts takes the loop further
        // down. An empty list has no first element to test, so it takes the loop as well and
        // yields no patches.
        if (py::isinstance<py::array> (patches) || ! py::isinstance<py::sequence> (patches)
            || (py::len (patches) > 0 && ! py::isinstance<py::dict> (patches.cast<py::sequence>()[0])))
        {
            // Converts other number types and memory layouts to contiguous doubles, copying where
            // needed. A failed conversion gives a null array and no exception, hence the test that
            // follows.
            const auto table = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure (patches);

            if (! table || table.ndim() != 2 || table.shape (1) != params::count)
                throw kivo::UsageError ("patches must be an (N, 17) array of raw values in parameter order, or a list of dicts");

            const auto rows = table.unchecked<2>();
            resolved.reserve ((size_t) rows.shape (0));

            for (py::ssize_t r = 0; r < rows.shape (0); ++r)
            {
                std::vector<std::pair<std::string, py::object>> settings;

                // Each cell becomes an (id, number) pair, so table rows pass through the same
                // checks as dicts. The column decides the parameter, in table order.
                for (int j = 0; j < params::count; ++j)
                    settings.emplace_back (str (params::table[(size_t) j].id), py::float_ (rows (r, j)));

                resolveOne (settings, (size_t) r);
            }

            return resolved;
        }

        size_t index = 0;

        for (const auto& item : patches)
        {
            // The choice of form looked at the first element only, so the later ones are tested
            // here: a dict followed by the number 5 fails as patch 1.
            if (! py::isinstance<py::dict> (item))
                throw kivo::UsageError ("patch " + std::to_string (index) + " is not a dict");

            std::vector<std::pair<std::string, py::object>> settings;

            for (const auto& entry : item.cast<py::dict>())
                settings.emplace_back (entry.first.cast<std::string>(), py::reinterpret_borrow<py::object> (entry.second));

            resolveOne (settings, index++);
        }

        return resolved;
    }

    // Renders one note per patch into an array of shape (patches, 2, frames). All checks,
    // including those on the caller's array, come before the rendering thread starts, so a refused
    // call leaves that array untouched.
    py::array_t<float> renderBatch (const py::object& patches, int note, int velocity, double duration, double seconds,
                                    double sampleRate, const py::object& seeds, std::optional<int> threads, int blockSize,
                                    const py::object& outArray)
    {
        kivo::BatchNote batchNote { note, velocity, duration, seconds, sampleRate, blockSize };
        // Comes first because resolving the patches builds a processor for each one, which would
        // be wasted on a note that is refused.
        kivo::checkBatchNote (batchNote);

        const auto values = resolvePatches (patches);
        const auto count = values.size();
        // Without seeds from the caller every patch uses seed 0, so the same call gives each patch
        // the same seed every time.
        std::vector<juce::int64> noiseSeeds (count, 0);

        if (! seeds.is_none())
        {
            const auto given = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure (seeds);

            if (! given || given.ndim() != 1 || (size_t) given.shape (0) != count)
                throw kivo::UsageError ("seeds must hold one integer per patch (" + std::to_string (count) + ")");

            std::copy (given.data(), given.data() + count, noiseSeeds.begin());
        }

        // hardware_concurrency may return 0 when the count is unknown, so at least one thread is
        // used.
        auto numThreads = threads ? *threads : (int) std::max (1u, std::thread::hardware_concurrency());

        if (numThreads < 1)
            throw kivo::UsageError ("threads must be at least 1");

        const auto frames = kivo::batchFrames (batchNote);
        // Computed in double so that a huge request cannot overflow and slip past the limit: 1000
        // patches of 176400 frames take 1411200000 bytes, about 1.3 GiB.
        const auto bytes = (double) count * 2.0 * (double) frames * sizeof (float);

        // Refused before anything is allocated: an array larger than the machine's memory would
        // only be paged to death or killed.
        const auto memoryBytes = (double) juce::SystemStats::getMemorySizeInMegabytes() * 1024.0 * 1024.0;

        if (bytes > memoryBytes)
            throw kivo::UsageError ("the batch would take " + juce::String (bytes / (1024.0 * 1024 * 1024), 1).toStdString()
                                    + " GiB, more than this machine's memory; render it in smaller batches");

        py::array_t<float> result;

        if (outArray.is_none())
        {
            result = py::array_t<float> ({ (py::ssize_t) count, (py::ssize_t) 2, (py::ssize_t) frames });
        }
        else
        {
            // A caller's array, filled in place (numpy's out=): a dataset reuses one for every shard.
            const auto given = py::array::ensure (outArray);

            // The caller's array must match as it is. Converting it would fill a copy and leave
            // the original unchanged, and the renderer writes through a bare pointer, so the
            // elements must be 32-bit floats lying one after another.
            if (! given || ! py::isinstance<py::array_t<float>> (given) || given.ndim() != 3 || (size_t) given.shape (0) != count
                || given.shape (1) != 2 || given.shape (2) != (py::ssize_t) frames
                || (given.flags() & py::array::c_style) == 0 || ! given.writeable())
                throw kivo::UsageError ("out must be a writable, C-contiguous float32 array of shape (" + std::to_string (count)
                                        + ", 2, " + std::to_string (frames) + ")");

            result = py::reinterpret_borrow<py::array_t<float>> (given);
        }

        auto* out = result.mutable_data();

        // The whole batch in one call, so that its sounds are grouped across all of it (groups of
        // one oscillator count and one length cost least). It renders on threads of its own; this
        // thread looks for Ctrl-C meanwhile (a signal is Python's to check, under its lock) and
        // stops the batch between groups when one comes.
        std::atomic<bool> stop { false };
        // Used by this thread alone, unlike stop, which both threads share and which is therefore
        // atomic.
        bool interrupted = false;
        std::exception_ptr failure;

        {
            py::gil_scoped_release released;
            std::promise<void> finished;
            auto done = finished.get_future();

            std::thread renderer ([&]
            {
                try
                {
                    kivo::renderBatch (values.data(), noiseSeeds.data(), count, batchNote, out, numThreads, &stop);
                }
                catch (...)
                {
                    // An exception leaving a thread's function would end the process, so it is
                    // kept and thrown again on the calling thread. The promise is fulfilled either
                    // way; otherwise the loop below would wait for ever.
                    failure = std::current_exception();
                }

                finished.set_value();
            });

            // Wakes every 50 milliseconds and takes the interpreter's lock just for the signal
            // check, so other Python threads can run in between. It ends when the batch does or at
            // the first interrupt.
            while (done.wait_for (std::chrono::milliseconds (50)) != std::future_status::ready && ! interrupted)
            {
                py::gil_scoped_acquire acquired;

                // A nonzero result means that a signal handler raised, usually KeyboardInterrupt,
                // and that the Python error is now set. Python runs its handlers on the main
                // thread only, so a call made from another thread gets 0 here.
                if (PyErr_CheckSignals() != 0)
                {
                    interrupted = true;
                    stop = true;
                }
            }

            // Needed after an interrupt too: the thread uses this function's locals by reference,
            // and destroying an unjoined thread ends the process. The interpreter's lock stays
            // released while waiting for the current groups to finish.
            renderer.join();
        }

        // Picks up the Python error that the signal check left set. It is tested first, so an
        // interrupt takes precedence over a failure in the renderer.
        if (interrupted)
            throw py::error_already_set();

        // Read only after the join, so the other thread's write is complete. Thrown with the
        // interpreter's lock held, a UsageError can reach the translator registered in the module.
        if (failure)
            std::rethrow_exception (failure);

        return result;
    }

    // Shows what resolvePatches makes of the patches without rendering: one array in the
    // parameters' own units and one in the 0 to 1 form. Row is patch and column is parameter, in
    // table order in both.
    py::tuple patchValues (const py::object& patches)
    {
        const auto values = resolvePatches (patches);
        py::array_t<double> raw ({ (py::ssize_t) values.size(), (py::ssize_t) params::count });
        py::array_t<double> normalised ({ (py::ssize_t) values.size(), (py::ssize_t) params::count });
        auto r = raw.mutable_unchecked<2>();
        auto n = normalised.mutable_unchecked<2>();
        // Serves only to convert with its parameters' ranges; no value is ever set on it.
        MORAVEAudioProcessor processor;

        for (size_t i = 0; i < values.size(); ++i)
            for (int j = 0; j < params::count; ++j)
            {
                auto* parameter = processor.apvts.getParameter (juce::String (str (params::table[(size_t) j].id)));
                r ((py::ssize_t) i, j) = (double) values[i][(size_t) j];
                n ((py::ssize_t) i, j) = (double) parameter->convertTo0to1 (values[i][(size_t) j]);
            }

        return py::make_tuple (raw, normalised);
    }

    py::list parameterList()
    {
        py::list list;

        for (const auto& p : params::table)
        {
            py::dict d;
            d["id"] = str (p.id);
            d["name"] = str (p.name);
            d["kind"] = kindName (p.kind);
            d["min"] = (double) p.minimum;
            d["max"] = (double) p.maximum;
            d["default"] = (double) p.defaultValue;
            d["unit"] = str (p.unit);
            py::list choices;

            // Reads only the first numChoices entries; a parameter without choices gets an empty
            // list, so the key is present in every dict.
            for (int c = 0; c < p.numChoices; ++c)
                choices.append (str (p.choices[(size_t) c]));

            d["choices"] = choices;
            list.append (d);
        }

        return list;
    }

    py::list presetList()
    {
        py::list list;

        // Keeps the bank's order.
        for (const auto& preset : kivo::presets::factoryBank())
            list.append (py::make_tuple (preset.name.toStdString(), preset.category.toStdString()));

        return list;
    }
}

PYBIND11_MODULE (_kivo, m)
{
    // The framework's globals for the life of the interpreter (never torn down: other modules'
    // threads may still hold processors while the interpreter exits).
    static auto* juceInitialiser = new juce::ScopedJuceInitialiser_GUI();
    juce::ignoreUnused (juceInitialiser);

    // Turns UsageError into Python's ValueError with the same message. Any other exception leaves
    // this function again, and pybind11 then offers it to its other translators.
    py::register_exception_translator ([] (std::exception_ptr error)
    {
        try
        {
            if (error)
                std::rethrow_exception (error);
        }
        catch (const kivo::UsageError& e)
        {
            PyErr_SetString (PyExc_ValueError, e.what());
        }
    });

    m.attr ("__version__") = KIVO_VERSION;
    m.def ("parameters", &parameterList, "The seventeen parameters in table order, as dicts.");
    m.def ("presets", &presetList, "The factory sounds as (name, category) pairs.");
    m.def ("patch_values", &patchValues, py::arg ("patches"),
           "The raw values a synth really holds for each patch, and their 0-1 forms: two (N, 17) float64 arrays.");
    // The default rate here is 44100 Hz, while a Synth defaults to 48000, so pass the rate
    // explicitly when comparing the two.
    m.def ("render_batch", &renderBatch, py::arg ("patches"), py::arg ("note") = 60, py::arg ("velocity") = 100,
           py::arg ("duration") = 1.0, py::arg ("seconds") = 4.0, py::arg ("sample_rate") = 44100.0,
           py::arg ("seeds") = py::none(), py::arg ("threads") = py::none(), py::arg ("block_size") = 512,
           py::arg ("out") = py::none(),
           "One note per patch, every patch its own sound: float32 array (N, 2, frames).");

    py::class_<Synth> (m, "Synth")
        .def (py::init<double, int, std::optional<std::int64_t>>(), py::arg ("sample_rate") = 48000.0,
              py::arg ("block_size") = 512, py::arg ("seed") = py::none())
        .def ("set", &Synth::set)
        .def ("load_preset", &Synth::loadPreset, py::arg ("name"))
        .def_property_readonly ("values", &Synth::values)
        .def ("state", &Synth::state)
        .def ("load_state", &Synth::loadState, py::arg ("state"))
        .def ("render_midi", &Synth::renderMidi, py::arg ("path"), py::arg ("tail") = 2.0,
              py::arg ("at") = std::vector<py::tuple> {})
        .def ("render_notes", &Synth::renderNotes, py::arg ("notes"), py::arg ("seconds") = py::none(),
              py::arg ("tail") = 2.0)
        .def_property_readonly ("sample_rate", &Synth::sampleRate)
        .def_property_readonly ("block_size", &Synth::blockSize)
        .def_property_readonly ("seed", &Synth::seed);
}
