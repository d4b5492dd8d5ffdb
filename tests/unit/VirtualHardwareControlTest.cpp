// The control channel's requests and replies, in process.

#include "PlatformTestSupport.h"

#include "backends/virtual/VirtualHardwareControl.h"

using namespace vtr4;
using namespace vtr4::test;

namespace
{
    // Passes request texts straight to the control channel's handler and checks the JSON replies,
    // with no connection involved. A request is built by makeRequest or written by hand when it
    // should be malformed, and this helper parses the answer so that tests can read its fields.
    // The status test changes the hardware directly and then reads the result from the status
    // text.
    juce::var reply (const std::string& request)
    {
        return juce::JSON::parse (juce::String (VirtualHardwareControl::handleRequest (request)));
    }
} // namespace

class VirtualHardwareControlTest : public PlatformTest
{
};

TEST_F (VirtualHardwareControlTest, ARequestIsAnArrayOfWordsAndTheReplySaysHowItWent)
{
    const auto ok = reply (VirtualHardwareControl::makeRequest ({ "status" }));
    EXPECT_TRUE ((bool) ok["ok"]);
    // The output field is itself JSON held in a string, so it needs a second parse before its
    // members can be read.
    EXPECT_TRUE ((bool) juce::JSON::parse (ok["output"].toString())["present"]);

    const auto refused = reply (VirtualHardwareControl::makeRequest ({ "plug" }));
    EXPECT_FALSE ((bool) refused["ok"]);
    EXPECT_EQ (refused["error"].toString(), "the interface is already plugged in");

    // In order: empty text, a bare word, an object instead of an array, an array with a number in
    // it, a padded list of 21 words, and a word of 5000 characters. They get the same error.
    const std::string malformed[] = {
        "",
        "status",
        "{\"words\": [\"status\"]}",
        "[\"status\", 1]",
        "[" + std::string (40, ' ') + juce::String::repeatedString ("\"x\",", 20).toStdString() + "\"x\"]",
        "[\"" + std::string (5000, 'a') + "\"]",
    };

    for (auto& request : malformed)
    {
        // Cut to 40 characters to keep the longest request out of the failure message.
        SCOPED_TRACE (request.substr (0, 40));
        const auto r = reply (request);
        EXPECT_FALSE ((bool) r["ok"]);
        EXPECT_EQ (r["error"].toString(), "malformed request");
    }

    juce::String output, error;
    EXPECT_FALSE (VirtualHardwareControl::readReply ("garbage", output, error));
    EXPECT_FALSE (error.isEmpty());
}

TEST_F (VirtualHardwareControlTest, StatusDescribesTheInterface)
{
    // Channels count from 1 in the hardware calls but the status arrays count from 0, so channel 2
    // is read back at index 1.
    ASSERT_TRUE (hardware.setVolumeDb (interfaceId, AudioSide::output, 2, -12.3f));
    ASSERT_TRUE (hardware.setMuted (interfaceId, AudioSide::input, 1, true));
    ASSERT_TRUE (hardware.setNominalRate (interfaceId, AudioSide::output, 96000.0));

    const auto status = juce::JSON::parse (VirtualHardwareControl::getStatusJson());
    EXPECT_TRUE ((bool) status["present"]);
    // An exact match, although -12.3f is not exactly -12.3 as a double, so the status must hold
    // the number in its short decimal form.
    EXPECT_EQ ((double) status["volume_db"]["output"][1], -12.3);
    EXPECT_EQ ((double) status["volume_db"]["input"][0], 0.0);
    EXPECT_EQ ((int) status["mute"]["input"][0], 1);
    EXPECT_EQ ((int) status["mute"]["output"][1], 0);
    // The rate was set through the output side, yet both sides report it.
    EXPECT_EQ ((double) status["nominal_rate"]["input"], 96000.0);
    EXPECT_EQ ((double) status["nominal_rate"]["output"], 96000.0);
    EXPECT_TRUE (status["loopback_mode"].isVoid());
    // A missing field would parse to the same void value as null, so the text is checked as well.
    EXPECT_TRUE (VirtualHardwareControl::getStatusJson().contains ("\"loopback_mode\": null"));
    EXPECT_EQ (status["usb_requests"].size(), 0);
    EXPECT_EQ ((int) status["power_allowed"], 0);
}
