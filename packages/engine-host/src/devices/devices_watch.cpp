/*
 * Turns bursts of device notifications into "devices-changed" events from a dedicated thread.
 * Listeners call the sink, which sets a flag and wakes the thread; the thread waits out the
 * debounce, enumerates, and publishes if the rows differ from the last known list. The flags are
 * shared between sink, thread and handle through one reference-counted object. Stopping sets a
 * flag, wakes the thread and joins it.
 */
#include "devices_watch.hpp"

#include "diag.hpp"
#include "named_thread.hpp"

namespace tarvik_engine_host::devices_watch {

namespace {

constexpr std::string_view kDevicePrefix = "[engine-host] ";

// With a debounce of 200 ms, notifications at 0, 50 and 150 ms lead to one enumeration at about
// 200 ms, and one at 250 ms starts a new round. If last is empty, the first successful enumeration
// publishes.
void watch_loop(const std::shared_ptr<DevicesWake>& wake, const std::shared_ptr<const DeviceEnumerator>& enumerator,
                const std::shared_ptr<event_sink::EventSink>& outgoing, std::chrono::milliseconds debounce,
                std::optional<std::vector<DeviceRow>> last) {
  for (;;) {
    {
      std::unique_lock lock(wake->m);
      wake->cv.wait(lock, [&] { return wake->pending || wake->stop; });
      if (wake->stop) return;
      // One fixed deadline from the first notification; later ones do not move it.
      const auto deadline = std::chrono::steady_clock::now() + debounce;
      wake->cv.wait_until(lock, deadline, [&] { return wake->stop || std::chrono::steady_clock::now() >= deadline; });
      if (wake->stop) return;
      // Cleared before enumerating, and the lock is released for the enumeration itself. A
      // notification that arrives meanwhile sets the flag again and causes another round; clearing
      // it afterwards would lose that change.
      wake->pending = false;
    }
    auto rows = enumerator->list();
    if (!rows) {
      tarvik_common::diag::write_line(kDevicePrefix, "devices-changed: enumeration failed (" + rows.error().text() +
                                                         "); keeping the last published list");
      // There is no retry by timer; the next attempt waits for another notification.
      continue;
    }
    // Order counts in this comparison. As default rows are sorted first, a new default that
    // reorders the rows is published even when the set of devices is the same.
    if (last && *last == *rows) continue;
    outgoing->publish(devices_changed_event());
    last = std::move(*rows);
  }
}

}  // namespace

payload::Payload devices_changed_event() {
  return payload::Payload::object({{"type", payload::Payload("devices-changed")}});
}

// The seed is taken before the thread starts, so a first notification that changes nothing
// publishes nothing. A failed seed does not fail the spawn.
std::expected<DevicesWatch, std::error_code> DevicesWatch::spawn(std::shared_ptr<const DeviceEnumerator> enumerator,
                                                                 std::shared_ptr<event_sink::EventSink> outgoing,
                                                                 std::chrono::milliseconds debounce) {
  std::optional<std::vector<DeviceRow>> seed;
  if (auto rows = enumerator->list()) seed = std::move(*rows);
  auto wake = std::make_shared<DevicesWake>();
  auto t = tarvik_common::named_thread::start(
      "devices-watch", [wake, enumerator = std::move(enumerator), outgoing = std::move(outgoing), debounce,
                        seed = std::move(seed)]() mutable { watch_loop(wake, enumerator, outgoing, debounce, std::move(seed)); });
  if (!t) return std::unexpected(t.error());
  return DevicesWatch(std::move(wake), std::move(*t));
}

DevicesWatch& DevicesWatch::operator=(DevicesWatch&& other) noexcept {
  if (this != &other) {
    // The old thread must be joined first, because assigning over a joinable std::thread
    // terminates the process.
    stop();
    wake_ = std::move(other.wake_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

DevicesWatch::~DevicesWatch() { stop(); }

// Does nothing on a moved-from handle, whose wake_ is null and whose thread is not joinable.
// Otherwise it blocks until an enumeration or publish in progress has finished.
void DevicesWatch::stop() {
  if (wake_) {
    {
      std::lock_guard lock(wake_->m);
      // Set under the mutex, so the change cannot fall between the thread's test of the flags and
      // its going to sleep, where the wake-up would be missed.
      wake_->stop = true;
    }
    wake_->cv.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

// The callback owns a share of the flags rather than pointing at this handle, so it stays valid
// when the handle is moved or destroyed; after a stop it merely sets a flag.
std::function<void()> DevicesWatch::sink() const {
  return [wake = wake_] {
    {
      std::lock_guard lock(wake->m);
      wake->pending = true;
    }
    wake->cv.notify_all();
  };
}

std::optional<PlatformDevicesWatch> spawn_platform_devices_watch(
    std::shared_ptr<const DeviceEnumerator> enumerator, std::shared_ptr<event_sink::EventSink> outgoing) {
  auto watch = DevicesWatch::spawn(std::move(enumerator), std::move(outgoing), kDebounce);
  if (!watch) {
    tarvik_common::diag::write_line(kDevicePrefix, "devices-changed: producer thread failed to start (" +
                                                       watch.error().message() +
                                                       "); the picker refreshes only when the near side asks");
    return std::nullopt;
  }
  // The sink is taken before the watch is moved into the result, and it keeps working because the
  // move carries over the same shared flags.
  auto listeners = tarvik_coreaudio_duplex::DeviceListWatch::start(watch->sink());
  if (!listeners) {
    tarvik_common::diag::write_line(kDevicePrefix, "devices-changed: CoreAudio took no device-list listener (" +
                                                       listeners.error().text() +
                                                       "); the picker refreshes only when the near side asks");
    return std::nullopt;  // dropping the watch stops its thread
  }
  return PlatformDevicesWatch{std::move(*watch), std::move(*listeners)};
}

}  // namespace tarvik_engine_host::devices_watch
