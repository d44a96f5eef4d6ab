// Test-only: gives the end-to-end tests the same pipeline images as the gtest suites, from the
// same cache. Not part of the product.
//
//   brindlex_test_images image BEHAVIOUR     prints the image tag (built on first use); BEHAVIOUR is
//                                            success, failure, nothing, snakefile-error, missing-input, long-run
//                                            or exit:N (0..255); real-base is the real
//                                            Snakemake + bwa/samtools/bcftools base (minutes
//                                            the first time on a machine)
//   brindlex_test_images tag IMAGE NEWTAG    tags IMAGE also as NEWTAG
//   brindlex_test_images remove TAG          removes one tag (no error when it is missing)
//
// Exits 1 with the error on standard error when something fails.
#include <charconv>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "support/pipeline_images.hpp"

using namespace brindlex::test;

namespace {

int usage() {
  std::cerr << "usage: brindlex_test_images image BEHAVIOUR | tag IMAGE NEWTAG | remove TAG\n";
  return 1;
}

std::optional<int> exit_code_of(std::string_view word) {
  if (!word.starts_with("exit:")) return std::nullopt;
  word.remove_prefix(5);
  int code = -1;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), code);
  if (ec != std::errc() || end != word.data() + word.size() || code < 0 || code > 255) return std::nullopt;
  return code;
}

std::string image_of(std::string_view behaviour) {
  if (behaviour == "success") return pipeline_image(Behaviour::Success);
  if (behaviour == "failure") return pipeline_image(Behaviour::Failure);
  if (behaviour == "nothing") return pipeline_image(Behaviour::NothingToDo);
  if (behaviour == "snakefile-error") return pipeline_image(Behaviour::SnakefileError);
  if (behaviour == "missing-input") return pipeline_image(Behaviour::MissingInput);
  if (behaviour == "long-run") return pipeline_image(Behaviour::LongRun);
  if (behaviour == "real-base") return real_base_image();
  if (auto code = exit_code_of(behaviour)) return pipeline_exit_image(*code);
  throw std::invalid_argument("unknown behaviour: " + std::string(behaviour));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view cmd = argv[1];
  try {
    if (cmd == "image" && argc == 3) {
      std::cout << image_of(argv[2]) << std::endl;
    } else if (cmd == "tag" && argc == 4) {
      tag_pipeline_image(argv[2], argv[3]);
    } else if (cmd == "remove" && argc == 3) {
      remove_image(argv[2]);
    } else {
      return usage();
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  return 0;
}
