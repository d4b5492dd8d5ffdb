#include "FakeAlsaCards.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vtr4::test
{

    namespace
    {
        [[noreturn]] void fail (const std::string& what)
        {
            throw std::runtime_error ("FakeAlsaCards: " + what);
        }

        [[noreturn]] void failErrno (const std::string& what)
        {
            fail (what + ": " + std::strerror (errno));
        }

        // Holds the card's flock, the one the plugin takes for a write, so
        // that a change here and a write from a client never cross.
        class CardLock
        {
        public:
            explicit CardLock (const std::string& path)
                : fd (::open (path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644))
            {
                if (fd < 0)
                    failErrno ("cannot open " + path);

                while (::flock (fd, LOCK_EX) != 0)
                {
                    if (errno != EINTR)
                    {
                        ::close (fd);
                        failErrno ("cannot lock " + path);
                    }
                }
            }

            ~CardLock() { ::close (fd); }

            CardLock (const CardLock&) = delete;
            CardLock& operator= (const CardLock&) = delete;

        private:
            int fd;
        };

        struct CardFile
        {
            FakeAlsaCard card;
            unsigned long writes = 0;
        };

        const char* kindName (FakeAlsaControl::Kind kind)
        {
            switch (kind)
            {
                case FakeAlsaControl::Kind::volume:
                    return "volume";
                case FakeAlsaControl::Kind::volumeNoDb:
                    return "volume-nodb";
                case FakeAlsaControl::Kind::onOff:
                    return "switch";
            }
            return "";
        }

        std::vector<std::string> split (const std::string& text, char separator)
        {
            std::vector<std::string> parts;
            std::string::size_type start = 0;

            for (;;)
            {
                const auto end = text.find (separator, start);
                parts.push_back (text.substr (start, end - start));
                if (end == std::string::npos)
                    return parts;
                start = end + 1;
            }
        }

        long toNumber (const std::string& text, const std::string& line)
        {
            try
            {
                std::size_t used = 0;
                const auto value = std::stol (text, &used);
                if (used == text.size())
                    return value;
            }
            catch (const std::exception&)
            {
            }
            fail ("bad number '" + text + "' in '" + line + "'");
        }

        FakeAlsaControl parseControl (const std::string& text)
        {
            const auto f = split (text, '|');
            FakeAlsaControl c;

            if (f.size() < 4)
                fail ("bad control '" + text + "'");

            c.name = f[0];
            const auto count = toNumber (f[2], text);

            if (f[1] == "switch" && f.size() == 4)
            {
                c.kind = FakeAlsaControl::Kind::onOff;
            }
            else if (f[1] == "volume" && f.size() == 8)
            {
                c.kind = FakeAlsaControl::Kind::volume;
                c.minimum = toNumber (f[3], text);
                c.maximum = toNumber (f[4], text);
                c.dbMinimum = (int) toNumber (f[5], text);
                c.dbMaximum = (int) toNumber (f[6], text);
            }
            else if (f[1] == "volume-nodb" && f.size() == 6)
            {
                c.kind = FakeAlsaControl::Kind::volumeNoDb;
                c.minimum = toNumber (f[3], text);
                c.maximum = toNumber (f[4], text);
            }
            else
            {
                fail ("bad control '" + text + "'");
            }

            for (const auto& v : split (f.back(), ','))
                c.values.push_back (toNumber (v, text));

            if ((long) c.values.size() != count)
                fail ("count and values differ in '" + text + "'");

            return c;
        }

        CardFile readCardFile (const std::string& path)
        {
            std::ifstream in (path);
            if (! in)
                fail ("no card file " + path);

            CardFile file;
            std::string line;

            while (std::getline (in, line))
            {
                if (line.empty() || line[0] == '#')
                    continue;

                const auto space = line.find (' ');
                const auto key = line.substr (0, space);
                const auto value = space == std::string::npos ? std::string() : line.substr (space + 1);

                if (key == "id")
                    file.card.id = value;
                else if (key == "driver")
                    file.card.driver = value;
                else if (key == "name")
                    file.card.name = value;
                else if (key == "longname")
                    file.card.longName = value;
                else if (key == "mixername")
                    file.card.mixerName = value;
                else if (key == "open-error")
                    file.card.openError = (int) toNumber (value, line);
                else if (key == "writes")
                    file.writes = (unsigned long) toNumber (value, line);
                else if (key == "control")
                    file.card.controls.push_back (parseControl (value));
                else
                    fail ("unknown line '" + line + "' in " + path);
            }

            return file;
        }

        void checkControl (const FakeAlsaControl& c)
        {
            const auto withoutLimits = c.kind == FakeAlsaControl::Kind::onOff;
            const auto minimum = withoutLimits ? 0 : c.minimum;
            const auto maximum = withoutLimits ? 1 : c.maximum;

            if (c.name.empty() || c.name.size() > 43 || c.name.find_first_of ("|\n") != std::string::npos)
                fail ("bad control name '" + c.name + "'");
            if (c.values.empty() || minimum >= maximum)
                fail ("bad shape for '" + c.name + "'");
            for (auto v : c.values)
                if (v < minimum || v > maximum)
                    fail ("value " + std::to_string (v) + " out of range for '" + c.name + "'");
            if (c.kind == FakeAlsaControl::Kind::volume && c.dbMinimum >= c.dbMaximum)
                fail ("bad dB range for '" + c.name + "'");
        }

        // Written whole and renamed into place, as the plugin does, so that a
        // client never reads half a card.
        void writeCardFile (const std::string& path, const CardFile& file)
        {
            std::ostringstream out;
            const auto& card = file.card;

            out << "id " << card.id << "\ndriver " << card.driver << "\nname " << card.name
                << "\nlongname " << card.longName << "\nmixername " << card.mixerName << "\n";
            if (card.openError != 0)
                out << "open-error " << card.openError << "\n";
            out << "writes " << file.writes << "\n";

            for (const auto& c : card.controls)
            {
                checkControl (c);
                out << "control " << c.name << "|" << kindName (c.kind) << "|" << c.values.size();
                if (c.kind != FakeAlsaControl::Kind::onOff)
                    out << "|" << c.minimum << "|" << c.maximum;
                if (c.kind == FakeAlsaControl::Kind::volume)
                    out << "|" << c.dbMinimum << "|" << c.dbMaximum;
                for (std::size_t i = 0; i < c.values.size(); ++i)
                    out << (i == 0 ? "|" : ",") << c.values[i];
                out << "\n";
            }

            const auto folder = std::filesystem::path (path).parent_path().string();
            const auto name = std::filesystem::path (path).filename().string();
            auto temporary = folder + "/." + name + ".XXXXXX";
            const int fd = ::mkstemp (temporary.data());
            if (fd < 0)
                failErrno ("cannot make a file in " + folder);

            const auto text = out.str();
            const auto written = ::write (fd, text.data(), text.size());
            ::fchmod (fd, 0644);
            ::close (fd);

            if (written != (ssize_t) text.size() || ::rename (temporary.c_str(), path.c_str()) != 0)
            {
                ::unlink (temporary.c_str());
                failErrno ("cannot write " + path);
            }
        }

        FakeAlsaControl* findControl (FakeAlsaCard& card, const std::string& name)
        {
            for (auto& c : card.controls)
                if (c.name == name)
                    return &c;
            return nullptr;
        }

        void replaceAll (std::string& text, const std::string& from, const std::string& to)
        {
            for (auto at = text.find (from); at != std::string::npos; at = text.find (from, at + to.size()))
                text.replace (at, from.size(), to);
        }

        // The system's configuration first, so that everything else (pcm
        // devices, card aliases) stays as it was; then the control device of
        // hw:N, overridden with "!", is the fake card N.
        std::string configText (const std::string& plugin, const std::string& stateDirectory)
        {
            std::string text = R"(<@TOPDIR@/alsa.conf>
ctl_type.vtr4fake {
    lib "@PLUGIN@"
}
ctl.!hw {
    @args [ CARD ]
    @args.CARD {
        type string
    }
    type vtr4fake
    card $CARD
    state_dir "@STATE_DIR@"
}
)";
            replaceAll (text, "@TOPDIR@", snd_config_topdir());
            replaceAll (text, "@PLUGIN@", plugin);
            replaceAll (text, "@STATE_DIR@", stateDirectory);
            return text;
        }

        std::vector<long> repeat (long value, int count) { return std::vector<long> ((std::size_t) count, value); }

        FakeAlsaCard vantrelCard()
        {
            FakeAlsaCard card;
            card.id = "R4";
            card.driver = "USB-Audio";
            card.name = "Vantrel R4";
            card.longName = "Vantrel Vantrel R4 at usb-0000:00:14.0-2, high speed";
            card.mixerName = "USB Mixer";
            return card;
        }

        // The USB audio driver's usual volume: 0.5 dB steps below 0 dB.
        FakeAlsaControl usbVolume (const std::string& name, std::vector<long> values)
        {
            return FakeAlsaControl::makeVolume (name, 0, 254, -12700, 0, std::move (values));
        }

        // An input gain with steps that fall between whole and half dBs.
        FakeAlsaControl usbGain (const std::string& name)
        {
            return FakeAlsaControl::makeVolume (name, 0, 100, -4000, 2000, repeat (60, 4));
        }

        const std::vector<long> outputLevels { 214, 210, 200, 190 }; // -20, -22, -27, -32 dB
    } // namespace

    FakeAlsaControl FakeAlsaControl::makeVolume (std::string name, long minimum, long maximum, int dbMinimum, int dbMaximum, std::vector<long> values)
    {
        return { std::move (name), Kind::volume, minimum, maximum, dbMinimum, dbMaximum, std::move (values) };
    }

    FakeAlsaControl FakeAlsaControl::makeVolumeNoDb (std::string name, long minimum, long maximum, std::vector<long> values)
    {
        return { std::move (name), Kind::volumeNoDb, minimum, maximum, 0, 0, std::move (values) };
    }

    FakeAlsaControl FakeAlsaControl::makeSwitch (std::string name, std::vector<long> values)
    {
        return { std::move (name), Kind::onOff, 0, 1, 0, 0, std::move (values) };
    }

    FakeAlsaCard FakeAlsaCard::interface()
    {
        auto card = vantrelCard();
        card.controls = { usbVolume ("Speaker Playback Volume", outputLevels),
                          FakeAlsaControl::makeSwitch ("Speaker Playback Switch", repeat (1, 4)),
                          usbGain ("Mic Capture Volume"),
                          FakeAlsaControl::makeSwitch ("Mic Capture Switch", repeat (1, 4)) };
        return card;
    }

    FakeAlsaCard FakeAlsaCard::interfaceWithMaster()
    {
        auto card = vantrelCard();
        card.controls = { usbVolume ("Master Playback Volume", { 242 }),
                          FakeAlsaControl::makeSwitch ("Master Playback Switch", { 1 }),
                          usbVolume ("Line Out Playback Volume", outputLevels),
                          FakeAlsaControl::makeSwitch ("Line Out Playback Switch", repeat (1, 4)),
                          usbGain ("Line In Capture Volume"),
                          FakeAlsaControl::makeSwitch ("Line In Capture Switch", repeat (1, 4)) };
        return card;
    }

    FakeAlsaCard FakeAlsaCard::interfaceMasterOnly()
    {
        auto card = vantrelCard();
        card.controls = { usbVolume ("Master Playback Volume", { 242 }),
                          FakeAlsaControl::makeSwitch ("Master Playback Switch", { 1 }) };
        return card;
    }

    FakeAlsaCard FakeAlsaCard::interfaceWithoutDb()
    {
        auto card = vantrelCard();
        card.controls = { FakeAlsaControl::makeVolumeNoDb ("Speaker Playback Volume", 0, 254, outputLevels),
                          FakeAlsaControl::makeSwitch ("Speaker Playback Switch", repeat (1, 4)),
                          FakeAlsaControl::makeVolumeNoDb ("Mic Capture Volume", 0, 100, repeat (60, 4)),
                          FakeAlsaControl::makeSwitch ("Mic Capture Switch", repeat (1, 4)) };
        return card;
    }

    FakeAlsaCard FakeAlsaCard::onboard()
    {
        FakeAlsaCard card;
        card.id = "PCH";
        card.driver = "HDA-Intel";
        card.name = "HDA Intel PCH";
        card.longName = "HDA Intel PCH at 0xf7f10000 irq 33";
        card.mixerName = "Realtek ALC892";
        card.controls = { FakeAlsaControl::makeVolume ("Master Playback Volume", 0, 87, -6525, 0, { 60 }),
                          FakeAlsaControl::makeSwitch ("Master Playback Switch", { 1 }),
                          FakeAlsaControl::makeVolume ("Headphone Playback Volume", 0, 87, -6525, 0, { 87, 87 }),
                          FakeAlsaControl::makeSwitch ("Headphone Playback Switch", { 1, 1 }),
                          FakeAlsaControl::makeVolume ("Capture Volume", 0, 63, -1725, 3000, { 23, 23 }),
                          FakeAlsaControl::makeSwitch ("Capture Switch", { 1, 1 }) };
        return card;
    }

    //==============================================================================
    FakeAlsaCards::FakeAlsaCards()
    {
        const auto* tmp = std::getenv ("TMPDIR");
        auto pattern = std::string (tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vtr4-fake-alsa-XXXXXX";
        if (::mkdtemp (pattern.data()) == nullptr)
            failErrno ("cannot make a folder");

        directory = pattern;
        stateDirectory = directory + "/cards";
        configPath = directory + "/asound.conf";
        std::filesystem::create_directory (stateDirectory);

        std::ofstream (configPath) << configText (getPluginPath(), stateDirectory);

        if (const auto* previous = std::getenv ("ALSA_CONFIG_PATH"))
        {
            hadConfigPath = true;
            previousConfigPath = previous;
        }
        ::setenv ("ALSA_CONFIG_PATH", configPath.c_str(), 1);
        snd_config_update_free_global();
    }

    FakeAlsaCards::~FakeAlsaCards()
    {
        if (hadConfigPath)
            ::setenv ("ALSA_CONFIG_PATH", previousConfigPath.c_str(), 1);
        else
            ::unsetenv ("ALSA_CONFIG_PATH");
        snd_config_update_free_global();

        std::error_code ignored;
        std::filesystem::remove_all (directory, ignored);
    }

    std::string FakeAlsaCards::getPluginPath()
    {
        return VTR4_FAKE_ALSA_PLUGIN;
    }

    std::string FakeAlsaCards::cardPath (int number) const
    {
        return stateDirectory + "/card" + std::to_string (number);
    }

    std::string FakeAlsaCards::lockPath (int number) const
    {
        return stateDirectory + "/.card" + std::to_string (number) + ".lock";
    }

    void FakeAlsaCards::addCard (int number, const FakeAlsaCard& card)
    {
        CardLock lock (lockPath (number));
        writeCardFile (cardPath (number), { card, 0 });
    }

    void FakeAlsaCards::removeCard (int number)
    {
        CardLock lock (lockPath (number));
        if (::unlink (cardPath (number).c_str()) != 0)
            failErrno ("cannot remove card " + std::to_string (number));
    }

    bool FakeAlsaCards::hasCard (int number) const
    {
        return ::access (cardPath (number).c_str(), F_OK) == 0;
    }

    void FakeAlsaCards::setOpenError (int number, int error)
    {
        CardLock lock (lockPath (number));
        auto file = readCardFile (cardPath (number));
        file.card.openError = error;
        writeCardFile (cardPath (number), file);
    }

    void FakeAlsaCards::setControl (int number, const std::string& controlName, const std::vector<long>& values)
    {
        CardLock lock (lockPath (number));
        auto file = readCardFile (cardPath (number));
        auto* control = findControl (file.card, controlName);

        if (control == nullptr)
            fail ("card " + std::to_string (number) + " has no control '" + controlName + "'");
        if (values.size() != control->values.size())
            fail ("'" + controlName + "' has " + std::to_string (control->values.size()) + " channels");

        control->values = values;
        writeCardFile (cardPath (number), file);
    }

    std::vector<long> FakeAlsaCards::readControl (int number, const std::string& controlName) const
    {
        auto card = readCard (number);

        if (const auto* control = findControl (card, controlName))
            return control->values;

        fail ("card " + std::to_string (number) + " has no control '" + controlName + "'");
    }

    FakeAlsaCard FakeAlsaCards::readCard (int number) const
    {
        return readCardFile (cardPath (number)).card;
    }

    unsigned long FakeAlsaCards::writeCount (int number) const
    {
        return readCardFile (cardPath (number)).writes;
    }

    FakeAlsaCards::CommandResult FakeAlsaCards::amixer (int number, const std::vector<std::string>& arguments) const
    {
        std::vector<std::string> words { "amixer", "-D", "hw:" + std::to_string (number), "--" };
        words.insert (words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back (w.data());
        argv.push_back (nullptr);

        int pipeFds[2];
        if (::pipe2 (pipeFds, O_CLOEXEC) != 0)
            failErrno ("pipe");

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, pipeFds[1], 1);
        posix_spawn_file_actions_adddup2 (&actions, pipeFds[1], 2);

        pid_t pid = 0;
        const auto spawned = ::posix_spawnp (&pid, "amixer", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy (&actions);
        ::close (pipeFds[1]);

        CommandResult result;
        char buffer[4096];
        for (;;)
        {
            const auto n = ::read (pipeFds[0], buffer, sizeof (buffer));
            if (n > 0)
                result.output.append (buffer, (std::size_t) n);
            else if (n == 0 || errno != EINTR)
                break;
        }
        ::close (pipeFds[0]);

        if (spawned != 0)
            fail (std::string ("cannot start amixer: ") + std::strerror (spawned));

        int status = 0;
        while (::waitpid (pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        result.exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
        return result;
    }

} // namespace vtr4::test
