#include "control/wire.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <span>
#include <utility>

#include "common/json/reader.h"

namespace vorn::control {

namespace {

using common::Command;

constexpr std::array<std::string_view, std::variant_size_v<Command>> COMMAND_NAMES = {
    "ping", "add_peer", "remove_peer", "mute_peer", "record_start", "record_stop", "stats", "shutdown",
};

DecodeError from_json(const json::Error& error) {
  return DecodeError{std::string(error.message()), error.line, error.column};
}

DecodeError at_offset(const json::Reader& reader, std::string message, size_t offset) {
  json::Position position = reader.position_at(offset);
  return DecodeError{std::move(message), position.line, position.column};
}

// The description of the value at the cursor for an "invalid type" message. A scalar is read
// whole (its syntax errors win); an array or object is left unread, named by its bracket.
std::expected<std::string, json::Error> describe_at_cursor(json::Reader& reader) {
  std::optional<char> next = reader.skip_whitespace();
  if (!next) return std::unexpected(reader.error_at_cursor(json::ErrorCode::EofWhileParsingValue));
  switch (*next) {
    case '[': return "sequence";
    case '{': return "map";
    case '"':
    case '-':
    case 't':
    case 'f':
    case 'n': break;
    default:
      if (*next < '0' || *next > '9')
        return std::unexpected(reader.error_at_cursor(json::ErrorCode::ExpectedSomeValue));
      break;
  }
  auto value = reader.read_value();
  if (!value) return std::unexpected(value.error());
  return json::describe(*value);
}

std::expected<uint64_t, DecodeError> read_id(json::Reader& reader) {
  std::optional<char> next = reader.skip_whitespace();
  if (next && (*next == '-' || (*next >= '0' && *next <= '9'))) {
    auto value = reader.read_value();
    if (!value) return std::unexpected(from_json(value.error()));
    if (auto id = value->as_unsigned()) return *id;
    if (auto negative = value->as_negative()) {
      return std::unexpected(at_offset(
          reader, fmt::format("invalid value: integer `{}`, expected u64", *negative), reader.offset()));
    }
    return std::unexpected(at_offset(
        reader, fmt::format("invalid type: {}, expected u64", json::describe(*value)), reader.offset()));
  }
  auto description = describe_at_cursor(reader);
  if (!description) return std::unexpected(from_json(description.error()));
  return std::unexpected(
      at_offset(reader, fmt::format("invalid type: {}, expected u64", *description), reader.offset()));
}

DecodeError message_only(std::string message) { return DecodeError{std::move(message), 1, 0}; }

std::expected<size_t, DecodeError> variant_index(const json::Value& value) {
  if (const std::string* name = value.as_string()) {
    for (size_t index = 0; index < COMMAND_NAMES.size(); ++index) {
      if (*name == COMMAND_NAMES[index]) return index;
    }
    return std::unexpected(command_unknown_variant(*name));
  }
  if (auto index = value.as_unsigned()) {
    if (*index < COMMAND_NAMES.size()) return static_cast<size_t>(*index);
    return std::unexpected(
        message_only(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 8", *index)));
  }
  return std::unexpected(
      message_only(fmt::format("invalid type: {}, expected variant identifier", json::describe(value))));
}

enum class FieldKind { Text, Flag, OptionalText };

struct CommandField {
  std::string_view name;
  FieldKind kind;
};

// The fields of the commands with members; a member's number is its place in its command's list.
constexpr CommandField ROOM{"room", FieldKind::Text};
constexpr CommandField PEER{"peer", FieldKind::Text};
constexpr std::array<CommandField, 4> ADD_PEER_FIELDS = {
    ROOM, PEER, {"offer", FieldKind::Text}, {"record", FieldKind::OptionalText}};
constexpr std::array<CommandField, 2> ROOM_PEER_FIELDS = {ROOM, PEER};
constexpr std::array<CommandField, 3> MUTE_PEER_FIELDS = {ROOM, PEER, {"muted", FieldKind::Flag}};
constexpr std::array<CommandField, 3> RECORD_START_FIELDS = {ROOM, PEER, {"path", FieldKind::Text}};

size_t field_id(std::span<const CommandField> fields, std::string_view name) {
  for (size_t id = 0; id < fields.size(); ++id) {
    if (fields[id].name == name) return id;
  }
  return fields.size();
}

struct CommandFields {
  // room, peer, then offer or path
  std::array<std::string, 3> texts;
  bool muted = false;
  std::optional<std::string> record;
};

std::expected<CommandFields, DecodeError> read_fields(std::span<json::Member> members,
                                                      std::span<const CommandField> fields) {
  CommandFields out;
  std::array<bool, 4> seen{};
  for (json::Member& member : members) {
    size_t id = field_id(fields, member.name);
    if (id == fields.size()) continue;
    if (seen[id]) return std::unexpected(message_only(fmt::format("duplicate field `{}`", fields[id].name)));
    seen[id] = true;
    json::Value& value = member.value;
    switch (fields[id].kind) {
      case FieldKind::Text:
        if (std::string* text = value.as_string()) {
          out.texts[id] = std::move(*text);
          break;
        }
        return std::unexpected(
            message_only(fmt::format("invalid type: {}, expected a string", json::describe(value))));
      case FieldKind::Flag:
        if (auto flag = value.as_bool()) {
          out.muted = *flag;
          break;
        }
        return std::unexpected(
            message_only(fmt::format("invalid type: {}, expected a boolean", json::describe(value))));
      case FieldKind::OptionalText:
        if (value.is_null()) break;
        if (std::string* text = value.as_string()) {
          out.record = std::move(*text);
          break;
        }
        return std::unexpected(
            message_only(fmt::format("invalid type: {}, expected a string", json::describe(value))));
    }
  }
  for (size_t id = 0; id < fields.size(); ++id) {
    if (!seen[id] && fields[id].kind != FieldKind::OptionalText) {
      return std::unexpected(message_only(fmt::format("missing field `{}`", fields[id].name)));
    }
  }
  return out;
}

}  // namespace

std::string DecodeError::display() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

DecodeError command_unknown_variant(std::string_view name) {
  return message_only(
      fmt::format("unknown variant `{}`, expected one of `{}`", name, fmt::join(COMMAND_NAMES, "`, `")));
}

size_t add_peer_field_id(std::string_view name) { return field_id(ADD_PEER_FIELDS, name); }

std::expected<Command, DecodeError> deserialize_command(std::vector<json::Member> members) {
  std::optional<size_t> index;
  std::vector<json::Member> fields;
  fields.reserve(members.size());
  for (json::Member& member : members) {
    if (member.name != "cmd") {
      fields.push_back(std::move(member));
      continue;
    }
    if (index) return std::unexpected(message_only("duplicate field `cmd`"));
    auto selected = variant_index(member.value);
    if (!selected) return std::unexpected(selected.error());
    index = *selected;
  }
  if (!index) return std::unexpected(message_only("missing field `cmd`"));

  switch (*index) {
    case 0: return common::Ping{};
    case 6: return common::Stats{};
    case 7: return common::Shutdown{};
    case 1: {
      auto read = read_fields(fields, ADD_PEER_FIELDS);
      if (!read) return std::unexpected(read.error());
      return common::AddPeer{std::move(read->texts[0]), std::move(read->texts[1]), std::move(read->texts[2]),
                             std::move(read->record)};
    }
    case 2: {
      auto read = read_fields(fields, ROOM_PEER_FIELDS);
      if (!read) return std::unexpected(read.error());
      return common::RemovePeer{std::move(read->texts[0]), std::move(read->texts[1])};
    }
    case 3: {
      auto read = read_fields(fields, MUTE_PEER_FIELDS);
      if (!read) return std::unexpected(read.error());
      return common::MutePeer{std::move(read->texts[0]), std::move(read->texts[1]), read->muted};
    }
    case 4: {
      auto read = read_fields(fields, RECORD_START_FIELDS);
      if (!read) return std::unexpected(read.error());
      return common::RecordStart{std::move(read->texts[0]), std::move(read->texts[1]),
                                 std::move(read->texts[2])};
    }
    default: {
      auto read = read_fields(fields, ROOM_PEER_FIELDS);
      if (!read) return std::unexpected(read.error());
      return common::RecordStop{std::move(read->texts[0]), std::move(read->texts[1])};
    }
  }
}

std::expected<common::Request, DecodeError> decode_request(std::string_view line) {
  json::Reader reader(line);
  std::optional<char> next = reader.skip_whitespace();
  if (next != '{') {
    auto description = describe_at_cursor(reader);
    if (!description) return std::unexpected(from_json(description.error()));
    return std::unexpected(at_offset(
        reader, fmt::format("invalid type: {}, expected struct Request", *description), reader.offset()));
  }
  if (auto begun = reader.begin_object(); !begun) return std::unexpected(from_json(begun.error()));

  std::optional<uint64_t> id;
  std::vector<json::Member> members;
  for (bool first = true;; first = false) {
    auto name = reader.next_member_name(first);
    if (!name) return std::unexpected(from_json(name.error()));
    if (!*name) break;
    if (**name == "id" && id) {
      reader.skip_whitespace();
      return std::unexpected(at_offset(reader, "duplicate field `id`", reader.offset()));
    }
    if (auto colon = reader.read_colon(); !colon) return std::unexpected(from_json(colon.error()));
    if (**name == "id") {
      auto value = read_id(reader);
      if (!value) return std::unexpected(value.error());
      id = *value;
      continue;
    }
    auto value = reader.read_value();
    if (!value) return std::unexpected(from_json(value.error()));
    members.push_back(json::Member{std::move(**name), std::move(*value)});
  }

  // Errors found once the object is complete point just past its closing brace.
  size_t object_end = reader.offset();
  if (!id) return std::unexpected(at_offset(reader, "missing field `id`", object_end));
  auto command = deserialize_command(std::move(members));
  if (!command) return std::unexpected(at_offset(reader, std::move(command.error().message), object_end));
  if (reader.skip_whitespace())
    return std::unexpected(from_json(reader.error_at_cursor(json::ErrorCode::TrailingCharacters)));
  return common::Request{*id, std::move(*command)};
}

void write_seconds_field(json::ObjectWriter& object, double seconds) {
  object.double_member("seconds", seconds);
}

std::string serialize_response(const common::Response& response) {
  std::string out;
  json::ObjectWriter object(out);
  object.unsigned_member("id", response.id);
  object.bool_member("ok", response.ok);
  if (response.answer) object.string_member("answer", *response.answer);
  if (response.error) object.string_member("error", *response.error);
  if (response.rooms) {
    json::ArrayWriter rooms(object.member("rooms"));
    for (const common::RoomStats& room : *response.rooms) {
      json::ObjectWriter room_object(rooms.element());
      room_object.string_member("room", room.room);
      json::ArrayWriter peers(room_object.member("peers"));
      for (const common::PeerStats& peer : room.peers) {
        json::ObjectWriter peer_object(peers.element());
        peer_object.string_member("peer", peer.peer);
        peer_object.bool_member("connected", peer.connected);
        peer_object.bool_member("muted", peer.muted);
        write_seconds_field(peer_object, peer.seconds);
        peer_object.close();
      }
      peers.close();
      room_object.close();
    }
    rooms.close();
  }
  object.close();
  return out;
}

std::string serialize_notice(const common::Notice& notice) {
  std::string out;
  json::ObjectWriter object(out);
  if (const auto* connected = std::get_if<common::PeerConnected>(&notice)) {
    object.string_member("event", "peer_connected");
    object.string_member("room", connected->room);
    object.string_member("peer", connected->peer);
  } else {
    const auto& left = std::get<common::PeerLeft>(notice);
    object.string_member("event", "peer_left");
    object.string_member("room", left.room);
    object.string_member("peer", left.peer);
    write_seconds_field(object, left.seconds);
  }
  object.close();
  return out;
}

}  // namespace vorn::control
