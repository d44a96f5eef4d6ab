#pragma once
// The version a publish gets, and the GitHub steps around it: the version committed into the
// pipeline's RO-Crate file on main, main's head, and the version tag on the published commit.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"

namespace brindlex {

struct Version {
  std::uint32_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
  std::string text() const;
};

// One version part: an optional "+" and ASCII digits up to 4294967295; anything else is 0.
std::uint32_t read_version_part(std::string_view part);
// "a.b.c" read part by part; nothing unless there are exactly three parts.
std::optional<Version> read_version(std::string_view text);
// The publish name with every space replaced by "-".
std::string tag_stem(std::string_view publish_name);

// The next version from the tag refs (the list GitHub answered; nothing when the lookup failed)
// and the registry's version of the pipeline: the highest of them, patch plus one, so that a
// version is never handed out twice even when a tag went missing; "1.0.0" with neither.
// A non-empty tag list counts from at least 1.0.0.
Version next_version(const std::optional<std::vector<std::string>>& tag_refs,
                     const std::optional<std::string>& registry_version);

// The publish context the GitHub steps share.
struct PublishContext {
  const HttpClient& client;
  std::string token;
  std::string owner, repo;
  bool directory_form = false;
  std::string publish_name;
  std::string registry_base;
};

// Asks GitHub for the pipeline's version tags and the registry for its version; gives the next
// version. Never fails.
boost::asio::awaitable<Version> choose_publish_version(const PublishContext& ctx);

// Writes `version` into the RO-Crate file on main as one commit. Nothing when it was committed,
// else why not.
boost::asio::awaitable<std::optional<std::string>> commit_publish_version(const PublishContext& ctx,
                                                                          const std::string& version);
// main's head commit, nothing when it cannot be read.
boost::asio::awaitable<std::optional<std::string>> read_main_head(const PublishContext& ctx);
// Creates refs/tags/<tag> on `commit`. Nothing when created, else why not.
boost::asio::awaitable<std::optional<std::string>> create_version_tag(const PublishContext& ctx, const std::string& tag,
                                                                      const std::string& commit);

}  // namespace brindlex
