/*
 * Checks how SessionGate guards its mirror of the session document and how that mirror is turned
 * into a checksum. apply takes strictly newer revisions, reboot replaces the document regardless
 * of revision, and corrupt offsets the mirrored tempo. A stale document is a normal reply with
 * accepted false, while a malformed argument is an error that leaves the mirror and revision
 * alone. The checksum tests then cover the canonical text, the hash and its byte order separately.
 * Each test builds its own gates, so order between tests does not matter.
 */
#include "session_gate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "session_checksum.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using tarvik_engine_host::payload::Array;
using tarvik_engine_host::payload::Bytes;
using tarvik_engine_host::payload::F32Array;
using tarvik_engine_host::payload::Object;
using tarvik_engine_host::payload::Payload;
using tarvik_engine_host::payload::Undefined;
using tarvik_engine_host::session_gate::SessionGate;
namespace checksum = tarvik_engine_host::session_checksum;

// The bpm parameter lets a test offer a different document under the same revision, so a wrong
// replacement becomes visible.
Payload doc(double revision, double bpm = 120.0) {
  return Payload::object({{"revision", revision}, {"tempo", Payload::object({{"bpm", bpm}})}});
}

// The reply carries the revision that was offered, not the one held: 0.5 offered to a gate at 1 is
// answered with 0.5.
Payload stale(double revision) {
  return Payload::object({{"revision", revision}, {"accepted", false}, {"reason", "stale-revision"}});
}
Payload accepted(double revision) { return Payload::object({{"revision", revision}, {"accepted", true}}); }

std::string canonical(const Payload& value) {
  std::string out;
  auto ok = checksum::stable_stringify(value, out);
  // A failure is recorded but does not stop the test, so the caller may get incomplete text. The
  // error is only read when there is one.
  EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().text());
  return out;
}

// The result has two layers: the outer one fails when no checksum can be computed, the inner one
// is empty while there is no document. Both end as an empty vector here, but only the outer
// failure is reported by this helper.
std::vector<std::uint8_t> checksum_of(const SessionGate& gate) {
  auto now = gate.checksum_now();
  EXPECT_TRUE(now.has_value());
  if (!now || !*now) return {};
  const Payload& event = **now;
  EXPECT_EQ(*event.get("type"), Payload("state-checksum"));
  return *event.get("checksum")->as_bytes();
}

TEST(SessionGate, ApplyAcceptsOnlyStrictlyNewerRevisions) {
  SessionGate gate;
  // A new gate stands at revision 0, so a document with revision 0 is not newer and the mirror
  // stays null.
  EXPECT_EQ(gate.apply(doc(0)).value(), stale(0));
  EXPECT_EQ(gate.mirror(), nullptr);
  EXPECT_EQ(gate.apply(doc(1)).value(), accepted(1));
  EXPECT_EQ(gate.apply(doc(1, 99)).value(), stale(1));
  EXPECT_EQ(gate.apply(doc(0.5, 99)).value(), stale(0.5));
  ASSERT_NE(gate.mirror(), nullptr);
  EXPECT_EQ(*gate.mirror(), doc(1));  // the stale documents changed nothing
  EXPECT_EQ(gate.revision(), 1.0);
}

TEST(SessionGate, RebootReplacesWhateverTheRevision) {
  SessionGate gate;
  ASSERT_EQ(gate.apply(doc(5)).value(), accepted(5));
  // The document comes wrapped in fullState, unlike with apply. Going from 5 back to 1 is allowed,
  // and later documents are measured against 1, which is why revision 2 is accepted below.
  EXPECT_EQ(gate.reboot(Payload::object({{"fullState", doc(1, 90)}})).value(), accepted(1));
  EXPECT_EQ(gate.revision(), 1.0);
  EXPECT_EQ(*gate.mirror(), doc(1, 90));
  EXPECT_EQ(gate.apply(doc(2)).value(), accepted(2));
}

