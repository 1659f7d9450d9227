/*
 * Decodes real audio files through the in-memory and file-descriptor entry points and compares the
 * samples with independent references. The suite setup generates the inputs with command-line
 * encoders in one shared temporary directory, and tests add further files there under names of
 * their own. Successful decodes are mostly interleaved and compared bit for bit, while failures
 * are compared by kind and message. Limits are given in samples, that is frames times channels,
 * and not in frames or bytes.
 */
#include "media_decode.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/media_files.hpp"

namespace md = tarvik_engine_host::media_decode;
using tarvik_engine_host::media_test::read_f32;
using tarvik_engine_host::media_test::read_file;
using tarvik_engine_host::media_test::run;
using tarvik_engine_host::media_test::TempDir;
using tarvik_engine_host::media_test::write_file;

namespace {
namespace TARVIK_UNITY_ID {

// 64 x 1024 x 1024 samples, far more than any file made here decodes to, so a decode with this
// limit should never fail for size.
constexpr std::uint64_t kSourceLimit = 67'108'864;

// Files made once for the whole suite by sox, flac and lame.
class MediaDecode : public ::testing::Test {
 protected:
  // The order of the commands matters: each flac or lame call reads a WAV written by an earlier
  // sox call. The tools must be installed for the suite to run.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const auto& d = dir_->path();
    // 0.1 s of two tones; 4 channels to catch interleaving mistakes.
    for (int channels : {1, 2, 4}) {
      const std::string c = std::to_string(channels);
      run(d, "sox -n -r 44100 -c " + c + " -b 16 base" + c +
                 ".wav synth 0.1 sine 440 sine 660 sine 880 sine 1320 gain -3");
    }
    run(d, "flac -s -f -o base2.flac base2.wav");
    // 24-bit input makes the FLAC comparison cover more than 16-bit samples: 0.05 s at 48 kHz is
    // 2,400 frames.
    run(d, "sox -n -r 48000 -c 2 -b 24 hi24.wav synth 0.05 sine 1000 sine 300 gain -1");
    run(d, "flac -s -f -o hi24.flac hi24.wav");
    run(d, "sox -n -r 48000 -c 2 -b 16 tone48.wav synth 1.0 sine 440 gain -6");
    run(d, "lame --quiet -b 192 tone48.wav tone48.mp3");
    run(d, "sox -n -r 22050 -c 1 -b 16 tone22.wav synth 0.3 sine 220 gain -6");
    run(d, "lame --quiet -b 64 tone22.wav tone22.mp3");
    // The same audio with ID3v2 and ID3v1 tags around the frames.
    run(d, "lame --quiet -b 192 --add-id3v2 --tt title --ta artist tone48.wav tagged48.mp3");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::filesystem::path file(const std::string& name) { return dir_->path() / name; }
  // A failed decode is recorded as a test failure and an empty result is returned, so the caller
  // goes on to its own checks. The encoded bytes are local to this call, so the returned planes
  // must not point into them.
  static md::DecodedAudio decode_file(const std::string& name,
                                      std::optional<std::string_view> hint = std::nullopt,
                                      std::uint64_t limit = kSourceLimit) {
    auto bytes = read_file(file(name));
    auto r = md::decode_bytes(bytes, hint, limit);
    if (!r) ADD_FAILURE() << name << ": " << r.error().message();
    return r ? std::move(*r) : md::DecodedAudio{};
  }
  // The decoded planes interleaved again.
  static std::vector<float> interleave(const md::DecodedAudio& a) {
    std::vector<float> out;
    for (std::uint64_t f = 0; f < a.frames; ++f) {
      for (const auto& p : a.planes) out.push_back((*p)[f]);
    }
    return out;
  }
  // Compares the bytes and not the values, so 0.0 and -0.0 count as different and identical NaNs
  // as equal.
  static bool bit_equal(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
  }
  static TempDir* dir_;
};
TempDir* MediaDecode::dir_ = nullptr;

// Each WAV sample type against sox's own conversion of the same file to 32-bit floats.
TEST_F(MediaDecode, WavSampleTypesMatchSoxFloatConversion) {
  struct Case {
    std::string name;
    std::string encoding;
    int channels;
  };
  // The channel count selects base1, base2 or base4 as input, so it must be one that the suite
  // setup produced.
  const std::vector<Case> cases = {
      {"u8", "-e unsigned-integer -b 8", 1},  {"s16", "-e signed-integer -b 16", 2},
      {"s24", "-e signed-integer -b 24", 4},  {"s32", "-e signed-integer -b 32", 2},
      {"f32", "-e floating-point -b 32", 2},  {"f64", "-e floating-point -b 64", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ch = std::to_string(c.channels);
    // The first command writes the file under test and the second converts that same file. Any
    // rounding from changing the sample type is therefore in both sides of the comparison.
    run(dir_->path(), "sox base" + ch + ".wav " + c.encoding + " t_" + c.name + ".wav");
    run(dir_->path(), "sox t_" + c.name + ".wav -t raw -e floating-point -b 32 t_" + c.name + ".f32");
    const auto decoded = decode_file("t_" + c.name + ".wav", "t.wav");
    EXPECT_EQ(decoded.sample_rate, 44100.0);
    // 0.1 s at 44,100 Hz is 4,410 frames, whatever the channel count.
    EXPECT_EQ(decoded.frames, 4410u);
    ASSERT_EQ(decoded.planes.size(), static_cast<std::size_t>(c.channels));
    EXPECT_TRUE(bit_equal(interleave(decoded), read_f32(file("t_" + c.name + ".f32"))));
  }
}

TEST_F(MediaDecode, IntegerExtremesConvertByTheTable) {
  // Unsigned 8-bit samples are centred on 128 and divided by 128: 128 gives 0, 0 gives -1, and 255
  // gives 127/128. Full scale is thus reached only on the negative side.
  write_file(file("u8.raw"), {128, 0, 255});
  run(dir_->path(), "sox -t raw -r 8000 -e unsigned-integer -b 8 -c 1 u8.raw u8v.wav");
  EXPECT_EQ(*decode_file("u8v.wav").planes[0], (std::vector<float>{0.0f, -1.0f, 127.0f / 128.0f}));

  write_file(file("s16.raw"), {0x00, 0x80, 0x00, 0x00, 0xff, 0x7f});  // -32768, 0, 32767 (LE)
  run(dir_->path(), "sox -t raw -r 8000 -e signed-integer -b 16 -L -c 1 s16.raw s16v.wav");
  EXPECT_EQ(*decode_file("s16v.wav").planes[0],
            (std::vector<float>{-1.0f, 0.0f, 32767.0f / 32768.0f}));
}

TEST_F(MediaDecode, FlacDecodesLosslesslyToTheSourceWav) {
  // base2 holds 16-bit and hi24 24-bit samples. The WAV decode is the reference, so this relies on
  // the WAV path being right, which is checked separately above.
  for (const std::string name : {"base2", "hi24"}) {
    SCOPED_TRACE(name);
    const auto wav = decode_file(name + ".wav");
    const auto flac = decode_file(name + ".flac", name + ".flac");
    EXPECT_EQ(flac.sample_rate, wav.sample_rate);
    EXPECT_EQ(flac.frames, wav.frames);
    EXPECT_TRUE(bit_equal(interleave(flac), interleave(wav)));
  }
}

// MP3 keeps the encoder delay and padding: a whole number of 1152-frame MPEG-1 frames.
TEST_F(MediaDecode, Mp3KeepsEncoderDelayAndPadding) {
  const auto mp3 = decode_file("tone48.mp3", "tone48.mp3");
  EXPECT_EQ(mp3.sample_rate, 48000.0);
  EXPECT_EQ(mp3.planes.size(), 2u);
  EXPECT_EQ(mp3.frames, 49'536u);  // 43 x 1152; the 48,000 input frames plus delay and padding

  // Tags before and after the frames change nothing.
  const auto tagged = decode_file("tagged48.mp3", "tagged48.mp3");
  EXPECT_EQ(tagged.frames, mp3.frames);
  // Equal counts alone would not show a tag read as audio or a shifted start, so the samples are
  // compared as well.
  EXPECT_EQ(interleave(tagged), interleave(mp3));

  // MPEG-2 Layer III at 22.05 kHz: 576-frame granules; the count covers the whole input.
  const auto low = decode_file("tone22.mp3");
  EXPECT_EQ(low.sample_rate, 22050.0);
  EXPECT_EQ(low.planes.size(), 1u);
  EXPECT_EQ(low.frames % 576, 0u);
  // The input has 0.3 x 22,050 = 6,615 frames. The result must exceed 7,191, so with the multiple
  // of 576 it is at least 13 x 576 = 7,488.
  EXPECT_GT(low.frames, 6615u + 576u);
}

TEST_F(MediaDecode, FileSourceDecodesLikeBytes) {
  for (const std::string name : {"base2.wav", "base2.flac", "tone48.mp3"}) {
    SCOPED_TRACE(name);
    const int fd = ::open(file(name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The source reads through the descriptor, which has to stay open until the decode returns.
    // The comparison runs after it is closed, so the planes must hold their own samples.
    md::FileSource source(fd, std::filesystem::file_size(file(name)));
    auto from_file = md::decode_media_source(source, name, kSourceLimit);
    ::close(fd);
    ASSERT_TRUE(from_file) << from_file.error().message();
    EXPECT_TRUE(bit_equal(interleave(*from_file), interleave(decode_file(name))));
  }
}

TEST_F(MediaDecode, RefusalsCarryKindAndMessage) {
  // A fixed seed gives the same noise on every run, so the probe result cannot vary.
  std::mt19937 rng(7);
  std::vector<std::uint8_t> noise(4096);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  // RIFF/WAVE header with a 16-bit stereo 44.1 kHz format and an empty data chunk.
  const std::vector<std::uint8_t> empty_wav = {
      'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
      1,   0,   2,   0,   0x44, 0xac, 0, 0, 0x10, 0xb1, 2, 0, 4, 0, 16, 0,
      'd', 'a', 't', 'a', 0, 0, 0, 0};
  run(dir_->path(), "sox base1.wav vorbis.ogg");
  const auto ogg = read_file(file("vorbis.ogg"));
  const auto stereo = read_file(file("base2.wav"));  // 4,410 frames
  const auto mp3 = read_file(file("tone48.mp3"));

  struct Case {
    std::string label;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> hint;
    std::uint64_t limit;
    md::DecodeFailureKind kind;
    std::string message;  // the whole message, or its prefix when it ends in ": "
  };
  using K = md::DecodeFailureKind;
  // When probing fails, the name decides the kind: an .ogg name or a name without extension gives
  // Unsupported, while .wav, .mp3 or no name at all gives Malformed. "a.b.mp3" shows that the last
  // extension counts. The two size cases differ in where they stop: 2 x 4,409 samples is one
  // stereo frame short of the file, while 2 x 1,000 is less than a single MP3 frame of 2 x 1,152.
  const std::vector<Case> cases = {
      {"noise as ogg", noise, "clip.ogg", kSourceLimit, K::Unsupported, "Unable to probe encoded audio: "},
      {"noise as wav", noise, "clip.wav", kSourceLimit, K::Malformed, "Unable to probe encoded audio: "},
      {"noise unnamed", noise, std::nullopt, kSourceLimit, K::Malformed, "Unable to probe encoded audio: "},
      {"noise named mp3", noise, "a.b.mp3", kSourceLimit, K::Malformed, "Unable to probe encoded audio: "},
      {"noise without extension", noise, "clip", kSourceLimit, K::Unsupported,
       "Unable to probe encoded audio: "},
      {"vorbis as ogg", ogg, "clip.ogg", kSourceLimit, K::Unsupported, "Unable to probe encoded audio: "},
      {"empty", {}, "clip.wav", kSourceLimit, K::Malformed, "Unable to probe encoded audio: "},
      {"no sample data", empty_wav, "clip.wav", kSourceLimit, K::Malformed, "Encoded audio decoded no frames"},
      {"one frame over", stereo, std::nullopt, 2 * 4409, K::TooLarge, "Decoded audio exceeds the native PCM limit"},
      {"mp3 packet over", mp3, std::nullopt, 2 * 1000, K::TooLarge,
       "Decoded audio packet exceeds the native PCM limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = md::decode_bytes(c.bytes, c.hint, c.limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
      // The prefix must be followed by some detail, whose wording is left open.
      EXPECT_GT(r.error().message().size(), c.message.size());
    } else {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // Exactly at the limit decodes.
  auto at_limit = md::decode_bytes(stereo, std::nullopt, 2 * 4410);
  ASSERT_TRUE(at_limit) << at_limit.error().message();
  EXPECT_EQ(at_limit->frames, 4410u);
}

// Cut files never crash and never return more than their input holds.
TEST_F(MediaDecode, TruncatedFilesFailOrDecodeWhatIsThere) {
  for (const std::string name : {"base2.flac", "tone48.mp3", "hi24.wav"}) {
    const auto whole = read_file(file(name));
    // The cuts fall inside the headers, in the middle and just before the end. In hi24.wav a frame
    // takes 2 x 3 = 6 bytes, so dropping 7 removes one whole frame and leaves the next one
    // incomplete.
    for (std::size_t cut : {std::size_t{5}, std::size_t{60}, whole.size() / 3, whole.size() - 7}) {
      SCOPED_TRACE(name + " cut at " + std::to_string(cut));
      std::vector<std::uint8_t> part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
      auto r = md::decode_bytes(part, name, kSourceLimit);
      // Either outcome is accepted for a cut file, but a success must have at least one frame and
      // planes that all match the frame count.
      if (r) {
        EXPECT_GE(r->frames, 1u);
        for (const auto& p : r->planes) EXPECT_EQ(p->size(), r->frames);
      } else {
        EXPECT_NE(r.error().kind, md::DecodeFailureKind::TooLarge);
        EXPECT_FALSE(r.error().message().empty());
      }
    }
  }
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
