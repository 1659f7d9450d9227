// The duplex unit on the real-time drivers: the timer clock and a JACK server (dummy
// backend) started by the test and stopped by its pid.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "default_devices.hpp"
#include "duplex_callback.hpp"
#include "support/alloc_probe.hpp"
#include "support/sim_fixture.hpp"

extern char** environ;

namespace {

using namespace tarvik_coreaudio_duplex;
using namespace tarvik_test;
using namespace std::chrono_literals;

TEST(TimerDriver, RunsTheUnitInRealTimeWithoutAllocating) {
  sim::configure(tarvik_platform::sim_audio::default_table(), Driver::Timer);
  auto out = default_devices::default_output_device();
  ASSERT_TRUE(out && *out);
  auto recorder = std::make_unique<Recorder>();
  Recorder* r = recorder.get();
  const alloc_probe::Watch render_allocs(&tarvik_platform::coreaudio_sim::in_render_call);
  auto s = DuplexStream::open(DuplexDevice::plain((*out)->id), 128, std::move(recorder));
  ASSERT_TRUE(s) << s.error().error.text();
  EXPECT_EQ(s->granted().frames, 128u);
  const auto start = std::chrono::steady_clock::now();
  // Half a second of cycles, or more time where a loaded machine delays the clock thread
  // (how late it runs is measured in bench/).
  std::this_thread::sleep_for(500ms);
  const auto end = start + 60s;
  while (r->calls.load(std::memory_order_acquire) < 100 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  const std::uint64_t calls = r->calls.load(std::memory_order_acquire);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto callback = std::move(*s).close();
  const std::uint64_t after_close = r->calls.load(std::memory_order_acquire);
  // 48,000 / 128 = 375 cycles a second, never ahead of real time; sample time counts
  // every cycle.
  ASSERT_GE(calls, 100u) << "cycles of the clock thread within a minute";
  EXPECT_LE(static_cast<double>(calls), elapsed * 375.0 * 1.25);
  EXPECT_EQ(s->faults(), 0u);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(r->calls.load(), after_close) << "a render call arrived after close returned";
  EXPECT_EQ(callback.get(), r);
  EXPECT_EQ(render_allocs.counts(), alloc_probe::Counts{});
  EXPECT_EQ(r->last_timing.sample_rate, 48000.0);
  EXPECT_EQ((r->last_timing.sample_time - r->first_timing.sample_time) / 128.0 + 1.0,
            static_cast<double>(r->calls.load()));
}

TEST(TimerDriver, ASkewedClockRunsFastOnAbsoluteDeadlines) {
  auto fast = tarvik_platform::sim_audio::default_table();
  fast.devices[0].skew_ppm = 100000.0;  // 10 % fast
  sim::configure(fast, Driver::Timer);
  auto recorder = std::make_unique<Recorder>();
  Recorder* r = recorder.get();
  auto s = DuplexStream::open(DuplexDevice::plain(sim::device_id("SimBuiltIn")), 128, std::move(recorder));
  ASSERT_TRUE(s) << s.error().error.text();
  std::this_thread::sleep_for(1s);
  auto callback = std::move(*s).close();
  const std::uint64_t calls = r->calls.load();
  ASSERT_GT(calls, 100u);
  // Host times are the wake-ups: their mean spacing is the skewed period whatever the
  // lateness of single cycles, since deadlines never drift.
  const double spacing = static_cast<double>(r->last_timing.host_time - r->first_timing.host_time) /
                         static_cast<double>(calls - 1);
  const double skewed_period = 128.0 / 48000.0 / 1.1 * 1e9;
  EXPECT_NEAR(spacing, skewed_period, 0.03 * skewed_period);
  EXPECT_EQ(r->last_timing.sample_time - r->first_timing.sample_time, 128.0 * static_cast<double>(calls - 1));
}

// A jackd with the dummy backend, stopped by pid.
class JackServer {
 public:
  explicit JackServer(std::string name) : name_(std::move(name)) {
    // Tests named "*Jack*" hold CTest's "jackd" resource lock: one test server at a time.
    std::vector<std::string> args{"jackd", "--no-realtime", "-n", name_, "-d", "dummy",
                                  "-r",    "48000",         "-p", "128"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "jackd", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~JackServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // A server that has not ended a minute after SIGTERM is killed.
      const auto end = std::chrono::steady_clock::now() + 60s;
      while (::waitpid(pid_, nullptr, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() > end) {
          ADD_FAILURE() << "jackd " << name_ << " did not end within 60 s of SIGTERM";
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
    }
  }
  bool started() const { return pid_ > 0; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  pid_t pid_ = -1;
};

bool have_jackd() {
  for (const char* dir : {"/usr/bin/jackd", "/usr/local/bin/jackd"}) {
    if (std::filesystem::exists(dir)) return true;
  }
  return false;
}

TEST(JackDriver, TheServerIsTheDeviceAndALoopedBackRampReturnsIntact) {
  if (!have_jackd()) GTEST_SKIP() << "jackd is not installed (scripts/deps.sh installs jackd2)";
  const std::string name = "tarvik-hal-" + std::to_string(::getpid());
  JackServer server(name);
  ASSERT_TRUE(server.started());
  ::setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
  ::setenv("TARVIK_SIM_AUDIO_DRIVER", "jack", 1);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  do {
    std::this_thread::sleep_for(100ms);
    sim::configure_from_environment();
  } while (sim::configuration_error() && std::chrono::steady_clock::now() < deadline);
  ASSERT_FALSE(sim::configuration_error()) << *sim::configuration_error();
  sim::set_jack_client_name("tarvik-test");

  auto out = default_devices::default_output_device();
  ASSERT_TRUE(out && *out);
  EXPECT_EQ((*out)->uid, "JackServer");
  auto in = default_devices::default_input_device();
  ASSERT_TRUE(in && *in);
  EXPECT_EQ((*in)->id, (*out)->id);
  const auto device = DuplexDevice::plain((*out)->id);
  auto latency = device.output_latency();
  ASSERT_TRUE(latency);
  // The terms add up to the playback ports' latency (256 frames on the dummy backend).
  EXPECT_EQ(latency->total(), 256u);

  auto recorder = std::make_unique<Recorder>(48000 * 4);
  Recorder* r = recorder.get();
  r->ramp_out = true;
  r->history_from_sound = true;
  auto s = DuplexStream::open(DuplexDevice::plain((*out)->id), 128, std::move(recorder));
  ASSERT_TRUE(s) << s.error().error.text();
  EXPECT_EQ(s->granted().frames, 128u);
  EXPECT_EQ(s->granted().sample_rate, 48000.0);
  // The server freewheels from before the loopback is connected: every cycle then runs
  // every client to its end, with no deadline to miss, so what comes back is exact
  // whatever the machine's load.
  const std::string freewheel = "timeout 60 jack_freewheel ";
  ASSERT_EQ(std::system((freewheel + "y").c_str()), 0);
  const std::string connect = "timeout 60 jack_connect -s " + name + " tarvik-test:out_1 tarvik-test:in_1";
  ASSERT_EQ(std::system(connect.c_str()), 0);
  // Until the history is full (4 s of samples from the first looped-back one).
  const auto deadline_cycles = std::chrono::steady_clock::now() + 60s;
  while (r->history().size() < 48000 * 4 && std::chrono::steady_clock::now() < deadline_cycles) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(r->history().size(), 48000u * 4) << "the loopback did not carry 4 s within 60 s";
  EXPECT_EQ(s->faults(), 0u);
  EXPECT_EQ(std::system((freewheel + "n").c_str()), 0);
  auto callback = std::move(*s).close();
  EXPECT_EQ(r->last_timing.frames, 128u);

  // From the first looped-back sample on (the history starts there), the ramp continues
  // one step at a time.
  auto h = r->history();
  ASSERT_GE(h.size(), 48000u) << "the loopback carried too little";
  std::size_t breaks = 0;
  for (std::size_t i = 1; i < h.size(); ++i) {
    const auto prev = static_cast<std::uint32_t>(h[i - 1] * 65536.0f);
    const auto cur = static_cast<std::uint32_t>(h[i] * 65536.0f);
    if (cur != (prev + 1) % 65536) ++breaks;
  }
  EXPECT_EQ(breaks, 0u);
  ::unsetenv("TARVIK_SIM_AUDIO_DRIVER");
  ::unsetenv("JACK_DEFAULT_SERVER");
}

}  // namespace
