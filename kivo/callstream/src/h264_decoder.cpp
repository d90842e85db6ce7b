/*
 * Wraps libavcodec's H.264 decoder for live streams. submit copies each access unit into a padded
 * buffer, sends it, and drains every picture the decoder has finished, keeping only the newest
 * undamaged one in State::latest. convert_latest then turns that picture into RGBA through a
 * cached libswscale context. A format callback and a check on each received picture refuse sizes
 * above 4096 on a side. Any error or damaged picture sets awaiting_key_frame, which holds back
 * output until an access unit with an IDR slice finishes a picture. State has no locking, so calls
 * on one decoder share its packet, frames and scaler unguarded.
 */
#include "kivo/callstream/h264_decoder.h"

#include <cstring>
#include <utility>

#include "av_util.h"
#include "kivo/callstream/annexb.h"

namespace kivo::callstream {

using namespace detail;

namespace {

// Maps the stream's signalled matrix to libswscale's coefficient set; unknown or unspecified
// matrices use BT.601.
int sws_colorspace(AVColorSpace space) {
  switch (space) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    default: return SWS_CS_ITU601;  // what streams that say nothing are encoded with
  }
}

// Zero or negative sides fail too, so a frame whose size is not yet known counts as out of range.
bool within_limit(int width, int height) {
  return width > 0 && height > 0 && width <= static_cast<int>(kMaxPictureSide) &&
         height <= static_cast<int>(kMaxPictureSide);
}

}  // namespace

// received is scratch space for each frame pulled from the decoder; latest owns the picture
// waiting for convert_latest, and holding says whether it is valid.
struct H264Decoder::State {
  CodecContextPtr context;
  PacketPtr packet{av_packet_alloc()};
  FramePtr received{av_frame_alloc()};
  FramePtr latest{av_frame_alloc()};
  bool holding = false;
  bool awaiting_key_frame = false;
  // Set by the format callback when the stream announced a picture above the limit.
  bool refused_size = false;
  int refused_width = 0;
  int refused_height = 0;
  // Reused across calls, so it only reallocates when an access unit is larger than any before it.
  std::vector<std::uint8_t> padded;

  // The scaler_* fields record what the cached context was built for, so a new context is made
  // only when size or pixel format changes.
  SwsPtr scaler;
  int scaler_width = 0;
  int scaler_height = 0;
  AVPixelFormat scaler_format = AV_PIX_FMT_NONE;
  // -1 matches no real coefficient set, which forces the colour details to be set on a freshly
  // built context.
  int scaler_colorspace = -1;
  int scaler_range = -1;

  // Called by the decoder once the stream's picture size is known, before it allocates any
  // picture of that size: the place to refuse a size.
  static AVPixelFormat choose_format(AVCodecContext* context, const AVPixelFormat* formats) {
    // opaque is set to the State in create; the State lives on the heap, so the pointer stays
    // valid when the H264Decoder is moved.
    auto* self = static_cast<State*>(context->opaque);
    if (!within_limit(context->width, context->height)) {
      self->refused_size = true;
      self->refused_width = context->width;
      self->refused_height = context->height;
      // Returning no format makes the decoder fail this packet, so submit finds refused_size set
      // after the send.
      return AV_PIX_FMT_NONE;
    }
    return avcodec_default_get_format(context, formats);
  }

  DecodeError too_large(int width, int height) const {
    return {DecodeError::Kind::TooLarge, "H.264 picture of " + std::to_string(width) + " × " + std::to_string(height) +
                                             " exceeds the 4096 × 4096 limit"};
  }
};

