/*
 * Answers the window's requests from Brotli data held in memory. answer_asset_request reduces the
 * address to a decoded path, tries a series of keys through get_asset, and labels the first one
 * that unpacks with the type chosen by type_for. Each request unpacks its file again, and no state
 * is shared between requests.
 */
#include "desktop/assets.hpp"

#include <brotli/decode.h>

namespace brindlex::embedded {
EmbeddedSet frontend();
}

namespace brindlex::desktop {

EmbeddedSet packed_frontend() { return embedded::frontend(); }

std::optional<std::string> get_asset(EmbeddedSet store, std::string_view key) {
  auto packed = find_embedded(store, key);
  if (!packed) return std::nullopt;
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return std::nullopt;
  std::string out;
  const auto* next_in = reinterpret_cast<const uint8_t*>(packed->data());
  size_t avail_in = packed->size();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The starting value forces a first pass. Each pass drains up to 16384 bytes, so a 40000-byte
  // file takes three: 16384, 16384 and 7232. All input is supplied at once, so a request for more
  // input ends the loop.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buf[16384];
    uint8_t* next_out = buf;
    size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  }
  // Freed before the result is judged, so both returns below are covered.
  BrotliDecoderDestroyInstance(s);
  // A truncated stream (NEEDS_MORE_INPUT) or trailing bytes count as undecodable.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

namespace {

std::string percent_decode(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Malformed or cut-off escapes stay as they are: %41b becomes Ab, while %4 and %zz are copied
    // unchanged.
    if (path[i] == '%' && i + 2 < path.size() && hex(path[i + 1]) >= 0 && hex(path[i + 2]) >= 0) {
      out += static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string type_for(std::string_view key, std::string_view path, std::string_view body) {
  if (body.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  // Judged by the key that was found, not the path asked for: a missing /old.js is answered with
  // /index.html and must not be labelled as a script.
  if (ends_with(key, ".html")) return "text/html";
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A dot before the last slash belongs to a directory: v1.2/about has no extension.
  std::string_view ext = (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
                             ? std::string_view{}
                             : path.substr(dot + 1);
  if (ext == "js") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  return "text/html";
}

}  // namespace

AssetResponse answer_asset_request(EmbeddedSet store, std::string_view url, std::string_view origin) {
  std::string_view path = url;
  if (path.starts_with(origin)) path.remove_prefix(origin.size());
  // Cut before decoding, so an escaped %3F stays part of the file name.
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string requested = percent_decode(path);
  if (requested.empty()) requested = "index.html";
  else if (requested.front() == '/') requested.erase(0, 1);

  AssetResponse resp;
  resp.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  resp.headers.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
  resp.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // For docs the order is /docs, /docs.html, /docs/index.html, /index.html. A file that fails to
  // unpack is passed over like a missing one.
  for (const std::string& key :
       {"/" + requested, "/" + requested + ".html", "/" + requested + "/index.html", std::string("/index.html")}) {
    auto body = get_asset(store, key);
    if (!body) continue;
    resp.content_type = type_for(key, requested, *body);
    resp.body = std::move(*body);
    resp.headers.emplace_back("Content-Type", resp.content_type);
    return resp;
  }
  // Reached only when /index.html itself is missing or does not unpack.
  resp.status = 500;
  resp.content_type = "text/plain";
  resp.body = "asset not found: index.html";
  resp.headers.emplace_back("Content-Type", resp.content_type);
  return resp;
}

}  // namespace brindlex::desktop
