/*
 * Turns plain lists of SoundFont records into the bytes of a bank, and encodes the Ogg Vorbis
 * streams that some banks carry. A caller fills a BankLayout by hand or takes one from the bank
 * functions, may alter it, then calls build, which writes the lists as record chunks, wraps those
 * in LISTs and the LISTs in RIFF. Building does not check the lists against one another, so
 * indices and offsets reach the file as given and a malformed bank can be written on purpose. It
 * leaves the layout unchanged, so one layout can be built, altered and built again.
 */
#include "bank_builder.hpp"

#include <ogg/ogg.h>
#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

namespace tarvik_soundfont::testkit {

// Low byte first, as RIFF stores numbers: 0x1234 goes out as 34 12 on any host.
void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(Bytes& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) {
    out.push_back(static_cast<std::uint8_t>((v >> (8 * k)) & 0xFF));
  }
}

// `id` must hold at least four characters, because four are copied without a look at its length.
void put_id(Bytes& out, std::string_view id) { out.insert(out.end(), id.begin(), id.begin() + 4); }

// A name of 20 bytes or more fills the field and leaves no terminating zero.
void put_name(Bytes& out, std::string_view name) {
  for (std::size_t i = 0; i < 20; ++i) {
    out.push_back(i < name.size() ? static_cast<std::uint8_t>(name[i]) : 0);
  }
}

Bytes chunk(std::string_view id, const Bytes& data, bool pad) {
  Bytes out;
  out.reserve(data.size() + 9);
  put_id(out, id);
  // The size leaves out the pad byte: 3 data bytes state a size of 3 but take 12 bytes in all when
  // padded.
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  if (pad && (data.size() & 1U) != 0) {
    out.push_back(0);
  }
  return out;
}

Bytes list(std::string_view type, const std::vector<Bytes>& chunks, bool pad) {
  Bytes data;
  put_id(data, type);
  for (const Bytes& c : chunks) {
    data.insert(data.end(), c.begin(), c.end());
  }
  // The type counts as data, so the LIST size is 4 plus the encoded chunks with their pads. `pad`
  // concerns the LIST alone; the inner chunks were padded or not when they were encoded.
  return chunk("LIST", data, pad);
}

