#include "pcm.hpp"

#include <ogg/ogg.h>
#include <openssl/evp.h>
#include <sched.h>
#include <vorbis/codec.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "diag.hpp"
#include "named_thread.hpp"

namespace tarvik_soundfont::pcm {
namespace {

constexpr float kMaxSample = 32767.0F / 32768.0F;
constexpr std::size_t kFeedBytes = 64 * 1024;
// A thread's decode buffer above this many frames (16 MiB) is released after its stream.
constexpr std::size_t kKeptScratchFrames = std::size_t{1} << 22;

PcmError budget_exceeded() { return PcmError::invalid("decoded samples exceed 4 GiB"); }

// The texts of libvorbis's negative return codes.
std::string vorbis_error_text(int code) {
  switch (code) {
    case OV_FALSE:
      return "no data available";
    case OV_HOLE:
      return "interruption in the data";
    case OV_EREAD:
      return "read error";
    case OV_EFAULT:
      return "internal decoder fault";
    case OV_EIMPL:
      return "feature not implemented";
    case OV_EINVAL:
      return "invalid argument";
    case OV_ENOTVORBIS:
      return "not Vorbis data";
    case OV_EBADHEADER:
      return "invalid Vorbis header";
    case OV_EVERSION:
      return "Vorbis version mismatch";
    case OV_ENOTAUDIO:
      return "packet is not audio";
    case OV_EBADPACKET:
      return "invalid packet";
    case OV_EBADLINK:
      return "invalid stream link";
    case OV_ENOSEEK:
      return "stream is not seekable";
    default:
      return "Vorbis error " + std::to_string(code);
  }
}

// Per-thread decode buffer of `decode_ogg`, released by `decode_bank_planes` when done:
// grown without zero-filling (every frame is written before it is read).
struct Scratch {
  std::unique_ptr<float[]> data;
  std::size_t size = 0;
  std::size_t capacity = 0;

  void reserve(std::size_t n) {
    if (n <= capacity) return;
    auto bigger = std::make_unique_for_overwrite<float[]>(n);
    if (size > 0) std::memcpy(bigger.get(), data.get(), size * sizeof(float));
    data = std::move(bigger);
    capacity = n;
  }
  // Room for `n` more frames; returns where they go.
  float* extend(std::size_t n) {
    if (size + n > capacity) reserve(std::max(size + n, capacity * 2));
    float* at = data.get() + size;
    size += n;
    return at;
  }
  void release() {
    data.reset();
    size = 0;
    capacity = 0;
  }
};
thread_local Scratch t_scratch;

// One stream's codec set-up (identification and set-up headers); cleared when the last
// holder lets go.
struct InfoBox {
  vorbis_info info{};
  InfoBox() { vorbis_info_init(&info); }
  ~InfoBox() { vorbis_info_clear(&info); }
  InfoBox(const InfoBox&) = delete;
  InfoBox& operator=(const InfoBox&) = delete;
};

// The set-up this thread decoded with last, by the bytes of its identification and set-up
// headers. The streams of a bank are mostly encoded alike: a stream whose two headers
// equal these bytes decodes with this set-up (its codebooks already built by libvorbis)
// instead of parsing and building its own, which gives the same samples.
struct SetupCache {
  std::vector<unsigned char> id_header;
  std::vector<unsigned char> setup_header;
  std::shared_ptr<InfoBox> box;
};
thread_local SetupCache t_setup;

// Owns libogg and libvorbis state for one stream; clears what was initialised.
struct VorbisStream {
  ogg_sync_state sync{};
  ogg_stream_state stream{};
  std::shared_ptr<InfoBox> own = std::make_shared<InfoBox>();
  vorbis_info* info = &own->info;  // the set-up decoded with: own, or a cached one
  std::shared_ptr<InfoBox> cached;
  vorbis_comment comment{};
  vorbis_dsp_state dsp{};
  vorbis_block block{};
  bool stream_ready = false;
  bool dsp_ready = false;
  bool block_ready = false;

