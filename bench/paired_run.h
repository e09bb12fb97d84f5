// Runs a subject and its baseline alternately inside one benchmark, so both
// see the same machine at the same moment (another process's burst slows
// both halves of a batch, not one of them), and gives the median of the
// per-batch ratios, which such bursts hardly move.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace dz::bench {

struct PairedFigures {
  double subject_ns = 0;   // median per call
  double baseline_ns = 0;  // median per call
  double ratio = 0;        // median of subject / baseline over the batches
};

namespace detail {
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
}  // namespace detail

/// Each benchmark iteration times `batch` calls of `subject` and `batch`
/// calls of `baseline`, the order swapping every iteration. The iteration's
/// manual time is the subject's, so the benchmark's own rates (bytes per
/// second) describe the subject; register it with UseManualTime().
template <class Subject, class Baseline>
PairedFigures run_paired(benchmark::State& state, std::size_t batch, Subject&& subject, Baseline&& baseline) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> subject_ns, baseline_ns, ratios;
  auto time = [batch](auto& f) {
    const Clock::time_point t0 = Clock::now();
    for (std::size_t i = 0; i < batch; ++i) f();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  };
  bool subject_first = true;
  for (auto _ : state) {
    double s = 0;
    double b = 0;
    if (subject_first) {
      s = time(subject);
      b = time(baseline);
    } else {
      b = time(baseline);
      s = time(subject);
    }
    subject_first = !subject_first;
    state.SetIterationTime(s / 1e9);
    subject_ns.push_back(s / static_cast<double>(batch));
    baseline_ns.push_back(b / static_cast<double>(batch));
    ratios.push_back(b > 0 ? s / b : 0);
  }
  return PairedFigures{detail::median(subject_ns), detail::median(baseline_ns), detail::median(ratios)};
}

}  // namespace dz::bench