Bytes riff(const std::vector<Bytes>& chunks) {
  Bytes body;
  put_id(body, "sfbk");
  for (const Bytes& c : chunks) {
    body.insert(body.end(), c.begin(), c.end());
  }
  Bytes out;
  put_id(out, "RIFF");
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes BankLayout::record_chunk(std::string_view id) const {
  // Replacement bytes go out as they are, with no terminal record added even when `terminals` is
  // set. An id that is neither replaced nor known below gives empty data.
  if (auto it = replace.find(std::string(id)); it != replace.end()) {
    return it->second;
  }
  Bytes d;
  auto bag_records = [&](const std::vector<Bag>& bags, std::size_t gens, std::size_t mods) {
    for (const Bag& b : bags) {
      put_u16(d, b.generator);
      put_u16(d, b.modulator);
    }
    if (terminals) {
      // A zone runs from its own indices up to those of the next bag, so the terminal bag holds
      // the list sizes to close the last zone. With bags at 0 and 2 and five generators, it holds
      // 5 and the last zone gets generators 2 to 4.
      put_u16(d, static_cast<std::uint16_t>(gens));
      put_u16(d, static_cast<std::uint16_t>(mods));
    }
  };
  auto gen_records = [&](const std::vector<Generator>& gens) {
    for (const Generator& g : gens) {
      put_u16(d, g.op);
      put_u16(d, g.amount);
    }
    if (terminals) {
      put_u32(d, 0);
    }
  };
  auto mod_records = [&](const std::vector<Modulator>& mods) {
    for (const Modulator& m : mods) {
      put_u16(d, m.source);
      put_u16(d, m.destination);
      put_u16(d, static_cast<std::uint16_t>(m.amount));
      put_u16(d, m.amount_source);
      put_u16(d, m.transform);
    }
    if (terminals) {
      d.insert(d.end(), 10, 0);
    }
  };
  if (id == "phdr") {
    auto one = [&](std::string_view name, std::uint16_t preset, std::uint16_t bank, std::uint16_t bag) {
      put_name(d, name);
      put_u16(d, preset);
      put_u16(d, bank);
      put_u16(d, bag);
      // Three 32-bit fields, left zero, bring the record to its fixed 38 bytes.
      d.insert(d.end(), 12, 0);
    };
    for (const Preset& p : presets) one(p.name, p.preset, p.bank, p.bag);
    if (terminals) one("EOP", 0, 0, static_cast<std::uint16_t>(preset_bags.size()));
  } else if (id == "inst") {
    auto one = [&](std::string_view name, std::uint16_t bag) {
      put_name(d, name);
      put_u16(d, bag);
    };
    for (const Instrument& i : instruments) one(i.name, i.bag);
    if (terminals) one("EOI", static_cast<std::uint16_t>(instrument_bags.size()));
  } else if (id == "pbag") {
    bag_records(preset_bags, preset_generators.size(), preset_modulators.size());
  } else if (id == "ibag") {
    bag_records(instrument_bags, instrument_generators.size(), instrument_modulators.size());
  } else if (id == "pgen") {
    gen_records(preset_generators);
  } else if (id == "igen") {
    gen_records(instrument_generators);
  } else if (id == "pmod") {
    mod_records(preset_modulators);
  } else if (id == "imod") {
    mod_records(instrument_modulators);
  } else if (id == "shdr") {
    auto one = [&](const Sample& s) {
      put_name(d, s.name);
      put_u32(d, s.start);
      put_u32(d, s.end);
      put_u32(d, s.loop_start);
      put_u32(d, s.loop_end);
      put_u32(d, s.rate);
      d.push_back(s.pitch);
      d.push_back(static_cast<std::uint8_t>(s.correction));
      put_u16(d, s.link);
      put_u16(d, s.type);
    };
    for (const Sample& s : samples) one(s);
    // The zeros are spelled out because the defaults of Sample would give the terminal record a
    // rate of 44100, a pitch of 60 and type 1.
    if (terminals) one(Sample{"EOS", 0, 0, 0, 0, 0, 0, 0, 0, 0});
  }
  return d;
}

Bytes BankLayout::pdta() const {
  std::vector<Bytes> chunks;
  for (std::string_view id : {"phdr", "pbag", "pmod", "pgen", "inst", "ibag", "imod", "igen", "shdr"}) {
    // Tested before record_chunk is called, so an id in both `omit` and `replace` is left out.
    if (!omit.contains(std::string(id))) {
      chunks.push_back(chunk(id, record_chunk(id)));
    }
  }
  return list("pdta", chunks);
}

Bytes BankLayout::sdta() const { return list("sdta", {chunk("smpl", smpl)}); }

Bytes BankLayout::build() const {
  // The extra chunks come first, ahead of "INFO" as well as "sdta".
  std::vector<Bytes> top = before;
  top.push_back(list("INFO", {chunk("ifil", Bytes{2, 0, 1, 0})}));
  top.push_back(sdta());
  top.push_back(pdta());
  return riff(top);
}

// Indices are stored in 16 bits and the terminal records hold the counts, so `count` can be at
// most 65,535.
BankLayout simple_bank(std::size_t count, std::uint32_t frames) {
  BankLayout b;
  std::uint32_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto n = static_cast<std::uint16_t>(i);
    b.presets.push_back({"Preset " + std::to_string(i), n, 0, n});
    b.preset_bags.push_back({static_cast<std::uint16_t>(i), 0});
    // Operator 41 links the zone to an instrument, and 53 below links one to a sample. A zone here
    // has a single generator, so bag i starts at generator i.
    b.preset_generators.push_back({41, n});
    b.instruments.push_back({"Instrument " + std::to_string(i), n});
    b.instrument_bags.push_back({static_cast<std::uint16_t>(i), 0});
    b.instrument_generators.push_back({53, n});
    // Positions count 16-bit frames, not bytes. With 100 frames, sample 1 starts at 146 (byte 292
    // of `smpl`), ends at 246 and loops from 171 to 196.
    b.samples.push_back({"Sample " + std::to_string(i), at, at + frames, at + frames / 4, at + frames / 2});
    for (std::uint32_t f = 0; f < frames + 46; ++f) {
      // The ramp climbs by 97 a frame and wraps within the 16-bit range: sample 0 begins -32768,
      // -32671. The step of 1000 per sample makes neighbouring samples differ.
      const auto v =
          static_cast<std::int16_t>(f < frames ? (static_cast<int>(f * 97 + i * 1000) % 65536) - 32768 : 0);
      put_u16(b.smpl, static_cast<std::uint16_t>(v));
    }
    at += frames + 46;
  }
  return b;
}

