/*
 * Drives the engine servant directly, with no socket or link between, and checks that its calls
 * reach a source store and an asset store. The fixture owns both stores and binds them to a fresh
 * servant context. Each test sends call payloads through handle_request or handle_post on one
 * context, then checks the reply and the state of the store. The steps within a test build on each
 * other, since later calls use what earlier ones registered.
 */
#include "media_surfaces.hpp"

#include <gtest/gtest.h>

#include "source_encoded.hpp"

namespace tarvik_engine_host {
namespace {
namespace TARVIK_UNITY_ID {

using payload::Bytes;
using payload::F32Array;
using payload::Payload;
using transport_clock::HostError;

Payload call(std::string_view surface, std::string_view method, payload::Array args) {
  return Payload::object({{"kind", "call"}, {"surface", surface}, {"method", method}, {"args", Payload(std::move(args))}});
}

// Calls through the engine servant reach the connection's stores.
class MediaSurfaces : public ::testing::Test {
 protected:
  clock::MonotonicClock clock;
  timeline::SteppedTimeline timeline;
  transport_clock::Events events;
  // Neither store gets a cache root, so content can come only from what a test has registered.
  sources::SourceStore sources = sources::SourceStore::with_audio_cache_root(std::nullopt);
  asset_residency::AssetResidencyStore assets = asset_residency::AssetResidencyStore::with_audio_cache_root(std::nullopt);

  // The context works on the fixture's own stores, which is why a test can look into them after a
  // call. They must outlive the context, and as fixture members they do.
  engine_servant::EngineServantContext context() {
    engine_servant::EngineServantContext ctx{std::nullopt, clock, timeline, events, {}, nullptr, {}};
    media_surfaces::bind(ctx.surfaces, sources, assets);
    return ctx;
  }
};

TEST_F(MediaSurfaces, SourcesCallsAndPosts) {
  auto ctx = context();
  // One channel with two samples, so the reply must report 2 frames.
  const Payload format = Payload::object(
      {{"channels", Payload::array({Payload(F32Array{0.5f, -0.5f})})}, {"sampleRate", Payload(48000.0)}});
  auto reg = engine_servant::handle_request(ctx, call("sources", "register", {Payload("s"), format}));
  ASSERT_TRUE(reg) << reg.error().text();
  EXPECT_EQ(*reg->get("frames")->as_number(), 2.0);
  // Frames count from zero: starting at 1 and taking 1 returns the second sample, -0.5.
  auto pcm = engine_servant::handle_request(
      ctx, call("sources", "getPcm",
                {Payload("s"), Payload::object({{"startFrame", Payload(1)}, {"frameCount", Payload(1)}})}));
  ASSERT_TRUE(pcm) << pcm.error().text();
  EXPECT_EQ(*(*pcm->get("channels")->as_array())[0].as_f32(), (F32Array{-0.5f}));

  auto released = engine_servant::handle_post(ctx, call("sources", "release", {Payload("s")}));
  ASSERT_TRUE(released) << released.error().text();
  EXPECT_EQ(sources.find("s"), nullptr);
  // The first release removed the source, so repeating it is an error and not a silent success.
  auto unknown = engine_servant::handle_post(ctx, call("sources", "release", {Payload("s")}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), HostError::message("Unknown source: s"));
}

TEST_F(MediaSurfaces, AssetResidencyCallsAndRelease) {
  auto ctx = context();
  // Parentheses make ten bytes of value 1, which gives the byteLength of 10 below.
  const Bytes model(10, 1);
  // The key is built from the content alone, so the asset id "m" plays no part in it.
  const std::string key = "sha256:" + source_encoded::container_hash(model);
  auto reg = engine_servant::handle_request(ctx, call("assetResidency", "register",
                                                      {Payload("nam-model"), Payload("m"), Payload(model)}));
  ASSERT_TRUE(reg) << reg.error().text();
  EXPECT_EQ(*reg, Payload::object({{"status", "registered"}, {"cacheKey", key}, {"byteLength", 10}}));
  // Only the key is sent, without bytes. It succeeds because "m" already holds that content, and
  // the store still counts one held item for the two ids.
  auto again = engine_servant::handle_request(ctx, call("assetResidency", "registerByContentId",
                                                        {Payload("nam-model"), Payload("m2"), Payload(key)}));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again->get("status")->as_string(), "registered");
  EXPECT_EQ(assets.held_count(), 1u);

  // No registered content has this key and there is no cache to search, so the call is refused.
  // The error names the asset id, the reason, the kind and a code.
  auto refused = engine_servant::handle_request(
      ctx, call("assetResidency", "registerByContentId",
                {Payload("cab-ir"), Payload("c"), Payload("sha256:" + std::string(64, 'a'))}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), HostError(HostError::AssetResidencyRefused{
                                 "c", "Native audio cache is not configured", "cab-ir", "asset-unavailable"}));

  // Both ids refer to the same content, so both are released before the store is expected to be
  // empty.
  for (const char* id : {"m", "m2"}) {
    auto r = engine_servant::handle_post(ctx, call("assetResidency", "release", {Payload("nam-model"), Payload(id)}));
    ASSERT_TRUE(r) << r.error().text();
  }
  EXPECT_EQ(assets.used(), 0u);
  EXPECT_EQ(assets.held_count(), 0u);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
}  // namespace tarvik_engine_host
