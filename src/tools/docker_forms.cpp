#include "tools/docker_forms.hpp"

#include "base/clean_content.hpp"
#include "base/shell_escape.hpp"

namespace brindlex {

std::string image_label_option(std::string_view image) {
  return "--label " + quote_word(std::string(kImageLabel) + "=" + std::string(image)) + " ";
}

std::string pipeline_containers_command(std::string_view image, bool all) {
  const std::string ps = all ? "docker ps -a" : "docker ps";
  const std::string q = quote_word(image);
  return "{ " + ps + " -q --filter " + quote_word("label=" + std::string(kImageLabel) + "=" + std::string(image)) +
         "; " + ps + " --filter name=-run --format '{{.ID}} {{.Image}}' | while read -r i m; do case $m in " + q + "|" +
         q + ":latest|localhost/" + q + "|localhost/" + q + ":latest) echo \"$i\" ;; esac; done; } 2>/dev/null | "
         "sort -u";
}

std::string docker_said(std::string_view output) {
  constexpr std::string_view notice = "Emulate Docker CLI using podman.";
  std::string out;
  while (!output.empty()) {
    const auto nl = std::min(output.find('\n'), output.size());
    const std::string_view line = output.substr(0, nl);
    output.remove_prefix(std::min(nl + 1, output.size()));
    if (line.starts_with(notice)) continue;
    out.append(line);
    out += '\n';
  }
  return std::string(trim_unicode_space(out));
}

}  // namespace brindlex