TEST(SessionGate, MalformedDocumentsFailAndChangeNothing) {
  // The messages are compared word for word, so a change in their wording fails these tests.
  const std::string numeric = "session state requires a numeric `revision`";
  const std::string full = "session.reboot requires a `fullState`";
  // The reboot flag picks which of the two calls receives the argument.
  struct Case {
    const char* name;
    bool reboot;
    Payload argument;
    std::string message;
  };
  // reboot can fail at two points: without a fullState it names that member, and with one that
  // lacks a numeric revision it gives the same message as apply.
  const std::vector<Case> cases = {
      {"string revision", false, Payload::object({{"revision", "2"}}), numeric},
      {"no revision", false, Payload::object({{"bpm", 3}}), numeric},
      {"null revision", false, Payload::object({{"revision", nullptr}}), numeric},
      {"array state", false, Payload::array({2.0}), numeric},
      {"bytes state", false, Payload(Bytes{1, 2}), numeric},
      {"undefined state", false, Payload(Undefined{}), numeric},
      // The first member with the key counts, even when a later one is a number.
      {"first revision wins", false, Payload(Object{{"revision", Payload("x")}, {"revision", Payload(9.0)}}),
       numeric},
      {"reboot without fullState", true, Payload::object({{"state", doc(3)}}), full},
      {"reboot of a non-object", true, Payload(7.0), full},
      {"reboot with bad fullState", true, Payload::object({{"fullState", Payload::object({})}}), numeric},
      {"reboot with fullState text", true, Payload::object({{"fullState", "{}"}}), numeric},
  };
  for (const Case& c : cases) {
    // A fresh gate at revision 1 for each row means that a failing call which changed anything
    // would show up in the checks below.
    SessionGate gate;
    ASSERT_TRUE(gate.apply(doc(1)).has_value());
    auto result = c.reboot ? gate.reboot(c.argument) : gate.apply(c.argument);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().text(), c.message) << c.name;
    EXPECT_EQ(gate.revision(), 1.0) << c.name;
    EXPECT_EQ(*gate.mirror(), doc(1)) << c.name;
  }
}

TEST(SessionGate, ExtremeRevisionsNeverCorruptTheGate) {
  const double inf = std::numeric_limits<double>::infinity();
  SessionGate gate;
  // NaN is never newer than anything: it is answered as stale.
  auto nan_reply = gate.apply(doc(std::nan(""))).value();
  // NaN does not equal itself, so the reply is checked by its accepted member instead of being
  // compared with stale(NaN).
  EXPECT_EQ(*nan_reply.get("accepted"), Payload(false));
  EXPECT_EQ(gate.revision(), 0.0);
  EXPECT_EQ(gate.apply(doc(-inf)).value(), stale(-inf));
  EXPECT_EQ(gate.apply(doc(1e308)).value(), accepted(1e308));
  EXPECT_EQ(gate.apply(doc(inf)).value(), accepted(inf));
  // Nothing is strictly greater than infinity, a second infinity included, so apply can no longer
  // move the gate.
  EXPECT_EQ(gate.apply(doc(inf)).value(), stale(inf));
  // Only a reboot leaves an infinite revision behind.
  EXPECT_EQ(gate.reboot(Payload::object({{"fullState", doc(3)}})).value(), accepted(3));
}

TEST(SessionGate, MirrorIsADeepCopyAndCopyOnWrite) {
  SessionGate gate;
  Payload state = doc(1, 100);
  ASSERT_TRUE(gate.apply(state).has_value());
  state.get_mut("tempo")->get_mut("bpm")->value() = 5.0;  // the caller's value is its own
  // Holds the current document across the corruption below, as a reader would.
  auto before = gate.mirror();
  EXPECT_EQ(*before, doc(1, 100));

  ASSERT_TRUE(gate.corrupt(Payload::object({{"kind", "offset-tempo-bpm"}, {"delta", 1}})).has_value());
  EXPECT_EQ(*gate.mirror(), doc(1, 101));
  EXPECT_EQ(*before, doc(1, 100));  // a reader's document never changes under it
  // Compares pointers: corrupt has to publish a new document instead of editing the one already
  // handed out.
  EXPECT_NE(gate.mirror(), before);
  // Corruption leaves the revision alone, so a document must still exceed 1 to replace the damaged
  // mirror.
  EXPECT_EQ(gate.revision(), 1.0);
}

TEST(SessionGate, ChecksumOfTheWorkedExample) {
  SessionGate gate;
  // Having no document is not an error: the outer result succeeds and the inner optional is empty.
  EXPECT_FALSE(gate.checksum_now().value().has_value());  // nothing before a document
  ASSERT_TRUE(gate.apply(Payload::object({{"revision", 1}})).has_value());
  // The number is written as 1, without a decimal point; another spelling would change the bytes
  // that are hashed.
  EXPECT_EQ(canonical(*gate.mirror()), R"({"revision":1})");
  auto now = gate.checksum_now().value();
  ASSERT_TRUE(now.has_value());
  // The eight bytes are fixed, so a change in the canonical text, the hash or the byte order fails
  // here even if the code stays consistent with itself.
  const Payload expected =
      Payload::object({{"type", "state-checksum"},
                       {"revision", 1},
                       {"checksum", Bytes{0x4d, 0x0a, 0x64, 0xd5, 0xed, 0xa7, 0x42, 0x03}}});
  EXPECT_EQ(*now, expected);
}

