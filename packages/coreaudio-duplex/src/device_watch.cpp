/*
 * Calls a sink when the system's device list or a default device changes. start registers one
 * listener per watched property, all sharing one heap-allocated Sink whose raw address the HAL
 * holds as client data. That Sink must therefore outlive every registration: remove_all takes the
 * listeners off before letting it go, and hands it to keep_forever if any removal is refused.
 */
#include "device_watch.hpp"

#include <cstdio>
#include <mutex>

#include "diag.hpp"

namespace tarvik_coreaudio_duplex {
namespace {

constexpr std::string_view kPrefix = "[engine-host] ";
constexpr AudioObjectPropertySelector kWatched[] = {kAudioHardwarePropertyDevices,
                                                    kAudioHardwarePropertyDefaultInputDevice,
                                                    kAudioHardwarePropertyDefaultOutputDevice};

AudioObjectPropertyAddress address_of(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// Sinks whose listener could not be removed: the HAL may still call them, so they live
// as long as the process.
void keep_forever(std::shared_ptr<Sink> sink) {
  static std::mutex m;
  // Allocated and never deleted, so no destructor at process exit can free a sink the HAL may
  // still call. The mutex lets watches on different threads add to it.
  static auto* kept = new std::vector<std::shared_ptr<Sink>>();
  std::lock_guard lock(m);
  kept->push_back(std::move(sink));
}

}  // namespace

namespace device_watch {

// The cast is valid only because start registers the address of a Sink as the client data.
OSStatus on_change(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* client_data) {
  (*static_cast<Sink*>(client_data))();
  return noErr;
}

std::string selector_text(AudioObjectPropertySelector selector) {
  char buf[16];
  // "0x", eight digits and the ending null take 11 of the 16 bytes.
  std::snprintf(buf, sizeof buf, "0x%08x", selector);
  return buf;
}

}  // namespace device_watch

std::expected<DeviceListWatch, AggregateError> DeviceListWatch::start(Sink sink) {
  // The address given to the HAL must not change. With the sink on the heap, moving the
  // DeviceListWatch moves only the pointer to it.
  auto cell = std::make_shared<Sink>(std::move(sink));
  std::vector<AudioObjectPropertySelector> registered;
  OSStatus last = noErr;
  for (AudioObjectPropertySelector selector : kWatched) {
    const auto address = address_of(selector);
    const OSStatus status = AudioObjectAddPropertyListener(kAudioObjectSystemObject, &address,
                                                           device_watch::on_change, cell.get());
    if (status == noErr) {
      registered.push_back(selector);
      continue;
    }
    last = status;
    tarvik_common::diag::write_line(kPrefix, "devices-changed: CoreAudio refused the listener for selector " +
                                                 device_watch::selector_text(selector) + " (" +
                                                 std::to_string(status) +
                                                 "); that signal is lost for this connection");
  }
  // One or two refusals still give a working watch with fewer signals. Only when all are refused
  // does start fail, with the status of the last refusal.
  if (registered.empty()) {
    return std::unexpected(AggregateError::core_audio("add device-list property listener", last));
  }
  return DeviceListWatch(std::move(registered), std::move(cell));
}

DeviceListWatch& DeviceListWatch::operator=(DeviceListWatch&& o) noexcept {
  if (this != &o) {
    // The old listeners go first, since removing them needs the selectors and sink that the next
    // lines overwrite. The moved-from watch is left with a null sink, so its own remove_all does
    // nothing.
    remove_all();
    selectors_ = std::move(o.selectors_);
    sink_ = std::move(o.sink_);
  }
  return *this;
}

DeviceListWatch::~DeviceListWatch() { remove_all(); }

void DeviceListWatch::remove_all() {
  if (!sink_) return;
  bool leaked = false;
  for (AudioObjectPropertySelector selector : selectors_) {
    const auto address = address_of(selector);
    // Removal must name the same function and client data as the registration, because the HAL
    // matches listeners by both.
    const OSStatus status = AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &address,
                                                              device_watch::on_change, sink_.get());
    if (status == noErr) continue;
    tarvik_common::diag::write_line(
        kPrefix, "devices-changed: CoreAudio refused to remove the listener for selector " +
                     device_watch::selector_text(selector) + " (" + std::to_string(status) +
                     "); leaking its client data rather than freeing a pointer the HAL "
                     "may still hold");
    // All the listeners share one sink, so a single kept copy is enough however many removals
    // fail.
    if (!leaked) {
      keep_forever(sink_);
      leaked = true;
    }
  }
  selectors_.clear();
  // Frees the sink unless keep_forever holds a copy. The null pointer also makes a second call
  // return at once.
  sink_.reset();
}

}  // namespace tarvik_coreaudio_duplex