  VorbisStream() {
    ogg_sync_init(&sync);
    vorbis_comment_init(&comment);
  }
  ~VorbisStream() {
    if (block_ready) vorbis_block_clear(&block);
    if (dsp_ready) vorbis_dsp_clear(&dsp);
    vorbis_comment_clear(&comment);
    if (stream_ready) ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
  }
  VorbisStream(const VorbisStream&) = delete;
  VorbisStream& operator=(const VorbisStream&) = delete;
};

float clamp_sample(float v) noexcept {
  if (std::isnan(v)) {
    return 0.0F;
  }
  return std::min(std::max(v, -1.0F), kMaxSample);
}

std::string to_hex(const unsigned char* digest, unsigned len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(len) * 2, '0');
  for (unsigned i = 0; i < len; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

// Runs body(i) for i in [0, count) on `workers` threads (the caller among them), handing
// indexes out in order. A thread that cannot start leaves its share to the others.
void run_pool(std::size_t count, unsigned workers, const std::function<void(std::size_t)>& body) {
  std::atomic<std::size_t> next{0};
  auto loop = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      body(i);
    }
  };
  std::vector<std::thread> threads;
  const unsigned extra = workers > 1 ? std::min<std::size_t>(workers - 1, count) : 0;
  for (unsigned t = 0; t < extra; ++t) {
    auto th = tarvik_common::named_thread::start("soundfont-decode-" + std::to_string(t), loop);
    if (th) {
      threads.push_back(std::move(*th));
    }
  }
  loop();
  for (auto& th : threads) {
    th.join();
  }
}

// The granule position of the last page found in `range`, or -1.
std::int64_t last_page_granule(std::span<const std::uint8_t> range) {
  if (range.size() < 27) {
    return -1;
  }
  for (std::size_t at = range.size() - 27 + 1; at-- > 0;) {
    if (std::memcmp(range.data() + at, "OggS", 4) == 0 && range[at + 4] == 0) {
      std::uint64_t g = 0;
      for (int k = 7; k >= 0; --k) {
        g = (g << 8) | range[at + 6 + static_cast<std::size_t>(k)];
      }
      return static_cast<std::int64_t>(g);
    }
  }
  return -1;
}

}  // namespace

std::string PcmError::message() const {
  std::string_view kind_name = "Invalid";
  switch (kind) {
    case Kind::Io:
      kind_name = "Io";
      break;
    case Kind::Json:
      kind_name = "Json";
      break;
    case Kind::HashMismatch:
      kind_name = "HashMismatch";
      break;
    case Kind::Invalid:
      kind_name = "Invalid";
      break;
    case Kind::Decode:
      kind_name = "Decode";
      break;
  }
  std::string out(kind_name);
  out += '(';
  out += tarvik_common::diag::quoted(text);
  out += ')';
  return out;
}

bool FrameBudget::take(std::uint64_t frames) noexcept {
  std::uint64_t left = left_.load(std::memory_order_relaxed);
  do {
    if (frames > left || exhausted_.load(std::memory_order_relaxed)) {
      exhausted_.store(true, std::memory_order_release);
      return false;
    }
  } while (!left_.compare_exchange_weak(left, left - frames, std::memory_order_relaxed));
  return true;
}

unsigned default_workers() noexcept {
  // The processors this process may run on (a start under an affinity mask gets no more
  // threads than it has processors), else the machine's.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

bool is_decoded(const sf3::RawSampleHeader& header) noexcept { return header.name != "EOS"; }

std::string hash(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    return std::string(64, '0');
  }
  return to_hex(digest, len);
}

std::string plane_digest(std::span<const float> plane) {
  static_assert(std::endian::native == std::endian::little, "planes are digested as little-endian bytes");
  return hash(std::span(reinterpret_cast<const std::uint8_t*>(plane.data()), plane.size_bytes()));
}

std::expected<std::vector<float>, PcmError> decode_ogg(std::span<const std::uint8_t> sample_bytes,
                                                       std::uint32_t sample_index, std::uint64_t start,
                                                       std::uint64_t end, std::uint32_t channels,
                                                       std::uint32_t sample_rate) {
  FrameBudget budget(kMaxTotalFrames);
  return decode_ogg(sample_bytes, sample_index, start, end, channels, sample_rate, budget);
}

