/*
 * Validates a RIFF sfbk image and flattens it into owned arrays. parse_with splits the bytes into
 * chunks, gathers the pdta records and the smpl data as views into the input, then decodes them
 * into the model. finish_bags has to run on both bag lists before build_zones, which indexes the
 * generators with the bag ends filled in and checked there. Failures travel as std::expected
 * values and the first one ends the parse, so the order of steps decides which message a caller
 * sees. The finished model holds copies only and does not depend on the input's lifetime.
 */
#include "sf3.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

#include "diag.hpp"

namespace tarvik_soundfont::sf3 {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Stored record sizes in bytes. They need not match sizeof of the model structs, which hold
// strings and derived fields, so records are decoded field by field and never cast.
constexpr std::size_t kPhdrSize = 38;
constexpr std::size_t kInstSize = 22;
constexpr std::size_t kBagSize = 4;
constexpr std::size_t kGenSize = 4;
constexpr std::size_t kModSize = 10;
constexpr std::size_t kShdrSize = 46;

// Generator operator numbers of the SoundFont 2 format. The first and last link a zone to the
// level below: an instrument number or a sample header number.
constexpr std::uint16_t kGenInstrument = 41;
constexpr std::uint16_t kGenKeyRange = 43;
constexpr std::uint16_t kGenVelRange = 44;
constexpr std::uint16_t kGenSampleId = 53;

// False when fewer than 4 bytes remain at the offset. The id must have at least 4 characters,
// because memcmp reads that many from it.
bool id_is(Bytes b, std::size_t at, std::string_view id) {
  return b.size() >= at + 4 && std::memcmp(b.data() + at, id.data(), 4) == 0;
}

// Little-endian field readers over one record chunk; a read past its end is Truncated.
std::expected<std::uint16_t, Sf3Error> u16(Bytes b, std::size_t at) {
  // Testing the offset first keeps the unsigned subtraction from wrapping, and subtracting avoids
  // an `at + 2` that could itself wrap.
  if (at > b.size() || b.size() - at < 2) {
    return std::unexpected(Sf3Error::truncated("u16"));
  }
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::expected<std::uint32_t, Sf3Error> u32(Bytes b, std::size_t at) {
  if (at > b.size() || b.size() - at < 4) {
    return std::unexpected(Sf3Error::truncated("u32"));
  }
  // Each byte is widened before its shift: a plain uint8_t promotes to int, where a top byte of
  // 0x80 shifted by 24 would land in the sign bit.
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Header chunks (phdr, inst, shdr) drop their terminal record.
std::size_t header_entries(std::size_t bytes, std::size_t record) {
  // 114 bytes of phdr give 114 / 38 - 1 = 2 presets, and a lone record gives 0. Callers check
  // alignment first, so a non-empty chunk has at least one record and the subtraction cannot wrap.
  return bytes == 0 ? 0 : bytes / record - 1;
}

// The result points into the list, so the vector must not grow or go away while the pointer is in
// use.
const Chunk* find(const std::vector<Chunk>& list, std::string_view id) {
  for (const Chunk& c : list) {
    if (c.id == id) {
      return &c;  // the first occurrence counts
    }
  }
  return nullptr;
}

std::expected<std::vector<BagRecord>, Sf3Error> bags(const Chunk& c) {
  std::vector<BagRecord> out;
  const std::size_t n = c.data.size() / kBagSize;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto g = u16(c.data, i * kBagSize);
    if (!g) return std::unexpected(g.error());
    auto m = u16(c.data, i * kBagSize + 2);
    if (!m) return std::unexpected(m.error());
    // Both end fields stay 0 here, since they depend on the following bag and the record totals;
    // finish_bags fills them in. The terminal bag is kept because its starts close the bag before
    // it.
    out.push_back({static_cast<std::uint16_t>(i), *g, 0, *m, 0});
  }
  return out;
}

std::expected<std::vector<GeneratorRecord>, Sf3Error> generators(const Chunk& c) {
  std::vector<GeneratorRecord> out;
  const std::size_t n = c.data.size() / kGenSize;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto op = u16(c.data, i * kGenSize);
    if (!op) return std::unexpected(op.error());
    auto amount = u16(c.data, i * kGenSize + 2);
    if (!amount) return std::unexpected(amount.error());
    out.push_back({*op, *amount});
  }
  return out;
}

std::expected<std::vector<ModulatorRecord>, Sf3Error> modulators(const Chunk& c) {
  std::vector<ModulatorRecord> out;
  const std::size_t n = c.data.size() / kModSize;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::array<std::uint16_t, 5> f{};
    for (std::size_t k = 0; k < f.size(); ++k) {
      auto v = u16(c.data, i * kModSize + 2 * k);
      if (!v) return std::unexpected(v.error());
      f[k] = *v;
    }
    // Only the third field is signed: a stored 0xFFFF becomes an amount of -1.
    out.push_back({f[0], f[1], static_cast<std::int16_t>(f[2]), f[3], f[4]});
  }
  return out;
}

