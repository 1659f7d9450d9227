// Fuzzes cabinet response preparation and the convolver behind it: arbitrary channel
// counts, lengths, declared rates and samples go through `prepare_cab_ir`; a prepared
// response is installed and convolved over four blocks. Refusals are fine; crashes,
// sanitizer reports and a kernel breaking the rate's length limit are not.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cab_ir.hpp"
#include "convolution/prepare.hpp"
#include "convolution/processor.hpp"

namespace {

using namespace tarvik_engine_host;

// Takes values off the front of the input. A value that does not fit whole comes back as zero and
// leaves `at` where it was, so short inputs still run; with 3 bytes left, a double reads as 0 and
// a following 16-bit take still succeeds.
struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  template <class T>
  T take() {
    T value{};
    if (at + sizeof(T) <= size) {
      std::memcpy(&value, data + at, sizeof(T));
      at += sizeof(T);
    }
    return value;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<const convolution::prepare::FftPlan> plan =
      convolution::prepare::FftPlan::new_plan();
  static constexpr std::array<std::uint32_t, 6> kDeviceRates{8000, 22050, 44100, 48000, 96000, 1};
  Reader in{data, size};
  // Gives 0 to 3 channels, matching the three slots in `lengths`.
  const auto channels = static_cast<std::size_t>(in.take<std::uint8_t>() % 4);
  const std::uint32_t device_rate = kDeviceRates[in.take<std::uint8_t>() % kDeviceRates.size()];
  const auto rate_choice = in.take<std::uint8_t>();
  // The double may hold any bit pattern, NaN and infinities included. An even `rate_choice`
  // replaces it with a multiple of 4 up to 262140, after its eight bytes are already consumed.
  double ir_rate = in.take<double>();
  if (rate_choice % 2 == 0) ir_rate = static_cast<double>(in.take<std::uint16_t>()) * 4.0;
  media_decode::DecodedAudio ir;
  ir.sample_rate = ir_rate;
  std::array<std::size_t, 3> lengths{};
  for (std::size_t ch = 0; ch < channels; ++ch) {
    lengths[ch] = in.take<std::uint16_t>() % 26000;
    // Lengths stay independent when `rate_choice` is a multiple of 3; otherwise every channel
    // copies the first.
    if (ch > 0 && rate_choice % 3 != 0) lengths[ch] = lengths[0];
  }
  std::vector<float> samples;
  while (in.at + sizeof(float) <= in.size) samples.push_back(in.take<float>());
  for (std::size_t ch = 0; ch < channels; ++ch) {
    const std::size_t length = lengths[ch];
    std::vector<float> plane(length);
    // Channel `ch` strides by `ch + 1` and wraps, so channels differ: with 5 samples, channel 1
    // reads 0, 2, 4, 1, 3. The empty test prevents a modulo by zero and leaves silence.
    for (std::size_t i = 0; i < length && !samples.empty(); ++i) {
      plane[i] = samples[(i * (ch + 1)) % samples.size()];
    }
    ir.planes.push_back(std::make_shared<const std::vector<float>>(std::move(plane)));
  }
  ir.frames = channels == 0 ? 0 : ir.planes[0]->size();

  const auto item = cab_ir::prepare_cab_ir(*plan, device_rate, ir);
  if (!item) {
    if (item.error().message().empty() || item.error().code().empty()) std::abort();
    return 0;
  }
  if ((*item)->ir.kernel->frames() > convolution::length_limit(device_rate)) std::abort();
  const auto conv = convolution::processor::PartitionedConvolver::empty(plan, device_rate);
  if (conv->install_incoming((*item)->ir.kernel) != convolution::processor::Install::installed) {
    std::abort();
  }
  float sink = 0.0F;
  for (std::size_t i = 0; i < 4 * convolution::kBlock; ++i) {
    conv->write_input(samples.empty() ? 1.0F : samples[i % samples.size()]);
    const auto [l, r] = conv->kernel_sample(conv->active());
    sink += l + r;
    conv->advance_input();
  }
  // The volatile store keeps the optimizer from dropping the summed output.
  volatile float keep = sink;
  (void)keep;
  return 0;
}
