// The audio device layer and device-mode capture in real time (TARVIK_BENCH_SECONDS
// overrides the length of each run, 60 s by default), each beside a baseline of the same run:
//   1. A simulated output stream (Fixed(128) at 48 kHz): callback lateness behind the
//      stream's own ideal cadence (first callback + k periods), p50 / p99 / max as a share
//      of the 2.667 ms period (target p99 <= 10%).
//   2. The JACK backend's cost per cycle (an output and an input stream of the server's
//      channel count, copying input to output) over a bare libjack client copying the
//      same ports, in process CPU time per cycle, as a share of the block budget
//      (target <= 2%). jackd (dummy driver, 48 kHz, 128 frames) is started here and
//      stopped by its pid.
//   3. Device-mode capture on that server: callbacks per second (375 +/- 5) and dropped
//      input frames (0) over the whole run.
#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio_devices.hpp"
#include "capture_device.hpp"
#include "capture_stream.hpp"
#include "diag.hpp"
#include "event_sink.hpp"
#include "sim_control.hpp"

// Measures a simulated output stream first, then starts one jackd and runs three JACK measurements
// against it: a bare client, the backend's streams and device-mode capture. start_jackd names the
// server in JACK_DEFAULT_SERVER, which is how the later clients in this process find it. The runs
// follow one another because the cost figures come from the CPU clock of the whole process, where
// a second active client would be counted too. Audio callbacks pass results to the main thread
// through atomics, and main stops the server after the last client is done.
extern char** environ;

