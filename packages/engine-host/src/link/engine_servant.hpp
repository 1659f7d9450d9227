// Routes every engine-stream call of a connection, after checking it against the
// allowlist, to the owner of its surface. Keeps no state: it reads and writes the
// connection's objects through the context the link builds for each call.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "asset_kind.hpp"
#include "clock.hpp"
#include "host_error.hpp"
#include "payload.hpp"
#include "timeline.hpp"

namespace tarvik_engine_host::engine_servant {

using payload::Payload;
using transport_clock::Events;
using transport_clock::HostError;

// The render share's command and watch words that the servant writes. The connection's
// render share is reached through this interface (audio mode); hosts without a render
// share have none.
class ShareWords {
 public:
  virtual ~ShareWords() = default;
  // Connection thread: draws the next sequence n (atomic add on the command counter,
  // plus 1) and stores code + 4n into the metronome command word with release ordering.
  virtual void post_metronome_command(std::uint64_t code) = 0;
  // Connection thread: `change_send_watch` on the send-meter watch word.
  virtual void change_send_watch(bool watch) = 0;
  // Connection thread: stores the telemetry watch word ((generation << 1) | watched).
  virtual void store_telemetry_watch(std::uint64_t word) = 0;
};

// The words as plain atomics (a render share's fields, or a test's).
class AtomicShareWords final : public ShareWords {
 public:
  std::atomic<std::uint64_t> metronome_command{0};
  std::atomic<std::uint64_t> metronome_command_count{0};
  std::atomic<std::uint64_t> send_watch{0};
  std::atomic<std::uint64_t> telemetry_watch{0};

  void post_metronome_command(std::uint64_t code) override;
  void change_send_watch(bool watch) override;
  void store_telemetry_watch(std::uint64_t word) override;
};

// What `EffectTelemetryWatches::watch`/`unwatch` answer: a number and a state.
struct TelemetryWatchChange {
  enum class State { On, Off, Unchanged };
  std::uint64_t number = 0;
  State state = State::Unchanged;
};

using asset_residency::AssetKind;

// What the resident-asset store answers to a registration.
struct AssetRegistration {
  bool already_resident = false;
  std::string cache_key;
  std::uint64_t byte_length = 0;
};

// A preview note command of "preview.noteOn", "noteOff" and "stopAll".
struct PreviewNote {
  enum class Kind { NoteOn, NoteOff, StopAll };
  std::string track_id;
  double note = 0.0;
  double velocity = 0.0;
  Kind kind = Kind::StopAll;
};

// The connection's surfaces that other modules serve. An empty function means the
// connection lacks that object, and the call is answered as unavailable.
struct Surfaces {
  using Reply = std::expected<Payload, HostError>;
  using PostResult = std::expected<Events, HostError>;

  // Session gate: "session.apply" / "session.reboot" with the first argument.
  std::function<Reply(const Payload& document)> session_apply;
  std::function<Reply(const Payload& document)> session_reboot;
  // Parameter overlay posts.
  std::function<PostResult(std::string_view method, const Payload& args)> params_post;
  // Source store.
  std::function<Reply(std::string_view method, const Payload& args)> sources_request;
  std::function<PostResult(std::string_view method, const Payload& args)> sources_post;
  // Resident-asset store; refusals arrive already as asset-residency `HostError`s
  // (`asset_residency::asset_refusal`).
  std::function<std::expected<AssetRegistration, HostError>(AssetKind, const std::string& id,
                                                            const payload::Bytes& bytes)>
      asset_register;
  std::function<std::expected<AssetRegistration, HostError>(AssetKind, const std::string& id,
                                                            const std::string& cache_key)>
      asset_register_by_content_id;
  std::function<std::expected<void, HostError>(AssetKind, const std::string& id)> asset_release;
  // Assets servant (when the connection has an asset library); may append to `events`.
  std::function<Reply(Events& events, std::string_view method, const Payload& args)> assets_request;
  // Devices surface (when it has a device lister or an output selector).
  std::function<Reply(std::string_view method, const Payload& args)> devices_request;
  // Recording surface (when it has a capture backend).
  std::function<Reply(std::string_view method, const Payload& args)> recording_request;
  std::function<PostResult(std::string_view method, const Payload& args)> recording_post;
  // Program installer previews (when the connection has an installer). The note hook
  // does nothing while no session document is held.
  std::function<void(const PreviewNote& note)> preview_note;
  // Aux previews (installer with a render share): start answers the reply payload.
  std::function<Reply(const std::string& source_id, double offset_seconds)> play_aux;
  std::function<void(std::string_view aux_id)> stop_aux;
  // The installer's effect telemetry watches (called under their mutex by the hook).
  std::function<TelemetryWatchChange(const std::string& track_id, const std::string& effect_id, bool watch)>
      telemetry_watch;
  // A "render"/"render" request that reached the servant: rendered on the calling thread.
  std::function<Reply(const Payload& args)> render_now;
};

// What the capability object reports about the connection's devices.
struct DeviceFacts {
  bool output_selector = false;
  bool capture_backend = false;
  bool input_device_selection = false;
  bool input_monitoring = false;
};

// Built by the link for one call and borrowed by the servant.
struct EngineServantContext {
  std::optional<std::uint32_t> installer_sample_rate;  // present when there is an installer
  const clock::MonotonicClock& clock;
  timeline::Timeline& timeline;
  Events& events;  // the call's event list; goes out before a request's reply
  DeviceFacts devices;
  ShareWords* share = nullptr;  // the render share's words, when there is one
  Surfaces surfaces;
};

struct Call {
  std::string surface;
  std::string method;
  Payload args;
};

// Connection thread: the call's surface, method and args, or "Unknown engine method".
std::expected<Call, HostError> parse_call(const Payload& payload);

// Connection thread: serves a "req" frame's call; the reply payload or the error.
std::expected<Payload, HostError> handle_request(EngineServantContext& context, const Payload& payload);

// Connection thread: serves a "post" frame's call on the "sync" channel; the events to
// post, or the error.
std::expected<Events, HostError> handle_post(EngineServantContext& context, const Payload& payload);

// Connection thread: the capability object of the connection.
Payload capabilities(const EngineServantContext& context);

// Any thread: "nam-model", "cab-ir", "soundfont", "drum-sample" to their kinds.
std::optional<AssetKind> asset_kind(const Payload& word);

// Connection thread: the metronome command word: sequence n = counter after one atomic
// add; stores code + 4n with release ordering.
void post_metronome_command(std::atomic<std::uint64_t>& counter, std::atomic<std::uint64_t>& word,
                            std::uint64_t code);

// Connection thread: one watcher more (saturating count; the generation in the high half
// rises when the count leaves 0) or one fewer (never below 0), in one CAS loop.
void change_send_watch(std::atomic<std::uint64_t>& word, bool watch);

}  // namespace tarvik_engine_host::engine_servant
