// The device a duplex unit runs on (a plain device or an owned private aggregate), its
// rate, channel and latency reads, the buffer-size request, and preparing an aggregate
// for a pair of devices.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "hal.hpp"

namespace tarvik_coreaudio_duplex {

// A private aggregate created by this process; destroyed exactly once, on drop.
class AggregateDevice {
 public:
  // Control thread: checks the four fields (non-empty, NUL-free; output and input UIDs
  // differ), then creates the aggregate.
  static std::expected<AggregateDevice, AggregateError> create(const AggregateSpec& spec);

  AggregateDevice(AggregateDevice&& o) noexcept;
  AggregateDevice& operator=(AggregateDevice&& o) noexcept;
  AggregateDevice(const AggregateDevice&) = delete;
  AggregateDevice& operator=(const AggregateDevice&) = delete;
  ~AggregateDevice();

  AudioObjectID id() const { return id_; }
  bool destroyed() const { return destroyed_; }
  // Control thread: the aggregate's current composition.
  std::expected<std::vector<hal::SubDevice>, AggregateError> composition_subdevices() const;
  // Control thread: destroys it now (once; later calls and the drop do nothing).
  void destroy();

 private:
  explicit AggregateDevice(AudioObjectID id) : id_(id) {}
  AudioObjectID id_ = kAudioObjectUnknown;
  bool destroyed_ = true;
  friend class DuplexDevice;
};

// Four optional frame counts of the output direction.
struct LatencyTerms {
  std::optional<std::uint32_t> device;
  std::optional<std::uint32_t> safety_offset;
  std::optional<std::uint32_t> stream;
  std::optional<std::uint32_t> buffer;

  // The saturating sum, only when all four are known.
  std::optional<std::uint32_t> total() const;
  // "device {}, safety offset {}, stream {}, buffer {}, total {}", each "{} frames" or
  // "unavailable".
  std::string display() const;
  // "output latency {} frames ({:.1} ms)" or "output latency unavailable: the device
  // withheld a term"; the rate is taken as at least 1.
  std::string sentence(double sample_rate) const;
};

class DuplexDevice {
 public:
  enum class Marker : std::uint8_t { Plain, OwnedLive, OwnedDestroyed };

  // A device nothing has to destroy.
  static DuplexDevice plain(AudioObjectID id);
  // Takes the aggregate over; it is destroyed when this device is dropped.
  static DuplexDevice owned(AggregateDevice aggregate);

  DuplexDevice(DuplexDevice&& o) noexcept;
  DuplexDevice& operator=(DuplexDevice&& o) noexcept;
  DuplexDevice(const DuplexDevice&) = delete;
  DuplexDevice& operator=(const DuplexDevice&) = delete;
  ~DuplexDevice();

  AudioObjectID id() const { return id_; }
  Marker marker() const { return marker_; }

  // Control thread: 'nsrt' when it read 8 bytes of a positive finite number.
  std::expected<std::optional<double>, AggregateError> nominal_sample_rate() const;
  std::expected<std::optional<std::uint32_t>, AggregateError> output_channel_count() const;
  std::expected<std::optional<std::uint32_t>, AggregateError> input_channel_count() const;
  std::expected<LatencyTerms, AggregateError> output_latency() const;

 private:
  DuplexDevice(AudioObjectID id, Marker marker) : id_(id), marker_(marker) {}
  void drop();
  AudioObjectID id_ = kAudioObjectUnknown;
  Marker marker_ = Marker::Plain;
};

namespace duplex_device {

// Control thread: device latency, safety offset, first output stream latency and buffer
// frame size, in that order; a vanished device ends the call with that step's error.
std::expected<LatencyTerms, AggregateError> output_latency(AudioObjectID id);

// Control thread: clamps `wish` into the device's buffer-frame range when the range is
// sane, sets it and returns what reads back (the granted frame count).
std::expected<std::uint32_t, AggregateError> request_buffer_frames(AudioObjectID id, std::uint32_t wish);

// Why an aggregate could not be prepared.
struct PrepareRefusal {
  std::string detail;  // an AggregateError's text or a fixed message
  // "the duplex device could not be prepared: {detail}"
  std::string text() const { return "the duplex device could not be prepared: " + detail; }
};

inline constexpr std::string_view kAggregateUidPrefix = "com.tarvik.aggregate.host.";
inline constexpr std::string_view kAggregateName = "tar.vik engine host";
inline constexpr int kCompositionAttempts = 40;
inline constexpr std::chrono::milliseconds kCompositionPause{50};

// Any thread: the next aggregate UID: prefix + pid + "." + a process-wide counter (the
// first ends ".0").
std::string next_aggregate_uid();

// Control thread: creates a private aggregate of the output and input devices and waits
// (up to 40 x 50 ms) until its composition lists exactly two sub-devices; otherwise it
// is destroyed and refused.
std::expected<AggregateDevice, PrepareRefusal> prepare_aggregate(const std::string& output_uid,
                                                                 const std::string& input_uid);

}  // namespace duplex_device
}  // namespace tarvik_coreaudio_duplex
