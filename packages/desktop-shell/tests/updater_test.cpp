// The self-update service: minisign keys and signatures made by Debian's minisign, the
// manifest and version order, and check, download and install against a loopback https
// server (Python's ssl and http.server, a certificate made by openssl) into a temporary
// install folder.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "minisign.hpp"
#include "update_manifest.hpp"
#include "updater.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace fs = std::filesystem;
namespace ms = tarvik_desktop_lib::minisign;
namespace um = tarvik_desktop_lib::update_manifest;
namespace up = tarvik_desktop_lib::updater;
using tarvik_desktop_lib::app_config::parse_semver;

// Returns what the command writes to standard output. The exit status is dropped, so a tool that
// fails shows only later, through a missing file or an empty string.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the missing parent folders and replaces any old contents. The stream is a temporary, so
// the file is flushed and closed by the time the function returns.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters for each three bytes begun and then a NUL, which the
  // extra byte makes room for. Five bytes need 4 * (7 / 3) + 1 = 9, and the resize below leaves 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Splits at line feeds and drops them. A final line feed adds no empty line, so "a\nb\n" and
// "a\nb" both give two entries, and empty text gives none.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    // Without a further line feed, lf is npos and the length is huge; substr cuts it at the end of
    // the text.
    out.push_back(text.substr(start, lf - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return out;
}

// What a folder holds, byte for byte: each path with its kind, mode and bytes or link.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // lstat describes a link itself and not its target, so a file replaced by a link to an equal
    // file still changes the snapshot.
    struct stat st{};
    ::lstat(e.path().c_str(), &st);
    std::string v = std::to_string(st.st_mode) + ":";
    if (S_ISLNK(st.st_mode)) v += fs::read_symlink(e.path()).string();
    if (S_ISREG(st.st_mode)) v += read_file(e.path());
    // Keys are relative to the folder, and the map is sorted, so two snapshots compare equal
    // whatever order the directory was read in.
    out[fs::relative(e.path(), dir).string()] = v;
  }
  return out;
}

// The shared fixture: two minisign key pairs, a certificate and a running https server
// over `root`.
struct World {
  // Everything the tests write lies below this folder: keys, certificate, served files and one
  // folder per case. The destructor removes it whole.
  fs::path dir;
  fs::path served;  // the server's files
  fs::path log;     // one requested path per line
  // Base64 of the whole .pub file, comment line included, which is the form the updater's
  // configuration takes.
  std::string key_a_b64, key_b_b64;
  // The key id as minisign prints it, the last word of the .pub file's first line.
  std::string key_a_id;
  pid_t server = -1;
  // Stays 0 when the server did not start; the fixture's SetUp tests for that.
  int port = 0;

  World() {
    dir = fs::temp_directory_path() / ("tarvik-updater-" + std::to_string(::getpid()));
    // A folder left by an earlier process with the same id would otherwise mix its files with
    // these.
    fs::remove_all(dir);
    fs::create_directories(dir);
    served = dir / "served";
    fs::create_directories(served);
    log = dir / "requests.log";
    // The log exists before the server starts, so a count of requests taken before the first one
    // is 0.
    write_file(log, "");
    const std::string d = dir.string();
    for (const char* k : {"a", "b"}) {
      // With -W the secret key has no password, so neither this command nor the later signing
      // waits for input.
      run("minisign -G -W -p " + d + "/" + k + ".pub -s " + d + "/" + k + ".key >/dev/null 2>&1");
    }
    key_a_b64 = base64(read_file(dir / "a.pub"));
    key_b_b64 = base64(read_file(dir / "b.pub"));
    // If minisign could not run, the file is missing, the list is empty and at(0) throws here
    // instead of letting the tests run without keys.
    const auto first = split_lines(read_file(dir / "a.pub")).at(0);
    key_a_id = first.substr(first.rfind(' ') + 1);
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/tls.key -out " + d +
        "/tls.crt -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1");
    // The pipe carries the server's standard output, whose first line is the port it listens on.
    // The parent must close its own write end before reading, or a child that dies early would
    // leave the read waiting for ever.
    int out[2];
    if (::pipe(out) != 0) return;
    server = ::fork();
    if (server == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      const std::string script = std::string(TARVIK_SHELL_DIR) + "/tests/support/https_fixture_server.py";
      const std::string cert = d + "/tls.crt", key = d + "/tls.key", root = served.string(), lg = log.string();
      ::execl("/usr/bin/python3", "python3", script.c_str(), cert.c_str(), key.c_str(), root.c_str(), lg.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // Reading stops at the first line feed or at the end of the pipe. If the child failed to
    // start, the line stays empty and the port becomes 0.
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port = line.empty() ? 0 : std::stoi(line);
  }

  ~World() {
    // The test for a positive id matters: kill with -1 would signal every process the user may
    // signal. The server is reaped before its folder is removed.
    if (server > 0) {
      ::kill(server, SIGKILL);
      ::waitpid(server, nullptr, 0);
    }
    fs::remove_all(dir);
  }

  std::string address(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }

  // Signs `file` with key "a" or "b": prehashed by default, legacy with `legacy`; the
  // trusted comment names `version` and the archive's name (`file`'s own by default),
  // or is `comment` when one is given.
  std::string sign(const fs::path& file, const std::string& key = "a", bool legacy = false,
                   const std::string& version = "0.2.1", std::string name = "", const std::string& comment = "") const {
    const fs::path sig = file.string() + ".minisig";
    // An old signature at this path must go first; if minisign then fails, the result is an empty
    // string and not the signature of an earlier call.
    fs::remove(sig);
    if (name.empty()) name = file.filename().string();
    // For version 0.2.1 and release.tar.gz this gives "tarvik update version:0.2.1
    // file:release.tar.gz", the form the updater demands.
    const std::string trusted = comment.empty() ? "tarvik update version:" + version + " file:" + name : comment;
    // The comment is put between single quotes for the shell, so it must not contain one itself.
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (dir / (key + ".key")).string() + " -m " +
        file.string() + " -t '" + trusted + "' >/dev/null 2>&1");
    return read_file(sig);
  }