std::expected<H264Decoder, std::string> H264Decoder::create(DecoderOptions options) {
  if (options.threads < 0 || options.threads > kMaxDecoderThreads) {
    return std::unexpected("H.264 decoder thread count must be between 0 and " + std::to_string(kMaxDecoderThreads));
  }
  route_library_messages();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return std::unexpected("this libavcodec has no H.264 decoder");
  auto state = std::make_unique<State>();
  state->context.reset(avcodec_alloc_context3(codec));
  if (!state->context || !state->packet || !state->received || !state->latest) {
    return std::unexpected("out of memory for the H.264 decoder");
  }
  AVCodecContext* c = state->context.get();
  c->thread_count = options.threads;
  // Slice threads only: frame threads would hold every picture back by a frame.
  c->thread_type = FF_THREAD_SLICE;
  // With this flag cleared, the decoder is asked not to output pictures it knows are corrupt.
  c->flags &= ~AV_CODEC_FLAG_OUTPUT_CORRUPT;
  // 4096 × 4096 = 16,777,216 pixels, a second limit enforced inside libavcodec itself.
  c->max_pixels = static_cast<std::int64_t>(kMaxPictureSide) * kMaxPictureSide;
  c->opaque = state.get();
  c->get_format = &State::choose_format;
  if (const int error = avcodec_open2(c, codec, nullptr); error < 0) {
    return std::unexpected("cannot open the H.264 decoder: " + av_error_text(error));
  }
  return H264Decoder(std::move(state));
}

H264Decoder::H264Decoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
H264Decoder::H264Decoder(H264Decoder&&) noexcept = default;
H264Decoder& H264Decoder::operator=(H264Decoder&&) noexcept = default;
H264Decoder::~H264Decoder() = default;

bool H264Decoder::awaiting_key_frame() const { return state_->awaiting_key_frame; }

