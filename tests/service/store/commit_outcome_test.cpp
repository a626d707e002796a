// A COMMIT whose outcome the PostgreSQL store cannot know (the connection
// broke before the answer, or the server warned that it committed without its
// standby) is never confirmed: the store says StoreUnavailable (the API's 503
// with Retry-After) without trying the batch again on the spot, and the
// client's later retry of the same URL gets the code that did commit. Needs
// the test cluster (VESSARO_TEST_POSTGRES).

#include "api/codes.h"
#include "store/postgres/postgres_store.h"

#include "postgres_database.h"

#include <gtest/gtest.h>

#include <libpq-fe.h>

namespace vessaro::server {
namespace {

using test::postgresExec;

ShortenItem item(std::int64_t key, const std::string &url)
{
    // Any 32 bytes that differ per URL serve as its hash here.
    std::string hash(32, '\0');
    const std::size_t h = std::hash<std::string> {}(url);
    for (std::size_t i = 0; i < 8; ++i)
        hash[i] = static_cast<char>((h >> (8 * i)) & 0xff);
    return { key, url, hash };
}

// The number a sequence of the database reached (sequences ignore rollbacks).
std::int64_t sequenceValue(const std::string &conninfo, const char *sql)
{
    PGconn *conn = PQconnectdb(conninfo.c_str());
    PGresult *result = PQexec(conn, sql);
    const std::int64_t value
        = PQresultStatus(result) == PGRES_TUPLES_OK ? std::stoll(PQgetvalue(result, 0, 0)) : -1;
    PQclear(result);
    PQfinish(conn);
    return value;
}

class CommitOutcomeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!test::postgresCluster())
            GTEST_SKIP() << test::noPostgresCluster("the lost-COMMIT tests");
        m_database.emplace("commit_outcome");
        m_store = openPostgresStore(m_database->conninfo());
        m_store->migrate();
        m_key = m_store->addKey("digest", "00", "").id;
        // Each COMMIT that inserts a link runs this trigger, and counts itself first.
        postgresExec("CREATE SEQUENCE commits_tried", m_database->conninfo());
    }

    // A deferred trigger on links that runs `body` inside each COMMIT.
    void atCommit(const std::string &body)
    {
        postgresExec("CREATE FUNCTION at_commit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                     "PERFORM nextval('commits_tried'); "
                + body
                + " RETURN NULL; END $$; "
                  "CREATE CONSTRAINT TRIGGER at_commit AFTER INSERT ON links DEFERRABLE INITIALLY DEFERRED "
                  "FOR EACH ROW EXECUTE FUNCTION at_commit()",
            m_database->conninfo());
    }

    std::int64_t commitsTried()
    {
        return sequenceValue(m_database->conninfo(), "SELECT last_value FROM commits_tried");
    }

    std::optional<test::PostgresDatabase> m_database;
    std::unique_ptr<Store> m_store;
    std::int64_t m_key = 0;
    RandomCodeSource m_codes;
};

TEST_F(CommitOutcomeTest, AConnectionLostDuringCommitIsUnavailableAndNotTriedAgain)
{
    atCommit("PERFORM pg_terminate_backend(pg_backend_pid());");
    EXPECT_THROW(m_store->shortenBatch({ item(m_key, "http://lost.example/") }, m_codes), StoreUnavailable);
    EXPECT_EQ(commitsTried(), 1) << "the batch was committed again on the spot";

    // The client's retry, once the database answers again: the link made then.
    postgresExec("DROP TRIGGER at_commit ON links", m_database->conninfo());
    const auto codes = m_store->shortenBatch({ item(m_key, "http://lost.example/") }, m_codes);
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(m_store->resolve(codes[0]), "http://lost.example/");
}

// A cancelled wait for the synchronous standby says so in a warning, and the
// COMMIT succeeds anyway: the link is on the primary alone.
TEST_F(CommitOutcomeTest, ACommitThatWarnsIsUnavailableAndTheRetryGetsTheCommittedCode)
{
    atCommit("RAISE WARNING 'canceling wait for synchronous replication due to user request';");
    EXPECT_THROW(m_store->shortenBatch({ item(m_key, "http://warned.example/") }, m_codes), StoreUnavailable);
    EXPECT_EQ(commitsTried(), 1) << "the batch was committed again on the spot";

    // It did commit: the retry finds the code and makes no second link.
    const std::uint64_t drawnBefore = m_codes.drawn();
    postgresExec("DROP TRIGGER at_commit ON links", m_database->conninfo());
    const auto codes = m_store->shortenBatch({ item(m_key, "http://warned.example/") }, m_codes);
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(m_store->resolve(codes[0]), "http://warned.example/");
    EXPECT_EQ(m_codes.drawn(), drawnBefore) << "a second code was drawn for a URL that had one";
    EXPECT_EQ(sequenceValue(m_database->conninfo(), "SELECT count(*) FROM links"), 1);
}

} // namespace
} // namespace vessaro::server
