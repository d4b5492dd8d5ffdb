#pragma once

// The program's diagnostic lines are printed only when VTR4_DEBUG=1 asks for
// them; a test that checks them asks for the while it lives.

#include <cstdlib>
#include <optional>
#include <string>

namespace vtr4::test
{

    class ScopedDiagnostics
    {
    public:
        explicit ScopedDiagnostics (bool on = true)
        {
            if (const auto* value = std::getenv ("VTR4_DEBUG"))
                saved = value;

            if (on)
                ::setenv ("VTR4_DEBUG", "1", 1);
            else
                ::unsetenv ("VTR4_DEBUG");
        }

        ~ScopedDiagnostics()
        {
            if (saved.has_value())
                ::setenv ("VTR4_DEBUG", saved->c_str(), 1);
            else
                ::unsetenv ("VTR4_DEBUG");
        }

        ScopedDiagnostics (const ScopedDiagnostics&) = delete;
        ScopedDiagnostics& operator= (const ScopedDiagnostics&) = delete;

    private:
        std::optional<std::string> saved;
    };

} // namespace vtr4::test
