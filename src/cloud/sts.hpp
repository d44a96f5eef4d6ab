#pragma once
#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/result.hpp"

namespace brindlex::aws {

struct CallerIdentity {
  std::string account_id;
  std::string user_name;  // after the ARN's last "/", empty when it has none
  bool operator==(const CallerIdentity&) const = default;
};

// STS GetCallerIdentity with the given keys: proves them and names the account.
boost::asio::awaitable<Result<CallerIdentity>> verify_credentials(std::string access_key, std::string secret_key,
                                                                  std::string region);

}  // namespace brindlex::aws
