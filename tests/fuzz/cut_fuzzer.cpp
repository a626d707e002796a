// libFuzzer target: the cut functions and the line handling must never crash,
// and what they cut must come from the text they were given.
#include "conversion.h"

#include <QStringList>

#include <cstdlib>

using namespace Qt::Literals::StringLiterals;

namespace {
void check(bool condition)
{
    if (!condition)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString all = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    // Three fields separated by U+0001: the text and two tags.
    const QStringList fields = all.split(u'\x01');
    const QString con = fields.value(0);
    const QString tag1 = fields.value(1);
    const QString tag2 = fields.value(2);

    const QString left = vessaro::GetLeftPart(con, tag1);
    check(con.startsWith(left));
    const QString right = vessaro::GetRightPart(con, tag1);
    check(con.endsWith(right));
    if (!con.isEmpty() && con.contains(tag1))
        check(left.size() + tag1.size() + right.size() == con.size());
    const QString between = vessaro::GetBetweenPart(con, tag1, tag2);
    check(between.isEmpty() || con.contains(between));
    const QString cut = vessaro::cutStr(all);
    check(!cut.contains(u'"'));

    const vessaro::ShortUrlService service { u"h.test"_s, u"0123456789"_s };
    qsizetype requests = 0;
    const QString joined = vessaro::chkTheUrl(all, service, [&](const QString &) {
        ++requests;
        return con;
    });
    check(requests <= all.count(u"\r\n"_s) + 1);
    check(requests > 0 || joined.isEmpty());
    // Whatever the replies hold, only sane http(s) URLs come out.
    for (const QString &shortUrl : joined.split(u"\r\n"_s))
        check(shortUrl.size() <= vessaro::LongestShortUrl && vessaro::shortUrlProblem(shortUrl).isEmpty());
    return 0;
}
