/*
 * Pins the engine wire format from both ends: fixed bytes and envelopes go through the decoder,
 * frames go through the encoder and back, and JSON texts go through the reader. A message is an
 * eight-byte header, a JSON envelope, zero bytes up to a multiple of four, and a binary section
 * that payload references index by byte offset. A local helper lays out such messages without
 * calling the encoder, so expected bytes do not depend on the code under test. On hard inputs a
 * second decoding route from the reference support code must agree with the decoder. The tests
 * share no mutable state, so they can run in any order.
 */
#include "wire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/reference_codec.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using tarvik_engine_host::payload::Bytes;
using tarvik_engine_host::payload::F32Array;
using tarvik_engine_host::payload::Member;
using tarvik_engine_host::payload::Object;
using tarvik_engine_host::payload::Payload;
using tarvik_engine_host::payload::Undefined;
using namespace tarvik_engine_host::wire;

// A message with the given envelope text and binary section, laid out as the page does;
// `padded` false leaves out both runs of trailing zero bytes where possible.
Bytes message(std::string_view envelope, const Bytes& section = {}, bool padded = true) {
  // Two magic bytes, then version 1 as a little-endian 16-bit number: the "version 256" case below
  // writes the same field as 0, 1.
  Bytes out = {0x54, 0x56, 0x01, 0x00};
  const auto length = static_cast<std::uint32_t>(envelope.size());
  // The length is little-endian and counts the envelope alone, without header or padding: 53
  // becomes 0x35, 0, 0, 0.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  out.insert(out.end(), envelope.begin(), envelope.end());
  // Rounds up to a multiple of four: 8 + 53 = 61 becomes 64. A non-empty section needs this gap
  // even when `padded` is false, because the decoder looks for the section at the aligned offset.
  if (padded || !section.empty()) out.resize((out.size() + 3) & ~std::size_t{3}, 0);
  out.insert(out.end(), section.begin(), section.end());
  // Adds nothing when the size is already a multiple of four, as it is when the section is empty.
  if (padded) out.resize((out.size() + 3) & ~std::size_t{3}, 0);
  return out;
}

WireError protocol(std::string text) { return WireError::protocol(std::move(text)); }

// Ties one frame to its exact bytes: 8 header bytes, 53 of envelope and 3 zeros make 64. A change
// that breaks this test changes what peers see on the wire, even if encoder and decoder still
// agree with each other.
TEST(WireFrame, WorkedExampleIsSixtyFourBytes) {
  WireFrame frame;
  frame.id = 7;
  frame.stream = WireStream::Engine;
  frame.frame_type = WireFrameType::Res;
  frame.payload = Payload::object({{"accepted", true}});
  const Bytes bytes = encode_frame(frame);
  const std::string envelope = R"({"s":"engine","t":"res","id":7,"p":{"accepted":true}})";
  // Keeps the hand-written length byte 0x35 (53) below in step with the envelope text.
  ASSERT_EQ(envelope.size(), 53u);
  Bytes expected = {0x54, 0x56, 0x01, 0x00, 0x35, 0x00, 0x00, 0x00};
  expected.insert(expected.end(), envelope.begin(), envelope.end());
  expected.insert(expected.end(), {0, 0, 0});
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(bytes.size(), 64u);
  auto back = decode_frame(bytes);
  // The streamed message is evaluated only when the assertion fails, so `error()` is read only
  // when there is an error. The later checks of this form rely on the same rule.
  ASSERT_TRUE(back.has_value()) << back.error().debug();
  EXPECT_EQ(*back, frame);
}

