// The simulated Core Audio platform: its configuration, the unconfigured default device,
// the table watch, and the CoreFoundation subset's conversions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sim_control.hpp"
#include "sim_coreaudio.hpp"
#include "sim_device_table.hpp"

namespace {

namespace sim = tarvik_platform::coreaudio_sim;
namespace table = tarvik_platform::sim_audio;
using namespace std::chrono_literals;

// Checks the simulated Core Audio platform from the outside. The Environment tests set variables
// or write a device table, configure the platform from them, and read the result back through
// property calls and the control functions. The remaining tests call the table parser and the
// CoreFoundation functions directly. Environment variables and the configured platform are shared
// by the whole process, so the fixture resets them after each of its tests.
template <typename T>
std::optional<T> get(AudioObjectID id, AudioObjectPropertySelector sel,
                     AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  const AudioObjectPropertyAddress a{sel, scope, kAudioObjectPropertyElementMain};
  T v{};
  UInt32 size = sizeof v;
  // A failed read and a reply of another size both give nullopt, which compares unequal to any
  // value. A check against 0u therefore passes only when the property was read and really holds 0.
  if (AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &v) != noErr || size != sizeof v)
    return std::nullopt;
  return v;
}

// TearDown also runs after a failed ASSERT, so a test that stops early still leaves no device
// settings behind for the next one.
class Environment : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("TARVIK_SIM_AUDIO_DEVICES");
    ::unsetenv("TARVIK_SIM_AUDIO_DRIVER");
    sim::configure(table::DeviceTable{}, table::Driver::Manual);
  }
  // The process id keeps test processes running at the same time apart. The path is only a name
  // until a test creates the directory.
  std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("sim-audio-" + std::to_string(::getpid()));
};

// Threads of this process now.
std::size_t thread_count() {
  // Linux lists one directory entry per thread here, so the count includes threads started inside
  // libraries.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(Environment, UnconfiguredPlatformHasTheBuiltInDevice) {
  ::unsetenv("TARVIK_SIM_AUDIO_DEVICES");
  ::unsetenv("TARVIK_SIM_AUDIO_DRIVER");
  // No server answers under this name: the probe finds none.
  ::setenv("JACK_DEFAULT_SERVER", ("tarvik-no-server-" + std::to_string(::getpid())).c_str(), 1);
  sim::configure_from_environment();  // the platform's own threads start on first use
  // The probe's libjack calls run on helper threads that end once their call has
  // answered: one may still be ending at either count, so the second probe is awaited
  // (60 s) to be back at the first count. A probe that kept a thread would stay above it.
  const std::size_t threads = thread_count();
  sim::configure_from_environment();
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (thread_count() > threads && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  // At most, not equal: the first count may include a helper that was still ending, so a lower
  // number later is fine.
  EXPECT_LE(thread_count(), threads) << "the probe of the JACK server left a thread behind (60 s)";
  ::unsetenv("JACK_DEFAULT_SERVER");
  EXPECT_FALSE(sim::configuration_error());
  const sim::PlatformChoice choice = sim::platform_choice();
  EXPECT_EQ(choice.driver, table::Driver::Timer);
  EXPECT_TRUE(choice.probed);
  EXPECT_EQ(choice.text, "the simulated devices: no JACK server answered the start-up probe (no setting)");
  const AudioObjectID id = sim::device_id("SimBuiltIn");
  // Core Audio reserves object id 0 for "unknown", so 0 means the UID names no device.
  ASSERT_NE(id, 0u);
  EXPECT_EQ(get<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice), id);
  EXPECT_EQ(get<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice), id);
  EXPECT_EQ(get<Float64>(id, kAudioDevicePropertyNominalSampleRate), 48000.0);
  const auto range = get<AudioValueRange>(id, kAudioDevicePropertyBufferFrameSizeRange);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->mMinimum, 32.0);
  EXPECT_EQ(range->mMaximum, 4096.0);
  EXPECT_EQ(get<UInt32>(id, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeOutput), 32u);
  EXPECT_EQ(get<UInt32>(id, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput), 16u);
  CFStringRef name = nullptr;
  UInt32 size = sizeof name;
  // The name comes back as a CFString reference that the caller owns, hence the pointer-sized
  // buffer here and the CFRelease at the end.
  const AudioObjectPropertyAddress a{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0};
  ASSERT_EQ(AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &name), noErr);
  char text[64];
  ASSERT_TRUE(CFStringGetCString(name, text, sizeof text, kCFStringEncodingUTF8));
  EXPECT_STREQ(text, "Sim Built-in Audio");
  CFRelease(name);
}

