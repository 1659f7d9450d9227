// The durable asset library: user assets (neural amp models, cabinet impulse
// responses, SoundFont banks, drum samples) kept on disk below one root directory,
// one folder per kind, each entry a data file and a small JSON record. Opened once at
// start-up and shared by every connection through a std::shared_ptr.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "asset_kind.hpp"

namespace tarvik_engine_host::asset_library {

using asset_residency::AssetKind;

// A failed file-system operation: the system's error number; its text is the system's
// message followed by the number, "{} (os error {})".
class IoError {
 public:
  explicit IoError(int code) : code_(code) {}
  int code() const { return code_; }
  std::string message() const;
  std::string text() const { return message(); }
  bool operator==(const IoError&) const = default;

 private:
  int code_;
};

class AssetLibrary {
 public:
  // Start-up thread: creates `root` with any missing parents, canonicalises it and
  // creates the four kind folders below it (existing ones are kept).
  static std::expected<std::shared_ptr<AssetLibrary>, IoError> open(const std::filesystem::path& root);

  AssetLibrary(const AssetLibrary&) = delete;
  AssetLibrary& operator=(const AssetLibrary&) = delete;

  // Any thread: the canonical root.
  const std::filesystem::path& root() const { return root_; }

  // Any thread: the folder of one kind.
  std::filesystem::path kind_dir(AssetKind kind) const;

 private:
  explicit AssetLibrary(std::filesystem::path root) : root_(std::move(root)) {}

  std::filesystem::path root_;
};

}  // namespace tarvik_engine_host::asset_library
