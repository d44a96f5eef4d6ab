/*
 * Asks STS whom the given keys belong to and turns the XML answer into an account id and a user
 * name.
 */
#include "cloud/sts.hpp"

#include "cloud/aws.hpp"

namespace brindlex::aws {

boost::asio::awaitable<Result<CallerIdentity>> verify_credentials(std::string access_key, std::string secret_key,
                                                                  std::string region) {
  ensure_crypto();
  const Client client = make_client(Service::Sts, access_key, secret_key, region);
  auto answer = co_await send(client, query_request("GetCallerIdentity", "2011-06-15", {}));
  if (!answer) co_return fail(fmt_err(std::move(answer.error())));
  pugi::xml_node root = (*answer)->document_element();
  CallerIdentity id;
  id.account_id = xml_text(root, "GetCallerIdentityResult/Account");
  std::string arn = xml_text(root, "GetCallerIdentityResult/Arn");
  // An ARN ending in "user/dev/builder" gives "builder"; one ending in ":root" has no slash, so
  // user_name stays empty.
  if (auto slash = arn.rfind('/'); slash != std::string::npos) id.user_name = arn.substr(slash + 1);
  co_return id;
}

}  // namespace brindlex::aws
