#pragma once

// Versioned schema migrations, the same steps on both engines. A store applies,
// in one transaction each, every step above the version recorded in its
// schema_version table. Append new steps; never edit one that has shipped.

#include <span>
#include <string_view>

namespace vessaro::server {

struct Migration
{
    int version;
    std::string_view sqlite;
    std::string_view postgres;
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
};

inline constexpr std::span<const Migration> migrations()
{
    return kMigrations;
}

} // namespace vessaro::server
