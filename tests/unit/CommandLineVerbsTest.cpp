/*
 * Runs parseCommandLineVerb over a table of command lines: a known verb counts in any mix of case,
 * while extra text, a missing slash or a cut-off word gives none.
 */
#include "app/CommandLineVerbs.h"

#include <gtest/gtest.h>

TEST (CommandLineVerbs, OnlyTheWholeCommandLineInAnyCaseIsAVerb)
{
    const struct
    {
        const char* line;
        CommandLineVerb verb;
    } cases[] = {
        { "", CommandLineVerb::none },
        { "/shutdown", CommandLineVerb::shutdown },
        { "/SHUTDOWN", CommandLineVerb::shutdown },
        { "/default", CommandLineVerb::defaults },
        { "/defaults", CommandLineVerb::defaults },
        { "/DeFaults", CommandLineVerb::defaults },
        { "/init", CommandLineVerb::init },
        { "/Init", CommandLineVerb::init },
        { "/default x", CommandLineVerb::none },
        { "/init /shutdown", CommandLineVerb::none },
        { "shutdown", CommandLineVerb::none },
        { "/shutdow", CommandLineVerb::none },
        { "/defaultss", CommandLineVerb::none },
        { "--help", CommandLineVerb::none },
    };

    // EXPECT lets the remaining rows run after a mismatch, and the quotes make the empty line
    // visible in the message.
    for (const auto& c : cases)
        EXPECT_EQ (parseCommandLineVerb (c.line), c.verb) << "'" << c.line << "'";
}
