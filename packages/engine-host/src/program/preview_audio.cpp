// Audio thread: draining the preview command ring. Nothing here allocates or frees:
// spent commands and released sources leave through the return path.
#include <variant>

#include "preview.hpp"

namespace tarvik_engine_host::preview {

namespace {
constexpr std::optional<ora_params::OraSnapshot> kNoSnapshot;
}  // namespace

template <class ApplyNote>
void PreviewReceiver::drain(ApplyNote&& apply_note) noexcept {
  returns_.flush();
  // Each command may return itself and one released source: take one only with room
  // for both, so that nothing ever has to be dropped here.
  while (returns_.room() >= 2) {
    PreviewCommand command;
    if (!returns_.rings().commands.pop(command)) {
      break;
    }
    if (std::holds_alternative<AuxPlay>(command.kind) || std::holds_alternative<AuxStop>(command.kind)) {
      if (SharedSource released = bank_.dispatch(command)) {
        returns_.give_back(PreviewCommand{HandBack{std::move(released)}});
      }
    } else if (command.is_note()) {
      apply_note(command);
    }
    returns_.give_back(command);
  }
}

void PreviewReceiver::drain_commands(std::span<instrument::InstrumentState> instruments,
                                     const mixer::RenderProgram& program) noexcept {
  drain([&](const PreviewCommand& command) noexcept {
    const std::size_t i = command.instance;
    if (i >= instruments.size()) {
      return;
    }
    const auto& ora =
        i < program.instrument_lanes.size() ? program.instrument_lanes[i].ora_snapshot : kNoSnapshot;
    instruments[i].dispatch_preview(command, ora);
  });
}

void PreviewReceiver::drain_commands() noexcept {
  drain([](const PreviewCommand&) noexcept {});
}

}  // namespace tarvik_engine_host::preview
