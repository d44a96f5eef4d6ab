#pragma once
// The input editor's endpoints as plain operations: the answers of GET /api/input/config,
// POST /api/input/save and GET /api/input/browse (routes.cpp puts them on the router).
// Every outcome is a JSON object; a failure is {"error", "ok": false}.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "base/result.hpp"

namespace brindlex::viewer {

struct InputSaveField {
  std::string key;
  std::string value;
  bool is_file = false;
  std::string type;
};
struct InputSaveBody {
  std::vector<InputSaveField> fields;
  std::optional<std::string> session;  // the id the configuration answer carried
};

// Reads a save body: an object (other keys ignored) or the array form of each record; a key
// given twice, a missing required field or a wrong JSON type refuses it.
Result<InputSaveBody> read_input_save_body(std::string_view body);

boost::asio::awaitable<nlohmann::json> input_config_answer();
boost::asio::awaitable<nlohmann::json> input_save_answer(InputSaveBody body);
boost::asio::awaitable<nlohmann::json> input_browse_answer(std::optional<std::string> path);

// ---- pure pieces ----

// Whether the settings select the cloud machine and its bucket.
bool is_s3_source(const AppConfig& config);
// "{dir without trailing '/'}/config.yaml".
std::string config_yaml_path(std::string_view pipeline_dir);
// The SSH listing command for a browse path.
std::string input_browse_command(const std::optional<std::string>& path);
// The parent of a listed SSH directory (none at the top) and of an S3 prefix (none for "").
std::optional<std::string> ssh_parent(std::string_view cwd);
std::optional<std::string> s3_parent(std::string_view prefix);
// The answer of a successful SSH listing from the command's output.
nlohmann::json ssh_listing_answer(std::string_view output);

}  // namespace brindlex::viewer
