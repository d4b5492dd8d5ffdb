/*
 * Keeps each fake sound card as one state file in a temporary folder and points alsa-lib at those
 * files through a generated configuration. Changes to an existing card take its lock, read the
 * file into a CardFile, alter that and write it back whole; plain reads take no lock. toRecord and
 * fromRecord convert between the C++ types and the fixed-size C record that the file functions
 * use. The constructor sets ALSA_CONFIG_PATH for the whole process and the destructor restores it,
 * so two instances alive at once must be destroyed in reverse order. Failures throw, except during
 * clean-up.
 */
#include "FakeAlsaCards.h"

#include "FakeCardState.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to the amixer child, which finds the fake cards through the ALSA_CONFIG_PATH in it.
extern char** environ;

namespace vtr4::test
{

    namespace
    {
        // Being noreturn, it can end a function that has to return a value, as in readControl.
        [[noreturn]] void fail (const std::string& what)
        {
            throw std::runtime_error ("FakeAlsaCards: " + what);
        }

        // Only for calls that report through errno. The vtr4fake functions return negative codes
        // and posix_spawnp returns its error directly, so those are turned into text where they
        // are called.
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
                : fd (vtr4fake_lock_card (path.c_str()))
            {
                // A negative fd is the negated errno value. Throwing from the constructor means
                // the destructor does not run, so an fd that was never obtained is not unlocked.
                if (fd < 0)
                    fail ("cannot lock " + path + ": " + std::strerror (-fd));
            }

            ~CardLock() { vtr4fake_unlock_card (fd); }

            // A copy would unlock the same descriptor a second time.
            CardLock (const CardLock&) = delete;
            CardLock& operator= (const CardLock&) = delete;

        private:
            int fd;
        };

        // What one file holds: the card and its write counter. They travel together so that
        // rewriting a card to change a setting does not lose the count.
        struct CardFile
        {
            FakeAlsaCard card;
            unsigned long writes = 0;
        };

        // The file's own reader and writer (FakeCardState.c) work on a fixed
        // record; these carry a card between that record and ours.
        constexpr std::pair<FakeAlsaControl::Kind, int> kinds[] = {
            { FakeAlsaControl::Kind::volume, VTR4FAKE_KIND_VOLUME },
            { FakeAlsaControl::Kind::volumeNoDb, VTR4FAKE_KIND_VOLUME_NODB },
            { FakeAlsaControl::Kind::onOff, VTR4FAKE_KIND_SWITCH },
            { FakeAlsaControl::Kind::enumerated, VTR4FAKE_KIND_ENUM },
        };

        // The array's size is deduced from the record's field, so each field is checked against
        // its own limit. Text that does not fit is an error and is not cut short.
        template <std::size_t size>
        void copyText (char (&destination)[size], const std::string& text, const std::string& what)
        {
            // One byte is needed for the terminating zero, so a field of size 16 takes at most 15
            // characters. Line breaks are refused as well.
            if (text.size() >= size || text.find_first_of ("\r\n") != std::string::npos)
                fail ("bad " + what + " '" + text + "'");
            std::memcpy (destination, text.c_str(), text.size() + 1);
        }

        // Controls keep the order they have in the record, which is the numid order a card shows.
        CardFile fromRecord (const vtr4fake_card_state& st)
        {
            CardFile file;
            auto& card = file.card;
            card.id = st.id;
            card.driver = st.driver;
            card.name = st.name;
            card.longName = st.longname;
            card.mixerName = st.mixername;
            card.openError = st.open_error;
            file.writes = st.writes;

            for (unsigned int i = 0; i < st.num_controls; ++i)
            {
                const auto& r = st.controls[i];
                FakeAlsaControl c;
                c.name = r.name;
                for (const auto& [kind, value] : kinds)
                    if (value == r.kind)
                        c.kind = kind;
                c.minimum = r.min;
                c.maximum = r.max;
                c.dbMinimum = r.db_min;
                c.dbMaximum = r.db_max;
                // Only the first count values and num_items items are taken; the rest of the fixed
                // arrays is unused.
                c.values.assign (r.values, r.values + r.count);
                c.items.assign (r.items, r.items + r.num_items);
                c.writeError = r.write_error;
                card.controls.push_back (std::move (c));
            }
            return file;
        }