// A required record chunk of a size that is a whole number of records.
std::expected<const Chunk*, Sf3Error> record_chunk(const std::vector<Chunk>& records, std::string_view id,
                                                   std::string_view missing, std::size_t record_size,
                                                   std::string_view alignment) {
  const Chunk* c = find(records, id);
  if (c == nullptr) {
    return std::unexpected(Sf3Error::invalid(missing));
  }
  // An empty chunk passes, since 0 is a multiple of any record size; it then decodes to an empty
  // list.
  if (c->data.size() % record_size != 0) {
    return std::unexpected(Sf3Error::invalid(alignment));
  }
  return c;
}

// Owner of a zone: the highest-numbered header whose bag index is at most the bag number,
// or 0 when there is none. Headers need not be sorted by bag index, so the lookup sorts
// them and keeps a running maximum of header numbers.
class OwnerLookup {
 public:
  // Bag indexes {0, 4, 2} sort to header order 0, 2, 1, giving keys 0, 2, 4 and running maxima 0,
  // 2, 2. Bag 3 then belongs to header 2, and so does bag 4, although header 1 starts exactly
  // there: the higher number wins.
  explicit OwnerLookup(std::vector<std::uint16_t> bag_indexes) {
    order_.resize(bag_indexes.size());
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    std::stable_sort(order_.begin(), order_.end(),
                     [&](std::size_t a, std::size_t b) { return bag_indexes[a] < bag_indexes[b]; });
    keys_.reserve(order_.size());
    best_.reserve(order_.size());
    std::size_t best = 0;
    for (std::size_t k = 0; k < order_.size(); ++k) {
      // Folding in the earlier maximum makes each entry answer for all the keys up to its
      // position, so a lookup needs one binary search and no scan.
      best = k == 0 ? order_[k] : std::max(best, order_[k]);
      keys_.push_back(bag_indexes[order_[k]]);
      best_.push_back(best);
    }
  }

  std::uint16_t owner(std::size_t bag_number) const {
    // Finds the first key above the bag number; the entry before it is the last one at or below.
    // With repeated keys this passes the whole run, so the maximum covers each header in it.
    const auto it = std::upper_bound(keys_.begin(), keys_.end(), bag_number,
                                     [](std::size_t v, std::uint16_t key) { return v < key; });
    // Reached when there are no headers or when even the smallest bag index lies above this bag.
    if (it == keys_.begin()) {
      return 0;
    }
    return static_cast<std::uint16_t>(best_[static_cast<std::size_t>(it - keys_.begin()) - 1]);
  }

 private:
  std::vector<std::size_t> order_;
  std::vector<std::uint16_t> keys_;
  std::vector<std::size_t> best_;
};

