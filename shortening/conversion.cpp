/*
 * Turns a text of CR LF lines into short URLs: lines that begin with an http scheme become
 * percent-encoded requests, and their replies are checked and handed on in input order. One loop,
 * convert, does this for both public forms of convertText; they differ only in the ReplySource
 * behind it, an HTTP pool or a plain fetch function. Requests may finish in any order, so convert
 * tracks a stage per line and keeps early replies until the lines before them are settled. The
 * reply parsers and column checks it calls report problems as text, while a failure that ends the
 * run is put in the result's error, which chkTheUrl throws.
 */
#include "conversion.h"

#include "engine_build_settings.h"
#include "web_fetch.h"

#include <QCommandLineParser>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringTokenizer>
#include <QUrl>

#include <algorithm>
#include <limits>
#include <map>
#include <thread>

using namespace Qt::Literals::StringLiterals;

namespace vessaro {

namespace {
// Splits the input and joins the output. A lone LF does not end a line: "a\nb" is one line.
const auto lineBreak = u"\r\n"_s;

// Position of the first occurrence counted from 1, 0 when it is not there.
qsizetype firstPosition(const QString &text, const QString &tag)
{
    // An empty text holds no tag, not even an empty one, which indexOf would find at 0.
    if (text.isEmpty())
        return 0;
    // indexOf gives -1 for a missing tag, so adding 1 yields both the count from 1 and the 0 for
    // "not there".
    return text.indexOf(tag, 0, Qt::CaseSensitive) + 1;
}
} // namespace

PageFetch defaultPageFetch()
{
    return [](const QString &requestUrl) { return wm::GetPageText(requestUrl); };
}

namespace {
bool startsWithScheme(QStringView line, std::u16string_view scheme)
{
    // The loop below indexes the line by positions of the scheme, so a shorter line has to leave
    // here.
    if (line.size() < qsizetype(scheme.size()))
        return false;
    // Only A to Z fold: no other character may stand for a letter of the scheme.
    for (size_t i = 0; i < scheme.size(); ++i) {
        // Only the line is folded, so scheme must be given in lower case. Full Unicode case
        // folding would also let U+017F (long s) pass for the s of https.
        char16_t c = line[qsizetype(i)].unicode();
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
        if (c != scheme[i])
            return false;
    }
    return true;
}

bool isBlank(QStringView line)
{
    // Such a line goes into neither list of convert, yet still counts in the input line numbers.
    return line.trimmed().isEmpty();
}

QString encoded(QStringView value)
{
    // Percent-encoding works on the UTF-8 bytes and leaves pure ASCII, so reading it as Latin-1
    // loses nothing: "a&b" gives "a%26b".
    return QString::fromLatin1(QUrl::toPercentEncoding(value.toString()));
}

QString requestUrl(const QString &prefix, QStringView line)
{
    return prefix + encoded(line);
}

QString requestUrl(const QString &prefix, const LineColumns &columns)
{
    QString url = requestUrl(prefix, columns.url);
    // The names carry their own "&" and "=" and are appended as they are; only the values are
    // encoded. The pairs refer to the strings in columns without copying them. With alias "abc",
    // no expires and max_visits "5", "&alias=abc&max_visits=5" follows the long URL.
    const std::pair<QStringView, const QString &> given[] = { { u"&alias=", columns.alias },
        { u"&expires=", columns.expires }, { u"&max_visits=", columns.maxVisits } };
    for (const auto &[name, value] : given) {
        if (!value.isEmpty()) {
            url += name;
            url += encoded(value);
        }
    }
    return url;
}

// A column's value as a reason shows it: not the whole of a long one.
QString shownValue(QStringView value)
{
    constexpr qsizetype Shown = 100;
    return value.size() > Shown ? value.left(Shown).toString() + u'…' : value.toString();
}

bool isAsciiDigit(QChar c)
{
    // QChar::isDigit would also accept digits of other scripts, and digitsAt's subtraction of '0'
    // would then give wrong values.
    return c >= u'0' && c <= u'9';
}

// As the service reads an alias: 3 to 64 of A-Z a-z 0-9 _ -.
bool isAlias(QStringView text)
{
    // size() counts UTF-16 units; since only ASCII is accepted, that equals the number of
    // characters.
    return text.size() >= 3 && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](QChar c) {
        return isAsciiDigit(c) || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_'
            || c == u'-';
    });
}

// n digits at text[at], or -1.
int digitsAt(QStringView text, qsizetype at, qsizetype n)
{
    // Checked before any character is read, so callers may ask for positions past the end and get
    // -1.
    if (at + n > text.size())
        return -1;
    int value = 0;
    for (qsizetype i = at; i < at + n; ++i) {
        if (!isAsciiDigit(text[i]))
            return -1;
        // Real values are 0 or more, so -1 cannot be mistaken for one. The callers ask for at most
        // four digits, which cannot overflow an int.
        value = value * 10 + (text[i].unicode() - u'0');
    }
    return value;
}

