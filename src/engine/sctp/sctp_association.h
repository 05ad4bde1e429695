#pragma once
// One SCTP association over DTLS (RFC 8261) carrying WebRTC data channels (RFC 8831, 8832),
// built on usrsctp. One per peer connection: the connection feeds it the SCTP packets that
// DTLS decrypted and sends every packet it gives out through DTLS.
//
// Sans-IO: handle_packet / handle_timeout take input with the time; poll_packet, poll_event
// and poll_timeout hand out what resulted. Spurious extra calls do nothing.
//
// Threading and callbacks. All associations of the process share one usrsctp instance, so
// every call on every association must come from one thread. usrsctp calls back into us only
// through its output callback, and only from inside the usrsctp calls that the public methods
// below make on that same thread. The output callback does exactly one thing: it copies the
// packet into the outgoing queue of the live association that the packet's address names
// (or drops it when that association is gone). It never calls into usrsctp and never hands
// anything to the caller. Received data and notifications are not delivered by callback: each
// public call reads the socket after usrsctp returns and queues what it finds as events.
//
// Timers. usrsctp keeps one timer list for the whole process and offers no "next deadline"
// query. handle_timeout advances it by the time elapsed since it was last advanced by any
// association, so every caller must pass times from one monotonic clock. poll_timeout asks for
// a wake-up every TIMER_CADENCE while the association is alive: usrsctp's shortest timers
// (delayed SACK 200 ms, retransmission at least 1 s) then fire at most 50 ms late.
// usrsctp itself reads the wall clock (gettimeofday) for RTT samples, retransmission
// eligibility and cookie lifetimes; with a real clock both advance together. Tests that run a
// fake clock ahead of real time must make gettimeofday follow it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/core/bytes.h"
#include "engine/core/time.h"
#include "engine/core/transport_types.h"
#include "engine/sctp/dcep.h"

struct socket;

namespace vorn::engine::sctp {

// Leaves room for the DTLS record and the UDP/IP headers under common path MTUs.
inline constexpr size_t MAX_PACKET_SIZE = 1150;
inline constexpr Duration TIMER_CADENCE = std::chrono::milliseconds(50);
// Streams offered in each direction; the peer may grant fewer.
inline constexpr uint16_t STREAM_COUNT = 1024;

struct SctpConfig {
  // RFC 8832 §6: the DTLS client opens channels on even stream ids, the DTLS server on odd ones.
  DtlsRole role = DtlsRole::Server;
  // a=sctp-port of our description and of the peer's (RFC 8841).
  uint16_t local_port = SCTP_PORT;
  uint16_t remote_port = SCTP_PORT;
  // The peer's a=max-message-size; 0 means it takes any size (RFC 8841). Our own
  // MAX_MESSAGE_SIZE applies in any case.
  size_t remote_max_message_size = MAX_MESSAGE_SIZE;
};

struct AssociationUp {};
// The peer aborted or shut down, or the association never came up. Nothing more is sent.
struct AssociationLost {};
// A channel that the peer opened.
struct ChannelOpened {
  uint16_t id;
  std::string label;
  std::string protocol;
};
struct ChannelMessage {
  uint16_t id;
  bool binary;
  Bytes data;
};
// Both directions of the channel's stream were reset, by either side (RFC 8831 §6.7).
struct ChannelClosed {
  uint16_t id;
};
using SctpEvent =
    std::variant<AssociationUp, AssociationLost, ChannelOpened, ChannelMessage, ChannelClosed>;

enum class ChannelError : uint8_t {
  NotEstablished,   // the association is not up (yet, or any more)
  UnknownChannel,   // no channel on that stream
  ChannelNotOpen,   // the channel is closing
  TooLarge,         // over MAX_MESSAGE_SIZE or the peer's max-message-size
  WouldBlock,       // usrsctp's send buffer is full; try again later
  NoStreamLeft,     // every stream id of our parity is taken
  Refused,          // usrsctp refused for another reason
};

std::string_view to_string(ChannelError error);

struct ChannelOptions {
  ChannelType type = ChannelType::Reliable;
  uint32_t reliability = 0;
  uint16_t priority = 0;
  std::string protocol;
};

class SctpAssociation {
 public:
  // Creates the usrsctp socket and starts the association. Both WebRTC peers initiate; SCTP
  // resolves the colliding INITs (RFC 9260 §5.2.1). The INIT waits in poll_packet. Fails only
  // when usrsctp cannot create or set up the socket.
  static std::expected<std::unique_ptr<SctpAssociation>, std::string> create(
      const SctpConfig& config, Instant now);

  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;
  // Frees the usrsctp socket. Packets usrsctp still produces for it are dropped.
  ~SctpAssociation();

