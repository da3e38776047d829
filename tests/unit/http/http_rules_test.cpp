/*
 * Checks small rules of the HTTP client that need no connection: choosing the base address,
 * shortening an address by its private parts, and looking up headers.
 */
#include <gtest/gtest.h>

#include "common/build_settings.hpp"
#include "http/client.hpp"
#include "integration/http/loopback.hpp"

namespace lunvar::http {
namespace {

// A variable that is set but empty counts as unset, so the built-in host is used. A port in the
// variable is carried over unchanged.
TEST(ApiBaseURL, EnvironmentOverridesTheBuildSetting) {
  test::ScopedEnv env;
  env.Unset("LUNVAR_API_HOST");
  EXPECT_EQ(ApiBaseURL(), "https://" + std::string(build::ApiHost));
  env.Set("LUNVAR_API_HOST", "");
  EXPECT_EQ(ApiBaseURL(), "https://" + std::string(build::ApiHost));
  env.Set("LUNVAR_API_HOST", "127.0.0.1:8443");
  EXPECT_EQ(ApiBaseURL(), "https://127.0.0.1:8443");
}

// An @ counts as the end of user information only before the path, so /a@b is kept. Text that is
// no URL still loses everything from the question mark on.
TEST(RedactURL, DropsUserInformationQueryAndFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h.example/p/a.exe", "https://h.example/p/a.exe"},
      {"https://h.example/list?token=secret", "https://h.example/list"},
      {"https://u:pw@h.example:8443/x#f", "https://h.example:8443/x"},
      {"https://u@h.example", "https://h.example"},
      {"https://h.example/a@b", "https://h.example/a@b"},
      {"not a url?x", "not a url"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(RedactURL(in), out) << in;
}

// When a name occurs twice, the first entry in the list wins. A missing header gives empty text.
TEST(Head, HeaderLookupIgnoresLetterCase) {
  Head h{.headers = {{"Content-Type", "a"}, {"content-type", "b"}, {"Location", "/x"}}};
  EXPECT_EQ(h.Header("CONTENT-TYPE"), "a");
  EXPECT_EQ(h.Header("location"), "/x");
  EXPECT_EQ(h.Header("missing"), "");
}

}  // namespace
}  // namespace lunvar::http
