// The JACK backend: not built yet; the host has no device.
#include "audio_devices.hpp"

namespace tarvik_platform::audio_devices {
namespace {
class NoJackHost final : public HostImpl {
 public:
  std::string_view host_id() const override { return "coreaudio"; }
  std::expected<std::vector<Device>, LayerError> devices() const override { return std::vector<Device>{}; }
  std::optional<Device> default_input_device() const override { return std::nullopt; }
  std::optional<Device> default_output_device() const override { return std::nullopt; }
};
}  // namespace
Host jack_host() { return Host(std::make_shared<NoJackHost>()); }
}  // namespace tarvik_platform::audio_devices
