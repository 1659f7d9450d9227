/*
 * Feeds the session document readers loosely typed Payload values and checks what they make of
 * them. A reader deals with bad input in one of two ways: a missing or mistyped identifying member
 * makes it return nothing, while a bad optional member falls back to a default and leaves the rest
 * readable. Documents are built through obj, which keeps member order and duplicates, because the
 * readers take the first member with a key. The last test drives the readers from the document
 * down to its sends, over malformed documents. The tests share no state.
 */
#include "session_document.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tarvik_engine_host::session_document {
namespace {
namespace TARVIK_UNITY_ID {

using payload::Array;
using payload::Bytes;
using payload::F32Array;
using payload::Member;
using payload::Object;
using payload::Undefined;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An object with members in the given order; duplicate keys allowed.
Payload obj(std::vector<std::pair<std::string, Payload>> members) {
  Object o;
  // Appending keeps the order and the duplicates that the first-member tests depend on. The vector
  // was taken by value, so moving payloads out of it does not touch a vector the caller passed as
  // an lvalue.
  for (auto& [k, v] : members) o.push_back(Member{k, std::move(v)});
  return Payload(std::move(o));
}

// An empty expected means the value is refused, which differs from a valid count of 0.
struct FrameCase {
  Payload value;
  std::optional<std::uint64_t> expected;
};

TEST(SessionDocumentTest, FrameCountsTruncateSaturateAndRefuse) {
  // The sign is judged before the fraction is cut: 10.9 gives 10, but -1e-300 is refused although
  // it would truncate to 0. Negative zero is not below zero and counts as 0. Finite values from
  // 2^64 up saturate, while infinity is refused. The literal 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so it has already become 9007199254740992 when frame_count gets it.
  const std::vector<FrameCase> cases = {
      {Payload(10.9), 10},
      {Payload(0.0), 0},
      {Payload(-0.0), 0},
      {Payload(-1.0), std::nullopt},
      {Payload(-1e-300), std::nullopt},
      {Payload(kNaN), std::nullopt},
      {Payload(kInf), std::nullopt},
      {Payload(-kInf), std::nullopt},
      {Payload(1e300), UINT64_MAX},
      {Payload(18446744073709551616.0), UINT64_MAX},
      {Payload(9007199254740993.0), 9007199254740992ULL},
      {Payload("10"), std::nullopt},
      {Payload(true), std::nullopt},
      {Payload(nullptr), std::nullopt},
      {Payload(Undefined{}), std::nullopt},
      {Payload(Bytes{1, 2}), std::nullopt},
      {Payload(F32Array{1.0f}), std::nullopt},
      {Payload::array({Payload(3.0)}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_count(&c.value), c.expected);
  }
  // A null pointer is valid input and gives the same empty result as a value of the wrong type.
  EXPECT_EQ(frame_count(nullptr), std::nullopt);
}

TEST(SessionDocumentTest, TracksUseFirstMembersAndDefaults) {
  // First "gain" is a string: 1.0 even though a number follows.
  auto t = read_track(obj({{"id", "a"}, {"gain", "loud"}, {"gain", 0.25}}));
  // ASSERT ends the test here, so the lines below never dereference an empty result.
  ASSERT_TRUE(t);
  EXPECT_EQ(t->gain, 1.0);
  EXPECT_EQ(t->kind, TrackKind::Audio);

  // The kind is matched by case, and both an unknown string and a non-string fall back to Audio
  // instead of refusing the track.
  EXPECT_EQ(read_track(obj({{"id", "m"}, {"kind", "Master"}}))->kind, TrackKind::Audio);
  EXPECT_EQ(read_track(obj({{"id", "m"}, {"kind", "master"}}))->kind, TrackKind::Master);
  EXPECT_EQ(read_track(obj({{"id", "b"}, {"kind", "bus"}}))->kind, TrackKind::Bus);
  EXPECT_EQ(read_track(obj({{"id", "b"}, {"kind", 3.0}}))->kind, TrackKind::Audio);

  // Only a boolean true sets a flag, so the number 1.0 leaves muted false. A sends member that is
  // not an array reads as an empty list.
  auto flags = read_track(obj({{"id", "x"}, {"muted", 1.0}, {"soloed", true}, {"sends", "no"}}));
  EXPECT_FALSE(flags->muted);
  EXPECT_TRUE(flags->soloed);
  EXPECT_TRUE(flags->sends.empty());

  // The id has no default: without a string there is no track. Bytes are not taken as text even
  // when they hold a letter.
  EXPECT_FALSE(read_track(obj({{"id", 5.0}})));
  EXPECT_FALSE(read_track(obj({{"id", Payload(Bytes{'a'})}})));
  // The undefined first id hides the usable string after it, so the reader does not search on for
  // a better match.
  EXPECT_FALSE(read_track(obj({{"id", Payload(Undefined{})}, {"id", "late"}})));
  EXPECT_FALSE(read_track(Payload("track")));
}

TEST(SessionDocumentTest, PanHasThreeOutcomes) {
  // Pairs the stored pan with a separate refused flag, because the value alone cannot tell a
  // default 0.0 from a rejected member.
  struct Case {
    Payload track;
    double value;
    bool refused;
  };
  // Absent and undefined give 0.0 without refusal, and a finite number is kept even outside the
  // usual range. Null and other types are refused with 0.0. Infinity is refused too but stays in
  // value, so code that uses value must look at refused first.
  const std::vector<Case> cases = {
      {obj({{"id", "t"}}), 0.0, false},
      {obj({{"id", "t"}, {"pan", Payload(Undefined{})}}), 0.0, false},
      {obj({{"id", "t"}, {"pan", -0.5}}), -0.5, false},
      {obj({{"id", "t"}, {"pan", 7.0}}), 7.0, false},  // clamped where a matrix is made
      {obj({{"id", "t"}, {"pan", nullptr}}), 0.0, true},
      {obj({{"id", "t"}, {"pan", "left"}}), 0.0, true},
      {obj({{"id", "t"}, {"pan", false}}), 0.0, true},
      {obj({{"id", "t"}, {"pan", kInf}}), kInf, true},
      {obj({{"id", "t"}, {"pan", Payload::array({})}}), 0.0, true},
  };
  for (const auto& c : cases) {
    const auto t = read_track(c.track);
    // A refused pan does not refuse the track, so a track is required for each row.
    ASSERT_TRUE(t);
    EXPECT_EQ(t->pan.value, c.value);
    EXPECT_EQ(t->pan.refused, c.refused);
  }
}

TEST(SessionDocumentTest, SendsNeedStringBusAndBoolTrue) {
  // A send is identified by its busId, so a number there, or a payload that is not an object,
  // gives no send at all.
  EXPECT_FALSE(read_send(obj({{"busId", 4.0}, {"enabled", true}})));
  EXPECT_FALSE(read_send(Payload("bus")));
  // A send without an enabled member is still returned, but switched off: sending has to be asked
  // for with a boolean true.
  auto absent = read_send(obj({{"busId", "b"}}));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->enabled);
  EXPECT_FALSE(read_send(obj({{"busId", "b"}, {"enabled", 1.0}}))->enabled);
  // Mistyped optional members fall back one by one: preFader to false and level to 1.0, while the
  // valid enabled member still counts.
  auto s = read_send(obj({{"busId", "b"}, {"enabled", true}, {"preFader", "yes"}, {"level", "x"}}));
  EXPECT_TRUE(s->enabled);
  EXPECT_FALSE(s->pre_fader);
  EXPECT_EQ(s->level, 1.0);
  auto pre = read_send(obj({{"busId", "b"}, {"enabled", true}, {"preFader", true}, {"level", 0.25}}));
  EXPECT_TRUE(pre->pre_fader);
  EXPECT_EQ(pre->level, 0.25);
}

// Builds a clip that is valid by itself and lets a test override members by key. The overridden
// base member stays behind as a duplicate: with startFrame -1.0 the clip also holds startFrame
// 10.0, so the tests below also show that a bad first member is not rescued by a good later one.
Payload clip_with(std::vector<std::pair<std::string, Payload>> extra) {
  std::vector<std::pair<std::string, Payload>> members = {
      {"trackId", "t"}, {"sourceId", "s"}, {"startFrame", 10.0}, {"frameCount", 100.0}};
  // Inserting at the front one at a time reverses the extras, so of two extras with the same key
  // the later one would win.
  for (auto& m : extra) members.insert(members.begin(), std::move(m));  // extras come first
  return obj(std::move(members));
}

TEST(SessionDocumentTest, AudioClipMembers) {
  auto plain = read_audio_clip(clip_with({}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->start_frame, 10u);
  EXPECT_EQ(plain->frame_count, 100u);
  EXPECT_EQ(plain->gain, 1.0);
  EXPECT_FALSE(plain->loop_duration_frames);

  EXPECT_EQ(read_audio_clip(clip_with({{"startFrame", 10.9}}))->start_frame, 10u);
  // The two ids and the two frame numbers are required, and one bad value among them refuses the
  // whole clip.
  EXPECT_FALSE(read_audio_clip(clip_with({{"startFrame", -1.0}})));
  EXPECT_FALSE(read_audio_clip(clip_with({{"frameCount", kNaN}})));
  EXPECT_FALSE(read_audio_clip(clip_with({{"sourceId", 3.0}})));
  EXPECT_FALSE(read_audio_clip(clip_with({{"trackId", nullptr}})));
  // Optional frame members are more lenient: a negative fade becomes 0 instead of refusing the
  // clip, and an offset too large for 64 bits saturates.
  EXPECT_EQ(read_audio_clip(clip_with({{"fadeInFrames", -5.0}}))->fade_in_frames, 0u);
  EXPECT_EQ(read_audio_clip(clip_with({{"sourceOffsetFrames", 1e30}}))->source_offset_frames, UINT64_MAX);

  // MIDI or not.
  EXPECT_TRUE(read_audio_clip(clip_with({{"midiNotes", nullptr}})));
  // Null counts as having no notes, but an empty array or an undefined member already makes the
  // clip MIDI. The audio reader then returns nothing, and is_midi_clip agrees on the undefined
  // case.
  EXPECT_FALSE(read_audio_clip(clip_with({{"midiNotes", Payload::array({})}})));
  EXPECT_FALSE(read_audio_clip(clip_with({{"midiNotes", Payload(Undefined{})}})));
  EXPECT_TRUE(is_midi_clip(clip_with({{"midiNotes", Payload(Undefined{})}})));

  // Loops: valid, > 0 and below count + phase.
  EXPECT_FALSE(read_audio_clip(clip_with({{"loopDurationFrames", 100.0}}))->loop_duration_frames);
  // The base clip has 100 frames. With phase 0 a loop of 100 is not below 100 + 0 and is dropped,
  // while phase 1 raises the bound to 101 and the same loop is kept. Dropping a loop leaves the
  // clip itself valid.
  EXPECT_EQ(read_audio_clip(clip_with({{"loopDurationFrames", 100.0}, {"loopPhaseFrames", 1.0}}))
                ->loop_duration_frames,
            100u);
  EXPECT_FALSE(read_audio_clip(clip_with({{"loopDurationFrames", 0.0}}))->loop_duration_frames);
  EXPECT_EQ(read_audio_clip(clip_with({{"loopDurationFrames", 99.0}}))->loop_duration_frames, 99u);
  // The count + phase sum saturates instead of wrapping to a small number.
  EXPECT_EQ(read_audio_clip(
                clip_with({{"loopDurationFrames", 5.0}, {"loopPhaseFrames", 1e300}, {"frameCount", 1e300}}))
                ->loop_duration_frames,
            5u);

  // A mistyped duration stays unset instead of becoming 0, so a caller can still tell it from a
  // real length.
  EXPECT_FALSE(read_audio_clip(clip_with({{"sourceDurationFrames", "long"}}))->source_duration_frames);
  // Decibels become a linear factor: 10^(-6/20) is about 0.501187. The power is not exact in a
  // double, hence the tolerance.
  EXPECT_NEAR(read_audio_clip(clip_with({{"gainDb", -6.0}}))->gain, 0.501187, 1e-6);
  EXPECT_EQ(read_audio_clip(clip_with({{"gainDb", "-6"}}))->gain, 1.0);
}

TEST(SessionDocumentTest, TempoMetronomeAndLoopRegion) {
  // One row holds the tempo member alone; the loop below wraps it in a document, as read_tempo
  // expects.
  struct TempoCase {
    Payload tempo;
    double bpm;
    std::uint16_t beats;
  };
  // A bpm must be finite and above zero, otherwise 120 is used. Beats come from the first element
  // of timeSignature, cut to a whole number and capped at 65535: 3.9 gives 3, 0.5 becomes 0 and so
  // falls back to 4, and 100000 gives 65535. The second element is not required, as the
  // one-element rows show. The two members fall back independently.
  const std::vector<TempoCase> cases = {
      {obj({{"bpm", 0.0}}), 120.0, 4},
      {obj({{"bpm", -5.0}}), 120.0, 4},
      {obj({{"bpm", "fast"}}), 120.0, 4},
      {obj({{"bpm", kInf}}), 120.0, 4},
      {obj({{"bpm", 130.0}}), 130.0, 4},
      {obj({{"timeSignature", Payload::array({0.0, 4.0})}}), 120.0, 4},
      {obj({{"timeSignature", Payload::array({7.0, 8.0})}}), 120.0, 7},
      {obj({{"timeSignature", Payload::array({0.5, 4.0})}}), 120.0, 4},
      {obj({{"timeSignature", Payload::array({})}}), 120.0, 4},
      {obj({{"timeSignature", Payload::array({"3", 4.0})}}), 120.0, 4},
      {obj({{"timeSignature", Payload::array({3.9, 4.0})}}), 120.0, 3},
      {obj({{"timeSignature", Payload::array({100000.0, 4.0})}}), 120.0, 65535},
      {obj({{"timeSignature", Payload::array({1e300})}}), 120.0, 65535},
      {obj({{"timeSignature", Payload::array({kNaN})}}), 120.0, 4},
      {Payload("120"), 120.0, 4},
  };
  for (const auto& c : cases) {
    const Tempo t = read_tempo(obj({{"tempo", c.tempo}}));
    EXPECT_EQ(t.bpm, c.bpm);
    EXPECT_EQ(t.beats_per_bar, c.beats);
  }

  // A number that cannot serve as a gain, negative or infinite, silences the metronome with 0.0,
  // whereas a value of the wrong type gives the default 1.0.
  EXPECT_EQ(read_metronome(obj({{"metronome", obj({{"gain", -1.0}})}})).gain, 0.0);
  EXPECT_EQ(read_metronome(obj({{"metronome", obj({{"gain", kInf}})}})).gain, 0.0);
  EXPECT_EQ(read_metronome(obj({{"metronome", obj({{"gain", "x"}})}})).gain, 1.0);
  EXPECT_TRUE(read_metronome(obj({{"metronome", obj({{"enabled", true}})}})).enabled);
  EXPECT_FALSE(read_metronome(obj({{"metronome", obj({{"enabled", "yes"}})}})).enabled);

  // A region is read whole or not at all: both ends must be numbers, and no default fills in a
  // missing one.
  EXPECT_EQ(read_loop_region(obj({{"loopRegion", obj({{"startSeconds", 1.0}, {"endSeconds", 2.0}})}})),
            (LoopRegion{1.0, 2.0}));
  EXPECT_FALSE(read_loop_region(obj({{"loopRegion", nullptr}})));
  EXPECT_FALSE(read_loop_region(obj({{"loopRegion", obj({{"startSeconds", 1.0}})}})));
  EXPECT_FALSE(read_loop_region(obj({{"loopRegion", obj({{"startSeconds", 1.0}, {"endSeconds", "2"}})}})));
}

// Documents of any shape are read without a crash: every reader over every element.
TEST(SessionDocumentTest, HostileDocumentsReadWithDefaults) {
  // Built by moves (an initializer list would copy the whole nest at every level).
  Payload deep = Payload(payload::Array{});
  for (int i = 0; i < 2000; ++i) {
    payload::Array outer;
    outer.push_back(std::move(deep));
    deep = Payload(std::move(outer));
  }
  // The same depth through objects. The nested key is tracks, so tracks() finds an object where an
  // array belongs.
  Payload deep_obj = Payload(payload::Object{});
  for (int i = 0; i < 2000; ++i) {
    payload::Object outer;
    outer.push_back(Member{"tracks", std::move(deep_obj)});
    deep_obj = Payload(std::move(outer));
  }

  // The rows move inward: values that are no document, deep nests, a top level with wrong member
  // types, and finally sections shaped well enough to be entered whose numbers are NaN, infinite
  // or far out of range. The nests are used in several rows and so must not be moved from here.
  const std::vector<Payload> documents = {
      Payload(nullptr),
      Payload(Undefined{}),
      Payload(kNaN),
      Payload("session"),
      Payload(Bytes{0, 1, 2, 3}),
      Payload(F32Array{1.0f, kNaN}),
      deep,
      deep_obj,
      obj({{"tracks", 3.0}, {"clips", "none"}, {"tempo", Payload::array({})}, {"metronome", 1.0}}),
      obj({{"tracks",
            Payload::array({Payload(nullptr), Payload(1e308), deep, obj({{"id", Payload(Bytes{'t'})}}),
                            obj({{"id", "t"},
                                 {"gain", kNaN},
                                 {"pan", kNaN},
                                 {"sends", Payload::array({Payload(Bytes{}), deep_obj,
                                                           obj({{"busId", Payload(F32Array{})}}),
                                                           obj({{"busId", "b"}, {"level", -kInf}})})}})})},
           {"clips", Payload::array({deep, obj({{"trackId", "t"},
                                                {"sourceId", "s"},
                                                {"startFrame", 1e300},
                                                {"frameCount", 1e300},
                                                {"loopDurationFrames", 1e300},
                                                {"loopPhaseFrames", 1e300},
                                                {"gainDb", 1e300}})})},
           {"tempo", obj({{"bpm", kNaN}, {"timeSignature", Payload::array({-kInf})}})},
           {"metronome", obj({{"gain", kNaN}, {"enabled", Payload(Bytes{1})}})},
           {"loopRegion", obj({{"startSeconds", kNaN}, {"endSeconds", kInf}})}}),
  };
  for (const Payload& doc : documents) {
    for (const Payload& t : tracks(doc)) {
      if (auto view = read_track(t)) {
        // Sends are reached only through a track that was read. The results are discarded, since
        // getting through the loop is what is checked.
        for (const Payload& s : view->sends) (void)read_send(s);
      }
    }
    for (const Payload& c : clips(doc)) (void)read_audio_clip(c);
    const Tempo tempo = read_tempo(doc);
    // Both halves are needed: infinity is above zero but not finite. This must hold for any
    // document, so a NaN bpm has to end up as the default.
    EXPECT_TRUE(std::isfinite(tempo.bpm) && tempo.bpm > 0);
    EXPECT_GE(tempo.beats_per_bar, 1);
    const MetronomeSettings m = read_metronome(doc);
    EXPECT_TRUE(std::isfinite(m.gain) && m.gain >= 0);
    (void)read_loop_region(doc);
  }
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
}  // namespace tarvik_engine_host::session_document
