// Test program: a file-save broker serving on an ephemeral port with one armed save, so a
// test can kill the process in the middle of an upload.
//   file_save_probe DATA_DIR TARGET SIZE
// Prints "<port> <token>" and waits to be killed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "asset_server.hpp"
#include "file_save.hpp"

namespace fsv = tarvik_desktop_lib::file_save;
namespace as = tarvik_desktop_lib::asset_server;

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc != 4) return 2;
  fsv::FileSaveBroker broker;
  if (!broker.configure_journal(argv[1])) return 3;
  const auto sender = fsv::spawn_workers(broker);
  const std::filesystem::path target = argv[2];
  const auto token = fsv::begin_file_save(target.filename().string(), std::stoull(argv[3]), broker,
                                          [&](std::string_view) { return std::optional(target); });
  if (!token || !*token) return 4;
  as::Services services;
  services.file_save_target_ok = [](std::string_view t) { return fsv::upload_path(t).has_value(); };
  services.offer_file_save = [&](tarvik_platform::http::Request r, std::optional<std::uint64_t> d) {
    return sender.offer(std::move(r), d);
  };
  auto server = as::create_http_server_on("127.0.0.1", 0);
  if (!server) return 5;
  std::printf("%u %s\n", server->port(), token->value().c_str());
  std::fflush(stdout);
  as::serve_assets(*server, as::AssetLookup::embedded(), services);
  return 0;
}
