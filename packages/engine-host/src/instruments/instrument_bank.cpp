#include "instrument_bank.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tables.hpp"
#include "text.hpp"

namespace tarvik_engine_host::instrument_bank {

std::expected<PreparedBank, BankRefusal> prepare(const std::filesystem::path& path, bool pinned) {
  auto refuse = [&](int error) {
    return std::unexpected(BankRefusal("instrument bank unavailable: reading " + path.string() + ": " +
                                       tarvik_common::text::os_error(error)));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return refuse(errno);
  }
  std::vector<std::uint8_t> bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return refuse(EISDIR);
  }
  if (st.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(st.st_size));
  }
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return refuse(e);
    }
    if (n == 0) {
      break;
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  return prepare_bytes(bytes, path.string(), pinned);
}

std::expected<PreparedBank, BankRefusal> prepare_bytes(std::span<const std::uint8_t> bytes, std::string label,
                                                       bool /*pinned*/) {
  auto parsed = tarvik_soundfont::sf3::parse(bytes);
  if (!parsed) {
    return std::unexpected(BankRefusal("instrument bank unavailable: parse failed: " + parsed.error().message()));
  }
  auto bank = std::make_shared<const tarvik_soundfont::sf3::SoundFont>(std::move(*parsed));
  auto samples = tarvik_soundfont::pcm::PcmSetLoader::from_bank(*bank);
  if (!samples) {
    return std::unexpected(BankRefusal("instrument bank unavailable: decode failed: " + samples.error().message()));
  }
  // Built here once, so that no connection builds a table later.
  tarvik_soundfont::tables::warm_tables();
  return PreparedBank{std::move(*samples), std::move(label), std::move(bank)};
}

}  // namespace tarvik_engine_host::instrument_bank
