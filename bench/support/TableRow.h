#pragma once
// One row of the performance table that bench/run.sh prints: a figure as
// the median of its runs with their range, beside its anchor or floor, and
// the ratio of the two medians.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace tsbench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// "median (min–max) unit" of a set of runs.
inline std::string spread(std::vector<double> v, const char* unit, int decimals = 3) {
  if (v.empty()) return "failed";
  std::sort(v.begin(), v.end());
  char text[96];
  std::snprintf(text, sizeof text, "%.*f %s (%.*f–%.*f)", decimals, v[v.size() / 2], unit, decimals, v.front(),
                decimals, v.back());
  return text;
}

// | figure | measured | anchor or floor | ratio | target |
inline void tableRow(const std::string& figure, const std::vector<double>& measured, const std::string& anchorName,
                     const std::vector<double>& anchor, const char* unit, const std::string& target, int decimals = 3) {
  std::string ratio = "–";
  if (!measured.empty() && !anchor.empty()) {
    std::vector<double> m = measured, a = anchor;
    std::sort(m.begin(), m.end());
    std::sort(a.begin(), a.end());
    char text[32];
    if (a[a.size() / 2] > 0) std::snprintf(text, sizeof text, "%.2f", m[m.size() / 2] / a[a.size() / 2]);
    ratio = text;
  }
  const std::string anchorText = anchor.empty() ? anchorName : anchorName + " " + spread(anchor, unit, decimals);
  std::printf("| %s | %s | %s | %s | %s |\n", figure.c_str(), spread(measured, unit, decimals).c_str(),
              anchorText.c_str(), ratio.c_str(), target.c_str());
  std::fflush(stdout);
}

}  // namespace tsbench
