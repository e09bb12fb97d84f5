#include "platform/heap_trim.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace dz {
namespace {

constexpr double MiB = 1024 * 1024;

// Each case: successive looks (resident, in use; MiB), the resident memory
// each trim leaves, and the looks at which the heap is trimmed. Drop 4 MiB,
// settle 1 MiB. A flood leaves the bytes in use modest and the resident
// memory beside them grown.
TEST(HeapBurstWatchTest, TrimsOnceFreedMemoryGrewAndTheBytesInUseHoldStill) {
  struct Case {
    std::string what;
    std::vector<std::pair<double, double>> looks;
    double after_trim;
    std::vector<std::size_t> trims;
  };
  const std::vector<Case> cases = {
      {"a quiet daemon never trims", {{20, 10}, {20, 10}, {20.5, 10.2}, {20, 10}}, 0, {}},
      {"memory in use is never trimmed for", {{20, 10}, {30, 20}, {40, 30}, {40, 30}, {40, 30}}, 0, {}},
      {"a flood's leftovers are trimmed once it settled",
       {{20, 10}, {35, 14}, {40, 12}, {40, 10.2}, {40, 10}, {24, 10}, {24, 10}}, 24, {4}},
      {"while the bytes in use move it waits", {{20, 10}, {40, 16}, {40, 12}, {40, 10.5}, {40, 10.4}}, 24, {4}},
      {"less than the drop is kept", {{20, 10}, {23.5, 10}, {23.9, 10}, {23.9, 10}}, 0, {}},
      {"memory given back anyway lowers the base", {{30, 10}, {22, 10}, {27, 10}, {23, 10}}, 22, {2}},
      {"each flood is trimmed after it", {{20, 10}, {40, 10}, {21, 10}, {21, 10}, {45, 12}, {45, 12}, {22, 10}}, 21,
       {1, 5}},
      // What the flood takes back after a trim is measured from what the
      // trim left, so the flood's end is trimmed too.
      {"a steady flood is trimmed while it goes on and after it",
       {{20, 10}, {40, 14}, {40, 14}, {40, 14}, {40, 10}, {40, 10}}, 25, {2, 3, 5}},
  };
  for (const Case& c : cases) {
    HeapBurstWatch watch(4 * MiB, 1 * MiB);
    std::vector<std::size_t> trims;
    for (std::size_t i = 0; i < c.looks.size(); ++i) {
      const auto [resident, in_use] = c.looks[i];
      if (watch.look(static_cast<std::size_t>(resident * MiB), static_cast<std::size_t>(in_use * MiB))) {
        trims.push_back(i);
        watch.trimmed(static_cast<std::size_t>(c.after_trim * MiB), static_cast<std::size_t>(in_use * MiB));
      }
    }
    EXPECT_EQ(trims, c.trims) << c.what;
  }
}

}  // namespace
}  // namespace dz
