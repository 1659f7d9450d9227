/*
 * Decodes WAV, FLAC and MPEG audio from a byte source into one float plane per channel. The
 * content is sniffed first and picks the library; the file name only helps to classify input that
 * was not recognised. Each library reads through callbacks over the same ByteSource, which also
 * record read errors, because the library's own result may not show them. Both decode loops feed
 * interleaved blocks to a PlaneBuilder, which enforces the sample limit and finally gives up its
 * planes. Sniffing moves the source, so each decoder seeks back to the start before it opens the
 * stream.
 */
#include "media_decode.hpp"

#include <mpg123.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "text.hpp"

namespace tarvik_engine_host::media_decode {

namespace {

// Size of the FileSource buffer, and so the most that one system read fetches.
constexpr std::size_t read_ahead_size = 65'536;
// Interleaved samples per libsndfile read: bounds the block buffer whatever the
// channel count.
constexpr std::size_t block_samples = 65'536;
// Planes are reserved up front from the length the container declares, but never beyond
// this many samples per encoded byte, so a header that lies costs little. Real files
// stay below it (MP3 at 32 kbit/s mono is about 11 samples per byte).
constexpr std::uint64_t reserve_samples_per_byte = 16;

DecodeFailure fail(DecodeFailureKind kind, std::string text) {
  return DecodeFailure{kind, std::move(text)};
}

DecodeFailure malformed(std::string text) { return fail(DecodeFailureKind::Malformed, std::move(text)); }

// The text after the hint's last "." (the whole name when it has none).
std::string_view extension_of(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  // "take.2.wav" gives "wav", and a bare "mp3" counts as an extension too.
  return dot == std::string_view::npos ? file_name : file_name.substr(dot + 1);
}

// Serves only to classify a failed probe; it does not influence which decoder runs.
bool names_supported_format(std::string_view extension) {
  return extension == "wav" || extension == "wave" || extension == "flac" || extension == "mp3";
}

// A probe failure is unsupported only when the library found no reader for the input and
// the hint names a format outside the supported ones; a file that claims a supported
// format (or claims nothing) but cannot be recognised counts as damaged.
DecodeFailure probe_failure(std::string library_text, bool library_unsupported,
                            std::optional<std::string_view> file_name) {
  // With no reader found, "clip.ogg" is unsupported, while "clip.mp3" or no name at all is
  // malformed.
  const bool unsupported =
      library_unsupported && file_name && !names_supported_format(extension_of(*file_name));
  return fail(unsupported ? DecodeFailureKind::Unsupported : DecodeFailureKind::Malformed,
              "Unable to probe encoded audio: " + library_text);
}

// ---------------------------------------------------------------------------------------
// Container sniffing

enum class Container { Wave, Flac, Mpeg, Unknown };

// Loops because one read may give fewer bytes than asked for. A failed seek or read is not
// reported: the count just stays short, and callers that need a full header compare it with the
// size they wanted.
std::size_t read_up_to(ByteSource& source, std::uint64_t at, std::span<std::uint8_t> out) {
  if (!source.seek(at)) return 0;
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = source.read(std::as_writable_bytes(out.subspan(got)));
    if (!n || *n == 0) break;
    got += *n;
  }
  return got;
}

// frame_bytes includes the header itself, so adding it to a frame's offset gives the next frame.
// The version and layer are kept as raw header codes, since they are only compared with those of
// another header.
struct MpegHeader {
  std::uint32_t frame_bytes = 0;
  std::uint32_t sample_rate = 0;
  unsigned version_bits = 0;
  unsigned layer_bits = 0;
};

// Needs four readable bytes at h, though only the first three are used. Gives nothing for a header
// that is invalid or whose frame length cannot be worked out from it.
std::optional<MpegHeader> parse_mpeg_header(const std::uint8_t* h) {
  // A frame starts with eleven set bits: the whole first byte and the top three of the second.
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return std::nullopt;
  const unsigned version = (h[1] >> 3) & 3;  // 0: 2.5, 2: 2, 3: 1
  const unsigned layer = (h[1] >> 1) & 3;    // 1: III, 2: II, 3: I
  const unsigned bitrate_index = h[2] >> 4;
  const unsigned rate_index = (h[2] >> 2) & 3;
  const unsigned padding = (h[2] >> 1) & 1;
  // Refuses the reserved codes and the free bitrate (index 0), for which the header does not tell
  // the frame length. This also keeps the table lookups below in range: bitrate_index is 1 to 14,
  // rate_index 0 to 2 and layer_index 0 to 2.
  if (version == 1 || layer == 0 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) {
    return std::nullopt;
  }
  static constexpr std::array<std::array<std::uint16_t, 15>, 3> mpeg1_kbps = {{
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // I
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // II
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // III
  }};
  static constexpr std::array<std::array<std::uint16_t, 15>, 2> mpeg2_kbps = {{
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},  // I
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},       // II, III
  }};
  static constexpr std::array<std::uint32_t, 3> mpeg1_rates = {44100, 48000, 32000};
  const unsigned layer_index = 3 - layer;  // 0: I, 1: II, 2: III
  const bool mpeg1 = version == 3;
  const std::uint32_t kbps = mpeg1 ? mpeg1_kbps[layer_index][bitrate_index]
                                   : mpeg2_kbps[layer_index == 0 ? 0 : 1][bitrate_index];
  // The lower versions use fractions of the MPEG-1 rates: rate index 0 means 44100, 22050 or 11025
  // Hz.
  std::uint32_t rate = mpeg1_rates[rate_index];
  if (version == 2) rate /= 2;
  if (version == 0) rate /= 4;
  std::uint32_t bytes = 0;
  if (layer_index == 0) {
    bytes = (12 * kbps * 1000 / rate + padding) * 4;
  } else if (layer_index == 2 && !mpeg1) {
    // Layer III frames of the lower versions hold 576 samples instead of 1152, hence half the
    // factor used below.
    bytes = 72 * kbps * 1000 / rate + padding;
  } else {
    // At 128 kbit/s and 44100 Hz this is 18,432,000 / 44100 = 417 after truncation, or 418 with
    // padding.
    bytes = 144 * kbps * 1000 / rate + padding;
  }
  if (bytes < 4) return std::nullopt;
  return MpegHeader{bytes, rate, version, layer};
}

