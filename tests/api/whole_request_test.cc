/*
 * Feeds literal request bytes to look_at_request and checks the three answers it gives: whether
 * the request has all arrived, whether it is an upgrade, and whether its sender is holding the
 * body back until invited. Each test is a table run through one loop, and a row's words are
 * printed when it fails, so the row names itself. The rows share no state, so one can be added or
 * moved freely. They are C strings, which end at their first NUL, so a row with a NUL byte inside
 * would be cut short.
 */
#include "api/whole_request.h"

#include <gtest/gtest.h>

namespace dz::api {
namespace {

TEST(WholeRequest, AHeadIsWholeWhenItOwesNoBody) {
  struct Case {
    const char* what;
    const char* bytes;
    bool whole;
  };
  // The body is counted from after the blank line: "abc" fills a length of 3 but leaves a length
  // of 4 one byte short. The chunked row is not whole although its closing chunk is present, since
  // no declared length says where the body ends.
  const Case cases[] = {
      {"a head with no body", "GET /h HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"a head and the whole body it declares", "POST /u HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", true},
      {"the name in any case, spaces round the value", "POST /u HTTP/1.1\r\ncOnTeNt-LeNgTh:  3 \r\n\r\nabc", true},
      {"a request line alone", "GET / HTTP/1.1\r\n\r\n", true},
      {"one byte", "G", false},
      {"a head not ended", "GET /never HTTP/1.1\r\nHost: h\r\n", false},
      {"a head whose body has not come", "POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n", false},
      {"part of its body", "POST /u HTTP/1.1\r\nContent-Length: 4\r\n\r\nabc", false},
      {"a chunked body, whose end needs reading", "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       false},
      {"a header merely named like the length", "GET / HTTP/1.1\r\nX-Content-Length: 9\r\n\r\n", true},
      // The door refuses these as soon as it reads them.
      {"a length that is not a number", "POST /u HTTP/1.1\r\nContent-Length: x\r\n\r\n", true},
      {"a length past any body", "POST /u HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(look_at_request(c.bytes).whole, c.whole) << c.what;
}

TEST(WholeRequest, AnUpgradeIsAHeadWithAnUpgradeField) {
  struct Case {
    const char* what;
    const char* bytes;
    bool upgrade;
  };
  // An upgrade needs both the field and a request that has all arrived. The last two rows carry
  // the field and still answer false, one for want of the blank line, the other because nine body
  // bytes are outstanding.
  const Case cases[] = {
      {"a WebSocket's head", "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", true},
      {"the name in any case", "GET /ws HTTP/1.1\r\nuPgRaDe: websocket\r\n\r\n", true},
      {"a plain request", "GET /api/health-probe HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"a header merely named like it", "GET / HTTP/1.1\r\nX-Upgrade: websocket\r\n\r\n", false},
      {"the word in the request line only", "GET /upgrade HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"a head not ended", "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n", false},
      {"a head whose body has not come", "POST /ws HTTP/1.1\r\nUpgrade: websocket\r\nContent-Length: 9\r\n\r\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(look_at_request(c.bytes).upgrade, c.upgrade) << c.what;
}

// A client that asks to be invited sends its body only once the door has
// read its head: until its body has all come, it waits for the door.
TEST(WholeRequest, AHeadThatAsksToBeInvitedAwaitsItsInvitation) {
  struct Case {
    const char* what;
    const char* bytes;
    bool awaits;
    bool whole;
  };
  // No row expects both answers at once: a whole request has nothing left to invite. Both can be
  // false, as when the head has not ended, or when a body is missing but nothing in the head asks
  // for an invitation.
  const Case cases[] = {
      {"a body not sent yet", "POST /u HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 8000\r\n\r\n", true, false},
      {"the name and the value in any case, spaces round it",
       "POST /u HTTP/1.1\r\neXpEcT:  100-Continue \r\nContent-Length: 9\r\n\r\n", true, false},
      {"a chunked body", "POST /u HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n", true,
       false},
      {"part of its body sent uninvited", "POST /u HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 9\r\n\r\nabc",
       true, false},
      {"its whole body sent uninvited", "POST /u HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
       false, true},
      {"no body to send", "GET /u HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", false, true},
      {"another expectation", "POST /u HTTP/1.1\r\nExpect: something-else\r\nContent-Length: 9\r\n\r\n", false,
       false},
      {"a header merely named like it", "POST /u HTTP/1.1\r\nX-Expect: 100-continue\r\nContent-Length: 9\r\n\r\n",
       false, false},
      {"a head not ended", "POST /u HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 9\r\n", false, false},
  };
  for (const Case& c : cases) {
    // Both answers are taken from a single look, so they describe the same reading of the bytes.
    const RequestLook look = look_at_request(c.bytes);
    EXPECT_EQ(look.awaits_invitation, c.awaits) << c.what;
    EXPECT_EQ(look.whole, c.whole) << c.what;
  }
}

}  // namespace
}  // namespace dz::api