Bytes vorbis_tone(std::uint32_t frames, std::uint32_t rate, int channels, std::uint32_t serial) {
  vorbis_info vi;
  vorbis_info_init(&vi);
  if (vorbis_encode_init_vbr(&vi, channels, static_cast<long>(rate), 0.4F) != 0) {
    vorbis_info_clear(&vi);
    throw std::runtime_error("vorbis_encode_init_vbr failed");
  }
  vorbis_comment vc;
  vorbis_comment_init(&vc);
  vorbis_dsp_state vd;
  vorbis_analysis_init(&vd, &vi);
  vorbis_block vb;
  vorbis_block_init(&vd, &vb);
  ogg_stream_state os;
  ogg_stream_init(&os, static_cast<int>(serial));
  Bytes out;
  auto append_page = [&](const ogg_page& og) {
    // The page points into buffers that libogg reuses on later calls, so its bytes are copied at
    // once.
    out.insert(out.end(), og.header, og.header + og.header_len);
    out.insert(out.end(), og.body, og.body + og.body_len);
  };
  ogg_packet header, header_comm, header_code;
  vorbis_analysis_headerout(&vd, &vc, &header, &header_comm, &header_code);
  ogg_stream_packetin(&os, &header);
  ogg_stream_packetin(&os, &header_comm);
  ogg_stream_packetin(&os, &header_code);
  ogg_page og;
  // Flushing closes the header pages even though they are not full, because Vorbis in Ogg requires
  // audio to start on a fresh page.
  while (ogg_stream_flush(&os, &og) != 0) {
    append_page(og);
  }
  const std::uint32_t step = 1024;
  std::uint32_t done = 0;
  bool eos = false;
  // A turn submits one buffer or the end mark, then drains the encoder. 2500 frames go in as 1024,
  // 1024 and 452, then the mark; zero frames go straight to the mark.
  while (!eos) {
    if (done < frames) {
      const std::uint32_t n = std::min(step, frames - done);
      float** buffer = vorbis_analysis_buffer(&vd, static_cast<int>(n));
      for (std::uint32_t i = 0; i < n; ++i) {
        // Time comes from the frame's index in the whole stream, so the sine keeps its phase from
        // one buffer to the next.
        const double t = static_cast<double>(done + i) / rate;
        for (int c = 0; c < channels; ++c) {
          buffer[c][i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * t));
        }
      }
      vorbis_analysis_wrote(&vd, static_cast<int>(n));
      done += n;
    } else {
      // A count of zero tells the encoder that input has ended. Without it no packet would carry
      // the end flag and the outer loop would not finish.
      vorbis_analysis_wrote(&vd, 0);
    }
    while (vorbis_analysis_blockout(&vd, &vb) == 1) {
      vorbis_analysis(&vb, nullptr);
      vorbis_bitrate_addblock(&vb);
      ogg_packet op;
      while (vorbis_bitrate_flushpacket(&vd, &op) != 0) {
        ogg_stream_packetin(&os, &op);
        // A page comes out once enough data has gathered or the packet with the end flag is in, so
        // the tail needs no separate flush.
        while (!eos && ogg_stream_pageout(&os, &og) != 0) {
          append_page(og);
          if (ogg_page_eos(&og) != 0) eos = true;
        }
      }
    }
  }
  // The block and analysis states refer to `vi`, so `vi` is cleared last.
  ogg_stream_clear(&os);
  vorbis_block_clear(&vb);
  vorbis_dsp_clear(&vd);
  vorbis_comment_clear(&vc);
  vorbis_info_clear(&vi);
  return out;
}

namespace {

// Offsets of every page in a stream (plain scan over well-formed pages).
std::vector<std::size_t> page_offsets(std::span<const std::uint8_t> s) {
  std::vector<std::size_t> out;
  std::size_t at = 0;
  while (at + 27 <= s.size() && std::memcmp(s.data() + at, "OggS", 4) == 0) {
    out.push_back(at);
    // Byte 26 of a page header gives the number of segments; one length byte for each follows, and
    // their sum is the body length. Segments of 255 and 10 make a page of 27 + 2 + 265 = 294
    // bytes.
    const std::size_t segments = s[at + 26];
    std::size_t body = 0;
    for (std::size_t k = 0; k < segments; ++k) body += s[at + 27 + k];
    at += 27 + segments + body;
  }
  return out;
}

}  // namespace

