// HAL listeners that tell the engine when the device list or a default device changes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include "hal.hpp"

namespace tarvik_coreaudio_duplex {

// What the listeners call: safe from any thread, returns quickly.
using Sink = std::function<void()>;

// The registered listeners of one watcher.
class DeviceListWatch {
 public:
  // Control thread: registers 'dev#', 'dIn ' and 'dOut' (in that order) with the sink's
  // cell as client data. A refused registration prints its line and the next is tried;
  // an error only when all three were refused.
  static std::expected<DeviceListWatch, AggregateError> start(Sink sink);

  DeviceListWatch(DeviceListWatch&& o) noexcept = default;
  DeviceListWatch& operator=(DeviceListWatch&& o) noexcept;
  DeviceListWatch(const DeviceListWatch&) = delete;
  DeviceListWatch& operator=(const DeviceListWatch&) = delete;
  // Control thread: removes every listener; a refused removal prints its line and keeps
  // the sink alive for the rest of the process.
  ~DeviceListWatch();

  const std::vector<AudioObjectPropertySelector>& selectors() const { return selectors_; }
  const std::shared_ptr<Sink>& sink() const { return sink_; }

 private:
  DeviceListWatch(std::vector<AudioObjectPropertySelector> selectors, std::shared_ptr<Sink> sink)
      : selectors_(std::move(selectors)), sink_(std::move(sink)) {}
  void remove_all();
  std::vector<AudioObjectPropertySelector> selectors_;
  std::shared_ptr<Sink> sink_;
};

namespace device_watch {

// HAL notification thread: calls the sink (the client data) once per notification.
OSStatus on_change(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses,
                   void* client_data);

// "0x" and eight lower-case hexadecimal digits.
std::string selector_text(AudioObjectPropertySelector selector);

}  // namespace device_watch
}  // namespace tarvik_coreaudio_duplex
