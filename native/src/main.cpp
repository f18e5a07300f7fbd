#include "app/startup.hpp"

#include <X11/Xlib.h>

#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  // Without this, WebKitGTK's DMA-BUF renderer falls back to a slow path on machines
  // without a GPU; full-screen output drops to a third of its frame rate.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  // The window capture uses Xlib on threads of its own beside the toolkit's connection;
  // this has to come before any other Xlib call.
  XInitThreads();
  return tavro::run(tavro::default_seams(), std::vector<std::string>(argv, argv + argc));
}
