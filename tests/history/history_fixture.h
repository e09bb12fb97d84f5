// Reading JSON fixtures and inline JSON into values for the history tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "control/json.h"
#include "test_support/test_support.h"

namespace dz::history::testing {

// A parse failure is reported but does not stop the test: the caller gets a default value and goes
// on.
inline json::Value parse_json(std::string_view text) {
  json::Reader r(text);
  auto v = r.read_value();
  EXPECT_TRUE(v) << v.error().display();
  if (!v) return json::Value();
  EXPECT_TRUE(r.finish());
  return std::move(*v);
}

// Reports an empty read by file name, which the parse error that follows would not show.
inline json::Value fixture(const std::string& name) {
  const std::string text = dz::test::read_file(dz::test::source_dir() / "tests/history/fixtures" / name);
  EXPECT_FALSE(text.empty()) << name;
  return parse_json(text);
}

inline std::string to_json(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  w.value(v);
  return out;
}

}  // namespace dz::history::testing
