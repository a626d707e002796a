/*
 * Opens a database in steps whose order matters: refuse a missing one, open the store, refuse one
 * without tables, migrate, then open the admin store and, if asked, check the key secret. The
 * first two refusals come before migrate, so a database they turn away is not migrated. The secret
 * check comes last and compares the file's secret with the check the admin store has recorded.
 */
#include "database_opening.h"

#include "api/keys.h"
#include "settings.h"
#include "store/store_factory.h"

#include <filesystem>
#include <system_error>

namespace vessaro::server {

namespace {

void refuseMissingDatabase(const std::string &database)
{
    if (!database.starts_with("sqlite:"))
        return; // PostgreSQL makes no database on connecting; its schema is checked once connected
    // Drops the seven characters of the prefix: sqlite:data.db gives data.db.
    const std::string path = database.substr(7);
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    // SQLite takes an empty file for a new database, so size 0 is refused like a path whose size
    // cannot be read.
    if (error || size == 0)
        throw SettingsError("There is no database at " + path
            + " (only serve, migrate and keys add make a new one): check --database.");
}

std::string checkedSecret(AdminStore &admin, const std::string &file)
{
    const std::optional<std::string> recorded = admin.keySecretCheck();
    if (!recorded) {
        const std::string secret = loadKeySecret(file);
        // The store's answer decides, not the secret just loaded: if it returns another check,
        // control falls to the throw at the end.
        if (admin.recordKeySecretCheck(keySecretCheck(secret)) == keySecretCheck(secret))
            return secret;
    } else {
        const std::string secret = existingKeySecret(file);
        if (secret.empty())
            throw SettingsError("The database's keys are made with a key secret, and there is no key secret "
                                "file at "
                + file + ": give the file that holds it with --key-secret-file (VESSARO_KEY_SECRET_FILE).");
        if (keySecretCheck(secret) == *recorded)
            return secret;
    }
    throw SettingsError("The key secret file " + file
        + " holds another secret than the one the database's keys are made with: give the file that holds it "
          "with --key-secret-file (VESSARO_KEY_SECRET_FILE).");
}

} // namespace

OpenedDatabase openDatabase(const std::string &database, const std::string &key_secret_file,
    Creation creation, KeySecretUse secret, const SqliteTuning &sqlite)
{
    if (creation == Creation::Refused)
        refuseMissingDatabase(database);
    OpenedDatabase opened;
    opened.store = openStore(database, sqlite);
    // Asked before migrate, while version 0 still tells a database without tables.
    if (creation == Creation::Refused && opened.store->schemaVersion() == 0)
        throw SettingsError((database.starts_with("sqlite:") ? "The database " + database.substr(7)
                                                             : "The PostgreSQL database")
            + " holds no Vessaro tables (only serve, migrate and keys add make them): check --database.");
    // A migration needs the secret only to rewrap the keys of the first schema.
    std::string rewrapSecret;
    // The secret is loaded at the first digest to rewrap and reused for the rest; with none, the
    // file is not touched here.
    opened.store->migrate([&](std::string_view old_digest) {
        if (rewrapSecret.empty())
            rewrapSecret = loadKeySecret(key_secret_file);
        return rewrappedDigest(rewrapSecret, old_digest);
    });
    opened.admin = openAdminStore(database);
    if (secret == KeySecretUse::Needed)
        opened.key_secret = checkedSecret(*opened.admin, key_secret_file);
    return opened;
}

} // namespace vessaro::server
