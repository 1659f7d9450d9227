// The "ora" parameter manifest: the embedded text, the parser's messages in order, and
// snapshots that fall back to defaults instead of clamping.
#include "ora_params.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "embedded_texts.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host;
using ora_params::parse_manifest;
using payload::Payload;

// Feeds manifest texts, whole, reordered or broken, to the parser and checks the resulting table
// or the exact error message. A parsed manifest keeps its rows in text order plus a map from each
// compiled slot to its row, and its snapshot method turns a payload of named values into an array
// indexed by slot. Whatever a payload lacks or gives wrongly takes the slot's default, so a
// snapshot is complete for any payload tried here. Most broken texts are made by editing the
// embedded one, which ties these tests to its exact spacing.
std::string embedded() { return std::string(embedded_texts::ora_manifest()); }

// `text` with the first `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  // A missing pattern marks the test as failed but doesn't stop it. The text then comes back
  // unchanged, because calling replace at npos would throw.
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(OraManifest, EmbeddedTextParsesToTheTable) {
  const std::string_view text = embedded_texts::ora_manifest();
  // The exact byte count means that any edit to the manifest that changes its length must be
  // matched here.
  EXPECT_EQ(text.size(), 2150U);
  EXPECT_TRUE(
      text.starts_with("[\n    {\"id\": \"oscA-waveform\", \"default\": 0, \"min\": 0, \"max\": 3},\n"));
  EXPECT_TRUE(text.ends_with("{\"id\": \"master-volume\", \"default\": 0.15, \"min\": 0, \"max\": 1}\n]\n"));

  ASSERT_TRUE(ora_params::validate());
  const auto& manifest = ora_params::manifest::parsed();
  // Stops the test before the result is dereferenced, which is valid only after a successful
  // parse.
  ASSERT_TRUE(manifest);
  EXPECT_EQ(&manifest, &ora_params::manifest::parsed()) << "parsed once for the process";
  // (default, min, max) by slot, as the parameter table gives them.
  const float table[ora_params::kParameterCount][3] = {
      {0, 0, 3},    {0, -3, 3},        {0, -100, 100}, {0.7F, 0, 1},        {2, 0, 3},
      {0, -3, 3},   {0, -100, 100},    {0, 0, 1},      {0, 0, 4},           {0.8F, 0, 1},
      {0.5F, 0, 1}, {1, 1, 4},         {0, 0, 1},      {0.001F, 0.001F, 5}, {0.3F, 0.001F, 5},
      {0.3F, 0, 1}, {0.3F, 0.001F, 5}, {0, -1, 1},     {0.005F, 0.001F, 5}, {0.2F, 0.001F, 5},
      {0.8F, 0, 1}, {0.3F, 0.001F, 5}, {2, 0.01F, 30}, {0, 0, 3},           {0, 0, 1},
      {0, 0, 1},    {0, 0, 1},         {1, 1, 7},      {15, 0, 100},        {0.5F, 0, 1},
      {0, 0, 2},    {0, 0, 2},         {0.15F, 0, 1}};
  ASSERT_EQ(manifest->parameters.size(), ora_params::kParameterCount);
  for (std::size_t slot = 0; slot < ora_params::kParameterCount; ++slot) {
    const ora_params::OraParameter& p = manifest->parameters[slot];
    // The embedded rows are in the same order as the compiled slots, so here the map is the
    // identity.
    EXPECT_EQ(manifest->slots[slot], slot);
    EXPECT_EQ(p.id, ora_params::kSlotIds[slot]);
    // Compared without tolerance: a decimal such as 0.15 in the text must become the same float as
    // the literal 0.15F.
    EXPECT_EQ(p.default_value, table[slot][0]) << p.id;
    EXPECT_EQ(p.min, table[slot][1]) << p.id;
    EXPECT_EQ(p.max, table[slot][2]) << p.id;
    EXPECT_EQ(manifest->defaults[slot], table[slot][0]) << p.id;
  }
}

TEST(OraManifest, SlotsComeFromTheCompiledTableNotTheManifestOrder) {
  // The same parameters with the first two rows swapped.
  const std::string a = "{\"id\": \"oscA-waveform\", \"default\": 0, \"min\": 0, \"max\": 3}";
  const std::string b = "{\"id\": \"oscA-octave\", \"default\": 0, \"min\": -3, \"max\": 3}";
  // The swap goes through a placeholder. Replacing the first row by the second directly would
  // leave two equal rows, and the next replacement would hit the wrong one.
  std::string text = replaced(embedded(), a, "@");
  text = replaced(text, b, a);
  text = replaced(text, "@", b);
  const auto manifest = parse_manifest(text);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->parameters[0].id, "oscA-octave");
  // The map gives the row for a slot: slot 0, the waveform, now sits in row 1, and slot 1, the
  // octave, in row 0.
  EXPECT_EQ(manifest->slots[0], 1U);
  EXPECT_EQ(manifest->slots[1], 0U);
  const auto snapshot = manifest->snapshot(Payload::object({{"oscA-octave", -2}, {"oscA-waveform", 3}}));
  // The snapshot stays in slot order although the rows moved, so the waveform's 3 still lands in
  // values[0].
  EXPECT_EQ(snapshot.values[0], 3.0F);
  EXPECT_EQ(snapshot.values[1], -2.0F);
}