// Either setting decides without asking a JACK server; only with neither is one probed.
TEST_F(Environment, SettingsChooseTheDriverAndOnlyWithoutThemIsTheServerProbed) {
  struct Case {
    const char* devices;
    const char* driver;
    table::Driver chosen;
    bool probe;
  };
  // A null entry means the variable is unset. Only the first row, with neither set, may ask for a
  // probe; "none" alone is enough to suppress it.
  const Case cases[] = {
      {nullptr, nullptr, table::Driver::Timer, true},
      {nullptr, "timer", table::Driver::Timer, false},
      {nullptr, "jack", table::Driver::Jack, false},
      {"none", nullptr, table::Driver::Timer, false},
      {"none", "jack", table::Driver::Jack, false},
  };
  for (const Case& c : cases) {
    // Each row sets or clears both variables, since values from the row before would otherwise
    // carry over.
    if (c.devices != nullptr) ::setenv("TARVIK_SIM_AUDIO_DEVICES", c.devices, 1);
    else ::unsetenv("TARVIK_SIM_AUDIO_DEVICES");
    if (c.driver != nullptr) ::setenv("TARVIK_SIM_AUDIO_DRIVER", c.driver, 1);
    else ::unsetenv("TARVIK_SIM_AUDIO_DRIVER");
    // Only the reading of the settings is checked in this loop; the platform itself is configured
    // once, after it.
    const auto config = table::read_platform_config();
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->driver, c.chosen) << (c.devices ? c.devices : "-") << " " << (c.driver ? c.driver : "-");
    EXPECT_EQ(config->probe_jack, c.probe) << (c.devices ? c.devices : "-") << " " << (c.driver ? c.driver : "-");
  }
  // "none" keeps meaning no device, whatever JACK server runs.
  ::setenv("TARVIK_SIM_AUDIO_DEVICES", "none", 1);
  ::unsetenv("TARVIK_SIM_AUDIO_DRIVER");
  sim::configure_from_environment();
  EXPECT_EQ(sim::device_id("SimBuiltIn"), 0u);
  EXPECT_FALSE(sim::platform_choice().probed);
}

// Goes through three settings in turn: "none", which is valid and gives no error, then an
// unreadable table, then an unknown driver name. Each configure call must replace the outcome of
// the one before.
TEST_F(Environment, NoneAndBadSettingsLeaveNoDevice) {
  ::setenv("TARVIK_SIM_AUDIO_DEVICES", "none", 1);
  sim::configure_from_environment();
  EXPECT_FALSE(sim::configuration_error());
  EXPECT_EQ(get<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice), 0u);

  ::setenv("TARVIK_SIM_AUDIO_DEVICES", "/nonexistent/table.json", 1);
  sim::configure_from_environment();
  // value_or turns a missing error into an empty string, so the comparison fails cleanly instead
  // of reading an empty optional.
  EXPECT_EQ(sim::configuration_error().value_or(""), "device table /nonexistent/table.json cannot be read");
  EXPECT_EQ(get<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice), 0u);

  ::unsetenv("TARVIK_SIM_AUDIO_DEVICES");
  ::setenv("TARVIK_SIM_AUDIO_DRIVER", "alsa", 1);
  sim::configure_from_environment();
  EXPECT_EQ(sim::configuration_error().value_or(""), "TARVIK_SIM_AUDIO_DRIVER must be \"timer\" or \"jack\"");
}

