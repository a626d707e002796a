#include "conversion.h"

#include "web_fetch.h"

#include <QStringTokenizer>
#include <QUrl>

using namespace Qt::Literals::StringLiterals;

namespace vessaro {

namespace {
const auto lineBreak = u"\r\n"_s;

// Position of the first occurrence counted from 1, 0 when it is not there.
qsizetype firstPosition(const QString &text, const QString &tag)
{
    if (text.isEmpty())
        return 0;
    return text.indexOf(tag, 0, Qt::CaseSensitive) + 1;
}
} // namespace

PageFetch defaultPageFetch()
{
    return [](const QString &requestUrl) { return wm::GetPageText(requestUrl); };
}

bool qualifiesForConversion(QStringView line)
{
    static constexpr char16_t scheme[] = u"http://";
    constexpr qsizetype schemeLength = std::size(scheme) - 1;
    if (line.size() < schemeLength)
        return false;
    // Only A to Z fold: no other character may stand for a letter of the scheme.
    for (qsizetype i = 0; i < schemeLength; ++i) {
        char16_t c = line[i].unicode();
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
        if (c != scheme[i])
            return false;
    }
    return true;
}

namespace {
QString requestUrl(const QString &prefix, QStringView line)
{
    return prefix + QString::fromLatin1(QUrl::toPercentEncoding(line.toString()));
}
} // namespace

QString requestUrlFor(const ShortUrlService &service, QStringView line)
{
    return requestUrl(service.requestPrefix(), line);
}

QString chkTheUrl(const QString &url, const ShortUrlService &service, const PageFetch &fetch,
    const ConversionProgress &progress)
{
    // The lines are looked at where they stand, not copied out: a long list
    // then stays small enough for the processor's caches.
    const auto lines = QStringView(url).tokenize(lineBreak);

    qsizetype total = 0;
    if (progress) {
        for (QStringView line : lines)
            total += qualifiesForConversion(line) ? 1 : 0;
        progress(0, total);
    }

    const QString prefix = service.requestPrefix();
    QString result;
    qsizetype done = 0;
    for (QStringView line : lines) {
        if (!qualifiesForConversion(line))
            continue;
        const QString shortUrl = cutStr(fetch(requestUrl(prefix, line)));
        if (result.isEmpty())
            result = shortUrl;
        else
            result += lineBreak + shortUrl;
        if (progress)
            progress(++done, total);
    }
    return result;
}

QString cutStr(const QString &str)
{
    QString unquoted = str;
    unquoted.remove(u'"');
    return GetBetweenPart(unquoted, u"{url_short:"_s, u",url_long:"_s);
}

QString GetLeftPart(const QString &Con, const QString &tag)
{
    const qsizetype p = firstPosition(Con, tag);
    return p > 0 ? Con.left(p - 1) : QString();
}

QString GetRightPart(const QString &Con, const QString &tag)
{
    const qsizetype p = firstPosition(Con, tag);
    return p > 0 ? Con.right(Con.size() - p - tag.size() + 1) : QString();
}

QString GetBetweenPart(const QString &Con, const QString &tag1, const QString &tag2)
{
    const bool hasTag1 = firstPosition(Con, tag1) > 0;
    const bool hasTag2 = firstPosition(Con, tag2) > 0;
    if (!hasTag1 || !hasTag2)
        return QString();
    return GetLeftPart(GetRightPart(Con, tag1), tag2);
}

} // namespace vessaro
