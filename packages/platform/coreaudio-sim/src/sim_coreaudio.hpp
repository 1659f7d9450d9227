// The simulated Core Audio platform: the subset of the HAL, AudioToolbox and
// CoreFoundation calls that the duplex library makes, with their types, four-character
// selectors and status codes. Written for this project from the calls' documented shape;
// numeric values follow the public SDK so code written against it stays portable.
//
// Every call is safe from any thread. Listener procs and render callbacks are invoked
// with no lock of the simulation held. The device table, drivers and fault injection are
// configured through sim_control.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------
// Scalar types
using OSStatus = std::int32_t;
using UInt8 = std::uint8_t;
using UInt32 = std::uint32_t;
using SInt32 = std::int32_t;
using UInt64 = std::uint64_t;
using SInt64 = std::int64_t;
using Float32 = float;
using Float64 = double;
using Boolean = unsigned char;
using CFIndex = long;
using OSType = UInt32;
using FourCharCode = UInt32;

// 'abcd' as the big-endian 32-bit code the SDK uses.
constexpr UInt32 sim_fourcc(const char (&s)[5]) {
  // The parameter type admits only four characters plus the NUL. Going through unsigned char keeps
  // a byte of 0x80 or above from sign-extending over the others. "dev#" gives 0x64657623.
  return (static_cast<UInt32>(static_cast<unsigned char>(s[0])) << 24) |
         (static_cast<UInt32>(static_cast<unsigned char>(s[1])) << 16) |
         (static_cast<UInt32>(static_cast<unsigned char>(s[2])) << 8) |
         static_cast<UInt32>(static_cast<unsigned char>(s[3]));
}

constexpr OSStatus noErr = 0;
constexpr OSStatus kAudio_ParamError = -50;
constexpr OSStatus kAudioHardwareNoError = 0;
// Four-character errors that begin with an ASCII character are positive as a signed status ("what"
// is 2003329396), while the audio unit errors below are negative. Test for failure with != noErr,
// not with < 0.
constexpr OSStatus kAudioHardwareUnspecifiedError = static_cast<OSStatus>(sim_fourcc("what"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(sim_fourcc("who?"));
constexpr OSStatus kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(sim_fourcc("!siz"));
constexpr OSStatus kAudioHardwareIllegalOperationError = static_cast<OSStatus>(sim_fourcc("nope"));
constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(sim_fourcc("!obj"));
constexpr OSStatus kAudioHardwareBadDeviceError = static_cast<OSStatus>(sim_fourcc("!dev"));
constexpr OSStatus kAudioUnitErr_InvalidProperty = -10879;
constexpr OSStatus kAudioUnitErr_InvalidParameter = -10878;
constexpr OSStatus kAudioUnitErr_InvalidElement = -10877;
constexpr OSStatus kAudioUnitErr_TooManyFramesToProcess = -10874;
constexpr OSStatus kAudioUnitErr_Uninitialized = -10867;
constexpr OSStatus kAudioUnitErr_PropertyNotWritable = -10865;
constexpr OSStatus kAudioUnitErr_FormatNotSupported = -10868;

// ---------------------------------------------------------------------------------------
// CoreFoundation subset: reference-counted immutable strings, numbers, arrays and
// dictionaries.
using CFTypeRef = const void*;
using CFAllocatorRef = const void*;
using CFTypeID = unsigned long;
// Left incomplete here, so callers hold only handles and work through the functions. Separate
// types make passing a number where a string is expected a compile error, yet each handle still
// converts to CFTypeRef.
struct SimCFString;
struct SimCFNumber;
struct SimCFArray;
struct SimCFDictionary;
using CFStringRef = const SimCFString*;
using CFNumberRef = const SimCFNumber*;
using CFArrayRef = const SimCFArray*;
using CFDictionaryRef = const SimCFDictionary*;
using CFMutableDictionaryRef = SimCFDictionary*;
using CFStringEncoding = UInt32;
using CFNumberType = CFIndex;

constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
// The one encoding that string creation and copying accept; with another they answer null or
// false.
constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
// The type code alone decides how many bytes are read or written at valuePtr: 1 for SInt8, 8 for
// SInt64 and both double codes. A variable smaller than its code would be overrun.
constexpr CFNumberType kCFNumberSInt8Type = 1;
constexpr CFNumberType kCFNumberSInt16Type = 2;
constexpr CFNumberType kCFNumberSInt32Type = 3;
constexpr CFNumberType kCFNumberSInt64Type = 4;
constexpr CFNumberType kCFNumberFloat32Type = 5;
constexpr CFNumberType kCFNumberFloat64Type = 6;
constexpr CFNumberType kCFNumberIntType = 9;
constexpr CFNumberType kCFNumberDoubleType = 13;

// Container callbacks: the standard CF-type callbacks retain on insert and release on
// destruction; a null callbacks pointer stores values without retaining them.
struct CFArrayCallBacks {
  CFIndex version;
};
// Keys and values have their own callbacks, so a dictionary can retain one side and merely borrow
// the other.
struct CFDictionaryKeyCallBacks {
  CFIndex version;
};
struct CFDictionaryValueCallBacks {
  CFIndex version;
};
extern const CFArrayCallBacks kCFTypeArrayCallBacks;
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

// A Create function hands its caller one reference to give back with CFRelease. A Get function
// lends a pointer that needs a CFRetain if it must outlive its container.
CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);
// A snapshot that another thread may change at once, so it suits checks, not decisions about
// ownership.
CFIndex CFGetRetainCount(CFTypeRef cf);
// Compare with CFGetTypeID before casting a CFTypeRef to a specific handle, as such a cast is not
// checked. Null has type 0, which matches none of the four.
CFTypeID CFStringGetTypeID();
CFTypeID CFNumberGetTypeID();
CFTypeID CFArrayGetTypeID();
CFTypeID CFDictionaryGetTypeID();

CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding);
// Length in UTF-16 code units.
CFIndex CFStringGetLength(CFStringRef s);
// Leaves out the terminating NUL: a length of 4 gives 12, so the buffer for CFStringGetCString
// needs 13 bytes.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// false when the buffer cannot hold the text and its terminating NUL.
Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);

