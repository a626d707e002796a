#pragma once

// Links as CSV (RFC 4180), for the admin page's download and `links list
// --csv`: one header line, then one record per link, each ended by CRLF.

#include "store/admin_store.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vessaro::server::admin {

// One field: quoted when it holds a comma, a quote, CR or LF (quotes
// doubled). A field that starts with '=', '+', '-', '@', a tab or CR gets a
// single quote in front, so that a spreadsheet shows it as text instead of
// running it as a formula.
std::string csvField(std::string_view text);

std::string csvHeader();
// now: Unix seconds, for the link's condition.
std::string csvRecord(const AdminLink &link, std::int64_t now);

} // namespace vessaro::server::admin