// Zone building, shared by both levels: `link_operator` is 41 (instrument) or 53 (sample).
template <typename Zone, typename Link>
std::expected<void, Sf3Error> build_zones(const std::vector<BagRecord>& bag_list,
                                          const std::vector<GeneratorRecord>& gens,
                                          std::uint16_t link_operator,
                                          const std::vector<std::uint16_t>& header_bag_indexes,
                                          std::vector<Zone>& zones, std::vector<std::uint16_t>& owners) {
  // The last bag only closes the one before it, so fewer than two bags describe no zone. This also
  // keeps the `size() - 1` reservations below from wrapping.
  if (bag_list.size() < 2) {
    return {};
  }
  const OwnerLookup lookup(header_bag_indexes);
  zones.reserve(bag_list.size() - 1);
  owners.reserve(bag_list.size() - 1);
  for (std::size_t b = 0; b + 1 < bag_list.size(); ++b) {
    const BagRecord& bag = bag_list[b];
    Zone z;
    z.index = bag.index;
    z.generator_start = bag.generator_start;
    z.generator_end = bag.generator_end;
    z.modulator_start = bag.modulator_start;
    z.modulator_end = bag.modulator_end;
    // The unchecked indexing relies on finish_bags having proved start <= end <= gens.size(). An
    // empty range leaves the link and both ranges unset.
    for (std::size_t g = bag.generator_start; g < bag.generator_end; ++g) {
      const GeneratorRecord& rec = gens[g];
      if (rec.operator_id == link_operator) {
        // Must be resolved at compile time, because each zone type has only one of the two
        // members. If the operator repeats within a bag, the last one stands.
        if constexpr (std::is_same_v<Link, std::uint16_t>) {
          z.instrument = rec.amount;
        } else {
          z.sample = static_cast<std::uint32_t>(rec.amount);
        }
      } else if (rec.operator_id == kGenKeyRange || rec.operator_id == kGenVelRange) {
        // The low byte is the lower bound and the high byte the upper: amount 0x7F3C means 60 to
        // 127. Equal bounds are a valid one-value range; a descending pair fails the whole parse.
        if (rec.hi() < rec.lo()) {
          return std::unexpected(Sf3Error::invalid("descending range"));
        }
        const KeyRange r{rec.lo(), rec.hi()};
        (rec.operator_id == kGenKeyRange ? z.key_range : z.velocity_range) = r;
      }
    }
    zones.push_back(z);
    // Pushed in step with the zone, so owners[n] belongs to zones[n].
    owners.push_back(lookup.owner(b));
  }
  return {};
}

}  // namespace

std::string Sf3Error::message() const {
  // Invalid is the fallback name, so a kind added to the enum prints as Invalid until it gets a
  // line here.
  std::string_view kind_name = "Invalid";
  if (kind == Kind::Truncated) kind_name = "Truncated";
  if (kind == Kind::Unsupported) kind_name = "Unsupported";
  std::string out(kind_name);
  out += '(';
  out += tarvik_common::diag::quoted(text);
  out += ')';
  return out;
}

// Walks one sequence at a time: the lead byte gives the length, the payload bits and the smallest
// code point allowed for that length. An empty string is well-formed.
bool is_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      // Stray continuation bytes (0x80 to 0xBF) and leads from 0xF8 up match none of the patterns.
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end cannot read
    // past the string.
    if (n - i < len) {
      return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) {
        return false;
      }
      // Each continuation byte adds 6 bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The minimum catches overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte sequence
    // must reach.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::expected<std::string, Sf3Error> text(std::span<const std::uint8_t> field) {
  const auto* begin = reinterpret_cast<const char*>(field.data());
  // A field without a zero byte is used whole, so a full 20-character name needs no terminator.
  // Bytes after the first zero are not checked.
  const std::size_t len = std::find(field.begin(), field.end(), std::uint8_t{0}) - field.begin();
  std::string_view view(begin, len);
  if (!is_utf8(view)) {
    return std::unexpected(Sf3Error::invalid("text"));
  }
  return std::string(view);
}

