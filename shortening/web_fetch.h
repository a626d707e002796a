#pragma once

#include "error.h"
#include "error_numbers.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>

namespace wm {

struct FetchOptions
{
    // How long to wait for the connection to the host.
    std::chrono::milliseconds connectTimeout;
    // A request is given up when not a single byte of the reply has come for
    // this long: counted from the start of the request, then from the last
    // byte (header lines count when complete). A slow but live reply is kept.
    std::chrono::seconds stallTimeout;
    // A request is given up when it takes longer than this in all, from
    // connecting to the last byte, however steadily bytes come.
    std::chrono::seconds totalTimeout;
    // A larger reply body is an error of its own, never an out-of-memory crash.
    qint64 maxBodyBytes = qint64(16) * 1024 * 1024;
    // When set from another thread, the requests under way are given up
    // within a tenth of a second.
    const std::atomic_bool *cancel = nullptr;
    // Certificates trusted for https instead of the system's, from the
    // environment's SSL_CERT_FILE as OpenSSL programs take it; empty: the system's.
    QByteArray caFile;

    FetchOptions();
};

// One reply as the service gave it.
struct Reply
{
    long status = 0;
    QString body;
    // What the reply's Retry-After asks for (seconds or an HTTP date, turned
    // into seconds); 0 when it asks for nothing.
    std::chrono::seconds retryAfter { 0 };
};

// Several GET requests under way at once from one thread. Over HTTP/1.1 each
// has a connection of its own, kept open for the next request, and never more
// than MaxConnections are open; over HTTP/2 (https to a service that offers
// it) they share one connection. Requests are told apart by a ticket of the
// caller's choosing.
class RequestPool
{
public:
    struct Finished
    {
        quint64 ticket = 0;
        Reply reply;
        // Set when the request could not be carried out; reply is then empty.
        std::optional<vessaro::Error> error;
    };

    // Connections open at once to a service, whatever maxInFlight is.
    static constexpr int MaxConnections = 16;

    // At most maxInFlight requests at once, over at most as many connections
    // (and at most MaxConnections).
    RequestPool(const FetchOptions &options, int maxInFlight);
    ~RequestPool();
    RequestPool(const RequestPool &) = delete;
    RequestPool &operator=(const RequestPool &) = delete;

    int maxInFlight() const { return m_maxInFlight; }
    // How many requests may be under way now: maxInFlight once a reply came
    // over HTTP/2, else no more than there are connections for.
    int capacity() const;
    int inFlight() const;
    void start(quint64 ticket, const QString &requestUrl);
    // Times a request that died on its HTTP/2 connection before any byte of
    // its reply came (a stream the server refused, or one left on a
    // connection it had ended with GOAWAY) is started again; a shorten asked
    // twice gets the same short URL.
    static constexpr int MaxUnansweredRetries = 3;
    // Gives up a request under way; it is never reported.
    void drop(quint64 ticket);
    // Drives the requests until one has finished, until `until`, or until the
    // cancel flag is set: nothing comes back in the last two cases.
    std::optional<Finished> next(std::chrono::steady_clock::time_point until);
    bool cancelled() const { return m_options.cancel && m_options.cancel->load(); }

private:
    struct Transfer;
    std::optional<Finished> finishedTransfer();
    std::optional<Finished> stalledTransfer();
    void release(Transfer &transfer);
    void startTransfer(quint64 ticket, QByteArray url, int retries);

    FetchOptions m_options;
    int m_maxInFlight;
    bool m_multiplexing = false;
    std::deque<std::unique_ptr<Transfer>> m_transfers;
    std::deque<Finished> m_finished;
};

// One synchronous GET: the reply's status, body (decoded as UTF-8) and
// Retry-After. Throws vessaro::Error when the request cannot be carried out.
Reply fetchReply(const QString &requestUrl, const FetchOptions &options = {});

// One synchronous HTTP GET of requestUrl, with no body and no header of our
// own. Returns the reply body decoded as UTF-8 whatever the HTTP status.
// Throws vessaro::Error (libcurl's code and message) when the request cannot
// be carried out. Each thread keeps its connections open between calls, so a
// run of requests to one service shares one connection.
QString GetPageText(const QString &requestUrl, const FetchOptions &options = {});

// The numbers of the errors that GetPageText gives on its own (error_numbers.h).
using vessaro::CancelledError;
using vessaro::ReplyTooLargeError;

} // namespace wm
