/*
 * Builds the services object behind one connection and plugs its stores into the link as
 * callbacks. A config function returns a factory closure; calling it with an outgoing queue
 * constructs a HostServices for stepped, recording, preview or audio serving. bind then gives the
 * servant handlers for the parts the object holds and leaves the others unset. Requests change the
 * session gate, parameter overlay, source store and residency store through those handlers, and
 * refresh_program later reads them to derive the program. The handlers capture the object's
 * address, so the object must stay in place and outlive them.
 */
#include "host_services.hpp"

#include <map>

#include "assets_servant.hpp"
#include "aux_preview.hpp"
#include "derive_edges.hpp"
#include "kit_state_reports.hpp"
#include "link_frames_installer.hpp"
#include "mix_graph.hpp"
#include "render_dispatch.hpp"
#include "render_offline.hpp"
#include "scripted_capture.hpp"

namespace tarvik_engine_host::host_services {

namespace {

// The positional arguments; a non-array "args" counts as none.
const payload::Array& positional(const Payload& args) {
  // Static because a reference to it is returned: a local empty array would dangle. In the other
  // case the reference points into args and lives no longer than args does.
  static const payload::Array none;
  const payload::Array* array = args.as_array();
  return array != nullptr ? *array : none;
}

// The first field is true only for AlreadyResident; any other successful status reports the asset
// as newly registered.
engine_servant::AssetRegistration registration(const asset_residency::RegistrationOutcome& outcome) {
  return engine_servant::AssetRegistration{outcome.status == asset_residency::RegistrationStatus::AlreadyResident,
                                           outcome.content_id, outcome.byte_length};
}

HostError fail(std::string text) { return HostError::message(std::move(text)); }

// Played frames over the device rate, the rate taken as 1 when it is 0 or 1.
double engine_seconds(const render_share::RenderShare& share) {
  // Both operands become double before the division, so fractions of a second survive: 72000
  // frames at 48000 give 1.5. The floor of 1 keeps a share whose rate is still 0 from dividing by
  // zero.
  const std::uint32_t rate = share.sample_rate();
  return static_cast<double>(share.played_frames()) / static_cast<double>(rate < 2 ? 1 : rate);
}

preview::NoteRequestKind note_kind(engine_servant::PreviewNote::Kind kind) {
  switch (kind) {
    case engine_servant::PreviewNote::Kind::NoteOn:
      return preview::NoteRequestKind::NoteOn;
    case engine_servant::PreviewNote::Kind::NoteOff:
      return preview::NoteRequestKind::NoteOff;
    // Leaves the switch for the shared return below, so a value outside the enumeration also ends
    // as StopAll and can never start a note.
    case engine_servant::PreviewNote::Kind::StopAll:
      break;
  }
  return preview::NoteRequestKind::StopAll;
}

// The source store as the program derivation reads it.
class StoreLookup final : public effect_bus_order::SourceLookup {
 public:
  // Keeps a reference, not a copy: the store must outlive the lookup. refresh_program meets this
  // by making the lookup a local beside its own sources_.
  explicit StoreLookup(const sources::SourceStore& store) : store_(store) {}
  const effect_bus_order::ProgramSource* find(std::string_view id) const override {
    // Answers from the cache first, so repeated finds of one id within a derivation return the
    // same entry even if the store has changed. The pointer stays valid until the lookup is
    // destroyed, because std::map does not move its nodes when others are inserted. The
    // transparent comparator lets the string_view be searched without building a string.
    if (auto it = found_.find(id); it != found_.end()) return &it->second;
    auto provider = store_.provider(id);
    // A missing or null provider is not cached, so a later find for that id asks the store again.
    if (!provider || !provider->first) return nullptr;
    return &found_.emplace(std::string(id), effect_bus_order::ProgramSource{std::move(provider->first), provider->second})
                .first->second;
  }

