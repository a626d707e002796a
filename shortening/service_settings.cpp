#include "service_settings.h"

#include "build_settings.h"
#include "error.h"

#include <QCommandLineParser>
#include <QRegularExpression>

using namespace Qt::Literals::StringLiterals;

namespace vessaro {

namespace {
const auto apiHostOption = u"api-host"_s;
const auto appKeyOption = u"app-key"_s;

// Errors of the settings themselves, apart from libcurl's numbers.
constexpr int BadSettingError = 1001;
} // namespace

ShortUrlService ShortUrlService::builtIn()
{
    return {QString::fromUtf16(build::ShortUrlApiHost), QString::fromUtf16(build::ShortUrlAppKey)};
}

QString ShortUrlService::requestPrefix() const
{
    return u"http://"_s + ShortUrlApiHost + u"/short_url/shorten.json?source="_s + ShortUrlAppKey
        + u"&url_long="_s;
}

void ShortUrlService::validate() const
{
    static const QRegularExpression hostPattern(u"^[A-Za-z0-9.-]+(:[0-9]{1,5})?$"_s);
    static const QRegularExpression keyPattern(u"^[0-9]{10}$"_s);
    if (!hostPattern.match(ShortUrlApiHost).hasMatch())
        throw Error(BadSettingError, u"The service host must be a host name, optionally with :port: "_s + ShortUrlApiHost);
    // The key itself is never repeated in a message.
    if (!keyPattern.match(ShortUrlAppKey).hasMatch())
        throw Error(BadSettingError, u"The application key must be exactly ten decimal digits."_s);
}

void addServiceOptions(QCommandLineParser &parser)
{
    parser.addOption({apiHostOption, u"Host (name[:port]) of the URL-shortening service."_s, u"host"_s});
    parser.addOption({appKeyOption, u"Application key for the service: ten decimal digits."_s, u"key"_s});
}

ShortUrlService serviceFromOptions(const QCommandLineParser &parser)
{
    ShortUrlService service = ShortUrlService::builtIn();
    if (parser.isSet(apiHostOption))
        service.ShortUrlApiHost = parser.value(apiHostOption);
    if (parser.isSet(appKeyOption))
        service.ShortUrlAppKey = parser.value(appKeyOption);
    service.validate();
    return service;
}

} // namespace vessaro
