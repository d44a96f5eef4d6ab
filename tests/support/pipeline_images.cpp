#include "support/pipeline_images.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "support/docker_image_lock.hpp"
#include "support/source_path.hpp"
#include "support/test_host.hpp"

namespace brindlex::test {
namespace fs = std::filesystem;

namespace {

fs::path testhost_dir(const char* name) { return test::source_path("tests/support/testhost") / name; }

fs::path context_dir() { return testhost_dir("pipeline"); }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// FNV-1a: stable across processes and builds, so every test process agrees on the tag.
std::uint32_t fnv1a(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::mutex cache_mutex;
std::map<std::string, std::string> cache;  // behaviour word -> tag

std::string image_for(const std::string& word) {
  std::lock_guard lock(cache_mutex);
  if (auto it = cache.find(word); it != cache.end()) return it->second;
  TestHost::get();  // the Docker engine comes up with the test host
  const fs::path ctx = context_dir();
  const std::string files = slurp(ctx / "Dockerfile") + '\0' + slurp(ctx / "snakemake") + '\0' + word;
  const std::string tag = fmt::format("brindlex-testpipe-{}:{:08x}", word, fnv1a(files));
  // One build at a time across test processes; a waiting process then finds the image. No prune
  // may take the layers of the build in progress.
  const std::string cmd = fmt::format(
      "flock -s {} flock /tmp/brindlex-testpipe.lock sh -c {} 2>&1", quote_word(kDockerImageLockPath),
      quote_command(fmt::format("docker image inspect {0} >/dev/null 2>&1 || DOCKER_BUILDKIT=0 docker build -q "
                           "--build-arg BEHAVIOUR={1} -t {0} {2}",
                           quote_word(tag), quote_word(word), quote_word(ctx.string()))));
  auto r = run_local(cmd);
  if (r.status != 0) throw std::runtime_error("pipeline image build failed for " + tag + ":\n" + r.output);
  cache.emplace(word, tag);
  return tag;
}

}  // namespace

std::string real_base_image() {
  static std::mutex base_mutex;
  static std::string built;
  std::lock_guard lock(base_mutex);
  if (!built.empty()) return built;
  TestHost::get();
  const fs::path dir = testhost_dir("realbase");
  const std::string files = slurp(dir / "packages") + '\0' + slurp(dir / "build.sh");
  const std::string tag = fmt::format("brindlex-realbase:{:08x}", fnv1a(files));
  // One build at a time; the script holds the image lock only while the image enters the engine, so
  // the minutes of mmdebstrap keep no prune of other tests waiting.
  const std::string cmd = fmt::format("flock /tmp/brindlex-realbase.lock bash {} {} {} 2>&1",
                                      quote_word((dir / "build.sh").string()), quote_word(tag), quote_word(kDockerImageLockPath));
  auto r = run_local(cmd);
  if (r.status != 0) throw std::runtime_error("real base image build failed for " + tag + ":\n" + r.output);
  built = tag;
  return built;
}

std::string pipeline_image(Behaviour behaviour) {
  switch (behaviour) {
    case Behaviour::Success: return image_for("success");
    case Behaviour::Failure: return image_for("failure");
    case Behaviour::NothingToDo: return image_for("nothing");
    case Behaviour::SnakefileError: return image_for("snakefile-error");
    case Behaviour::MissingInput: return image_for("missing-input");
    case Behaviour::LongRun: return image_for("long");
  }
  throw std::logic_error("unknown pipeline behaviour");
}

std::string pipeline_exit_image(int exit_code) {
  if (exit_code < 0 || exit_code > 255) throw std::invalid_argument("exit code out of range");
  return image_for("exit" + std::to_string(exit_code));
}

void tag_pipeline_image(const std::string& image, const std::string& new_tag) {
  auto r = run_local("docker tag " + quote_word(image) + " " + quote_word(new_tag) + " 2>&1");
  if (r.status != 0) throw std::runtime_error("docker tag " + new_tag + " failed: " + r.output);
}

void remove_image(const std::string& tag) { run_local("docker rmi -f " + quote_word(tag) + " >/dev/null 2>&1"); }

std::string pipeline_name_of(std::string_view image_tag) {
  std::string_view s = image_tag;
  if (s.starts_with("brindlex-")) s.remove_prefix(9);
  if (auto c = s.find(':'); c != std::string_view::npos) s = s.substr(0, c);
  return std::string(s);
}

}  // namespace brindlex::test
