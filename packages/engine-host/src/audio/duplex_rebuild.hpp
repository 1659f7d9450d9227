// Moving a duplex connection to other devices while it is served: the connection's
// `DuplexSession` (its unit, shape, rate and render width, or the parked render object
// after a failed move), the rebuild with its fallbacks, every `RebuildRefusal`, the
// adapters the devices surface and the capture side call, and the session's teardown.
// The render object is never dropped by a rebuild. Everything runs on the connection
// thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "capture.hpp"
#include "default_devices.hpp"
#include "device_list.hpp"
#include "driven.hpp"
#include "duplex_audio.hpp"
#include "duplex_refusal.hpp"

namespace tarvik_engine_host::duplex_rebuild {

using duplex_refusal::DuplexRefusal;
using duplex_refusal::DuplexShape;

enum class Direction : std::uint8_t { Output, Input };

// The UID of a CoreAudio device id: the first ':' comes right after "coreaudio" and at
// least one character follows; none otherwise.
std::optional<std::string_view> coreaudio_uid(std::string_view id) noexcept;

class RebuildRefusal {
 public:
  enum class Kind : std::uint8_t {
    NotCoreAudio,
    NoDefaultOutput,
    Unprepared,
    PinnedMissing,
    PinnedUnreadable,
    Restored,
    NoOutputLeft,
    NothingToMove,
  };

  static RebuildRefusal not_core_audio(std::string id);
  static RebuildRefusal no_default_output();
  static RebuildRefusal unprepared(DuplexRefusal refusal, bool unit_open);
  static RebuildRefusal pinned_missing(std::string uid);
  static RebuildRefusal pinned_unreadable(DuplexRefusal refusal, std::string uid, bool unit_open);
  static RebuildRefusal restored(DuplexRefusal refusal);
  static RebuildRefusal no_output_left(DuplexRefusal chosen, DuplexRefusal previous);
  static RebuildRefusal nothing_to_move();

  Kind kind() const noexcept { return kind_; }
  // The message naming "recording.arm" (input rebuilds) or "devices.selectOutput".
  std::string message(bool for_input) const;

 private:
  RebuildRefusal(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;  // the id or the UID
  std::optional<DuplexRefusal> first_;
  std::optional<DuplexRefusal> second_;
  bool unit_open_ = false;
};

namespace pinned_device {

// What the other direction uses: the pinned UID, or the default that replaces a missing one.
struct Pin {
  std::string uid;
  std::optional<std::string> replaced;  // the missing pinned UID
};

// The pinned device's lookup decides: found keeps it; an error is unreadable; missing
// takes the system default of `direction` (the pinned device's direction).
std::expected<Pin, RebuildRefusal> revalidate_pin(const std::string& pinned_uid,
                                                  const tarvik_coreaudio_duplex::default_devices::Lookup& lookup,
                                                  Direction direction, bool unit_open);

}  // namespace pinned_device

class DuplexSession {
 public:
  // `transport`: the connection's driven transport, moved to a new rate (under its clock
  // lock) before a unit opens at it. `capture`: the attached capture's signals, told
  // whether a unit runs (their `unit_runs` word). Either may be absent (tests of the unit
  // alone).
  DuplexSession(duplex_audio::DuplexHandle handle, DuplexShape shape, std::uint32_t sample_rate,
                std::uint16_t render_channels, std::shared_ptr<driven::Driven> transport = nullptr,
                std::shared_ptr<capture::CaptureSignals> capture = nullptr);
  DuplexSession(const DuplexSession&) = delete;
  DuplexSession& operator=(const DuplexSession&) = delete;
  ~DuplexSession();

  // Output selection: `id` or, without one, the system default output.
  std::expected<void, RebuildRefusal> rebuild(const std::optional<std::string>& id);
  // Input rebuild to `id`.
  std::expected<void, RebuildRefusal> rebuild_input(std::string_view id);
  // Moves `direction` to the device `uid`, keeping the other direction's device.
  std::expected<void, RebuildRefusal> rebuild_to(Direction direction, const std::string& uid);
  // Parks `callback` (dropping one parked before) and gives the `NoOutputLeft` refusal.
  RebuildRefusal orphaned(std::unique_ptr<tarvik_coreaudio_duplex::DuplexCallback> callback, DuplexRefusal chosen,
                          DuplexRefusal previous);
  // End of connection: the line to print (without the prefix); the unit is stopped and
  // disposed, an owned aggregate destroyed.
  std::string teardown(std::uint32_t sample_rate);

