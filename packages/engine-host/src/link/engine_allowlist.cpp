/*
 * Answers whether a surface and method pair is a known engine call, from tables fixed at compile
 * time. Each row of kTable joins a surface name to a view of one of the method arrays, and
 * contains() searches the rows and then that row's methods. The servant's parse_call refuses pairs
 * that are not found here, so its handlers can treat the last method of a surface as the remaining
 * case. A method added here therefore needs its own branch there, or it may be served as another
 * one.
 */
#include "engine_allowlist.hpp"

#include <array>

namespace tarvik_engine_host::engine_allowlist {

namespace {

using namespace std::string_view_literals;

constexpr std::array kEngine{"queryCapabilities"sv, "clockProbe"sv};
constexpr std::array kTransport{"play"sv, "pause"sv, "stop"sv, "locate"sv, "setLoopRegion"sv};
constexpr std::array kSources{"register"sv, "registerEncoded"sv, "registerByContentId"sv, "ingest"sv,
                              "retain"sv,   "release"sv,         "getPcm"sv,              "encodeForUpload"sv};
constexpr std::array kSession{"apply"sv, "reboot"sv};
constexpr std::array kParams{"setTrackGain"sv, "setTrackPan"sv, "setEffectParam"sv, "setInstrumentParam"sv,
                             "setSendLevel"sv};
constexpr std::array kPreview{"noteOn"sv, "noteOff"sv, "stopAll"sv, "playAux"sv, "stopAux"sv};
constexpr std::array kRecording{"arm"sv, "disarm"sv, "setInputMonitoring"sv, "start"sv, "stop"sv};
constexpr std::array kRender{"render"sv, "cancel"sv};
constexpr std::array kDevices{"list"sv, "selectOutput"sv};
constexpr std::array kAssets{"list"sv, "load"sv, "save"sv, "ingest"sv, "remove"sv, "touch"sv};
constexpr std::array kAssetResidency{"register"sv, "registerByContentId"sv, "release"sv};
constexpr std::array kInstruments{"describe"sv, "describeParams"sv};
constexpr std::array kMetronome{"startCountIn"sv, "exitCountIn"sv, "cancelCountIn"sv};
constexpr std::array kEvents{"watchEffectTelemetry"sv, "unwatchEffectTelemetry"sv, "watchTrackMeters"sv,
                             "unwatchTrackMeters"sv,   "watchSendMeters"sv,        "unwatchSendMeters"sv};

// The rows hold views, not copies, which stay valid because the arrays are constants of static
// storage. The size is spelled out: an extra row does not compile, but a missing one leaves an
// empty row at the end.
constexpr std::array<SurfaceMethods, 14> kTable{{
    {"engine", kEngine},
    {"transport", kTransport},
    {"sources", kSources},
    {"session", kSession},
    {"params", kParams},
    {"preview", kPreview},
    {"recording", kRecording},
    {"render", kRender},
    {"devices", kDevices},
    {"assets", kAssets},
    {"assetResidency", kAssetResidency},
    {"instruments", kInstruments},
    {"metronome", kMetronome},
    {"events", kEvents},
}};

}  // namespace

std::span<const SurfaceMethods> table() { return kTable; }

bool contains(std::string_view surface, std::string_view method) {
  for (const SurfaceMethods& row : kTable) {
    if (row.surface != surface) continue;
    for (std::string_view m : row.methods) {
      if (m == method) return true;
    }
    // The search ends at the first row with this surface, so a surface must keep its methods in
    // one row. Names may recur across surfaces: "stop" belongs to both transport and recording.
    return false;
  }
  return false;
}

}  // namespace tarvik_engine_host::engine_allowlist
