// Test-only: the window's commands without the window, for page tests that want the program's
// real answers. Each line of standard input is one call {"cmd": name, "args": {...}}; each answer
// is one line {"ok": true, "value": ...} or {"ok": false, "error": text}, as the bridge sends them.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "desktop/fake_shell.hpp"

int main() {
  using nlohmann::json;
  brindlex::desktop::test::Desk desk;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    const json call = json::parse(line, nullptr, false);
    const std::string name = call.is_object() ? call.value("cmd", std::string()) : std::string();
    auto c = desk(name, call.is_object() ? call.value("args", json::object()) : json::object());
    json out;
    if (!c.handled) out = {{"ok", false}, {"error", "Command " + name + " not found"}};
    else if (c.answer.ok) out = {{"ok", true}, {"value", json::parse(c.answer.text)}};
    else out = {{"ok", false}, {"error", c.answer.text}};
    std::cout << out.dump() << "\n" << std::flush;
  }
}
