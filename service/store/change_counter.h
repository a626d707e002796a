#pragma once

// One mechanism tells every running instance that something it may keep in
// memory changed: a key, a link's state, a block. The change counts itself in
// the transaction that makes it, so no instance sees the change without the
// count, nor the count before the change. SQLite instances read the counter
// row when the file's data version moved; PostgreSQL ones hear a NOTIFY sent
// at the commit.

namespace vessaro::server::change_counter {

inline constexpr const char *kSqliteCount = "UPDATE key_changes SET generation = generation + 1";
inline constexpr const char *kSqliteRead = "SELECT generation FROM key_changes";

// The channel keeps the name it had when only keys used it: an instance of
// the release before still hears revocations made by a newer one.
inline constexpr const char *kPostgresChannel = "vessaro_keys";
inline constexpr const char *kPostgresCount
    = "WITH counted AS (UPDATE key_changes SET generation = generation + 1) SELECT "
      "pg_notify('vessaro_keys', '')";

} // namespace vessaro::server::change_counter
