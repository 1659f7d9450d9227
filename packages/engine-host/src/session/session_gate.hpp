// The connection's mirror of the page's session document, behind a revision gate.
// The page sends whole documents with a numeric "revision"; a newer one replaces the
// mirror, a stale one is answered but ignored.
//
// The mirror is held as an immutable shared document: every change installs a new
// object (copy on write), so a reader that took the pointer (the program installer, the
// drum-kit worker on its own thread) keeps a consistent document while the connection
// moves on.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "host_error.hpp"
#include "payload.hpp"

namespace tarvik_engine_host::session_gate {

using payload::Payload;
using transport_clock::HostError;

inline constexpr std::string_view kNumericRevision = "session state requires a numeric `revision`";
inline constexpr std::string_view kRebootFullState = "session.reboot requires a `fullState`";
inline constexpr std::string_view kOffsetTempoBpm = "offset-tempo-bpm";

class SessionGate {
 public:
  // Connection thread: no mirror, revision 0.
  SessionGate() = default;

  // Connection thread: `state` is the first argument of session.apply. Accepts the
  // document when its revision is strictly greater than the gate's; answers
  // {"revision","accepted":false,"reason":"stale-revision"} otherwise.
  std::expected<Payload, HostError> apply(const Payload& state);

  // Connection thread: `arguments` is the first argument of session.reboot, an object
  // holding "fullState"; replaces the mirror whatever its revision.
  std::expected<Payload, HostError> reboot(const Payload& arguments);

  // Connection thread: {"type":"state-checksum","revision","checksum":8 bytes}; none
  // while there is no mirror.
  std::expected<std::optional<Payload>, HostError> checksum_now() const;

  // Connection thread: test hook; {"kind":"offset-tempo-bpm","delta":n} adds n to the
  // mirror's tempo.bpm. The revision does not change.
  std::expected<void, HostError> corrupt(const Payload& corruption);

  // Connection thread: the accepted document, or null. The object never changes.
  std::shared_ptr<const Payload> mirror() const { return mirror_; }
  double revision() const { return revision_; }

 private:
  std::shared_ptr<const Payload> mirror_;
  double revision_ = 0.0;
};

}  // namespace tarvik_engine_host::session_gate
