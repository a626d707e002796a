#pragma once

#include "error.h"
#include "service_settings.h"
#include "web_fetch.h"

#include <QString>
#include <QStringView>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

class QCommandLineParser;

// The conversion engine: long URLs in, short URLs out. Positions follow the
// service's reply format: the first occurrence of a tag, compared exactly.
namespace vessaro {

// Fetches one request URL and returns the reply body as text; throws
// vessaro::Error when the request cannot be carried out.
using PageFetch = std::function<QString(const QString &requestUrl)>;

// Told how many qualifying lines are done of how many there are: once before
// the first request, then after every reply.
using ConversionProgress = std::function<void(qsizetype done, qsizetype total)>;

// Told that a line waits before it is asked again, because the service is
// busy (HTTP 429 or 503): its input line, the status and the wait.
using RetryNotice = std::function<void(qsizetype inputLine, int status, std::chrono::seconds wait)>;

// wm::GetPageText with its default options.
PageFetch defaultPageFetch();

// What became of one qualifying line.
struct LineOutcome
{
    qsizetype inputLine = 0; // counted from 1, over every line of the input
    QString longUrl;
    QString shortUrl; // empty when the reply held none
    int status = 0; // the HTTP status of the last reply
    QString message; // the service's own message when there is no short URL
    // A non-blank line that is no http(s) address: nothing was asked for it.
    bool passedOver = false;
    // A column of the line is bad (LineColumns::problem, in message): nothing
    // was asked for it.
    bool badColumn = false;

    // Why there is no short URL ("HTTP 404: not found"); empty when there is one.
    QString reason() const;
};

// Told of each line, in input order, as soon as it and every line before it
// are settled: each qualifying line with its outcome, and each non-blank line
// passed over. A vessaro::Error thrown from it ends the conversion at that
// line, as a failed request does.
using SettledLine = std::function<void(const LineOutcome &line)>;

// A whole conversion: the outcomes of the lines done, in input order, and
// the failure that ended it early, if one did.
struct ConversionResult
{
    // Kept unless ConversionOptions::keepOutcomes is off.
    std::vector<LineOutcome> outcomes;
    // Non-blank lines passed over because they are no http(s) address; after
    // a failure or a stop, only those before the line it came at.
    std::vector<qsizetype> passedOver;
    qsizetype qualifying = 0;
    std::optional<Error> error;
    qsizetype stoppedAtLine = 0; // the input line the failure or the stop came at
    qsizetype settled = 0; // qualifying lines settled before it, kept or not

    // The short URLs joined as chkTheUrl joins them.
    QString shortUrls() const;
    qsizetype withoutShortUrl() const;
};

struct ConversionOptions
{
    wm::FetchOptions fetch; // its cancel flag stops the conversion
    int parallel = defaultParallel();
    ConversionProgress progress;
    RetryNotice retryNotice;
    SettledLine settled;
    // Off for a caller that takes each line through `settled` and keeps
    // nothing: memory then holds only the lines under way.
    bool keepOutcomes = true;
    // A qualifying line with a tab is in the column form (readLineColumns).
    // Off, as in the window, a tab is part of the long URL like any other
    // character.
    bool columns = false;

    static int defaultParallel();
};

// The longest short URL taken from a reply.
inline constexpr qsizetype LongestShortUrl = 2048;

// The service's error numbers (error.code of a JSON error reply) that name a
// fault of one line's long URL, not of the key: vessaro-server's 10 to 18 (the
// long URL), 24 (its host is blocked) and 25 (its link was taken down).
inline constexpr std::array<int, 11> LineErrorCodes { 10, 11, 12, 13, 14, 15, 16, 17, 18, 24, 25 };

// Requests under way at once: 1 to 256. Over HTTP/1.1 no more than
// wm::RequestPool::MaxConnections of them run at once, one a connection.
inline constexpr int MaxParallel = 256;

// Converts every line (lines end with CR LF) that begins with "http://" or
// "https://" in any case, up to options.parallel requests at once. A refused
// key (401, 403) ends the conversion, unless the JSON error's code is one of
// LineErrorCodes: then that line alone gave no short URL. A busy service (429,
// 503) is asked again after the wait its Retry-After asks for (at most 60 s, at
// most 5 tries a line); any other reply without a short URL, or whose short
// URL shortUrlProblem refuses, is a line that gave none. A failure keeps every
// outcome before its line, and no later line is started.
ConversionResult convertText(
    const QString &text, const ShortUrlService &service, const ConversionOptions &options = {});

// The same over a fetch that gives bodies only (status 200 is assumed).
ConversionResult convertText(const QString &text, const ShortUrlService &service, const PageFetch &fetch,
    const ConversionProgress &progress = {});

// Converts as convertText does and joins the short URLs with CR LF. A short
// URL that comes out empty leaves no trace while nothing has been gathered
// yet, and adds an empty line afterwards. A failure that ends the conversion
// is thrown. Without a fetch, the service is asked over HTTP.
QString chkTheUrl(const QString &url, const ShortUrlService &service, const PageFetch &fetch = {},
    const ConversionProgress &progress = {});

// The service's own words in an error reply: error.message, error or message
// of a JSON object, else the start of the body; on one line.
QString serviceMessage(const QString &body);

// --parallel, shared by every program.
void addParallelOption(QCommandLineParser &parser);
// The value of --parallel, else of the environment's VESSARO_PARALLEL, else
// the built-in default; throws vessaro::Error (BadUsageError) outside 1 to 256.
int parallelFromOptions(const QCommandLineParser &parser);

// The short URL in one reply of the service, or empty text.
QString cutStr(const QString &str);

// The short URL in one reply: the cut of cutStr when it is a good short URL,
// else the string url_short of a JSON object (or of an array's first
// element), which the cut misses or takes too much of when the reply is laid
// out differently; else the cut.
QString shortUrlInReply(const QString &body);

// Why a short URL from a reply is not handed on: longer than LongestShortUrl,
// or no http(s) URL with a host (javascript:, a space, a control or bidi
// character); empty when it is fine or empty.
QString shortUrlProblem(QStringView shortUrl);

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

// A qualifying line in the column form: the long URL, then the link's own
// name, its end time and its most of visits, separated by tabs. Trailing
// columns may be left out; an empty one is not sent. A line without a tab is
// the long URL alone.
struct LineColumns
{
    QString url;
    QString alias; // 3 to 64 of A-Z a-z 0-9 _ -
    QString expires; // a UTC time as RFC 3339 writes it
    QString maxVisits; // a whole number from 1
    // Why the line is not sent (the first bad column); empty when it is fine.
    QString problem;
};

inline constexpr qsizetype ColumnCount = 4;

// The columns of one line, each checked as the service checks it.
LineColumns readLineColumns(QStringView line);

// The request URL for a line in the column form: each column given goes in
// percent-encoded as a value of its own (alias=, expires=, max_visits=).
QString requestUrlFor(const ShortUrlService &service, const LineColumns &columns);

// Why a short URL for a line that asked for an alias is not handed on: the
// last segment of its path is not the alias (a service that does not know
// alias= gives a code of its own); empty when it is the alias.
QString aliasProblem(QStringView shortUrl, QStringView alias);

// True when the line begins with "http://" or "https://", letters in any case.
bool qualifiesForConversion(QStringView line);

} // namespace vessaro
