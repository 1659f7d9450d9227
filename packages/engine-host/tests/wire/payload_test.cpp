/*
 * Checks the payload codec in both directions: the text of numbers, encoding into JSON plus a
 * section of raw bytes, and decoding of marker objects back into payloads. Two helpers put the
 * wire JSON reader and writer around the codec, so that cases can be written as plain JSON text. A
 * `$b` marker holds only the kind, offset and byte length of data in the section, which is why
 * text and section are checked as a pair. Tables fix the expected results, a comparison with an
 * installed Node widens the number cases, and a round trip joins encoder and decoder.
 */
#include "payload.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "wire.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using tarvik_engine_host::payload::Array;
using tarvik_engine_host::payload::Bytes;
using tarvik_engine_host::payload::decode_payload;
using tarvik_engine_host::payload::ecmascript_number;
using tarvik_engine_host::payload::encode_payload;
using tarvik_engine_host::payload::F32Array;
using tarvik_engine_host::payload::Json;
using tarvik_engine_host::payload::Member;
using tarvik_engine_host::payload::Object;
using tarvik_engine_host::payload::Payload;
using tarvik_engine_host::payload::Undefined;
using tarvik_engine_host::wire::json_text;
using tarvik_engine_host::wire::parse_json;
using tarvik_engine_host::wire::WireError;

// A refused text fails the test but gives a null value, so the caller still runs on. The call to
// `error()` is evaluated only on failure, since the streamed operands of EXPECT_TRUE are skipped
// otherwise.
Json parse(std::string_view text) {
  auto json = parse_json(text);
  EXPECT_TRUE(json.has_value()) << text << ": " << json.error();
  return json.value_or(Json());
}

// The JSON text and section that `encode_payload` gives for a payload.
std::pair<std::string, Bytes> encode_text(const Payload& p) {
  Bytes section;
  const Json json = encode_payload(p, section);
  return {json_text(json), section};
}

// The cases pin both layout switches: 1e20 is written out in full while 1e21 takes an exponent,
// and 1e-6 stays decimal while 1e-7 does not. Negative zero loses its sign. The literal
// 9007199254740993 is 2^53 + 1, which no double can hold, so it is already ...992 before the call.
TEST(EcmascriptNumber, FollowsTheNumberToStringLayout) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1"},
      {100.0, "100"},
      {0.5, "0.5"},
      {-1.25, "-1.25"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.23e22, "1.23e+22"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.0, "0"},
      {-0.0, "0"},
      {7.0, "7"},
      {123.456, "123.456"},
      {-0.000001234, "-0.000001234"},
      {9007199254740993.0, "9007199254740992"},
      {123456789012345680000.0, "123456789012345680000"},
      {1.5e300, "1.5e+300"},
      {-2.5e-300, "-2.5e-300"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
  };
  for (const auto& c : cases) EXPECT_EQ(ecmascript_number(c.value), c.text) << c.text;
}

