// Test support: the Python with which the scripts of the confinement tests try each attack.
// Test-only code.
#pragma once

namespace testing_support {

// Defines attempt(what, act): runs act() and prints "<what>: done", or "<what>: refused: <why>"
// when it raised OSError.
inline constexpr const char* python_attempt = R"(def attempt(what, act):
    try:
        act()
        print(what + ": done")
    except OSError as error:
        print(what + ": refused:", error.strerror)
)";

}  // namespace testing_support
