/*
 * Captures one X11 window over its own connection and feeds its pictures to on_frame_arrived from
 * a dedicated thread. start_window_capture opens the source on the caller's thread; the pump loop
 * then turns X events into flags, sleeps on the connection and a wake descriptor, and lets the
 * frame handler pull a picture at most about 60 times a second. Refused requests surface in
 * sync_errors, which reads the slot that the process-wide error handler fills for each tracked
 * connection, so install_x_error_handler has to run before a capture starts. Teardown joins the
 * thread before it touches the source.
 */
#include "x11_capture.hpp"

#include "wincap/frame_handler.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace tavro {

namespace {

// The first error seen on each of the capture's connections since it was last cleared.
std::mutex g_errors_mu;
// A connection is tracked while it has an entry here; the value 0 means no error so far.
std::unordered_map<Display*, int> g_errors;
XErrorHandler g_previous_handler = nullptr;

int on_x_error(Display* dpy, XErrorEvent* ev) {
  {
    std::lock_guard lk(g_errors_mu);
    auto it = g_errors.find(dpy);
    if (it != g_errors.end()) {
      // Later errors often only follow from the first, so the first code stays until sync_errors
      // takes it.
      if (it->second == 0) it->second = ev->error_code;
      return 0;
    }
  }
  // Reached with the lock released, so the earlier handler never runs under g_errors_mu.
  return g_previous_handler ? g_previous_handler(dpy, ev) : 0;
}

void track_errors(Display* dpy, bool on) {
  std::lock_guard lk(g_errors_mu);
  if (on)
    g_errors[dpy] = 0;
  else
    g_errors.erase(dpy);
}

/// Waits for the server to answer everything sent so far; the first error since the last
/// call, or 0.
int sync_errors(Display* dpy) {
  // Xlib queues requests and errors arrive later; after this round trip the handler has run for
  // everything sent before it.
  XSync(dpy, False);
  std::lock_guard lk(g_errors_mu);
  int& e = g_errors[dpy];
  return std::exchange(e, 0);
}

// Frames are taken at most once per display refresh, as a compositor would deliver them.
constexpr auto kMinFrameInterval = std::chrono::microseconds(1'000'000 / 60);

/// A shared-memory image that the server writes the window's picture into.
struct ShmImage {
  Display* dpy = nullptr;
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool attached = false;

  ~ShmImage() {
    // Needs an open connection, so the last reference to the image must go before XCloseDisplay.
    if (attached) XShmDetach(dpy, &shm);
    if (image) {
      // Neither the segment nor the segment record is Xlib's memory to free.
      image->data = nullptr;
      // obdata points at the shm member of this very struct, and XDestroyImage would pass it to
      // free.
      image->obdata = nullptr;
      XDestroyImage(image);
    }
    // shmat reports failure as -1, not null; null means that attaching was never tried.
    if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
  }
};

}  // namespace

struct X11WindowSource::Impl {
  void handle(const XEvent& ev);
  bool name_pixmap();
  std::shared_ptr<ShmImage> make_image(uint32_t width, uint32_t height);

  // Null while closed, which makes a second close(), such as the destructor's, return at once.
  Display* dpy_ = nullptr;
  ::Window win_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  int damage_event_ = 0;
  Damage damage_ = 0;
  bool redirected_ = false;
  Pixmap pixmap_ = 0;
  std::shared_ptr<ShmImage> image_;
  int32_t content_w_ = 0, content_h_ = 0;
  bool viewable_ = false;
  // Never reset once the window is destroyed; from then on no frame is read and no pixmap is
  // named.
  bool gone_ = false;
  bool damaged_ = true;  // the first frame needs no change to announce it
  bool need_name_ = true;
};

X11WindowSource::X11WindowSource() : d_(std::make_unique<Impl>()) {}

X11WindowSource::~X11WindowSource() { close(); }

void X11WindowSource::close() {
  Impl& d = *d_;
  if (!d.dpy_) return;
  // Each step may fail (the window may be gone); the errors are only collected.
  if (d.damage_ && !d.gone_) XDamageDestroy(d.dpy_, d.damage_);
  if (d.redirected_ && !d.gone_) XCompositeUnredirectWindow(d.dpy_, d.win_, CompositeRedirectAutomatic);
  if (d.pixmap_) XFreePixmap(d.dpy_, d.pixmap_);
  // Must precede XCloseDisplay, because dropping the last reference detaches the segment over this
  // connection.
  d.image_.reset();
  // Collects the errors of the steps above while the connection is still tracked; after untracking
  // they would go to the previous handler.
  sync_errors(d.dpy_);
  track_errors(d.dpy_, false);
  XCloseDisplay(d.dpy_);
  d.dpy_ = nullptr;
}