// Compares with Node's String(x) for random doubles: uniform bit patterns (subnormals
// and huge exponents included), integers near 2^53 and powers of ten around the layout
// boundaries.
TEST(EcmascriptNumber, MatchesNodeForRandomDoubles) {
  // Skipped, not failed, where `node` cannot be run; the fixed table above is then the remaining
  // check of the layout.
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  // The fixed seed gives the same bit patterns on each run, so a mismatch can be reproduced.
  std::mt19937_64 rng(20261217);
  std::vector<double> values;
  for (int i = 0; i < 3000; ++i) {
    // Patterns with all exponent bits set are NaN or infinity, about 1 in 2048, and are dropped,
    // so slightly fewer than 3000 values are kept.
    double d = std::bit_cast<double>(rng());
    if (std::isfinite(d)) values.push_back(d);
  }
  // Runs from 2^53 - 250 to 2^53 + 249. Above 2^53 doubles are 2 apart, so odd integers there
  // round to an even neighbour and some values occur twice.
  for (int i = 0; i < 500; ++i) values.push_back(static_cast<double>((std::uint64_t{1} << 53) - 250 + i));
  for (int e = -9; e <= 23; ++e) {
    const double p = std::pow(10.0, e);
    // The nearest doubles below and above each power lie on either side of a possible layout
    // switch, such as the one at 1e21.
    values.insert(values.end(),
                  {p, std::nextafter(p, 0.0), std::nextafter(p, 1e300), -p, 1.5 * p, 1.23456789 * p});
  }
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // The exponent runs from -20 to 19, which spreads the values over both decimal and exponent
  // layouts.
  for (int i = 0; i < 1000; ++i)
    values.push_back(unit(rng) * std::pow(10.0, static_cast<int>(rng() % 40) - 20));

  const auto dir = std::filesystem::temp_directory_path();
  // The process id keeps test processes that run at the same time from overwriting each other's
  // files.
  const auto input = dir / ("tarvik_ecma_in_" + std::to_string(::getpid()));
  const auto output = dir / ("tarvik_ecma_out_" + std::to_string(::getpid()));
  {
    // The enclosing block closes the stream, and so flushes it, before node opens the file.
    std::ofstream in(input);
    char hex[17];
    for (double d : values) {
      // The exact bits travel as 16 hex digits, most significant first, so 1.0 becomes
      // 3ff0000000000000. The zero padding matters: node turns digit pairs into bytes and needs
      // all eight for one double.
      std::snprintf(hex, sizeof hex, "%016llx",
                    static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(d)));
      in << hex << '\n';
    }
  }
  // The script sits inside double quotes in the shell command, so it may not contain a double
  // quote, and a dollar sign or backtick would be expanded. Under `node -e` the first argument
  // after the script is `process.argv[1]`.
  const std::string script =
      "const fs=require('fs');const lines=fs.readFileSync(process.argv[1],'utf8').trim().split('\\n');"
      "fs.writeFileSync(process.argv[2],lines.map(h=>String(Buffer.from(h,'hex').readDoubleBE(0))).join('\\n'"
      ")+'\\n');";
  const std::string command = "node -e \"" + script + "\" " + input.string() + " " + output.string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream out(output);
  std::string line;
  std::size_t i = 0, mismatches = 0;
  while (std::getline(out, line) && i < values.size()) {
    // The right side of && runs only for a mismatch, so each one is counted but just the first ten
    // are printed.
    if (ecmascript_number(values[i]) != line && ++mismatches <= 10) {
      ADD_FAILURE() << "value " << std::hexfloat << values[i] << ": ours " << ecmascript_number(values[i])
                    << ", node " << line;
    }
    ++i;
  }
  // Output that stops early would end the loop without any mismatch; the count of lines read
  // exposes it.
  EXPECT_EQ(i, values.size());
  EXPECT_EQ(mismatches, 0u);
  std::filesystem::remove(input);
  std::filesystem::remove(output);
}

// NaN and the infinities become null and -0 becomes 0, so these values do not survive a round
// trip. An object with a marker key is wrapped in `$esc`, since a plain {"$b":"text"} would be
// read back as a binary reference. Wrapping happens at each level: an `$esc` object inside another
// gives four nested `$esc` keys, two of them data.
TEST(EncodePayload, WritesEachAlternative) {
  const struct {
    Payload value;
    const char* text;
  } cases[] = {
      {Payload(Undefined{}), R"({"$u":1})"},
      {Payload(), "null"},
      {Payload(true), "true"},
      {Payload(std::nan("")), "null"},
      {Payload(std::numeric_limits<double>::infinity()), "null"},
      {Payload(-std::numeric_limits<double>::infinity()), "null"},
      {Payload(-0.0), "0"},
      {Payload(7), "7"},
      {Payload("a\x1f/\x7f\xc3\xa9\"\\\b\f\n\r\t\x01"),
       "\"a\\u001f/\x7f\xc3\xa9\\\"\\\\\\b\\f\\n\\r\\t\\u0001\""},
      {Payload::array({1, "x", Payload()}), R"([1,"x",null])"},
      {Payload::object({{"b", 1}, {"a", 2}}), R"({"b":1,"a":2})"},
      {Payload::object({{"$b", "text"}}), R"({"$esc":{"$b":"text"}})"},
      {Payload::object({{"x", 1}, {"$u", 1}}), R"({"$esc":{"x":1,"$u":1}})"},
      {Payload::object({{"$esc", Payload::object({{"$esc", 1}})}}),
       R"({"$esc":{"$esc":{"$esc":{"$esc":1}}}})"},
      {Payload(Object{}), "{}"},
      {Payload(Array{}), "[]"},
  };
  for (const auto& c : cases) {
    const auto [text, section] = encode_text(c.value);
    EXPECT_EQ(text, c.text);
    EXPECT_TRUE(section.empty());
  }
}

