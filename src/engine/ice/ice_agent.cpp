#include "engine/ice/ice_agent.h"

#include <atomic>

#include <algorithm>
#include <cstring>

namespace vorn::engine::ice {
namespace {

using stun::StunClass;
using stun::StunMessageBuilder;
using stun::StunMessageView;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

bool same_id(ByteView a, const stun::TransactionId& b) { return std::equal(a.begin(), a.end(), b.begin()); }

}  // namespace

uint8_t type_preference(CandidateType type) {
  switch (type) {
    case CandidateType::Host: return 126;
    case CandidateType::PeerReflexive: return 110;
    case CandidateType::ServerReflexive: return 100;
    case CandidateType::Relayed: return 0;
  }
  return 0;
}

uint32_t candidate_priority(CandidateType type, uint16_t local_preference, uint8_t component) {
  return (uint32_t{type_preference(type)} << 24) | (uint32_t{local_preference} << 8) |
         (256u - component);
}

uint32_t host_candidate_priority(const IpAddr& ip) {
  return candidate_priority(CandidateType::Host, ip.is_v4() ? 65534 : 65535);
}

bool usable_host_address(const IpAddr& ip) {
  if (ip.is_unspecified()) return false;
  auto o = ip.octets();
  if (ip.is_v6()) return o[0] != 0xFF;
  const bool broadcast = o[0] == 255 && o[1] == 255 && o[2] == 255 && o[3] == 255;
  const bool link_local = o[0] == 169 && o[1] == 254;
  const bool multicast = (o[0] & 0xF0) == 224;
  return !broadcast && !link_local && !multicast;
}

namespace {
// Atomic because test programs drive connections on several threads; the program uses one.
std::atomic<uint64_t> g_accepted_sources_epoch{0};
}  // namespace

uint64_t accepted_sources_epoch() { return g_accepted_sources_epoch.load(std::memory_order_relaxed); }

uint64_t pair_priority(uint32_t g, uint32_t d) {
  return (uint64_t{std::min(g, d)} << 32) + 2 * uint64_t{std::max(g, d)} + (g > d ? 1 : 0);
}

IceAgent::IceAgent(IceCredentials local, IceRole role, RandomSource& random, IceConfig config)
    : config_(config),
      random_(random),
      local_(std::move(local)),
      local_key_(stun::as_bytes(local_.pwd)),
      role_(role),
      tie_breaker_(random.next_u64()) {}

bool IceAgent::add_local_candidate(const SocketAddr& address, std::string foundation) {
  for (const auto& c : local_candidates_) {
    if (c.address == address) return false;
  }
  local_candidates_.push_back({address, host_candidate_priority(address.ip), std::move(foundation)});
  const size_t local = local_candidates_.size() - 1;
  for (size_t r = 0; r < remote_candidates_.size(); ++r) {
    if (remote_candidates_[r].address.ip.family() == address.ip.family()) add_pair(local, r);
  }
  update_checking_state();
  update_timers();
  return true;
}

void IceAgent::set_remote_credentials(IceCredentials remote) {
  remote_key_ = HmacSha1(stun::as_bytes(remote.pwd));
  remote_ = std::move(remote);
  update_checking_state();
  update_timers();
}

bool IceAgent::add_remote_candidate(std::string_view transport, std::string_view address, uint16_t port,
                                    uint32_t priority, CandidateType type, std::string_view foundation) {
  if (!iequals(transport, "udp")) return false;
  // Literal addresses only: a name such as "x.local" is refused, never resolved.
  auto ip = IpAddr::parse(address);
  if (!ip) return false;
  return add_remote_candidate(SocketAddr{*ip, port}, priority, type, foundation);
}

bool IceAgent::add_remote_candidate(const SocketAddr& address, uint32_t priority, CandidateType type,
                                    std::string_view foundation) {
  if (address.port == 0 || address.ip.is_unspecified()) return false;
  if (auto known = find_remote(address)) {
    // RFC 8445 §7.3.1.3: a signalled candidate that we had learnt as peer-reflexive takes over.
    auto& c = remote_candidates_[*known];
    if (c.type != CandidateType::PeerReflexive || type == CandidateType::PeerReflexive) return false;
    c.type = type;
    c.priority = priority;
    c.foundation = std::string(foundation);
    recompute_priorities();
    return true;
  }
  if (remote_candidates_.size() >= config_.max_remote_candidates) return false;
  remote_candidates_.push_back({address, priority, type, std::string(foundation)});
  pair_up_remote(remote_candidates_.size() - 1);
  update_checking_state();
  update_timers();
  return true;
}

std::optional<SocketAddr> IceAgent::selected_remote() const {
  if (!selected_) return std::nullopt;
  return remote_candidates_[pairs_[*selected_].remote].address;
}

std::optional<SocketAddr> IceAgent::selected_local() const {
  if (!selected_) return std::nullopt;
  return local_candidates_[pairs_[*selected_].local].address;
}

// ---- ownership ----

bool IceAgent::request_is_ours(const StunMessageView& message) const {
  auto username = message.username();
  if (!username) return false;
  const size_t colon = username->find(':');
  if (colon == std::string_view::npos) return false;
  if (username->substr(0, colon) != local_.ufrag) return false;
  if (remote_ && username->substr(colon + 1) != remote_->ufrag) return false;
  return stun::verify_integrity(message, local_key_);
}

bool IceAgent::response_is_ours(const StunMessageView& message) const {
  if (!remote_) return false;
  const ByteView id = message.transaction_id();
  const bool known = std::any_of(transactions_.begin(), transactions_.end(),
                                 [&](const Transaction& t) { return same_id(id, t.id); });
  return known && stun::verify_integrity(message, remote_key_);
}

bool IceAgent::accepts(const Receive& input) const {
  // STUN that is no STUN message (no frame) is treated like any other datagram: only a known
  // source may bring it, and handle_receive drops it.
  if (input.contents.kind == DatagramKind::Stun && input.contents.stun_frame) {
    const auto m = StunMessageView::from_frame(input.contents.bytes, *input.contents.stun_frame);
    switch (m.message_class()) {
      case StunClass::Request:
        return m.method() == stun::METHOD_BINDING && request_is_ours(m);
      case StunClass::SuccessResponse:
      case StunClass::ErrorResponse:
        return m.method() == stun::METHOD_BINDING && response_is_ours(m);
      case StunClass::Indication:
        break;
    }
  }
  return accepted_source(input.source);
}

bool IceAgent::accepted_source(const SocketAddr& source) const {
  for (const SocketAddr& accepted : accepted_sources_)
    if (accepted == source) return true;
  return false;
}

void IceAgent::accept_source(size_t pair) {
  const SocketAddr& address = remote_candidates_[pairs_[pair].remote].address;
  if (std::find(accepted_sources_.begin(), accepted_sources_.end(), address) == accepted_sources_.end()) {
    accepted_sources_.push_back(address);
    g_accepted_sources_epoch.fetch_add(1, std::memory_order_relaxed);
  }
}

// ---- input ----

void IceAgent::handle_receive(const Receive& input) {
  if (input.contents.kind != DatagramKind::Stun) {
    handle_non_stun(input.time, input.source);
    return;
  }
  if (input.contents.stun_frame)
    handle_stun(input.time, input.source, input.destination,
                StunMessageView::from_frame(input.contents.bytes, *input.contents.stun_frame));
}

void IceAgent::handle_stun(Instant now, const SocketAddr& source, const SocketAddr& destination,
                           const StunMessageView& message) {
  if (closed_) return;
  latest_time_seen_ = std::max(latest_time_seen_, now);
  // RFC 8489 §7.3: a FINGERPRINT that does not match means this is not STUN at all.
  if (message.has_fingerprint() && !stun::verify_fingerprint(message)) return;
  if (message.method() == stun::METHOD_BINDING) {
    switch (message.message_class()) {
      case StunClass::Request:
        process_request(now, source, destination, message);
        break;
      case StunClass::SuccessResponse:
      case StunClass::ErrorResponse:
        process_response(now, source, message);
        break;
      case StunClass::Indication:
        heard_from(now, source);
        break;
    }
  }
  run_timers(now);
}

void IceAgent::handle_non_stun(Instant now, const SocketAddr& source) {
  if (closed_) return;
  latest_time_seen_ = std::max(latest_time_seen_, now);
  heard_from(now, source);
  update_timers();
}

void IceAgent::process_request(Instant now, const SocketAddr& source, const SocketAddr& destination,
                               const StunMessageView& message) {
  auto local = local_for_destination(destination);
  if (!local) return;
  const SocketAddr local_address = local_candidates_[*local].address;

  // RFC 8489 §9.1.3: missing credentials are a bad request, wrong ones unauthenticated; neither
  // answer can be signed.
  if (!message.username() || !message.has_integrity()) {
    send_error(local_address, source, message, stun::error::BAD_REQUEST, "Bad Request", false);
    return;
  }
  if (!request_is_ours(message)) {
    send_error(local_address, source, message, stun::error::UNAUTHENTICATED, "Unauthenticated", false);
    return;
  }
  auto priority = message.priority();
  if (!priority) {
    send_error(local_address, source, message, stun::error::BAD_REQUEST, "Bad Request", true);
    return;
  }

  // RFC 8445 §7.3.1.1: the larger tie-breaker keeps (or takes) the controlling role.
  if (role_ == IceRole::Controlling) {
    if (auto theirs = message.ice_controlling()) {
      if (tie_breaker_ >= *theirs) {
        send_error(local_address, source, message, stun::error::ROLE_CONFLICT, "Role Conflict", true);
        return;
      }
      switch_role(IceRole::Controlled);
    }
  } else if (auto theirs = message.ice_controlled()) {
    if (tie_breaker_ < *theirs) {
      send_error(local_address, source, message, stun::error::ROLE_CONFLICT, "Role Conflict", true);
      return;
    }
    switch_role(IceRole::Controlling);
  }

  StunMessageBuilder response(StunClass::SuccessResponse, stun::METHOD_BINDING,
                              message.transaction_id_copy());
  response.add_xor_mapped_address(source);
  response.add_message_integrity(local_key_);
  response.add_fingerprint();
  transmits_.push_back({local_address, source, std::move(response).finish()});

  auto remote = find_remote(source);
  if (!remote) {
    if (remote_candidates_.size() >= config_.max_remote_candidates) {
      heard_from(now, source);
      return;
    }
    // RFC 8445 §7.3.1.3: a peer-reflexive candidate with the PRIORITY the peer sent.
    remote_candidates_.push_back({source, *priority, CandidateType::PeerReflexive,
                                  "prflx" + std::to_string(++prflx_counter_)});
    remote = remote_candidates_.size() - 1;
  }
  auto pair = find_pair(*local, *remote);
  if (!pair) pair = add_pair(*local, *remote);

  // RFC 8445 §7.3.1.4 triggered checks.
  CandidatePair& p = pairs_[*pair];
  if (p.state == PairState::InProgress) {
    for (auto& t : transactions_) {
      if (p.active && t.id == *p.active) {
        t.cancelled = true;
        t.deadline = std::max(t.deadline, now + t.rto);
      }
    }
    p.active.reset();
  }
  if (p.state != PairState::Succeeded) trigger(*pair);

  // RFC 8445 §7.3.1.5.
  if (role_ == IceRole::Controlled && message.use_candidate()) {
    if (p.state == PairState::Succeeded) {
      select_pair(now, *pair);
    } else {
      p.peer_nominated = true;
    }
  }
  heard_from(now, source);
}

void IceAgent::process_response(Instant now, const SocketAddr& source, const StunMessageView& message) {
  if (!remote_) return;
  const ByteView id = message.transaction_id();
  auto it = std::find_if(transactions_.begin(), transactions_.end(),
                         [&](const Transaction& t) { return same_id(id, t.id); });
  if (it == transactions_.end()) return;
  // RFC 8489 §9.1.4: an unsigned or wrongly signed response is discarded, the transaction goes on.
  if (!stun::verify_integrity(message, remote_key_)) return;
  const Transaction t = std::move(*it);
  transactions_.erase(it);
  heard_from(now, source);
  if (t.kind == TransactionKind::Consent) return;

  CandidatePair& p = pairs_[t.pair];
  const bool current = p.active && *p.active == t.id;
  if (current) p.active.reset();
  // RFC 8445 §7.2.5.2.1: a response from elsewhere than where the check went fails the check.
  if (source != remote_candidates_[p.remote].address) {
    if (current && p.state != PairState::Succeeded) p.state = PairState::Failed;
    return;
  }
  if (message.message_class() == StunClass::ErrorResponse) {
    auto error = message.error_code();
    if (error && error->code == stun::error::ROLE_CONFLICT) {
      // RFC 8445 §7.2.5.1: take the other role, unless a switch already happened meanwhile.
      if (role_ == t.role_at_send) {
        switch_role(t.role_at_send == IceRole::Controlling ? IceRole::Controlled : IceRole::Controlling);
      }
      if (p.state != PairState::Succeeded) trigger(t.pair);
    } else if (current && p.state != PairState::Succeeded) {
      p.state = PairState::Failed;
    }
    return;
  }

  p.state = PairState::Succeeded;
  accept_source(t.pair);
  if (t.nominating && role_ == IceRole::Controlling) {
    select_pair(now, t.pair);
  } else if (role_ == IceRole::Controlled && p.peer_nominated) {
    select_pair(now, t.pair);
  }
  maybe_nominate();
}

void IceAgent::heard_from(Instant now, const SocketAddr& source) {
  if (!selected_ || remote_candidates_[pairs_[*selected_].remote].address != source) return;
  last_heard_ = now;
  if (state_ == IceConnectionState::Disconnected) set_state(IceConnectionState::Connected);
}

// ---- output ----

void IceAgent::send_error(const SocketAddr& local, const SocketAddr& destination,
                          const StunMessageView& request, uint16_t code, std::string_view reason,
                          bool sign) {
  StunMessageBuilder response(StunClass::ErrorResponse, stun::METHOD_BINDING, request.transaction_id_copy());
  response.add_error_code(code, reason);
  if (sign) response.add_message_integrity(local_key_);
  response.add_fingerprint();
  transmits_.push_back({local, destination, std::move(response).finish()});
}

uint32_t IceAgent::prflx_priority(size_t local) const {
  // RFC 8445 §7.1.1: the priority a peer-reflexive candidate learnt from this check would get.
  const uint16_t local_preference = static_cast<uint16_t>((local_candidates_[local].priority >> 8) & 0xFFFF);
  return candidate_priority(CandidateType::PeerReflexive, local_preference);
}

void IceAgent::send_check(Instant now, size_t pair, TransactionKind kind) {
  CandidatePair& p = pairs_[pair];
  stun::TransactionId id;
  random_.fill(id);
  StunMessageBuilder request(StunClass::Request, stun::METHOD_BINDING, id);
  request.add_username(remote_->ufrag + ":" + local_.ufrag);
  request.add_u32(stun::attr::PRIORITY, prflx_priority(p.local));
  request.add_u64(role_ == IceRole::Controlling ? stun::attr::ICE_CONTROLLING : stun::attr::ICE_CONTROLLED,
                  tie_breaker_);
  const bool nominating = kind == TransactionKind::Check && role_ == IceRole::Controlling && p.nominate_next;
  if (nominating) {
    request.add_flag(stun::attr::USE_CANDIDATE);
    p.nominate_next = false;
  }
  request.add_message_integrity(remote_key_);
  request.add_fingerprint();
  Bytes bytes = std::move(request).finish();

  transmits_.push_back({local_candidates_[p.local].address, remote_candidates_[p.remote].address, bytes});
  Transaction t{id, kind, pair, role_, nominating, false, std::move(bytes), now + config_.initial_rto,
                config_.initial_rto, 1};
  if (kind == TransactionKind::Consent) {
    // Consent checks are not retransmitted (the next one follows soon); the record only lets a
    // late response through accepts().
    t.transmissions = config_.max_check_transmissions;
    t.deadline = now + config_.silence_timeout / 2;
  } else {
    p.active = id;
    if (p.state != PairState::Succeeded) p.state = PairState::InProgress;
  }
  transactions_.push_back(std::move(t));
}

void IceAgent::trigger(size_t pair, bool front) {
  CandidatePair& p = pairs_[pair];
  if (p.state != PairState::Succeeded) p.state = PairState::Waiting;
  if (std::find(triggered_.begin(), triggered_.end(), pair) != triggered_.end()) return;
  if (front) {
    triggered_.push_front(pair);
  } else {
    triggered_.push_back(pair);
  }
}

bool IceAgent::sendable_now(size_t pair) const {
  const CandidatePair& p = pairs_[pair];
  return p.state == PairState::Waiting || (p.nominate_next && role_ == IceRole::Controlling);
}

std::optional<size_t> IceAgent::next_ordinary_check() const {
  // Once a pair is selected only triggered checks go out: the other candidates no longer matter.
  if (selected_) return std::nullopt;
  std::optional<size_t> best;
  for (size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].state == PairState::Waiting && (!best || pairs_[i].priority > pairs_[*best].priority)) best = i;
  }
  return best;
}

