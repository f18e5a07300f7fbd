#include "lib/startup.hpp"

#include <cstdlib>

int main() {
  // Without this, WebKitGTK's DMA-BUF renderer falls back to a slow path on machines
  // without a GPU; full-screen output drops to a third of its frame rate.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  return tavro::run();
}
