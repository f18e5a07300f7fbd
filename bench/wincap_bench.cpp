// Cost per frame of the window capture's main road: read the window with XShm, scale it
// to 1920x1080 (or not), make it opaque and send it to the senders (stand-in NDI runtime
// and the real local share), at 1280x720 and at 1920x1080. Uses $DISPLAY, or starts a
// private Xvfb when none is set. Run by hand; prints milliseconds per frame.
#include "output/senders/ndi.hpp"
#include "wincap/frame_handler.hpp"
#include "wincap/x11_capture.hpp"

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

using namespace tavro;

namespace {

// Starts Xvfb and lets it pick a free display number, which it writes to the pipe once it accepts
// clients. Reading that line is therefore also the wait for readiness. Returns -1 when no number
// arrives.
pid_t start_xvfb() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    // Reached only if exec failed. _exit leaves the stdio buffers copied by fork unflushed, so the
    // parent's output is not printed twice.
    _exit(127);
  }
  // The parent must drop its write end, or the read below would never see end of file when Xvfb
  // dies early.
  close(fds[1]);
  std::string num;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') num += c;
  close(fds[0]);
  if (num.empty()) return -1;
  // A reply of "7" becomes ":7", which XOpenDisplay(nullptr) then picks up.
  setenv("DISPLAY", (":" + num).c_str(), 1);
  return pid;
}

// Counts the calling thread only; time spent in the X server or in other threads is not in it.
double thread_cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Figures {
  double median, p95, cpu;
};

Figures measure(int w, int h, bool send, int frames) {
  Display* dpy = XOpenDisplay(nullptr);
  XSetWindowAttributes a{};
  // Keeps a window manager from moving or decorating the window.
  a.override_redirect = True;
  // Parked as the output window is: 8 pixels on the screen.
  Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), 1912, 0, w, h, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect, &a);
  XMapWindow(dpy, win);
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  // Paints eight vertical bars, each w / 8 wide: at 1280 pixels bar 1 covers x 160 to 319.
  for (int i = 0; i < 8; ++i) {
    XSetForeground(dpy, gc, 0x203040u * (i + 1));
    XFillRectangle(dpy, win, gc, i * w / 8, 0, w / 8, h);
  }
  // Waits until the server has handled the requests, so the window exists and is painted before
  // the capture opens it by id.
  XSync(dpy, False);

  SenderPoolOptions o;
  o.name = "TAVRO Zive bench " + std::to_string(getpid());
  // Static, so the runtime is loaded once for all rows and the pointer taken below stays valid
  // between calls.
  static auto rt = load_ndi_runtime(TAVRO_NDI_STANDIN_PATH);
  const NdiRuntime* ndi = rt.value ? &*rt.value : nullptr;
  o.ndi_runtime = [ndi] { return ndi; };
  auto pool = std::make_shared<SenderPool>(std::move(o));
  pool->capture_owns.store(true);
  auto stats = std::make_shared<SharedOutputStats>();
  auto gen = std::make_shared<std::atomic<uint64_t>>(1);

  X11WindowSource src;
  if (std::string err = src.open(win); !err.empty()) {
    std::fprintf(stderr, "capture: %s\n", err.c_str());
    std::exit(1);
  }
  FrameHandler handler(pool, stats, gen, 1, w, h);
  std::vector<double> wall;
  double cpu0 = 0;
  // Passes -10 to -1 warm up and are not recorded; the CPU clock is read at pass 0.
  for (int i = -10; i < frames; ++i) {
    if (i == 0) cpu0 = thread_cpu_ms();
    src.process_events();
    src.mark_changed();
    // The wall time starts after the event handling, while the CPU figure includes it.
    auto t = std::chrono::steady_clock::now();
    if (send) {
      on_frame_arrived(handler, &src);
    } else {
      auto f = src.try_get_next_frame();
      if (!f) std::exit(1);
    }
    if (i >= 0) wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  double cpu = (thread_cpu_ms() - cpu0) / frames;
  src.close();
  XDestroyWindow(dpy, win);
  XCloseDisplay(dpy);
  std::sort(wall.begin(), wall.end());
  // With 300 frames the median is wall[150] and p95 is wall[285].
  return {wall[wall.size() / 2], wall[wall.size() * 95 / 100], cpu};
}

}  // namespace

int main() {
  pid_t xvfb = -1;
  if (!std::getenv("DISPLAY")) xvfb = start_xvfb();
  // The statistics line would interleave with the table.
  std::fflush(stdout);
  int saved = dup(1);
  std::printf("%-34s %9s %9s %13s\n", "per frame", "median ms", "p95 ms", "CPU ms (thr)");
  std::fflush(stdout);
  struct Row {
    const char* what;
    int w, h;
    bool send;
  } rows[] = {
      {"capture only, 1280x720", 1280, 720, false},
      {"capture+scale+send 1280x720", 1280, 720, true},
      {"capture only, 1920x1080", 1920, 1080, false},
      {"capture+send 1920x1080 (unscaled)", 1920, 1080, true},
  };
  for (const Row& r : rows) {
    int devnull = open("/dev/null", O_WRONLY);
    // Points descriptor 1 at /dev/null while measuring and restores it from saved afterwards. The
    // table is flushed before each switch, or its buffered rows could go to /dev/null.
    dup2(devnull, 1);
    Figures f = measure(r.w, r.h, r.send, 300);
    dup2(saved, 1);
    close(devnull);
    std::printf("%-34s %9.2f %9.2f %13.2f\n", r.what, f.median, f.p95, f.cpu);
    std::fflush(stdout);
  }
  std::printf("target: under 8 ms per frame on one core (a 60 fps feed under half a core)\n");
  if (xvfb > 0) {
    kill(xvfb, SIGTERM);
    // Collects the ended server so that it does not remain as a zombie.
    waitpid(xvfb, nullptr, 0);
  }
  return 0;
}
