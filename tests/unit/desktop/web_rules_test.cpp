/*
 * Checks the two rules that guard the web interface: which requests are let in, and which
 * addresses it may listen on. Both are called directly with plain values, so no server is started.
 */
#include <gtest/gtest.h>

#include "platform/web/web_shell.hpp"

namespace lunvar::platform::web {
namespace {

// An empty origin is accepted, but one that is present must be http with a listed host. The host
// is compared without regard to letter case, while a key one character short or long is refused.
TEST(WebAccess, KeyHostAndOriginMustAllMatch) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  const std::vector<std::string> hosts = {"127.0.0.1:8765", "localhost:8765"};
  struct Case {
    RequestFacts request;
    bool allowed;
  } cases[] = {
      {{key, "127.0.0.1:8765", ""}, true},
      {{key, "LOCALHOST:8765", "http://localhost:8765"}, true},
      {{"", "127.0.0.1:8765", ""}, false},
      {{key.substr(1), "127.0.0.1:8765", ""}, false},
      {{key + "0", "127.0.0.1:8765", ""}, false},
      {{key, "evil.example:8765", ""}, false},        // a rebinding name
      {{key, "127.0.0.1:8765", "http://evil.example"}, false},
      {{key, "127.0.0.1:8765", "https://127.0.0.1:8765"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Allowed(c.request, key, hosts), c.allowed)
        << c.request.key << " " << c.request.host << " " << c.request.origin;
  }
}

// The flag opens addresses beyond loopback. Port 0 is valid, a port is required, and 99999 fails
// because ports end at 65535.
TEST(WebAccess, OnlyLoopbackUnlessAskedFor) {
  EXPECT_TRUE(ParseListen("127.0.0.1:8765", false).ok());
  EXPECT_TRUE(ParseListen("[::1]:0", false).ok());
  EXPECT_FALSE(ParseListen("0.0.0.0:8765", false).ok());
  EXPECT_FALSE(ParseListen("192.0.2.10:8765", false).ok());
  EXPECT_TRUE(ParseListen("0.0.0.0:8765", true).ok());
  EXPECT_FALSE(ParseListen("127.0.0.1:99999", false).ok());
  EXPECT_FALSE(ParseListen("127.0.0.1", false).ok());
  EXPECT_FALSE(ParseListen("localhost:80", false).ok());  // an address, not a name
  EXPECT_EQ(ParseListen("127.0.0.1:8765", false)->port, 8765);
}

}  // namespace
}  // namespace lunvar::platform::web
