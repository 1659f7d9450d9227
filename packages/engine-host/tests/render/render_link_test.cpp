// Refresh events and offline renders through the link over real loopback WebSockets: a
// stepped connection wired with a session gate, source store, resident-asset store and
// program installer, the program refresh after calls and the render dispatcher running
// the offline render.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine_servant.hpp"
#include "link_frames_installer.hpp"
#include "render_dispatch.hpp"
#include "render_offline.hpp"
#include "session_gate.hpp"
#include "sources.hpp"
#include "support/link_server.hpp"
#include "support/session_builders.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace teh = tarvik_engine_host;
using link_test::FrameClient;
using link_test::SteppedServer;
using teh::payload::Payload;
using teh::test_support::arr;
using teh::test_support::obj;
using teh::wire::WireFrame;
using teh::wire::WireFrameType;
using teh::wire::WireStream;

// Used both for the rate reported to the link and for the installer, so the two agree. A source at
// any other rate is refused.
constexpr std::uint32_t kRate = 48000;

// The store's sources as derivation reads them.
class StoreLookup final : public teh::effect_bus_order::SourceLookup {
 public:
  explicit StoreLookup(const teh::sources::SourceStore& store) : store_(store) {}
  // The result points to a single member that the next successful lookup overwrites, so a caller
  // must finish with one source before asking for another. An unknown id gives a null pointer and
  // leaves the earlier result in place.
  const teh::effect_bus_order::ProgramSource* find(std::string_view id) const override {
    auto provider = store_.provider(id);
    if (!provider) return nullptr;
    found_ = {provider->first, provider->second};
    return &found_;
  }

 private:
  // Held by reference, so a lookup must not outlive the store. The refresh below keeps to this by
  // creating one on the stack for each call.
  const teh::sources::SourceStore& store_;
  mutable teh::effect_bus_order::ProgramSource found_;
};

class HostServices final : public teh::link::ConnectionServices {
 public:
  void bind(teh::engine_servant::EngineServantContext& context) override {
    // The callbacks capture this object, so it has to stay alive for as long as the context may
    // call them. They share its stores with the refresh and the render, which is how a registered
    // source or model becomes visible to both.
    context.surfaces.session_apply = [this](const Payload& d) { return gate_.apply(d); };
    context.surfaces.sources_request = [this](std::string_view method, const Payload& args) {
      return teh::sources::handle_request(sources_, method, *args.as_array());
    };
    context.surfaces.asset_register = [this](teh::engine_servant::AssetKind kind, const std::string& id,
                                             const teh::payload::Bytes& bytes)
        -> std::expected<teh::engine_servant::AssetRegistration, teh::transport_clock::HostError> {
      // Both enumerations list the kinds in the same order.
      auto outcome = assets_.register_bytes(static_cast<teh::asset_residency::AssetKind>(kind), id, bytes);
      // Whatever the reason for a refusal, the client sees the same short message.
      if (!outcome) return std::unexpected(teh::transport_clock::HostError::message("refused"));
      return teh::engine_servant::AssetRegistration{false, outcome->content_id, outcome->byte_length};
    };
  }
  std::optional<std::uint32_t> installer_sample_rate() const override { return kRate; }
  teh::transport_clock::Events refresh_program(bool parameters_only) override {
    // The lookup, the overlay and the monitor set are made anew for each refresh, so a program is
    // derived from the sources as they stand at that moment.
    const StoreLookup lookup(sources_);
    const teh::mix_graph::NoLiveValues overlay;
    const teh::program::MonitorSet monitors;
    teh::link_frames::InstallerRefresh refresh(installer_, lookup, overlay, monitors);
    // The handle stays in scope until the refresh has returned, so the raw pointer passed on the
    // next line remains valid throughout.
    const auto mirror = gate_.mirror();
    return teh::link_frames::refresh_program(mirror.get(), &refresh, assets_, reports_, parameters_only);
  }
  std::optional<std::expected<teh::link::RenderOutcome, teh::link::LinkFault>> serve_render(
      teh::link::Connection& connection, std::uint64_t id, const Payload& payload) override {
    // The offline render reads the same source and asset stores as the live path, but takes its
    // session from the request and not from the gate. The test below depends on this: it renders
    // s48 although the applied session names s44.
    return teh::render_dispatch::serve(connection.socket(), connection.queue(), id, payload,
                                       teh::render_offline::RenderResources::create(&sources_, &assets_, {}),
                                       teh::render_offline::render);
  }

