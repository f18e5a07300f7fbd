// The local share sender (spout_shim) and its reader, in this process and in another one.
#include "sender_fixtures.hpp"
#include "spout_shim/local_share_reader.hpp"
#include "spout_shim/spout_shim.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

using namespace tavro;
using senders_test::pattern;
using senders_test::unique_share_name;

namespace {

struct Sender {
  LocalShareSender* s;
  explicit Sender(const char* name, bool bgra = true) : s(spout_sender_create(name, bgra ? 1 : 0)) {}
  ~Sender() { spout_sender_destroy(s); }
};

mode_t object_mode(const std::string& name) {
  int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
  if (fd < 0) return 0;
  struct stat st {};
  fstat(fd, &st);
  close(fd);
  return st.st_mode & 07777;
}

std::string run_reader(const std::string& name) {
  std::string cmd = std::string("'") + TAVRO_LOCAL_SHARE_READ + "' '" + name + "' 2000";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  char buf[256];
  while (p && fgets(buf, sizeof buf, p.get())) out += buf;
  return out;
}

std::string fnv1a(const std::vector<uint8_t>& v) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : v) h = (h ^ b) * 1099511628211ull;
  char s[17];
  std::snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(h));
  return s;
}

}  // namespace

TEST(LocalShare, ListedFromTheFirstFrameWithOwnerOnlyAccessAndRemovedOnDestroy) {
  std::string name = unique_share_name("life");
  {
    Sender s(name.c_str());
    ASSERT_NE(s.s, nullptr);
    EXPECT_FALSE(LocalShareReader::listed(name));  // made, never sent: not listed
    auto px = pattern(1920, 1080, 7680);
    ASSERT_TRUE(spout_sender_send(s.s, px.data(), 1920, 1080, 0));  // pitch 0: rows 7680 apart
    EXPECT_TRUE(LocalShareReader::listed(name));
    EXPECT_EQ(object_mode(name), 0600u);
    LocalShareReader r(name);
    LocalShareFrame f;
    ASSERT_TRUE(r.read(f));
    EXPECT_EQ(f.width, 1920u);
    EXPECT_EQ(f.height, 1080u);
    EXPECT_EQ(f.format, 87u);
    EXPECT_EQ(f.pixels, px);

    // A smaller frame makes the object again under the same name; the reader follows it.
    auto small = pattern(1280, 720, 5120, 9);
    ASSERT_TRUE(spout_sender_send(s.s, small.data(), 1280, 720, 5120));
    ASSERT_TRUE(r.read(f));
    EXPECT_EQ(f.width, 1280u);
    EXPECT_EQ(f.height, 720u);
    EXPECT_EQ(f.frames, 1u);
    EXPECT_EQ(f.pixels, small);
  }
  EXPECT_FALSE(LocalShareReader::listed(name));
}

TEST(LocalShare, RowsArePackedWhateverThePitch) {
  std::string name = unique_share_name("pitch");
  Sender s(name.c_str(), /*bgra=*/false);
  auto px = pattern(100, 10, 512);  // 112 bytes of padding a row
  ASSERT_TRUE(spout_sender_send(s.s, px.data(), 100, 10, 512));
  LocalShareReader r(name);
  LocalShareFrame f;
  ASSERT_TRUE(r.read(f));
  EXPECT_EQ(f.format, 28u);
  ASSERT_EQ(f.pixels.size(), 100u * 4 * 10);
  for (uint32_t y = 0; y < 10; ++y)
    EXPECT_EQ(0, std::memcmp(&f.pixels[y * 400], &px[y * 512], 400)) << "row " << y;
}

TEST(LocalShare, RefusedSendsListNothing) {
  std::string name = unique_share_name("refused");
  Sender s(name.c_str());
  uint8_t px[16] = {};
  EXPECT_FALSE(spout_sender_send(s.s, px, 0, 1, 0));
  EXPECT_FALSE(spout_sender_send(s.s, px, 1, 0, 0));
  EXPECT_FALSE(spout_sender_send(s.s, nullptr, 1, 1, 0));
  EXPECT_FALSE(spout_sender_send(nullptr, px, 1, 1, 0));
  EXPECT_FALSE(LocalShareReader::listed(name));
  spout_sender_destroy(nullptr);
}

TEST(LocalShare, UnnamedSendersAreCalledAfterTheProduct) {
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    Sender s(name);
    uint8_t px[4] = {1, 2, 3, 4};
    ASSERT_TRUE(spout_sender_send(s.s, px, 1, 1, 0));
    EXPECT_TRUE(LocalShareReader::listed("TAVRO Zive"));
  }
  EXPECT_FALSE(LocalShareReader::listed("TAVRO Zive"));
}

TEST(LocalShare, ALeftoverOfAnEarlierRunIsReplaced) {
  std::string name = unique_share_name("stale");
  int fd = shm_open(("/" + name).c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 10), 0);
  close(fd);
  Sender s(name.c_str());
  uint8_t px[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(spout_sender_send(s.s, px, 2, 1, 0));
  EXPECT_EQ(object_mode(name), 0600u);
  LocalShareReader r(name);
  LocalShareFrame f;
  ASSERT_TRUE(r.read(f));
  EXPECT_EQ(f.pixels, std::vector<uint8_t>(px, px + 8));
}

