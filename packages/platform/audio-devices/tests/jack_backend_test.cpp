#include <fcntl.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "audio_devices.hpp"
#include "jack_clients.hpp"
#include "sim_control.hpp"

extern char** environ;

namespace ad = tarvik_platform::audio_devices;
namespace sim = tarvik_platform::coreaudio_sim;
using namespace std::chrono_literals;

namespace {

// Polls `done` every 10 ms until it holds or a minute has passed; whether it held.
template <typename Done>
bool within_a_minute(Done done) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A JACK server with the dummy driver (48,000 Hz, 128-frame period) of this test alone.
class JackServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests named "*Jack*" hold CTest's "jackd" resource lock: one test server at a time.
    name_ = "tarvik-test-" + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    start_server({});
  }
  // Starts the server; `driver_args` follow the dummy driver's rate and period.
  void start_server(const std::vector<std::string>& driver_args) {
    std::vector<std::string> args = {"jackd", "--no-realtime", "-n", name_, "-d", "dummy", "-r", "48000", "-p", "128"};
    args.insert(args.end(), driver_args.begin(), driver_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawnp(&pid_, "jackd", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    const bool up = within_a_minute([] {
      jack_status_t status{};
      jack_client_t* c = jack_client_open("tarvik-wait", JackNoStartServer, &status);
      if (c != nullptr) jack_client_close(c);
      return c != nullptr;
    });
    ASSERT_TRUE(up) << "jackd did not come up within a minute";
  }
  void TearDown() override {
    stop_server();
  }
  void stop_server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!within_a_minute([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; })) {
        ADD_FAILURE() << "jackd did not end within a minute of SIGTERM";
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
      pid_ = 0;
    }
  }
  std::string name_;
  pid_t pid_ = 0;
};

TEST_F(JackServer, TheServerIsOneDeviceWithAFixedPeriod) {
  const ad::Host host = ad::jack_host();
  auto all = host.devices();
  ASSERT_TRUE(all.has_value()) << all.error().debug();
  ASSERT_EQ(all->size(), 1u);
  const ad::Device& d = all->front();
  EXPECT_EQ(d.id()->text(), "coreaudio:JackServer");
  EXPECT_EQ(*d.name(), "JACK Server");
  EXPECT_TRUE(d.supports_input());
  EXPECT_TRUE(d.supports_output());
  for (auto config : {d.default_output_config(), d.default_input_config()}) {
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->sample_rate, 48000u);
    EXPECT_EQ(ad::format_name(config->format), "f32");
    EXPECT_EQ(config->buffer_range, (ad::BufferRange{128, 128}));
  }
  EXPECT_TRUE(host.default_output_device().has_value());
}

TEST_F(JackServer, OutputAndInputStreamsRunOnTheProcessCycle) {
  auto d = ad::jack_host().default_output_device();
  ASSERT_TRUE(d.has_value());
  const auto channels = d->default_output_config()->channels;
  std::atomic<int> out_calls{0};
  std::atomic<int> in_calls{0};
  std::atomic<int> bad{0};
  std::atomic<int> errors{0};
  double elapsed = 0;
  {
    auto out = d->build_output_stream(
        {channels, 48000, ad::BufferSize::fixed_frames(128)},
        [&](std::span<float> s, const ad::OutputInfo& info) {
          if (s.size() != 128u * channels) ++bad;
          if (info.playback <= info.callback - 10ms) ++bad;
          ++out_calls;
        },
        [&](const ad::LayerError&) { ++errors; });
    ASSERT_TRUE(out.has_value()) << out.error().debug();
    auto in = d->build_input_stream(
        {channels, 48000, {}}, [&](std::span<const float> s, const ad::InputInfo&) {
          if (s.size() != 128u * channels) ++bad;
          ++in_calls;
        },
        {});
    ASSERT_TRUE(in.has_value()) << in.error().debug();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(out->play().has_value());
    ASSERT_TRUE(in->play().has_value());
    // A second of cycles, or longer where a loaded machine starts them late or skips some
    // (the exact rate is measured by the benchmark).
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(within_a_minute([&] { return out_calls.load() >= 90 && in_calls.load() >= 90; }))
        << "90 cycles of each stream: " << out_calls.load() << " out, " << in_calls.load() << " in";
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const int n = out_calls.load();
  // 375 cycles a second, never ahead of the clock.
  EXPECT_LE(n, elapsed * 400.0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(errors.load(), 0);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(out_calls.load(), n) << "a cycle ran after the stream was dropped";

  // Wrong buffer size or rate is refused.
  EXPECT_FALSE(d->build_output_stream({channels, 48000, ad::BufferSize::fixed_frames(64)}, [](auto, auto&) {}, {})
                   .has_value());
  EXPECT_FALSE(d->build_output_stream({channels, 44100, {}}, [](auto, auto&) {}, {}).has_value());
}

TEST_F(JackServer, AServerShutdownReachesTheErrorCallback) {
  auto d = ad::jack_host().default_output_device();
  ASSERT_TRUE(d.has_value());
  std::atomic<int> errors{0};
  auto out = d->build_output_stream({2, 48000, {}}, [](std::span<float>, const ad::OutputInfo&) {},
                                    [&](const ad::LayerError&) { ++errors; });
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->play().has_value());
  std::this_thread::sleep_for(50ms);
  stop_server();
  EXPECT_TRUE(within_a_minute([&] { return errors.load() > 0; })) << "the error callback after the server's end";
  EXPECT_EQ(errors.load(), 1);
}

// libjack's shutdown callback only raises a flag: the error callback runs on the
// stream's report thread, never on libjack's notification thread.
TEST_F(JackServer, AServerShutdownIsReportedFromTheStreamsReportThread) {
  auto d = ad::jack_host().default_output_device();
  ASSERT_TRUE(d.has_value());
  std::atomic<int> errors{0};
  std::mutex m;
  std::string error_thread;
  auto out = d->build_output_stream(
      {2, 48000, {}}, [](std::span<float>, const ad::OutputInfo&) {},
      [&](const ad::LayerError&) {
        char text[32] = {};
        pthread_getname_np(pthread_self(), text, sizeof text);
        std::lock_guard lock(m);
        error_thread = text;
        ++errors;
      });
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->play().has_value());
  stop_server();
  ASSERT_TRUE(within_a_minute([&] { return errors.load() > 0; }))
      << "the error callback after the server's end";
  std::lock_guard lock(m);
  EXPECT_EQ(error_thread, "jack-report");
}

