#include "bench/forward/table.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "bench/forward/measure.h"

namespace vorn::bench {

namespace {

constexpr int POINT_WIDTH = 12;
// Wide enough for a median with its spread, "100.01 [48.72-100.01]".
constexpr size_t FIGURE_WIDTH = 21;

size_t width_of(const Column& c) { return std::max(c.heading.size(), FIGURE_WIDTH); }

}  // namespace

void Table::print_heading() const {
  std::string line = fmt::format("{:<{}}", "point", POINT_WIDTH);
  for (const Column& c : columns_) line += fmt::format(" {:>{}}", c.heading, width_of(c));
  std::puts(line.c_str());
  std::fflush(stdout);
}

void Table::print_row(const Point& point, const std::vector<RunResult>& runs) const {
  std::string line = fmt::format("{:<{}}", point.name(), POINT_WIDTH);
  for (const Column& c : columns_) {
    std::vector<double> values;
    // A failed run still gives the figures it measured; the others are NaN and left out.
    for (const RunResult& r : runs) values.push_back(r.*c.figure);
    line += fmt::format(" {:>{}}", Spread::of(values).text(c.decimals), width_of(c));
  }
  std::puts(line.c_str());
  for (const RunResult& r : runs)
    if (!r.note.empty()) std::printf("  (%s: %s)\n", point.name().c_str(), r.note.c_str());
  std::fflush(stdout);
}

}  // namespace vorn::bench
