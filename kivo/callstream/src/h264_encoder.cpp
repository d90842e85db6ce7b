/*
 * Wraps libx264 through libavcodec, turning RGBA pictures of one fixed size into Annex B access
 * units. create checks the options, opens the encoder with ultrafast and zerolatency settings, and
 * allocates one reusable YUV 4:2:0 picture and an RGBA-to-YUV libswscale context. Each encode
 * converts into that picture, stamps it with the next frame number, optionally forces an IDR
 * picture, sends it, and concatenates every packet the encoder returns into one byte vector.
 */
#include "kivo/callstream/h264_encoder.h"

extern "C" {
#include <libavutil/opt.h>
}

#include <utility>

#include "av_util.h"

namespace kivo::callstream {

using namespace detail;

// next_pts counts pictures, which is the time base unit set in create.
struct H264Encoder::State {
  CodecContextPtr context;
  FramePtr picture{av_frame_alloc()};
  PacketPtr packet{av_packet_alloc()};
  SwsPtr converter;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int64_t next_pts = 0;
};

std::expected<H264Encoder, std::string> H264Encoder::create(const EncoderOptions& options) {
  // Example: 1920 × 1080 passes, while 1921 wide or 0 high is refused; 4:2:0 chroma needs even
  // sides.
  const auto valid_side = [](std::uint32_t side) { return side >= 2 && side <= kMaxEncodedSide && side % 2 == 0; };
  if (!valid_side(options.width) || !valid_side(options.height)) {
    return std::unexpected("H.264 encoder picture sides must be even and between 2 and " +
                           std::to_string(kMaxEncodedSide));
  }
  if (options.frame_rate <= 0 || options.frame_rate > 1000) {
    return std::unexpected(std::string("H.264 encoder frame rate must be between 1 and 1000"));
  }
  if (options.threads < 0 || options.threads > 64 || options.bit_rate < 0 || options.key_frame_interval < 0) {
    return std::unexpected(std::string("H.264 encoder options out of range"));
  }
  route_library_messages();
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return std::unexpected(std::string("this libavcodec has no libx264 encoder"));

  auto state = std::make_unique<State>();
  state->context.reset(avcodec_alloc_context3(codec));
  if (!state->context || !state->picture || !state->packet) return std::unexpected(std::string("out of memory"));
  AVCodecContext* c = state->context.get();
  c->width = static_cast<int>(options.width);
  c->height = static_cast<int>(options.height);
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  // One time-base tick per picture, so consecutive pts values 0, 1, 2… are consecutive pictures.
  c->time_base = AVRational{1, options.frame_rate};
  c->framerate = AVRational{options.frame_rate, 1};
  c->max_b_frames = 0;
  // x264 has no "never": a key frame every ten minutes of pictures stands for it.
  c->gop_size = options.key_frame_interval > 0 ? options.key_frame_interval : options.frame_rate * 600;
  c->thread_count = options.threads;
  if (options.bit_rate > 0) {
    c->bit_rate = options.bit_rate;
    c->rc_max_rate = options.bit_rate;
    // A buffer of two pictures' worth of bits: 2,000,000 bps at 30 fps gives 2,000,000 / 30 =
    // 66,666 in integer division, doubled to 133,332 bits.
    c->rc_buffer_size = options.bit_rate / options.frame_rate * 2;
  }
  // ultrafast and zerolatency turn off B-frames and look-ahead in x264, so each picture sent comes
  // back as a packet right away.
  av_opt_set(c->priv_data, "preset", "ultrafast", 0);
  av_opt_set(c->priv_data, "tune", "zerolatency", 0);
  // A picture forced to be a key frame becomes an IDR picture, from which a viewer can start.
  av_opt_set_int(c->priv_data, "forced-idr", 1, 0);
  // Constant-quality mode when no bit rate was given; lower CRF values give higher quality.
  if (options.bit_rate == 0) av_opt_set(c->priv_data, "crf", "20", 0);
  if (const int error = avcodec_open2(c, codec, nullptr); error < 0) {
    return std::unexpected("cannot open the H.264 encoder: " + av_error_text(error));
  }

  AVFrame* p = state->picture.get();
  p->format = AV_PIX_FMT_YUV420P;
  p->width = c->width;
  p->height = c->height;
  // Alignment 0 lets libavutil pick the alignment for the current CPU.
  if (const int error = av_frame_get_buffer(p, 0); error < 0) {
    return std::unexpected("cannot allocate the encoder's picture: " + av_error_text(error));
  }
  state->converter.reset(sws_getContext(c->width, c->height, AV_PIX_FMT_RGBA, c->width, c->height, AV_PIX_FMT_YUV420P,
                                        SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!state->converter) return std::unexpected(std::string("cannot set up the RGBA to YUV conversion"));
  state->width = options.width;
  state->height = options.height;
  return H264Encoder(std::move(state));
}

H264Encoder::H264Encoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
H264Encoder::H264Encoder(H264Encoder&&) noexcept = default;
H264Encoder& H264Encoder::operator=(H264Encoder&&) noexcept = default;
H264Encoder::~H264Encoder() = default;

std::uint32_t H264Encoder::width() const { return state_->width; }
std::uint32_t H264Encoder::height() const { return state_->height; }

std::expected<std::vector<std::uint8_t>, std::string> H264Encoder::encode(std::span<const std::uint8_t> rgba,
                                                                         bool key_frame) {
  State& s = *state_;
  if (rgba.size() != static_cast<std::size_t>(s.width) * s.height * 4) {
    return std::unexpected(std::string("the picture to encode has the wrong size"));
  }
  AVFrame* p = s.picture.get();
  // The encoder may still hold a reference to the buffer from the previous call; this makes the
  // picture writable, copying the buffer if it is shared, so overwriting it cannot change a
  // picture already handed over.
  if (const int error = av_frame_make_writable(p); error < 0) {
    return std::unexpected("cannot write the encoder's picture: " + av_error_text(error));
  }
  const std::uint8_t* source[4] = {rgba.data(), nullptr, nullptr, nullptr};
  const int source_strides[4] = {static_cast<int>(s.width * 4), 0, 0, 0};
  sws_scale(s.converter.get(), source, source_strides, 0, static_cast<int>(s.height), p->data, p->linesize);
  p->pts = s.next_pts++;
  p->pict_type = key_frame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;

  if (const int error = avcodec_send_frame(s.context.get(), p); error < 0) {
    return std::unexpected("H.264 encoding failed: " + av_error_text(error));
  }
  std::vector<std::uint8_t> unit;
  // Drains until the encoder wants more input; with zerolatency that is normally the one packet
  // for this picture, and an empty vector is returned if none is ready.
  while (true) {
    const int got = avcodec_receive_packet(s.context.get(), s.packet.get());
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
    if (got < 0) return std::unexpected("H.264 encoding failed: " + av_error_text(got));
    unit.insert(unit.end(), s.packet->data, s.packet->data + s.packet->size);
    av_packet_unref(s.packet.get());
  }
  return unit;
}

}  // namespace kivo::callstream
