#pragma once

// The one storage interface of vessaro-server. Two engines stand behind it
// (SQLite for one instance, PostgreSQL for several) with the same behaviour and
// the same tests. Every method is safe to call from any thread at once; the
// engines keep their own connections (one per thread, or a pool).
//
// Calls are synchronous. The server never calls them on its network threads
// for anything slower than a lookup: shortening goes through a group
// committer that hands whole batches to shorten_batch().

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vessaro::server {

struct Actor; // audit_log.h

// The store cannot be reached or failed in a way a retry may mend (connection
// lost, database locked for too long, disk full). The API answers 503.
class StoreUnavailable : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The key's link for a long URL was disabled by the operator: shortening
// that URL again is refused for that one request.
class LinkTakenDown : public std::runtime_error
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

// A link made for its own purpose: with a name of its owner's choosing
// (alias), or with an end (a time, a most of visits), or both. It is never
// handed to a plain shorten of the same URL, nor is a plain link handed to it.
struct OwnLinkItem
{
    std::int64_t key_id = 0;
    std::string long_url;
    std::string url_hash;
    std::string alias; // empty: a code is drawn
    std::optional<std::int64_t> expires; // Unix seconds
    std::optional<std::int64_t> max_visits;
};

// What became of an OwnLinkItem: made, or the alias's link to the same URL
// handed back (made before, with its ends as they were made), or the alias
// taken by a link to another URL.
enum class OwnLinkOutcome { Made, Existing, AliasTaken };
struct OwnLinkResult
{
    OwnLinkOutcome outcome = OwnLinkOutcome::Made;
    std::string code;
};

// What links.kind records.
enum class LinkKind { Plain = 0, Alias = 1, Ending = 2 };

// An active link with an end, as a redirect needs it.
struct EndingLink
{
    std::string long_url;
    std::optional<std::int64_t> expires; // Unix seconds
    std::optional<std::int64_t> max_visits;
    std::int64_t visits = 0; // written so far, by every instance
};

// Visits counted in memory since the last flush.
struct VisitDelta
{
    std::string code;
    std::int64_t count = 0;
    std::int64_t last_visit = 0; // Unix seconds
};

// Where a flush's visits came from, per link and UTC day (see
// api/visit_sources.h): the referring host ("" none, "*" other), the country
// ("--" unknown) of the people, and the robots, counted apart.
enum class VisitSourceKind { Referrer = 0, Country = 1, Robots = 2 };
struct VisitSource
{
    VisitSourceKind kind = VisitSourceKind::Referrer;
    std::string code;
    std::int64_t day = 0; // days since 1970-01-01
    std::string key; // the host or the country; empty for robots
    std::int64_t visits = 0;
};
struct VisitSources
{
    std::vector<VisitSource> rows;
    // Referring hosts kept by name per link and day; the others count as "*".
    std::size_t referrers_kept = 10;
};
inline constexpr std::string_view kNoReferrer = "";
inline constexpr std::string_view kOtherReferrers = "*";
inline constexpr std::string_view kUnknownCountry = "--";

// A text as a JSON string's content: quotes and backslashes escaped, control
// characters left out.
inline void appendJsonText(std::string &out, std::string_view text)
{
    for (const char ch : text) {
        if (ch == '"' || ch == '\\')
            out += '\\';
        if (static_cast<unsigned char>(ch) >= 0x20)
            out += ch;
    }
}

// One kind of a flush's sources as JSON arrays of [code, day, key, visits],
// each of at most `per_array` rows, ordered by code, day and most visits
// first (the busiest of a batch take the free places of a day's referrers).
inline std::vector<std::string> visitSourceJson(
    const VisitSources &sources, VisitSourceKind kind, std::size_t per_array = 1024)
{
    std::vector<const VisitSource *> sorted;
    for (const VisitSource &row : sources.rows) {
        if (row.kind == kind && row.visits > 0)
            sorted.push_back(&row);
    }
    std::sort(sorted.begin(), sorted.end(), [](auto *a, auto *b) {
        return std::tie(a->code, a->day, b->visits, a->key) < std::tie(b->code, b->day, a->visits, b->key);
    });
    std::vector<std::string> arrays;
    for (std::size_t first = 0; first < sorted.size(); first += per_array) {
        std::string batch = "[";
        for (std::size_t i = first; i < std::min(sorted.size(), first + per_array); ++i) {
            const VisitSource *row = sorted[i];
            if (batch.size() > 1)
                batch += ',';
            batch += "[\"";
            appendJsonText(batch, row->code);
            batch += "\"," + std::to_string(row->day) + ",\"";
            appendJsonText(batch, row->key);
            batch += "\"," + std::to_string(row->visits) + "]";
        }
        arrays.push_back(batch + ']');
    }
    return arrays;
}

// A flush's visits as JSON arrays of [code, visits, last visit], each of at
// most `per_array` codes, all in code order, for engines that write a batch
// with one statement per array: memory stays small however busy the second
// was. Sorted, the rows a batch changes are visited page by page, and two
// instances flushing at once take their row locks in the same order.
inline std::vector<std::string> visitBatchJson(
    const std::vector<VisitDelta> &visits, std::size_t per_array = 1024)
{
    std::vector<const VisitDelta *> sorted;
    sorted.reserve(visits.size());
    for (const VisitDelta &v : visits)
        sorted.push_back(&v);
    std::sort(sorted.begin(), sorted.end(), [](auto *a, auto *b) { return a->code < b->code; });
    std::vector<std::string> arrays;
    for (std::size_t first = 0; first < sorted.size(); first += per_array) {
        std::string batch = "[";
        for (std::size_t i = first; i < std::min(sorted.size(), first + per_array); ++i) {
            const VisitDelta *v = sorted[i];
            if (batch.size() > 1)
                batch += ',';
            batch += "[\"";
            for (const char ch : v->code) {
                if (ch == '"' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20)
                    continue; // never in a code; kept out of the JSON text
                batch += ch;
            }
            batch += "\"," + std::to_string(v->count) + "," + std::to_string(v->last_visit) + "]";
        }
        arrays.push_back(batch + ']');
    }
    return arrays;
}

// Makes a new random code on each call (7 characters of [0-9A-Za-z], never one
// of the service's own paths). Engines call it once per new link and again on a
// collision.
class CodeSource
{
public:
    virtual ~CodeSource() = default;
    virtual std::string next() = 0;
};

// The methods that change something take the operator who does it (by):
// given, the action's row of the audit log (audit_log.h) is written in the
// same transaction as the change, and only when it changes something; none
// is written without one (the API's own shortens, tests).

// Turns a key digest of schema 1 (hex SHA-256 of the key) into today's form
// (see keys.h); the step that rewraps them needs it when there are keys.
using DigestRewrap = std::function<std::string(std::string_view old_digest)>;

class Store
{
public:
    virtual ~Store() = default;

    // Brings the schema to the newest version (see migrations.h); run once at
    // start, safe when another instance runs it at the same moment. Refuses a
    // database whose schema is newer than this program's.
    virtual void migrate(const DigestRewrap &rewrap) = 0;
    void migrate() { migrate(DigestRewrap()); }
    virtual int schemaVersion() = 0;

    // Shortens a batch in one durable transaction: for each item the code it
    // already has for that key, or a new one. The result has one code per item,
    // in order; an empty one where the key's link for that URL was disabled by
    // the operator (it is not handed out again, nor replaced by a new one). Two
    // instances shortening the same URL for the same key at once get the same
    // code and neither fails.
    // With by, each item that got a code is recorded as a link added.
    virtual std::vector<std::string> shortenBatch(
        const std::vector<ShortenItem> &items, CodeSource &codes, const Actor *by = nullptr)
        = 0;

    // Makes one link for its own purpose (see OwnLinkItem) in its own durable
    // transaction. Throws LinkTakenDown when the alias's link to the same URL
    // was disabled.
    virtual OwnLinkResult addOwnLink(const OwnLinkItem &item, CodeSource &codes, const Actor *by = nullptr)
        = 0;

    // The long URL a code redirects to, for an active link without an end.
    virtual std::optional<std::string> resolve(std::string_view code) = 0;
    // An active link with an end (none for any other code).
    virtual std::optional<EndingLink> endingLink(std::string_view code) = 0;
    // A link of one key, with its visits.
    virtual std::optional<Link> link(std::int64_t key_id, std::string_view code) = 0;
    // Adds counted visits; codes that no longer exist are passed over.
    virtual void addVisits(const std::vector<VisitDelta> &visits) = 0;
    // The same with where they came from, in one transaction. A store that
    // keeps no sources writes the visits alone.
    virtual void addVisitsAndSources(const std::vector<VisitDelta> &visits, const VisitSources &sources)
    {
        (void)sources;
        addVisits(visits);
    }
    // True when the store answers a trivial query now and its last commit
    // did not fail (a failed commit is remembered until one succeeds).
    virtual bool healthy() = 0;

    // Keys are kept only as a digest (see keys.h); the key itself never reaches the store.
    virtual KeyRecord addKey(
        std::string_view digest, std::string_view last_two, std::string_view label, const Actor *by = nullptr)
        = 0;
    virtual std::optional<KeyRecord> findKey(std::string_view digest) = 0;
    virtual std::vector<KeyRecord> listKeys() = 0;
    // False when no key has that id.
    virtual bool revokeKey(std::int64_t id, const Actor *by = nullptr) = 0;
    virtual bool setKeyRate(std::int64_t id, std::optional<double> rate_per_second,
        std::optional<double> burst, const Actor *by = nullptr)
        = 0;
    // A number that changes once any instance has changed a key (added,
    // revoked, re-rated), a link's state (disabled, enabled, deleted) or a
    // block: cheap enough to ask before every request that trusts what the
    // server keeps in memory (keys, redirects, blocked hosts).
    virtual std::uint64_t changesVersion() = 0;
};

// A store's writes, for healthy(): a failed one is remembered until one
// succeeds.
class CommitRecord
{
public:
    // Runs write(), noting whether it failed.
    template <typename Write> auto operator()(Write &&write) -> decltype(write())
    {
        try {
            auto result = write();
            m_lastFailed = false;
            return result;
        } catch (...) {
            m_lastFailed = true;
            throw;
        }
    }
    bool lastFailed() const { return m_lastFailed; }

private:
    std::atomic<bool> m_lastFailed { false };
};

// New codes tried for one item before giving up: with 62^7 codes, more than a
// couple of collisions in a row means the code source is broken.
inline constexpr int kCodeAttempts = 16;

// The one shorten algorithm of both engines, run inside the engine's
// transaction. Each (key, URL) is handled once, in one global order (so two
// instances inserting overlapping batches wait for each other instead of
// deadlocking). The URLs that already have a code are looked up first; codes
// are drawn for the others only and inserted with ON CONFLICT DO NOTHING. A row
// not inserted was either made meanwhile by another instance (a second lookup
// finds it) or drew a code another link has (it draws again).
//   lookup(rows) -> one optional code per row
//   insert(rows, codes) -> one flag per row: true when inserted
template <typename Lookup, typename Insert>
std::vector<std::string> shortenByOneShape(
    const std::vector<ShortenItem> &items, CodeSource &codes, Lookup &&lookup, Insert &&insert)
{
    std::vector<const ShortenItem *> rows;
    for (const ShortenItem &item : items)
        rows.push_back(&item);
    const auto before = [](const ShortenItem *a, const ShortenItem *b) {
        return std::tie(a->key_id, a->url_hash) < std::tie(b->key_id, b->url_hash);
    };
    const auto same = [](const ShortenItem *a, const ShortenItem *b) {
        return a->key_id == b->key_id && a->url_hash == b->url_hash;
    };
    std::sort(rows.begin(), rows.end(), before);
    rows.erase(std::unique(rows.begin(), rows.end(), same), rows.end());

    std::vector<std::string> found(rows.size());
    std::vector<std::size_t> pending;
    const auto existing = lookup(rows);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (existing[i])
            found[i] = *existing[i];
        else
            pending.push_back(i);
    }
    for (int attempt = 0; !pending.empty(); ++attempt) {
        if (attempt == kCodeAttempts)
            throw std::runtime_error("no free code after " + std::to_string(kCodeAttempts) + " tries");
        std::vector<const ShortenItem *> fresh;
        std::vector<std::string> drawn;
        for (const std::size_t i : pending) {
            fresh.push_back(rows[i]);
            drawn.push_back(codes.next());
        }
        const auto inserted = insert(fresh, drawn);
        std::vector<std::size_t> missed;
        std::vector<const ShortenItem *> again;
        for (std::size_t n = 0; n < pending.size(); ++n) {
            if (inserted[n]) {
                found[pending[n]] = std::move(drawn[n]);
            } else {
                missed.push_back(pending[n]);
                again.push_back(rows[pending[n]]);
            }
        }
        pending.clear();
        if (missed.empty())
            break;
        const auto meanwhile = lookup(again);
        for (std::size_t n = 0; n < missed.size(); ++n) {
            if (meanwhile[n])
                found[missed[n]] = *meanwhile[n];
            else
                pending.push_back(missed[n]);
        }
    }

    std::vector<std::string> result;
    result.reserve(items.size());
    for (const ShortenItem &item : items) {
        const auto at = std::lower_bound(rows.begin(), rows.end(), &item, before);
        result.push_back(found[std::size_t(at - rows.begin())]);
    }
    return result;
}

