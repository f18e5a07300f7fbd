// Which CPU scaler brings captured BGRA frames to 1920x1080 fastest on one core: libyuv's
// ARGBScale or libswscale, each with the filters worth considering. Prints milliseconds per
// frame for each input size; run by hand.
#include <libyuv/scale_argb.h>
extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr int kOutW = 1920, kOutH = 1080;

// Fills a BGRA picture whose rows are stride bytes apart; stride must be at least w * 4, and bytes
// beyond that stay zero. Pixel (5, 3) becomes 6, 15, 15, 255.
std::vector<uint8_t> picture(int w, int h, int stride) {
  std::vector<uint8_t> px(static_cast<std::size_t>(stride) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[static_cast<std::size_t>(stride) * y + x * 4];
      p[0] = static_cast<uint8_t>(x ^ y);
      p[1] = static_cast<uint8_t>(x * 3);
      p[2] = static_cast<uint8_t>(y * 5);
      p[3] = 255;
    }
  return px;
}

// Runs fn once untimed and then runs times; with 40 runs the result is sorted sample 20, so a few
// slow passes do not move it. runs must be at least 1.
double median_ms(const std::function<void()>& fn, int runs) {
  fn();  // warm caches and any lazy set-up
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = std::chrono::steady_clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main() {
  // Two enlargements of the same shape, one input that stretches unevenly (1.92 across, 1.08
  // down), and one halving.
  const int sizes[][2] = {{1280, 720}, {1600, 900}, {1000, 1000}, {3840, 2160}};
  std::vector<uint8_t> out(static_cast<std::size_t>(kOutW) * kOutH * 4);
  std::printf("%-12s %-28s %10s\n", "input", "scaler", "ms/frame");
  for (auto& s : sizes) {
    int w = s[0], h = s[1];
    // For a 1280-pixel row this is 5184 bytes, of which 5120 are pixels.
    int stride = w * 4 + 64;  // captured rows carry padding
    auto in = picture(w, h, stride);
    char name[32];
    std::snprintf(name, sizeof name, "%dx%d", w, h);
    struct Yuv {
      const char* label;
      libyuv::FilterMode mode;
    } yuv[] = {{"libyuv bilinear", libyuv::kFilterBilinear}, {"libyuv box", libyuv::kFilterBox}};
    for (auto& y : yuv) {
      double ms = median_ms(
          [&] { libyuv::ARGBScale(in.data(), stride, w, h, out.data(), kOutW * 4, kOutW, kOutH, y.mode); }, 40);
      std::printf("%-12s %-28s %10.2f\n", name, y.label, ms);
    }
    struct Sws {
      const char* label;
      int flags;
    } sws[] = {{"libswscale fast bilinear", SWS_FAST_BILINEAR}, {"libswscale bilinear", SWS_BILINEAR}};
    for (auto& f : sws) {
      // Created outside the timed function, so the figure covers scaling alone. Flags and sizes
      // are fixed per context, hence a new one for each filter and input.
      SwsContext* ctx = sws_getContext(w, h, AV_PIX_FMT_BGRA, kOutW, kOutH, AV_PIX_FMT_BGRA, f.flags, nullptr,
                                       nullptr, nullptr);
      if (!ctx) {
        std::printf("%-12s %-28s %10s\n", name, f.label, "n/a");
        // A conversion the library declines gets an n/a row and the others still run.
        continue;
      }
      // BGRA is a packed format, so only the first plane and its stride are used.
      const uint8_t* src[4] = {in.data(), nullptr, nullptr, nullptr};
      int src_stride[4] = {stride, 0, 0, 0};
      uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
      int dst_stride[4] = {kOutW * 4, 0, 0, 0};
      double ms = median_ms([&] { sws_scale(ctx, src, src_stride, 0, h, dst, dst_stride); }, 40);
      std::printf("%-12s %-28s %10.2f\n", name, f.label, ms);
      sws_freeContext(ctx);
    }
  }
  return 0;
}
