#include "pcm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "bank_builder.hpp"
#include "sf3.hpp"
#include "support/banks.hpp"

namespace sf3 = tarvik_soundfont::sf3;
namespace pcm = tarvik_soundfont::pcm;
namespace tk = tarvik_soundfont::testkit;
namespace ts = tarvik_soundfont::test_support;
using tk::Bytes;

namespace {

sf3::SoundFont parsed(const tk::BankLayout& layout) {
  auto bank = sf3::parse(layout.build());
  if (!bank) throw std::runtime_error(bank.error().message());
  return std::move(*bank);
}

std::string outcome(const tk::BankLayout& layout) {
  auto set = pcm::PcmSetLoader::from_bank(parsed(layout));
  return set ? std::string("ok") : set.error().message();
}

// One compressed sample decoded straight from its stream bytes.
std::expected<std::vector<float>, pcm::PcmError> decode(const Bytes& stream, std::uint32_t channels,
                                                        std::uint32_t rate) {
  return pcm::decode_ogg(stream, 0, 0, stream.size(), channels, rate);
}

TEST(Pcm, SixteenBitPlanes) {
  auto b = tk::simple_bank(4, 8);
  // Sample 0 starts with -32768 and 32767; sample 1 is empty; sample 2 is named "EOS".
  b.smpl[0] = 0x00, b.smpl[1] = 0x80;
  b.smpl[2] = 0xFF, b.smpl[3] = 0x7F;
  b.samples[1].end = b.samples[1].start;
  b.samples[2].name = "EOS";
  const auto bank = parsed(b);
  auto set = pcm::PcmSetLoader::from_bank(bank);
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_EQ(set->artifacts.size(), 3u);
  const auto& a0 = set->artifacts[0];
  ASSERT_EQ(a0.plane->size(), 8u);  // guard frames are not copied
  EXPECT_EQ((*a0.plane)[0], -1.0F);
  EXPECT_EQ((*a0.plane)[1], 0.999969482421875F);
  for (std::size_t i = 2; i < 8; ++i) {
    const std::size_t at = 2 * i;
    const auto v = static_cast<std::int16_t>(b.smpl[at] | (b.smpl[at + 1] << 8));
    EXPECT_EQ((*a0.plane)[i], static_cast<float>(v) / 32768.0F);
  }
  EXPECT_EQ(set->artifacts[1].frames, 0u);  // an empty 16-bit plane is fine
  // "EOS" gets nothing; the next sample keeps its own index.
  const auto& a3 = set->artifacts[2];
  EXPECT_EQ(a3.index, 3u);
  EXPECT_EQ(a3.number, 4u);
  EXPECT_EQ(a3.file, "3.f32le");
  EXPECT_EQ(a3.name, "Sample 3");
  EXPECT_EQ(a3.sample_rate, 44100u);
  EXPECT_EQ(a3.digest, ts::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(a3.plane->data()),
                                                a3.plane->size() * 4)));
  ASSERT_EQ(set->set.samples.size(), 3u);
  EXPECT_EQ(set->set.samples[2].index, 3u);
  EXPECT_EQ(set->set.samples[2].digest, a3.digest);
  EXPECT_EQ(set->set.version, "4.3.15");
  EXPECT_EQ(set->set.name, "spessasynth-oracle-pcm-set-v1");
  EXPECT_EQ(set->set.sample_format, "f32le");
  EXPECT_EQ(set->set.digests[1], std::string(64, '0'));
  EXPECT_EQ(set->set.flag, 1);
  // Clones share the planes.
  const auto copy = set->clone();
  EXPECT_EQ(copy.artifacts[2].plane.get(), a3.plane.get());
  EXPECT_EQ(copy.set.samples[0].name, "Sample 0");

  EXPECT_EQ(pcm::decode_bank_sample(bank, 4).error().message(), "Invalid(\"sample header index\")");
}