// Answers null for a null valuePtr or a type code outside the list above.
CFNumberRef CFNumberCreate(CFAllocatorRef alloc, CFNumberType type, const void* valuePtr);
// Writes the value converted to `type`; false when the conversion lost information
// (a fraction, or a value outside the target's range).
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* valuePtr);

// With null callBacks the elements must outlive the array. A count of 0 may come with null values;
// a negative count answers null.
CFArrayRef CFArrayCreate(CFAllocatorRef alloc, const void** values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks);
CFIndex CFArrayGetCount(CFArrayRef array);
// Null means a bad index or a stored null; compare with CFArrayGetCount to tell them apart.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex idx);

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef alloc, const void** keys, const void** values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks);
// Counts the entries as they were given, so a key passed twice counts twice.
CFIndex CFDictionaryGetCount(CFDictionaryRef dict);
// Keys that are strings compare by text, others by identity.
const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key);

// ---------------------------------------------------------------------------------------
// HAL objects and properties
using AudioObjectID = UInt32;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;
using AudioDeviceID = AudioObjectID;
using AudioStreamID = AudioObjectID;

// All three parts together name a property: the same selector under the input and the output scope
// asks about different halves of a device.
struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

struct AudioValueRange {
  Float64 mMinimum;
  Float64 mMaximum;
};

// mData is borrowed, and mDataByteSize covers all channels of the buffer: 128 frames of 2
// interleaved floats take 128 x 2 x 4 = 1024 bytes.
struct AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* mData;
};

// A variable-length list: mNumberBuffers entries follow the 8-byte head.
struct AudioBufferList {
  UInt32 mNumberBuffers;
  // Declared with one entry but used with mNumberBuffers of them, so sizeof the struct is too
  // small for more. With 64-bit pointers, two buffers need 8 + 2 x 16 = 40 bytes.
  AudioBuffer mBuffers[1];
};

using AudioObjectPropertyListenerProc = OSStatus (*)(AudioObjectID inObjectID, UInt32 inNumberAddresses,
                                                     const AudioObjectPropertyAddress* inAddresses,
                                                     void* inClientData);

// Never a real object, so 0 can stand for "no device" in lookups.
constexpr AudioObjectID kAudioObjectUnknown = 0;
// The fixed object that is asked about the device list, the defaults and UID translation.
constexpr AudioObjectID kAudioObjectSystemObject = 1;
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = sim_fourcc("glob");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = sim_fourcc("inpt");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = sim_fourcc("outp");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeWildcard = sim_fourcc("****");
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;
// All bits set, because 0 already names the main element.
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementWildcard = 0xFFFFFFFF;
constexpr AudioObjectPropertySelector kAudioObjectPropertySelectorWildcard = sim_fourcc("****");
constexpr AudioObjectPropertyScope kAudioDevicePropertyScopeInput = kAudioObjectPropertyScopeInput;
constexpr AudioObjectPropertyScope kAudioDevicePropertyScopeOutput = kAudioObjectPropertyScopeOutput;

