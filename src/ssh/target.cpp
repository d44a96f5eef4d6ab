/*
 * Names the login method by testing which alternative the variant holds.
 */
#include "ssh/target.hpp"

namespace brindlex {

std::string_view SshAuth::type_name() const {
  if (as_key() != nullptr) return "key";
  if (is_agent()) return "agent";
  return "password";
}

}  // namespace brindlex
