// The storage services' readers of outside input: the file-save journal as the next start
// reads it (in a scratch folder), the route parsers of the audio cache and the file-save
// broker, the file-name rules and the decoding of the save command's arguments.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "audio_cache.hpp"
#include "file_save.hpp"

namespace fs = std::filesystem;
namespace ac = tarvik_desktop_lib::audio_cache;
namespace fsv = tarvik_desktop_lib::file_save;

namespace {

const fs::path& scratch() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("tarvik-fuzz-journal-" + std::to_string(::getpid()));
    fs::create_directories(d / "data");
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      // A journal naming a file in the scratch folder; the sentinel must survive unless
      // the record names exactly a shell temporary.
      const fs::path sentinel = scratch() / "keep.txt";
      std::ofstream(sentinel) << "k";
      std::ofstream(scratch() / "data" / fsv::kJournalName, std::ios::binary) << text;
      fsv::FileSaveBroker broker;
      if (!broker.configure_journal(scratch() / "data")) std::abort();
      if (!fs::exists(sentinel) || fs::exists(scratch() / "data" / fsv::kJournalName)) std::abort();
      break;
    }
    case 1: {
      for (const auto& key : {ac::upload_path(text), ac::touch_path(text)}) {
        if (key && !ac::valid_key(*key)) std::abort();
      }
      if (const auto token = fsv::upload_path(text); token && token->size() != 43) std::abort();
      break;
    }
    case 2: {
      if (!fsv::validate_filename(text)) {
        if (text.empty() || text.find('/') != std::string_view::npos || text == "." || text == "..") std::abort();
      }
      break;
    }
    default: {
      const auto args = fsv::decode_begin_arguments(text);
      (void)args;
      break;
    }
  }
  return 0;
}