TEST(Pcm, OneZeroFrameDigest) {
  const std::vector<float> zero{0.0F};
  EXPECT_EQ(pcm::plane_digest(zero), "df3f619804a92fdb4057192dc43dd748ea778adc52bc498ce80524c014b81119");
  EXPECT_EQ(pcm::hash(Bytes{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Pcm, PairingErrors) {
  auto b = tk::simple_bank(2, 4);
  const auto bank = parsed(b);
  auto planes = pcm::decode_bank_planes(bank);
  ASSERT_TRUE(planes);
  auto one = *planes;
  one.pop_back();
  EXPECT_EQ(pcm::PcmSetLoader::from_planes_with(bank.samples, one, false).error().message(),
            "Invalid(\"plane count\")");
  auto swapped = *planes;
  std::swap(swapped[0], swapped[1]);
  EXPECT_EQ(pcm::PcmSetLoader::from_planes_with(bank.samples, swapped, false).error().message(),
            "Invalid(\"plane order\")");
  auto skipped = pcm::PcmSetLoader::from_planes_with(bank.samples, *planes, true);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->artifacts[1].digest, std::string(64, '0'));
  // Only "EOS" headers: nothing playable.
  auto eos = tk::simple_bank(1, 4);
  eos.samples[0].name = "EOS";
  EXPECT_EQ(outcome(eos), "Invalid(\"bank yielded no playable sample\")");
}

TEST(Pcm, OggStreamsMatchLibvorbisfile) {
  struct Case {
    std::uint32_t frames;
    std::uint32_t rate;
  };
  for (const Case c : {Case{1, 8000}, Case{300, 22050}, Case{4410, 44100}, Case{48001, 48000}}) {
    const Bytes stream = tk::vorbis_tone(c.frames, c.rate, 1);
    auto plane = decode(stream, 1, c.rate);
    ASSERT_TRUE(plane) << plane.error().message();
    const auto reference = ts::vorbisfile_decode(stream);
    ASSERT_EQ(plane->size(), reference.size()) << c.frames;
    EXPECT_EQ(plane->size(), c.frames);
    for (std::size_t i = 0; i < plane->size(); ++i) {
      ASSERT_NEAR((*plane)[i], reference[i], 1e-6) << i;
    }
  }
}

TEST(Pcm, OggStreamsDecodeAlikeAfterOthersOnTheSameThread) {
  // A thread reuses the codec set-up of the stream it decoded last when the next one was
  // encoded alike: each stream must decode bit for bit as on a thread that never decoded
  // anything (alike, then another rate, then the first again, then a stereo stream).
  const std::vector<std::pair<Bytes, std::uint32_t>> streams = {
      {tk::vorbis_tone(5000, 22050, 1, 1), 1}, {tk::vorbis_tone(9000, 22050, 1, 2), 1},
      {tk::vorbis_tone(7000, 44100, 1, 3), 1}, {tk::vorbis_tone(5000, 22050, 1, 1), 1},
      {tk::vorbis_tone(3000, 22050, 2, 4), 2}, {tk::vorbis_tone(6000, 22050, 1, 5), 1},
  };
  auto rate_of = [](std::size_t i) { return i == 2 ? 44100U : 22050U; };
  std::vector<std::vector<float>> cold(streams.size());
  for (std::size_t i = 0; i < streams.size(); ++i) {
    std::thread([&, i] {
      auto plane = decode(streams[i].first, streams[i].second, rate_of(i));
      if (plane) cold[i] = std::move(*plane);
    }).join();
    ASSERT_FALSE(cold[i].empty()) << i;
  }
  std::thread([&] {
    for (std::size_t i = 0; i < streams.size(); ++i) {
      auto plane = decode(streams[i].first, streams[i].second, rate_of(i));
      ASSERT_TRUE(plane) << i << " " << plane.error().message();
      EXPECT_EQ(pcm::plane_digest(*plane), pcm::plane_digest(cold[i])) << i;
    }
  }).join();
}

TEST(Pcm, OggTrimByLastGranule) {
  const Bytes stream = tk::vorbis_tone(20000, 44100, 1);
  const std::int64_t g = tk::last_granule(stream);
  ASSERT_EQ(g, 20000);
  auto frames_with = [&](std::int64_t granule) {
    auto plane = decode(tk::with_last_granule(stream, granule), 1, 44100);
    EXPECT_TRUE(plane) << plane.error().message();
    return plane ? plane->size() : 0;
  };
  const std::size_t all = frames_with(1'000'000);   // never extended: everything decoded
  const std::size_t without_last = frames_with(0);  // at most the last packet goes
  ASSERT_GT(all, without_last);
  ASSERT_GT(without_last, 15000u);
  EXPECT_EQ(frames_with(g), 20000u);
  EXPECT_EQ(frames_with(g - 100), 19900u);         // 100 short: cut by 100
  EXPECT_EQ(frames_with(g - 5000), without_last);  // 5000 short: only the last packet goes
  // The cut keeps the decoded values.
  auto full = decode(stream, 1, 44100);
  auto cut = decode(tk::with_last_granule(stream, g - 100), 1, 44100);
  ASSERT_TRUE(full && cut);
  EXPECT_TRUE(std::equal(cut->begin(), cut->end(), full->begin()));
}

TEST(Pcm, OggRefusals) {
  const Bytes mono = tk::vorbis_tone(1000, 22050, 1);
  const Bytes stereo = tk::vorbis_tone(1000, 22050, 2);
  EXPECT_EQ(decode(stereo, 1, 22050).error().message(), "Invalid(\"Ogg format\")");
  EXPECT_EQ(decode(mono, 1, 44100).error().message(), "Invalid(\"Ogg format\")");
  EXPECT_EQ(pcm::decode_ogg(mono, 0, 10, 5, 1, 22050).error().message(), "Invalid(\"Ogg range\")");
  EXPECT_EQ(pcm::decode_ogg(mono, 0, 0, mono.size() + 1, 1, 22050).error().message(),
            "Invalid(\"Ogg range\")");
  EXPECT_EQ(pcm::decode_ogg(mono, 0, 5, 5, 1, 22050).error().message(), "Invalid(\"empty Ogg range\")");
  EXPECT_EQ(pcm::decode_ogg(mono, 0, 0, 3, 1, 22050).error().message(), "Invalid(\"empty Ogg range\")");
  EXPECT_EQ(pcm::decode_ogg(mono, 0, 1, mono.size(), 1, 22050).error().message(),
            "Invalid(\"empty Ogg range\")");
  // The header pages alone: a stream without audio packets.
  // Header pages carry granule 0; the first audio page ends the headers.
  std::size_t second_page = 0;
  for (std::int64_t g = 0; g == 0;) {
    const std::size_t segs = mono[second_page + 26];
    std::size_t body = 0;
    for (std::size_t k = 0; k < segs; ++k) body += mono[second_page + 27 + k];
    second_page += 27 + segs + body;
    std::memcpy(&g, mono.data() + second_page + 6, 8);
  }
  const Bytes headers_only(mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(second_page));
  EXPECT_EQ(decode(headers_only, 1, 22050).error().message(), "Invalid(\"Ogg frames\")");
  // Not Vorbis: an Ogg page of another codec, and a stream cut inside its headers.
  Bytes garbage = mono;
  garbage[28 + 1] = 'X';  // "vorbis" of the identification header
  auto bad = decode(garbage, 1, 22050);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, pcm::PcmError::Kind::Decode);
  const Bytes cut(mono.begin(), mono.begin() + 40);
  EXPECT_EQ(decode(cut, 1, 22050).error().kind, pcm::PcmError::Kind::Decode);
}

TEST(Pcm, BankPathThroughCompressedSamples) {
  const std::vector<Bytes> streams = {tk::vorbis_tone(700, 32000, 1), tk::vorbis_tone(3000, 32000, 1, 2)};
  auto layout = tk::compressed_bank(streams, 32000);
  const auto bank = parsed(layout);
  ASSERT_TRUE(bank.samples[1].compressed);
  EXPECT_EQ(bank.samples[1].compressed->byte_start, streams[0].size());
  auto set = pcm::PcmSetLoader::from_bank(bank);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->artifacts[0].frames, 700u);
  EXPECT_EQ(set->artifacts[1].frames, 3000u);
  EXPECT_EQ(pcm::expected_frames(bank), 3700u);

  // A stereo stream or another rate fails the whole set.
  auto stereo = tk::compressed_bank({streams[0], tk::vorbis_tone(500, 32000, 2)}, 32000);
  EXPECT_EQ(outcome(stereo), "Invalid(\"Ogg format\")");
  auto rate = tk::compressed_bank(streams, 32000);
  rate.samples[1].rate = 44100;
  EXPECT_EQ(outcome(rate), "Invalid(\"Ogg format\")");
}