  // All tests share this one manifest file, so each publishes its own just before it calls check.
  void publish_manifest(const std::string& json) const { write_file(served / "latest.json", json); }

  // Reads the log anew on each call; entries of earlier tests are still in it, so callers compare
  // counts or look at the last line.
  std::vector<std::string> requests() const { return split_lines(read_file(log)); }
};

// Built on first use and shared by every test in the process, as keys, certificate and server are
// slow to make. Its destructor stops the server at exit.
World& world() {
  static World w;
  return w;
}

// An empty signature or empty notes leaves that member out of the JSON, which is how the missing
// signature case is made. The signature is the whole .minisig text, encoded once more in Base64.
std::string manifest_json(const std::string& version, const std::string& url, const std::string& signature,
                          const std::string& notes = "") {
  nlohmann::ordered_json j;
  j["version"] = version;
  j["url"] = url;
  if (!signature.empty()) j["signature"] = base64(signature);
  if (!notes.empty()) j["notes"] = notes;
  return j.dump();
}

// ---- keys and signatures ----

TEST(Minisign, GeneratedPublicKeyIsAccepted) {
  auto& w = world();
  // 152 characters are 38 groups of four, so the key file is 112 to 114 bytes long: a comment
  // line, a key line of 56 characters and the line feeds.
  EXPECT_EQ(w.key_a_b64.size(), 152u);
  const auto key = ms::parse_public_key_base64(w.key_a_b64);
  ASSERT_TRUE(key) << key.error().message();
  // The id is decoded from the binary key here, and must read the same as the text minisign put
  // into the comment line.
  EXPECT_EQ(ms::key_id_text(key->key_id), w.key_a_id);
}

TEST(Minisign, MalformedKeysAreRefused) {
  const std::string file = read_file(world().dir / "a.pub");
  const auto lines = split_lines(file);
  const std::string key_line = lines.at(1);
  // The key line's raw bytes, so that a case can change the algorithm or the length and encode the
  // result as valid Base64 again.
  const auto raw = *ms::decode_base64(key_line);
  // Except for the empty one, each text is the valid key with one change. The cuts at 140 and 52
  // characters fall on multiples of four, so the remainder still decodes and the length or the
  // structure must give it away.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"base64 truncated", world().key_a_b64.substr(0, 140)},
      {"base64 padded", world().key_a_b64 + "===="},
      {"base64 with a line break", world().key_a_b64.substr(0, 76) + "\n" + world().key_a_b64.substr(76)},
      {"key line truncated", base64(lines[0] + "\n" + key_line.substr(0, 52) + "\n")},
      {"key line padded", base64(lines[0] + "\n" + base64(raw + "x") + "\n")},
      {"wrong algorithm", base64(lines[0] + "\n" + base64("ED" + raw.substr(2)) + "\n")},
      {"no comment", base64(key_line + "\n")},
      {"comment not untrusted", base64("trusted comment: x\n" + key_line + "\n")},
      {"third line", base64(file + "extra\n")},
      {"empty", ""},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(ms::parse_public_key_base64(text)) << name;
  }
}

TEST(Minisign, BothSignatureKindsVerifyAndEveryTamperingIsCaught) {
  auto& w = world();
  const fs::path file = w.dir / "payload.bin";
  std::string bytes(70000, '\0');
  // The pattern 3, 10, 17 and so on wraps at 256; as 7 is odd, it passes through all byte values
  // before it repeats.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  write_file(file, bytes);
  const auto key_a = *ms::parse_public_key_base64(w.key_a_b64);
  // The span only borrows the bytes, so they must stay as they are until the end; the changed
  // payload is a separate copy.
  const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  std::string flipped = bytes;
  flipped[40000] ^= 1;
  const std::span<const std::uint8_t> flipped_span(reinterpret_cast<const std::uint8_t*>(flipped.data()),
                                                   flipped.size());
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    // The text is kept in memory, because signing with key "b" further down writes over the same
    // .minisig file.
    const std::string text = w.sign(file, "a", legacy);
    const auto sig = ms::parse_signature(text);
    ASSERT_TRUE(sig) << sig.error().message();
    EXPECT_EQ(sig->algorithm, legacy ? ms::Algorithm::Legacy : ms::Algorithm::Prehashed);
    EXPECT_EQ(sig->trusted_comment, "tarvik update version:0.2.1 file:payload.bin");
    EXPECT_TRUE(ms::verify(key_a, *sig, span));
    EXPECT_FALSE(ms::verify(key_a, *sig, flipped_span));
    // Through a descriptor (pieces or a mapping).
    FILE* f = std::fopen(file.c_str(), "rb");
    EXPECT_TRUE(ms::verify_fd(key_a, *sig, ::fileno(f)));
    std::fclose(f);
    // An edited trusted comment breaks the global signature.
    auto lines = split_lines(text);
    // Only the third line changes. The file keeps its form and therefore parses, and it is left to
    // verify to notice the edit.
    lines[2] = "trusted comment: tarvik update 9.9.9";
    const auto edited = ms::parse_signature(lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n");
    ASSERT_TRUE(edited);
    const auto r = ms::verify(key_a, *edited, span);
    ASSERT_FALSE(r);
    // The second line still signs the payload correctly, so the error must name the comment's
    // signature and not the payload's.
    EXPECT_EQ(r.error().message(), "trusted comment signature verification failed");
    // Another key: its id differs.
    const auto other = ms::parse_signature(w.sign(file, "b", legacy));
    ASSERT_TRUE(other);
    // This signature is valid for the same bytes under key "b", so the refusal rests on the key id
    // alone.
    const auto r2 = ms::verify(key_a, *other, span);
    ASSERT_FALSE(r2);
    EXPECT_NE(r2.error().message().find("is not the configured key " + w.key_a_id), std::string::npos)
        << r2.error().message();
  }
}

