#include "admin/html.h"

#include "api/replies.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace vessaro::server::admin {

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

bool prefersEnglish(std::string_view header)
{
    double english = -1;
    double chinese = -1;
    int position = 0;
    int englishAt = 0;
    int chineseAt = 0;
    while (!header.empty()) {
        const auto comma = header.find(',');
        std::string_view item = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        ++position;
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
        if (tag == "zh" && (item.size() == 2 || item[2] == '-') && q > chinese) {
            chinese = q;
            chineseAt = position;
        }
    }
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

std::string dayDate(std::int64_t day)
{
    return dateTime(day * 86400).substr(0, 10);
}

std::string visitChart(const std::vector<DayVisits> &days, std::int64_t first_day, std::int64_t last_day)
{
    const int count = int(std::max<std::int64_t>(1, last_day - first_day + 1));
    std::vector<std::int64_t> visits(std::size_t(count), 0);
    std::int64_t most = 0;
    for (const DayVisits &d : days) {
        if (d.day < first_day || d.day > last_day)
            continue;
        visits[std::size_t(d.day - first_day)] = d.visits;
        most = std::max(most, d.visits);
    }
    constexpr int kBar = 12;
    constexpr int kGap = 2;
    constexpr int kHeight = 80;
    const int width = count * (kBar + kGap);
    std::string svg = "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\""
        + std::to_string(width) + "\" height=\"" + std::to_string(kHeight + 1) + "\" viewBox=\"0 0 "
        + std::to_string(width) + " " + std::to_string(kHeight + 1) + "\" role=\"img\">";
    svg += "<line x1=\"0\" y1=\"" + std::to_string(kHeight) + "\" x2=\"" + std::to_string(width) + "\" y2=\""
        + std::to_string(kHeight) + "\" stroke=\"#999\"/>";
    for (int i = 0; i < count; ++i) {
        const std::int64_t v = visits[std::size_t(i)];
        const int h = most ? int(std::max<std::int64_t>(v ? 1 : 0, v * (kHeight - 4) / most)) : 0;
        svg += "<rect x=\"" + std::to_string(i * (kBar + kGap)) + "\" y=\"" + std::to_string(kHeight - h)
            + "\" width=\"" + std::to_string(kBar) + "\" height=\"" + std::to_string(h)
            + "\" fill=\"#2f6fb3\"><title>" + dayDate(first_day + i) + ": " + std::to_string(v)
            + "</title></rect>";
    }
    return svg + "</svg>";
}

} // namespace vessaro::server::admin
