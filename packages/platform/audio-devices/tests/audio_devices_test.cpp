/*
 * Checks the audio device layer against the simulated platform: device listing and lookup, stream
 * timing and data, device loss, injected faults and id parsing. Tests change the platform through
 * the `sim` and `sim_control` functions and observe it through `ad::simulated_host()`. Stream
 * callbacks run on other threads and record into atomics or mutex-guarded locals, while the test
 * thread polls these and asserts afterwards. Faults and the device table outlive a test object, so
 * the fixture resets both before each of its tests.
 */
#include "audio_devices.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "audio_devices_sim_control.hpp"
#include "sim_control.hpp"
#include "support/alloc_probe.hpp"

namespace ad = tarvik_platform::audio_devices;
namespace sim = tarvik_platform::coreaudio_sim;
namespace table = tarvik_platform::sim_audio;
using namespace std::chrono_literals;

namespace {

// Only the faults are cleared again after a test. A changed device table stays until the next
// `SetUp` configures the default one, so a test may leave devices plugged in.
class SimDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    ad::sim_control::clear_faults();
    sim::configure(table::default_table(), sim::Driver::Timer);
  }
  void TearDown() override { ad::sim_control::clear_faults(); }

  // A direction with 0 channels is one the device does not support: `spec("Mic", 2, 0)` gives an
  // input-only device. Fields not set here keep the defaults of `DeviceSpec`.
  static table::DeviceSpec spec(std::string uid, std::uint32_t in, std::uint32_t out) {
    table::DeviceSpec s;
    s.uid = uid;
    s.name = uid + " name";
    s.input_channels = in;
    s.output_channels = out;
    return s;
  }

  // The uid must already be in the table, so a test that uses a device of its own calls
  // `sim::add_device` first.
  static ad::Device device(const std::string& uid) {
    auto d = ad::simulated_host().device_by_id(ad::DeviceId{"coreaudio", uid});
    EXPECT_TRUE(d.has_value()) << uid;
    return *d;
  }

  // Gives up after 400 sleeps of 5 ms, about 2 s, and does not tell the caller whether `done`
  // held. The caller has to assert the condition itself afterwards.
  static void wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(5ms);
  }
};

// Later tests build on these values: their 64 and 128 frame buffers lie inside the 32 to 4096
// range, and their streams ask for 2 channels at 48,000 Hz.
TEST_F(SimDevices, DefaultTableIsTheBuiltInDuplexDevice) {
  const ad::Host host = ad::simulated_host();
  EXPECT_EQ(host.id(), "coreaudio");
  auto all = host.devices();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  const ad::Device& d = all->front();
  EXPECT_EQ(d.id()->text(), "coreaudio:SimBuiltIn");
  EXPECT_EQ(*d.name(), "Sim Built-in Audio");
  EXPECT_TRUE(d.supports_input());
  EXPECT_TRUE(d.supports_output());
  auto out = d.default_output_config();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->sample_rate, 48000u);
  EXPECT_EQ(out->channels, 2);
  EXPECT_EQ(ad::format_name(out->format), "f32");
  EXPECT_EQ(out->buffer_range, (ad::BufferRange{32, 4096}));
  auto in = d.default_input_config();
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(ad::format_name(in->format), "f32");
  ASSERT_TRUE(host.default_input_device().has_value());
  ASSERT_TRUE(host.default_output_device().has_value());
  EXPECT_EQ(host.default_output_device()->id()->text(), "coreaudio:SimBuiltIn");
}