// Skips ID3v2 tags at the start; gives the offset of the first byte after them.
std::uint64_t skip_id3v2(ByteSource& source) {
  std::uint64_t at = 0;
  // Several tags may follow one another; the cap bounds the reads spent on input that consists of
  // little else.
  for (int tags = 0; tags < 16; ++tags) {
    std::array<std::uint8_t, 10> h{};
    if (read_up_to(source, at, h) != h.size()) break;
    // Each size byte carries seven bits, so a set top bit means that this is not a valid tag
    // header.
    if (h[0] != 'I' || h[1] != 'D' || h[2] != '3' || ((h[6] | h[7] | h[8] | h[9]) & 0x80) != 0) break;
    // The seven-bit groups are joined with the highest first: bytes 0, 0, 2, 1 give 2 x 128 + 1 =
    // 257.
    const std::uint64_t size = (std::uint64_t{h[6]} << 21) | (std::uint64_t{h[7]} << 14) |
                               (std::uint64_t{h[8]} << 7) | std::uint64_t{h[9]};
    // The size leaves out the 10-byte header and the optional 10-byte footer, which flag 0x10
    // announces. A tag of size 257 without a footer moves the offset by 267.
    at += 10 + size + ((h[5] & 0x10) != 0 ? 10 : 0);
  }
  return at;
}

