#pragma once

// Versioned schema migrations, the same steps on both engines. A store applies,
// in one transaction each, every step above the version recorded in its
// schema_version table. Append new steps; never edit one that has shipped.

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vessaro::server {

struct Migration
{
    int version;
    std::string_view sqlite;
    std::string_view postgres;
    // Rewrites every key digest through the DigestRewrap the store was given.
    bool rewraps_key_digests = false;
    // The step's SQL reads each link's reversedHostKeyOfUrl (host_key.h),
    // which SQL alone cannot compute: on SQLite as the function
    // reversed_host_key(long_url), registered on the migrating connection
    // only (the file stays readable without it); on PostgreSQL from the
    // temporary table host_keys (code, reversed) of the migrating session.
    bool reads_host_keys = false;
};

inline constexpr Migration kMigrations[] = {
    { 1,
        R"sql(
CREATE TABLE api_keys (
    id INTEGER PRIMARY KEY,
    digest TEXT NOT NULL UNIQUE,
    last_two TEXT NOT NULL,
    label TEXT NOT NULL DEFAULT '',
    created INTEGER NOT NULL,
    revoked INTEGER,
    rate_per_second REAL,
    burst REAL
);
CREATE TABLE links (
    code TEXT PRIMARY KEY,
    key_id INTEGER NOT NULL REFERENCES api_keys(id),
    url_hash BLOB NOT NULL,
    long_url TEXT NOT NULL,
    created INTEGER NOT NULL,
    visits INTEGER NOT NULL DEFAULT 0,
    last_visit INTEGER
);
CREATE UNIQUE INDEX links_key_url ON links(key_id, url_hash);
)sql",
        R"sql(
CREATE TABLE api_keys (
    id BIGSERIAL PRIMARY KEY,
    digest TEXT NOT NULL UNIQUE,
    last_two TEXT NOT NULL,
    label TEXT NOT NULL DEFAULT '',
    created BIGINT NOT NULL,
    revoked BIGINT,
    rate_per_second DOUBLE PRECISION,
    burst DOUBLE PRECISION
);
CREATE TABLE links (
    code TEXT PRIMARY KEY,
    key_id BIGINT NOT NULL REFERENCES api_keys(id),
    url_hash BYTEA NOT NULL,
    long_url TEXT NOT NULL,
    created BIGINT NOT NULL,
    visits BIGINT NOT NULL DEFAULT 0,
    last_visit BIGINT
);
CREATE UNIQUE INDEX links_key_url ON links(key_id, url_hash);
)sql" },
    // Keys are kept as HMAC-SHA-256(secret, SHA-256(key)), so a copy of the
    // database alone does not give them away; key_changes counts every change
    // of a key, for the other instances' key caches.
    { 2, "CREATE TABLE key_changes (generation INTEGER NOT NULL); INSERT INTO key_changes VALUES (0);",
        "CREATE TABLE key_changes (generation BIGINT NOT NULL); INSERT INTO key_changes VALUES (0);", true },
    { 3,
        R"sql(
-- The admin page: link states kept as tombstones, admin keys and their
-- sessions, blocked hosts, visits per day.
ALTER TABLE links ADD COLUMN state INTEGER NOT NULL DEFAULT 0;
ALTER TABLE links ADD COLUMN state_reason TEXT NOT NULL DEFAULT '';
ALTER TABLE links ADD COLUMN state_changed INTEGER;
-- The host, for searches and blocks: the authority without a port.
ALTER TABLE links ADD COLUMN authority TEXT GENERATED ALWAYS AS (substr(
    replace(replace(substr(long_url, instr(long_url, '://') + 3), '?', '/'), '#', '/'), 1,
    instr(replace(replace(substr(long_url, instr(long_url, '://') + 3), '?', '/'), '#', '/') || '/', '/') - 1)) VIRTUAL;
ALTER TABLE links ADD COLUMN host TEXT GENERATED ALWAYS AS (CASE WHEN authority LIKE '[%'
    THEN substr(authority, 1, instr(authority, ']'))
    ELSE substr(authority, 1, instr(authority || ':', ':') - 1) END) VIRTUAL;
CREATE INDEX links_created ON links(created, code);
CREATE INDEX links_key_created ON links(key_id, created, code);
CREATE INDEX links_host_created ON links(host, created, code);
CREATE TABLE admin_keys (
    id INTEGER PRIMARY KEY,
    digest TEXT NOT NULL UNIQUE,
    last_two TEXT NOT NULL,
    label TEXT NOT NULL DEFAULT '',
    created INTEGER NOT NULL,
    revoked INTEGER
);
CREATE TABLE admin_sessions (
    digest TEXT PRIMARY KEY,
    key_id INTEGER NOT NULL REFERENCES admin_keys(id),
    csrf TEXT NOT NULL,
    expires INTEGER NOT NULL
);
CREATE TABLE blocked_hosts (
    host TEXT PRIMARY KEY,
    reason TEXT NOT NULL,
    created INTEGER NOT NULL
);
CREATE TABLE visits_daily (
    code TEXT NOT NULL,
    day INTEGER NOT NULL,
    visits INTEGER NOT NULL,
    PRIMARY KEY (code, day)
);
CREATE INDEX visits_daily_day ON visits_daily(day);
)sql",
        R"sql(
ALTER TABLE links ADD COLUMN state SMALLINT NOT NULL DEFAULT 0;
ALTER TABLE links ADD COLUMN state_reason TEXT NOT NULL DEFAULT '';
ALTER TABLE links ADD COLUMN state_changed BIGINT;
ALTER TABLE links ADD COLUMN host TEXT GENERATED ALWAYS AS
    (substring(long_url from '^[a-z]+://(\[[^]]*\]|[^/?#:]*)')) STORED;
CREATE INDEX links_created ON links(created, code);
CREATE INDEX links_key_created ON links(key_id, created, code);
CREATE INDEX links_host_created ON links(host, created, code);
CREATE TABLE admin_keys (
    id BIGSERIAL PRIMARY KEY,
    digest TEXT NOT NULL UNIQUE,
    last_two TEXT NOT NULL,
    label TEXT NOT NULL DEFAULT '',
    created BIGINT NOT NULL,
    revoked BIGINT
);
CREATE TABLE admin_sessions (
    digest TEXT PRIMARY KEY,
    key_id BIGINT NOT NULL REFERENCES admin_keys(id),
    csrf TEXT NOT NULL,
    expires BIGINT NOT NULL
);
CREATE TABLE blocked_hosts (
    host TEXT PRIMARY KEY,
    reason TEXT NOT NULL,
    created BIGINT NOT NULL
);
CREATE TABLE visits_daily (
    code TEXT NOT NULL,
    day BIGINT NOT NULL,
    visits BIGINT NOT NULL,
    PRIMARY KEY (code, day)
);
CREATE INDEX visits_daily_day ON visits_daily(day);
)sql" },
    // Visit counts in a table of their own: a flush then rewrites a few small
    // rows per page instead of one page of links (long URLs and all) per
    // visited link. On SQLite the links are kept by their code alone (no
    // rowid), so a redirect reads one B-tree instead of an index and a table.
    { 4,
        R"sql(
CREATE TABLE visit_counts (
    code TEXT PRIMARY KEY,
    visits INTEGER NOT NULL,
    last_visit INTEGER
) WITHOUT ROWID;
INSERT INTO visit_counts (code, visits, last_visit)
    SELECT code, visits, last_visit FROM links WHERE visits > 0 OR last_visit IS NOT NULL;
CREATE TABLE links_by_code (
    code TEXT PRIMARY KEY,
    key_id INTEGER NOT NULL REFERENCES api_keys(id),
    url_hash BLOB NOT NULL,
    long_url TEXT NOT NULL,
    created INTEGER NOT NULL,
    state INTEGER NOT NULL DEFAULT 0,
    state_reason TEXT NOT NULL DEFAULT '',
    state_changed INTEGER,
    authority TEXT GENERATED ALWAYS AS (substr(
        replace(replace(substr(long_url, instr(long_url, '://') + 3), '?', '/'), '#', '/'), 1,
        instr(replace(replace(substr(long_url, instr(long_url, '://') + 3), '?', '/'), '#', '/') || '/', '/') - 1)) VIRTUAL,
    host TEXT GENERATED ALWAYS AS (CASE WHEN authority LIKE '[%'
        THEN substr(authority, 1, instr(authority, ']'))
        ELSE substr(authority, 1, instr(authority || ':', ':') - 1) END) VIRTUAL
) WITHOUT ROWID;
INSERT INTO links_by_code (code, key_id, url_hash, long_url, created, state, state_reason, state_changed)
    SELECT code, key_id, url_hash, long_url, created, state, state_reason, state_changed FROM links ORDER BY code;
DROP TABLE links;
ALTER TABLE links_by_code RENAME TO links;
CREATE UNIQUE INDEX links_key_url ON links(key_id, url_hash);
CREATE INDEX links_created ON links(created, code);
CREATE INDEX links_key_created ON links(key_id, created, code);
CREATE INDEX links_host_created ON links(host, created, code);
)sql",
        R"sql(
