#pragma once

// Fake sound cards for the Linux backend's tests. The control device of each
// card is the vtr4fake alsa-lib plugin (tests/fixtures/alsa), reached through
// an ALSA configuration of our own, so that snd_ctl_open ("hw:N") in this
// process, and amixer or the panel run from it, land on a card whose state
// lives in a file that the test reads and changes.

#include <string>
#include <vector>

namespace vtr4::test
{

    /** One control of a fake card: a mixer element of index 0. */
    struct FakeAlsaControl
    {
        enum class Kind
        {
            volume, // integer with a DB_MINMAX TLV
            volumeNoDb, // integer without a TLV
            onOff, // boolean ("... Switch": 1 is sound on)
            enumerated // one of the items, by index
        };

        std::string name;
        Kind kind = Kind::volume;
        long minimum = 0, maximum = 1;
        int dbMinimum = 0, dbMaximum = 0; // hundredths of a dB, volume only
        std::vector<long> values; // one per channel
        std::vector<std::string> items; // enumerated only
        int writeError = 0; // an errno value every write fails with, 0 for none

        static FakeAlsaControl makeVolume (std::string name, long minimum, long maximum, int dbMinimum, int dbMaximum, std::vector<long> values);
        static FakeAlsaControl makeVolumeNoDb (std::string name, long minimum, long maximum, std::vector<long> values);
        static FakeAlsaControl makeSwitch (std::string name, std::vector<long> values);
        static FakeAlsaControl makeEnumerated (std::string name, std::vector<std::string> items, std::vector<long> values);
    };

    /** What a card shows: its card info, an open error, its controls in numid order. */
    struct FakeAlsaCard
    {
        std::string id, driver, name, longName, mixerName;
        int openError = 0; // an errno value every open fails with, 0 for none
        std::vector<FakeAlsaControl> controls;

        /** The interface as the USB audio driver shows it: "Speaker Playback
            Volume/Switch" and "Mic Capture Volume/Switch", four channels each,
            no master. Speaker: 0..254 for -127..0 dB (0.5 dB steps), at -20,
            -22, -27, -32 dB. Mic: 0..100 for -40..+20 dB (0.6 dB steps), at
            -4 dB. All switches on. */
        static FakeAlsaCard interface();

        /** The interface with other control names and a master: "Master
            Playback Volume/Switch" (count 1, 0..254 for -127..0 dB, at -6 dB),
            "Line Out Playback Volume/Switch" and "Line In Capture
            Volume/Switch" (count 4, as in interface()). */
        static FakeAlsaCard interfaceWithMaster();

        /** interface() on a driver that has the routing control: "Loopback
            Source", enumerated, items "Playback 1-2" and "Playback 3-4", at
            "Playback 1-2". */
        static FakeAlsaCard interfaceWithLoopback();

        /** The interface with only "Master Playback Volume/Switch" (count 1). */
        static FakeAlsaCard interfaceMasterOnly();

        /** interface() with volumes that carry no dB TLV (same raw values). */
        static FakeAlsaCard interfaceWithoutDb();

        /** A built-in (PCI) codec, not USB: "Master Playback Volume/Switch"
            (count 1) and "Headphone Playback Volume/Switch" (count 2), 0..87
            for -65.25..0 dB (0.75 dB steps); "Capture Volume/Switch" (count
            2), 0..63 for -17.25..+30 dB. */
        static FakeAlsaCard onboard();
    };

    /** A folder of fake cards and the ALSA configuration that points hw:N at
        them. While it lives, ALSA_CONFIG_PATH names that configuration in this
        process (child processes inherit it); the previous value comes back
        when it is destroyed. Make it before the code under test opens any
        card, and destroy it after that code has closed them: alsa-lib's
        global configuration is dropped both times so that it is read again.
        Failures throw std::runtime_error. */
    class FakeAlsaCards
    {
    public:
        FakeAlsaCards();
        ~FakeAlsaCards();

        FakeAlsaCards (const FakeAlsaCards&) = delete;
        FakeAlsaCards& operator= (const FakeAlsaCards&) = delete;

        /** Plugs card N in, or replaces what its file holds. */
        void addCard (int number, const FakeAlsaCard& card);

        /** Unplugs card N: open handles report POLLERR and fail with ENODEV. */
        void removeCard (int number);

        bool hasCard (int number) const;

        /** Makes every later open of card N fail with -error (0: opens again). */
        void setOpenError (int number, int error);

        /** Changes a control as another program would; subscribed handles hear
            a value event if the values differ. */
        void setControl (int number, const std::string& controlName, const std::vector<long>& values);

        /** Makes every later write of the control fail with -error and change
            nothing, as a device that refuses the request (0: writes again). */
        void setWriteError (int number, const std::string& controlName, int error);

        std::vector<long> readControl (int number, const std::string& controlName) const;

        /** The card as its file holds it now. */
        FakeAlsaCard readCard (int number) const;

        /** How many element writes reached card N, changed or not. */
        unsigned long writeCount (int number) const;

        struct CommandResult
        {
            int exitStatus = -1;
            std::string output; // standard output and error
        };

        /** Runs amixer -D hw:N -- arguments... against this configuration.
            ("amixer -c N" cannot be used: it first looks for
            /dev/snd/controlCN.) */
        CommandResult amixer (int number, const std::vector<std::string>& arguments) const;

        const std::string& getDirectory() const { return directory; }
        const std::string& getConfigPath() const { return configPath; }
        const std::string& getStateDirectory() const { return stateDirectory; }

        /** The plugin this build made. */
        static std::string getPluginPath();

    private:
        std::string directory, configPath, stateDirectory;
        bool hadConfigPath = false;
        std::string previousConfigPath;

        std::string cardPath (int number) const;
        std::string lockPath (int number) const;
    };

} // namespace vtr4::test
