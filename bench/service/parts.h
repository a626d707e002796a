#pragma once

// The parts of the service's benchmark, each a set of items of the table;
// main() runs the ones asked for by name.

namespace vessaro::bench {

// Items 7 (cached redirects beside nginx), 8 (random redirects out of 1M
// links beside nginx) and 15 (memory under that load): redirects.cpp.
void redirects();
// Item 9, the cost of a random redirect from 10k to 10M links: redirects.cpp.
void growth();
// Item 10, shortens beside raw commits on both engines: shortens.cpp.
void shortens();
// Item 11, vessaro-cli through the server beside raw commits: cli.cpp.
void cli();
// Items 17 to 19, vessaro-cli over a 50 ms round trip to nginx with TLS and
// HTTP/2, and its memory at --parallel 256: cli.cpp.
void cliOverNetwork();
// Item 14, the URL parser beside the server's CPU: url.cpp.
void urlParser();
// Item 16, the admin page's links list at 10k and 10M links: admin.cpp.
void adminPages();
// Item 20, a failover of the PostgreSQL formation under load: failover.cpp.
void failover();
// Item 21, where visits come from at full redirect load: visits.cpp.
void visitSources();

} // namespace vessaro::bench
