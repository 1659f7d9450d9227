// Asset library records as anyone who can write to the library folder could leave them:
// any bytes read as a record or as absent, never a crash; a record read back encodes to a
// text that reads back the same; and a record file is read through a descriptor, as list
// and load read it, at the library's real bound, whatever size the file claims.
//
// Input: the record's bytes. An input whose first byte is 0xFF (never UTF-8, so never a
// record) also extends the file, without writing, to the size in its next five bytes
// (little-endian): a record file grown sparse to a size no real record comes near.
// Seed corpus (fuzz/corpus/asset_library_record_fuzz): records of each kind as the library
// writes them, with and without metadata and a last-used time, one at the record bound,
// and files extended sparse to 64 KiB + 1 and to 64 GiB.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "asset_library.hpp"
#include "asset_library_record.hpp"

namespace al = tarvik_engine_host::asset_library;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const al::AssetKind kind : tarvik_engine_host::asset_residency::kAllAssetKinds) {
    const auto meta = al::record::parse(text, kind);
    if (!meta) continue;
    if (meta->kind != kind) __builtin_trap();
    const std::string encoded = al::record::encode(*meta);
    const auto again = al::record::parse(encoded, kind);
    if (!again || *again != *meta) __builtin_trap();
  }

  const int fd = ::memfd_create("record", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  std::uint64_t file_size = done;
  if (size >= 6 && data[0] == 0xFF) {
    std::uint64_t claimed = 0;
    for (int i = 5; i >= 1; --i) claimed = claimed << 8 | data[i];
    if (::ftruncate(fd, static_cast<off_t>(claimed)) == 0) file_size = claimed;
  }
  const auto via_file = al::record::read_open(fd, al::AssetKind::NamModel);
  ::close(fd);
  if (file_size > al::kMaxRecordBytes) {
    if (via_file) __builtin_trap();
  } else if (file_size == size && via_file != al::record::parse(text, al::AssetKind::NamModel)) {
    __builtin_trap();
  }
  return 0;
}
