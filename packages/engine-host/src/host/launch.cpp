/*
 * Turns the process arguments into one Launch record, or into the text of the first refusal met. A
 * single left-to-right pass sets flags and remembers in one state variable which option still
 * waits for its value. The rules between options run only after that pass, so the order in which
 * options are given does not matter to them. Their order in the code decides which text is
 * reported when several are broken, and the duplex choice is resolved last. Nothing here touches
 * the file system: paths are judged by their spelling alone.
 */
#include "launch.hpp"

#include <algorithm>
#include <vector>

#include "websocket.hpp"

namespace tarvik_engine_host::launch {
namespace {

// The option whose value the next argument must supply; None means that the next argument is
// itself an option.
enum class Waiting { None, InstrumentBank, AudioCacheDir, AssetLibraryDir, InputDevice, OutputDevice };

constexpr std::string_view kUidRefusal = "--input-device and --output-device each require a UID";

// Called only for a state other than None, so the default branch stands for the two device
// options, which share one text.
std::string_view missing_value_refusal(Waiting w) {
  switch (w) {
    case Waiting::InstrumentBank: return "--instrument-bank requires a path";
    case Waiting::AudioCacheDir: return "--audio-cache-dir requires an absolute path";
    case Waiting::AssetLibraryDir: return "--asset-library-dir requires an absolute path";
    default: return kUidRefusal;
  }
}

std::unexpected<Refusal> refuse(std::string_view text) { return std::unexpected(Refusal(std::string(text))); }

bool is_utf8(std::string_view s) {
  return tarvik_platform::websocket::is_utf8({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// Iterating a path with a trailing separator yields an empty last element. Dropping it makes
// "/a/cache/" and "/a/cache" give the same list: "/", "a", "cache".
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    if (!part.empty()) {
      out.push_back(part.string());
    }
  }
  return out;
}

}  // namespace

bool paths_nest(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto ca = components(a);
  const auto cb = components(b);
  // Comparing only the shorter length makes the test symmetric: "/a/cache" and "/a/cache/lib"
  // agree on all 3 shared components and nest, while "/a/cache2" differs at the third. An empty
  // path has no components and so nests with every path.
  const std::size_t n = std::min(ca.size(), cb.size());
  return std::equal(ca.begin(), ca.begin() + static_cast<std::ptrdiff_t>(n), cb.begin());
}

std::expected<bool, Refusal> resolve_duplex(bool duplex, bool no_duplex, bool audio) {
  // The contradiction is tested first, so both flags without --audio report the conflict and not
  // the missing --audio.
  if (duplex && no_duplex) {
    return refuse("--duplex cannot be combined with --no-duplex: pass one or neither");
  }
  if (duplex && !audio) {
    return refuse("--duplex requires --audio: the stepped host opens no device");
  }
  if (no_duplex && !audio) {
    return refuse("--no-duplex requires --audio: the stepped host opens no device");
  }
  // Duplex is the default in audio mode: --audio alone gives true, and --duplex merely states it.
  return audio && !no_duplex;
}

std::expected<Launch, Refusal> launch_from(std::span<const std::string> args) {
  Launch launch;
  bool duplex = false;
  bool no_duplex = false;
  std::optional<std::string> input_uid;
  std::optional<std::string> output_uid;
  Waiting waiting = Waiting::None;

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Tested before the waiting state, so a malformed value is also refused as an unknown
    // argument.
    if (!is_utf8(arg)) {
      return refuse("unknown argument: " + arg);
    }
    if (waiting != Waiting::None) {
      // Clears the state while keeping its old value, so exactly one argument is consumed as the
      // value.
      const Waiting w = std::exchange(waiting, Waiting::None);
      switch (w) {
        case Waiting::InstrumentBank:
          launch.instrument_bank = std::filesystem::path(arg);
          break;
        case Waiting::AudioCacheDir:
        case Waiting::AssetLibraryDir: {
          std::filesystem::path p(arg);
          // A relative path gets the same text as a missing one, since both texts ask for an
          // absolute path.
          if (!p.is_absolute()) {
            return refuse(missing_value_refusal(w));
          }
          (w == Waiting::AudioCacheDir ? launch.audio_cache_dir : launch.asset_library_dir) = std::move(p);
          break;
        }
        case Waiting::InputDevice:
        case Waiting::OutputDevice:
          // A leading dash is taken as a forgotten UID: "--input-device --audio" is refused
          // instead of naming a device "--audio". Paths have no such test, and an empty UID
          // passes.
          if (!arg.empty() && arg.front() == '-') {
            return refuse(kUidRefusal);
          }
          (w == Waiting::InputDevice ? input_uid : output_uid) = arg;
          break;
        case Waiting::None:
          break;
      }
      continue;
    }
    if (arg == "--audio") {
      launch.audio = true;
    } else if (arg == "--tone") {
      launch.tone = true;
    } else if (arg == "--duplex") {
      duplex = true;
    } else if (arg == "--no-duplex") {
      no_duplex = true;
    } else if (arg == "--input-device") {
      waiting = Waiting::InputDevice;
    } else if (arg == "--output-device") {
      waiting = Waiting::OutputDevice;
    } else if (arg == "--instrument-bank") {
      waiting = Waiting::InstrumentBank;
    } else if (arg == "--instrument-bank-pinned") {
      launch.instrument_bank_pinned = true;
    } else if (arg == "--audio-cache-dir") {
      waiting = Waiting::AudioCacheDir;
    } else if (arg == "--asset-library-dir") {
      waiting = Waiting::AssetLibraryDir;
    } else if (arg == "--contract-test-preview") {
      launch.contract_test_preview = true;
    } else if (arg == "--contract-test-recording") {
      launch.contract_test_recording = true;
    } else {
      return refuse("unknown argument: " + arg);
    }
  }
  // The arguments ended right after an option that needs a value.
  if (waiting != Waiting::None) {
    return refuse(missing_value_refusal(waiting));
  }