 private:
  const sources::SourceStore& store_;
  mutable std::map<std::string, effect_bus_order::ProgramSource, std::less<>> found_;
};

// Given to both the render share and the installer of the preview contract host, so the two agree
// on the rate; change it here rather than at either use.
constexpr std::uint32_t kPreviewHostRate = 44100;
constexpr std::uint16_t kPreviewHostChannels = 2;

// The recording contract host's outgoing queue: handed to the scripted capture and never
// drained (that host writes its frames itself and starts no writer).
constexpr std::size_t kRecordingContractQueue = 64;
constexpr std::uint64_t kRecordingContractChannels = 1;
constexpr std::uint32_t kRecordingContractRate = 48'000;

}  // namespace

void RenderShareWords::post_metronome_command(std::uint64_t code) {
  (void)share_->post_metronome_command(static_cast<render_share::MetronomeCommand>(code));
}

void RenderShareWords::change_send_watch(bool watch) {
  // The connection thread is the only writer of the word; the audio side only reads it.
  std::atomic<std::uint64_t> word{share_->send_watch()};
  // The helper edits an atomic word in place, while the share offers only a load and a store, so
  // the change is made on a local copy and written back. The sequence as a whole is not atomic:
  // with a second writer, a change stored between the two steps would be lost.
  engine_servant::change_send_watch(word, watch);
  share_->store_send_watch(word.load());
}

void RenderShareWords::store_telemetry_watch(std::uint64_t word) { share_->store_telemetry_watch(word); }

// Has neither cache root, library nor outgoing queue. It does have an installer, so bind offers
// the preview and telemetry handlers, but it leaves audio_mode_ alone, and the methods that test
// that flag do not treat it as an audio host.
std::unique_ptr<HostServices> HostServices::preview_contract_host() {
  auto services = std::make_unique<HostServices>(std::nullopt, nullptr, nullptr);
  services->share_ = render_share::RenderShare::make(kPreviewHostRate, kPreviewHostChannels);
  services->share_words_ = std::make_unique<RenderShareWords>(services->share_);
  // The two ends of one queue: the installer gets the sender and the contract the receiver, so
  // what dispatch_preview sends is read by the contract without an audio device.
  auto [sender, receiver] = preview::preview_queue();
  services->installer_ =
      std::make_unique<program_slot::ProgramInstaller>(program_slot::ProgramSlot::make(), kPreviewHostRate);
  services->installer_->set_render_share(services->share_);
  services->installer_->set_preview_sender(std::move(sender));
  services->contract_ = std::make_unique<preview_contract::PreviewContract>(
      preview_contract::receiver_side(std::move(receiver), services->share_));
  return services;
}

std::unique_ptr<HostServices> HostServices::audio_host(const std::optional<std::filesystem::path>& audio_cache_root,
                                                      std::shared_ptr<asset_library::AssetLibrary> library,
                                                      const std::shared_ptr<outbound::Outbound>& queue,
                                                      AudioParts parts) {
  // The parts are taken over piece by piece: the capture services go to the constructor here, the
  // rest is moved below. The caller's AudioParts must not be used afterwards.
  auto services = std::make_unique<HostServices>(audio_cache_root, std::move(library), queue, std::move(parts.capture));
  services->audio_mode_ = true;
  services->share_ = std::move(parts.share);
  // Must follow the line above: it copies share_, which until then does not hold the connection's
  // share.
  services->share_words_ = std::make_unique<RenderShareWords>(services->share_);
  services->installer_ = std::move(parts.installer);
  services->instrument_mount_ = std::move(parts.instrument_mount);
  if (services->installer_) {
    // The kit worker is given its queue and the history reports here, inside the factory, but is
    // not activated. activate_kits is the separate later step, so it always meets a worker that is
    // already bound.
    if (drum_kit_worker::DrumKitWorker* worker = services->installer_->drum_kit_worker()) {
      worker->bind(queue, std::make_shared<program_slot::KitStateHistoryReports>(
                              services->residency_.kit_state_history()));
    }
  }
  return services;
}

std::optional<std::uint32_t> HostServices::follow_share_rate() {
  if (!audio_mode_ || !installer_) return std::nullopt;
  return installer_->follow_share_rate();
}

void HostServices::activate_kits() {
  if (!audio_mode_ || !installer_) return;
  if (drum_kit_worker::DrumKitWorker* worker = installer_->drum_kit_worker()) worker->activate();
}

// Unlike follow_share_rate this does not ask for audio mode, so the preview contract host gets an
// answer too; only a host without an installer yields nullopt.
std::optional<std::uint32_t> HostServices::installer_sample_rate() const {
  if (!installer_) return std::nullopt;
  return installer_->sample_rate();
}

// Without a library assets_ stays empty, and bind then installs no assets_request. The cache root
// goes to both the residency store and the source store, so they work from the same directory.
HostServices::HostServices(const std::optional<std::filesystem::path>& audio_cache_root,
                           std::shared_ptr<asset_library::AssetLibrary> library,
                           const std::shared_ptr<outbound::Outbound>& queue, CaptureServices capture)
    : residency_(asset_residency::AssetResidencyStore::with_audio_cache_root(audio_cache_root)),
      assets_(library ? std::optional(assets_connection::AssetsConnection::open(std::move(library), queue))
                      : std::nullopt),
      sources_(sources::SourceStore::with_audio_cache_root(audio_cache_root)),
      recording_surface_(std::move(capture.backend)),
      devices_(std::move(capture.devices)) {
  if (capture::CaptureBackend* backend = recording_surface_.backend()) {
    recording_.supports_test_control = backend->supports_test_control();
    // Captures this in a member of the same object, so moving or copying a HostServices would
    // leave the callback pointing at the old one. The factories hold it by unique_ptr, which moves
    // only the pointer.
    recording_.push_recording_input = [this](const std::string& id, std::vector<payload::F32Array> channels) {
      return recording_surface_.push_recording_input(id, channels);
    };
  }
}

std::shared_ptr<const devices::DeviceEnumerator> scripted_devices() {
  std::vector<devices::DeviceRow> rows{{"scripted:input", "Scripted Input", devices::DeviceKind::Input},
                                       {"scripted:output", "Scripted Output", devices::DeviceKind::Output}};
  // The last two arguments name the default input and output by id, so they must match the ids in
  // the rows above.
  return std::make_shared<const devices::ScriptedEnumerator>(std::move(rows), "scripted:input", "scripted:output");
}

std::unique_ptr<HostServices> HostServices::recording_contract_host(
    const std::optional<std::filesystem::path>& audio_cache_root,
    std::shared_ptr<asset_library::AssetLibrary> library) {
  // This queue belongs to the scripted capture alone. The services object below is given a null
  // queue, so the two are not connected.
  auto queue = std::make_shared<outbound::Outbound>(kRecordingContractQueue);
  auto [backend, handle] = capture::ScriptedCapture::create(std::move(queue));
  // Sets the opened format, one channel at 48000, before the backend is handed to the services, so
  // the recording surface never receives it without one.
  handle.set_opened(kRecordingContractChannels, kRecordingContractRate);
  CaptureServices capture{std::move(backend), devices::DevicesSurface{scripted_devices(), nullptr}};
  return std::make_unique<HostServices>(audio_cache_root, std::move(library), nullptr, std::move(capture));
}

// Installs handlers according to what the constructor and factory set up, so it must run after the
// factory has finished: an installer or library added later would get no handlers.
void HostServices::bind(engine_servant::EngineServantContext& context) {
  engine_servant::Surfaces& s = context.surfaces;
  capture::CaptureBackend* backend = recording_surface_.backend();
  // The null test comes first in each pair, so a host without capture reports false for device
  // selection and monitoring instead of calling through a null backend.
  context.devices = engine_servant::DeviceFacts{devices_.selector != nullptr, backend != nullptr,
                                                backend != nullptr && backend->supports_device_selection(),
                                                backend != nullptr && backend->supports_monitoring()};
  // Either half is enough: the recording contract host has an enumerator and no selector, and
  // still answers device requests.
  if (devices_.enumerator || devices_.selector) {
    s.devices_request = [this](std::string_view method, const Payload& args) -> engine_servant::Surfaces::Reply {
      // The running take, if there is one, is passed along as plain ids, so the device handler can
      // take it into account without access to the recording surface.
      std::optional<devices::ActiveTake> active;
      if (auto take = recording_surface_.active_take()) {
        active = devices::ActiveTake{std::move(take->recording_id), std::move(take->track_id)};
      }
      auto answer = devices::handle_request(devices_, active, method, args);
      if (!answer) return std::unexpected(std::move(answer.error()));
      // A device request may have reopened the capture. The recording surface adopts the new
      // channel count, rate and device before the reply is returned, so a recording request that
      // follows the reply does not meet the old format.
      if (answer->adopt) {
        recording_surface_.adopt_capture_opened(answer->adopt->channels, answer->adopt->sample_rate,
                                                answer->adopt->input_device);
      }
      return std::move(answer->value);
    };
  }
  if (backend != nullptr) {
    s.recording_request = [this](std::string_view method, const Payload& args) {
      return recording::handle_request(recording_surface_, sources_, method, args);
    };
    s.recording_post = [this](std::string_view method, const Payload& args) {
      return recording::handle_post(recording_surface_, method, args);
    };
  }
  s.session_apply = [this](const Payload& document) { return gate_.apply(document); };
  s.session_reboot = [this](const Payload& arguments) { return gate_.reboot(arguments); };
  s.params_post = [this](std::string_view method, const Payload& args) {
    return params::handle_post(overlay_, method, args);
  };
  // The source handlers take the positional array, whereas the device, recording and parameter
  // handlers receive the arguments whole; a source call without an array is handled as one with no
  // arguments.
  s.sources_request = [this](std::string_view method, const Payload& args) {
    return sources::handle_request(sources_, method, positional(args));
  };
  s.sources_post = [this](std::string_view method, const Payload& args) {
    return sources::handle_post(sources_, method, positional(args));
  };
  s.asset_register = [this](engine_servant::AssetKind kind, const std::string& id, const payload::Bytes& bytes)
      -> std::expected<engine_servant::AssetRegistration, HostError> {
    auto outcome = residency_.register_bytes(kind, id, bytes);
    if (!outcome) return std::unexpected(asset_residency::asset_refusal(outcome.error()));
    return registration(*outcome);
  };
  s.asset_register_by_content_id = [this](engine_servant::AssetKind kind, const std::string& id,
                                          const std::string& key)
      -> std::expected<engine_servant::AssetRegistration, HostError> {
    auto outcome = residency_.register_by_content_id(kind, id, key);
    if (!outcome) return std::unexpected(asset_residency::asset_refusal(outcome.error()));
    return registration(*outcome);
  };
  // Has no failure answer: the handler reports success whatever the store held under the id.
  s.asset_release = [this](engine_servant::AssetKind kind, const std::string& id) -> std::expected<void, HostError> {
    residency_.release(kind, id);
    return {};
  };
  // The handlers below dereference share_ and installer_ without a test. Both factories that set
  // an installer also set the share and its words, and a new one must do the same.
  if (installer_) {
    context.share = share_words_.get();
    s.preview_note = [this](const engine_servant::PreviewNote& note) {
      // The local shared_ptr keeps this session document alive through the dispatch, even if the
      // gate replaces its mirror meanwhile. While there is no mirror, the note is dropped without
      // an error.
      const std::shared_ptr<const Payload> mirror = gate_.mirror();
      if (!mirror) return;
      installer_->dispatch_preview(*mirror, preview::NotePreviewRequest{note.track_id, note.note, note.velocity,
                                                                         note_kind(note.kind)});
    };
    s.play_aux = [this](const std::string& source_id, double offset_seconds) -> engine_servant::Surfaces::Reply {
      // Stays empty for an unknown source id; resolve_aux is still called, so the refusal comes
      // from one place together with those for the offset.
      std::optional<aux_preview::AuxSource> found;
      if (const sources::SourceEntry* entry = sources_.find(source_id)) {
        found = aux_preview::AuxSource{entry->resident, entry->sample_rate, entry->frames};
      }
      auto window = aux_preview::resolve_aux(source_id, found, installer_->sample_rate(), offset_seconds);
      if (!window) return std::unexpected(std::move(window.error()));
      // The number becomes the public id, 7 giving "aux-7", and stop_aux parses it back out of
      // that text, so the prefix here and parse_aux_preview_id must change together. The start
      // time is the played position read after queueing: 96000 frames at 48000 report 2.0.
      const auto [sent, number] = installer_->play_aux(std::move(*window));
      if (!sent) return std::unexpected(fail("preview.playAux: the audition queue is full"));
      return Payload::object(
          {{"id", "aux-" + std::to_string(number)}, {"startedAtEngineTimeSeconds", engine_seconds(*share_)}});
    };
    s.stop_aux = [this](std::string_view aux_id) {
      // An id that does not parse is ignored, as a post has no reply to carry an error.
      if (const auto number = aux_preview::parse_aux_preview_id(aux_id)) installer_->stop_aux(*number);
    };
    s.telemetry_watch = [this](const std::string& track_id, const std::string& effect_id, bool watch) {
      using State = engine_servant::TelemetryWatchChange::State;
      // Held over the whole change, so the generation and the on or off state returned belong to
      // the same update. When the watch set reports no change, the default TelemetryWatchChange is
      // returned.
      std::lock_guard lock(telemetry_watches_mutex_);
      const auto change = watch ? telemetry_watches_.watch(track_id, effect_id)
                                : telemetry_watches_.unwatch(track_id, effect_id);
      if (!change) return engine_servant::TelemetryWatchChange{};
      return engine_servant::TelemetryWatchChange{change->generation, change->on ? State::On : State::Off};
    };
  }
  if (assets_) {
    s.assets_request = [this](Events& events, std::string_view method, const Payload& args) {
      return assets_servant::handle_request(*assets_, events, method, args);
    };
  }
}

bool HostServices::accepted_session(const Payload& request, const Payload& result) {
  return derive_edges::accepted_session(request, result);
}

// The outer optional is empty when there is no session mirror; the inner one is what the mirror's
// document yields. Callers must keep the two apart, since an empty inner value still means a
// session exists.
std::optional<std::optional<timeline::LoopRegion>> HostServices::session_loop_region() const {
  const std::shared_ptr<const Payload> mirror = gate_.mirror();
  if (!mirror) return std::nullopt;
  return derive_edges::session_loop_region(*mirror);
}

link::Refresh HostServices::after_request(const Payload& request, const Payload& result) {
  return derive_edges::after_request(request, result);
}

link::Refresh HostServices::after_post(const Payload& request) { return derive_edges::after_post(request); }

Events HostServices::refresh_program(bool parameters_only) {
  const std::shared_ptr<const Payload> mirror = gate_.mirror();
  if (audio_mode_ && installer_) {
    // Lookup, overlay view and refresh are locals that refer to this object's members and are
    // passed on by address for this one call. A new lookup each time also means cached sources do
    // not carry over from one refresh to the next.
    const StoreLookup lookup(sources_);
    const mix_graph::OverlayView<params::ParamOverlay> overlay(overlay_);
    link_frames::InstallerRefresh refresh(*installer_, lookup, overlay,
                                          recording_surface_.monitors().set.entries());
    return link_frames::refresh_program(mirror.get(), &refresh, residency_, reports_, parameters_only);
  }
  // Without audio mode the refresh gets a null installer, even on the preview contract host, which
  // has one; residency and reports are still passed.
  return link_frames::refresh_program(mirror.get(), nullptr, residency_, reports_, parameters_only);
}

std::optional<std::expected<link::RenderOutcome, link::LinkFault>> HostServices::serve_render(
    link::Connection& connection, std::uint64_t id, const Payload& payload) {
  // The render reads this connection's own stores through their addresses, so they must stay alive
  // while it uses them. Of the factories here only audio_host supplies an instrument mount.
  return render_dispatch::serve(connection.socket(), connection.queue(), id, payload,
                                render_offline::RenderResources::create(&sources_, &residency_, instrument_mount_),
                                render_offline::render);
}

std::expected<std::pair<Events, Payload>, HostError> HostServices::control_request(const clock::MonotonicClock& clock,
                                                                                    timeline::Timeline& timeline,
                                                                                    const Payload& payload) {
  // contract_ is null except on the preview contract host, so the control servant must accept a
  // null contract here and in control_post.
  auto answer = control_servant::handle_request(clock, timeline, contract_.get(), payload);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::pair{std::move(answer->events), std::move(answer->reply)};
}

std::expected<Events, HostError> HostServices::control_post(const Payload& payload) {
  return control_servant::handle_post(gate_, recording_, contract_.get(), payload);
}

Payload HostServices::control_error_notice(const HostError& error) { return control_servant::error_notice(error); }

link::ConnectionConfig connection_config(std::optional<std::filesystem::path> audio_cache_root,
                                         std::shared_ptr<asset_library::AssetLibrary> library) {
  link::ConnectionConfig config;
  config.services = [root = std::move(audio_cache_root), library = std::move(library)](
             const std::shared_ptr<outbound::Outbound>& queue) -> std::unique_ptr<link::ConnectionServices> {
    // Copies root and library rather than moving them, so the closure can be called again and give
    // each connection its own services over the same library.
    return std::make_unique<HostServices>(root, library, queue);
  };
  return config;
}

link::ConnectionConfig recording_contract_config(std::optional<std::filesystem::path> audio_cache_root,
                                                 std::shared_ptr<asset_library::AssetLibrary> library) {
  link::ConnectionConfig config;
  config.services = [root = std::move(audio_cache_root), library = std::move(library)](
                        const std::shared_ptr<outbound::Outbound>&) -> std::unique_ptr<link::ConnectionServices> {
    return HostServices::recording_contract_host(root, library);
  };
  return config;
}

link::ConnectionConfig audio_config(std::optional<std::filesystem::path> audio_cache_root,
                                    std::shared_ptr<asset_library::AssetLibrary> library,
                                    std::shared_ptr<std::optional<AudioParts>> parts) {
  link::ConnectionConfig config;
  config.services = [root = std::move(audio_cache_root), library = std::move(library), parts = std::move(parts)](
                        const std::shared_ptr<outbound::Outbound>& queue) -> std::unique_ptr<link::ConnectionServices> {
    // The parts serve one call only. Copies of the closure share the same optional, so whichever
    // is called first takes them and later calls get services without audio.
    if (!parts->has_value()) return std::make_unique<HostServices>(root, library, queue);
    AudioParts taken = std::move(**parts);
    // Needed because moving the value out leaves the optional engaged: without the reset, a second
    // call would build an audio host from emptied parts.
    parts->reset();
    return HostServices::audio_host(root, library, queue, std::move(taken));
  };
  return config;
}

link::ConnectionConfig preview_contract_config() {
  link::ConnectionConfig config;
  config.services = [](const std::shared_ptr<outbound::Outbound>&) -> std::unique_ptr<link::ConnectionServices> {
    return HostServices::preview_contract_host();
  };
  return config;
}

}  // namespace tarvik_engine_host::host_services
