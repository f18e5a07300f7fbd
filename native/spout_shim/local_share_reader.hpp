// Reads the frames of a local share sender from another process (receivers, tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavro {

struct LocalShareFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t format = 0;  // 87 B,G,R,A; 28 R,G,B,A
  uint64_t frames = 0;  // frames written since the object was made
  std::vector<uint8_t> pixels;  // height rows of width*4 bytes
};

class LocalShareReader {
 public:
  explicit LocalShareReader(std::string sender_name);
  ~LocalShareReader();
  LocalShareReader(const LocalShareReader&) = delete;
  LocalShareReader& operator=(const LocalShareReader&) = delete;

  /// Copies the newest whole frame. False while no sender of that name has sent a frame.
  bool read(LocalShareFrame& out);

  /// Whether a sender of that name is listed (has an object) right now.
  static bool listed(const std::string& sender_name);

 private:
  bool open();
  void close();

  std::string object_;
  int fd_ = -1;
  void* map_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tavro
