#include "web_fetch.h"

#include "build_settings.h"
#include "error.h"

#include <QByteArray>

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>

using namespace Qt::Literals::StringLiterals;

namespace wm {

namespace {

// A connection cache and a name cache shared by every request, so that the
// requests of one conversion reuse one connection. Requests may come from any
// thread, one at a time or not, hence the locks.
class SharedCaches
{
public:
    SharedCaches()
    {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        m_share = curl_share_init();
        curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &SharedCaches::lock);
        curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &SharedCaches::unlock);
        curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    ~SharedCaches() { curl_share_cleanup(m_share); }
    SharedCaches(const SharedCaches &) = delete;
    SharedCaches &operator=(const SharedCaches &) = delete;

    CURLSH *handle() const { return m_share; }

    static SharedCaches &instance()
    {
        static SharedCaches caches;
        return caches;
    }

private:
    static void lock(CURL *, curl_lock_data data, curl_lock_access, void *self)
    {
        static_cast<SharedCaches *>(self)->m_locks[size_t(data) % lockCount].lock();
    }
    static void unlock(CURL *, curl_lock_data data, void *self)
    {
        static_cast<SharedCaches *>(self)->m_locks[size_t(data) % lockCount].unlock();
    }

    static constexpr size_t lockCount = CURL_LOCK_DATA_LAST;
    CURLSH *m_share = nullptr;
    std::array<std::mutex, lockCount> m_locks;
};

struct Transfer
{
    QByteArray body;
    qint64 maxBodyBytes = 0;
    bool tooLarge = false;
    const std::atomic_bool *cancel = nullptr;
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

int checkCancel(void *userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto *transfer = static_cast<const Transfer *>(userData);
    return transfer->cancel && transfer->cancel->load() ? 1 : 0;
}

struct EasyDeleter
{
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};

} // namespace

FetchOptions::FetchOptions()
    : connectTimeout(std::chrono::seconds(vessaro::build::ConnectTimeoutSeconds))
    , stallTimeout(vessaro::build::StallTimeoutSeconds)
{
}

QString GetPageText(const QString &requestUrl, const FetchOptions &options)
{
    CURLSH *share = SharedCaches::instance().handle();
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle)
        throw vessaro::Error(CURLE_FAILED_INIT, u"The HTTP request could not be created."_s);

    Transfer transfer;
    transfer.maxBodyBytes = options.maxBodyBytes;
    transfer.cancel = options.cancel;
    char errorText[CURL_ERROR_SIZE] = {};
    const QByteArray url = requestUrl.toUtf8();

    CURL *h = handle.get();
    curl_easy_setopt(h, CURLOPT_SHARE, share);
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
    if (options.cancel) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &checkCancel);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode code = curl_easy_perform(h);
    if (code == CURLE_OK)
        return QString::fromUtf8(transfer.body);

    if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        throw vessaro::Error(ReplyTooLargeError,
                             u"Reply too large: the service sent more than %1 bytes."_s.arg(options.maxBodyBytes));
    }
    if (code == CURLE_ABORTED_BY_CALLBACK)
        throw vessaro::Error(CancelledError, u"The request was cancelled."_s);
    const QString description = errorText[0] ? QString::fromUtf8(errorText).trimmed()
                                              : QString::fromUtf8(curl_easy_strerror(code));
    throw vessaro::Error(int(code), description);
}

} // namespace wm