// The first table holds only A, as both defaults. The second adds B and moves the default output
// to it, so one edit must fire both the device-list and the default-output listener.
TEST_F(Environment, EditsOfTheWatchedTableFireTheListeners) {
  std::filesystem::create_directories(dir_);
  const auto path = dir_ / "devices.json";
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before anything reads or renames it.
  auto write = [&](const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; };
  write(path, R"({"devices": [{"uid": "A", "name": "Alpha", "inputChannels": 2, "outputChannels": 2,
                  "sampleRate": 44100}], "defaultInput": "A", "defaultOutput": "A"})");
  ::setenv("TARVIK_SIM_AUDIO_DEVICES", path.c_str(), 1);
  sim::configure_from_environment();
  ASSERT_FALSE(sim::configuration_error()) << *sim::configuration_error();
  const AudioObjectID a = sim::device_id("A");
  ASSERT_NE(a, 0u);
  EXPECT_EQ(get<Float64>(a, kAudioDevicePropertyNominalSampleRate), 44100.0);

  // Static, so the listener can reach the counters without a capture; only a captureless lambda
  // converts to the C function pointer that the listener call takes. They are reset below because
  // statics outlive one run of a repeated test.
  static std::atomic<int> devices_changed{0};
  static std::atomic<int> output_changed{0};
  devices_changed = 0;
  output_changed = 0;
  auto listener = [](AudioObjectID, UInt32, const AudioObjectPropertyAddress* addr, void*) -> OSStatus {
    (addr->mSelector == kAudioHardwarePropertyDevices ? devices_changed : output_changed).fetch_add(1);
    return noErr;
  };
  const AudioObjectPropertyAddress dev{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
  const AudioObjectPropertyAddress out{kAudioHardwarePropertyDefaultOutputDevice,
                                       kAudioObjectPropertyScopeGlobal, 0};
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &dev, listener, nullptr), noErr);
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &out, listener, nullptr), noErr);

  // A rename over the table, as editors save.
  write(dir_ / "devices.json.new", R"({"devices": [{"uid": "A", "name": "Alpha", "inputChannels": 2,
        "outputChannels": 2, "sampleRate": 44100}, {"uid": "B", "name": "Beta", "inputChannels": 0,
        "outputChannels": 8, "sampleRate": 96000}], "defaultInput": "A", "defaultOutput": "B"})");
  // The new table is written in full under another name first, so the watched path never shows a
  // half-written file.
  std::filesystem::rename(dir_ / "devices.json.new", path);
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  // Ends as soon as both listeners have fired. On a timeout the checks below report which one did
  // not.
  while ((devices_changed == 0 || output_changed == 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // Lets notifications still under way finish, so that a surplus one would show up in the exact
  // count below.
  sim::wait_for_notifications();
  EXPECT_GE(devices_changed.load(), 1);
  // One edit may announce the device list more than once, but the default output exactly once.
  EXPECT_EQ(output_changed.load(), 1);
  EXPECT_EQ(sim::device_id("A"), a) << "a device that stays keeps its id";
  EXPECT_EQ(get<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice),
            sim::device_id("B"));
  // Removal has to pass the same address, function and client data as the registration, since
  // these together identify a listener.
  EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &dev, listener, nullptr), noErr);
  EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &out, listener, nullptr), noErr);
  std::filesystem::remove_all(dir_);
}

