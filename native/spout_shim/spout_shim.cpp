// The local share sender: one POSIX shared-memory object per sender, see local_share.h.
#include "spout_shim.h"

#include "local_share.h"
#include "local_share_name.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

struct LocalShareSender {
  std::string name;     // the object name, "/" + sender name
  uint32_t format = 0;  // LOCAL_SHARE_FORMAT_*
  int fd = -1;
  void* map = nullptr;
  size_t map_size = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};

namespace {

// Making and removing names are paired operations on one machine-wide namespace; senders of
// this process take turns so that removing an old object never removes a newer one's name.
std::mutex g_names;

LocalShareHeader* header_of(LocalShareSender* s) { return static_cast<LocalShareHeader*>(s->map); }

// Removes the name only while it still refers to this sender's own object.
void unlink_if_ours(LocalShareSender* s) {
  int fd = shm_open(s->name.c_str(), O_RDONLY, 0);
  if (fd < 0) return;
  struct stat st {};
  bool ours = fstat(fd, &st) == 0 && st.st_dev == s->dev && st.st_ino == s->ino;
  close(fd);
  if (ours) shm_unlink(s->name.c_str());
}

void close_object(LocalShareSender* s) {
  if (!s->map) return;
  std::atomic_ref<uint32_t>(header_of(s)->state).store(LOCAL_SHARE_GONE, std::memory_order_release);
  {
    std::lock_guard lk(g_names);
    unlink_if_ours(s);
  }
  munmap(s->map, s->map_size);
  close(s->fd);
  s->map = nullptr;
  s->map_size = 0;
  s->fd = -1;
  s->width = s->height = 0;
}

bool open_object(LocalShareSender* s, uint32_t width, uint32_t height) {
  size_t stride = static_cast<size_t>(width) * 4;
  size_t size = LOCAL_SHARE_HEADER_SIZE + stride * height;
  int fd;
  {
    std::lock_guard lk(g_names);
    // O_EXCL: never write into an object someone else placed under our name. A leftover of
    // an earlier run (or of a sender this process replaced) is removed and made afresh.
    fd = shm_open(s->name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd < 0 && errno == EEXIST) {
      shm_unlink(s->name.c_str());
      fd = shm_open(s->name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    }
    if (fd < 0) return false;
    struct stat st {};
    if (fchmod(fd, 0600) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0 || fstat(fd, &st) != 0) {
      close(fd);
      shm_unlink(s->name.c_str());
      return false;
    }
    s->dev = st.st_dev;
    s->ino = st.st_ino;
  }
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    std::lock_guard lk(g_names);
    unlink_if_ours(s);
    close(fd);
    return false;
  }
  s->fd = fd;
  s->map = map;
  s->map_size = size;
  s->width = width;
  s->height = height;
  auto* h = header_of(s);
  h->magic = LOCAL_SHARE_MAGIC;
  h->version = LOCAL_SHARE_VERSION;
  h->header_size = LOCAL_SHARE_HEADER_SIZE;
  h->format = s->format;
  h->width = width;
  h->height = height;
  h->stride = static_cast<uint32_t>(stride);
  h->seq = 0;
  h->frames = 0;
  std::atomic_ref<uint32_t>(h->state).store(LOCAL_SHARE_LIVE, std::memory_order_release);
  return true;
}

}  // namespace

extern "C" {

LocalShareSender* spout_sender_create(const char* name, uint8_t bgra) {
  auto* s = new (std::nothrow) LocalShareSender;
  if (!s) return nullptr;
  s->name = tavro::local_share_object_name(name && *name ? name : "TAVRO Zive");
  s->format = bgra ? LOCAL_SHARE_FORMAT_BGRA : LOCAL_SHARE_FORMAT_RGBA;
  return s;
}

void spout_sender_destroy(LocalShareSender* s) {
  if (!s) return;
  close_object(s);
  delete s;
}

bool spout_sender_send(LocalShareSender* s, const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t pitch) {
  if (!s || !pixels || width == 0 || height == 0) return false;
  if (pitch == 0) pitch = width * 4;
  if (s->map && (s->width != width || s->height != height)) close_object(s);
  if (!s->map && !open_object(s, width, height)) return false;

  auto* h = header_of(s);
  std::atomic_ref<uint64_t> seq(h->seq);
  uint64_t n = seq.load(std::memory_order_relaxed);
  seq.store(n + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  auto* dst = static_cast<uint8_t*>(s->map) + LOCAL_SHARE_HEADER_SIZE;
  size_t row = static_cast<size_t>(width) * 4;
  if (pitch == row) {
    std::memcpy(dst, pixels, row * height);
  } else {
    for (uint32_t y = 0; y < height; ++y) std::memcpy(dst + row * y, pixels + static_cast<size_t>(pitch) * y, row);
  }
  std::atomic_ref<uint64_t>(h->frames).fetch_add(1, std::memory_order_relaxed);
  seq.store(n + 2, std::memory_order_release);
  return true;
}

}  // extern "C"
