#pragma once

// A conversion's outcomes as text, for a failed expectation to show.

#include "conversion.h"

#include <string>

namespace vessaro::test {

inline std::string outcomeText(const ConversionResult &result)
{
    std::string text;
    for (const LineOutcome &o : result.outcomes) {
        text += std::to_string(o.inputLine) + " " + o.longUrl.toStdString() + " -> "
            + o.shortUrl.toStdString() + " [" + o.reason().toStdString() + "]\n";
    }
    if (result.error)
        text += "error " + std::to_string(result.error->number()) + " at line "
            + std::to_string(result.stoppedAtLine);
    return text;
}

} // namespace vessaro::test
