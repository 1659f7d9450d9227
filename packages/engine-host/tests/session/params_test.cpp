/*
 * Drives the parameter overlay through its message entry point and reads the values back through
 * its getters. A post names a method and an argument list; a valid one stores a number under the
 * ids in front of it, and an invalid one returns a refusal text and stores nothing. Each test
 * builds its own overlay, so no values carry over between them.
 */
#include "params.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "session_gate.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using tarvik_engine_host::params::ParamOverlay;
using tarvik_engine_host::payload::Bytes;
using tarvik_engine_host::payload::Payload;
namespace params = tarvik_engine_host::params;

// Turns the result round for the tests: nothing means success, a text is the refusal. A successful
// post must also return an empty result, which is checked here for all callers.
std::optional<std::string> post(ParamOverlay& overlay, std::string_view method, const Payload& args) {
  auto result = params::handle_post(overlay, method, args);
  if (result) {
    EXPECT_TRUE(result->empty());
    return std::nullopt;
  }
  return result.error().text();
}

TEST(ParamOverlay, StoresEachMethodUnderItsKey) {
  ParamOverlay o;
  EXPECT_EQ(post(o, "setTrackGain", Payload::array({"t1", 0.5})), std::nullopt);
  EXPECT_EQ(post(o, "setTrackPan", Payload::array({"t1", -0.25})), std::nullopt);
  EXPECT_EQ(post(o, "setSendLevel", Payload::array({"t1", "busA", 0.7})), std::nullopt);
  EXPECT_EQ(post(o, "setSendLevel", Payload::array({"t1", "busB", 0.1})), std::nullopt);
  EXPECT_EQ(post(o, "setEffectParam", Payload::array({"t1", "fx", "drive", 12.0})), std::nullopt);
  EXPECT_EQ(post(o, "setInstrumentParam", Payload::array({"t1", "cutoff", 3000.0})), std::nullopt);
  EXPECT_EQ(post(o, "setTrackGain", Payload::array({"t1", 0.75})), std::nullopt);  // second wins

  // Reads back after all posts are done, so a method that wrote into another one's values would
  // show. Ids that were not posted give no value instead of a default.
  EXPECT_EQ(o.track_gain("t1"), 0.75);
  EXPECT_EQ(o.track_pan("t1"), -0.25);
  EXPECT_EQ(o.send_level("t1", "busA"), 0.7);
  EXPECT_EQ(o.send_level("t1", "busB"), 0.1);
  EXPECT_EQ(o.effect_param("t1", "fx", "drive"), 12.0);
  EXPECT_EQ(o.instrument_param("t1", "cutoff"), 3000.0);
  EXPECT_EQ(o.track_gain("t2"), std::nullopt);
  EXPECT_EQ(o.track_pan("t2"), std::nullopt);
  EXPECT_EQ(o.send_level("t1", "busC"), std::nullopt);
  EXPECT_EQ(o.effect_param("t1", "fx", "tone"), std::nullopt);
  EXPECT_EQ(o.instrument_param("t1", "res"), std::nullopt);
}

TEST(ParamOverlay, CompositeKeysKeepTheirPartsApart) {
  // Texts may hold NUL bytes; a joined key would make these two the same.
  ParamOverlay o;
  // The explicit lengths keep the NUL inside the strings, where a plain literal would end at it.
  // Joined with a NUL, both pairs would become the same five bytes a, NUL, b, NUL, c.
  const std::string a("a\0b", 3), c("c", 1), a2("a", 1), c2("b\0c", 3);
  ASSERT_EQ(post(o, "setSendLevel", Payload::array({a, c, 1.0})), std::nullopt);
  ASSERT_EQ(post(o, "setSendLevel", Payload::array({a2, c2, 2.0})), std::nullopt);
  // With a shared key the second post would have replaced this value with 2.0.
  EXPECT_EQ(o.send_level(a, c), 1.0);
  EXPECT_EQ(o.send_level(a2, c2), 2.0);
}

TEST(ParamOverlay, ValuesAreStoredRaw) {
  ParamOverlay o;
  const double inf = std::numeric_limits<double>::infinity();
  // Nothing is clamped to the pan range or refused for its size, down to a subnormal number. NaN
  // cannot be tested this way because it is not equal to itself.
  for (double v : {-1e308, 1e308, inf, -0.0, 1e-320}) {
    ASSERT_EQ(post(o, "setTrackPan", Payload::array({"t", v})), std::nullopt);
    EXPECT_EQ(o.track_pan("t"), v);
  }
}

