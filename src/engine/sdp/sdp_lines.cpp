#include "engine/sdp/sdp_lines.h"

#include <fmt/format.h>

namespace vorn::engine::sdp {

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

namespace {

std::string quote(std::string_view line) {
  constexpr size_t MAX_SHOWN = 60;
  std::string shown(line.substr(0, MAX_SHOWN));
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  if (line.size() > MAX_SHOWN) shown += "...";
  return "\"" + shown + "\"";
}

// RFC 8866 §5.14: m=<media> <port>[/<number of ports>] <proto> <fmt> ...
std::expected<RawMedia, std::string> parse_media_line(std::string_view value, size_t line) {
  auto fields = split_fields(value);
  if (fields.size() < 4)
    return std::unexpected(
        fmt::format("bad m= line {}: {} (needs media, port, protocol and formats)", line, quote(value)));
  RawMedia media;
  media.media = std::string(fields[0]);
  media.line = line;
  std::string_view port = fields[1];
  if (auto slash = port.find('/'); slash != std::string_view::npos) {
    auto count = parse_decimal<uint16_t>(port.substr(slash + 1));
    if (!count) return std::unexpected(fmt::format("bad port in m= line {}: {}", line, quote(value)));
    media.port_count = *count;
    port = port.substr(0, slash);
  }
  auto number = parse_decimal<uint16_t>(port);
  if (!number) return std::unexpected(fmt::format("bad port in m= line {}: {}", line, quote(value)));
  media.port = *number;
  media.protocol = std::string(fields[2]);
  for (size_t i = 3; i < fields.size(); ++i) media.formats.emplace_back(fields[i]);
  return media;
}

}  // namespace

std::expected<RawSession, std::string> parse_lines(std::string_view text) {
  RawSession session;
  size_t at = 0;
  size_t line_number = 0;
  bool seen_version = false;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;

    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
      return std::unexpected(fmt::format("line {} is not of the form x=value: {}", line_number, quote(line)));
    const char type = line[0];
    std::string_view value = line.substr(2);

    if (!seen_version) {
      if (type != 'v') return std::unexpected(fmt::format("the first line is {}, not v=0", quote(line)));
      if (value != "0") return std::unexpected(fmt::format("unsupported SDP version {}", quote(line)));
      seen_version = true;
      continue;
    }
    switch (type) {
      case 'v': return std::unexpected(fmt::format("line {}: a second v= line", line_number));
      case 'o':
        if (session.media.empty()) session.origin = std::string(value);
        break;
      case 's':
        if (session.media.empty()) session.session_name = std::string(value);
        break;
      case 'm': {
        auto media = parse_media_line(value, line_number);
        if (!media) return std::unexpected(media.error());
        session.media.push_back(std::move(*media));
        break;
      }
      case 'c':
        if (!session.media.empty()) session.media.back().connection = std::string(value);
        break;
      case 'a': {
        Attribute attribute;
        if (auto colon = value.find(':'); colon != std::string_view::npos) {
          attribute.name = std::string(value.substr(0, colon));
          attribute.value = std::string(value.substr(colon + 1));
          attribute.has_value = true;
        } else {
          attribute.name = std::string(value);
        }
        if (attribute.name.empty())
          return std::unexpected(fmt::format("line {}: attribute without a name: {}", line_number, quote(line)));
        auto& list = session.media.empty() ? session.attributes : session.media.back().attributes;
        list.push_back(std::move(attribute));
        break;
      }
      default: break;
    }
  }
  if (!seen_version) return std::unexpected(std::string("empty description: no v=0 line"));
  return session;
}

}  // namespace vorn::engine::sdp
