#include "engine/sctp/sctp_association.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <usrsctp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "engine/sctp/usrsctp_stack.h"

namespace vorn::engine::sctp {
namespace {

// For AF_CONN, usrsctp sizes DATA fragments so that the chunk alone fills the path MTU and
// then adds the 12-byte common header on top (measured: MTU 1150 gave 1160-byte packets).
constexpr uint32_t PATH_MTU = MAX_PACKET_SIZE - 12;
constexpr int SOCKET_BUFFER = 1 << 20;
constexpr uint32_t RTO_INITIAL_MS = 1000;
constexpr uint32_t RTO_MAX_MS = 10000;
constexpr size_t SCTP_COMMON_HEADER_SIZE = 12;
constexpr size_t MAX_INPUT_PACKET = 65535;

// Reads happen under UsrsctpStack::mutex(), so one read buffer serves all associations.
std::array<uint8_t, 65536> read_buffer;

sockaddr_conn conn_address(uintptr_t address, uint16_t port) {
  sockaddr_conn sconn{};
  sconn.sconn_family = AF_CONN;
  sconn.sconn_port = htons(port);
  sconn.sconn_addr = reinterpret_cast<void*>(address);
  return sconn;
}

template <typename T>
bool set_option(struct socket* socket, int level, int name, const T& value) {
  return usrsctp_setsockopt(socket, level, name, &value, sizeof(value)) == 0;
}

bool set_path_mtu(struct socket* socket) {
  sctp_paddrparams params{};
  // An AF_CONN address without a pointer stands for every path, and for the endpoint's
  // defaults before there is an association.
  sockaddr_conn every_path{};
  every_path.sconn_family = AF_CONN;
  std::memcpy(&params.spp_address, &every_path, sizeof(every_path));
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = PATH_MTU;
  return set_option(socket, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params);
}

// Notifications are C structures in host order that usrsctp fills: copied out, not cast.
template <typename T>
bool read_notification(ByteView bytes, T& out) {
  if (bytes.size() < sizeof(T)) return false;
  std::memcpy(&out, bytes.data(), sizeof(T));
  return true;
}

}  // namespace

std::string_view to_string(ChannelError error) {
  switch (error) {
    case ChannelError::NotEstablished: return "SCTP association not established";
    case ChannelError::UnknownChannel: return "no such data channel";
    case ChannelError::ChannelNotOpen: return "data channel not open";
    case ChannelError::TooLarge: return "message larger than max-message-size";
    case ChannelError::WouldBlock: return "SCTP send buffer full";
    case ChannelError::NoStreamLeft: return "no free SCTP stream";
    case ChannelError::Refused: return "SCTP send refused";
  }
  return "data channel error";
}

std::expected<std::unique_ptr<SctpAssociation>, std::string> SctpAssociation::create(
    const SctpConfig& config, Instant now) {
  const std::lock_guard guard(UsrsctpStack::mutex());
  auto& stack = UsrsctpStack::instance();
  stack.advance(now);
  std::unique_ptr<SctpAssociation> association(new SctpAssociation(config, now));
  association->address_ = stack.add(association.get());
  if (auto error = association->setup_socket(config)) {
    return std::unexpected("SCTP socket setup failed at " + *error);
  }
  return association;
}

SctpAssociation::SctpAssociation(const SctpConfig& config, Instant now)
    : role_(config.role),
      max_message_size_(config.remote_max_message_size == 0
                            ? MAX_MESSAGE_SIZE
                            : std::min(MAX_MESSAGE_SIZE, config.remote_max_message_size)),
      latest_tick_(now) {}

SctpAssociation::~SctpAssociation() {
  const std::lock_guard guard(UsrsctpStack::mutex());
  auto& stack = UsrsctpStack::instance();
  // Forgotten first: the ABORT that closing sends must not reach an object being destroyed.
  stack.remove(address_);
  if (socket_) usrsctp_close(socket_);
  stack.release_address(address_);
}

size_t SctpAssociation::live_count() {
  const std::lock_guard guard(UsrsctpStack::mutex());
  return UsrsctpStack::instance().live_count();
}

std::optional<std::string> SctpAssociation::setup_socket(const SctpConfig& config) {
  auto failed = [](std::string_view step) {
    return std::string(step) + ": " + std::strerror(errno);
  };
  socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!socket_) return failed("usrsctp_socket");
  if (usrsctp_set_non_blocking(socket_, 1) != 0) return failed("non-blocking");

