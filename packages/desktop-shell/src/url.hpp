// A small URL parser for the addresses the shell compares (special schemes http, https,
// ws, wss; others keep what follows the scheme as an opaque path). It follows the WHATWG
// URL standard where the shell's decisions depend on it: scheme and host lower-cased in
// ASCII, the default port of the scheme dropped, "\" read as "/" for special schemes,
// leading and trailing C0 controls and blanks removed, tabs and line feeds removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik_desktop_lib::url {

struct Url {
  std::string scheme;                 // lower case, without ":"
  std::string username;
  std::string password;
  std::string host;                   // lower case (ASCII)
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;                   // "/" at least for special schemes
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;  // without "#"
  bool special() const;
};

// Any thread: the parsed URL, or none when `text` is not an absolute URL this parser
// reads (no scheme, a special scheme without host, a bad port).
std::optional<Url> parse(std::string_view text);

}  // namespace tarvik_desktop_lib::url
