// Neural amp parameters: defaults, clamps, the lookup order deciding the error, the
// undefined value's two meanings and the error texts.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "nam_config.hpp"
#include "payload.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using tarvik_engine_host::nam_config::NamParams;
using tarvik_engine_host::nam_config::NamParamsError;
using tarvik_engine_host::payload::Payload;
using tarvik_engine_host::payload::Undefined;
using Kind = NamParamsError::Kind;

// Each test builds a payload in memory, passes it to from_payload and inspects either the
// parameters or the error that comes back. A missing key takes its default, a finite number
// outside its range is moved to the nearest limit, and a wrong type or a non-finite number rejects
// the whole payload with one error naming one key. The tests share no state and can run in any
// order.
TEST(NamParams, EmptyObjectGivesEveryDefault) {
  const auto p = NamParams::from_payload(Payload::object({}));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->gate_enabled);
  EXPECT_EQ(p->gate_threshold_db, -40.0);
  EXPECT_EQ(p->presence_db, 0.0);
  EXPECT_EQ(p->input_gain_db, 0.0);
  EXPECT_EQ(p->output_level_db, 0.0);
  EXPECT_EQ(p->bass_knob, 0.5);
  EXPECT_EQ(p->mid_knob, 0.5);
  EXPECT_EQ(p->treble_knob, 0.5);
  EXPECT_TRUE(p->normalize_enabled);
  EXPECT_FALSE(p->cab_enabled);
  EXPECT_TRUE(p->eq_enabled);
  EXPECT_EQ(p->model_id, "");
  EXPECT_EQ(p->cab_ir_id, "");
  // The two cabinet settings have no default value: they stay empty, so a reader of the parameters
  // can tell a setting that was not given from one that was chosen.
  EXPECT_FALSE(p->cab_level_db);
  EXPECT_FALSE(p->cab_normalize_enabled);
}

TEST(NamParams, ValuesAreReadAndClampedNotRounded) {
  const auto p = NamParams::from_payload(Payload::object({{"modelId", "m1"},
                                                          {"cabIrId", "ir"},
                                                          {"inputGainDb", 35},
                                                          {"gateThresholdDb", 6},
                                                          {"trebleKnob", -1},
                                                          {"midKnob", 0.25},
                                                          {"bassKnob", 3},
                                                          {"presenceDb", -13.5},
                                                          {"outputLevelDb", 39.5},
                                                          {"cabLevelDb", 20},
                                                          {"cabNormalizeEnabled", false},
                                                          {"gateEnabled", true},
                                                          {"normalizeEnabled", false},
                                                          {"cabEnabled", true},
                                                          {"eqEnabled", false}}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->model_id, "m1");
  EXPECT_EQ(p->cab_ir_id, "ir");
  // Integer payload values are accepted as numbers, and 35 is cut to the upper limit of 20.
  EXPECT_EQ(p->input_gain_db, 20.0);
  EXPECT_EQ(p->gate_threshold_db, 0.0);
  EXPECT_EQ(p->treble_knob, 0.0);
  EXPECT_EQ(p->mid_knob, 0.25);
  EXPECT_EQ(p->bass_knob, 1.0);
  EXPECT_EQ(p->presence_db, -12.0);
  // This value lies within its range and must come through unchanged, which shows that fractions
  // are kept. The output level thus reaches higher than the input gain, which stops at 20.
  EXPECT_EQ(p->output_level_db, 39.5);
  EXPECT_EQ(p->cab_level_db, 12.0);
  // Comparing with false also requires a value to be present, because an empty setting does not
  // equal false.
  EXPECT_EQ(p->cab_normalize_enabled, false);
  EXPECT_TRUE(p->gate_enabled);
  EXPECT_FALSE(p->normalize_enabled);
  EXPECT_TRUE(p->cab_enabled);
  EXPECT_FALSE(p->eq_enabled);
  // A duplicate key: the first member counts.
  const auto dup = NamParams::from_payload(Payload::object({{"midKnob", 0.1}, {"midKnob", "x"}}));
  ASSERT_TRUE(dup);
  // The second midKnob holds a string, which would be a type error if it were read, so success
  // also shows that later duplicates are not checked.
  EXPECT_EQ(dup->mid_knob, 0.1);
}

TEST(NamParams, ErrorsAndTheirTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    Payload params;
    Kind kind;
    std::string text;
  };
  // Rows with two bad keys pin down the lookup order, which is fixed by the reader and not by the
  // payload: gateEnabled is reported although bassKnob stands before it, and cabIrId is reported
  // ahead of a NaN midKnob. Null is a wrong type and never counts as missing, even for cabLevelDb.
  // Booleans are strict, so 0 and 1 are refused. Infinity is an error and is not clamped to a
  // limit.
  const Row rows[] = {
      {Payload(Undefined{}), Kind::NotObject, "params is not an object"},
      {Payload("x"), Kind::NotObject, "params is not an object"},
      {Payload(nullptr), Kind::NotObject, "params is not an object"},
      {Payload::array({}), Kind::NotObject, "params is not an object"},
      {Payload::object({{"modelId", nullptr}}), Kind::WrongType, "'modelId' has the wrong type"},
      {Payload::object({{"modelId", Undefined{}}}), Kind::WrongType, "'modelId' has the wrong type"},
      {Payload::object({{"bassKnob", "x"}, {"gateEnabled", 1}}), Kind::WrongType, "'gateEnabled' has the wrong type"},
      {Payload::object({{"presenceDb", "3"}}), Kind::WrongType, "'presenceDb' has the wrong type"},
      {Payload::object({{"outputLevelDb", inf}}), Kind::NotFinite, "'outputLevelDb' is not finite"},
      {Payload::object({{"midKnob", nan}, {"cabIrId", 4}}), Kind::WrongType, "'cabIrId' has the wrong type"},
      {Payload::object({{"midKnob", nan}}), Kind::NotFinite, "'midKnob' is not finite"},
      {Payload::object({{"eqEnabled", 0}}), Kind::WrongType, "'eqEnabled' has the wrong type"},
      {Payload::object({{"cabLevelDb", nullptr}}), Kind::WrongType, "'cabLevelDb' has the wrong type"},
      {Payload::object({{"cabLevelDb", -inf}}), Kind::NotFinite, "'cabLevelDb' is not finite"},
      {Payload::object({{"cabNormalizeEnabled", "yes"}}), Kind::WrongType, "'cabNormalizeEnabled' has the wrong type"},
      {Payload::object({{"gateThresholdDb", Undefined{}}}), Kind::WrongType, "'gateThresholdDb' has the wrong type"},
  };
  for (const Row& r : rows) {
    const auto p = NamParams::from_payload(r.params);
    // The error may be read only from a failed result, so an unexpected success has to stop the
    // test here; the expected text identifies the row.
    ASSERT_FALSE(p) << r.text;
    EXPECT_EQ(p.error().kind, r.kind) << r.text;
    EXPECT_EQ(p.error().text(), r.text);
  }
}

TEST(NamParams, UndefinedCountsAsMissingOnlyForCabinetLevelAndNormalise) {
  // Elsewhere an undefined value is a type error, as the modelId and gateThresholdDb rows above
  // show. The valid presenceDb makes sure that the two undefined members do not stop the other
  // keys from being read.
  const auto p = NamParams::from_payload(
      Payload::object({{"cabLevelDb", Undefined{}}, {"cabNormalizeEnabled", Undefined{}}, {"presenceDb", 3}}));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->cab_level_db);
  EXPECT_FALSE(p->cab_normalize_enabled);
  EXPECT_EQ(p->presence_db, 3.0);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
