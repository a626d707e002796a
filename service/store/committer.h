#pragma once

// Group commit: shorten requests that arrive while a commit is under way wait
// together, and the next commit takes all of them in one transaction, so a
// durable commit per request does not cost a disk flush per request.

#include "store/store.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace vessaro::server {

class GroupCommitter
{
public:
    // Called on the committer's thread with the code, or with the exception the
    // store threw (empty code). It must only hand the result on, e.g. post it to
    // the executor of the request's connection.
    using Done = std::function<void(std::string code, std::exception_ptr error)>;

    GroupCommitter(Store &store, CodeSource &codes, std::size_t max_batch = 1024);
    ~GroupCommitter();
    GroupCommitter(const GroupCommitter &) = delete;
    GroupCommitter &operator=(const GroupCommitter &) = delete;

    void submit(ShortenItem item, Done done);
    // Commits what is queued, then stops the thread. Submissions after this are
    // answered with an error at once.
    void stop();

    std::uint64_t batches() const;

private:
    struct Pending
    {
        ShortenItem item;
        Done done;
    };
    void run();

    Store &m_store;
    CodeSource &m_codes;
    const std::size_t m_maxBatch;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Pending> m_queue;
    std::size_t m_lastBatch = 0; // the size of the batch last taken
    bool m_stopping = false;
    std::uint64_t m_batches = 0;
    std::thread m_thread;
};

} // namespace vessaro::server
