/*
 * Picks the storage engine by the prefix of the database setting and hands over to that engine's
 * own open function. The store and its admin side go through the same tests, so a setting that
 * names one engine for the first names it for the second. An SQLite path is passed on without its
 * prefix, a PostgreSQL URL whole. The default settings are only worked out as text, from the
 * environment and the setting.
 */
#include "store/store_factory.h"

#include "store/postgres/postgres_store.h"
#include "store/sqlite/sqlite_store.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace vessaro::server {

std::unique_ptr<Store> openStore(std::string_view database, const SqliteTuning &sqlite)
{
    if (database.starts_with("sqlite:")) {
        const std::string path(database.substr(7));
        if (path.empty())
            throw std::invalid_argument("The database setting sqlite: needs a file path after the colon.");
        return openSqliteStore(path, sqlite);
    }
    if (database.starts_with("postgresql://") || database.starts_with("postgres://"))
        return openPostgresStore(std::string(database));
    throw std::invalid_argument("The database setting must be sqlite:PATH or a postgresql:// URL.");
}

std::unique_ptr<AdminStore> openAdminStore(std::string_view database)
{
    if (database.starts_with("sqlite:")) {
        const std::string path(database.substr(7));
        if (path.empty())
            throw std::invalid_argument("The database setting sqlite: needs a file path after the colon.");
        return openSqliteAdminStore(path);
    }
    if (database.starts_with("postgresql://") || database.starts_with("postgres://"))
        return openPostgresAdminStore(std::string(database));
    throw std::invalid_argument("The database setting must be sqlite:PATH or a postgresql:// URL.");
}

namespace {

std::string dataFolder()
{
    std::string base;
    // A relative or empty XDG_DATA_HOME is passed over for HOME; without either, the folder is
    // relative to the working directory.
    if (const char *xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        base = xdg;
    else if (const char *home = std::getenv("HOME"); home && *home)
        base = std::string(home) + "/.local/share";
    else
        base = ".";
    return base + "/vessaro";
}

} // namespace

std::string defaultDatabase()
{
    return "sqlite:" + dataFolder() + "/vessaro.db";
}

std::string defaultKeySecretFile(std::string_view database)
{
    // "sqlite:/srv/a.db" gives "/srv/key-secret"; a bare "sqlite:a.db" has no parent path and
    // gives "key-secret".
    if (database.starts_with("sqlite:"))
        return (std::filesystem::path(database.substr(7)).parent_path() / "key-secret").string();
    return dataFolder() + "/key-secret";
}

} // namespace vessaro::server