constexpr AudioObjectPropertySelector kAudioObjectPropertyName = sim_fourcc("lnam");
// The value is an array of AudioObjectID, so its byte size divided by 4 is the number of devices:
// 12 bytes for three.
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = sim_fourcc("dev#");
// The trailing space is part of the code; without it the literal is too short for sim_fourcc and
// does not compile.
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice = sim_fourcc("dIn ");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = sim_fourcc("dOut");
// The UID to look up travels as the qualifier, not as the data.
constexpr AudioObjectPropertySelector kAudioHardwarePropertyTranslateUIDToDevice = sim_fourcc("uidd");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = sim_fourcc("uid ");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = sim_fourcc("slay");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = sim_fourcc("stm#");
constexpr AudioObjectPropertySelector kAudioDevicePropertyLatency = sim_fourcc("ltnc");
// The same code as the device's latency: the object id passed decides which is read, so a full
// latency figure needs a query on the device and another on its stream.
constexpr AudioObjectPropertySelector kAudioStreamPropertyLatency = sim_fourcc("ltnc");
constexpr AudioObjectPropertySelector kAudioDevicePropertySafetyOffset = sim_fourcc("saft");
constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = sim_fourcc("nsrt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSize = sim_fourcc("fsiz");
constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSizeRange = sim_fourcc("fsz#");
constexpr AudioObjectPropertySelector kAudioAggregateDevicePropertyComposition = sim_fourcc("acom");

// Gives the size to allocate before AudioObjectGetPropertyData. A hot-plug between the two calls
// can change it, so count items by the size the second call reports.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData,
                                        UInt32* outDataSize);
// ioDataSize goes in as the capacity of outData and comes back as the bytes written.
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData,
                                    UInt32* ioDataSize, void* outData);
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData,
                                    UInt32 inDataSize, const void* inData);
// Removal must repeat the same object, address, proc and client data, since together they identify
// the registration. inClientData must stay valid until that removal returns.
OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        AudioObjectPropertyListenerProc inListener, void* inClientData);
// Returns only after every delivery of this listener already in flight has returned
// (unless called from inside a delivery).
OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID,
                                           const AudioObjectPropertyAddress* inAddress,
                                           AudioObjectPropertyListenerProc inListener, void* inClientData);
// The id written to outDeviceID belongs to the caller, who ends the device with
// AudioHardwareDestroyAggregateDevice.
OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription, AudioObjectID* outDeviceID);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID);

// ---------------------------------------------------------------------------------------
// AudioToolbox: components and the HAL output unit
struct SimAudioComponent;
// AudioUnit and AudioComponentInstance both name a pointer to this type, so what
// AudioComponentInstanceNew yields goes into the unit calls without a cast.
struct SimAudioUnit;
using AudioComponent = SimAudioComponent*;
using AudioComponentInstance = SimAudioUnit*;
using AudioUnit = AudioComponentInstance;
using AudioUnitPropertyID = UInt32;
using AudioUnitScope = UInt32;
using AudioUnitElement = UInt32;
using AudioUnitRenderActionFlags = UInt32;
using AudioFormatID = UInt32;
using AudioFormatFlags = UInt32;

// To find the HAL output unit, fill the first three fields with kAudioUnitType_Output,
// kAudioUnitSubType_HALOutput and kAudioUnitManufacturer_Apple.
struct AudioComponentDescription {
  OSType componentType;
  OSType componentSubType;
  OSType componentManufacturer;
  UInt32 componentFlags;
  UInt32 componentFlagsMask;
};

// The sizes must agree with each other. Interleaved stereo float has 32 bits per channel, 2 x 4 =
// 8 bytes per frame, 1 frame per packet and so 8 bytes per packet; non-interleaved, the byte
// counts describe one channel and are 4.
struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
};
// One 8-byte rate and eight 4-byte fields make 40. The struct is passed as raw bytes with a size,
// so a changed layout would break its readers.
static_assert(sizeof(AudioStreamBasicDescription) == 40);

