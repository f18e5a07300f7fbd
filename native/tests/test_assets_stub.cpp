// The unit tests do not embed the real front end; one small page stands in for it.
#include "app/app_config.hpp"

#include <brotli/encode.h>

#include <string>
#include <vector>

namespace tavro {

void register_embedded_assets(fw::AssetSet& set) {
  static const std::string page = "<!doctype html><title>TAVRO Zive</title><div id=root></div>";
  static std::vector<uint8_t> comp(BrotliEncoderMaxCompressedSize(page.size()));
  size_t n = comp.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, page.size(),
                        reinterpret_cast<const uint8_t*>(page.data()), &n, comp.data());
  set.add("/index.html", fw::EmbeddedFile{comp.data(), n, page.size(), "text/html"});
}

}  // namespace tavro