        std::unique_ptr<vtr4fake_card_state> toRecord (const CardFile& file)
        {
            // make_unique zeroes the record, so slots beyond the controls, values and items in use
            // hold zeros and not leftovers.
            auto st = std::make_unique<vtr4fake_card_state>();
            const auto& card = file.card;
            copyText (st->id, card.id, "card id");
            copyText (st->driver, card.driver, "driver");
            copyText (st->name, card.name, "card name");
            copyText (st->longname, card.longName, "long name");
            copyText (st->mixername, card.mixerName, "mixer name");
            st->open_error = card.openError;
            st->writes = file.writes;

            // Checked before the loop, which writes into a fixed array of this many controls.
            if (card.controls.size() > VTR4FAKE_MAX_CONTROLS)
                fail ("too many controls");
            st->num_controls = (unsigned int) card.controls.size();

            for (std::size_t i = 0; i < card.controls.size(); ++i)
            {
                const auto& c = card.controls[i];
                auto& r = st->controls[i];
                copyText (r.name, c.name, "control name");
                for (const auto& [kind, value] : kinds)
                    if (kind == c.kind)
                        r.kind = value;
                // A control needs at least one channel, and the upper limit protects the copy into
                // r.values below.
                if (c.values.empty() || c.values.size() > VTR4FAKE_MAX_CHANNELS)
                    fail ("bad shape for '" + c.name + "'");
                r.count = (unsigned int) c.values.size();
                r.min = c.minimum;
                r.max = c.maximum;
                r.db_min = c.dbMinimum;
                r.db_max = c.dbMaximum;
                std::copy (c.values.begin(), c.values.end(), r.values);
                // Like the channel check, this has to come before the loop that fills the fixed
                // item array.
                if (c.items.size() > VTR4FAKE_MAX_ITEMS)
                    fail ("too many items for '" + c.name + "'");
                r.num_items = (unsigned int) c.items.size();
                for (std::size_t item = 0; item < c.items.size(); ++item)
                    copyText (r.items[item], c.items[item], "item name");
                r.write_error = c.writeError;
            }
            return st;
        }

        CardFile readCardFile (const std::string& path)
        {
            auto st = std::make_unique<vtr4fake_card_state>();
            const auto err = vtr4fake_read_state (path.c_str(), st.get());
            // Given its own message because it is the usual slip in a test: using a card that was
            // not added or has been removed.
            if (err == -ENOENT)
                fail ("no card file " + path);
            if (err != 0)
                fail ("cannot read " + path + ": " + std::strerror (-err));
            return fromRecord (*st);
        }

        // Written whole and renamed into place, as the plugin does, so that a
        // client never reads half a card; a control the plugin would refuse
        // is refused here.
        void writeCardFile (const std::string& path, const CardFile& file)
        {
            // The temporary record lives until the end of this statement, so the pointer stays
            // valid for the whole call.
            const auto err = vtr4fake_write_state (path.c_str(), toRecord (file).get());
            if (err == -EINVAL)
                fail ("bad control in the card for " + path);
            if (err != 0)
                fail ("cannot write " + path + ": " + std::strerror (-err));
        }

        // Gives the first control with exactly this name, or nullptr. The pointer leads into the
        // card's own vector: changing it changes the card, and it is valid only while that card
        // lives and its list of controls is not resized.
        FakeAlsaControl* findControl (FakeAlsaCard& card, const std::string& name)
        {
            for (auto& c : card.controls)
                if (c.name == name)
                    return &c;
            return nullptr;
        }

        // The search goes on after the inserted text, so a replacement that contains the search
        // text is not expanded again and the loop ends. The search text must not be empty.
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
            // The @...@ marks are filled in below. @args and $CARD are alsa-lib's own syntax and
            // have to stay as they are: the N of hw:N arrives as CARD and is passed on to the
            // plugin as its card.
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

        // The parentheses matter: braces would make a list of the two numbers. repeat (60, 4)
        // gives 60, 60, 60, 60.
        std::vector<long> repeat (long value, int count) { return std::vector<long> ((std::size_t) count, value); }