TEST(EncodePayload, PadsEachArrayToAFourByteOffset) {
  // The first array ends at 3 and one zero moves the next to 4; that ends at 7 and another zero
  // puts the floats at 8. Their `n` is 8 because it counts bytes, not elements. The empty array
  // takes offset 16 without writing anything, so the last array starts at 16 as well.
  const Payload p = Payload::array({Payload(Bytes{1, 2, 3}), Payload(Bytes{4, 5, 6}),
                                    Payload(F32Array{1.0f, -2.5f}), Payload(Bytes{}), Payload(Bytes{9})});
  const auto [text, section] = encode_text(p);
  EXPECT_EQ(text,
            R"([{"$b":{"k":"u8","o":0,"n":3}},{"$b":{"k":"u8","o":4,"n":3}},{"$b":{"k":"f32","o":8,"n":8}},)"
            R"({"$b":{"k":"u8","o":16,"n":0}},{"$b":{"k":"u8","o":16,"n":1}}])");
  // Floats are stored least significant byte first: 1.0f is 0x3f800000 and -2.5f is 0xc0200000.
  const Bytes expected = {1, 2, 3, 0, 4, 5, 6, 0, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0, 9};
  EXPECT_EQ(section, expected);  // no padding after the last array
}

// Offsets follow the written order, not the order of insertion: the final value of `a` goes first
// at 0, two zeros pad it, and the byte of `b` lands at 4 although it was added earlier.
TEST(EncodePayload, RepeatedKeysKeepTheFirstPositionAndTheLastValue) {
  Object o;
  o.push_back(Member{"a", 1});
  o.push_back(Member{"b", Payload(Bytes{1})});
  o.push_back(Member{"a", Payload(Bytes{2, 2})});
  const auto [text, section] = encode_text(Payload(o));
  // The dropped value's bytes are not written either.
  EXPECT_EQ(text, R"({"a":{"$b":{"k":"u8","o":0,"n":2}},"b":{"$b":{"k":"u8","o":4,"n":1}}})");
  EXPECT_EQ(section, (Bytes{2, 2, 0, 0, 1}));
}

// Each row sets either `value` or `error`. The loop dereferences `error` whenever `value` is
// empty, so a row with neither would be undefined behaviour.
struct DecodeCase {
  const char* json;
  std::size_t section_size;  // section bytes are 0, 1, 2, ...
  std::optional<Payload> value;
  std::optional<WireError> error;
};