// The one own-link algorithm of both engines, run inside the engine's
// transaction:
//   insert(code, kind) -> true when inserted (ON CONFLICT DO NOTHING)
//   existing(code) -> the long URL and state of the link with that code, if any
template <typename Insert, typename Existing>
OwnLinkResult ownLinkByOneShape(
    const OwnLinkItem &item, CodeSource &codes, Insert &&insert, Existing &&existing)
{
    if (!item.alias.empty()) {
        if (insert(item.alias, LinkKind::Alias))
            return { OwnLinkOutcome::Made, item.alias };
        const auto found = existing(item.alias);
        // A deleted link's name stays taken, as its code would.
        if (!found || found->first != item.long_url || found->second == 2)
            return { OwnLinkOutcome::AliasTaken, {} };
        if (found->second != 0)
            throw LinkTakenDown("the alias's link was taken down");
        return { OwnLinkOutcome::Existing, item.alias };
    }
    for (int attempt = 0; attempt < kCodeAttempts; ++attempt) {
        std::string code = codes.next();
        if (insert(code, LinkKind::Ending))
            return { OwnLinkOutcome::Made, std::move(code) };
    }
    throw std::runtime_error("no free code after " + std::to_string(kCodeAttempts) + " tries");
}

} // namespace vessaro::server
