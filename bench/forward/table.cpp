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

std::vector<Point> default_matrix() {
  std::vector<Point> points;
  for (size_t n : {2, 5, 10, 25}) points.push_back({Point::Shape::Room, n});
  for (size_t n : {1, 10, 100, 300}) points.push_back({Point::Shape::Fanout, n});
  return points;
}

std::optional<std::vector<Point>> parse_points(std::string_view text) {
  std::vector<Point> points;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const size_t colon = item.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view shape = item.substr(0, colon);
    size_t size = 0;
    for (char c : item.substr(colon + 1)) {
      if (c < '0' || c > '9') return std::nullopt;
      size = size * 10 + static_cast<size_t>(c - '0');
    }
    if (shape == "room" && size >= 2)
      points.push_back({Point::Shape::Room, size});
    else if (shape == "fanout" && size >= 1)
      points.push_back({Point::Shape::Fanout, size});
    else
      return std::nullopt;
  }
  if (points.empty()) return std::nullopt;
  return points;
}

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
