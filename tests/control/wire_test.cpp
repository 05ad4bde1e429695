#include "control/wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/json/reader.h"

namespace vorn::control {
namespace {

using common::Response;

struct LineCase {
  std::string line;
  std::string expected;
};

// What the connection reader answers for an undecodable line.
std::string bad_request_reply(const DecodeError& error) {
  return serialize_response(Response{0, false, {}, "bad request: " + error.display(), {}});
}

std::string decode_error(std::string_view line) {
  auto decoded = decode_request(line);
  if (decoded) return "decoded";
  return decoded.error().display();
}

TEST(DecodeRequest, PublishedExamples) {
  const std::vector<LineCase> cases = {
      {R"x({"id":1})x", R"x({"id":0,"ok":false,"error":"bad request: missing field `cmd` at line 1 column 8"})x"},
      {R"x({"cmd":"ping"})x", R"x({"id":0,"ok":false,"error":"bad request: missing field `id` at line 1 column 14"})x"},
      {R"x({"id":1,"cmd":"dance"})x", R"x({"id":0,"ok":false,"error":"bad request: unknown variant `dance`, expected one of `ping`, `add_peer`, `remove_peer`, `mute_peer`, `record_start`, `record_stop`, `stats`, `shutdown` at line 1 column 22"})x"},
      {R"x({"id":-1,"cmd":"ping"})x", R"x({"id":0,"ok":false,"error":"bad request: invalid value: integer `-1`, expected u64 at line 1 column 8"})x"},
      {R"x({"id":"7","cmd":"ping"})x", R"x({"id":0,"ok":false,"error":"bad request: invalid type: string \"7\", expected u64 at line 1 column 9"})x"},
      {R"x({"id":1.5,"cmd":"ping"})x", R"x({"id":0,"ok":false,"error":"bad request: invalid type: floating point `1.5`, expected u64 at line 1 column 9"})x"},
      {R"x({"id":1,"id":2,"cmd":"ping"})x", R"x({"id":0,"ok":false,"error":"bad request: duplicate field `id` at line 1 column 12"})x"},
      {R"x({"id":4,"cmd":8})x", R"x({"id":0,"ok":false,"error":"bad request: invalid value: integer `8`, expected variant index 0 <= i < 8 at line 1 column 16"})x"},
      {R"x({"id":7,"cmd":null})x", R"x({"id":0,"ok":false,"error":"bad request: invalid type: null, expected variant identifier at line 1 column 19"})x"},
      {R"x({"id":2,"cmd":"mute_peer","room":"r1","peer":"alice","muted":1})x", R"x({"id":0,"ok":false,"error":"bad request: invalid type: integer `1`, expected a boolean at line 1 column 63"})x"},
      {R"x({"id":3,"cmd":"add_peer","peer":"alice","offer":"v=0"})x", R"x({"id":0,"ok":false,"error":"bad request: missing field `room` at line 1 column 54"})x"},
      {R"x({"id":5,"cmd":"ping","cmd":"stats"})x", R"x({"id":0,"ok":false,"error":"bad request: duplicate field `cmd` at line 1 column 35"})x"},
      {R"x({"id":6,"cmd":"ping"} x)x", R"x({"id":0,"ok":false,"error":"bad request: trailing characters at line 1 column 23"})x"},
      {R"x([1])x", R"x({"id":0,"ok":false,"error":"bad request: invalid type: sequence, expected struct Request at line 1 column 0"})x"},
  };
  for (const LineCase& c : cases) {
    auto decoded = decode_request(c.line);
    ASSERT_FALSE(decoded) << c.line;
    EXPECT_EQ(bad_request_reply(decoded.error()), c.expected) << c.line;
  }
}

TEST(DecodeRequest, ErrorTexts) {
  const std::string unknown = ", expected one of `ping`, `add_peer`, `remove_peer`, `mute_peer`, `record_start`, `record_stop`, `stats`, `shutdown`";
  const std::vector<LineCase> cases = {
      // cmd values
      {R"x({"id":1,"cmd":-1})x", "invalid type: integer `-1`, expected variant identifier at line 1 column 17"},
      {R"x({"id":1,"cmd":"Ping"})x", "unknown variant `Ping`" + unknown + " at line 1 column 21"},
      {R"x({"id":1,"cmd":"a\"b"})x", "unknown variant `a\"b`" + unknown + " at line 1 column 21"},
      {R"x({"id":1,"cmd":1.0})x", "invalid type: floating point `1.0`, expected variant identifier at line 1 column 18"},
      {R"x({"id":1,"cmd":true})x", "invalid type: boolean `true`, expected variant identifier at line 1 column 19"},
      {R"x({"id":1,"cmd":[0]})x", "invalid type: sequence, expected variant identifier at line 1 column 18"},
      {R"x({"id":1,"cmd":{}})x", "invalid type: map, expected variant identifier at line 1 column 17"},
      {R"x({"id":1,"cmd":18446744073709551615})x", "invalid value: integer `18446744073709551615`, expected variant index 0 <= i < 8 at line 1 column 35"},
      {R"x({"id":1,"cmd":"dance","cmd":"ping"})x", "unknown variant `dance`" + unknown + " at line 1 column 35"},
      // id values
      {R"x({"id":18446744073709551616,"cmd":"ping"})x", "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 26"},
      {R"x({"id":-0,"cmd":"ping"})x", "invalid type: floating point `-0.0`, expected u64 at line 1 column 8"},
      {R"x({"id":1e2,"cmd":"ping"})x", "invalid type: floating point `100.0`, expected u64 at line 1 column 9"},
      {R"x({"id":007,"cmd":"ping"})x", "invalid number at line 1 column 8"},
      {R"x({"id":-9223372036854775808})x", "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 26"},
      {R"x({"id":-9223372036854775809})x", "invalid type: floating point `-9.223372036854776e+18`, expected u64 at line 1 column 26"},
      {R"x({"id":[1],"cmd":"ping"})x", "invalid type: sequence, expected u64 at line 1 column 6"},
      {R"x({"id": {"a":1}})x", "invalid type: map, expected u64 at line 1 column 7"},
      {R"x({"id":true})x", "invalid type: boolean `true`, expected u64 at line 1 column 10"},
      {R"x({"id":null})x", "invalid type: null, expected u64 at line 1 column 10"},
      {R"x({"id":nul})x", "expected ident at line 1 column 10"},
      {R"x({"id":"a	b"})x", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {R"x({"id":+1})x", "expected value at line 1 column 7"},
      {R"x({"id":)x", "EOF while parsing a value at line 1 column 6"},
      {R"x({"id")x", "EOF while parsing an object at line 1 column 5"},
      {R"x({"id":1)x", "EOF while parsing an object at line 1 column 7"},
      {R"x({"id":1,)x", "EOF while parsing a value at line 1 column 8"},
      {R"x({"id" :1, "id" : 2})x", "duplicate field `id` at line 1 column 15"},
      // precedence
      {R"x({"cmd":"dance","id":"x"})x", "invalid type: string \"x\", expected u64 at line 1 column 23"},
      {R"x({"cmd":"dance"})x", "missing field `id` at line 1 column 15"},
      {R"x({"cmd":"dance","id":1} x)x", "unknown variant `dance`" + unknown + " at line 1 column 22"},
      {R"x({"id":1,"cmd":"ping"}{"id":2,"cmd":"ping"})x", "trailing characters at line 1 column 22"},
      {R"x({"id":1,"cmd":"ping","x":[1,]})x", "trailing comma at line 1 column 29"},
      {R"x({"id":1,"cmd":"ping",})x", "trailing comma at line 1 column 22"},
      {R"x({"id":1 "cmd":"ping"})x", "expected `,` or `}` at line 1 column 9"},
      {R"x({"id":1,"cmd"})x", "expected `:` at line 1 column 14"},
      {R"x({"id":1,5:1})x", "key must be a string at line 1 column 9"},
      {R"x({"id":1,"cmd":"ping","x":-1e400})x", "number out of range at line 1 column 31"},
      {R"x({"id":1,"cmd":"ping","x":"\q"})x", "invalid escape at line 1 column 28"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{}", "missing field `id` at line 1 column 2"},
      {" {} ", "missing field `id` at line 1 column 3"},
      // a first value that is not an object
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"x( "x")x", "invalid type: string \"x\", expected struct Request at line 1 column 4"},
      {"42 ", "invalid type: integer `42`, expected struct Request at line 1 column 2"},
      {"-2.5e0", "invalid type: floating point `-2.5`, expected struct Request at line 1 column 6"},
      {"null", "invalid type: null, expected struct Request at line 1 column 4"},
      {"false", "invalid type: boolean `false`, expected struct Request at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {R"x("ab)x", "EOF while parsing a string at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {"\f{}", "expected value at line 1 column 1"},
      {"\xc2\xa0{}", "expected value at line 1 column 1"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"  [", "invalid type: sequence, expected struct Request at line 1 column 2"},
      // command members
      {R"x({"id":2,"cmd":"mute_peer","room":"r1","peer":"alice","muted":"yes"})x", "invalid type: string \"yes\", expected a boolean at line 1 column 67"},
      {R"x({"id":2,"cmd":"mute_peer","room":"r1","peer":"alice"})x", "missing field `muted` at line 1 column 53"},
      {R"x({"id":2,"cmd":"mute_peer","muted":true})x", "missing field `room` at line 1 column 39"},
      {R"x({"id":3,"cmd":"add_peer","room":"r","offer":"o"})x", "missing field `peer` at line 1 column 48"},
      {R"x({"id":3,"cmd":"add_peer","room":"r","peer":"p"})x", "missing field `offer` at line 1 column 47"},
      {R"x({"id":3,"cmd":"add_peer","room":"r","peer":"p","offer":"o","record":1})x", "invalid type: integer `1`, expected a string at line 1 column 70"},
      {R"x({"id":3,"cmd":"add_peer","room":"r","peer":"p","offer":"o","record":null,"record":"x"})x", "duplicate field `record` at line 1 column 86"},
      {R"x({"id":3,"cmd":"add_peer","room":["r"],"room":"r"})x", "invalid type: sequence, expected a string at line 1 column 49"},
      {R"x({"id":3,"cmd":"remove_peer","room":"a","room":"b"})x", "duplicate field `room` at line 1 column 50"},
      {R"x({"id":3,"cmd":"record_start","room":"a","peer":"b"})x", "missing field `path` at line 1 column 51"},
      {R"x({"id":3,"cmd":"record_stop","room":"a","peer":false})x", "invalid type: boolean `false`, expected a string at line 1 column 52"},
      {R"x({"id":3,"cmd":"record_stop","room":"a","peer":"b","path":1,"muted":2})x", "decoded"},
  };
  for (const LineCase& c : cases) EXPECT_EQ(decode_error(c.line), c.expected) << c.line;
}

TEST(DecodeRequest, ReplyEscapesTheQuotedString) {
  auto decoded = decode_request(R"x({"id":2,"cmd":"mute_peer","room":"r","peer":"p","muted":"a\"b"})x");
  ASSERT_FALSE(decoded);
  EXPECT_EQ(bad_request_reply(decoded.error()),
            R"x({"id":0,"ok":false,"error":"bad request: invalid type: string \"a\\\"b\", expected a boolean at line 1 column 63"})x");
}

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(DecodeRequest, NestingLimitCountsTheRequestObject) {
  std::string deepest = R"x({"id":1,"cmd":"ping","x":)x" + nested(126) + "}";
  EXPECT_TRUE(decode_request(deepest));
  std::string too_deep = R"x({"id":1,"cmd":"ping","x":)x" + nested(127) + "}";
  size_t bracket_column = std::string_view(R"x({"id":1,"cmd":"ping","x":)x").size() + 127;
  EXPECT_EQ(decode_error(too_deep), "recursion limit exceeded at line 1 column " + std::to_string(bracket_column));
}

std::string command_text(const common::Command& command) {
  struct Printer {
    std::string operator()(const common::Ping&) const { return "ping"; }
    std::string operator()(const common::AddPeer& c) const {
      return "add_peer " + c.room + "/" + c.peer + " offer=" + c.offer + " record=" + (c.record ? "'" + *c.record + "'" : "none");
    }
    std::string operator()(const common::RemovePeer& c) const { return "remove_peer " + c.room + "/" + c.peer; }
    std::string operator()(const common::MutePeer& c) const {
      return "mute_peer " + c.room + "/" + c.peer + (c.muted ? " muted" : " unmuted");
    }
    std::string operator()(const common::RecordStart& c) const {
      return "record_start " + c.room + "/" + c.peer + " path=" + c.path;
    }
    std::string operator()(const common::RecordStop& c) const { return "record_stop " + c.room + "/" + c.peer; }
    std::string operator()(const common::Stats&) const { return "stats"; }
    std::string operator()(const common::Shutdown&) const { return "shutdown"; }
  };
  return std::visit(Printer{}, command);
}

TEST(DecodeRequest, Commands) {
  struct Case {
    std::string line;
    uint64_t id;
    std::string command;
  };
  const std::vector<Case> cases = {
      {R"x({"id":1,"cmd":"ping"})x", 1, "ping"},
      {R"x({"cmd":"stats","id":2})x", 2, "stats"},
      {R"x({"id":3,"cmd":"shutdown"})x", 3, "shutdown"},
      {R"x({"id":0,"cmd":0})x", 0, "ping"},
      {R"x({"id":0,"cmd":7})x", 0, "shutdown"},
      {R"x({"id":18446744073709551615,"cmd":6})x", 18446744073709551615u, "stats"},
      {R"x({"id":4,"cmd":"ping","room":"r","offer":{"deep":[[{"x":null}]]},"x":-1e-400000})x", 4, "decoded"},
      {R"x({"id":5,"cmd":"add_peer","room":"r1","peer":"alice","offer":"v=0\r\n"})x", 5, "add_peer r1/alice offer=v=0\r\n record=none"},
      {R"x({"offer":"o","peer":"p","room":"r","id":5,"record":null,"cmd":"add_peer"})x", 5, "add_peer r/p offer=o record=none"},
      {R"x({"id":5,"cmd":1,"room":"","peer":"","offer":"","record":""})x", 5, "add_peer / offer= record=''"},
      {R"x({"id":5,"cmd":"add_peer","room":"r","peer":"p","offer":"o","record":"/tmp/a.ogg","muted":"x"})x", 5, "add_peer r/p offer=o record='/tmp/a.ogg'"},
      {R"x({"id":6,"\u0063md":"remove_peer","ro\u006Fm":"\u00e9","peer":"\ud83d\ude00"})x", 6, "remove_peer \xc3\xa9/\xf0\x9f\x98\x80"},
      {R"x({"id":7,"cmd":"mute_peer","room":"r","peer":"p","muted":true})x", 7, "mute_peer r/p muted"},
      {R"x({"id":7,"cmd":3,"muted":false,"room":"r","peer":"p","offer":7})x", 7, "mute_peer r/p unmuted"},
      {R"x({"id":8,"cmd":"record_start","room":"r","peer":"p","path":"/x y"})x", 8, "record_start r/p path=/x y"},
      {R"x({"id":9,"cmd":"record_stop","room":"r","peer":"p"})x", 9, "record_stop r/p"},
      {" \t{ \"id\" : 10 ,\r\"cmd\" :\t\"ping\" } \t\r\n", 10, "ping"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_request(c.line);
    ASSERT_TRUE(decoded) << c.line << ": " << decoded.error().display();
    EXPECT_EQ(decoded->id, c.id) << c.line;
    if (c.command != "decoded") {
      EXPECT_EQ(command_text(decoded->command), c.command) << c.line;
    }
  }
}

TEST(DeserializeCommand, ErrorsCarryNoPosition) {
  auto command = deserialize_command({});
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().message, "missing field `cmd`");
  EXPECT_EQ(command.error().column, 0u);
  EXPECT_EQ(command_unknown_variant("x y").message,
            "unknown variant `x y`, expected one of `ping`, `add_peer`, `remove_peer`, `mute_peer`, "
            "`record_start`, `record_stop`, `stats`, `shutdown`");
}

TEST(DeserializeCommand, AddPeerFieldIds) {
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"room", 0}, {"peer", 1}, {"offer", 2}, {"record", 3}, {"muted", 4}, {"Room", 4}, {"", 4}};
  for (const auto& [name, id] : cases) EXPECT_EQ(add_peer_field_id(name), id) << name;
}