// First parses one device whose members are set to distinct values, then a list of tables that
// each break one rule.
TEST(DeviceTable, ReadsEveryMemberAndRefusesBadTables) {
  auto t = table::parse_device_table(R"({"devices": [
      {"uid": "X", "name": "X dev", "inputChannels": 4, "outputChannels": 6, "sampleRate": 48000,
       "inputSampleRate": 44100, "outputBuffers": [2, 4], "bufferFrameRange": null, "bufferFrameGrant": "fixed",
       "fixedBufferFrames": 480, "deviceLatency": null, "safetyOffset": 8, "streamLatency": 3,
       "uidReadable": false, "skewPpm": 50, "input": {"signal": "sine", "frequency": 1000, "amplitude": 0.25},
       "failingProperties": ["saft"]}], "defaultInput": null, "defaultOutput": "X"})");
  ASSERT_TRUE(t) << t.error();
  const auto& d = t->devices.at(0);
  EXPECT_EQ(d.input_rate, 44100.0);
  // The buffer sizes add up to the device's six output channels.
  EXPECT_EQ(d.output_buffers, (std::vector<std::uint32_t>{2, 4}));
  // An explicit null in the table reads as an empty optional, as it does for deviceLatency and
  // defaultInput.
  EXPECT_FALSE(d.buffer_frame_range);
  EXPECT_EQ(d.grant, table::GrantRule::Fixed);
  EXPECT_EQ(d.fixed_frames, 480u);
  EXPECT_FALSE(d.device_latency);
  EXPECT_EQ(d.safety_offset, 8u);
  EXPECT_FALSE(d.uid_readable);
  EXPECT_EQ(d.input.kind, table::InputSignal::Kind::Sine);
  // A property is named by its four-character code, one byte per character with the first highest:
  // "saft" becomes 0x73616674, the value of the safety offset selector.
  EXPECT_EQ(d.failing_properties, (std::vector<std::uint32_t>{kAudioDevicePropertySafetyOffset}));
  EXPECT_FALSE(t->default_input);
  EXPECT_EQ(t->default_output, "X");

  // Each text is compared in full, so rewording a parser message means changing it here as well.
  const struct {
    const char* json;
    const char* error;
  } bad[] = {
      {R"({"devices": {}})", "device table must be an object with a \"devices\" array"},
      {R"({"devices": [{"name": "n", "inputChannels": 0, "outputChannels": 2, "sampleRate": 1}]})",
       "device member \"uid\" is missing"},
      {R"({"devices": [{"uid": "u", "name": "n", "inputChannels": -1, "outputChannels": 2, "sampleRate": 1}]})",
       "device member \"inputChannels\" must be a whole number of at least 0"},
      {R"({"devices": [{"uid": "u", "name": "n", "inputChannels": 0, "outputChannels": 2}]})",
       "device member \"sampleRate\" is missing"},
      {R"({"devices": [{"uid": "u", "name": "n", "inputChannels": 0, "outputChannels": 2, "sampleRate": 1},
                       {"uid": "u", "name": "m", "inputChannels": 0, "outputChannels": 2, "sampleRate": 1}]})",
       "device UID \"u\" appears twice"},
      {R"({"devices": [], "defaultOutput": "nobody"})", "\"defaultOutput\" names no device of the table"},
  };
  for (const auto& b : bad) {
    auto r = table::parse_device_table(b.json);
    // Must stop the test on failure: error() may not be called on a result that holds a table.
    ASSERT_FALSE(r) << b.json;
    EXPECT_EQ(r.error(), b.error);
  }
  // rfind with position 0 tests for a prefix only; the rest is left open.
  EXPECT_EQ(table::parse_device_table("{").error().rfind("device table is not JSON: ", 0), 0u);
}

// Conversion succeeds only when the target type holds the exact value: 3.0 fits SInt32, 0.5 would
// lose its fraction, and 2^40 = 1099511627776 exceeds the SInt32 maximum of 2147483647.
TEST(CoreFoundation, NumbersConvertOnlyWithoutLoss) {
  // Counted first, because objects made earlier in the process may still be alive; later checks
  // compare against this number.
  const std::int64_t before = sim::cf_live_objects();
  const double half = 0.5;
  const double whole = 3.0;
  const std::int64_t big = 1LL << 40;
  CFNumberRef n_half = CFNumberCreate(nullptr, kCFNumberFloat64Type, &half);
  CFNumberRef n_whole = CFNumberCreate(nullptr, kCFNumberFloat64Type, &whole);
  CFNumberRef n_big = CFNumberCreate(nullptr, kCFNumberSInt64Type, &big);
  SInt32 v = -1;
  EXPECT_FALSE(CFNumberGetValue(n_half, kCFNumberSInt32Type, &v));
  EXPECT_TRUE(CFNumberGetValue(n_whole, kCFNumberSInt32Type, &v));
  EXPECT_EQ(v, 3);
  EXPECT_FALSE(CFNumberGetValue(n_big, kCFNumberSInt32Type, &v));
  std::int64_t w = 0;
  EXPECT_TRUE(CFNumberGetValue(n_big, kCFNumberSInt64Type, &w));
  EXPECT_EQ(w, big);
  const void* values[] = {n_half, n_whole};
  // These callbacks make the array retain its elements, so both numbers outlive the releases
  // below.
  CFArrayRef array = CFArrayCreate(nullptr, values, 2, &kCFTypeArrayCallBacks);
  CFRelease(n_half);
  CFRelease(n_whole);
  CFRelease(n_big);
  // The three are the array and its two numbers; n_big was never put in the array, so its release
  // destroyed it.
  EXPECT_EQ(sim::cf_live_objects(), before + 3) << "the array keeps its elements";
  CFRelease(array);
  // Destroying the array drops the last references to its elements, so the count falls by three at
  // once.
  EXPECT_EQ(sim::cf_live_objects(), before);
}

}  // namespace
