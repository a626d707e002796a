#pragma once

#include "error_numbers.h"

#include <QString>

#include <atomic>
#include <chrono>

namespace wm {

struct FetchOptions
{
    // How long to wait for the connection to the host.
    std::chrono::milliseconds connectTimeout;
    // A reply that brings not a single byte for this long is given up.
    std::chrono::seconds stallTimeout;
    // A larger reply body is an error of its own, never an out-of-memory crash.
    qint64 maxBodyBytes = qint64(16) * 1024 * 1024;
    // When set from another thread, the request under way is given up within
    // a tenth of a second.
    const std::atomic_bool *cancel = nullptr;

    FetchOptions();
};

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
