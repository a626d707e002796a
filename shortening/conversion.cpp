#include "conversion.h"

#include "engine_build_settings.h"
#include "web_fetch.h"

#include <QCommandLineParser>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringTokenizer>
#include <QUrl>

#include <algorithm>
#include <thread>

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

namespace {
bool startsWithScheme(QStringView line, std::u16string_view scheme)
{
    if (line.size() < qsizetype(scheme.size()))
        return false;
    // Only A to Z fold: no other character may stand for a letter of the scheme.
    for (size_t i = 0; i < scheme.size(); ++i) {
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
    return line.trimmed().isEmpty();
}

QString requestUrl(const QString &prefix, QStringView line)
{
    return prefix + QString::fromLatin1(QUrl::toPercentEncoding(line.toString()));
}

using Clock = std::chrono::steady_clock;

constexpr int MaxTriesPerLine = 5;
constexpr std::chrono::seconds LongestWait { 60 };
// A busy reply that names no wait.
constexpr std::chrono::seconds DefaultWait { 1 };

// Where the replies come from: requests over HTTP, or a plain fetch function.
class ReplySource
{
public:
    virtual ~ReplySource() = default;
    virtual int capacity() const = 0;
    virtual void start(quint64 ticket, const QString &url) = 0;
    virtual void drop(quint64 ticket) = 0;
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
    int capacity() const override { return m_pool.maxInFlight(); }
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

class FetchSource : public ReplySource
{
public:
    explicit FetchSource(const PageFetch &fetch)
        : m_fetch(fetch)
    {
    }
    int capacity() const override { return 1; }
    void start(quint64 ticket, const QString &url) override { m_pending = { ticket, url }; }
    void drop(quint64) override { m_pending.reset(); }
    std::optional<wm::RequestPool::Finished> next(Clock::time_point until) override
    {
        if (!m_pending) {
            std::this_thread::sleep_until(until);
            return std::nullopt;
        }
        wm::RequestPool::Finished finished;
        finished.ticket = m_pending->first;
        const QString url = m_pending->second;
        m_pending.reset();
        try {
            finished.reply = wm::Reply { 200, m_fetch(url), {} };
        } catch (const Error &error) {
            finished.error = error;
        }
        return finished;
    }
    bool cancelled() const override { return false; }

private:
    const PageFetch &m_fetch;
    std::optional<std::pair<quint64, QString>> m_pending;
};

struct LineState
{
    enum Stage { NotStarted, UnderWay, Waiting, Done };
    Stage stage = NotStarted;
    int tries = 0;
    Clock::time_point askAgainAt;
};

QString statusReason(int status, const QString &message)
{
    return message.isEmpty() ? u"HTTP %1"_s.arg(status) : u"HTTP %1: %2"_s.arg(status).arg(message);
}

ConversionResult convert(const QString &text, const ShortUrlService &service, ReplySource &source,
    const ConversionProgress &progress, const RetryNotice &retryNotice)
{
    ConversionResult result;
    std::vector<LineOutcome> &outcomes = result.outcomes;
    {
        // The lines are looked at where they stand, not copied out: a long
        // list then stays small enough for the processor's caches.
        qsizetype inputLine = 0;
        for (QStringView line : QStringView(text).tokenize(lineBreak)) {
            ++inputLine;
            if (qualifiesForConversion(line))
                outcomes.push_back({ inputLine, line.toString(), {}, 0, {} });
            else if (!isBlank(line))
                result.passedOver.push_back(inputLine);
        }
    }
    const qsizetype total = qsizetype(outcomes.size());
    result.qualifying = total;
    if (progress)
        progress(0, total);

    const QString prefix = service.requestPrefix();
    std::vector<LineState> states(outcomes.size());
    qsizetype nextToStart = 0;
    qsizetype done = 0; // every line before this one is done
    int busy = 0; // lines under way or waiting to be asked again
    // The first line in input order that failed, and its error.
    qsizetype failedAt = -1;
    // Lines waiting to be asked again; kept apart, since done lines may run
    // far ahead of a line that waits.
    std::vector<qsizetype> waiting;

    const auto fail = [&](qsizetype index, Error error) {
        if (failedAt >= 0 && failedAt <= index)
            return;
        failedAt = index;
        result.error = std::move(error);
        // Later lines are of no use any more.
        for (qsizetype i = index + 1; i < nextToStart; ++i) {
            if (states[size_t(i)].stage == LineState::UnderWay)
                source.drop(quint64(i));
            if (states[size_t(i)].stage == LineState::UnderWay
                || states[size_t(i)].stage == LineState::Waiting)
                --busy;
            states[size_t(i)].stage = LineState::NotStarted;
        }
        nextToStart = std::min(nextToStart, index + 1);
        std::erase_if(waiting, [&](qsizetype i) { return i > index; });
    };

    const auto handle = [&](wm::RequestPool::Finished &finished) {
        const qsizetype index = qsizetype(finished.ticket);
        LineState &state = states[size_t(index)];
        if (state.stage != LineState::UnderWay)
            return;
        LineOutcome &outcome = outcomes[size_t(index)];
        if (finished.error) {
            --busy;
            state.stage = LineState::Done;
            fail(index, *finished.error);
            return;
        }
        const wm::Reply &reply = finished.reply;
        const int status = int(reply.status);
        outcome.status = status;
        if (status == 401 || status == 403) {
            --busy;
            state.stage = LineState::Done;
            fail(index,
                Error(KeyRefusedError,
                    u"The service refused the application key (%1)."_s.arg(
                        statusReason(status, serviceMessage(reply.body)))));
        } else if (status == 429 || status == 503) {
            if (++state.tries >= MaxTriesPerLine) {
                --busy;
                state.stage = LineState::Done;
                fail(index,
                    Error(ServiceBusyError,
                        u"The service stayed busy through %1 tries (%2)."_s.arg(
                            QString::number(MaxTriesPerLine),
                            statusReason(status, serviceMessage(reply.body)))));
            } else {
                const std::chrono::seconds wait = std::min(
                    reply.retryAfter > std::chrono::seconds(0) ? reply.retryAfter : DefaultWait, LongestWait);
                state.stage = LineState::Waiting;
                state.askAgainAt = Clock::now() + wait;
                waiting.push_back(index);
                if (retryNotice)
                    retryNotice(outcome.inputLine, status, wait);
            }
        } else {
            --busy;
            state.stage = LineState::Done;
            outcome.shortUrl = cutStr(reply.body);
            if (outcome.shortUrl.isEmpty())
                outcome.message = serviceMessage(reply.body);
        }
    };
    const auto advance = [&] {
        const qsizetype before = done;
        while (done < total && (failedAt < 0 || done < failedAt)
            && states[size_t(done)].stage == LineState::Done)
            ++done;
        if (progress && done != before)
            progress(done, total);
    };

    for (;;) {
        const Clock::time_point now = Clock::now();
        Clock::time_point until = Clock::time_point::max();
        std::erase_if(waiting, [&](qsizetype i) {
            LineState &state = states[size_t(i)];
            if (state.askAgainAt > now) {
                until = std::min(until, state.askAgainAt);
                return false;
            }
            state.stage = LineState::UnderWay;
            source.start(quint64(i), requestUrl(prefix, outcomes[size_t(i)].longUrl));
            return true;
        });
        while (failedAt < 0 && busy < source.capacity() && nextToStart < total && !source.cancelled()) {
            states[size_t(nextToStart)].stage = LineState::UnderWay;
            states[size_t(nextToStart)].tries = 0;
            source.start(quint64(nextToStart), requestUrl(prefix, outcomes[size_t(nextToStart)].longUrl));
            ++nextToStart;
            ++busy;
        }
        if (busy == 0)
            break;

        std::optional<wm::RequestPool::Finished> finished = source.next(until);
        if (finished)
            handle(*finished);
        if (source.cancelled()) {
            // Replies that are already here still count; the stop comes at
            // the first line still open.
            while (std::optional<wm::RequestPool::Finished> arrived = source.next(Clock::now()))
                handle(*arrived);
            advance();
            if (done < total && (failedAt < 0 || done < failedAt))
                fail(done, Error(wm::CancelledError, u"The conversion was stopped."_s));
            break;
        }
        advance();
    }

    if (failedAt >= 0) {
        result.stoppedAtLine = outcomes[size_t(failedAt)].inputLine;
        outcomes.resize(size_t(failedAt));
    }
    return result;
}
} // namespace

bool qualifiesForConversion(QStringView line)
{
    return startsWithScheme(line, u"http://") || startsWithScheme(line, u"https://");
}

QString requestUrlFor(const ShortUrlService &service, QStringView line)
{
    return requestUrl(service.requestPrefix(), line);
}

QString LineOutcome::reason() const
{
    if (!shortUrl.isEmpty())
        return QString();
    return statusReason(status, message);
}

QString ConversionResult::shortUrls() const
{
    QString joined;
    for (const LineOutcome &outcome : outcomes) {
        if (joined.isEmpty())
            joined = outcome.shortUrl;
        else
            joined += lineBreak + outcome.shortUrl;
    }
    return joined;
}

qsizetype ConversionResult::withoutShortUrl() const
{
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
    PoolSource source(options.fetch, std::clamp(options.parallel, 1, MaxParallel));
    return convert(text, service, source, options.progress, options.retryNotice);
}

ConversionResult convertText(const QString &text, const ShortUrlService &service, const PageFetch &fetch,
    const ConversionProgress &progress)
{
    FetchSource source(fetch);
    return convert(text, service, source, progress, {});
}

QString chkTheUrl(const QString &url, const ShortUrlService &service, const PageFetch &fetch,
    const ConversionProgress &progress)
{
    ConversionResult result;
    if (fetch) {
        result = convertText(url, service, fetch, progress);
    } else {
        ConversionOptions options;
        options.parallel = 1;
        options.progress = progress;
        result = convertText(url, service, options);
    }
    if (result.error)
        throw *result.error;
    return result.shortUrls();
}

QString serviceMessage(const QString &body)
{
    constexpr qsizetype LongestMessage = 200;
    const QString trimmed = body.trimmed();
    if (trimmed.startsWith(u'{')) {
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
    const QString start = trimmed.left(LongestMessage + 1).simplified();
    return start.size() > LongestMessage ? start.left(LongestMessage) + u'…' : start;
}

namespace {
const auto parallelOption = u"parallel"_s;
}

void addParallelOption(QCommandLineParser &parser)
{
    parser.addOption({ parallelOption,
        u"Requests under way at once, 1 to %1 (default %2)."_s.arg(MaxParallel).arg(build::Parallel),
        u"n"_s });
}

int parallelFromOptions(const QCommandLineParser &parser)
{
    if (!parser.isSet(parallelOption))
        return build::Parallel;
    const QString value = parser.value(parallelOption);
    static const QRegularExpression number(u"\\A[0-9]{1,2}\\z"_s);
    const int n = number.match(value).hasMatch() ? value.toInt() : 0;
    if (n < 1 || n > MaxParallel)
        throw Error(BadUsageError,
            u"--parallel takes a whole number from 1 to %1, not \"%2\"."_s.arg(MaxParallel).arg(value));
    return n;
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
