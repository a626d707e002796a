#pragma once

// Small pieces of the admin pages that carry outside text into HTML: the
// escaping every such text goes through, the language choice, the chart.

#include "store/admin_store.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vessaro::server::admin {

// Text for an element's content or a quoted attribute value.
std::string escape(std::string_view text);

// True when the Accept-Language header ranks English above Chinese; Chinese
// is the page's own language.
bool prefersEnglish(std::string_view accept_language);

// Visits per day as bars, one per day from first_day to last_day, readable
// without colour: each day's count as text above its bar and as a tooltip,
// labelled axes (0 and the highest count; the first, middle and last dates),
// a summary as the picture's text alternative and caption, and every value
// in a table below.
std::string visitChart(
    const std::vector<DayVisits> &days, std::int64_t first_day, std::int64_t last_day, bool english = false);

// "2026-12-16 22:14" (UTC).
std::string dateTime(std::int64_t seconds);
// "2026-12-16 22:14:05" (UTC), for the audit log.
std::string dateTimeSeconds(std::int64_t seconds);
std::string dayDate(std::int64_t day);

} // namespace vessaro::server::admin
