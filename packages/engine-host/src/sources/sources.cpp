/*
 * Registers audio under string ids, from raw float planes, encoded bytes or a cached file, and
 * serves PCM windows and reference counts for it. Both handlers check their arguments and then
 * work on the SourceStore passed in. The registration paths meet in SourceStore::insert, which
 * adds an entry's samples to the held total; the final release subtracts them again. That total
 * sets how far the next registration may decode or copy, so entries and total have to change
 * together.
 */
#include "sources.hpp"

#include <cmath>
#include <limits>
#include <span>
#include <thread>

#include "audio_cache.hpp"
#include "media_decode.hpp"
#include "named_thread.hpp"
#include "saturate.hpp"
#include "source_encoded.hpp"
#include "text.hpp"

namespace tarvik_engine_host::sources {

namespace {

using payload::Payload;
using source_pcm::Plane;

// Both advice texts are spliced between "; " and ". Requested footprint" by limit_message, so they
// carry no capital or full stop of their own.
constexpr std::string_view register_advice = "shorten or split the audio and try again";
constexpr std::string_view window_advice = "request a smaller frame window";

HostError message(std::string text) { return HostError::message(std::move(text)); }

// Unlike message(), this carries the source id, file name and a reason code as separate fields, so
// a caller can tell refusals apart without parsing text.
HostError refusal(std::string_view source_id, std::string_view reason, std::string text,
                  const std::optional<std::string>& file_name) {
  return HostError(HostError::SourceRegistrationRefused{std::string(source_id), std::move(text),
                                                        file_name, std::string(reason)});
}

// The result points into `args` and is null when too few arguments were sent, so callers test it
// before use.
const Payload* arg(const payload::Array& args, std::size_t index) {
  return index < args.size() ? &args[index] : nullptr;
}

// A missing argument and an explicit undefined count as the same thing, which lets an optional
// argument be given either way.
bool present(const Payload* p) { return p != nullptr && !p->is_undefined(); }

Payload registration_result(const SourceEntry& entry) {
  Payload out = Payload::object({});
  out.push("sampleRate", Payload(entry.sample_rate));
  out.push("frames", Payload(entry.frames));
  out.push("channelCount", Payload(static_cast<std::uint64_t>(entry.resident->channel_count())));
  return out;
}

Payload encoded_result(const SourceEntry& entry, const std::optional<std::string>& file_name,
                       std::string hash) {
  Payload out = registration_result(entry);
  // The fileName key is pushed even without a name, holding undefined, so the result has the same
  // keys either way.
  out.push("fileName", file_name ? Payload(*file_name) : Payload(payload::Undefined{}));
  out.push("containerHash", Payload(std::move(hash)));
  return out;
}

// Sums the real plane lengths for the budget, while the decoded-PCM limit uses longest plane x
// channels. Planes of 100 and 60 samples cost 160 here but are judged as 200 against the limit.
std::uint64_t samples_of(const std::vector<Plane>& planes) {
  std::uint64_t total = 0;
  for (const auto& p : planes) total += p ? p->size() : 0;
  return total;
}

SourceEntry entry_from(media_decode::DecodedAudio decoded) {
  // Counted before the planes are moved into the resident source, since `decoded.planes` can't be
  // relied on afterwards. The rate and frame count are plain values and survive the move.
  const std::uint64_t samples = samples_of(decoded.planes);
  auto resident = std::make_shared<const source_window::ResidentSource>(std::move(decoded.planes));
  // The 1 is the starting reference count: registering counts as the first retain, so one release
  // removes the entry.
  return SourceEntry{std::move(resident), decoded.sample_rate, decoded.frames, 1, samples};
}

// The refusal text of a registration past the connection's budget.
std::string budget_message(std::uint64_t budget, std::uint64_t held) {
  return "Audio source exceeds the native engine's per-connection decoded-PCM budget of " + std::to_string(budget) +
         " samples (" + std::to_string(held) + " held by this connection's sources); release sources and try again";
}

// A decode refused at its sample bound: past the connection's budget when that was the
// tighter bound.
HostError bounded_decode_refusal(std::string_view id, const media_decode::DecodeFailure& failure,
                                 const std::optional<std::string>& file_name, std::uint64_t remaining,
                                 std::uint64_t budget, std::uint64_t held) {
  // With 1,000 samples remaining, decoding was bounded at 1,000, so the budget is what stopped it.
  // With 100,000,000 remaining, the bound was the fixed limit and the decoder's own message is
  // used.
  if (failure.kind == media_decode::DecodeFailureKind::TooLarge && remaining < source_pcm::decoded_pcm_limit) {
    return refusal(id, "resource-limit", budget_message(budget, held), file_name);
  }
  return refusal(id, failure.reason_code(), failure.message(), file_name);
}

// The view refers to the caller's string, which must outlive the decode that uses the hint.
std::optional<std::string_view> hint_of(const std::optional<std::string>& file_name) {
  if (file_name) return std::string_view(*file_name);
  return std::nullopt;
}

// SHA-256 of encoded bytes, on a thread of its own for inputs large enough to pay for it.
class ParallelHash {
 public:
  // The helper thread captures `this` and reads `bytes_` in place, so this object must stay where
  // it is and the caller's bytes must outlive it. An input of exactly 1,048,576 bytes already gets
  // a thread.
  explicit ParallelHash(std::span<const std::uint8_t> bytes) : bytes_(bytes) {
    if (bytes.size() < parallel_hash_bytes) return;
    auto started = tarvik_common::named_thread::start("engine-host-source-hash", [this] {
      try {
        hash_ = source_encoded::container_hash(bytes_);
      } catch (...) {
        // An exception leaving a thread function would end the process, so it is swallowed here
        // and an empty hash_ marks the digest as not taken.
        hash_.clear();  // taken again on the caller's thread
      }
    });
    // If the thread could not be started, nothing is reported: hash_ stays empty and take()
    // computes the digest itself. The running thread touches only bytes_ and hash_, so assigning
    // thread_ beside it is no race.
    if (started) thread_ = std::move(*started);
  }
  // Deleting the copy operations also suppresses the implicit moves, which would leave the thread
  // with a stale `this`.
  ParallelHash(const ParallelHash&) = delete;
  ParallelHash& operator=(const ParallelHash&) = delete;
  ~ParallelHash() {
    // Covers leaving scope without take(), for example when decoding throws: destroying a joinable
    // std::thread terminates the process.
    if (thread_.joinable()) thread_.join();
  }
  std::string take() {
    // The join must come before hash_ is read, because it is the only synchronisation with the
    // helper's write.
    if (thread_.joinable()) thread_.join();
    // One test covers a small input, a thread that did not start and a digest that failed there. A
    // failure on this second attempt throws to the caller.
    if (hash_.empty()) hash_ = source_encoded::container_hash(bytes_);
    // Moves the digest out, so call this once per object.
    return std::move(hash_);
  }

