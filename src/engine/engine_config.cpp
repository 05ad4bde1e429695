#include <chrono>

#include "engine/engine_connection.h"

namespace vorn::engine {

namespace {

CodecParams opus() {
  CodecParams c;
  c.payload_type = 111;
  c.codec = Codec::Opus;
  c.clock_rate = 48000;
  c.channels = 2;
  c.format.minptime = 10;
  c.format.useinbandfec = true;
  c.fb_transport_cc = true;
  return c;
}

CodecParams video(uint8_t pt, uint8_t rtx, Codec codec, FormatParams format) {
  CodecParams c;
  c.payload_type = pt;
  c.rtx_payload_type = rtx;
  c.codec = codec;
  c.clock_rate = 90000;
  c.format = format;
  c.fb_transport_cc = true;
  c.fb_goog_remb = true;
  c.fb_ccm_fir = true;
  c.fb_nack = true;
  c.fb_nack_pli = true;
  return c;
}

CodecParams h264(uint8_t pt, uint8_t rtx, uint8_t packetization_mode, uint32_t profile_level_id) {
  FormatParams f;
  f.level_asymmetry_allowed = true;
  f.packetization_mode = packetization_mode;
  f.profile_level_id = profile_level_id;
  return video(pt, rtx, Codec::H264, f);
}

CodecParams vp9(uint8_t pt, uint8_t rtx, uint8_t profile_id) {
  FormatParams f;
  f.profile_id = profile_id;
  return video(pt, rtx, Codec::Vp9, f);
}

}  // namespace

EngineConfig engine_defaults() {
  EngineConfig config;
  config.codecs = {
      opus(),
      video(96, 97, Codec::Vp8, {}),
      h264(127, 121, 1, 0x42001f),
      h264(125, 107, 0, 0x42001f),
      h264(108, 109, 1, 0x42e01f),
      h264(124, 120, 0, 0x42e01f),
      h264(123, 119, 1, 0x4d001f),
      h264(35, 36, 0, 0x4d001f),
      h264(114, 115, 1, 0x64001f),
      vp9(98, 99, 0),
      vp9(100, 101, 2),
  };
  config.header_extensions = {
      {1, std::string(EXT_AUDIO_LEVEL)},        {2, std::string(EXT_ABS_SEND_TIME)},
      {3, std::string(EXT_TRANSPORT_CC)},       {4, std::string(EXT_MID)},
      {10, std::string(EXT_RTP_STREAM_ID)},     {11, std::string(EXT_REPAIRED_RTP_STREAM_ID)},
      {13, std::string(EXT_VIDEO_ORIENTATION)},
  };
  config.random = default_random();
  // The one place where the program's wall clock is named; the engine only calls the function.
  config.unix_time = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  return config;
}

}  // namespace vorn::engine