int X11WindowSource::connection_fd() const { return d_->dpy_ ? ConnectionNumber(d_->dpy_) : -1; }
int32_t X11WindowSource::width() const { return d_->content_w_; }
int32_t X11WindowSource::height() const { return d_->content_h_; }
bool X11WindowSource::frame_waiting() const { return d_->damaged_ && d_->viewable_ && !d_->gone_; }
void X11WindowSource::mark_changed() { d_->damaged_ = true; }

void X11WindowSource::process_events() {
  Impl& d = *d_;
  // XPending also flushes queued requests and picks up events that an earlier round trip already
  // read off the socket.
  while (XPending(d.dpy_) > 0) {
    XEvent ev;
    XNextEvent(d.dpy_, &ev);
    d.handle(ev);
  }
}

// An early return leaves the connection open and the flags set; close() uses them to undo just
// what was done.
std::string X11WindowSource::open(unsigned long window) {
  Impl& d = *d_;
  Display*& dpy_ = d.dpy_;
  int& damage_event_ = d.damage_event_;
  dpy_ = XOpenDisplay(nullptr);
  if (!dpy_) return std::string("cannot open X display '") + XDisplayName(nullptr) + "'";
  track_errors(dpy_, true);

  int ev_base = 0, err_base = 0, major = 0, minor = 2;
  // Composite 0.2 is the first version that can name a window's pixmap: 0.1 is refused, 0.4 and
  // 1.0 pass.
  bool composite = XCompositeQueryExtension(dpy_, &ev_base, &err_base) && XCompositeQueryVersion(dpy_, &major, &minor) &&
                   (major > 0 || minor >= 2);
  bool shm = XShmQueryExtension(dpy_);
  bool damage = XDamageQueryExtension(dpy_, &damage_event_, &err_base);
  if (!composite || !shm || !damage)
    return "X11 window capture unsupported on this display (Composite 0.2, MIT-SHM and DAMAGE are needed)";

  auto& win_ = d.win_;
  auto& visual_ = d.visual_;
  auto& depth_ = d.depth_;
  win_ = static_cast<::Window>(window);
  XWindowAttributes attr{};
  Status ok = XGetWindowAttributes(dpy_, win_, &attr);
  if (int e = sync_errors(dpy_)) return x_error_text(dpy_, e);
  if (!ok) return "XGetWindowAttributes failed";
  visual_ = attr.visual;
  depth_ = attr.depth;
  // These masks in little-endian order give the B,G,R,x bytes CapturedFrame promises without
  // conversion: pure red, 0x00ff0000, lies in memory as 00 00 ff 00.
  if ((depth_ != 24 && depth_ != 32) || !visual_ || visual_->red_mask != 0xff0000 || visual_->green_mask != 0xff00 ||
      visual_->blue_mask != 0xff || ImageByteOrder(dpy_) != LSBFirst) {
    return "unsupported pixel format of the window (depth " + std::to_string(depth_) + ")";
  }
  d.content_w_ = attr.width;
  d.content_h_ = attr.height;
  d.viewable_ = attr.map_state == IsViewable;

  // Our own event mask on our own connection: the toolkit's selection is untouched.
  XSelectInput(dpy_, win_, StructureNotifyMask);
  // Automatic redirection leaves the server drawing the window on screen as usual.
  XCompositeRedirectWindow(dpy_, win_, CompositeRedirectAutomatic);
  d.redirected_ = true;
  // NonEmpty sends one event when the damage region stops being empty, so each read has to
  // subtract the damage or no further event comes.
  d.damage_ = XDamageCreate(dpy_, win_, XDamageReportNonEmpty);
  if (int e = sync_errors(dpy_)) return x_error_text(dpy_, e);
  // An unmapped window is accepted too; its pixmap is named once MapNotify has arrived.
  if (d.viewable_ && !d.name_pixmap()) return "cannot name the window's pixmap";
  return {};
}

