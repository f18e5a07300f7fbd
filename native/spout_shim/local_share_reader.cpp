/*
 * Maps a sender's shared-memory object read-only and copies whole frames out of it without taking
 * a lock. read() drives the rest: it opens the object on first use, and again once the sender has
 * marked it gone, then copies the pixels between two looks at the sequence counter and repeats
 * while they disagree.
 */
#include "local_share_reader.hpp"

#include "local_share.h"
#include "local_share_name.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace tavro {

LocalShareReader::LocalShareReader(std::string sender_name) : object_(local_share_object_name(sender_name)) {}

LocalShareReader::~LocalShareReader() { close(); }

bool LocalShareReader::listed(const std::string& sender_name) {
  int fd = shm_open(local_share_object_name(sender_name).c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void LocalShareReader::close() {
  if (map_) munmap(map_, size_);
  if (fd_ >= 0) ::close(fd_);
  map_ = nullptr;
  fd_ = -1;
  size_ = 0;
}

bool LocalShareReader::open() {
  close();
  int fd = shm_open(object_.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  struct stat st {};
  // The sender creates the object before giving it a size, so a size of 0 can be met here; reading
  // a header beyond the object's end would crash.
  if (fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < LOCAL_SHARE_HEADER_SIZE) {
    ::close(fd);
    return false;
  }
  void* map = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  map_ = map;
  size_ = static_cast<std::size_t>(st.st_size);
  return true;
}

bool LocalShareReader::read(LocalShareFrame& out) {
  for (int reopen = 0; reopen < 2; ++reopen) {
    auto* h = static_cast<LocalShareHeader*>(map_);
    if (!h || std::atomic_ref<uint32_t>(h->state).load(std::memory_order_acquire) == LOCAL_SHARE_GONE) {
      if (!open()) return false;
      h = static_cast<LocalShareHeader*>(map_);
    }
    if (std::atomic_ref<uint32_t>(h->state).load(std::memory_order_acquire) != LOCAL_SHARE_LIVE ||
        h->magic != LOCAL_SHARE_MAGIC || h->version != LOCAL_SHARE_VERSION)
      continue;  // being made or already replaced: look the name up again
    // For 640x480 the stride is 2560, so need is 1228800 bytes and the object must hold 1228864
    // with its header.
    std::size_t need = static_cast<std::size_t>(h->stride) * h->height;
    if (h->header_size + need > size_) return false;
    std::atomic_ref<uint64_t> seq(h->seq);
    for (int tries = 0; tries < 10000; ++tries) {
      uint64_t before = seq.load(std::memory_order_acquire);
      if (before == 0) return false;  // made, first frame not yet whole
      if (before & 1) {
        sched_yield();
        continue;
      }
      out.width = h->width;
      out.height = h->height;
      out.format = h->format;
      out.frames = std::atomic_ref<uint64_t>(h->frames).load(std::memory_order_relaxed);
      out.pixels.resize(need);
      std::memcpy(out.pixels.data(), static_cast<const uint8_t*>(map_) + h->header_size, need);
      std::atomic_thread_fence(std::memory_order_acquire);
      // An unchanged counter means no frame was begun during the copy; had it gone from 4 to 5,
      // the pixels could mix two frames.
      if (seq.load(std::memory_order_relaxed) == before) return true;
    }
    // Use out only after true: failed tries may already have overwritten it.
    return false;
  }
  return false;
}

}  // namespace tavro
