// The JACK backend: libjack's default server is the one device "coreaudio:JackServer"
// ("JACK Server"), input from its physical capture ports, output to its physical
// playback ports, at the server's rate with its period as the only buffer size.
#include <jack/jack.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio_devices.hpp"
#include "jack_clients.hpp"
#include "named_thread.hpp"

namespace tarvik_platform::audio_devices {
namespace jack_backend {

struct ServerInfo {
  std::uint32_t rate = 0;
  std::uint32_t period = 0;
  std::vector<std::string> capture;   // physical ports we read (server outputs)
  std::vector<std::string> playback;  // physical ports we write (server inputs)
  std::uint32_t playback_latency = 0;
};

namespace {

std::string status_hex(int status) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02x", status);
  return buf;
}

struct ClientCloser {
  void operator()(jack_client_t* c) const { jack_client_close(c); }
};
using Client = std::unique_ptr<jack_client_t, ClientCloser>;

// Under jack_clients::lock(): a new client, unless a kept client's server has gone (the
// open would make libjack free that client behind its owner's back).
std::expected<Client, LayerError> open_client(const char* name) {
  if (jack_clients::any_server_gone()) return std::unexpected(LayerError::backend("the JACK server shut down"));
  jack_status_t status{};
  jack_client_t* c = jack_client_open(name, JackNoStartServer, &status);
  if (c == nullptr) return std::unexpected(LayerError::backend("jack_client_open failed (status " + status_hex(status) + ")"));
  return Client(c);
}

std::vector<std::string> physical_ports(jack_client_t* c, unsigned long flags) {
  std::vector<std::string> out;
  const char** ports = jack_get_ports(c, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | flags);
  if (ports == nullptr) return out;
  for (const char** p = ports; *p != nullptr; ++p) out.emplace_back(*p);
  jack_free(ports);
  return out;
}

std::expected<ServerInfo, LayerError> probe(jack_client_t* c) {
  ServerInfo info;
  info.rate = jack_get_sample_rate(c);
  info.period = jack_get_buffer_size(c);
  info.capture = physical_ports(c, JackPortIsOutput);
  info.playback = physical_ports(c, JackPortIsInput);
  if (!info.playback.empty()) {
    jack_latency_range_t r{};
    jack_port_get_latency_range(jack_port_by_name(c, info.playback.front().c_str()), JackPlaybackLatency, &r);
    info.playback_latency = r.max;
  }
  return info;
}

LayerError stalled_error() { return LayerError::backend("the JACK server stopped answering"); }

// One look at the server: a client opened, read and closed, bounded.
std::expected<ServerInfo, LayerError> probe_server() {
  const auto held = jack_clients::lock();
  using Probe = std::expected<ServerInfo, LayerError>;
  auto probed = jack_clients::bounded<Probe>("the probe of its devices", []() -> Probe {
    auto c = open_client("tarvik-probe");
    if (!c) return std::unexpected(c.error());
    return probe(c->get());
  });
  if (!probed) return std::unexpected(stalled_error());
  return std::move(*probed);
}

std::int64_t frames_ns_up(std::uint64_t frames, std::uint32_t rate) {
  if (rate == 0) return 0;
  return static_cast<std::int64_t>((static_cast<unsigned __int128>(frames) * 1'000'000'000u + rate - 1) / rate);
}

// Everything libjack's threads touch of one stream. It outlives the stream when the
// server stalls while the stream closes: the client is then abandoned, never closed, and
// the core stays with it (held by the helper thread still waiting in libjack, or by the
// abandoned list), so a server that wakes up later never calls into freed memory.
struct StreamCore {
  StreamCore(Client c, bool out, std::uint16_t ch, ServerInfo i, OutputCallback o, InputCallback in_cb)
      : client(std::move(c)),
        output(out),
        channels(ch),
        info(std::move(i)),
        out_(std::move(o)),
        in_(std::move(in_cb)) {}

  Client client;
  bool output;
  std::uint16_t channels;
  ServerInfo info;
  OutputCallback out_;
  InputCallback in_;
  std::vector<jack_port_t*> ports;
  std::vector<float> buffer;
  std::int64_t heard_ns = 0;
  std::int64_t block_ns = 0;
  bool active = false;
  std::atomic<bool> failed{false};
  std::atomic<bool> changed{false};
  std::atomic<std::uint32_t> changed_period{0};
  std::atomic<std::uint32_t> changed_rate{0};
  // The data callbacks are called only while `calling`; `in_flight` counts cycles inside.
  std::atomic<bool> calling{true};
  std::atomic<int> in_flight{0};

  static int process(jack_nframes_t n, void* arg) noexcept {
    auto* core = static_cast<StreamCore*>(arg);
    core->in_flight.fetch_add(1, std::memory_order_seq_cst);
    const bool call = core->calling.load(std::memory_order_seq_cst);
    core->cycle(n, call);
    core->in_flight.fetch_sub(1, std::memory_order_seq_cst);
    return 0;
  }
  static void thread_init(void* arg) noexcept {
    jack_clients::take_server_priority(static_cast<StreamCore*>(arg)->client.get());
  }
  // libjack's notification thread, which must stay async-signal-safe: the flag only;
  // the report thread calls the error callback.
  static void shutdown(void* arg) noexcept { static_cast<StreamCore*>(arg)->failed.store(true); }
  // libjack's thread: the server's period or rate now. A value other than the stream's
  // is a device change: the stream calls back no more and the report thread says so.
  static int buffer_size(jack_nframes_t frames, void* arg) noexcept {
    auto* core = static_cast<StreamCore*>(arg);
    if (frames != core->info.period) {
      core->changed_period.store(frames, std::memory_order_relaxed);
      core->changed.store(true, std::memory_order_release);
    }
    return 0;
  }
  static int sample_rate(jack_nframes_t rate, void* arg) noexcept {
    auto* core = static_cast<StreamCore*>(arg);
    if (rate != core->info.rate) {
      core->changed_rate.store(rate, std::memory_order_relaxed);
      core->changed.store(true, std::memory_order_release);
    }
    return 0;
  }

  std::string change_text() const {
    const std::uint32_t period = changed_period.load(std::memory_order_relaxed);
    const std::uint32_t rate = changed_rate.load(std::memory_order_relaxed);
    std::string text = "the JACK server changed its";
    if (period != 0)
      text += " period from " + std::to_string(info.period) + " to " + std::to_string(period) + " frames";
    if (period != 0 && rate != 0) text += " and its";
    if (rate != 0) text += " rate from " + std::to_string(info.rate) + " to " + std::to_string(rate) + " Hz";
    return text + "; the stream stopped";
  }

  void cycle(jack_nframes_t n, bool call) noexcept {
    const std::size_t c = channels;
    // After a change of period or rate the stream is over: nothing more is called.
    const bool fits =
        call && static_cast<std::size_t>(n) * c <= buffer.size() && !changed.load(std::memory_order_acquire);
    // The cycle's start on our clock, from the frames elapsed since it began. It is the
    // callback instant of the period (as a device's cycle time stamp is), so the output
    // latency it gives is the playback ports' latency, however late this thread woke.
    const Instant start =
        now() - Instant(frames_ns_up(jack_frames_since_cycle_start(client.get()), info.rate));
    const Instant callback = start;
    std::span<float> block(buffer.data(), fits ? n * c : 0);
    if (output) {
      for (float& s : block) s = 0.0f;
      if (fits) out_(block, OutputInfo{callback, start + Instant(heard_ns)});
      for (std::size_t ch = 0; ch < c; ++ch) {
        auto* dst = static_cast<float*>(jack_port_get_buffer(ports[ch], n));
        for (jack_nframes_t f = 0; f < n; ++f) dst[f] = fits ? block[f * c + ch] : 0.0f;
      }
    } else if (fits) {
      for (std::size_t ch = 0; ch < c; ++ch) {
        const auto* src = static_cast<const float*>(jack_port_get_buffer(ports[ch], n));
        for (jack_nframes_t f = 0; f < n; ++f) block[f * c + ch] = src[f];
      }
      in_(std::span<const float>(block), InputInfo{callback, start - Instant(block_ns)});
    }
  }

  // Under the lock, on the helper thread of a bounded call.
  std::expected<void, LayerError> init() {
    for (std::uint16_t i = 0; i < channels; ++i) {
      const std::string name = (output ? "out_" : "in_") + std::to_string(i + 1);
      jack_port_t* p = jack_port_register(client.get(), name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                          output ? JackPortIsOutput : JackPortIsInput, 0);
      if (p == nullptr) return std::unexpected(LayerError::backend("jack_port_register failed for " + name));
      ports.push_back(p);
    }
    buffer.assign(static_cast<std::size_t>(info.period) * channels, 0.0f);
    heard_ns = frames_ns_up(info.playback_latency, info.rate);
    block_ns = frames_ns_up(info.period, info.rate);
    if (jack_set_thread_init_callback(client.get(), &StreamCore::thread_init, this) != 0 ||
        jack_set_process_callback(client.get(), &StreamCore::process, this) != 0 ||
        jack_set_buffer_size_callback(client.get(), &StreamCore::buffer_size, this) != 0 ||
        jack_set_sample_rate_callback(client.get(), &StreamCore::sample_rate, this) != 0)
      return std::unexpected(LayerError::backend("jack_set_process_callback failed"));
    jack_on_shutdown(client.get(), &StreamCore::shutdown, this);
    return {};
  }
};

// Any thread: keeps an abandoned core for the rest of the process.
void abandon(std::shared_ptr<StreamCore> core) {
  static std::mutex m;
  static std::vector<std::shared_ptr<StreamCore>> kept;
  const std::lock_guard guard(m);
  kept.push_back(std::move(core));
}

class JackStream final : public StreamImpl {
 public:
  JackStream(std::shared_ptr<StreamCore> core, ErrorCallback error)
      : core_(std::move(core)), error_(std::move(error)) {}

  // Starts the report thread; registers the core's flag with the process's clients.
  std::expected<void, LayerError> start_reporting() {
    jack_clients::keep(&core_->failed);
    kept_ = true;
    auto reporter = tarvik_common::named_thread::start("jack-report", [this] { report_loop(); });
    if (!reporter)
      return std::unexpected(LayerError::backend("report thread: " + reporter.error().message()));
    reporter_ = std::move(*reporter);
    return {};
  }

  // Closed under jack_clients::lock(), bounded. After the server has gone,
  // jack_client_close alone (libjack's rule; the process callback no longer runs);
  // otherwise deactivate first, which returns after the last process cycle. Once the
  // data callbacks can no longer be called, a server that does not answer leaves the
  // client abandoned with its core.
  ~JackStream() override {
    {
      const std::lock_guard guard(report_mutex_);
      report_stop_ = true;
    }
    report_wake_.notify_all();
    if (reporter_.joinable()) reporter_.join();
    core_->calling.store(false, std::memory_order_seq_cst);
    while (core_->in_flight.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    const auto held = jack_clients::lock();
    auto closed = jack_clients::bounded<bool>("a stream's close", [core = core_] {
      if (core->active && !core->failed.load()) jack_deactivate(core->client.get());
      core->client.reset();
      return true;
    });
    if (!closed) {
      abandon(core_);
      return;
    }
    if (kept_) jack_clients::release(&core_->failed);
  }

  std::expected<void, LayerError> play() override {
    const auto held = jack_clients::lock();
    if (core_->active) return {};
    if (core_->failed.load()) return std::unexpected(LayerError::backend("the JACK server shut down"));
    using Played = std::expected<void, LayerError>;
    auto played = jack_clients::bounded<Played>("a stream's start", [core = core_]() -> Played {
      if (jack_activate(core->client.get()) != 0)
        return std::unexpected(LayerError::backend("jack_activate failed"));
      core->active = true;
      const auto& physical = core->output ? core->info.playback : core->info.capture;
      for (std::size_t i = 0; i < core->ports.size() && i < physical.size(); ++i) {
        const char* mine = jack_port_name(core->ports[i]);
        if (core->output) {
          jack_connect(core->client.get(), mine, physical[i].c_str());
        } else {
          jack_connect(core->client.get(), physical[i].c_str(), mine);
        }
      }
      return {};
    });
    if (!played) return std::unexpected(stalled_error());
    return *played;
  }

 private:
  // The report thread: looks at the flags every 10 ms and calls the error callback once
  // the server has gone or changed its period or rate.
  void report_loop() {
    std::unique_lock guard(report_mutex_);
    while (!report_stop_) {
      const bool failed = core_->failed.load();
      if (failed || core_->changed.load(std::memory_order_acquire)) {
        guard.unlock();
        error_(LayerError::backend(failed ? std::string("the JACK server shut down") : core_->change_text()));
        return;
      }
      report_wake_.wait_for(guard, std::chrono::milliseconds(10));
    }
  }

  std::shared_ptr<StreamCore> core_;
  ErrorCallback error_;
  bool kept_ = false;
  std::mutex report_mutex_;
  std::condition_variable report_wake_;
  bool report_stop_ = false;
  std::thread reporter_;
};

// The server's one device, with what the look that listed it saw (a device list looks
// once; a device looked up alone looks when asked).
class JackDevice final : public DeviceImpl {
 public:
  explicit JackDevice(std::optional<ServerInfo> seen = std::nullopt) : seen_(std::move(seen)) {}
  std::expected<DeviceId, LayerError> id() const override { return DeviceId{"coreaudio", "JackServer"}; }
  std::expected<std::string, LayerError> name() const override { return std::string("JACK Server"); }
  bool supports_input() const override {
    auto i = info();
    return i && !i->capture.empty();
  }
  bool supports_output() const override {
    auto i = info();
    return i && !i->playback.empty();
  }
  std::expected<SupportedConfig, LayerError> default_input_config() const override { return config(false); }
  std::expected<SupportedConfig, LayerError> default_output_config() const override { return config(true); }
  std::expected<Stream, LayerError> build_output_stream(const StreamConfig& config, OutputCallback data,
                                                        ErrorCallback error) const override {
    return build(true, config, std::move(data), {}, std::move(error));
  }
  std::expected<Stream, LayerError> build_input_stream(const StreamConfig& config, InputCallback data,
                                                       ErrorCallback error) const override {
    return build(false, config, {}, std::move(data), std::move(error));
  }

 private:
  std::expected<ServerInfo, LayerError> info() const {
    if (seen_) return *seen_;
    return probe_server();
  }

  std::expected<SupportedConfig, LayerError> config(bool output) const {
    auto i = info();
    if (!i) return std::unexpected(i.error());
    const auto& ports = output ? i->playback : i->capture;
    if (ports.empty()) return std::unexpected(LayerError(LayerError::StreamConfigNotSupported{}));
    SupportedConfig c;
    c.sample_rate = i->rate;
    c.channels = static_cast<std::uint16_t>(std::min<std::size_t>(ports.size(), 65535));
    c.format = SampleFormat::F32;
    c.buffer_range = BufferRange{i->period, i->period};
    return c;
  }

  // The server is read again at every open: its rate and period are those of now.
  static std::expected<Stream, LayerError> build(bool output, const StreamConfig& wanted, OutputCallback out,
                                                 InputCallback in, ErrorCallback error) {
    using Built = std::expected<std::shared_ptr<StreamCore>, LayerError>;
    std::optional<Built> built;
    {
      const auto held = jack_clients::lock();
      built = jack_clients::bounded<Built>(
          "a stream's open", [output, wanted, out = std::move(out), in = std::move(in)]() mutable -> Built {
            auto client = open_client("tarvik");
            if (!client) return std::unexpected(client.error());
            auto info = probe(client->get());
            if (!info) return std::unexpected(info.error());
            const std::size_t available = output ? info->playback.size() : info->capture.size();
            if (wanted.channels == 0 || wanted.channels > available || wanted.sample_rate != info->rate ||
                (wanted.buffer_size.fixed && *wanted.buffer_size.fixed != info->period))
              return std::unexpected(LayerError(LayerError::StreamConfigNotSupported{}));
            auto core = std::make_shared<StreamCore>(std::move(*client), output, wanted.channels,
                                                     std::move(*info), std::move(out), std::move(in));
            if (auto r = core->init(); !r) return std::unexpected(std::move(r.error()));
            return core;
          });
    }
    // A core that failed to start closes after the lock is let go (its client closes).
    if (!built) return std::unexpected(stalled_error());
    if (!*built) return std::unexpected(std::move(built->error()));
    if (!error) error = [](const LayerError&) {};
    auto stream = std::make_unique<JackStream>(std::move(**built), std::move(error));
    if (auto r = stream->start_reporting(); !r) return std::unexpected(std::move(r.error()));
    return Stream(std::move(stream));
  }

  std::optional<ServerInfo> seen_;
};

class JackHost final : public HostImpl {
 public:
  std::string_view host_id() const override { return "coreaudio"; }
  std::string_view backend_name() const override { return "jack"; }
  // One look at the server for the whole list: the device answers from it.
  std::expected<std::vector<Device>, LayerError> devices() const override {
    auto i = probe_server();
    if (!i) return std::unexpected(i.error());
    return std::vector<Device>{Device(std::make_shared<JackDevice>(std::move(*i)))};
  }
  std::expected<DeviceList, LayerError> device_list() const override {
    auto i = probe_server();
    if (!i) return std::unexpected(i.error());
    DeviceList list;
    const DeviceId id{"coreaudio", "JackServer"};
    if (!i->capture.empty()) list.default_input = id;
    if (!i->playback.empty()) list.default_output = id;
    list.devices.emplace_back(std::make_shared<JackDevice>(std::move(*i)));
    return list;
  }
  std::optional<Device> default_input_device() const override {
    auto i = probe_server();
    if (!i || i->capture.empty()) return std::nullopt;
    return Device(std::make_shared<JackDevice>());
  }
  std::optional<Device> default_output_device() const override {
    auto i = probe_server();
    if (!i || i->playback.empty()) return std::nullopt;
    return Device(std::make_shared<JackDevice>());
  }
};

}  // namespace
}  // namespace jack_backend

Host jack_host() { return Host(std::make_shared<jack_backend::JackHost>()); }

}  // namespace tarvik_platform::audio_devices