  // Closing aborts: by then the DTLS transport is going away too, and nothing waits in
  // usrsctp for a graceful shutdown to finish.
  const linger abort_on_close{1, 0};
  if (!set_option(socket_, SOL_SOCKET, SO_LINGER, abort_on_close)) return failed("SO_LINGER");
  if (!set_option(socket_, SOL_SOCKET, SO_SNDBUF, SOCKET_BUFFER)) return failed("SO_SNDBUF");
  if (!set_option(socket_, SOL_SOCKET, SO_RCVBUF, SOCKET_BUFFER)) return failed("SO_RCVBUF");
  const int on = 1;
  if (!set_option(socket_, IPPROTO_SCTP, SCTP_NODELAY, on)) return failed("SCTP_NODELAY");
  if (!set_option(socket_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on)) return failed("SCTP_RECVRCVINFO");
  const sctp_assoc_value stream_reset{SCTP_FUTURE_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  if (!set_option(socket_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, stream_reset)) {
    return failed("SCTP_ENABLE_STREAM_RESET");
  }
  sctp_initmsg init{};
  init.sinit_num_ostreams = STREAM_COUNT;
  init.sinit_max_instreams = STREAM_COUNT;
  if (!set_option(socket_, IPPROTO_SCTP, SCTP_INITMSG, init)) return failed("SCTP_INITMSG");
  sctp_rtoinfo rto{};
  rto.srto_initial = RTO_INITIAL_MS;
  rto.srto_max = RTO_MAX_MS;
  if (!set_option(socket_, IPPROTO_SCTP, SCTP_RTOINFO, rto)) return failed("SCTP_RTOINFO");
  if (!set_path_mtu(socket_)) return failed("SCTP_PEER_ADDR_PARAMS");
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_PARTIAL_DELIVERY_EVENT}) {
    sctp_event event{};
    event.se_assoc_id = SCTP_FUTURE_ASSOC;
    event.se_type = type;
    event.se_on = 1;
    if (!set_option(socket_, IPPROTO_SCTP, SCTP_EVENT, event)) return failed("SCTP_EVENT");
  }

  sockaddr_conn local = conn_address(address_, config.local_port);
  if (usrsctp_bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    return failed("bind");
  }
  sockaddr_conn remote = conn_address(address_, config.remote_port);
  if (usrsctp_connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0 &&
      errno != EINPROGRESS) {
    return failed("connect");
  }
  // Again on the association itself, which connect has just created.
  if (!set_path_mtu(socket_)) return failed("SCTP_PEER_ADDR_PARAMS");
  return std::nullopt;
}

void SctpAssociation::queue_packet(const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  packets_.emplace_back(bytes, bytes + length);
}

void SctpAssociation::advance(Instant now) {
  UsrsctpStack::instance().advance(now);
  latest_tick_ = std::max(latest_tick_, now);
}

void SctpAssociation::handle_packet(Instant now, ByteView packet) {
  const std::lock_guard guard(UsrsctpStack::mutex());
  UsrsctpStack::instance().advance(now);
  if (!socket_) return;
  if (packet.size() < SCTP_COMMON_HEADER_SIZE || packet.size() > MAX_INPUT_PACKET) return;
  usrsctp_conninput(reinterpret_cast<void*>(address_), packet.data(), packet.size(), 0);
  read_socket();
}

void SctpAssociation::handle_timeout(Instant now) {
  const std::lock_guard guard(UsrsctpStack::mutex());
  advance(now);
  read_socket();
}

std::optional<Bytes> SctpAssociation::poll_packet() {
  const std::lock_guard guard(UsrsctpStack::mutex());
  if (packets_.empty()) return std::nullopt;
  Bytes packet = std::move(packets_.front());
  packets_.pop_front();
  return packet;
}

