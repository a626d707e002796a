/*
 * Builds HTML text and dates for the admin pages. escape makes a text fit for markup,
 * prefersEnglish turns a language header into one yes or no, and visitChart writes a whole figure
 * as a string: it spreads the visits over an array with one slot per day, then draws the bars and
 * fills the table from that array. The dates come from utcTime in a fixed shape, which dayDate
 * cuts by position. Nothing is kept between calls.
 */
#include "admin/html.h"

#include "api/replies.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace vessaro::server::admin {

// One pass over the input, so the ampersands it writes are not escaped again: "a & b" becomes "a
// &amp; b". A text sent through twice would show its entities on the page, so escape it once,
// where it enters the markup.
std::string escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Keeps, for each of the two languages, the best weight and the place of the item that gave it.
// For "zh-CN,en;q=0.8" Chinese has 1 and English 0.8, so the answer is false; for "en,zh" both
// have 1 and English is named first, so it is true.
bool prefersEnglish(std::string_view header)
{
    // -1 stands for a language that was not named; it is below 0, so that even q=0 is recorded.
    double english = -1;
    double chinese = -1;
    int position = 0;
    int englishAt = 0;
    int chineseAt = 0;
    while (!header.empty()) {
        const auto comma = header.find(',');
        std::string_view item = header.substr(0, comma);
        // Without the test for npos the loop would not end: npos + 1 wraps to 0 and the header
        // would stay whole.
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        ++position;
        // An item without a weight counts as 1, and so does one whose number cannot be read, since
        // from_chars then leaves q as it was.
        double q = 1;
        if (const auto semi = item.find(';'); semi != std::string_view::npos) {
            std::string_view params = item.substr(semi + 1);
            item = item.substr(0, semi);
            if (const auto at = params.find("q="); at != std::string_view::npos) {
                params.remove_prefix(at + 2);
                std::from_chars(params.data(), params.data() + params.size(), q);
            }
        }
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        std::string tag(item.substr(0, 2));
        std::transform(tag.begin(), tag.end(), tag.begin(), [](char c) { return char(std::tolower(c)); });
        // Equal weights: the one named first wins.
        if (tag == "en" && item.size() >= 2 && (item.size() == 2 || item[2] == '-') && q > english) {
            english = q;
            englishAt = position;
        }
        // A third character must be a hyphen, so zh-TW counts but a longer tag that merely starts
        // with these letters does not. The size is tested first because a two-letter tag has no
        // item[2].
        if (tag == "zh" && (item.size() == 2 || item[2] == '-') && q > chinese) {
            chinese = q;
            chineseAt = position;
        }
    }
    // Covers English not named (-1) and English refused with q=0, whatever weight Chinese has.
    if (english <= 0)
        return false;
    return english > chinese || (english == chinese && englishAt < chineseAt);
}

std::string dateTime(std::int64_t seconds)
{
    return utcTime(seconds, "%Y-%m-%d %H:%M");
}

std::string dateTimeSeconds(std::int64_t seconds)
{
    return utcTime(seconds, "%Y-%m-%d %H:%M:%S");
}

// day counts from 1970-01-01 as day 0, so day 1 is second 86400 and gives "1970-01-02".
std::string dayDate(std::int64_t day)
{
    return dateTime(day * 86400).substr(0, 10);
}

namespace {

// A count in at most four characters, to stand above a bar.
std::string shortCount(std::int64_t v)
{
    char buffer[32];
    if (v < 1000)
        return std::to_string(v);
    const char *units = "kMGTPE";
    double x = double(v);
    int unit = -1;
    // 25300 becomes 25.3 with unit 0 and prints as 25k; 1500 prints as 1.5k. Values below 1000
    // have returned already, so unit is at least 0 when it indexes units, and the bound of 5 keeps
    // it within the six letters.
    while (x >= 1000 && unit < 5) {
        x /= 1000;
        ++unit;
    }
    std::snprintf(buffer, sizeof buffer, x < 10 ? "%.1f%c" : "%.0f%c", x, units[unit]);
    return buffer;
}

} // namespace

