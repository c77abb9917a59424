/*
 * Turns a command's JSON body into typed arguments, guided by the command's own argument list.
 * read_args looks up each declared key, read_arg_value picks the reader for its kind, and the
 * first refusal ends the reading with a message naming key and command. Keys the command does not
 * declare are ignored.
 */
#include "commands/args.hpp"

#include "commands/input_reader.hpp"
#include "core/text.hpp"

namespace orv {

namespace {

// Wraps a typed result in std::any and passes an error through unchanged, so readers of different
// types share one return type.
template <class T>
Result<std::any> boxed(Result<T> r) {
  if (!r) return std::move(r).take_error();
  return std::any(std::move(*r));
}

}  // namespace

Result<std::any> read_arg_value(ArgKind kind, const Json& v) {
  switch (kind) {
    case ArgKind::Text:
      return boxed(read_text(v));
    case ArgKind::Boolean:
      return boxed(read_boolean(v));
    case ArgKind::Integer:
      return boxed(read_integer(v));
    case ArgKind::JsonValue:
      // Copied as it is, null included, so this kind cannot fail.
      return std::any(v);
    case ArgKind::TextList:
      return boxed(read_text_list(v));
    case ArgKind::UserTurn:
      return boxed(read_user_turn_input(v));
    case ArgKind::AttachmentList:
      return boxed(read_attachment_list(v));
    case ArgKind::ImportTurnList:
      return boxed(read_import_turn_list(v));
    case ArgKind::ThreadList:
      return boxed(read_thread_list(v));
    case ArgKind::ArtifactList:
      return boxed(read_artifact_list(v));
  }
  return fail("unknown argument kind");
}

Result<Args> read_args(const CommandSpec& command, const Json& body, bool bytes_payload) {
  Args args;
  for (const auto& arg : command.args) {
    auto refuse = [&](std::string_view detail) {
      return fail(fill("invalid args `{}` for command `{}`: {}", {arg.key, command.name, detail}));
    };
    // Checked per argument, so a command that declares none accepts a bytes payload.
    if (bytes_payload) {
      return refuse(
          fill("command {} expected a value for key {} but the IPC call used a bytes payload",
               {command.name, arg.key}));
    }
    const Json* value = nullptr;
    // A body that is not an object counts as having no keys: optional arguments are skipped and
    // the first required one is refused as missing.
    if (body.is_object()) {
      auto it = body.find(arg.key);
      if (it != body.end()) value = &*it;
    }
    if (!value) {
      if (arg.required)
        return refuse(fill("command {} missing required key {}", {command.name, arg.key}));
      continue;
    }
    // A JSON value argument takes null as a value when it is required; everywhere else null
    // means "absent" for an optional argument and is a type failure for a required one.
    if (value->is_null() && !arg.required) continue;
    auto read = read_arg_value(arg.kind, *value);
    if (!read) return refuse(read.error());
    args.set(arg.key, std::move(*read));
  }
  return args;
}

}  // namespace orv
