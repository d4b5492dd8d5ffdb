/*
 * Starts the first installed program from a fixed list of sound settings tools, as a separate
 * process. launch passes PATH to findInstalled, which turns a candidate into a command with a full
 * path, and spawns that command without a shell. A true result means only that the process was
 * started, not how it ended.
 */
#include "panel/AudioSettingsLauncher.h"

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace AudioSettingsLauncher
{

    const std::vector<juce::StringArray>& candidates()
    {
        static const std::vector<juce::StringArray> list {
            { "pavucontrol" },
            { "pavucontrol-qt" },
            { "gnome-control-center", "sound" },
            { "systemsettings", "kcm_pulseaudio" },
        };
        return list;
    }

    juce::StringArray findInstalled (const juce::String& searchPath)
    {
        juce::StringArray folders;
        folders.addTokens (searchPath, ":", {});
        folders.removeEmptyStrings();

        // Candidates form the outer loop, so their order outranks that of the folders: pavucontrol
        // in the last folder beats pavucontrol-qt in the first.
        for (const auto& candidate : candidates())
        {
            for (const auto& folder : folders)
            {
                // Only absolute folders: a relative PATH entry would make the
                // result depend on the current directory.
                if (! juce::File::isAbsolutePath (folder))
                    continue;

                const auto program = juce::File (folder).getChildFile (candidate[0]);

                // access alone would also accept a directory that can be searched, hence the test
                // for a file.
                if (program.existsAsFile() && ::access (program.getFullPathName().toRawUTF8(), X_OK) == 0)
                {
                    auto command = candidate;
                    command.set (0, program.getFullPathName());
                    return command;
                }
            }
        }

        return {};
    }

    bool launch()
    {
        const auto command = findInstalled (juce::SystemStats::getEnvironmentVariable ("PATH", {}));

        if (command.isEmpty())
            return false;

        std::vector<std::string> storage;

        for (const auto& arg : command)
            storage.push_back (arg.toStdString());

        std::vector<char*> argv;

        // Pointers are taken only once storage is complete, since a later push_back could move the
        // strings and leave them dangling. storage must also outlive the spawn call.
        for (auto& arg : storage)
            argv.push_back (arg.data());

        // posix_spawn finds the end of the arguments by this null pointer.
        argv.push_back (nullptr);

        // The panel blocks its termination signals; the program must not inherit that.
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init (&attributes);
        sigset_t noSignals;
        sigemptyset (&noSignals);
        ::posix_spawnattr_setsigmask (&attributes, &noSignals);
        ::posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGMASK);

        pid_t pid = 0;
        const auto spawned = ::posix_spawn (&pid, argv[0], nullptr, &attributes, argv.data(), environ) == 0;
        ::posix_spawnattr_destroy (&attributes);

        if (! spawned)
            return false;

        // Reaped in the background so that the GUI thread never waits for it.
        std::thread ([pid]
                     { ::waitpid (pid, nullptr, 0); })
            .detach();
        return true;
    }

} // namespace AudioSettingsLauncher
