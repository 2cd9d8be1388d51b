// The Debian package that `cmake --build build --target package` writes, read with dpkg-deb: what
// it installs where, with which owner and permissions, its control fields, and stripped
// binaries. Skipped while no package has been built.

#include "FactorySoundNames.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{
    namespace fs = std::filesystem;

    const std::string version = KIVO_PACKAGE_VERSION;

    // Runs the command through the shell and returns its standard output. The exit status is
    // dropped and a pipe that fails to open gives an empty string, so callers must judge success
    // by the text. Error output is included only if the command redirects it.
    std::string capture (const std::string& command)
    {
        std::string output;

        if (auto* pipe = popen (command.c_str(), "r"))
        {
            char buffer[512];

            // A line longer than 511 characters arrives in several pieces, which appending joins
            // again.
            while (std::fgets (buffer, sizeof (buffer), pipe) != nullptr)
                output += buffer;

            pclose (pipe);
        }

        return output;
    }

    // The quotes keep paths with spaces, such as "Kivo Synth.so", in one shell argument. The path
    // itself must not contain a single quote.
    std::string shellQuoted (const fs::path& path) { return "'" + path.string() + "'"; }

    /** kivo-synth_<version>_<architecture>.deb in the build folder, or an empty path. */
    fs::path findPackage()
    {
        // The closing underscore ends the version, so 1.2 does not match a package of 1.20.
        const auto prefix = "kivo-synth_" + version + "_";

        // The folder must exist, or the iterator throws. Its order is unspecified, so with
        // packages for two architectures either one may be returned.
        for (const auto& entry : fs::directory_iterator (KIVO_PACKAGE_DIR))
        {
            const auto name = entry.path().filename().string();

            if (name.rfind (prefix, 0) == 0 && entry.path().extension() == ".deb")
                return entry.path();
        }

        return {};
    }

    struct Entry
    {
        std::string mode, owner;
    };

    /** The package's file list: path (without the leading ".") -> mode and owner. */
    std::map<std::string, Entry> listContents (const fs::path& package)
    {
        std::map<std::string, Entry> entries;
        // If dpkg-deb prints nothing, the map stays empty, which the caller has to check before
        // trusting any comparison.
        std::istringstream lines (capture ("dpkg-deb -c " + shellQuoted (package)));

        for (std::string line; std::getline (lines, line);)
        {
            // -rwxr-xr-x root/root   123456 2026-12-16 09:00 ./usr/bin/kivo
            std::istringstream fields (line);
            Entry entry;
            std::string size, date, time, path;
            fields >> entry.mode >> entry.owner >> size >> date >> time;
            // Reads the rest of the line, because a plain >> would stop at the space in "Kivo
            // Synth.vst3". std::ws first skips the gap after the time.
            std::getline (fields >> std::ws, path);

            // Drops only the dot, so "./usr/bin/kivo" becomes "/usr/bin/kivo".
            if (path.rfind ("./", 0) == 0)
                path.erase (0, 1);
            // Directories are listed with a closing slash: "/usr/" becomes "/usr". The root "/" is
            // kept, as it would otherwise turn into an empty path.
            if (path.size() > 1 && path.back() == '/')
                path.pop_back();

            entries[path] = entry;
        }

        return entries;
    }

    class DebianPackage : public ::testing::Test
    {
    protected:
        // A skip in SetUp also keeps the test body from running, so the tests can rely on a
        // package path that is not empty.
        void SetUp() override
        {
            package = findPackage();

            if (package.empty())
                GTEST_SKIP() << "no kivo-synth_" << version << "_*.deb in " << KIVO_PACKAGE_DIR
                             << " (cmake --build build --target package writes it)";
        }

        fs::path package;
    };

    const std::string executable = "-rwxr-xr-x", data = "-rw-r--r--";
    const std::string vst3Binary = "/usr/lib/vst3/Kivo Synth.vst3/Contents/x86_64-linux/Kivo Synth.so";
    const std::string lv2Binary = "/usr/lib/lv2/Kivo Synth.lv2/libKivo Synth.so";
    const std::string lv2Presets = "/usr/lib/lv2/Kivo Synth.lv2/presets.ttl";
    const std::string vst3PresetFolder = "/usr/share/vst3/presets/Kivo Audio/Kivo Synth/";
    const std::string statePresetFolder = "/usr/share/kivo-synth/presets/";
    const std::string pythonPackage = "/usr/lib/python3/dist-packages/kivo/";
   #ifdef KIVO_PYTHON_MODULE_NAME
    // Constants in one source file are initialised from top to bottom, so this must stay below
    // pythonPackage.
    const std::string pythonModule = pythonPackage + KIVO_PYTHON_MODULE_NAME;
   #endif
}