TEST(SerializeResponse, PublishedExamples) {
  Response stats = Response::success(5);
  stats.rooms = std::vector<common::RoomStats>{
      {"r1", {{"alice", true, false, 12.5}, {"bob", false, false, 0.0}}},
  };
  Response empty_rooms = Response::success(5);
  empty_rooms.rooms.emplace();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {serialize_response(Response::success(9)), R"x({"id":9,"ok":true})x"},
      {serialize_response(empty_rooms), R"x({"id":5,"ok":true,"rooms":[]})x"},
      {serialize_response(stats),
       R"x({"id":5,"ok":true,"rooms":[{"room":"r1","peers":[{"peer":"alice","connected":true,"muted":false,"seconds":12.5},{"peer":"bob","connected":false,"muted":false,"seconds":0.0}]}]})x"},
      {serialize_notice(common::PeerConnected{"r1", "alice"}), R"x({"event":"peer_connected","room":"r1","peer":"alice"})x"},
      {serialize_notice(common::PeerLeft{"r1", "alice", 83.25}), R"x({"event":"peer_left","room":"r1","peer":"alice","seconds":83.25})x"},
  };
  for (const auto& [written, expected] : cases) {
    EXPECT_EQ(written, expected);
    // The reader takes back what the writer wrote, and writes it again the same.
    auto parsed = json::parse(written);
    ASSERT_TRUE(parsed) << written;
    EXPECT_EQ(json::to_string(*parsed), written);
  }
}