// Many inputs carry more than one fault, and the expected error shows which check comes first.
// "magic 0A0B" also has version 0, so magic precedes version; "version 2" claims 255 absent
// envelope bytes, so version precedes length. Inside the envelope a bad `c` or `id` is reported
// before a missing `s`, `s` before `t`, and `t` before `p`.
TEST(WireFrame, DecodingFailuresInTheirOrder) {
  // "L near 2^32" guards the length arithmetic: 0xffffffff plus the eight header bytes would wrap
  // to 7 in 32 bits and look as if it fitted the message.
  const struct {
    const char* name;
    // The NUL case gives its text an explicit length of 26, which is 25 characters and the NUL.
    // Taken as a plain C string it would stop before the NUL and be a valid envelope.
    Bytes bytes;
    // For `id`, 1.0 and 1e3 are refused although their values are whole. 2^64 no longer fits an
    // unsigned 64-bit integer, so the message shows it as a rounded double, 18446744073709552000.
    WireError error;
  } cases[] = {
      {"seven bytes", Bytes{0x54, 0x56, 1, 0, 0, 0, 0}, WireError::truncated()},
      {"empty", Bytes{}, WireError::truncated()},
      {"L past the end", Bytes{0x54, 0x56, 1, 0, 5, 0, 0, 0, '{', '}'}, WireError::truncated()},
      {"L near 2^32", Bytes{0x54, 0x56, 1, 0, 0xff, 0xff, 0xff, 0xff}, WireError::truncated()},
      {"magic AB", Bytes{0x41, 0x42, 1, 0, 0, 0, 0, 0},
       protocol("Engine wire frame does not carry the engine wire magic: 0x4142")},
      {"magic 0A0B before length", Bytes{0x0A, 0x0B, 0, 0, 0, 0, 0, 0},
       protocol("Engine wire frame does not carry the engine wire magic: 0x0a0b")},
      {"version 2", Bytes{0x54, 0x56, 2, 0, 0xff, 0, 0, 0},
       protocol("Engine wire frame version 2 is not supported (this build speaks 1)")},
      {"version 256", Bytes{0x54, 0x56, 0, 1, 0, 0, 0, 0},
       protocol("Engine wire frame version 256 is not supported (this build speaks 1)")},
      {"empty envelope", message(""), protocol("")},
      {"trailing text", message(R"({"s":"engine","t":"post"} x)"), protocol("")},
      {"byte order mark", message("\xEF\xBB\xBF{}"), protocol("")},
      {"NUL after the value", message(std::string_view("{\"s\":\"engine\",\"t\":\"post\"}\0", 26)),
       protocol("")},
      {"bad UTF-8", message("{\"s\":\"engine\",\"t\":\"post\",\"p\":\"\xC3\x28\"}"), protocol("")},
      {"channel number before missing s", message(R"({"c":5})"), protocol("unknown engine channel: 5")},
      {"channel object", message(R"({"s":"engine","t":"post","c":{"a":[1.0]}})"),
       protocol(R"(unknown engine channel: {"a":[1]})")},
      {"channel word", message(R"({"s":"engine","t":"post","c":"Sync"})"),
       protocol("unknown engine channel: Sync")},
      {"id -1", message(R"({"id":-1})"), protocol("frame id is not an integer: -1")},
      {"id 1.0", message(R"({"s":"engine","t":"req","id":1.0})"), protocol("frame id is not an integer: 1")},
      {"id 1e3", message(R"({"s":"engine","t":"req","id":1e3})"),
       protocol("frame id is not an integer: 1000")},
      {"id string", message(R"({"s":"engine","t":"req","id":"7"})"),
       protocol(R"(frame id is not an integer: "7")")},
      {"id 2^64", message(R"({"s":"engine","t":"req","id":18446744073709551616})"),
       protocol("frame id is not an integer: 18446744073709552000")},
      {"id before s", message(R"({"id":true})"), protocol("frame id is not an integer: true")},
      {"s number", message(R"({"s":5,"t":"post"})"), protocol("envelope field `s` is missing")},
      {"s missing", message(R"({"t":"post"})"), protocol("envelope field `s` is missing")},
      {"not an object", message(R"(["engine"])"), protocol("envelope field `s` is missing")},
      {"s word", message(R"({"s":"Engine","t":"post"})"), protocol("unknown wire stream: Engine")},
      {"t null", message(R"({"s":"control","t":null})"), protocol("envelope field `t` is missing")},
      {"t word before p", message(R"({"s":"control","t":"reply","p":{"$esc":1}})"),
       protocol("unknown frame type: reply")},
      {"payload", message(R"({"s":"control","t":"post","p":{"$esc":1}})"), protocol("$esc is not an object")},
      {"payload reference past the section",
       message(R"({"s":"engine","t":"post","p":{"$b":{"k":"u8","o":0,"n":5}}})", Bytes{1, 2, 3, 4}),
       WireError::truncated()},
  };
  for (const auto& c : cases) {
    auto got = decode_frame(c.bytes);
    // Stops the test here if decoding succeeded, since the lines below read `error()`, which a
    // successful result does not have.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind(), c.error.kind()) << c.name << ": " << got.error().debug();
    // A protocol case without an expected message stands for a JSON syntax fault. Only the fixed
    // prefix is compared, so the parser's own wording after it may change freely.
    if (c.error.kind() == WireError::Kind::Protocol && c.error.message().empty()) {
      EXPECT_TRUE(got.error().message().starts_with("envelope is not valid JSON: "))
          << c.name << ": " << got.error().debug();
    } else {
      EXPECT_EQ(got.error().message(), c.error.message()) << c.name;
    }
  }
}

