/*
 * Sets up the panel's JUCE properties file, guards its contents and reports failed saves on
 * stderr. The free functions give the file's options, copy an unreadable file aside, and read one
 * validated value from it. SettingsSaveMonitor listens to the same PropertiesFile: a change starts
 * a timer that outlasts the file's own delayed save, and anything still pending then is saved
 * again through saveReportingFailure.
 */
#include "panel/PanelSettings.h"

#include <iostream>

namespace PanelSettings
{

    juce::PropertiesFile::Options makeOptions()
    {
        juce::PropertiesFile::Options options;
        options.applicationName = "VT-R4 Panel";
        options.filenameSuffix = ".settings";
        // File::getChildFile takes an absolute path as it stands, so this full path replaces
        // JUCE's default parent folder.
        options.folderName = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                                 .getChildFile ("VT-R4 Panel")
                                 .getFullPathName();
        options.osxLibrarySubFolder = "Application Support";
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        // SettingsSaveMonitor::changeListenerCallback repeats this delay plus 250 ms; change both
        // together, or the check runs before the save.
        options.millisecondsBeforeSaving = 3000;
        options.commonToAllUsers = false;
        options.ignoreCaseOfKeyNames = false;
        options.doNotSave = false;
        options.processLock = nullptr;
        return options;
    }

    juce::File preserveUnreadableFile (const juce::PropertiesFile& settings)
    {
        const auto& file = settings.getFile();

        // A missing or empty file holds nothing worth keeping.
        if (settings.isValidFile() || ! file.existsAsFile() || file.getSize() == 0)
            return {};

        // An earlier copy is not overwritten: a taken name gets a number added.
        const auto backup = file.getSiblingFile (file.getFileName() + ".unreadable").getNonexistentSibling (false);

        if (file.copyFileTo (backup))
        {
            std::cerr << "VT-R4 Panel: settings file " << file.getFullPathName()
                      << " could not be read; kept a copy as " << backup.getFullPathName() << std::endl;
            return backup;
        }

        std::cerr << "VT-R4 Panel: settings file " << file.getFullPathName()
                  << " could not be read, and no copy of it could be made" << std::endl;
        return {};
    }

    // The digit check matters because the conversion stops at the first other character: "1x"
    // would read as 1. So " 1 " gives 1, while "1x" and "2" give 0 and are overwritten.
    int readLoopbackMode (juce::PropertiesFile& settings)
    {
        const auto text = settings.getValue (loopbackKey, "0").trim();
        const auto isInteger = text.isNotEmpty()
                               && text.trimCharactersAtStart ("-").containsOnly ("0123456789")
                               && text != "-";
        // Long texts would wrap around in the conversion.
        const auto value = text.length() <= 12 ? text.getLargeIntValue() : -1;

        if (isInteger && (value == 0 || value == 1))
            return (int) value;

        settings.setValue (loopbackKey, juce::var (0));
        return 0;
    }

    bool saveReportingFailure (juce::PropertiesFile& settings)
    {
        if (settings.saveIfNeeded())
            return true;

        std::cerr << "VT-R4 Panel: could not save settings to " << settings.getFile().getFullPathName() << std::endl;
        return false;
    }

} // namespace PanelSettings

//==============================================================================
SettingsSaveMonitor::SettingsSaveMonitor (juce::PropertiesFile& s)
    : settings (s)
{
    // The settings must outlive this object, whose destructor still uses them.
    settings.addChangeListener (this);
}

SettingsSaveMonitor::~SettingsSaveMonitor()
{
    settings.removeChangeListener (this);
}

bool SettingsSaveMonitor::flush()
{
    stopTimer();
    return PanelSettings::saveReportingFailure (settings);
}

void SettingsSaveMonitor::changeListenerCallback (juce::ChangeBroadcaster*)
{
    // Look a little after the file's own delayed save has had its go.
    startTimer (3000 + 250);
}

void SettingsSaveMonitor::timerCallback()
{
    stopTimer();

    // Still pending means the file's own save failed. This tries once more; after that only
    // another change restarts the timer.
    if (settings.needsToBeSaved())
        PanelSettings::saveReportingFailure (settings);
}
