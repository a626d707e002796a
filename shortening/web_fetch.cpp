#include "web_fetch.h"

#include "engine_build_settings.h"
#include "error.h"

#include <QByteArray>

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <vector>

using namespace Qt::Literals::StringLiterals;

// Our error numbers beside libcurl's: the two borrowed ones mean what libcurl
// means by them, and our own lie above every code libcurl has.
static_assert(vessaro::ReplyTooLargeError == CURLE_FILESIZE_EXCEEDED);
static_assert(vessaro::CancelledError == CURLE_ABORTED_BY_CALLBACK);
static_assert(vessaro::FirstOwnError > CURL_LAST);
static_assert(
    vessaro::UnexpectedError >= vessaro::FirstOwnError && vessaro::BadSettingError >= vessaro::FirstOwnError);
static_assert(vessaro::KeyRefusedError >= vessaro::FirstOwnError
    && vessaro::ServiceBusyError >= vessaro::FirstOwnError && vessaro::BadInputError >= vessaro::FirstOwnError
    && vessaro::BadUsageError >= vessaro::FirstOwnError
    && vessaro::OutputFailedError >= vessaro::FirstOwnError);

namespace wm {

namespace {

using Clock = std::chrono::steady_clock;

void initialiseCurlOnce()
{
    // Several threads may build their first driver at the same moment, and curl_global_init is not
    // thread-safe in every libcurl; call_once lets one run it while the others wait.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Each thread drives its requests through one multi handle of its own. It
// keeps the connections to a host open between requests and between
// conversions, and lets requests under way be given up as soon as the
// caller's cancel flag is set. Request handles are reset and used again:
// setting up a new one costs a third of a loopback request.
class RequestDriver
{
public:
    RequestDriver()
    {
        initialiseCurlOnce();
        m_multi = curl_multi_init();
    }
    // Spare handles have already been taken out of the multi handle by release, so they can be
    // cleaned up first and the multi handle, with its open connections, last.
    ~RequestDriver()
    {
        for (CURL *handle : m_spare)
            curl_easy_cleanup(handle);
        curl_multi_cleanup(m_multi);
    }
    RequestDriver(const RequestDriver &) = delete;
    RequestDriver &operator=(const RequestDriver &) = delete;

    static RequestDriver &forThisThread()
    {
        // Built at the thread's first use and destroyed when the thread ends, which closes its
        // connections. No lock is needed because no other thread reaches this driver.
        thread_local RequestDriver driver;
        return driver;
    }

    // Null when curl_multi_init failed; start checks for that and reports the request as failed.
    CURLM *multi() const { return m_multi; }

    // A request with every option back at libcurl's default (no cookies: the
    // cookie engine is never switched on).
    CURL *freshRequest()
    {
        if (m_spare.empty())
            return curl_easy_init();
        CURL *handle = m_spare.back();
        m_spare.pop_back();
        // The reset also clears the pointers to the previous Transfer, which has been destroyed
        // since the handle was given back. Open connections survive it.
        curl_easy_reset(handle);
        return handle;
    }
    void giveBack(CURL *handle) { m_spare.push_back(handle); }

    // Whether the last reply came over a connection that carries many
    // requests at once (HTTP/2), so that the next conversion of this thread
    // need not learn it again.
    bool multiplexing() const { return m_multiplexing; }
    void setMultiplexing(bool multiplexing) { m_multiplexing = multiplexing; }

private:
    CURLM *m_multi = nullptr;
    bool m_multiplexing = false;
    std::vector<CURL *> m_spare;
};

vessaro::Error transferError(CURLcode code, const char *errorText, bool tooLarge, qint64 maxBodyBytes)
{
    // The flag is tested before the code because a body refused by onBody ends in libcurl's
    // general write error, which alone would not tell that the size was the cause.
    if (tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        return vessaro::Error(
            ReplyTooLargeError, u"Reply too large: the service sent more than %1 bytes."_s.arg(maxBodyBytes));
    }
    if (code == CURLE_ABORTED_BY_CALLBACK)
        return vessaro::Error(CancelledError, u"The request was cancelled."_s);
    // The error buffer holds the more precise text but may stay empty; the generic text for the
    // code stands in then.
    const QString description
        = errorText[0] ? QString::fromUtf8(errorText).trimmed() : QString::fromUtf8(curl_easy_strerror(code));
    return vessaro::Error(int(code), description);
}

} // namespace

struct RequestPool::Transfer
{
    quint64 ticket = 0;
    CURL *handle = nullptr;
    QByteArray url;
    QByteArray body;
    qint64 maxBodyBytes = 0;
    bool tooLarge = false;
    // Whether any byte of the reply came, headers included.
    bool answered = false;
    int retries = 0;
    Clock::time_point lastByte;
    char errorText[CURL_ERROR_SIZE] = {};