std::optional<SctpEvent> SctpAssociation::poll_event() {
  const std::lock_guard guard(UsrsctpStack::mutex());
  // Another association's call may have moved data into our socket since our last call.
  if (events_.empty()) read_socket();
  if (events_.empty()) return std::nullopt;
  SctpEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

std::optional<Instant> SctpAssociation::poll_timeout() const {
  const std::lock_guard guard(UsrsctpStack::mutex());
  if (state_ == State::Closed) return std::nullopt;
  return latest_tick_ + TIMER_CADENCE;
}

void SctpAssociation::read_socket() {
  while (socket_) {
    sctp_rcvinfo info{};
    socklen_t info_length = sizeof(info);
    unsigned int info_type = SCTP_RECVV_NOINFO;
    int flags = 0;
    sockaddr_conn from{};
    socklen_t from_length = sizeof(from);
    const ssize_t n = usrsctp_recvv(socket_, read_buffer.data(), read_buffer.size(),
                                    reinterpret_cast<sockaddr*>(&from), &from_length, &info,
                                    &info_length, &info_type, &flags);
    if (n < 0) return;  // EWOULDBLOCK: nothing more to read
    if (n == 0) {       // the peer shut the association down
      lose();
      return;
    }
    const ByteView received(read_buffer.data(), static_cast<size_t>(n));
    const bool end_of_record = (flags & MSG_EOR) != 0;

    if (flags & MSG_NOTIFICATION) {
      auto& notification = partial_notification_.data;
      notification.insert(notification.end(), received.begin(), received.end());
      if (notification.size() > read_buffer.size()) notification.clear();  // none is this long
      if (end_of_record) {
        handle_notification(notification);
        notification.clear();
      }
      continue;
    }

    // A message larger than the read buffer, or delivered partially by usrsctp, arrives in
    // several reads; only the last carries MSG_EOR. Messages never interleave without I-DATA.
    const uint16_t stream = info_type == SCTP_RECVV_RCVINFO ? info.rcv_sid : 0;
    const uint32_t ppid = info_type == SCTP_RECVV_RCVINFO ? ntohl(info.rcv_ppid) : 0;
    auto& partial = partial_;
    if (!partial.active || partial.stream != stream) {
      partial = PartialMessage{stream, ppid, true, false, {}};
    }
    if (!partial.discard) {
      if (partial.data.size() + received.size() > MAX_MESSAGE_SIZE) {
        partial.discard = true;
        partial.data = Bytes{};
      } else {
        partial.data.insert(partial.data.end(), received.begin(), received.end());
      }
    }
    if (end_of_record) {
      PartialMessage done = std::move(partial);
      partial = PartialMessage{};
      if (!done.discard) handle_message(done.stream, done.ppid, std::move(done.data));
    }
  }
}

void SctpAssociation::handle_notification(ByteView bytes) {
  uint16_t type;
  if (!read_notification(bytes, type)) return;
  switch (type) {
    case SCTP_ASSOC_CHANGE: {
      sctp_assoc_change change;
      if (!read_notification(bytes, change)) return;
      switch (change.sac_state) {
        case SCTP_COMM_UP:
        case SCTP_RESTART:
          if (state_ == State::Closed) return;
          state_ = State::Established;
          usable_streams_ = std::min(change.sac_outbound_streams, change.sac_inbound_streams);
          if (!up_reported_) {
            up_reported_ = true;
            events_.emplace_back(AssociationUp{});
          }
          return;
        case SCTP_COMM_LOST:
        case SCTP_SHUTDOWN_COMP:
        case SCTP_CANT_STR_ASSOC:
          lose();
          return;
        default:
          return;
      }
    }
    case SCTP_PARTIAL_DELIVERY_EVENT: {
      // A partly read message was abandoned (PR-SCTP): what was read of it must not become
      // the start of the next one.
      sctp_pdapi_event partial_delivery;
      if (!read_notification(bytes, partial_delivery)) return;
      if (partial_delivery.pdapi_indication == SCTP_PARTIAL_DELIVERY_ABORTED) {
        partial_ = PartialMessage{};
      }
      return;
    }
    case SCTP_STREAM_RESET_EVENT: {
      sctp_stream_reset_event reset;
      if (!read_notification(bytes, reset)) return;
      if (reset.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) return;
      if (!(reset.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) return;
      const size_t list_at = offsetof(sctp_stream_reset_event, strreset_stream_list);
      const size_t end = std::min<size_t>(bytes.size(), reset.strreset_length);
      for (size_t at = list_at; at + sizeof(uint16_t) <= end; at += sizeof(uint16_t)) {
        uint16_t stream;
        std::memcpy(&stream, bytes.data() + at, sizeof(stream));
        handle_incoming_reset(stream);
      }
      return;
    }
    default:
      return;
  }
}

void SctpAssociation::handle_message(uint16_t stream, uint32_t ppid, Bytes data) {
  switch (ppid) {
    case PPID_DCEP:
      handle_dcep(stream, data);
      return;
    case PPID_STRING:
    case PPID_BINARY:
    case PPID_STRING_EMPTY:
    case PPID_BINARY_EMPTY:
      break;
    default:
      return;  // the deprecated partial PPIDs 52 and 54 included
  }
  if (!channels_.contains(stream)) return;
  const bool binary = ppid == PPID_BINARY || ppid == PPID_BINARY_EMPTY;
  if (ppid == PPID_STRING_EMPTY || ppid == PPID_BINARY_EMPTY) data.clear();
  events_.emplace_back(ChannelMessage{stream, binary, std::move(data)});
}

void SctpAssociation::handle_dcep(uint16_t stream, ByteView bytes) {
  auto message = parse_dcep(bytes);
  if (!message) return;
  if (auto* open = std::get_if<DcepOpen>(&*message)) {
    // Parity is not checked: a peer that picks the wrong one still gets its channel, as long
    // as the stream is free.
    if (channels_.contains(stream)) return;
    Channel channel;
    channel.type = open->channel_type;
    channel.reliability = open->reliability;
    if (!sendv(stream, PPID_DCEP, build_dcep_ack(), nullptr)) return;
    channels_.emplace(stream, channel);
    events_.emplace_back(ChannelOpened{stream, std::move(open->label), std::move(open->protocol)});
    return;
  }
  auto it = channels_.find(stream);
  if (it != channels_.end()) it->second.awaiting_ack = false;
}

void SctpAssociation::handle_incoming_reset(uint16_t stream) {
  auto it = channels_.find(stream);
  if (it == channels_.end()) return;
  // RFC 8831 §6.7: the peer closed its direction; close ours so the stream can be reused.
  if (it->second.state == ChannelState::Open) reset_outgoing(stream);
  channels_.erase(it);
  events_.emplace_back(ChannelClosed{stream});
}

void SctpAssociation::lose() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  events_.emplace_back(AssociationLost{});
}

bool SctpAssociation::reset_outgoing(uint16_t stream) {
  constexpr size_t list_at = offsetof(sctp_reset_streams, srs_stream_list);
  alignas(sctp_reset_streams) std::array<uint8_t, list_at + sizeof(uint16_t)> request{};
  sctp_reset_streams head{};
  head.srs_flags = SCTP_STREAM_RESET_OUTGOING;
  head.srs_number_streams = 1;
  std::memcpy(request.data(), &head, list_at);
  std::memcpy(request.data() + list_at, &stream, sizeof(stream));
  return usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, request.data(),
                            static_cast<socklen_t>(request.size())) == 0;
}

