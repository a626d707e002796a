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

namespace {
// "https://" or "http://" at the start of an API host setting, letters in any case.
qsizetype schemeLength(QStringView host)
{
    for (QStringView scheme : { u"https://", u"http://" }) {
        if (host.startsWith(scheme, Qt::CaseInsensitive))
            return scheme.size();
    }
    return 0;
}
} // namespace

QString ShortUrlService::requestPrefix() const
{
    // Without a scheme the service is spoken to in plain HTTP, as it always was.
    const qsizetype length = schemeLength(ShortUrlApiHost);
    const QString scheme = length > 0 ? ShortUrlApiHost.left(length).toLower() : u"http://"_s;
    return scheme + ShortUrlApiHost.mid(length) + u"/short_url/shorten.json?source="_s + ShortUrlAppKey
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

bool isApiHost(QStringView host)
{
    return isServiceHost(host.mid(schemeLength(host)));
}

bool isAppKey(QStringView key)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(u"[0-9]{10}"_s));
    return pattern.match(key).hasMatch();
}

void ShortUrlService::validate() const
{
    if (!isApiHost(ShortUrlApiHost)) {
        throw Error(BadSettingError,
            u"The service host must be a host name or an IPv6 address in brackets, optionally after http:// "
            u"or https:// and followed by :port with a port from 1 to 65535 (e.g. https://s.example.com, "
            u"127.0.0.1:8080, [::1]:8080): \""_s
                + ShortUrlApiHost + u'"');
    }
    // The key itself is never repeated in a message.
    if (!isAppKey(ShortUrlAppKey))
        throw Error(BadSettingError, u"The application key must be exactly ten decimal digits."_s);
}

void addServiceOptions(QCommandLineParser &parser)
{
    parser.addOption({ apiHostOption,
        u"Host of the URL-shortening service: [https://]name[:port] or [https://][IPv6]:port "
        u"(without a scheme, http://)."_s,
        u"host"_s });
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