// A second client's jack_set_buffer_size (as PipeWire changes its quantum when another
// client asks for another latency) is a device change: the stream stops calling back and
// says so through its error callback, never going silent without a word.
TEST_F(JackServer, APeriodChangeIsReportedAsADeviceChange) {
  auto d = ad::jack_host().default_output_device();
  ASSERT_TRUE(d.has_value());
  std::atomic<int> calls{0};
  std::atomic<int> errors{0};
  std::mutex m;
  std::string error_text;
  auto out = d->build_output_stream(
      {2, 48000, ad::BufferSize::fixed_frames(128)},
      [&](std::span<float>, const ad::OutputInfo&) { ++calls; },
      [&](const ad::LayerError& e) {
        std::lock_guard lock(m);
        error_text = e.debug();
        ++errors;
      });
  ASSERT_TRUE(out.has_value()) << out.error().debug();
  ASSERT_TRUE(out->play().has_value());
  ASSERT_TRUE(within_a_minute([&] { return calls.load() > 0; })) << "the first cycle";
  jack_status_t status{};
  jack_client_t* other = jack_client_open("tarvik-other", JackNoStartServer, &status);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(jack_set_buffer_size(other, 256), 0);
  ASSERT_TRUE(within_a_minute([&] { return errors.load() > 0; }))
      << "the error callback after the period change";
  jack_client_close(other);
  EXPECT_EQ(errors.load(), 1);
  std::lock_guard lock(m);
  EXPECT_EQ(error_text,
            "BackendSpecific { err: \"the JACK server changed its period from 128 to 256 frames; the stream "
            "stopped\" }");
}

// A device list and everything asked of its devices afterwards is one look at the
// server: one probe client registers, counted by another client's registration
// callback (a marker client registered last tells that every earlier one was seen).
TEST_F(JackServer, ADeviceListAsksTheServerOnce) {
  struct Seen {
    std::mutex m;
    int probes = 0;
    bool marker = false;
  } seen;
  jack_status_t status{};
  jack_client_t* watcher = jack_client_open("tarvik-watcher", JackNoStartServer, &status);
  ASSERT_NE(watcher, nullptr);
  jack_set_client_registration_callback(
      watcher,
      [](const char* name, int registered, void* arg) {
        auto* s = static_cast<Seen*>(arg);
        std::lock_guard lock(s->m);
        if (registered != 0 && std::string(name).starts_with("tarvik-probe")) ++s->probes;
        if (registered != 0 && std::string(name) == "tarvik-marker") s->marker = true;
      },
      &seen);
  ASSERT_EQ(jack_activate(watcher), 0);
  auto list = ad::jack_host().device_list();
  ASSERT_TRUE(list.has_value()) << list.error().debug();
  ASSERT_EQ(list->devices.size(), 1u);
  EXPECT_EQ(list->default_output->text(), "coreaudio:JackServer");
  EXPECT_EQ(list->default_input->text(), "coreaudio:JackServer");
  const ad::Device& d = list->devices.front();
  EXPECT_TRUE(d.supports_input());
  EXPECT_TRUE(d.supports_output());
  EXPECT_EQ(d.default_output_config()->sample_rate, 48000u);
  EXPECT_EQ(d.default_input_config()->buffer_range, (ad::BufferRange{128, 128}));
  jack_client_t* marker = jack_client_open("tarvik-marker", JackNoStartServer, &status);
  ASSERT_NE(marker, nullptr);
  EXPECT_TRUE(within_a_minute([&] {
    std::lock_guard lock(seen.m);
    return seen.marker;
  })) << "the marker client's registration";
  jack_client_close(marker);
  jack_deactivate(watcher);
  jack_client_close(watcher);
  std::lock_guard lock(seen.m);
  EXPECT_EQ(seen.probes, 1);
}

