#pragma once
// Seams for the tests only. The program never calls these: its requests always go to the
// regional AWS endpoints over https with certificate checks and the SDK's back-off.
#include <chrono>
#include <optional>
#include <string>

namespace brindlex::aws::testing {

// Sends every request to this base ("http://127.0.0.1:port"; only loopback addresses are
// honoured), S3 in path style. nullopt restores the real endpoints.
void set_endpoint(std::optional<std::string> base_url);
std::optional<std::string> endpoint();

// The first retry back-off (the SDK's 1 s); the waits between polls are scaled by `poll_scale`
// (1.0 keeps the real 10 s and 5 s waits).
void set_retry_base(std::chrono::milliseconds base);
void set_poll_scale(double scale);
double poll_scale();

}  // namespace brindlex::aws::testing
