// The local share sender: one POSIX shared-memory object per sender, see local_share.h.
#include "spout_shim.h"

#include "local_share.h"
#include "local_share_name.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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
  std::chrono::steady_clock::time_point next_name_check{};
};

namespace {

// Making and removing names are paired operations on one machine-wide namespace; senders of
// this process take turns so that removing an old object never removes a newer one's name.
std::mutex g_names;

// How often a sender makes sure its name still leads to its object.
constexpr std::chrono::milliseconds kNameCheck{250};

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

// Whether the object under our name is an abandoned one: every live sender holds a lock on
// its object for as long as it has it open, and the lock goes with the process, so an object
// nobody holds a lock on is a leftover of a sender that ended without removing it. An object
// that cannot be opened or locked belongs to a live sender (of this or another process, or of
// another user) and is left alone.
bool remove_if_abandoned(const std::string& name) {
  int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return errno == ENOENT;  // gone meanwhile: the name is free
  bool removed = false;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // While we hold the lock the object cannot be taken up; make sure the name still refers
    // to the one we locked before removing it.
    struct stat held {}, named {};
    int again = shm_open(name.c_str(), O_RDONLY, 0);
    if (again >= 0) {
      removed = fstat(fd, &held) == 0 && fstat(again, &named) == 0 && held.st_dev == named.st_dev &&
                held.st_ino == named.st_ino && shm_unlink(name.c_str()) == 0;
      close(again);
    }
  }
  close(fd);
  return removed;
}

// Whether the name still refers to this sender's object. Another program (a clean-up script,
// an older build) may have removed it, and a receiver opening the name would then find
// nothing while this side kept writing into an object no one can reach.
bool name_is_ours(const LocalShareSender* s) {
  int fd = shm_open(s->name.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  struct stat st {};
  bool ours = fstat(fd, &st) == 0 && st.st_dev == s->dev && st.st_ino == s->ino;
  close(fd);
  return ours;
}

bool open_object(LocalShareSender* s, uint32_t width, uint32_t height) {
  size_t stride = static_cast<size_t>(width) * 4;
  size_t size = LOCAL_SHARE_HEADER_SIZE + stride * height;
  int fd;
  {
    std::lock_guard lk(g_names);
    // O_EXCL: never write into an object someone else placed under our name. A leftover of
    // an earlier run is removed and made afresh; a live sender's object is never removed:
    // this sender stays unpublished until the name is free.
    fd = shm_open(s->name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd < 0 && errno == EEXIST && remove_if_abandoned(s->name))
      fd = shm_open(s->name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd < 0) return false;
    struct stat st {};
    if (flock(fd, LOCK_SH | LOCK_NB) != 0 || fchmod(fd, 0600) != 0 ||
        ftruncate(fd, static_cast<off_t>(size)) != 0 || fstat(fd, &st) != 0) {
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
  s->next_name_check = std::chrono::steady_clock::now() + kNameCheck;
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
  if (s->map && std::chrono::steady_clock::now() >= s->next_name_check) {
    s->next_name_check = std::chrono::steady_clock::now() + kNameCheck;
    std::unique_lock lk(g_names);
    bool ours = name_is_ours(s);
    lk.unlock();
    // Removed under us: mark the old object gone (its readers look the name up again) and
    // publish afresh. The name is never taken from another live sender that holds it now.
    if (!ours) close_object(s);
  }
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