// Both JACK layers, the device layer and the simulated platform, make the server the
// default input only when it has capture ports, as a device without input streams is no
// default input.
TEST_F(JackServer, BothLayersMakeTheServerTheDefaultInputOnlyWithCapturePorts) {
  for (const unsigned capture : {2u, 0u}) {
    stop_server();
    start_server({"-C", std::to_string(capture)});
    setenv("TARVIK_SIM_AUDIO_DRIVER", "jack", 1);
    sim::configure_from_environment();
    ASSERT_FALSE(sim::configuration_error()) << *sim::configuration_error();
    EXPECT_EQ(ad::jack_host().default_input_device().has_value(), capture > 0) << capture;
    EXPECT_EQ(ad::simulated_host().default_input_device().has_value(), capture > 0) << capture;
    EXPECT_TRUE(ad::jack_host().default_output_device().has_value()) << capture;
    EXPECT_TRUE(ad::simulated_host().default_output_device().has_value()) << capture;
  }
  setenv("TARVIK_SIM_AUDIO_DRIVER", "timer", 1);
  sim::configure_from_environment();
}

// Without any setting, the server that answers is the platform of both layers, and the
// probe that found it leaves no client thread behind.
TEST_F(JackServer, WithoutASettingTheServerThatAnswersIsThePlatform) {
  unsetenv("TARVIK_SIM_AUDIO_DRIVER");
  unsetenv("TARVIK_SIM_AUDIO_DEVICES");
  sim::configure_from_environment();  // the platform's own threads start on first use
  auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  // The probe's libjack calls run on helper threads that end once their call returns:
  // none is left once they have (an earlier call's helper may still be ending at the
  // first count).
  const std::size_t before = threads();
  sim::configure_from_environment();
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (threads() > before && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_LE(threads(), before) << "the probe left a thread behind (60 s)";
  const sim::PlatformChoice choice = sim::platform_choice();
  EXPECT_EQ(choice.driver, tarvik_platform::sim_audio::Driver::Jack);
  EXPECT_TRUE(choice.probed);
  EXPECT_EQ(ad::default_host().backend_name(), "jack");
  auto out = ad::default_host().default_output_device();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->id()->text(), "coreaudio:JackServer");
  setenv("TARVIK_SIM_AUDIO_DRIVER", "timer", 1);
  sim::configure_from_environment();
  EXPECT_EQ(ad::default_host().backend_name(), "sim");
}

// Last of the server tests: a stall is for the rest of the process (CTest runs each test
// in a process of its own).
// A server that stops answering (SIGSTOP) blocks no caller past the deadline: the call
// that waited gives up, one line says so, the server's device is gone for every later
// call (which answers at once) and a stream dropped meanwhile returns.
TEST_F(JackServer, AStalledServerBlocksNoCallPastTheDeadline) {
  auto d = ad::jack_host().default_output_device();
  ASSERT_TRUE(d.has_value());
  auto out = d->build_output_stream({2, 48000, {}}, [](std::span<float>, const ad::OutputInfo&) {}, {});
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->play().has_value());
  ASSERT_EQ(kill(pid_, SIGSTOP), 0);
  auto listed = ad::jack_host().devices();
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().debug(), "BackendSpecific { err: \"the JACK server stopped answering\" }");
  EXPECT_TRUE(tarvik_platform::jack_clients::server_stalled());
  // Later calls do not wait again.
  EXPECT_FALSE(ad::jack_host().default_output_device().has_value());
  { auto dropped = std::move(*out); }
  ASSERT_EQ(kill(pid_, SIGCONT), 0);
  tarvik_platform::jack_clients::forget_stall_for_tests();
}

TEST(JackWithoutServer, NoServerMeansNoDevice) {
  setenv("JACK_DEFAULT_SERVER", "tarvik-no-such-server", 1);
  auto all = ad::jack_host().devices();
  EXPECT_FALSE(all.has_value());
  EXPECT_FALSE(ad::jack_host().default_output_device().has_value());
}

}  // namespace
