// The fleet report as text for a terminal and as one self-contained HTML page
// (inline SVG charts; nothing loaded from elsewhere, no script).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "fleet/fleet.h"

namespace tovi::fleet {

// list_limit: machines listed per failure and among the unseen; 0 for all.
std::string TextReport(const Summary& summary, std::size_t list_limit);
std::string HtmlReport(const Summary& summary, std::size_t list_limit);

// Text made safe for HTML's content and quoted attributes.
std::string HtmlEscape(std::string_view text);
// 1234567 as "1,234,567".
std::string Grouped(std::uint64_t n);

}  // namespace tovi::fleet