 private:
  // Below this the thread costs more than it saves.
  static constexpr std::size_t parallel_hash_bytes = 1'048'576;
  std::span<const std::uint8_t> bytes_;
  std::string hash_;
  std::thread thread_;
};

// Registers planes supplied as Float32Array values. Every check runs before the first copy, so a
// refused request costs no sample memory and leaves the store unchanged.
std::expected<Payload, HostError> register_pcm(SourceStore& store, const payload::Array& args) {
  const Payload* id = arg(args, 0);
  if (id == nullptr || !id->is_string()) return std::unexpected(message("sources.register requires a source id"));
  const Payload* format = arg(args, 1);
  if (!present(format)) {
    return std::unexpected(message("sources.register requires { channels, sampleRate }"));
  }
  if (store.find(*id->as_string()) != nullptr) {
    return std::unexpected(message("Source already registered: " + *id->as_string()));
  }
  const Payload* rate = format->get("sampleRate");
  if (rate == nullptr || !rate->is_number()) {
    return std::unexpected(message("sources.register requires a numeric `sampleRate`"));
  }
  const Payload* channels = format->get("channels");
  if (channels == nullptr || !channels->is_array()) {
    return std::unexpected(message("sources.register requires a `channels` array"));
  }
  const auto& list = *channels->as_array();
  if (list.empty()) return std::unexpected(message("Source needs a channel"));
  for (const auto& c : list) {
    if (!c.is_f32()) return std::unexpected(message("sources.register channels must be Float32Array values"));
  }
  // The limit and the budget are checked before anything is copied.
  std::uint64_t frames = 0;
  std::uint64_t samples = 0;
  for (const auto& c : list) {
    // Channels may differ in length: the longest one sets the frame count, while `samples` adds up
    // what will really be held.
    frames = std::max<std::uint64_t>(frames, c.as_f32()->size());
    samples += c.as_f32()->size();
  }
  // The limit is applied to the full rectangle, so one long channel beside several short ones is
  // judged as if all were long.
  if (source_pcm::exceeds_limit(frames, list.size())) {
    return std::unexpected(
        message(source_pcm::limit_message("Audio source", register_advice, frames, list.size())));
  }
  // Capping the held total at the budget keeps the unsigned subtraction from wrapping to a huge
  // allowance; a store holding its full budget has 0 left.
  if (samples > store.pcm_budget() - std::min(store.pcm_held(), store.pcm_budget())) {
    return std::unexpected(message(budget_message(store.pcm_budget(), store.pcm_held())));
  }
  std::vector<Plane> planes;
  planes.reserve(list.size());
  // Each plane gets its own immutable copy, so the stored samples do not depend on the request's
  // arguments staying alive.
  for (const auto& c : list) planes.push_back(std::make_shared<const std::vector<float>>(*c.as_f32()));
  // register_planes repeats the duplicate, limit and budget checks, so it holds the same rules
  // when called directly.
  return store.register_planes(*id->as_string(), std::move(planes), *rate->as_number());
}

}  // namespace

SourceStore SourceStore::with_audio_cache_root(std::optional<std::filesystem::path> cache_root) {
  SourceStore store;
  store.cache_root_ = std::move(cache_root);
  return store;
}

// Takes over planes that are already decoded. Nothing in the store changes until all checks have
// passed, and frames and samples are measured before the planes are moved away.
std::expected<Payload, HostError> SourceStore::register_planes(std::string id, std::vector<Plane> planes,
                                                               double sample_rate) {
  if (entries_.contains(id)) return std::unexpected(message("Source already registered: " + id));
  const std::uint64_t frames = source_pcm::longest_plane(planes);
  if (source_pcm::exceeds_limit(frames, planes.size())) {
    return std::unexpected(
        message(source_pcm::limit_message("Audio source", register_advice, frames, planes.size())));
  }
  const std::uint64_t samples = samples_of(planes);
  if (samples > pcm_remaining()) return std::unexpected(message(budget_message(pcm_budget_, pcm_held_)));
  auto resident = std::make_shared<const source_window::ResidentSource>(std::move(planes));
  SourceEntry entry{std::move(resident), sample_rate, frames, 1, samples};
  // Built before the entry is moved into the map, because it reads the entry's resident source.
  Payload out = registration_result(entry);
  insert(std::move(id), std::move(entry));
  return out;
}

// Performs no limit or budget check; callers do that first, or bound the decode beforehand.
void SourceStore::insert(std::string id, SourceEntry entry) {
  // Read before the move below, and added only if emplace really inserted, so a duplicate id
  // leaves both the existing entry and the held total as they were.
  const std::uint64_t samples = entry.samples;
  if (entries_.emplace(std::move(id), std::move(entry)).second) pcm_held_ += samples;
}

std::optional<std::pair<std::shared_ptr<const source_window::SourceWindow>, double>> SourceStore::provider(
    std::string_view id) const {
  const SourceEntry* e = find(id);
  if (e == nullptr) return std::nullopt;
  // Hands out shared ownership, so the samples stay readable even if the source is released from
  // the store afterwards.
  return std::pair{e->resident, e->sample_rate};
}

// The pointer refers to the entry inside the map, so it must not be kept past the release that
// erases that source.
const SourceEntry* SourceStore::find(std::string_view id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

// Dispatches on the method name; each branch returns, so an unknown name falls through to the
// error at the end. A failed registration leaves no entry behind.
std::expected<Payload, HostError> handle_request(SourceStore& store, std::string_view method,
                                                 const payload::Array& args) {
  if (method == "register") return register_pcm(store, args);

  if (method == "registerEncoded") {
    const Payload* id = arg(args, 0);
    if (id == nullptr || !id->is_string()) {
      return std::unexpected(message("sources.registerEncoded requires a source id"));
    }
    const std::string& source_id = *id->as_string();
    const Payload* bytes_arg = arg(args, 1);
    if (bytes_arg == nullptr || !bytes_arg->is_bytes()) {
      return std::unexpected(message("sources.registerEncoded requires encoded bytes"));
    }
    std::optional<std::string> file_name;
    if (const Payload* name = arg(args, 2); present(name)) {
      if (!name->is_string()) return std::unexpected(message("sources.registerEncoded requires a string fileName"));
      file_name = *name->as_string();
    }
    const auto& bytes = *bytes_arg->as_bytes();
    // The size and duplicate checks come before hashing and decoding, so a request that is bound
    // to fail does not pay for either.
    if (bytes.size() > source_encoded::encoded_registration_limit) {
      return std::unexpected(refusal(source_id, "resource-limit",
                                     "Encoded audio exceeds the native registration limit", file_name));
    }
    if (store.find(source_id) != nullptr) {
      return std::unexpected(message("Source already registered: " + source_id));
    }
    // The digest of a large file is taken on a helper thread while the connection thread
    // decodes; its outcome is still judged first, exactly as if it had been taken before.
    ParallelHash hasher(bytes);
    // Decoding stops at the connection's remaining budget, so a small file that decodes
    // to a great deal never holds more than that.
    const std::uint64_t remaining = store.pcm_remaining();
    // The tighter bound wins: with 10,000,000 samples of budget left, decoding stops there rather
    // than at 67,108,864. The decode result is kept aside until the id has been checked.
    auto decoded = media_decode::decode_bytes(bytes, hint_of(file_name),
                                              std::min(source_pcm::decoded_pcm_limit, remaining));
    // Waits for the helper thread if there is one, and runs even after a failed decode because a
    // mismatched id takes precedence over a decode error.
    std::string hash = hasher.take();
    // The canonical test comes first because it guarantees the seven characters of "sha256:" that
    // substr(7) skips; on a shorter id substr would throw. Ids in any other form are accepted
    // without comparison to the content.
    if (source_encoded::is_canonical_id(source_id) && std::string_view(source_id).substr(7) != hash) {
      return std::unexpected(refusal(source_id, "content-id-mismatch",
                                     "Encoded bytes do not match the canonical source id", file_name));
    }
    if (!decoded) {
      return std::unexpected(bounded_decode_refusal(source_id, decoded.error(), file_name, remaining,
                                                    store.pcm_budget(), store.pcm_held()));
    }
    SourceEntry entry = entry_from(std::move(*decoded));
    // Both results are taken from the entry before the next line moves it into the store.
    Payload out = encoded_result(entry, file_name, std::move(hash));
    store.insert(source_id, std::move(entry));
    return out;
  }

  if (method == "registerByContentId") {
    const Payload* id = arg(args, 0);
    if (id == nullptr || !id->is_string()) {
      return std::unexpected(message("sources.registerByContentId requires a source id"));
    }
    const std::string& source_id = *id->as_string();
    const Payload* key = arg(args, 1);
    if (key == nullptr || !key->is_string()) {
      // Argument errors after the id use a refusal with a reason code here, where registerEncoded
      // returns a plain message. The file name is still unknown at this point, hence nullopt.
      return std::unexpected(refusal(source_id, "malformed-data",
                                     "sources.registerByContentId requires a cache key", std::nullopt));
    }
    std::optional<std::string> file_name;
    if (const Payload* name = arg(args, 2); present(name)) {
      if (!name->is_string()) {
        return std::unexpected(refusal(source_id, "malformed-data",
                                       "sources.registerByContentId requires a string fileName",
                                       std::nullopt));
      }
      file_name = *name->as_string();
    }
    if (store.find(source_id) != nullptr) {
      return std::unexpected(message("Source already registered: " + source_id));
    }
    // The cache root is optional in the store, so this test must precede the dereference below.
    if (!store.cache_root()) {
      return std::unexpected(
          refusal(source_id, "source-unavailable", "Native audio cache is not configured", file_name));
    }
    auto opened = audio_cache::open_verified(*store.cache_root(), *key->as_string());
    if (!opened) {
      return std::unexpected(
          refusal(source_id, opened.error().reason_code(), opened.error().message(), file_name));
    }
    // The bytes that were hashed are the bytes decoded, up to the remaining budget.
    const std::uint64_t remaining = store.pcm_remaining();
    // `opened` owns or refers to the bytes being decoded and stays in scope throughout; its digest
    // is moved out only after decoding.
    auto decoded = media_decode::decode_bytes(opened->bytes, hint_of(file_name),
                                              std::min(source_pcm::decoded_pcm_limit, remaining));
    if (!decoded) {
      return std::unexpected(bounded_decode_refusal(source_id, decoded.error(), file_name, remaining,
                                                    store.pcm_budget(), store.pcm_held()));
    }
    SourceEntry entry = entry_from(std::move(*decoded));
    // Reports the digest that came with the opened file instead of hashing the bytes a second
    // time.
    Payload out = encoded_result(entry, file_name, std::move(opened->digest));
    store.insert(source_id, std::move(entry));
    return out;
  }

  if (method == "getPcm") {
    const Payload* id = arg(args, 0);
    if (id == nullptr || !id->is_string()) return std::unexpected(message("sources.getPcm requires a source id"));
    const Payload* window = arg(args, 1);
    if (!present(window)) return std::unexpected(message("sources.getPcm requires { startFrame, frameCount }"));
    // Index 0 is the start frame and index 1 the frame count, in the same order as the names
    // below.
    std::uint64_t values[2] = {0, 0};
    const char* names[2] = {"startFrame", "frameCount"};
    for (int i = 0; i < 2; ++i) {
      const Payload* v = window->get(names[i]);
      if (v == nullptr || !v->is_number()) {
        return std::unexpected(message(std::string("sources.getPcm requires a numeric `") + names[i] + "`"));
      }
      const double x = *v->as_number();
      // Accepts whole numbers from 0 upwards; 1.5, -1, NaN and infinity are refused. The finite
      // test matters because trunc(infinity) equals infinity and would otherwise pass.
      if (!std::isfinite(x) || x < 0.0 || std::trunc(x) != x) {
        return std::unexpected(message(std::string("Invalid frame range: ") + names[i] + "=" +
                                       tarvik_common::text::message_number(x)));
      }
      // A value such as 1e30 passes the checks above yet exceeds 64 bits, where a plain cast would
      // be undefined behaviour.
      values[i] = tarvik_common::saturate::to_int<std::uint64_t>(x);
    }
    const SourceEntry* entry = store.find(*id->as_string());
    if (entry == nullptr) return std::unexpected(message("Unknown source: " + *id->as_string()));
    const std::uint64_t channels = entry->resident->channel_count();
    // The count decides how much is allocated, so it alone is limited. A start past the end is not
    // an error and yields planes of zeros.
    if (source_pcm::exceeds_limit(values[1], channels)) {
      return std::unexpected(
          message(source_pcm::limit_message("PCM read request", window_advice, values[1], channels)));
    }
    payload::Array planes;
    // Every returned plane has exactly frameCount samples, and each is moved into the payload to
    // avoid a second copy of a large window.
    for (auto& samples : source_pcm::copy_window(*entry->resident, values[0], values[1])) {
      planes.emplace_back(std::move(samples));
    }
    Payload out = Payload::object({});
    out.push("sourceId", Payload(*id->as_string()));
    out.push("startFrame", Payload(values[0]));
    out.push("sampleRate", Payload(entry->sample_rate));
    out.push("channels", Payload(std::move(planes)));
    return out;
  }

  return std::unexpected(message("Unavailable engine method: sources." + std::string(method)));
}

// Adjusts a source's reference count; success returns an empty list, as neither method has a
// result.
std::expected<std::vector<payload::Payload>, HostError> handle_post(SourceStore& store, std::string_view method,
                                                                    const payload::Array& args) {
  if (method != "retain" && method != "release") {
    return std::unexpected(message("Unavailable engine method: sources." + std::string(method)));
  }
  const Payload* id = arg(args, 0);
  if (id == nullptr || !id->is_string()) {
    return std::unexpected(message("sources." + std::string(method) + " requires a source id"));
  }
  auto it = store.entries_.find(*id->as_string());
  if (it == store.entries_.end()) return std::unexpected(message("Unknown source: " + *id->as_string()));
  // A reference into the map entry, so the changes below apply in place; it dangles once the entry
  // is erased.
  auto& count = it->second.ref_count;
  if (method == "retain") {
    // At the maximum the count stays put, since wrapping to 0 would make the next release drop a
    // source still in use.
    if (count != std::numeric_limits<std::uint64_t>::max()) ++count;
  } else if (count <= 1) {
    // Only the store's reference goes; programs and previews holding the planes keep them.
    store.pcm_held_ -= std::min(store.pcm_held_, it->second.samples);
    // Erased last, because the line above still reads the entry's sample count through `it`.
    store.entries_.erase(it);
  } else {
    // Registering gives 1 and a retain makes it 2; the first release comes here and leaves 1, and
    // the second removes the entry.
    --count;
  }
  return std::vector<payload::Payload>{};
}

}  // namespace tarvik_engine_host::sources
