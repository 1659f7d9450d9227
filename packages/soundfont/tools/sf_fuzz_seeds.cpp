// Writes the seed banks of one fuzz target into a folder (made by our own bank builder, so
// no bank file is committed). TimGM6mb's record chunks, when the Debian bank is installed,
// are added with an empty sample chunk and sample headers pointing at nothing.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "bank_builder.hpp"

namespace tk = tarvik_soundfont::testkit;

namespace {

void write(const std::string& dir, const std::string& name, const tk::Bytes& bytes) {
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

tk::Bytes understated_ogg_bank() {
  return tk::compressed_bank({tk::vorbis_understated_silence(std::uint64_t{1} << 22, 22050, 1000)}, 22050).build();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: sf_fuzz_seeds TARGET DIR\n";
    return 2;
  }
  const std::string target = argv[1];
  const std::string dir = argv[2];
  if (target == "sf3_parse_fuzz") {
    write(dir, "simple", tk::simple_bank(3, 64).build());
    tk::BankLayout odd = tk::simple_bank(1, 7);
    odd.smpl.resize(odd.smpl.size() - 1);  // odd smpl, padded
    write(dir, "odd", odd.build());
    tk::Bytes huge_riff = tk::simple_bank(1, 8).build();
    huge_riff[4] = 0xF0, huge_riff[5] = 0xFF, huge_riff[6] = 0xFF, huge_riff[7] = 0xFF;
    write(dir, "huge-riff", huge_riff);
    tk::BankLayout huge_sample = tk::simple_bank(1, 8);
    huge_sample.samples[0].end = 0xFFFFFFF0U;
    write(dir, "huge-sample", huge_sample.build());
    tk::BankLayout globals = tk::simple_bank(2, 16);
    globals.preset_generators.push_back({43, 0x4030});
    globals.presets[0].bank = 0x80;
    write(dir, "drum", globals.build());
    // Hostile banks: zone lists whose product asks for a million recipe slots, and a stream
    // that states 1,000 frames and decodes to 2^22.
    write(dir, "zone-product", tk::zone_product_bank(1000, true).build());
    write(dir, "understated-ogg", understated_ogg_bank());
    const char* tim = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    std::ifstream in(tim, std::ios::binary);
    if (in) {
      tk::Bytes bank((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Keep everything but the sample data: find "pdta" and rebuild around it.
      const std::string needle = "pdta";
      auto it = std::search(bank.begin(), bank.end(), needle.begin(), needle.end());
      if (it != bank.end() && it - bank.begin() >= 8) {
        const auto at = static_cast<std::size_t>(it - bank.begin()) - 8;
        tk::Bytes pdta(bank.begin() + static_cast<std::ptrdiff_t>(at), bank.end());
        // Sample headers emptied (start, end and loop points 0) so the parse reaches the
        // zones without the sample data.
        const std::string shdr = "shdr";
        auto sh = std::search(pdta.begin(), pdta.end(), shdr.begin(), shdr.end());
        if (sh != pdta.end() && pdta.end() - sh >= 8) {
          const auto s = static_cast<std::size_t>(sh - pdta.begin());
          const std::size_t size =
              pdta[s + 4] | (pdta[s + 5] << 8) | (pdta[s + 6] << 16) | (pdta[s + 7] << 24);
          for (std::size_t r = 0; (r + 1) * 46 <= size && s + 8 + (r + 1) * 46 <= pdta.size(); ++r) {
            std::fill_n(pdta.begin() + static_cast<std::ptrdiff_t>(s + 8 + r * 46 + 20), 16, 0);
          }
        }
        write(dir, "timgm6mb-records",
              tk::riff({tk::list("sdta", {tk::chunk("smpl", tk::Bytes(64, 0))}), pdta}));
      }
    }
  } else if (target == "pcm_from_bank_fuzz") {
    write(dir, "tone", tk::compressed_bank({tk::vorbis_tone(2000, 22050, 1)}, 22050).build());
    write(dir, "two",
          tk::compressed_bank({tk::vorbis_tone(300, 8000, 1), tk::vorbis_tone(5000, 8000, 1, 7)}, 8000)
              .build());
    write(dir, "short-granule",
          tk::compressed_bank({tk::with_last_granule(tk::vorbis_tone(3000, 11025, 1), 2500)}, 11025).build());
    write(dir, "pcm16", tk::simple_bank(2, 32).build());
    write(dir, "understated-ogg", understated_ogg_bank());
  }
  return 0;
}
