/*
 * Turns an aggregate spec into a CoreFoundation description, asks CoreAudio to create the device,
 * and reads the live composition back into plain C++ values. Creation and read-back share the same
 * dictionary keys, so a key changed on one side must change on the other. Read-back checks size,
 * presence and type before each cast and stops at the first bad part. Objects created here sit in
 * a CfRef, while values looked up inside a dictionary or array stay borrowed from it.
 */
#include "hal.hpp"

#include <cstring>

namespace tarvik_coreaudio_duplex {

// The visitor needs one overload for each alternative of the variant; adding an error kind without
// one stops the build here.
std::string AggregateError::text() const {
  struct Visitor {
    std::string operator()(const InvalidSpec& v) const { return "invalid aggregate spec: " + v.message; }
    std::string operator()(const Readback& v) const { return "aggregate readback failed: " + v.message; }
    std::string operator()(const CoreAudio& v) const {
      return "CoreAudio " + v.step + " failed (" + std::to_string(v.status) + ")";
    }
  };
  return std::visit(Visitor{}, value_);
}

// The result is empty when the bytes are not valid UTF-8. Reading goes through `c_str()`, so text
// after an embedded NUL is dropped.
CfRef cf_string(const std::string& text) {
  return CfRef(CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8));
}

// The null test must come first, because CFGetTypeID may not be called on null.
std::optional<std::string> cf_text(CFTypeRef value) {
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return std::nullopt;
  const auto s = static_cast<CFStringRef>(value);
  // The maximum size leaves out the terminating NUL, hence the extra byte. It is a worst case: 10
  // UTF-16 units reserve 30 bytes plus 1, even if the text is plain ASCII.
  std::string text(static_cast<std::size_t>(
                       CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8)) +
                       1,
                   '\0');
  if (!CFStringGetCString(s, text.data(), static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8)) {
    return std::nullopt;
  }
  // Cuts the worst-case buffer down to the bytes written; without it the string would keep
  // trailing NULs and compare unequal to the same UID.
  text.resize(std::strlen(text.c_str()));
  return text;
}

namespace hal {
namespace {

// `keys` keeps the new key strings alive until the dictionary has retained them through its
// callbacks. The values are retained too, so callers may release theirs once this returns. Growing
// `keys` moves the CfRefs but not the CF objects, so the pointers in `key_ptrs` stay valid.
CfRef dictionary(const std::vector<std::pair<const char*, CFTypeRef>>& entries) {
  std::vector<CfRef> keys;
  std::vector<const void*> key_ptrs;
  std::vector<const void*> values;
  for (const auto& [k, v] : entries) {
    keys.push_back(cf_string(k));
    key_ptrs.push_back(keys.back().get());
    values.push_back(v);
  }
  return CfRef(CFDictionaryCreate(kCFAllocatorDefault, key_ptrs.data(), values.data(),
                                  static_cast<CFIndex>(values.size()), &kCFTypeDictionaryKeyCallBacks,
                                  &kCFTypeDictionaryValueCallBacks));
}

// Returns a borrowed reference, valid while `dict` lives, or null when the key is absent. Wrapping
// it in a CfRef would release it once too often.
CFTypeRef member(CFDictionaryRef dict, const char* key) {
  CfRef k = cf_string(key);
  return CFDictionaryGetValue(dict, k.get());
}

}  // namespace

CfRef subdevice(const std::string& uid, bool drift) {
  CfRef text = cf_string(uid);
  const SInt32 flag = drift ? 1 : 0;
  CfRef number(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &flag));
  return dictionary({{"uid", text.get()}, {"drift", number.get()}});
}

std::expected<AudioObjectID, AggregateError> create(const AggregateSpec& spec) {
  CfRef uid = cf_string(spec.uid);
  CfRef name = cf_string(spec.name);
  CfRef output_uid = cf_string(spec.output_uid);
  // The output goes first with drift off, because it is also the clock below. The input runs on
  // its own clock, so it gets drift compensation.
  CfRef out_sub = subdevice(spec.output_uid, false);
  CfRef in_sub = subdevice(spec.input_uid, true);
  const void* subs[] = {out_sub.get(), in_sub.get()};
  CfRef list(CFArrayCreate(kCFAllocatorDefault, subs, 2, &kCFTypeArrayCallBacks));
  const SInt32 one = 1;
  CfRef is_private(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &one));
  // Both "clock" and "master" name the output, so the two entries must change together.
  CfRef description = dictionary({{"uid", uid.get()},
                                  {"name", name.get()},
                                  {"subdevices", list.get()},
                                  {"clock", output_uid.get()},
                                  {"private", is_private.get()},
                                  {"master", output_uid.get()}});
  AudioObjectID id = kAudioObjectUnknown;
  const OSStatus status =
      AudioHardwareCreateAggregateDevice(static_cast<CFDictionaryRef>(description.get()), &id);
  if (status != noErr) return std::unexpected(AggregateError::core_audio("create aggregate device", status));
  return id;
}

