#pragma once

// The sample rates the interface runs at, for the device layer (which reports
// only these), the panel's rate menu and the virtual hardware's model. Here
// because every one of them may include the platform's headers.

#include <iterator>

namespace vtr4
{

    /** In ascending order. 32 kHz only with two 16-bit channels, so the
        nominal rate alone cannot reach it; every other rate with the
        interface's four 24-bit channels. */
    constexpr double interfaceSampleRates[] = { 32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0 };

    /** The rate that needs the two-channel format. */
    constexpr double twoChannelOnlySampleRate = 32000.0;

    constexpr bool isInterfaceSampleRate (double rate)
    {
        for (auto known : interfaceSampleRates)
            if (rate == known)
                return true;

        return false;
    }

} // namespace vtr4
