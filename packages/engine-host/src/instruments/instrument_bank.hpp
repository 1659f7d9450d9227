// The instrument bank prepared at start-up in audio mode.
//
// Stand-in: `prepare` reads the whole file and refuses with the read-failure text when
// it cannot; checking the pin against the built-in bank manifest, parsing the SoundFont
// and decoding its samples come with the instruments layer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tarvik_engine_host::instrument_bank {

// A refusal of the bank: the text printed as it is.
class BankRefusal {
 public:
  explicit BankRefusal(std::string text) : text_(std::move(text)) {}
  const std::string& message() const { return text_; }

 private:
  std::string text_;
};

// The bank prepared at start-up. Copies share the bank's bytes.
struct PreparedBank {
  std::string label;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

// Start-up thread: reads the bank at `path` ("instrument bank unavailable: reading
// {path}: {error}" when it cannot).
std::expected<PreparedBank, BankRefusal> prepare(const std::filesystem::path& path, bool pinned);

}  // namespace tarvik_engine_host::instrument_bank