bool SctpAssociation::is_channel_open(uint16_t id) const {
  const std::lock_guard guard(UsrsctpStack::mutex());
  auto it = channels_.find(id);
  return state_ == State::Established && it != channels_.end() &&
         it->second.state == ChannelState::Open;
}

std::expected<uint16_t, ChannelError> SctpAssociation::open_channel(std::string_view label,
                                                                    ChannelOptions options) {
  const std::lock_guard guard(UsrsctpStack::mutex());
  if (state_ != State::Established || !socket_) {
    return std::unexpected(ChannelError::NotEstablished);
  }
  uint16_t id = role_ == DtlsRole::Client ? 0 : 1;
  while (id < usable_streams_ && channels_.contains(id)) id += 2;
  if (id >= usable_streams_) return std::unexpected(ChannelError::NoStreamLeft);

  DcepOpen open;
  open.channel_type = options.type;
  open.priority = options.priority;
  open.reliability = options.reliability;
  open.label = std::string(label);
  open.protocol = std::move(options.protocol);
  if (auto sent = sendv(id, PPID_DCEP, build_dcep_open(open), nullptr); !sent) {
    return std::unexpected(sent.error());
  }
  Channel channel;
  channel.type = options.type;
  channel.reliability = options.reliability;
  channel.awaiting_ack = true;
  channels_.emplace(id, channel);
  return id;
}