// The position is stored low byte first from byte 6 of the page, hence the walk from the highest
// byte down. -1 stands for a stream without pages, but Ogg also stores it on a page where no
// packet ends.
std::int64_t last_granule(std::span<const std::uint8_t> stream) {
  const auto pages = page_offsets(stream);
  if (pages.empty()) return -1;
  std::uint64_t g = 0;
  for (int k = 7; k >= 0; --k) g = (g << 8) | stream[pages.back() + 6 + static_cast<std::size_t>(k)];
  return static_cast<std::int64_t>(g);
}

Bytes with_last_granule(Bytes stream, std::int64_t granule) {
  const auto pages = page_offsets(stream);
  if (pages.empty()) throw std::runtime_error("no Ogg page");
  const std::size_t at = pages.back();
  auto g = static_cast<std::uint64_t>(granule);
  for (int k = 0; k < 8; ++k)
    stream[at + 6 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(g >> (8 * k));
  const std::size_t segments = stream[at + 26];
  std::size_t body = 0;
  for (std::size_t k = 0; k < segments; ++k) body += stream[at + 27 + k];
  ogg_page page;
  page.header = stream.data() + at;
  page.header_len = static_cast<long>(27 + segments);
  page.body = stream.data() + at + 27 + segments;
  page.body_len = static_cast<long>(body);
  // The checksum covers the header, so a reader would reject the page if the old one stayed.
  // `page` points into `stream`, which puts the new checksum in the returned bytes.
  ogg_page_checksum_set(&page);
  return stream;
}

BankLayout compressed_bank(const std::vector<Bytes>& streams, std::uint32_t rate) {
  BankLayout b;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const auto n = static_cast<std::uint16_t>(i);
    b.presets.push_back({"Ogg preset " + std::to_string(i), n, 0, n});
    b.preset_bags.push_back({n, 0});
    b.preset_generators.push_back({41, n});
    b.instruments.push_back({"Ogg instrument " + std::to_string(i), n});
    b.instrument_bags.push_back({n, 0});
    b.instrument_generators.push_back({53, n});
    // Start and end are byte offsets into `smpl`, but the loop points do not move with them. After
    // a first stream of 5000 bytes, the second starts at 5000 and still loops from 10 to 100.
    const auto start = static_cast<std::uint32_t>(b.smpl.size());
    b.smpl.insert(b.smpl.end(), streams[i].begin(), streams[i].end());
    const auto end = static_cast<std::uint32_t>(b.smpl.size());
    b.samples.push_back({"Ogg " + std::to_string(i), start, end, 10, 100, rate, 60, 0, 0, 0x11});
  }
  return b;
}