// The returned ids and data are views into the input, which must outlive them. Nested lists are
// not opened; parse_with calls this again on a LIST body. Empty input gives an empty list.
std::expected<std::vector<Chunk>, Sf3Error> chunks(std::span<const std::uint8_t> bytes) {
  std::vector<Chunk> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 8) {
      return std::unexpected(Sf3Error::truncated("chunk header"));
    }
    // Dereferencing without a test is fine because the 8-byte header was just checked to be
    // present.
    const std::uint32_t size = *u32(bytes, at + 4);
    // 64-bit sums: size + pad near 2^32 must not wrap past the check.
    const std::uint64_t padded = static_cast<std::uint64_t>(size) + (size & 1U);
    if (padded > bytes.size() - at - 8) {
      return std::unexpected(Sf3Error::truncated("chunk data"));
    }
    // The data view leaves out the pad byte, so a size of 5 yields 5 bytes while the walk below
    // advances 8 + 6 = 14.
    out.push_back({std::string_view(reinterpret_cast<const char*>(bytes.data() + at), 4),
                   bytes.subspan(at + 8, size), size});
    at += 8 + static_cast<std::size_t>(padded);
  }
  return out;
}

// True when at least one preset sits in bank MSB 120 or 127 and each such preset has a program
// from the list or 127. A single unlisted program there decides against the bank, whatever the
// others hold. If the spans differ in length, the extra entries are ignored.
bool parse_internal(std::span<const std::uint8_t> bank_msb, std::span<const std::uint16_t> programs) {
  static constexpr std::array<std::uint16_t, 32> kXgPrograms = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  16,
                                                                17, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,
                                                                40, 41, 48, 56, 57, 58, 64, 65, 66, 126};
  bool any = false;
  for (std::size_t i = 0; i < bank_msb.size() && i < programs.size(); ++i) {
    // Presets in other banks have no say either way.
    if (bank_msb[i] != 120 && bank_msb[i] != 127) {
      continue;
    }
    const std::uint16_t p = programs[i];
    const bool listed = p == 127 || std::find(kXgPrograms.begin(), kXgPrograms.end(), p) != kXgPrograms.end();
    if (!listed) {
      return false;
    }
    any = true;
  }
  // Still false if no preset was in one of the two banks, so a bank without any is not taken for
  // XG.
  return any;
}

// A bag ends where the next one starts, and the last ends at the total. Generator starts 0, 3, 5
// with a total of 5 give ends 3, 5, 5. On failure the bags before the bad one have already been
// filled in.
std::expected<void, Sf3Error> finish_bags(std::vector<BagRecord>& list, std::size_t generator_total,
                                          std::size_t modulator_total) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    BagRecord& b = list[i];
    const bool last = i + 1 == list.size();
    const std::size_t gen_end = last ? generator_total : list[i + 1].generator_start;
    const std::size_t mod_end = last ? modulator_total : list[i + 1].modulator_start;
    // Together these tests force the starts to be non-descending and within the record arrays,
    // which build_zones needs to index them. Equal neighbours are accepted as an empty bag.
    if (b.generator_start > gen_end || gen_end > generator_total || b.modulator_start > mod_end ||
        mod_end > modulator_total) {
      return std::unexpected(Sf3Error::invalid("bag index"));
    }
    b.generator_end = static_cast<std::uint16_t>(gen_end);
    b.modulator_end = static_cast<std::uint16_t>(mod_end);
  }
  return {};
}

std::expected<SoundFont, Sf3Error> parse(std::span<const std::uint8_t> bytes) {
  return parse_with(bytes, false);
}