namespace {

namespace ad = tarvik_platform::audio_devices;
namespace eh = tarvik_engine_host;
namespace sim = tarvik_platform::coreaudio_sim;
using namespace std::chrono_literals;

// About 2,666,667 ns, the divisor that turns both lateness and CPU time into shares of a block.
constexpr double kPeriodNs = 128.0 / 48000.0 * 1e9;

// Unset means 60 s. Text that is not a number parses as 0 and, like any value below 1, is raised
// to 1 s.
double seconds_to_run() {
  const char* s = std::getenv("TARVIK_BENCH_SECONDS");
  return s != nullptr ? std::max(1.0, std::atof(s)) : 60.0;
}

// This clock adds up the threads of this process, so it includes JACK callback threads but not
// jackd, which is a separate process. The main thread adds next to nothing while it sleeps.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void simulated_lateness(double seconds) {
  sim::configure(tarvik_platform::sim_audio::default_table(), sim::Driver::Timer);
  const auto device = ad::simulated_host().default_output_device();
  if (!device) {
    std::printf("simulated output stream: no device\n");
    return;
  }
  // Sized ahead so the callback does not allocate. 400 slots per second exceed the expected 375,
  // and 1024 are spare: 60 s gives 25,024 slots for about 22,500 callbacks.
  std::vector<std::int64_t> instants(static_cast<std::size_t>(seconds * 400) + 1024);
  // Declared outside the block below, like instants, because the callback holds references to both
  // and they must outlive the stream.
  std::atomic<std::size_t> count{0};
  {
    auto stream = device->build_output_stream(
        {2, 48000, ad::BufferSize::fixed_frames(128)},
        [&](std::span<float> samples, const ad::OutputInfo& info) {
          std::fill(samples.begin(), samples.end(), 0.0F);
          // A relaxed load is enough, as the callback is the sole writer of count.
          const std::size_t i = count.load(std::memory_order_relaxed);
          // Past the capacity the instant is dropped while the count goes on, so the reader has to
          // clamp it.
          if (i < instants.size()) instants[i] = info.callback.count();
          // The release store comes after the instant is written, so a reader that sees the new
          // count also sees that entry.
          count.store(i + 1, std::memory_order_release);
        },
        [](const ad::LayerError&) {});
    if (!stream || !stream->play()) {
      std::printf("simulated output stream: would not start\n");
      return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  // The stream has gone out of scope by now, and the clamp keeps the loop inside the slots that
  // were filled.
  const std::size_t n = std::min(count.load(), instants.size());
  std::vector<double> late;
  // Starts at 1 because callback 0 is the reference and has no lateness of its own.
  for (std::size_t k = 1; k < n; ++k) {
    // Callback 375 is due exactly 1 s after the first; arriving at 1.0001 s it is 100,000 ns late,
    // 3.75% of a period. Early callbacks count as 0. Periods are counted from the first callback,
    // so lateness does not reset after a slow one.
    late.push_back(std::max(0.0, static_cast<double>(instants[k] - instants[0]) - static_cast<double>(k) * kPeriodNs));
  }
  std::sort(late.begin(), late.end());
  // Fewer than two callbacks leave nothing to rank, and the quantile below needs at least one
  // entry.
  if (late.empty()) return;
  // Takes the lower rank: with 22,499 entries, p = 0.99 gives 0.99 * 22,498 = 22,273.02, so index
  // 22,273.
  auto q = [&](double p) { return late[static_cast<std::size_t>(p * static_cast<double>(late.size() - 1))] / kPeriodNs; };
  std::printf(
      "simulated output stream: %zu callbacks in %.0f s; lateness p50 %.2f%%, p99 %.2f%%, max %.2f%% of the period "
      "(target p99 <= 10%%)\n",
      n, seconds, 100 * q(0.5), 100 * q(0.99), 100 * late.back() / kPeriodNs);
}

// Returns the pid once the server answers, or 0 on failure, which cannot be a child's pid. On
// success the caller owns the process and must signal it and wait for it.
pid_t start_jackd(const std::string& name) {
  std::vector<std::string> args{"jackd", "--no-realtime", "-n", name, "-d", "dummy", "-r", "48000", "-p", "128"};
  std::vector<char*> argv;
  // These pointers refer to the strings in args, which must stay unchanged until the spawn
  // returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors 1 and 2 of the child go to /dev/null, so jackd's messages do not mix with the
  // printed figures.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "jackd", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return 0;
  ::setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
  // Up to 250 tries with 20 ms between them, so at least 5 s. A device list that is not empty is
  // the sign that the server is up.
  for (int i = 0; i < 250; ++i) {
    auto devices = ad::jack_host().devices();
    if (devices && !devices->empty()) return pid;
    std::this_thread::sleep_for(20ms);
  }
  // The process started but did not become usable, so it is stopped and reaped here; the caller
  // sees just the 0 and has no pid to clean up.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return 0;
}

// Shared with JACK's process thread. The port lists are filled before activation and stay
// unchanged while the callback reads them; cycles is atomic because the main thread reads it
// during the run.
struct Bare {
  jack_client_t* client = nullptr;
  std::vector<jack_port_t*> in, out;
  std::atomic<std::uint64_t> cycles{0};
};

int bare_process(jack_nframes_t frames, void* arg) {
  auto* b = static_cast<Bare*>(arg);
  for (std::size_t c = 0; c < b->out.size(); ++c) {
    // Port buffers have to be fetched again in each cycle, since JACK may move them between
    // cycles.
    auto* dst = static_cast<float*>(jack_port_get_buffer(b->out[c], frames));
    if (c < b->in.size()) {
      std::memcpy(dst, jack_port_get_buffer(b->in[c], frames), frames * sizeof(float));
    } else {
      // JACK does not clear output buffers, so a port without a matching input is silenced
      // explicitly.
      std::memset(dst, 0, frames * sizeof(float));
    }
  }
  b->cycles.fetch_add(1, std::memory_order_relaxed);
  // Any value other than zero tells JACK that the client has failed and removes it from the graph.
  return 0;
}

// CPU seconds per cycle of a bare client with `channels` in and out ports.
double bare_client(std::size_t channels, double seconds) {
  Bare b;
  jack_status_t status{};
  // JackNoStartServer makes a missing server an error instead of launching another one, which
  // would be measured in place of ours.
  b.client = jack_client_open("bench-bare", JackNoStartServer, &status);
  if (b.client == nullptr) return -1;
  for (std::size_t c = 0; c < channels; ++c) {
    b.in.push_back(jack_port_register(b.client, ("in_" + std::to_string(c + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                      JackPortIsInput, 0));
    b.out.push_back(jack_port_register(b.client, ("out_" + std::to_string(c + 1)).c_str(),
                                       JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
  }
  // The callback has to be set before activation, and activation must come before the connections
  // below.
  jack_set_process_callback(b.client, bare_process, &b);
  jack_activate(b.client);
  // The flags describe the port itself: a physical port that is an output delivers captured audio,
  // and a physical input takes playback.
  const char** capture = jack_get_ports(b.client, nullptr, nullptr, JackPortIsPhysical | JackPortIsOutput);
  const char** playback = jack_get_ports(b.client, nullptr, nullptr, JackPortIsPhysical | JackPortIsInput);
  for (std::size_t c = 0; c < channels; ++c) {
    // jack_connect takes the source first and the destination second, so our port changes sides
    // between these two calls.
    if (capture != nullptr && capture[c] != nullptr) jack_connect(b.client, capture[c], jack_port_name(b.in[c]));
    if (playback != nullptr && playback[c] != nullptr) jack_connect(b.client, jack_port_name(b.out[c]), playback[c]);
  }
  jack_free(capture);
  jack_free(playback);
  // Sampled after the connections are made, which keeps the setup cost out of the result.
  const double c0 = cpu_seconds();
  const std::uint64_t k0 = b.cycles.load();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double c1 = cpu_seconds();
  const std::uint64_t k1 = b.cycles.load();
  // The client is shut down before Bare goes out of scope, because the callback holds a pointer to
  // it.
  jack_deactivate(b.client);
  jack_client_close(b.client);
  // 0.09 s of CPU over 22,500 cycles is 4 us per cycle. With no cycles there is nothing to divide
  // by, and -1 marks the run as failed.
  return k1 > k0 ? (c1 - c0) / static_cast<double>(k1 - k0) : -1;
}

// CPU seconds per cycle of the JACK backend's output and input streams copying input to output.
double backend_streams(double seconds) {
  const auto device = ad::jack_host().default_output_device();
  if (!device) return -1;
  const auto config = device->default_output_config();
  if (!config) return -1;
  const std::size_t channels = config->channels;
  // One block of 128 interleaved frames, 256 floats for two channels. It carries audio from the
  // input callback to the output callback and must outlive both streams.
  std::vector<float> held(channels * 128, 0.0F);
  std::atomic<std::uint64_t> cycles{0};
  double per_cycle = -1;
  {
    auto in = device->build_input_stream(
        {config->channels, config->sample_rate, {}},
        [&](std::span<const float> s, const ad::InputInfo&) {
          // The shorter length wins, so a block larger than held cannot write past its end.
          std::copy_n(s.begin(), std::min(s.size(), held.size()), held.begin());
        },
        {});
    auto out = device->build_output_stream(
        {config->channels, config->sample_rate, {}},
        [&](std::span<float> s, const ad::OutputInfo&) {
          std::copy_n(held.begin(), std::min(s.size(), held.size()), s.begin());
          // Counted in the output callback alone, so one input and output pair makes one cycle,
          // comparable with the bare client's count.
          cycles.fetch_add(1, std::memory_order_relaxed);
        },
        {});
    if (!in || !out || !in->play() || !out->play()) return -1;
    // Lets the streams settle so that their start-up work falls before the first CPU sample.
    std::this_thread::sleep_for(500ms);
    const double c0 = cpu_seconds();
    const std::uint64_t k0 = cycles.load();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double c1 = cpu_seconds();
    const std::uint64_t k1 = cycles.load();
    if (k1 > k0) per_cycle = (c1 - c0) / static_cast<double>(k1 - k0);
  }
  return per_cycle;
}

// Accepts and discards what the capture code publishes, so no consumer adds to the run.
class NullSink final : public eh::event_sink::EventSink {
 public:
  bool publish(eh::payload::Payload) override { return true; }
};

// The capture thread's body runs here directly (waiting up to 60 s for its reply): a
// connection's opener waits 1 s, which JACK client opens can exceed on a loaded machine.
void jack_capture(double seconds) {
  auto share = eh::render_share::RenderShare::make(48000, 2);
  auto shared = std::make_shared<eh::capture_writer::Shared>();
  auto signals = std::make_shared<eh::capture::CaptureSignals>();
  // The sender moves into the capture thread's arguments and the slot stays here to receive the
  // result of the open.
  auto [sender, slot] = eh::capture_stream::OpenReply::channel();
  eh::capture_stream::DeviceThreadArgs args{share, std::make_shared<NullSink>(), shared, signals, std::move(sender),
                                            std::nullopt};
  // The lambda owns the arguments and must be mutable, because it moves them on into run_device.
  std::thread thread([args = std::move(args)]() mutable {
    eh::capture_writer::run_device(ad::jack_host(), std::move(args));
  });
  // Two levels of result: an empty answer means the wait timed out, and an answer without a value
  // carries the error from opening.
  const auto answer = eh::capture_stream::OpenReply::wait(*slot, std::chrono::milliseconds(60000));
  if (answer && answer->has_value()) {
    const std::uint64_t f0 = signals->callback_frames.load();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const std::uint64_t f1 = signals->callback_frames.load();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The rate is derived from frames, not from counted callbacks: 2,880,000 frames / 128 / 60 s =
    // 375. The dropped frames are a total since the capture began, not a difference over the timed
    // interval.
    std::printf(
        "JACK capture: %.2f callbacks/s (target 375 +/- 5) over %.0f s; %llu dropped input frame(s) (target 0); "
        "buffer %llu frames\n",
        static_cast<double>(f1 - f0) / 128.0 / elapsed, elapsed,
        static_cast<unsigned long long>(signals->dropped_frames.load()),
        static_cast<unsigned long long>(signals->input_buffer_frames.load()));
  } else {
    std::printf("JACK capture: %s\n", answer ? answer->error().display().c_str() : "no answer within 60 s");
  }
  // Set on the failure paths too, and before the join, since the thread may still be running after
  // a timeout and needs the request to finish.
  signals->stop_requested.store(true);
  thread.join();
}

}  // namespace

int main() {
  const double seconds = seconds_to_run();
  // Replaces the diagnostics sink with one that discards its messages, so they do not land among
  // the figures.
  tarvik_common::diag::set_sink_for_tests([](std::string_view) {});
  std::printf("Each run lasts %.0f s (128 frames at 48 kHz, period %.3f ms).\n", seconds, kPeriodNs / 1e6);
  simulated_lateness(seconds);

  const std::string name = "tarvik-devices-bench-" + std::to_string(getpid());
  const pid_t jackd = start_jackd(name);
  if (jackd == 0) {
    std::printf("JACK runs not made: jackd did not come up\n");
    return 0;
  }
  // The bare client gets the channel count that backend_streams reads from the same default
  // config, so both copy the same number of channels.
  const auto channels = ad::jack_host().default_output_device()->default_output_config()->channels;
  const double bare = bare_client(channels, seconds);
  const double ours = backend_streams(seconds);
  // Both functions report failure as -1, and a difference is meaningful only when both have a
  // figure.
  if (bare > 0 && ours > 0) {
    // Seconds times 1e9 are ns: 10 us against 4 us is 6,000 ns, or 0.225% of the period. The
    // result is negative if the backend used less CPU than the bare client.
    std::printf(
        "JACK backend: %.2f us CPU per cycle; bare libjack client: %.2f us; difference %.3f%% of the block budget "
        "(target <= 2%%)\n",
        ours * 1e6, bare * 1e6, 100 * (ours - bare) * 1e9 / kPeriodNs);
  } else {
    std::printf("JACK backend cost: not measured\n");
  }
  jack_capture(seconds);
  // Follows the last JACK run, so the server is not taken away from a client that is still being
  // measured.
  kill(jackd, SIGTERM);
  waitpid(jackd, nullptr, 0);
  return 0;
}