std::expected<std::vector<float>, PcmError> decode_ogg(std::span<const std::uint8_t> sample_bytes,
                                                       std::uint32_t /*sample_index*/, std::uint64_t start,
                                                       std::uint64_t end, std::uint32_t channels,
                                                       std::uint32_t sample_rate, FrameBudget& budget) {
  if (end < start || end > sample_bytes.size()) {
    return std::unexpected(PcmError::invalid("Ogg range"));
  }
  const auto range =
      sample_bytes.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
  if (range.size() < 4 || std::memcmp(range.data(), "OggS", 4) != 0) {
    return std::unexpected(PcmError::invalid("empty Ogg range"));
  }
  VorbisStream s;
  // Decoded into this thread's scratch buffer (its pages stay mapped from one stream to the
  // next), then copied once into a plane of the exact length.
  Scratch& out = t_scratch;
  out.size = 0;
  // However the stream ends, a very long one does not leave its buffer behind.
  struct Shrink {
    Scratch& scratch;
    ~Shrink() {
      if (scratch.capacity > kKeptScratchFrames) scratch.release();
    }
  } shrink{out};
  if (const std::int64_t g = last_page_granule(range); g > 0) {
    const std::uint64_t hint =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(g), 64 * std::uint64_t{range.size()});
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(hint + 8192, kMaxOggFrames)));
  }
  std::size_t fed = 0;
  int headers = 0;
  std::vector<unsigned char> id_header;
  std::int64_t last_granule = -1;
  std::size_t last_packet_frames = 0;
  bool ended = false;
  while (!ended) {
    ogg_page page;
    const int got = ogg_sync_pageout(&s.sync, &page);
    if (got == 0) {
      if (fed == range.size()) {
        break;
      }
      const std::size_t n = std::min(kFeedBytes, range.size() - fed);
      char* buffer = ogg_sync_buffer(&s.sync, static_cast<long>(n));
      if (buffer == nullptr) {
        return std::unexpected(PcmError::decode(vorbis_error_text(OV_EFAULT)));
      }
      std::memcpy(buffer, range.data() + fed, n);
      ogg_sync_wrote(&s.sync, static_cast<long>(n));
      fed += n;
      continue;
    }
    if (got < 0) {
      continue;  // bytes skipped to the next capture pattern; a lost page shows as a hole
    }
    if (!s.stream_ready) {
      ogg_stream_init(&s.stream, ogg_page_serialno(&page));
      s.stream_ready = true;
    }
    if (ogg_page_serialno(&page) != s.stream.serialno) {
      continue;  // another logical stream
    }
    if (ogg_stream_pagein(&s.stream, &page) != 0) {
      return std::unexpected(PcmError::decode(vorbis_error_text(OV_EREAD)));
    }
    last_granule = ogg_page_granulepos(&page);
    ended = ogg_page_eos(&page) != 0;
    for (;;) {
      ogg_packet packet;
      const int pr = ogg_stream_packetout(&s.stream, &packet);
      if (pr == 0) {
        break;
      }
      if (pr < 0) {
        return std::unexpected(PcmError::decode(vorbis_error_text(OV_HOLE)));
      }
      if (headers < 3) {
        const std::span<const unsigned char> bytes(packet.packet, static_cast<std::size_t>(packet.bytes));
        if (headers == 0) {
          id_header.assign(bytes.begin(), bytes.end());
        }
        // The set-up header: the cached set-up when both headers are the ones it came from
        // (the identification header and comments have been read into this stream's own
        // state as usual, so the checks of the set-up header would pass alike).
        const bool reuse = headers == 2 && t_setup.box && std::ranges::equal(t_setup.id_header, id_header) &&
                           std::ranges::equal(t_setup.setup_header, bytes);
        if (reuse) {
          s.cached = t_setup.box;
          s.info = &s.cached->info;
        } else {
          const int hr = vorbis_synthesis_headerin(s.info, &s.comment, &packet);
          if (hr < 0) {
            return std::unexpected(PcmError::decode(vorbis_error_text(hr)));
          }
        }
        if (++headers == 3) {
          if (s.info->channels < 0 || static_cast<std::uint32_t>(s.info->channels) != channels ||
              s.info->rate < 0 || static_cast<std::uint64_t>(s.info->rate) != sample_rate) {
            return std::unexpected(PcmError::invalid("Ogg format"));
          }
          if (vorbis_synthesis_init(&s.dsp, s.info) != 0) {
            return std::unexpected(PcmError::decode(vorbis_error_text(OV_EFAULT)));
          }
          s.dsp_ready = true;
          if (!reuse) {
            // Built codebooks and all: kept for the next stream of this thread.
            t_setup.id_header = std::move(id_header);
            t_setup.setup_header.assign(bytes.begin(), bytes.end());
            t_setup.box = s.own;
          }
          if (vorbis_block_init(&s.dsp, &s.block) != 0) {
            return std::unexpected(PcmError::decode(vorbis_error_text(OV_EFAULT)));
          }
          s.block_ready = true;
        }
        continue;
      }
      // Handed over without granule position or end mark, so the decoder trims nothing
      // itself; the last page's granule is applied below.
      ogg_packet audio = packet;
      audio.granulepos = -1;
      audio.e_o_s = 0;
      const int sr = vorbis_synthesis(&s.block, &audio);
      if (sr != 0) {
        return std::unexpected(PcmError::decode(vorbis_error_text(sr)));
      }
      const int br = vorbis_synthesis_blockin(&s.dsp, &s.block);
      if (br != 0) {
        return std::unexpected(PcmError::decode(vorbis_error_text(br)));
      }
      std::size_t added = 0;
      float** pcm = nullptr;
      for (int n = vorbis_synthesis_pcmout(&s.dsp, &pcm); n > 0; n = vorbis_synthesis_pcmout(&s.dsp, &pcm)) {
        const auto frames = static_cast<std::size_t>(n);
        if (out.size + frames > kMaxOggFrames) {
          return std::unexpected(PcmError::invalid("Ogg frames"));
        }
        if (!budget.take(frames)) {
          return std::unexpected(budget_exceeded());
        }
        const float* first = pcm[0];
        float* to = out.extend(frames);
        for (std::size_t k = 0; k < frames; ++k) {
          to[k] = clamp_sample(first[k]);
        }
        vorbis_synthesis_read(&s.dsp, n);
        added += frames;
      }
      last_packet_frames = added;
    }
  }
  if (headers < 3) {
    return std::unexpected(PcmError::decode(vorbis_error_text(headers == 0 ? OV_ENOTVORBIS : OV_EBADHEADER)));
  }
  if (last_granule >= 0) {
    const std::uint64_t n = out.size;
    const std::uint64_t floor = n - last_packet_frames;
    const std::uint64_t keep = std::min(std::max(static_cast<std::uint64_t>(last_granule), floor), n);
    out.size = static_cast<std::size_t>(keep);
  }
  if (out.size == 0) {
    return std::unexpected(PcmError::invalid("Ogg frames"));
  }
  return std::vector<float>(out.data.get(), out.data.get() + out.size);
}