  bool has_unit() const noexcept { return handle_.has_value(); }
  bool has_parked() const noexcept { return parked_ != nullptr; }
  const DuplexShape& shape() const noexcept { return shape_; }
  std::uint32_t sample_rate() const noexcept { return rate_; }
  std::uint16_t render_channels() const noexcept { return render_channels_; }
  std::uint32_t input_channels() const noexcept { return input_channels_; }
  // The default input that replaced a missing pinned input in the last rebuild, if any.
  const std::optional<std::string>& replaced_input() const noexcept { return replaced_input_; }
  const std::optional<duplex_audio::DuplexHandle>& handle() const noexcept { return handle_; }
  const std::shared_ptr<duplex_render::LatencyCell>& latency() const noexcept { return latency_; }

 private:
  void install(duplex_audio::DuplexHandle handle);
  // Takes the running unit out (none when there is none) and tells the capture side.
  std::optional<duplex_audio::DuplexHandle> take_unit();
  void tell_capture(bool running);
  // Adapts the render object (and the transport first) to `rate` and `channels`.
  void adapt(tarvik_coreaudio_duplex::DuplexCallback& callback, std::uint32_t rate, std::uint16_t channels);

  std::optional<duplex_audio::DuplexHandle> handle_;
  DuplexShape shape_;
  std::shared_ptr<duplex_render::LatencyCell> latency_;
  std::uint32_t rate_;
  std::uint16_t render_channels_;
  std::uint32_t input_channels_ = 0;
  std::unique_ptr<tarvik_coreaudio_duplex::DuplexCallback> parked_;
  std::shared_ptr<driven::Driven> transport_;
  std::shared_ptr<capture::CaptureSignals> capture_;
  std::optional<std::string> replaced_input_;
};

// The session held by the bring-up, the output selector and the input rebuild, all on
// the connection thread: one borrow at a time.
class SharedSession {
 public:
  static std::shared_ptr<SharedSession> make(duplex_audio::DuplexHandle handle, DuplexShape shape,
                                             std::uint32_t sample_rate, std::uint16_t render_channels,
                                             std::shared_ptr<driven::Driven> transport = nullptr,
                                             std::shared_ptr<capture::CaptureSignals> capture = nullptr);

  class Borrow {
   public:
    explicit Borrow(SharedSession& cell) : cell_(&cell) { cell_->borrowed_ = true; }
    Borrow(Borrow&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)) {}
    Borrow& operator=(Borrow&&) = delete;
    ~Borrow() {
      if (cell_ != nullptr) cell_->borrowed_ = false;
    }
    DuplexSession& operator*() const { return cell_->session_; }
    DuplexSession* operator->() const { return &cell_->session_; }

   private:
    SharedSession* cell_;
  };

  // The session, or none while it is already borrowed.
  std::optional<Borrow> try_borrow();
  // The session; a second borrow while one is held ends the process (a re-entry is a
  // programming error, never a run-time condition).
  Borrow borrow();

  SharedSession(duplex_audio::DuplexHandle handle, DuplexShape shape, std::uint32_t sample_rate,
                std::uint16_t render_channels, std::shared_ptr<driven::Driven> transport,
                std::shared_ptr<capture::CaptureSignals> capture)
      : session_(std::move(handle), std::move(shape), sample_rate, render_channels, std::move(transport),
                 std::move(capture)) {}
  SharedSession(const SharedSession&) = delete;
  SharedSession& operator=(const SharedSession&) = delete;

 private:
  DuplexSession session_;
  bool borrowed_ = false;
};

// The devices surface's output selector over the shared session.
class DuplexOutputSelector final : public devices::OutputSelector {
 public:
  explicit DuplexOutputSelector(std::shared_ptr<SharedSession> session) : session_(std::move(session)) {}
  std::expected<devices::CaptureOpened, std::string> select_output(const std::optional<std::string>& id) override;

 private:
  std::shared_ptr<SharedSession> session_;
};

// The attached capture's input rebuild over the shared session.
class DuplexInputRebuild final : public capture::InputRebuild {
 public:
  explicit DuplexInputRebuild(std::shared_ptr<SharedSession> session) : session_(std::move(session)) {}
  bool is_current_input(std::string_view device_id) override;
  std::expected<capture::CaptureOpened, capture::CaptureFault> rebuild_input(std::string_view device_id) override;

 private:
  std::shared_ptr<SharedSession> session_;
};

}  // namespace tarvik_engine_host::duplex_rebuild