// Copies what it needs out of the borrowed entry, so the result outlives the dictionary it came
// from. Presence is tested before type to give a missing key its own message.
std::expected<SubDevice, AggregateError> parse_subdevice(CFTypeRef value) {
  if (value == nullptr || CFGetTypeID(value) != CFDictionaryGetTypeID()) {
    return std::unexpected(AggregateError::readback("composition subdevice entry has the wrong CF type"));
  }
  const auto dict = static_cast<CFDictionaryRef>(value);
  CFTypeRef uid = member(dict, "uid");
  if (uid == nullptr)
    return std::unexpected(AggregateError::readback("composition subdevice is missing UID"));
  auto text = cf_text(uid);
  if (!text)
    return std::unexpected(AggregateError::readback("composition subdevice UID has the wrong CF type"));
  CFTypeRef drift = member(dict, "drift");
  if (drift == nullptr) {
    return std::unexpected(AggregateError::readback("composition subdevice is missing drift value"));
  }
  if (CFGetTypeID(drift) != CFNumberGetTypeID()) {
    return std::unexpected(AggregateError::readback("composition drift value has the wrong CF type"));
  }
  SInt32 flag = 0;
  // CFNumberGetValue returns false when the conversion loses information, so 0.5 fails here while
  // 2 converts and is refused by the range test below.
  if (!CFNumberGetValue(static_cast<CFNumberRef>(drift), kCFNumberSInt32Type, &flag)) {
    return std::unexpected(AggregateError::readback("composition drift value is not an integer"));
  }
  if (flag != 0 && flag != 1) {
    return std::unexpected(AggregateError::readback("composition drift value must be 0 or 1"));
  }
  return SubDevice{std::move(*text), flag == 1};
}

std::expected<std::vector<SubDevice>, AggregateError> composition_subdevices(AudioObjectID aggregate) {
  const AudioObjectPropertyAddress address{kAudioAggregateDevicePropertyComposition,
                                           kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  OSStatus status = AudioObjectGetPropertyDataSize(aggregate, &address, 0, nullptr, &size);
  if (status != noErr)
    return std::unexpected(AggregateError::core_audio("read aggregate composition size", status));
  // The property's value is a reference, so the expected size is that of one pointer, not of the
  // dictionary's contents.
  if (size != sizeof(CFDictionaryRef)) {
    return std::unexpected(AggregateError::readback("composition returned an invalid byte size"));
  }
  CFDictionaryRef dict = nullptr;
  UInt32 got = size;
  status = AudioObjectGetPropertyData(aggregate, &address, 0, nullptr, &got, &dict);
  if (status != noErr)
    return std::unexpected(AggregateError::core_audio("read aggregate composition", status));
  // Ownership is taken before the remaining checks, so that each early return below releases the
  // dictionary. A null reference is harmless to CfRef.
  CfRef owned(dict);
  if (got != size)
    return std::unexpected(AggregateError::readback("composition returned an invalid data size"));
  if (dict == nullptr)
    return std::unexpected(AggregateError::readback("composition returned a null dictionary"));
  CFTypeRef list = member(dict, "subdevices");
  if (list == nullptr)
    return std::unexpected(AggregateError::readback("composition is missing subdevice list"));
  if (CFGetTypeID(list) != CFArrayGetTypeID()) {
    return std::unexpected(AggregateError::readback("composition subdevice list has the wrong CF type"));
  }
  std::vector<SubDevice> out;
  const auto array = static_cast<CFArrayRef>(list);
  // One bad entry fails the whole read; the entries already parsed are discarded, so a caller does
  // not see a partial list.
  for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
    auto sub = parse_subdevice(CFArrayGetValueAtIndex(array, i));
    if (!sub) return std::unexpected(sub.error());
    out.push_back(std::move(*sub));
  }
  return out;
}

}  // namespace hal
}  // namespace tarvik_coreaudio_duplex