CREATE TABLE visit_counts (
    code TEXT PRIMARY KEY,
    visits BIGINT NOT NULL,
    last_visit BIGINT
);
INSERT INTO visit_counts (code, visits, last_visit)
    SELECT code, visits, last_visit FROM links WHERE visits > 0 OR last_visit IS NOT NULL;
ALTER TABLE links DROP COLUMN visits;
ALTER TABLE links DROP COLUMN last_visit;
)sql" },
    // Blocks and host searches by the host's match key (host_key.h), kept
    // reversed so that a host and the names under it are one index range: a
    // final dot, a port or an IPv4-mapped IPv6 address no longer hides a link.
    { 5,
        R"sql(
ALTER TABLE links ADD COLUMN host_reversed TEXT;
UPDATE links SET host_reversed = reversed_host_key(long_url);
DROP INDEX links_host_created;
CREATE INDEX links_host_reversed ON links(host_reversed, created, code);
)sql",
        // Compared byte by byte, as the range of names under a host needs.
        R"sql(
ALTER TABLE links ADD COLUMN host_reversed TEXT COLLATE "C";
UPDATE links l SET host_reversed = k.reversed FROM host_keys k WHERE k.code = l.code;
ALTER TABLE links DROP COLUMN host;
CREATE INDEX links_host_reversed ON links(host_reversed, created, code);
)sql",
        false, true },
    // Which key secret the keys are made with, as
    // keySecretCheck() gives it (never the secret itself): a command or server
    // holding another secret is refused instead of making keys no one accepts.
    { 6, "CREATE TABLE key_secret_check (id INTEGER PRIMARY KEY CHECK (id = 1), digest TEXT NOT NULL);",
        "CREATE TABLE key_secret_check (id INTEGER PRIMARY KEY CHECK (id = 1), digest TEXT NOT NULL);" },
    // Links made for their own purpose (LinkKind): a chosen name, an end.
    // Only plain links are one per key and URL; the others are never handed
    // to a plain shorten. Adding columns with constant defaults rewrites no
    // row on either engine; the index is built again.
    { 7,
        R"sql(
ALTER TABLE links ADD COLUMN kind INTEGER NOT NULL DEFAULT 0;
ALTER TABLE links ADD COLUMN expires INTEGER;
ALTER TABLE links ADD COLUMN max_visits INTEGER;
DROP INDEX links_key_url;
CREATE UNIQUE INDEX links_key_url ON links(key_id, url_hash) WHERE kind = 0;
)sql",
        R"sql(