 private:
  teh::session_gate::SessionGate gate_;
  teh::sources::SourceStore sources_ = teh::sources::SourceStore::with_audio_cache_root(std::nullopt);
  teh::asset_residency::AssetResidencyStore assets_ =
      teh::asset_residency::AssetResidencyStore::with_audio_cache_root(std::nullopt);
  teh::program_slot::ProgramInstaller installer_{teh::program_slot::ProgramSlot::make(), kRate};
  teh::link_frames::ReportMaps reports_;
};

Payload call(std::string_view surface, std::string_view method, Payload args) {
  return Payload::object({{"kind", "call"}, {"surface", surface}, {"method", method}, {"args", std::move(args)}});
}

WireFrame req(std::uint64_t id, Payload payload) {
  return WireFrame{id, std::move(payload), WireStream::Engine, std::nullopt, WireFrameType::Req};
}

// Both channels hold the same constant, so a difference between the rendered channels could only
// come from the processing.
Payload register_source(std::string_view id, double rate, float value, std::size_t frames) {
  Payload pcm = obj({{"channels", arr({Payload(teh::payload::F32Array(frames, value)),
                                        Payload(teh::payload::F32Array(frames, value))})},
                      {"sampleRate", rate}});
  return call("sources", "register", arr({Payload(id), std::move(pcm)}));
}

// One track at gain 0.5 runs through an amp effect that needs model m1. The clip covers 600 frames
// from the start, more than the 480 that the renders below ask for, so it does not end inside the
// range.
Payload session(double revision, std::string_view source) {
  const Payload amp = obj({{"type", "neural-amp"}, {"effectId", "fx1"}, {"params", obj({{"modelId", "m1"}})}});
  return obj({{"revision", revision},
              {"tracks", arr({obj({{"id", "a"}, {"kind", "audio"}, {"gain", 0.5}, {"effects", arr({amp})}})})},
              {"clips", arr({obj({{"trackId", "a"}, {"sourceId", source}, {"startFrame", 0.0}, {"frameCount", 600.0}})})}});
}

// Frames up to and including the reply to `id`.
std::vector<WireFrame> until_reply(FrameClient& client, std::uint64_t id) {
  std::vector<WireFrame> frames;
  for (;;) {
    auto frame = client.receive();
    if (!frame) {
      ADD_FAILURE() << "connection ended";
      return frames;
    }
    frames.push_back(std::move(*frame));
    // Events are skipped by their type, whatever id they carry. An error ends the wait just as a
    // result does, so a refused request does not leave the test waiting.
    if (frames.back().frame_type != WireFrameType::Post && frames.back().id == id) return frames;
  }
}

// Reduces a run of frames to names that can be compared at once: an event gives its own type, such
// as \"source-rate-refused\", and any other frame gives its frame type, such as \"Res\".
std::vector<std::string> types(const std::vector<WireFrame>& frames) {
  std::vector<std::string> out;
  for (const WireFrame& f : frames) {
    const Payload* type = f.payload.get("type");
    out.push_back(f.frame_type == WireFrameType::Post && type != nullptr ? *type->as_string()
                                                                          : std::string(f.frame_type.debug()));
  }
  return out;
}