// On any failure the half-built image is dropped and its destructor undoes the steps that were
// taken.
std::shared_ptr<ShmImage> X11WindowSource::Impl::make_image(uint32_t width, uint32_t height) {
  auto img = std::make_shared<ShmImage>();
  img->dpy = dpy_;
  img->image = XShmCreateImage(dpy_, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr, &img->shm, width, height);
  if (!img->image || img->image->bits_per_pixel != 32) return nullptr;
  // At 1920x1080 with unpadded rows this is 7680 * 1080 = 8,294,400 bytes.
  std::size_t bytes = static_cast<std::size_t>(img->image->bytes_per_line) * img->image->height;
  img->shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (img->shm.shmid < 0) return nullptr;
  img->shm.shmaddr = static_cast<char*>(shmat(img->shm.shmid, nullptr, 0));
  img->image->data = img->shm.shmaddr;
  img->shm.readOnly = False;
  bool ok = img->shm.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(dpy_, &img->shm);
  img->attached = ok;
  // XShmAttach only queues the request. The server must have attached before the segment is marked
  // for removal below, and a refusal shows up only here.
  int e = ok ? sync_errors(dpy_) : 0;
  // Marked for removal at once: the segment goes with the last detach, even after a crash.
  shmctl(img->shm.shmid, IPC_RMID, nullptr);
  if (!ok || e) {
    // The server refused the attach, so there is nothing to detach there; the local mapping is
    // still released.
    if (e) img->attached = false;
    return nullptr;
  }
  return img;
}

bool X11WindowSource::Impl::name_pixmap() {
  // A pixmap named for the window keeps the size and content it had when named: after a
  // resize or a new mapping it is named again.
  if (pixmap_) XFreePixmap(dpy_, pixmap_);
  pixmap_ = XCompositeNameWindowPixmap(dpy_, win_);
  ::Window root;
  int x, y;
  unsigned w = 0, h = 0, border, depth;
  // The size comes from the pixmap itself, since the last reported window size may not match it
  // and XShmGetImage fails when asked for an area outside the drawable.
  Status got = XGetGeometry(dpy_, pixmap_, &root, &x, &y, &w, &h, &border, &depth);
  if (sync_errors(dpy_) || !got || w == 0 || h == 0) {
    // The pixmap id may not exist on the server; freeing it would only add an error.
    pixmap_ = 0;
    return false;
  }
  need_name_ = false;
  // An image of the same size is reused. Otherwise the old one lives on for as long as a frame
  // holds it.
  if (!image_ || static_cast<uint32_t>(image_->image->width) != w || static_cast<uint32_t>(image_->image->height) != h) {
    image_ = make_image(w, h);
    if (!image_) return false;
  }
  return true;
}

// The arguments are not used, as name_pixmap asks the server for the size. The frame handler calls
// this while holding a frame of the old image, which stays valid through its hold.
bool X11WindowSource::recreate(int32_t width, int32_t height) {
  if (!d_->viewable_ || d_->gone_) return false;
  return d_->name_pixmap();
}

std::optional<CapturedFrame> X11WindowSource::try_get_next_frame() {
  Impl& d = *d_;
  auto& damaged_ = d.damaged_;
  auto& dpy_ = d.dpy_;
  auto& pixmap_ = d.pixmap_;
  auto& image_ = d.image_;
  if (!damaged_ || !d.viewable_ || d.gone_) return std::nullopt;
  damaged_ = false;
  // Cleared before the read, so a change during the read announces the next frame.
  if (d.damage_) XDamageSubtract(dpy_, d.damage_, 0, 0);
  if ((d.need_name_ || !pixmap_ || !image_) && !d.name_pixmap()) return std::nullopt;
  Bool ok = XShmGetImage(dpy_, pixmap_, image_->image, 0, 0, AllPlanes);
  // sync_errors stands first so that it runs even when the call failed; a leftover error would be
  // blamed on the next request.
  if (sync_errors(dpy_) || !ok) return std::nullopt;
  CapturedFrame f;
  f.content_width = d.content_w_;
  f.content_height = d.content_h_;
  f.pixels = reinterpret_cast<uint8_t*>(image_->image->data);
  f.width = static_cast<uint32_t>(image_->image->width);
  f.height = static_cast<uint32_t>(image_->image->height);
  f.pitch = static_cast<uint32_t>(image_->image->bytes_per_line);
  // Keeps the memory alive but not its content: the next read may write into the same image, so a
  // frame has to be used up before then.
  f.hold = image_;
  return f;
}

