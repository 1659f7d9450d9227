/*
 * Drives the source store through its request and post handlers, and directly where large planes
 * are needed. A source enters as PCM, as encoded bytes or by a cache key; it is then read in frame
 * windows and lives until its last release. Two forms of error are kept apart: plain messages, and
 * registration refusals that carry source id, file name and reason code. Each test makes its own
 * store, while the encoded-file tests share one set of generated files and cache keys. Sample
 * counts are checked against both a per-source limit and a budget for the whole store.
 */
#include "sources.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "support/media_files.hpp"

namespace src = tarvik_engine_host::sources;
namespace fs = std::filesystem;
using tarvik_engine_host::payload::Array;
using tarvik_engine_host::payload::Bytes;
using tarvik_engine_host::payload::F32Array;
using tarvik_engine_host::payload::Payload;
using tarvik_engine_host::payload::Undefined;
using tarvik_engine_host::transport_clock::HostError;
using namespace tarvik_engine_host::media_test;

namespace {
namespace TARVIK_UNITY_ID {

// Builds the second argument of "register". The channels may differ in length, and nothing is
// checked here, so tests can also pass an empty list.
Payload pcm_spec(std::vector<F32Array> channels, double rate) {
  Array list;
  for (auto& c : channels) list.emplace_back(std::move(c));
  return Payload::object({{"channels", Payload(std::move(list))}, {"sampleRate", Payload(rate)}});
}

// Frame positions travel as doubles, which lets tests pass fractions, negative zero, NaN and
// values beyond the integer range.
Payload window(double start, double count) {
  return Payload::object({{"startFrame", Payload(start)}, {"frameCount", Payload(count)}});
}

// The key must exist and hold a number; both pointers are dereferenced without a check.
double number(const Payload& p, std::string_view key) { return *p.get(key)->as_number(); }

// The source-registration refusal inside an error, or a failed expectation.
HostError::SourceRegistrationRefused refusal_of(const HostError& e) {
  auto* r = std::get_if<HostError::SourceRegistrationRefused>(&e.value());
  if (r == nullptr) {
    ADD_FAILURE() << "not a refusal: " << e.text();
    return {};
  }
  return *r;
}

// A comparison of values would accept 0.0 for -0.0 and reject a NaN that was kept intact, so the
// bytes are compared.
bool bit_equal(const F32Array& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(Sources, PcmRoundTripsBitExactly) {
  auto store = src::SourceStore::with_audio_cache_root(std::nullopt);
  // These values are easily changed by arithmetic: negative zero, the smallest denormal, infinity
  // and, in the other channel, NaN. Passing unchanged means that the samples are neither scaled
  // nor clamped on the way.
  const F32Array left = {0.5f, -0.0f, std::numeric_limits<float>::denorm_min(),
                         std::numeric_limits<float>::infinity(), 1.0e-30f};
  const F32Array right = {-1.0f, std::numeric_limits<float>::quiet_NaN(), 3.25f};
  auto r = src::handle_request(store, "register", {Payload("s1"), pcm_spec({left, right}, 44100.5)});
  ASSERT_TRUE(r) << r.error().text();
  // The source is as long as its longest channel, so 5 and 3 samples give 5 frames. The fractional
  // rate must come back unrounded.
  EXPECT_EQ(*r, Payload::object({{"sampleRate", Payload(44100.5)}, {"frames", Payload(5)},
                                 {"channelCount", Payload(2)}}));

  // Six frames are asked from a source of five, so the last one lies past the end in both
  // channels.
  auto pcm = src::handle_request(store, "getPcm", {Payload("s1"), window(0, 6)});
  ASSERT_TRUE(pcm) << pcm.error().text();
  EXPECT_EQ(*pcm->get("sourceId")->as_string(), "s1");
  EXPECT_EQ(number(*pcm, "startFrame"), 0.0);
  EXPECT_EQ(number(*pcm, "sampleRate"), 44100.5);
  const auto& channels = *pcm->get("channels")->as_array();
  ASSERT_EQ(channels.size(), 2u);
  // Every bit kept; the shorter channel and the frame past the end read as silence.
  EXPECT_TRUE(bit_equal(*channels[0].as_f32(), {left[0], left[1], left[2], left[3], left[4], 0.0f}));
  EXPECT_TRUE(bit_equal(*channels[1].as_f32(), {right[0], right[1], right[2], 0.0f, 0.0f, 0.0f}));

  // Negative zero is accepted as a start frame and does not count as a negative position.
  auto tail = src::handle_request(store, "getPcm", {Payload("s1"), window(-0.0, 3)});
  ASSERT_TRUE(tail);
  EXPECT_EQ(number(*tail, "startFrame"), 0.0);
  // 1e300 is a whole number as a double but far outside the 64-bit integers. It passes as a valid
  // start and reads as silence, so it must not be cast to an integer before its range is known.
  auto past = src::handle_request(store, "getPcm", {Payload("s1"), window(1e300, 2)});
  ASSERT_TRUE(past) << past.error().text();
  EXPECT_EQ(*(*past->get("channels")->as_array())[0].as_f32(), (F32Array{0.0f, 0.0f}));
}

TEST(Sources, PlainMessageFailures) {
  auto store = src::SourceStore::with_audio_cache_root(std::nullopt);
  // The id "taken" serves both the duplicate cases and the getPcm cases, which need a source that
  // exists.
  ASSERT_TRUE(src::handle_request(store, "register", {Payload("taken"), pcm_spec({{1.0f}}, 48000)}));
  struct Case {
    std::string method;
    Array args;
    std::string message;
  };
  const Payload bad_channels = Payload::object(
      {{"channels", Payload::array({Payload(Bytes{1})})}, {"sampleRate", Payload(1.0)}});
  // The cases also fix the order of the checks. A missing channel list is not reported while
  // sampleRate is a string, so the rate comes first. An id already in use is reported before one
  // byte of non-audio is decoded and before the short key "sha256:00" is judged. The last getPcm
  // case asks for one frame more than the limit of 67,108,864 samples; at 48 kHz stereo that limit
  // is 67,108,864 / 96,000, about 699 s or 11 min 39 s.
  const std::vector<Case> cases = {
      {"register", {}, "sources.register requires a source id"},
      {"register", {Payload("a"), Payload(Undefined{})}, "sources.register requires { channels, sampleRate }"},
      {"register", {Payload("taken"), pcm_spec({{1.0f}}, 1)}, "Source already registered: taken"},
      {"register", {Payload("a"), Payload::object({{"sampleRate", Payload("1")}})},
       "sources.register requires a numeric `sampleRate`"},
      {"register", {Payload("a"), Payload::object({{"sampleRate", Payload(1.0)}})},
       "sources.register requires a `channels` array"},
      {"register", {Payload("a"), pcm_spec({}, 1)}, "Source needs a channel"},
      {"register", {Payload("a"), bad_channels}, "sources.register channels must be Float32Array values"},
      {"registerEncoded", {Payload(1)}, "sources.registerEncoded requires a source id"},
      {"registerEncoded", {Payload("a"), Payload("x")}, "sources.registerEncoded requires encoded bytes"},
      {"registerEncoded", {Payload("a"), Payload(Bytes{1}), Payload(3)},
       "sources.registerEncoded requires a string fileName"},
      {"registerEncoded", {Payload("taken"), Payload(Bytes{1})}, "Source already registered: taken"},
      {"registerByContentId", {}, "sources.registerByContentId requires a source id"},
      {"registerByContentId", {Payload("taken"), Payload("sha256:00")}, "Source already registered: taken"},
      {"getPcm", {}, "sources.getPcm requires a source id"},
      {"getPcm", {Payload("taken")}, "sources.getPcm requires { startFrame, frameCount }"},
      {"getPcm", {Payload("taken"), Payload::object({{"frameCount", Payload(1)}})},
       "sources.getPcm requires a numeric `startFrame`"},
      {"getPcm", {Payload("taken"), window(1.5, 1)}, "Invalid frame range: startFrame=1.5"},
      {"getPcm", {Payload("taken"), window(0, -2)}, "Invalid frame range: frameCount=-2"},
      {"getPcm", {Payload("taken"), window(0, std::nan(""))}, "Invalid frame range: frameCount=NaN"},
      {"getPcm", {Payload("nope"), window(0, 1)}, "Unknown source: nope"},
      {"getPcm", {Payload("taken"), window(0, 67108865)},
       "PCM read request exceeds the native engine's current decoded-PCM limit of 67108864 samples "
       "(roughly 11 min 39 sec at 48 kHz stereo); request a smaller frame window. Requested "
       "footprint: 67108865 frames x 1 channels"},
      {"ingest", {}, "Unavailable engine method: sources.ingest"},
      {"retain", {}, "Unavailable engine method: sources.retain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " -> " + c.message);
    auto r = src::handle_request(store, c.method, c.args);
    ASSERT_FALSE(r);
    // Comparing whole errors also proves the form: a registration refusal with the same text would
    // not be equal.
    EXPECT_EQ(r.error(), HostError::message(c.message));
  }
  // Only "taken" is left, so no failed call kept a partly registered source.
  EXPECT_EQ(store.size(), 1u);
}

TEST(Sources, RegisteredPcmLimit) {
  auto store = src::SourceStore::with_audio_cache_root(std::nullopt);
  // One plane shared 16 times keeps the test small; the limit counts frames x channels.
  auto at = std::make_shared<const std::vector<float>>(4'194'304, 0.25f);
  auto over = std::make_shared<const std::vector<float>>(4'194'305, 0.25f);
  EXPECT_TRUE(store.register_planes("at", std::vector(16, at), 48000));
  auto r = store.register_planes("over", std::vector(16, over), 48000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Audio source exceeds the native engine's current decoded-PCM limit of 67108864 samples "
            "(roughly 11 min 39 sec at 48 kHz stereo); shorten or split the audio and try again. "
            "Requested footprint: 4194305 frames x 16 channels");
  EXPECT_EQ(store.size(), 1u);
}

// Each registration is capped, and so is what one connection's sources hold together:
// 16 sources at the cap fill the budget, a 17th is refused, and a release makes room.
TEST(Sources, TheConnectionsSourcesShareOneBudget) {
  auto store = src::SourceStore::with_audio_cache_root(std::nullopt);
  EXPECT_EQ(store.pcm_budget(), 1'073'741'824u);
  // One plane shared 16 times: 67,108,864 samples counted, 16 MiB held.
  auto plane = std::make_shared<const std::vector<float>>(4'194'304, 0.25f);
  // 16 sources of 67,108,864 samples make 1,073,741,824, the whole budget. The sum counts samples
  // per channel even where channels share memory, so the test reaches it with a single small
  // allocation.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(store.register_planes("s" + std::to_string(i), std::vector(16, plane), 48000));
  EXPECT_EQ(store.pcm_held(), store.pcm_budget());
  // This source is well below the per-source limit, so only the shared budget can refuse it.
  auto over = store.register_planes("s16", {plane}, 48000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(),
            "Audio source exceeds the native engine's per-connection decoded-PCM budget of 1073741824 samples "
            "(1073741824 held by this connection's sources); release sources and try again");
  // A single sample is already too much for a full budget. For raw PCM the error is a plain
  // message, whereas encoded registrations report the same condition as a refusal.
  auto pcm = src::handle_request(store, "register", {Payload("p"), pcm_spec({{1.0f}}, 48000)});
  ASSERT_FALSE(pcm);
  EXPECT_EQ(pcm.error(), HostError::message("Audio source exceeds the native engine's per-connection decoded-PCM "
                                            "budget of 1073741824 samples (1073741824 held by this connection's "
                                            "sources); release sources and try again"));
  EXPECT_EQ(store.size(), 16u);
  ASSERT_TRUE(src::handle_post(store, "release", {Payload("s0")}));
  // The release gives back all 67,108,864 samples of "s0", and the 4,194,304 of the new source
  // then fit.
  EXPECT_EQ(store.pcm_held(), 15u * 67'108'864u);
  EXPECT_TRUE(store.register_planes("s16", {plane}, 48000));
}

TEST(Sources, RetainAndReleaseCount) {
  auto store = src::SourceStore::with_audio_cache_root(std::nullopt);
  ASSERT_TRUE(src::handle_request(store, "register", {Payload("s"), pcm_spec({{1.0f, 2.0f}}, 48000)}));
  // Taken before the releases, this pair of planes and sample rate stands for a user that is still
  // reading when the source is removed.
  auto held = store.provider("s");
  ASSERT_TRUE(held);
  EXPECT_TRUE(src::handle_post(store, "retain", {Payload("s")}));
  EXPECT_TRUE(src::handle_post(store, "retain", {Payload("s")}));
  // Registration counts as the first hold and the two retains bring it to three. Two releases
  // leave one, so the source must still be found after each; the third release removes it.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(src::handle_post(store, "release", {Payload("s")}));
    EXPECT_NE(store.find("s"), nullptr);
  }
  auto last = src::handle_post(store, "release", {Payload("s")});
  ASSERT_TRUE(last);
  // A successful release has nothing to report.
  EXPECT_TRUE(last->empty());
  EXPECT_EQ(store.find("s"), nullptr);
  // A holder of the planes keeps them after the store let go.
  EXPECT_EQ(held->first->window(0, 1, 1)[0], 2.0f);
  EXPECT_EQ(held->second, 48000.0);

  // Once removed, the id is unknown again, so one release too many is an error and does not pass
  // silently.
  EXPECT_EQ(src::handle_post(store, "release", {Payload("s")}).error(), HostError::message("Unknown source: s"));
  EXPECT_EQ(src::handle_post(store, "retain", {Payload(1)}).error(),
            HostError::message("sources.retain requires a source id"));
  // The two handlers serve separate sets of methods: getPcm is refused as a post, just as retain
  // is refused as a request.
  EXPECT_EQ(src::handle_post(store, "getPcm", {Payload("s")}).error(),
            HostError::message("Unavailable engine method: sources.getPcm"));
}

// Encoded files made by sox, flac and lame, and an audio cache directory holding them.
class EncodedSources : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const auto& d = dir_->path();
    // 0.25 s at 44,100 Hz gives the 11,025 frames that the tests expect. The float WAV and the
    // FLAC are both made from this file.
    run(d, "sox -n -r 44100 -c 2 -b 16 s16.wav synth 0.25 sine 440 sine 550 gain -3");
    run(d, "sox s16.wav -e floating-point -b 32 f32.wav");
    run(d, "flac -s -f -o s16.flac s16.wav");
    run(d, "sox -n -r 48000 -c 2 -b 16 tone48.wav synth 1.0 sine 440 gain -6");
    run(d, "lame --quiet -b 192 tone48.wav tone48.mp3");
    // Over 1 MiB: its digest is taken beside the decode.
    run(d, "sox -n -r 44100 -c 2 -b 16 long.wav synth 7 sine 440 gain -6");
    fs::create_directory(d / "cache");
    cache_ = fs::canonical(d / "cache");
    // The order of this list sets the order of keys_, which the tests index directly: 0 is the
    // FLAC file, 1 the MP3. The cached file is named by the bare digest, while the key has the
    // "sha256:" prefix.
    for (const std::string name : {"s16.flac", "tone48.mp3"}) {
      const std::string digest = sha256sum(d / name);
      fs::copy_file(d / name, cache_ / digest);
      keys_.push_back("sha256:" + digest);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Reads the file anew on each call, so a test may alter its copy without affecting others.
  static Bytes bytes(const std::string& name) { return read_file(dir_->path() / name); }
  static TempDir* dir_;
  static fs::path cache_;
  static std::vector<std::string> keys_;  // s16.flac, tone48.mp3
};
TempDir* EncodedSources::dir_ = nullptr;
fs::path EncodedSources::cache_;
std::vector<std::string> EncodedSources::keys_;

TEST_F(EncodedSources, RegisterEncodedFromBytes) {
  auto store = src::SourceStore::with_audio_cache_root(std::nullopt);
  struct Case {
    std::string file;
    double rate;
    double frames;
  };
  // The three 44.1 kHz files hold 11,025 frames each. The MP3 has 48,000 input frames but reports
  // 49,536, as encoder delay and padding are kept.
  for (const Case& c : {Case{"s16.wav", 44100, 11025}, Case{"f32.wav", 44100, 11025},
                        Case{"s16.flac", 44100, 11025}, Case{"tone48.mp3", 48000, 49536}}) {
    SCOPED_TRACE(c.file);
    auto r = src::handle_request(store, "registerEncoded", {Payload(c.file), Payload(bytes(c.file)), Payload(c.file)});
    ASSERT_TRUE(r) << r.error().text();
    // The whole reply is compared, so an additional or missing member would fail too.
    // containerHash is the digest of the encoded file, not of the decoded samples, and has no
    // prefix.
    EXPECT_EQ(*r, Payload::object({{"sampleRate", Payload(c.rate)},
                                   {"frames", Payload(c.frames)},
                                   {"channelCount", Payload(2)},
                                   {"fileName", Payload(c.file)},
                                   {"containerHash", Payload(sha256sum(dir_->path() / c.file))}}));
  }
  // Without a file name the member is undefined.
  auto unnamed = src::handle_request(store, "registerEncoded", {Payload("u"), Payload(bytes("s16.wav"))});
  ASSERT_TRUE(unnamed);
  // The member is present with an undefined value; if it were left out, get would have nothing to
  // point at.
  EXPECT_TRUE(unnamed->get("fileName")->is_undefined());

  // Lossless: FLAC reads back exactly what the 16-bit WAV holds.
  auto wav = src::handle_request(store, "getPcm", {Payload("s16.wav"), window(0, 11025)});
  auto flac = src::handle_request(store, "getPcm", {Payload("s16.flac"), window(0, 11025)});
  ASSERT_TRUE(wav && flac);
  EXPECT_EQ(*wav->get("channels"), *flac->get("channels"));
}

TEST_F(EncodedSources, ContentIdsOfEncodedBytes) {
  auto store = src::SourceStore::with_audio_cache_root(std::nullopt);
  const Bytes flac = bytes("s16.flac");
  // Under the content id of its own bytes: accepted.
  EXPECT_TRUE(src::handle_request(store, "registerEncoded", {Payload(keys_[0]), Payload(flac)}));
  // Under the content id of other bytes: refused, nothing registered.
  auto r = src::handle_request(store, "registerEncoded", {Payload(keys_[1]), Payload(flac), Payload("a.flac")});
  ASSERT_FALSE(r);
  // The id names the MP3 but the bytes are the FLAC file. The refusal repeats the id and file name
  // from the request, so the caller can tell which registration failed.
  EXPECT_EQ(r.error(), HostError(HostError::SourceRegistrationRefused{
                           keys_[1], "Encoded bytes do not match the canonical source id", "a.flac",
                           "content-id-mismatch"}));
  EXPECT_EQ(store.find(keys_[1]), nullptr);
  // Not in content-id form (upper case): no digest comparison.
  std::string upper = keys_[1];
  // The prefix is changed as well, giving "SHA256:...". Such an id is an ordinary name, so the
  // FLAC bytes are accepted under it although the digits are those of the MP3.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(src::handle_request(store, "registerEncoded", {Payload(upper), Payload(flac)}));
}

TEST_F(EncodedSources, LargeFilesAreHashedLikeSmallOnes) {
  auto store = src::SourceStore::with_audio_cache_root(std::nullopt);
  const Bytes wav = bytes("long.wav");
  // 7 s x 44,100 frames x 4 bytes is 1,234,800 bytes plus the header. This guards the premise of
  // the test: a shorter file would go through the path for small inputs.
  ASSERT_GT(wav.size(), 1'048'576u);
  const std::string key = "sha256:" + sha256sum(dir_->path() / "long.wav");
  auto r = src::handle_request(store, "registerEncoded", {Payload(key), Payload(wav)});
  ASSERT_TRUE(r) << r.error().text();
  // The prefix "sha256:" has 7 characters, so this leaves the bare digest.
  EXPECT_EQ(*r->get("containerHash")->as_string(), key.substr(7));
  EXPECT_EQ(number(*r, "frames"), 7.0 * 44100);
  // The file decodes well, so a finished decode must not win over a digest that turns out wrong.
  auto mismatch = src::handle_request(store, "registerEncoded", {Payload(keys_[0]), Payload(wav)});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(refusal_of(mismatch.error()).reason, "content-id-mismatch");
  // Bytes that would not decode still lose to the digest check.
  Bytes broken = wav;
  // Zeroing the first 64 bytes destroys the WAV header, so the decode and the digest both fail.
  // The reported reason must not depend on which of them ends first.
  std::fill(broken.begin(), broken.begin() + 64, 0);
  auto first = src::handle_request(store, "registerEncoded", {Payload(keys_[1]), Payload(broken)});
  ASSERT_FALSE(first);
  EXPECT_EQ(refusal_of(first.error()).reason, "content-id-mismatch");
}

TEST_F(EncodedSources, DecodeFailuresAreRefusals) {
  auto store = src::SourceStore::with_audio_cache_root(std::nullopt);
  // A constant byte pattern that is no audio format. As in the decoder, the file name then decides
  // between an unsupported format and malformed data.
  const Bytes noise(512, 0x5a);
  for (const auto& [name, code] : std::vector<std::pair<std::string, std::string>>{
           {"clip.ogg", "unsupported-format"}, {"clip.wav", "malformed-data"}}) {
    // The id "n" is used in both rounds, which works only because a refused registration does not
    // occupy its id.
    auto r = src::handle_request(store, "registerEncoded", {Payload("n"), Payload(noise), Payload(name)});
    ASSERT_FALSE(r);
    const auto refusal = refusal_of(r.error());
    EXPECT_EQ(refusal.reason, code);
    EXPECT_EQ(refusal.file_name, name);
    EXPECT_EQ(refusal.source_id, "n");
    EXPECT_TRUE(refusal.message.starts_with("Unable to probe encoded audio: ")) << refusal.message;
  }
  EXPECT_EQ(store.size(), 0u);
}

// A small file that decodes to much more stops at the connection's remaining budget:
// whichever surface registers it, the refusal is the registration refusal "resource-limit".
TEST_F(EncodedSources, EncodedRegistrationsStopAtTheRemainingBudget) {
  // s16.flac decodes to 11,025 frames x 2 channels = 22,050 samples; four fit.
  auto store = src::SourceStore::with_audio_cache_root(cache_).with_pcm_budget(4 * 22'050 + 100);
  const Bytes flac = bytes("s16.flac");
  // Three encoded sources and one from the cache fill the budget together, so both ways of
  // registering must count against the same total.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(src::handle_request(store, "registerEncoded", {Payload("e" + std::to_string(i)), Payload(flac)}));
  }
  ASSERT_TRUE(src::handle_request(store, "registerByContentId", {Payload("c0"), Payload(keys_[0])}));
  // The budget is 4 x 22,050 + 100 = 88,300 and four sources hold 88,200. The remaining 100
  // samples are fewer than the 22,050 that a fifth needs.
  const std::string text = "Audio source exceeds the native engine's per-connection decoded-PCM budget of 88300 "
                           "samples (88200 held by this connection's sources); release sources and try again";
  auto encoded = src::handle_request(store, "registerEncoded", {Payload("e9"), Payload(flac), Payload("x.flac")});
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error(),
            HostError(HostError::SourceRegistrationRefused{"e9", text, "x.flac", "resource-limit"}));
  auto cached = src::handle_request(store, "registerByContentId", {Payload("c9"), Payload(keys_[0])});
  ASSERT_FALSE(cached);
  EXPECT_EQ(cached.error(), HostError(HostError::SourceRegistrationRefused{"c9", text, std::nullopt, "resource-limit"}));
  EXPECT_EQ(store.size(), 4u);
  // The two refused decodes have left nothing counted, even though they began with some budget
  // free.
  EXPECT_EQ(store.pcm_held(), 88'200u);
  ASSERT_TRUE(src::handle_post(store, "release", {Payload("e0")}));
  // Releasing "e0" brings the held samples to 66,150 and leaves 22,150 free, enough for one more.
  // The id "e9" is still usable after its earlier refusal.
  EXPECT_TRUE(src::handle_request(store, "registerEncoded", {Payload("e9"), Payload(flac)}));
}

TEST_F(EncodedSources, RegisterByContentIdReadsTheCache) {
  auto store = src::SourceStore::with_audio_cache_root(cache_);
  // The source id "c" is independent of the cache key: the key only selects the entry, and later
  // reads use "c".
  auto r = src::handle_request(store, "registerByContentId", {Payload("c"), Payload(keys_[1]), Payload("t.mp3")});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(number(*r, "frames"), 49536.0);
  EXPECT_EQ(*r->get("containerHash")->as_string(), keys_[1].substr(7));
  EXPECT_EQ(*r->get("fileName")->as_string(), "t.mp3");

  // The same PCM as registering the bytes themselves.
  ASSERT_TRUE(src::handle_request(store, "registerEncoded", {Payload("e"), Payload(bytes("tone48.mp3"))}));
  auto a = src::handle_request(store, "getPcm", {Payload("c"), window(0, 49536)});
  auto b = src::handle_request(store, "getPcm", {Payload("e"), window(0, 49536)});
  ASSERT_TRUE(a && b);
  // The window covers all 49,536 frames, so the two ways of registering must agree over the full
  // length.
  EXPECT_EQ(*a->get("channels"), *b->get("channels"));
}

TEST_F(EncodedSources, CacheRefusals) {
  TempDir local;
  const fs::path root = local.path();
  const std::string flac_digest = keys_[0].substr(7);
  fs::copy_file(cache_ / flac_digest, root / flac_digest);
  // A link named by a valid key pointing at a correct file inside the root.
  const std::string mp3_digest = keys_[1].substr(7);
  // The link's target holds exactly the bytes that the key promises, so neither the digest nor the
  // location can be the cause of the refusal, only the link itself.
  fs::copy_file(cache_ / mp3_digest, root / "elsewhere.mp3");
  fs::create_symlink(root / "elsewhere.mp3", root / mp3_digest);
  // An entry altered after it was stored.
  Bytes altered = bytes("s16.wav");
  const std::string wav_digest = sha256sum(dir_->path() / "s16.wav");
  // Byte 100 lies behind the WAV header, among the samples. The file still decodes, so only the
  // digest, taken before this change and used as the name, can reveal the altered bit.
  altered[100] ^= 1;
  write_file(root / wav_digest, altered);
  // A directory under a key, and an oversized sparse entry.
  const std::string dir_key(64, 'd');
  fs::create_directory(root / dir_key);
  const std::string big_key(64, 'b');
  { write_file(root / big_key, {}); }
  // One byte over 256 MiB. Extending an empty file normally leaves it sparse, so it takes hardly
  // any disk space. The made-up key does not match the content either, so the expected reason also
  // shows that size is judged before the digest.
  fs::resize_file(root / big_key, 268'435'457);

  auto store = src::SourceStore::with_audio_cache_root(root);
  auto unconfigured = src::SourceStore::with_audio_cache_root(std::nullopt);
  std::string upper = keys_[0];
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  // The store is a pointer so that the case without a cache directory can share the table with the
  // others; both stores outlive it.
  struct Case {
    src::SourceStore* store;
    Array args;
    std::string reason;
    std::string message;
    std::optional<std::string> file_name;
  };
  // Unlike a missing or duplicate source id, a wrong key or file name type is a registration
  // refusal here, with the reason "malformed-data". The file name appears in a refusal only if the
  // request gave a valid one, so the numeric name in the third case yields none.
  const std::vector<Case> cases = {
      {&unconfigured, {Payload("a"), Payload(keys_[0]), Payload("x.flac")}, "source-unavailable",
       "Native audio cache is not configured", "x.flac"},
      {&store, {Payload("a"), Payload(7)}, "malformed-data", "sources.registerByContentId requires a cache key",
       std::nullopt},
      {&store, {Payload("a"), Payload(keys_[0]), Payload(7)}, "malformed-data",
       "sources.registerByContentId requires a string fileName", std::nullopt},
      {&store, {Payload("a"), Payload(upper)}, "malformed-data", "cache key must match sha256:[0-9a-f]{64}",
       std::nullopt},
      {&store, {Payload("a"), Payload("sha256:" + std::string(64, 'e'))}, "source-unavailable",
       "audio cache entry is unavailable: No such file or directory (os error 2)", std::nullopt},
      {&store, {Payload("a"), Payload(keys_[1])}, "malformed-data",
       "audio cache entry must be a regular non-symlink file", std::nullopt},
      {&store, {Payload("a"), Payload("sha256:" + dir_key)}, "malformed-data",
       "audio cache entry must be a regular non-symlink file", std::nullopt},
      {&store, {Payload("a"), Payload("sha256:" + wav_digest)}, "content-id-mismatch",
       "audio cache entry bytes do not match the cache key", std::nullopt},
      {&store, {Payload("a"), Payload("sha256:" + big_key), Payload("big.wav")}, "resource-limit",
       "audio cache entry exceeds the 268435456-byte file-read limit", "big.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = src::handle_request(*c.store, "registerByContentId", c.args);
    ASSERT_FALSE(r);
    // All cases use the id "a", and each must be refused for its own reason, not because an
    // earlier case left that id registered.
    EXPECT_EQ(r.error(), HostError(HostError::SourceRegistrationRefused{"a", c.message, c.file_name, c.reason}));
  }
  EXPECT_EQ(store.size(), 0u);
  // The genuine entry of this root registers.
  EXPECT_TRUE(src::handle_request(store, "registerByContentId", {Payload("a"), Payload(keys_[0])}));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
