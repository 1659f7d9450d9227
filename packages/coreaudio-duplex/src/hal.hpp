// The duplex library's error, CoreFoundation helpers and the private aggregate's HAL
// calls: building its description dictionary and reading its composition back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sim_coreaudio.hpp"

namespace tarvik_coreaudio_duplex {

// The one error of the library, printed as one line by `text()`.
class AggregateError {
 public:
  struct InvalidSpec {
    std::string message;
  };
  struct Readback {
    std::string message;
  };
  struct CoreAudio {
    std::string step;
    OSStatus status;
  };

  static AggregateError invalid_spec(std::string message) {
    return AggregateError(InvalidSpec{std::move(message)});
  }
  static AggregateError readback(std::string message) { return AggregateError(Readback{std::move(message)}); }
  static AggregateError core_audio(std::string step, OSStatus status) {
    return AggregateError(CoreAudio{std::move(step), status});
  }

  // Any thread: "invalid aggregate spec: {}", "aggregate readback failed: {}" or
  // "CoreAudio {step} failed ({status in signed decimal})".
  std::string text() const;
  const std::variant<InvalidSpec, Readback, CoreAudio>& value() const { return value_; }

 private:
  explicit AggregateError(std::variant<InvalidSpec, Readback, CoreAudio> v) : value_(std::move(v)) {}
  std::variant<InvalidSpec, Readback, CoreAudio> value_;
};

// Only a vanished device or object makes a property read an error.
inline bool is_vanished(OSStatus status) {
  return status == kAudioHardwareBadDeviceError || status == kAudioHardwareBadObjectError;
}

// An owned CoreFoundation reference, released once.
class CfRef {
 public:
  CfRef() = default;
  explicit CfRef(CFTypeRef ref) : ref_(ref) {}
  CfRef(CfRef&& o) noexcept : ref_(std::exchange(o.ref_, nullptr)) {}
  CfRef& operator=(CfRef&& o) noexcept {
    if (this != &o) {
      reset();
      ref_ = std::exchange(o.ref_, nullptr);
    }
    return *this;
  }
  CfRef(const CfRef&) = delete;
  CfRef& operator=(const CfRef&) = delete;
  ~CfRef() { reset(); }
  void reset() {
    if (ref_ != nullptr) CFRelease(ref_);
    ref_ = nullptr;
  }
  CFTypeRef get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }

 private:
  CFTypeRef ref_ = nullptr;
};

// Control thread: a new CFString holding `text` (UTF-8).
CfRef cf_string(const std::string& text);
// Control thread: the text of a CFString, or nothing for another type or null.
std::optional<std::string> cf_text(CFTypeRef value);

// The four fields of an aggregate description.
struct AggregateSpec {
  std::string uid;
  std::string name;
  std::string output_uid;
  std::string input_uid;
};

namespace hal {

struct SubDevice {
  std::string uid;
  bool drift = false;
  bool operator==(const SubDevice&) const = default;
};

// Control thread: a sub-device dictionary: "uid" and "drift" (signed 32-bit, 0 or 1).
CfRef subdevice(const std::string& uid, bool drift);

// Control thread: builds the description dictionary and creates the aggregate; a failing
// status is CoreAudio "create aggregate device". Every CF object made is released.
std::expected<AudioObjectID, AggregateError> create(const AggregateSpec& spec);

// Control thread: one composition entry (`value` borrowed).
std::expected<SubDevice, AggregateError> parse_subdevice(CFTypeRef value);

// Control thread: the aggregate's current composition ('acom').
std::expected<std::vector<SubDevice>, AggregateError> composition_subdevices(AudioObjectID aggregate);

}  // namespace hal
}  // namespace tarvik_coreaudio_duplex
