// Window capture on X11: the window is redirected off-screen with Composite, so its whole
// picture is kept in a pixmap even while it is parked mostly off the screen or covered;
// DAMAGE says when it changed, and each change is read with MIT-SHM.
#pragma once

#include "wincap/frame_handler.hpp"
#include "wincap/session.hpp"

#include <memory>
#include <optional>

#include <string>

typedef struct _XDisplay Display;

namespace tavro {

/// The capture source of one window: its own connection, the window redirected, a pixmap named
/// for it and a shared-memory image at the pixmap's size. Used by one thread at a time.
class X11WindowSource final : public CaptureSource {
 public:
  X11WindowSource();
  ~X11WindowSource() override;
  X11WindowSource(const X11WindowSource&) = delete;
  X11WindowSource& operator=(const X11WindowSource&) = delete;

  /// Connects and redirects the window; the failure text, or empty.
  std::string open(unsigned long window);
  void close();

  /// Reads the events that arrived: changes, new sizes, mapping, destruction.
  void process_events();
  /// A change waits to be read and the window can be read.
  bool frame_waiting() const;
  /// Counts the window as changed (benchmarks read an unchanged window over and over).
  void mark_changed();
  int connection_fd() const;
  int32_t width() const;   // the window's size as last reported
  int32_t height() const;

  std::optional<CapturedFrame> try_get_next_frame() override;
  bool recreate(int32_t width, int32_t height) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

/// Builds the capture of one window on a connection of its own and starts delivering its
/// frames to a frame handler on a thread of the session. The failure text names what the
/// X server refused, in the form "text (0x0000000N)" for X errors.
Made<std::unique_ptr<CaptureSession>> start_window_capture(const CaptureInputs& in);

/// Installs, once per process, the X error handler that keeps errors on the capture's own
/// connections (a window destroyed during capture) from ending the process; errors of
/// other connections go to the handler that was installed before. Xlib's handler is one
/// per process and not guarded: call it on the main thread, after the toolkit has installed
/// its own and before any capture thread exists.
void install_x_error_handler();

/// "text (0x0000000N)" for an X error code of a connection.
std::string x_error_text(Display* dpy, int code);

}  // namespace tavro
