/*
 * Exercises the panel's settings against a real file in a temporary folder: bad stored values,
 * missing, damaged and empty files, and saves that cannot succeed. Tests put raw text on the disk
 * or leave the file absent, open it as a juce::PropertiesFile, and hand that object to the
 * PanelSettings functions. A PropertiesFile reads its file when it is constructed, so a second
 * object is opened wherever a test must see what reached the disk. Failures are provoked through
 * the file system itself, and their report is looked for on stderr.
 */
#include "panel/PanelSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
    // A settings file in a folder of its own, read the way the panel reads it.
    class PanelSettingsTest : public ::testing::Test
    {
    protected:
        // createTempFile() only picks an unused name, so the folder has to be made here. The
        // settings file is named but not created: a test that writes nothing starts with a missing
        // file.
        void SetUp() override
        {
            folder = juce::File::createTempFile ("vtr4-settings");
            ASSERT_TRUE (folder.createDirectory());
            file = folder.getChildFile ("VT-R4 Panel.settings");
        }

        // One test leaves the folder at mode 0500, in which entries cannot be removed, so the
        // owner's write permission is restored before deleting.
        void TearDown() override
        {
            ::chmod (folder.getFullPathName().toRawUTF8(), 0700);
            folder.deleteRecursively();
        }

        std::unique_ptr<juce::PropertiesFile> open()
        {
            auto options = PanelSettings::makeOptions();
            // A negative delay switches off the timed save. Changes then reach the disk when a
            // test saves, or when the object is destroyed with changes pending.
            options.millisecondsBeforeSaving = -1;
            return std::make_unique<juce::PropertiesFile> (file, options);
        }

        // The value goes into the attribute unescaped, so it must not contain quotes or other XML
        // markup. WindowPosition is there as a second key that a repair of loopback must leave
        // alone.
        static juce::String loopbackFileWith (const juce::String& value)
        {
            return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n  <VALUE name=\"loopback\" val=\""
                   + value + "\"/>\n  <VALUE name=\"WindowPosition\" val=\"10 20 316 429\"/>\n</PROPERTIES>\n";
        }

        juce::ScopedJuceInitialiser_GUI juce;
        juce::File folder, file;
    };
} // namespace

TEST_F (PanelSettingsTest, OptionsPlaceTheFileInTheUsersApplicationDataFolder)
{
    const auto options = PanelSettings::makeOptions();
    EXPECT_EQ (options.getDefaultFile(),
               juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                   .getChildFile ("VT-R4 Panel/VT-R4 Panel.settings"));
    EXPECT_EQ (options.storageFormat, juce::PropertiesFile::storeAsXML);
    EXPECT_EQ (options.millisecondsBeforeSaving, 3000);
}

TEST_F (PanelSettingsTest, LoopbackOutsideZeroAndOneReadsAsZeroAndIsWrittenBack)
{
    // 4294967297 is 2^32 + 1, which is 1 when cut to 32 bits, so a range check made after such a
    // cut would accept it. Likewise 1.5 starts with a valid digit, and abc or an empty value has
    // no number in it; these must be replaced by 0 on disk, not merely read as 0.
    const struct
    {
        const char* stored;
        int expected;
        bool rewritten;
    } cases[] = {
        { "0", 0, false },
        { "1", 1, false },
        { "7", 0, true },
        { "-1", 0, true },
        { "2", 0, true },
        { "abc", 0, true },
        { "1.5", 0, true },
        { "", 0, true },
        { "4294967297", 0, true },
    };

    for (const auto& c : cases)
    {
        ASSERT_TRUE (file.replaceWithText (loopbackFileWith (c.stored), false, false, "\n"));
        auto settings = open();
        EXPECT_EQ (PanelSettings::readLoopbackMode (*settings), c.expected) << c.stored;
        // With a value that was kept, nothing is pending and saveIfNeeded() returns true without
        // writing.
        ASSERT_TRUE (settings->saveIfNeeded());
        settings.reset();

        const auto reread = open();
        EXPECT_EQ (reread->getValue ("loopback"), c.rewritten ? juce::String ("0") : juce::String (c.stored)) << c.stored;
        EXPECT_EQ (reread->getValue ("WindowPosition"), "10 20 316 429") << "other keys survive";
    }
}