// Every callback of a Fixed(128) stream reports a playback instant 176 frames
// (128 + device latency 32 + safety offset 16) after its callback instant, and the
// stream's thread allocates nothing between callbacks.
TEST_F(SimDevices, FixedOutputStreamReportsTheDeviceLatencyExactly) {
  const ad::Device d = device("SimBuiltIn");
  std::atomic<int> calls{0};
  std::atomic<int> wrong_latency{0};
  std::atomic<int> wrong_size{0};
  std::atomic<std::uint64_t> allocations{0};
  auto stream = d.build_output_stream(
      ad::StreamConfig{2, 48000, ad::BufferSize::fixed_frames(128)},
      [&](std::span<float> samples, const ad::OutputInfo& info) {
        // Thread-local because it has to be created on the stream's thread, inside the first
        // callback. That callback only sets the probe up; readings start with the second.
        static thread_local std::optional<tarvik_test::alloc_probe::Probe> probe;
        if (!probe) {
          probe.emplace();
        } else {
          // Frees count as well as allocations, so a callback cycle that only releases memory
          // fails the test too.
          allocations.store(probe->counts().allocations + probe->counts().frees);
        }
        // The stream rounds its latency up to whole nanoseconds, which makes truncation safe here:
        // 176 frames at 48,000 Hz are 3,666,666.67 ns, reported as 3,666,667, and that gives
        // 176.00002 frames. Rounded down, it would give 175.99997 and truncate to 175.
        const double seconds = std::chrono::duration<double>(info.playback - info.callback).count();
        if (static_cast<std::int64_t>(std::trunc(std::max(seconds, 0.0) * 48000.0)) != 176) ++wrong_latency;
        if (samples.size() != 256) ++wrong_size;
        for (float& s : samples) s = 0.25f;
        ++calls;
      },
      [](const ad::LayerError&) { ADD_FAILURE() << "stream error"; });
  ASSERT_TRUE(stream.has_value()) << stream.error().debug();
  ASSERT_TRUE(stream->play().has_value());
  wait_for([&] { return calls.load() >= 40; });
  // Assigning an error destroys the stream held in the expected. The destructor has to end the
  // callbacks before it returns, since they refer to locals of this test; the count read next is
  // therefore final.
  stream = std::unexpected(ad::LayerError(ad::LayerError::InvalidArgument{}));  // drop it
  const int seen = calls.load();
  EXPECT_GE(seen, 40);
  EXPECT_EQ(wrong_latency.load(), 0);
  EXPECT_EQ(wrong_size.load(), 0);
  EXPECT_EQ(allocations.load(), 0u);
  // 10 ms is more than three periods of 128 frames (2.67 ms each), long enough for a stream that
  // still ran to show itself.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls.load(), seen) << "a callback ran after the stream was dropped";
}

TEST_F(SimDevices, InputStreamDeliversWholeBlocksBeforeItsCallback) {
  const ad::Device d = device("SimBuiltIn");
  std::atomic<int> calls{0};
  std::atomic<int> bad{0};
  auto stream = d.build_input_stream(
      ad::StreamConfig{2, 48000, ad::BufferSize::fixed_frames(64)},
      [&](std::span<const float> samples, const ad::InputInfo& info) {
        // 64 frames of 2 channels make 128 samples. The capture instant lies one block before the
        // callback, 1,333,334 ns here, so equal instants count as bad.
        if (samples.size() != 128 || info.capture >= info.callback) ++bad;
        ++calls;
      },
      {});
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(stream->play().has_value());
  wait_for([&] { return calls.load() >= 10; });
  EXPECT_GE(calls.load(), 10);
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(SimDevices, InputStreamsDeliverTheDeviceTablesSignal) {
  // The first 4 blocks of 64 frames of each signal, every channel alike, as the table
  // describes it (frame k of the stream; the sine at 48,000 Hz).
  struct Case {
    table::InputSignal::Kind kind;
    double frequency;
    double amplitude;
    std::function<float(std::uint64_t)> expected;
  };
  // The sine repeats every 48 frames (48,000 / 1000), so the 256 frames compared cover more than
  // five periods. Ramp and silence ignore frequency and amplitude in their expected values.
  const std::vector<Case> cases = {
      {table::InputSignal::Kind::Sine, 1000.0, 0.25,
       [](std::uint64_t k) {
         return static_cast<float>(0.25 * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(k) / 48000.0));
       }},
      {table::InputSignal::Kind::Ramp, 0.0, 0.0,
       [](std::uint64_t k) { return static_cast<float>(k % 65536) / 65536.0f; }},
      {table::InputSignal::Kind::Silence, 0.0, 0.0, [](std::uint64_t) { return 0.0f; }},
  };
  for (const Case& c : cases) {
    table::DeviceSpec mic = spec("Mic", 2, 0);
    mic.input.kind = c.kind;
    mic.input.frequency = c.frequency;
    mic.input.amplitude = c.amplitude;
    sim::add_device(mic);
    std::mutex lock;
    std::vector<float> got;
    {
      // The inner scope ends the stream before the device is removed and before `got` is read
      // without the lock. Each new stream also starts a fresh input cursor, so the first sample
      // collected belongs to frame 0.
      auto stream = device("Mic").build_input_stream(
          ad::StreamConfig{2, 48000, ad::BufferSize::fixed_frames(64)},
          [&](std::span<const float> samples, const ad::InputInfo&) {
            std::lock_guard guard(lock);
            // Blocks arrive whole, 128 samples each, so collecting stops at exactly 512 samples
            // and later blocks are dropped.
            if (got.size() < 4 * 128) got.insert(got.end(), samples.begin(), samples.end());
          },
          {});
      ASSERT_TRUE(stream.has_value());
      ASSERT_TRUE(stream->play().has_value());
      wait_for([&] {
        std::lock_guard guard(lock);
        return got.size() >= 4 * 128;
      });
    }
    // The next case adds a device under the same uid, so this one has to go first.
    sim::remove_device("Mic");
    ASSERT_GE(got.size(), 4u * 128u) << "the input stream delivered too few blocks";
    for (std::size_t i = 0; i < 4 * 128; ++i) {
      // Channels are interleaved, so samples 2k and 2k + 1 both hold frame k: samples 254 and 255
      // are compared with frame 127.
      ASSERT_FLOAT_EQ(got[i], c.expected(i / 2)) << "signal " << static_cast<int>(c.kind) << " sample " << i;
    }
  }
}

