// The connection's kit-state history as the drum-kit worker reports through it: the
// worker sits below the asset area, so the layer that sees both hands it this adapter
// (`DrumKitWorker::bind`).
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "asset_transition.hpp"
#include "drum_kit_worker.hpp"

namespace tarvik_engine_host::program_slot {

class KitStateHistoryReports final : public drum_kit_worker::KitStateReports {
 public:
  explicit KitStateHistoryReports(std::shared_ptr<asset_transition::KitStateHistory> history)
      : history_(std::move(history)) {}

  bool publish_ready(std::string_view kit_id, event_sink::EventSink& sink) override {
    return history_->publish_ready(kit_id, sink);
  }
  bool publish_error(std::string_view kit_id, std::string_view code, payload::Payload reason,
                     event_sink::EventSink& sink) override {
    return history_->publish_error(kit_id, code, std::move(reason), sink);
  }

 private:
  std::shared_ptr<asset_transition::KitStateHistory> history_;
};

}  // namespace tarvik_engine_host::program_slot