TEST_F (PanelSettingsTest, MissingFileGivesDefaultsAndIsCreatedOnSave)
{
    auto settings = open();
    // JUCE counts a file that does not exist as valid; isValidFile() turns false when there is
    // content it cannot parse. That is why no backup is expected below.
    EXPECT_TRUE (settings->isValidFile());
    EXPECT_EQ (PanelSettings::readLoopbackMode (*settings), 0);
    EXPECT_EQ (settings->getValue ("WindowPosition"), "");
    EXPECT_FALSE (PanelSettings::preserveUnreadableFile (*settings).exists());
    settings->setValue ("WindowPosition", "1 2 316 429");
    EXPECT_TRUE (PanelSettings::saveReportingFailure (*settings));
    EXPECT_TRUE (file.existsAsFile());
}

TEST_F (PanelSettingsTest, UnreadableFileIsKeptBesideTheNewOne)
{
    // Three ways to be unreadable: no XML at all, XML cut off in the middle of a tag, and
    // well-formed XML whose root is not PROPERTIES. The last two contain a loopback value of 1,
    // which must still survive in the copy.
    const char* contents[] = {
        "this is not xml",
        "<?xml version=\"1.0\"?>\n<PROPERTIES>\n  <VALUE name=\"loopback\" val=\"1\"/>\n  <VALU",
        "<OTHER><VALUE name=\"loopback\" val=\"1\"/></OTHER>",
    };

    for (const auto* content : contents)
    {
        // Starting from an empty folder keeps the previous round's backup from satisfying this
        // round's checks.
        folder.deleteRecursively();
        folder.createDirectory();
        ASSERT_TRUE (file.replaceWithText (content, false, false, "\n"));

        auto settings = open();
        EXPECT_FALSE (settings->isValidFile()) << content;
        const auto backup = PanelSettings::preserveUnreadableFile (*settings);
        EXPECT_TRUE (backup.existsAsFile()) << content;
        EXPECT_EQ (backup.loadFileAsString(), content);

        settings->setValue ("loopback", 1);
        EXPECT_TRUE (PanelSettings::saveReportingFailure (*settings));
        EXPECT_EQ (backup.loadFileAsString(), content) << "the copy survives the save";
        EXPECT_EQ (open()->getIntValue ("loopback"), 1);
    }
}

TEST_F (PanelSettingsTest, EmptyFileNeedsNoBackup)
{
    // create() leaves a file of zero length. It has no content to lose, so no copy is expected and
    // loopback falls back to 0.
    ASSERT_TRUE (file.create());
    auto settings = open();
    EXPECT_FALSE (PanelSettings::preserveUnreadableFile (*settings).exists());
    EXPECT_EQ (PanelSettings::readLoopbackMode (*settings), 0);
}

TEST_F (PanelSettingsTest, FailedSavesAreReportedAndKeepTheOldFile)
{
    // A folder where the file should be.
    ASSERT_TRUE (file.createDirectory());
    {
        // This object must be gone before a good file takes the directory's place: its destructor
        // saves pending changes and could write over that file.
        auto settings = open();
        settings->setValue ("loopback", 1);
        testing::internal::CaptureStderr();
        EXPECT_FALSE (PanelSettings::saveReportingFailure (*settings));
        EXPECT_NE (testing::internal::GetCapturedStderr().find ("could not save settings"), std::string::npos);
    }

    ASSERT_TRUE (file.deleteRecursively());
    ASSERT_TRUE (file.replaceWithText (loopbackFileWith ("1"), false, false, "\n"));

    if (::geteuid() == 0)
        return; // root writes into read-only folders

    // An unwritable folder: the good file stays as it was.
    ::chmod (folder.getFullPathName().toRawUTF8(), 0500);
    // Mode 0500 still allows reading and entering the folder, so the stored value loads normally
    // and just the save fails.
    auto settings = open();
    // A bare 0 is also a null pointer constant and would select the setValue() overload that takes
    // an XmlElement pointer.
    settings->setValue ("loopback", juce::var (0));
    testing::internal::CaptureStderr();
    EXPECT_FALSE (PanelSettings::saveReportingFailure (*settings));
    EXPECT_NE (testing::internal::GetCapturedStderr().find ("could not save settings"), std::string::npos);
    EXPECT_EQ (file.loadFileAsString(), loopbackFileWith ("1"));
}

TEST_F (PanelSettingsTest, MonitorReportsAFailedDelayedSave)
{
    ASSERT_TRUE (file.createDirectory());
    auto options = PanelSettings::makeOptions();
    options.millisecondsBeforeSaving = 3000;
    juce::PropertiesFile settings (file, options);
    SettingsSaveMonitor monitor (settings);
    settings.setValue ("loopback", 1);
    testing::internal::CaptureStderr();
    // The delay is three seconds and no message loop runs in this test, so the timer cannot save
    // first: the failure has to come from flush().
    EXPECT_FALSE (monitor.flush());
    EXPECT_NE (testing::internal::GetCapturedStderr().find ("could not save settings"), std::string::npos);
}