Bytes vorbis_understated_silence(std::uint64_t frames, std::uint32_t rate, std::int64_t declared) {
  // A few blocks of digital silence encoded, then one of its middle packets (a long block
  // between long blocks, its floor unused: about a byte) repeated until the frames are there.
  vorbis_info vi;
  vorbis_info_init(&vi);
  if (vorbis_encode_init_vbr(&vi, 1, static_cast<long>(rate), 0.4F) != 0) {
    vorbis_info_clear(&vi);
    throw std::runtime_error("vorbis_encode_init_vbr failed");
  }
  vorbis_comment vc;
  vorbis_comment_init(&vc);
  vorbis_dsp_state vd;
  vorbis_analysis_init(&vd, &vi);
  vorbis_block vb;
  vorbis_block_init(&vd, &vb);
  ogg_packet headers[3];
  vorbis_analysis_headerout(&vd, &vc, &headers[0], &headers[1], &headers[2]);
  ogg_stream_state os;
  ogg_stream_init(&os, 1);
  for (ogg_packet& h : headers) ogg_stream_packetin(&os, &h);
  std::vector<Bytes> audio;
  // Eight buffers of silence, then a last round that marks the end and drains what the encoder
  // still holds.
  for (int round = 0; round <= 8; ++round) {
    if (round < 8) {
      float** buffer = vorbis_analysis_buffer(&vd, 1024);
      std::fill_n(buffer[0], 1024, 0.0F);
      vorbis_analysis_wrote(&vd, 1024);
    } else {
      vorbis_analysis_wrote(&vd, 0);
    }
    while (vorbis_analysis_blockout(&vd, &vb) == 1) {
      vorbis_analysis(&vb, nullptr);
      vorbis_bitrate_addblock(&vb);
      ogg_packet op;
      while (vorbis_bitrate_flushpacket(&vd, &op) != 0) audio.emplace_back(op.packet, op.packet + op.bytes);
    }
  }
  // Has to be read before `vi` is cleared. Successive long blocks overlap by half, so a packet
  // yields half a block.
  const auto per_packet = static_cast<std::uint64_t>(vorbis_info_blocksize(&vi, 1) / 2);
  vorbis_block_clear(&vb);
  vorbis_dsp_clear(&vd);
  vorbis_comment_clear(&vc);
  vorbis_info_clear(&vi);
  if (audio.size() < 3) {
    ogg_stream_clear(&os);
    throw std::runtime_error("too few silent packets");
  }
  Bytes middle = audio[audio.size() / 2];
  Bytes out;
  auto append_page = [&](const ogg_page& og) {
    out.insert(out.end(), og.header, og.header + og.header_len);
    out.insert(out.end(), og.body, og.body + og.body_len);
  };
  ogg_page og;
  while (ogg_stream_flush(&os, &og) != 0) append_page(og);
  // The first packet only primes the overlap; each later one adds `per_packet` frames.
  const std::uint64_t count = (frames + per_packet - 1) / per_packet + 1;
  // At 1024 frames a packet, 2500 frames need three packets plus the priming one: four packets,
  // 3072 frames. Zero frames still give one packet.
  for (std::uint64_t k = 0; k < count; ++k) {
    ogg_packet op{};
    // One buffer serves for all the packets, since libogg copies the bytes when a packet is
    // submitted.
    op.packet = middle.data();
    op.bytes = static_cast<long>(middle.size());
    op.packetno = static_cast<ogg_int64_t>(k + 3);
    op.e_o_s = k + 1 == count ? 1 : 0;
    // Positions follow the true frame count up to the last packet, which carries `declared`
    // together with the end flag.
    op.granulepos = k + 1 == count ? declared : static_cast<ogg_int64_t>(k * per_packet);
    ogg_stream_packetin(&os, &op);
    while (ogg_stream_pageout(&os, &og) != 0) append_page(og);
  }
  while (ogg_stream_flush(&os, &og) != 0) append_page(og);
  ogg_stream_clear(&os);
  return out;
}

BankLayout zone_product_bank(std::uint16_t zones, bool key_spread) {
  // Bags index generators in 16 bits: 32,767 zones make 65,534 generators, while 32,768 would make
  // 65,536 and the terminal bag would wrap to 0.
  if (key_spread && zones > 32767) throw std::invalid_argument("two generators per zone: at most 32,767 zones");
  BankLayout b;
  b.presets.push_back({"Zones", 0, 0, 0});
  b.instruments.push_back({"Zones", 0});
  // Preset zones all lead to instrument 0 and its zones all to sample 0, which makes the counts
  // multiply. With 256 zones and `key_spread`, a key meets 2 preset zones times 2 instrument
  // zones, so 4 recipes.
  for (std::uint32_t z = 0; z < zones; ++z) {
    const auto key = static_cast<std::uint16_t>(z % 128);
    // The low byte is the lowest key and the high byte the highest, here the same: zone 130 gets
    // key 2 and range 0x0202.
    const auto range = static_cast<std::uint16_t>(key | (key << 8));
    b.preset_bags.push_back({static_cast<std::uint16_t>(b.preset_generators.size()), 0});
    // SoundFont wants a key range first in its zone and the instrument or sample link last.
    if (key_spread) b.preset_generators.push_back({43, range});
    b.preset_generators.push_back({41, 0});
    b.instrument_bags.push_back({static_cast<std::uint16_t>(b.instrument_generators.size()), 0});
    if (key_spread) b.instrument_generators.push_back({43, range});
    b.instrument_generators.push_back({53, 0});
  }
  b.samples.push_back({"Zones", 0, 8, 2, 6});
  for (std::uint32_t f = 0; f < 8 + 46; ++f) put_u16(b.smpl, static_cast<std::uint16_t>(f < 8 ? f * 1000 : 0));
  return b;
}

}  // namespace tarvik_soundfont::testkit