ALTER TABLE links ADD COLUMN kind SMALLINT NOT NULL DEFAULT 0;
ALTER TABLE links ADD COLUMN expires BIGINT;
ALTER TABLE links ADD COLUMN max_visits BIGINT;
DROP INDEX links_key_url;
CREATE UNIQUE INDEX links_key_url ON links(key_id, url_hash) WHERE kind = 0;
)sql" },
    // The audit log (audit_log.h): who did which admin action, when, from
    // where. A new table: no existing row is touched. Read newest first by
    // its id, the primary key.
    { 8,
        R"sql(
CREATE TABLE audit_log (
    id INTEGER PRIMARY KEY,
    at INTEGER NOT NULL,
    source INTEGER NOT NULL,
    actor TEXT NOT NULL,
    admin_key_id INTEGER,
    address TEXT NOT NULL,
    action TEXT NOT NULL,
    object TEXT NOT NULL,
    detail TEXT NOT NULL DEFAULT ''
);
)sql",
        R"sql(
CREATE TABLE audit_log (
    id BIGSERIAL PRIMARY KEY,
    at BIGINT NOT NULL,
    source SMALLINT NOT NULL,
    actor TEXT NOT NULL,
    admin_key_id BIGINT,
    address TEXT NOT NULL,
    action TEXT NOT NULL,
    object TEXT NOT NULL,
    detail TEXT NOT NULL DEFAULT ''
);
)sql" },
    // Where visits come from, per link and day: the referring host (a few by
    // name, '*' the others, '' none), the people's country ('--' unknown),
    // and the robots, which the visit counts leave out. No address is kept.
    // New tables only: no existing row is read or rewritten.
    { 9,
        R"sql(
CREATE TABLE visit_referrers (
    code TEXT NOT NULL,
    day INTEGER NOT NULL,
    host TEXT NOT NULL,
    visits INTEGER NOT NULL,
    PRIMARY KEY (code, day, host)
) WITHOUT ROWID;
CREATE TABLE visit_countries (
    code TEXT NOT NULL,
    day INTEGER NOT NULL,
    country TEXT NOT NULL,
    visits INTEGER NOT NULL,
    PRIMARY KEY (code, day, country)
) WITHOUT ROWID;
CREATE TABLE visit_robots (
    code TEXT NOT NULL,
    day INTEGER NOT NULL,
    visits INTEGER NOT NULL,
    PRIMARY KEY (code, day)
) WITHOUT ROWID;
)sql",
        R"sql(