// As the service reads expires: YYYY-MM-DDTHH:MM:SS[.fraction] and Z, +00:00
// or -00:00 (T and Z in either case), a day that is in its month, a leap
// second allowed. Whether it is still to come is the service's to say, by its
// own clock.
bool isRfc3339Utc(QStringView text)
{
    // The fields stand at fixed places: in 2027-01-31T12:00:00 the month is the two digits at 5
    // and the seconds are those at 17.
    const int year = digitsAt(text, 0, 4), month = digitsAt(text, 5, 2), day = digitsAt(text, 8, 2),
              hour = digitsAt(text, 11, 2), minute = digitsAt(text, 14, 2), second = digitsAt(text, 17, 2);
    // The number tests must come first: seconds that could be read prove at least 19 characters,
    // which makes text[4] to text[16] valid to index.
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || text[4] != u'-'
        || text[7] != u'-' || (text[10] != u'T' && text[10] != u't') || text[13] != u':' || text[16] != u':')
        return false;
    qsizetype at = 19;
    if (at < text.size() && text[at] == u'.') {
        // Remembers where the fraction's digits begin, so that a bare point is refused: in
        // "12:00:00.Z" the loop does not move and at still equals first.
        const qsizetype first = ++at;
        while (at < text.size() && isAsciiDigit(text[at]))
            ++at;
        if (at == first)
            return false;
    }
    // The whole rest is compared, so a missing zone and anything after the zone are both refused.
    const QStringView zone = text.sliced(std::min(at, text.size()));
    if (zone != u"Z" && zone != u"z" && zone != u"+00:00" && zone != u"-00:00")
        return false;
    // 2028 and 2000 are leap years, 1900 is not.
    const bool leapYear = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    constexpr int monthDays[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    // The month's range is tested before monthDays[month - 1] is read; && keeps month 0 or 13 from
    // indexing outside the table. For February 2028 the limit is 28 + 1 = 29.
    return month >= 1 && month <= 12 && day >= 1
        && day <= monthDays[month - 1] + (month == 2 && leapYear ? 1 : 0) && hour <= 23 && minute <= 59
        && second <= 60;
}

// As the service reads max_visits: digits only, from 1 to the largest signed
// 64-bit number.
bool isWholeNumberFromOne(QStringView text)
{
    // all_of is true for an empty text, hence the separate test. The digit test also keeps out
    // signs and spaces, which toLongLong alone would take.
    if (text.isEmpty() || !std::all_of(text.begin(), text.end(), isAsciiDigit))
        return false;
    // Keeps the last digit, so "007" becomes "7" and "000" becomes "0", which the final test
    // refuses.
    while (text.size() > 1 && text.front() == u'0')
        text = text.sliced(1);
    bool ok = false;
    // ok turns false when the number does not fit, from 9223372036854775808 on.
    const qlonglong n = text.toLongLong(&ok);
    return ok && n >= 1;
}

using Clock = std::chrono::steady_clock;

// Counts busy replies: the fifth ends the conversion, so a line waits at most four times.
constexpr int MaxTriesPerLine = 5;
constexpr std::chrono::seconds LongestWait { 60 };
// A busy reply that names no wait.
constexpr std::chrono::seconds DefaultWait { 1 };
// Lines that may be done ahead of the first line not yet handed on, per
// request under way: memory grows with --parallel, not with the input.
constexpr int LookAheadPerRequest = 4;

// Where the replies come from: requests over HTTP, or a plain fetch function.
class ReplySource
{
public:
    virtual ~ReplySource() = default;
    // convert compares this with lines under way plus lines waiting to be asked again.
    virtual int capacity() const = 0;
    // Lines started but not yet handed on, at most: what a line ahead of
    // them holds back is kept in memory.
    virtual int lookAhead() const = 0;
    // The ticket is the line's index among the qualifying lines and comes back in
    // Finished::ticket, since replies need not arrive in the order of the starts.
    virtual void start(quint64 ticket, const QString &url) = 0;
    virtual void drop(quint64 ticket) = 0;
    // Gives one finished request, or nothing once until has passed. convert relies on that return
    // to ask a waiting line again on time.
    virtual std::optional<wm::RequestPool::Finished> next(Clock::time_point until) = 0;
    virtual bool cancelled() const = 0;
};

class PoolSource : public ReplySource
{
public:
    PoolSource(const wm::FetchOptions &options, int parallel)
        : m_pool(options, parallel)
    {
    }
    int capacity() const override { return m_pool.capacity(); }
    // With 8 requests in flight, 32 lines may be started but not yet handed on.
    int lookAhead() const override { return m_pool.maxInFlight() * LookAheadPerRequest; }
    void start(quint64 ticket, const QString &url) override { m_pool.start(ticket, url); }
    void drop(quint64 ticket) override { m_pool.drop(ticket); }
    std::optional<wm::RequestPool::Finished> next(Clock::time_point until) override
    {
        return m_pool.next(until);
    }
    bool cancelled() const override { return m_pool.cancelled(); }

private:
    wm::RequestPool m_pool;
};

