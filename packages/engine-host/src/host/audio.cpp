#include "audio.hpp"

#include <cstdlib>
#include <string_view>

#include "diag.hpp"
#include "origin.hpp"

namespace tarvik_engine_host::audio {

namespace ws = tarvik_platform::websocket;

std::string AudioFault::text() const {
  struct Visitor {
    std::string operator()(const NoOutputDevice&) const { return "NoOutputDevice"; }
    std::string operator()(const InstrumentBank& v) const {
      return "InstrumentBank(" + tarvik_common::diag::quoted(v.text) + ")";
    }
    std::string operator()(const Device& v) const { return "Device(" + tarvik_common::diag::quoted(v.text) + ")"; }
    std::string operator()(const Link& v) const { return "Link(" + v.fault.debug() + ")"; }
  };
  return std::visit(Visitor{}, value_);
}

std::expected<void, AudioFault> probe_output_device() {
  // The simulated platform's own setting (see the header).
  const char* devices = std::getenv("TARVIK_SIM_AUDIO_DEVICES");
  if (devices != nullptr && std::string_view(devices) == "none") {
    return std::unexpected(AudioFault::NoOutputDevice{});
  }
  return {};
}

std::expected<void, AudioFault> serve_audio_connection_prepared(
    ws::Socket stream, std::shared_ptr<const clock::MonotonicClock> /*clock*/, bool /*tone*/,
    std::optional<instrument_bank::PreparedBank> /*bank*/, std::optional<std::filesystem::path> /*audio_cache_root*/,
    bool /*duplex*/, std::optional<std::pair<std::string, std::string>> /*device_uids*/,
    std::shared_ptr<asset_library::AssetLibrary> /*library*/) {
  (void)stream.set_no_delay(true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto connection = ws::Connection::accept(std::move(stream), ws::engine_host_settings(), origin::guard_origin, deadline);
  if (!connection) {
    return {};  // a failed handshake ends the connection silently
  }
  constexpr std::string_view kUnavailable = "audio-mode serving is not available in this build";
  (void)connection->send_close(ws::close_code::kInternal, kUnavailable);
  connection->socket().close_gracefully();
  return std::unexpected(AudioFault::Device{std::string(kUnavailable)});
}

}  // namespace tarvik_engine_host::audio