CREATE TABLE visit_referrers (
    code TEXT NOT NULL,
    day BIGINT NOT NULL,
    host TEXT COLLATE "C" NOT NULL,
    visits BIGINT NOT NULL,
    PRIMARY KEY (code, day, host)
);
CREATE TABLE visit_countries (
    code TEXT NOT NULL,
    day BIGINT NOT NULL,
    country TEXT COLLATE "C" NOT NULL,
    visits BIGINT NOT NULL,
    PRIMARY KEY (code, day, country)
);
CREATE TABLE visit_robots (
    code TEXT NOT NULL,
    day BIGINT NOT NULL,
    visits BIGINT NOT NULL,
    PRIMARY KEY (code, day)
);
)sql" },
    // Searches by a link's condition, and on PostgreSQL by any part of a
    // long URL, that stay fast at millions of links (README, "Searching
    // links"): partial indexes of the few links taken down or made to end, and
    // PostgreSQL's trigram index of the long URLs. It needs pg_trgm, which a
    // database owner may create (a trusted extension); a user who may not gets
    // no index, and a search then scans. SQLite gets no such index: kept in
    // step by the shorten's own commit, FTS5's made every shorten cost four
    // times the instructions, and SQLite has one writer.
    { 10,
        R"sql(
CREATE INDEX links_taken_down ON links(created, code) WHERE state <> 0;
CREATE INDEX links_ending ON links(created, code) WHERE expires IS NOT NULL OR max_visits IS NOT NULL;
)sql",
        R"sql(
DO $$
BEGIN
    CREATE EXTENSION IF NOT EXISTS pg_trgm;
EXCEPTION WHEN insufficient_privilege OR undefined_file OR feature_not_supported THEN
    RAISE NOTICE 'pg_trgm cannot be created here: searches by part of a long URL scan the links';
END $$;
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'pg_trgm') THEN
        EXECUTE 'CREATE INDEX links_long_url_trgm ON links USING gin (long_url gin_trgm_ops)';
    END IF;
END $$;
CREATE INDEX links_taken_down ON links(created, code) WHERE state <> 0;
CREATE INDEX links_ending ON links(created, code) WHERE expires IS NOT NULL OR max_visits IS NOT NULL;
)sql" },
};

// The table of the steps applied, made before the first is read, and the
// newest step it records (0: none).
inline constexpr const char *kCreateSchemaVersion
    = "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)";
inline constexpr const char *kReadSchemaVersion = "SELECT COALESCE(MAX(version), 0) FROM schema_version";

// A step that rewraps the keys' digests needs the key secret when there are keys.
inline void requireRewrap(bool any_keys, bool can_rewrap)
{
    if (any_keys && !can_rewrap)
        throw std::runtime_error("the keys' digests can be rewrapped only with the key secret");
}

inline constexpr std::span<const Migration> migrations()
{
    return kMigrations;
}

// Both engines refuse a database made by a newer program, in the same words:
// this one would misread it.
inline void refuseNewerSchema(int recorded)
{
    const int newest = kMigrations[std::size(kMigrations) - 1].version;
    if (recorded > newest)
        throw std::runtime_error("the database's schema version " + std::to_string(recorded)
            + " is newer than this program's " + std::to_string(newest) + "; use a newer vessaro-server");
}

} // namespace vessaro::server
