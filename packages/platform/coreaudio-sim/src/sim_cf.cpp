// The CoreFoundation subset: immutable, reference-counted objects with a live count.
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "sim_control.hpp"
#include "sim_coreaudio.hpp"

namespace {

// Raised and lowered by SimCFObject's constructor and destructor, so a count that does not return
// to its earlier value shows a leaked reference. Relaxed order is enough because no other data is
// published through it.
std::atomic<std::int64_t> g_live{0};

constexpr CFTypeID kStringType = 7;
constexpr CFTypeID kNumberType = 22;
constexpr CFTypeID kArrayType = 19;
constexpr CFTypeID kDictionaryType = 18;

}  // namespace

// The count starts at 1, the creator's own reference. The destructor is virtual because CFRelease
// deletes through this base and the containers must then release their contents.
struct SimCFObject {
  explicit SimCFObject(CFTypeID t) : type(t) { g_live.fetch_add(1, std::memory_order_relaxed); }
  virtual ~SimCFObject() { g_live.fetch_sub(1, std::memory_order_relaxed); }
  std::atomic<long> refs{1};
  CFTypeID type;
};

struct SimCFString : SimCFObject {
  explicit SimCFString(std::string t) : SimCFObject(kStringType), text(std::move(t)) {}
  std::string text;
};

// is_float says which of integer and real holds the value; the other keeps its zero.
struct SimCFNumber : SimCFObject {
  SimCFNumber() : SimCFObject(kNumberType) {}
  bool is_float = false;
  std::int64_t integer = 0;
  double real = 0;
};

struct SimCFArray : SimCFObject {
  SimCFArray() : SimCFObject(kArrayType) {}
  // Gives back the references CFArrayCreate took, which may in turn destroy nested containers.
  ~SimCFArray() override {
    if (retains) {
      for (const void* v : values) CFRelease(v);
    }
  }
  bool retains = true;
  std::vector<const void*> values;
};

// Entries stay in insertion order and are searched linearly. Keys and values have separate retain
// flags, so the destructor releases exactly what creation retained.
struct SimCFDictionary : SimCFObject {
  SimCFDictionary() : SimCFObject(kDictionaryType) {}
  ~SimCFDictionary() override {
    for (auto& [k, v] : entries) {
      if (retain_keys) CFRelease(k);
      if (retain_values) CFRelease(v);
    }
  }
  bool retain_keys = true;
  bool retain_values = true;
  std::vector<std::pair<const void*, const void*>> entries;
};

// Only the addresses matter: the create functions test the pointer for null and do not read the
// version.
const CFArrayCallBacks kCFTypeArrayCallBacks{0};
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks{0};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks{0};

