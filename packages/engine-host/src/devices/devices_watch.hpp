// The device-change watch: platform notifications (often several per change, on the
// platform's notification threads) become at most one "devices-changed" event per
// settled change, and only when the device list differs from the one last published.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "device_list.hpp"
#include "device_watch.hpp"
#include "event_sink.hpp"

namespace tarvik_engine_host::devices_watch {

using devices::DeviceEnumerator;
using devices::DeviceRow;

inline constexpr std::chrono::milliseconds kDebounce{200};

// Shared by the listener sink and the watch thread; the mutex guards only the flags.
struct DevicesWake {
  std::mutex m;
  bool pending = false;
  bool stop = false;
  std::condition_variable cv;
};

// The watch thread's handle. Dropping it stops and joins the thread.
class DevicesWatch {
 public:
  // Connection thread: seeds the last published list with one enumeration (an error
  // leaves none) and starts the thread "devices-watch".
  static std::expected<DevicesWatch, std::error_code> spawn(std::shared_ptr<const DeviceEnumerator> enumerator,
                                                            std::shared_ptr<event_sink::EventSink> outgoing,
                                                            std::chrono::milliseconds debounce);
  DevicesWatch(DevicesWatch&&) noexcept = default;
  DevicesWatch& operator=(DevicesWatch&& other) noexcept;
  ~DevicesWatch();

  // Any thread: what a platform listener calls: sets pending and wakes the thread.
  std::function<void()> sink() const;

 private:
  DevicesWatch(std::shared_ptr<DevicesWake> wake, std::thread thread)
      : wake_(std::move(wake)), thread_(std::move(thread)) {}
  void stop();

  std::shared_ptr<DevicesWake> wake_;
  std::thread thread_;
};

// The event a settled change publishes: {"type": "devices-changed"}.
payload::Payload devices_changed_event();

// The platform's listeners and the watch thread. Destruction removes the listeners
// first, then stops the thread (members go in reverse order).
struct PlatformDevicesWatch {
  DevicesWatch thread;
  tarvik_coreaudio_duplex::DeviceListWatch listeners;
};

// Connection thread: starts the watch and registers the platform's device-list and
// default-device listeners. Nothing (after one line) when the thread cannot start or no
// listener could be registered.
std::optional<PlatformDevicesWatch> spawn_platform_devices_watch(
    std::shared_ptr<const DeviceEnumerator> enumerator, std::shared_ptr<event_sink::EventSink> outgoing);

}  // namespace tarvik_engine_host::devices_watch