TEST(Minisign, MalformedSignatureFilesAreRefused) {
  auto& w = world();
  const fs::path file = w.dir / "small.bin";
  write_file(file, "abc");
  const std::string text = w.sign(file);
  // The unchanged signature has to parse first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(ms::parse_signature(text));
  const auto l = split_lines(text);
  const auto raw = *ms::decode_base64(l[1]);
  // The reverse of split_lines: it puts a line feed after each line, the last one included.
  const auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += x + "\n";
    return s;
  };
  // Cuts keep to multiples of four characters, so they remain valid Base64: 84 characters give 63
  // bytes, one short of the 64 of an Ed25519 signature. Added or replaced bytes are encoded again
  // for the same reason.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"truncated file", text.substr(0, text.size() / 2)},
      {"signature line truncated", join({l[0], l[1].substr(0, 96), l[2], l[3]})},
      {"signature line padded", join({l[0], base64(raw + "xyz"), l[2], l[3]})},
      {"unknown algorithm", join({l[0], base64("Ex" + raw.substr(2)), l[2], l[3]})},
      {"trusted comment line without its prefix", join({l[0], l[1], "comment: x", l[3]})},
      {"global signature short", join({l[0], l[1], l[2], l[3].substr(0, 84)})},
      {"five lines", join({l[0], l[1], l[2], l[3], "x"})},
      {"first line not a comment", join({"x", l[1], l[2], l[3]})},
  };
  for (const auto& [name, bad] : cases) EXPECT_FALSE(ms::parse_signature(bad)) << name;
  // Carriage returns before the line feeds are allowed.
  EXPECT_TRUE(ms::parse_signature(l[0] + "\r\n" + l[1] + "\r\n" + l[2] + "\r\n" + l[3]));
}

// ---- versions and manifests ----

