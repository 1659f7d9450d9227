// The framework's IPC message: what the page's `window.tarvikIpc.invoke(command, args)`
// posts to the main window, and the texts of the framework's own refusals. No toolkit
// here, so the decoder can be fuzzed on its own.
#pragma once

#include <cstddef>
#include <expected>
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

// Any thread: the JSON text of an invocation's arguments as a command handler reads them.
std::string args_text(const IpcMessage& message);

}  // namespace tarvik_platform::desktop
