// bench_table: the one table that scripts/bench ends with.
//
//   bench_table NAME=STATUS=FILE ...
//
// One argument per benchmark program that was run: its name, its exit
// status, and the file its JSON output (--benchmark_out) went to. Each
// benchmark that reported a goal (bench_goal.h) gives a row: the figure, its
// ratio, the goal and whether it is met; a figure without a goal gives a row
// with an empty goal. A program that exited non-zero, left no readable
// output, or a benchmark that stopped with an error gives a row "did not
// run", and then the exit status is 1.
//
// The output is read with our own strict JSON reader, so the table needs
// nothing beyond the build itself.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench_goal.h"
#include "control/json.h"

namespace {

using dz::json::Value;

struct Row {
  std::string program;
  std::string figure;
  std::string ratio;
  std::string goal;
  std::string met;
};

// Display width of UTF-8 text: one column per code point ("≤" is three
// bytes and one column).
std::size_t width(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string pad(std::string_view s, std::size_t w) {
  std::string out(s);
  for (std::size_t n = width(s); n < w; ++n) out.push_back(' ');
  return out;
}

std::string format_number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g", v);
  return buf;
}

const Value* member(const Value& v, const std::string& key) {
  const Value::Object* o = v.as_object();
  if (o == nullptr) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

std::string text_of(const Value* v) {
  if (v == nullptr) return {};
  if (const std::string* s = v->as_string()) return *s;
  return {};
}

bool number_of(const Value* v, double& out) {
  if (v == nullptr || v->as_number() == nullptr) return false;
  char* end = nullptr;
  const std::string& text = v->as_number()->text;
  out = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

// The rows of one program's output; false when the output cannot be read.
bool read_rows(const std::string& program, const std::string& path, std::vector<Row>& rows) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  const std::string doc = text.str();
  dz::json::Reader reader(doc);
  auto value = reader.read_value();
  if (!value || !reader.finish()) return false;
  const Value* benchmarks = member(*value, "benchmarks");
  if (benchmarks == nullptr || benchmarks->as_array() == nullptr) return false;
  for (const Value& b : *benchmarks->as_array()) {
    const std::string name = text_of(member(b, "name"));
    const Value* error = member(b, "error_occurred");
    if (error != nullptr && error->as_bool() != nullptr && *error->as_bool()) {
      rows.push_back({program, name + ": " + text_of(member(b, "error_message")), "", "", "did not run"});
      continue;
    }
    const std::string label = text_of(member(b, "label"));
    double ratio = 0;
    double bound = 0;
    double at_most = 1;
    if (label.starts_with(dz::bench::kGoalLabelPrefix) && number_of(member(b, "goal_ratio"), ratio) &&
        number_of(member(b, "goal_bound"), bound) && number_of(member(b, "goal_at_most"), at_most)) {
      const bool upper = at_most != 0;
      const bool met = upper ? ratio <= bound : ratio >= bound;
      rows.push_back({program, label.substr(dz::bench::kGoalLabelPrefix.size()), format_number(ratio),
                      std::string(upper ? "≤ " : "≥ ") + format_number(bound), met ? "yes" : "NO"});
    } else if (label.starts_with(dz::bench::kFigureLabelPrefix) && number_of(member(b, "figure_ratio"), ratio)) {
      rows.push_back({program, label.substr(dz::bench::kFigureLabelPrefix.size()), format_number(ratio), "", ""});
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Row> rows;
  bool all_ran = true;
  for (int i = 1; i < argc; ++i) {
    // NAME=STATUS=FILE; the file name may itself hold '='.
    const std::string arg = argv[i];
    const std::size_t a = arg.find('=');
    const std::size_t b = a == std::string::npos ? a : arg.find('=', a + 1);
    if (b == std::string::npos) {
      std::fprintf(stderr, "bench_table: expected NAME=STATUS=FILE, got \"%s\"\n", arg.c_str());
      return 2;
    }
    const std::string program = arg.substr(0, a);
    const std::string status = arg.substr(a + 1, b - a - 1);
    const std::string path = arg.substr(b + 1);
    const std::size_t before = rows.size();
    const bool readable = read_rows(program, path, rows);
    if (status != "0") {
      rows.push_back({program, "exited with status " + status, "", "", "did not run"});
    } else if (!readable) {
      rows.push_back({program, "no readable output in " + path, "", "", "did not run"});
    }
    for (std::size_t r = before; r < rows.size(); ++r) {
      if (rows[r].met == "did not run") all_ran = false;
    }
  }

  const Row head{"program", "figure", "ratio", "goal", "met"};
  std::size_t w[4] = {width(head.program), width(head.figure), width(head.ratio), width(head.goal)};
  for (const Row& r : rows) {
    w[0] = std::max(w[0], width(r.program));
    w[1] = std::max(w[1], width(r.figure));
    w[2] = std::max(w[2], width(r.ratio));
    w[3] = std::max(w[3], width(r.goal));
  }
  auto print = [&](const Row& r) {
    std::printf("%s  %s  %s  %s  %s\n", pad(r.program, w[0]).c_str(), pad(r.figure, w[1]).c_str(),
                pad(r.ratio, w[2]).c_str(), pad(r.goal, w[3]).c_str(), r.met.c_str());
  };
  std::printf("\n");
  print(head);
  print({std::string(w[0], '-'), std::string(w[1], '-'), std::string(w[2], '-'), std::string(w[3], '-'), "---"});
  for (const Row& r : rows) print(r);
  std::size_t goals = 0;
  std::size_t met = 0;
  std::size_t not_run = 0;
  for (const Row& r : rows) {
    if (!r.goal.empty()) ++goals;
    if (r.met == "yes") ++met;
    if (r.met == "did not run") ++not_run;
  }
  std::printf("\n%zu goals, %zu met; %zu did not run\n", goals, met, not_run);
  return all_ran ? 0 : 1;
}