TEST_F (DebianPackage, InstallsEveryPartWhereItBelongs)
{
    const auto entries = listContents (package);
    ASSERT_FALSE (entries.empty());

    std::vector<std::pair<std::string, std::string>> expected {
        { "/usr/bin/kivo", executable },
        { "/usr/bin/kivo-synth", executable },
        { vst3Binary, data },
        { lv2Binary, data },
        { "/usr/lib/lv2/Kivo Synth.lv2/manifest.ttl", data },
        { "/usr/lib/lv2/Kivo Synth.lv2/dsp.ttl", data },
        { "/usr/share/applications/kivo-synth.desktop", data },
        { "/usr/share/icons/hicolor/scalable/apps/kivo-synth.svg", data },
        { "/usr/share/man/man1/kivo.1.gz", data },
        { "/usr/share/man/man1/kivo-synth.1.gz", data },
        { "/usr/share/doc/kivo-synth/copyright", data },
        { "/usr/share/doc/kivo-synth/changelog.gz", data },
        { lv2Presets, data },
    };

   #ifdef KIVO_PYTHON_MODULE_NAME
    for (const auto& file : { pythonModule, pythonPackage + "__init__.py", pythonPackage + "dataset.py" })
        expected.push_back ({ file, data });
   #endif

    // These presets share one flat folder, while the saved states below add the category to the
    // path.
    for (const auto* name : factorysounds::names)
        expected.push_back ({ vst3PresetFolder + name + ".vstpreset", data });

    // The same sounds as saved states for the Standalone app, one folder per category.
    for (int i = 0; i < factorysounds::count; ++i)
        expected.push_back ({ statePresetFolder + factorysounds::categories[i] + "/" + factorysounds::names[i] + ".kivostate", data });

    // No state file beyond the bank's (a renamed sound's old file, say).
    int stateFiles = 0;
    // Directory entries, whose mode starts with "d", are not counted. With the expected files all
    // present, an equal count leaves no room for an extra one.
    for (const auto& entry : entries)
        stateFiles += entry.first.rfind (statePresetFolder, 0) == 0 && entry.second.mode[0] != 'd' ? 1 : 0;
    EXPECT_EQ (stateFiles, factorysounds::count);

    for (const auto& [path, mode] : expected)
    {
        const auto found = entries.find (path);

        // Records the failure and goes on, so one run reports all the missing files.
        if (found == entries.end())
            ADD_FAILURE() << "missing: " << path;
        else
            EXPECT_EQ (found->second.mode, mode) << path;
    }

    // The bundle's preset file describes every sound, and the manifest points hosts to it.
    const auto bundleFile = [&] (const std::string& name)
    {
        // Unpacks one member straight to standard output. The archive stores its names with the
        // leading "./", and tar needs the same spelling to find them.
        return capture ("dpkg-deb --fsys-tarfile " + shellQuoted (package) + " | tar -xO " + shellQuoted ("./usr/lib/lv2/Kivo Synth.lv2/" + name));
    };
    const auto lv2PresetText = bundleFile ("presets.ttl");
    // The closing quote is part of the search, so a longer name that merely begins the same way
    // does not count.
    for (const auto* name : factorysounds::names)
        EXPECT_NE (lv2PresetText.find (std::string ("rdfs:label \"") + name + "\""), std::string::npos) << "no LV2 preset " << name;
    EXPECT_NE (bundleFile ("manifest.ttl").find ("<presets.ttl>"), std::string::npos);

    for (const auto& [path, entry] : entries)
    {
        EXPECT_EQ (entry.owner, "root/root") << path;
        EXPECT_TRUE (path == "/" || path == "/usr" || path.rfind ("/usr/", 0) == 0) << "outside /usr: " << path;

        // Files in /usr/bin are passed over here, since the two programs had their modes compared
        // with the expected list above.
        if (entry.mode[0] == 'd')
            EXPECT_EQ (entry.mode, "drwxr-xr-x") << path;
        else if (path.rfind ("/usr/bin/", 0) != 0)
            EXPECT_EQ (entry.mode, data) << "only programs are executable: " << path;
    }
}

