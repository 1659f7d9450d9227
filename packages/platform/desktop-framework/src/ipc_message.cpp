#include "ipc_message.hpp"

#include "json_tape.hpp"

namespace tarvik_platform::desktop {

std::expected<IpcMessage, std::string> decode_ipc_message(std::string_view text) {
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
  if (args == value->end() || args->is_null()) {
    message.args = nlohmann::ordered_json::object();
  } else {
    message.args = std::move(*args);
  }
  return message;
}

std::string args_text(const IpcMessage& message) {
  return message.args.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tarvik_platform::desktop
