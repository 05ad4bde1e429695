#pragma once
// A full ICE agent (RFC 8445, never lite) for one data stream with one component (BUNDLE and
// rtcp-mux put everything on one 5-tuple), with consent freshness (RFC 7675) and a liveness
// rule of our own. Sans-IO: the owner feeds received STUN messages and timer ticks, is told of
// the other datagrams it accepts, and polls for datagrams to send, events and the next wake-up.
//
// Calls: one thread; any order; spurious calls do nothing. After every handle_* call the owner
// drains poll_transmit() and poll_event() and re-reads poll_timeout().
//
// Choices a reader needs to know:
// - Destination attribution. The program's media socket may be bound to the wildcard address
//   while our host candidate carries the advertised address, so the destination the system
//   reports for a datagram may be 0.0.0.0:port (or [::]:port, or an address behind a NAT). A
//   check whose destination is not one of our candidates is attributed to our local candidate
//   of the same address family, preferring one with the same port: the program has one socket
//   and one host candidate per connection, so there is nothing else it could have meant.
// - Liveness. Once a pair is selected, the agent goes to Disconnected when nothing at all (STUN
//   or any datagram the owner reports through handle_non_stun) has come from the selected pair's
//   remote address for `silence_timeout` (10 s by default). A killed tab or a cut network is
//   thus Disconnected 10 s after its last datagram, within one timer tick. Consent checks go
//   out every 2.4-3.6 s, and every 200 ms once the peer has been quiet for 1.5 s, so a peer that
//   still answers, even over a lossy link, keeps refreshing the timer. Anything received from
//   the selected remote again brings the state back to Connected.
// - Nomination is regular (RFC 8445 §8.1.1): the controlling agent sends USE-CANDIDATE on a
//   new check of the first pair that succeeds; the controlled agent selects a pair once it has
//   received USE-CANDIDATE on it and its own check of it has succeeded. A later nomination from
//   the controlling peer moves the selection (browsers renominate on network changes).
// - All pairs start Waiting (no Frozen state): with one component and a handful of candidates
//   the freezing of RFC 8445 §6.1.2.6 would only delay checks.
// - Completed is never reported: Connected means a pair is selected and stays so.
// - Peer-reflexive local candidates are not created: there is one socket, so a mapped address
//   different from our candidate changes nothing about where we send from.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/core/address.h"
#include "engine/core/bytes.h"
#include "engine/core/datagram.h"
#include "engine/core/hmac_sha1.h"
#include "engine/core/random.h"
#include "engine/core/time.h"
#include "engine/core/transport_types.h"
#include "engine/stun/stun_message.h"
#include "engine/types.h"  // IceConnectionState

namespace vorn::engine::ice {

// RFC 8445 §5.1.2.1 type preferences.
uint8_t type_preference(CandidateType type);
// priority = type preference << 24 | local preference << 8 | (256 - component).
uint32_t candidate_priority(CandidateType type, uint16_t local_preference, uint8_t component = 1);
// Host candidates: local preference 65534 for IPv4, 65535 for IPv6, so 2130706175 / 2130706431.
uint32_t host_candidate_priority(const IpAddr& ip);
// False for addresses that no peer could send to as our host candidate: unspecified (0.0.0.0,
// ::), the IPv4 broadcast 255.255.255.255, IPv4 link-local 169.254/16, multicast (224/4,
// ff00::/8).
bool usable_host_address(const IpAddr& ip);
// RFC 8445 §6.1.2.3, g the controlling side's candidate priority, d the controlled side's.
uint64_t pair_priority(uint32_t g, uint32_t d);

// A process-wide counter that moves whenever any agent's accepted sources grow, so that an
// index of them over many connections knows when to rebuild.
uint64_t accepted_sources_epoch();

struct IceCredentials {
  std::string ufrag;  // 4 characters in our offers and answers
  std::string pwd;    // 22 characters
};

struct IceConfig {
  Duration check_pacing = std::chrono::milliseconds(50);  // Ta
  Duration initial_rto = std::chrono::milliseconds(250);
  Duration max_rto = std::chrono::milliseconds(1600);
  int max_check_transmissions = 7;
  Duration consent_interval = std::chrono::seconds(3);  // randomised to 0.8..1.2 of this
  Duration quiet_probe_after = std::chrono::milliseconds(1500);  // peer quiet that long: probe faster
  Duration quiet_probe_interval = std::chrono::milliseconds(200);
  Duration silence_timeout = std::chrono::seconds(10);
  size_t max_remote_candidates = MAX_REMOTE_CANDIDATES;  // beyond this, candidates are not learnt
};

// A STUN message to send. `source` is the local candidate it belongs to; with one socket the
// owner may send it from that socket whatever address the socket is bound to.
struct IceTransmit {
  SocketAddr source;
  SocketAddr destination;
  Bytes data;  // at most 1150 bytes
};

struct IceStateChange {
  IceConnectionState state;
};
struct SelectedPairChange {
  SocketAddr local;
  SocketAddr remote;
};
using IceEvent = std::variant<IceStateChange, SelectedPairChange>;

class IceAgent {
 public:
  // `random` draws the tie-breaker, transaction ids and consent jitter; it must outlive the agent.
  IceAgent(IceCredentials local, IceRole role, RandomSource& random, IceConfig config = {});

