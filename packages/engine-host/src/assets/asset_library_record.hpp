// Entry files of the asset library: where an entry's two files lie, how temporaries
// are named, and the record's text form (read strictly, written compactly).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "asset_library.hpp"

namespace tarvik_engine_host::asset_library::record {

struct EntryPaths {
  std::filesystem::path data;    // <root>/<kind>/<H>.bin
  std::filesystem::path record;  // <root>/<kind>/<H>.json
};

// Any thread: SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Any thread: the entry's two paths; H is the SHA-256 of the id's UTF-8 bytes.
EntryPaths entry_paths(const std::filesystem::path& root, AssetKind kind, std::string_view id);

// Any thread: the common stem H of an entry's two files.
std::string entry_stem(std::string_view id);

// Any thread: the tag that names one write's temporaries, "<pid>-<write number>-<random>",
// the random part 16 lower-case hexadecimal digits from the system's random source, so
// that nobody can place a file at a temporary's name before the write makes it.
// The system's error when its random source fails.
std::expected<std::string, IoError> write_tag(std::uint64_t write_number);

// Any thread: "<stem>.<extension>.tmp-<tag>" beside `target`.
std::filesystem::path sibling_temp(const std::filesystem::path& target, std::string_view tag,
                                   std::string_view extension);
// Any thread: the same with the tag "<pid>-<write number>" (the form of older writes).
std::filesystem::path sibling_temp(const std::filesystem::path& target, std::uint64_t write_number,
                                   std::string_view extension);

// What a commit marker's name holds between the record's stem and "<pid>-<n>".
inline constexpr std::string_view kCommitInfix = ".json.commit-";

// Any thread: "<stem>.json.commit-<tag>" beside the record `target`: the name the record
// temporary takes once the write is committed (see AssetLibrary).
std::filesystem::path commit_marker(const std::filesystem::path& target, std::string_view tag);
// Any thread: the same with the tag "<pid>-<write number>".
std::filesystem::path commit_marker(const std::filesystem::path& target, std::uint64_t write_number);

// Any thread: true only for an existing regular file that is not a symbolic link
// (tested without following links); any error counts as false.
bool is_regular_file(const std::filesystem::path& path);

// Any thread: the record at `path` when it is a regular non-link file of at most
// kMaxRecordBytes holding a JSON
// object whose "kind" is `expected`, "id" and "name" are strings and "size" and
// "cachedAt" are JSON integers within 0..2^64-1. Anything else counts as absent.
std::optional<AssetMeta> read(const std::filesystem::path& path, AssetKind expected);

// Any thread: the record read from the open descriptor `fd` (from its start), under the
// same checks as `read`. A file that is not regular or holds more than kMaxRecordBytes
// counts as absent; at most that many bytes are read, whatever the file's size.
std::optional<AssetMeta> read_open(int fd, AssetKind expected);

// Any thread: the record named `name` in the folder open as `dir_fd`, opened without
// following a link and without blocking, under the checks of `read_open`.
std::optional<AssetMeta> read_at(int dir_fd, const std::string& name, AssetKind expected);

// Any thread: the compact record text of `meta` (members in their fixed order).
std::string encode(const AssetMeta& meta);

// Any thread: the record held in `text`, under the same checks as `read`.
std::optional<AssetMeta> parse(std::string_view text, AssetKind expected);

}  // namespace tarvik_engine_host::asset_library::record