std::expected<bool, DecodeError> H264Decoder::submit(std::span<const std::uint8_t> access_unit) {
  State& s = *state_;
  // An empty packet would tell the decoder the stream ended.
  if (access_unit.empty()) return false;
  // Read before sending, because the key-frame decision below depends on the input bytes, not on
  // the decoded picture.
  const bool key = is_key_frame(access_unit);

  // The decoder reads up to AV_INPUT_BUFFER_PADDING_SIZE bytes past the end of its input.
  s.padded.resize(access_unit.size() + AV_INPUT_BUFFER_PADDING_SIZE);
  std::memcpy(s.padded.data(), access_unit.data(), access_unit.size());
  std::memset(s.padded.data() + access_unit.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
  av_packet_unref(s.packet.get());
  s.packet->data = s.padded.data();
  s.packet->size = static_cast<int>(access_unit.size());

  // Reset each call so a refusal from an earlier access unit is not reported again.
  s.refused_size = false;
  auto fail = [&](DecodeError error) -> std::expected<bool, DecodeError> {
    s.awaiting_key_frame = true;
    return std::unexpected(std::move(error));
  };
  const int sent = avcodec_send_packet(s.context.get(), s.packet.get());
  av_packet_unref(s.packet.get());
  // Checked before the send result, since a refused size also makes the send fail, and TooLarge is
  // the more precise kind.
  if (s.refused_size) return fail(s.too_large(s.refused_width, s.refused_height));
  if (sent < 0) {
    return fail({DecodeError::Kind::Invalid, "H.264 access unit could not be decoded: " + av_error_text(sent)});
  }

  bool finished = false;
  bool damaged = false;
  // One packet can release several pictures; each clean one replaces the previous in latest, so
  // only the newest survives.
  while (true) {
    const int got = avcodec_receive_frame(s.context.get(), s.received.get());
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
    if (got < 0) {
      return fail({DecodeError::Kind::Invalid, "H.264 access unit could not be decoded: " + av_error_text(got)});
    }
    AVFrame* f = s.received.get();
    if (!within_limit(f->width, f->height)) {
      const int w = f->width;
      const int h = f->height;
      av_frame_unref(f);
      return fail(s.too_large(w, h));
    }
    // A damaged picture is dropped at once but still fails the whole call once draining ends.
    if ((f->flags & AV_FRAME_FLAG_CORRUPT) != 0 || f->decode_error_flags != 0) {
      damaged = true;
      av_frame_unref(f);
      continue;
    }
    av_frame_unref(s.latest.get());
    av_frame_move_ref(s.latest.get(), f);
    finished = true;
  }
  // Even a clean picture finished in the same call is discarded, since it may refer to the damaged
  // one.
  if (damaged) {
    s.holding = false;
    av_frame_unref(s.latest.get());
    return fail({DecodeError::Kind::Invalid, "H.264 access unit decoded with errors"});
  }
  // Example: after an error, a P-frame access unit returns false, and an IDR access unit that
  // finishes a picture clears the wait and returns true.
  if (s.awaiting_key_frame) {
    if (!key || !finished) {
      // Still in the shadow of the damaged frame: keep decoding, show nothing.
      s.holding = false;
      av_frame_unref(s.latest.get());
      return false;
    }
    s.awaiting_key_frame = false;
  }
  if (finished) s.holding = true;
  return finished;
}

bool H264Decoder::convert_latest(DecodedFrame& out) {
  State& s = *state_;
  if (!s.holding) return false;
  s.holding = false;
  const AVFrame* f = s.latest.get();
  bool full_range = f->color_range == AVCOL_RANGE_JPEG;
  const AVPixelFormat format = without_jpeg_range(static_cast<AVPixelFormat>(f->format), full_range);
  // A changed size or pixel format rebuilds the context; range and matrix changes are applied
  // below without rebuilding.
  if (!s.scaler || f->width != s.scaler_width || f->height != s.scaler_height || format != s.scaler_format) {
    // Same size: libswscale takes its direct YUV to RGB path. The conversion is bound by memory
    // bandwidth (about as long as copying the RGBA picture), so slice threads gain nothing here.
    s.scaler.reset(sws_getContext(f->width, f->height, format, f->width, f->height, AV_PIX_FMT_RGBA, SWS_BILINEAR,
                                  nullptr, nullptr, nullptr));
    if (!s.scaler) return false;
    s.scaler_width = f->width;
    s.scaler_height = f->height;
    s.scaler_format = format;
    // The new context starts with default colour details, so they must be set again even if the
    // matrix is unchanged.
    s.scaler_colorspace = -1;
  }
  SwsContext* scaler = s.scaler.get();
  const int colorspace = sws_colorspace(f->colorspace);
  const int range = full_range ? 1 : 0;
  if (colorspace != s.scaler_colorspace || range != s.scaler_range) {
    const int* coefficients = sws_getCoefficients(colorspace);
    // Source coefficients and range come from the stream; the destination is full-range RGB, with
    // brightness 0 and contrast and saturation 1 << 16, which is 1.0 in 16.16 fixed point.
    sws_setColorspaceDetails(scaler, coefficients, range, coefficients, 1, 0, 1 << 16, 1 << 16);
    s.scaler_colorspace = colorspace;
    s.scaler_range = range;
  }

  const auto width = static_cast<std::uint32_t>(f->width);
  const auto height = static_cast<std::uint32_t>(f->height);
  out.width = width;
  out.height = height;
  // Example: 1920 × 1080 gives 8,294,400 bytes; resize keeps the existing buffer when the size is
  // already right.
  out.rgba.resize(static_cast<std::size_t>(width) * height * 4);

  std::uint8_t* planes[4] = {out.rgba.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {static_cast<int>(width * 4), 0, 0, 0};
  const int rows = sws_scale(scaler, f->data, f->linesize, 0, f->height, planes, strides);
  // The picture is released whether or not the conversion succeeded; holding was already cleared
  // above.
  av_frame_unref(s.latest.get());
  // True only when every row was written.
  return rows == static_cast<int>(height);
}

// Errors and pictures that fail to convert both come back as nullopt; callers who need the error
// kind use submit.
std::optional<DecodedFrame> H264Decoder::decode(std::span<const std::uint8_t> access_unit) {
  auto finished = submit(access_unit);
  if (!finished || !*finished) return std::nullopt;
  DecodedFrame frame;
  if (!convert_latest(frame)) return std::nullopt;
  return frame;
}

}  // namespace kivo::callstream