TEST_F (DebianPackage, ControlFieldsCarryTheVersionAndTheComputedDependencies)
{
    const auto field = [&] (const std::string& name)
    {
        auto value = capture ("dpkg-deb -f " + shellQuoted (package) + " " + name);
        // dpkg-deb ends the value with a newline, which would spoil the exact comparisons below.
        while (! value.empty() && (value.back() == '\n' || value.back() == ' '))
            value.pop_back();
        return value;
    };

    EXPECT_EQ (field ("Package"), "kivo-synth");
    EXPECT_EQ (field ("Version"), version);
    // findPackage matched only the start and the extension of the name; this ties the architecture
    // in between to the control field.
    EXPECT_EQ (package.filename().string(), "kivo-synth_" + version + "_" + field ("Architecture") + ".deb");
    EXPECT_EQ (field ("Section"), "sound");

    // libc6 and libstdc++6 come only from dpkg-shlibdeps reading the binaries; the X11 libraries
    // and the font are opened at run time and must be named by hand.
    // ALSA's library is libasound2t64 from Debian 13 on (the 64-bit time_t transition).
    const auto depends = field ("Depends");
    // The opening parenthesis asks for a version condition, as in "libc6 (>= ...", and keeps
    // longer package names from matching.
    for (auto* dependency : { "libc6 (", "libstdc++6 (", "libfreetype6 (", "libx11-6", "fonts-dejavu-core" })
        EXPECT_NE (depends.find (dependency), std::string::npos) << dependency << " not in: " << depends;
    EXPECT_TRUE (depends.find ("libasound2 (") != std::string::npos || depends.find ("libasound2t64 (") != std::string::npos)
        << "no ALSA library in: " << depends;
}

TEST_F (DebianPackage, BinariesAreStripped)
{
    // mkdtemp replaces the X's in place, so this has to be a writable array, and root can be built
    // only after the call.
    char pattern[] = "/tmp/kivo-package-XXXXXX";
    ASSERT_NE (mkdtemp (pattern), nullptr);
    const fs::path root (pattern);

    ASSERT_EQ (std::system (("dpkg-deb -x " + shellQuoted (package) + " " + shellQuoted (root)).c_str()), 0);

    std::vector<std::string> binaries { "/usr/bin/kivo", "/usr/bin/kivo-synth", vst3Binary, lv2Binary };
   #ifdef KIVO_PYTHON_MODULE_NAME
    binaries.push_back (pythonModule);
   #endif

    for (const auto& binary : binaries)
    {
        // Joined as strings on purpose: with the path operator / an absolute right-hand side
        // replaces the left, and readelf would look at the installed system instead of the
        // unpacked package.
        const auto sections = capture ("readelf -S -W " + shellQuoted (root.string() + binary));
        // Stripping keeps .dynsym, which the dynamic loader needs. Asking for it also guards the
        // two checks below, which empty output from readelf would pass.
        EXPECT_NE (sections.find (".dynsym"), std::string::npos) << binary << " is not an ELF file";
        EXPECT_EQ (sections.find (".symtab"), std::string::npos) << binary << " keeps its symbol table";
        EXPECT_EQ (sections.find (".debug_"), std::string::npos) << binary << " keeps debug information";
    }

   #ifdef KIVO_PYTHON_MODULE_NAME
    // The stripped module still imports and renders under the interpreter it was built for.
    const auto python = capture ("PYTHONPATH=" + shellQuoted (root.string() + "/usr/lib/python3/dist-packages")
                                 + " " KIVO_PYTHON_EXECUTABLE " -c 'import kivo; print(kivo.__file__, kivo.render_batch([{}], seconds=0.01).shape)' 2>&1");
    // The printed path proves that the unpacked package was imported and not an installed one. The
    // shape is one patch, two channels and 441 samples, which is 0.01 s at 44100 Hz.
    EXPECT_NE (python.find (root.string() + pythonPackage + "__init__.py (1, 2, 441)"), std::string::npos) << python;
   #endif

    // With an error code remove_all does not throw for a file it cannot delete, so failed cleaning
    // up does not fail the test.
    std::error_code ignored;
    fs::remove_all (root, ignored);
}
