/*
 * The constructor prepares a signed archive on disk and then serves it over https from a forked
 * Python child. The steps run in a fixed order: the key pair, the archive, its signature, the TLS
 * certificate, the server, and last the manifest, whose address needs the port that the server
 * reports through a pipe. If no port arrives, endpoint_ stays empty and ok() is false. The
 * destructor stops the child before it deletes the work folder.
 */
#include "support/signed_release.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "support/gui_harness.hpp"

namespace gui_test {

namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// EVP_EncodeBlock writes four characters for every three bytes begun, plus a closing NUL, hence
// the extra byte in the buffer. Four input bytes give 4 * (6 / 3) + 1 = 9; the call returns 8 and
// the resize drops the NUL.
std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                                      static_cast<int>(bytes.size()))));
  return out;
}

}  // namespace

SignedRelease::SignedRelease(const fs::path& work, const fs::path& content, const std::string& version,
                             const std::string& notes)
    : work_(work), version_(version) {
  fs::remove_all(work_);
  fs::create_directories(work_ / "served");
  const std::string d = work_.string();
  const std::string archive_path = archive().string();
  // -W makes a key without a password, so neither this command nor the signing below stops to ask
  // for one.
  shell("minisign -G -W -p " + d + "/k.pub -s " + d + "/k.key >/dev/null 2>&1");
  shell("tar -C " + content.string() + " -czf " + archive_path + " .");
  // The comment the updater trusts: the release's version and the archive's file name.
  shell("minisign -S -s " + d + "/k.key -m " + archive_path + " -t 'tarvik update version:" + version +
        " file:" + archive().filename().string() + "' >/dev/null 2>&1");
  shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/tls.key -out " + d +
        "/tls.crt -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1");
  pubkey_ = base64(read_bytes(work_ / "k.pub"));
  int out[2];
  if (::pipe(out) != 0) return;
  server_ = ::fork();
  if (server_ == 0) {
    ::dup2(out[1], 1);
    const std::string script = std::string(TARVIK_SOURCE_DIR) + "/packages/desktop-shell/tests/support/https_fixture_server.py";
    const std::string cert = d + "/tls.crt", key = d + "/tls.key", root = d + "/served", log = d + "/requests.log";
    ::execl("/usr/bin/python3", "python3", script.c_str(), cert.c_str(), key.c_str(), root.c_str(), log.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The loop ends at the newline or when the pipe closes. The parent has already closed its own
  // write end, so a child that fails to start ends the read instead of blocking it, and port stays
  // empty.
  std::string port;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') port += c;
  ::close(out[0]);
  if (port.empty()) return;
  const std::string base = "https://127.0.0.1:" + port;
  const nlohmann::ordered_json manifest = {{"version", version},
                                           {"url", base + "/" + archive().filename().string()},
                                           {"signature", base64(read_bytes(archive_path + ".minisig"))},
                                           {"notes", notes}};
  std::ofstream(work_ / "served" / "latest.json", std::ios::binary) << manifest.dump();
  endpoint_ = base + "/latest.json";
}

SignedRelease::~SignedRelease() {
  // server_ is still -1 when the pipe or the fork failed, and kill(-1) would signal every process
  // the user may signal.
  if (server_ > 0) {
    ::kill(server_, SIGKILL);
    ::waitpid(server_, nullptr, 0);
  }
  // The overload with an error code reports a failed removal without throwing, which a destructor
  // must not do.
  std::error_code ec;
  fs::remove_all(work_, ec);
}

fs::path SignedRelease::archive() const { return work_ / "served" / ("tarvik-" + version_ + ".tar.gz"); }

}  // namespace gui_test