TEST(Pcm, PoolReportsTheSequentialFirstFailure) {
  // Eight streams; 2, 5 and 6 are broken in different ways. Whatever the worker count, the
  // error is that of stream 2 and a good bank decodes to the same digests.
  std::vector<Bytes> streams;
  for (std::uint32_t i = 0; i < 8; ++i) streams.push_back(tk::vorbis_tone(2000 + 100 * i, 16000, 1, i + 1));
  const auto good = parsed(tk::compressed_bank(streams, 16000));
  auto sequential = pcm::PcmSetLoader::from_bank(good, pcm::DecodeOptions{1});
  ASSERT_TRUE(sequential);
  for (unsigned workers : {2U, 4U, 8U}) {
    auto pooled = pcm::PcmSetLoader::from_bank(good, pcm::DecodeOptions{workers});
    ASSERT_TRUE(pooled);
    for (std::size_t i = 0; i < streams.size(); ++i) {
      EXPECT_EQ(pooled->artifacts[i].digest, sequential->artifacts[i].digest);
    }
  }
  auto layout = tk::compressed_bank(streams, 16000);
  layout.samples[2].rate = 8000;                       // Invalid("Ogg format")
  layout.samples[5].end = layout.samples[5].start + 30;  // cut inside the headers: Decode
  layout.samples[6].end = layout.samples[6].start + 3;   // but it parses: "OggS" is at start
  const auto broken = parsed(layout);
  for (unsigned workers : {1U, 3U, 8U}) {
    auto r = pcm::PcmSetLoader::from_bank(broken, pcm::DecodeOptions{workers});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Invalid(\"Ogg format\")") << workers;
  }
}

