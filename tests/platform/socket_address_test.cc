/*
 * Pins down which texts SocketAddress::parse takes and how to_string writes them back: a numeric
 * IPv4 address, or a numeric IPv6 address in brackets, each with a port. One test compares the
 * normalised text and the parsed parts, the other lists near misses that must give no value.
 */
#include "platform/socket_address.h"

#include <gtest/gtest.h>

namespace dz {
namespace {

TEST(SocketAddressTest, ParsesNumericForms) {
  struct Case {
    const char* text;
    const char* shown;  // to_string() of the result
  };
  // The shown form may differ from the input: hex digits come out in lower case and a run of zero
  // groups shrinks to ::, so 2001:DB8:0:0:0:0:0:1 is shown as 2001:db8::1.
  const Case cases[] = {
      {"127.0.0.1:8790", "127.0.0.1:8790"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"127.0.0.1:08790", "127.0.0.1:8790"},  // leading zeros in the port are fine
      {"[::1]:8790", "[::1]:8790"},
      {"[::]:1", "[::]:1"},
      {"[2001:DB8:0:0:0:0:0:1]:443", "[2001:db8::1]:443"},
      {"[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]:80"},
  };
  for (const Case& c : cases) {
    auto a = SocketAddress::parse(c.text);
    ASSERT_TRUE(a.has_value()) << c.text;
    EXPECT_EQ(a->to_string(), c.shown);
  }
  auto v4 = *SocketAddress::parse("10.1.2.3:7");
  EXPECT_EQ(v4.family(), SocketAddress::Family::V4);
  EXPECT_EQ(v4.port(), 7);
  EXPECT_EQ(v4.bytes()[0], 10);
  EXPECT_EQ(v4.ip_string(), "10.1.2.3");
  EXPECT_EQ(SocketAddress::parse("[::1]:2")->family(), SocketAddress::Family::V6);
}

TEST(SocketAddressTest, RefusesEverythingElse) {
  for (const char* text : {
           "", ":80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:99999999999",
           "127.0.0.1:-1", "127.0.0.1:+80", "127.0.0.1:8a", "localhost:80", "example.com:443",
           "127.1:80", "127.0.0.01:80", "0x7f.0.0.1:80", "256.0.0.1:80", "1.2.3.4.5:80",
           " 127.0.0.1:80", "127.0.0.1:80 ", "::1:80", "[::1]", "[::1]80", "[::1]:", "[]:80",
           "[::1:80", "[127.0.0.1]:80", "[fe80::1%1]:80", "[::1]:80x",
       }) {
    EXPECT_FALSE(SocketAddress::parse(text).has_value()) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace dz