    static size_t onBody(char *data, size_t size, size_t count, void *userData)
    {
        auto *transfer = static_cast<Transfer *>(userData);
        const size_t bytes = size * count;
        transfer->lastByte = Clock::now();
        transfer->answered = true;
        if (qint64(transfer->body.size()) + qint64(bytes) > transfer->maxBodyBytes) {
            transfer->tooLarge = true;
            return CURL_WRITEFUNC_ERROR;
        }
        transfer->body.append(data, qsizetype(bytes));
        return bytes;
    }
    static size_t onHeader(char *, size_t size, size_t count, void *userData)
    {
        auto *transfer = static_cast<Transfer *>(userData);
        transfer->lastByte = Clock::now();
        transfer->answered = true;
        return size * count;
    }
};

FetchOptions::FetchOptions()
    : connectTimeout(std::chrono::seconds(vessaro::build::ConnectTimeoutSeconds))
    , stallTimeout(vessaro::build::StallTimeoutSeconds)
    , totalTimeout(vessaro::build::TotalTimeoutSeconds)
    , caFile(qgetenv("SSL_CERT_FILE"))
{
}

RequestPool::RequestPool(const FetchOptions &options, int maxInFlight)
    : m_options(options)
    , m_maxInFlight(std::max(1, maxInFlight))
{
    RequestDriver &driver = RequestDriver::forThisThread();
    m_multiplexing = driver.multiplexing();
    if (CURLM *multi = driver.multi()) {
        // Over HTTP/1.1 one connection per request under way, each kept for
        // the next; over HTTP/2 the requests share a connection, opening more
        // only when the server takes fewer streams on one.
        const long connections = std::min(m_maxInFlight, MaxConnections);
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, connections);
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, connections);
        curl_multi_setopt(multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
        curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, long(m_maxInFlight));
    }
}

int RequestPool::capacity() const
{
    // Until the service is known to take many requests on a connection, no
    // more are started than there are connections to carry them: a request
    // libcurl kept waiting for a connection would run down its own clocks.
    return m_multiplexing ? m_maxInFlight : std::min(m_maxInFlight, MaxConnections);
}

RequestPool::~RequestPool()
{
    // The multi handle outlives the pool: a request left in it would go on writing into a
    // destroyed Transfer.
    while (!m_transfers.empty())
        release(*m_transfers.front());
}

int RequestPool::inFlight() const
{
    return int(m_transfers.size());
}

// Ends a transfer whether it finished or not. The handle leaves the multi handle first, then goes
// to the spares, and the Transfer is destroyed last; the caller's reference is dead afterwards, so
// anything needed from it must be copied before.
void RequestPool::release(Transfer &transfer)
{
    RequestDriver &driver = RequestDriver::forThisThread();
    curl_multi_remove_handle(driver.multi(), transfer.handle);
    driver.giveBack(transfer.handle);
    const auto at = std::find_if(
        m_transfers.begin(), m_transfers.end(), [&](const auto &t) { return t.get() == &transfer; });
    if (at != m_transfers.end())
        m_transfers.erase(at);
}

