// The server as vessaro-server serve builds it, in the test process: the
// database its settings name, both listeners on 127.0.0.1, and their stop.

#include "http_client.h"
#include "process.h"
#include "server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

namespace vessaro::server {
namespace {

using test::HttpClient;

// Settings of a server on a new SQLite file, both listeners on ports the
// system picks.
ServeSettings settingsIn(const test::TempDir &dir)
{
    ServeSettings settings;
    settings.database = "sqlite:" + (dir.path() / "links.db").string();
    settings.key_secret_file = (dir.path() / "key-secret").string();
    settings.service.access_log = nullptr;
    settings.service.public_url = "http://127.0.0.1:0";
    settings.http.port = 0;
    settings.admin.port = 0;
    return settings;
}

// A port on 127.0.0.1 that another socket listens on for as long as this lives.
class TakenPort
{
public:
    TakenPort()
        : m_acceptor(m_context, { boost::asio::ip::make_address("127.0.0.1"), 0 })
    {
    }
    unsigned short port() const { return m_acceptor.local_endpoint().port(); }

private:
    boost::asio::io_context m_context;
    boost::asio::ip::tcp::acceptor m_acceptor;
};

TEST(Server, ServesTheApiAndTheAdminPageUntilStopped)
{
    test::TempDir dir;
    Server server(settingsIn(dir));
    server.start();
    EXPECT_NE(server.port(), server.adminPort());
    EXPECT_EQ(HttpClient(server.port()).get("/healthz").status, 200);
    EXPECT_EQ(HttpClient(server.adminPort()).get("/login").status, 200);
    EXPECT_TRUE(server.stop()) << "the visits were not written";
    EXPECT_TRUE(server.stop()) << "a second stop says what the first did";
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "key-secret"))
        << "the database's key secret was not made";
}

// The port the system picked completes the public URL that names port 0, and
// only that one.
TEST(Server, PortZeroIsCompletedInThePublicUrl)
{
    test::TempDir dir;
    Server picked(settingsIn(dir));
    EXPECT_EQ(picked.service().publicUrl(), "http://127.0.0.1:" + std::to_string(picked.port()));

    test::TempDir other;
    ServeSettings settings = settingsIn(other);
    settings.service.public_url = "https://s.example.com";
    Server named(settings);
    EXPECT_EQ(named.service().publicUrl(), "https://s.example.com");
}

// What serve says before it exits with status 1.
TEST(Server, AnAddressTakenIsNamedInOneSentence)
{
    TakenPort taken;
    for (const bool admin : { false, true }) {
        test::TempDir dir;
        ServeSettings settings = settingsIn(dir);
        (admin ? settings.admin : settings.http).port = taken.port();
        try {
            Server server(settings);
            ADD_FAILURE() << "the server bound a port another socket listens on";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()),
                "cannot listen on 127.0.0.1 port " + std::to_string(taken.port())
                    + ": Address already in use")
                << (admin ? "the admin listener" : "the API's listener");
        }
    }
}

} // namespace
} // namespace vessaro::server