// A message's references must name disjoint bytes of its section (the encoder writes
// every array once): otherwise one block named many times would decode to many times
// the message. Order is free; empty arrays name no byte.
TEST(WireFrame, OverlappingBinaryReferencesAreAProtocolFault) {
  // Parentheses matter: this is sixteen bytes of value 7, while braces would make a section of two
  // bytes.
  const Bytes section(16, 7);
  const WireError overlap =
      protocol("binary references overlap: a byte of the binary section is named twice");
  // Puts a list of references into a payload array. In each one `o` and `n` count bytes, for f32
  // too: `o` 4 with `n` 4 covers bytes 4 to 7, a single float.
  auto refs = [](std::string_view list) {
    return R"({"s":"engine","t":"post","p":[)" + std::string(list) + "]}";
  };
  const struct {
    const char* name;
    std::string envelope;
    // Without a value the message must decode. Blocks that merely touch are fine, such as bytes 0
    // to 7 and 8 to 15, while 8 to 15 and 4 to 8 share byte 8 and are refused.
    std::optional<WireError> error;
  } cases[] = {
      {"one block twice", refs(R"({"$b":{"k":"u8","o":0,"n":8}},{"$b":{"k":"u8","o":0,"n":8}})"), overlap},
      {"the last byte shared", refs(R"({"$b":{"k":"u8","o":0,"n":8}},{"$b":{"k":"f32","o":4,"n":4}})"),
       overlap},
      {"a later block inside an earlier one",
       refs(R"({"$b":{"k":"u8","o":0,"n":16}},{"$b":{"k":"u8","o":5,"n":1}})"), overlap},
      {"an earlier block overlapping from below",
       refs(R"({"$b":{"k":"u8","o":8,"n":8}},{"$b":{"k":"u8","o":4,"n":5}})"), overlap},
      {"nested in an object",
       R"({"s":"engine","t":"post","p":{"a":{"$b":{"k":"u8","o":2,"n":3}},"b":{"$esc":{"c":{"$b":{"k":"u8","o":4,"n":1}}}}}})",
       overlap},
      {"adjacent blocks", refs(R"({"$b":{"k":"u8","o":0,"n":8}},{"$b":{"k":"f32","o":8,"n":8}})"),
       std::nullopt},
      {"disjoint blocks in reverse order",
       refs(R"({"$b":{"k":"u8","o":12,"n":4}},{"$b":{"k":"u8","o":0,"n":4}},{"$b":{"k":"u8","o":4,"n":8}})"),
       std::nullopt},
      {"empty arrays anywhere",
       refs(R"({"$b":{"k":"u8","o":0,"n":16}},{"$b":{"k":"u8","o":4,"n":0}},{"$b":{"k":"f32","o":4,"n":0}})"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    const Bytes bytes = message(c.envelope, section);
    auto got = decode_frame(bytes);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.name;
      // Compares the whole error, so a reference refused as truncated would not pass for an
      // overlap.
      EXPECT_EQ(got.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().debug();
    }
    // The second route agrees.
    EXPECT_EQ(reference::disagreement(bytes), "") << c.name;
  }
}

// Sixty references to one 1 MiB block: refused at the second, before its copy, so the
// decoded arrays never hold more than the section once.
TEST(WireFrame, ManyReferencesToOneBlockAreRefusedBeforeTheirCopies) {
  // Must equal the `n` written in the references below, 1048576. With a smaller section the first
  // reference would run past the end and give a truncation error instead of the overlap.
  constexpr std::size_t kBlock = 1u << 20;
  std::string list;
  for (int i = 0; i < 60; ++i)
    list += std::string(i == 0 ? "" : ",") + R"({"$b":{"k":"f32","o":0,"n":1048576}})";
  // The message itself stays a little over 1 MiB, while sixty copies of the block would take 60
  // MiB.
  const Bytes bytes = message(R"({"s":"engine","t":"post","p":[)" + list + "]}", Bytes(kBlock, 0));
  auto got = decode_frame(bytes);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), protocol("binary references overlap: a byte of the binary section is named twice"));
}

