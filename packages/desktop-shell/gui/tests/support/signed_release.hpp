// A release for the self-update tests: a folder packed as a gzip tar, signed with a minisign
// key made for the test (Debian's minisign), and served with its manifest by a loopback
// https server (Python's ssl, a certificate for 127.0.0.1 made by the openssl CLI).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace gui_test {

class SignedRelease {
 public:
  // Packs `content` as the archive of `version` under `work` (made afresh) and serves
  // "/latest.json" for it with `notes`.
  SignedRelease(const std::filesystem::path& work, const std::filesystem::path& content, const std::string& version,
                const std::string& notes);
  ~SignedRelease();
  SignedRelease(const SignedRelease&) = delete;
  SignedRelease& operator=(const SignedRelease&) = delete;
  bool ok() const { return server_ > 0 && !endpoint_.empty(); }
  // The manifest's https address.
  const std::string& endpoint() const { return endpoint_; }
  // The Base64 of the minisign public-key file.
  const std::string& pubkey() const { return pubkey_; }
  // The server's certificate, the one authority to trust.
  std::filesystem::path ca_file() const { return work_ / "tls.crt"; }
  std::filesystem::path archive() const;

 private:
  std::filesystem::path work_;
  std::string version_, endpoint_, pubkey_;
  pid_t server_ = -1;
};

}  // namespace gui_test