// Its 24 bytes put the mFlags of AudioTimeStamp at offset 56; neither validity bit declared below
// vouches for its contents.
struct SMPTETime {
  std::int16_t mSubframes;
  std::int16_t mSubframeDivisor;
  UInt32 mCounter;
  UInt32 mType;
  UInt32 mFlags;
  std::int16_t mHours;
  std::int16_t mMinutes;
  std::int16_t mSeconds;
  std::int16_t mFrames;
};

// A field means something only if its bit is set in mFlags, so test the bit before using the
// sample or host time.
struct AudioTimeStamp {
  Float64 mSampleTime;
  UInt64 mHostTime;
  Float64 mRateScalar;
  UInt64 mWordClockTime;
  SMPTETime mSMPTETime;
  UInt32 mFlags;
  UInt32 mReserved;
};
constexpr UInt32 kAudioTimeStampSampleTimeValid = 1u << 0;
constexpr UInt32 kAudioTimeStampHostTimeValid = 1u << 1;

using AURenderCallback = OSStatus (*)(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                      const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber,
                                      UInt32 inNumberFrames, AudioBufferList* ioData);
// inputProcRefCon comes back as inRefCon on each render call, so what it points to must live until
// AudioOutputUnitStop has returned.
struct AURenderCallbackStruct {
  AURenderCallback inputProc;
  void* inputProcRefCon;
};

constexpr OSType kAudioUnitType_Output = sim_fourcc("auou");
constexpr OSType kAudioUnitSubType_HALOutput = sim_fourcc("ahal");
constexpr OSType kAudioUnitManufacturer_Apple = sim_fourcc("appl");
// On a HAL output unit, element 1 is capture and element 0 is playback. The client's side of
// capture is the output scope of element 1, and its side of playback is the input scope of element
// 0.
constexpr AudioUnitScope kAudioUnitScope_Global = 0;
constexpr AudioUnitScope kAudioUnitScope_Input = 1;
constexpr AudioUnitScope kAudioUnitScope_Output = 2;
constexpr AudioUnitPropertyID kAudioUnitProperty_StreamFormat = 8;
// The largest frame count one render call may ask for; size render-thread buffers by it, as they
// cannot grow there.
constexpr AudioUnitPropertyID kAudioUnitProperty_MaximumFramesPerSlice = 14;
constexpr AudioUnitPropertyID kAudioUnitProperty_SetRenderCallback = 23;
constexpr AudioUnitPropertyID kAudioOutputUnitProperty_CurrentDevice = 2000;
// A UInt32 of 1 or 0 for each direction: input scope on element 1 for capture, output scope on
// element 0 for playback. Core Audio expects it to be set before the current device is chosen and
// the unit is initialized.
constexpr AudioUnitPropertyID kAudioOutputUnitProperty_EnableIO = 2003;
constexpr AudioFormatID kAudioFormatLinearPCM = sim_fourcc("lpcm");
constexpr AudioFormatFlags kAudioFormatFlagIsFloat = 1u << 0;
// Packed float is 1 + 8 = 9; the non-interleaved bit adds 32 and makes 41.
constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 1u << 3;
constexpr AudioFormatFlags kAudioFormatFlagIsNonInterleaved = 1u << 5;

// Pass null to start the search, or the last result to continue it; null comes back when nothing
// matches.
AudioComponent AudioComponentFindNext(AudioComponent inComponent, const AudioComponentDescription* inDesc);
// Pairs with AudioComponentInstanceDispose, which must come after the unit is stopped and
// uninitialized.
OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance);
OSStatus AudioComponentInstanceDispose(AudioComponentInstance inInstance);
OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, UInt32 inDataSize);
// ioDataSize is the capacity of outData on entry and the size of the value on return.
OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void* outData, UInt32* ioDataSize);
// Comes after the device and formats are set and before AudioOutputUnitStart; teardown runs in
// reverse, with stop, uninitialize and dispose.
OSStatus AudioUnitInitialize(AudioUnit inUnit);
OSStatus AudioUnitUninitialize(AudioUnit inUnit);
OSStatus AudioOutputUnitStart(AudioUnit inUnit);
// Returns only after the last render call of this unit has returned.
OSStatus AudioOutputUnitStop(AudioUnit inUnit);
// Render thread: pulls inNumberFrames input frames (bus 1) into ioData's first buffer,
// interleaved, and sets its byte size to what was delivered. Never allocates or locks.
OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags,
                         const AudioTimeStamp* inTimeStamp, UInt32 inOutputBusNumber, UInt32 inNumberFrames,
                         AudioBufferList* ioData);