// A missing `id`, `c` or `p` and an explicit null decode to the same frame, and an unknown member
// such as `x` is ignored. Members may come in any order, as the row that starts with `t` shows.
// The largest unsigned 64-bit id must survive exactly, which a detour through a double would not
// allow.
TEST(WireFrame, DecodesOptionalMembers) {
  const struct {
    const char* envelope;
    WireFrame frame;
  } cases[] = {
      {R"({"s":"engine","t":"post"})", WireFrame{}},
      {R"({"s":"engine","t":"post","p":null,"id":null,"c":null,"x":[]})", WireFrame{}},
      {R"({"t":"req","s":"control","id":18446744073709551615,"c":"events","p":[1]})",
       WireFrame{18446744073709551615u, Payload::array({1}), WireStream::Control, EngineChannel::Events,
                 WireFrameType::Req}},
      // "-0" is read as the integer 0.
      {R"({"s":"engine","t":"err","id":-0,"c":"sync","p":"x"})",
       WireFrame{0u, Payload("x"), WireStream::Engine, EngineChannel::Sync, WireFrameType::Err}},
  };
  for (const auto& c : cases) {
    // None of these envelopes has a section, so the trailing zeros may be absent and the result
    // must not change.
    for (bool padded : {true, false}) {
      auto got = decode_frame(message(c.envelope, {}, padded));
      ASSERT_TRUE(got.has_value()) << c.envelope << ": " << got.error().debug();
      EXPECT_EQ(*got, c.frame) << c.envelope;
    }
  }
}

TEST(WireFrame, SectionStartsAtTheAlignedOffsetAndMayBeUnpadded) {
  // L = 55: the section starts at 64; the message ends before it, so the section is empty.
  const std::string envelope = R"({"s":"engine","t":"post","p":{"$b":{"k":"u8","o":0,"n":0}}})";
  // Without padding and without a section the message ends directly after the envelope text.
  Bytes bytes = message(envelope, {}, false);
  // The envelope has 59 bytes, so the message has 67 and the aligned section offset, 68, lies one
  // byte past its end. The remainder of 3 guarantees this situation; with a remainder of 0 the
  // test would miss it.
  ASSERT_EQ(bytes.size() % 4, 3u);
  // The decoder has to treat that offset as an empty section rather than as a truncated message,
  // or subtract sizes below zero.
  auto got = decode_frame(bytes);
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(got->payload, Payload(Bytes{}));
  // A section of 5 bytes without trailing padding; a reference ending at its end.
  const std::string ref = R"({"s":"engine","t":"post","p":{"$b":{"k":"u8","o":1,"n":4}}})";
  // Offset 1 skips the leading 9, which shows that `o` counts from the start of the section. The
  // reference covers bytes 1 to 4 and ends exactly at the fifth and last byte.
  got = decode_frame(message(ref, Bytes{9, 1, 2, 3, 4}, false));
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(got->payload, Payload(Bytes{1, 2, 3, 4}));
}