TEST(SerializeResponse, OptionalMembersAndEscapes) {
  Response answer = Response::success(18446744073709551615u);
  answer.answer = "v=0\r\na=x\t\"q\"\\/\xc3\xa9\x01\x7f";
  EXPECT_EQ(serialize_response(answer),
            "{\"id\":18446744073709551615,\"ok\":true,\"answer\":\"v=0\\r\\na=x\\t\\\"q\\\"\\\\/\xc3\xa9\\u0001\x7f\"}");
  EXPECT_EQ(serialize_response(Response::failure(3, "no such peer")), R"x({"id":3,"ok":false,"error":"no such peer"})x");
  Response both{4, false, std::string("a"), std::string("e"), std::vector<common::RoomStats>{{"r", {}}}};
  EXPECT_EQ(serialize_response(both), R"x({"id":4,"ok":false,"answer":"a","error":"e","rooms":[{"room":"r","peers":[]}]})x");
}

TEST(SerializeNotice, Seconds) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"}, {3.0, "3.0"}, {0.000001, "1e-6"}, {1e16, "1e+16"}, {std::nan(""), "null"}, {inf, "null"}, {-inf, "null"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(serialize_notice(common::PeerLeft{"r", "p", seconds}),
              R"x({"event":"peer_left","room":"r","peer":"p","seconds":)x" + text + "}");
  }
}

TEST(WriteSecondsField, CommaOnlyAfterAnotherMember) {
  std::string out;
  json::ObjectWriter first(out);
  write_seconds_field(first, 1.5);
  first.close();
  EXPECT_EQ(out, R"x({"seconds":1.5})x");
  out.clear();
  json::ObjectWriter second(out);
  second.bool_member("ok", true);
  write_seconds_field(second, 2.0);
  second.close();
  EXPECT_EQ(out, R"x({"ok":true,"seconds":2.0})x");
}

}  // namespace
}  // namespace vorn::control