std::expected<SoundFont, Sf3Error> parse_with(std::span<const std::uint8_t> bytes, bool skip_sample_data) {
  // 1. Magic.
  if (bytes.size() <= 11 || !id_is(bytes, 0, "RIFF") || !id_is(bytes, 8, "sfbk")) {
    return std::unexpected(Sf3Error::unsupported("not RIFF sfbk"));
  }
  // 2. RIFF size.
  const std::uint32_t riff_size = *u32(bytes, 4);
  // The RIFF size counts from offset 8 and includes the 4-byte form type, hence the minimum of 4.
  // The sum is 64-bit so that a size near 2^32 cannot wrap. Input beyond the declared end is not
  // read.
  if (riff_size < 4 || static_cast<std::uint64_t>(riff_size) + 8 > bytes.size()) {
    return std::unexpected(Sf3Error::truncated("RIFF"));
  }
  // 3. The whole top-level walk.
  auto top = chunks(bytes.subspan(12, static_cast<std::size_t>(riff_size) - 4));
  if (!top) {
    return std::unexpected(top.error());
  }
  // 4. LIST chunks only; "pdta" records gathered, the last "smpl" kept.
  std::vector<Chunk> records;
  // Optional rather than an empty span, so that a smpl chunk of zero length still counts as
  // present.
  std::optional<Bytes> smpl;
  for (const Chunk& c : *top) {
    // The size test guarantees the 4 bytes of the list type read just below.
    if (c.id != "LIST" || c.size < 4) {
      return std::unexpected(Sf3Error::unsupported("top-level chunk"));
    }
    const std::string_view list_type(reinterpret_cast<const char*>(c.data.data()), 4);
    // Done for unknown list types too, so broken chunk framing in a list that is otherwise ignored
    // still fails the parse.
    auto sub = chunks(c.data.subspan(4));
    if (!sub) {
      return std::unexpected(sub.error());
    }
    if (list_type == "pdta") {
      // Appending keeps file order across several pdta lists, and find later takes the earliest
      // chunk of an id.
      records.insert(records.end(), sub->begin(), sub->end());
    } else if (list_type == "sdta") {
      for (const Chunk& s : *sub) {
        if (s.id == "smpl") {
          smpl = s.data;
        }
      }
    }
  }
  // 5.
  if (!smpl) {
    // Required even when the caller skips the sample data, because the sample headers are checked
    // against its size.
    return std::unexpected(Sf3Error::invalid("missing sdta/smpl"));
  }
  SoundFont bank;
  // 6. Preset headers.
  auto phdr = record_chunk(records, "phdr", "missing phdr", kPhdrSize, "PHDR alignment");
  if (!phdr) return std::unexpected(phdr.error());
  const Bytes ph = (*phdr)->data;
  const std::size_t preset_count = header_entries(ph.size(), kPhdrSize);
  bank.presets.reserve(preset_count);
  std::vector<std::uint16_t> programs;
  programs.reserve(preset_count);
  for (std::size_t i = 0; i < preset_count; ++i) {
    const std::size_t at = i * kPhdrSize;
    // The terminal record is outside the loop, so its name is not checked. Within the loop these
    // reads stay in range, since the chunk is a whole number of records.
    auto name = text(ph.subspan(at, 20));
    if (!name) return std::unexpected(name.error());
    auto preset = u16(ph, at + 20);
    if (!preset) return std::unexpected(preset.error());
    auto wbank = u16(ph, at + 22);
    if (!wbank) return std::unexpected(wbank.error());
    auto bag = u16(ph, at + 24);
    if (!bag) return std::unexpected(bag.error());
    bank.presets.push_back({std::move(*name), static_cast<std::uint16_t>(i), *wbank, *preset, *bag});
    programs.push_back(*preset);
  }
  // 7. wBank columns and the XG test.
  bank.bank_msb.reserve(preset_count);
  bank.bank_lsb.reserve(preset_count);
  bank.drum_bit.reserve(preset_count);
  for (const RawPresetHeader& p : bank.presets) {
    // wBank 0x0279 splits into MSB 121, LSB 2 and drum bit 0; wBank 128 gives MSB 0, LSB 0 and
    // drum bit 1.
    bank.bank_msb.push_back(static_cast<std::uint8_t>(p.bank & 0x7F));
    bank.bank_lsb.push_back(static_cast<std::uint8_t>(p.bank >> 8));
    bank.drum_bit.push_back((p.bank & 0x80) != 0 ? 1 : 0);
  }
  // Needs the MSB column just built and the program list, which both follow preset order.
  bank.xg_bank = parse_internal(bank.bank_msb, programs);
  // 8. Instrument headers.
  auto inst = record_chunk(records, "inst", "missing inst", kInstSize, "INST alignment");
  if (!inst) return std::unexpected(inst.error());
  const Bytes ih = (*inst)->data;
  const std::size_t instrument_count = header_entries(ih.size(), kInstSize);
  bank.instruments.reserve(instrument_count);
  for (std::size_t i = 0; i < instrument_count; ++i) {
    const std::size_t at = i * kInstSize;
    auto name = text(ih.subspan(at, 20));
    if (!name) return std::unexpected(name.error());
    auto bag = u16(ih, at + 20);
    if (!bag) return std::unexpected(bag.error());
    bank.instruments.push_back({std::move(*name), static_cast<std::uint16_t>(i), *bag});
  }
  // 9-11. Bags, generators, modulators.
  auto pbag = record_chunk(records, "pbag", "missing pbag", kBagSize, "PBAG alignment");
  // The six chunks are looked up and size-checked before any is decoded, so a missing imod is
  // reported ahead of trouble in the bag contents.
  if (!pbag) return std::unexpected(pbag.error());
  auto ibag = record_chunk(records, "ibag", "missing ibag", kBagSize, "PBAG alignment");
  if (!ibag) return std::unexpected(ibag.error());
  auto pgen = record_chunk(records, "pgen", "missing pgen", kGenSize, "PGEN alignment");
  if (!pgen) return std::unexpected(pgen.error());
  auto igen = record_chunk(records, "igen", "missing igen", kGenSize, "PGEN alignment");
  if (!igen) return std::unexpected(igen.error());
  auto pmod = record_chunk(records, "pmod", "missing pmod", kModSize, "PMOD alignment");
  if (!pmod) return std::unexpected(pmod.error());
  auto imod = record_chunk(records, "imod", "missing imod", kModSize, "PMOD alignment");
  if (!imod) return std::unexpected(imod.error());
  auto pb = bags(**pbag);
  if (!pb) return std::unexpected(pb.error());
  auto ib = bags(**ibag);
  if (!ib) return std::unexpected(ib.error());
  auto pg = generators(**pgen);
  if (!pg) return std::unexpected(pg.error());
  auto ig = generators(**igen);
  if (!ig) return std::unexpected(ig.error());
  auto pm = modulators(**pmod);
  if (!pm) return std::unexpected(pm.error());
  auto im = modulators(**imod);
  if (!im) return std::unexpected(im.error());
  // The lists move into the model before finish_bags, which edits them in place there and takes
  // the totals from the sizes of the stored arrays.
  bank.preset_bags = std::move(*pb);
  bank.instrument_bags = std::move(*ib);
  bank.preset_generators = std::move(*pg);
  bank.instrument_generators = std::move(*ig);
  bank.preset_modulators = std::move(*pm);
  bank.instrument_modulators = std::move(*im);
  // 12.
  if (auto r = finish_bags(bank.preset_bags, bank.preset_generators.size(), bank.preset_modulators.size());
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = finish_bags(bank.instrument_bags, bank.instrument_generators.size(),
                           bank.instrument_modulators.size());
      !r) {
    return std::unexpected(r.error());
  }
  // 13. Sample headers.
  auto shdr = record_chunk(records, "shdr", "missing shdr", kShdrSize, "SHDR alignment");
  if (!shdr) return std::unexpected(shdr.error());
  const Bytes sh = (*shdr)->data;
  const std::size_t sample_count = header_entries(sh.size(), kShdrSize);
  // Held in 64 bits for the range checks below, which must not wrap.
  const std::uint64_t smpl_size = smpl->size();
  bank.samples.reserve(sample_count);
  for (std::size_t i = 0; i < sample_count; ++i) {
    const std::size_t at = i * kShdrSize;
    RawSampleHeader h;
    auto name = text(sh.subspan(at, 20));
    if (!name) return std::unexpected(name.error());
    h.name = std::move(*name);
    h.index = static_cast<std::uint32_t>(i);
    std::array<std::uint32_t, 5> f{};
    for (std::size_t k = 0; k < f.size(); ++k) {
      auto v = u32(sh, at + 20 + 4 * k);
      if (!v) return std::unexpected(v.error());
      f[k] = *v;
    }
    h.start = f[0];
    h.end = f[1];
    h.loop_start = f[2];
    h.loop_end = f[3];
    h.sample_rate = f[4];
    const std::uint8_t pitch = sh[at + 40];
    // Key numbers stop at 127, so larger stored values fall back to 60, middle C.
    h.original_pitch = pitch >= 128 ? 60 : pitch;
    h.pitch_correction = static_cast<std::int8_t>(sh[at + 41]);
    auto link = u16(sh, at + 42);
    if (!link) return std::unexpected(link.error());
    auto type = u16(sh, at + 44);
    if (!type) return std::unexpected(type.error());
    h.sample_link = *link;
    h.sample_type = *type;
    // Bit 0x10 marks an Ogg Vorbis sample and changes the unit of start and end from frames to
    // bytes, so the two branches need different limits.
    if ((h.sample_type & 0x10) != 0) {
      // The order matters: the first test keeps the subtraction from wrapping, and the second
      // ensures 4 bytes are there to compare with the Ogg page marker.
      if (h.start > smpl_size || smpl_size - h.start < 4 || !id_is(*smpl, h.start, "OggS")) {
        return std::unexpected(Sf3Error::invalid("compressed sample is not OggS"));
      }
      if (h.start > h.end) {
        return std::unexpected(Sf3Error::invalid("descending sample range"));
      }
      if (h.end > smpl_size) {
        return std::unexpected(Sf3Error::invalid("sample byte range"));
      }
      h.compressed = CompressedRange{h.start, h.end};
    } else {
      if (h.start > h.end) {
        return std::unexpected(Sf3Error::invalid("descending sample range"));
      }
      // A frame is 2 bytes, so a chunk of 1000 bytes allows an end of up to 500. The product is
      // 64-bit because an end of 0x80000000 would double to 0 in 32 bits.
      if (2 * static_cast<std::uint64_t>(h.end) > smpl_size) {
        return std::unexpected(Sf3Error::invalid("sample frame range"));
      }
    }
    bank.samples.push_back(std::move(h));
  }
  // 14. Zones.
  std::vector<std::uint16_t> preset_bag_indexes;
  // The bag indexes are copied in header order, so that the positions OwnerLookup returns are
  // preset and instrument numbers.
  preset_bag_indexes.reserve(bank.presets.size());
  for (const auto& p : bank.presets) preset_bag_indexes.push_back(p.bag_index);
  std::vector<std::uint16_t> instrument_bag_indexes;
  instrument_bag_indexes.reserve(bank.instruments.size());
  for (const auto& p : bank.instruments) instrument_bag_indexes.push_back(p.bag_index);
  // The Link argument picks the zone member to fill and has to agree with the operator passed:
  // uint16_t with kGenInstrument here, uint32_t with kGenSampleId below.
  if (auto r = build_zones<PresetZone, std::uint16_t>(bank.preset_bags, bank.preset_generators,
                                                      kGenInstrument, preset_bag_indexes, bank.preset_zones,
                                                      bank.preset_zone_owners);
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = build_zones<InstrumentZone, std::uint32_t>(bank.instrument_bags, bank.instrument_generators,
                                                          kGenSampleId, instrument_bag_indexes,
                                                          bank.instrument_zones, bank.instrument_zone_owners);
      !r) {
    return std::unexpected(r.error());
  }
  // 15.
  if (!skip_sample_data) {
    // Copied last, so a bank that fails a check does not pay for duplicating its largest chunk.
    bank.sample_data.assign(smpl->begin(), smpl->end());
  }
  return bank;
}

}  // namespace tarvik_soundfont::sf3