std::expected<Plane, PcmError> decode_bank_sample(const sf3::SoundFont& bank, std::size_t index) {
  FrameBudget budget(kMaxTotalFrames);
  return decode_bank_sample(bank, index, budget);
}

std::expected<Plane, PcmError> decode_bank_sample(const sf3::SoundFont& bank, std::size_t index,
                                                  FrameBudget& budget) {
  if (index >= bank.samples.size()) {
    return std::unexpected(PcmError::invalid("sample header index"));
  }
  const sf3::RawSampleHeader& h = bank.samples[index];
  if (h.compressed) {
    auto plane = decode_ogg(bank.sample_data, h.index, h.compressed->byte_start, h.compressed->byte_end, 1,
                            h.sample_rate, budget);
    if (!plane) {
      return std::unexpected(plane.error());
    }
    return std::make_shared<const std::vector<float>>(std::move(*plane));
  }
  const std::uint64_t byte_start = 2 * static_cast<std::uint64_t>(h.start);
  const std::uint64_t byte_end = 2 * static_cast<std::uint64_t>(h.end);
  if (byte_start > byte_end || byte_end > bank.sample_data.size()) {
    return std::unexpected(PcmError::invalid("sample byte range"));
  }
  const std::size_t frames = static_cast<std::size_t>(h.end - h.start);
  if (!budget.take(frames)) {
    return std::unexpected(budget_exceeded());
  }
  std::vector<float> plane(frames);
  const std::uint8_t* src = bank.sample_data.data() + byte_start;
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(src[2 * i] | (src[2 * i + 1] << 8)));
    plane[i] = static_cast<float>(v) * (1.0F / 32768.0F);
  }
  return std::make_shared<const std::vector<float>>(std::move(plane));
}

