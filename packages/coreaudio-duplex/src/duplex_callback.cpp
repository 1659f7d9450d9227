/*
 * Opens one HAL output unit that records and plays on the same device, checks the formats it
 * reports, and starts it with a heap-held state as the argument of its render callback. Opening
 * binds the device and settles the formats first; only then is that state built from the granted
 * sizes, since the audio thread uses it as soon as the unit runs. The callback box travels from
 * the caller into the state's dispatch and comes back through a failed open or through close. The
 * audio thread and the stream share only the refused-block counter, each holding its own
 * reference. Teardown is the one way down for a stream: close, the destructor and move assignment
 * go through it.
 */
#include "duplex_callback.hpp"

namespace tarvik_coreaudio_duplex {
namespace {

// Packed interleaved floats make one packet one frame, so both byte counts are 4 per channel: 2
// channels give 8 bytes per packet and 8 per frame.
AudioStreamBasicDescription client_format(double rate, std::uint32_t channels) {
  return AudioStreamBasicDescription{rate,
                                     kAudioFormatLinearPCM,
                                     kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
                                     channels * 4,
                                     1,
                                     channels * 4,
                                     channels,
                                     32,
                                     0};
}

// Turns a status into an expected, so each call in open can be tested and named in one if
// statement.
std::expected<void, AggregateError> step(OSStatus status, const char* name) {
  if (status != noErr) return std::unexpected(AggregateError::core_audio(name, status));
  return {};
}

std::expected<void, AggregateError> set_u32(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope,
                                            AudioUnitElement element, std::uint32_t value, const char* name) {
  return step(AudioUnitSetProperty(unit, id, scope, element, &value, sizeof value), name);
}

}  // namespace

DuplexDispatch DuplexDispatch::make(std::unique_ptr<DuplexCallback> callback) {
  return DuplexDispatch{std::move(callback), std::make_shared<RefusedCounter>(0)};
}

// Leaves the dispatch with a null callback and no counter, both of which the render callback
// dereferences, so the unit must be gone before this is called.
std::unique_ptr<DuplexCallback> DuplexDispatch::into_callback() {
  refused.reset();
  return std::move(callback);
}

CaptureList CaptureList::make(std::uint32_t frames, std::uint32_t channels) {
  CaptureList c;
  // Widened before multiplying so the product is not computed in 32 bits; 512 frames of 2 channels
  // give 1024 floats, or 4096 bytes in the list.
  c.buffer.assign(static_cast<std::size_t>(frames) * channels, 0.0f);
  c.capacity_frames = frames;
  c.channels = channels;
  c.list.mNumberBuffers = 1;
  // The list points into the vector's heap block. Moving a CaptureList keeps that block and so the
  // pointer, but a copy would still point at the source's samples.
  c.list.mBuffers[0] =
      AudioBuffer{channels, static_cast<UInt32>(c.buffer.size() * sizeof(float)), c.buffer.data()};
  return c;
}

std::expected<AudioStreamBasicDescription, AggregateError> AudioUnitHandle::stream_format(
    AudioUnitScope scope, AudioUnitElement element) const {
  AudioStreamBasicDescription f{};
  UInt32 size = sizeof f;
  const OSStatus status =
      AudioUnitGetProperty(unit, kAudioUnitProperty_StreamFormat, scope, element, &f, &size);
  if (status != noErr)
    return std::unexpected(AggregateError::core_audio("AudioUnitGetProperty(StreamFormat)", status));
  // The call writes back how many bytes it filled; a different count would leave part of the
  // description at its zero initial values.
  if (size != sizeof f) {
    return std::unexpected(AggregateError::readback("an audio unit property read back an unexpected size"));
  }
  return f;
}

std::expected<DuplexStream, OpenFailure> DuplexStream::open(DuplexDevice device, std::uint32_t frames,
                                                            std::unique_ptr<DuplexCallback> callback) {
  // Every failure: the device is dropped with this frame (destroying an owned aggregate
  // after the unit is gone) and the callback goes back to the caller.
  AudioUnit unit = nullptr;
  // Moves the box out of the local `callback`, so the box must be there whenever this runs;
  // fail_late puts it back first.
  auto fail = [&](AggregateError error) {
    if (unit != nullptr) (void)AudioComponentInstanceDispose(unit);
    return std::unexpected(OpenFailure{std::move(error), std::move(callback)});
  };

  // 1. Buffer size.
  auto granted_frames = duplex_device::request_buffer_frames(device.id(), frames);
  // No unit exists yet, so this failure has nothing to dispose. The granted count may differ from
  // the wish, and the steps below size everything by the granted one.
  if (!granted_frames) return fail(granted_frames.error());

  // 2-3. The HAL output unit.
  const AudioComponentDescription description{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                              kAudioUnitManufacturer_Apple, 0, 0};
  AudioComponent component = AudioComponentFindNext(nullptr, &description);
  // The search returns no status of its own, hence the 0.
  if (component == nullptr) return fail(AggregateError::core_audio("AudioComponentFindNext(HALOutput)", 0));
  const OSStatus created = AudioComponentInstanceNew(component, &unit);
  if (created != noErr || unit == nullptr) {
    // Cleared so that fail does not dispose a unit whose creation was reported as failed.
    unit = nullptr;
    return fail(AggregateError::core_audio("AudioComponentInstanceNew", created));
  }
  // A plain copy of the pointer without a destructor: the early returns below still rely on fail
  // to dispose the unit.
  AudioUnitHandle handle{unit};

  // 4-5. Both directions on the device.
  if (auto r = set_u32(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, 1,
                       "AudioUnitSetProperty(EnableIO)");
      !r) {
    return fail(r.error());
  }
  if (auto r = set_u32(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, 1,
                       "AudioUnitSetProperty(EnableIO)");
      !r) {
    return fail(r.error());
  }
  // Binding comes after both directions are enabled and before the hardware formats are read,
  // because those formats describe the bound device.
  if (auto r = set_u32(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, device.id(),
                       "AudioUnitSetProperty(CurrentDevice)");
      !r) {
    return fail(r.error());
  }

  // 6. Hardware side.
  auto hw_in = handle.stream_format(kAudioUnitScope_Input, 1);
  if (!hw_in) return fail(hw_in.error());
  auto hw_out = handle.stream_format(kAudioUnitScope_Output, 0);
  if (!hw_out) return fail(hw_out.error());
  // Element 1 is the capture bus and element 0 the playback bus. The device faces the input scope
  // of the first and the output scope of the second; the program's side is the opposite scope of
  // each.
  const std::uint32_t in_channels = hw_in->mChannelsPerFrame;
  const std::uint32_t out_channels = hw_out->mChannelsPerFrame;

  // 7. One rate for both buses.
  const double r_in = hw_in->mSampleRate;
  const double r_out = hw_out->mSampleRate;
  // A bus without a positive rate takes the other's: 48000 and 0 give 48000, while 48000 and 44100
  // are refused because a single callback serves both directions with one frame count.
  double rate = 0;
  if (r_in > 0 && r_out > 0) {
    if (r_in != r_out)
      return fail(AggregateError::readback("the duplex buses report different hardware sample rates"));
    rate = r_in;
  } else if (r_in > 0) {
    rate = r_in;
  } else if (r_out > 0) {
    rate = r_out;
  } else {
    return fail(AggregateError::readback("neither duplex bus reported a hardware sample rate"));
  }

  // 8. Client side: interleaved float32 on both buses.
  for (const auto& [scope, element, channels] : {std::tuple{kAudioUnitScope_Output, 1u, in_channels},
                                                 std::tuple{kAudioUnitScope_Input, 0u, out_channels}}) {
    // Each bus keeps its hardware channel count and both get the shared rate, so only the sample
    // layout is being chosen here.
    const auto format = client_format(rate, channels);
    if (auto r = step(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, scope, element, &format,
                                           sizeof format),
                      "AudioUnitSetProperty(StreamFormat)");
        !r) {
      return fail(r.error());
    }
  }

