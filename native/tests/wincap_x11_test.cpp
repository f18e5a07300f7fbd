// The X11 capture session on a private Xvfb: a window parked with 8 pixels on the screen is
// read whole, a hidden window starts delivering once shown, and a window destroyed during
// capture does not end the process.
#include "sender_fixtures.hpp"
#include "spout_shim/local_share_reader.hpp"
#include "wincap/x11_capture.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

using namespace tavro;
using namespace std::chrono_literals;

namespace {

/// A private X server for one test process.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // The server writes the number and the newline separately, and ends if it cannot
    // write the newline: read up to it before letting go of the pipe.
    std::string num;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') num += c;
    close(fds[0]);
    if (num.empty()) return;
    display_ = ":" + num;
    setenv("DISPLAY", display_.c_str(), 1);
    // As the host does on its main thread before any capture starts.
    install_x_error_handler();
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return !display_.empty(); }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

/// A plain X window painted in four colours with a yellow band along its right edge.
struct TestWindow {
  Display* dpy;
  Window win;
  GC gc;
  int w, h;
  TestWindow(int x, int y, int w, int h, bool map) : w(w), h(h) {
    dpy = XOpenDisplay(nullptr);
    if (!dpy) {
      ADD_FAILURE() << "cannot open " << (getenv("DISPLAY") ? getenv("DISPLAY") : "(no DISPLAY)");
      std::abort();
    }
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0;
    win = XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                        CWOverrideRedirect | CWBackPixel, &a);
    gc = XCreateGC(dpy, win, 0, nullptr);
    if (map) show();
    XSync(dpy, False);
  }
  ~TestWindow() {
    XFreeGC(dpy, gc);
    if (win) XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);
  }
  void show() {
    XMapWindow(dpy, win);
    XSync(dpy, False);
  }
  void paint() {
    auto fill = [&](unsigned long rgb, int x, int y, int fw, int fh) {
      XSetForeground(dpy, gc, rgb);
      XFillRectangle(dpy, win, gc, x, y, fw, fh);
    };
    fill(0xff0000, 0, 0, w / 2, h / 2);
    fill(0x00ff00, w / 2, 0, w - w / 2, h / 2);
    fill(0x0000ff, 0, h / 2, w / 2, h - h / 2);
    fill(0xffffff, w / 2, h / 2, w - w / 2, h - h / 2);
    fill(0xffff00, w - 40, 0, 40, h);
    XSync(dpy, False);
  }
  void destroy() {
    XDestroyWindow(dpy, win);
    win = 0;
    XSync(dpy, False);
  }
};

struct Rig {
  std::string name = senders_test::unique_share_name("x11");
  std::shared_ptr<SenderPool> pool;
  std::shared_ptr<SharedOutputStats> stats = std::make_shared<SharedOutputStats>();
  std::shared_ptr<std::atomic<uint64_t>> generation = std::make_shared<std::atomic<uint64_t>>(1);
  Rig() {
    SenderPoolOptions o;
    o.name = name;
    o.ndi_runtime = [] { return static_cast<const NdiRuntime*>(nullptr); };
    pool = std::make_shared<SenderPool>(std::move(o));
    pool->capture_owns.store(true);
  }
  CaptureInputs inputs(Window w) { return {static_cast<unsigned long>(w), stats, pool, generation, 1, {}}; }
  /// Repaints until the share holds a frame that satisfies pred.
  bool wait_frame(TestWindow& tw, const std::function<bool(const LocalShareFrame&)>& pred, LocalShareFrame& out) {
    LocalShareReader r(name);
    auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      tw.paint();
      if (r.read(out) && pred(out)) return true;
      std::this_thread::sleep_for(30ms);
    }
    return false;
  }
};

const uint8_t* px(const LocalShareFrame& f, uint32_t x, uint32_t y) { return &f.pixels[(y * f.width + x) * 4]; }

bool near(const uint8_t* p, int b, int g, int r) {
  return std::abs(p[0] - b) <= 12 && std::abs(p[1] - g) <= 12 && std::abs(p[2] - r) <= 12 && p[3] == 255;
}

}  // namespace

TEST(WincapX11, AParkedWindowIsReadWholeAndScaledTo1080p) {
  Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "Xvfb is not available";
  Rig rig;
  // 8 pixels on the screen, 1272 beyond its right edge.
  TestWindow tw(1912, 180, 1280, 720, true);
  testing::internal::CaptureStdout();
  auto made = start_window_capture(rig.inputs(tw.win));
  ASSERT_TRUE(made.ok()) << made.error;
  LocalShareFrame f;
  bool got = rig.wait_frame(tw, [](const LocalShareFrame& f) { return near(px(f, 480, 270), 0, 0, 255); }, f);
  made.value.reset();
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got) << "no frame with the window's picture";
  EXPECT_EQ(f.width, 1920u);
  EXPECT_EQ(f.height, 1080u);
  EXPECT_EQ(f.format, 87u);
  EXPECT_TRUE(near(px(f, 1400, 270), 0, 255, 0)) << "top right, off the screen";
  EXPECT_TRUE(near(px(f, 480, 810), 255, 0, 0)) << "bottom left, off the screen";
  EXPECT_TRUE(near(px(f, 1400, 810), 255, 255, 255)) << "bottom right, off the screen";
  EXPECT_TRUE(near(px(f, 1905, 540), 0, 255, 255)) << "the right edge band";
  bool opaque = true;
  for (std::size_t i = 3; i < f.pixels.size(); i += 4) opaque = opaque && f.pixels[i] == 255;
  EXPECT_TRUE(opaque);
}

TEST(WincapX11, AHiddenWindowDeliversOnceShownAtItsOwnSize) {
  Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "Xvfb is not available";
  Rig rig;
  TestWindow tw(0, 0, 1920, 1080, false);
  testing::internal::CaptureStdout();
  auto made = start_window_capture(rig.inputs(tw.win));
  ASSERT_TRUE(made.ok()) << made.error;
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(LocalShareReader::listed(rig.name)) << "nothing to read while the window is not mapped";
  tw.show();
  LocalShareFrame f;
  bool got = rig.wait_frame(tw, [](const LocalShareFrame& f) { return near(px(f, 959, 0), 0, 0, 255); }, f);
  made.value.reset();
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got);
  // Unscaled: the seams are exact.
  EXPECT_EQ(std::memcmp(px(f, 959, 0), "\x00\x00\xff\xff", 4), 0);
  EXPECT_EQ(std::memcmp(px(f, 960, 0), "\x00\xff\x00\xff", 4), 0);
  EXPECT_EQ(std::memcmp(px(f, 1880, 0), "\x00\xff\xff\xff", 4), 0);
}

TEST(WincapX11, AWindowDestroyedDuringCaptureDoesNotEndTheProcess) {
  Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "Xvfb is not available";
  Rig rig;
  TestWindow tw(100, 100, 640, 360, true);
  testing::internal::CaptureStdout();
  auto made = start_window_capture(rig.inputs(tw.win));
  ASSERT_TRUE(made.ok()) << made.error;
  LocalShareFrame f;
  EXPECT_TRUE(rig.wait_frame(tw, [](const LocalShareFrame&) { return true; }, f));
  tw.destroy();
  std::this_thread::sleep_for(300ms);
  made.value.reset();  // every teardown step meets the missing window
  testing::internal::GetCapturedStdout();

  // A window id that does not exist fails the start with the server's text.
  auto bad = start_window_capture(rig.inputs(0x7fffff));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error, "BadWindow (invalid Window parameter) (0x00000003)");
}
