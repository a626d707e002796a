/*
 * Builds the HTML pages of the admin site, and the CSV and QR downloads reached from them, by
 * joining strings. Each handler takes an AdminCall, reads its query or form, asks the admin store,
 * the key store or the running service, and gives its body to page(), which adds the frame and the
 * navigation. Text that comes from users or the store goes through escape() while a body is put
 * together, since page() inserts the body as it stands. Most changes arrive as posts, end in a
 * redirect and carry the Actor from actorOf(). Deleting a link and revoking a key first go through
 * confirmation(), which posts back to the same address. Visits shown for a link are the stored
 * count plus what the service still holds as pending.
 */
#include "admin/admin_pages.h"

#include "admin/csv.h"
#include "admin/html.h"
#include "api/keys.h"
#include "api/numbers.h"
#include "api/own_links.h"
#include "api/qr_code.h"
#include "api/url_check.h"
#include "http/reply.h"
#include "url/url_display.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace vessaro::server {

using admin::escape;

namespace {

// Days in a link's visit chart, today included: linkPage starts the chart at today - 30 + 1, so
// day 19675 gives 19646 as the first day.
constexpr int kChartDays = 30;
// Where visits came from is shown for the last week.
constexpr int kSourceDays = 7;

// Works byte by byte, so a UTF-8 character becomes one escape for each of its bytes: "é" gives
// %C3%A9. The result can stand as a value in a query string, because "&", "=", "#" and spaces are
// all escaped.
std::string percentEncoded(std::string_view text)
{
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    // Read as unsigned: a negative char would be an invalid argument to isalnum, and c >> 4 would
    // index outside the table of hex digits.
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The classes state1 and state2 are matched by number: the pages write "state" followed by the
// integer value of the link's LinkState. Reordering that enum moves these colours to other states.
constexpr const char *kStyle = R"css(
body{font-family:"Noto Sans CJK SC","Noto Sans",sans-serif;margin:0;color:#1d2733;background:#f4f6f8}
header{background:#1f3b5a;color:#fff;padding:.6em 1.2em;display:flex;gap:1.4em;align-items:center}
header a{color:#fff;text-decoration:none}header b{margin-right:1em}
header form{margin-left:auto}main{padding:1em 1.6em}
table{border-collapse:collapse;background:#fff;width:100%}
td,th{border-bottom:1px solid #dde3ea;padding:.35em .6em;text-align:left;vertical-align:top;font-size:.92em}
th{background:#e9eef3}td.url{max-width:32em;overflow-wrap:anywhere}
.num{text-align:right}.state1{color:#a35c00}.state2{color:#a11}
.cards{display:flex;gap:1em;margin-bottom:1em}.card{background:#fff;padding:.8em 1.2em;border-radius:4px}
.card b{display:block;font-size:1.6em}form.inline{display:inline}
input,button{font:inherit;padding:.25em .5em}.note{background:#fff6d6;padding:.6em;border:1px solid #e6d27a}
.error{background:#fde2e2;padding:.6em;border:1px solid #e59b9b}.chart{background:#fff;margin:0;padding:.5em;display:inline-block}
)css";

// Where a link's visits came from, day by day (newest first), as three
// tables: the referring sites, people and robots, the countries.
std::string visitSourceTables(const AdminCall &call, const std::vector<DayVisits> &people,
    const std::vector<DaySource> &sources, std::int64_t first, std::int64_t today)
{
    // Makes the table for one kind of source, keeping the order of the rows given. The text from
    // keyText goes into the cell unescaped, because it may hold markup of its own, so each keyText
    // passed in must escape what it takes from the row.
    const auto rows = [&](VisitSourceKind kind, const char *id, const char *keyName, const auto &keyText) {
        std::string table = std::string("<table id=\"") + id + "\"><tr><th>" + call.t("日期", "Day")
            + "</th><th>" + keyName + "</th><th class=\"num\">" + call.t("访问", "Visits") + "</th></tr>";
        // With no row of this kind the result is an empty string rather than a table with only a
        // heading, and the callers test for that to print a sentence instead.
        bool any = false;
        for (const DaySource &row : sources) {
            if (row.kind != kind)
                continue;
            any = true;
            table += "<tr><td>" + admin::dayDate(row.day) + "</td><td>" + keyText(row.key)
                + "</td><td class=\"num\">" + std::to_string(row.visits) + "</td></tr>";
        }
        return any ? table + "</table>" : std::string();
    };
    std::string body = std::string("<h2 id=\"sources\">")
        + call.t("访问来源（最近 7 天）", "Where visits came from, last 7 days") + "</h2><h3>"
        + call.t("来源网站", "Referring sites") + "</h3>";
    // Two keys stand for no particular site: kNoReferrer and kOtherReferrers. They are shown as
    // words in italics, which sets them apart from a real host name.
    const std::string referrers
        = rows(VisitSourceKind::Referrer, "referrers", call.t("网站", "Site"), [&](const std::string &host) {
              if (host == kNoReferrer)
                  return std::string("<i>") + call.t("无（直接打开）", "none (typed, bookmarked or hidden)")
                      + "</i>";
              if (host == kOtherReferrers)
                  return std::string("<i>") + call.t("其他", "other") + "</i>";
              return escape(host);
          });
    body += referrers.empty() ? std::string("<p>") + call.t("还没有。", "None yet.") + "</p>" : referrers;

    body += std::string("<h3>") + call.t("访客与机器人", "People and robots")
        + "</h3><table id=\"people-robots\"><tr><th>" + call.t("日期", "Day") + "</th><th class=\"num\">"
        + call.t("访客（计入访问）", "People (the visits)") + "</th><th class=\"num\">"
        + call.t("机器人（不计入）", "Robots (not counted)") + "</th></tr>";
    // Runs over the days and not over the records, so a day without visits still gets a row, with
    // two zeros. Both ends are included: from today back to first, seven rows for the span
    // linkPage passes.
    for (std::int64_t day = today; day >= first; --day) {
        std::int64_t humans = 0;
        std::int64_t robots = 0;
        for (const DayVisits &d : people) {
            if (d.day == day)
                humans = d.visits;
        }
        // The robots' count comes from the source rows, while the people's count comes from the
        // daily visits. The two are kept in separate columns and never added together.
        for (const DaySource &row : sources) {
            if (row.kind == VisitSourceKind::Robots && row.day == day)
                robots = row.visits;
        }
        body += "<tr><td>" + admin::dayDate(day) + "</td><td class=\"num\">" + std::to_string(humans)
            + "</td><td class=\"num\">" + std::to_string(robots) + "</td></tr>";
    }
    body += "</table>";

    body += std::string("<h3>") + call.t("国家或地区", "Countries") + "</h3>";
    // A country is shown as the code or name the store holds, except kUnknownCountry, which is put
    // into words. A link with no country rows at all gets the hint about the database below.
    const std::string countries = rows(VisitSourceKind::Country, "countries", call.t("国家或地区", "Country"),
        [&](const std::string &country) {
            return country == kUnknownCountry ? std::string("<i>") + call.t("未知", "unknown") + "</i>"
                                              : escape(country);
        });
    body += countries.empty() ? std::string("<p>")
            + call.t("没有记录：国家要有国家数据库（--geoip-file）。",
                "None counted: countries need a country database (--geoip-file).")
            + "</p>"
                              : countries;
    return body;
}

} // namespace

// Goes into every form that posts, the sign-out button in the header included. Without a session
// the value is empty, but the field is still written.
std::string AdminCall::csrfField() const
{
    return "<input type=\"hidden\" name=\"csrf\" value=\"" + escape(session ? session->csrf : "") + "\">";
}

// The second argument is the lowest number accepted, so "0" is refused like text that is no
// number. Callers take the empty result as "not a usable id or time".
std::optional<std::int64_t> positiveNumber(std::string_view text)
{
    return parseNumber<std::int64_t>(text, 1);
}

// Seconds since the Unix epoch. Divided by 86400 they give the day number used for all visit
// counts, so a day begins at midnight UTC and not at local midnight.
std::int64_t secondsNow()
{
    return std::int64_t(std::time(nullptr));
}

// The title is escaped here, for the title element and the heading alike, so callers pass it
// plain. The body is inserted unchanged, so each caller must have escaped its own values by then.
Response page(const AdminCall &call, http::status status, const std::string &title, const std::string &body)
{
    std::string html = std::string("<!DOCTYPE html>\n<html lang=\"") + (call.english ? "en" : "zh-CN")
        + "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\"><title>"
        + escape(title) + " · Vessaro</title><style>" + kStyle + "</style></head><body>";
    // The navigation and the sign-out form appear only for a signed-in caller; without a session
    // the page is the heading and the body alone.
    if (call.session) {
        html += std::string("<header><b>Vessaro</b><a href=\"/\">") + call.t("概览", "Overview")
            + "</a><a href=\"/links\">" + call.t("链接", "Links") + "</a><a href=\"/blocks\">"
            + call.t("封禁的主机", "Blocked hosts") + "</a><a href=\"/keys\">" + call.t("密钥", "Keys")
            + "</a><a href=\"/audit\">" + call.t("操作记录", "Audit log")
            + "</a><form method=\"post\" action=\"/logout\">" + call.csrfField() + "<button id=\"sign-out\">"
            + call.t("退出", "Sign out") + "</button></form></header>";
    }
    html += "<main><h1>" + escape(title) + "</h1>" + body + "</main></body></html>\n";
    // The listener says no-store on every reply (admin_service.cpp).
    return htmlReply(status, call.request.version(), std::move(html), Caching::Unsaid);
}

// Status 303 makes the browser fetch the new address with GET, so reloading the page after a
// change does not send the form again.
Response redirectTo(const AdminCall &call, const std::string &location)
{
    return redirectReply(http::status::see_other, call.request.version(), location);
}

// The key secret is kept for keys(), which needs it to compute the digest under which a new
// application key is stored.
AdminPages::AdminPages(AdminStore &admin, Store &store, Service &service, std::string key_secret)
    : m_admin(admin)
    , m_store(store)
    , m_service(service)
    , m_keySecret(std::move(key_secret))
{
}

// Counts and the week's ranking come from one call to the store. Visits the service still holds as
// pending are not added here, unlike on the link pages, so these figures can lag a little behind
// those.
Response AdminPages::dashboard(AdminCall &call)
{
    const std::int64_t today = secondsNow() / 86400;
    const Dashboard d = m_admin.dashboard(today);
    std::string body = "<div class=\"cards\">";
    // Appends straight to body, so the order of the calls is the order of the cards. The label
    // goes in unescaped and must be fixed text.
    auto card = [&](const char *label, std::int64_t v, const char *id) {
        body += std::string("<div class=\"card\" id=\"") + id + "\">" + label + "<b>" + std::to_string(v)
            + "</b></div>";
    };
    card(call.t("链接", "Links"), d.links, "links-count");
    card(call.t("今天的访问", "Visits today"), d.visits_today, "visits-today");
    card(call.t("全部访问", "Visits in total"), d.visits_total, "visits-total");
    body += std::string("</div><h2>") + call.t("最近 7 天访问最多的链接", "Most visited in the last 7 days")
        + "</h2><table><tr><th>" + call.t("代码", "Code") + "</th><th class=\"num\">"
        + call.t("访问", "Visits") + "</th></tr>";
    for (const auto &[code, visits] : d.top_week)
        body += "<tr><td><a href=\"/links/" + escape(code) + "\">" + escape(code)
            + "</a></td><td class=\"num\">" + std::to_string(visits) + "</td></tr>";
    body += "</table>";
    return page(call, http::status::ok, call.t("概览", "Overview"), body);
}

namespace {

// The search the list's form and its CSV link share: the query, and why it
// cannot be run (empty when it can).
std::string readLinkSearch(const AdminCall &call, LinkQuery &query)
{
    // Every field is read even after one has failed, and a later failure replaces the note of an
    // earlier one. A bad key together with an unknown state therefore reports only the state.
    // Callers must not run the query unless the note is empty.
    std::string note;
    const auto value = [&](const char *name) {
        const auto it = call.query.find(name);
        return it == call.query.end() ? std::string() : it->second;
    };
    query.code = value("code");
    // An empty field means no restriction, so the form can send all its fields each time; only a
    // key that is given and is not a positive number is an error.
    if (!value("key").empty()) {
        query.key_id = positiveNumber(value("key"));
        if (!query.key_id)
            note = call.t("密钥编号应为正整数。", "A key id is a positive number.");
    }
    if (!value("host").empty()) {
        query.host = normalisedHostOf("http://" + value("host") + "/");
        if (query.host.empty())
            note = call.t("这不是有效的主机名。", "That is not a valid host name.");
    }
    // The text searched for is put through the same conversion that the URL code has for stored
    // addresses, while the form goes on showing what was typed.
    query.contains = url::storedUrlText(value("contains"));
    // One moment for the whole search: the callers also use it to work out each row's condition,
    // so a link cannot expire between the filter and the label.
    query.now = secondsNow();
    if (!value("state").empty()) {
        query.condition = conditionNamed(value("state"));
        if (!query.condition)
            note = call.t("没有这个状态。", "There is no such state.");
    }
    // The position after which the next page starts, written as creation time, a dot and the code:
    // "1700000000.abc" becomes the pair 1700000000 and "abc". The time is needed first because the
    // split is made at the first dot. A position that cannot be read is ignored without a note,
    // and the list starts from its beginning.
    if (const std::string before = value("before"); !before.empty()) {
        const auto dot = before.find('.');
        if (dot != std::string::npos) {
            if (auto created = positiveNumber(before.substr(0, dot)))
                query.before = std::make_pair(*created, before.substr(dot + 1));
        }
        // A host search pages by host name too; without it, it starts again.
        if (!value("before_host").empty())
            query.before_host = normalisedHostOf("http://" + value("before_host") + "/");
    }
    return note;
}

// The search's own fields, as given, for the next page's link and the CSV's.
constexpr const char *kSearchFields[] = { "code", "key", "host", "contains", "state" };

std::string searchParameters(const AdminCall &call)
{
    std::string out;
    for (const char *name : kSearchFields) {
        const auto it = call.query.find(name);
        // Empty values have to be skipped as well as absent ones, because linkList's use of
        // call.query[...] creates an empty entry for a field that was not sent.
        if (it != call.query.end() && !it->second.empty())
            out += std::string(out.empty() ? "" : "&") + name + "=" + percentEncoded(it->second);
    }
    return out;
}

// A condition not named in the switch falls to the default and is labelled active, so a new
// LinkCondition needs a case here or it will be shown as a working link.
const char *conditionLabel(const AdminCall &call, LinkCondition condition)
{
    switch (condition) {
    case LinkCondition::Disabled:
        return call.t("已停用", "disabled");
    case LinkCondition::Deleted:
        return call.t("已删除", "deleted");
    case LinkCondition::Ended:
        return call.t("已结束（访问满）", "ended");
    case LinkCondition::Expired:
        return call.t("已过期", "expired");
    default:
        return call.t("有效", "active");
    }
}

// At most this many links in one CSV download: the reply is built whole.
// `links list --csv` writes any number.
constexpr int kCsvLinks = 100000;

} // namespace

// The cell shows the address in its readable form, and the title attribute keeps the stored form,
// visible on hovering. A null id writes no id attribute, which the list needs: its many rows could
// not share one.
std::string longUrlCell(const std::string &stored, const char *id)
{
    // Left to right whatever the text, as an address bar shows it.
    return std::string("<td class=\"url\" dir=\"ltr\"") + (id ? std::string(" id=\"") + id + "\"" : "")
        + " title=\"" + escape(stored) + "\">" + escape(url::addressBarText(stored)) + "</td>";
}

// The search form and the new-link form are built before the search is judged, so a refused search
// still returns a page where the user can correct the input.
Response AdminPages::linkList(AdminCall &call)
{
    LinkQuery query;
    const std::string note = readLinkSearch(call, query);
    // Key and host are filled in from the request and not from the LinkQuery: when they are
    // invalid the query holds nothing for them, and the user would lose what was typed.
    std::string body = std::string("<form method=\"get\" action=\"/links\" id=\"search\"><label>")
        + call.t("代码", "Code") + " <input name=\"code\" id=\"search-code\" value=\"" + escape(query.code)
        + "\" size=\"9\"></label> <label>" + call.t("密钥编号", "Key id") + " <input name=\"key\" value=\""
        + escape(call.query["key"]) + "\" size=\"5\"></label> <label>"
        + call.t("长网址的主机", "Long URL's host") + " <input name=\"host\" id=\"search-host\" value=\""
        + escape(call.query["host"]) + "\"></label> <label>"
        + call.t("长网址中的文字", "Part of the long URL")
        + " <input name=\"contains\" id=\"search-contains\" value=\"" + escape(call.query["contains"])
        + "\"></label> <label>" + call.t("状态", "State")
        + " <select name=\"state\" id=\"search-state\"><option value=\"\">" + call.t("全部", "any")
        + "</option>";
    // The loop index is turned straight into a LinkCondition, so kConditionNames must list its
    // names in the order of that enum.
    for (int i = 0; i < int(std::size(kConditionNames)); ++i) {
        const char *name = kConditionNames[i];
        body += std::string("<option value=\"") + name + "\""
            + (call.query["state"] == name ? " selected" : "") + ">" + conditionLabel(call, LinkCondition(i))
            + "</option>";
    }
    body += std::string("</select></label> <button>") + call.t("搜索", "Search") + "</button></form>";
    body += newLinkForm(call);
    // A note means the query is incomplete, so the store is not asked; running it would show links
    // as if the faulty field had been left empty.
    if (!note.empty()) {
        body += "<p class=\"error\">" + escape(note) + "</p>";
        return page(call, http::status::bad_request, call.t("链接", "Links"), body);
    }
    const LinkPage found = m_admin.links(query);
    const std::string search = searchParameters(call);
    // The search is escaped a second time, now for HTML: percent-encoding leaves the "&" between
    // the fields, which must become an entity inside the attribute.
    body += "<p><a id=\"csv\" href=\"/links.csv" + escape(search.empty() ? "" : "?" + search) + "\" download>"
        + call.t("下载这次搜索的 CSV", "Download this search as CSV") + "</a> ("
        + call.t("最多 100000 个链接", "at most 100000 links") + ")</p>";
    body += std::string("<table id=\"links\"><tr><th>") + call.t("代码", "Code") + "</th><th>"
        + call.t("长网址", "Long URL") + "</th><th>" + call.t("密钥", "Key") + "</th><th>"
        + call.t("创建", "Created") + "</th><th class=\"num\">" + call.t("访问", "Visits") + "</th><th>"
        + call.t("最近访问", "Last visit") + "</th><th>" + call.t("状态", "State") + "</th></tr>";
    for (const AdminLink &a : found.links) {
        // Visits counted by the service but not yet part of the stored total: 40 stored and 3
        // pending are shown as 43. The last visit is the later of the two times, with 0 standing
        // in for a link that has no stored visit.
        const VisitDelta pending = m_service.visits().pending(a.link.code);
        std::optional<std::int64_t> last = a.link.last_visit;
        if (pending.count)
            last = std::max(last.value_or(0), pending.last_visit);
        // The label comes from the condition, which also knows ended and expired, while the CSS
        // class below comes from the stored state. A link whose time has run out is thus labelled
        // expired but keeps the class of its state.
        const LinkCondition condition = conditionOf(a, query.now);
        body += "<tr><td><a href=\"/links/" + escape(a.link.code) + "\">" + escape(a.link.code) + "</a></td>"
            + longUrlCell(a.link.long_url) + "<td>" + escape(a.key_label) + " (#"
            + std::to_string(a.link.key_id) + ")</td><td>" + admin::dateTime(a.link.created)
            + "</td><td class=\"num\">" + std::to_string(a.link.visits + pending.count) + "</td><td>"
            + (last ? admin::dateTime(*last) : "-") + "</td><td class=\"state" + std::to_string(int(a.state))
            + "\">" + conditionLabel(call, condition) + "</td></tr>";
    }
    body += "</table>";
    if (found.links.empty())
        body += std::string("<p>") + call.t("没有找到链接。", "No links found.") + "</p>";
    // The last row shown is the position from which the next page continues. Reading back() relies
    // on the store setting more only when it returned at least one link.
    if (found.more) {
        const LinkQuery after = query.after(found.links.back());
        std::string next
            = "/links?before=" + std::to_string(after.before->first) + "." + after.before->second;
        // A search by host is paged by host name as well as by time and code, so the position
        // needs this third part; readLinkSearch starts such a search again without it.
        if (!query.host.empty())
            next += "&before_host=" + percentEncoded(after.before_host);
        if (!search.empty())
            next += "&" + search;
        body += "<p><a id=\"next\" href=\"" + escape(next) + "\">" + call.t("下一页", "Next page")
            + " →</a></p>";
    }
    return page(call, http::status::ok, call.t("链接", "Links"), body);
}

// Runs the same search as the list, but goes through all its pages, one store query after another,
// and gathers the lines in memory. A faulty search is answered with a page and status 400, so the
// browser does not get an error inside a CSV file.
Response AdminPages::linkCsv(AdminCall &call)
{
    LinkQuery query;
    if (const std::string note = readLinkSearch(call, query); !note.empty())
        return page(call, http::status::bad_request, call.t("链接", "Links"),
            "<p class=\"error\">" + escape(note) + "</p>");
    // The download starts at the first link whatever page the request names. The larger limit only
    // lessens the number of store queries, not the result.
    query.before.reset();
    query.limit = 1000;
    std::string csv = admin::csvHeader();
    int written = 0;
    for (;;) {
        const LinkPage found = m_admin.links(query);
        for (const AdminLink &a : found.links) {
            // The counter also goes up for the link that is refused, so it can end one above the
            // cap, at 100001. That is why the log line takes the smaller of the two numbers.
            if (written++ == kCsvLinks)
                break;
            csv += admin::csvRecord(a, query.now);
        }
        // The break above leaves only the inner loop; this test is what ends the paging once the
        // cap is reached, even if the store has more.
        if (!found.more || written >= kCsvLinks)
            break;
        query = query.after(found.links.back());
    }
    std::fprintf(stderr, "event=admin_links_csv links=%d\n", std::min(written, kCsvLinks));
    Response reply = bodyReply(http::status::ok, call.request.version(),
        "text/csv; charset=utf-8; header=present", std::move(csv), Caching::Unsaid);
    // Makes the browser save the reply under this name instead of showing it.
    reply.set(http::field::content_disposition, "attachment; filename=\"links.csv\"");
    return reply;
}

// Shows a link in whatever state it is in, deleted ones included, as long as the store still has
// its record. A deleted link loses the QR code and the actions but keeps its facts and visit
// figures.
Response AdminPages::linkPage(AdminCall &call, const std::string &code)
{
    const auto found = m_admin.link(code);
    if (!found)
        return page(call, http::status::not_found, call.t("没有这个链接", "No such link"), "");
    const AdminLink &a = *found;
    const std::int64_t today = secondsNow() / 86400;
    // Both ends count, hence the + 1: without it the span would hold 31 days.
    const std::int64_t first = today - kChartDays + 1;
    const VisitDelta pending = m_service.visits().pending(code);
    std::string body = std::string("<table class=\"facts\"><tr><th>") + call.t("长网址", "Long URL") + "</th>"
        + longUrlCell(a.link.long_url, "long-url") + "</tr><tr><th>" + call.t("密钥", "Key") + "</th><td>"
        + escape(a.key_label) + " (#" + std::to_string(a.link.key_id) + ")</td></tr><tr><th>"
        + call.t("创建", "Created") + "</th><td>" + admin::dateTime(a.link.created) + "</td></tr><tr><th>"
        + call.t("访问", "Visits") + "</th><td>" + std::to_string(a.link.visits + pending.count)
        + "</td></tr><tr><th>" + call.t("状态", "State") + "</th><td id=\"state\" class=\"state"
        + std::to_string(int(a.state)) + "\">" + conditionLabel(call, conditionOf(a, secondsNow()))
        + (a.reason.empty() ? "" : " — " + escape(a.reason)) + "</td></tr></table>";
    // Either limit may be set alone. With both, the pieces join to "Ends: at <time> UTC, or after
    // 5 visits", since whichever is reached first ends the link.
    if (a.expires || a.max_visits) {
        body += std::string("<p id=\"ends\">") + call.t("结束", "Ends") + ": "
            + (a.expires ? call.t("于 ", "at ") + admin::dateTime(*a.expires) + " UTC" : std::string())
            + (a.expires && a.max_visits ? call.t("，或", ", or ") : "")
            + (a.max_visits
                    ? call.t("访问满 ", "after ") + std::to_string(*a.max_visits) + call.t(" 次", " visits")
                    : std::string())
            + "</p>";
    }
    // Left out for a deleted link because qrImage answers 404 for it, so the picture would be
    // missing. A disabled link keeps its code, as it can be enabled again.
    if (a.state != LinkState::Deleted) {
        const std::string shortUrl = m_service.publicUrl() + "/" + code;
        body += std::string("<h2>") + call.t("二维码", "QR code") + "</h2><p><img id=\"qr\" src=\"/links/"
            + escape(code) + "/qr.svg\" width=\"200\" height=\"200\" alt=\"" + call.t("二维码：", "QR code: ")
            + escape(shortUrl) + "\"></p><p><a id=\"qr-download\" href=\"/links/" + escape(code)
            + "/qr.png\" download=\"" + escape(code) + ".png\">" + call.t("下载 PNG", "Download PNG")
            + "</a> · <a id=\"qr-download-svg\" href=\"/links/" + escape(code) + "/qr.svg\" download=\""
            + escape(code) + ".svg\">SVG</a></p>";
    }
    body += std::string("<h2>") + call.t("最近 30 天每天的访问", "Visits per day, last 30 days") + "</h2>"
        + admin::visitChart(m_admin.dailyVisits(code, first), first, today, call.english);
    {
        // The source tables cover a shorter span than the chart, so the daily visits are read
        // again from this later first day: for today 19675 it is 19669.
        const std::int64_t since = today - kSourceDays + 1;
        body += visitSourceTables(
            call, m_admin.dailyVisits(code, since), m_admin.visitSources(code, since), since, today);
    }
    if (a.state != LinkState::Deleted) {
        // The name is used three times: as the last part of the address, where linkAction compares
        // it, and in the ids of the field and the button. Renaming an action means changing both
        // methods.
        auto action = [&](const char *name, const char *label) {
            body += "<form method=\"post\" class=\"inline\" action=\"/links/" + escape(code) + "/" + name
                + "\">" + call.csrfField() + "<input name=\"reason\" placeholder=\""
                + call.t("原因", "Reason") + "\" id=\"" + name + "-reason\"> <button id=\"" + name + "\">"
                + label + "</button></form> ";
        };
        body += std::string("<h2>") + call.t("处理", "Take down") + "</h2><p>";
        // Depends on the stored state and not on the condition, so an expired link whose state is
        // still active offers Disable. Deleted links do not get here, which leaves Enable for the
        // disabled ones.
        if (a.state == LinkState::Active)
            action("disable", call.t("停用", "Disable"));
        else
            action("enable", call.t("恢复", "Enable"));
        action("delete", call.t("删除（代码不再使用）", "Delete (the code is never reused)"));
        body += "</p>";
    }
    return page(call, http::status::ok, std::string(call.t("链接 ", "Link ")) + code, body);
}

// Also used by addLink after a refusal: the fields are then filled from the posted form, so
// nothing has to be typed again, and the message stands below. When the form holds no such field,
// its input is empty.
std::string AdminPages::newLinkForm(const AdminCall &call, const std::string &message)
{
    const auto field = [&](const char *name, const char *label, const char *hint) {
        return std::string("<label>") + label + " <input name=\"" + name + "\" id=\"new-" + name
            + "\" placeholder=\"" + hint + "\" value=\""
            + escape(call.form.count(name) ? call.form.at(name) : "") + "\"></label> ";
    };
    std::string form = std::string("<form method=\"post\" action=\"/links\" id=\"new-link\">")
        + call.csrfField() + field("url", call.t("长网址", "Long URL"), "https://…")
        + field("alias", call.t("名称（可选）", "Alias (optional)"), "")
        + field("expires", call.t("结束时间（可选，UTC）", "Ends at (optional, UTC)"), "2027-01-31T12:00:00Z")
        + field("max_visits", call.t("最多访问次数（可选）", "Most visits (optional)"), "")
        + "<button id=\"new-link-make\">" + call.t("新建链接", "Make the link") + "</button></form>";
    if (!message.empty())
        form += "<p class=\"error\" id=\"new-link-error\">" + escape(message) + "</p>";
    return form;
}

Response AdminPages::addLink(AdminCall &call)
{
    // A field left blank in the browser is still sent, as an empty string; it is turned into "not
    // given" here so that the optional settings are not parsed. The views point into the strings
    // of call.form and last only as long as those do.
    const auto given = [&](const char *name) -> std::optional<std::string_view> {
        const auto it = call.form.find(name);
        if (it == call.form.end() || it->second.empty())
            return std::nullopt;
        return std::string_view(it->second);
    };
    OwnLinkOptions own;
    // Fills own and returns an error only when an option is wrong. The link is made only if there
    // was none, and a failure of either step ends in the same reply below.
    auto refused
        = readOwnLinkOptions(given("alias"), given("expires"), given("max_visits"), secondsNow(), own);
    if (!refused) {
        // Links made on this page belong to the operator's key, not to the admin key that signed
        // in; the admin is recorded through the Actor. The result holds either the made link or an
        // ApiError.
        const auto made = makeLink(
            m_store, operatorKeyId(m_store), call.form["url"], own, m_service.publicUrl(), actorOf(call));
        if (const auto *link = std::get_if<MadeLink>(&made)) {
            std::fprintf(stderr, "event=admin_link_add code=%s\n", link->code.c_str());
            return redirectTo(call, "/links/" + link->code);
        }
        refused = std::get<ApiError>(made);
    }
    // The error's own status is passed on, so the page answers with the same code that the error
    // carries, together with the refilled form.
    const http::status status = http::int_to_status(unsigned(refused->status));
    return page(call, status, call.t("链接", "Links"), newLinkForm(call, refused->message));
}

Response AdminPages::qrImage(AdminCall &call, const std::string &code, bool png)
{
    // Checked first so that an unknown or deleted code gets a 404 page instead of a QR image that
    // leads nowhere.
    const auto state = m_admin.linkState(code);
    if (!state || *state == LinkState::Deleted)
        return page(call, http::status::not_found, call.t("没有这个链接", "No such link"), "");
    // Encodes the public short URL, built the same way as the text beside the picture in linkPage;
    // the two must stay alike.
    const QrModules modules = qrModules(m_service.publicUrl() + "/" + code);
    return png ? bodyReply(http::status::ok, call.request.version(), "image/png", qrPng(modules))
               : bodyReply(http::status::ok, call.request.version(), "image/svg+xml", qrSvg(modules));
}

Response AdminPages::linkAction(AdminCall &call, const std::string &code, const std::string &action)
{
    LinkState state;
    // Only these three words are accepted. Anything else is answered with 404 before the store is
    // touched, so the action written to the log further down is one of them.
    if (action == "disable")
        state = LinkState::Disabled;
    else if (action == "enable")
        state = LinkState::Active;
    else if (action == "delete")
        state = LinkState::Deleted;
    else
        return page(call, http::status::not_found, call.t("没有这个页面", "No such page"), "");
    // A delete cannot be undone: the first post only asks.
    if (state == LinkState::Deleted && call.form["confirm"] != "1") {
        // Looked up before asking, so that nobody is asked to confirm the deletion of a link that
        // is unknown or already gone.
        const auto now = m_admin.linkState(code);
        if (!now || *now == LinkState::Deleted)
            return page(call, http::status::not_found, call.t("没有这个链接", "No such link"), "");
        // The question posts back to this same action with confirm set to 1, and that second post
        // passes the test above. The reason travels along as a hidden field, or it would be lost
        // between the two posts.
        return confirmation(call, std::string(call.t("删除链接 ", "Delete link ")) + code + "?",
            call.t("删除后这个短网址回答 404，代码永不再用。此操作无法撤销。",
                "Once deleted, the short URL answers 404 and its code is never given out again. This cannot "
                "be undone."),
            "/links/" + code + "/delete", { { "reason", call.form["reason"] } }, call.t("删除", "Delete"),
            "/links/" + code);
    }
    const Actor by = actorOf(call);
    if (!m_admin.setLinkState(code, state, call.form["reason"], &by))
        return page(call, http::status::not_found, call.t("没有这个链接", "No such link"), "");
    // Reached only after the store has accepted the change, so that what the service next learns
    // about the link is the new state. A refused change has returned above and leaves the service
    // alone.
    m_service.forgetLink(code);
    std::fprintf(stderr, "event=admin_link_%s code=%s\n", action.c_str(), code.c_str());
    return redirectTo(call, "/links/" + code);
}

// Serves both the list and its forms. Removing a block redirects, while adding one draws the page
// at once, because the number of links it disabled is known only here and a redirect would lose
// it.
Response AdminPages::blocks(AdminCall &call)
{
    std::string message;
    bool refused = false;
    if (call.request.method() == http::verb::post) {
        // The block is stored under the normalised name, so differently typed forms of a host lead
        // to the same entry, and removing goes through the same step.
        const std::string host = normalisedHostOf("http://" + call.form["host"] + "/");
        if (host.empty()) {
            refused = true;
            message = call.t("这不是有效的主机名。", "That is not a valid host name.");
        } else if (const Actor by = actorOf(call); call.form["remove"] == "1") {
            m_admin.unblockHost(host, &by);
            m_service.blocksChanged();
            return redirectTo(call, "/blocks");
        } else {
            const std::int64_t disabled = m_admin.blockHost(host, call.form["reason"], &by);
            m_service.blocksChanged();
            // The store reports only how many links it disabled, not which, so the service has to
            // forget them all. Lifting a block does not do this, as it calls only for the block
            // list to be read anew.
            m_service.forgetAllLinks();
            std::fprintf(
                stderr, "event=admin_block host=%s disabled=%lld\n", host.c_str(), (long long)disabled);
            message = std::string(call.t("已封禁，停用的链接数：", "Blocked; links disabled: "))
                + std::to_string(disabled);
        }
    }
    std::string body;
    if (!message.empty())
        body += "<p class=\"note\" id=\"message\">" + escape(message) + "</p>";
    body += "<form method=\"post\" action=\"/blocks\">" + call.csrfField() + "<label>"
        + call.t("主机", "Host") + " <input name=\"host\" id=\"block-host\"></label> <label>"
        + call.t("原因", "Reason")
        + " <input name=\"reason\" id=\"block-reason\"></label> <button id=\"block\">"
        + call.t("封禁", "Block") + "</button></form><p>"
        + call.t("封禁后，指向该主机（及其子域名）的新链接会被拒绝，已有的链接会被停用。",
            "New links to a blocked host (or a name under it) are refused, and its existing links are "
            "disabled.")
        + "</p><table id=\"blocks\"><tr><th>" + call.t("主机", "Host") + "</th><th>"
        + call.t("原因", "Reason") + "</th><th>" + call.t("时间", "Since") + "</th><th></th></tr>";
    // Each row carries a small form of its own that posts its host back with remove set to 1, the
    // value which tells removing from adding.
    for (const BlockedHost &b : m_admin.blockedHosts())
        body += "<tr><td>" + escape(b.host) + "</td><td>" + escape(b.reason) + "</td><td>"
            + admin::dateTime(b.created) + "</td><td><form method=\"post\" action=\"/blocks\">"
            + call.csrfField()
            + "<input type=\"hidden\" name=\"remove\" value=\"1\"><input type=\"hidden\" name=\"host\" "
              "value=\""
            + escape(b.host) + "\"><button>" + call.t("解除", "Remove") + "</button></form></td></tr>";
    body += "</table>";
    return page(call, refused ? http::status::bad_request : http::status::ok,
        call.t("封禁的主机", "Blocked hosts"), body);
}

// Runs twice when a key is added: the post creates the key and calls this method again with it,
// and the second pass only draws the page. The request is still a post then, so the test for an
// empty shown_key is what stops it from adding keys without end.
Response AdminPages::keys(AdminCall &call, const std::string &shown_key)
{
    if (call.request.method() == http::verb::post && shown_key.empty()) {
        const std::string key = newKey();
        const Actor by = actorOf(call);
        // The store is given a digest and the part of the key from its ninth character on, not the
        // whole key. The table below shows that part after eight asterisks.
        const KeyRecord record
            = m_store.addKey(keyDigest(m_keySecret, key), key.substr(8), call.form["label"], &by);
        std::fprintf(stderr, "event=admin_key_added id=%lld\n", (long long)record.id);
        // Drawn directly instead of after a redirect: the full key exists only in this call, so a
        // fresh request could no longer show it.
        return keys(call, key);
    }
    std::string body;
    if (!shown_key.empty())
        body += std::string("<p class=\"note\">")
            + call.t("新的应用密钥（只显示这一次）：", "The new application key (shown only this once): ")
            + "<b id=\"new-key\">" + escape(shown_key) + "</b></p>";
    body += "<form method=\"post\" action=\"/keys\">" + call.csrfField() + "<label>" + call.t("名称", "Label")
        + " <input name=\"label\" id=\"key-label\"></label> <button id=\"add-key\">"
        + call.t("添加应用密钥", "Add an application key")
        + "</button></form><table id=\"keys\"><tr><th>#</th><th>" + call.t("名称", "Label") + "</th><th>"
        + call.t("密钥", "Key") + "</th><th>" + call.t("创建", "Created") + "</th><th>"
        + call.t("状态", "State") + "</th><th>" + call.t("速率（次/秒，突发）", "Rate (per second, burst)")
        + "</th></tr>";
    for (const KeyRecord &k : m_store.listKeys()) {
        const std::string id = std::to_string(k.id);
        body += "<tr id=\"key-" + id + "\"><td>" + id + "</td><td>" + escape(k.label) + "</td><td>********"
            + escape(k.last_two) + "</td><td>" + admin::dateTime(k.created) + "</td><td>";
        // A revoked key stays in the list with the time of its revocation, but without the button,
        // since revoking cannot be undone.
        if (k.revoked)
            body += std::string(call.t("已吊销 ", "revoked ")) + admin::dateTime(*k.revoked);
        else
            body += "<form method=\"post\" class=\"inline\" action=\"/keys/" + id + "/revoke\">"
                + call.csrfField() + "<button id=\"revoke-" + id + "\">" + call.t("吊销", "Revoke")
                + "</button></form>";
        // An unset value gives an empty field, in which the rate's placeholder shows that the
        // default applies; a set one is written without trailing zeros, so 2.50 appears as 2.5.
        auto number = [](std::optional<double> v) {
            if (!v)
                return std::string();
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "%g", *v);
            return std::string(buffer);
        };
        body += "</td><td><form method=\"post\" class=\"inline\" action=\"/keys/" + id + "/rate\">"
            + call.csrfField() + "<input name=\"rate\" size=\"5\" value=\"" + number(k.rate_per_second)
            + "\" placeholder=\"" + call.t("默认", "default")
            + "\"> <input name=\"burst\" size=\"5\" value=\"" + number(k.burst) + "\"> <button>"
            + call.t("设置", "Set") + "</button></form></td></tr>";
    }
    body += "</table>";
    return page(call, http::status::ok, call.t("应用密钥", "Application keys"), body);
}

// Both actions leave their outcome in done and share the ending: a false result means the store
// found no such key to change and becomes a 404, anything else returns to the list.
Response AdminPages::keyAction(AdminCall &call, const std::string &id_text, const std::string &action)
{
    const auto id = positiveNumber(id_text);
    if (!id)
        return page(call, http::status::not_found, call.t("没有这个密钥", "No such key"), "");
    bool done = false;
    const Actor by = actorOf(call);
    if (action == "revoke") {
        // A revoked key stays revoked: the first post only asks.
        if (call.form["confirm"] != "1") {
            // The key is fetched to name it by id and label in the question, and to answer 404 at
            // once when there is none.
            const auto keys = m_store.listKeys();
            const auto key
                = std::find_if(keys.begin(), keys.end(), [&](const KeyRecord &k) { return k.id == *id; });
            if (key == keys.end())
                return page(call, http::status::not_found, call.t("没有这个密钥", "No such key"), "");
            return confirmation(call,
                std::string(call.t("吊销应用密钥 ", "Revoke application key "))
                    + keyObject(key->id, key->label) + "?",
                call.t("吊销后，用这个密钥的客户端都会被拒绝。此操作无法撤销。",
                    "Once revoked, every client that uses this key is refused. This cannot be undone."),
                "/keys/" + std::to_string(*id) + "/revoke", {}, call.t("吊销", "Revoke"), "/keys");
        }
        done = m_store.revokeKey(*id, &by);
    } else if (action == "rate") {
        std::optional<double> rate;
        std::optional<double> burst;
        // The rule the command line's keys rate follows.
        auto parse = [](const std::string &text, std::optional<double> &out) {
            // An empty field is valid and leaves the value unset, which is how a key is put back
            // to the default rate.
            if (text.empty())
                return true;
            out = rateFromText(text);
            return out.has_value();
        };
        if (!parse(call.form["rate"], rate) || !parse(call.form["burst"], burst))
            return page(call, http::status::bad_request,
                call.t("速率应为 0（不限）或 0.001 到 1000000000 之间的数",
                    "A rate is 0 (no limit) or a number from 0.001 to 1000000000"),
                "");
        // A burst is kept only together with a rate: with the rate empty and a burst of 5, both
        // are cleared.
        done = m_store.setKeyRate(*id, rate, rate ? burst : std::nullopt, &by);
    } else {
        return page(call, http::status::not_found, call.t("没有这个页面", "No such page"), "");
    }
    if (!done)
        return page(call, http::status::not_found, call.t("没有这个密钥", "No such key"), "");
    return redirectTo(call, "/keys");
}

// Describes who makes a change, for the audit log. The session holds only the key's id, so the
// label is looked up among the admin keys; if that key is no longer listed, the id is recorded
// without a name.
Actor AdminPages::actorOf(const AdminCall &call)
{
    Actor by;
    by.source = AuditSource::Page;
    by.address = call.address;
    if (call.session) {
        by.admin_key_id = call.session->key_id;
        for (const AdminKey &k : m_admin.adminKeys())
            if (k.id == call.session->key_id)
                by.name = k.label;
    }
    return by;
}

// Asks before a step that cannot be undone. The form posts to the given action with confirm set to
// 1, the value the handlers test for, and repeats the given fields so that the second post is
// complete. Cancel is a plain link and changes nothing. All the texts are escaped here or in
// page(), so callers pass them plain.
Response AdminPages::confirmation(AdminCall &call, const std::string &title, const std::string &question,
    const std::string &action, const std::map<std::string, std::string> &fields, const char *button,
    const std::string &back)
{
    std::string body = "<p class=\"note\" id=\"question\">" + escape(question)
        + "</p><form method=\"post\" class=\"inline\" action=\"" + escape(action) + "\">" + call.csrfField()
        + "<input type=\"hidden\" name=\"confirm\" value=\"1\">";
    for (const auto &[name, value] : fields)
        body += "<input type=\"hidden\" name=\"" + escape(name) + "\" value=\"" + escape(value) + "\">";
    body += "<button id=\"confirm\">" + escape(button) + "</button></form> <a id=\"cancel\" href=\""
        + escape(back) + "\">" + call.t("取消", "Cancel") + "</a>";
    return page(call, http::status::ok, title, body);
}

Response AdminPages::auditLog(AdminCall &call)
{
    AuditQuery query;
    // The id of the last entry on the page before. If it is not a positive number, the position
    // stays unset and the newest entries are shown.
    if (const std::string before = call.query["before"]; !before.empty())
        query.before_id = positiveNumber(before);
    const AuditPage found = m_admin.auditLog(query);
    std::string body = std::string("<p>")
        + call.t("管理页面和命令行上的每一个管理操作，最新的在前。时间为 UTC。",
            "Every admin action, from this page and from the command line, newest first. Times are UTC.")
        + "</p><table id=\"audit\"><tr><th>" + call.t("时间", "Time") + "</th><th>" + call.t("谁", "Who")
        + "</th><th>" + call.t("来自", "From") + "</th><th>" + call.t("操作", "Action") + "</th><th>"
        + call.t("对象", "Object") + "</th><th>" + call.t("详情", "Detail") + "</th></tr>";
    for (const AuditEntry &e : found.entries) {
        // The source decides how the name is read: as a system user for the command line, or as
        // the label of an admin key. An entry without a key id is shown with 0. The whole text is
        // escaped below, as both kinds of name come from outside.
        const std::string who = e.actor.source == AuditSource::CommandLine
            ? call.t("命令行，用户 ", "command line, user ") + e.actor.name
            : call.t("管理密钥 ", "admin key ") + keyObject(e.actor.admin_key_id.value_or(0), e.actor.name);
        body += "<tr id=\"audit-" + std::to_string(e.id) + "\"><td>" + admin::dateTimeSeconds(e.at)
            + "</td><td>" + escape(who) + "</td><td>" + escape(e.actor.address) + "</td><td>"
            + escape(e.what.action) + "</td><td>" + escape(e.what.object) + "</td><td class=\"url\">"
            + escape(e.what.detail) + "</td></tr>";
    }
    body += "</table>";
    if (found.entries.empty())
        body += std::string("<p>") + call.t("还没有记录。", "Nothing recorded yet.") + "</p>";
    // Entries run from newest to oldest, so the last one on the page has the position from which
    // the older ones continue. The store must not set more for an empty page, because back() needs
    // an entry.
    if (found.more)
        body += "<p><a id=\"next\" href=\"/audit?before=" + std::to_string(found.entries.back().id) + "\">"
            + call.t("更早的记录", "Older entries") + " →</a></p>";
    return page(call, http::status::ok, call.t("操作记录", "Audit log"), body);
}

} // namespace vessaro::server