  // 9. Read both back, capture side first.
  auto capture = handle.stream_format(kAudioUnitScope_Output, 1);
  if (!capture) return fail(capture.error());
  auto render = handle.stream_format(kAudioUnitScope_Input, 0);
  if (!render) return fail(render.error());
  // Needed besides the channel comparison below: a bus with zero hardware channels would read back
  // zero and pass as equal.
  if (capture->mChannelsPerFrame == 0 || render->mChannelsPerFrame == 0) {
    return fail(AggregateError::readback("a duplex bus read back zero channels"));
  }
  // Written as a negation so that NaN is refused too.
  if (!(capture->mSampleRate > 0)) {
    return fail(AggregateError::readback("the capture bus read back a non-positive sample rate"));
  }
  // Exact comparison is intended, since the same double was set a moment ago; a render rate of
  // zero or NaN also ends here.
  if (capture->mSampleRate != rate || render->mSampleRate != rate) {
    return fail(AggregateError::readback("a duplex bus read back a sample rate the device did not report"));
  }
  if (capture->mChannelsPerFrame != in_channels || render->mChannelsPerFrame != out_channels) {
    return fail(AggregateError::readback("a duplex bus read back a channel count the device did not report"));
  }

  // 10. Never more frames per call than the capture buffer holds.
  if (auto r = set_u32(unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0,
                       *granted_frames, "AudioUnitSetProperty(MaximumFramesPerSlice)");
      !r) {
    return fail(r.error());
  }