// Runs the fetch inside next(), on the calling thread, one request at a time; start() only notes
// what to fetch. The time limit given to next() does not cut a running fetch short.
class FetchSource : public ReplySource
{
public:
    explicit FetchSource(const PageFetch &fetch)
        : m_fetch(fetch)
    {
    }
    // Must stay 1: m_pending has a single place, and a second start() would overwrite the first.
    int capacity() const override { return 1; }
    int lookAhead() const override { return LookAheadPerRequest; }
    void start(quint64 ticket, const QString &url) override { m_pending = { ticket, url }; }
    void drop(quint64) override { m_pending.reset(); }
    std::optional<wm::RequestPool::Finished> next(Clock::time_point until) override
    {
        // Reached when the only busy line is waiting to be asked again. convert then passes that
        // line's time, so the sleep has an end.
        if (!m_pending) {
            std::this_thread::sleep_until(until);
            return std::nullopt;
        }
        wm::RequestPool::Finished finished;
        finished.ticket = m_pending->first;
        const QString url = m_pending->second;
        // Emptied before the fetch runs, so that the request is not taken up a second time
        // whatever the fetch does.
        m_pending.reset();
        try {
            // A plain fetch reports no status, so with this source the refused-key and busy
            // branches of convert are not reached.
            finished.reply = wm::Reply { 200, m_fetch(url), {} };
        } catch (const Error &error) {
            // The error travels in the result like a failed HTTP request, and convert decides
            // which line the conversion ends at.
            finished.error = error;
        }
        return finished;
    }
    bool cancelled() const override { return false; }

private:
    // Only a reference: the function must outlive this object, as the argument of convertText
    // does.
    const PageFetch &m_fetch;
    std::optional<std::pair<quint64, QString>> m_pending;
};

// A line goes from NotStarted to UnderWay and then to Done, with a detour through Waiting for each
// busy reply it may retry. A bad column goes straight to Done, and the failure of an earlier line
// puts a started line back to NotStarted.
struct LineState
{
    enum Stage : quint8 { NotStarted, UnderWay, Waiting, Done };
    Stage stage = NotStarted;
    quint8 tries = 0;
    // Has a meaning only in the Waiting stage.
    Clock::time_point askAgainAt;
};

// A line where it stands in the input: nothing of it is copied until it is
// asked for or handed on.
struct LinePlace
{
    qsizetype inputLine;
    // start and length count UTF-16 units in the converted text, which has to stay unchanged while
    // places are in use.
    qsizetype start;
    qsizetype length;
};

// What came of a line that is done but not yet handed on.
struct LineReply
{
    // Stays 0 for a bad column, for which no request was made.
    int status = 0;
    QString shortUrl;
    QString message;
    bool badColumn = false;
};

// A JSON error reply's error.code, or nothing.
std::optional<int> errorCode(const QString &body)
{
    const QStringView trimmed = QStringView(body).trimmed();
    if (!trimmed.startsWith(u'{'))
        return std::nullopt;
    // Malformed JSON gives a null document, and its missing members turn into empty objects, so
    // the steps need no checks of their own: the test of the code's type catches them all.
    const QJsonValue error = QJsonDocument::fromJson(trimmed.toUtf8()).object().value(u"error"_s);
    const QJsonValue code = error.toObject().value(u"code"_s);
    if (!code.isDouble())
        return std::nullopt;
    return code.toInt();
}

// A 401 or 403 refuses the key, so that every later line would be refused
// too; but one that names a fault of the line's own long URL refuses that line
// alone. Older vessaro-server versions answer a blocked host with 403.
bool refusesTheLineAlone(const QString &body)
{
    // Without a readable code the answer is no, and the conversion ends: a 403 with an HTML page
    // refuses the key, a 403 with error.code 24 only the line.
    const std::optional<int> code = errorCode(body);
    return code && std::find(LineErrorCodes.begin(), LineErrorCodes.end(), *code) != LineErrorCodes.end();
}

bool isBidiControlOrSeparator(char16_t c)
{
    // Marks, embeddings, overrides and isolates that steer text direction, and the line and
    // paragraph separators. They are invisible and could make a URL read differently from what it
    // holds.
    return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e)
        || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

QString statusReason(int status, const QString &message)
{
    // The message is filled in last, so a "%1" inside the service's own words is not taken for a
    // place to fill.
    return message.isEmpty() ? u"HTTP %1"_s.arg(status) : u"HTTP %1: %2"_s.arg(status).arg(message);
}