std::expected<void, ChannelError> SctpAssociation::send_text(uint16_t id, std::string_view text) {
  const std::lock_guard guard(UsrsctpStack::mutex());
  if (text.empty()) return send_message(id, PPID_STRING_EMPTY, {});
  return send_message(id, PPID_STRING,
                      ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::expected<void, ChannelError> SctpAssociation::send_binary(uint16_t id, ByteView data) {
  const std::lock_guard guard(UsrsctpStack::mutex());
  return send_message(id, data.empty() ? PPID_BINARY_EMPTY : PPID_BINARY, data);
}

std::expected<void, ChannelError> SctpAssociation::send_message(uint16_t id, uint32_t ppid,
                                                                ByteView data) {
  if (state_ != State::Established || !socket_) {
    return std::unexpected(ChannelError::NotEstablished);
  }
  auto it = channels_.find(id);
  if (it == channels_.end()) return std::unexpected(ChannelError::UnknownChannel);
  if (it->second.state != ChannelState::Open) return std::unexpected(ChannelError::ChannelNotOpen);
  if (data.size() > max_message_size_) return std::unexpected(ChannelError::TooLarge);
  // RFC 8831 §6.6: an empty message is sent as one zero byte; the PPID says it is empty.
  static constexpr uint8_t EMPTY_PAYLOAD[1] = {0};
  if (data.empty()) data = ByteView(EMPTY_PAYLOAD);
  auto sent = sendv(id, ppid, data, &it->second);
  read_socket();
  return sent;
}

std::expected<void, ChannelError> SctpAssociation::sendv(uint16_t stream, uint32_t ppid,
                                                         ByteView data, const Channel* channel) {
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  // The PPID travels opaque through the socket API: network order here is network order on
  // the wire.
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  // DCEP messages (no channel given) go reliable and ordered; so does user data until the
  // peer has acknowledged our OPEN (RFC 8832 §6).
  if (channel) {
    if (is_unordered(channel->type) && !channel->awaiting_ack) {
      spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
    }
    const auto reliability = static_cast<uint8_t>(channel->type) & 0x7f;
    if (reliability != 0) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = reliability == 0x01 ? SCTP_PR_SCTP_RTX : SCTP_PR_SCTP_TTL;
      spa.sendv_prinfo.pr_value = channel->reliability;
    }
  }
  const ssize_t n = usrsctp_sendv(socket_, data.data(), data.size(), nullptr, 0, &spa,
                                  static_cast<socklen_t>(sizeof(spa)), SCTP_SENDV_SPA, 0);
  if (n >= 0) return {};
  switch (errno) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return std::unexpected(ChannelError::WouldBlock);
    case EMSGSIZE:
      return std::unexpected(ChannelError::TooLarge);
    default:
      return std::unexpected(ChannelError::Refused);
  }
}

std::expected<void, ChannelError> SctpAssociation::close_channel(uint16_t id) {
  const std::lock_guard guard(UsrsctpStack::mutex());
  if (state_ != State::Established || !socket_) {
    return std::unexpected(ChannelError::NotEstablished);
  }
  auto it = channels_.find(id);
  if (it == channels_.end()) return std::unexpected(ChannelError::UnknownChannel);
  if (it->second.state != ChannelState::Open) return std::unexpected(ChannelError::ChannelNotOpen);
  if (!reset_outgoing(id)) return std::unexpected(ChannelError::Refused);
  it->second.state = ChannelState::Closing;
  read_socket();
  return {};
}

void SctpAssociation::close() {
  const std::lock_guard guard(UsrsctpStack::mutex());
  if (!socket_) return;
  // Still registered: the ABORT that closing sends lands in our queue.
  usrsctp_close(socket_);
  socket_ = nullptr;
  lose();
}

}  // namespace vorn::engine::sctp
