#pragma once

#include <QString>

class QCommandLineParser;

namespace vessaro {

// Where the short URLs come from: the service's host and this program's key.
// Fixed for the life of the process.
struct ShortUrlService
{
    QString ShortUrlApiHost;
    QString ShortUrlAppKey;

    // The values compiled into the program.
    static ShortUrlService builtIn();

    // Every request URL starts with this; the long URL follows directly.
    QString requestPrefix() const;

    // Throws vessaro::Error when the host is not "name[:port]" or the key is
    // not ten decimal digits.
    void validate() const;
};

// --api-host and --app-key, shared by every program.
void addServiceOptions(QCommandLineParser &parser);

// The built-in service with the options of the command line applied, validated.
ShortUrlService serviceFromOptions(const QCommandLineParser &parser);

} // namespace vessaro