// The loop works on the calling thread, and so do the callbacks. Until something fails, handedOn
// <= done <= nextToStart holds: lines before handedOn are finished with, those up to done are
// settled, and those up to nextToStart are in some stage of work. A failure at one line cancels
// the later ones but lets the earlier ones finish, so the result is cut at one point of the input.
ConversionResult convert(const QString &text, const ShortUrlService &service, ReplySource &source,
    const ConversionOptions &options)
{
    ConversionResult result;
    std::vector<LinePlace> lines; // the qualifying ones
    std::vector<LinePlace> passed; // non-blank, passed over
    {
        qsizetype inputLine = 0;
        const QStringView all(text);
        for (QStringView line : all.tokenize(lineBreak)) {
            ++inputLine;
            const LinePlace place { inputLine, qsizetype(line.data() - all.data()), line.size() };
            if (qualifiesForConversion(line))
                lines.push_back(place);
            else if (!isBlank(line))
                passed.push_back(place);
        }
    }
    const auto lineAt
        = [&](const LinePlace &place) { return QStringView(text).mid(place.start, place.length); };
    const qsizetype total = qsizetype(lines.size());
    result.qualifying = total;
    if (options.progress)
        options.progress(0, total);

    const QString prefix = service.requestPrefix();
    const auto requestOf = [&](qsizetype index) {
        const QStringView line = lineAt(lines[size_t(index)]);
        return options.columns ? requestUrl(prefix, readLineColumns(line)) : requestUrl(prefix, line);
    };
    const auto longUrlOf = [&](const LinePlace &place) {
        // Read again from the input when needed instead of being stored. For a line with a bad
        // column this still gives the URL column.
        return options.columns ? readLineColumns(lineAt(place)).url : lineAt(place).toString();
    };
    std::vector<LineState> states(lines.size());
    std::map<qsizetype, LineReply> replies; // of lines done but not yet handed on
    qsizetype nextToStart = 0;
    qsizetype done = 0; // every line before this one is done
    qsizetype handedOn = 0; // every line before this one is handed on
    size_t passedHandedOn = 0;
    // A waiting line keeps its place here, so a busy service is not sent new lines in its stead.
    int busy = 0; // lines under way or waiting to be asked again
    // The first line in input order that failed, and its error.
    qsizetype failedAt = -1;
    // Kept apart from failedAt, since a failure may come at a passed-over line, which has no index
    // among the qualifying ones.
    qsizetype stopLine = 0;
    // Lines waiting to be asked again; kept apart, since done lines may run
    // far ahead of a line that waits.
    std::vector<qsizetype> waiting;

    const auto fail = [&](qsizetype index, Error error, qsizetype inputLine) {
        // The earliest failure in input order wins, whatever the order of arrival: after one at
        // index 5, one at index 3 replaces it, but not the other way round.
        if (failedAt >= 0 && failedAt <= index)
            return;
        failedAt = index;
        stopLine = inputLine;
        result.error = std::move(error);
        // Later lines are of no use any more.
        for (qsizetype i = index + 1; i < nextToStart; ++i) {
            // Only later lines give back their place in busy here; the failing line's own place is
            // left to the caller. Lines before index go on, since one of them may fail too and
            // move the stop forward.
            if (states[size_t(i)].stage == LineState::UnderWay)
                source.drop(quint64(i));
            if (states[size_t(i)].stage == LineState::UnderWay
                || states[size_t(i)].stage == LineState::Waiting)
                --busy;
            // Makes handle ignore a reply that still turns up for a dropped line.
            states[size_t(i)].stage = LineState::NotStarted;
        }
        nextToStart = std::min(nextToStart, index + 1);
        // Otherwise the main loop would send these lines again when their wait is over.
        std::erase_if(waiting, [&](qsizetype i) { return i > index; });
    };
    const auto failLine = [&](qsizetype index, Error error) {
        fail(index, std::move(error), lines[size_t(index)].inputLine);
    };

    // Hands on the lines passed over before inputLine; false when that failed.
    const auto handOnPassedBefore = [&](qsizetype inputLine) {
        for (; passedHandedOn < passed.size() && passed[passedHandedOn].inputLine < inputLine;
             ++passedHandedOn) {
            if (!options.settled)
                continue;
            LineOutcome outcome;
            outcome.inputLine = passed[passedHandedOn].inputLine;
            outcome.longUrl = lineAt(passed[passedHandedOn]).toString();
            outcome.passedOver = true;
            try {
                options.settled(outcome);
            } catch (const Error &error) {
                if (failedAt >= 0 && failedAt <= handedOn) {
                    // A failure of a later line is already known; this one came first.
                    result.error = error;
                    stopLine = outcome.inputLine;
                } else {
                    // The passed-over line borrows the index of the next qualifying line. That may
                    // equal total, after the last one, which is allowed because fail touches only
                    // the states behind index.
                    fail(handedOn, error, outcome.inputLine);
                }
                // Nothing more is handed on after a line that could not be.
                passedHandedOn = passed.size();
                return false;
            }
        }
        return true;
    };
    const auto handOn = [&] {
        // Stops before a failed line, which is Done but has no reply to hand on.
        while (handedOn < done && (failedAt < 0 || handedOn < failedAt)) {
            const LinePlace &place = lines[size_t(handedOn)];
            // Keeps input order across both lists: passed-over lines that stand before this one go
            // first. After a failure there, this line is not handed on either.
            if (!handOnPassedBefore(place.inputLine))
                return;
            LineReply reply = std::move(replies[handedOn]);
            replies.erase(handedOn);
            LineOutcome outcome { place.inputLine, longUrlOf(place), std::move(reply.shortUrl), reply.status,
                std::move(reply.message) };
            outcome.badColumn = reply.badColumn;
            if (options.settled) {
                try {
                    options.settled(outcome);
                } catch (const Error &error) {
                    // handedOn is not moved on, so the line whose receiver threw counts neither as
                    // settled nor as a kept outcome.
                    failLine(handedOn, error);
                    return;
                }
            }
            if (options.keepOutcomes)
                result.outcomes.push_back(std::move(outcome));
            ++handedOn;
        }
    };

    const auto handle = [&](wm::RequestPool::Finished &finished) {
        const qsizetype index = qsizetype(finished.ticket);
        LineState &state = states[size_t(index)];
        if (state.stage != LineState::UnderWay)
            return;
        // A request that could not be carried out is not tried again; only busy replies are.
        if (finished.error) {
            --busy;
            state.stage = LineState::Done;
            failLine(index, *finished.error);
            return;
        }
        const wm::Reply &reply = finished.reply;
        const int status = int(reply.status);
        if ((status == 401 || status == 403) && !refusesTheLineAlone(reply.body)) {
            --busy;
            state.stage = LineState::Done;
            failLine(index,
                Error(KeyRefusedError,
                    u"The service refused the application key (%1)."_s.arg(
                        statusReason(status, serviceMessage(reply.body)))));
        } else if (status == 429 || status == 503) {
            if (++state.tries >= MaxTriesPerLine) {
                --busy;
                state.stage = LineState::Done;
                failLine(index,
                    Error(ServiceBusyError,
                        u"The service stayed busy through %1 tries (%2)."_s.arg(
                            QString::number(MaxTriesPerLine),
                            statusReason(status, serviceMessage(reply.body)))));
            } else {
                // A wait of zero or less counts as none given: 0 s becomes 1 s, 5 s stays, 120 s
                // is cut to 60 s.
                const std::chrono::seconds wait = std::min(
                    reply.retryAfter > std::chrono::seconds(0) ? reply.retryAfter : DefaultWait, LongestWait);
                state.stage = LineState::Waiting;
                state.askAgainAt = Clock::now() + wait;
                // busy is left as it is, so the line still holds its place while it waits.
                waiting.push_back(index);
                if (options.retryNotice)
                    options.retryNotice(lines[size_t(index)].inputLine, status, wait);
            }
        } else {
            // Every remaining status ends here, 200 and 404 alike, and also a 401 or 403 that
            // names the line's own fault. Whether the line succeeded depends on the short URL in
            // the body, not on the status.
            --busy;
            state.stage = LineState::Done;
            LineReply &kept = replies[index];
            kept.status = status;
            kept.shortUrl = shortUrlInReply(reply.body);
            // The order of the tests decides the message: an unusable URL is explained first, a
            // missing one gets the service's own words, and only a usable one is compared with the
            // alias asked for. A refused URL is cleared, since an empty shortUrl is what marks a
            // line without one.
            if (QString problem = shortUrlProblem(kept.shortUrl); !problem.isEmpty()) {
                kept.shortUrl.clear();
                kept.message = std::move(problem);
            } else if (kept.shortUrl.isEmpty()) {
                kept.message = serviceMessage(reply.body);
            } else if (options.columns) {
                const LineColumns columns = readLineColumns(lineAt(lines[size_t(index)]));
                if (QString wrong = aliasProblem(kept.shortUrl, columns.alias); !wrong.isEmpty()) {
                    kept.shortUrl.clear();
                    kept.message = std::move(wrong);
                }
            }
        }
    };
    const auto advance = [&] {
        const qsizetype before = done;
        while (done < total && (failedAt < 0 || done < failedAt)
            && states[size_t(done)].stage == LineState::Done)
            ++done;
        if (options.progress && done != before)
            options.progress(done, total);
        handOn();
    };

    for (;;) {
        const Clock::time_point now = Clock::now();
        // Means no time limit, used when no line is waiting; a reply under way then ends the wait.
        Clock::time_point until = Clock::time_point::max();
        // The predicate also does the work: a line whose wait is over is sent again and leaves the
        // list. busy is not raised, because the line never gave up its place.
        std::erase_if(waiting, [&](qsizetype i) {
            LineState &state = states[size_t(i)];
            if (state.askAgainAt > now) {
                until = std::min(until, state.askAgainAt);
                return false;
            }
            state.stage = LineState::UnderWay;
            source.start(quint64(i), requestOf(i));
            return true;
        });
        // The look-ahead test bounds the replies map when one slow line holds back the ones after
        // it. A failure or a stop ends new starts, while lines already begun are still collected
        // below.
        while (failedAt < 0 && busy < source.capacity() && nextToStart - handedOn < source.lookAhead()
            && nextToStart < total && !source.cancelled()) {
            const qsizetype index = nextToStart++;
            LineState &state = states[size_t(index)];
            state.tries = 0;
            if (options.columns) {
                // A bad column costs its line alone, and asks nothing.
                LineColumns columns = readLineColumns(lineAt(lines[size_t(index)]));
                if (!columns.problem.isEmpty()) {
                    state.stage = LineState::Done;
                    LineReply &kept = replies[index];
                    kept.message = std::move(columns.problem);
                    kept.badColumn = true;
                    // No reply will come for this line, so the positions have to be moved here.
                    // That may call the receiver and record a failure, which the loop condition
                    // sees after the continue.
                    advance();
                    continue;
                }
            }
            state.stage = LineState::UnderWay;
            source.start(quint64(index), requestOf(index));
            ++busy;
        }
        // With nothing under way or waiting, no further reply can come; calling next() here could
        // wait without end.
        if (busy == 0)
            break;

        // Comes back empty when a waiting line's time has come, and the next round sends that
        // line.
        std::optional<wm::RequestPool::Finished> finished = source.next(until);
        if (finished)
            handle(*finished);
        if (source.cancelled()) {
            // Replies that are already here still count; the stop comes at
            // the first line still open.
            while (std::optional<wm::RequestPool::Finished> arrived = source.next(Clock::now()))
                handle(*arrived);
            advance();
            // A stop is an error only if a line is still open before any known failure; when the
            // last replies settled everything, the result stays complete.
            if (done < total && (failedAt < 0 || done < failedAt))
                failLine(done, Error(wm::CancelledError, u"The conversion was stopped."_s));
            break;
        }
        advance();
    }
    // A stop that came before a line was started stops there too.
    if (failedAt < 0 && done < total && source.cancelled())
        failLine(done, Error(wm::CancelledError, u"The conversion was stopped."_s));
    // What was settled before a failure is still handed on, and so are the
    // lines passed over after the last qualifying one.
    handOn();
    // Tested after handOn, which may itself have recorded a failure. The largest number serves as
    // a limit behind the last line.
    if (failedAt < 0)
        handOnPassedBefore(std::numeric_limits<qsizetype>::max());
    else if (stopLine > 0)
        handOnPassedBefore(stopLine);

    result.settled = handedOn;
    for (const LinePlace &place : passed) {
        // Built from the list and not in the callback, so it is filled without a receiver too. The
        // line the stop came at is left out.
        if (failedAt >= 0 && place.inputLine >= stopLine)
            break;
        result.passedOver.push_back(place.inputLine);
    }
    if (failedAt >= 0)
        result.stoppedAtLine = stopLine;
    return result;
}
} // namespace