Container sniff(ByteSource& source) {
  std::array<std::uint8_t, 12> head{};
  const std::size_t got = read_up_to(source, 0, head);
  // Bytes 4 to 7 hold the chunk size and are not looked at; the form type at byte 8 separates WAVE
  // from other RIFF files.
  if (got >= 12 && (std::memcmp(head.data(), "RIFF", 4) == 0 ||
                    std::memcmp(head.data(), "RIFX", 4) == 0 ||
                    std::memcmp(head.data(), "RF64", 4) == 0) &&
      std::memcmp(head.data() + 8, "WAVE", 4) == 0) {
    return Container::Wave;
  }
  // Tags are skipped ahead of the FLAC test as well, so a FLAC stream behind an ID3v2 tag is still
  // recognised. The offset is used for sniffing only; the libraries get the input from byte 0.
  const std::uint64_t start = skip_id3v2(source);
  std::array<std::uint8_t, 4> h{};
  if (read_up_to(source, start, h) != h.size()) return Container::Unknown;
  if (std::memcmp(h.data(), "fLaC", 4) == 0) return Container::Flac;
  // An MPEG frame header at the start, confirmed by a matching header right after the
  // frame (or by the frame ending the file).
  const auto first = parse_mpeg_header(h.data());
  if (!first) return Container::Unknown;
  const std::uint64_t next = start + first->frame_bytes;
  // A file of one single frame has no second header to compare, so ending exactly at the file's
  // end is the confirmation.
  if (next == source.size()) return Container::Mpeg;
  std::array<std::uint8_t, 4> n{};
  // A frame that claims to run past the end lands here: MemorySource and FileSource clamp the seek
  // to their size, so nothing is read.
  if (read_up_to(source, next, n) != n.size()) return Container::Unknown;
  const auto second = parse_mpeg_header(n.data());
  // Bitrate and padding may change from frame to frame, so only the version, layer and sample rate
  // have to agree.
  if (second && second->version_bits == first->version_bits &&
      second->layer_bits == first->layer_bits && second->sample_rate == first->sample_rate) {
    return Container::Mpeg;
  }
  return Container::Unknown;
}

// ---------------------------------------------------------------------------------------
// Plane accumulation, shared by both decoders

class PlaneBuilder {
 public:
  // channels must not be zero, which both decoders check first. The division rounds down, so only
  // whole frames count: 1001 samples for 2 channels allow 500 frames.
  PlaneBuilder(std::size_t channels, std::uint64_t max_samples)
      : planes_(channels), channels_(channels), frame_limit_(max_samples / channels) {}

  std::uint64_t frame_limit() const { return frame_limit_; }
  std::uint64_t frames() const { return frames_; }

  // Reserves each plane for `declared` frames, bounded by the limit and by what
  // `encoded_bytes` can plausibly hold.
  void reserve(std::uint64_t declared, std::uint64_t encoded_bytes) {
    std::uint64_t plausible = encoded_bytes;
    // If the product would overflow, this bound is lifted and the declared length and the frame
    // limit decide alone.
    if (plausible > std::numeric_limits<std::uint64_t>::max() / reserve_samples_per_byte) {
      plausible = std::numeric_limits<std::uint64_t>::max();
    } else {
      // For example, 1000 encoded bytes in stereo allow a reservation of 1000 x 16 / 2 = 8000
      // frames.
      plausible = plausible * reserve_samples_per_byte / channels_;
    }
    // Only a reservation: a declared length of 0 or one that is too small does no harm, because
    // append grows the planes as needed.
    const std::uint64_t frames = std::min({declared, frame_limit_, plausible});
    for (auto& p : planes_) p.reserve(static_cast<std::size_t>(frames));
  }

