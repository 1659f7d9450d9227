/*
 * Renders a stretch of a session into two float channels with an engine built for this call alone.
 * render mounts the instruments, installs the program derived from the request's state, settles
 * the amp stages, waits for the drum kits, and then pulls audio chunk by chunk. That order
 * matters, since the chunks must not start before the program and kits are in place. The cancel
 * token is checked between the stages and after each chunk but the last, and refusals come back as
 * errors rather than as partial audio.
 */
#include "render_offline.hpp"

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "drum_kits.hpp"
#include "midi_feed.hpp"
#include "mix_graph.hpp"
#include "program.hpp"
#include "program_installer.hpp"
#include "render_block.hpp"
#include "resident_amp_assets_store.hpp"
#include "resident_drum_samples.hpp"
#include "sources.hpp"
#include "text.hpp"

namespace tarvik_engine_host::render_offline {

using payload::Payload;
using tarvik_common::text::message_number;
using transport_clock::HostError;

namespace {

std::unexpected<HostError> fail(std::string text) { return std::unexpected(HostError::message(std::move(text))); }

std::unexpected<HostError> cancelled(const render_request::RenderRequest& request) {
  return fail("Render cancelled: " + request.render_id);
}

// The connection's source store as derivation reads it.
class StoreSources final : public effect_bus_order::SourceLookup {
 public:
  explicit StoreSources(const sources::SourceStore* store) : store_(store) {}
  // Keeps what it finds, so a repeated id is answered without asking the store again; misses are
  // not kept. The returned pointer lives as long as this object, because map nodes do not move
  // when later entries are added. The const method changes the map without a lock, so one object
  // belongs to one thread.
  const effect_bus_order::ProgramSource* find(std::string_view id) const override {
    if (auto it = found_.find(id); it != found_.end()) return &it->second;
    // Without a store no source is found, and the lookup itself raises no error.
    if (store_ == nullptr) return nullptr;
    auto provider = store_->provider(id);
    if (!provider || !provider->first) return nullptr;
    return &found_.emplace(std::string(id), effect_bus_order::ProgramSource{std::move(provider->first), provider->second})
                .first->second;
  }

