#pragma once
// Calls from the page to the native side: the page object's invoke(cmd, args)
// posts {"cmd": name, "args": {...}} as JSON text and waits for the reply.
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace shell {

struct Invoke {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
};

// What the page's Promise settles with: a value, or an error text.
struct InvokeReply {
  bool ok = false;
  nlohmann::json value;
  std::string error;

  static InvokeReply success(nlohmann::json v) { return {true, std::move(v), {}}; }
  static InvokeReply failure(std::string e) { return {false, nullptr, std::move(e)}; }
};

// The program's own commands: a reply, or nothing when the name is not one of them.
using CommandHandler = std::function<std::optional<InvokeReply>(const AppHandle&, const Invoke&)>;

// Reads one message of the page: an object with a text "cmd" and, optionally,
// an object "args" (missing means no arguments).
Result<Invoke> parse_invoke(std::string_view message);

// The shell's and the plugins' commands are named "plugin:NAME|COMMAND".
bool is_shell_command(std::string_view command);

// Answers one message. A malformed message is refused, and so is every shell
// or plugin command: the build-time configuration grants the page no
// permission. The rest go to the handler; a name it does not know is refused.
InvokeReply dispatch_invoke(const AppHandle& app, std::string_view message, const CommandHandler& handler);

}  // namespace shell