  // Appends `frames` interleaved frames of `channels_` samples, after the size checks.
  std::expected<void, DecodeFailure> append(const float* interleaved, std::uint64_t frames) {
    // All size checks come before the first sample is stored, so a refused block leaves every
    // plane at the same length as before.
    if (frames > frame_limit_) {
      return std::unexpected(
          fail(DecodeFailureKind::TooLarge, "Decoded audio packet exceeds the native PCM limit"));
    }
    if (frames > std::numeric_limits<std::uint64_t>::max() - frames_) {
      return std::unexpected(fail(DecodeFailureKind::TooLarge, "Decoded audio is too large"));
    }
    const std::uint64_t total = frames_ + frames;
    // total x channels <= max_samples exactly when total <= max_samples / channels.
    if (total > frame_limit_) {
      return std::unexpected(
          fail(DecodeFailureKind::TooLarge, "Decoded audio exceeds the native PCM limit"));
    }
    for (std::size_t c = 0; c < channels_; ++c) {
      auto& plane = planes_[c];
      if (plane.capacity() < total) {
        // Grow by half at a time (not doubling) and never past the limit.
        const std::uint64_t grown = std::max<std::uint64_t>(
            {total, plane.capacity() + plane.capacity() / 2, 16'384});
        // With a capacity of 16,384 and a limit of 20,000, growth by half would ask for 24,576 and
        // gets 20,000. The cap still leaves room for the block, since total was checked against
        // the same limit.
        plane.reserve(static_cast<std::size_t>(std::min(grown, frame_limit_)));
      }
      // Channel c starts at sample c and steps over the others: in stereo, plane 0 takes samples
      // 0, 2, 4 and plane 1 takes 1, 3, 5.
      const float* src = interleaved + c;
      for (std::uint64_t f = 0; f < frames; ++f, src += channels_) plane.push_back(*src);
    }
    frames_ = total;
    return {};
  }

  // Callable only on an rvalue, because the planes are moved out and the builder cannot be used
  // again. A stream without frames is a failure, so a DecodedAudio from here has at least one.
  std::expected<DecodedAudio, DecodeFailure> finish(double sample_rate) && {
    if (frames_ == 0) return std::unexpected(malformed("Encoded audio decoded no frames"));
    DecodedAudio out;
    out.sample_rate = sample_rate;
    out.frames = frames_;
    out.planes.reserve(channels_);
    for (auto& p : planes_) {
      // Give back a reservation that a container's declared length overstated.
      if (p.capacity() - p.size() > p.size() / 8) p.shrink_to_fit();
      out.planes.push_back(std::make_shared<const std::vector<float>>(std::move(p)));
    }
    return out;
  }

 private:
  std::vector<std::vector<float>> planes_;
  std::size_t channels_;
  std::uint64_t frame_limit_;
  std::uint64_t frames_ = 0;
};

// ---------------------------------------------------------------------------------------
// WAV and FLAC through libsndfile's virtual I/O

struct SndIo {
  // Passed to libsndfile as its user pointer. The callbacks can only return counts or positions,
  // so the error number is left here for the decode loop.
  ByteSource* source;
  int error = 0;  // the first read or seek error, if any
};

sf_count_t snd_length(void* user) { return static_cast<sf_count_t>(static_cast<SndIo*>(user)->source->size()); }

sf_count_t snd_seek(sf_count_t offset, int whence, void* user) {
  auto* io = static_cast<SndIo*>(user);
  const auto size = static_cast<sf_count_t>(io->source->size());
  sf_count_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<sf_count_t>(io->source->position());
  if (whence == SEEK_END) base = size;
  sf_count_t target = 0;
  // A sum that overflows or lies before the start is refused without recording an error: it is a
  // bad request, not a failure of the source.
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return -1;
  if (auto r = io->source->seek(static_cast<std::uint64_t>(target)); !r) {
    if (io->error == 0) io->error = r.error();
    return -1;
  }
  // Reports where the source really stands, which may be short of the target when the source
  // clamps a seek at its end.
  return static_cast<sf_count_t>(io->source->position());
}

sf_count_t snd_read(void* ptr, sf_count_t count, void* user) {
  auto* io = static_cast<SndIo*>(user);
  if (count <= 0) return 0;
  auto* out = static_cast<std::byte*>(ptr);
  sf_count_t got = 0;
  // Fills the whole request if it can, so a short count means the end of the data or an error.
  // After an error the bytes already read are still returned, and io->error tells the two apart.
  while (got < count) {
    auto n = io->source->read({out + got, static_cast<std::size_t>(count - got)});
    if (!n) {
      if (io->error == 0) io->error = n.error();
      break;
    }
    if (*n == 0) break;
    got += static_cast<sf_count_t>(*n);
  }
  return got;
}

// Fills the write slot of the callback table; the file is opened for reading only.
sf_count_t snd_write(const void*, sf_count_t, void*) { return 0; }

sf_count_t snd_tell(void* user) {
  return static_cast<sf_count_t>(static_cast<SndIo*>(user)->source->position());
}

struct SndClose {
  void operator()(SNDFILE* f) const noexcept { sf_close(f); }
};

std::expected<DecodedAudio, DecodeFailure> decode_with_sndfile(
    ByteSource& source, std::optional<std::string_view> file_name, std::uint64_t max_samples) {
  if (!source.seek(0)) return std::unexpected(malformed("Unable to read encoded audio: seek failed"));
  SndIo io{&source};
  SF_VIRTUAL_IO vio{snd_length, snd_seek, snd_read, snd_write, snd_tell};
  SF_INFO info{};
  // Declared after io and vio, so it is closed before they go; the library keeps the pointer to io
  // while the file is open.
  std::unique_ptr<SNDFILE, SndClose> file(sf_open_virtual(&vio, SFM_READ, &info, &io));
  if (!file) {
    // The failed open gave no handle, so the error is asked for with a null one.
    const int code = sf_error(nullptr);
    std::string text = sf_error_number(code);
    // Here the container was understood but not the coding inside it, so the file name has no say.
    // An unrecognised format goes through probe_failure, where it does.
    if (code == SF_ERR_UNSUPPORTED_ENCODING) {
      return std::unexpected(fail(DecodeFailureKind::Unsupported, "Unsupported encoded audio: " + text));
    }
    return std::unexpected(probe_failure(std::move(text), code == SF_ERR_UNRECOGNISED_FORMAT, file_name));
  }
  if (info.samplerate <= 0) return std::unexpected(malformed("Encoded audio has no sample rate"));
  if (info.channels <= 0) return std::unexpected(malformed("Encoded audio has no channels"));
  const auto channels = static_cast<std::size_t>(info.channels);
  // After this test at least one whole frame fits the limit, so frame_limit is not zero below.
  if (channels > max_samples) {
    return std::unexpected(
        fail(DecodeFailureKind::TooLarge, "Decoded audio packet exceeds the native PCM limit"));
  }
  // Integer samples are scaled to [-1, 1) by powers of two (u8: u/128 - 1, s16: s/32768,
  // s24: s/8388608, s32: s/2^31) and doubles rounded to the nearest float, which is the
  // conversion the host promises.
  sf_command(file.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);

  PlaneBuilder planes(channels, max_samples);
  // info.frames is only what the container declares; the reservation is bounded by the encoded
  // size as well.
  planes.reserve(info.frames > 0 ? static_cast<std::uint64_t>(info.frames) : 0, source.size());
  // Stereo reads 65,536 / 2 = 32,768 frames at a time. The cap at the frame limit keeps a full
  // block from being refused as an oversized packet when the limit is small, and the lower bound
  // of 1 keeps the loop moving.
  const std::uint64_t block_frames =
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(block_samples / channels, planes.frame_limit()));
  std::vector<float> block(static_cast<std::size_t>(block_frames) * channels);
  for (;;) {
    const sf_count_t got =
        sf_readf_float(file.get(), block.data(), static_cast<sf_count_t>(block_frames));
    // Tested before the library's own status, because a short read caused by an error can look
    // like a normal end of data. Frames delivered by that call are dropped.
    if (io.error != 0) {
      return std::unexpected(
          malformed("Unable to read encoded audio: " + tarvik_common::text::os_error(io.error)));
    }
    if (got < 0 || sf_error(file.get()) != SF_ERR_NO_ERROR) {
      return std::unexpected(
          malformed(std::string("Unable to decode encoded audio: ") + sf_strerror(file.get())));
    }
    // The regular end, trusted only after both error tests above.
    if (got == 0) break;
    if (auto r = planes.append(block.data(), static_cast<std::uint64_t>(got)); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return std::move(planes).finish(static_cast<double>(info.samplerate));
}

// ---------------------------------------------------------------------------------------
// MPEG audio through libmpg123

struct MpgIo {
  ByteSource* source;
  int error = 0;
};

mpg123_ssize_t mpg_read(void* user, void* out, size_t count) {
  auto* io = static_cast<MpgIo*>(user);
  auto n = io->source->read({static_cast<std::byte*>(out), count});
  if (!n) {
    // Stored as well as put into errno, so the decode loop can word the read error itself rather
    // than rely on the library's text.
    io->error = n.error();
    errno = n.error();
    return -1;
  }
  return static_cast<mpg123_ssize_t>(*n);
}

off_t mpg_seek(void* user, off_t offset, int whence) {
  auto* io = static_cast<MpgIo*>(user);
  off_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<off_t>(io->source->position());
  if (whence == SEEK_END) base = static_cast<off_t>(io->source->size());
  off_t target = 0;
  // The callback follows the lseek convention: -1 with errno set on failure, otherwise the new
  // absolute position.
  if (__builtin_add_overflow(base, offset, &target) || target < 0) {
    errno = EINVAL;
    return -1;
  }
  if (auto r = io->source->seek(static_cast<std::uint64_t>(target)); !r) {
    errno = r.error();
    return -1;
  }
  return static_cast<off_t>(io->source->position());
}

struct MpgDelete {
  void operator()(mpg123_handle* h) const noexcept {
    mpg123_close(h);
    mpg123_delete(h);
  }
};

std::string mpg_text(mpg123_handle* h, int code) {
  // The generic error code has no detail of its own; the handle holds it. Other codes are
  // described by the plain table, which needs no handle.
  if (h != nullptr && code == MPG123_ERR) return mpg123_strerror(h);
  return mpg123_plain_strerror(code);
}

std::expected<DecodedAudio, DecodeFailure> decode_with_mpg123(
    ByteSource& source, std::optional<std::string_view> file_name, std::uint64_t max_samples) {
  static std::once_flag init_once;
  // Runs the library's initialisation on the first decode only, also when several threads arrive
  // together.
  std::call_once(init_once, [] { mpg123_init(); });

  int err = MPG123_OK;
  std::unique_ptr<mpg123_handle, MpgDelete> h(mpg123_new(nullptr, &err));
  if (!h) {
    return std::unexpected(
        fail(DecodeFailureKind::Unsupported, "Unsupported encoded audio: " + mpg_text(nullptr, err)));
  }
  // Float output, every frame kept (no gapless trimming), silent, and no resynchronising
  // through damaged data: garbage fails instead of decoding to noise.
  mpg123_param(h.get(), MPG123_ADD_FLAGS, MPG123_FORCE_FLOAT | MPG123_QUIET | MPG123_NO_RESYNC, 0.0);
  mpg123_param(h.get(), MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0.0);
  mpg123_param(h.get(), MPG123_RESYNC_LIMIT, 0, 0.0);

  if (!source.seek(0)) return std::unexpected(malformed("Unable to read encoded audio: seek failed"));
  MpgIo io{&source};
  // The callbacks have to be in place before the handle is opened. The null cleanup function
  // leaves the source to the caller, who owns it.
  if (mpg123_replace_reader_handle(h.get(), mpg_read, mpg_seek, nullptr) != MPG123_OK ||
      mpg123_open_handle(h.get(), &io) != MPG123_OK) {
    // Passing false makes this malformed whatever the file name says, since sniffing has already
    // found MPEG frames.
    return std::unexpected(probe_failure(mpg123_strerror(h.get()), false, file_name));
  }
  // Gives the library the input's length, capped at what the signed off_t can hold.
  mpg123_set_filesize(h.get(), static_cast<off_t>(std::min<std::uint64_t>(
                                   source.size(), std::numeric_limits<off_t>::max())));
  long rate = 0;
  int channels = 0;
  int encoding = 0;
  // Reads up to the first frame, so that the rate and channel count are known before the planes
  // are built.
  if (mpg123_getformat(h.get(), &rate, &channels, &encoding) != MPG123_OK) {
    if (io.error != 0) {
      return std::unexpected(
          malformed("Unable to read encoded audio: " + tarvik_common::text::os_error(io.error)));
    }
    return std::unexpected(probe_failure(mpg123_strerror(h.get()), false, file_name));
  }
  if (rate <= 0) return std::unexpected(malformed("Encoded audio has no sample rate"));
  if (channels <= 0) return std::unexpected(malformed("Encoded audio has no channels"));
  if (encoding != MPG123_ENC_FLOAT_32) {
    return std::unexpected(fail(DecodeFailureKind::Unsupported,
                                "Unsupported encoded audio: decoder gives no 32-bit float output"));
  }
  // Kept apart, because the format query inside the loop overwrites rate, channels and encoding.
  const auto declared_rate = rate;
  const auto channel_count = static_cast<std::size_t>(channels);
  PlaneBuilder planes(channel_count, max_samples);
  {
    // The stream's length in samples per channel, counted over the frame headers (the
    // whole input is scanned once; nothing is decoded).
    if (mpg123_scan(h.get()) == MPG123_OK) {
      const off_t length = mpg123_length(h.get());
      // The length only sizes the reservation: an unknown, negative length reserves nothing, and a
      // failed scan skips this step without ending the decode.
      planes.reserve(length > 0 ? static_cast<std::uint64_t>(length) : 0, source.size());
    }
  }

  for (;;) {
    off_t frame_number = 0;
    unsigned char* audio = nullptr;
    size_t bytes = 0;
    const int r = mpg123_decode_frame(h.get(), &frame_number, &audio, &bytes);
    if (r == MPG123_DONE) break;
    // Announces a format and brings no samples to store. The result has one rate and a fixed set
    // of planes, so a stream that changes either midway is refused.
    if (r == MPG123_NEW_FORMAT) {
      if (mpg123_getformat(h.get(), &rate, &channels, &encoding) != MPG123_OK) {
        return std::unexpected(
            malformed("Unable to decode encoded audio: " + mpg_text(h.get(), MPG123_ERR)));
      }
      if (rate != declared_rate) {
        return std::unexpected(malformed("Decoded packet sample rate differs from the declared rate"));
      }
      if (static_cast<std::size_t>(channels) != channel_count || encoding != MPG123_ENC_FLOAT_32) {
        return std::unexpected(malformed("Decoded audio has an invalid channel layout"));
      }
      continue;
    }
    if (r != MPG123_OK) {
      // A failed read is reported with its own error text ahead of the library's more general one.
      if (io.error != 0) {
        return std::unexpected(
            malformed("Unable to read encoded audio: " + tarvik_common::text::os_error(io.error)));
      }
      return std::unexpected(
          malformed("Unable to decode encoded audio: " + mpg_text(h.get(), r)));
    }
    if (bytes == 0) continue;
    // A buffer must hold whole frames, or the channels would shift against each other. In stereo,
    // 9216 bytes are 9216 / 8 = 1152 frames.
    if (bytes % (sizeof(float) * channel_count) != 0) {
      return std::unexpected(malformed("Decoded audio has an invalid channel layout"));
    }
    const std::uint64_t frames = bytes / (sizeof(float) * channel_count);
    // mpg123 hands out suitably aligned float buffers for float output.
    if (auto a = planes.append(reinterpret_cast<const float*>(audio), frames); !a) {
      return std::unexpected(std::move(a.error()));
    }
  }
  return std::move(planes).finish(static_cast<double>(declared_rate));
}

}  // namespace

std::string_view DecodeFailure::reason_code() const {
  switch (kind) {
    case DecodeFailureKind::Malformed:
      return "malformed-data";
    case DecodeFailureKind::Unsupported:
      return "unsupported-format";
    case DecodeFailureKind::TooLarge:
      return "resource-limit";
  }
  // Reached only if kind holds a value outside the enumerators.
  return "malformed-data";
}

std::expected<std::size_t, int> MemorySource::read(std::span<std::byte> out) {
  // Cannot wrap: seek clamps the position to the size, and read moves it by no more than what is
  // left. At the end the result is 0, not an error.
  const std::uint64_t left = bytes_.size() - position_;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, out.size()));
  // Skipped for zero bytes, since either pointer may then be null.
  if (n > 0) std::memcpy(out.data(), bytes_.data() + position_, n);
  position_ += n;
  return n;
}

