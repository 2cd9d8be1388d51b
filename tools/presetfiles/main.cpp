// Writes the factory presets as preset files for hosts and the Standalone app at build time:
//   kivo-preset-files lv2 <bundle folder> <plug-in URI>   presets.ttl and manifest entries
//   kivo-preset-files vst3 <output folder>                one .vstpreset per preset
//   kivo-preset-files state <output folder>               <Category>/<Name>.kivostate per preset

#include "PresetFiles.h"

#include <iostream>

// Loads the factory bank once, then the first argument together with the exact argument count
// picks one writer. Each branch returns by itself, so a call that matches none falls through to
// the usage text. The exit code is 0 on success, 1 when the bank, a folder or a file fails, and 2
// for a wrong call; an empty bank is reported before the arguments are looked at.
int main (int argc, char** argv)
{
    // Declared first so that it is destroyed last, after the other locals that use JUCE.
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const juce::StringArray args (argv + 1, argc - 1);
    const auto bank = kivo::presets::factoryBank();

    if (bank.empty())
    {
        std::cerr << "kivo-preset-files: the factory preset bank is empty or does not parse\n";
        return 1;
    }

    if (args.size() == 3 && args[0] == "lv2")
    {
        const auto error = kivo::presets::writeLv2Presets (bank, juce::File (args[1]), args[2]);

        // The writer reports failure through its text; an empty string means success.
        if (error.isNotEmpty())
        {
            std::cerr << "kivo-preset-files: " << error << '\n';
            return 1;
        }

        return 0;
    }

    if (args.size() == 2 && args[0] == "vst3")
    {
        const juce::File folder (args[1]);
        // Clears presets left from an earlier run, so the path must name a folder that holds
        // nothing else worth keeping.
        folder.deleteRecursively();

        if (! folder.createDirectory())
        {
            std::cerr << "kivo-preset-files: cannot create " << folder.getFullPathName() << '\n';
            return 1;
        }

        const auto classId = kivo::presets::vst3ComponentClassId();

        for (const auto& preset : bank)
        {
            // File names must differ between presets, since a later one replaces an earlier one of
            // the same name.
            const auto file = folder.getChildFile (kivo::presets::fileNameFor (preset) + ".vstpreset");
            const auto data = kivo::presets::vst3PresetFor (preset, classId);

            // The first failure ends the run and leaves the files already written in place.
            if (! file.replaceWithData (data.getData(), data.getSize()))
            {
                std::cerr << "kivo-preset-files: cannot write " << file.getFullPathName() << '\n';
                return 1;
            }
        }

        return 0;
    }

    if (args.size() == 2 && args[0] == "state")
    {
        const auto error = kivo::presets::writeStateFiles (bank, juce::File (args[1]));

        if (error.isNotEmpty())
        {
            std::cerr << "kivo-preset-files: " << error << '\n';
            return 1;
        }

        return 0;
    }

    std::cerr << "usage: kivo-preset-files lv2 BUNDLE URI | vst3 FOLDER | state FOLDER\n";
    return 2;
}