void X11WindowSource::Impl::handle(const XEvent& ev) {
  // The server assigns the event base at run time, so this type cannot be a case label below.
  if (ev.type == damage_event_ + XDamageNotify) {
    damaged_ = true;
    return;
  }
  switch (ev.type) {
    case ConfigureNotify:
      // Only the size is noted here; the handler sees the mismatch and calls recreate. Going from
      // 1280x720 to 1600x900, the next frame may still hold 1280x720 pixels and is cropped to
      // those.
      if (ev.xconfigure.window == win_) {
        content_w_ = ev.xconfigure.width;
        content_h_ = ev.xconfigure.height;
      }
      break;
    case MapNotify:
      if (ev.xmap.window == win_) {
        viewable_ = true;
        need_name_ = true;
        damaged_ = true;
      }
      break;
    case UnmapNotify:
      if (ev.xunmap.window == win_) viewable_ = false;
      break;
    case DestroyNotify:
      if (ev.xdestroywindow.window == win_) {
        // The server freed the damage object with the window; the named pixmap is still ours.
        gone_ = true;
        viewable_ = false;
        damage_ = 0;
      }
      break;
    default:
      break;
  }
}

namespace {

/// A running capture: the source and the thread that turns its changes into frames.
class XWindowCapture final : public CaptureSession {
 public:
  ~XWindowCapture() override {
    if (pump_.joinable()) {
      // Set before the wake-up write, so the woken thread finds it true when it tests the loop
      // condition.
      stopping_.store(true);
      uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
      // The source serves one thread at a time, so it may be closed only after the pump has ended.
      pump_.join();
    }
    handler_.reset();
    source_.close();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  std::string start(const CaptureInputs& in) {
    if (std::string err = source_.open(in.window); !err.empty()) return err;
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return std::string("eventfd: ") + std::strerror(errno);
    handler_ = std::make_shared<FrameHandler>(in.senders, in.stats, in.generation, in.session_generation,
                                              source_.width(), source_.height(), in.now);
    try {
      // Started last, because the thread uses the source, the handler and the descriptor at once.
      pump_ = std::thread([this] { pump(); });
    } catch (const std::system_error& e) {
      return e.what();
    }
    return {};
  }

 private:
  void pump() {
    pthread_setname_np(pthread_self(), "tavro-wincap-fr");
    // The wake descriptor is never read, so a stop written just before poll still makes it return.
    pollfd fds[2] = {{source_.connection_fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // Dated one interval back so that the first frame need not wait.
    auto last = std::chrono::steady_clock::now() - kMinFrameInterval;
    while (!stopping_.load()) {
      source_.process_events();
      int timeout = -1;
      if (source_.frame_waiting()) {
        auto now = std::chrono::steady_clock::now();
        if (now - last >= kMinFrameInterval) {
          // Taken before the work, so handling time counts towards the interval: after 5 ms of
          // work about 11.7 ms remain.
          last = now;
          on_frame_arrived(*handler_, &source_);
          // Reading a frame makes round trips that can pull events into Xlib's queue, where poll
          // cannot see them; they are drained before sleeping.
          continue;
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kMinFrameInterval - (now - last));
        // Rounded up, since the cast truncates: 10,000 us after the last frame 6,666 us remain,
        // giving 6 + 1 = 7 ms. With 0.5 ms left, a timeout of 0 would spin.
        timeout = static_cast<int>(wait.count()) + 1;
      }
      poll(fds, 2, timeout);
    }
  }

  X11WindowSource source_;
  std::shared_ptr<FrameHandler> handler_;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread pump_;
};

}  // namespace

void install_x_error_handler() {
  static std::once_flag once;
  // A second installation would save on_x_error as its own predecessor, and an untracked
  // connection's error would then recurse without end.
  std::call_once(once, [] { g_previous_handler = XSetErrorHandler(on_x_error); });
}

std::string x_error_text(Display* dpy, int code) {
  char text[256] = {0};
  XGetErrorText(dpy, code, text, sizeof text);
  std::string s = text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  // Holds the 12 characters of "(0x00000003)" and the terminator; that is the suffix for
  // BadWindow, code 3.
  char num[16];
  std::snprintf(num, sizeof num, "(0x%08X)", static_cast<unsigned>(code));
  return s.empty() ? num : s + " " + num;
}

Made<std::unique_ptr<CaptureSession>> start_window_capture(const CaptureInputs& in) {
  auto cap = std::make_unique<XWindowCapture>();
  std::string err = cap->start(in);
  // Returning here destroys the capture, which closes whatever start had opened.
  if (!err.empty()) return {nullptr, err};
  return {std::move(cap), {}};
}

}  // namespace tavro