namespace {
// The unchecked cast from a void pointer relies on SimCFObject being the sole base, at the start
// of each object.
const SimCFObject* obj(CFTypeRef cf) { return static_cast<const SimCFObject*>(cf); }
SimCFObject* mut(CFTypeRef cf) { return const_cast<SimCFObject*>(obj(cf)); }

template <typename T>
bool fits(double v) {
  return v >= static_cast<double>(std::numeric_limits<T>::lowest()) &&
         v <= static_cast<double>(std::numeric_limits<T>::max());
}

template <typename T>
Boolean store_integer(const SimCFNumber* n, void* out) {
  if (n->is_float) {
    const double v = n->real;
    // For 64 bits, max() rounds up to 2^63 as a double, so fits accepts 2^63 although it is one
    // too large. Adding 1.0 there still gives 2^63, so the last test rejects it; for 8 bits it
    // compares with 128, which fits has already refused.
    if (!std::isfinite(v) || !fits<T>(std::trunc(v)) ||
        std::trunc(v) == static_cast<double>(std::numeric_limits<T>::max()) + 1.0) {
      // A failed conversion still writes a zero, so the caller's variable is never left unset.
      T zero{};
      std::memcpy(out, &zero, sizeof zero);
      return false;
    }
    const T t = static_cast<T>(std::trunc(v));
    std::memcpy(out, &t, sizeof t);
    // 2.5 stores 2 and answers 0, since the fraction was lost; -3.0 stores -3 and answers 1.
    return std::trunc(v) == v ? 1 : 0;
  }
  const std::int64_t v = n->integer;
  const bool in_range = v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                        v <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
  // Out of range gives zero, not the low bits: 300 read as SInt8 stores 0 and answers 0.
  const T t = in_range ? static_cast<T>(v) : T{};
  std::memcpy(out, &t, sizeof t);
  return in_range ? 1 : 0;
}

template <typename T>
Boolean store_real(const SimCFNumber* n, void* out) {
  const double v = n->is_float ? n->real : static_cast<double>(n->integer);
  const T t = static_cast<T>(v);
  std::memcpy(out, &t, sizeof t);
  // NaN never equals itself, so it needs its own test to count as exact. A real of 0.1 read as
  // float answers 0, because widening it back gives a different double.
  if (n->is_float) return static_cast<double>(t) == v || std::isnan(v) ? 1 : 0;
  return static_cast<std::int64_t>(t) == n->integer ? 1 : 0;
}
}  // namespace

CFTypeRef CFRetain(CFTypeRef cf) {
  if (cf != nullptr) mut(cf)->refs.fetch_add(1, std::memory_order_relaxed);
  return cf;
}

void CFRelease(CFTypeRef cf) {
  if (cf == nullptr) return;
  // fetch_sub returns the count before the drop, so 1 means this was the last reference.
  // Acquire-release order makes other threads' earlier use of the object finish before the delete.
  if (mut(cf)->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete mut(cf);
}

CFTypeID CFGetTypeID(CFTypeRef cf) { return cf == nullptr ? 0 : obj(cf)->type; }
CFIndex CFGetRetainCount(CFTypeRef cf) { return cf == nullptr ? 0 : obj(cf)->refs.load(); }
CFTypeID CFStringGetTypeID() { return kStringType; }
CFTypeID CFNumberGetTypeID() { return kNumberType; }
CFTypeID CFArrayGetTypeID() { return kArrayType; }
CFTypeID CFDictionaryGetTypeID() { return kDictionaryType; }

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding) {
  if (cStr == nullptr || encoding != kCFStringEncodingUTF8) return nullptr;
  return new SimCFString(cStr);
}

CFIndex CFStringGetLength(CFStringRef s) {
  if (s == nullptr) return 0;
  CFIndex units = 0;
  for (unsigned char c : s->text) {
    // Continuation bytes (10xxxxxx) add nothing, and a four-byte sequence needs a surrogate pair.
    // Thus C3 A9 counts 1 and F0 9F 98 80 counts 2.
    if ((c & 0xC0) != 0x80) units += (c >= 0xF0) ? 2 : 1;
  }
  return units;
}

