#pragma once

#include <stdexcept>

namespace kivo
{
    /** Bad input from the user, or a file the tool cannot write: reported as one line on stderr
        with exit status 2. The text names what is wrong and, where there is one, the file. */
    struct UsageError : std::runtime_error
    {
        using std::runtime_error::runtime_error;
    };
}