TEST(Pcm, TotalDecodedSizeIsBounded) {
  // 16-bit headers may overlap: 3 headers over the same 4 frames decode to 12 frames.
  auto b = tk::simple_bank(3, 4);
  for (auto& s : b.samples) s.start = 0, s.end = 4;
  const auto bank = parsed(b);
  EXPECT_EQ(pcm::expected_frames(bank), 12u);
  EXPECT_TRUE(pcm::PcmSetLoader::from_bank(bank, pcm::DecodeOptions{1, 12}));
  EXPECT_EQ(pcm::PcmSetLoader::from_bank(bank, pcm::DecodeOptions{1, 11}).error().message(),
            "Invalid(\"decoded samples exceed 4 GiB\")");
  // A stream whose last granule understates its length is caught while decoding.
  const Bytes lying = tk::with_last_granule(tk::vorbis_tone(9000, 16000, 1), 1);
  const auto ogg = parsed(tk::compressed_bank({lying}, 16000));
  EXPECT_EQ(pcm::expected_frames(ogg), 1u);
  EXPECT_EQ(pcm::PcmSetLoader::from_bank(ogg, pcm::DecodeOptions{2, 5000}).error().message(),
            "Invalid(\"decoded samples exceed 4 GiB\")");
}

}  // namespace