// The object's identity under a name, or {0, 0} when nothing is listed.
std::pair<dev_t, ino_t> object_id(const std::string& name) {
  int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
  if (fd < 0) return {0, 0};
  struct stat st {};
  fstat(fd, &st);
  close(fd);
  return {st.st_dev, st.st_ino};
}

TEST(LocalShare, ALiveObjectUnderTheNameIsNeverRemoved) {
  std::string name = unique_share_name("taken");
  uint8_t first[4] = {1, 2, 3, 4}, second[4] = {9, 9, 9, 9};
  LocalShareReader r(name);
  LocalShareFrame f;
  {
    // Another sender of this process already publishes under the name.
    Sender a(name.c_str());
    ASSERT_TRUE(spout_sender_send(a.s, first, 1, 1, 0));
    auto held = object_id(name);
    Sender b(name.c_str());
    EXPECT_FALSE(spout_sender_send(b.s, second, 1, 1, 0));
    EXPECT_EQ(object_id(name), held);
    ASSERT_TRUE(r.read(f));
    EXPECT_EQ(f.pixels, std::vector<uint8_t>(first, first + 4));
    ASSERT_TRUE(spout_sender_send(a.s, first, 1, 1, 0));  // and it goes on being read
    ASSERT_TRUE(r.read(f));
    EXPECT_EQ(f.frames, 2u);
    // Once the first one is gone, the second publishes.
    spout_sender_destroy(a.s);
    a.s = nullptr;
    ASSERT_TRUE(spout_sender_send(b.s, second, 1, 1, 0));
    ASSERT_TRUE(r.read(f));
    EXPECT_EQ(f.pixels, std::vector<uint8_t>(second, second + 4));
  }
  EXPECT_FALSE(LocalShareReader::listed(name));

  // An object another program keeps open and locked (a receiver-side tool, another build's
  // sender) stays as it is; once that program lets go of it, it is a leftover and replaced.
  int fd = shm_open(("/" + name).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  ASSERT_EQ(flock(fd, LOCK_SH), 0);
  auto foreign = object_id(name);
  {
    Sender c(name.c_str());
    EXPECT_FALSE(spout_sender_send(c.s, second, 1, 1, 0));
    EXPECT_EQ(object_id(name), foreign);
    close(fd);
    ASSERT_TRUE(spout_sender_send(c.s, second, 1, 1, 0));
    EXPECT_NE(object_id(name), foreign);
  }
  EXPECT_FALSE(LocalShareReader::listed(name));
}

TEST(LocalShare, ANameRemovedUnderALiveSenderIsPublishedAgainWithinASecond) {
  std::string name = unique_share_name("unlinked");
  Sender s(name.c_str());
  auto before = pattern(64, 32, 256, 1);
  auto after = pattern(64, 32, 256, 2);
  ASSERT_TRUE(spout_sender_send(s.s, before.data(), 64, 32, 0));
  LocalShareReader r(name);
  LocalShareFrame f;
  ASSERT_TRUE(r.read(f));
  ASSERT_EQ(shm_unlink(("/" + name).c_str()), 0);
  ASSERT_FALSE(LocalShareReader::listed(name));
  // The show goes on at its frame rate: a receiver that opens the name afresh finds the
  // sender again, and one that holds the old object is sent to the new one.
  auto t0 = std::chrono::steady_clock::now();
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5)) {
    ASSERT_TRUE(spout_sender_send(s.s, after.data(), 64, 32, 0));
    LocalShareReader fresh(name);
    seen = fresh.read(f) && f.pixels == after;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(seen);
  EXPECT_LT(took, std::chrono::seconds(1));
  uint64_t frames = f.frames;
  ASSERT_TRUE(spout_sender_send(s.s, after.data(), 64, 32, 0));
  ASSERT_TRUE(r.read(f));
  EXPECT_EQ(f.frames, frames + 1);  // the new object's count, not the old one's
  EXPECT_EQ(f.pixels, after);
}

TEST(LocalShare, AReaderProcessSeesTheFramesOfThePool) {
  senders_test::FakeClock clock;
  SenderPoolOptions o;
  o.name = unique_share_name("process");
  o.now = clock.fn();
  o.ndi_runtime = [] { return static_cast<const NdiRuntime*>(nullptr); };
  SenderPool pool(o);
  pool.capture_owns.store(true);
  auto px = pattern(1920, 1080, 7680, 3);
  testing::internal::CaptureStdout();
  SendReport r = send_to_senders(pool, FrameSource::Wincap, SenderFrame{true, 1920, 1080, 7680, px.data()});
  px[0] ^= 0xff;  // the second frame differs in its first byte
  send_to_senders(pool, FrameSource::Wincap, SenderFrame{true, 1920, 1080, 7680, px.data()});
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.spout_active);
  EXPECT_EQ(run_reader(o.name), "1920 1080 87 2 " + fnv1a(px) + "\n");
}
