// The fixed-size commands that carry note and aux previews from the connection thread to
// the audio thread, and objects back. A command moves by value through ring slots; what
// it owns (voice recipes, a sample reference, a source reference) is released wherever
// the command is dropped, which is always the connection thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>

#include "drum_kit_prepare.hpp"
#include "soundfont_prepare.hpp"
#include "source_window.hpp"

namespace tarvik_engine_host::preview {

using SharedSource = std::shared_ptr<const source_window::SourceWindow>;

struct SynthNoteOn {
  std::uint8_t channel = 0;
  std::uint8_t key = 0;
  std::uint8_t velocity = 0;  // 1..127
  tarvik_soundfont::prepare::VoiceRecipes recipes;
};
struct SynthNoteOff {
  std::uint8_t channel = 0;
  std::uint8_t key = 0;
};
struct OraNoteOn {
  std::uint8_t key = 0;
  float velocity = 0.0F;  // 0..1
};
struct OraNoteOff {
  std::uint8_t key = 0;
};
struct DrumHit {
  float velocity = 0.0F;  // 0..1
  drum_kit_prepare::SharedSample sample;
};
struct StopAll {};
struct AuxPlay {
  std::uint32_t number = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  SharedSource source;
};
struct AuxStop {
  std::uint32_t number = 0;
};
struct HandBack {
  SharedSource source;
};

// Tags in this order: 0 SynthNoteOn ... 8 HandBack.
using CommandKind = std::variant<SynthNoteOn, SynthNoteOff, OraNoteOn, OraNoteOff, DrumHit, StopAll, AuxPlay,
                                 AuxStop, HandBack>;

// Note commands address instances 0..255.
inline constexpr std::size_t kLastNoteTag = 5;

struct PreviewCommand {
  CommandKind kind;
  std::uint8_t instance = 0;  // note commands: the target instrument instance

  std::size_t tag() const noexcept { return kind.index(); }
  bool is_note() const noexcept { return kind.index() <= kLastNoteTag; }
};

}  // namespace tarvik_engine_host::preview
