/*
 * Moves a duplex connection to another device while keeping its render callback. rebuild and
 * rebuild_input validate the request and meet in rebuild_to, which probes the new pair, closes the
 * old unit, adapts the callback and opens the new unit with it. If that fails it returns to the
 * previous pair, and if that fails too the callback is parked for a later attempt. The stored
 * shape, rate and render width change only after a successful move, so the fallback can rely on
 * them. The selector and input adapters work through an exclusive borrow and turn refusals into
 * messages.
 */
#include "duplex_rebuild.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "diag.hpp"

namespace tarvik_engine_host::duplex_rebuild {

namespace cad = tarvik_coreaudio_duplex;
namespace dd = tarvik_coreaudio_duplex::default_devices;
using tarvik_common::diag::engine_line;

namespace {

constexpr std::string_view kCoreAudio = "coreaudio";
constexpr std::string_view kKeptPlaying = "nothing was torn down and the device it already had keeps playing";
constexpr std::string_view kNoUnit = "no unit was open and this connection remains without an open duplex unit";

std::string_view method_of(bool for_input) { return for_input ? "recording.arm" : "devices.selectOutput"; }
std::string_view other_of(bool for_input) { return for_input ? "output" : "input"; }
std::string_view word_of(Direction direction) { return direction == Direction::Output ? "output" : "input"; }

std::string would_not_open(const DuplexRefusal& refusal) {
  return "the chosen device would not open (" + refusal.text() + ")";
}

}  // namespace

// Splits at the first colon, so coreaudio:Mic:1 gives Mic:1. Another prefix, no colon or nothing
// after it gives nullopt. The result is a view into id and must not outlive it.
std::optional<std::string_view> coreaudio_uid(std::string_view id) noexcept {
  const std::size_t colon = id.find(':');
  if (colon != kCoreAudio.size() || id.substr(0, colon) != kCoreAudio || colon + 1 >= id.size()) return std::nullopt;
  return id.substr(colon + 1);
}

// The factories fill just the fields that message reads for their kind. A kind whose text
// dereferences first_ or second_ has to set it here.
RebuildRefusal RebuildRefusal::not_core_audio(std::string id) {
  RebuildRefusal r(Kind::NotCoreAudio);
  r.text_ = std::move(id);
  return r;
}
RebuildRefusal RebuildRefusal::no_default_output() { return RebuildRefusal(Kind::NoDefaultOutput); }
// unit_open picks the ending of the message: the old unit keeps playing, or there was none to
// begin with.
RebuildRefusal RebuildRefusal::unprepared(DuplexRefusal refusal, bool unit_open) {
  RebuildRefusal r(Kind::Unprepared);
  r.first_ = std::move(refusal);
  r.unit_open_ = unit_open;
  return r;
}
RebuildRefusal RebuildRefusal::pinned_missing(std::string uid) {
  RebuildRefusal r(Kind::PinnedMissing);
  r.text_ = std::move(uid);
  return r;
}
RebuildRefusal RebuildRefusal::pinned_unreadable(DuplexRefusal refusal, std::string uid, bool unit_open) {
  RebuildRefusal r(Kind::PinnedUnreadable);
  r.first_ = std::move(refusal);
  r.text_ = std::move(uid);
  r.unit_open_ = unit_open;
  return r;
}
RebuildRefusal RebuildRefusal::restored(DuplexRefusal refusal) {
  RebuildRefusal r(Kind::Restored);
  r.first_ = std::move(refusal);
  return r;
}
// The order matters: first_ tells why the chosen device failed, second_ why the previous one did.
RebuildRefusal RebuildRefusal::no_output_left(DuplexRefusal chosen, DuplexRefusal previous) {
  RebuildRefusal r(Kind::NoOutputLeft);
  r.first_ = std::move(chosen);
  r.second_ = std::move(previous);
  return r;
}
RebuildRefusal RebuildRefusal::nothing_to_move() { return RebuildRefusal(Kind::NothingToMove); }

// for_input selects the operation's name and the word for the opposite direction, since the pinned
// device is the one not being moved.
std::string RebuildRefusal::message(bool for_input) const {
  const std::string method(method_of(for_input));
  const std::string other(other_of(for_input));
  switch (kind_) {
    case Kind::NotCoreAudio:
      return method + " refused: " + text_ +
             " is not a CoreAudio device id; this connection's audio device is served by the " +
             std::string(kCoreAudio) + " host";
    case Kind::NoDefaultOutput:
      return method + " refused: this host has no default output device to fall back to";
    case Kind::Unprepared:
      return method + " refused: the chosen device could not be prepared (" + first_->text() + "); " +
             std::string(unit_open_ ? kKeptPlaying : kNoUnit);
    case Kind::PinnedMissing:
      return method + " refused: pinned " + other + " device UID " + text_ + " is unavailable and this host has no " +
             "default " + other + " device to replace it";
    case Kind::PinnedUnreadable:
      return method + " refused: pinned " + other + " device UID " + text_ + " could not be read (" +
             first_->text() + "); " + std::string(unit_open_ ? kKeptPlaying : kNoUnit);
    case Kind::Restored:
      return method + " refused: " + would_not_open(*first_) +
             "; the previous device was reopened over the same callback and is playing again";
    // The text says failed instead of refused because the connection has lost its unit.
    case Kind::NoOutputLeft:
      return method + " failed: " + would_not_open(*first_) + " and the previous device would not reopen (" +
             second_->text() + "); this connection has no output device until a later " + method +
             " names one that opens";
    case Kind::NothingToMove:
      break;
  }
  return method + " refused: this connection has no duplex unit to move";
}

namespace pinned_device {

// Decides which device the unmoved direction uses. A failed lookup is an error and does not lead
// to the default; only a lookup that succeeds and finds nothing does. For the default, too,
// failure and absence are told apart.
std::expected<Pin, RebuildRefusal> revalidate_pin(const std::string& pinned_uid, const dd::Lookup& lookup,
                                                  Direction direction, bool unit_open) {
  if (!lookup) {
    return std::unexpected(
        RebuildRefusal::pinned_unreadable(DuplexRefusal::unprepared(lookup.error().text()), pinned_uid, unit_open));
  }
  if (lookup->has_value()) return Pin{pinned_uid, std::nullopt};
  const dd::Lookup fallback =
      direction == Direction::Input ? dd::default_input_device() : dd::default_output_device();
  if (!fallback) {
    return std::unexpected(
        RebuildRefusal::pinned_unreadable(DuplexRefusal::unprepared(fallback.error().text()), pinned_uid, unit_open));
  }
  if (!fallback->has_value()) return std::unexpected(RebuildRefusal::pinned_missing(pinned_uid));
  // The default's UID becomes the one to open, and the missing UID is kept so that the caller can
  // report the replacement.
  return Pin{(*fallback)->uid, pinned_uid};
}

}  // namespace pinned_device

// The latency cell is kept for later reopenings, because the render callback holds the same one.
// install runs in the body, when capture_ is already set for tell_capture.
DuplexSession::DuplexSession(duplex_audio::DuplexHandle handle, DuplexShape shape, std::uint32_t sample_rate,
                             std::uint16_t render_channels, std::shared_ptr<driven::Driven> transport,
                             std::shared_ptr<capture::CaptureSignals> capture)
    : shape_(std::move(shape)),
      latency_(handle.latency),
      rate_(sample_rate),
      render_channels_(render_channels),
      transport_(std::move(transport)),
      capture_(std::move(capture)) {
  install(std::move(handle));
}

// The lowest bit of unit_runs tells the state: odd while a unit runs, even otherwise. From 0, a
// start gives 1, a repeated start leaves 1 and a stop gives 2. Load and store are separate steps,
// so two threads must not call this at once.
void DuplexSession::tell_capture(bool running) {
  if (!capture_) return;
  const std::uint64_t word = capture_->unit_runs.load(std::memory_order_acquire);
  if (((word & 1U) != 0) != running) capture_->unit_runs.store(word + 1, std::memory_order_release);
}

// exchange is used because a moved-from optional still counts as engaged. Capture is told of the
// stop before the caller closes the stream; without a unit nothing is announced.
std::optional<duplex_audio::DuplexHandle> DuplexSession::take_unit() {
  std::optional<duplex_audio::DuplexHandle> handle = std::exchange(handle_, std::nullopt);
  if (handle) tell_capture(false);
  return handle;
}

// Needs a callback that no unit holds; rebuild_to calls it between closing one stream and opening
// the next.
void DuplexSession::adapt(cad::DuplexCallback& callback, std::uint32_t rate, std::uint16_t channels) {
  // The position is carried to the new rate before anything renders or counts at it.
  if (transport_) driven::retime(*transport_, rate);
  callback.reconfigure(rate, channels);
}

DuplexSession::~DuplexSession() = default;

// The channel count is read before the handle is moved, and the start is announced once the unit
// is in place.
void DuplexSession::install(duplex_audio::DuplexHandle handle) {
  input_channels_ = handle.stream.granted().input_channels;
  handle_.emplace(std::move(handle));
  tell_capture(true);
}

std::expected<void, RebuildRefusal> DuplexSession::rebuild(const std::optional<std::string>& id) {
  // This comes before the id is parsed, so without a unit or a parked callback even a malformed id
  // is answered with nothing_to_move.
  if (!has_unit() && !has_parked()) return std::unexpected(RebuildRefusal::nothing_to_move());
  std::string uid;
  if (id) {
    const auto parsed = coreaudio_uid(*id);
    if (!parsed) return std::unexpected(RebuildRefusal::not_core_audio(*id));
    uid = std::string(*parsed);
  } else {
    auto fallback = dd::default_output_uid();
    // A failed lookup and a missing default give the same refusal.
    if (!fallback || !fallback->has_value()) return std::unexpected(RebuildRefusal::no_default_output());
    uid = **fallback;
  }
  return rebuild_to(Direction::Output, uid);
}

// Unlike rebuild, this has no default to fall back on, so the caller must name a device.
std::expected<void, RebuildRefusal> DuplexSession::rebuild_input(std::string_view id) {
  if (!has_unit() && !has_parked()) return std::unexpected(RebuildRefusal::nothing_to_move());
  const auto parsed = coreaudio_uid(id);
  if (!parsed) return std::unexpected(RebuildRefusal::not_core_audio(std::string(id)));
  return rebuild_to(Direction::Input, std::string(*parsed));
}

// Up to and including the probe, a refusal leaves a running unit untouched. After that the
// callback ends up in the new unit, back in a unit on the previous devices, or in parked_.
std::expected<void, RebuildRefusal> DuplexSession::rebuild_to(Direction direction, const std::string& uid) {
  const bool output = direction == Direction::Output;
  const bool unit_open = has_unit();
  // Cleared ahead of the early returns, so that a caller does not read a replacement left from an
  // earlier move.
  replaced_input_.reset();
  // 1. Nothing to do when the running unit already uses the device, unless its callback
  // has stopped (the device changed under it): then the same device opens anew.
  const bool stalled = capture_ && capture_->input_lost.load(std::memory_order_acquire);
  // With only a parked callback unit_open is false, so choosing the same device again does try to
  // open it.
  if (unit_open && !stalled && uid == (output ? shape_.output_uid() : shape_.input_uid())) return {};

  // 2. The other direction keeps its device, or the default replaces a missing one.
  const std::string& pinned_uid = output ? shape_.input_uid() : shape_.output_uid();
  const Direction other = output ? Direction::Input : Direction::Output;
  auto pin = pinned_device::revalidate_pin(pinned_uid, dd::device_for_uid(pinned_uid), other, unit_open);
  if (!pin) return std::unexpected(std::move(pin.error()));

  // 3. Probe the new pair; nothing is touched on refusal.
  const duplex_audio::RequestedUids pair =
      output ? duplex_audio::RequestedUids{pin->uid, uid} : duplex_audio::RequestedUids{uid, pin->uid};
  auto probed = duplex_audio::probe(pair);
  if (!probed) return std::unexpected(RebuildRefusal::unprepared(std::move(probed.error()), unit_open));

  // 4. Take the render object out of the running unit, or out of the parking place.
  std::unique_ptr<cad::DuplexCallback> callback;
  // Closing the stream hands its callback back, so from here on a failure has to restore or park
  // it.
  if (auto running = take_unit()) {
    callback = std::move(running->stream).close();
  } else {
    callback = std::move(parked_);
  }
  if (!callback) return std::unexpected(RebuildRefusal::nothing_to_move());

  // 5. Adapt it to the new device.
  const std::uint32_t new_rate = probed->sample_rate;
  // A new input keeps the current render width even if the new unit is wider; a new output brings
  // its own, for instance 6 after 2.
  const std::uint16_t channels = output ? probed->render_channels : render_channels_;
  adapt(*callback, new_rate, channels);
  if (new_rate != rate_) {
    engine_line("this connection retuned from " + std::to_string(rate_) + " Hz to " + std::to_string(new_rate) +
                " Hz over the same callback");
  }

  // 6. Open the new unit over the same object.
  DuplexShape new_shape = probed->shape;
  // latency_ is passed as another shared pointer, so the cell the callback holds gets the new
  // latency and the session keeps it for the fallback.
  auto opened = duplex_audio::open_callback(std::move(*probed), std::move(callback), latency_);
  if (opened) {
    // The old text and the granted frames are read first, because the next lines move the handle
    // and overwrite shape_.
    const std::string old_text = shape_.text();
    const std::uint32_t granted = opened->stream.granted().frames;
    install(std::move(*opened));
    shape_ = std::move(new_shape);
    rate_ = new_rate;
    render_channels_ = channels;
    std::string pin_note;
    // Recorded for an output move only, where the replaced pin is the input; select_output passes
    // it on to its caller.
    if (pin->replaced && output) replaced_input_ = pin->uid;
    if (pin->replaced) {
      const std::string word(word_of(other));
      pin_note = "; missing pinned " + word + " " + *pin->replaced + " was replaced by default " + word + " " + pin->uid;
    }
    engine_line(std::string(method_of(!output)) + " moved this connection from " + old_text + " to " +
                shape_.text() + ": the unit reopened at " + std::to_string(new_rate) + " Hz with " +
                std::to_string(channels) + " render channel(s) over the same callback, granted " +
                std::to_string(granted) + " frames" + pin_note);
    return {};
  }

  // 8. The new device would not open: back to the previous devices, or park.
  DuplexRefusal chosen = std::move(opened.error().refusal);
  // open_callback returns the callback with its refusals, so the same object can go back to the
  // previous devices.
  callback = std::move(opened.error().callback);
  // Undoes the earlier adaptation: after a failed move from 48000 to 44100 Hz the callback is set
  // to 48000 again, since rate_ still holds the old value.
  adapt(*callback, rate_, render_channels_);
  auto previous = duplex_audio::probe(duplex_audio::RequestedUids{shape_.input_uid(), shape_.output_uid()});
  if (!previous) return std::unexpected(orphaned(std::move(callback), std::move(chosen), std::move(previous.error())));
  auto reopened = duplex_audio::open_callback(std::move(*previous), std::move(callback), latency_);
  if (!reopened) {
    return std::unexpected(orphaned(std::move(reopened.error().callback), std::move(chosen),
                                    std::move(reopened.error().refusal)));
  }
  // shape_, rate_ and render_channels_ were not changed, so only the handle is installed. The
  // result is an error although a unit is running, since the requested device is not in use.
  install(std::move(*reopened));
  return std::unexpected(RebuildRefusal::restored(std::move(chosen)));
}

// Step 4 of a later rebuild picks the callback up from parked_, so the render state inside it
// survives the time without a unit.
RebuildRefusal DuplexSession::orphaned(std::unique_ptr<cad::DuplexCallback> callback, DuplexRefusal chosen,
                                       DuplexRefusal previous) {
  parked_ = std::move(callback);
  return RebuildRefusal::no_output_left(std::move(chosen), std::move(previous));
}

// Ends the session and returns its closing line. take_unit also marks the unit as stopped for
// capture, and a parked callback is dropped. Without a unit the line tells of the failed selection
// instead.
std::string DuplexSession::teardown(std::uint32_t sample_rate) {
  std::optional<duplex_audio::DuplexHandle> handle = take_unit();
  parked_.reset();
  if (!handle) {
    return "duplex ended with no output device: the last devices.selectOutput could not be applied and the "
           "previous device would not reopen";
  }
  // Built before the handle is reset, because the granted frames, latency terms and faults are
  // read from it.
  std::string line = duplex_refusal::duplex_teardown_notice(handle->stream.granted().frames, sample_rate,
                                                            handle->terms, handle->stream.faults());
  handle.reset();
  latency_.reset();
  return line;
}

std::shared_ptr<SharedSession> SharedSession::make(duplex_audio::DuplexHandle handle, DuplexShape shape,
                                                   std::uint32_t sample_rate, std::uint16_t render_channels,
                                                   std::shared_ptr<driven::Driven> transport,
                                                   std::shared_ptr<capture::CaptureSignals> capture) {
  return std::make_shared<SharedSession>(std::move(handle), std::move(shape), sample_rate, render_channels,
                                         std::move(transport), std::move(capture));
}

// For callers that can go without the session while it is borrowed; borrow treats the same case as
// fatal.
std::optional<SharedSession::Borrow> SharedSession::try_borrow() {
  if (borrowed_) return std::nullopt;
  return Borrow(*this);
}

// A second borrow would let two callers change the session inside one another. A Borrow must
// therefore end before the same thread asks for the next.
SharedSession::Borrow SharedSession::borrow() {
  if (borrowed_) {
    tarvik_common::diag::engine_line("the duplex session was borrowed twice on the connection thread");
    std::abort();
  }
  return Borrow(*this);
}

// The borrow lasts to the end of the call, covering the rebuild and the reads after it. A refusal
// is logged and returned with the same text.
std::expected<devices::CaptureOpened, std::string> DuplexOutputSelector::select_output(
    const std::optional<std::string>& id) {
  auto session = session_->borrow();
  auto rebuilt = session->rebuild(id);
  if (!rebuilt) {
    std::string message = rebuilt.error().message(false);
    engine_line(message);
    return std::unexpected(std::move(message));
  }
  devices::CaptureOpened opened{std::max<std::uint64_t>(session->input_channels(), 1), session->sample_rate(),
                                std::nullopt};
  // The UID gets its prefix back, which makes it an id that coreaudio_uid accepts.
  if (const auto& replaced = session->replaced_input())
    opened.input_device = std::string(kCoreAudio) + ":" + *replaced;
  return opened;
}

// Without a unit the answer is false even when shape_ still names this input, so a parked
// connection does not pass as already using it.
bool DuplexInputRebuild::is_current_input(std::string_view device_id) {
  auto session = session_->borrow();
  if (!session->has_unit()) return false;
  const auto uid = coreaudio_uid(device_id);
  return uid && *uid == session->shape().input_uid();
}

// Mirrors select_output for the input side, with messages that speak of recording.arm. A replaced
// output is not part of the result; it appears only in the log line of rebuild_to.
std::expected<capture::CaptureOpened, capture::CaptureFault> DuplexInputRebuild::rebuild_input(
    std::string_view device_id) {
  auto session = session_->borrow();
  auto rebuilt = session->rebuild_input(device_id);
  if (!rebuilt) {
    std::string message = rebuilt.error().message(true);
    engine_line(message);
    return std::unexpected(capture::CaptureFault::refused(std::move(message)));
  }
  return capture::CaptureOpened{std::max<std::uint64_t>(session->input_channels(), 1), session->sample_rate()};
}

}  // namespace tarvik_engine_host::duplex_rebuild
