#pragma once

#include "service_settings.h"

#include <QString>
#include <QStringView>

#include <functional>

// The conversion engine: long URLs in, short URLs out. Positions follow the
// service's reply format: the first occurrence of a tag, compared exactly.
namespace vessaro {

// Fetches one request URL and returns the reply body as text; throws
// vessaro::Error when the request cannot be carried out.
using PageFetch = std::function<QString(const QString &requestUrl)>;

// Told how many qualifying lines are done of how many there are: once before
// the first request, then after every reply.
using ConversionProgress = std::function<void(qsizetype done, qsizetype total)>;

// wm::GetPageText with its default options.
PageFetch defaultPageFetch();

// Converts every line (lines end with CR LF) that begins with "http://" in any
// case, one request each, and joins the short URLs with CR LF. A short URL that
// comes out empty leaves no trace while nothing has been gathered yet, and adds
// an empty line afterwards. The first failed request ends the conversion: its
// error is thrown and everything gathered is dropped.
QString chkTheUrl(const QString &url, const ShortUrlService &service,
    const PageFetch &fetch = defaultPageFetch(), const ConversionProgress &progress = {});

// The short URL in one reply of the service, or empty text.
QString cutStr(const QString &str);

// The text before the first tag, or empty text when the tag is missing.
QString GetLeftPart(const QString &Con, const QString &tag);

// The text after the first tag, or empty text when the tag is missing.
QString GetRightPart(const QString &Con, const QString &tag);

// The text after the first tag1 and before the first tag2 that follows it;
// empty text unless both tags occur somewhere in Con.
QString GetBetweenPart(const QString &Con, const QString &tag1, const QString &tag2);

// The request URL for one line: the line goes in percent-encoded (UTF-8), so
// that "&", "#" or "?" in it cannot change what the service is asked.
QString requestUrlFor(const ShortUrlService &service, QStringView line);

// True when the line begins with "http://", letters in any case.
bool qualifiesForConversion(QStringView line);

} // namespace vessaro