TEST(OraManifest, BrokenTextsGiveTheFirstFailureInOrder) {
  const std::string last_row = "{\"id\": \"master-volume\", \"default\": 0.15, \"min\": 0, \"max\": 1}";
  const std::string lfo_row = "{\"id\": \"lfo-rate\", \"default\": 2, \"min\": 0.01, \"max\": 30}";
  // The row includes its indentation, comma and line break, so removing it leaves valid JSON and
  // only the missing parameter is reported.
  const std::string octave_row = "    {\"id\": \"oscA-octave\", \"default\": 0, \"min\": -3, \"max\": 3},\n";
  // Each text must give exactly this one message. A row's numbers and range are checked before its
  // id is looked up, so x is called unknown only once its values are valid. Missing parameters are
  // reported by slot: a text with only the octave, slot 1, names the waveform, slot 0.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {replaced(embedded(), ", \"max\": 1}\n]", "}\n]"),
       "ora parameter master-volume: max is not a finite number"},
      {replaced(embedded(), lfo_row, lfo_row + ",\n    " + lfo_row),
       "ora parameters: duplicate parameter lfo-rate"},
      {replaced(embedded(), octave_row, ""), "ora parameters: missing parameter oscA-octave"},
      {"{}", "ora parameters: not an array"},
      {"[]", "ora parameters: no parameters"},
      {"[1]", "ora parameters: a parameter has no id"},
      {"[{\"id\": \"\"}]", "ora parameters: a parameter has no id"},
      {"[{\"id\": 7}]", "ora parameters: a parameter has no id"},
      {"[{\"id\": \"x\", \"default\": \"0\", \"min\": 0, \"max\": 1}]",
       "ora parameter x: default is not a finite number"},
      {"[{\"id\": \"x\", \"default\": 0, \"max\": 1}]", "ora parameter x: min is not a finite number"},
      // Finite as a 64-bit float, infinite as a 32-bit float.
      {"[{\"id\": \"x\", \"default\": 0, \"min\": 0, \"max\": 1e39}]",
       "ora parameter x: max is not a finite number"},
      {"[{\"id\": \"x\", \"default\": 0, \"min\": 2, \"max\": 1}]", "ora parameter x: min is above max"},
      {"[{\"id\": \"x\", \"default\": 3, \"min\": 0, \"max\": 1}]",
       "ora parameter x: default is outside its range"},
      {"[{\"id\": \"x\", \"default\": 1, \"min\": 0, \"max\": 1}]", "ora parameters: unknown parameter x"},
      // Integers of either sign are numbers like floats.
      {"[{\"id\": \"oscA-octave\", \"default\": -1, \"min\": -3, \"max\": 18446744073709551615}]",
       "ora parameters: missing parameter oscA-waveform"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_manifest(c.text);
    ASSERT_FALSE(parsed) << c.message;
    EXPECT_EQ(parsed.error(), c.message);
  }
  const auto syntax = parse_manifest("[{\"id\": ");
  ASSERT_FALSE(syntax);
  // Only the prefix is fixed for a syntax error, along with the fact that some detail follows it.
  // The wording of that detail may change.
  EXPECT_TRUE(syntax.error().starts_with("ora parameters: ")) << syntax.error();
  EXPECT_GT(syntax.error().size(), std::string("ora parameters: ").size());
}

TEST(OraManifest, SnapshotsKeepDefaultsForAnythingButAnInRangeNumber) {
  const auto& manifest = *ora_params::manifest::parsed();
  // Slot numbers in the compiled table; the defaults there are 0.8 for slot 9 and 0.2 for slot 19,
  // which are the fallbacks expected below.
  constexpr std::size_t kCutoff = 9;
  constexpr std::size_t kAmpDecay = 19;
  const auto with = [](std::string_view key, Payload value) {
    return Payload::object({{key, std::move(value)}});
  };
  // Both ends of a range are accepted, so 0 and 1 pass for the cutoff while -0.0001 and 1.5 fall
  // back to 0.8. Strings and booleans are not converted, and names must match in case. A payload
  // that is not an object at all, such as null or 3.0, gives defaults.
  const struct {
    Payload values;
    std::size_t slot;
    float expected;
  } cases[] = {
      {with("filter-cutoff", 1.5), kCutoff, 0.8F},  // out of range: the default, not 1
      {with("filter-cutoff", -0.0001), kCutoff, 0.8F},
      {with("filter-cutoff", "0.5"), kCutoff, 0.8F},
      {with("filter-cutoff", true), kCutoff, 0.8F},
      {with("FILTER-CUTOFF", 0.5), kCutoff, 0.8F},
      {with("filter-cutoff", 1), kCutoff, 1.0F},  // exactly max
      {with("filter-cutoff", 0), kCutoff, 0.0F},  // exactly min
      {with("filter-cutoff", 0.25), kCutoff, 0.25F},
      {with("filter-cutoff", std::numeric_limits<double>::quiet_NaN()), kCutoff, 0.8F},
      {with("amp-decay", 1e39), kAmpDecay, 0.2F},
      {with("unison-detune", 100), 28, 100.0F},
      // The first member counts, even when it is not a number.
      {Payload::object({{"filter-cutoff", 0.3}, {"filter-cutoff", 0.4}}), kCutoff, 0.3F},
      {Payload::object({{"filter-cutoff", "x"}, {"filter-cutoff", 0.4}}), kCutoff, 0.8F},
      {Payload(nullptr), 27, 1.0F},
      {Payload(nullptr), 32, 0.15F},
      {Payload(3.0), 27, 1.0F},
  };
  for (const auto& c : cases) {
    const ora_params::OraSnapshot snapshot = manifest.snapshot(c.values);
    EXPECT_EQ(snapshot.values[c.slot], c.expected) << "slot " << c.slot << " case " << (&c - cases);
    // Every other slot must still hold its default, so one value, accepted or refused, never
    // disturbs its neighbours.
    for (std::size_t slot = 0; slot < ora_params::kParameterCount; ++slot) {
      if (slot != c.slot) {
        EXPECT_EQ(snapshot.values[slot], manifest.defaults[slot]) << "slot " << slot;
      }
    }
  }
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
