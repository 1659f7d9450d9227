/*
 * Keeps the current session document and its revision, and answers the requests that replace,
 * checksum or alter it. Apply and reboot store a fresh copy and set the revision with it, so the
 * two describe the same document. The corrupting hook changes the document alone, which lets the
 * next checksum differ under an unchanged revision.
 */
#include "session_gate.hpp"

#include <string>
#include <utility>

#include "session_checksum.hpp"

namespace tarvik_engine_host::session_gate {

namespace {

HostError fail(std::string_view text) { return HostError::message(std::string(text)); }

// The "revision" number of a document, when the document is an object holding one.
const double* revision_of(const Payload& state) {
  const Payload* revision = state.get("revision");
  return revision ? revision->as_number() : nullptr;
}

Payload accepted_reply(double revision) {
  return Payload::object({{"revision", revision}, {"accepted", true}});
}

}  // namespace

std::expected<Payload, HostError> SessionGate::apply(const Payload& state) {
  const double* r = revision_of(state);
  if (!r) return std::unexpected(fail(kNumericRevision));
  const double revision = *r;
  // NaN compares false with everything: `!(revision > revision_)` refuses it as stale.
  if (!(revision > revision_)) {
    return Payload::object({{"revision", revision}, {"accepted", false}, {"reason", "stale-revision"}});
  }
  // The copy is made before the revision moves, so if allocation throws, the old document and the
  // old revision both remain.
  mirror_ = std::make_shared<const Payload>(state);
  revision_ = revision;
  return accepted_reply(revision);
}

// Can move the revision backwards: after a reboot from 9 to 2, apply accepts 3 again. Both checks
// come before the first assignment, so a failed reboot leaves the gate as it was.
std::expected<Payload, HostError> SessionGate::reboot(const Payload& arguments) {
  const Payload* full = arguments.get("fullState");
  if (!full) return std::unexpected(fail(kRebootFullState));
  const double* r = revision_of(*full);
  if (!r) return std::unexpected(fail(kNumericRevision));
  const double revision = *r;
  mirror_ = std::make_shared<const Payload>(*full);
  revision_ = revision;
  return accepted_reply(revision);
}

// Having no mirror is a success with an empty result. A document holding binary data is accepted
// by apply and fails only here, when its canonical text is written.
std::expected<std::optional<Payload>, HostError> SessionGate::checksum_now() const {
  if (!mirror_) return std::optional<Payload>{};
  auto sum = session_checksum::session_checksum(*mirror_);
  if (!sum) return std::unexpected(std::move(sum.error()));
  const double* r = revision_of(*mirror_);
  if (!r) return std::unexpected(fail(kNumericRevision));
  const auto bytes = session_checksum::checksum_bytes(*sum);
  return std::optional<Payload>(Payload::object({{"type", "state-checksum"},
                                                 {"revision", *r},
                                                 {"checksum", payload::Bytes(bytes.begin(), bytes.end())}}));
}

std::expected<void, HostError> SessionGate::corrupt(const Payload& corruption) {
  const Payload* kind_member = corruption.get("kind");
  const std::string* kind = kind_member ? kind_member->as_string() : nullptr;
  const std::string_view kind_text = kind ? std::string_view(*kind) : std::string_view("<missing>");
  if (kind_text != kOffsetTempoBpm) {
    return std::unexpected(HostError::message("unknown session corruption: " + std::string(kind_text)));
  }
  const Payload* delta_member = corruption.get("delta");
  const double* delta = delta_member ? delta_member->as_number() : nullptr;
  if (!delta) return std::unexpected(fail("offset-tempo-bpm requires a numeric `delta`"));
  // The request is checked before the mirror, so a malformed one fails even without a document,
  // and a valid one then succeeds without effect.
  if (!mirror_) return {};

  const Payload* tempo = mirror_->get("tempo");
  const Payload* bpm = tempo ? tempo->get("bpm") : nullptr;
  if (!bpm) return std::unexpected(fail("session mirror has no `tempo.bpm` to offset"));
  // The kind must be settled before the copy is edited, because std::get below throws when the
  // value is not a double.
  if (!bpm->is_number()) return std::unexpected(fail("session mirror `tempo.bpm` is not a number"));

  // Copy on write: readers holding the old document keep it unchanged.
  auto changed = std::make_shared<Payload>(*mirror_);
  // The lookups found these members in the original, so they exist in the copy.
  std::get<double>(changed->get_mut("tempo")->get_mut("bpm")->value()) += *delta;
  // Until this assignment the mirror is the old document, so the early returns above leave it
  // unchanged.
  mirror_ = std::move(changed);
  return {};
}

}  // namespace tarvik_engine_host::session_gate
