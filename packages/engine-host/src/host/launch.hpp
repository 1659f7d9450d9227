// The engine host's command line: one `Launch` record or one refusal text. Every option
// is one whole argument, matched exactly; values are taken verbatim from the next
// argument; a repeated option keeps its last value.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tarvik_engine_host::launch {

// A refusal of the command line: a text without prefix and without line end.
class Refusal {
 public:
  explicit Refusal(std::string text) : text_(std::move(text)) {}
  const std::string& message() const { return text_; }
  bool operator==(const Refusal&) const = default;

 private:
  std::string text_;
};

struct Launch {
  std::optional<std::filesystem::path> instrument_bank;
  // Replaced by its canonical form before the host serves.
  std::optional<std::filesystem::path> audio_cache_dir;
  std::optional<std::filesystem::path> asset_library_dir;
  // (input device UID, output device UID)
  std::optional<std::pair<std::string, std::string>> device_uids;
  bool audio = false;
  bool contract_test_recording = false;
  bool contract_test_preview = false;
  bool tone = false;
  bool instrument_bank_pinned = false;
  bool duplex = false;
};

// Start-up thread: parses the process arguments (the first, the program name, is
// skipped). Arguments that are not valid UTF-8 are unknown arguments.
std::expected<Launch, Refusal> launch_from(std::span<const std::string> args);

// Start-up thread: the duplex flag from "--duplex", "--no-duplex" and "--audio".
std::expected<bool, Refusal> resolve_duplex(bool duplex, bool no_duplex, bool audio);

// Any thread: true when the two paths are equal or one lies inside the other, compared
// component by component as written (a trailing separator is ignored; "cache2" does not
// lie inside "cache").
bool paths_nest(const std::filesystem::path& a, const std::filesystem::path& b);

// The refusal text of nested asset library and audio cache roots.
inline constexpr std::string_view kNestedRootsRefusal =
    "--asset-library-dir must not equal or nest with --audio-cache-dir: the library is durable and the cache is "
    "disposable";

}  // namespace tarvik_engine_host::launch