// `$u` wins over `$b` whatever its own value, and extra keys beside a marker are ignored. The kind
// is judged before the range, so an unknown kind with offset -1 is still reported by its name.
// `$esc` protects only the keys of the object directly inside it: a value below such a key is
// decoded as usual, so {"$u":1} there still becomes undefined.
TEST(DecodePayload, FollowsTheMarkerRules) {
  const auto truncated = WireError::truncated();
  // In an 8-byte section, offset 4 with length 4 ends exactly at the limit and passes, while
  // length 5 does not; offset 8 with length 0 is a valid empty array. Offset 1 with length 2^64 -
  // 1 would wrap to 0 in a 64-bit sum, so that row catches a bounds check that simply adds the
  // two.
  const DecodeCase cases[] = {
      {R"({"$u":0,"revision":1})", 0, Payload(Undefined{}), {}},
      {R"({"revision":1,"$u":null})", 0, Payload(Undefined{}), {}},
      {R"({"$b":"junk","$u":1})", 0, Payload(Undefined{}), {}},
      {R"({"$b":"text"})", 0, {}, truncated},
      {R"({"$b":{"o":0,"n":0}})", 0, {}, truncated},
      {R"({"$b":{"k":5,"o":0,"n":0}})", 0, {}, truncated},
      {R"({"$b":{"k":"i16","o":0,"n":0}})", 0, {}, WireError::protocol("unknown binary kind: i16")},
      {R"({"$b":{"k":"i16","o":-1}})", 0, {}, WireError::protocol("unknown binary kind: i16")},
      {R"({"$b":{"k":"u8","o":0}})", 4, {}, truncated},
      {R"({"$b":{"k":"f32","o":0,"n":6}})", 8, {}, truncated},
      {R"({"$b":{"k":"u8","o":4.5,"n":1}})", 8, {}, truncated},
      {R"({"$b":{"k":"u8","o":-1,"n":1}})", 8, {}, truncated},
      {R"({"$b":{"k":"u8","o":"0","n":1}})", 8, {}, truncated},
      {R"({"$b":{"k":"u8","o":1e30,"n":1}})", 8, {}, truncated},
      {R"({"$b":{"k":"u8","o":18446744073709551615,"n":1}})", 8, {}, truncated},
      {R"({"$b":{"k":"u8","o":1,"n":18446744073709551615}})", 8, {}, truncated},
      {R"({"$b":{"k":"u8","o":4,"n":4}})", 8, Payload(Bytes{4, 5, 6, 7}), {}},
      {R"({"$b":{"k":"u8","o":4,"n":5}})", 8, {}, truncated},
      {R"({"$b":{"k":"u8","o":4.0,"n":2.0},"x":5})", 8, Payload(Bytes{4, 5}), {}},
      {R"({"$b":{"k":"u8","o":8,"n":0}})", 8, Payload(Bytes{}), {}},
      {R"({"$b":{"k":"u8","o":0,"n":0}})", 0, Payload(Bytes{}), {}},
      {R"({"$esc":{"$u":1}})", 0, Payload::object({{"$u", 1}}), {}},
      {R"({"$esc":{"$b":{"$u":1}},"$esc2":1})", 0, Payload::object({{"$b", Payload(Undefined{})}}), {}},
      {R"({"$esc":5})", 0, {}, WireError::protocol("$esc is not an object")},
      {R"({"$esc":[]})", 0, {}, WireError::protocol("$esc is not an object")},
      {R"([1,{"$b":5},{"$esc":1}])", 0, {}, truncated},
      {R"({"a":{"$esc":null},"b":{"$b":1}})", 0, {}, WireError::protocol("$esc is not an object")},
      {R"([-5,18446744073709551615,1.5,"s",true,null])",
       0,
       Payload::array({-5, 18446744073709551615.0, 1.5, "s", true, Payload()}),
       {}},
  };
  for (const auto& c : cases) {
    Bytes section(c.section_size);
    // Each byte equals its index, so reading from a wrong offset changes the result.
    for (std::size_t i = 0; i < section.size(); ++i) section[i] = static_cast<std::uint8_t>(i);
    auto got = decode_payload(parse(c.json), section);
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().debug();
      EXPECT_EQ(*got, *c.value) << c.json;
    } else {
      ASSERT_FALSE(got.has_value()) << c.json;
      EXPECT_EQ(got.error(), *c.error) << c.json << ": " << got.error().debug();
    }
  }
}

