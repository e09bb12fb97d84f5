// How a benchmark reports a goal for the table that scripts/bench prints.
//
// Absolute figures move from machine to machine and from run to run, so a
// goal is a ratio against a baseline measured beside it in the same
// process (run alternately with the subject, so both see the same machine).
// Where the bound is a delay or a share of a core that a user feels whatever
// the machine (a keystroke's echo, an idle watch), the ratio is the figure
// over that bound and the goal is at most 1. The benchmark that owns a goal
// calls report_goal once (a label holds one goal, so a program with several
// goals has one benchmark per goal); scripts/bench reads the three counters
// and the label back from Google Benchmark's JSON output.
//
//   report_goal(state, "heartbeat parse vs reference SAX parse", ratio, 2.0,
//               Goal::at_most);
//   report_goal(state, "keystroke to patch p50 vs 80 ms", p50_ms / 80.0, 1.0,
//               Goal::at_most);
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

namespace dz::bench {

// Which side of the bound passes: a cost ratio (time, bytes) is met at most
// the bound; a share or a rate is met at least the bound.
enum class Goal { at_most, at_least };

inline constexpr std::string_view kGoalLabelPrefix = "goal: ";
inline constexpr std::string_view kFigureLabelPrefix = "figure: ";

inline void report_goal(benchmark::State& state, std::string_view figure, double ratio, double bound,
                        Goal kind) {
  state.counters["goal_ratio"] = ratio;
  state.counters["goal_bound"] = bound;
  state.counters["goal_at_most"] = kind == Goal::at_most ? 1.0 : 0.0;
  state.SetLabel(std::string(kGoalLabelPrefix) + std::string(figure));
}

/// A ratio worth seeing beside the goals that has no bound of its own; the
/// table shows it with an empty goal.
inline void report_figure(benchmark::State& state, std::string_view figure, double ratio) {
  state.counters["figure_ratio"] = ratio;
  state.SetLabel(std::string(kFigureLabelPrefix) + std::string(figure));
}

}  // namespace dz::bench