void RequestPool::start(quint64 ticket, const QString &requestUrl)
{
    startTransfer(ticket, requestUrl.toUtf8(), 0);
}

void RequestPool::startTransfer(quint64 ticket, QByteArray url, int retries)
{
    RequestDriver &driver = RequestDriver::forThisThread();
    CURL *h = driver.freshRequest();
    if (!h || !driver.multi()) {
        if (h)
            driver.giveBack(h);
        m_finished.push_back(
            { ticket, {}, vessaro::Error(CURLE_FAILED_INIT, u"The HTTP request could not be created."_s) });
        return;
    }
    auto transfer = std::make_unique<Transfer>();
    transfer->ticket = ticket;
    transfer->handle = h;
    transfer->url = std::move(url);
    transfer->retries = retries;
    transfer->maxBodyBytes = m_options.maxBodyBytes;
    transfer->lastByte = Clock::now();

    curl_easy_setopt(h, CURLOPT_URL, transfer->url.constData());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(m_options.connectTimeout.count()));
    // libcurl's low-speed limit averages over its window (2 bytes every 3 s
    // pass for half a minute, then fail); the stall is checked here instead,
    // from the time of the last byte.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
        long(std::chrono::duration_cast<std::chrono::milliseconds>(m_options.totalTimeout).count()));
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(m_options.maxBodyBytes));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // HTTP/2 where TLS offers it. Over https a request waits for the
    // connection being made to say whether it carries many requests, rather
    // than opening another beside it; plain HTTP never does.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    if (transfer->url.startsWith("https:"))
        curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
    // libcurl reads its own bundle path, not OpenSSL's environment.
    if (!m_options.caFile.isEmpty())
        curl_easy_setopt(h, CURLOPT_CAINFO, m_options.caFile.constData());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, transfer->errorText);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(h, CURLOPT_PRIVATE, transfer.get());

    if (curl_multi_add_handle(driver.multi(), h) != CURLM_OK) {
        driver.giveBack(h);
        m_finished.push_back(
            { ticket, {}, vessaro::Error(CURLE_FAILED_INIT, u"The HTTP request could not be started."_s) });
        return;
    }
    m_transfers.push_back(std::move(transfer));
}

// The ticket may still be under way or already finished and waiting in the queue, so both places
// are searched. An unknown ticket changes nothing.
void RequestPool::drop(quint64 ticket)
{
    const auto at = std::find_if(
        m_transfers.begin(), m_transfers.end(), [&](const auto &t) { return t->ticket == ticket; });
    if (at != m_transfers.end())
        release(**at);
    std::erase_if(m_finished, [&](const Finished &f) { return f.ticket == ticket; });
}

std::optional<RequestPool::Finished> RequestPool::finishedTransfer()
{
    CURLM *multi = RequestDriver::forThisThread().multi();
    int queued = 0;
    while (CURLMsg *message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        const auto at = std::find_if(m_transfers.begin(), m_transfers.end(),
            [&](const auto &t) { return t->handle == message->easy_handle; });
        if (at == m_transfers.end())
            continue;
        Transfer &transfer = **at;
        const CURLcode code = message->data.result;
        Finished finished;
        finished.ticket = transfer.ticket;
        if (code == CURLE_OK) {
            long status = 0;
            curl_off_t retryAfter = 0;
            curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
            curl_easy_getinfo(transfer.handle, CURLINFO_RETRY_AFTER, &retryAfter);
            long version = 0;
            curl_easy_getinfo(transfer.handle, CURLINFO_HTTP_VERSION, &version);
            m_multiplexing = version >= CURL_HTTP_VERSION_2_0;
            RequestDriver::forThisThread().setMultiplexing(m_multiplexing);
            finished.reply
                = Reply { status, QString::fromUtf8(transfer.body), std::chrono::seconds(retryAfter) };
        } else if ((code == CURLE_HTTP2 || code == CURLE_HTTP2_STREAM) && !transfer.answered
            && transfer.retries < MaxUnansweredRetries) {
            // Nothing of it was answered: not a failure of the service but of
            // the connection's end, which libcurl does not always start again
            // by itself (a stream sent just before the server's GOAWAY).
            const quint64 ticket = transfer.ticket;
            QByteArray url = std::move(transfer.url);
            const int retries = transfer.retries + 1;
            release(transfer);
            startTransfer(ticket, std::move(url), retries);
            continue;
        } else {
            finished.error
                = transferError(code, transfer.errorText, transfer.tooLarge, transfer.maxBodyBytes);
        }
        release(transfer);
        m_finished.push_back(std::move(finished));
    }
    if (m_finished.empty())
        return std::nullopt;
    Finished first = std::move(m_finished.front());
    m_finished.pop_front();
    return first;
}

