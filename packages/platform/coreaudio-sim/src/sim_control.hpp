// Control of the simulated Core Audio platform: what the operating system, a test or a
// benchmark decides about the simulated hardware. Production code reads only the
// platform configuration (`configure_from_environment`, done on first use); tests replace
// the device table, pick the manual driver, inject faults and run cycles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim_coreaudio.hpp"
#include "sim_device_table.hpp"

namespace tarvik_platform::coreaudio_sim {

using sim_audio::DeviceSpec;
using sim_audio::DeviceTable;
using sim_audio::Driver;

// Any thread: replaces the whole simulated platform (devices, defaults, faults, aggregate
// behaviour, counters). Object ids are never reused. Units must all be disposed and
// listeners removed first. The table file watch (if any) stops.
void configure(const DeviceTable& table, Driver driver);

// Any thread: applies the platform configuration from the environment (the first call
// of any API function does this). An unreadable table, an unknown driver or an
// unreachable JACK server leaves no device; `configuration_error` then tells why.
void configure_from_environment();
std::optional<std::string> configuration_error();

// How the platform's devices were chosen at its last configuration.
struct PlatformChoice {
  Driver driver = Driver::Timer;
  bool probed = false;  // no setting: the start-up probe of the JACK server chose
  std::string text;     // e.g. "the simulated devices (TARVIK_SIM_AUDIO_DRIVER=timer)"
};
// Any thread: the choice (configuring from the environment on first use).
PlatformChoice platform_choice();

// Any thread: hot-plug. Adding fires 'dev#'; removing marks the device vanished (every
// later read answers '!dev'), drops it from 'dev#' and the defaults, and fires what
// changed. Setting a default fires 'dIn ' or 'dOut'.
AudioObjectID add_device(const DeviceSpec& spec);
void remove_device(const std::string& uid);
void set_default_input(const std::optional<std::string>& uid);
void set_default_output(const std::optional<std::string>& uid);
// Any thread: the id of the live device (aggregates included) with this UID, or 0.
AudioObjectID device_id(const std::string& uid);
// Any thread: what the live device with this id delivers on its input (its table's
// "input"); none for an unknown or vanished device.
std::optional<sim_audio::InputSignal> input_signal(AudioObjectID device);
// Any thread: changes the nominal rate ('nsrt') of a device, NaN and 0 included.
void set_nominal_rate(const std::string& uid, double rate);

// A fault: the next matching calls answer `status` (after `skip` matching calls pass).
// `call` is the API function's name; `selector` (0 = any) is the property selector or
// audio unit property id. With `size`, the call succeeds but reports that byte size.
// AudioComponentFindNext answers null for any fault; AudioComponentInstanceNew with
// status 0 answers a null unit.
struct Fault {
  std::string call;
  std::uint32_t selector = 0;
  OSStatus status = kAudio_ParamError;
  int skip = 0;
  int times = -1;  // -1: every matching call from then on
  std::optional<UInt32> size;
};
void inject_fault(const Fault& fault);
void clear_faults();

// Any thread: how aggregates created from now on report their composition ('acom').
struct AggregateBehaviour {
  enum class Mode : std::uint8_t {
    Ready,      // both sub-devices, after `ready_after_reads` earlier reads listed one
    Never,      // one sub-device forever
    Malformed,  // `malformation` forever
  };
  Mode mode = Mode::Ready;
  unsigned ready_after_reads = 0;
  // One of: "drift-two", "drift-half", "drift-text", "uid-number", "missing-uid",
  // "missing-drift", "missing-list", "list-not-array", "entry-not-dictionary",
  // "null-dictionary", "size-four", "data-size-differs".
  std::string malformation;
};
void set_aggregate_behaviour(const AggregateBehaviour& behaviour);

// Any thread: what the next client stream format reads on a unit answer in place of
// what was set (scope and element as the unit property).
struct FormatReadback {
  AudioUnitScope scope = kAudioUnitScope_Output;
  AudioUnitElement element = 1;
  std::optional<double> rate;
  std::optional<UInt32> channels;
};
void set_format_readback(const FormatReadback& readback);

// Any thread: each listener notification is delivered `count` times in a row (>= 1).
void set_notification_burst(unsigned count);
// Any thread: fires the listeners of the system object for `selector`.
void notify(AudioObjectPropertySelector selector);
// Any thread: waits until every notification queued so far has been delivered.
void wait_for_notifications();

// Any thread: the next `times` AudioUnitRender calls (-1: all) answer `status`, or when
// `status` is 0 deliver `short_bytes` fewer bytes than asked.
void set_render_fault(OSStatus status, UInt32 short_bytes, int times);

// Manual driver: the shape of the output buffer list handed to the render callback.
enum class OutputShape : std::uint8_t {
  Interleaved,  // one buffer of frames x output channels floats
  TwoBuffers,   // two buffers (non-interleaved halves)
  Misaligned,   // one buffer whose data is off by one byte
  OddSize,      // one buffer whose byte size is not a multiple of 4
  NullData,     // one buffer with a null data pointer
  ZeroBuffers,  // a list that holds no buffer
  NoList,       // no list at all
};
struct Cycle {
  UInt32 frames = 128;
  OutputShape shape = OutputShape::Interleaved;
  Float64 sample_time = 0;
  UInt64 host_time = 0;
  float fill = 0.25f;  // what the output buffers hold before the callback runs
};
struct CycleResult {
  bool ran = false;  // false: the unit was not started
  OSStatus status = noErr;
  std::vector<std::vector<float>> buffers;        // each buffer's contents afterwards (as floats)
  std::vector<std::vector<unsigned char>> bytes;  // each buffer's raw bytes afterwards
};
// Test thread: runs one render cycle of a started unit on the manual driver.
CycleResult render_cycle(AudioUnit unit, const Cycle& cycle);

// Any thread: true while the calling thread is inside a render callback invoked by one of
// the simulated drivers (for allocation hooks).
bool in_render_call() noexcept;

struct Counters {
  std::uint64_t aggregates_created = 0;
  std::uint64_t aggregates_destroyed = 0;
  std::uint64_t aggregates_alive = 0;
  std::uint64_t units_alive = 0;
  std::uint64_t render_calls = 0;  // render callbacks run by the manual driver (see unit_cycles)
  std::uint64_t listeners = 0;     // currently registered
  std::uint64_t notifications_delivered = 0;
  std::optional<UInt32> last_buffer_frame_size_set;
};
Counters counters();
// Any thread: the units that exist now (created and not yet disposed), oldest first.
std::vector<AudioUnit> live_units();
// Any thread: CF objects alive in the process.
std::int64_t cf_live_objects();

// Timer and JACK drivers: lateness of each cycle's wake-up behind its deadline (ns),
// up to the first 65,536 cycles since the unit started.
std::vector<std::int64_t> cycle_lateness_ns(AudioUnit unit);
// Any thread: render callbacks a unit's driver has made since it started.
std::uint64_t unit_cycles(AudioUnit unit);

// JACK driver: the JACK client name the next started unit registers (default "tarvik");
// its ports are "<name>:in_N" and "<name>:out_N", N from 1.
void set_jack_client_name(const std::string& name);

// Any thread, JACK driver: reads the server's rate, period and ports again, so the
// server's device follows a server restarted or reconfigured since the last look (it
// leaves the platform while no server answers). Nothing on the other drivers.
void refresh_jack_server();

}  // namespace tarvik_platform::coreaudio_sim
