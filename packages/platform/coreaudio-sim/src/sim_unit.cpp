// The simulated HAL output unit (control side) and its manual and timer drivers.
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "named_thread.hpp"
#include "sim_state.hpp"

using namespace tarvik_platform::coreaudio_sim::detail;
using tarvik_platform::sim_audio::Driver;

namespace {

// Moves simulated output units through creation, property setting, initialization, start and stop,
// with the process-wide state's mutex serializing the control calls. Initialization copies formats
// and the device's input signal into the fields the render side reads. Starting then picks what
// makes the cycles: a timer thread, the JACK client, or, with the manual driver, a caller of
// render_cycle. All three go through run_cycle, and a stop waits until no cycle is in flight
// before those fields may change again.
SimAudioComponent g_hal_component;
// Lateness entries kept per start; later cycles still run but go unrecorded. At 512 frames and
// 48000 Hz this lasts about 699 seconds.
constexpr std::size_t kLatencyRecords = 65536;

// Must read the same clock as the sleep in timer_loop, since deadlines are built from it and
// lateness is the difference between the two.
std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Caller holds the mutex. The handle is only looked up, not dereferenced, so one that was already
// disposed is refused instead of read.
bool live_unit(State& s, AudioUnit u) { return u != nullptr && s.units.contains(u); }

// Interleaved 32-bit float with one frame per packet: two channels give 8 bytes per frame and per
// packet.
AudioStreamBasicDescription float_format(double rate, UInt32 channels) {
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

void timer_loop(SimAudioUnit* u) {
  // An audio device thread runs at real-time priority where the system allows it;
  // otherwise it keeps normal scheduling.
  sched_param param{};
  param.sched_priority = std::min(sched_get_priority_max(SCHED_FIFO), 70);
  (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  // Wake at the deadline, not up to the default 50 us timer slack after it.
  (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // The skew makes the simulated device clock run fast or slow against the monotonic clock: 100
  // ppm turns 48000 Hz into 48004.8 Hz, so a 512-frame period ends about 1 us sooner.
  const double rate = u->rate * (1.0 + u->skew_ppm / 1e6);
  const UInt32 n = u->period_frames;
  const std::int64_t start = monotonic_ns();
  AudioBufferList list{};
  list.mNumberBuffers = 1;
  AudioTimeStamp ts{};
  ts.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
  ts.mRateScalar = 1.0;
  for (std::uint64_t k = 1; !u->stop_timer.load(std::memory_order_acquire); ++k) {
    // Absolute deadlines: cycle k is due k periods after the start, so lateness never
    // accumulates.
    const auto deadline =
        start + static_cast<std::int64_t>(std::llround(static_cast<double>(k) * n * 1e9 / rate));
    timespec due{static_cast<time_t>(deadline / 1'000'000'000), static_cast<long>(deadline % 1'000'000'000)};
    // clock_nanosleep returns the error instead of setting errno. Because the deadline is
    // absolute, a sleep cut short by a signal is simply repeated with the same value.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
    // A stop may have come during the sleep; checking again here avoids one more cycle after it.
    if (u->stop_timer.load(std::memory_order_acquire)) break;
    // The thread keeps sleeping from deadline to deadline until it is stopped, but neither records
    // lateness nor advances the sample time.
    if (u->device_gone.load(std::memory_order_acquire)) continue;
    const std::int64_t woke = monotonic_ns();
    // Relaxed is enough, as this thread is the one writer while it runs. The release store below
    // publishes the entry before the count that covers it, which cycle_lateness_ns relies on.
    const std::size_t i = u->lateness_count.load(std::memory_order_relaxed);
    if (i < u->lateness.size()) {
      u->lateness[i] = woke - deadline;
      u->lateness_count.store(i + 1, std::memory_order_release);
    }
    ts.mHostTime = static_cast<UInt64>(woke);
    // Filled in again for each cycle, because run_cycle gets the list writable and may leave a
    // size or pointer changed.
    list.mBuffers[0] = AudioBuffer{u->out_channels, static_cast<UInt32>(n * u->out_channels * sizeof(float)),
                                   u->driver_output.data()};
    std::fill(u->driver_output.begin(), u->driver_output.end(), 0.0f);
    run_cycle(u, n, ts, &list);
    // Sample time counts frames nominally from 0, while the host time above is the actual wake
    // time and so carries the jitter.
    ts.mSampleTime += n;
  }
}

// Stops a running unit's driver; returns after its last render call returned.
void stop_unit(State& s, std::unique_lock<std::mutex>& lock, SimAudioUnit* u) {
  // Called with the lock held and returns with it held, but releases it in between, so callers
  // can't assume that other state is unchanged afterwards.
  if (!u->started) return;
  u->started = false;
  // Sequentially consistent together with the in_flight read below: a cycle that raises in_flight
  // before it checks running is either waited for here or sees false and does not render.
  u->running.store(false, std::memory_order_seq_cst);
  const Driver driver = u->driver;
  // Waiting with the mutex held could deadlock: the JACK watch thread takes it before it exits,
  // and stop_jack takes it when the server does not answer.
  lock.unlock();
  if (driver == Driver::Timer) {
    u->stop_timer.store(true, std::memory_order_release);
    if (u->timer.joinable()) u->timer.join();
  } else if (driver == Driver::Jack) {
    // May return with the unit marked abandoned instead of closed; AudioComponentInstanceDispose
    // checks for that.
    stop_jack(u);
  }
  while (u->in_flight.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  lock.lock();
  (void)s;
}

}  // namespace

AudioComponent AudioComponentFindNext(AudioComponent inComponent, const AudioComponentDescription* inDesc) {
  // There is a single component, so a search that continues after a previous result has nothing
  // more to find.
  if (inDesc == nullptr || inComponent != nullptr) return nullptr;
  State& s = state();
  std::lock_guard lock(s.m);
  // This call has no status to return, so an injected fault shows up as a component that was not
  // found.
  if (take_fault(s, "AudioComponentFindNext", 0)) return nullptr;
  // A zero field matches anything, so an all-zero description finds the component too.
  const bool match =
      (inDesc->componentType == 0 || inDesc->componentType == kAudioUnitType_Output) &&
      (inDesc->componentSubType == 0 || inDesc->componentSubType == kAudioUnitSubType_HALOutput) &&
      (inDesc->componentManufacturer == 0 || inDesc->componentManufacturer == kAudioUnitManufacturer_Apple);
  return match ? &g_hal_component : nullptr;
}

OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance) {
  if (inComponent != &g_hal_component || outInstance == nullptr) return kAudio_ParamError;
  State& s = state();
  std::lock_guard lock(s.m);
  if (auto f = take_fault(s, "AudioComponentInstanceNew", 0)) {
    *outInstance = nullptr;
    return *f;
  }
  auto* u = new SimAudioUnit();
  // Provisional: AudioOutputUnitStart reads the platform's driver again.
  u->driver = s.driver;
  // The set answers whether a handle is live; the vector keeps creation order for live_units. Both
  // must change together.
  s.units.insert(u);
  s.unit_order.push_back(u);
  ++s.counters.units_alive;
  *outInstance = u;
  return noErr;
}

OSStatus AudioComponentInstanceDispose(AudioComponentInstance inInstance) {
  State& s = state();
  std::unique_lock lock(s.m);
  if (!live_unit(s, inInstance)) return kAudio_ParamError;
  // Must come before the unit leaves the set and is freed, since its driver thread still uses it
  // until this returns.
  stop_unit(s, lock, inInstance);
  s.units.erase(inInstance);
  std::erase(s.unit_order, inInstance);
  --s.counters.units_alive;
  // A start or stop that the JACK server left unanswered may still write into the unit from its
  // helper thread, so the unit is kept for good instead of deleted.
  if (inInstance->jack_abandoned.load()) {
    s.abandoned.push_back(inInstance);
    return noErr;
  }
  lock.unlock();
  delete inInstance;
  return noErr;
}

OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, UInt32 inDataSize) {
  State& s = state();
  std::lock_guard lock(s.m);
  if (!live_unit(s, inUnit)) return kAudio_ParamError;
  // Faults come before the argument checks, so an injected status is returned even for a call that
  // would have failed by itself.
  if (auto f = take_fault(s, "AudioUnitSetProperty", inID)) return *f;
  if (inData == nullptr) return kAudio_ParamError;
  // AudioUnitInitialize has already copied these settings to the render side and sized buffers
  // from them, so a later change would leave the two apart. Uninitializing opens them again.
  if (inUnit->initialized && inID != kAudioUnitProperty_SetRenderCallback)
    return kAudioUnitErr_PropertyNotWritable;
  // The size must match exactly here, whereas AudioUnitGetProperty also accepts a larger buffer.
  auto scalar = [&](UInt32& out) {
    if (inDataSize != sizeof(UInt32)) return kAudio_ParamError;
    std::memcpy(&out, inData, sizeof out);
    return noErr;
  };
  switch (inID) {
    case kAudioOutputUnitProperty_EnableIO:
      // Element 1 is the input side and element 0 the output side; each can be enabled only on the
      // scope that faces the hardware.
      if (inScope == kAudioUnitScope_Input && inElement == 1) return scalar(inUnit->enable_input);
      if (inScope == kAudioUnitScope_Output && inElement == 0) return scalar(inUnit->enable_output);
      return kAudioUnitErr_InvalidElement;
    case kAudioOutputUnitProperty_CurrentDevice: {
      if (inScope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidProperty;
      UInt32 id = 0;
      if (const OSStatus st = scalar(id); st != noErr) return st;
      // Checked again at initialization and at start, because the device can leave the platform in
      // between.
      if (live_device(s, id) == nullptr) return kAudioHardwareBadDeviceError;
      inUnit->device = id;
      return noErr;
    }
    case kAudioUnitProperty_StreamFormat: {
      if (inDataSize != sizeof(AudioStreamBasicDescription)) return kAudio_ParamError;
      AudioStreamBasicDescription f;
      std::memcpy(&f, inData, sizeof f);
      // The flags are compared for equality, so any extra flag, such as non-interleaved, is
      // refused. The negated comparison also rejects a NaN rate, which a plain "<= 0" would let
      // through.
      if (f.mFormatID != kAudioFormatLinearPCM ||
          f.mFormatFlags != (kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked) || f.mBitsPerChannel != 32 ||
          !(f.mSampleRate > 0)) {
        return kAudioUnitErr_FormatNotSupported;
      }
      // Only the client-facing sides can be set: what the client receives from element 1 and what
      // it supplies to element 0. The hardware-facing sides follow the device.
      if (inScope == kAudioUnitScope_Output && inElement == 1) return inUnit->client_capture = f, noErr;
      if (inScope == kAudioUnitScope_Input && inElement == 0) return inUnit->client_render = f, noErr;
      return kAudioUnitErr_PropertyNotWritable;
    }
    case kAudioUnitProperty_MaximumFramesPerSlice:
      if (inScope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidProperty;
      return scalar(inUnit->max_frames);
    case kAudioUnitProperty_SetRenderCallback:
      if (inDataSize != sizeof(AURenderCallbackStruct) || inScope != kAudioUnitScope_Input ||
          inElement != 0) {
        return kAudio_ParamError;
      }
      // Allowed after initialization but not while started: the struct is copied without atomics,
      // so a cycle running meanwhile could see a new function with an old context pointer.
      if (inUnit->started) return kAudioUnitErr_PropertyNotWritable;
      std::memcpy(&inUnit->callback, inData, sizeof inUnit->callback);
      return noErr;
    default:
      return kAudioUnitErr_InvalidProperty;
  }
}

OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void* outData, UInt32* ioDataSize) {
  State& s = state();
  std::lock_guard lock(s.m);
  if (!live_unit(s, inUnit)) return kAudio_ParamError;
  if (outData == nullptr || ioDataSize == nullptr) return kAudio_ParamError;
  std::optional<UInt32> size;
  if (auto f = take_fault(s, "AudioUnitGetProperty", inID, &size)) return *f;
  // Copies the whole value, but reports the size from a matching fault if take_fault supplied one,
  // so the reported size can differ from the bytes written.
  auto give = [&](const auto& v) {
    if (*ioDataSize < sizeof v) return kAudio_ParamError;
    std::memcpy(outData, &v, sizeof v);
    *ioDataSize = size.value_or(static_cast<UInt32>(sizeof v));
    return noErr;
  };
  switch (inID) {
    case kAudioOutputUnitProperty_EnableIO:
      if (inScope == kAudioUnitScope_Input && inElement == 1) return give(inUnit->enable_input);
      if (inScope == kAudioUnitScope_Output && inElement == 0) return give(inUnit->enable_output);
      return kAudioUnitErr_InvalidElement;
    case kAudioOutputUnitProperty_CurrentDevice:
      return give(inUnit->device);
    case kAudioUnitProperty_MaximumFramesPerSlice:
      return give(inUnit->max_frames);
    case kAudioUnitProperty_StreamFormat: {
      Device* d = live_device(s, inUnit->device);
      const bool hardware_in = inScope == kAudioUnitScope_Input && inElement == 1;
      const bool hardware_out = inScope == kAudioUnitScope_Output && inElement == 0;
      // The hardware sides report the device's own format whatever the client has set, with a
      // separate input or output rate taking precedence over the common one.
      if (hardware_in || hardware_out) {
        if (d == nullptr) return kAudioUnitErr_InvalidProperty;
        const double rate = hardware_in ? d->spec.input_rate.value_or(d->spec.sample_rate)
                                        : d->spec.output_rate.value_or(d->spec.sample_rate);
        return give(float_format(rate, hardware_in ? d->spec.input_channels : d->spec.output_channels));
      }
      const bool capture = inScope == kAudioUnitScope_Output && inElement == 1;
      const bool render = inScope == kAudioUnitScope_Input && inElement == 0;
      if (!capture && !render) return kAudioUnitErr_InvalidElement;
      // A format the client set wins, even when the device has gone; without one, the device's
      // rate and channel count serve as the default.
      auto& set = capture ? inUnit->client_capture : inUnit->client_render;
      AudioStreamBasicDescription f{};
      if (set) {
        f = *set;
      } else if (d != nullptr) {
        f = float_format(d->spec.sample_rate, capture ? d->spec.input_channels : d->spec.output_channels);
      } else {
        return kAudioUnitErr_InvalidProperty;
      }
      // Changes only the answer given here, not the stored format, so the unit still initializes
      // with what the client set. Hardware sides returned earlier and are not affected.
      if (s.readback && s.readback->scope == inScope && s.readback->element == inElement) {
        if (s.readback->rate) f.mSampleRate = *s.readback->rate;
        if (s.readback->channels) f.mChannelsPerFrame = *s.readback->channels;
      }
      return give(f);
    }
    default:
      return kAudioUnitErr_InvalidProperty;
  }
}

OSStatus AudioUnitInitialize(AudioUnit inUnit) {
  State& s = state();
  std::lock_guard lock(s.m);
  if (!live_unit(s, inUnit)) return kAudio_ParamError;
  if (auto f = take_fault(s, "AudioUnitInitialize", 0)) return *f;
  Device* d = live_device(s, inUnit->device);
  if (d == nullptr) return kAudioHardwareBadDeviceError;
  const auto capture =
      inUnit->client_capture.value_or(float_format(d->spec.sample_rate, d->spec.input_channels));
  const auto render =
      inUnit->client_render.value_or(float_format(d->spec.sample_rate, d->spec.output_channels));
  inUnit->input = d->spec.input;
  // The render format's rate drives the whole unit, timer deadlines included; the capture format
  // contributes only its channel count.
  inUnit->rate = render.mSampleRate;
  inUnit->in_channels = inUnit->enable_input != 0 ? capture.mChannelsPerFrame : 0;
  inUnit->out_channels = render.mChannelsPerFrame;
  inUnit->skew_ppm = d->spec.skew_ppm;
  // Sized for the largest slice, not the current period: 4096 frames of two channels take 8192
  // floats.
  inUnit->loopback.assign(static_cast<std::size_t>(inUnit->max_frames) * inUnit->out_channels, 0.0f);
  inUnit->loopback_frames = 0;
  // The input signal begins again at frame 0 here. Starting does not reset it, so a stop and start
  // without a new initialization leave the cursor as it was.
  inUnit->input_cursor = {};
  inUnit->initialized = true;
  return noErr;
}

OSStatus AudioUnitUninitialize(AudioUnit inUnit) {
  State& s = state();
  std::unique_lock lock(s.m);
  if (!live_unit(s, inUnit)) return kAudio_ParamError;
  // The driver must be finished before the unit counts as uninitialized, because that reopens the
  // properties its cycles depend on.
  stop_unit(s, lock, inUnit);
  inUnit->initialized = false;
  return noErr;
}

OSStatus AudioOutputUnitStart(AudioUnit inUnit) {
  State& s = state();
  std::lock_guard lock(s.m);
  if (!live_unit(s, inUnit)) return kAudio_ParamError;
  if (auto f = take_fault(s, "AudioOutputUnitStart", 0)) return *f;
  if (!inUnit->initialized) return kAudioUnitErr_Uninitialized;
  // Starting a started unit succeeds without touching the running driver or its counters.
  if (inUnit->started) return noErr;
  if (inUnit->callback.inputProc == nullptr) return kAudioUnitErr_Uninitialized;
  Device* d = live_device(s, inUnit->device);
  if (d == nullptr) return kAudioHardwareBadDeviceError;
  // A device buffer longer than the unit's slice is cut to it: 8192 frames with a maximum of 4096
  // run as 4096. For JACK, start_jack replaces this with the server's period.
  inUnit->period_frames = std::min(d->frame_size, inUnit->max_frames);
  inUnit->cycles.store(0);
  // Allocated up front so that the driver's thread only stores into it. This also discards the
  // previous run's records.
  inUnit->lateness.assign(kLatencyRecords, 0);
  inUnit->lateness_count.store(0);
  // Stored in the unit because stop_unit must later shut down the driver that was really started,
  // whatever the platform's setting is by then.
  inUnit->driver = s.driver;
  inUnit->device_gone.store(false, std::memory_order_release);
  // Raised before any driver thread exists, so the first cycle is not turned away; each failure
  // path below has to lower it again.
  inUnit->running.store(true, std::memory_order_seq_cst);
  if (inUnit->driver == Driver::Timer) {
    inUnit->driver_output.assign(static_cast<std::size_t>(inUnit->period_frames) * inUnit->out_channels,
                                 0.0f);
    inUnit->stop_timer.store(false);
    auto t = tarvik_common::named_thread::start("sim-audio-timer", [u = inUnit] { timer_loop(u); });
    if (!t) {
      inUnit->running.store(false);
      return kAudioHardwareUnspecifiedError;
    }
    inUnit->timer = std::move(*t);
  } else if (inUnit->driver == Driver::Jack) {
    std::optional<JackServerInfo> fresh;
    const OSStatus st = start_jack(inUnit, s.jack_client_name, s.jack, fresh);
    // Done even when the start failed: a unit refused for its rate still updates the device to the
    // server's values, and an unanswered start removes the device.
    follow_jack_server_locked(s, fresh);
    if (st != noErr) {
      inUnit->running.store(false);
      return st;
    }
  }
  // Set only on success, so after a failed start stop_unit returns at once and has no driver to
  // join.
  inUnit->started = true;
  return noErr;
}

OSStatus AudioOutputUnitStop(AudioUnit inUnit) {
  State& s = state();
  std::unique_lock lock(s.m);
  if (!live_unit(s, inUnit)) return kAudio_ParamError;
  stop_unit(s, lock, inUnit);
  return noErr;
}

namespace tarvik_platform::coreaudio_sim {

CycleResult render_cycle(AudioUnit unit, const Cycle& cycle) {
  CycleResult result;
  UInt32 channels = 0;
  {
    State& s = state();
    std::lock_guard lock(s.m);
    // The result is returned unfilled for a unit that is not live or not started.
    if (!live_unit(s, unit) || !unit->started) return result;
    channels = unit->out_channels;
  }
  const std::size_t samples = static_cast<std::size_t>(cycle.frames) * channels;
  // Storage: two buffers plus one spare float so a buffer can start one byte off.
  std::vector<float> a(samples + 1, cycle.fill);
  std::vector<float> b(samples + 1, cycle.fill);
  // AudioBufferList already contains one AudioBuffer, so adding one more makes room for the
  // two-buffer shape.
  std::vector<unsigned char> list_bytes(sizeof(AudioBufferList) + sizeof(AudioBuffer), 0);
  auto* list = reinterpret_cast<AudioBufferList*>(list_bytes.data());
  const auto bytes = static_cast<UInt32>(samples * sizeof(float));
  switch (cycle.shape) {
    case OutputShape::Interleaved:
      list->mNumberBuffers = 1;
      list->mBuffers[0] = {channels, bytes, a.data()};
      break;
    case OutputShape::TwoBuffers:
      list->mNumberBuffers = 2;
      // With two channels each buffer holds one of them: 512 frames make 4096 bytes in total, 2048
      // per buffer.
      list->mBuffers[0] = {1, bytes / 2, a.data()};
      list->mBuffers[1] = {1, bytes / 2, b.data()};
      break;
    case OutputShape::Misaligned:
      list->mNumberBuffers = 1;
      list->mBuffers[0] = {channels, bytes, reinterpret_cast<unsigned char*>(a.data()) + 1};
      break;
    case OutputShape::OddSize:
      list->mNumberBuffers = 1;
      // The two extra bytes fall into the spare float: 512 stereo frames claim 4098 bytes of the
      // 4100 allocated.
      list->mBuffers[0] = {channels, bytes + 2, a.data()};
      break;
    case OutputShape::NullData:
      list->mNumberBuffers = 1;
      list->mBuffers[0] = {channels, bytes, nullptr};
      break;
    case OutputShape::ZeroBuffers:
      list->mNumberBuffers = 0;
      break;
    case OutputShape::NoList:
      break;
  }
  AudioTimeStamp ts{};
  ts.mSampleTime = cycle.sample_time;
  ts.mHostTime = cycle.host_time;
  ts.mRateScalar = 1.0;
  ts.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
  // Runs without the mutex, so the render callback is free to take it; stop_unit waits for this
  // cycle through in_flight.
  result.ran = detail::run_cycle(unit, cycle.frames, ts, cycle.shape == OutputShape::NoList ? nullptr : list);
  if (!result.ran) return result;
  {
    State& s = state();
    std::lock_guard lock(s.m);
    ++s.counters.render_calls;
  }
  // The list is read back after the callback had it, so the count is capped at the two entries
  // there is storage for.
  const UInt32 count = cycle.shape == OutputShape::NoList ? 0 : std::min<UInt32>(list->mNumberBuffers, 2);
  for (UInt32 i = 0; i < count; ++i) {
    const AudioBuffer& buf = list->mBuffers[i];
    std::vector<unsigned char> raw;
    std::vector<float> f;
    if (buf.mData != nullptr) {
      const auto* p = static_cast<const unsigned char*>(buf.mData);
      raw.assign(p, p + buf.mDataByteSize);
      // Rounds down to whole floats: 4098 bytes give 1024 floats, while the raw copy keeps every
      // byte. A null buffer adds an empty entry to both, which keeps their indexes aligned.
      f.resize(buf.mDataByteSize / sizeof(float));
      std::memcpy(f.data(), p, f.size() * sizeof(float));
    }
    result.buffers.push_back(std::move(f));
    result.bytes.push_back(std::move(raw));
  }
  return result;
}

std::vector<std::int64_t> cycle_lateness_ns(AudioUnit unit) {
  State& s = state();
  std::lock_guard lock(s.m);
  if (!live_unit(s, unit)) return {};
  // Pairs with the driver's release store: entries below this count are complete even while the
  // unit is running.
  const std::size_t n = unit->lateness_count.load(std::memory_order_acquire);
  return std::vector<std::int64_t>(unit->lateness.begin(),
                                   unit->lateness.begin() + static_cast<std::ptrdiff_t>(n));
}

std::vector<AudioUnit> live_units() {
  State& s = state();
  std::lock_guard lock(s.m);
  // Returns a copy, so a handle in it can be disposed before the caller gets to use it.
  return s.unit_order;
}

std::uint64_t unit_cycles(AudioUnit unit) {
  State& s = state();
  std::lock_guard lock(s.m);
  if (!live_unit(s, unit)) return 0;
  // Relaxed because the count stands alone: it does not tell the caller that other data of those
  // cycles is visible.
  return unit->cycles.load(std::memory_order_relaxed);
}

}  // namespace tarvik_platform::coreaudio_sim