        // The identity shared by the USB cards here. It has no controls yet; each factory adds its
        // own.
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
            // Levels are in hundredths of a dB: 12700 over 254 steps is 50, or 0.5 dB a step. Raw
            // 242 is therefore 12 steps below the top, -6 dB.
            return FakeAlsaControl::makeVolume (name, 0, 254, -12700, 0, std::move (values));
        }

        // An input gain with steps that fall between whole and half dBs.
        FakeAlsaControl usbGain (const std::string& name)
        {
            // 6000 hundredths over 100 steps is 60, or 0.6 dB a step. All four channels start at
            // raw 60: -4000 + 60 * 60 = -400, which is -4 dB.
            return FakeAlsaControl::makeVolume (name, 0, 100, -4000, 2000, repeat (60, 4));
        }

        // Each channel has its own level, so a test that reads the wrong channel sees a wrong
        // number.
        const std::vector<long> outputLevels { 214, 210, 200, 190 }; // -20, -22, -27, -32 dB
    } // namespace

    // The list fills FakeAlsaControl's members in the order they are declared, here and in the
    // factories below; a member added in the middle would shift the rest. The empty braces are the
    // items, and the last 0 means that writes succeed.
    FakeAlsaControl FakeAlsaControl::makeVolume (std::string name, long minimum, long maximum, int dbMinimum, int dbMaximum, std::vector<long> values)
    {
        return { std::move (name), Kind::volume, minimum, maximum, dbMinimum, dbMaximum, std::move (values), {}, 0 };
    }

    // The two dB limits are 0 because there is no scale to describe; the kind is what tells this
    // apart from a volume with one.
    FakeAlsaControl FakeAlsaControl::makeVolumeNoDb (std::string name, long minimum, long maximum, std::vector<long> values)
    {
        return { std::move (name), Kind::volumeNoDb, minimum, maximum, 0, 0, std::move (values), {}, 0 };
    }

    FakeAlsaControl FakeAlsaControl::makeSwitch (std::string name, std::vector<long> values)
    {
        return { std::move (name), Kind::onOff, 0, 1, 0, 0, std::move (values), {}, 0 };
    }

    FakeAlsaControl FakeAlsaControl::makeEnumerated (std::string name, std::vector<std::string> items, std::vector<long> values)
    {
        // Values are item indexes, so two items give the range 0..1. The count is taken before the
        // items are moved away in the next line.
        const auto last = (long) items.size() - 1;
        return { std::move (name), Kind::enumerated, 0, last, 0, 0, std::move (values), std::move (items), 0 };
    }

    // The extra control goes at the end, so the ones before it keep the places they have in
    // interface().
    FakeAlsaCard FakeAlsaCard::interfaceWithLoopback()
    {
        auto card = interface();
        card.controls.push_back (FakeAlsaControl::makeEnumerated ("Loopback Source", { "Playback 1-2", "Playback 3-4" }, { 0 }));
        return card;
    }

    // The order of this list is the order of the controls on the card, so moving an entry changes
    // what a client sees.
    FakeAlsaCard FakeAlsaCard::interface()
    {
        auto card = vantrelCard();
        card.controls = { usbVolume ("Speaker Playback Volume", outputLevels),
                          FakeAlsaControl::makeSwitch ("Speaker Playback Switch", repeat (1, 4)),
                          usbGain ("Mic Capture Volume"),
                          FakeAlsaControl::makeSwitch ("Mic Capture Switch", repeat (1, 4)) };
        return card;
    }

    // The master has one value, raw 242 or -6 dB, apart from the four channel levels. A test can
    // so tell which of the two controls a write has reached.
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

    // There is no per-channel output control and nothing for capture, so code under test has to
    // cope with both gaps.
    FakeAlsaCard FakeAlsaCard::interfaceMasterOnly()
    {
        auto card = vantrelCard();
        card.controls = { usbVolume ("Master Playback Volume", { 242 }),
                          FakeAlsaControl::makeSwitch ("Master Playback Switch", { 1 }) };
        return card;
    }

    // The raw numbers match those of interface(), so a difference in behaviour comes from the
    // missing dB scale alone.
    FakeAlsaCard FakeAlsaCard::interfaceWithoutDb()
    {
        auto card = vantrelCard();
        card.controls = { FakeAlsaControl::makeVolumeNoDb ("Speaker Playback Volume", 0, 254, outputLevels),
                          FakeAlsaControl::makeSwitch ("Speaker Playback Switch", repeat (1, 4)),
                          FakeAlsaControl::makeVolumeNoDb ("Mic Capture Volume", 0, 100, repeat (60, 4)),
                          FakeAlsaControl::makeSwitch ("Mic Capture Switch", repeat (1, 4)) };
        return card;
    }

    // Both ranges have 0.75 dB steps: 6525 / 87 = 75 and 4725 / 63 = 75 hundredths. The master at
    // raw 60 is -20.25 dB, the headphones at 87 are at 0 dB, and capture at 23 is -1725 + 23 * 75
    // = 0 dB.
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
        // An empty TMPDIR counts as unset; otherwise the folder would be made in the root
        // directory.
        const auto* tmp = std::getenv ("TMPDIR");
        auto pattern = std::string (tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vtr4-fake-alsa-XXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs the string's own writable
        // buffer, and pattern holds the real folder name afterwards.
        if (::mkdtemp (pattern.data()) == nullptr)
            failErrno ("cannot make a folder");

        directory = pattern;
        stateDirectory = directory + "/cards";
        configPath = directory + "/asound.conf";
        std::filesystem::create_directory (stateDirectory);

        // The stream is a temporary, closed at the end of this statement, so the configuration is
        // written out before the environment names it.
        std::ofstream (configPath) << configText (getPluginPath(), stateDirectory);

        // The old value is copied before setenv replaces it. The flag keeps a variable that was
        // set but empty apart from one that was not set, so that the destructor can restore
        // either.
        if (const auto* previous = std::getenv ("ALSA_CONFIG_PATH"))
        {
            hadConfigPath = true;
            previousConfigPath = previous;
        }
        ::setenv ("ALSA_CONFIG_PATH", configPath.c_str(), 1);
        // alsa-lib keeps its configuration once loaded. Dropping it makes the next open read the
        // file named above.
        snd_config_update_free_global();
    }

    FakeAlsaCards::~FakeAlsaCards()
    {
        if (hadConfigPath)
            ::setenv ("ALSA_CONFIG_PATH", previousConfigPath.c_str(), 1);
        else
            ::unsetenv ("ALSA_CONFIG_PATH");
        // Drops the configuration again, so that later opens in this process do not use the one
        // that leads to this folder.
        snd_config_update_free_global();

        // With an error code, remove_all reports failure without throwing a filesystem error,
        // which must not leave a destructor.
        std::error_code ignored;
        std::filesystem::remove_all (directory, ignored);
    }

    // The path is a macro set when the tests are built, so it is fixed at compile time.
    std::string FakeAlsaCards::getPluginPath()
    {
        return VTR4_FAKE_ALSA_PLUGIN;
    }

    std::string FakeAlsaCards::cardPath (int number) const
    {
        return stateDirectory + "/card" + std::to_string (number);
    }

    // The lock has a file of its own because the card's file does not last: each write renames a
    // new one over it and removeCard unlinks it. A lock on the card's file would stay with the old
    // one, and the next taker would lock another.
    std::string FakeAlsaCards::lockPath (int number) const
    {
        return stateDirectory + "/.card" + std::to_string (number) + ".lock";
    }

    void FakeAlsaCards::addCard (int number, const FakeAlsaCard& card)
    {
        CardLock lock (lockPath (number));
        // Nothing of an earlier card with this number is kept: its settings are replaced and the
        // write count starts again at 0.
        writeCardFile (cardPath (number), { card, 0 });
    }

    // Unplugging deletes the card's file and leaves the lock file. Removing a card that is not
    // there throws.
    void FakeAlsaCards::removeCard (int number)
    {
        CardLock lock (lockPath (number));
        if (::unlink (cardPath (number).c_str()) != 0)
            failErrno ("cannot remove card " + std::to_string (number));
    }

    // A card is plugged in exactly when its file exists; the contents are not looked at.
    bool FakeAlsaCards::hasCard (int number) const
    {
        return ::access (cardPath (number).c_str(), F_OK) == 0;
    }

    // The lock is held from the read to the write. Without it, a client's write in between would
    // be overwritten with the older values read here.
    void FakeAlsaCards::setOpenError (int number, int error)
    {
        CardLock lock (lockPath (number));
        auto file = readCardFile (cardPath (number));
        file.card.openError = error;
        writeCardFile (cardPath (number), file);
    }

    void FakeAlsaCards::setWriteError (int number, const std::string& controlName, int error)
    {
        CardLock lock (lockPath (number));
        auto file = readCardFile (cardPath (number));
        // The pointer leads into file.card, so the change made through it below is part of what is
        // written back.
        auto* control = findControl (file.card, controlName);

        if (control == nullptr)
            fail ("card " + std::to_string (number) + " has no control '" + controlName + "'");

        control->writeError = error;
        writeCardFile (cardPath (number), file);
    }

    // The write counter is stored back as it was read, so a change made here does not count as a
    // write in writeCount.
    void FakeAlsaCards::setControl (int number, const std::string& controlName, const std::vector<long>& values)
    {
        CardLock lock (lockPath (number));
        auto file = readCardFile (cardPath (number));
        auto* control = findControl (file.card, controlName);

        if (control == nullptr)
            fail ("card " + std::to_string (number) + " has no control '" + controlName + "'");
        // The number of channels belongs to the control's shape, so values must be given for all
        // of them, even to change just one.
        if (values.size() != control->values.size())
            fail ("'" + controlName + "' has " + std::to_string (control->values.size()) + " channels");

        control->values = values;
        writeCardFile (cardPath (number), file);
    }

    // Works on a copy of the card, so the result is the state at this moment and does not follow
    // later changes.
    std::vector<long> FakeAlsaCards::readControl (int number, const std::string& controlName) const
    {
        auto card = readCard (number);

        if (const auto* control = findControl (card, controlName))
            return control->values;

        fail ("card " + std::to_string (number) + " has no control '" + controlName + "'");
    }

    // No lock is needed for a read: files are replaced by renaming, so it finds either the old
    // card or the new one, complete.
    FakeAlsaCard FakeAlsaCards::readCard (int number) const
    {
        return readCardFile (cardPath (number)).card;
    }

    // The count runs from the last addCard. Tests compare it before and after a call to see
    // whether anything was sent.
    unsigned long FakeAlsaCards::writeCount (int number) const
    {
        return readCardFile (cardPath (number)).writes;
    }

    FakeAlsaCards::CommandResult FakeAlsaCards::amixer (int number, const std::vector<std::string>& arguments) const
    {
        // The "--" ends amixer's options, so that a value such as "-12dB" is taken as an argument.
        std::vector<std::string> words { "amixer", "-D", "hw:" + std::to_string (number), "--" };
        words.insert (words.end(), arguments.begin(), arguments.end());
        // These pointers lead into the strings in words, so words must not change from here until
        // the child has started.
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back (w.data());
        // The argument list of a new program has to end with a null pointer.
        argv.push_back (nullptr);

        int pipeFds[2];
        // With O_CLOEXEC the child does not keep the pipe's original descriptors. The copies made
        // by dup2 lack the flag and stay open as its output.
        if (::pipe2 (pipeFds, O_CLOEXEC) != 0)
            failErrno ("pipe");

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, pipeFds[1], 1);
        // Standard error goes into the same pipe, so the output a failed test prints includes
        // amixer's own message.
        posix_spawn_file_actions_adddup2 (&actions, pipeFds[1], 2);

        pid_t pid = 0;
        // Looks amixer up in PATH. The result is kept and checked only after the pipe has been
        // closed, so that a failed start leaves no descriptor open.
        const auto spawned = ::posix_spawnp (&pid, "amixer", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy (&actions);
        ::close (pipeFds[1]);

        CommandResult result;
        char buffer[4096];
        // Reads to the end before waiting for the child: one blocked on a full pipe would not
        // exit. The end comes only once each write end is closed, hence the close of ours above;
        // if no child started, it comes at once.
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
        // A signal can interrupt the wait, which then starts again. Without a completed wait,
        // status would not be the child's.
        while (::waitpid (pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        // An end by signal is given the way shells do it, as 128 plus the signal number: signal 9
        // gives 137, so it cannot look like success.
        result.exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
        return result;
    }

} // namespace vtr4::test
