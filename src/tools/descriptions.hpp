#pragma once
// The fixed texts a client reads about the tools, kept as text files under tools/descriptions and
// built in: tools/<tool>.txt holds a tool's description, params/<Record>.txt the descriptions of
// the record's fields, each under a line "[field]". A file's final line feed is not part of the
// text, and "@REGISTRY_URL@" stands for the hub address the build was made with.
#include <initializer_list>
#include <string_view>
#include <vector>

#include "mcp/params.hpp"

namespace brindlex {

// The exact description of the named tool; empty for a name that is not a tool.
std::string_view tool_description(std::string_view tool_name);

// Every tool name that has a description, in ascending byte order.
std::vector<std::string_view> described_tool_names();

// The description of `field` in params/<record>.txt; throws std::logic_error when there is none,
// so a record and its text file cannot drift apart unnoticed.
const char* field_description(std::string_view record, std::string_view field);

// A field of a record's table; its description comes from the record's text file.
template <class R>
struct DescribedField {
  const char* name;
  mcp::MemberPtr<R> member;
  mcp::Default default_ = mcp::Default::None;
};

template <class R>
mcp::RecordDef<R> described_record(const char* name, std::initializer_list<DescribedField<R>> fields) {
  mcp::RecordDef<R> def{name, {}};
  for (const auto& f : fields) def.fields.push_back({f.name, f.member, field_description(name, f.name), f.default_});
  return def;
}

}  // namespace brindlex