TEST(WireFrame, NestingLimitIsOneHundredTwentyEightLevels) {
  // The envelope object is itself one level, so the payload gets `levels - 1` nested arrays: 128
  // levels mean 127 brackets of each kind.
  auto nested = [](int levels) {
    std::string p(static_cast<std::size_t>(levels - 1), '[');
    p += std::string(static_cast<std::size_t>(levels - 1), ']');
    return R"({"s":"engine","t":"post","p":)" + p + "}";
  };
  EXPECT_TRUE(decode_frame(message(nested(128))).has_value());
  // One level more is refused by the JSON reader, so it is reported as a syntax fault of the
  // envelope and not as a payload fault.
  auto got = decode_frame(message(nested(129)));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("envelope is not valid JSON: ")) << got.error().debug();
  // Deep input fails fast without recursing over it.
  EXPECT_FALSE(decode_frame(message(std::string(100000, '['))).has_value());
}

// Encodes and decodes each combination of stream and frame type twice, once with no optional
// member and once with all of them, which gives 16 frames, plus one frame with a nested payload.
TEST(WireFrame, RoundTripsEveryShape) {
  std::vector<WireFrame> frames;
  for (auto stream : {WireStream::Engine, WireStream::Control}) {
    for (auto type : {WireFrameType::Post, WireFrameType::Req, WireFrameType::Res, WireFrameType::Err}) {
      frames.push_back(WireFrame{std::nullopt, Payload(), stream, std::nullopt, type});
      frames.push_back(WireFrame{42u, Payload("x"), stream, EngineChannel::Events, type});
    }
  }
  // The object with the key "$b" is plain data that looks like a binary reference. It must be
  // escaped on the way out and come back unchanged. The two arrays beside it share one section,
  // three bytes and then twelve, so their offsets are tested as well.
  frames.push_back(WireFrame{
      std::numeric_limits<std::uint64_t>::max(),
      Payload::object({{"kind", "call"},
                       {"args", Payload::array({Payload(Bytes{1, 2, 3}), Payload(F32Array{0.5f, -1.0f, 3.0f}),
                                                Payload(Undefined{}), Payload::object({{"$b", 1}})})}}),
      WireStream::Engine, EngineChannel::Sync, WireFrameType::Req});
  for (const auto& frame : frames) {
    const Bytes bytes = encode_frame(frame);
    // The encoder pads the end too, so a whole message is a multiple of four bytes with or without
    // a section.
    EXPECT_EQ(bytes.size() % 4, 0u);
    auto back = decode_frame(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().debug();
    EXPECT_EQ(*back, frame);
  }
}

// JSON has no NaN or infinity, so such numbers come back as null. A repeated key keeps its first
// place and takes its last value, so `a` comes back as 2 and its earlier NaN leaves no trace.
TEST(WireFrame, NonFiniteNumbersAndRepeatedKeysComeBackNormalised) {
  // The members are appended one by one so that the encoder is handed `a` twice.
  Object o;
  o.push_back(Member{"a", std::nan("")});
  o.push_back(Member{"b", std::numeric_limits<double>::infinity()});
  o.push_back(Member{"a", 2});
  WireFrame frame{1u, Payload(o), WireStream::Engine, std::nullopt, WireFrameType::Res};
  auto back = decode_frame(encode_frame(frame));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->payload, Payload::object({{"a", 2}, {"b", Payload()}}));
}

