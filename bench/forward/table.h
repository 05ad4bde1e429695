#pragma once
// The table the benchmarks print: one row per point, each figure as the median with the
// minimum and maximum of the runs.
#include <string>
#include <vector>

#include "bench/forward/point.h"

namespace vorn::bench {

// One figure of a table: its heading, and how to take it from a run.
struct Column {
  std::string heading;
  double RunResult::*figure;
  int decimals;
};

// Prints the heading once, then one row per call. Rows are padded to the widest heading.
class Table {
 public:
  explicit Table(std::vector<Column> columns) : columns_(std::move(columns)) {}
  void print_heading() const;
  // `runs` are the runs of one point; their notes are printed below the row.
  void print_row(const Point& point, const std::vector<RunResult>& runs) const;

 private:
  std::vector<Column> columns_;
};

}  // namespace vorn::bench