bool qualifiesForConversion(QStringView line)
{
    // The scheme must be the very first characters: a line with a leading space is passed over.
    return startsWithScheme(line, u"http://") || startsWithScheme(line, u"https://");
}

QString requestUrlFor(const ShortUrlService &service, QStringView line)
{
    return requestUrl(service.requestPrefix(), line);
}

LineColumns readLineColumns(QStringView line)
{
    LineColumns columns;
    const qsizetype count = line.count(u'\t') + 1;
    if (count > ColumnCount) {
        // The URL is set although the line is refused, so that the outcome can still show which
        // address it was.
        columns.url = line.first(line.indexOf(u'\t')).toString();
        columns.problem
            = u"%1 columns: the column form has at most %2 (URL, alias, expires, max_visits)"_s.arg(count)
                  .arg(ColumnCount);
        return columns;
    }
    QStringView fields[ColumnCount];
    // The count above guarantees at most four fields, so n stays inside the array. Empty fields
    // are tokens too: with two tabs after the URL, the alias is empty and the next value is still
    // read as expires.
    qsizetype n = 0;
    for (QStringView field : line.tokenize(u'\t'))
        fields[n++] = field;
    columns.url = fields[0].toString();
    const auto bad = [&](QStringView name, QStringView value, int column, QStringView rule) {
        columns.problem = u"bad "_s + name + u" \""_s + shownValue(value) + u"\" in column "_s
            + QString::number(column) + u": "_s + rule;
    };
    // The chain stops at the first bad column, from left to right. An alias "ab" gives: bad alias
    // "ab" in column 2, followed by the rule.
    if (!fields[1].isEmpty() && !isAlias(fields[1]))
        bad(u"alias", fields[1], 2, u"not 3 to 64 of A-Z a-z 0-9 _ -");
    else if (!fields[2].isEmpty() && !isRfc3339Utc(fields[2]))
        bad(u"expires", fields[2], 3, u"not a UTC time as RFC 3339 writes it (2027-01-31T12:00:00Z)");
    else if (!fields[3].isEmpty() && !isWholeNumberFromOne(fields[3]))
        bad(u"max_visits", fields[3], 4, u"not a whole number from 1");
    // The optional columns are filled only when all of them are good, so a refused line carries no
    // half-checked values.
    if (columns.problem.isEmpty()) {
        columns.alias = fields[1].toString();
        columns.expires = fields[2].toString();
        columns.maxVisits = fields[3].toString();
    }
    return columns;
}

