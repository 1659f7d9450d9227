// The JACK backend: libjack's default server is the one device "coreaudio:JackServer"
// ("JACK Server"), input from its physical capture ports, output to its physical
// playback ports, at the server's rate with its period as the only buffer size.
#include <jack/jack.h>

#include <atomic>
#include <mutex>

#include "audio_devices.hpp"
#include "jack_clients.hpp"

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

std::expected<ServerInfo, LayerError> probe_server() {
  const auto held = jack_clients::lock();
  auto c = open_client("tarvik-probe");
  if (!c) return std::unexpected(c.error());
  return probe(c->get());
}

std::int64_t frames_ns_up(std::uint64_t frames, std::uint32_t rate) {
  if (rate == 0) return 0;
  return static_cast<std::int64_t>((static_cast<unsigned __int128>(frames) * 1'000'000'000u + rate - 1) / rate);
}

class JackStream final : public StreamImpl {
 public:
  JackStream(Client client, bool output, std::uint16_t channels, ServerInfo info, OutputCallback out,
             InputCallback in, ErrorCallback error)
      : client_(std::move(client)),
        output_(output),
        channels_(channels),
        info_(std::move(info)),
        out_(std::move(out)),
        in_(std::move(in)),
        error_(std::move(error)) {}

  std::expected<void, LayerError> init() {
    for (std::uint16_t i = 0; i < channels_; ++i) {
      const std::string name = (output_ ? "out_" : "in_") + std::to_string(i + 1);
      jack_port_t* p = jack_port_register(client_.get(), name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                          output_ ? JackPortIsOutput : JackPortIsInput, 0);
      if (p == nullptr) return std::unexpected(LayerError::backend("jack_port_register failed for " + name));
      ports_.push_back(p);
    }
    buffer_.assign(static_cast<std::size_t>(info_.period) * channels_, 0.0f);
    heard_ns_ = frames_ns_up(info_.playback_latency, info_.rate);
    block_ns_ = frames_ns_up(info_.period, info_.rate);
    if (jack_set_thread_init_callback(client_.get(), &JackStream::thread_init, this) != 0 ||
        jack_set_process_callback(client_.get(), &JackStream::process, this) != 0)
      return std::unexpected(LayerError::backend("jack_set_process_callback failed"));
    jack_on_shutdown(client_.get(), &JackStream::shutdown, this);
    jack_clients::keep(&failed_);
    return {};
  }

  // Closed under jack_clients::lock(). After the server has gone, jack_client_close alone
  // (libjack's rule; the process callback no longer runs); otherwise deactivate first,
  // which returns after the last process cycle.
  ~JackStream() override {
    const auto held = jack_clients::lock();
    if (active_ && !failed_.load()) jack_deactivate(client_.get());
    client_.reset();
    jack_clients::release(&failed_);
  }

  std::expected<void, LayerError> play() override {
    const auto held = jack_clients::lock();
    if (active_) return {};
    if (failed_.load()) return std::unexpected(LayerError::backend("the JACK server shut down"));
    if (jack_activate(client_.get()) != 0) return std::unexpected(LayerError::backend("jack_activate failed"));
    active_ = true;
    const auto& physical = output_ ? info_.playback : info_.capture;
    for (std::size_t i = 0; i < ports_.size() && i < physical.size(); ++i) {
      const char* mine = jack_port_name(ports_[i]);
      if (output_) {
        jack_connect(client_.get(), mine, physical[i].c_str());
      } else {
        jack_connect(client_.get(), physical[i].c_str(), mine);
      }
    }
    return {};
  }

 private:
  static int process(jack_nframes_t n, void* arg) noexcept { return static_cast<JackStream*>(arg)->cycle(n); }
  static void thread_init(void* arg) noexcept {
    jack_clients::take_server_priority(static_cast<JackStream*>(arg)->client_.get());
  }
  static void shutdown(void* arg) noexcept {
    auto* self = static_cast<JackStream*>(arg);
    if (!self->failed_.exchange(true)) self->error_(LayerError::backend("the JACK server shut down"));
  }

  int cycle(jack_nframes_t n) noexcept {
    const std::size_t c = channels_;
    const bool fits = static_cast<std::size_t>(n) * c <= buffer_.size();
    // The cycle's start on our clock, from the frames elapsed since it began. It is the
    // callback instant of the period (as a device's cycle time stamp is), so the output
    // latency it gives is the playback ports' latency, however late this thread woke.
    const Instant start = now() - Instant(frames_ns_up(jack_frames_since_cycle_start(client_.get()), info_.rate));
    const Instant callback = start;
    std::span<float> block(buffer_.data(), fits ? n * c : 0);
    if (output_) {
      for (float& s : block) s = 0.0f;
      if (fits) out_(block, OutputInfo{callback, start + Instant(heard_ns_)});
      for (std::size_t ch = 0; ch < c; ++ch) {
        auto* dst = static_cast<float*>(jack_port_get_buffer(ports_[ch], n));
        for (jack_nframes_t f = 0; f < n; ++f) dst[f] = fits ? block[f * c + ch] : 0.0f;
      }
    } else if (fits) {
      for (std::size_t ch = 0; ch < c; ++ch) {
        const auto* src = static_cast<const float*>(jack_port_get_buffer(ports_[ch], n));
        for (jack_nframes_t f = 0; f < n; ++f) block[f * c + ch] = src[f];
      }
      in_(std::span<const float>(block), InputInfo{callback, start - Instant(block_ns_)});
    }
    return 0;
  }

  Client client_;
  bool output_;
  std::uint16_t channels_;
  ServerInfo info_;
  OutputCallback out_;
  InputCallback in_;
  ErrorCallback error_;
  std::vector<jack_port_t*> ports_;
  std::vector<float> buffer_;
  std::int64_t heard_ns_ = 0;
  std::int64_t block_ns_ = 0;
  bool active_ = false;
  std::atomic<bool> failed_{false};
};

class JackDevice final : public DeviceImpl {
 public:
  std::expected<DeviceId, LayerError> id() const override { return DeviceId{"coreaudio", "JackServer"}; }
  std::expected<std::string, LayerError> name() const override { return std::string("JACK Server"); }
  bool supports_input() const override {
    auto i = probe_server();
    return i && !i->capture.empty();
  }
  bool supports_output() const override {
    auto i = probe_server();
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
  static std::expected<SupportedConfig, LayerError> config(bool output) {
    auto i = probe_server();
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

  static std::expected<Stream, LayerError> build(bool output, const StreamConfig& wanted, OutputCallback out,
                                                 InputCallback in, ErrorCallback error) {
    std::unique_ptr<JackStream> s;  // a stream that failed to start closes after the lock is let go
    LayerError failure = LayerError::backend("");
    {
      const auto held = jack_clients::lock();
      auto client = open_client("tarvik");
      if (!client) return std::unexpected(client.error());
      auto info = probe(client->get());
      if (!info) return std::unexpected(info.error());
      const std::size_t available = output ? info->playback.size() : info->capture.size();
      if (wanted.channels == 0 || wanted.channels > available || wanted.sample_rate != info->rate ||
          (wanted.buffer_size.fixed && *wanted.buffer_size.fixed != info->period))
        return std::unexpected(LayerError(LayerError::StreamConfigNotSupported{}));
      if (!error) error = [](const LayerError&) {};
      s = std::make_unique<JackStream>(std::move(*client), output, wanted.channels, std::move(*info),
                                       std::move(out), std::move(in), std::move(error));
      auto r = s->init();
      if (r) return Stream(std::move(s));
      failure = std::move(r.error());
    }
    return std::unexpected(std::move(failure));
  }
};

class JackHost final : public HostImpl {
 public:
  std::string_view host_id() const override { return "coreaudio"; }
  std::string_view backend_name() const override { return "jack"; }
  std::expected<std::vector<Device>, LayerError> devices() const override {
    auto i = probe_server();
    if (!i) return std::unexpected(i.error());
    return std::vector<Device>{Device(std::make_shared<JackDevice>())};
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