TEST(UpdateManifest, VersionOrder) {
  // Each pair has the older version first. 0.2.0 before 0.10.0 fails if numbers are compared as
  // text, and 4294967296 is 2 to the power of 32, which would wrap to 0 in 32 bits.
  const std::vector<std::pair<const char*, const char*>> older_newer = {
      {"0.1.9", "0.2.0"},      {"0.2.0", "0.2.1"},       {"0.2.0", "0.10.0"},    {"0.9.9", "1.0.0"},
      {"1.0.0-alpha", "1.0.0"}, {"1.0.0-alpha", "1.0.0-alpha.1"}, {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"}, {"1.0.0-rc.1", "1.0.0"}, {"2.0.0", "4294967296.0.0"}};
  // Both directions are checked, so a comparison that gives the same sign whichever way round the
  // pair is passed would fail.
  for (const auto& [a, b] : older_newer) {
    const auto x = parse_semver(a), y = parse_semver(b);
    ASSERT_TRUE(x && y) << a << " " << b;
    EXPECT_LT(um::compare_versions(*x, *y), 0) << a << " < " << b;
    EXPECT_GT(um::compare_versions(*y, *x), 0) << b << " > " << a;
  }
  // Build metadata after "+" has no part in the order, so the two count as equal.
  EXPECT_EQ(um::compare_versions(*parse_semver("0.2.0+build.5"), *parse_semver("0.2.0")), 0);
}

TEST(UpdateManifest, ReadsTheProjectSchemaAndRefusesBadManifests) {
  auto& w = world();
  const fs::path file = w.dir / "m.bin";
  write_file(file, "m");
  // A real signature is needed even here, since the parser looks inside it: Base64 of "hello" is
  // among the refused cases below.
  const std::string sig = base64(w.sign(file));
  // The unknown member "extra" must not cause a refusal, so later manifests can carry more than
  // this parser reads.
  const auto ok = um::parse_manifest(R"({"version":"0.2.1","url":"https://h.invalid/a.tar.gz","signature":")" + sig +
                                     R"(","notes":"fixes","extra":1})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->version_text, "0.2.1");
  EXPECT_EQ(ok->notes, "fixes");
  // Notes given as null count as no notes, while a number in their place is refused below.
  const auto no_notes =
      um::parse_manifest(R"({"version":"0.2.1","url":"https://h.invalid/a","signature":")" + sig + R"(","notes":null})");
  ASSERT_TRUE(no_notes);
  EXPECT_FALSE(no_notes->notes);
  // The valid signature member is shared by the cases, so that a refusal comes from the part each
  // case gets wrong and not from the signature.
  const std::string s = "\"signature\":\"" + sig + "\"";
  // In the last case the notes alone are as long as the limit, so the whole text is above it.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "{\"version\":"},
      {"an array", "[1]"},
      {"trailing text", R"({"version":"0.2.1","url":"https://h.invalid/a",)" + s + "} x"},
      {"no version", R"({"url":"https://h.invalid/a",)" + s + "}"},
      {"version a number", R"({"version":2,"url":"https://h.invalid/a",)" + s + "}"},
      {"version not semantic", R"({"version":"0.2","url":"https://h.invalid/a",)" + s + "}"},
      {"http address", R"({"version":"0.2.1","url":"http://h.invalid/a",)" + s + "}"},
      {"no url", R"({"version":"0.2.1",)" + s + "}"},
      {"url an object", R"({"version":"0.2.1","url":{},)" + s + "}"},
      {"no signature", R"({"version":"0.2.1","url":"https://h.invalid/a"})"},
      {"signature not Base64", R"({"version":"0.2.1","url":"https://h.invalid/a","signature":"@@@@"})"},
      {"signature of something else", R"({"version":"0.2.1","url":"https://h.invalid/a","signature":")" +
                                          base64("hello") + "\"}"},
      {"notes a number", R"({"version":"0.2.1","url":"https://h.invalid/a",)" + s + R"(,"notes":5})"},
      {"too large", R"({"version":"0.2.1","url":"https://h.invalid/a",)" + s + R"(,"notes":")" +
                        std::string(um::kMaxManifestBytes, 'n') + "\"}"},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(um::parse_manifest(text)) << name;
}

// ---- check, download and install over https ----

class UpdaterTest : public ::testing::Test {
 protected:
  // Each call makes a new numbered folder with a fresh old installation and points the helpers at
  // it. A test may therefore call it again halfway to start over.
  void SetUp() override {
    auto& w = world();
    ASSERT_GT(w.port, 0) << "the https fixture server did not start";
    base_ = w.dir / ("case-" + std::to_string(counter_++));
    // The install folder sits one level below the case's folder, so that anything the updater puts
    // beside it stays inside the case and can be looked for.
    install_ = base_ / "tarvik";
    write_file(install_ / "tarvik-desktop", "old desktop");
    write_file(install_ / "tarvik-engine-host", "old engine host");
    // This file is in no release, so its absence after an update shows that the folder was
    // replaced and not merged.
    write_file(install_ / "resources" / "old-only.txt", "dropped by the update");
    fs::permissions(install_ / "tarvik-desktop", fs::perms::owner_all);
    // Taken last, since the snapshot includes the modes and the line above changes one.
    before_ = snapshot(install_);
  }

  // The running version is 0.2.0, so a manifest for 0.2.1 is an update. The fixture's own
  // certificate is trusted here, without which no transfer from the server would succeed.
  up::UpdaterConfig config(std::string endpoint = "") const {
    up::UpdaterConfig c;
    c.endpoint = endpoint.empty() ? world().address("/latest.json") : endpoint;
    c.pubkey = world().key_a_b64;
    c.current = *parse_semver("0.2.0");
    c.install_dir = install_;
    c.transfer.extra_ca_file = world().dir / "tls.crt";
    return c;
  }

  // The new install folder's contents packed as a gzip tar, published under `name`.
  fs::path make_release(const std::string& name) const {
    const fs::path src = base_ / "release";
    // A second call in the same case starts from an empty source folder, so nothing from the first
    // gets packed.
    fs::remove_all(src);
    write_file(src / "tarvik-desktop", "new desktop");
    write_file(src / "tarvik-engine-host", "new engine host");
    write_file(src / "resources" / "GeneralUser-GS.sf3", "bank");
    fs::permissions(src / "tarvik-desktop", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // A relative link that stays inside the folder is legitimate and must survive the update, in
    // contrast to the links of make_hostile.
    fs::create_symlink("../tarvik-engine-host", src / "resources" / "host-link");
    const fs::path archive = world().served / name;
    // Packing "." from inside the folder leaves out a top folder, so the files land directly in
    // the install folder.
    run("tar -C " + src.string() + " -czf " + archive.string() + " .");
    return archive;
  }

  // An archive holding one hostile entry (Python's tarfile), published under `name`.
  fs::path make_hostile(const std::string& name, const std::string& entry, const std::string& link = "") const {
    // The archive starts with an ordinary file, and then comes the entry under test: a symbolic
    // link if a target is given, otherwise a small file. Python's tarfile stores names as they
    // are, "../x" and absolute paths included.
    const fs::path archive = world().served / name;
    const std::string script =
        "import io,tarfile,sys\n"
        "t=tarfile.open(sys.argv[1],'w:gz')\n"
        "i=tarfile.TarInfo('tarvik-desktop');d=b'new';i.size=len(d);t.addfile(i,io.BytesIO(d))\n"
        "i=tarfile.TarInfo(sys.argv[2])\n"
        "if sys.argv[3]:\n i.type=tarfile.SYMTYPE;i.linkname=sys.argv[3];t.addfile(i)\n"
        "else:\n d=b'escaped';i.size=len(d);t.addfile(i,io.BytesIO(d))\n"
        "t.close()\n";
    write_file(base_ / "hostile.py", script);
    // The quotes keep an empty link as an argument of its own; without them sys.argv[3] would not
    // exist and the script would fail.
    run("/usr/bin/python3 " + (base_ / "hostile.py").string() + " " + archive.string() + " '" + entry + "' '" + link +
        "'");
    return archive;
  }

  // An archive built by Python's tarfile from `body`, which calls add_file(name, mode),
  // add_dir(name, mode), add_link(name, target) and add_hard(name, target); published
  // under `name`.
  fs::path make_tar(const std::string& name, const std::string& body) const {
    const fs::path archive = world().served / name;
    // The body is placed straight before "t.close()", so it must end with a line feed. Regular
    // files contain "new"; folders and links have no contents.
    const std::string script =
        "import io,tarfile,sys\n"
        "t=tarfile.open(sys.argv[1],'w:gz')\n"
        "def add(name,kind,mode,link=''):\n"
        " i=tarfile.TarInfo(name);i.type=kind;i.mode=mode;i.linkname=link\n"
        " d=b'new' if kind==tarfile.REGTYPE else b''\n"
        " i.size=len(d);t.addfile(i,io.BytesIO(d))\n"
        "def add_file(n,m): add(n,tarfile.REGTYPE,m)\n"
        "def add_dir(n,m): add(n,tarfile.DIRTYPE,m)\n"
        "def add_link(n,l): add(n,tarfile.SYMTYPE,0o777,l)\n"
        "def add_hard(n,l): add(n,tarfile.LNKTYPE,0o644,l)\n" +
        body + "t.close()\n";
    write_file(base_ / "make_tar.py", script);
    run("/usr/bin/python3 " + (base_ / "make_tar.py").string() + " " + archive.string());
    return archive;
  }

  // Looks beside the install folder, where the updater unpacks, for a working folder that was not
  // cleared away.
  bool staging_left() const {
    for (const auto& e : fs::directory_iterator(base_)) {
      if (e.path().filename().string().starts_with(".tarvik.update-")) return true;
    }
    return false;
  }

  // What each refused or failed update must leave: the old installation with the same bytes, modes
  // and links, and no working folder.
  void expect_untouched() const {
    EXPECT_EQ(snapshot(install_), before_);
    EXPECT_FALSE(staging_left());
  }

  // Shared by all fixture objects, because gtest makes a new one for each test and the folder
  // numbers must go on rising.
  static inline int counter_ = 0;
  fs::path base_, install_;
  std::map<std::string, std::string> before_;
};

TEST_F(UpdaterTest, CheckOffersOnlyANewerVersion) {
  auto& w = world();
  const fs::path archive = make_release("offer.tar.gz");
  // Measured against the running 0.2.0: 0.2.1-rc.1 comes before 0.2.1 but after 0.2.0 and is
  // offered, while 0.2.0-rc.1 comes before 0.2.0 and is not.
  for (const auto& [version, offered] : std::vector<std::pair<std::string, bool>>{
           {"0.2.1", true}, {"0.2.0", false}, {"0.1.9", false}, {"0.2.1-rc.1", true}, {"0.2.0-rc.1", false}}) {
    // The signed version has to follow the manifest's, since check refuses a manifest whose
    // version differs from the signed one.
    const std::string sig = w.sign(archive, "a", false, version);
    w.publish_manifest(manifest_json(version, w.address("/offer.tar.gz"), sig, "Faster start-up."));
    // A new updater for each version, so that an offer from the previous turn cannot make the
    // download below succeed.
    up::Updater updater(config());
    const auto r = updater.check();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->available, offered) << version;
    if (offered) {
      EXPECT_EQ(r->version, version);
      EXPECT_EQ(r->notes, "Faster start-up.");
    } else {
      // Nothing on offer: a download is refused.
      EXPECT_FALSE(updater.download()) << version;
    }
  }
  expect_untouched();
}

TEST_F(UpdaterTest, DownloadThenInstallReplacesTheInstallFolder) {
  auto& w = world();
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    // gtest has already called SetUp once; calling it in each turn gives the second signature kind
    // an old installation again, since the first turn replaced its own.
    SetUp();
    const fs::path archive = make_release("release.tar.gz");
    w.publish_manifest(manifest_json("0.2.1", w.address("/release.tar.gz"), w.sign(archive, "a", legacy)));
    up::Updater updater(config());
    ASSERT_TRUE(updater.check());
    // The steps must come in the order check, download, install. The early call is refused and
    // does not spoil the steps after it.
    EXPECT_FALSE(updater.install()) << "install before download";
    const auto d = updater.download();
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->bytes, fs::file_size(archive));
    EXPECT_EQ(snapshot(install_), before_) << "a download does not touch the install folder";
    const auto i = updater.install();
    ASSERT_TRUE(i) << i.error().message();
    EXPECT_EQ(read_file(install_ / "tarvik-desktop"), "new desktop");
    EXPECT_EQ(read_file(install_ / "tarvik-engine-host"), "new engine host");
    EXPECT_EQ(read_file(install_ / "resources" / "GeneralUser-GS.sf3"), "bank");
    // Reading goes through the link, so this shows both that the link was unpacked and that its
    // relative target resolves in the final place.
    EXPECT_EQ(read_file(install_ / "resources" / "host-link"), "new engine host");
    // The old folder's extra file is gone, so nothing of the old installation is carried over.
    EXPECT_FALSE(fs::exists(install_ / "resources" / "old-only.txt"));
    EXPECT_EQ(fs::status(install_ / "tarvik-desktop").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_FALSE(staging_left());
    EXPECT_FALSE(updater.install()) << "the download is spent";
  }
}

TEST_F(UpdaterTest, TamperedOrForeignSignaturesAreRefused) {
  auto& w = world();
  const fs::path archive = make_release("signed.tar.gz");
  const std::string good = w.sign(archive);
  const auto l = split_lines(good);
  // The signature lines are genuine and only the comment differs. Its version 0.9.9 also disagrees
  // with the manifest's 0.2.1, but the error expected below is the signature's, so the comment is
  // verified before it is compared.
  const std::string edited =
      l[0] + "\n" + l[1] + "\ntrusted comment: tarvik update version:0.9.9 file:signed.tar.gz\n" + l[3] + "\n";
  // The same archive's signature, naming the address the flipped copy is served at.
  const std::string good_for_flipped = w.sign(archive, "a", false, "0.2.1", "flipped.tar.gz");
  const std::string bytes = read_file(archive);
  std::string flipped = bytes;
  // One bit in the middle changes and the length stays the same, so only the signature can tell
  // the copies apart.
  flipped[flipped.size() / 2] ^= 0x01;
  write_file(w.served / "flipped.tar.gz", flipped);
  const fs::path other_file = base_ / "other.tar.gz";
  // The bytes equal the published archive's, which makes the signature right in all but its key.
  write_file(other_file, bytes);
  const std::string foreign = w.sign(other_file, "b");
  struct Case {
    const char* name;
    std::string manifest;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"flipped byte", manifest_json("0.2.1", w.address("/flipped.tar.gz"), good_for_flipped),
       "signature verification failed"},
      {"another key", manifest_json("0.2.1", w.address("/signed.tar.gz"), foreign), "is not the configured key"},
      {"edited trusted comment", manifest_json("0.2.1", w.address("/signed.tar.gz"), edited),
       "trusted comment signature verification failed"},
      {"missing signature", manifest_json("0.2.1", w.address("/signed.tar.gz"), ""), "\"signature\" is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.publish_manifest(c.manifest);
    up::Updater updater(config());
    // Some of these are refused by check and others only once the archive has been downloaded;
    // either will do, as long as the message names the right cause.
    std::string error;
    if (const auto r = updater.check(); !r) {
      error = r.error().message();
    } else if (const auto d = updater.download(); !d) {
      error = d.error().message();
    } else {
      ADD_FAILURE() << "downloaded";
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_FALSE(updater.install());
    expect_untouched();
  }
}

TEST_F(UpdaterTest, HostileArchivesAreRefusedAfterVerification) {
  auto& w = world();
  // Where the escaping names lead if the archive is unpacked into a folder directly below the
  // case's folder.
  const fs::path outside = base_ / "x";
  struct Case {
    const char* name;
    std::string entry, link;
  };
  // The last link looks harmless, as resources/sub/../../x comes out as x inside the folder. It is
  // still refused: were "sub" itself a link, the ".." would climb from that link's target.
  const std::vector<Case> cases = {
      {"parent entry", "../x", ""},
      {"absolute entry", outside.string(), ""},
      {"nested parent entry", "resources/../../x", ""},
      {"link out of the folder", "resources/escape", "../../x"},
      {"absolute link", "escape", outside.string()},
      {"link climbing after a name", "resources/escape", "sub/../../x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Signed with the configured key, so check and download succeed and the refusal has to come
    // from the unpacking.
    const fs::path archive = make_hostile("hostile.tar.gz", c.entry, c.link);
    w.publish_manifest(manifest_json("0.2.1", w.address("/hostile.tar.gz"), w.sign(archive)));
    up::Updater updater(config());
    ASSERT_TRUE(updater.check());
    const auto d = updater.download();
    ASSERT_TRUE(d) << d.error().message();
    const auto i = updater.install();
    ASSERT_FALSE(i);
    EXPECT_NE(i.error().message().find("refused"), std::string::npos) << i.error().message();
    // symlink_status does not follow links, so even a dangling link left at this place would count
    // as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    expect_untouched();
  }
  // A signed archive cut short is refused by the unpacker.
  const fs::path whole = make_release("whole.tar.gz");
  const std::string bytes = read_file(whole);
  // The archive is cut first and signed afterwards. The signature therefore matches the short
  // file, and only the unpacker can notice the missing half.
  write_file(w.served / "short.tar.gz", bytes.substr(0, bytes.size() / 2));
  w.publish_manifest(manifest_json("0.2.1", w.address("/short.tar.gz"), w.sign(w.served / "short.tar.gz")));
  up::Updater updater(config());
  ASSERT_TRUE(updater.check());
  ASSERT_TRUE(updater.download());
  EXPECT_FALSE(updater.install());
  expect_untouched();
}

TEST(UpdateManifest, TheSignedCommentHasOneForm) {
  const auto ok = um::parse_signed_comment("tarvik update version:0.2.1-rc.1+b.5 file:tarvik-0.2.1.tar.gz");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->version_text, "0.2.1-rc.1+b.5");
  EXPECT_EQ(ok->file_name, "tarvik-0.2.1.tar.gz");
  // The "+b.5" stays in the version's text but has no weight in the comparison.
  EXPECT_EQ(um::compare_versions(ok->version, *parse_semver("0.2.1-rc.1")), 0);
  // The form is matched strictly: a doubled, leading or trailing space or a tab is enough for a
  // refusal, and the file name may be neither a path nor "..".
  for (const char* bad : {
           "tarvik update",
           "tarvik update 0.2.1",
           "tarvik update version:0.2.1",
           "tarvik update version: file:a.tar.gz",
           "tarvik update version:0.2.1 file:",
           "tarvik update version:0.2 file:a.tar.gz",
           "tarvik update version:0.2.1  file:a.tar.gz",
           "tarvik update version:0.2.1 file:a.tar.gz ",
           "tarvik update version:0.2.1 file:a.tar.gz extra",
           "tarvik update version:0.2.1 file:dir/a.tar.gz",
           "tarvik update version:0.2.1 file:..",
           "tarvik update version:0.2.1\tfile:a.tar.gz",
           " tarvik update version:0.2.1 file:a.tar.gz",
           "timestamp:1700000000\tfile:a.tar.gz\thashed",
       }) {
    EXPECT_FALSE(um::parse_signed_comment(bad)) << bad;
  }
  // The name is the last part of the path without the query. An address that ends in "/" has none
  // and gives an empty string.
  EXPECT_EQ(um::archive_file_name("https://h.invalid/releases/tarvik-0.2.1.tar.gz?x=1"), "tarvik-0.2.1.tar.gz");
  EXPECT_EQ(um::archive_file_name("https://h.invalid/releases/"), "");
}

TEST_F(UpdaterTest, TheSignedVersionAndNameAreTheOnesThatCount) {
  auto& w = world();
  // A genuine 0.1.0 release, signed as such, offered under another version or address.
  const fs::path archive = make_release("old.tar.gz");
  // The signature is valid for this archive, so nothing but the signed version shows that an old
  // release is being passed off as a new one.
  const std::string genuine_old = w.sign(archive, "a", false, "0.1.0");
  // The same bytes under a second name, so that only the name in the signed comment can disagree
  // with the address.
  write_file(w.served / "renamed.tar.gz", read_file(archive));
  struct Case {
    const char* name;
    std::string manifest;
    std::string error;
  };
  // Every signature here verifies under key "a"; the refusals come from what the signed comment
  // says. Each signature is read into its manifest as text, so signing the same archive again does
  // no harm.
  const std::vector<Case> cases = {
      {"0.1.0 offered as 0.2.1", manifest_json("0.2.1", w.address("/old.tar.gz"), genuine_old),
       "update refused: the signed version 0.1.0 is not the manifest's 0.2.1"},
      {"signed for another file", manifest_json("0.2.1", w.address("/renamed.tar.gz"),
                                                w.sign(archive, "a", false, "0.2.1", "old.tar.gz")),
       "update refused: the signed archive old.tar.gz is not the manifest's \"renamed.tar.gz\""},
      {"comment without the version", manifest_json("0.2.1", w.address("/old.tar.gz"),
                                                    w.sign(archive, "a", false, "", "", "tarvik update")),
       "update refused: the signed comment is not \"tarvik update version:V file:NAME\": \"tarvik update\""},
      {"minisign's own comment", manifest_json("0.2.1", w.address("/old.tar.gz"),
                                               w.sign(archive, "a", false, "", "",
                                                      "timestamp:1700000000 file:old.tar.gz hashed")),
       "update refused: the signed comment is not"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.publish_manifest(c.manifest);
    up::Updater updater(config());
    // The refusal already comes from check, so no archive is requested and the download and
    // install below have nothing to work on.
    const auto r = updater.check();
    ASSERT_FALSE(r) << "offered";
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    EXPECT_FALSE(updater.download());
    EXPECT_FALSE(updater.install());
    expect_untouched();
  }
  // Signed as 0.1.0 and offered as 0.1.0: older than the running version, not offered.
  w.publish_manifest(manifest_json("0.1.0", w.address("/old.tar.gz"), genuine_old));
  up::Updater updater(config());
  const auto r = updater.check();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->available);
  expect_untouched();
}

TEST_F(UpdaterTest, ADownloadIsCappedAndHasADeadline) {
  auto& w = world();
  const fs::path archive = make_release("big.tar.gz");
  struct Case {
    const char* path;
    std::uint64_t cap;
    std::chrono::milliseconds deadline;
    const char* error;
  };
  using namespace std::chrono_literals;
  // Each case can meet only one limit. The first two have ten minutes, so the cap decides; the
  // third sends about 30 / 0.05 = 600 bytes, far below its cap of 1048576, so the deadline
  // decides.
  const std::vector<Case> cases = {
      // 64 MiB without a length against a cap of 1 MiB.
      {"/endless/big.tar.gz", 1u << 20, 600'000ms, "cannot download the update: larger than 1048576 bytes"},
      // A length above the cap is refused before the body.
      {"/big.tar.gz", 100, 600'000ms, "cannot download the update: larger than 100 bytes"},
      // A byte every 50 ms for 30 s, each within curl's stall limit, against a deadline of
      // half that (which the manifest's fetch, under the same deadline, meets however
      // busy the machine is).
      {"/trickle/big.tar.gz", 1u << 20, 15'000ms, "cannot download the update: not finished within 15 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // All three paths end in big.tar.gz, the name that was signed, so check passes and the limits
    // are left to the download.
    w.publish_manifest(manifest_json("0.2.1", w.address(c.path), w.sign(archive)));
    auto conf = config();
    conf.max_archive_bytes = c.cap;
    conf.transfer.deadline = c.deadline;
    up::Updater updater(conf);
    ASSERT_TRUE(updater.check());
    const auto d = updater.download();
    ASSERT_FALSE(d);
    // The whole message is compared, including the limit in bytes or in seconds: 15000 ms must
    // read as "15 s".
    EXPECT_EQ(d.error().message(), c.error);
    EXPECT_FALSE(updater.install());
    expect_untouched();
  }
}

TEST_F(UpdaterTest, UnpackedModesAreMaskedAndHardLinksToLinksRefused) {
  auto& w = world();
  // Group and other write and the set-id and sticky bits never reach the install folder.
  const fs::path modes = make_tar("modes.tar.gz",
                                  "add_file('tarvik-desktop', 0o6777)\n"
                                  "add_dir('resources', 0o1777)\n"
                                  "add_file('resources/bank', 0o666)\n");
  w.publish_manifest(manifest_json("0.2.1", w.address("/modes.tar.gz"), w.sign(modes)));
  {
    up::Updater updater(config());
    ASSERT_TRUE(updater.check());
    ASSERT_TRUE(updater.download());
    const auto i = updater.install();
    ASSERT_TRUE(i) << i.error().message();
  }
  // lstat looks at the entry itself. The mask 07777 drops the file kind and keeps the permissions
  // with the set-id and sticky bits, so a bit that slipped through would show.
  const auto mode = [&](const char* path) {
    struct stat st{};
    ::lstat((install_ / path).c_str(), &st);
    return st.st_mode & 07777;
  };
  // What is left is the archive's mode and 0755: 06777 and 01777 both become 0755, and 0666
  // becomes 0644.
  EXPECT_EQ(mode("tarvik-desktop"), 0755u);
  EXPECT_EQ(mode("resources"), 0755u);
  EXPECT_EQ(mode("resources/bank"), 0644u);
  EXPECT_FALSE(staging_left());

  // A hard link naming a symbolic link (which would point wherever the link does).
  SetUp();
  // The symbolic link points to a file inside the folder and would be accepted by itself, so the
  // hard link to it is what gets refused.
  const fs::path hard = make_tar("hard.tar.gz",
                                 "add_file('tarvik-desktop', 0o755)\n"
                                 "add_link('soft', 'tarvik-desktop')\n"
                                 "add_hard('hard', 'soft')\n");
  w.publish_manifest(manifest_json("0.2.1", w.address("/hard.tar.gz"), w.sign(hard)));
  up::Updater updater(config());
  ASSERT_TRUE(updater.check());
  ASSERT_TRUE(updater.download());
  const auto i = updater.install();
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().message(), "update refused: archive entry \"hard\" refused: a hard link to a link");
  // The entries before the refused one were acceptable, so this also shows that a partly unpacked
  // folder is removed.
  expect_untouched();
}

TEST_F(UpdaterTest, PlainHttpIsRefusedWithoutARequest) {
  auto& w = world();
  const fs::path archive = make_release("plain.tar.gz");
  const std::string sig = w.sign(archive);
  const std::string http_base = "http://127.0.0.1:" + std::to_string(w.port);
  // The log is shared with the other tests, so only the growth from here on counts.
  const auto before = w.requests().size();
  {
    up::Updater updater(config(http_base + "/latest.json"));
    const auto r = updater.check();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("not an https address"), std::string::npos) << r.error().message();
  }
  {
    // The manifest itself comes over https and only the archive's address is plain http; check
    // refuses it without waiting for a download.
    w.publish_manifest(manifest_json("0.2.1", http_base + "/plain.tar.gz", sig));
    up::Updater updater(config());
    const auto r = updater.check();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("not an https address"), std::string::npos) << r.error().message();
  }
  const auto after = w.requests();
  // Of the two checks above, the first asked for nothing and the second for the manifest alone,
  // which makes one new line.
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back(), "/latest.json") << "only the https manifest was asked for";
  // A redirect to plain http is not followed.
  w.publish_manifest(manifest_json("0.2.1", w.address("/redirect-http/plain.tar.gz"), sig));
  up::Updater updater(config());
  // The address in the manifest is https, so check has no objection; the redirect is met only
  // during the download.
  ASSERT_TRUE(updater.check());
  EXPECT_FALSE(updater.download());
  // The last request logged is the redirecting address itself, so the server saw no request after
  // it.
  EXPECT_EQ(w.requests().back(), "/redirect-http/plain.tar.gz");
  expect_untouched();
}

TEST_F(UpdaterTest, TransferFailuresLeaveNothingBehind) {
  auto& w = world();
  const fs::path archive = make_release("cut.tar.gz");
  // An endpoint nobody listens on.
  {
    up::Updater updater(config("https://127.0.0.1:9/latest.json"));
    EXPECT_FALSE(updater.check());
  }
  // A certificate no trusted authority signed.
  {
    auto c = config();
    // Without the fixture's certificate as an extra authority, the self-signed server is unknown
    // and the connection must fail.
    c.transfer.extra_ca_file.reset();
    up::Updater updater(c);
    const auto r = updater.check();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
  }
  // A manifest over 1 MiB, and a missing one.
  {
    write_file(w.served / "big" / "latest.json", std::string(um::kMaxManifestBytes + 1, ' '));
    up::Updater big(config(w.address("/big/latest.json")));
    EXPECT_FALSE(big.check());
    up::Updater missing(config(w.address("/missing/latest.json")));
    EXPECT_FALSE(missing.check());
  }
  // A download cut off half way, and an archive that is not there.
  for (const std::string path : {"/cut/cut.tar.gz", "/gone.tar.gz"}) {
    SCOPED_TRACE(path);
    // The signed name is the last part of the path, "cut.tar.gz" for "/cut/cut.tar.gz", so check
    // passes and the failure is the transfer's own.
    const std::string sig = w.sign(archive, "a", false, "0.2.1", path.substr(path.rfind('/') + 1));
    w.publish_manifest(manifest_json("0.2.1", w.address(path), sig));
    up::Updater updater(config());
    ASSERT_TRUE(updater.check());
    EXPECT_FALSE(updater.download());
    EXPECT_FALSE(updater.install());
  }
  // One comparison covers all the updaters above, since they share the same install folder.
  expect_untouched();
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
