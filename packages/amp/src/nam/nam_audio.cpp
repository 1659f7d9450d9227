// Audio-thread entry points of the runnable models: no allocation, no lock. Every matrix
// was sized at build; products go straight into their destination (noalias).
#include <algorithm>

#include "nam_models.hpp"
#if defined(TARVIK_NAM_FUSED_LAYERS)
#include "wavenet_layers.hpp"
#endif

namespace tarvik_amp::nam {

namespace {

void apply_activation(Activation act, MatRef m) noexcept {
  switch (act) {
    case Activation::Tanh:
    case Activation::Fasttanh:
      m.array() = m.array().tanh();
      break;
    case Activation::ReLU:
      m.array() = m.array().max(0.0f);
      break;
    case Activation::Sigmoid:
      m.array() = (1.0f + (-m.array()).exp()).inverse();
      break;
    case Activation::Hardtanh:
      m.array() = m.array().max(-1.0f).min(1.0f);
      break;
    case Activation::LeakyReLU:
      m.array() = (m.array() > 0.0f).select(m.array(), 0.01f * m.array());
      break;
  }
}

void sigmoid_in_place(MatRef m) noexcept { m.array() = (1.0f + (-m.array()).exp()).inverse(); }

#if defined(TARVIK_NAM_FUSED_LAYERS)
// Ungated layers of the channel counts the fused passes serve, with the input sample as
// their only condition.
bool fused_layers_fit(const WaveNetArray& a) noexcept {
  return !a.gated && fused::serves_channels(a.channels) && a.kernel >= 1 && a.kernel <= fused::kMaxKernel &&
         !a.layers.empty() && a.layers.front().mixin.cols() == 1;
}

// One layer in the fused passes: the same sums as the general path below, accumulated in
// registers with fused multiply-adds.
void run_fused_layer(WaveNetArray& a, std::size_t l, const float* cond, Eigen::Index n) noexcept {
  const WaveNetLayer& layer = a.layers[l];
  const long ch = a.channels;
  const float* taps[fused::kMaxKernel];
  for (std::size_t t = 0; t < a.kernel; ++t) taps[t] = layer.conv[t].data();
  const float* in = a.buffers[l].data() + a.pos * ch;
  float* z = a.z.data();
  fused::convolve_avx2(ch, taps, a.kernel, layer.conv_bias.data(), layer.mixin.data(), cond, in, layer.dilation, z, n);
  apply_activation(a.activation, a.z.leftCols(n));
  float* out = (l + 1 < a.layers.size()) ? a.buffers[l + 1].data() + a.pos * ch : a.output.data();
  fused::mix_out_avx2(ch, layer.w1x1.data(), layer.b1x1.data(), z, in, a.head_acc.data(), out, n);
}
#endif

}  // namespace

void WaveNetModel::process(std::span<float> samples) noexcept {
  std::size_t at = 0;
  while (at < samples.size()) {
    const std::size_t n = std::min(kMaxBlock, samples.size() - at);
    process_block(samples.data() + at, static_cast<Eigen::Index>(n));
    at += n;
  }
}

void WaveNetModel::process_block(float* samples, Eigen::Index n) noexcept {
  condition_.leftCols(n) = Eigen::Map<const Eigen::RowVectorXf>(samples, n);
  const auto cond = condition_.leftCols(n);
  for (std::size_t ai = 0; ai < arrays_.size(); ++ai) {
    WaveNetArray& a = arrays_[ai];
    const Eigen::Index ch = a.channels;
    if (a.pos + n > a.width) {
      // Move each layer's history back to the front; source and target never overlap.
      for (Mat& b : a.buffers) {
        b.leftCols(a.history) = b.middleCols(a.pos - a.history, a.history);
      }
      a.pos = a.history;
    }
    if (ai == 0) {
      a.buffers[0].middleCols(a.pos, n).noalias() = a.rechannel * cond;
      a.head_acc.leftCols(n).setZero();
    } else {
      const WaveNetArray& prev = arrays_[ai - 1];
      a.buffers[0].middleCols(a.pos, n).noalias() = a.rechannel * prev.output.leftCols(n);
      a.head_acc.leftCols(n) = prev.head_out.leftCols(n);
    }
    const Eigen::Index k = a.kernel;
#if defined(TARVIK_NAM_FUSED_LAYERS)
    const bool fused_pass = fused_layers_fit(a);
#endif
    for (std::size_t l = 0; l < a.layers.size(); ++l) {
#if defined(TARVIK_NAM_FUSED_LAYERS)
      if (fused_pass) {
        run_fused_layer(a, l, condition_.data(), n);
        continue;
      }
#endif
      const WaveNetLayer& layer = a.layers[l];
      Mat& in = a.buffers[l];
      auto z = a.z.leftCols(n);
      const Eigen::Index d = layer.dilation;
      z.noalias() = layer.conv[static_cast<std::size_t>(k - 1)] * in.middleCols(a.pos, n);
      for (Eigen::Index t = 0; t + 1 < k; ++t) {
        z.noalias() += layer.conv[static_cast<std::size_t>(t)] * in.middleCols(a.pos - d * (k - 1 - t), n);
      }
      z.colwise() += layer.conv_bias;
      z.noalias() += layer.mixin * cond;
      apply_activation(a.activation, z.topRows(ch));
      if (a.gated) {
        sigmoid_in_place(z.bottomRows(ch));
        z.topRows(ch).array() *= z.bottomRows(ch).array();
      }
      a.head_acc.leftCols(n) += z.topRows(ch);
      auto out = (l + 1 < a.layers.size()) ? a.buffers[l + 1].middleCols(a.pos, n) : a.output.leftCols(n);
      out.noalias() = layer.w1x1 * z.topRows(ch);
      out.colwise() += layer.b1x1;
      out += in.middleCols(a.pos, n);
    }
    a.head_out.leftCols(n).noalias() = a.head_w * a.head_acc.leftCols(n);
    if (a.head_bias) {
      a.head_out.leftCols(n).colwise() += a.head_b;
    }
    a.pos += n;
  }
  const auto y = arrays_.back().head_out.row(0);
  for (Eigen::Index i = 0; i < n; ++i) {
    samples[i] = head_scale_ * y(i);
  }
}

void WaveNetModel::reset() noexcept {
  // Each layer reads its input back to d (K - 1) columns before the block, never further:
  // only those columns of its kept history are restored (the longest layer's reach is the
  // array's history; the shortest reads two columns back), the rest is never read.
  for (WaveNetArray& a : arrays_) {
    for (std::size_t l = 0; l < a.buffers.size(); ++l) {
      const Eigen::Index reach =
          std::min<Eigen::Index>(a.history, static_cast<Eigen::Index>(a.layers[l].dilation) * (a.kernel - 1));
      a.buffers[l].middleCols(a.history - reach, reach) = a.snapshots[l].rightCols(reach);
    }
    a.pos = a.history;
  }
}

void LstmModel::process(std::span<float> samples) noexcept {
  for (float& sample : samples) {
    for (std::size_t l = 0; l < layers_.size(); ++l) {
      LstmLayer& layer = layers_[l];
      const Eigen::Index h = layer.c.size();
      if (l == 0) {
        layer.xh(0) = static_cast<double>(sample);
      } else {
        layer.xh.head(layer.in) = layers_[l - 1].xh.tail(h);
      }
      layer.ifgo.noalias() = layer.w * layer.xh;
      layer.ifgo += layer.b;
      auto g = layer.ifgo.array();
      // i and f, then o, through the sigmoid; g through tanh.
      g.head(2 * h) = (1.0 + (-g.head(2 * h)).exp()).inverse();
      g.segment(2 * h, h) = g.segment(2 * h, h).tanh();
      g.tail(h) = (1.0 + (-g.tail(h)).exp()).inverse();
      layer.c.array() = g.segment(h, h) * layer.c.array() + g.head(h) * g.segment(2 * h, h);
      layer.xh.tail(h).array() = g.tail(h) * layer.c.array().tanh();
    }
    const LstmLayer& last = layers_.back();
    sample = static_cast<float>(head_w_.dot(last.xh.tail(last.c.size())) + head_b_);
  }
}

void LstmModel::reset() noexcept {
  for (LstmLayer& l : layers_) {
    l.xh = l.kept_xh;
    l.c = l.kept_c;
  }
}

}  // namespace tarvik_amp::nam