TEST(ParamOverlay, ArgumentRefusals) {
  struct Case {
    const char* method;
    Payload args;
    std::string message;
  };
  // Positions in the messages count from 0. Arguments that are not an array, such as null or an
  // object with a "0" key, are reported as a missing first argument. Method names must match
  // exactly, including case, and an unknown one is refused even when its arguments would suit a
  // setter.
  const std::vector<Case> cases = {
      {"setTrackGain", Payload::array({"t"}),
       "params.setTrackGain requires a numeric argument at position 1"},
      {"setTrackGain", Payload::array({5, 0.5}),
       "params.setTrackGain requires a string argument at position 0"},
      {"setTrackGain", Payload::array({}), "params.setTrackGain requires a string argument at position 0"},
      {"setTrackGain", Payload::object({{"0", "t"}}),
       "params.setTrackGain requires a string argument at position 0"},
      {"setTrackGain", Payload(nullptr), "params.setTrackGain requires a string argument at position 0"},
      {"setTrackPan", Payload::array({"t", "0.5"}),
       "params.setTrackPan requires a numeric argument at position 1"},
      {"setTrackPan", Payload::array({"t", nullptr}),
       "params.setTrackPan requires a numeric argument at position 1"},
      {"setSendLevel", Payload::array({"t", 3, 0.5}),
       "params.setSendLevel requires a string argument at position 1"},
      // Text positions come first: a missing number is only reported once the texts pass.
      {"setEffectParam", Payload::array({"t", "e", Bytes{1}}),
       "params.setEffectParam requires a string argument at position 2"},
      {"setEffectParam", Payload::array({"t", "e", "p", "1"}),
       "params.setEffectParam requires a numeric argument at position 3"},
      {"setEffectParam", Payload::array({"t", "e", "p"}),
       "params.setEffectParam requires a numeric argument at position 3"},
      {"setInstrumentParam", Payload::array({"t", "p", Payload::array({1})}),
       "params.setInstrumentParam requires a numeric argument at position 2"},
      {"setMasterGain", Payload::array({"t", 1}), "Unavailable engine method: params.setMasterGain"},
      {"", Payload::array({}), "Unavailable engine method: params."},
      {"settrackgain", Payload::array({"t", 1}), "Unavailable engine method: params.settrackgain"},
  };
  // A new overlay for each case ties the emptiness check to that case alone.
  for (const Case& c : cases) {
    ParamOverlay o;
    EXPECT_EQ(post(o, c.method, c.args), c.message) << c.method;
    EXPECT_TRUE(o.empty()) << c.method;  // a failed post changes nothing
  }
}

TEST(ParamOverlay, ExtraArgumentsAreIgnored) {
  ParamOverlay o;
  // Only the positions a method needs are looked at, so the types of further arguments do not
  // matter.
  EXPECT_EQ(post(o, "setTrackGain", Payload::array({"t", 0.5, "extra", Bytes{1}})), std::nullopt);
  EXPECT_EQ(o.track_gain("t"), 0.5);
}

TEST(ParamOverlay, ClearEmptiesEveryMap) {
  // One value is stored through each of the five methods, so a kind of value that clear leaves
  // behind would make the check for emptiness fail.
  ParamOverlay o;
  ASSERT_EQ(post(o, "setTrackGain", Payload::array({"t", 1})), std::nullopt);
  ASSERT_EQ(post(o, "setTrackPan", Payload::array({"t", 1})), std::nullopt);
  ASSERT_EQ(post(o, "setSendLevel", Payload::array({"t", "b", 1})), std::nullopt);
  ASSERT_EQ(post(o, "setEffectParam", Payload::array({"t", "e", "p", 1})), std::nullopt);
  ASSERT_EQ(post(o, "setInstrumentParam", Payload::array({"t", "p", 1})), std::nullopt);
  o.clear();
  EXPECT_TRUE(o.empty());
  // The getters are asked as well, for a single key and for a three-part one, so the test does not
  // rest on empty() alone.
  EXPECT_EQ(o.track_gain("t"), std::nullopt);
  EXPECT_EQ(o.effect_param("t", "e", "p"), std::nullopt);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
