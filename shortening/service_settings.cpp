#include "service_settings.h"

#include "engine_build_settings.h"
#include "error.h"
#include "error_numbers.h"

#include <QCommandLineParser>
#include <QRegularExpression>

using namespace Qt::Literals::StringLiterals;

namespace vessaro {

namespace {
const auto apiHostOption = u"api-host"_s;
const auto appKeyOption = u"app-key"_s;
} // namespace

ShortUrlService ShortUrlService::builtIn()
{
    return { QString::fromUtf16(build::ShortUrlApiHost), QString::fromUtf16(build::ShortUrlAppKey) };
}

QString ShortUrlService::requestPrefix() const
{
    return u"http://"_s + ShortUrlApiHost + u"/short_url/shorten.json?source="_s + ShortUrlAppKey
        + u"&url_long="_s;
}

// The same rule as cmake/SettingsChecks.cmake, so that a value that configures
// also starts. Patterns are anchored as a whole: a final line feed never passes.
bool isServiceHost(QStringView host)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        u"(?:[A-Za-z0-9.-]+|\\[[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*\\])(?::([1-9][0-9]{0,4}))?"_s));
    const QRegularExpressionMatch match = pattern.match(host);
    if (!match.hasMatch())
        return false;
    const QStringView port = match.capturedView(1);
    return port.isEmpty() || port.toInt() <= 65535;
}

bool isAppKey(QStringView key)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(u"[0-9]{10}"_s));
    return pattern.match(key).hasMatch();
}

void ShortUrlService::validate() const
{
    if (!isServiceHost(ShortUrlApiHost)) {
        throw Error(BadSettingError,
            u"The service host must be a host name or an IPv6 address in brackets, optionally followed by "
            u":port with a port from 1 to 65535 (e.g. api.example.net, 127.0.0.1:8080, [::1]:8080): \""_s
                + ShortUrlApiHost + u'"');
    }
    // The key itself is never repeated in a message.
    if (!isAppKey(ShortUrlAppKey))
        throw Error(BadSettingError, u"The application key must be exactly ten decimal digits."_s);
}

void addServiceOptions(QCommandLineParser &parser)
{
    parser.addOption(
        { apiHostOption, u"Host (name[:port] or [IPv6]:port) of the URL-shortening service."_s, u"host"_s });
    parser.addOption({ appKeyOption,
        u"Application key for the service: ten decimal digits (or set VESSARO_APP_KEY)."_s, u"key"_s });
}

ShortUrlService serviceFromOptions(const QCommandLineParser &parser)
{
    ShortUrlService service = ShortUrlService::builtIn();
    if (parser.isSet(apiHostOption))
        service.ShortUrlApiHost = parser.value(apiHostOption);
    // The environment keeps the key out of the process list, where a command
    // line shows it to every user of the machine; the command line still wins.
    if (const QString fromEnvironment = qEnvironmentVariable("VESSARO_APP_KEY"); !fromEnvironment.isEmpty())
        service.ShortUrlAppKey = fromEnvironment;
    if (parser.isSet(appKeyOption))
        service.ShortUrlAppKey = parser.value(appKeyOption);
    service.validate();
    return service;
}

} // namespace vessaro
