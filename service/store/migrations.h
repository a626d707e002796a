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
};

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