std::string visitChart(
    const std::vector<DayVisits> &days, std::int64_t first_day, std::int64_t last_day, bool english)
{
    const auto t = [english](const char *zh, const char *en) { return english ? en : zh; };
    // At least one slot: when last_day is before first_day, the chart shows first_day alone, with
    // 0.
    const int count = int(std::max<std::int64_t>(1, last_day - first_day + 1));
    std::vector<std::int64_t> visits(std::size_t(count), 0);
    std::int64_t most = 0;
    std::int64_t total = 0;
    std::int64_t busiest = first_day;
    for (const DayVisits &d : days) {
        // Keeps the index below inside visits, and the total and the maximum to the days that are
        // drawn.
        if (d.day < first_day || d.day > last_day)
            continue;
        visits[std::size_t(d.day - first_day)] = d.visits;
        total += d.visits;
        // Strictly greater, so of days with equal counts the one earlier in the list is named as
        // the busiest.
        if (d.visits > most) {
            most = d.visits;
            busiest = d.day;
        }
    }
    // The plot, and room around it for the axes' numbers and names.
    constexpr int kBar = 18;
    constexpr int kGap = 4;
    constexpr int kHeight = 80;
    constexpr int kLeft = 52;
    constexpr int kTop = 16;
    constexpr int kBottom = 40;
    // Each day takes 18 + 4 = 22 units: 30 days give a plot of 660 and a width of 52 + 660 + 8 =
    // 720.
    const int plot = count * (kBar + kGap);
    const int width = kLeft + plot + 8;
    const int height = kTop + kHeight + kBottom;
    const std::string base = std::to_string(kTop + kHeight);
    // t returns char pointers, which + cannot join to each other, so a std::string has to lead
    // each chain.
    const std::string summary = std::string(t("每天的访问，", "Visits per day, ")) + dayDate(first_day)
        + t(" 至 ", " to ") + dayDate(last_day) + t("（UTC）：共 ", " (UTC): ") + std::to_string(total)
        + t(" 次", " in all")
        + (most ? std::string(t("，最多的一天是 ", ", most on ")) + dayDate(busiest) + t("：", ": ")
                    + std::to_string(most)
                : std::string())
        + t("。", ".");
    std::string svg = "<figure class=\"chart\"><svg xmlns=\"http://www.w3.org/2000/svg\" width=\""
        + std::to_string(width) + "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 "
        + std::to_string(width) + " " + std::to_string(height)
        + "\" role=\"img\" aria-labelledby=\"chart-title chart-desc\" font-size=\"10\" "
          "font-family=\"sans-serif\"><title id=\"chart-title\">"
        + t("每天的访问", "Visits per day") + "</title><desc id=\"chart-desc\">" + escape(summary)
        + "</desc>";
    // The value axis: its name, 0 and the highest count, with a guide line.
    svg += "<text x=\"12\" y=\"" + std::to_string(kTop + kHeight / 2) + "\" transform=\"rotate(-90 12 "
        + std::to_string(kTop + kHeight / 2) + ")\" text-anchor=\"middle\" id=\"chart-y-name\">"
        + t("访问次数", "Visits") + "</text>";
    svg += "<line x1=\"" + std::to_string(kLeft - 2) + "\" y1=\"" + std::to_string(kTop) + "\" x2=\""
        + std::to_string(kLeft - 2) + "\" y2=\"" + base + "\" stroke=\"#000\"/>";
    // y = 20, where the tallest bar ends: it is kHeight - 4 = 76 high and stands on 96. This 4 and
    // the one in the bars' height must change together, or the guide line misses the bar.
    const std::string top = std::to_string(kTop + 4);
    svg += "<text x=\"" + std::to_string(kLeft - 6) + "\" y=\"" + base
        + "\" text-anchor=\"end\" dominant-baseline=\"middle\">0</text>";
    if (most) {
        svg += "<text x=\"" + std::to_string(kLeft - 6) + "\" y=\"" + top
            + "\" text-anchor=\"end\" dominant-baseline=\"middle\">" + shortCount(most) + "</text>";
        svg += "<line x1=\"" + std::to_string(kLeft - 2) + "\" y1=\"" + top + "\" x2=\""
            + std::to_string(kLeft + plot) + "\" y2=\"" + top
            + "\" stroke=\"#999\" stroke-dasharray=\"2 3\"/>";
    }
    // The day axis: its line, the first, middle and last dates, its name.
    svg += "<line x1=\"" + std::to_string(kLeft - 2) + "\" y1=\"" + base + "\" x2=\""
        + std::to_string(kLeft + plot) + "\" y2=\"" + base + "\" stroke=\"#000\"/>";
    // Slots counted from first_day. 30 days give 0, 15 and 29; two days give 0 and 1, since the
    // middle is the last again; one day gives 0 alone. No date is written twice.
    std::vector<int> ticks { 0 };
    if (count / 2 != 0 && count / 2 != count - 1)
        ticks.push_back(count / 2);
    if (count > 1)
        ticks.push_back(count - 1);
    for (const int i : ticks) {
        const int x = kLeft + i * (kBar + kGap) + kBar / 2;
        // The outer dates are wider than a bar, so they run inward from the plot's edges instead
        // of being centred on their tick, where they would stick out.
        const char *anchor = i == 0 ? "start" : i == count - 1 ? "end" : "middle";
        svg += "<line x1=\"" + std::to_string(x) + "\" y1=\"" + base + "\" x2=\"" + std::to_string(x)
            + "\" y2=\"" + std::to_string(kTop + kHeight + 4) + "\" stroke=\"#000\"/><text x=\""
            + std::to_string(i == 0  ? kLeft - 2
                    : i == count - 1 ? kLeft + plot
                                     : x)
            + "\" y=\"" + std::to_string(kTop + kHeight + 15) + "\" text-anchor=\"" + anchor + "\">"
            + dayDate(first_day + i) + "</text>";
    }
    svg += "<text x=\"" + std::to_string(kLeft + plot / 2) + "\" y=\"" + std::to_string(height - 6)
        + "\" text-anchor=\"middle\" id=\"chart-x-name\">" + t("日期（UTC）", "Day (UTC)") + "</text>";
    for (int i = 0; i < count; ++i) {
        const std::int64_t v = visits[std::size_t(i)];
        // Scaled to the busiest day in whole numbers: with most at 200, 50 visits give 50 * 76 /
        // 200 = 19. A single visit would round down to 0, so a day with visits gets at least 1.
        // With most at 0 nothing is divided.
        const int h = most ? int(std::max<std::int64_t>(v ? 1 : 0, v * (kHeight - 4) / most)) : 0;
        const int x = kLeft + i * (kBar + kGap);
        // y grows downward in SVG, so the bar starts h above the day axis and reaches down to it.
        svg += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(kTop + kHeight - h)
            + "\" width=\"" + std::to_string(kBar) + "\" height=\"" + std::to_string(h)
            + "\" fill=\"#2f6fb3\" stroke=\"#000\" stroke-width=\"0.5\"><title>" + dayDate(first_day + i)
            + ": " + std::to_string(v) + "</title></rect>";
        // Each day's count as text above its bar, a day without visits too:
        // no colour needed to read it.
        svg += "<text x=\"" + std::to_string(x + kBar / 2) + "\" y=\""
            + std::to_string(kTop + kHeight - h - 3) + "\" text-anchor=\"middle\" font-size=\"9\">"
            + shortCount(v) + "</text>";
    }
    svg += "</svg><figcaption>" + escape(summary) + "</figcaption>";
    // The same values as a table, for a screen reader and for copying.
    svg += std::string("<details><summary>") + t("以表格查看", "The values as a table")
        + "</summary><table class=\"chart-values\"><tr><th>" + t("日期（UTC）", "Day (UTC)")
        + "</th><th class=\"num\">" + t("访问", "Visits") + "</th></tr>";
    // Full numbers, where the labels above the bars are shortened: 25300 here, 25k there.
    for (int i = 0; i < count; ++i)
        svg += "<tr><td>" + dayDate(first_day + i) + "</td><td class=\"num\">"
            + std::to_string(visits[std::size_t(i)]) + "</td></tr>";
    return svg + "</table></details></figure>";
}

} // namespace vessaro::server::admin