std::uint64_t expected_frames(const sf3::SoundFont& bank) {
  std::uint64_t total = 0;
  for (const sf3::RawSampleHeader& h : bank.samples) {
    if (!is_decoded(h)) {
      continue;
    }
    if (h.compressed) {
      const auto& r = *h.compressed;
      if (r.byte_start <= r.byte_end && r.byte_end <= bank.sample_data.size()) {
        const std::int64_t g =
            last_page_granule(std::span(bank.sample_data).subspan(r.byte_start, r.byte_end - r.byte_start));
        if (g > 0) {
          total += std::min<std::uint64_t>(static_cast<std::uint64_t>(g), kMaxOggFrames);
        }
      }
    } else if (h.end > h.start) {
      total += h.end - h.start;
    }
  }
  return total;
}

std::expected<std::vector<IndexedPlane>, PcmError> decode_bank_planes(const sf3::SoundFont& bank) {
  return decode_bank_planes(bank, DecodeOptions{default_workers()});
}

namespace {

// The decoding work of one selected sample, for handing out the biggest first: its
// compressed bytes, or its 16-bit bytes.
std::uint64_t decode_weight(const sf3::RawSampleHeader& h) noexcept {
  if (h.compressed) {
    return h.compressed->byte_end >= h.compressed->byte_start ? h.compressed->byte_end - h.compressed->byte_start : 0;
  }
  return h.end >= h.start ? 2 * std::uint64_t{h.end - h.start} : 0;
}

// Every selected sample decoded, in header order: the budget's failure when it ran out,
// else the first failure in that order. With `digests`, each plane is digested by the
// thread that decoded it, right after decoding (while its samples are still in that core's
// cache). Samples are handed out biggest first so that no long sample starts last and
// leaves the other threads idle. Every sample is decoded even after a failure: whether the
// budget runs out then depends only on the bank (each sample takes the frames it decodes
// to, or up to its own failure), never on which thread got there first.
std::expected<std::vector<IndexedPlane>, PcmError> decode_selected(const sf3::SoundFont& bank,
                                                                   const DecodeOptions& options,
                                                                   std::vector<std::string>* digests) {
  if (expected_frames(bank) > options.max_total_frames) {
    return std::unexpected(budget_exceeded());
  }
  std::vector<std::uint32_t> selected;
  std::vector<std::uint64_t> weights;
  for (const sf3::RawSampleHeader& h : bank.samples) {
    if (is_decoded(h)) {
      selected.push_back(h.index);
      weights.push_back(decode_weight(h));
    }
  }
  std::vector<std::size_t> order(selected.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });
  std::vector<std::optional<std::expected<Plane, PcmError>>> results(selected.size());
  if (digests != nullptr) {
    digests->assign(selected.size(), std::string());
  }
  FrameBudget budget(options.max_total_frames);
  run_pool(selected.size(), options.workers, [&](std::size_t turn) {
    const std::size_t i = order[turn];
    auto plane = decode_bank_sample(bank, selected[i], budget);
    if (plane && digests != nullptr && !budget.exhausted()) {
      (*digests)[i] = plane_digest(**plane);
    }
    results[i] = std::move(plane);
  });
  t_scratch.release();  // the calling thread's buffer and set-up (workers have ended)
  t_setup = SetupCache{};
  if (budget.exhausted()) {
    return std::unexpected(budget_exceeded());
  }
  for (const auto& result : results) {
    if (!*result) {
      return std::unexpected(result->error());
    }
  }
  std::vector<IndexedPlane> planes;
  planes.reserve(selected.size());
  for (std::size_t i = 0; i < selected.size(); ++i) {
    planes.emplace_back(selected[i], std::move(**results[i]));
  }
  return planes;
}

