/*
 * Builds SQLite databases of a chosen number of links and keeps them in the cache folder for later
 * runs. A link's code, URL and digest are computed from its index alone, so a caller can name any
 * stored link without reading the database. linksDatabase has the server make the schema and key,
 * fills the table through SQLite's own API, and writes a marker file last. Both the marker and the
 * database must be there for a later call to reuse them.
 */
#include "link_databases.h"

#include "shared.h"

#include "store/host_key.h"
#include "store/migrations.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace vessaro::bench {

namespace {

// Index 0 gives 7 and index 1 gives 1000010; 3521605 is the first to wrap, to 958614. Indexes
// below the modulus stay distinct, and their products fit in 64 bits.
std::uint64_t linkNumber(std::uint64_t i)
{
    return (i * 1000003 + 7) % 3521614606208ULL;
}

// Seven base-62 digits, in ASCII order: codes sort as their numbers do.
std::string codeOfNumber(std::uint64_t v)
{
    static constexpr char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string code(7, '0');
    // Filled from the last digit to the first, with zeros left in front: 7 becomes 0000007 and
    // 1000010 becomes 0004C9C.
    for (int k = 6; k >= 0; --k) {
        code[std::size_t(k)] = kChars[v % 62];
        v /= 62;
    }
    return code;
}

void sqliteExec(sqlite3 *db, const std::string &sql)
{
    char *error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // The text belongs to SQLite, so it is copied before it is freed; it may also be null.
        const std::string message = error ? error : "?";
        sqlite3_free(error);
        throw std::runtime_error("SQLite: " + message + " in " + sql.substr(0, 60));
    }
}

} // namespace

std::string linkCode(std::uint64_t i)
{
    return codeOfNumber(linkNumber(i));
}

// Recomputes the numbers instead of asking the database, and only puts the middle one in place,
// which is cheaper than a full sort. For 4 links it picks 2000013, the third smallest. Needs at
// least one link, and 8 bytes of memory for each.
std::string middleCode(std::uint64_t links)
{
    std::vector<std::uint64_t> numbers(links);
    for (std::uint64_t i = 0; i < links; ++i)
        numbers[i] = linkNumber(i);
    const auto middle = numbers.begin() + std::ptrdiff_t(links / 2);
    std::nth_element(numbers.begin(), middle, numbers.end());
    return codeOfNumber(*middle);
}

std::string urlDigest(std::uint64_t seed)
{
    std::string digest(32, '\0');
    std::uint64_t x = seed;
    // Four rounds of 8 bytes fill the 32. Each mixes a further step of x, so the same seed gives
    // the same digest on every run.
    for (std::size_t i = 0; i < digest.size(); i += 8) {
        x += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        std::memcpy(digest.data() + i, &z, 8);
    }
    return digest;
}

namespace {

// The CREATE INDEX statements of the named indexes, as the schema wrote them.
std::vector<std::string> indexStatements(sqlite3 *db, const std::vector<std::string> &names)
{
    std::vector<std::string> statements;
    sqlite3_stmt *read = nullptr;
    sqlite3_prepare_v2(
        db, "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?1", -1, &read, nullptr);
    for (const std::string &name : names) {
        sqlite3_bind_text(read, 1, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(read) != SQLITE_ROW) {
            sqlite3_finalize(read);
            throw std::runtime_error("the schema has no index " + name);
        }
        // SQLite's pointer is valid only until the reset below, so the string takes a copy.
        statements.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(read, 0)));
        sqlite3_reset(read);
    }
    sqlite3_finalize(read);
    return statements;
}

} // namespace

std::string linksDatabase(std::uint64_t links)
{
    // The name says the rows' shape and the schema: a database kept from
    // before the host key was written, or from an older schema, is not taken.
    const std::string name = "links-with-hosts-schema" + std::to_string(server::migrations().back().version)
        + "-" + std::to_string(links);
    const auto path = g_cache / (name + ".db");
    const auto done = g_cache / (name + ".done");
    // The marker vouches for a finished build; a database file without it is built again from the
    // start.
    if (std::filesystem::exists(done) && std::filesystem::exists(path))
        return sqliteDatabase(path);
    note(u"building the database of %1 links (once; kept in %2)"_s.arg(links).arg(
        QString::fromStdString(g_cache.string())));
    std::filesystem::create_directories(g_cache);
    // The write-ahead log and its shared memory file belong to the old database and must not meet
    // the new one.
    for (const char *suffix : { "", "-wal", "-shm" })
        std::filesystem::remove(path.string() + suffix);
    keyOf(sqliteDatabase(path)); // the schema, and key 1
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        throw std::runtime_error("cannot open " + path.string());
    try {
        // No commit waits for the disk. A crash can cost the file, which can be built again.
        sqliteExec(db, "PRAGMA synchronous=OFF");
        // A negative size is in KiB, so this allows about 1 GB of pages.
        sqliteExec(db, "PRAGMA cache_size=-1000000");
        // The indexes are built once at the end, as the schema makes them:
        // sorting beats 10M random inserts.
        const std::vector<std::string> indexes
            = indexStatements(db, { "links_key_url", "links_host_reversed" });
        // The statements had to be read first: dropping an index also removes its row from
        // sqlite_master.
        sqliteExec(db, "DROP INDEX links_key_url");
        sqliteExec(db, "DROP INDEX links_host_reversed");
        sqliteExec(db, "BEGIN");
        sqlite3_stmt *insert = nullptr;
        sqlite3_prepare_v2(db,
            ("INSERT INTO links (code, key_id, url_hash, long_url, created, host_reversed) "
             "VALUES (?1, 1, ?2, ?3, "
                + std::to_string(kLinksCreated) + ", ?4)")
                .c_str(),
            -1, &insert, nullptr);
        // Every URL is on one host: the host search pages through all of them.
        const std::string host = server::reversedHostKey(server::hostMatchKey("www.example.com"));
        for (std::uint64_t i = 0; i < links; ++i) {
            const std::string code = linkCode(i);
            const std::string url = "https://www.example.com/articles/" + std::to_string(i)
                + "/a-long-title-of-the-page?utm_source=bench";
            const std::string digest = urlDigest(i);
            // SQLite copies the code, digest and URL, which live for one turn of the loop. The
            // host outlives the loop, so it is bound without a copy.
            sqlite3_bind_text(insert, 1, code.c_str(), 7, SQLITE_TRANSIENT);
            sqlite3_bind_blob(insert, 2, digest.data(), 32, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 3, url.c_str(), int(url.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 4, host.c_str(), int(host.size()), SQLITE_STATIC);
            if (sqlite3_step(insert) != SQLITE_DONE)
                throw std::runtime_error(std::string("building the links: ") + sqlite3_errmsg(db));
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqliteExec(db, "COMMIT");
        for (const std::string &index : indexes)
            sqliteExec(db, index);
        // Moves what is in the write-ahead log into the main file and empties the log, so the
        // cached file holds the rows by itself.
        sqliteExec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (...) {
        sqlite3_close(db);
        throw;
    }
    sqlite3_close(db);
    // Written after the close, so a build that throws never gets this far.
    std::ofstream(done) << links << '\n';
    return sqliteDatabase(path);
}

} // namespace vessaro::bench