TEST_F(SimDevices, RemovalMidStreamReachesTheErrorCallbackOnce) {
  sim::add_device(spec("Usb", 0, 2));
  const ad::Device d = device("Usb");
  std::atomic<int> calls{0};
  std::atomic<int> errors{0};
  std::mutex m;
  std::string error_text;
  auto stream = d.build_output_stream(
      ad::StreamConfig{2, 48000, ad::BufferSize::fixed_frames(128)},
      [&](std::span<float>, const ad::OutputInfo&) { ++calls; },
      [&](const ad::LayerError& e) {
        std::lock_guard lock(m);
        error_text = e.debug();
        ++errors;
      });
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(stream->play().has_value());
  // Waiting for three callbacks makes sure the removal hits a running stream, not one that is
  // still starting.
  wait_for([&] { return calls.load() >= 3; });
  sim::remove_device("Usb");
  wait_for([&] { return errors.load() >= 1; });
  const int after = calls.load();
  // 30 ms spans about eleven periods of 128 frames, time for a second error report or a further
  // data callback to show up in the counts.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(errors.load(), 1);
  EXPECT_EQ(calls.load(), after);
  std::lock_guard lock(m);
  EXPECT_EQ(error_text, "DeviceNotAvailable");
}

// The stream's own thread neither looks the device up nor reports: the loss is seen and
// reported by the platform's notification thread, and the stream's thread stops calling.
TEST_F(SimDevices, ADeviceLossIsReportedOffTheStreamsThread) {
  sim::add_device(spec("Usb", 2, 2));
  const ad::Device d = device("Usb");
  std::atomic<int> calls{0};
  std::atomic<int> errors{0};
  std::mutex m;
  std::string data_thread;
  std::string error_thread;
  // A Linux thread name holds at most 15 characters, which is the length of both names expected
  // below.
  auto name = [] {
    char text[32] = {};
    pthread_getname_np(pthread_self(), text, sizeof text);
    return std::string(text);
  };
  auto stream = d.build_input_stream(
      ad::StreamConfig{2, 48000, ad::BufferSize::fixed_frames(128)},
      [&](std::span<const float>, const ad::InputInfo&) {
        // `fetch_add` returns the count before the increment, so only the first callback takes the
        // lock and stores the name.
        if (calls.fetch_add(1) == 0) {
          std::lock_guard lock(m);
          data_thread = name();
        }
      },
      [&](const ad::LayerError&) {
        std::lock_guard lock(m);
        error_thread = name();
        ++errors;
      });
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(stream->play().has_value());
  wait_for([&] { return calls.load() >= 3; });
  sim::remove_device("Usb");
  wait_for([&] { return errors.load() >= 1; });
  ASSERT_EQ(errors.load(), 1);
  std::lock_guard lock(m);
  EXPECT_EQ(data_thread, "sim-audio-strea");
  EXPECT_EQ(error_thread, "sim-audio-notif");
}

