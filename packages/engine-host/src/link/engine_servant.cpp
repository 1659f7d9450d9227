/*
 * Decodes engine calls sent by the page and routes each one to the timeline, the render share or a
 * hook in the context's surfaces. A call arrives either as a request, which is answered with a
 * payload, or as a post, which yields events; both go through parse_call and the allowlist first.
 * The two routers accept different surfaces, and a known call that comes in the wrong form gets
 * the same "Unavailable" error as one whose hook is absent. Commands for the render side are
 * packed into single atomic words that carry a sequence or generation, so a repeated command still
 * changes the word.
 */
#include "engine_servant.hpp"

#include <limits>

#include "engine_allowlist.hpp"

namespace tarvik_engine_host::engine_servant {

namespace {

using payload::Array;

// Joins the names for error texts. Two empty names give ".", the same form parse_call uses for an
// empty payload.
std::string call_name(std::string_view surface, std::string_view method) {
  std::string name;
  name.reserve(surface.size() + 1 + method.size());
  name.append(surface).append(".").append(method);
  return name;
}

HostError fail(std::string text) { return HostError::message(std::move(text)); }

// Shared by calls whose hook, share or sample rate is absent and by calls made in the wrong form,
// so the text does not tell these cases apart.
HostError unavailable(const Call& call) {
  return fail("Unavailable engine method: " + call_name(call.surface, call.method));
}

// The trailing underscore is needed because "requires" is a keyword since C++20. A locate without
// a number reads "transport.locate requires a numeric argument".
HostError requires_(const Call& call, std::string_view what) {
  return fail(call_name(call.surface, call.method) + " requires " + std::string(what));
}

const Array* args_array(const Call& call) { return call.args.as_array(); }

// The element at `index` when args is an array long enough; nullptr otherwise.
const Payload* arg_at(const Call& call, std::size_t index) {
  // The result points into the call's own arguments, so it must not outlive the call.
  const Array* args = args_array(call);
  if (args == nullptr || index >= args->size()) return nullptr;
  return &(*args)[index];
}

std::expected<double, HostError> number_arg(const Call& call) {
  if (const Payload* first = arg_at(call, 0)) {
    if (const double* n = first->as_number()) return *n;
  }
  return std::unexpected(requires_(call, "a numeric argument"));
}

// Has three outcomes: a region, an empty optional that means "clear the loop", and an error. A
// missing, undefined or null argument clears the loop; anything else must carry both numbers.
// Their order is not checked here: on the driven timeline a region whose end is not after its
// start becomes no loop when it is turned into frames.
std::expected<std::optional<timeline::LoopRegion>, HostError> loop_region_arg(const Call& call) {
  const Payload* first = arg_at(call, 0);
  if (first == nullptr || first->is_undefined() || first->is_null()) return std::nullopt;
  const Payload* start = first->get("startSeconds");
  const Payload* end = first->get("endSeconds");
  if (start != nullptr && end != nullptr && start->is_number() && end->is_number()) {
    return timeline::LoopRegion{*start->as_number(), *end->as_number()};
  }
  return std::unexpected(fail("transport.setLoopRegion requires { startSeconds, endSeconds } or null"));
}

double elapsed_ms(const clock::MonotonicClock& clock) { return clock.elapsed_ms(); }

// ---- requests ----------------------------------------------------------------------

std::expected<Payload, HostError> handle_play_aux(EngineServantContext& context, const Call& call) {
  // Availability is checked before the arguments, so a host without audio answers "Unavailable"
  // even to a malformed call.
  if (!context.installer_sample_rate || context.share == nullptr || !context.surfaces.play_aux) {
    return std::unexpected(unavailable(call));
  }
  const Payload* first = arg_at(call, 0);
  const Payload* source_id = first != nullptr ? first->get("sourceId") : nullptr;
  const Payload* offset = first != nullptr ? first->get("offsetSeconds") : nullptr;
  if (source_id == nullptr || offset == nullptr || !source_id->is_string() || !offset->is_number()) {
    return std::unexpected(fail("preview.playAux requires { sourceId, offsetSeconds }"));
  }
  return context.surfaces.play_aux(*source_id->as_string(), *offset->as_number());
}

// Serves both ways of registering an asset, which share the kind and id checks and differ in the
// third argument: bytes for "register", a cache key otherwise. Arguments are checked before the
// hook, so a malformed call gets its specific error even when the hook is absent.
std::expected<Payload, HostError> handle_asset_request(EngineServantContext& context, const Call& call) {
  const Array* args = args_array(call);
  if (args == nullptr || args->size() != 3) {
    return std::unexpected(fail("assetResidency." + call.method + " requires exactly 3 arguments"));
  }
  // Tested apart from the conversion below so that an absent kind and an unknown one get different
  // texts.
  if ((*args)[0].is_undefined()) return std::unexpected(fail("assetResidency requires kind"));
  const std::optional<AssetKind> kind = asset_kind((*args)[0]);
  if (!kind) return std::unexpected(fail("assetResidency requires a valid asset kind"));
  const std::string* id = (*args)[1].as_string();
  if (id == nullptr) return std::unexpected(fail("assetResidency requires an asset id"));

  // Starts as an error merely to have a value; each branch below either returns or assigns it
  // before it is read.
  std::expected<AssetRegistration, HostError> registered = std::unexpected(unavailable(call));
  if (call.method == "register") {
    const payload::Bytes* bytes = (*args)[2].as_bytes();
    if (bytes == nullptr) return std::unexpected(fail("assetResidency.register requires bytes"));
    if (!context.surfaces.asset_register) return std::unexpected(unavailable(call));
    registered = context.surfaces.asset_register(*kind, *id, *bytes);
  } else {
    const std::string* key = (*args)[2].as_string();
    if (key == nullptr) return std::unexpected(fail("assetResidency.registerByContentId requires a cache key"));
    if (!context.surfaces.asset_register_by_content_id) return std::unexpected(unavailable(call));
    registered = context.surfaces.asset_register_by_content_id(*kind, *id, *key);
  }
  if (!registered) return std::unexpected(std::move(registered.error()));
  // An asset that was already resident is a success too, and its reply still carries the cache key
  // and length.
  return Payload::object({{"status", registered->already_resident ? "already-resident" : "registered"},
                          {"cacheKey", registered->cache_key},
                          {"byteLength", registered->byte_length}});
}

// Calls a hook if it is set and otherwise answers "Unavailable" for the call. The return type is
// the hook's own, so one template serves request hooks, which give a payload, and post hooks,
// which give events.
template <typename Hook, typename... Args>
auto call_hook(const Hook& hook, const Call& call, Args&&... args)
    -> decltype(hook(std::forward<Args>(args)...)) {
  if (!hook) return std::unexpected(unavailable(call));
  return hook(std::forward<Args>(args)...);
}

// ---- posts -------------------------------------------------------------------------

std::expected<Events, HostError> handle_transport(EngineServantContext& context, const Call& call) {
  // The driven timeline queues its events itself, so with it a successful command returns an empty
  // list here.
  timeline::Timeline& tl = context.timeline;
  if (call.method == "play") return tl.play(context.clock);
  if (call.method == "pause") return tl.pause(context.clock);
  if (call.method == "stop") return tl.stop(context.clock);
  if (call.method == "locate") {
    const auto seconds = number_arg(call);
    if (!seconds) return std::unexpected(seconds.error());
    return tl.locate(context.clock, *seconds);
  }
  // Reached by elimination: another transport method added to the allowlist without a branch above
  // would be taken for a loop change.
  const auto region = loop_region_arg(call);  // "setLoopRegion"
  if (!region) return std::unexpected(region.error());
  // The first check was for an error; the optional inside may still be empty, which clears the
  // loop.
  return tl.set_loop_region(*region, context.clock);
}

std::expected<Events, HostError> handle_preview_note(EngineServantContext& context, const Call& call) {
  if (!context.installer_sample_rate || !context.surfaces.preview_note) return std::unexpected(unavailable(call));
  const Payload* track = arg_at(call, 0);
  if (track == nullptr || !track->is_string()) return std::unexpected(requires_(call, "a string track id"));
  // Filled according to the kind: stopAll needs just the track, noteOff also the note, and noteOn
  // the note and velocity. The hook runs after the last check, so a call with a bad argument has
  // no effect.
  PreviewNote note;
  note.track_id = *track->as_string();
  note.kind = call.method == "noteOn"    ? PreviewNote::Kind::NoteOn
              : call.method == "noteOff" ? PreviewNote::Kind::NoteOff
                                         : PreviewNote::Kind::StopAll;
  if (note.kind != PreviewNote::Kind::StopAll) {
    const Payload* number = arg_at(call, 1);
    if (number == nullptr || !number->is_number()) return std::unexpected(requires_(call, "a numeric argument"));
    note.note = *number->as_number();
  }
  if (note.kind == PreviewNote::Kind::NoteOn) {
    const Payload* velocity = arg_at(call, 2);
    if (velocity == nullptr || !velocity->is_number()) {
      return std::unexpected(requires_(call, "a numeric argument"));
    }
    note.velocity = *velocity->as_number();
  }
  context.surfaces.preview_note(note);
  return Events{};
}

std::expected<Events, HostError> handle_stop_aux(EngineServantContext& context, const Call& call) {
  if (!context.installer_sample_rate || context.share == nullptr || !context.surfaces.stop_aux) {
    return std::unexpected(unavailable(call));
  }
  const Payload* id = arg_at(call, 0);
  if (id == nullptr || !id->is_string()) return std::unexpected(requires_(call, "a string aux id"));
  context.surfaces.stop_aux(*id->as_string());
  return Events{};
}

std::expected<Events, HostError> handle_metronome(EngineServantContext& context, const Call& call) {
  if (context.share == nullptr) return std::unexpected(unavailable(call));
  // The code must stay below 4, since post_metronome_command adds it to a multiple of 4. The last
  // value, 3, stands for "cancelCountIn".
  const std::uint64_t code = call.method == "startCountIn" ? 1 : call.method == "exitCountIn" ? 2 : 3;
  context.share->post_metronome_command(code);
  return Events{};
}

std::expected<Events, HostError> handle_send_meter_watch(EngineServantContext& context, const Call& call) {
  if (context.share == nullptr) return std::unexpected(unavailable(call));
  context.share->change_send_watch(call.method == "watchSendMeters");
  return Events{};
}

std::expected<Events, HostError> handle_effect_telemetry_watch(EngineServantContext& context, const Call& call) {
  if (context.share == nullptr || !context.surfaces.telemetry_watch) {
    return std::unexpected(unavailable(call));
  }
  const Array* args = args_array(call);
  if (args == nullptr || args->size() != 2) return std::unexpected(requires_(call, "exactly 2 arguments"));
  const std::string* track = (*args)[0].as_string();
  if (track == nullptr) return std::unexpected(requires_(call, "a string track id"));
  const std::string* effect = (*args)[1].as_string();
  if (effect == nullptr) return std::unexpected(requires_(call, "a string effect id"));
  // The hook decides whether this request alters the watch; when it reports Unchanged, the shared
  // word is left as it was.
  const TelemetryWatchChange change =
      context.surfaces.telemetry_watch(*track, *effect, call.method == "watchEffectTelemetry");
  if (change.state != TelemetryWatchChange::State::Unchanged) {
    const std::uint64_t on = change.state == TelemetryWatchChange::State::On ? 1 : 0;
    // The low bit says on or off and the bits above it hold the change number: number 5 gives 11
    // for on and 10 for off.
    context.share->store_telemetry_watch(change.number * 2 + on);
  }
  return Events{};
}

// Takes exactly two arguments, kind and id, and checks both before it looks for the hook. A failed
// release passes the hook's error on to the caller.
std::expected<Events, HostError> handle_asset_release(EngineServantContext& context, const Call& call) {
  const Array* args = args_array(call);
  if (args == nullptr || args->size() != 2) {
    return std::unexpected(fail("assetResidency.release requires exactly 2 arguments"));
  }
  if ((*args)[0].is_undefined()) return std::unexpected(fail("assetResidency.release requires kind"));
  const std::optional<AssetKind> kind = asset_kind((*args)[0]);
  if (!kind) return std::unexpected(fail("assetResidency requires a valid asset kind"));
  const std::string* id = (*args)[1].as_string();
  if (id == nullptr) return std::unexpected(fail("assetResidency.release requires an asset id"));
  if (!context.surfaces.asset_release) return std::unexpected(unavailable(call));
  if (auto released = context.surfaces.asset_release(*kind, *id); !released) {
    return std::unexpected(std::move(released.error()));
  }
  return Events{};
}

}  // namespace

// Gives nothing for a value that is not a string, so callers report it like an unknown kind.
std::optional<AssetKind> asset_kind(const Payload& word) {
  const std::string* text = word.as_string();
  if (text == nullptr) return std::nullopt;
  return asset_residency::parse_asset_kind(*text);
}

// Packs a command and its sequence number into one word, so a reader sees both together and can
// tell a repeat from an old command. From a counter of 0, code 1 stores 1 + 4 * 1 = 5, and the
// same code again stores 9. There is one word and no queue: a later command replaces an earlier
// one that was not read yet.
void post_metronome_command(std::atomic<std::uint64_t>& counter, std::atomic<std::uint64_t>& word,
                            std::uint64_t code) {
  // fetch_add returns the value before the addition, hence the + 1; the first command has sequence
  // 1.
  const std::uint64_t sequence = counter.fetch_add(1, std::memory_order_acq_rel) + 1;
  word.store(code + 4 * sequence, std::memory_order_release);
}

// Keeps the number of watchers in the low 32 bits and a generation in the high 32, changed
// together by compare and swap. The generation rises when the count leaves 0, so a reader can tell
// a new period of watching from the last. From 0, two watches give generation 1 with count 2, two
// unwatches leave generation 1 with count 0, and the next watch gives generation 2 with count 1.
void change_send_watch(std::atomic<std::uint64_t>& word, bool watch) {
  constexpr std::uint64_t kCountMask = 0xffff'ffffULL;
  std::uint64_t old = word.load(std::memory_order_acquire);
  for (;;) {
    std::uint64_t count = old & kCountMask;
    std::uint64_t generation = old >> 32;
    if (watch) {
      // The mask makes the generation wrap within its 32 bits.
      if (count == 0) generation = (generation + 1) & kCountMask;
      // The count stops at its maximum, because one more would carry into the generation.
      if (count != kCountMask) ++count;
    } else {
      // An unwatch with no watcher changes nothing; subtracting would wrap the count.
      if (count == 0) return;
      --count;
    }
    const std::uint64_t next = (generation << 32) | count;
    // On failure this loads the current word into old, so the next round computes from fresh
    // values. The weak form may also fail for no reason, which costs just another round.
    if (word.compare_exchange_weak(old, next, std::memory_order_acq_rel, std::memory_order_acquire)) return;
  }
}

void AtomicShareWords::post_metronome_command(std::uint64_t code) {
  // The namespace is spelled out because the member's own name would otherwise hide the free
  // function.
  engine_servant::post_metronome_command(metronome_command_count, metronome_command, code);
}

void AtomicShareWords::change_send_watch(bool watch) { engine_servant::change_send_watch(send_watch, watch); }

void AtomicShareWords::store_telemetry_watch(std::uint64_t word) {
  telemetry_watch.store(word, std::memory_order_release);
}

// Turns a payload into a Call, or refuses it when its kind is not "call" or its surface and method
// are not listed. Past this point a handler may rely on the names being a listed pair, but not on
// the arguments, whose shape has not been checked.
std::expected<Call, HostError> parse_call(const Payload& payload) {
  const payload::Object* members = payload.as_object();
  if (members == nullptr || members->empty()) return std::unexpected(fail("Unknown engine method: ."));
  Call call;
  // Read before the kind is checked so that the error below can name them; a value that is missing
  // or not a string leaves the name empty.
  if (const Payload* s = payload.get("surface"); s != nullptr && s->is_string()) call.surface = *s->as_string();
  if (const Payload* m = payload.get("method"); m != nullptr && m->is_string()) call.method = *m->as_string();
  const Payload* kind = payload.get("kind");
  const bool is_call = kind != nullptr && kind->is_string() && *kind->as_string() == "call";
  if (!is_call || !engine_allowlist::contains(call.surface, call.method)) {
    return std::unexpected(fail("Unknown engine method: " + call_name(call.surface, call.method)));
  }
  // Absent arguments become an empty array. Any other value is kept as it is, even one that is not
  // an array, and is left to the handler.
  if (const Payload* args = payload.get("args")) {
    call.args = *args;
  } else {
    call.args = Payload(Array{});
  }
  return call;
}

// Builds the reply from the context at the time of the call. Tab capture and MIDI input are fixed
// at false, and the output rate is null while no installer rate is set.
Payload capabilities(const EngineServantContext& context) {
  return Payload::object({{"tabCapture", false},
                          {"outputDeviceSelection", context.devices.output_selector},
                          {"audioInput", context.devices.capture_backend},
                          {"inputDeviceSelection", context.devices.input_device_selection},
                          {"inputMonitoring", context.devices.input_monitoring},
                          {"midiInput", false},
                          {"outputSampleRate", context.installer_sample_rate
                                                   ? Payload(static_cast<double>(*context.installer_sample_rate))
                                                   : Payload(nullptr)}});
}

std::expected<Payload, HostError> handle_request(EngineServantContext& context, const Payload& payload) {
  auto parsed = parse_call(payload);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // The names below are views into this call, so it has to live until the handler returns.
  const Call& call = *parsed;
  const std::string_view surface = call.surface;
  const std::string_view method = call.method;
  Surfaces& hooks = context.surfaces;

  if (surface == "engine") {
    if (method == "clockProbe") {
      // Two statements fix the order of the readings, so the receive time is taken before the send
      // time.
      const double recv = elapsed_ms(context.clock);
      const double send = elapsed_ms(context.clock);
      return Payload::object({{"engineRecvMs", recv}, {"engineSendMs", send}});
    }
    return capabilities(context);  // "queryCapabilities"
  }
  if (surface == "session") {
    // Just a missing or undefined document is refused here; any other value, null included, goes
    // on to the hook.
    const Payload* document = arg_at(call, 0);
    if (document == nullptr || document->is_undefined()) return std::unexpected(requires_(call, "an object argument"));
    return call_hook(method == "apply" ? hooks.session_apply : hooks.session_reboot, call, *document);
  }
  if (surface == "sources") return call_hook(hooks.sources_request, call, method, call.args);
  if (surface == "devices") return call_hook(hooks.devices_request, call, method, call.args);
  if (surface == "preview" && method == "playAux") return handle_play_aux(context, call);
  if (surface == "recording") return call_hook(hooks.recording_request, call, method, call.args);
  if (surface == "assets") return call_hook(hooks.assets_request, call, context.events, method, call.args);
  if (surface == "assetResidency" && method != "release") return handle_asset_request(context, call);
  if (surface == "render") {
    // Answered with null without consulting a hook, so a cancel succeeds whether or not rendering
    // is available.
    if (method == "cancel") return Payload(nullptr);
    return call_hook(hooks.render_now, call, call.args);
  }
  // "transport", "params", "metronome", "events", "instruments", the other "preview"
  // methods and "assetResidency.release" are not served as requests.
  return std::unexpected(unavailable(call));
}

// Uses the same parsing as handle_request but its own routes. Sources and recording are served in
// both forms through separate hooks, so a method may be available in one and not in the other.
std::expected<Events, HostError> handle_post(EngineServantContext& context, const Payload& payload) {
  auto parsed = parse_call(payload);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const Call& call = *parsed;
  const std::string_view surface = call.surface;
  const std::string_view method = call.method;
  Surfaces& hooks = context.surfaces;

  if (surface == "params") return call_hook(hooks.params_post, call, method, call.args);
  if (surface == "sources") return call_hook(hooks.sources_post, call, method, call.args);
  if (surface == "recording") return call_hook(hooks.recording_post, call, method, call.args);
  if (surface == "transport") return handle_transport(context, call);
  if (surface == "preview") {
    if (method == "stopAux") return handle_stop_aux(context, call);
    // This refusal must come before the line below: handle_preview_note treats any method other
    // than noteOn and noteOff as stopAll, so playAux would silence the track's notes.
    if (method == "playAux") return std::unexpected(unavailable(call));
    return handle_preview_note(context, call);
  }
  if (surface == "metronome") return handle_metronome(context, call);
  if (surface == "events") {
    if (method == "watchSendMeters" || method == "unwatchSendMeters") return handle_send_meter_watch(context, call);
    if (method == "watchEffectTelemetry" || method == "unwatchEffectTelemetry") {
      return handle_effect_telemetry_watch(context, call);
    }
    return std::unexpected(unavailable(call));  // track meters are always sent
  }
  // Release is the one assetResidency method served as a post; the two registrations have a reply
  // to give and go through handle_request.
  if (surface == "assetResidency" && method == "release") return handle_asset_release(context, call);
  // "engine", "session", "devices", "render", "assets", "instruments" and the asset
  // registrations are not served as posts.
  return std::unexpected(unavailable(call));
}

}  // namespace tarvik_engine_host::engine_servant