QString requestUrlFor(const ShortUrlService &service, const LineColumns &columns)
{
    return requestUrl(service.requestPrefix(), columns);
}

QString aliasProblem(QStringView shortUrl, QStringView alias)
{
    if (alias.isEmpty())
        return QString();
    // Takes the path without query or fragment and undoes percent-encoding, so that it can be
    // compared with the plain alias.
    const QString path = QUrl(shortUrl.toString()).path(QUrl::FullyDecoded);
    // The slash makes the whole last segment count: a path /xabc does not match alias "abc". Case
    // matters.
    if (path.endsWith(u'/' + alias.toString()))
        return QString();
    return u"the short URL in the reply, "_s + shownValue(shortUrl) + u", is not named "_s + alias
        + u": the service may not know alias="_s;
}

QString LineOutcome::reason() const
{
    if (passedOver)
        return u"passed over: not an http:// or https:// address"_s;
    // Comes before the status text, since no request was made and the status is 0: it would read
    // "HTTP 0".
    if (badColumn)
        return message;
    if (!shortUrl.isEmpty())
        return QString();
    return statusReason(status, message);
}

QString ConversionResult::shortUrls() const
{
    QString joined;
    for (const LineOutcome &outcome : outcomes) {
        // Tests the text gathered so far, not the position, so leading empty results vanish and
        // later ones leave an empty line: "", "a", "", "b" gives "a", an empty line, "b".
        if (joined.isEmpty())
            joined = outcome.shortUrl;
        else
            joined += lineBreak + outcome.shortUrl;
    }
    return joined;
}