std::optional<RequestPool::Finished> RequestPool::stalledTransfer()
{
    const Clock::time_point now = Clock::now();
    for (const auto &transfer : m_transfers) {
        // Silence of exactly the limit already counts as a stall: with 30 s, 29.9 s passes and 30
        // s does not.
        if (now - transfer->lastByte < m_options.stallTimeout)
            continue;
        Finished finished;
        finished.ticket = transfer->ticket;
        // A time-out like libcurl's own, under its number.
        finished.error = vessaro::Error(CURLE_OPERATION_TIMEDOUT,
            u"No byte of the reply came for %1 s: the request was given up."_s.arg(
                m_options.stallTimeout.count()));
        // Erases from the deque being looped over, so the function must return at once. Further
        // stalled transfers are found by later calls.
        release(*transfer);
        return finished;
    }
    return std::nullopt;
}

// Results already queued come first, even after a cancel or past the deadline. The transfers are
// also driven once before either is checked, so a call with `until` in the past still makes
// progress.
std::optional<RequestPool::Finished> RequestPool::next(Clock::time_point until)
{
    CURLM *multi = RequestDriver::forThisThread().multi();
    for (;;) {
        if (!m_finished.empty()) {
            Finished first = std::move(m_finished.front());
            m_finished.pop_front();
            return first;
        }
        if (!m_transfers.empty()) {
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                // The failure concerns the whole multi handle but is charged to the oldest
                // transfer. If it persists, each further call fails the next one, so no ticket is
                // left without an answer.
                Finished broken { m_transfers.front()->ticket, {},
                    vessaro::Error(CURLE_FAILED_INIT, u"The HTTP requests could not be driven."_s) };
                release(*m_transfers.front());
                return broken;
            }
            if (std::optional<Finished> done = finishedTransfer())
                return done;
            // Checked after the finished ones, so a transfer completed in this pass is reported
            // with its own result rather than as a stall.
            if (std::optional<Finished> stalled = stalledTransfer())
                return stalled;
        }
        if (cancelled())
            return std::nullopt;
        const Clock::time_point now = Clock::now();
        if (now >= until)
            return std::nullopt;
        // Short waits, so that a cancel or a stall is seen within a tenth of a second.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        // With 40 ms left it waits 40, with 5 s left 100. Less than a millisecond truncates to 0
        // and is raised to 1, so the loop does not spin.
        const int waitMs = int(std::clamp<qint64>(left.count(), 1, 100));
        // Returns early when a connection has activity, and sleeps the full wait when no transfer
        // is under way, which lets a caller use next as a plain timed wait.
        curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }
}

Reply fetchReply(const QString &requestUrl, const FetchOptions &options)
{
    RequestPool pool(options, 1);
    pool.start(0, requestUrl);
    std::optional<RequestPool::Finished> finished = pool.next(Clock::time_point::max());
    // With no deadline set, an empty result can only mean that the cancel flag was set.
    if (!finished)
        throw vessaro::Error(CancelledError, u"The request was cancelled."_s);
    if (finished->error)
        throw *finished->error;
    return std::move(finished->reply);
}

QString GetPageText(const QString &requestUrl, const FetchOptions &options)
{
    return fetchReply(requestUrl, options).body;
}

} // namespace wm
