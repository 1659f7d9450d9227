/*
 * Keeps the monitored entries in a sorted vector, where one binary search finds either a track's
 * entry or the place it belongs, so order and uniqueness hold without re-sorting. Both changes
 * report whether anything changed.
 */
#include "monitor.hpp"

#include <algorithm>
#include <utility>

namespace tarvik_engine_host::monitor {

namespace {

// Byte-wise order of track ids (a shorter id before a longer one with its beginning).
auto lower_bound_of(program::MonitorSet& entries, std::string_view id) {
  return std::lower_bound(entries.begin(), entries.end(), id, [](const program::MonitorEntry& e, std::string_view k) {
    return std::string_view(e.track_id) < k;
  });
}

}  // namespace

bool MonitorSet::insert(program::MonitorEntry entry) {
  auto it = lower_bound_of(entries_, entry.track_id);
  if (it != entries_.end() && it->track_id == entry.track_id) {
    // An identical entry reports no change, so repeating a request is harmless.
    if (it->channels == entry.channels && it->mode == entry.mode) return false;
    *it = std::move(entry);
    return true;
  }
  entries_.insert(it, std::move(entry));
  return true;
}

bool MonitorSet::remove(std::string_view track_id) {
  auto it = lower_bound_of(entries_, track_id);
  // The search may stop at the next larger id, hence the equality test.
  if (it == entries_.end() || it->track_id != track_id) return false;
  entries_.erase(it);
  return true;
}

}  // namespace tarvik_engine_host::monitor