  // A host candidate of ours, priority per host_candidate_priority. False when it is already known.
  bool add_local_candidate(const SocketAddr& address, std::string foundation);
  void set_remote_credentials(IceCredentials remote);
  // From the remote description or trickled. False (ignored) for TCP candidates, names that are
  // not IP addresses ("x.local" mDNS names included), port 0 and duplicates.
  bool add_remote_candidate(std::string_view transport, std::string_view address, uint16_t port,
                            uint32_t priority, CandidateType type, std::string_view foundation);
  bool add_remote_candidate(const SocketAddr& address, uint32_t priority, CandidateType type,
                            std::string_view foundation);

  // Whether `input` belongs to this agent's connection: a Binding request whose USERNAME is
  // "<local ufrag>:<remote ufrag>" (any remote part while the remote ufrag is unknown) and whose
  // MESSAGE-INTEGRITY verifies with the local password; a response carrying the transaction id
  // of one of our checks whose MESSAGE-INTEGRITY verifies with the remote password; any other
  // datagram (STUN indications included) whose source is the remote address of the selected
  // pair or of a succeeded pair. Does not allocate.
  bool accepts(const Receive& input) const;

  // A STUN message the owner accepted. Garbage is dropped; nothing here throws.
  void handle_stun(Instant now, const SocketAddr& source, const SocketAddr& destination,
                   const stun::StunMessageView& message);
  // STUN with its frame goes to handle_stun, other STUN is dropped, anything else goes to
  // handle_non_stun.
  void handle_receive(const Receive& input);
  // A non-STUN datagram the owner accepted (DTLS, SRTP, SRTCP): keeps the selected pair alive.
  void handle_non_stun(Instant now, const SocketAddr& source);
  void handle_timeout(Instant now);

  // Whether poll_transmit or poll_event has anything.
  bool has_pending_output() const { return !transmits_.empty() || !events_.empty(); }
  std::optional<IceTransmit> poll_transmit();
  std::optional<IceEvent> poll_event();
  // May lie in the past (work is due now); None when nothing is scheduled.
  std::optional<Instant> poll_timeout() const;

  // Stops everything: state Closed, no more transmits or timers.
  void close();

  IceConnectionState state() const { return state_; }
  IceRole role() const { return role_; }
  uint64_t tie_breaker() const { return tie_breaker_; }
  const IceCredentials& local_credentials() const { return local_; }
  std::optional<SocketAddr> selected_remote() const;
  // The remote addresses from which accepts() takes datagrams other than STUN requests and
  // responses. The list only grows; accepted_sources_epoch() changes whenever any agent's does.
  const std::vector<SocketAddr>& accepted_sources() const { return accepted_sources_; }
  std::optional<SocketAddr> selected_local() const;

