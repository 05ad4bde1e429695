/*
 * Sets up a connection's offer/answer state and draws random identifiers against it. Mids and
 * SSRCs are reserved in the sets that applying remote descriptions also fills, so a later draw
 * avoids both sides' values. A reservation stays even if no offer follows.
 */
#include "engine/negotiation/negotiation_state.h"

#include <string_view>

namespace vorn::engine::negotiation {

namespace {

constexpr std::string_view MID_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view TOKEN_ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// 36 symbols in 4 places give 1,679,616 possible mids, so collisions are rare but must be checked.
constexpr size_t MID_LENGTH = 4;
constexpr size_t TRACK_ID_LENGTH = 16;
constexpr size_t CNAME_LENGTH = 16;

}  // namespace

Negotiation start_negotiation(std::vector<CodecParams> codecs, std::vector<HeaderExtension> header_extensions,
                              RandomSource& random) {
  Negotiation neg;
  neg.codecs = std::move(codecs);
  // Sized from neg.codecs because the parameter has already been moved from; entries pair by
  // index.
  neg.rtx_fixed.assign(neg.codecs.size(), false);
  neg.header_extensions = std::move(header_extensions);
  neg.cname = random_text(random, TOKEN_ALPHABET, CNAME_LENGTH);
  // Below 2^63, as RFC 3264 §5 recommends for the session id.
  neg.session_id = random.next_u64() >> 1;
  return neg;
}

Mid draw_mid(Negotiation& negotiation, RandomSource& random) {
  for (;;) {
    auto mid = random_text(random, MID_ALPHABET, MID_LENGTH);
    // insert() reports false for a taken mid, which draws again.
    if (negotiation.used_mids.insert(mid).second) return *Mid::from(mid);
  }
}

AddMedia draw_send_media(Negotiation& negotiation, RandomSource& random, MediaKind kind, Direction direction,
                         std::string stream_id, std::optional<std::string> track_id, std::vector<Rid> simulcast) {
  auto draw_ssrc = [&] {
    for (;;) {
      uint32_t ssrc = random.next_u32();
      // Zero is redrawn; inserting at once keeps the RTX SSRC different from the media one.
      if (ssrc != 0 && negotiation.used_ssrcs.insert(ssrc).second) return ssrc;
    }
  };
  AddMedia media;
  media.mid = draw_mid(negotiation, random);
  media.kind = kind;
  media.direction = direction;
  media.stream_id = std::move(stream_id);
  media.track_id = track_id ? std::move(*track_id) : random_text(random, TOKEN_ALPHABET, TRACK_ID_LENGTH);
  media.simulcast = std::move(simulcast);
  media.ssrc = draw_ssrc();
  if (kind == MediaKind::Video) media.rtx_ssrc = draw_ssrc();
  return media;
}

}  // namespace vorn::engine::negotiation