std::expected<void, int> MemorySource::seek(std::uint64_t position) {
  // A target past the end becomes the end, and the next read gives 0.
  position_ = std::min<std::uint64_t>(position, bytes_.size());
  return {};
}

FileSource::FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size), buffer_(read_ahead_size) {}

// Works with two offsets: position_ is where the caller reads, file_offset_ where the descriptor
// stands. Reading 10 bytes from the start of a large file may fetch 65,536 into the buffer,
// leaving them at 10 and 65,536; the following small reads then need no system call.
std::expected<std::size_t, int> FileSource::read(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size() && position_ < size_) {
    if (position_ >= buffer_start_ && position_ < buffer_start_ + buffer_len_) {
      const std::size_t offset = static_cast<std::size_t>(position_ - buffer_start_);
      const std::size_t n = std::min(buffer_len_ - offset, out.size() - done);
      std::memcpy(out.data() + done, buffer_.data() + offset, n);
      done += n;
      position_ += n;
      continue;
    }
    // Only a jump needs lseek. In sequential reading the descriptor already stands where the
    // used-up buffer ends.
    if (file_offset_ != position_) {
      if (::lseek(fd_, static_cast<off_t>(position_), SEEK_SET) < 0) return std::unexpected(errno);
      file_offset_ = position_;
    }
    ssize_t n = 0;
    do {
      n = ::read(fd_, buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(errno);
    // Must be set before file_offset_ moves on, since the buffer begins where this read began.
    buffer_start_ = file_offset_;
    buffer_len_ = static_cast<std::size_t>(n);
    file_offset_ += static_cast<std::uint64_t>(n);
    if (n == 0) break;  // the file shrank since it was measured
  }
  return done;
}

std::expected<void, int> FileSource::seek(std::uint64_t position) {
  // Moves only the caller's offset. The buffer stays valid, so going back to the start after
  // sniffing costs no new read if those bytes are still held.
  position_ = std::min(position, size_);
  return {};
}

std::expected<DecodedAudio, DecodeFailure> decode_bytes(std::span<const std::uint8_t> bytes,
                                                        std::optional<std::string_view> file_name,
                                                        std::uint64_t max_samples) {
  // Needed only during this call; the decoded planes own their samples.
  MemorySource source(bytes);
  return decode_media_source(source, file_name, max_samples);
}

std::expected<DecodedAudio, DecodeFailure> decode_media_source(
    ByteSource& source, std::optional<std::string_view> file_name, std::uint64_t max_samples) {
  switch (sniff(source)) {
    case Container::Wave:
    case Container::Flac:
      return decode_with_sndfile(source, file_name, max_samples);
    case Container::Mpeg:
      return decode_with_mpg123(source, file_name, max_samples);
    case Container::Unknown:
      break;
  }
  // No library was asked, which counts as no reader found, so the file name decides between
  // unsupported and malformed.
  return std::unexpected(probe_failure("no suitable format reader found", true, file_name));
}

}  // namespace tarvik_engine_host::media_decode
