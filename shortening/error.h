#pragma once

#include <QString>

#include <stdexcept>

namespace vessaro {

// An error as the user finally reads it: a number and a description. Transport
// failures carry libcurl's code as their number.
class Error : public std::runtime_error
{
public:
    Error(int number, const QString &description)
        : std::runtime_error(description.toStdString())
        , m_number(number)
        , m_description(description)
    {
    }

    int number() const { return m_number; }
    const QString &description() const { return m_description; }

private:
    int m_number;
    QString m_description;
};

// --- Bulk conversion: numbers of our own, above libcurl's (checked in web_fetch.cpp) ---
// The service refused the application key (HTTP 401 or 403).
inline constexpr int KeyRefusedError = 1101;
// The service stayed busy (HTTP 429 or 503) through every try of a line.
inline constexpr int ServiceBusyError = 1102;
// The input is not UTF-8 text, or cannot be read.
inline constexpr int BadInputError = 1103;
// The command line is not understood (an unknown option, a value out of range).
inline constexpr int BadUsageError = 1104;
// The results cannot be written to standard output.
inline constexpr int OutputFailedError = 1105;
// --- end of bulk conversion numbers ---

} // namespace vessaro