// The encoder writes the envelope straight from the payload; it must give exactly the
// bytes of the plain route: encode_payload, the envelope object, write_json, layout.
TEST(WireFrame, EncoderMatchesThePlainRoute) {
  // The repeated key holds a different binary array each time, so the encoder must also agree with
  // the plain route on which bytes reach the section. The "$u" member again looks like a marker
  // but is plain data.
  Object dup;
  dup.push_back(Member{"k", Payload(Bytes{1})});
  dup.push_back(Member{"$u", 5});
  dup.push_back(Member{"k", Payload(F32Array{1.0f})});
  // The values aim at places where a direct writer could drift: control characters and multi-byte
  // text, number formatting, null for NaN, empty arrays, and 4000 bytes of floats placed after a
  // three-byte array.
  const Payload payloads[] = {
      Payload(),
      Payload(Undefined{}),
      Payload("tab\there \xe2\x82\xac \x1f"),
      Payload::array({1.5, -0.0, 1e21, std::nan(""), Payload(Bytes{1, 2, 3}), Payload(Bytes{}),
                      Payload(F32Array(1000, 0.25f)), Payload(Bytes{7})}),
      Payload::object({{"$esc", Payload::object({{"$b", Payload(Bytes{5})}})}, {"x", Payload(F32Array{})}}),
      Payload(dup),
  };
  for (const Payload& p : payloads) {
    WireFrame frame{9u, p, WireStream::Control, EngineChannel::Sync, WireFrameType::Post};
    Bytes section;
    // The members go in as `s`, `c`, `t`, `id`, `p`, the order the encoder writes. The comparison
    // is byte for byte, so another order would fail even though it decodes to the same frame.
    Json envelope = Json::object();
    envelope["s"] = "control";
    envelope["c"] = "sync";
    envelope["t"] = "post";
    envelope["id"] = 9u;
    // Fills `section` while it builds the JSON, so it has to run before the section is laid out
    // below.
    envelope["p"] = tarvik_engine_host::payload::encode_payload(p, section);
    Bytes text;
    write_json(envelope, text);
    Bytes expected = message(std::string(text.begin(), text.end()), section);
    EXPECT_EQ(encode_frame(frame), expected) << json_text(envelope);
  }
}

// Words match exactly: "POST" is refused although "post" is known, and nothing is trimmed. The
// error message carries the word as received, with a newline left in place.
TEST(WireWords, ParseAndName) {
  EXPECT_EQ(WireStream::parse("engine"), WireStream(WireStream::Engine));
  EXPECT_EQ(WireStream::parse("control"), WireStream(WireStream::Control));
  EXPECT_EQ(WireStream::parse("x\n").error(), protocol("unknown wire stream: x\n"));
  EXPECT_EQ(EngineChannel::parse("sync"), EngineChannel(EngineChannel::Sync));
  EXPECT_EQ(EngineChannel::parse("events"), EngineChannel(EngineChannel::Events));
  EXPECT_EQ(EngineChannel::parse("").error(), protocol("unknown engine channel: "));
  const struct {
    const char* word;
    WireFrameType::Value value;
    const char* debug;
  } types[] = {{"post", WireFrameType::Post, "Post"},
               {"req", WireFrameType::Req, "Req"},
               {"res", WireFrameType::Res, "Res"},
               {"err", WireFrameType::Err, "Err"}};
  for (const auto& t : types) {
    auto parsed = WireFrameType::parse(t.word);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, t.value);
    EXPECT_EQ(parsed->word(), t.word);
    EXPECT_EQ(parsed->debug(), t.debug);
  }
  EXPECT_EQ(WireFrameType::parse("POST").error(), protocol("unknown frame type: POST"));
  EXPECT_EQ(WireStream(WireStream::Control).debug(), "Control");
  EXPECT_EQ(EngineChannel(EngineChannel::Events).debug(), "Events");
  // Unlike the message, the debug form quotes and escapes its text.
  EXPECT_EQ(protocol("a\"b").debug(), R"(Protocol("a\"b"))");
  EXPECT_EQ(WireError::truncated().debug(), "Truncated");
}

TEST(JsonReader, KeepsOrderKindsAndTheLastValueOfARepeatedKey) {
  // The trailing whitespace is a separate ordinary literal because a raw string would keep the
  // backslashes as characters.
  auto json = parse_json(R"( {"b":1,"a":2.0,"b":-3,"c":18446744073709551615} )"
                         "\t\r\n");
  ASSERT_TRUE(json.has_value()) << json.error();
  // `b` stays in first place with its last value, -3, and 2.0 is written as 2.
  EXPECT_EQ(json_text(*json), R"({"b":-3,"a":2,"c":18446744073709551615})");
  // The number kind follows the spelling, not the value: 2.0 stays a float. The `id` check depends
  // on this to refuse 1.0.
  EXPECT_TRUE((*json)["a"].is_number_float());
  EXPECT_TRUE((*json)["b"].is_number_integer());
  EXPECT_TRUE((*json)["c"].is_number_unsigned());
  // These include a vertical tab, which is not JSON whitespace, an encoded surrogate, which is not
  // valid UTF-8, and 1e400, which is too large for a double.
  for (const char* bad :
       {"", "{} {}", "{}\v", "[1,]", "{'a':1}", "/*c*/{}", "\"\xff\"", "\"\xed\xa0\x80\"", "NaN", "1e400"}) {
    EXPECT_FALSE(parse_json(bad).has_value()) << bad;
  }
}

