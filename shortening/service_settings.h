#pragma once

#include <QString>
#include <QStringView>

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

    // Throws vessaro::Error when the host is not an API host (isApiHost) or
    // the key is not ten decimal digits (isAppKey).
    void validate() const;
};

// "name", "name:port", "[IPv6]" or "[IPv6]:port", with a port from 1 to 65535.
bool isServiceHost(QStringView host);
// A service host, optionally after "http://" or "https://" (letters in any
// case); without one the service is spoken to in plain HTTP.
bool isApiHost(QStringView host);
// Exactly ten decimal digits.
bool isAppKey(QStringView key);

// --api-host and --app-key, shared by every program.
void addServiceOptions(QCommandLineParser &parser);

// The built-in service with the options of the command line applied, validated.
ShortUrlService serviceFromOptions(const QCommandLineParser &parser);

} // namespace vessaro
