// The start-up check of the service settings, over the table that the
// configure-time check's test reads too (tests/support/setting_values.txt).
#include "error.h"
#include "error_numbers.h"
#include "qt_printers.h"
#include "service_settings.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <QCommandLineParser>
#include <QFile>
#include <QStringList>

#include <optional>
#include <ostream>
#include <vector>

using namespace Qt::Literals::StringLiterals;
using namespace vessaro;

namespace {

struct SettingValue
{
    bool taken;
    QString setting;
    QString value;
};

// Rows come back in file order. A file that cannot be opened gives an empty list, and a line
// without exactly three fields is dropped without a word, so the caller has to check the count.
std::vector<SettingValue> settingValues()
{
    std::vector<SettingValue> rows;
    QFile file(QStringLiteral(VESSARO_SETTING_VALUES));
    if (!file.open(QIODevice::ReadOnly))
        return rows;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith('#') || line.isEmpty())
            continue;
        const QList<QByteArray> fields = line.split('\t');
        // An empty value still makes three fields, because split() keeps empty parts. A tab inside
        // a value makes a fourth, and the row is lost.
        if (fields.size() != 3)
            continue;
        QString value = QString::fromUtf8(fields[2]);
        // A line feed cannot stand in a one-line row, so the table writes it as a backslash and an
        // n. It is put back only after the split, or it would cut the row in two.
        value.replace(u"\\n"_s, u"\n"_s);
        rows.push_back({ fields[0] == "ok", QString::fromUtf8(fields[1]), value });
    }
    return rows;
}

// The message of the error that value gives, or nothing when it is taken.
std::optional<Error> checkOf(const SettingValue &row)
{
    // Only the setting under test takes the row's value. The other one gets a fixed, well-formed
    // value, so that an error can be put down to the row.
    const ShortUrlService service { row.setting != u"key"_s ? row.value : u"api.example.net"_s,
        row.setting == u"key"_s ? row.value : u"0123456789"_s };
    try {
        service.validate();
        return std::nullopt;
    } catch (const Error &e) {
        return e;
    }
}

} // namespace

TEST(ServiceSettings, StartUpRuleFollowsTheTable)
{
    const std::vector<SettingValue> rows = settingValues();
    // Without this stop an unread table would give no rows, and the loop below would pass having
    // tested nothing.
    ASSERT_GE(rows.size(), 30u) << "the table was not read";
    for (const SettingValue &row : rows) {
        SCOPED_TRACE(row.setting.toStdString() + " \"" + test::show(row.value) + "\"");
        const bool isHost = row.setting != u"key"_s;
        if (row.setting == u"host"_s) {
            EXPECT_EQ(isServiceHost(row.value), row.taken);
            if (row.taken) {
                EXPECT_TRUE(isApiHost(row.value)) << "the API host takes every host";
            }
        } else if (isHost) {
            EXPECT_EQ(isApiHost(row.value), row.taken);
        } else {
            EXPECT_EQ(isAppKey(row.value), row.taken);
        }
        const std::optional<Error> error = checkOf(row);
        // The start-up check is the API host's, which takes every host the
        // others take, and a scheme besides.
        const bool apiTaken
            = row.taken || (row.setting == u"host"_s && row.value == u"https://s.example.com"_s);
        EXPECT_EQ(!error, apiTaken);
        if (!error)
            continue;
        EXPECT_EQ(error->number(), BadSettingError);
        if (isHost) {
            // The rule and the value refused, in so many words.
            EXPECT_TRUE(error->description().contains(u"from 1 to 65535"_s))
                << test::show(error->description());
            EXPECT_TRUE(error->description().contains(u"[::1]:8080"_s)) << test::show(error->description());
            EXPECT_TRUE(error->description().endsWith(u'"' + row.value + u'"'))
                << test::show(error->description());
        } else {
            EXPECT_EQ(error->description(), u"The application key must be exactly ten decimal digits."_s);
        }
    }
}

namespace {

struct OptionsRow
{
    const char *name;
    QStringList arguments;
    bool taken;
    QString host;
    QString requestPrefix;
};

// GoogleTest finds this function by the type of its argument, so it must stay in the namespace of
// OptionsRow. Without it a failure would print the row as raw bytes.
void PrintTo(const OptionsRow &row, std::ostream *out)
{
    *out << row.name;
}

class ServiceOptionsTest : public testing::TestWithParam<OptionsRow>
{
};

} // namespace

// The options as a program's command line brings them.
TEST_P(ServiceOptionsTest, AreCheckedAsAWhole)
{
    const OptionsRow &row = GetParam();
    QCommandLineParser parser;
    addServiceOptions(parser);
    // parse() takes the first entry as the program's name and skips it, hence the extra word in
    // front. Unlike process(), it returns false on a bad command line instead of ending the
    // program.
    ASSERT_TRUE(parser.parse(QStringList { u"vessaro"_s } + row.arguments))
        << parser.errorText().toStdString();
    if (row.taken) {
        const ShortUrlService service = serviceFromOptions(parser);
        EXPECT_EQ(service.ShortUrlApiHost, row.host);
        EXPECT_EQ(service.requestPrefix(), row.requestPrefix);
    } else {
        // A refused row must still get through parse() above, so the refusal comes from the values
        // and not from the option syntax.
        EXPECT_THROW(serviceFromOptions(parser), Error);
    }
}

INSTANTIATE_TEST_SUITE_P(CommandLines, ServiceOptionsTest,
    testing::Values(
        OptionsRow { "HostAndPort", { u"--api-host"_s, u"api.test:8080"_s, u"--app-key"_s, u"0123456789"_s },
            true, u"api.test:8080"_s,
            u"http://api.test:8080/short_url/shorten.json?source=0123456789&url_long="_s },
        OptionsRow { "IPv6WithPort", { u"--api-host"_s, u"[::1]:8080"_s, u"--app-key"_s, u"0123456789"_s },
            true, u"[::1]:8080"_s,
            u"http://[::1]:8080/short_url/shorten.json?source=0123456789&url_long="_s },
        OptionsRow { "Https",
            { u"--api-host"_s, u"https://s.example.com"_s, u"--app-key"_s, u"0123456789"_s }, true,
            u"https://s.example.com"_s,
            u"https://s.example.com/short_url/shorten.json?source=0123456789&url_long="_s },
        OptionsRow { "HttpsIPv6WithPortSchemeInCapitals",
            { u"--api-host"_s, u"HTTPS://[::1]:8443"_s, u"--app-key"_s, u"0123456789"_s }, true,
            u"HTTPS://[::1]:8443"_s,
            u"https://[::1]:8443/short_url/shorten.json?source=0123456789&url_long="_s },
        OptionsRow { "PlainHttpNamed",
            { u"--api-host"_s, u"http://api.test"_s, u"--app-key"_s, u"0123456789"_s }, true,
            u"http://api.test"_s, u"http://api.test/short_url/shorten.json?source=0123456789&url_long="_s },
        OptionsRow { "OtherScheme", { u"--api-host"_s, u"ftp://api.test"_s }, false, {}, {} },
        OptionsRow { "KeyWithFinalLineFeed", { u"--app-key"_s, u"1234567890\n"_s }, false, {}, {} },
        OptionsRow { "HostWithFinalLineFeed", { u"--api-host"_s, u"host:1\n"_s }, false, {}, {} },
        OptionsRow { "PortTooLarge", { u"--api-host"_s, u"api.test:99999"_s }, false, {}, {} }),
    [](const auto &info) { return std::string(info.param.name); });