// The decoder reads its own tape; nlohmann's parser plus decode_payload is the second
// route. Both must agree on hard inputs.
TEST(JsonReader, AgreesWithTheReferenceRoute) {
  // The list does not say which texts are valid; both routes must accept with the same value or
  // both refuse. The numbers sit on boundaries: the ends of the signed and unsigned 64-bit ranges
  // and one step beyond, and 2.4703282292062328e-324, just over half the smallest positive double.
  const char* texts[] = {
      "0",
      "-0",
      "-0.0",
      "1E2",
      "1e-400",
      "2.4703282292062328e-324",
      "1e400",
      "-1e400",
      "123456789012345678901234",
      "-9223372036854775808",
      "-9223372036854775809",
      "18446744073709551615",
      "18446744073709551616",
      "01",
      "1.",
      ".5",
      "-",
      "+1",
      "1e",
      "1e+",
      "0x10",
      "Infinity",
      "tru",
      "nul",
      "[1 2]",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "[,1]",
      "\"\\u00e9\\ud83d\\ude00\\u0000\"",
      "\"\\ud83d\"",
      "\"\\ude00\"",
      "\"\\ud83d\\u0041\"",
      "\"\\uZZZZ\"",
      "\"\\x\"",
      "\"\t\"",
      "\"\x7f\"",
      "\"\xc0\x80\"",
      "\"\xe0\x80\x80\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xf0\x9f\x98\x80\"",
      "\"\xe2\x82\"",
      "\"abc",
      " \r\n\t{}\r\n\t ",
      "{}\f",
      "{\"a\":1,\"b\":2,\"a\":{\"x\":[]}}",
      "{\"\":0}",
      "[[[]],{}]",
      "\xef\xbb\xbf{}",
  };
  for (const char* text : texts) EXPECT_EQ(reference::json_disagreement(text), "") << text;
  std::string many_keys = "{";
  // Forty members over 25 names: `k0` to `k14` appear twice, so `k0` is first 0 and then 25. This
  // checks repeated keys in an object larger than the hand-written ones.
  for (int i = 0; i < 40; ++i) many_keys += "\"k" + std::to_string(i % 25) + "\":" + std::to_string(i) + ",";
  // Turns the last comma into the closing brace.
  many_keys.back() = '}';
  EXPECT_EQ(reference::json_disagreement(many_keys), "");

  // Repeated keys combined with payload markers. A member that a later one replaces may hold a
  // reference or a malformed escape, and the routes must agree on whether it still counts. The
  // last envelope reads a float from the unaligned offset 1.
  const char* envelopes[] = {
      R"({"s":"engine","t":"post","p":{"a":1,"a":{"$b":{"k":"u8","o":0,"n":2}}}})",
      R"({"s":"engine","t":"post","p":{"a":{"$esc":1},"a":2}})",
      R"({"s":"engine","t":"post","p":{"$b":{"k":"u8","k":"f32","o":0,"n":4,"n":8}}})",
      R"({"s":"engine","t":"post","p":{"$esc":{"q":1,"q":{"$u":0}}}})",
      R"({"s":"engine","s":"control","t":"post","t":"res","id":1,"id":null})",
      R"({"s":"engine","t":"post","p":[{"$b":{"k":"f32","o":1,"n":4}},-0,-0.0,1e-320]})",
  };
  for (const char* envelope : envelopes) {
    // Eight section bytes are enough for the largest reference above, `n` 8 at offset 0, so no
    // case fails merely for lack of data.
    EXPECT_EQ(reference::disagreement(message(envelope, Bytes{1, 2, 3, 4, 5, 6, 7, 8})), "") << envelope;
  }
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
