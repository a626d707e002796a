#include "web_fetch.h"

#include "engine_build_settings.h"
#include "error.h"

#include <QByteArray>

#include <curl/curl.h>

#include <mutex>
#include <optional>

using namespace Qt::Literals::StringLiterals;

// Our error numbers beside libcurl's: the two borrowed ones mean what libcurl
// means by them, and our own lie above every code libcurl has.
static_assert(vessaro::ReplyTooLargeError == CURLE_FILESIZE_EXCEEDED);
static_assert(vessaro::CancelledError == CURLE_ABORTED_BY_CALLBACK);
static_assert(vessaro::FirstOwnError > CURL_LAST);
static_assert(vessaro::UnexpectedError >= vessaro::FirstOwnError
    && vessaro::BadSettingError >= vessaro::FirstOwnError
    && vessaro::UnreadableInputError >= vessaro::FirstOwnError);

namespace wm {

namespace {

void initialiseCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Each thread drives its requests through one multi handle of its own. It
// keeps the connections to a host open between requests, so the requests of
// one conversion share one connection; and it lets a request under way be
// given up as soon as the caller's cancel flag is set.
class RequestDriver
{
public:
    RequestDriver()
    {
        initialiseCurlOnce();
        m_multi = curl_multi_init();
        m_request = curl_easy_init();
    }
    ~RequestDriver()
    {
        curl_easy_cleanup(m_request);
        curl_multi_cleanup(m_multi);
    }
    RequestDriver(const RequestDriver &) = delete;
    RequestDriver &operator=(const RequestDriver &) = delete;

    static RequestDriver &forThisThread()
    {
        thread_local RequestDriver driver;
        return driver;
    }

    // A request with every option back at libcurl's default. Setting up a new
    // handle for every request costs a third of a loopback request; a reset
    // one keeps only the open connections and the name cache (no cookies:
    // the cookie engine is never switched on).
    CURL *freshRequest()
    {
        if (m_request)
            curl_easy_reset(m_request);
        return m_request;
    }

    // Runs the transfer to its end and returns its result.
    CURLcode perform(CURL *request, const std::atomic_bool *cancel)
    {
        if (!m_multi || curl_multi_add_handle(m_multi, request) != CURLM_OK)
            return CURLE_FAILED_INIT;
        CURLcode result = CURLE_OK;
        for (;;) {
            int running = 0;
            if (curl_multi_perform(m_multi, &running) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            if (const std::optional<CURLcode> done = finished(request)) {
                result = *done;
                break;
            }
            if (cancel && cancel->load()) {
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            // Short waits, so that a cancel is seen within a tenth of a second.
            curl_multi_poll(m_multi, nullptr, 0, 100, nullptr);
        }
        curl_multi_remove_handle(m_multi, request);
        return result;
    }

private:
    std::optional<CURLcode> finished(CURL *request)
    {
        int queued = 0;
        while (CURLMsg *message = curl_multi_info_read(m_multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == request)
                return message->data.result;
        }
        return std::nullopt;
    }

    CURLM *m_multi = nullptr;
    CURL *m_request = nullptr;
};

struct Transfer
{
    QByteArray body;
    qint64 maxBodyBytes = 0;
    bool tooLarge = false;
};

size_t appendBody(char *data, size_t size, size_t count, void *userData)
{
    auto *transfer = static_cast<Transfer *>(userData);
    const size_t bytes = size * count;
    if (qint64(transfer->body.size()) + qint64(bytes) > transfer->maxBodyBytes) {
        transfer->tooLarge = true;
        return CURL_WRITEFUNC_ERROR;
    }
    transfer->body.append(data, qsizetype(bytes));
    return bytes;
}

} // namespace

FetchOptions::FetchOptions()
    : connectTimeout(std::chrono::seconds(vessaro::build::ConnectTimeoutSeconds))
    , stallTimeout(vessaro::build::StallTimeoutSeconds)
{
}

QString GetPageText(const QString &requestUrl, const FetchOptions &options)
{
    RequestDriver &driver = RequestDriver::forThisThread();
    CURL *h = driver.freshRequest();
    if (!h)
        throw vessaro::Error(CURLE_FAILED_INIT, u"The HTTP request could not be created."_s);

    Transfer transfer;
    transfer.maxBodyBytes = options.maxBodyBytes;
    char errorText[CURL_ERROR_SIZE] = {};
    const QByteArray url = requestUrl.toUtf8();

    curl_easy_setopt(h, CURLOPT_URL, url.constData());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(options.connectTimeout.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, long(options.stallTimeout.count()));
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(options.maxBodyBytes));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

    const CURLcode code = driver.perform(h, options.cancel);
    if (code == CURLE_OK)
        return QString::fromUtf8(transfer.body);

    if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        throw vessaro::Error(ReplyTooLargeError,
            u"Reply too large: the service sent more than %1 bytes."_s.arg(options.maxBodyBytes));
    }
    if (code == CURLE_ABORTED_BY_CALLBACK)
        throw vessaro::Error(CancelledError, u"The request was cancelled."_s);
    const QString description
        = errorText[0] ? QString::fromUtf8(errorText).trimmed() : QString::fromUtf8(curl_easy_strerror(code));
    throw vessaro::Error(int(code), description);
}

} // namespace wm
