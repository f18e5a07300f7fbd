// The mix of a program's streams: every stream stays on one timeline whatever order their
// fragments arrive in.
#include "audio/program_mix.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using tavro::audio::MixTap;
using tavro::audio::mix_taps;

namespace {

constexpr std::size_t kFrame = 2 * sizeof(float);
constexpr std::size_t kFrag = 4 * kFrame;  // one fragment: four stereo frames
constexpr std::size_t kWait = 2 * kFrag;
constexpr std::size_t kIdle = 10 * kFrag;

// Stream s's sample at position k: distinct per stream and exact in float.
float sample(int s, std::size_t k) { return s == 0 ? float(k % 997) : 1000.0f * float(1 + k % 13); }

struct Player {
  int id;
  std::size_t next = 0;  // samples delivered so far
  void deliver(MixTap& t, std::size_t frags = 1) {
    for (std::size_t i = 0; i < frags * kFrag / sizeof(float); ++i, ++next) {
      float v = sample(id, next);
      auto* p = reinterpret_cast<const uint8_t*>(&v);
      t.buf.insert(t.buf.end(), p, p + sizeof v);
    }
  }
};

std::vector<float> floats(const std::vector<uint8_t>& q) {
  std::vector<float> out(q.size() / sizeof(float));
  std::memcpy(out.data(), q.data(), q.size());
  return out;
}

}  // namespace

// Each pump sees what arrived since the last one; the two streams' fragments come in every
// order a busy connection hands them over.
TEST(ProgramMix, StreamsStayAlignedWhicheverArrivesFirst) {
  const std::vector<std::string> schedules = {
      "AB|AB|AB|AB|AB|AB",        // together
      "A|B|A|B|A|B|A|B",          // one pump apart
      "A|BA|BA|BA|BA|B",          // the second always a pump late
      "AA|BB|AA|BB|A|B",          // two at a time, by turns
      "A|A|BB|A|B|AB|B|A",        // uneven
  };
  for (const auto& plan : schedules) {
    MixTap ta, tb;
    Player a{0}, b{1};
    std::vector<uint8_t> q;
    std::vector<MixTap*> taps{&ta, &tb};
    // Both streams already running: the first fragment of each arrived together.
    a.deliver(ta);
    b.deliver(tb);
    mix_taps(taps, q, kFrame, kWait, kIdle);
    for (char c : plan) {
      if (c == 'A') a.deliver(ta);
      if (c == 'B') b.deliver(tb);
      if (c == '|') mix_taps(taps, q, kFrame, kWait, kIdle);
    }
    mix_taps(taps, q, kFrame, kWait, kIdle);
    auto out = floats(q);
    ASSERT_EQ(a.next, b.next) << plan;
    ASSERT_EQ(out.size(), a.next) << plan << ": everything delivered by both is mixed";
    for (std::size_t k = 0; k < out.size(); ++k)
      ASSERT_EQ(out[k], sample(0, k) + sample(1, k)) << plan << " at sample " << k;
  }
}

TEST(ProgramMix, AStalledStreamHoldsTheOthersBackBrieflyThenRejoinsOnTheTimeline) {
  MixTap ta, tb;
  Player a{0}, b{1};
  std::vector<uint8_t> q;
  std::vector<MixTap*> taps{&ta, &tb};
  a.deliver(ta);
  b.deliver(tb);
  mix_taps(taps, q, kFrame, kWait, kIdle);
  // B stops delivering: A is held back at most the wait, never more.
  for (int i = 0; i < 5; ++i) {
    a.deliver(ta);
    mix_taps(taps, q, kFrame, kWait, kIdle);
    EXPECT_LE(a.next * sizeof(float) - q.size(), kWait) << "pump " << i;
  }
  // Three fragments of B arrive late at once: the stretch already handed out without them is
  // skipped, the rest lands where it belongs in time.
  b.deliver(tb, 3);
  for (int i = 0; i < 4; ++i) {
    a.deliver(ta);
    b.deliver(tb);
    mix_taps(taps, q, kFrame, kWait, kIdle);
  }
  auto out = floats(q);
  ASSERT_EQ(out.size(), a.next - kWait / sizeof(float));
  for (std::size_t k = 0; k < out.size(); ++k) {
    float only_a = sample(0, k);
    // Where B is heard, it is its sample of that same moment: nothing slid later.
    bool b_there = out[k] != only_a;
    if (b_there) ASSERT_EQ(out[k], only_a + sample(1, k)) << "B's audio at sample " << k << " is from its own time";
  }
  // The end, where both deliver together again, has both.
  for (std::size_t k = out.size() - 2 * kFrag / sizeof(float); k < out.size(); ++k) ASSERT_EQ(out[k], sample(0, k) + sample(1, k));
}

TEST(ProgramMix, AQuietStreamIsNotWaitedForAndAStreamThatJoinsLaterIsAddedFromItsFirstAudio) {
  MixTap ta, tb;
  Player a{0}, b{1};
  std::vector<uint8_t> q;
  std::vector<MixTap*> taps{&ta, &tb};
  // B has not delivered yet (just tapped): A goes out at once.
  a.deliver(ta, 3);
  mix_taps(taps, q, kFrame, kWait, kIdle);
  EXPECT_EQ(q.size(), 3 * kFrag);
  // B stalls for good after one fragment: once it missed the idle span, A is not held at all.
  b.next = a.next;  // B's stream starts now
  a.deliver(ta);
  b.deliver(tb);
  mix_taps(taps, q, kFrame, kWait, kIdle);
  for (int i = 0; i < 20; ++i) {
    a.deliver(ta);
    mix_taps(taps, q, kFrame, kWait, kIdle);
  }
  EXPECT_EQ(q.size(), a.next * sizeof(float)) << "nothing is held back for a quiet stream";
  auto out = floats(q);
  std::size_t joined = 3 * kFrag / sizeof(float);
  for (std::size_t k = joined; k < joined + kFrag / sizeof(float); ++k) EXPECT_EQ(out[k], sample(0, k) + sample(1, k));
}