  if (input_uid && !output_uid) {
    return refuse("--input-device requires --output-device: pass both named UIDs");
  }
  if (output_uid && !input_uid) {
    return refuse("--output-device requires --input-device: pass both named UIDs");
  }
  // From here the UIDs are both present or both absent, so the pair is never half filled.
  if (input_uid && output_uid) {
    if (!launch.audio) {
      return refuse("--input-device/--output-device require --audio: the stepped host opens no device");
    }
    if (no_duplex) {
      return refuse("--input-device/--output-device cannot be combined with --no-duplex");
    }
    launch.device_uids = std::pair{*input_uid, *output_uid};
  }
  if (launch.tone && !launch.audio) {
    return refuse("--tone requires --audio: the stepped host opens no device");
  }
  if (launch.contract_test_recording && launch.audio) {
    return refuse("--contract-test-recording cannot be combined with --audio");
  }
  if (launch.contract_test_preview && launch.audio) {
    return refuse("--contract-test-preview cannot be combined with --audio");
  }
  if (launch.contract_test_preview && launch.audio_cache_dir) {
    return refuse(
        "--audio-cache-dir cannot be combined with --contract-test-preview: the preview contract host registers its "
        "sources in memory");
  }
  if (launch.contract_test_preview && launch.contract_test_recording) {
    return refuse("--contract-test-preview cannot be combined with --contract-test-recording");
  }
  if (launch.instrument_bank && !launch.audio) {
    return refuse("--instrument-bank requires --audio: the stepped host opens no device");
  }
  if (launch.instrument_bank && launch.tone) {
    return refuse("--instrument-bank cannot be combined with --tone: the tone diagnostic renders no session");
  }
  // Both paths are absolute by now, so neither component list is empty.
  if (launch.asset_library_dir && launch.audio_cache_dir &&
      paths_nest(*launch.asset_library_dir, *launch.audio_cache_dir)) {
    return refuse(kNestedRootsRefusal);
  }
  auto d = resolve_duplex(duplex, no_duplex, launch.audio);
  if (!d) {
    return std::unexpected(d.error());
  }
  launch.duplex = *d;
  return launch;
}

}  // namespace tarvik_engine_host::launch