  // One SCTP packet as DTLS decrypted it. Garbage is dropped (usrsctp checks the CRC32c).
  void handle_packet(Instant now, ByteView packet);
  void handle_timeout(Instant now);
  // Each packet is at most MAX_PACKET_SIZE bytes.
  std::optional<Bytes> poll_packet();
  std::optional<SctpEvent> poll_event();
  // None once the association has ended.
  std::optional<Instant> poll_timeout() const;

  bool is_established() const { return state_ == State::Established; }
  bool is_channel_open(uint16_t id) const;

  // Opens a channel on the lowest free stream id of our parity (by the DTLS role). Usable at
  // once: messages sent before the peer's ACK go out ordered, after the OPEN (RFC 8832 §6).
  std::expected<uint16_t, ChannelError> open_channel(std::string_view label,
                                                    ChannelOptions options = {});
  // One message each, PPID 51 / 53; an empty message goes out as one zero byte with PPID 56 / 57.
  std::expected<void, ChannelError> send_text(uint16_t id, std::string_view text);
  std::expected<void, ChannelError> send_binary(uint16_t id, ByteView data);
  // Resets our outgoing stream; ChannelClosed follows when the peer has reset its own.
  std::expected<void, ChannelError> close_channel(uint16_t id);
  // Aborts the association: the ABORT waits in poll_packet, nothing else is sent afterwards.
  void close();

  // Associations alive in the process.
  static size_t live_count();

 private:
  enum class State : uint8_t { Connecting, Established, Closed };
  enum class ChannelState : uint8_t { Open, Closing };
  struct Channel {
    ChannelState state = ChannelState::Open;
    ChannelType type = ChannelType::Reliable;
    uint32_t reliability = 0;
    // We opened it and the peer's ACK has not come: send ordered until it does.
    bool awaiting_ack = false;
  };
  struct PartialMessage {
    uint16_t stream = 0;
    uint32_t ppid = 0;
    bool active = false;
    bool discard = false;  // over MAX_MESSAGE_SIZE: read to its end and dropped
    Bytes data;
  };

  friend class UsrsctpStack;

  SctpAssociation(const SctpConfig& config, Instant now);
  // The step that failed, with the reason.
  std::optional<std::string> setup_socket(const SctpConfig& config);
  void queue_packet(const void* data, size_t length);
  void advance(Instant now);
  void read_socket();
  void handle_message(uint16_t stream, uint32_t ppid, Bytes data);
  void handle_notification(ByteView bytes);
  void handle_dcep(uint16_t stream, ByteView bytes);
  void handle_incoming_reset(uint16_t stream);
  void lose();
  bool reset_outgoing(uint16_t stream);
  std::expected<void, ChannelError> send_message(uint16_t id, uint32_t ppid, ByteView data);
  // No channel: a DCEP message, sent reliable and ordered.
  std::expected<void, ChannelError> sendv(uint16_t stream, uint32_t ppid, ByteView data,
                                          const Channel* channel);

  DtlsRole role_;
  size_t max_message_size_;
  uintptr_t address_ = 0;  // our AF_CONN address: an id never reused, not a pointer to us
  struct socket* socket_ = nullptr;
  State state_ = State::Connecting;
  bool up_reported_ = false;
  uint16_t usable_streams_ = STREAM_COUNT;
  // The latest time given to create or handle_timeout: the next tick is due TIMER_CADENCE after
  // it. handle_packet advances usrsctp's timers too but leaves the schedule where it was.
  Instant latest_tick_;
  std::map<uint16_t, Channel> channels_;
  PartialMessage partial_;
  PartialMessage partial_notification_;
  std::deque<Bytes> packets_;
  std::deque<SctpEvent> events_;
};

}  // namespace vorn::engine::sctp
