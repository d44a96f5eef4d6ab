/*
 * Pins two permission decisions with tables of cases: authorise_builtin, which weighs a command
 * name together with a window and an ownership flag, and open_allowed, which judges an address by
 * itself.
 */
#include "desktop/acl.hpp"

#include <gtest/gtest.h>

namespace brindlex::desktop {
namespace {

TEST(Acl, TableGrantsTheDefaultSetsForMainOnly) {
  // An exact count, so a change in the number of permissions fails here even when no row below
  // touches it.
  EXPECT_EQ(permission_count(), 93u);
  struct Case {
    const char* command;
    const char* window;
    bool own;
    bool allowed;
  };
  // Each refused row departs from an accepted one in a single respect, so a failure points at the
  // condition that broke.
  const Case cases[] = {
      {"plugin:event|listen", "main", true, true},
      {"plugin:event|unlisten", "main", true, true},
      {"plugin:shell|open", "main", true, true},
      {"plugin:window|title", "main", true, true},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:shell|execute", "main", true, false},
      {"plugin:nothing|listen", "main", true, false},
      {"plugin:event|listen", "other", true, false},
      {"plugin:event|listen", "main", false, false},
      {"plugin:event", "main", true, false},
      {"plugin:|listen", "main", true, false},
      {"plugin:EVENT|listen", "main", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = authorise_builtin(c.command, c.window, c.own);
    EXPECT_EQ(r.has_value(), c.allowed);
    if (!c.allowed) EXPECT_EQ(r.error(), std::string("Command ") + c.command + " not allowed by ACL");
  }
}

TEST(Acl, OpenScopeAcceptsWebMailAndPhoneAddressesOnly) {
  for (const char* ok : {"https://github.com/login/device", "http://example.org/x", "mailto:someone@example.org",
                         "tel:123456"})
    EXPECT_TRUE(open_allowed(ok)) << ok;
  // The leading space and the upper-case scheme show that the address is matched as given, without
  // trimming or case folding.
  for (const char* bad : {"https://", "https://x", "file:///etc/passwd", "javascript:alert(1)", "", "ftp://host/x",
                          " https://github.com", "HTTPS://github.com"})
    EXPECT_FALSE(open_allowed(bad)) << bad;
}

}  // namespace
}  // namespace brindlex::desktop