  // 11. The heap state the callback runs on.
  auto state = std::make_unique<CallbackState>();
  // From here the local `callback` is null and the box lives in the state.
  state->dispatch = DuplexDispatch::make(std::move(callback));
  // A second reference for the stream, so faults() can read the count without going through the
  // state.
  std::shared_ptr<RefusedCounter> refused = state->dispatch.refused;
  state->capture = CaptureList::make(*granted_frames, capture->mChannelsPerFrame);
  state->unit = unit;
  state->sample_rate = capture->mSampleRate;

  // 12-13. From here a failure also stops and uninitialises, and takes the box back.
  auto fail_late = [&](AggregateError error) {
    (void)AudioOutputUnitStop(unit);
    (void)AudioUnitUninitialize(unit);
    (void)AudioComponentInstanceDispose(unit);
    // The unit is already disposed; the null keeps fail from disposing it again.
    unit = nullptr;
    callback = state->dispatch.into_callback();
    // Freed only after the unit is gone, because the unit holds this address as its callback
    // argument.
    state.reset();
    return fail(std::move(error));
  };
  // The raw pointer stays valid when the stream is returned or moved, as moving a unique_ptr does
  // not move the object it owns.
  const AURenderCallbackStruct render_callback{render_trampoline, state.get()};
  if (auto r = step(AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0,
                                         &render_callback, sizeof render_callback),
                    "AudioUnitSetProperty(SetRenderCallback)");
      !r) {
    return fail_late(r.error());
  }
  if (auto r = step(AudioUnitInitialize(unit), "AudioUnitInitialize"); !r) return fail_late(r.error());
  // Render calls may arrive before this returns, so it must stay the last fallible step, with the
  // state already complete.
  if (auto r = step(AudioOutputUnitStart(unit), "AudioOutputUnitStart"); !r) return fail_late(r.error());

  DuplexStream stream;
  stream.unit_ = handle;
  stream.device_.emplace(std::move(device));
  stream.refused_ = std::move(refused);
  stream.state_ = std::move(state);
  stream.hardware_ = HardwareFormat{rate, in_channels, out_channels};
  stream.granted_ = GrantedFormat{capture->mSampleRate, *granted_frames, capture->mChannelsPerFrame,
                                  render->mChannelsPerFrame};
  return stream;
}

// Each part is checked or reset to empty, so a second run does nothing and returns null. That is
// what lets the destructor follow close or a move.
std::unique_ptr<DuplexCallback> DuplexStream::teardown() {
  // 1. After this no render call can arrive.
  if (unit_) {
    (void)AudioOutputUnitStop(unit_->unit);
    (void)AudioUnitUninitialize(unit_->unit);
    (void)AudioComponentInstanceDispose(unit_->unit);
    unit_.reset();
  }
  // 2. The state and its capture buffer; the box comes out of the dispatch.
  std::unique_ptr<DuplexCallback> callback;
  if (state_) {
    callback = state_->dispatch.into_callback();
    state_.reset();
  }
  // 3. The stream's reference to the counter.
  refused_.reset();
  // 4. The device last: an owned aggregate outlives its unit.
  device_.reset();
  return callback;
}

// A moved-from stream owns nothing: its optionals are emptied, not left engaged.
DuplexStream::DuplexStream(DuplexStream&& o) noexcept
    : unit_(std::exchange(o.unit_, std::nullopt)),
      device_(std::exchange(o.device_, std::nullopt)),
      refused_(std::move(o.refused_)),
      state_(std::move(o.state_)),
      hardware_(o.hardware_),
      granted_(o.granted_) {}

DuplexStream& DuplexStream::operator=(DuplexStream&& o) noexcept {
  if (this != &o) {
    // Ends the stream held so far and drops its callback box. Without the self-assignment check
    // this would destroy the very stream being kept.
    teardown();
    unit_ = std::exchange(o.unit_, std::nullopt);
    device_ = std::exchange(o.device_, std::nullopt);
    refused_ = std::move(o.refused_);
    state_ = std::move(o.state_);
    // The formats are copied, so the source still reports them, but its device is gone and
    // device() must not be called on it.
    hardware_ = o.hardware_;
    granted_ = o.granted_;
  }
  return *this;
}

DuplexStream::~DuplexStream() { teardown(); }

std::unique_ptr<DuplexCallback> DuplexStream::close() && { return teardown(); }

// Returns 0 for a stream that was closed or moved from, as its counter reference is gone.
std::uint64_t DuplexStream::faults() const {
  return refused_ ? refused_->load(std::memory_order_relaxed) : 0;
}

}  // namespace tarvik_coreaudio_duplex
