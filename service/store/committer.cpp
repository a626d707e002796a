#include "store/committer.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace vessaro::server {

// m_thread is declared last, so run() starts only after the mutex, queue and flags it uses are
// constructed.
GroupCommitter::GroupCommitter(Store &store, CodeSource &codes, std::size_t max_batch)
    : m_store(store)
    , m_codes(codes)
    , m_maxBatch(max_batch)
    , m_thread([this] { run(); })
{
}

GroupCommitter::~GroupCommitter()
{
    stop();
}

void GroupCommitter::submit(ShortenItem item, Done done)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_stopping) {
            m_queue.push_back({ std::move(item), std::move(done) });
            // Woken only when what it waits for has come: the first request, or
            // as many as the last batch had. A wake for each request would
            // switch threads once a request for nothing.
            if (m_queue.size() == 1 || m_queue.size() == m_lastBatch)
                m_wake.notify_one();
            return;
        }
    }
    done({}, std::make_exception_ptr(StoreUnavailable("the service is stopping")));
}

// A second call, such as the destructor's, finds nothing to join. Never call it from a callback on
// the worker, which cannot join itself.
void GroupCommitter::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_wake.notify_one();
    }
    if (m_thread.joinable())
        m_thread.join();
}

std::uint64_t GroupCommitter::batches() const
{
    std::lock_guard lock(m_mutex);
    return m_batches;
}

void GroupCommitter::run()
{
    std::vector<Pending> batch;
    std::vector<ShortenItem> items;
    std::chrono::steady_clock::duration lastCommit {};
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty())
                return; // stopping, and nothing left to commit
            // The clients of the last batch got their replies together and are
            // sending their next requests now: wait for them a fraction of a
            // commit's time rather than commit the first alone. A lone client
            // (a last batch of one) never waits.
            if (m_queue.size() < m_lastBatch && !m_stopping) {
                const auto wait = std::min<std::chrono::steady_clock::duration>(
                    lastCommit / 2, std::chrono::milliseconds(5));
                m_wake.wait_for(lock, wait, [&] { return m_stopping || m_queue.size() >= m_lastBatch; });
            }
            while (!m_queue.empty() && batch.size() < m_maxBatch) {
                batch.push_back(std::move(m_queue.front()));
                m_queue.pop_front();
            }
            m_lastBatch = batch.size();
            ++m_batches;
        }
        items.clear();
        // The items are the store's now; only the callbacks stay with the batch.
        for (Pending &p : batch)
            items.push_back(std::move(p.item));
        std::vector<std::string> codes;
        std::exception_ptr error;
        const auto start = std::chrono::steady_clock::now();
        try {
            codes = m_store.shortenBatch(items, m_codes);
            if (codes.size() != items.size())
                throw std::runtime_error("the store returned a wrong number of codes");
        } catch (...) {
            error = std::current_exception();
        }
        lastCommit = std::chrono::steady_clock::now() - start;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (!error && codes[i].empty())
                batch[i].done({}, std::make_exception_ptr(LinkTakenDown("the link was taken down")));
            else
                batch[i].done(error ? std::string() : std::move(codes[i]), error);
        }
        batch.clear();
    }
}

} // namespace vessaro::server
