/*
 * Turns one JSON message from the page into one reply. dispatch_invoke parses the text, refuses
 * names with the plugin prefix and offers the rest to the handler. A parse fault, a refusal and an
 * unknown name all come back as a failure reply with its text.
 */
#include "shell/invoke.hpp"

#include "json_strict.hpp"

namespace shell {

Result<Invoke> parse_invoke(std::string_view message) {
  auto parsed = json_strict::parse(message);
  if (!parsed.value) return Result<Invoke>::failure("invalid invoke message: " + parsed.error);
  const auto& doc = *parsed.value;
  if (!doc.is_object()) return Result<Invoke>::failure("invalid invoke message: expected an object");
  auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string())
    return Result<Invoke>::failure("invalid invoke message: \"cmd\" must be a string");
  Invoke call;
  call.command = cmd->get<std::string>();
  // A missing "args" leaves the empty object from Invoke's initializer; an explicit null is not an
  // object and is refused.
  if (auto args = doc.find("args"); args != doc.end()) {
    if (!args->is_object())
      return Result<Invoke>::failure("invalid args for command " + call.command + ": invalid type: " +
                                     json_strict::describe(*args) + ", expected a map");
    call.args = *args;
  }
  return Result<Invoke>::ok(std::move(call));
}

bool is_shell_command(std::string_view command) { return command.starts_with("plugin:"); }

InvokeReply dispatch_invoke(const AppHandle& app, std::string_view message, const CommandHandler& handler) {
  auto call = parse_invoke(message);
  if (!call) return InvokeReply::failure(call.error);
  const auto& command = call.value->command;
  // Tested before the handler runs, so no handler can answer a "plugin:" name.
  if (is_shell_command(command)) return InvokeReply::failure(command + " not allowed: no permission is granted");
  if (handler) {
    if (auto reply = handler(app, *call.value)) return std::move(*reply);
  }
  return InvokeReply::failure("command " + command + " not found");
}

}  // namespace shell