qsizetype ConversionResult::withoutShortUrl() const
{
    // Counts kept outcomes only, so it is 0 when keepOutcomes is off; passed-over lines are not
    // among them.
    return std::count_if(
        outcomes.begin(), outcomes.end(), [](const LineOutcome &o) { return o.shortUrl.isEmpty(); });
}

int ConversionOptions::defaultParallel()
{
    return build::Parallel;
}

ConversionResult convertText(
    const QString &text, const ShortUrlService &service, const ConversionOptions &options)
{
    // Values outside the range are moved to its nearest end: 0 becomes 1, 1000 becomes 256.
    PoolSource source(options.fetch, std::clamp(options.parallel, 1, MaxParallel));
    return convert(text, service, source, options);
}

ConversionResult convertText(const QString &text, const ShortUrlService &service, const PageFetch &fetch,
    const ConversionProgress &progress)
{
    FetchSource source(fetch);
    ConversionOptions options;
    options.progress = progress;
    return convert(text, service, source, options);
}

QString chkTheUrl(const QString &url, const ShortUrlService &service, const PageFetch &fetch,
    const ConversionProgress &progress)
{
    ConversionResult result;
    // An empty std::function tests false, which selects HTTP with one request at a time.
    if (fetch) {
        result = convertText(url, service, fetch, progress);
    } else {
        ConversionOptions options;
        options.parallel = 1;
        options.progress = progress;
        result = convertText(url, service, options);
    }
    // The short URLs gathered before the failure are dropped here; a caller that wants them uses
    // convertText.
    if (result.error)
        throw *result.error;
    return result.shortUrls();
}

QString serviceMessage(const QString &body)
{
    constexpr qsizetype LongestMessage = 200;
    const QString trimmed = body.trimmed();
    if (trimmed.startsWith(u'{')) {
        // A body that only looks like JSON gives an empty object, so nothing is found and the
        // start of the body is used.
        const QJsonDocument document = QJsonDocument::fromJson(trimmed.toUtf8());
        const QJsonObject object = document.object();
        const QJsonValue error = object.value(u"error"_s);
        QString found;
        if (error.isObject() && error.toObject().value(u"message"_s).isString())
            found = error.toObject().value(u"message"_s).toString();
        else if (error.isString())
            found = error.toString();
        else if (object.value(u"message"_s).isString())
            found = object.value(u"message"_s).toString();
        if (!found.isEmpty())
            return found.simplified().left(LongestMessage);
    }
    // One character more than the limit is taken, so that a cut body can be told from one of
    // exactly 200. Cutting before simplifying spares the work on a long error page.
    const QString start = trimmed.left(LongestMessage + 1).simplified();
    return start.size() > LongestMessage ? start.left(LongestMessage) + u'…' : start;
}

namespace {
const auto parallelOption = u"parallel"_s;
}

void addParallelOption(QCommandLineParser &parser)
{
    // Has to run before the command line is parsed, since parallelFromOptions asks the parser for
    // this option.
    parser.addOption({ parallelOption,
        u"Requests under way at once, 1 to %1 (default: VESSARO_PARALLEL, else %2)."_s.arg(MaxParallel)
            .arg(build::Parallel),
        u"n"_s });
}

