// Test control of the simulated backend: what the simulated operating system's device
// layer does wrong for a device. Production code never calls these.
#pragma once

#include <string>

namespace tarvik_platform::audio_devices::sim_control {

struct DeviceFaults {
  bool input_i16 = false;        // the default input configuration reports "i16"
  bool fail_config = false;      // default configurations fail
  bool fail_build = false;       // building a stream fails
  bool fail_play = false;        // starting a stream fails
};

// Any thread: sets the faults of the device with this UID (replacing earlier ones).
void set_faults(const std::string& uid, const DeviceFaults& faults);
// Any thread: forgets every fault.
void clear_faults();

}  // namespace tarvik_platform::audio_devices::sim_control
