#pragma once
// What the tests against the test host's real SSH servers share: its names, the matchers they use
// and a wait for what the host does in its own time.
#include <chrono>
#include <functional>
#include <thread>

#include <gmock/gmock.h>

#include "support/test_host.hpp"

namespace brindlex {

using test::AuthKind;
using test::TestHost;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Whether `done` comes to hold within 10 s (looked at every 100 ms).
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 100 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return done();
}

}  // namespace brindlex