// Three bytes per UTF-16 unit is the UTF-8 worst case; a surrogate pair needs four bytes for its
// two units.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding) { return length * 3; }

Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
  if (s == nullptr || buffer == nullptr || encoding != kCFStringEncodingUTF8) return 0;
  // The sign is tested before the unsigned cast, which would turn -1 into a huge size. Text that
  // does not fit is not copied in part.
  if (bufferSize <= 0 || static_cast<std::size_t>(bufferSize) < s->text.size() + 1) return 0;
  std::memcpy(buffer, s->text.c_str(), s->text.size() + 1);
  return 1;
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* valuePtr) {
  if (valuePtr == nullptr) return nullptr;
  auto* n = new SimCFNumber();
  // The argument serves only to pick the type, and with it how many bytes are read; memcpy allows
  // an unaligned valuePtr.
  auto load = [&](auto sample) {
    decltype(sample) v;
    std::memcpy(&v, valuePtr, sizeof v);
    return v;
  };
  switch (type) {
    case kCFNumberSInt8Type:
      n->integer = load(std::int8_t{});
      break;
    case kCFNumberSInt16Type:
      n->integer = load(std::int16_t{});
      break;
    case kCFNumberSInt32Type:
      n->integer = load(std::int32_t{});
      break;
    case kCFNumberIntType:
      n->integer = load(int{});
      break;
    case kCFNumberSInt64Type:
      n->integer = load(std::int64_t{});
      break;
    case kCFNumberFloat32Type:
      n->is_float = true;
      n->real = load(float{});
      break;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
      n->is_float = true;
      n->real = load(double{});
      break;
    default:
      // The object was made before the type was checked, so it is deleted here to bring the live
      // count back down.
      delete n;
      return nullptr;
  }
  return n;
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* valuePtr) {
  if (number == nullptr || valuePtr == nullptr) return 0;
  switch (type) {
    case kCFNumberSInt8Type:
      return store_integer<std::int8_t>(number, valuePtr);
    case kCFNumberSInt16Type:
      return store_integer<std::int16_t>(number, valuePtr);
    case kCFNumberSInt32Type:
      return store_integer<std::int32_t>(number, valuePtr);
    case kCFNumberIntType:
      return store_integer<int>(number, valuePtr);
    case kCFNumberSInt64Type:
      return store_integer<std::int64_t>(number, valuePtr);
    case kCFNumberFloat32Type:
      return store_real<float>(number, valuePtr);
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
      return store_real<double>(number, valuePtr);
    default:
      return 0;
  }
}

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks) {
  if (numValues < 0 || (numValues > 0 && values == nullptr)) return nullptr;
  auto* a = new SimCFArray();
  a->retains = callBacks != nullptr;
  for (CFIndex i = 0; i < numValues; ++i) {
    // CFRetain passes null through, so null elements are stored as they are.
    a->values.push_back(a->retains ? CFRetain(values[i]) : values[i]);
  }
  return a;
}

CFIndex CFArrayGetCount(CFArrayRef array) {
  return array == nullptr ? 0 : static_cast<CFIndex>(array->values.size());
}

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex idx) {
  if (array == nullptr || idx < 0 || static_cast<std::size_t>(idx) >= array->values.size()) return nullptr;
  return array->values[static_cast<std::size_t>(idx)];
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
  if (numValues < 0 || (numValues > 0 && (keys == nullptr || values == nullptr))) return nullptr;
  auto* d = new SimCFDictionary();
  d->retain_keys = keyCallBacks != nullptr;
  d->retain_values = valueCallBacks != nullptr;
  for (CFIndex i = 0; i < numValues; ++i) {
    d->entries.emplace_back(d->retain_keys ? CFRetain(keys[i]) : keys[i],
                            d->retain_values ? CFRetain(values[i]) : values[i]);
  }
  return d;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict) {
  return dict == nullptr ? 0 : static_cast<CFIndex>(dict->entries.size());
}

const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key) {
  if (dict == nullptr) return nullptr;
  // Reading the type dereferences the key, so a key must be null or a CF object, even in a
  // dictionary that does not retain its keys.
  const bool key_is_text = key != nullptr && obj(key)->type == kStringType;
  for (const auto& [k, v] : dict->entries) {
    // Identity is tried first, which also lets a null key match. With duplicate keys the earliest
    // entry wins, and the value is returned without a retain.
    if (k == key) return v;
    if (key_is_text && k != nullptr && obj(k)->type == kStringType &&
        static_cast<const SimCFString*>(k)->text == static_cast<const SimCFString*>(key)->text) {
      return v;
    }
  }
  return nullptr;
}

namespace tarvik_platform::coreaudio_sim {
std::int64_t cf_live_objects() { return g_live.load(std::memory_order_relaxed); }
}  // namespace tarvik_platform::coreaudio_sim
