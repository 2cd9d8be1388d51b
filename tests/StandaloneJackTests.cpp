// The built Standalone app on a JACK server, played as a person plays it: a JACK server of its own
// on the dummy driver (no sound card needed), the app started with saved settings that choose
// JACK, notes played with the mouse and the computer keyboard on its on-screen keyboard
// (xdotool on the X display), and its output ports recorded by a JACK client inside this test.
//
// Every process the test starts is stopped by its process id when the test ends, however it ends.

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
    namespace fs = std::filesystem;
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;

    constexpr const char* jackClientName = "Kivo Synth";   // the Standalone's JACK client (the product name)
    constexpr int editorWidth = 1070, editorHeight = 680;
    constexpr int keyboardTop = 570, keyboardHeight = 90;   // the on-screen keyboard, in editor pixels

    bool onPath (const std::string& program)
    {
        return std::system (("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
    }

    /** Runs a short shell command (with a time limit, so that it cannot hang the test) and
        returns its standard output. */
    std::string capture (const std::string& command)
    {
        std::string output;

        if (auto* pipe = popen (("timeout 10 " + command + " 2>/dev/null").c_str(), "r"))
        {
            char buffer[256];

            while (std::fgets (buffer, sizeof (buffer), pipe) != nullptr)
                output += buffer;

            pclose (pipe);
        }

        return output;
    }

    bool run (const std::string& command)
    {
        return std::system (("timeout 10 " + command + " >/dev/null 2>&1").c_str()) == 0;
    }

    /** A program started in the background with extra environment variables and its output in a
        log file; stopped (SIGTERM, then SIGKILL after a grace period) and reaped on destruction. */
    class ChildProcess
    {
    public:
        ChildProcess (const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                      const fs::path& logFile)
            : log (logFile)
        {
            std::vector<std::string> environment;

            for (auto** e = environ; *e != nullptr; ++e)
            {
                const std::string entry (*e);
                if (env.count (entry.substr (0, entry.find ('='))) == 0)
                    environment.push_back (entry);
            }

            for (const auto& [name, value] : env)
                environment.push_back (name + "=" + value);

            std::vector<char*> argv, envp;
            for (const auto& a : args)        argv.push_back (const_cast<char*> (a.c_str()));
            for (const auto& e : environment) envp.push_back (const_cast<char*> (e.c_str()));
            argv.push_back (nullptr);
            envp.push_back (nullptr);

            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init (&actions);
            posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_adddup2 (&actions, STDOUT_FILENO, STDERR_FILENO);

            if (posix_spawnp (&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
                pid = -1;

            posix_spawn_file_actions_destroy (&actions);
        }

        ~ChildProcess() { stop(); }

        ChildProcess (const ChildProcess&) = delete;
        ChildProcess& operator= (const ChildProcess&) = delete;

        bool started() const { return pid > 0; }

        bool running()
        {
            if (pid <= 0)
                return false;

            int status = 0;
            if (waitpid (pid, &status, WNOHANG) == pid)
                pid = -1;

            return pid > 0;
        }

        void stop()
        {
            if (! running())
                return;

            kill (pid, SIGTERM);

            for (auto deadline = Clock::now() + 5s; Clock::now() < deadline && running();)
                std::this_thread::sleep_for (50ms);

            if (running())
            {
                kill (pid, SIGKILL);
                waitpid (pid, nullptr, 0);
                pid = -1;
            }
        }

        std::string output() const
        {
            std::ifstream in (log);
            std::stringstream text;
            text << in.rdbuf();
            return text.str();
        }

    private:
        pid_t pid = -1;
        fs::path log;
    };

    /** Polls `condition` every 100 ms until it holds or `limit` has passed. */
    template <typename Condition>
    bool waitFor (Condition condition, std::chrono::milliseconds limit)
    {
        for (const auto deadline = Clock::now() + limit; Clock::now() < deadline; std::this_thread::sleep_for (100ms))
            if (condition())
                return true;

        return condition();
    }

    /** A JACK client with two input ports that keeps the peak and the energy of everything it
        receives. The process callback runs on JACK's thread and only adds to the atomics; the
        test thread takes and resets them with exchange. */
    class Recorder
    {
    public:
        Recorder (const std::string& serverName)
        {
            jack_status_t status {};
            client = jack_client_open ("kivo-test-recorder",
                                       (jack_options_t) (JackNoStartServer | JackServerName),
                                       &status, serverName.c_str());
            if (client == nullptr)
                return;

            for (auto* name : { "in_1", "in_2" })
                inputs.push_back (jack_port_register (client, name, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));

            jack_set_process_callback (client, &Recorder::process, this);
            jack_activate (client);
        }

        ~Recorder()
        {
            if (client != nullptr)
            {
                jack_deactivate (client);
                jack_client_close (client);
            }
        }

        bool isOpen() const { return client != nullptr; }

        std::vector<std::string> outputPortsOf (const std::string& clientName) const
        {
            std::vector<std::string> names;

            if (const char** ports = jack_get_ports (client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput))
            {
                for (auto** p = ports; *p != nullptr; ++p)
                    if (std::string (*p).rfind (clientName + ":", 0) == 0)
                        names.emplace_back (*p);

                jack_free (ports);
            }

            return names;
        }

        bool connectFrom (const std::vector<std::string>& sources)
        {
            for (size_t i = 0; i < sources.size() && i < inputs.size(); ++i)
                if (jack_connect (client, sources[i].c_str(), jack_port_name (inputs[i])) != 0)
                    return false;

            return true;
        }

        struct Level
        {
            float peak = 0.0f;
            double rms = 0.0;
            long frames = 0;
        };

        /** The level of everything received since the previous call. */
        Level take()
        {
            Level level;
            level.peak = peak.exchange (0.0f);
            const auto energy = sumSquares.exchange (0.0);
            level.frames = frames.exchange (0);
            level.rms = level.frames > 0 ? std::sqrt (energy / (double) (level.frames * (long) inputs.size())) : 0.0;
            return level;
        }

        Level listen (std::chrono::milliseconds duration)
        {
            take();
            std::this_thread::sleep_for (duration);
            return take();
        }

        jack_nframes_t sampleRate() const { return jack_get_sample_rate (client); }

    private:
        static int process (jack_nframes_t numFrames, void* arg)
        {
            auto& self = *static_cast<Recorder*> (arg);
            float blockPeak = 0.0f;
            double blockEnergy = 0.0;

            for (auto* port : self.inputs)
            {
                const auto* samples = static_cast<const float*> (jack_port_get_buffer (port, numFrames));

                for (jack_nframes_t i = 0; i < numFrames; ++i)
                {
                    blockPeak = std::max (blockPeak, std::abs (samples[i]));
                    blockEnergy += (double) samples[i] * samples[i];
                }
            }

            for (auto seen = self.peak.load(); blockPeak > seen && ! self.peak.compare_exchange_weak (seen, blockPeak);)
                ;

            for (auto sum = self.sumSquares.load(); ! self.sumSquares.compare_exchange_weak (sum, sum + blockEnergy);)
                ;

            self.frames += (long) numFrames;
            return 0;
        }

        jack_client_t* client = nullptr;
        std::vector<jack_port_t*> inputs;
        std::atomic<float> peak { 0.0f };
        std::atomic<double> sumSquares { 0.0 };
        std::atomic<long> frames { 0 };
    };

    struct WindowGeometry
    {
        int x = 0, y = 0, width = 0, height = 0;
    };

    std::optional<WindowGeometry> geometryOf (const std::string& window)
    {
        std::map<std::string, int> values;
        std::istringstream lines (capture ("xdotool getwindowgeometry --shell " + window));

        for (std::string line; std::getline (lines, line);)
            if (const auto eq = line.find ('='); eq != std::string::npos)
                values[line.substr (0, eq)] = std::atoi (line.c_str() + eq + 1);

        if (values.count ("WIDTH") == 0 || values["WIDTH"] < editorWidth || values["HEIGHT"] < editorHeight)
            return std::nullopt;

        return WindowGeometry { values["X"], values["Y"], values["WIDTH"], values["HEIGHT"] };
    }

    class TempHome
    {
    public:
        TempHome()
        {
            std::string pattern = (fs::temp_directory_path() / "kivo-standalone-XXXXXX").string();
            if (mkdtemp (pattern.data()) != nullptr)
                path = pattern;
        }

        ~TempHome()
        {
            std::error_code ignored;
            if (! path.empty())
                fs::remove_all (path, ignored);
        }

        fs::path path;
    };
}

TEST (StandaloneOnJack, PlaysNotesFromItsOnScreenKeyboardIntoJack)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "the Standalone app needs an X display (the test command runs CTest under xvfb-run)";

    for (auto* program : { "jackd", "xdotool" })
        if (! onPath (program))
            GTEST_SKIP() << program << " is not installed (scripts/setup-debian.sh installs jackd2 and xdotool)";

    TempHome home;
    ASSERT_FALSE (home.path.empty());

    // libjack reports every failed attempt to reach a server that is still starting; the
    // server's own log is what tells a real failure.
    jack_set_error_function ([] (const char*) {});

    // A server name of our own, so that neither a user's JACK server nor a parallel run is touched.
    const auto serverName = "kivo-test-" + std::to_string (getpid());

    ChildProcess jackd ({ "jackd", "--no-realtime", "--name", serverName, "-d", "dummy", "-r", "48000", "-p", "512" },
                        {}, home.path / "jackd.log");
    ASSERT_TRUE (jackd.started());

    std::unique_ptr<Recorder> recorder;
    ASSERT_TRUE (waitFor ([&]
    {
        if (! jackd.running())
            return true;

        recorder = std::make_unique<Recorder> (serverName);
        return recorder->isOpen();
    }, 20s));
    ASSERT_TRUE (jackd.running()) << "jackd stopped:\n" << jackd.output();
    ASSERT_TRUE (recorder->isOpen()) << "no JACK server came up:\n" << jackd.output();
    EXPECT_EQ (recorder->sampleRate(), 48000u);

    // The app's saved settings (~/.config/<app name>.settings) choose JACK, playing into the
    // dummy driver's playback ports ("system"), 48 kHz, 512 frames.
    fs::create_directories (home.path / ".config");
    std::ofstream (home.path / ".config" / "Kivo Synth.settings")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<PROPERTIES>\n"
           "  <VALUE name=\"audioSetup\">\n"
           "    <DEVICESETUP deviceType=\"JACK\" audioOutputDeviceName=\"system\" audioInputDeviceName=\"\"\n"
           "                 audioDeviceRate=\"48000.0\" audioDeviceBufferSize=\"512\"/>\n"
           "  </VALUE>\n"
           "</PROPERTIES>\n";

    std::map<std::string, std::string> appEnvironment { { "HOME", home.path.string() },
                                                        { "JACK_DEFAULT_SERVER", serverName } };

    // The X server's credentials usually live in the user's home, which the app no longer sees.
    if (std::getenv ("XAUTHORITY") == nullptr && std::getenv ("HOME") != nullptr)
        appEnvironment["XAUTHORITY"] = std::string (std::getenv ("HOME")) + "/.Xauthority";

    ChildProcess app ({ KIVO_STANDALONE }, appEnvironment, home.path / "standalone.log");
    ASSERT_TRUE (app.started());

    std::vector<std::string> appPorts;
    ASSERT_TRUE (waitFor ([&]
    {
        appPorts = recorder->outputPortsOf (jackClientName);
        return appPorts.size() >= 2 || ! app.running();
    }, 30s));
    ASSERT_EQ (appPorts.size(), 2u) << "the Standalone has no JACK output ports; its output:\n" << app.output();
    ASSERT_TRUE (recorder->connectFrom (appPorts));

    std::string window;
    ASSERT_TRUE (waitFor ([&]
    {
        std::istringstream found (capture ("xdotool search --onlyvisible --name '^Kivo Synth$'"));
        found >> window;
        return ! window.empty() || ! app.running();
    }, 30s));
    ASSERT_FALSE (window.empty()) << "no Standalone window appeared; its output:\n" << app.output();

    std::optional<WindowGeometry> frame;
    ASSERT_TRUE (waitFor ([&] { return (frame = geometryOf (window)).has_value(); }, 10s));
    run ("xdotool windowraise " + window);

    // The editor fills the window below its title bar; the keyboard lies along the editor's
    // bottom, from note 48 at its left edge, 16 pixels per white key. Aim at the lower half of
    // the white key of note 72 (two octaves of seven white keys in), below the black keys.
    const auto editorLeft = frame->x + (frame->width - editorWidth) / 2;
    const auto editorTop = frame->y + frame->height - editorHeight;
    const auto keyX = editorLeft + 15 + 14 * 16 + 8;
    const auto keyY = editorTop + keyboardTop + keyboardHeight * 3 / 4;

    const auto idle = recorder->listen (500ms);
    ASSERT_GT (idle.frames, 0) << "JACK delivers no audio to the recorder";
    EXPECT_LT (idle.peak, 1.0e-4f) << "output before any note";

    // A mouse press on a key holds its note until the button is released.
    ASSERT_TRUE (run ("xdotool mousemove " + std::to_string (keyX) + " " + std::to_string (keyY) + " mousedown 1"));
    const auto clicked = recorder->listen (800ms);
    run ("xdotool mouseup 1");

    EXPECT_GT (clicked.peak, 0.01f) << "a held mouse click on the keyboard";
    EXPECT_GT (clicked.rms, 0.001) << "a held mouse click on the keyboard";
    EXPECT_TRUE (std::isfinite (clicked.peak));

    // The note fades out once released.
    EXPECT_TRUE (waitFor ([&] { return recorder->listen (200ms).peak < 1.0e-4f; }, 10s))
        << "the note played by the mouse never stopped";

    // The click gave the keyboard the focus: the key "a" now plays note 72 while it is held.
    ASSERT_TRUE (run ("xdotool keydown a"));
    const auto typed = recorder->listen (800ms);
    run ("xdotool keyup a");

    EXPECT_GT (typed.peak, 0.01f) << "the computer key 'a' held";
    EXPECT_GT (typed.rms, 0.001) << "the computer key 'a' held";

    EXPECT_TRUE (app.running()) << app.output();
    EXPECT_TRUE (jackd.running()) << jackd.output();
}
