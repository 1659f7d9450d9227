/*
 * Turns the JSON text a page posts into an IpcMessage, and makes and compares the key that each
 * message carries. Decoding checks only size and shape: a message with a wrong key still decodes,
 * so the caller has to pass its key to same_key. The functions share no state.
 */
#include "ipc_message.hpp"

#include <sys/random.h>

#include <cerrno>

#include "json_tape.hpp"

namespace tarvik_platform::desktop {

std::expected<IpcMessage, std::string> decode_ipc_message(std::string_view text) {
  // Checked before parsing, so an oversized text costs no parse.
  if (text.size() > kMaxIpcMessageBytes) return std::unexpected(std::string(kMessageTooLarge));
  auto value = tarvik_common::json::parse_json(text);
  if (!value || !value->is_object()) return std::unexpected(std::string(kInvalidMessage));
  const auto cmd = value->find("cmd");
  const auto key = value->find("key");
  if (cmd == value->end() || !cmd->is_string() || key == value->end() || !key->is_string()) {
    return std::unexpected(std::string(kInvalidMessage));
  }
  IpcMessage message;
  message.command = cmd->get<std::string>();
  message.key = key->get<std::string>();
  const auto args = value->find("args");
  // A missing "args" and an explicit null both become an empty object; other values pass
  // unchanged, arrays and plain numbers included.
  if (args == value->end() || args->is_null()) {
    message.args = nlohmann::ordered_json::object();
  } else {
    message.args = std::move(*args);
  }
  return message;
}

std::optional<std::string> ipc_key(const std::function<bool(std::span<unsigned char>)>& fill) {
  unsigned char bytes[kIpcKeyBytes];
  if (!fill(bytes)) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(2 * kIpcKeyBytes);
  for (const auto b : bytes) {
    // High half first: the byte 0x3f gives "3f".
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

bool fill_from_system(std::span<unsigned char> out) {
  while (!out.empty()) {
    const ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // getrandom may fill only a part, so the span shrinks to what is still empty.
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool same_key(std::string_view posted, std::string_view current) {
  if (current.empty() || posted.size() != current.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < current.size(); ++i) {
    differ |= static_cast<unsigned char>(posted[i] ^ current[i]);
  }
  // Read once, after every byte: the loop above has no early exit for the compiler to add.
  return *static_cast<volatile unsigned char*>(&differ) == 0;
}

std::string args_text(const IpcMessage& message) {
  // Invalid UTF-8 is replaced here; the default handler would throw.
  return message.args.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tarvik_platform::desktop
