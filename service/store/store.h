#pragma once

// The one storage interface of vessaro-server. Two engines stand behind it
// (SQLite for one instance, PostgreSQL for several) with the same behaviour and
// the same tests. Every method is safe to call from any thread at once; the
// engines keep their own connections (one per thread, or a pool).
//
// Calls are synchronous. The server never calls them on its network threads
// for anything slower than a lookup: shortening goes through a group
// committer that hands whole batches to shorten_batch().

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vessaro::server {

// The store cannot be reached or failed in a way a retry may mend (connection
// lost, database locked for too long, disk full). The API answers 503.
class StoreUnavailable : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct KeyRecord
{
    std::int64_t id = 0;
    std::string label;
    std::string last_two; // last two digits of the key, for `keys list`
    std::int64_t created = 0; // Unix seconds
    std::optional<std::int64_t> revoked; // Unix seconds, when revoked
    std::optional<double> rate_per_second; // per-key token bucket; none: the global setting
    std::optional<double> burst;
};

struct Link
{
    std::string code;
    std::int64_t key_id = 0;
    std::string long_url;
    std::int64_t created = 0; // Unix seconds
    std::int64_t visits = 0;
    std::optional<std::int64_t> last_visit; // Unix seconds
};

// One long URL to shorten for one key. url_hash is the SHA-256 of long_url
// (32 raw bytes); the store keeps one code per (key_id, url_hash).
struct ShortenItem
{
    std::int64_t key_id = 0;
    std::string long_url;
    std::string url_hash;
};

// Visits counted in memory since the last flush.
struct VisitDelta
{
    std::string code;
    std::int64_t count = 0;
    std::int64_t last_visit = 0; // Unix seconds
};

// Makes a new random code on each call (7 characters of [0-9A-Za-z], never one
// of the service's own paths). Engines call it once per new link and again on a
// collision.
class CodeSource
{
public:
    virtual ~CodeSource() = default;
    virtual std::string next() = 0;
};

class Store
{
public:
    virtual ~Store() = default;

    // Brings the schema to the newest version (see migrations.h); run once at
    // start, safe when another instance runs it at the same moment.
    virtual void migrate() = 0;
    virtual int schemaVersion() = 0;

    // Shortens a batch in one durable transaction: for each item the code it
    // already has for that key, or a new one. The result has one code per item,
    // in order. Two instances shortening the same URL for the same key at once
    // get the same code and neither fails.
    virtual std::vector<std::string> shortenBatch(const std::vector<ShortenItem> &items, CodeSource &codes)
        = 0;

    // The long URL a code redirects to.
    virtual std::optional<std::string> resolve(std::string_view code) = 0;
    // A link of one key, with its visits.
    virtual std::optional<Link> link(std::int64_t key_id, std::string_view code) = 0;
    // Adds counted visits; codes that no longer exist are passed over.
    virtual void addVisits(const std::vector<VisitDelta> &visits) = 0;
    // True when the store answers a trivial query now.
    virtual bool healthy() = 0;

    // Keys are kept only as a digest (see keys.h); the key itself never reaches the store.
    virtual KeyRecord addKey(std::string_view digest, std::string_view last_two, std::string_view label) = 0;
    virtual std::optional<KeyRecord> findKey(std::string_view digest) = 0;
    virtual std::vector<KeyRecord> listKeys() = 0;
    // False when no key has that id.
    virtual bool revokeKey(std::int64_t id) = 0;
    virtual bool setKeyRate(
        std::int64_t id, std::optional<double> rate_per_second, std::optional<double> burst)
        = 0;
};

} // namespace vessaro::server
