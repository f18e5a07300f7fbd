/*
 * Serves the embedded front end from a map keyed by absolute path: a caller finds an entry,
 * expands its brotli bytes into a buffer, and gets the content type separately from the path's
 * extension.
 */
#include "config.hpp"

#include <brotli/decode.h>

namespace fw {

const EmbeddedFile* AssetSet::find(const std::string& path) const {
  // add() stores paths unchanged while lookups force a leading slash, so entries must be added
  // with one: "index.html" is searched as "/index.html".
  std::string key = path.empty() || path[0] != '/' ? "/" + path : path;
  auto it = files_.find(key);
  return it == files_.end() ? nullptr : &it->second;
}

bool AssetSet::decompress(const EmbeddedFile& f, std::vector<uint8_t>& out) {
  out.resize(f.raw_size);
  // Passed in as the room in `out`, handed back as the bytes written; a shorter result than
  // raw_size also counts as damage.
  std::size_t decoded = f.raw_size;
  if (f.raw_size == 0) return true;
  auto r = BrotliDecoderDecompress(f.size, f.data, &decoded, out.data());
  if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != f.raw_size) {
    out.clear();
    return false;
  }
  return true;
}

std::vector<std::string> AssetSet::paths() const {
  std::vector<std::string> v;
  for (const auto& [k, _] : files_) v.push_back(k);
  return v;
}

std::string mime_for_path(const std::string& path) {
  auto dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  static const std::map<std::string, std::string> types = {
      {"html", "text/html"},        {"js", "text/javascript"},     {"mjs", "text/javascript"},
      {"css", "text/css"},          {"map", "application/json"},   {"json", "application/json"},
      {"txt", "text/plain"},        {"ttf", "font/ttf"},           {"woff2", "font/woff2"},
      {"hdr", "image/vnd.radiance"}, {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"png", "image/png"},         {"svg", "image/svg+xml"},      {"glb", "model/gltf-binary"},
      {"wasm", "application/wasm"}, {"webp", "image/webp"},        {"ico", "image/x-icon"},
  };
  // Matching is case-sensitive: "a.min.js" yields "js", but "A.PNG" falls to the default.
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace fw
