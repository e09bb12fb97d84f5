// A control envelope as the daemon writes it, for tests that look at the
// text; a failed write fails the test (and gives what was written).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "control/control_envelope.h"

namespace dz::control {

inline std::string envelope_json(const ControlEnvelope& e) {
  std::string out;
  EXPECT_TRUE(write_control_envelope_json(e, out).ok());
  return out;
}

}  // namespace dz::control
