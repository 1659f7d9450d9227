// Feeds a peer's messages to one connection of the link with the stepped host's own
// surfaces: any message sequence must end the connection with a fault or a close,
// never a crash or undefined behaviour. Input: records of [kind][length u16 LE][bytes],
// kind 0 binary, 1 text, 2 ping, 3 close with a code from the first two bytes.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "host_services.hpp"
#include "link.hpp"
#include "wire.hpp"

namespace teh = tarvik_engine_host;
namespace hl = tarvik_engine_host::link;

namespace {

class FuzzSocket final : public hl::MessageSocket {
 public:
  std::deque<hl::Message> inbound;
  std::expected<hl::Message, hl::SocketError> read() override {
    if (inbound.empty()) return std::unexpected(hl::SocketError{"end"});
    hl::Message m = std::move(inbound.front());
    inbound.pop_front();
    return m;
  }
  std::expected<void, hl::SocketError> write_binary(std::span<const std::uint8_t> bytes) override {
    // Whatever the link writes must decode.
    if (!teh::wire::decode_frame(bytes)) __builtin_trap();
    return {};
  }
  std::expected<void, hl::SocketError> write_close(const hl::CloseFrame&) override { return {}; }
  std::expected<void, hl::SocketError> flush() override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzSocket socket;
  std::size_t at = 0;
  while (at + 3 <= size && socket.inbound.size() < 64) {
    const std::uint8_t kind = data[at] & 3;
    const std::size_t length = std::min<std::size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
    std::vector<std::uint8_t> bytes(data + at + 3, data + at + 3 + length);
    at += 3 + length;
    hl::Message message;
    if (kind == 3) {
      message.kind = hl::Message::Kind::Close;
      if (bytes.size() >= 2) message.close = hl::CloseFrame{static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]), ""};
    } else {
      message.kind = kind == 0 ? hl::Message::Kind::Binary : kind == 1 ? hl::Message::Kind::Text
                                                                          : hl::Message::Kind::Ping;
      message.data = std::move(bytes);
    }
    socket.inbound.push_back(std::move(message));
  }
  static const auto clock = std::make_shared<const teh::clock::MonotonicClock>();
  (void)hl::serve_connection_full(socket, clock, hl::TimelineMode::stepped(),
                                    teh::host_services::connection_config(std::nullopt, nullptr));
  return 0;
}
