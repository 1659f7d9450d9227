// Test wiring of a stepped connection's session gate, parameter overlay and control
// stream into the connection link, and an in-memory WebSocket that feeds the link whole
// frames and keeps what it writes. The host's own connection services do the same.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "control_servant.hpp"
#include "link.hpp"
#include "params.hpp"
#include "preview_contract.hpp"
#include "session_gate.hpp"
#include "wire.hpp"

namespace tarvik_test {

namespace teh = tarvik_engine_host;

// Shared by SessionServices and the callbacks it installs in `bind`, so the gate and the overlay
// live as long as the last of these holders.
struct SessionState {
  teh::session_gate::SessionGate gate;
  teh::params::ParamOverlay overlay;
  teh::control_servant::RecordingControl recording;
  // Null until a test fills it in. The control calls below get the raw pointer, so a null one
  // reaches them as it is and ownership stays here.
  std::unique_ptr<teh::preview_contract::PreviewContract> contract;
};

class SessionServices final : public teh::link::ConnectionServices {
 public:
  explicit SessionServices(std::shared_ptr<SessionState> state) : s_(std::move(state)) {}

  void bind(teh::engine_servant::EngineServantContext& context) override {
    // Each callback captures its own copy of the shared_ptr instead of `this`, so a context that
    // outlives these services still reaches live state.
    context.surfaces.session_apply = [s = s_](const teh::payload::Payload& d) { return s->gate.apply(d); };
    context.surfaces.session_reboot = [s = s_](const teh::payload::Payload& d) { return s->gate.reboot(d); };
    context.surfaces.params_post = [s = s_](std::string_view method, const teh::payload::Payload& args) {
      return teh::params::handle_post(s->overlay, method, args);
    };
  }
  // True only when the request's `surface` is the string "session" and the result's `accepted` is
  // the boolean true. Presence and type are tested before the dereference, so a missing member or
  // a number such as 1 gives false.
  bool accepted_session(const teh::payload::Payload& request, const teh::payload::Payload& result) override {
    const teh::payload::Payload* surface = request.get("surface");
    const teh::payload::Payload* accepted = result.get("accepted");
    return surface && *surface == teh::payload::Payload("session") && accepted && accepted->is_bool() &&
           *accepted->as_bool();
  }
  void clear_overlay() override { s_->overlay.clear(); }
  std::expected<std::pair<teh::transport_clock::Events, teh::payload::Payload>,
                teh::transport_clock::HostError>
  control_request(const teh::clock::MonotonicClock& clock, teh::timeline::Timeline& timeline,
                  const teh::payload::Payload& payload) override {
    auto answer = teh::control_servant::handle_request(clock, timeline, s_->contract.get(), payload);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return std::pair{std::move(answer->events), std::move(answer->reply)};
  }
  // Unlike `control_request`, this works on the gate and the recording instead of the clock and
  // timeline, and it yields events without a reply.
  std::expected<teh::transport_clock::Events, teh::transport_clock::HostError> control_post(
      const teh::payload::Payload& payload) override {
    return teh::control_servant::handle_post(s_->gate, s_->recording, s_->contract.get(), payload);
  }
  teh::payload::Payload control_error_notice(const teh::transport_clock::HostError& error) override {
    return teh::control_servant::error_notice(error);
  }

 private:
  std::shared_ptr<SessionState> s_;
};

// Reads the queued messages in order, then a close 1000; writes are decoded and kept.
class MemorySocket final : public teh::link::MessageSocket {
 public:
  // Encodes the frame here, so the link has to decode real wire bytes. `push_raw` queues a message
  // as given, which leaves room for malformed bytes or a hand-made close.
  void push(const teh::wire::WireFrame& frame) {
    teh::link::Message m;
    m.kind = teh::link::Message::Kind::Binary;
    m.data = teh::wire::encode_frame(frame);
    in_.push_back(std::move(m));
  }
  void push_raw(teh::link::Message m) { in_.push_back(std::move(m)); }

  std::expected<teh::link::Message, teh::link::SocketError> read() override {
    // An empty queue answers at once instead of blocking, so a loop that reads until a close ends
    // after the last queued message. Further reads give the same close again.
    if (in_.empty()) {
      teh::link::Message close;
      close.kind = teh::link::Message::Kind::Close;
      close.close = teh::outbound::CloseFrame{1000, ""};
      return close;
    }
    auto m = std::move(in_.front());
    in_.pop_front();
    return m;
  }
  std::expected<void, teh::link::SocketError> write_binary(std::span<const std::uint8_t> bytes) override {
    // Kept before decoding, so `raw` also holds writes that fail to decode. After such a write
    // `out` is shorter than `raw` and their indices no longer match.
    raw.emplace_back(bytes.begin(), bytes.end());
    auto frame = teh::wire::decode_frame(bytes);
    // A failure here marks the test but the write still reports success, so the link carries on.
    EXPECT_TRUE(frame.has_value()) << "the link wrote an undecodable frame";
    if (frame) out.push_back(std::move(*frame));
    return {};
  }
  std::expected<void, teh::link::SocketError> write_close(const teh::outbound::CloseFrame& frame) override {
    closes.push_back(frame);
    return {};
  }
  std::expected<void, teh::link::SocketError> flush() override { return {}; }

  std::vector<teh::wire::WireFrame> out;
  std::vector<std::vector<std::uint8_t>> raw;
  std::vector<teh::outbound::CloseFrame> closes;

 private:
  std::deque<teh::link::Message> in_;
};

}  // namespace tarvik_test
