// Time to answer one window request from the packed front end (each answer decompresses anew).
//   bench_desktop_assets_bench [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/assets.hpp"

// Unpacks each stored file once to print packed and raw totals, then requests a fixed list of
// paths `rounds` times each and prints the mean time and body size per answer.
int main(int argc, char** argv) {
  using namespace brindlex::desktop;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  const auto store = packed_frontend();
  std::size_t packed = 0, raw = 0;
  for (const auto& f : store) {
    packed += f.bytes.size();
    // The result is dereferenced unchecked, which relies on each path listed in the store being
    // found by get_asset.
    raw += get_asset(store, f.path)->size();
  }
  std::printf("%zu files, %zu bytes packed, %zu bytes unpacked\n", store.size(), packed, raw);
  for (const char* path : {"/index.html", "/app.js", "/machine.js", "/style.css", "/logo.png", "/no-such-page"}) {
    const std::string url = std::string("brindlex://app") + path;
    std::size_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) bytes += answer_asset_request(store, url, "brindlex://app").body.size();
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds;
    // bytes is summed over the rounds, so dividing gives one answer's size.
    std::printf("%-14s %8zu bytes  %8.1f us per answer\n", path, bytes / rounds, us);
  }
}