// The set of the selected headers (in order) with their planes and digests.
std::expected<PcmSetLoader, PcmError> assemble(const std::vector<const sf3::RawSampleHeader*>& selected,
                                               std::vector<IndexedPlane> planes, std::vector<std::string> digests) {
  PcmSetLoader loader;
  loader.set.samples.reserve(planes.size());
  loader.artifacts.reserve(planes.size());
  for (std::size_t i = 0; i < planes.size(); ++i) {
    const sf3::RawSampleHeader& h = *selected[i];
    model::PcmSample s;
    s.name = h.name;
    s.digest = std::move(digests[i]);
    s.file = std::to_string(h.index) + ".f32le";
    s.frames = planes[i].second->size();
    s.number = h.index + 1;
    s.index = h.index;
    s.sample_rate = h.sample_rate;
    loader.artifacts.push_back(
        {s.name, s.digest, s.file, s.frames, s.number, s.index, s.sample_rate, std::move(planes[i].second)});
    loader.set.samples.push_back(std::move(s));
  }
  if (loader.artifacts.empty()) {
    return std::unexpected(PcmError::invalid("bank yielded no playable sample"));
  }
  return loader;
}

std::vector<const sf3::RawSampleHeader*> selected_headers(std::span<const sf3::RawSampleHeader> headers) {
  std::vector<const sf3::RawSampleHeader*> selected;
  for (const sf3::RawSampleHeader& h : headers) {
    if (is_decoded(h)) {
      selected.push_back(&h);
    }
  }
  return selected;
}

}  // namespace

std::expected<std::vector<IndexedPlane>, PcmError> decode_bank_planes(const sf3::SoundFont& bank,
                                                                      const DecodeOptions& options) {
  return decode_selected(bank, options, nullptr);
}

std::expected<PcmSetLoader, PcmError> PcmSetLoader::from_planes_with(
    std::span<const sf3::RawSampleHeader> headers, std::vector<IndexedPlane> planes, bool skip_digest,
    unsigned workers) {
  const auto selected = selected_headers(headers);
  if (selected.size() != planes.size()) {
    return std::unexpected(PcmError::invalid("plane count"));
  }
  for (std::size_t i = 0; i < planes.size(); ++i) {
    if (planes[i].first != selected[i]->index || planes[i].second == nullptr) {
      return std::unexpected(PcmError::invalid("plane order"));
    }
  }
  std::vector<std::string> digests(planes.size());
  if (skip_digest) {
    std::fill(digests.begin(), digests.end(), std::string(64, '0'));
  } else {
    run_pool(planes.size(), workers, [&](std::size_t i) { digests[i] = plane_digest(*planes[i].second); });
  }
  return assemble(selected, std::move(planes), std::move(digests));
}

std::expected<PcmSetLoader, PcmError> PcmSetLoader::from_bank(const sf3::SoundFont& bank) {
  return from_bank(bank, DecodeOptions{default_workers()});
}

std::expected<PcmSetLoader, PcmError> PcmSetLoader::from_bank(const sf3::SoundFont& bank,
                                                              const DecodeOptions& options) {
  std::vector<std::string> digests;
  auto planes = decode_selected(bank, options, &digests);
  if (!planes) {
    return std::unexpected(planes.error());
  }
  return assemble(selected_headers(bank.samples), std::move(*planes), std::move(digests));
}

}  // namespace tarvik_soundfont::pcm