 private:
  enum class PairState : uint8_t { Waiting, InProgress, Succeeded, Failed };
  enum class Timer : uint8_t { CheckPacing, Retransmit, Consent, Liveness, Count };
  enum class TransactionKind : uint8_t { Check, Consent };

  struct CandidatePair {
    size_t local = 0;
    size_t remote = 0;
    uint64_t priority = 0;
    PairState state = PairState::Waiting;
    bool nominated = false;            // selected by nomination (ours or the peer's)
    bool nominate_next = false;        // controlling: the next check carries USE-CANDIDATE
    bool peer_nominated = false;       // controlled: USE-CANDIDATE seen, waiting for success
    std::optional<stun::TransactionId> active;  // the check whose outcome decides the state
  };
  struct Transaction {
    stun::TransactionId id;
    TransactionKind kind;
    size_t pair;
    IceRole role_at_send;
    bool nominating = false;
    bool cancelled = false;            // RFC 8445 §7.3.1.4: no retransmits, no failure
    Bytes request;
    Instant deadline;                  // next retransmit, or the end of the transaction
    Duration rto;
    int transmissions = 1;
  };

  void process_request(Instant now, const SocketAddr& source, const SocketAddr& destination,
                       const stun::StunMessageView& message);
  void process_response(Instant now, const SocketAddr& source, const stun::StunMessageView& message);
  bool request_is_ours(const stun::StunMessageView& message) const;
  bool response_is_ours(const stun::StunMessageView& message) const;
  bool accepted_source(const SocketAddr& source) const;

  void send_error(const SocketAddr& local, const SocketAddr& destination,
                  const stun::StunMessageView& request, uint16_t code, std::string_view reason,
                  bool sign);
  void send_check(Instant now, size_t pair, TransactionKind kind);
  void run_timers(Instant now);
  void send_next_check(Instant now);
  bool sendable_now(size_t pair) const;
  std::optional<size_t> next_ordinary_check() const;
  bool has_check_to_send() const;
  void expire_transactions(Instant now);
  void update_timers();
  void update_checking_state();

  std::optional<size_t> local_for_destination(const SocketAddr& destination) const;
  std::optional<size_t> find_remote(const SocketAddr& address) const;
  std::optional<size_t> find_pair(size_t local, size_t remote) const;
  size_t add_pair(size_t local, size_t remote);
  void pair_up_remote(size_t remote);
  void recompute_priorities();
  void switch_role(IceRole role);
  void trigger(size_t pair, bool front = false);
  void select_pair(Instant now, size_t pair);
  void accept_source(size_t pair);
  void maybe_nominate();
  void heard_from(Instant now, const SocketAddr& source);
  void set_state(IceConnectionState state);
  bool checks_possible() const { return remote_.has_value() && !local_candidates_.empty(); }
  uint32_t prflx_priority(size_t local) const;
  Duration consent_delay(Instant now);

  IceConfig config_;
  RandomSource& random_;
  IceCredentials local_;
  HmacSha1 local_key_;
  std::optional<IceCredentials> remote_;
  HmacSha1 remote_key_;
  IceRole role_;
  uint64_t tie_breaker_;

  std::vector<LocalCandidate> local_candidates_;
  std::vector<RemoteCandidate> remote_candidates_;
  std::vector<CandidatePair> pairs_;
  std::deque<size_t> triggered_;
  std::vector<Transaction> transactions_;
  std::optional<size_t> selected_;
  // The remote addresses of the selected pair and of every succeeded pair, without duplicates:
  // what accepts() compares a non-STUN datagram's source with, once per connection per datagram.
  std::vector<SocketAddr> accepted_sources_;
  size_t prflx_counter_ = 0;

  IceConnectionState state_ = IceConnectionState::New;
  bool closed_ = false;
  Instant latest_time_seen_{};  // the latest time we were given
  std::optional<Instant> last_check_sent_;
  Instant last_heard_{};  // from the selected remote
  std::optional<Instant> next_consent_;
  std::array<std::optional<Instant>, static_cast<size_t>(Timer::Count)> timers_{};

  std::deque<IceTransmit> transmits_;
  std::deque<IceEvent> events_;
};

}  // namespace vorn::engine::ice