TEST(SessionGate, CorruptionChangesTheChecksum) {
  SessionGate gate;
  ASSERT_TRUE(gate.apply(doc(4, 120)).has_value());
  const auto before = checksum_of(gate);
  ASSERT_TRUE(gate.corrupt(Payload::object({{"kind", "offset-tempo-bpm"}, {"delta", 1}})).has_value());
  EXPECT_EQ(*gate.mirror()->get("tempo")->get("bpm"), Payload(121.0));
  EXPECT_NE(checksum_of(gate), before);
  // The page's own document at 121 bpm has the corrupted mirror's checksum.
  SessionGate page;
  // The two gates have different histories but equal content, so their checksums must match. The
  // revision has to be 4 here as well, because it is part of the text.
  ASSERT_TRUE(page.apply(doc(4, 121)).has_value());
  EXPECT_EQ(checksum_of(page), checksum_of(gate));
}

TEST(SessionGate, CorruptRefusals) {
  // Four mirrors that differ in what there is to offset: a usable bpm, no tempo, a tempo that is
  // text, and a bpm that is text.
  const Payload with_tempo = doc(1, 120);
  const Payload no_tempo = Payload::object({{"revision", 1}});
  const Payload tempo_text = Payload::object({{"revision", 1}, {"tempo", "fast"}});
  const Payload bpm_text = Payload::object({{"revision", 1}, {"tempo", Payload::object({{"bpm", "120"}})}});
  // A valid request, so the rows that use it can only be refused because of the mirror.
  const Payload good = Payload::object({{"kind", "offset-tempo-bpm"}, {"delta", 2}});
  struct Case {
    const char* name;
    Payload mirror;
    Payload corruption;
    std::string message;
  };
  // The kind is checked before the delta: the line feed row lacks a delta too, yet is refused for
  // its kind. A kind that is absent or not a string is reported as <missing>. A missing tempo and
  // a tempo that is not an object share one message, while a bpm of the wrong type has its own.
  const std::vector<Case> cases = {
      {"other kind", with_tempo, Payload::object({{"kind", "offset-revision"}, {"delta", 1}}),
       "unknown session corruption: offset-revision"},
      {"no kind", with_tempo, Payload::object({{"delta", 1}}), "unknown session corruption: <missing>"},
      {"numeric kind", with_tempo, Payload::object({{"kind", 3}, {"delta", 1}}),
       "unknown session corruption: <missing>"},
      {"not an object", with_tempo, Payload(Bytes{1}), "unknown session corruption: <missing>"},
      {"kind with a line feed", with_tempo, Payload::object({{"kind", "a\nb"}}),
       "unknown session corruption: a\nb"},
      {"no delta", with_tempo, Payload::object({{"kind", "offset-tempo-bpm"}}),
       "offset-tempo-bpm requires a numeric `delta`"},
      {"text delta", with_tempo, Payload::object({{"kind", "offset-tempo-bpm"}, {"delta", "1"}}),
       "offset-tempo-bpm requires a numeric `delta`"},
      {"no tempo", no_tempo, good, "session mirror has no `tempo.bpm` to offset"},
      {"tempo not an object", tempo_text, good, "session mirror has no `tempo.bpm` to offset"},
      {"bpm not a number", bpm_text, good, "session mirror `tempo.bpm` is not a number"},
  };
  for (const Case& c : cases) {
    SessionGate gate;
    ASSERT_TRUE(gate.apply(c.mirror).has_value());
    const auto mirror = gate.mirror();
    auto result = gate.corrupt(c.corruption);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().text(), c.message) << c.name;
    // Compares pointers, so a refusal may not even swap in an equal copy.
    EXPECT_EQ(gate.mirror(), mirror) << c.name;
  }
  SessionGate empty;
  EXPECT_TRUE(empty.corrupt(good).has_value());  // nothing to corrupt: success
  EXPECT_EQ(empty.mirror(), nullptr);
}

