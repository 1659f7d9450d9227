// The simulated HAL: device table, properties, listeners, aggregates and the table watch.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "diag.hpp"
#include "named_thread.hpp"
#include "sim_state.hpp"

namespace tarvik_platform::coreaudio_sim::detail {
namespace {

using sim_audio::DeviceTable;
using sim_audio::Driver;

// A declared list wins. Without one, 2 channels give {2}, one buffer, and 0 channels give no
// buffer. `add_locked` makes one stream per buffer, so {1, 1} yields two streams.
std::vector<std::uint32_t> effective_buffers(const std::vector<std::uint32_t>& declared,
                                             std::uint32_t channels) {
  if (!declared.empty()) return declared;
  if (channels == 0) return {};
  return {channels};
}

// Caller holds the mutex. Ids come from one rising counter shared by devices and streams: if the
// next id is n, a device with one buffer each way takes n, its output stream n + 1 and its input
// stream n + 2. Nothing is fired here; callers that need a notification queue it themselves.
AudioObjectID add_locked(State& s, const DeviceSpec& spec) {
  Device d;
  d.id = s.next_id++;
  d.spec = spec;
  // A fixed-size device starts at the size it will always grant, so its reported size does not
  // change at the first request.
  d.frame_size = spec.grant == sim_audio::GrantRule::Fixed ? spec.fixed_frames : spec.initial_frames;
  for (std::size_t i = 0; i < effective_buffers(spec.output_buffers, spec.output_channels).size(); ++i) {
    const AudioObjectID sid = s.next_id++;
    s.streams[sid] = Stream{d.id, spec.stream_latency};
    d.output_streams.push_back(sid);
  }
  for (std::size_t i = 0; i < effective_buffers(spec.input_buffers, spec.input_channels).size(); ++i) {
    const AudioObjectID sid = s.next_id++;
    s.streams[sid] = Stream{d.id, spec.stream_latency};
    d.input_streams.push_back(sid);
  }
  // Saved before the device is moved into the map.
  const AudioObjectID id = d.id;
  s.devices[id] = std::move(d);
  s.order.push_back(id);
  return id;
}

// Caller holds the mutex. Searches `order`, which holds only live devices, so a vanished device's
// UID is free for use again. The result 0 stands for no device, as it does in the two default
// fields.
AudioObjectID id_for_uid(State& s, const std::string& uid) {
  for (AudioObjectID id : s.order) {
    if (s.devices[id].spec.uid == uid) return id;
  }
  return 0;
}

// Caller holds the mutex. The device is marked rather than erased, so its old id still gets the
// bad-device answer while an id never handed out gets bad-object. An id that is unknown or already
// vanished changes nothing.
void vanish_locked(State& s, AudioObjectID id) {
  Device* d = live_device(s, id);
  if (d == nullptr) return;
  d->vanished = true;
  const std::string& uid = d->spec.uid;
  for (SimAudioUnit* u : s.units) {
    // The device was marked vanished above, so this lookup yields null for units placed directly
    // on it. That is why the id is also compared on its own below; the member test covers units on
    // an aggregate that contains the device.
    const Device* on = live_device(s, u->device);
    const bool member = on != nullptr && on->aggregate &&
                        std::find(on->sub_uids.begin(), on->sub_uids.end(), uid) != on->sub_uids.end();
    if (u->device == id || member) u->device_gone.store(true, std::memory_order_release);
  }
  std::erase(s.order, id);
  // A lost default falls to 0, and no other device is chosen in its place. The notifications queue
  // in the order default input, default output, device list.
  if (s.default_input == id) {
    s.default_input = 0;
    fire(s, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
  }
  if (s.default_output == id) {
    s.default_output = 0;
    fire(s, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
  }
  fire(s, kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
}

// Body of the notification thread; it never returns. It takes one queued change at a time, so
// listeners see changes in the order they were fired.
void notifier_loop(State* s) {
  std::unique_lock lock(s->m);
  for (;;) {
    s->cv.wait(lock, [&] { return !s->queue.empty(); });
    const auto [object, selector] = s->queue.front();
    s->queue.pop_front();
    std::vector<std::shared_ptr<Listener>> targets;
    // Listeners are chosen at delivery, not when the change was fired, so one removed in between
    // is not called. Object and selector decide the match; scope and element are not compared.
    for (const auto& l : s->listeners) {
      const bool selector_matches =
          l->address.mSelector == selector || l->address.mSelector == kAudioObjectPropertySelectorWildcard;
      if (l->object == object && selector_matches) {
        // Raised under the mutex, before the callbacks run, so that
        // `AudioObjectRemovePropertyListener` can tell that a call is pending. The shared pointer
        // in `targets` keeps the record alive if it is removed meanwhile.
        ++l->in_flight;
        targets.push_back(l);
      }
    }
    const unsigned burst = s->burst;
    // Callbacks run without the mutex because they may call the property functions, which lock it
    // themselves; holding it here would deadlock them.
    lock.unlock();
    const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    for (const auto& l : targets) {
      for (unsigned k = 0; k < burst; ++k) l->proc(object, 1, &address, l->client);
    }
    lock.lock();
    for (const auto& l : targets) --l->in_flight;
    // Counts callback calls, not changes: 2 matching listeners with a burst of 3 add 6.
    s->counters.notifications_delivered += targets.size() * burst;
    // Counts each queue entry, even one without listeners, because `wait_for_notifications`
    // compares this number with `queued`.
    ++s->finished;
    s->cv.notify_all();
  }
}

// Identifies one state of the table file. The inode shows a replacement by rename, and the size
// can show an edit that leaves the time unchanged. The initial values stand for a file that is not
// there.
struct FileStamp {
  bool exists = false;
  std::int64_t mtime_ns = 0;
  ino_t inode = 0;
  off_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const std::filesystem::path& p) {
  struct stat st {};
  // Any failure of `stat`, not only a missing file, counts as not existing.
  if (::stat(p.c_str(), &st) != 0) return {};
  // Seconds and nanoseconds are joined in one number: 2 s and 5 ns give 2,000,000,005.
  return {true, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, st.st_ino,
          st.st_size};
}

// Caller holds the mutex: makes the live plain devices and defaults those of `table`,
// keeping the ids of devices whose UID stays; fires what changed.
void apply_table_locked(State& s, const DeviceTable& table) {
  // The ids are copied first because `vanish_locked` erases from `order`, which would disturb a
  // loop running over it. Aggregates are left out, since they come from API calls and not from the
  // table.
  std::vector<AudioObjectID> plain;
  for (AudioObjectID id : s.order) {
    if (!s.devices[id].aggregate) plain.push_back(id);
  }
  bool changed = false;
  for (AudioObjectID id : plain) {
    const auto& uid = s.devices[id].spec.uid;
    const bool kept =
        std::any_of(table.devices.begin(), table.devices.end(), [&](const auto& d) { return d.uid == uid; });
    if (!kept) {
      vanish_locked(s, id);
      changed = true;
    }
  }
  for (const auto& spec : table.devices) {
    if (AudioObjectID id = id_for_uid(s, spec.uid); id != 0) {
      Device& d = s.devices[id];
      // The size in force survives the new spec, so an edited "bufferFrames" does not disturb a
      // device that clients are already using.
      const UInt32 frames = d.frame_size;
      d.spec = spec;
      d.frame_size = frames;
    } else {
      add_locked(s, spec);
    }
    // Set for every entry, changed or not, so reloading a table that has devices always announces
    // the device list.
    changed = true;
  }
  // Resolved after the additions, so a default may name a device that is new in this table. If the
  // old default vanished above, it is already 0 and announced, and a new one is announced again
  // here.
  const AudioObjectID in = table.default_input ? id_for_uid(s, *table.default_input) : 0;
  const AudioObjectID out = table.default_output ? id_for_uid(s, *table.default_output) : 0;
  if (in != s.default_input) {
    s.default_input = in;
    fire(s, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
  }
  if (out != s.default_output) {
    s.default_output = out;
    fire(s, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
  }
  if (changed) fire(s, kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
}

// `last`: the file as it was when the table was read, so an edit made before this thread
// first runs is still seen.
void watcher_loop(State* s, std::filesystem::path path, std::uint64_t generation, FileStamp last) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
      // `stop_watch` raises the generation to end this thread, so a stale value means that another
      // configuration has taken over.
      std::lock_guard lock(s->m);
      if (s->watch_generation != generation) return;
    }
    const FileStamp now = stamp_of(path);
    // A missing file is skipped without touching `last`, so the devices stay while an editor
    // replaces the file, and the new file is compared with the last one seen.
    if (now == last || !now.exists) continue;
    // Stored before parsing, so a table with an error is reported once and not tried again until
    // the file changes.
    last = now;
    // Reading happens without the mutex, so file access does not hold up API calls.
    auto table = sim_audio::read_device_table(path);
    std::lock_guard lock(s->m);
    // The configuration may have been replaced during the read. Without this second test the old
    // file's table would overwrite it.
    if (s->watch_generation != generation) return;
    if (!table) {
      tarvik_common::diag::engine_line("the simulated audio device table was not reloaded: " + table.error());
      continue;
    }
    apply_table_locked(*s, *table);
  }
}

// Caller holds the mutex. Resets everything but ids and the live CF count.
void reset_locked(State& s, const DeviceTable& table, Driver driver, std::optional<std::string> error) {
  // Existing devices become vanished, aggregates included, and stay in the map. As `next_id` goes
  // on counting, an id held from the earlier configuration cannot come to mean a new device.
  for (auto& [id, d] : s.devices) d.vanished = true;
  s.order.clear();
  s.default_input = 0;
  s.default_output = 0;
  s.faults.clear();
  s.aggregate_behaviour = {};
  s.readback.reset();
  s.burst = 1;
  // Listeners and units outlive a reset, so their live counts are carried over the clearing. The
  // count of live aggregates does go to 0, because all of them vanished above.
  const std::uint64_t listeners = s.counters.listeners;
  const std::uint64_t units = s.counters.units_alive;
  s.counters = {};
  s.counters.listeners = listeners;
  s.counters.units_alive = units;
  s.driver = driver;
  s.config_error = std::move(error);
  for (const auto& spec : table.devices) add_locked(s, spec);
  if (table.default_input) s.default_input = id_for_uid(s, *table.default_input);
  if (table.default_output) s.default_output = id_for_uid(s, *table.default_output);
  // From here on `state()` no longer reads the environment.
  s.configured = true;
}

// Stops the table watch (joins it without the mutex held).
void stop_watch(State& s) {
  std::thread old;
  {
    std::lock_guard lock(s.m);
    // Tells the running watcher to leave at its next check, and gives the next watcher a number of
    // its own.
    ++s.watch_generation;
    s.watch_path.reset();
    old = std::move(s.watcher);
  }
  // The watcher takes the mutex in each round, so joining it under the lock would deadlock. The
  // wait lasts up to one 50 ms sleep plus a read in progress.
  if (old.joinable()) old.join();
}

// Must be called without the mutex, since it joins the old watcher and then locks. Stopping the
// watch comes first so that an old table cannot be applied after the reset.
void configure_impl(State& s, const DeviceTable& table, Driver driver,
                    std::optional<std::filesystem::path> path, std::optional<std::string> error,
                    std::optional<FileStamp> stamp = std::nullopt) {
  stop_watch(s);
  std::lock_guard lock(s.m);
  reset_locked(s, table, driver, std::move(error));
  if (path) {
    // A caller that read the file passes the stamp taken before the read. One taken now would
    // already include an edit made since, and the watcher would miss it.
    if (!stamp) stamp = stamp_of(*path);
    s.watch_path = path;
    const std::uint64_t generation = s.watch_generation;
    auto t = tarvik_common::named_thread::start(
        "sim-audio-watch",
        [st = &s, p = *path, generation, stamp = *stamp] { watcher_loop(st, p, generation, stamp); });
    // If the thread could not be started, the table still applies but later edits are not
    // followed.
    if (t) s.watcher = std::move(*t);
  }
}

DeviceTable jack_table(const JackServerInfo& info) {
  DeviceSpec d;
  d.uid = "JackServer";
  d.name = "JACK Server";
  d.input_channels = static_cast<std::uint32_t>(info.capture_ports.size());
  d.output_channels = static_cast<std::uint32_t>(info.playback_ports.size());
  d.sample_rate = info.rate;
  // Minimum and maximum both equal the server's period, and the grant is fixed, so a client can
  // ask for another size but always gets the period.
  d.buffer_frame_range = std::pair{static_cast<double>(info.period), static_cast<double>(info.period)};
  d.grant = sim_audio::GrantRule::Fixed;
  d.fixed_frames = info.period;
  d.initial_frames = info.period;
  // The terms add up to the playback ports' latency: device + buffer.
  d.device_latency = info.playback_latency > info.period ? info.playback_latency - info.period : 0;
  // Both stay 0 because the device term carries the whole remainder: a playback latency of 1536
  // with a period of 512 gives 1024 + 512 = 1536. A latency not above the period gives 0 instead
  // of wrapping below zero.
  d.safety_offset = 0;
  d.stream_latency = 0;
  // Like a device without input streams, a server without capture ports is not the
  // default input (the audio device layer's JACK backend decides the same way).
  std::optional<std::string> in;
  std::optional<std::string> out;
  if (d.input_channels > 0) in = d.uid;
  if (d.output_channels > 0) out = d.uid;
  return DeviceTable{{d}, std::move(in), std::move(out)};
}

}  // namespace

// Caller holds the mutex. Brings the one JACK device in line with what the server last answered:
// empty `info` removes it, a first answer adds it, and a changed answer updates it under the same
// id.
void follow_jack_server_locked(State& s, const std::optional<JackServerInfo>& info) {
  if (s.driver != Driver::Jack) return;
  const AudioObjectID id = id_for_uid(s, "JackServer");
  if (!info) {
    if (id != 0) vanish_locked(s, id);
    return;
  }
  // An unchanged server fires nothing. The id is tested too, because `s.jack` keeps its last value
  // while the server is away; a server returning with the same settings must still be added again.
  if (id != 0 && *info == s.jack) return;
  s.jack = *info;
  const DeviceTable table = jack_table(*info);
  if (id == 0) {
    add_locked(s, table.devices.front());
  } else {
    Device& d = s.devices[id];
    // Compared before the spec is overwritten. The rate is announced only if it moved, whereas the
    // frame size is announced after any change, such as one in the ports alone.
    const bool rate_moved = d.spec.sample_rate != info->rate;
    d.spec = table.devices.front();
    d.frame_size = info->period;
    if (rate_moved) fire(s, id, kAudioDevicePropertyNominalSampleRate);
    fire(s, id, kAudioDevicePropertyBufferFrameSize);
  }
  // Looked up again because a device added above has an id that `id` does not hold.
  const AudioObjectID now = id_for_uid(s, "JackServer");
  s.default_input = table.default_input ? now : 0;
  s.default_output = table.default_output ? now : 0;
  fire(s, kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
}

namespace {

State* make_state() {
  auto* s = new State();  // lives for the whole process, threads included
  auto t = tarvik_common::named_thread::start("sim-audio-notify", [s] { notifier_loop(s); });
  if (t) {
    // Read before the thread object is moved away, and stored before anyone else can reach the
    // state. Listener removal uses it to recognise a call made from inside a callback.
    s->notifier_id = t->get_id();
    s->notifier = std::move(*t);
  }
  return s;
}

// The process-wide state without the environment step of `state()`. The configure functions use it
// so that an explicit configuration is not preceded by one from the environment.
State& raw_state() {
  static State* s = make_state();
  return *s;
}

// Caller holds the mutex: records how the devices were chosen.
void set_choice(State& s, bool probed, std::string choice) {
  s.probed = probed;
  s.choice = std::move(choice);
}

void configure_from_environment_impl(State& s) {
  // The table file as it is before it is read: an edit racing the read is seen later.
  const char* devices = std::getenv(std::string(sim_audio::kDevicesVariable).c_str());
  // The stamp is also taken when the setting is "none", but is then unused because no table path
  // comes with it.
  const std::optional<FileStamp> stamp = devices != nullptr ? std::optional(stamp_of(devices)) : std::nullopt;
  auto config = sim_audio::read_platform_config();
  if (!config) {
    // A bad setting leaves a platform without devices, and its text is available through
    // `configuration_error`.
    configure_impl(s, DeviceTable{}, Driver::Timer, std::nullopt, config.error());
    return;
  }
  const std::string driver_setting = std::string(sim_audio::kDriverVariable) + "=";
  if (config->driver == Driver::Jack || config->probe_jack) {
    JackServerInfo info;
    const std::optional<std::string> err = probe_jack_server(info, config->probe_jack);
    if (!err) {
      // `configure_impl` locks the mutex itself, so the lock for the remaining fields is taken
      // only afterwards.
      configure_impl(s, jack_table(info), Driver::Jack, std::nullopt, std::nullopt);
      std::lock_guard lock(s.m);
      // Remembered as the last answer, so a later refresh with the same values changes nothing.
      s.jack = info;
      set_choice(s, config->probe_jack,
                 config->probe_jack ? "the JACK server, which answered the start-up probe (no setting)"
                                    : "the JACK server (" + driver_setting + "jack)");
      return;
    }
    if (!config->probe_jack) {
      // JACK was asked for by name, so the simulated devices do not step in. The driver stays
      // Jack, which lets `refresh_jack_server` add the device once a server answers.
      configure_impl(s, DeviceTable{}, Driver::Jack, std::nullopt, *err);
      std::lock_guard lock(s.m);
      set_choice(s, false, "the JACK server (" + driver_setting + "jack)");
      return;
    }
  }
  // Reached with the timer driver, or when an unrequested probe found no server; in the second
  // case the table is the built-in one.
  configure_impl(s, config->table, config->driver, config->table_path, std::nullopt, stamp);
  std::lock_guard lock(s.m);
  if (config->probe_jack) {
    set_choice(s, true, "the simulated devices: no JACK server answered the start-up probe (no setting)");
  } else if (devices != nullptr) {
    set_choice(s, false, "the simulated devices (" + std::string(sim_audio::kDevicesVariable) + ")");
  } else {
    set_choice(s, false, "the simulated devices (" + driver_setting + "timer)");
  }
}

// Property values --------------------------------------------------------------------

template <typename T>
void put(std::vector<unsigned char>& out, const T& v) {
  // Appends the value's bytes in memory layout, as a client will copy them out. For a CF value
  // these are the bytes of the pointer, and no reference is taken.
  const auto* p = reinterpret_cast<const unsigned char*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

// The result carries one reference, which the caller must release or hand on, for example to
// `make_dict`.
CFStringRef cfstr(const std::string& s) {
  return CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8);
}

// Takes over the caller's reference to each value. The dictionary retains keys and values itself,
// so releasing them here leaves it as their holder. The caller owns the returned dictionary.
CFDictionaryRef make_dict(std::vector<std::pair<std::string, CFTypeRef>> entries) {
  std::vector<const void*> keys;
  std::vector<const void*> values;
  for (auto& [k, v] : entries) {
    keys.push_back(cfstr(k));
    values.push_back(v);
  }
  CFDictionaryRef d =
      CFDictionaryCreate(nullptr, keys.data(), values.data(), static_cast<CFIndex>(keys.size()),
                         &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  for (const void* k : keys) CFRelease(k);
  for (const void* v : values) CFRelease(v);
  return d;
}

CFNumberRef cfint(SInt32 v) { return CFNumberCreate(nullptr, kCFNumberSInt32Type, &v); }

// Caller holds the mutex and owns the result. Builds the description of an aggregate with its
// sub-devices, or the incomplete or malformed form its behaviour asks for. Each call counts as a
// read, which moves a Ready aggregate towards completeness.
CFDictionaryRef composition(Device& d) {
  const auto& b = d.behaviour;
  const std::string& m = b.malformation;
  const bool malformed = b.mode == AggregateBehaviour::Mode::Malformed;
  std::size_t count = d.sub_uids.size();
  // Until it is ready, an aggregate lists only its first sub-device. With `ready_after_reads` at 2
  // and three sub-devices, the first two reads list one and the third lists all three.
  if (b.mode == AggregateBehaviour::Mode::Never ||
      (b.mode == AggregateBehaviour::Mode::Ready && d.composition_reads < b.ready_after_reads)) {
    count = std::min<std::size_t>(count, 1);
  }
  ++d.composition_reads;
  std::vector<const void*> entries;
  for (std::size_t i = 0; i < count; ++i) {
    const bool last = i + 1 == count;
    // Entry malformations touch only the last listed entry, so the ones before it stay well formed
    // and a client must check the whole list.
    if (malformed && last && m == "entry-not-dictionary") {
      entries.push_back(cfstr("entry"));
      continue;
    }
    std::vector<std::pair<std::string, CFTypeRef>> kv;
    if (!(malformed && last && m == "missing-uid")) {
      kv.emplace_back("uid", malformed && last && m == "uid-number" ? CFTypeRef(cfint(7))
                                                                    : CFTypeRef(cfstr(d.sub_uids[i])));
    }
    if (!(malformed && last && m == "missing-drift")) {
      // The first sub-device gets drift 0 and the others 1. Each malformed variant below releases
      // this number before replacing it, since nothing else would.
      CFTypeRef drift = cfint(i == 0 ? 0 : 1);
      if (malformed && last && m == "drift-two") {
        CFRelease(drift);
        drift = cfint(2);
      } else if (malformed && last && m == "drift-half") {
        CFRelease(drift);
        const double half = 0.5;
        drift = CFNumberCreate(nullptr, kCFNumberFloat64Type, &half);
      } else if (malformed && last && m == "drift-text") {
        CFRelease(drift);
        drift = cfstr("1");
      }
      kv.emplace_back("drift", drift);
    }
    entries.push_back(make_dict(std::move(kv)));
  }
  CFArrayRef list =
      CFArrayCreate(nullptr, entries.data(), static_cast<CFIndex>(entries.size()), &kCFTypeArrayCallBacks);
  // The array has retained its entries, so the references from their creation are given up.
  for (const void* e : entries) CFRelease(e);
  std::vector<std::pair<std::string, CFTypeRef>> top{{"uid", cfstr(d.spec.uid)},
                                                     {"name", cfstr(d.spec.name)}};
  if (malformed && m == "missing-list") {
    // The list does not go into `top` here, so it must be released by hand. In the regular branch
    // `make_dict` takes over that reference.
    CFRelease(list);
  } else if (malformed && m == "list-not-array") {
    CFRelease(list);
    top.emplace_back("subdevices", cfstr("list"));
  } else {
    top.emplace_back("subdevices", list);
  }
  return make_dict(std::move(top));
}

// Caller holds the mutex. `size_only`: CF values are not created (8 zero bytes stand in).
OSStatus read_property(State& s, AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32 qsize,
                       const void* qual, bool size_only, std::vector<unsigned char>& out) {
  const auto sel = a.mSelector;
  if (object == kAudioObjectSystemObject) {
    if (sel == kAudioHardwarePropertyDevices) {
      // With no live device this writes nothing, so the property is a list of 0 bytes and not an
      // error.
      for (AudioObjectID id : s.order) put(out, id);
      return noErr;
    }
    if (sel == kAudioHardwarePropertyDefaultInputDevice) return put(out, s.default_input), noErr;
    if (sel == kAudioHardwarePropertyDefaultOutputDevice) return put(out, s.default_output), noErr;
    if (sel == kAudioHardwarePropertyTranslateUIDToDevice) {
      // The qualifier must be exactly one CFString reference; its size is checked before it is
      // read as a pointer.
      if (qsize != sizeof(CFStringRef) || qual == nullptr) return kAudio_ParamError;
      CFStringRef uid = *static_cast<const CFStringRef*>(qual);
      if (uid == nullptr || CFGetTypeID(uid) != CFStringGetTypeID()) return kAudio_ParamError;
      std::string text(
          static_cast<std::size_t>(CFStringGetMaximumSizeForEncoding(CFStringGetLength(uid), 0)) + 1, '\0');
      CFStringGetCString(uid, text.data(), static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8);
      // The buffer was sized for the longest possible encoding, so the text is cut at its
      // terminating NUL before it is compared with UIDs.
      text.resize(std::strlen(text.c_str()));
      // An unknown UID is answered with id 0 and success, so callers must test the id as well as
      // the status.
      put(out, id_for_uid(s, text));
      return noErr;
    }
    return kAudioHardwareUnknownPropertyError;
  }
  // Streams share the id space with devices but live in their own map. A stream becomes a bad
  // object as soon as its device vanishes.
  if (auto st = s.streams.find(object); st != s.streams.end()) {
    if (live_device(s, st->second.device) == nullptr) return kAudioHardwareBadObjectError;
    if (sel == kAudioStreamPropertyLatency && st->second.latency) return put(out, *st->second.latency), noErr;
    return kAudioHardwareUnknownPropertyError;
  }
  auto it = s.devices.find(object);
  if (it == s.devices.end()) return kAudioHardwareBadObjectError;
  Device& d = it->second;
  // Tells a device that has gone from an id that was never a device, which got the bad-object
  // error above.
  if (d.vanished) return kAudioHardwareBadDeviceError;
  // Comes before the selector is examined, so a listed property fails for size and data requests
  // alike.
  if (std::find(d.spec.failing_properties.begin(), d.spec.failing_properties.end(), sel) !=
      d.spec.failing_properties.end()) {
    return kAudioHardwareUnspecifiedError;
  }
  const bool output = a.mScope == kAudioObjectPropertyScopeOutput;
  const bool input = a.mScope == kAudioObjectPropertyScopeInput;
  switch (sel) {
    case kAudioDevicePropertyDeviceUID:
    case kAudioObjectPropertyName: {
      const bool readable = sel == kAudioDevicePropertyDeviceUID ? d.spec.uid_readable : d.spec.name_readable;
      if (!readable) return kAudioHardwareUnknownPropertyError;
      // A size request needs only the width of a pointer. A string created for it would leak,
      // because `AudioObjectGetPropertyDataSize` discards the bytes.
      CFStringRef v =
          size_only ? nullptr : cfstr(sel == kAudioDevicePropertyDeviceUID ? d.spec.uid : d.spec.name);
      put(out, v);
      return noErr;
    }
    case kAudioDevicePropertyStreamConfiguration: {
      if (!output && !input) return kAudioHardwareUnknownPropertyError;
      const auto buffers = output ? effective_buffers(d.spec.output_buffers, d.spec.output_channels)
                                  : effective_buffers(d.spec.input_buffers, d.spec.input_channels);
      put(out, static_cast<UInt32>(buffers.size()));
      // Fills the gap after the count, since an AudioBuffer contains a pointer and starts on an
      // 8-byte boundary. Two buffers take 4 + 4 + 2 * 16 = 40 bytes, and a side without buffers
      // takes 8.
      put(out, UInt32{0});
      for (std::uint32_t ch : buffers) put(out, AudioBuffer{ch, 0, nullptr});
      return noErr;
    }
    case kAudioDevicePropertyStreams: {
      if (!output && !input) return kAudioHardwareUnknownPropertyError;
      for (AudioObjectID sid : output ? d.output_streams : d.input_streams) put(out, sid);
      return noErr;
    }
    case kAudioDevicePropertyLatency:
      if (!d.spec.device_latency) return kAudioHardwareUnknownPropertyError;
      return put(out, *d.spec.device_latency), noErr;
    case kAudioDevicePropertySafetyOffset:
      if (!d.spec.safety_offset) return kAudioHardwareUnknownPropertyError;
      return put(out, *d.spec.safety_offset), noErr;
    case kAudioDevicePropertyNominalSampleRate:
      return put(out, d.spec.sample_rate), noErr;
    case kAudioDevicePropertyBufferFrameSize:
      return put(out, d.frame_size), noErr;
    case kAudioDevicePropertyBufferFrameSizeRange:
      if (!d.spec.buffer_frame_range) return kAudioHardwareUnknownPropertyError;
      return put(out, AudioValueRange{d.spec.buffer_frame_range->first, d.spec.buffer_frame_range->second}),
             noErr;
    case kAudioAggregateDevicePropertyComposition: {
      if (!d.aggregate) return kAudioHardwareUnknownPropertyError;
      const bool m = d.behaviour.mode == AggregateBehaviour::Mode::Malformed;
      // The order of these tests shapes what a client sees. "size-four" precedes the size branch,
      // so size and data both say 4 bytes; "data-size-differs" follows it, so the size says 8 and
      // the data then has 4.
      if (m && d.behaviour.malformation == "size-four") return put(out, UInt32{0}), noErr;
      // Returns without calling `composition`, so asking for the size does not count as a read.
      if (size_only) return put(out, static_cast<const void*>(nullptr)), noErr;
      if (m && d.behaviour.malformation == "data-size-differs") return put(out, UInt32{0}), noErr;
      if (m && d.behaviour.malformation == "null-dictionary")
        return put(out, static_cast<const void*>(nullptr)), noErr;
      put(out, composition(d));
      return noErr;
    }
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

bool is_cf_valued(AudioObjectPropertySelector sel) {
  return sel == kAudioDevicePropertyDeviceUID || sel == kAudioObjectPropertyName ||
         sel == kAudioAggregateDevicePropertyComposition;
}

// Lists of ids may be cut short to fit the client's buffer; other properties must fit whole.
bool is_id_list(AudioObjectPropertySelector sel) {
  return sel == kAudioHardwarePropertyDevices || sel == kAudioDevicePropertyStreams;
}

// Null and values of another type give an empty text, so callers treat a missing member and a
// wrongly typed one alike. The reference stays with its owner.
std::string cf_text(CFTypeRef v) {
  if (v == nullptr || CFGetTypeID(v) != CFStringGetTypeID()) return {};
  auto s = static_cast<CFStringRef>(v);
  std::string text(static_cast<std::size_t>(CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), 0)) + 1,
                   '\0');
  CFStringGetCString(s, text.data(), static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8);
  text.resize(std::strlen(text.c_str()));
  return text;
}

}  // namespace

// Entry point of the API functions: returns the shared state, configured from the environment on
// first use unless `configure` ran earlier. It locks the mutex, so it must be called before the
// caller takes the lock.
State& state() {
  State& s = raw_state();
  bool configured;
  {
    std::lock_guard lock(s.m);
    configured = s.configured;
  }
  if (!configured) {
    static std::once_flag once;
    std::call_once(once, [&] {
      bool again;
      {
        std::lock_guard lock(s.m);
        // Asked again inside the once block, because `configure` may have run since the first test
        // and its table must not be replaced.
        again = !s.configured;
      }
      if (again) configure_from_environment_impl(s);
    });
  }
  return s;
}

// Caller holds the mutex. Returns the status the call must fail with, or nothing if it should go
// on. Faults are tried in the order they were injected, and the first that applies is used up by
// one. With skip 1 and times 2, the first matching call passes, the second and third fail, and the
// fourth passes.
std::optional<OSStatus> take_fault(State& s, std::string_view call, std::uint32_t selector,
                                   std::optional<UInt32>* size) {
  for (auto& f : s.faults) {
    if (f.fault.call != call) continue;
    // Selector 0 in a fault matches any selector.
    if (f.fault.selector != 0 && f.fault.selector != selector) continue;
    // A negative `times` never runs out.
    if (f.fault.times >= 0 && f.used >= f.fault.times) continue;
    if (f.skipped < f.fault.skip) {
      ++f.skipped;
      // A fault still skipping does not end the search, so a later fault may act on this same
      // call.
      continue;
    }
    ++f.used;
    // A size fault does not fail the call; it only hands the false size to callers that passed
    // somewhere to put it.
    if (f.fault.size) {
      if (size != nullptr) *size = f.fault.size;
      return std::nullopt;
    }
    return f.fault.status;
  }
  return std::nullopt;
}

// Caller holds the mutex, and the pointer is for use only while it stays held, since another
// thread may change the device afterwards.
Device* live_device(State& s, AudioObjectID id) {
  auto it = s.devices.find(id);
  if (it == s.devices.end() || it->second.vanished) return nullptr;
  return &it->second;
}

// Caller holds the mutex. Only queues the change; the notifier thread calls the listeners later,
// so firing in the middle of an update cannot run client code under the lock.
void fire(State& s, AudioObjectID object, AudioObjectPropertySelector selector) {
  s.queue.emplace_back(object, selector);
  ++s.queued;
  s.cv.notify_all();
}

}  // namespace tarvik_platform::coreaudio_sim::detail

// C-style API ---------------------------------------------------------------------------

using namespace tarvik_platform::coreaudio_sim::detail;

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData,
                                        UInt32* outDataSize) {
  if (inAddress == nullptr || outDataSize == nullptr) return kAudio_ParamError;
  State& s = state();
  std::lock_guard lock(s.m);
  std::optional<UInt32> size;
  if (auto f = take_fault(s, "AudioObjectGetPropertyDataSize", inAddress->mSelector, &size)) return *f;
  // The value is built just to measure it, so size and data requests share one set of rules. An
  // injected size replaces the reported number, but a property that cannot be read still returns
  // its own error.
  std::vector<unsigned char> bytes;
  const OSStatus st =
      read_property(s, inObjectID, *inAddress, inQualifierDataSize, inQualifierData, true, bytes);
  if (st != noErr) return st;
  *outDataSize = size.value_or(static_cast<UInt32>(bytes.size()));
  return noErr;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData,
                                    UInt32* ioDataSize, void* outData) {
  if (inAddress == nullptr || ioDataSize == nullptr || outData == nullptr) return kAudio_ParamError;
  State& s = state();
  std::lock_guard lock(s.m);
  std::optional<UInt32> size;
  if (auto f = take_fault(s, "AudioObjectGetPropertyData", inAddress->mSelector, &size)) return *f;
  std::vector<unsigned char> bytes;
  const OSStatus st =
      read_property(s, inObjectID, *inAddress, inQualifierDataSize, inQualifierData, false, bytes);
  if (st != noErr) return st;
  // The length test keeps the 4-byte malformed replies from being taken for an object reference.
  const bool cf = is_cf_valued(inAddress->mSelector) && bytes.size() == sizeof(void*);
  std::size_t n = bytes.size();
  if (*ioDataSize < n) {
    if (!is_id_list(inAddress->mSelector)) {
      if (cf) {
        CFTypeRef v;
        std::memcpy(&v, bytes.data(), sizeof v);
        // The object was created for this request and will not reach the client, so it would
        // otherwise leak.
        CFRelease(v);
      }
      return kAudioHardwareBadPropertySizeError;
    }
    // Rounds down to whole ids: a 10-byte buffer receives 10 / 4 * 4 = 8 bytes, two ids.
    n = *ioDataSize / sizeof(AudioObjectID) * sizeof(AudioObjectID);
  }
  // A CF reference in these bytes now belongs to the client, who must release it. An injected size
  // alters only the reported length, capped at the buffer's size, and not what is copied.
  std::memcpy(outData, bytes.data(), n);
  *ioDataSize = size ? std::min<UInt32>(*size, *ioDataSize) : static_cast<UInt32>(n);
  return noErr;
}

OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32, const void*, UInt32 inDataSize, const void* inData) {
  if (inAddress == nullptr || inData == nullptr) return kAudio_ParamError;
  State& s = state();
  std::lock_guard lock(s.m);
  if (auto f = take_fault(s, "AudioObjectSetPropertyData", inAddress->mSelector)) return *f;
  auto it = s.devices.find(inObjectID);
  if (it == s.devices.end()) return kAudioHardwareBadObjectError;
  Device& d = it->second;
  if (d.vanished) return kAudioHardwareBadDeviceError;
  // The buffer frame size is the one property that can be set, and only on a device.
  if (inAddress->mSelector != kAudioDevicePropertyBufferFrameSize) return kAudioHardwareUnknownPropertyError;
  if (inDataSize != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
  UInt32 wish;
  std::memcpy(&wish, inData, sizeof wish);
  // Recorded before the zero test, so the counters also show a request that is refused.
  s.counters.last_buffer_frame_size_set = wish;
  if (wish == 0) return kAudio_ParamError;
  switch (d.spec.grant) {
    case tarvik_platform::sim_audio::GrantRule::Equal:
      d.frame_size = wish;
      break;
    case tarvik_platform::sim_audio::GrantRule::PowerOfTwo: {
      // Doubles until the wish is reached: 300 gives 512, and 256 stays 256. The limit of 2^31
      // ends the loop for larger wishes, where another shift would make p 0 and the loop endless.
      UInt32 p = 1;
      while (p < wish && p < (1u << 31)) p <<= 1;
      d.frame_size = p;
      break;
    }
    case tarvik_platform::sim_audio::GrantRule::Fixed:
      // The call succeeds although the wish is ignored, so a client learns the real size only by
      // reading it back.
      d.frame_size = d.spec.fixed_frames;
      break;
  }
  return noErr;
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        AudioObjectPropertyListenerProc inListener, void* inClientData) {
  if (inAddress == nullptr || inListener == nullptr) return kAudio_ParamError;
  State& s = state();
  std::lock_guard lock(s.m);
  if (auto f = take_fault(s, "AudioObjectAddPropertyListener", inAddress->mSelector)) return *f;
  if (inObjectID != kAudioObjectSystemObject && live_device(s, inObjectID) == nullptr) {
    return kAudioHardwareBadObjectError;
  }
  // A shared record, so the notifier can go on using it after removal. Registering the same
  // listener twice makes two records, each called and each needing its own removal.
  auto l = std::make_shared<Listener>();
  l->object = inObjectID;
  l->address = *inAddress;
  l->proc = inListener;
  l->client = inClientData;
  s.listeners.push_back(std::move(l));
  ++s.counters.listeners;
  return noErr;
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID,
                                           const AudioObjectPropertyAddress* inAddress,
                                           AudioObjectPropertyListenerProc inListener, void* inClientData) {
  if (inAddress == nullptr || inListener == nullptr) return kAudio_ParamError;
  State& s = state();
  std::unique_lock lock(s.m);
  if (auto f = take_fault(s, "AudioObjectRemovePropertyListener", inAddress->mSelector)) return *f;
  // Object, full address, function and client pointer must all agree, unlike at delivery, where
  // scope and element do not count. One record is removed per call.
  auto it = std::find_if(s.listeners.begin(), s.listeners.end(), [&](const auto& l) {
    return l->object == inObjectID && l->address.mSelector == inAddress->mSelector &&
           l->address.mScope == inAddress->mScope && l->address.mElement == inAddress->mElement &&
           l->proc == inListener && l->client == inClientData;
  });
  if (it == s.listeners.end()) return kAudio_ParamError;
  // Holds the record past its removal from the list, because the wait below reads `in_flight`.
  std::shared_ptr<Listener> l = *it;
  s.listeners.erase(it);
  --s.counters.listeners;
  // Waiting until no callback is running lets the client free its data once this returns. On the
  // notifier thread itself the wait would never end, as the count drops only after the current
  // callback returns.
  if (std::this_thread::get_id() != s.notifier_id) {
    s.cv.wait(lock, [&] { return l->in_flight == 0; });
  }
  return noErr;
}

OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription, AudioObjectID* outDeviceID) {
  if (inDescription == nullptr || outDeviceID == nullptr) return kAudio_ParamError;
  State& s = state();
  std::lock_guard lock(s.m);
  if (auto f = take_fault(s, "AudioHardwareCreateAggregateDevice", 0)) return *f;
  // Returns a borrowed value, still owned by the description, so it must not be released.
  auto member = [&](const char* key) {
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    const void* v = CFDictionaryGetValue(inDescription, k);
    CFRelease(k);
    return v;
  };
  const std::string uid = cf_text(member("uid"));
  const std::string name = cf_text(member("name"));
  const void* subs = member("subdevices");
  // The UID and the sub-device array are required. A missing name is accepted and leaves the
  // aggregate with an empty one.
  if (uid.empty() || subs == nullptr || CFGetTypeID(subs) != CFArrayGetTypeID()) return kAudio_ParamError;
  if (id_for_uid(s, uid) != 0) return kAudioHardwareIllegalOperationError;
  std::vector<Device*> parts;
  std::vector<std::string> sub_uids;
  const auto list = static_cast<CFArrayRef>(subs);
  for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
    const void* e = CFArrayGetValueAtIndex(list, i);
    if (e == nullptr || CFGetTypeID(e) != CFDictionaryGetTypeID()) return kAudio_ParamError;
    CFStringRef k = CFStringCreateWithCString(nullptr, "uid", kCFStringEncodingUTF8);
    const std::string sub = cf_text(CFDictionaryGetValue(static_cast<CFDictionaryRef>(e), k));
    CFRelease(k);
    // Every sub-device must be live now. Nothing has been added to the state yet, so these early
    // returns leave no partial aggregate behind.
    Device* d = live_device(s, id_for_uid(s, sub));
    if (d == nullptr) return kAudioHardwareIllegalOperationError;
    parts.push_back(d);
    sub_uids.push_back(sub);
  }
  if (parts.empty()) return kAudioHardwareIllegalOperationError;
  // "clock" has priority over "master". If neither names a listed sub-device, the first one in the
  // list keeps the time.
  std::string clock_uid = cf_text(member("clock"));
  if (clock_uid.empty()) clock_uid = cf_text(member("master"));
  Device* clock = parts.front();
  for (Device* p : parts) {
    if (p->spec.uid == clock_uid) clock = p;
  }
  DeviceSpec spec;
  spec.uid = uid;
  spec.name = name;
  spec.sample_rate = clock->spec.sample_rate;
  // Both hardware rates follow the clock's nominal rate, so separate rates declared by a
  // sub-device do not show through the aggregate.
  spec.input_rate = clock->spec.sample_rate;
  spec.output_rate = clock->spec.sample_rate;
  spec.buffer_frame_range = clock->spec.buffer_frame_range;
  // Takes the size the clock device uses now, not its initial one. The grant rule stays Equal, so
  // `add_locked` starts the aggregate with this size.
  spec.initial_frames = clock->frame_size;
  spec.device_latency = clock->spec.device_latency;
  spec.safety_offset = clock->spec.safety_offset;
  spec.stream_latency = clock->spec.stream_latency;
  spec.skew_ppm = clock->spec.skew_ppm;
  bool have_input = false;
  // Channels add up in list order: a 2-in, 2-out device followed by a 0-in, 2-out one gives 2 in
  // and 4 out. The input signal is that of the first sub-device with inputs.
  for (Device* p : parts) {
    spec.input_channels += p->spec.input_channels;
    spec.output_channels += p->spec.output_channels;
    // Implied buffers are written out, so two stereo outputs become {2, 2}. Copying the empty
    // declared lists would merge them into a single buffer of 4.
    for (auto b : effective_buffers(p->spec.output_buffers, p->spec.output_channels))
      spec.output_buffers.push_back(b);
    for (auto b : effective_buffers(p->spec.input_buffers, p->spec.input_channels))
      spec.input_buffers.push_back(b);
    if (!have_input && p->spec.input_channels > 0) {
      spec.input = p->spec.input;
      have_input = true;
    }
  }
  const AudioObjectID id = add_locked(s, spec);
  Device& d = s.devices[id];
  // `add_locked` makes a plain device, so the aggregate parts are filled in afterwards. The mutex
  // is held throughout, so no reader sees the state in between.
  d.aggregate = true;
  d.sub_uids = std::move(sub_uids);
  // Copied at creation, so a later `set_aggregate_behaviour` affects only aggregates made after
  // it.
  d.behaviour = s.aggregate_behaviour;
  ++s.counters.aggregates_created;
  ++s.counters.aggregates_alive;
  fire(s, kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  *outDeviceID = id;
  return noErr;
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID) {
  State& s = state();
  std::lock_guard lock(s.m);
  if (auto f = take_fault(s, "AudioHardwareDestroyAggregateDevice", 0)) return *f;
  Device* d = live_device(s, inDeviceID);
  // Plain devices are refused as well, so this call cannot remove a device of the table.
  if (d == nullptr || !d->aggregate) return kAudioHardwareBadObjectError;
  vanish_locked(s, inDeviceID);
  ++s.counters.aggregates_destroyed;
  --s.counters.aggregates_alive;
  return noErr;
}

// Control API ----------------------------------------------------------------------------

namespace tarvik_platform::coreaudio_sim {

void configure(const DeviceTable& table, Driver driver) {
  State& s = raw_state();
  // Passing no path means that any table file watched until now is no longer followed.
  configure_impl(s, table, driver, std::nullopt, std::nullopt);
  std::lock_guard lock(s.m);
  set_choice(s, false, "configured in process");
}

// Not limited to once: each call reads the settings again and replaces the current devices.
void configure_from_environment() { configure_from_environment_impl(raw_state()); }

std::optional<std::string> configuration_error() {
  State& s = state();
  std::lock_guard lock(s.m);
  return s.config_error;
}

PlatformChoice platform_choice() {
  State& s = state();
  std::lock_guard lock(s.m);
  return PlatformChoice{s.driver, s.probed, s.choice};
}

AudioObjectID add_device(const DeviceSpec& spec) {
  State& s = state();
  std::lock_guard lock(s.m);
  const AudioObjectID id = add_locked(s, spec);
  // Announces the device list only; the defaults stay as they are.
  fire(s, kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  return id;
}

void remove_device(const std::string& uid) {
  State& s = state();
  std::lock_guard lock(s.m);
  // For an unknown UID the id is 0, and `vanish_locked` leaves the state alone when no live device
  // has the id.
  vanish_locked(s, id_for_uid(s, uid));
}

void set_default_input(const std::optional<std::string>& uid) {
  State& s = state();
  std::lock_guard lock(s.m);
  // No UID and an unknown UID both clear the default. The notification is queued even if the value
  // stays the same.
  s.default_input = uid ? id_for_uid(s, *uid) : 0;
  fire(s, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
}

void set_default_output(const std::optional<std::string>& uid) {
  State& s = state();
  std::lock_guard lock(s.m);
  s.default_output = uid ? id_for_uid(s, *uid) : 0;
  fire(s, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
}

AudioObjectID device_id(const std::string& uid) {
  State& s = state();
  std::lock_guard lock(s.m);
  return id_for_uid(s, uid);
}

std::optional<sim_audio::InputSignal> input_signal(AudioObjectID device) {
  State& s = state();
  std::lock_guard lock(s.m);
  const Device* d = live_device(s, device);
  if (d == nullptr) return std::nullopt;
  return d->spec.input;
}

void set_nominal_rate(const std::string& uid, double rate) {
  State& s = state();
  std::lock_guard lock(s.m);
  // Changes the rate silently; no notification is queued for it.
  if (Device* d = live_device(s, id_for_uid(s, uid))) d->spec.sample_rate = rate;
}

void inject_fault(const Fault& fault) {
  State& s = state();
  std::lock_guard lock(s.m);
  // Both progress counts start at 0. The record goes to the end, so faults injected earlier are
  // tried first.
  s.faults.push_back(FaultRec{fault, 0, 0});
}

void clear_faults() {
  State& s = state();
  std::lock_guard lock(s.m);
  s.faults.clear();
}

void set_aggregate_behaviour(const AggregateBehaviour& behaviour) {
  State& s = state();
  std::lock_guard lock(s.m);
  s.aggregate_behaviour = behaviour;
}

void set_format_readback(const FormatReadback& readback) {
  State& s = state();
  std::lock_guard lock(s.m);
  s.readback = readback;
}

void set_notification_burst(unsigned count) {
  State& s = state();
  std::lock_guard lock(s.m);
  // A count of 0 becomes 1, so listeners cannot be silenced this way.
  s.burst = std::max(count, 1u);
}

void notify(AudioObjectPropertySelector selector) {
  State& s = state();
  std::lock_guard lock(s.m);
  fire(s, kAudioObjectSystemObject, selector);
}

void wait_for_notifications() {
  State& s = state();
  std::unique_lock lock(s.m);
  // Fixes the goal at the moment of the call, so changes fired later do not prolong the wait: with
  // 7 queued and 5 finished it returns once 7 are finished. It must not be called from a listener,
  // whose own change is not finished until the listener returns.
  const std::uint64_t target = s.queued;
  s.cv.wait(lock, [&] { return s.finished >= target; });
}

Counters counters() {
  State& s = state();
  std::lock_guard lock(s.m);
  return s.counters;
}

void refresh_jack_server() {
  State& s = state();
  {
    std::lock_guard lock(s.m);
    if (s.driver != Driver::Jack) return;
  }
  JackServerInfo info;
  // The probe runs without the mutex, so a slow server does not block API calls. The driver may
  // change meanwhile, which is why `follow_jack_server_locked` tests it again.
  const bool answered = !probe_jack_server(info, true);
  std::lock_guard lock(s.m);
  follow_jack_server_locked(s, answered ? std::optional(info) : std::nullopt);
}

void set_jack_client_name(const std::string& name) {
  State& s = state();
  std::lock_guard lock(s.m);
  s.jack_client_name = name;
}

}  // namespace tarvik_platform::coreaudio_sim