int parallelFromOptions(const QCommandLineParser &parser)
{
    QString value;
    QString from;
    // The first source that is set decides, even when its value is bad: there is no fall back to
    // the next one, and a variable set to empty text is an error.
    if (parser.isSet(parallelOption)) {
        value = parser.value(parallelOption);
        from = u"--parallel"_s;
    } else if (qEnvironmentVariableIsSet("VESSARO_PARALLEL")) {
        value = qEnvironmentVariable("VESSARO_PARALLEL");
        from = u"VESSARO_PARALLEL"_s;
    } else {
        return build::Parallel;
    }
    // \z, unlike $, does not let a trailing line break through, and three digits cannot overflow
    // toInt. Anything else, such as "+8" or "1000", becomes 0 and is refused by the range test.
    static const QRegularExpression number(u"\\A[0-9]{1,3}\\z"_s);
    const int n = number.match(value).hasMatch() ? value.toInt() : 0;
    if (n < 1 || n > MaxParallel)
        throw Error(BadUsageError,
            u"%1 takes a whole number from 1 to %2, not \"%3\"."_s.arg(from).arg(MaxParallel).arg(value));
    return n;
}

QString shortUrlProblem(QStringView shortUrl)
{
    if (shortUrl.isEmpty())
        return QString();
    // Tested first, so an overlong text is not parsed as a URL and its content stays out of the
    // message.
    if (shortUrl.size() > LongestShortUrl) {
        return u"the short URL in the reply is %1 characters long, more than %2"_s.arg(shortUrl.size())
            .arg(LongestShortUrl);
    }
    const bool plainCharacters = std::none_of(shortUrl.begin(), shortUrl.end(), [](QChar c) {
        // Covers the control characters and the plain space by number; isSpace adds the other
        // Unicode spaces, such as U+00A0.
        return c.unicode() <= 0x20 || (c.unicode() >= 0x7f && c.unicode() <= 0x9f) || c.isSpace()
            || isBidiControlOrSeparator(c.unicode());
    });
    // Strict mode reports a malformed URL as invalid, where the tolerant default would try to
    // repair it.
    const QUrl url(shortUrl.toString(), QUrl::StrictMode);
    if (!plainCharacters || !qualifiesForConversion(shortUrl) || !url.isValid() || url.host().isEmpty()) {
        constexpr qsizetype Shown = 100;
        const QString start = shortUrl.size() > Shown ? shortUrl.left(Shown) + u'…' : shortUrl.toString();
        return u"the short URL in the reply is no http:// or https:// URL: %1"_s.arg(start);
    }
    return QString();
}

QString cutStr(const QString &str)
{
    QString unquoted = str;
    // Lets one pair of tags match names with or without quotes: {"url_short":"X","url_long":"Y"}
    // becomes {url_short:X,url_long:Y} and gives X. The match needs url_short right after the
    // brace.
    unquoted.remove(u'"');
    return GetBetweenPart(unquoted, u"{url_short:"_s, u",url_long:"_s);
}

QString shortUrlInReply(const QString &body)
{
    // A reply that writes its slashes as \/ fails the check below, because the cut keeps the
    // backslashes; the JSON parser then undoes them.
    QString cut = cutStr(body);
    if (!cut.isEmpty() && shortUrlProblem(cut).isEmpty())
        return cut;
    // Only a body that may be JSON is parsed: an error page needs no parser.
    const QStringView trimmed = QStringView(body).trimmed();
    // The cut is returned even if it is unusable, so that shortUrlProblem can tell convert's
    // caller what was wrong with it.
    if (!trimmed.startsWith(u'{') && !trimmed.startsWith(u'['))
        return cut;
    const QJsonDocument document = QJsonDocument::fromJson(trimmed.toUtf8());
    // first() of an empty array is an undefined value, which becomes an empty object, so the cut
    // is returned in the end.
    const QJsonObject object = document.isArray() ? document.array().first().toObject() : document.object();
    const QJsonValue value = object.value(u"url_short"_s);
    // A member between url_short and url_long makes the cut more than the
    // short URL; the JSON value is then the short URL itself.
    return value.isString() ? value.toString() : cut;
}

QString GetLeftPart(const QString &Con, const QString &tag)
{
    const qsizetype p = firstPosition(Con, tag);
    // p counts from 1, so p - 1 characters stand before the tag: "ab=c" with "=" has p = 3 and
    // gives "ab".
    return p > 0 ? Con.left(p - 1) : QString();
}

QString GetRightPart(const QString &Con, const QString &tag)
{
    const qsizetype p = firstPosition(Con, tag);
    // What remains after the tag: for "ab=c" and "=" that is 4 - 3 - 1 + 1 = 1 character, "c".
    return p > 0 ? Con.right(Con.size() - p - tag.size() + 1) : QString();
}

QString GetBetweenPart(const QString &Con, const QString &tag1, const QString &tag2)
{
    const bool hasTag1 = firstPosition(Con, tag1) > 0;
    const bool hasTag2 = firstPosition(Con, tag2) > 0;
    if (!hasTag1 || !hasTag2)
        return QString();
    // The second tag is looked for only behind the first: "1b2a3b4" with "a" and "b" leaves "3b4"
    // and gives "3". If tag2 stands only before tag1, the result is empty.
    return GetLeftPart(GetRightPart(Con, tag1), tag2);
}

} // namespace vessaro
