// Drives the engine's negotiation half from outside, for browser tests: a real browser's SDP
// goes in, the engine's SDP comes out, over stdin/stdout.
//
//   answer_tool answer [port]   reads an offer, writes the engine's answer
//   answer_tool offer [port]    writes an own offer (send-only audio and video), then reads
//                               the browser's answer and writes "ok"
//
// Each SDP travels as its lines (CR LF or LF) followed by a line holding only ".". A failure
// is one line "error: <display text>" and exit status 1. The host candidate is 127.0.0.1 at
// `port` (default 50000); nothing here opens a socket.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine_connection.h"
#include "engine/sdp/session_description.h"

namespace {

using vorn::engine::Direction;
using vorn::engine::EngineConnection;
using vorn::engine::EngineError;
using vorn::engine::IpAddr;
using vorn::engine::MediaKind;
using vorn::engine::Transport;

// One SDP block from stdin with CR LF line ends; none at end of input before the "." line.
std::optional<std::string> read_sdp_block() {
  std::string sdp;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == ".") return sdp;
    sdp += line;
    sdp += "\r\n";
  }
  return std::nullopt;
}

void write_sdp_block(const std::string& sdp) {
  std::cout << sdp;
  if (!sdp.empty() && sdp.back() != '\n') std::cout << "\r\n";
  std::cout << ".\n" << std::flush;
}

int fail(std::string_view text) {
  std::cout << "error: " << text << "\n" << std::flush;
  return 1;
}

int fail(const EngineError& error) { return fail(error.display()); }

EngineConnection connection_with_candidate(uint16_t port, std::optional<EngineError>& error) {
  EngineConnection connection = EngineConnection::build(vorn::engine::engine_defaults());
  auto added = connection.add_host_candidate(IpAddr::v4(127, 0, 0, 1), port, Transport::Udp);
  if (!added) error = added.error();
  return connection;
}

int run_answer(uint16_t port) {
  auto offer_text = read_sdp_block();
  if (!offer_text) return fail("no offer on stdin");
  auto offer = vorn::engine::parse_description(*offer_text);
  if (!offer) return fail(offer.error());

  std::optional<EngineError> error;
  EngineConnection connection = connection_with_candidate(port, error);
  if (error) return fail(*error);
  auto answer = connection.answer_offer(*offer);
  if (!answer) return fail(answer.error());
  write_sdp_block(answer->to_sdp_string());
  return 0;
}

int run_offer(uint16_t port) {
  std::optional<EngineError> error;
  EngineConnection connection = connection_with_candidate(port, error);
  if (error) return fail(*error);

  auto changes = connection.open_changes();
  connection.add_send_media(changes, MediaKind::Audio, Direction::SendOnly, "0", std::nullopt, {});
  connection.add_send_media(changes, MediaKind::Video, Direction::SendOnly, "0", std::nullopt, {});
  auto offer = connection.make_offer(std::move(changes));
  if (!offer) return fail("make_offer gave no offer for two new media");
  write_sdp_block(offer->first.to_sdp_string());

  auto answer_text = read_sdp_block();
  if (!answer_text) return fail("no answer on stdin");
  auto answer = vorn::engine::parse_description(*answer_text);
  if (!answer) return fail(answer.error());
  auto completed = connection.complete_offer(std::move(offer->second), *answer);
  if (!completed) return fail(completed.error());
  std::cout << "ok\n" << std::flush;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  uint16_t port = 50000;
  if (argc > 2) {
    const long value = std::strtol(argv[2], nullptr, 10);
    if (value < 1 || value > 65535) {
      std::cerr << "answer_tool: bad port " << argv[2] << "\n";
      return 2;
    }
    port = static_cast<uint16_t>(value);
  }
  if (mode == "answer") return run_answer(port);
  if (mode == "offer") return run_offer(port);
  std::cerr << "usage: answer_tool answer|offer [port]\n";
  return 2;
}