TEST(RenderLink, RefreshEventsPrecedeRepliesAndRendersMixTheSession) {
  teh::link::ConnectionConfig config;
  config.services = [](const std::shared_ptr<teh::outbound::Outbound>&) { return std::make_unique<HostServices>(); };
  SteppedServer server(std::move(config));
  FrameClient client(server.port());

  client.send(req(1, register_source("s44", 44100, 0.5F, 1000)));
  EXPECT_EQ(types(until_reply(client, 1)), (std::vector<std::string>{"Res"}));  // no session yet

  client.send(req(2, call("session", "apply", arr({session(1, "s44")}))));
  auto applied = until_reply(client, 2);
  // Applying the session reports two problems before the reply: the source runs at 44100 Hz and
  // not at the engine's rate, and the amp's model has not been registered yet.
  ASSERT_EQ(types(applied), (std::vector<std::string>{"source-rate-refused", "effect-device-state", "Res"}));
  EXPECT_EQ(applied[0].payload, obj({{"type", "source-rate-refused"},
                                     {"trackId", "a"},
                                     {"sourceId", "s44"},
                                     {"sourceSampleRate", 44100.0},
                                     {"engineSampleRate", 48000.0}}));
  EXPECT_EQ(applied[1].payload, obj({{"type", "effect-device-state"}, {"effectId", "fx1"}, {"state", "failed"}}));

  client.send(req(3, call("assetResidency", "register",
                          arr({Payload("nam-model"), Payload("m1"), Payload(teh::payload::Bytes{1, 2, 3})}))));
  auto registered = until_reply(client, 3);
  // Registering the asset derives the program again, so the rate refusal is reported a second time
  // although nothing about the source has changed. Only the effect's state moves, from failed to
  // ready.
  ASSERT_EQ(types(registered), (std::vector<std::string>{"source-rate-refused", "effect-device-state", "Res"}));
  EXPECT_EQ(registered[1].payload, obj({{"type", "effect-device-state"}, {"effectId", "fx1"}, {"state", "ready"}}));

  // A stale document derives nothing.
  client.send(req(4, call("session", "apply", arr({session(1, "s44")}))));
  EXPECT_EQ(types(until_reply(client, 4)), (std::vector<std::string>{"Res"}));

  auto render = [&](std::uint64_t id, std::string_view source) {
    // Revision 9 exists only inside this request; the session applied earlier stays as it is. The
    // range of 0.01 s at 48000 Hz comes to 480 frames.
    const Payload request = obj({{"renderId", "r"},
                                 {"channelCount", 2.0},
                                 {"sampleRate", 48000.0},
                                 {"state", session(9, source)},
                                 {"range", obj({{"startSeconds", 0.0}, {"durationSeconds", 0.01}})}});
    client.send(req(id, call("render", "render", arr({request}))));
    // The reply is the last frame collected, so any events posted before it are ignored here.
    return until_reply(client, id).back();
  };
  // The live path reports a rate mismatch as an event and carries on, whereas the offline render
  // fails as a whole.
  const WireFrame refused = render(5, "s44");
  EXPECT_EQ(refused.frame_type, WireFrameType::Err);
  EXPECT_EQ(refused.payload,
            obj({{"message", "Render does not resample: source s44 at 44100 Hz, request at 48000 Hz"}}));

  // The same constant signal, now at the request's own rate, so the rate check no longer stands in
  // the way.
  client.send(req(6, register_source("s48", 48000, 0.5F, 1000)));
  (void)until_reply(client, 6);
  const WireFrame rendered = render(7, "s48");
  ASSERT_EQ(rendered.frame_type, WireFrameType::Res);
  EXPECT_EQ(*rendered.payload.get("frameCount"), Payload(480.0));
  const auto& channels = *rendered.payload.get("channels")->as_array();
  ASSERT_EQ(channels.size(), 2u);
  // The clip plays through the track's neural amp (model and filters; their levels are
  // checked by the effect-bus tests): both channels carry the same finite, non-silent signal.
  for (const Payload& channel : channels) {
    ASSERT_EQ(channel.as_f32()->size(), 480u);
    for (float v : *channel.as_f32()) ASSERT_TRUE(std::isfinite(v));
  }
  // Equal source channels and one amp on the track have to give equal output, sample for sample.
  EXPECT_EQ(*channels[0].as_f32(), *channels[1].as_f32());
  // Needed besides the checks above, because a silent render would be finite and equal on both
  // channels too.
  EXPECT_TRUE(std::ranges::any_of(*channels[0].as_f32(), [](float v) { return v != 0.0F; }));
  EXPECT_EQ(rendered.payload.get("missingAssets"), nullptr);  // m1 is resident now
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