 private:
  const sources::SourceStore* store_;
  mutable std::map<std::string, effect_bus_order::ProgramSource, std::less<>> found_;
};

// Gives nullptr when the state has no tracks member; callers test for that before iterating.
const payload::Array* tracks_of(const Payload& state) {
  const Payload* tracks = state.get("tracks");
  return tracks != nullptr ? tracks->as_array() : nullptr;
}

// The catalogue kits that the state's instrument tracks play, distinct, first seen first:
// (kit id, catalogue index).
std::vector<std::pair<std::string, std::size_t>> needed_kits(const Payload& state) {
  std::vector<std::pair<std::string, std::size_t>> kits;
  const drum_kits::DrumCatalogue* catalogue = drum_kits::catalogue();
  const payload::Array* tracks = tracks_of(state);
  // Without a catalogue or tracks the list is empty, and render then skips the kit wait entirely.
  if (catalogue == nullptr || tracks == nullptr) return kits;
  for (std::string_view id : midi_feed::instrument_track_ids(*tracks)) {
    for (const Payload& track : *tracks) {
      const Payload* track_id = track.get("id");
      if (track_id == nullptr || !track_id->is_string() || *track_id->as_string() != id) continue;
      if (auto choice = catalogue->kit_for_track(track); choice && choice->kit != nullptr) {
        // Compared by kit id, so tracks playing kits X, Y and X give X, Y, and each kit is waited
        // for once.
        if (std::ranges::find(kits, choice->kit->id, &std::pair<std::string, std::size_t>::first) == kits.end()) {
          kits.emplace_back(choice->kit->id, choice->index);
        }
      }
      // The first track with the id decides; a later one with the same id is not looked at.
      break;
    }
  }
  return kits;
}

}  // namespace

std::expected<Payload, HostError> render(const render_request::RenderRequest& request,
                                         const RenderResources& resources) {
  // The token must be set, as it is dereferenced without a test; serve sees to that through
  // with_cancel.
  const render_cancel::RenderCancelToken& token = *resources.cancel;
  if (token.is_cancelled()) return cancelled(request);

  // The render's own engine: slot, state, installer (and share, below).
  auto slot = program_slot::ProgramSlot::make();
  render::RenderState state = render::RenderState::seeded(slot, false, request.sample_rate);
  state.metering = false;
  const payload::Array* tracks = tracks_of(request.state);
  std::optional<program_slot::ProgramInstaller> installer;
  if (resources.instrument_mount) {
    MountedInstruments mounted = resources.instrument_mount(request.sample_rate);
    // One mount supplies both halves: the instances go to the render state and the planners to the
    // installer.
    state.instruments = std::move(mounted.instances);
    installer.emplace(slot, request.sample_rate, std::move(mounted.planners));
  } else {
    // With no bank, a session with instrument tracks is refused instead of rendered without them.
    // Past this point there are no such tracks, so needed_kits returns an empty list below.
    if (tracks != nullptr) {
      const std::vector<std::string_view> instrument_tracks = midi_feed::instrument_track_ids(*tracks);
      if (!instrument_tracks.empty()) {
        return fail("Render cannot sound instrument track " + std::string(instrument_tracks.front()) +
                    ": this host mounted no instrument bank");
      }
    }
    installer.emplace(slot, request.sample_rate);
  }
  // The pair is a start and a length, not an end: 48000 and 96000 cover frames 48000 to 143999. It
  // is set before the first install, as are the pool connections that follow, so both installs run
  // with them in place.
  installer->set_render_window(std::pair{request.start_frame, request.frame_count});
  installer->set_model_returns(state.bus_pool->model_returns());
  installer->set_cabinet_pool(state.bus_pool->fft_plan(), state.bus_pool->kernel_returns());
  if (token.is_cancelled()) return cancelled(request);

  const StoreSources sources(resources.sources);
  const mix_graph::NoLiveValues no_live_values;
  const program::MonitorSet no_monitors;
  const program::Derived derived =
      installer->install_with_graph(request.state, sources, no_live_values, no_monitors, false);
  // Only the first refused source is named. These checks come before any audio is produced, so a
  // session that cannot be derived costs no rendering.
  if (!derived.rate_refusals.empty()) {
    const program::RateRefusal& first = derived.rate_refusals.front();
    return fail("Render does not resample: source " + first.source_id + " at " + message_number(first.source_rate) +
                " Hz, request at " + message_number(request.sample_rate) + " Hz");
  }
  if (derived.refusal) {
    return fail("Render cannot resolve this session's bus graph: " +
                mix_graph::MixGraphRefusal{*derived.refusal}.debug_text());
  }
  // Settling reports its notices as diagnostic lines itself.
  if (installer->settle_amp_stages(resident_amp_assets_store::ResidentAmpAssetsStore(resources.assets), false)
          .changed) {
    (void)installer->install_with_graph(request.state, sources, no_live_values, no_monitors, true);
  }

  if (const auto kits = needed_kits(request.state); !kits.empty()) {
    installer->schedule_drum_kits(request.state, resident_drum_samples::ResidentDrumSamples(resources.assets));
    drum_kit_worker::DrumKitWorker* worker = installer->drum_kit_worker();
    if (worker != nullptr) worker->activate();
    const auto deadline = std::chrono::steady_clock::now() + resources.kit_preparation_timeout;
    for (;;) {
      // Rebuilt on each pass, so the text lists just the kits still outstanding: with A ready and
      // B and C not, it reads "B, C".
      std::string pending;
      for (const auto& [kit, index] : kits) {
        if (worker == nullptr || !worker->is_audible(index, installer->sample_rate())) {
          pending += (pending.empty() ? "" : ", ") + kit;
        }
      }
      // Tested before the cancel and the deadline, so kits that become ready on the last pass are
      // accepted.
      if (pending.empty()) break;
      if (token.is_cancelled()) return cancelled(request);
      if (std::chrono::steady_clock::now() >= deadline) {
        return fail("Render cannot sound drum kit(s) " + pending + ": preparation did not finish within 5s");
      }
      std::this_thread::sleep_for(kKitWaitStep);
    }
  }
  if (token.is_cancelled()) return cancelled(request);

  render_share::RenderShare share(request.sample_rate, render_request::kChannels);
  // Playing and the locate are requested before the first block, so that the output begins at
  // start_frame.
  share.set_playing(true);
  share.request_locate(request.start_frame, 0);

  // Each chunk is split straight into the two result channels: no interleaved copy of
  // the whole render is ever held.
  std::vector<float> chunk(kChunkFrames * render_request::kChannels, 0.0F);
  std::vector<float> left(request.frame_count);
  std::vector<float> right(request.frame_count);
  if (token.is_cancelled()) return cancelled(request);

  for (std::uint64_t done = 0; done < request.frame_count;) {
    // The last chunk may be shorter: for two full chunks plus 100 frames, the third pass has n =
    // 100. A frame_count of 0 skips the loop and gives two empty channels.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkFrames, request.frame_count - done));
    const std::size_t samples = n * render_request::kChannels;
    // The buffer is reused, so without this a block would start on top of the previous chunk's
    // samples.
    std::fill_n(chunk.begin(), samples, 0.0F);
    render::render_block_at_latency_frames(share, state, chunk, samples, 0);
    float* l = left.data() + done;
    float* r = right.data() + done;
    // Samples lie in pairs, left then right: frame 3 is read from chunk[6] and chunk[7].
    for (std::size_t i = 0; i < n; ++i) {
      l[i] = chunk[2 * i];
      r[i] = chunk[2 * i + 1];
    }
    done += n;
    // Published after the samples are stored; the connection thread reads this count for its
    // progress events.
    resources.cancel->set_frames_rendered(done);
    // A cancel that arrives after the last chunk is ignored, since the result is already complete.
    if (done < request.frame_count && token.is_cancelled()) return cancelled(request);
  }

  // Missing assets do not fail the render; they are listed beside the audio, and the member is
  // left out when there are none or when no asset store was given.
  std::vector<Payload> missing;
  if (resources.assets != nullptr) missing = render_request::missing_assets(request.state, *resources.assets);
  Payload result = Payload::object({{"sampleRate", static_cast<double>(request.sample_rate)},
                                    {"frameCount", static_cast<double>(request.frame_count)}});
  payload::Array channels;
  channels.reserve(2);
  channels.emplace_back(std::move(left));
  channels.emplace_back(std::move(right));
  result.push("channels", Payload(std::move(channels)));
  if (!missing.empty()) result.push("missingAssets", Payload(std::move(missing)));
  return result;
}

}  // namespace tarvik_engine_host::render_offline
