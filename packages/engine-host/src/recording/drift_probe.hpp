// The input-versus-output drift probe of a device-mode capture: once a second the drain
// loop records how many frames the input callback and the output render have counted;
// a least-squares slope over the last 256 samples (spanning at least 10 s) gives the
// output's rate relative to the input in parts per million.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tarvik_engine_host::drift_probe {

inline constexpr std::size_t kSamples = 256;
inline constexpr double kMinSpanMs = 10'000.0;

class DriftReading {
 public:
  struct Measured {
    double ppm = 0.0;
    bool operator==(const Measured&) const = default;
  };
  struct NotMeasured {
    bool operator==(const NotMeasured&) const = default;
  };
  struct NotApplicable {
    bool operator==(const NotApplicable&) const = default;
  };
  using Variant = std::variant<Measured, NotMeasured, NotApplicable>;

  DriftReading(Variant v) : value_(v) {}
  static DriftReading measured(double ppm) { return DriftReading(Measured{ppm}); }
  static DriftReading not_measured() { return DriftReading(NotMeasured{}); }
  static DriftReading not_applicable() { return DriftReading(NotApplicable{}); }

  const Variant& value() const { return value_; }
  // Any thread: "{:.1} ppm", "not measured (span too short)" or
  // "not applicable (single clock)".
  std::string notice() const;
  bool operator==(const DriftReading&) const = default;

 private:
  Variant value_;
};

class DriftProbe {
 public:
  // Capture thread: records one sample of the input and output frame counts at
  // `time_ms` milliseconds since the drain loop began.
  void record(std::uint64_t input_frames, std::uint64_t output_frames, double time_ms) noexcept;
  // Capture thread: the drift in parts per million (positive when the output counted
  // more frames), or none with fewer than 2 samples, a span under 10 s or no spread.
  std::optional<double> drift_ppm() const noexcept;

 private:
  struct Sample {
    double input = 0.0;
    double output = 0.0;
    double time_ms = 0.0;
  };
  bool started_ = false;
  std::uint64_t origin_input_ = 0;
  std::uint64_t origin_output_ = 0;
  double origin_time_ms_ = 0.0;
  std::array<Sample, kSamples> ring_{};
  std::size_t held_ = 0;
  std::size_t next_ = 0;
  double latest_ms_ = 0.0;
};

}  // namespace tarvik_engine_host::drift_probe