// Offset 2 is not a multiple of a float's alignment, so the decoder has to accept offsets that the
// encoder's padding would not produce.
TEST(DecodePayload, ReadsFloatArraysAtAnyOffset) {
  Bytes section(12, 0);
  const float values[2] = {0.25f, -3.0f};
  std::memcpy(section.data() + 2, values, sizeof values);
  auto got = decode_payload(parse(R"({"$b":{"k":"f32","o":2,"n":8}})"), section);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Payload(F32Array{0.25f, -3.0f}));
  // Aligned: "o" 2 and "n" 4 in a 6-byte section.
  got = decode_payload(parse(R"({"$b":{"k":"f32","o":2,"n":4}})"), std::span(section).first(6));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Payload(F32Array{0.25f}));
}

// Plain numbers here leave out -0 and non-finite values, which the encoder changes; the float
// array can hold both because it travels as raw bytes. The `escaped` member has marker names as
// ordinary keys, so it passes through wrapping and unwrapping.
TEST(PayloadRoundTrip, EveryAlternativeComesBack) {
  Payload p = Payload::object({
      {"undefined", Payload(Undefined{})},
      {"null", Payload()},
      {"flags", Payload::array({true, false})},
      {"numbers", Payload::array({0.0, -1.5, 1e21, 5e-324, 123456789.125, 1e-7})},
      {"text", "\xe2\x99\xaa \"quoted\" \\ / \x01\x7f"},
      {"bytes", Payload(Bytes{0, 255, 7})},
      {"floats", Payload(F32Array{1.0f, std::numeric_limits<float>::denorm_min(), -0.0f,
                                  std::numeric_limits<float>::quiet_NaN()})},
      {"escaped", Payload::object({{"$b", Payload(F32Array{2.0f})}, {"$esc", Payload::object({{"$u", 1}})}})},
      {"nested", Payload::array({Payload::array({Payload(Bytes{1})}), Payload(Object{}), Payload(Array{})})},
  });
  const auto [text, section] = encode_text(p);
  auto back = decode_payload(parse(text), section);
  ASSERT_TRUE(back.has_value()) << back.error().debug();
  // NaN inside a float array travels as bits; compare the arrays bitwise.
  const auto* floats = back->get("floats")->as_f32();
  ASSERT_NE(floats, nullptr);
  // Stops the test before the fixed indices below could read past the end.
  ASSERT_EQ(floats->size(), 4u);
  EXPECT_TRUE(std::isnan((*floats)[3]));
  // Checked by sign bit because == takes -0.0f and 0.0f as equal.
  EXPECT_TRUE(std::signbit((*floats)[2]));
  // NaN does not equal itself, so the last float is taken off both sides; otherwise the final
  // comparison would fail even for a perfect round trip.
  back->get_mut("floats")->as_f32()->pop_back();
  p.get_mut("floats")->as_f32()->pop_back();
  EXPECT_EQ(*back, p);
}

// This differs from encoding, which keeps the last value: with `k` set to 1 and then 2, `get`
// returns 1 but the JSON would hold 2. Keys are case-sensitive, and a payload that is not an
// object gives null.
TEST(PayloadGet, FindsTheFirstMemberWithTheKey) {
  Object o;
  o.push_back(Member{"k", 1});
  o.push_back(Member{"k", 2});
  Payload p(o);
  ASSERT_NE(p.get("k"), nullptr);
  EXPECT_EQ(*p.get("k"), Payload(1));
  EXPECT_EQ(p.get("K"), nullptr);
  EXPECT_EQ(Payload(5).get("k"), nullptr);
  *p.get_mut("k") = Payload("x");
  // Writing through `get_mut` changed the first `k` alone; the second stays in place.
  EXPECT_EQ(*p.as_object(), (Object{Member{"k", "x"}, Member{"k", 2}}));
}

// The arguments are kind, offset and byte length, so 16 here means four floats. Comparing the text
// also fixes the member order, which a comparison of values might not.
TEST(BinaryRef, HasItsMembersInOrder) {
  EXPECT_EQ(json_text(tarvik_engine_host::payload::binary_ref("f32", 8, 16)),
            R"({"$b":{"k":"f32","o":8,"n":16}})");
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