TEST(SessionChecksum, CanonicalTextSortsKeysByBytesStably) {
  // b before a in the document; duplicate keys keep their order; a prefix sorts first;
  // bytes above 0x7f sort after ASCII (unsigned comparison).
  const Payload value(Object{{"b", Payload(1)},
                             {"\xc3\xa9", Payload(2)},
                             {"a", Payload(Array{Payload(Undefined{}), Payload(std::nan(""))})},
                             {"ab", Payload(true)},
                             {"a", Payload("second")},
                             {"", Payload(nullptr)}});
  // Undefined and NaN are both written as null, since JSON has neither. The empty key leads, and
  // the two members named a stay in document order although their values differ in type.
  EXPECT_EQ(canonical(value),
            "{\"\":null,\"a\":[null,null],\"a\":\"second\",\"ab\":true,\"b\":1,\"\xc3\xa9\":2}");

  // The two objects differ in key order at both levels and in the sign of zero. Both differences
  // must vanish from the text, or equal sessions would get different checksums.
  const Payload one = Payload::object({{"x", 0.1}, {"y", Payload::object({{"q", -0.0}, {"p", 1e21}})}});
  const Payload two = Payload::object({{"y", Payload::object({{"p", 1e21}, {"q", 0.0}})}, {"x", 0.1}});
  EXPECT_EQ(canonical(one), R"({"x":0.1,"y":{"p":1e+21,"q":0}})");
  EXPECT_EQ(checksum::session_checksum(one).value(), checksum::session_checksum(two).value());
}

TEST(SessionChecksum, EscapesStringsAsTheWireWriter) {
  EXPECT_EQ(checksum::json_string("q\"b\\\b\f\n\r\t\x01\x1f/\x7f\xc3\xa9"),
            "\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f/\x7f\xc3\xa9\"");
  // The length is given explicitly because a plain C string would end at the zero byte and test an
  // empty string.
  EXPECT_EQ(checksum::json_string(std::string("\0", 1)), "\"\\u0000\"");
  // Bytes that are not UTF-8 are kept as they are (the checksum is over bytes).
  EXPECT_EQ(checksum::json_string("\xff\xfe"), "\"\xff\xfe\"");
}

TEST(SessionChecksum, BinaryAnywhereIsRefused) {
  const std::string refusal = "session state carries binary; the canonical form is undefined for it";
  // The type decides, not the content: empty Bytes are refused as well, and so is a single byte
  // inside an object, an array and another object.
  const std::vector<Payload> values = {
      Payload(Bytes{}),
      Payload(F32Array{1.0f}),
      Payload::object({{"revision", 1}, {"deep", Payload::array({Payload::object({{"x", Bytes{1}}})})}}),
  };
  for (const Payload& v : values) {
    auto sum = checksum::session_checksum(v);
    ASSERT_FALSE(sum.has_value());
    EXPECT_EQ(sum.error().text(), refusal);
  }
  SessionGate gate;
  // The gate accepts a document that carries binary; the refusal comes only when a checksum is
  // asked for, and then as an error, not as an empty result.
  ASSERT_TRUE(gate.apply(Payload::object({{"revision", 1}, {"clip", F32Array{0.5f}}})).has_value());
  auto now = gate.checksum_now();
  ASSERT_FALSE(now.has_value());
  EXPECT_EQ(now.error().text(), refusal);
}

TEST(SessionChecksum, DeepNestingIsWalkedWithoutRecursion) {
  // Far deeper than the wire allows; the canonical writer keeps its own stack.
  constexpr int kDepth = 5000;
  Payload value = Payload(1);
  for (int i = 0; i < kDepth; ++i) {
    Array wrap;
    // Moving the nest into its wrapper avoids copying the levels built so far on each turn.
    wrap.push_back(std::move(value));
    value = Payload(std::move(wrap));
  }
  std::string text = canonical(value);
  // 5000 opening brackets, one digit and 5000 closing brackets make 10001 characters. Index 4999
  // is the innermost opening bracket, so three characters from there read [1].
  EXPECT_EQ(text.size(), 2u * kDepth + 1);
  EXPECT_EQ(text.substr(kDepth - 1, 3), "[1]");
  // Tear down iteratively too: the value's own destructor recurses.
  while (auto* array = value.as_array()) {
    // The inner value is moved out first because it lives inside value; assigning it directly
    // would destroy its owner during the assignment. The loop ends at the number in the centre,
    // where as_array gives null.
    Payload inner = std::move(array->front());
    value = std::move(inner);
  }
}

TEST(SessionChecksum, FnvReferenceValues) {
  // With no input the hash returns its starting value unchanged.
  EXPECT_EQ(checksum::fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(checksum::fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(checksum::fnv1a64("foobar"), 0x85944171f73967e8ULL);
  // The most significant byte comes first: 0x01 lands at index 0 and 0x08 at index 7.
  const auto bytes = checksum::checksum_bytes(0x0102030405060708ULL);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[7], 8);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
