#pragma once

// How every command opens its database: migrated, refused when it does not
// exist unless the command is one that may make it, and checked against the
// key secret the database's keys are made with when the command uses it.

#include "store/admin_store.h"
#include "store/sqlite/sqlite_store.h"
#include "store/store.h"

#include <memory>
#include <string>

namespace vessaro::server {

// Only serve, migrate and keys add make a new database; a mistyped --database
// given to any other command is refused instead of answered from an empty one.
enum class Creation { Allowed, Refused };

// Serve and keys add use the key secret: it is made on first use, recorded in
// the database by its check, and a different one is refused. Other commands
// neither read nor make it (unless an old schema's keys must be rewrapped).
enum class KeySecretUse { Needed, NotNeeded };

struct OpenedDatabase
{
    std::unique_ptr<Store> store;
    std::unique_ptr<AdminStore> admin;
    std::string key_secret; // empty unless Needed
};

// Throws SettingsError with a sentence naming the path or the secret file,
// StoreUnavailable when the database cannot be reached.
OpenedDatabase openDatabase(const std::string &database, const std::string &key_secret_file,
    Creation creation, KeySecretUse secret, const SqliteTuning &sqlite = {});

} // namespace vessaro::server
