/*
 * Registers encoded assets through two maps: aliases_ leads from (kind, asset id) to a content id,
 * and held_ from (kind, content id) to the asset, a use count and a charge. register_bytes and
 * register_by_content_id first answer for an id that is already registered, then hand new content
 * to install_bytes, which decodes, charges and checks the budget before it stores anything.
 * release undoes one registration, and the last one for a content gives its charge back. The
 * projections read aliases_ to judge which kits and effects have their assets.
 */
#include "asset_residency.hpp"

#include "audio_cache.hpp"
#include "source_encoded.hpp"
#include "text.hpp"

namespace tarvik_engine_host::asset_residency {

namespace {

using asset_transition::AliasKey;
using transport_clock::HostError;

// Builds keys for both maps, so `id` is an asset id for aliases_ and a content id for held_. The
// kind is part of the key: equal bytes registered under two kinds are held and charged twice.
AliasKey key_of(AssetKind kind, std::string_view id) { return {kind, std::string(id)}; }

}  // namespace

std::string_view reason_word(ResidencyReason reason) noexcept {
  switch (reason) {
    case ResidencyReason::AssetUnavailable:
      return "asset-unavailable";
    case ResidencyReason::AssetReadFailed:
      return "asset-read-failed";
    case ResidencyReason::AssetTooLarge:
      return "asset-too-large";
    case ResidencyReason::ResidencyBudgetExceeded:
      return "residency-budget-exceeded";
    case ResidencyReason::ContentIdMismatch:
      return "content-id-mismatch";
    case ResidencyReason::AssetDecodeFailed:
      return "asset-decode-failed";
  }
  // Reached only by a value outside the enumerators.
  return "asset-unavailable";
}

std::string_view status_word(RegistrationStatus status) noexcept {
  return status == RegistrationStatus::AlreadyResident ? "already-resident" : "registered";
}

// The kit history is created here and nowhere else in the store, and project_kit_states
// dereferences it without a check, so a store that projects kits has to come from this function.
AssetResidencyStore AssetResidencyStore::with_audio_cache_root(std::optional<std::filesystem::path> cache_root) {
  AssetResidencyStore store;
  store.cache_root_ = std::move(cache_root);
  store.kit_history_ = std::make_shared<asset_transition::KitStateHistory>();
  return store;
}

ResidencyRefusal AssetResidencyStore::refusal(AssetKind kind, std::string_view asset_id, ResidencyReason reason,
                                              std::string message) {
  return ResidencyRefusal{std::string(asset_id), std::move(message), kind, reason};
}

std::expected<RegistrationOutcome, ResidencyRefusal> AssetResidencyStore::register_bytes(
    AssetKind kind, std::string_view asset_id, std::span<const std::uint8_t> bytes) {
  // A registered id keeps its first content until release: the new bytes are neither measured nor
  // hashed, and the outcome describes what is already held.
  if (auto found = existing(kind, asset_id)) return *found;
  // Checked before hashing, so oversized input costs no hash. Exactly 33,554,432 bytes still pass.
  if (bytes.size() > encoded_input_limit) {
    return std::unexpected(refusal(kind, asset_id, ResidencyReason::AssetTooLarge,
                                   "Asset exceeds the 32 MiB encoded-input limit"));
  }
  std::string content_id = "sha256:" + source_encoded::container_hash(bytes);
  return install(kind, asset_id, std::move(content_id), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::expected<RegistrationOutcome, ResidencyRefusal> AssetResidencyStore::register_by_content_id(
    AssetKind kind, std::string_view asset_id, std::string_view cache_key) {
  // The key's form is checked before the id is looked up, so a malformed key is refused even for
  // an id that is already registered.
  if (!audio_cache::is_cache_key(cache_key)) {
    return std::unexpected(refusal(kind, asset_id, ResidencyReason::ContentIdMismatch,
                                   "cache key must match sha256:[0-9a-f]{64}"));
  }
  // The outcome carries the content id held for this asset id, which can differ from `cache_key`.
  if (auto found = existing(kind, asset_id)) return *found;
  // Content already held gains another id without touching the disk or the budget. This works even
  // when no cache root is configured.
  if (auto it = held_.find(key_of(kind, cache_key)); it != held_.end()) {
    ++it->second.count;
    aliases_.insert_or_assign(key_of(kind, asset_id), std::string(cache_key));
    return RegistrationOutcome{std::string(cache_key), it->second.asset->length, RegistrationStatus::Registered};
  }
  if (!cache_root_) {
    return std::unexpected(
        refusal(kind, asset_id, ResidencyReason::AssetUnavailable, "Native audio cache is not configured"));
  }
  auto opened = audio_cache::verify_opened(*cache_root_, cache_key, encoded_input_limit);
  if (!opened) {
    auto& f = opened.error();
    // Sorts cache failures into refusal reasons. The two kinds that break out of the switch become
    // AssetReadFailed below it.
    switch (f.kind) {
      case audio_cache::CacheFailureKind::MalformedKey:
      case audio_cache::CacheFailureKind::Mismatch:
        return std::unexpected(refusal(kind, asset_id, ResidencyReason::ContentIdMismatch, std::move(f.text)));
      case audio_cache::CacheFailureKind::Unavailable:
        return std::unexpected(refusal(kind, asset_id, ResidencyReason::AssetUnavailable, std::move(f.text)));
      case audio_cache::CacheFailureKind::TooLarge:
        // The text is written here to name this store's own limit, 33554432 bytes.
        return std::unexpected(refusal(kind, asset_id, ResidencyReason::AssetTooLarge,
                                       "audio cache entry exceeds the " + std::to_string(encoded_input_limit) +
                                           "-byte residency limit"));
      case audio_cache::CacheFailureKind::NotRegularFile:
      case audio_cache::CacheFailureKind::InputOutput:
        break;
    }
    return std::unexpected(refusal(kind, asset_id, ResidencyReason::AssetReadFailed, std::move(f.text)));
  }
  // The bytes installed are the bytes that were hashed, even if the shell rewrote the
  // entry in place since.
  return install(kind, asset_id, std::string(cache_key), std::move(opened->bytes));
}

std::expected<RegistrationOutcome, ResidencyRefusal> AssetResidencyStore::install(AssetKind kind,
                                                                                  std::string_view asset_id,
                                                                                  std::string content_id,
                                                                                  std::vector<std::uint8_t> bytes) {
  // Read before the move on the next line empties `bytes`.
  const std::uint64_t length = bytes.size();
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  return install_bytes(kind, asset_id, std::move(content_id), std::move(shared), length);
}

// Expects an asset id without a registration, which both register functions ensure through
// existing(). The count of an entry then equals the number of ids that lead to it.
std::expected<RegistrationOutcome, ResidencyRefusal> AssetResidencyStore::install_bytes(
    AssetKind kind, std::string_view asset_id, std::string content_id,
    std::shared_ptr<const std::vector<std::uint8_t>> bytes, std::uint64_t length) {
  // Repeated here because register_bytes knows the content id only after hashing. A second id for
  // the same content raises the count and skips the decode and the charge.
  if (auto it = held_.find(key_of(kind, content_id)); it != held_.end()) {
    ++it->second.count;
    aliases_.insert_or_assign(key_of(kind, asset_id), content_id);
    return RegistrationOutcome{std::move(content_id), it->second.asset->length, RegistrationStatus::Registered};
  }
  // Everything is decided before anything changes: a refusal leaves the store as it was.
  std::optional<CabPcm> cab;
  std::uint64_t charge = length;
  // Only cabinet impulse responses are decoded; other kinds keep just their encoded bytes and are
  // charged for those alone.
  if (kind == AssetKind::CabIr) {
    auto decoded = media_decode::decode_bytes(*bytes, std::nullopt, cab_ir_sample_limit);
    if (!decoded) {
      const auto reason = decoded.error().kind == media_decode::DecodeFailureKind::TooLarge
                              ? ResidencyReason::AssetTooLarge
                              : ResidencyReason::AssetDecodeFailed;
      return std::unexpected(refusal(kind, asset_id, reason, decoded.error().message()));
    }
    std::uint64_t samples = 0;
    std::uint64_t pcm_bytes = 0;
    // The charge covers the encoded bytes and the decoded samples at four bytes each. A
    // 300,000-byte file that decodes to 48,000 frames in 2 planes makes 96,000 samples, 384,000
    // PCM bytes and a charge of 684,000. An overflow in any step is refused, since a wrapped sum
    // could look small enough to fit.
    if (__builtin_mul_overflow(decoded->frames, static_cast<std::uint64_t>(decoded->planes.size()), &samples) ||
        __builtin_mul_overflow(samples, std::uint64_t{4}, &pcm_bytes) ||
        __builtin_add_overflow(length, pcm_bytes, &charge)) {
      return std::unexpected(
          refusal(kind, asset_id, ResidencyReason::ResidencyBudgetExceeded, "Asset residency charge overflow"));
    }
    cab = std::move(*decoded);
  }
  std::uint64_t after = 0;
  // A total equal to the budget is accepted: with 268,000,000 bytes used, a charge of 435,456 fits
  // exactly and 435,457 is refused.
  if (__builtin_add_overflow(used_, charge, &after) || after > budget_) {
    return std::unexpected(refusal(kind, asset_id, ResidencyReason::ResidencyBudgetExceeded,
                                   "Asset would exceed the " + std::to_string(budget_ / 1'048'576) +
                                       " MiB residency budget"));
  }
  auto asset = std::make_shared<const HeldAsset>(HeldAsset{std::move(cab), std::move(bytes), length});
  // The charge is stored with the entry so that release subtracts the same amount that is added to
  // used_ here, decoded samples included.
  held_.insert_or_assign(key_of(kind, content_id), HeldEntry{std::move(asset), 1, charge});
  aliases_.insert_or_assign(key_of(kind, asset_id), content_id);
  used_ = after;
  return RegistrationOutcome{std::move(content_id), length, RegistrationStatus::Registered};
}

// Follows the asset id to its content id and then to the held entry. Its status is AlreadyResident
// because it reports an earlier registration and makes none.
std::optional<RegistrationOutcome> AssetResidencyStore::existing(AssetKind kind, std::string_view asset_id) const {
  auto alias = aliases_.find(key_of(kind, asset_id));
  if (alias == aliases_.end()) return std::nullopt;
  auto it = held_.find(key_of(kind, alias->second));
  if (it == held_.end()) return std::nullopt;
  return RegistrationOutcome{alias->second, it->second.asset->length, RegistrationStatus::AlreadyResident};
}

// The returned pointer shares ownership, so a reader keeps the asset alive after release has
// dropped the entry from held_.
std::shared_ptr<const HeldAsset> AssetResidencyStore::held(AssetKind kind, std::string_view asset_id) const {
  auto alias = aliases_.find(key_of(kind, asset_id));
  if (alias == aliases_.end()) return nullptr;
  auto it = held_.find(key_of(kind, alias->second));
  return it == held_.end() ? nullptr : it->second.asset;
}

// Asks only whether the id is registered, the same test the projections apply to their required
// assets.
bool AssetResidencyStore::contains(AssetKind kind, std::string_view asset_id) const {
  return aliases_.contains(key_of(kind, asset_id));
}

void AssetResidencyStore::release(AssetKind kind, std::string_view asset_id) {
  auto alias = aliases_.find(key_of(kind, asset_id));
  if (alias == aliases_.end()) return;
  // Copies the content id out of the alias, because the erase on the next line destroys the string
  // it came from.
  const AliasKey content = key_of(kind, alias->second);
  aliases_.erase(alias);
  auto it = held_.find(content);
  if (it == held_.end()) return;
  // With two ids on one content, the first release lowers the count from 2 to 1 and leaves the
  // entry and its charge in place; the second removes both.
  if (--it->second.count == 0) {
    // The budget is credited now, even while a reader still holds the bytes.
    used_ -= it->second.charge;
    held_.erase(it);
  }
}

// Each call also replaces the recorded states, so a second call with the same input and no change
// in between gives no transitions.
std::vector<asset_transition::KitResidencyTransition> AssetResidencyStore::project_kit_states(
    const std::vector<asset_transition::KitAssetRequirements>& kits, const std::vector<std::string>& unprepared) {
  return kit_history_->project(kits, unprepared, aliases_);
}

std::vector<asset_transition::EffectResidencyTransition> AssetResidencyStore::project_effect_states(
    const std::vector<asset_transition::EffectAssetRequirements>& effects,
    const std::vector<std::string>& unprepared) {
  return asset_transition::project(effect_states_, effects, unprepared, aliases_);
}

HostError asset_refusal(const ResidencyRefusal& r) {
  return HostError(HostError::AssetResidencyRefused{r.asset_id, r.text, std::string(kind_name(r.kind)),
                                                    std::string(reason_word(r.reason))});
}

}  // namespace tarvik_engine_host::asset_residency