bool IceAgent::has_check_to_send() const {
  if (!checks_possible()) return false;
  for (size_t pair : triggered_) {
    if (sendable_now(pair)) return true;
  }
  return next_ordinary_check().has_value();
}

void IceAgent::send_next_check(Instant now) {
  if (!checks_possible()) return;
  if (last_check_sent_ && now < *last_check_sent_ + config_.check_pacing) return;
  while (!triggered_.empty()) {
    const size_t pair = triggered_.front();
    triggered_.pop_front();
    if (sendable_now(pair)) {
      send_check(now, pair, TransactionKind::Check);
      last_check_sent_ = now;
      return;
    }
  }
  if (auto best = next_ordinary_check()) {
    send_check(now, *best, TransactionKind::Check);
    last_check_sent_ = now;
  }
}

void IceAgent::expire_transactions(Instant now) {
  for (size_t i = 0; i < transactions_.size();) {
    Transaction& t = transactions_[i];
    if (t.deadline > now) {
      ++i;
      continue;
    }
    if (t.kind == TransactionKind::Check && !t.cancelled && t.transmissions < config_.max_check_transmissions) {
      // RFC 8489 §6.2.1: same transaction id, doubled timeout.
      const CandidatePair& p = pairs_[t.pair];
      transmits_.push_back({local_candidates_[p.local].address, remote_candidates_[p.remote].address, t.request});
      ++t.transmissions;
      t.rto = std::min(t.rto * 2, config_.max_rto);
      t.deadline = now + t.rto;
      ++i;
      continue;
    }
    if (t.kind == TransactionKind::Check && !t.cancelled) {
      CandidatePair& p = pairs_[t.pair];
      if (p.active && *p.active == t.id) p.active.reset();
      if (t.nominating) {
        // The pair itself still works; nominate it again rather than give up on it.
        p.nominate_next = true;
        trigger(t.pair, true);
      } else if (p.state != PairState::Succeeded) {
        p.state = PairState::Failed;
      }
    }
    transactions_.erase(transactions_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void IceAgent::run_timers(Instant now) {
  if (closed_) return;
  expire_transactions(now);
  send_next_check(now);
  if (selected_ && next_consent_ && now >= *next_consent_ && remote_) {
    send_check(now, *selected_, TransactionKind::Consent);
    next_consent_ = now + consent_delay(now);
  }
  if (selected_ && state_ == IceConnectionState::Connected && now - last_heard_ >= config_.silence_timeout) {
    set_state(IceConnectionState::Disconnected);
  }
  update_checking_state();
  update_timers();
}

void IceAgent::handle_timeout(Instant now) {
  if (closed_) return;
  latest_time_seen_ = std::max(latest_time_seen_, now);
  run_timers(now);
}

Duration IceAgent::consent_delay(Instant now) {
  if (now - last_heard_ >= config_.quiet_probe_after) return config_.quiet_probe_interval;
  // RFC 7675 §5.1: randomised to 0.8..1.2 of the interval, so that peers do not fall in step.
  return config_.consent_interval * (800 + random_.uniform(401)) / 1000;
}

void IceAgent::update_timers() {
  for (auto& t : timers_) t.reset();
  if (closed_) return;
  if (has_check_to_send()) {
    timers_[static_cast<size_t>(Timer::CheckPacing)] =
        last_check_sent_ ? std::max(*last_check_sent_ + config_.check_pacing, latest_time_seen_)
                         : latest_time_seen_;
  }
  auto& retransmit = timers_[static_cast<size_t>(Timer::Retransmit)];
  for (const auto& t : transactions_) {
    if (!retransmit || t.deadline < *retransmit) retransmit = t.deadline;
  }
  if (selected_) {
    timers_[static_cast<size_t>(Timer::Consent)] = next_consent_;
    if (state_ == IceConnectionState::Connected) {
      timers_[static_cast<size_t>(Timer::Liveness)] = last_heard_ + config_.silence_timeout;
    }
  }
}

std::optional<Instant> IceAgent::poll_timeout() const {
  std::optional<Instant> earliest;
  for (const auto& t : timers_) {
    if (t && (!earliest || *t < *earliest)) earliest = t;
  }
  return earliest;
}

std::optional<IceTransmit> IceAgent::poll_transmit() {
  if (transmits_.empty()) return std::nullopt;
  IceTransmit out = std::move(transmits_.front());
  transmits_.pop_front();
  return out;
}

std::optional<IceEvent> IceAgent::poll_event() {
  if (events_.empty()) return std::nullopt;
  IceEvent out = std::move(events_.front());
  events_.pop_front();
  return out;
}

void IceAgent::close() {
  if (closed_) return;
  closed_ = true;
  transmits_.clear();
  set_state(IceConnectionState::Closed);
  update_timers();
}

// ---- state ----

void IceAgent::set_state(IceConnectionState state) {
  if (state_ == state) return;
  state_ = state;
  events_.push_back(IceStateChange{state});
}

void IceAgent::update_checking_state() {
  if (closed_ || selected_ || !checks_possible() || pairs_.empty()) return;
  const bool all_failed = std::all_of(pairs_.begin(), pairs_.end(), [](const CandidatePair& p) {
    return p.state == PairState::Failed;
  });
  set_state(all_failed ? IceConnectionState::Failed : IceConnectionState::Checking);
}

void IceAgent::select_pair(Instant now, size_t pair) {
  pairs_[pair].nominated = true;
  pairs_[pair].peer_nominated = false;
  last_heard_ = now;
  if (!next_consent_) next_consent_ = now + consent_delay(now);
  if (selected_ != pair) {
    selected_ = pair;
    accept_source(pair);
    events_.push_back(SelectedPairChange{local_candidates_[pairs_[pair].local].address,
                                         remote_candidates_[pairs_[pair].remote].address});
  }
  set_state(IceConnectionState::Connected);
}

void IceAgent::maybe_nominate() {
  if (role_ != IceRole::Controlling || selected_) return;
  for (const auto& p : pairs_) {
    if (p.nominate_next) return;
  }
  for (const auto& t : transactions_) {
    if (t.nominating && !t.cancelled) return;
  }
  std::optional<size_t> best;
  for (size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].state == PairState::Succeeded && (!best || pairs_[i].priority > pairs_[*best].priority)) best = i;
  }
  if (!best) return;
  pairs_[*best].nominate_next = true;
  trigger(*best, true);
}

void IceAgent::switch_role(IceRole role) {
  role_ = role;
  recompute_priorities();
  for (auto& p : pairs_) {
    p.nominate_next = false;
    p.peer_nominated = false;
  }
  maybe_nominate();
}

// ---- candidates and pairs ----

std::optional<size_t> IceAgent::local_for_destination(const SocketAddr& destination) const {
  std::optional<size_t> same_family;
  for (size_t i = 0; i < local_candidates_.size(); ++i) {
    const SocketAddr& a = local_candidates_[i].address;
    if (a == destination) return i;
    if (a.ip.family() != destination.ip.family()) continue;
    if (!same_family || (a.port == destination.port && local_candidates_[*same_family].address.port != destination.port)) {
      same_family = i;
    }
  }
  return same_family;
}

std::optional<size_t> IceAgent::find_remote(const SocketAddr& address) const {
  for (size_t i = 0; i < remote_candidates_.size(); ++i) {
    if (remote_candidates_[i].address == address) return i;
  }
  return std::nullopt;
}

std::optional<size_t> IceAgent::find_pair(size_t local, size_t remote) const {
  for (size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].local == local && pairs_[i].remote == remote) return i;
  }
  return std::nullopt;
}

size_t IceAgent::add_pair(size_t local, size_t remote) {
  CandidatePair pair;
  pair.local = local;
  pair.remote = remote;
  pairs_.push_back(pair);
  recompute_priorities();
  return pairs_.size() - 1;
}

void IceAgent::pair_up_remote(size_t remote) {
  for (size_t l = 0; l < local_candidates_.size(); ++l) {
    if (local_candidates_[l].address.ip.family() == remote_candidates_[remote].address.ip.family() &&
        !find_pair(l, remote)) {
      add_pair(l, remote);
    }
  }
}

void IceAgent::recompute_priorities() {
  for (auto& p : pairs_) {
    const uint32_t local = local_candidates_[p.local].priority;
    const uint32_t remote = remote_candidates_[p.remote].priority;
    p.priority = role_ == IceRole::Controlling ? pair_priority(local, remote) : pair_priority(remote, local);
  }
}

}  // namespace vorn::engine::ice