TEST_F(SimDevices, InjectedFaults) {
  auto mic = spec("Mic", 2, 0);
  sim::add_device(mic);
  auto anon = spec("Anon", 2, 2);
  anon.uid_readable = false;
  sim::add_device(anon);
  auto nameless = spec("Nameless", 2, 2);
  nameless.name_readable = false;
  sim::add_device(nameless);

  // Devices are listed in the order they were added, after the built-in one: Mic is 1, Anon 2,
  // Nameless 3. An unreadable uid or name fails only that query; the device stays in the list.
  auto all = ad::simulated_host().devices();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 4u);
  EXPECT_FALSE((*all)[2].id().has_value());
  EXPECT_TRUE((*all)[2].name().has_value());
  EXPECT_EQ((*all)[3].id()->text(), "coreaudio:Nameless");
  EXPECT_FALSE((*all)[3].name().has_value());

  const ad::Device d = device("Mic");
  EXPECT_TRUE(d.supports_input());
  EXPECT_FALSE(d.supports_output());
  EXPECT_FALSE(d.default_output_config().has_value());

  // Faults act on a `Device` obtained earlier, and each `set_faults` call replaces the previous
  // set: the build under `fail_play` succeeds although `fail_build` was set just before.
  ad::sim_control::set_faults("Mic", {.input_i16 = true});
  EXPECT_EQ(ad::format_name(d.default_input_config()->format), "i16");
  EXPECT_FALSE(d.build_input_stream({2, 48000, {}}, [](auto, auto&) {}, {}).has_value());

  ad::sim_control::set_faults("Mic", {.fail_config = true});
  EXPECT_FALSE(d.default_input_config().has_value());

  ad::sim_control::set_faults("Mic", {.fail_build = true});
  auto refused = d.build_input_stream({2, 48000, {}}, [](auto, auto&) {}, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().debug(), "BackendSpecific { err: \"the simulated device refused the stream\" }");

  // The stream takes this fault into its plan when it is built, so it must be set before the
  // build; the error then appears only at `play`.
  ad::sim_control::set_faults("Mic", {.fail_play = true});
  auto built = d.build_input_stream({2, 48000, {}}, [](auto, auto&) {}, {});
  ASSERT_TRUE(built.has_value());
  EXPECT_FALSE(built->play().has_value());
}

TEST_F(SimDevices, StreamConfigurationsOutsideTheDeviceAreRefused) {
  const ad::Device d = device("SimBuiltIn");
  // Each entry breaks one limit and keeps the rest valid, so a refusal can be traced to that
  // limit.
  const std::vector<ad::StreamConfig> bad = {
      {2, 48000, ad::BufferSize::fixed_frames(16)},    // below the range
      {2, 48000, ad::BufferSize::fixed_frames(8192)},  // above the range
      {3, 48000, {}},                                  // more channels than the device
      {2, 44100, {}},                                  // another rate
  };
  for (const auto& c : bad) {
    auto s = d.build_output_stream(c, [](auto, auto&) {}, {});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().debug(), "StreamConfigNotSupported");
  }
}

TEST_F(SimDevices, HotPlugAndDefaultsFollowTheSimulatedPlatform) {
  sim::add_device(spec("SpkB", 0, 2));
  sim::set_default_output(std::string("SpkB"));
  // One `Host` is kept through all the changes, which shows that it answers from the platform's
  // present state and not from a snapshot.
  const ad::Host host = ad::simulated_host();
  EXPECT_EQ(host.devices()->size(), 2u);
  EXPECT_EQ(host.default_output_device()->id()->text(), "coreaudio:SpkB");
  sim::remove_device("SpkB");
  EXPECT_EQ(host.devices()->size(), 1u);
  // An empty table is a valid platform: the device list succeeds with no entries, and there is no
  // default output.
  sim::configure(table::DeviceTable{}, sim::Driver::Timer);
  EXPECT_FALSE(host.default_output_device().has_value());
  EXPECT_TRUE(host.devices()->empty());
}

TEST(DeviceIdAndErrors, ParseAndDebugForms) {
  struct Case {
    std::string_view text;
    std::optional<ad::DeviceId> id;
  };
  // The text splits at its first colon, so `coreaudio:a:b` keeps `a:b` as the uid. An empty uid is
  // accepted, while an empty host part or a missing colon is refused.
  const std::vector<Case> cases = {
      {"coreaudio:SimBuiltIn", ad::DeviceId{"coreaudio", "SimBuiltIn"}},
      {"coreaudio:a:b", ad::DeviceId{"coreaudio", "a:b"}},
      {"scripted:input", ad::DeviceId{"scripted", "input"}},
      {"coreaudio:", ad::DeviceId{"coreaudio", ""}},
      {"no-colon", std::nullopt},
      {":uid", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto id = ad::DeviceId::parse(c.text);
    EXPECT_EQ(id.has_value(), c.id.has_value()) << c.text;
    if (id && c.id) {
      EXPECT_EQ(*id, *c.id);
      EXPECT_EQ(id->text(), c.text);
    }
    if (!id) {
      EXPECT_EQ(id.error().debug(), "InvalidArgument");
    }
  }
  // Quotes and newlines in the message come out escaped, which keeps the debug form on one line.
  EXPECT_EQ(ad::LayerError::backend("a \"b\"\n").debug(), "BackendSpecific { err: \"a \\\"b\\\"\\n\" }");
}

}  // namespace
