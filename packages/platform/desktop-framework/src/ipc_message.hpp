// The framework's IPC message: what the page's `window.tarvikIpc.invoke(command, args)`
// posts to the main window, and the texts of the framework's own refusals. No toolkit
// here, so the decoder can be fuzzed on its own.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvik_platform::desktop {

// The page posts one JSON text: {"cmd": name, "args": value, "key": the window's IPC key}.
struct IpcMessage {
  std::string command;
  nlohmann::ordered_json args;  // an object when the page passed none
  std::string key;
};

inline constexpr std::size_t kMaxIpcMessageBytes = 1 << 20;

// The framework's refusal texts (the page's promise rejects with an Error of that text).
inline constexpr std::string_view kInvalidMessage = "invalid IPC message";
inline constexpr std::string_view kMessageTooLarge = "IPC message too large";
inline constexpr std::string_view kNotAllowed = "command not allowed";
inline constexpr std::string_view kUnknownCommand = "unknown command";

// Any thread: the message, or the refusal text.
std::expected<IpcMessage, std::string> decode_ipc_message(std::string_view text);

// Any thread: whether a posted JavaScript string of `code_units` UTF-16 units is refused
// as too large before it is copied out of the script engine: every unit is at least one
// byte of UTF-8, so more units than the limit are more bytes. (A string within it is
// copied, at most three bytes a unit, and its bytes checked by the decoder.)
constexpr bool ipc_text_too_large(double code_units) { return !(code_units <= static_cast<double>(kMaxIpcMessageBytes)); }

// A page's IPC key: 24 bytes of the system's random source as 48 lower-case hexadecimal
// digits. None when the source fails: then no page gets a key and every message is
// refused ("command not allowed"), never a guessable key.
inline constexpr std::size_t kIpcKeyBytes = 24;
std::optional<std::string> ipc_key(const std::function<bool(std::span<unsigned char>)>& fill);
// Any thread: fills `out` from getrandom(2) (interrupted calls resumed); false when the
// system's random source fails.
bool fill_from_system(std::span<unsigned char> out);

// Any thread: `posted` is the window's current key. Compared in constant time for keys of
// the key's length (the length is no secret); an empty current key matches nothing.
bool same_key(std::string_view posted, std::string_view current);

// Any thread: the JSON text of an invocation's arguments as a command handler reads them.
std::string args_text(const IpcMessage& message);

}  // namespace tarvik_platform::desktop
