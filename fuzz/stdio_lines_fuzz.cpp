// The stdio input path: arbitrary bytes split into lines in arbitrary chunks, each line read as a
// client message, and every message read rendered back as one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mcp/message.hpp"
#include "mcp/stdio_transport.hpp"

using namespace brindlex::mcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size, so lines arrive split at varying places.
  const size_t chunk = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  LineSplitter splitter(4096);
  auto handle = [](const std::string& line) {
    LineParse parsed = parse_line(line);
    if (parsed.status == LineParse::Status::Message) {
      if (!parsed.message) std::abort();
      std::string out = parsed.message->render();
      // An outgoing line never holds a raw line feed.
      if (out.find('\n') != std::string::npos) std::abort();
      if (parsed.message->kind == Message::Kind::Request) {
        std::string answer = serialize(make_error(parsed.message->id, -32601, parsed.message->method));
        if (answer.find('\n') != std::string::npos) std::abort();
      }
    } else if (parsed.message) {
      std::abort();
    }
  };
  for (size_t at = 0; at < input.size(); at += chunk) {
    splitter.feed(input.substr(at, chunk));
    while (auto next = splitter.next()) {
      if (std::holds_alternative<LineSplitter::TooLong>(*next)) return 0;
      handle(std::get<std::string>(*next));
    }
  }
  if (auto rest = splitter.rest()) handle(*rest);
  return 0;
}
