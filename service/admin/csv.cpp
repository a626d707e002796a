/*
 * Turns links into CSV text. csvHeader and csvRecord both build their line through record, which
 * passes each value through csvField and ends the line with CRLF. No state is kept between calls,
 * so the caller puts the header first.
 */
#include "admin/csv.h"

#include "admin/html.h"

namespace vessaro::server::admin {

namespace {

std::string record(std::initializer_list<std::string> fields)
{
    std::string line;
    for (const std::string &field : fields) {
        if (!line.empty())
            line += ',';
        line += csvField(field);
    }
    return line + "\r\n";
}

std::string optionalNumber(const std::optional<std::int64_t> &value)
{
    return value ? std::to_string(*value) : std::string();
}

// ISO 8601 in UTC, which spreadsheets read as a time.
std::string isoTime(const std::optional<std::int64_t> &seconds)
{
    // Position 10 is the space in "2026-12-16 22:14", which becomes "2026-12-16T22:14:00Z". No
    // value gives an empty field.
    return seconds ? dateTime(*seconds).replace(10, 1, "T") + ":00Z" : std::string();
}

} // namespace

std::string csvField(std::string_view text)
{
    std::string field;
    // The single quote goes in before the test for commas, so it lands inside the quoting: =A1,B1
    // becomes "'=A1,B1".
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos)
        field += '\'';
    field += text;
    if (field.find_first_of(",\"\r\n") == std::string::npos)
        return field;
    std::string quoted = "\"";
    for (const char c : field) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string csvHeader()
{
    return record({ "code", "long_url", "key_id", "key_label", "created", "visits", "last_visit", "state",
        "reason", "expires", "max_visits" });
}

std::string csvRecord(const AdminLink &a, std::int64_t now)
{
    // The order is that of csvHeader's names; a column added or moved there has to change here
    // too.
    return record({ a.link.code, a.link.long_url, std::to_string(a.link.key_id), a.key_label,
        isoTime(a.link.created), std::to_string(a.link.visits), isoTime(a.link.last_visit),
        conditionName(conditionOf(a, now)), a.reason, isoTime(a.expires), optionalNumber(a.max_visits) });
}

} // namespace vessaro::server::admin
