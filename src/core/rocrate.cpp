/*
 * Extracts a pipeline's name, author, tools and similar facts from an RO-Crate JSON graph.
 * parse_ro_crate_metadata parses the text, finds the root entity with id ./, and then follows its
 * references by looking up their @id in the same graph. The helpers return null or nothing for a
 * missing key or wrong type, which lets the caller fall back to a default instead of failing.
 * Their pointers lead into the parsed document, so facts are copied into the result before that
 * document goes away.
 */
#include "core/rocrate.hpp"

#include <nlohmann/json.hpp>

#include "core/models.hpp"

namespace brindlex {

namespace {

using nlohmann::json;

const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// The "@id" of a reference object, when it is one.
std::optional<std::string> reference_id(const json& ref) {
  return ref.is_object() ? string_member(ref, "@id") : std::nullopt;
}

// First entity of the graph with that "@id"; later ones of the same id are never looked at.
const json* find_entity(const json& graph, const std::string& id) {
  for (const auto& entity : graph) {
    if (auto eid = string_member(entity, "@id"); eid && *eid == id) return &entity;
  }
  return nullptr;
}

// Keeps list order and repeats. Entries with no string @id, no matching entity or no string name
// are skipped, so two references of which one resolves give one name.
std::vector<std::string> referenced_names(const json& graph, const json& dataset, const char* key) {
  std::vector<std::string> names;
  const json* list = member(dataset, key);
  if (!list || !list->is_array()) return names;
  for (const auto& ref : *list) {
    auto id = reference_id(ref);
    if (!id) continue;
    const json* entity = find_entity(graph, *id);
    if (!entity) continue;
    if (auto name = string_member(*entity, "name")) names.push_back(std::move(*name));
  }
  return names;
}

}  // namespace

Result<PipelineMetadata> parse_ro_crate_metadata(std::string_view content) {
  auto doc = parse_json_value(content);
  if (!doc) return fail("Invalid JSON: " + doc.error());
  const json* graph = member(*doc, "@graph");
  if (!graph || !graph->is_array()) return fail("Missing @graph array");

  const json* dataset = nullptr;
  for (const auto& entity : *graph) {
    if (auto id = string_member(entity, "@id"); id && *id == "./") {
      dataset = &entity;
      break;
    }
  }
  if (!dataset) return fail("Missing Dataset node (@id: \"./\") in @graph");

  PipelineMetadata meta;
  // An empty string counts as present: version "" stays empty, whereas a missing version or the
  // number 2 gives 1.0.0.
  meta.name = string_member(*dataset, "name").value_or("");
  meta.description = string_member(*dataset, "description").value_or("");
  meta.version = string_member(*dataset, "version").value_or("1.0.0");

  // Just the first creator becomes the author; a creator that is not an array leaves it empty.
  if (const json* creator = member(*dataset, "creator"); creator && creator->is_array() && !creator->empty()) {
    if (auto id = reference_id(creator->front())) {
      if (const json* person = find_entity(*graph, *id))
        meta.author = string_member(*person, "name").value_or("");
    }
  }

  meta.tools = referenced_names(*graph, *dataset, "softwareRequirements");
  meta.inputs = referenced_names(*graph, *dataset, "input");
  meta.outputs = referenced_names(*graph, *dataset, "output");

  if (const json* keywords = member(*dataset, "keywords"); keywords && keywords->is_array()) {
    for (const auto& k : *keywords)
      if (k.is_string()) meta.keywords.push_back(k.get<std::string>());
  }

  // Accepts {"@id": "x"} or the plain string "x", both giving x; other shapes leave it unset.
  if (const json* based = member(*dataset, "isBasedOn")) {
    if (auto id = reference_id(*based))
      meta.based_on = std::move(*id);
    else if (based->is_string())
      meta.based_on = based->get<std::string>();
  }
  return meta;
}

}  // namespace brindlex
