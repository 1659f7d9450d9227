// The runnable networks. Every matrix and buffer is sized when the model is built; the
// audio-thread entry points (nam_audio.cpp) only read and write them.
#pragma once

#include <vector>

#include "nam.hpp"
#include "nam_eigen.hpp"
#include "nam_sizes.hpp"

namespace tarvik_amp::nam {

struct WaveNetLayer {
  std::uint32_t dilation = 1;
  std::vector<Mat> conv;  // per tap k (oldest first): Cz x C, applied at offset d * (k + 1 - K)
  Vec conv_bias;          // Cz
  Mat mixin;              // Cz x 1, the input sample as condition
  Mat w1x1;               // C x C
  Vec b1x1;               // C
};

struct WaveNetArray {
  std::uint32_t channels = 0;
  std::uint32_t head_size = 0;
  std::uint32_t kernel = 0;
  bool gated = false;
  bool head_bias = false;
  Activation activation = Activation::Tanh;
  Mat rechannel;  // C x in
  std::vector<WaveNetLayer> layers;
  Mat head_w;  // head x C
  Vec head_b;  // head

  // State: each layer's input over its history and the current block, written at `pos`.
  std::vector<Mat> buffers;    // per layer: C x width
  std::vector<Mat> snapshots;  // per layer: C x history, what reset restores
  Eigen::Index history = 0;
  Eigen::Index width = 0;
  Eigen::Index pos = 0;
  // Per-block work.
  Mat z;         // Cz x kMaxBlock
  Mat head_acc;  // C x kMaxBlock
  Mat head_out;  // head x kMaxBlock
  Mat output;    // C x kMaxBlock
};

class WaveNetModel final : public Model {
 public:
  WaveNetModel(std::vector<WaveNetArray> arrays, float head_scale, std::uint64_t receptive_field);
  void process(std::span<float> samples) noexcept override;
  void reset() noexcept override;
  void keep_as_reset_state() noexcept override;
  std::uint64_t receptive_field() const noexcept override { return receptive_field_; }

 private:
  void process_block(float* samples, Eigen::Index n) noexcept;

  std::vector<WaveNetArray> arrays_;
  Mat condition_;  // 1 x kMaxBlock
  float head_scale_;
  std::uint64_t receptive_field_;
};

// The LSTM runs in double precision: its output is often a small difference of large
// terms (head weights against the head bias), and its cell state integrates over time.
struct LstmLayer {
  MatD w;     // 4H x (in + H), gate blocks i, f, g, o along the rows
  VecD b;     // 4H
  VecD xh;    // [x ; h]
  VecD c;     // H
  VecD ifgo;  // 4H
  VecD kept_xh;
  VecD kept_c;
  Eigen::Index in = 0;
};

class LstmModel final : public Model {
 public:
  LstmModel(std::vector<LstmLayer> layers, VecD head_w, double head_b, std::uint64_t receptive_field);
  void process(std::span<float> samples) noexcept override;
  void reset() noexcept override;
  void keep_as_reset_state() noexcept override;
  std::uint64_t receptive_field() const noexcept override { return receptive_field_; }

 private:
  std::vector<LstmLayer> layers_;
  VecD head_w_;
  double head_b_;
  std::uint64_t receptive_field_;
};

}  // namespace tarvik_amp::nam
