#include "platform/media/video/VideoReader.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace platform::media {

namespace {

std::string errorText(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, buf, sizeof buf) < 0) return "media error " + std::to_string(code);
  return buf;
}

void quietLibraryLog() {
  // The library would otherwise print its own diagnostics on standard error.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

bool isIdentityMatrix(const int32_t* m) {
  static const int32_t identity[9] = {1 << 16, 0, 0, 0, 1 << 16, 0, 0, 0, 1 << 30};
  return std::memcmp(m, identity, sizeof identity) == 0;
}

bool hasIdentityTransform(const AVStream* st) {
  size_t size = 0;
  const uint8_t* side = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (side && size >= 9 * sizeof(int32_t)) {
    int32_t m[9];
    std::memcpy(m, side, sizeof m);
    if (!isIdentityMatrix(m)) return false;
  }
  if (const AVDictionaryEntry* e = av_dict_get(st->metadata, "rotate", nullptr, 0)) {
    char* end = nullptr;
    double deg = std::strtod(e->value, &end);
    if (end == e->value || *end != '\0' || std::fmod(deg, 360.0) != 0.0) return false;
  }
  return true;
}

int swsColorspace(AVColorSpace cs) {
  switch (cs) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    default: return SWS_CS_DEFAULT;
  }
}

// Formats whose range is full by definition.
AVPixelFormat unJpeg(AVPixelFormat f, bool& fullRange) {
  switch (f) {
    case AV_PIX_FMT_YUVJ420P: fullRange = true; return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: fullRange = true; return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: fullRange = true; return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: fullRange = true; return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: fullRange = true; return AV_PIX_FMT_YUV411P;
    default: return f;
  }
}

// Limited-range 4:2:0 (luma 16-235, chroma 16-240) stretched to 0-255 in place.
void expandToFullRange(PixelBuffer& b) {
  static const auto tables = [] {
    std::array<std::array<uint8_t, 256>, 2> t{};
    for (int v = 0; v < 256; ++v) {
      t[0][v] = static_cast<uint8_t>(std::clamp(std::lround((v - 16) * 255.0 / 219.0), 0L, 255L));
      t[1][v] = static_cast<uint8_t>(std::clamp(std::lround((v - 128) * 255.0 / 224.0 + 128), 0L, 255L));
    }
    return t;
  }();
  const int chromaRows = (b.height + 1) / 2;
  const int chromaBytes = (b.width + 1) / 2 * 2;
  for (int y = 0; y < b.height; ++y) {
    uint8_t* row = b.plane(0) + static_cast<size_t>(y) * b.stride[0];
    for (int x = 0; x < b.width; ++x) row[x] = tables[0][row[x]];
  }
  for (int y = 0; y < chromaRows; ++y) {
    uint8_t* row = b.plane(1) + static_cast<size_t>(y) * b.stride[1];
    for (int x = 0; x < chromaBytes; ++x) row[x] = tables[1][row[x]];
  }
}

// An EBML variable-length number at `p` (at most `n` bytes): its length in bytes, or 0 when it is
// malformed. An element ID keeps its length marker; a size loses it and may be "unknown" (all
// value bits set).
size_t readEbmlNumber(const uint8_t* p, size_t n, bool isId, uint64_t& value, bool& unknown) {
  if (n == 0 || p[0] == 0) return 0;
  size_t length = 1;
  while (!(p[0] & (0x80 >> (length - 1)))) ++length;
  if (length > n || (isId && length > 4)) return 0;
  uint64_t v = isId ? p[0] : (p[0] & (0xFF >> length));
  bool allOnes = v == static_cast<uint64_t>(0xFF >> length);
  for (size_t i = 1; i < length; ++i) {
    v = (v << 8) | p[i];
    allOnes = allOnes && p[i] == 0xFF;
  }
  value = v;
  unknown = !isId && allOnes;
  return length;
}

// True when a Matroska file declares its segment longer than the file is: the file was cut short.
// The demuxer reports such an end as a plain end of data, so the declared size is checked here. A
// segment of unknown size (a live recording) promises nothing.
bool matroskaSegmentRunsPastEnd(const std::string& path, int64_t fileSize) {
  std::ifstream in(path, std::ios::binary);
  uint8_t head[4096];
  in.read(reinterpret_cast<char*>(head), sizeof head);
  const size_t n = static_cast<size_t>(in.gcount());
  size_t at = 0;
  // The EBML header, perhaps padding, then the segment.
  for (int element = 0; element < 8; ++element) {
    uint64_t id = 0, size = 0;
    bool idUnknown = false, sizeUnknown = false;
    size_t used = readEbmlNumber(head + at, n - at, true, id, idUnknown);
    if (used == 0) return false;
    at += used;
    used = readEbmlNumber(head + at, n - at, false, size, sizeUnknown);
    if (used == 0) return false;
    at += used;
    if (id == 0x18538067) {
      return !sizeUnknown && size > static_cast<uint64_t>(fileSize) - std::min<uint64_t>(at, fileSize);
    }
    if (sizeUnknown || size > n - at) return false;
    at += size;
  }
  return false;
}

}  // namespace

MediaTime MediaTime::fromSeconds(double seconds, int32_t preferredTimescale) {
  MediaTime t;
  t.timescale = preferredTimescale > 0 ? preferredTimescale : 1;
  double v = std::round(seconds * t.timescale);
  if (!std::isfinite(v)) {
    // Out-of-range instants clamp to the ends of the time line.
    v = std::isnan(v) ? 0 : (v > 0 ? 9.0e18 : -9.0e18);
  }
  v = std::clamp(v, -9.0e18, 9.0e18);
  t.value = static_cast<int64_t>(v);
  return t;
}

struct VideoAsset::Demuxer {
  AVFormatContext* fmt = nullptr;
  bool inUse = false;
  ~Demuxer() {
    if (fmt) avformat_close_input(&fmt);
  }
};

VideoAsset::VideoAsset() = default;
VideoAsset::~VideoAsset() = default;

std::shared_ptr<VideoAsset> VideoAsset::open(const std::string& path) {
  quietLibraryLog();
  std::shared_ptr<VideoAsset> asset(new VideoAsset());
  asset->path_ = path;
  asset->demuxer_ = std::make_unique<Demuxer>();
  // Opening a FIFO or a terminal blocks until someone writes to it; a directory is left to the
  // library, which names the problem itself.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    throw MediaError("not a regular file: " + path);
  // The path is a local file whatever it looks like: the "file:" prefix keeps a name such as
  // "http:x" from selecting another protocol, the whitelist keeps a playlist from reaching out to
  // the network, and the image demuxer takes a name with "%d" in it literally instead of as a
  // numbered sequence.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  av_dict_set(&options, "pattern_type", "none", 0);
  const std::string url = "file:" + path;
  int rc = avformat_open_input(&asset->demuxer_->fmt, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (rc < 0) {
    asset->demuxer_->fmt = nullptr;
    throw MediaError(errorText(rc));
  }
  AVFormatContext* fmt = asset->demuxer_->fmt;
  rc = avformat_find_stream_info(fmt, nullptr);
  if (rc < 0) throw MediaError(errorText(rc));
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVStream* st = fmt->streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
    VideoTrackInfo info;
    info.streamIndex = static_cast<int>(i);
    info.naturalWidth = st->codecpar->width;
    info.naturalHeight = st->codecpar->height;
    info.identityTransform = hasIdentityTransform(st);
    AVRational r = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
    info.frameRate = r.den > 0 ? av_q2d(r) : 0;
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && st->time_base.den > 0) {
      info.durationSeconds = static_cast<double>(st->duration) * av_q2d(st->time_base);
    } else if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0) {
      info.durationSeconds = static_cast<double>(fmt->duration) / AV_TIME_BASE;
    }
    if (!std::isfinite(info.durationSeconds) || info.durationSeconds < 0) info.durationSeconds = 0;
    asset->tracks_.push_back(info);
  }
  return asset;
}

struct VideoReader::State {
  std::shared_ptr<VideoAsset> asset;
  VideoTrackInfo track;
  VideoReaderSettings settings;
  AVFormatContext* fmt = nullptr;
  AVStream* stream = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* sws = nullptr;
  bool started = false;
  bool demuxEnded = false;
  bool finished = false;
  bool haveFrame = false;
  double frameTime = 0;
  int64_t lastPts = AV_NOPTS_VALUE;
  int64_t lastDuration = 0;

  ~State() {
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    if (asset && asset->demuxer_) asset->demuxer_->inUse = false;
  }

  // True when the container's index, or for Matroska the segment's declared size, promises bytes
  // beyond the end of the file.
  bool indexRunsPastEnd() const {
    if (!fmt->pb) return false;
    int64_t fileSize = avio_size(fmt->pb);
    if (fileSize <= 0) return false;
    if (fmt->iformat && std::strncmp(fmt->iformat->name, "matroska", 8) == 0 &&
        matroskaSegmentRunsPastEnd(asset->path_, fileSize))
      return true;
    int n = avformat_index_get_entries_count(stream);
    for (int i = n - 1; i >= 0; --i) {
      const AVIndexEntry* e = avformat_index_get_entry(stream, i);
      if (!e) continue;
      if (e->pos + e->size > fileSize) return true;
    }
    return false;
  }

  // One decoded frame into `frame`; false at the end of the stream.
  bool decodeOne() {
    for (;;) {
      int rc = avcodec_receive_frame(codec, frame);
      if (rc == 0) return true;
      if (rc == AVERROR_EOF) return false;
      if (rc != AVERROR(EAGAIN)) throw MediaError(errorText(rc));
      if (demuxEnded) return false;  // a decoder asking for input after the final flush
      for (;;) {
        rc = av_read_frame(fmt, packet);
        if (rc == AVERROR_EOF) {
          if (indexRunsPastEnd()) throw MediaError::undescribed();
          demuxEnded = true;
          rc = avcodec_send_packet(codec, nullptr);
          if (rc < 0 && rc != AVERROR_EOF) throw MediaError(errorText(rc));
          break;
        }
        if (rc < 0) throw MediaError(errorText(rc));
        if (packet->stream_index != stream->index) {
          av_packet_unref(packet);
          continue;
        }
        if (packet->flags & AV_PKT_FLAG_CORRUPT) {
          av_packet_unref(packet);
          throw MediaError::undescribed();
        }
        rc = avcodec_send_packet(codec, packet);
        av_packet_unref(packet);
        if (rc < 0 && rc != AVERROR(EAGAIN)) throw MediaError(errorText(rc));
        break;
      }
    }
  }

  // The current frame's duration in stream time-base units: its own, else the nominal frame
  // rate's, else 0.
  int64_t frameDuration() const {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
    int64_t d = frame->duration;
#else
    int64_t d = frame->pkt_duration;
#endif
    if (d > 0) return d;
    AVRational rate = stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0 ? stream->avg_frame_rate
                                                                                       : stream->r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0 || stream->time_base.num <= 0) return 0;
    return av_rescale_q(1, av_inv_q(rate), stream->time_base);
  }

  double secondsOf(int64_t pts) const {
    return static_cast<double>(pts) * stream->time_base.num / stream->time_base.den;
  }
};

VideoReader::VideoReader(std::shared_ptr<VideoAsset> asset, const VideoTrackInfo& track, VideoReaderSettings settings)
    : s_(std::make_unique<State>()) {
  s_->asset = std::move(asset);
  s_->track = track;
  s_->settings = settings;
}

VideoReader::~VideoReader() = default;

void VideoReader::startReading() {
  State& s = *s_;
  if (s.started) throw MediaError("the reader has already started");
  if (!s.asset || !s.asset->demuxer_ || !s.asset->demuxer_->fmt) throw MediaError("the asset is not open");
  if (s.asset->demuxer_->inUse) throw MediaError("another reader is reading this asset");
  s.fmt = s.asset->demuxer_->fmt;
  if (s.track.streamIndex < 0 || s.track.streamIndex >= static_cast<int>(s.fmt->nb_streams))
    throw MediaError("no such track");
  s.stream = s.fmt->streams[s.track.streamIndex];
  s.asset->demuxer_->inUse = true;
  s.started = true;

  for (unsigned i = 0; i < s.fmt->nb_streams; ++i) {
    s.fmt->streams[i]->discard = static_cast<int>(i) == s.track.streamIndex ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  }

  const AVCodec* decoder = avcodec_find_decoder(s.stream->codecpar->codec_id);
  if (!decoder) throw MediaError("no decoder for the video codec");
  s.codec = avcodec_alloc_context3(decoder);
  s.packet = av_packet_alloc();
  s.frame = av_frame_alloc();
  if (!s.codec || !s.packet || !s.frame) throw MediaError(errorText(AVERROR(ENOMEM)));
  int rc = avcodec_parameters_to_context(s.codec, s.stream->codecpar);
  if (rc < 0) throw MediaError(errorText(rc));
  s.codec->pkt_timebase = s.stream->time_base;
  s.codec->thread_count = s.settings.decoderThreads;
  s.codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  rc = avcodec_open2(s.codec, decoder, nullptr);
  if (rc < 0) throw MediaError(errorText(rc));

  // Without a range nothing is sought: the packets that probing read ahead are still queued. A
  // stream without time stamps cannot be sought by time either: its frames are timed by counting
  // from the first, so it is read from the start and the range filter drops what comes before.
  const bool timed =
      s.stream->start_time != AV_NOPTS_VALUE && !(s.fmt->iformat && (s.fmt->iformat->flags & AVFMT_NOTIMESTAMPS));
  if (s.settings.timeRange && timed) {
    const MediaTime& start = s.settings.timeRange->start;
    int64_t target = av_rescale_q(start.value, AVRational{1, start.timescale}, s.stream->time_base);
    if (av_seek_frame(s.fmt, s.stream->index, target, AVSEEK_FLAG_BACKWARD) < 0) {
      // Unseekable input: read from the start and let the range filter drop what comes before.
      av_seek_frame(s.fmt, s.stream->index, std::numeric_limits<int64_t>::min(),
                    AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
    }
  }
}

bool VideoReader::advance() {
  State& s = *s_;
  if (!s.started) throw MediaError("the reader has not started");
  s.haveFrame = false;
  if (s.finished) return false;
  for (;;) {
    av_frame_unref(s.frame);
    if (!s.decodeOne()) {
      s.finished = true;
      return false;
    }
    int64_t pts = s.frame->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) pts = s.frame->pts;
    // A stream without time stamps (a raw elementary stream) is timed by its frames' durations;
    // one time-base unit per frame would put every frame at the start.
    if (pts == AV_NOPTS_VALUE) pts = s.lastPts == AV_NOPTS_VALUE ? 0 : s.lastPts + std::max<int64_t>(1, s.lastDuration);
    s.lastPts = pts;
    s.lastDuration = s.frameDuration();
    if (s.settings.timeRange) {
      const MediaTime& start = s.settings.timeRange->start;
      const MediaTime& end = s.settings.timeRange->end;
      if (av_compare_ts(pts, s.stream->time_base, start.value, AVRational{1, start.timescale}) < 0) continue;
      if (av_compare_ts(pts, s.stream->time_base, end.value, AVRational{1, end.timescale}) >= 0) {
        s.finished = true;
        return false;
      }
    }
    s.frameTime = s.secondsOf(pts);
    s.haveFrame = true;
    return true;
  }
}

double VideoReader::time() const { return s_->frameTime; }

PixelBuffer VideoReader::pixelBuffer() {
  State& s = *s_;
  if (!s.haveFrame) throw MediaError("no current frame");
  const AVFrame* f = s.frame;
  if (f->width <= 0 || f->height <= 0) throw MediaError::undescribed();

  PixelBuffer out;
  out.format = s.settings.pixelFormat;
  out.width = f->width;
  out.height = f->height;
  AVPixelFormat dstFormat;
  if (out.format == PixelFormat::nv12FullRange) {
    dstFormat = AV_PIX_FMT_NV12;
    out.planeCount = 2;
    out.stride[0] = FFALIGN(f->width, 64);
    out.stride[1] = FFALIGN((f->width + 1) / 2 * 2, 64);
    out.offset[0] = 0;
    out.offset[1] = static_cast<size_t>(out.stride[0]) * f->height;
    out.data.resize(out.offset[1] + static_cast<size_t>(out.stride[1]) * ((f->height + 1) / 2));
  } else {
    dstFormat = AV_PIX_FMT_BGRA;
    out.planeCount = 1;
    out.stride[0] = FFALIGN(f->width * 4, 64);
    out.data.resize(static_cast<size_t>(out.stride[0]) * f->height);
  }

  bool srcFull = f->color_range == AVCOL_RANGE_JPEG;
  AVPixelFormat srcFormat = unJpeg(static_cast<AVPixelFormat>(f->format), srcFull);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(srcFormat);
  if (!desc) throw MediaError("unknown pixel format of the decoded video");
  bool srcIsRgb = desc->flags & AV_PIX_FMT_FLAG_RGB;
  if (srcIsRgb) srcFull = true;

  // Same size in and out, so the filter only shapes chroma; full chroma interpolation keeps colour
  // edges sharp in BGRA. (Adding accurate rounding would leave the vectorised path: 4x slower.)
  s.sws = sws_getCachedContext(s.sws, f->width, f->height, srcFormat, f->width, f->height, dstFormat,
                               SWS_BILINEAR | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
  if (!s.sws) throw MediaError("cannot convert the video's pixel format");
  const int* coefficients = sws_getCoefficients(swsColorspace(f->colorspace));
  // BGRA is full range by nature and swscale expands limited-range input into it. For 420f the
  // library's direct YUV-to-YUV paths ignore range settings, so the range is expanded here instead.
  bool expandRange = out.format == PixelFormat::nv12FullRange && !srcFull && !srcIsRgb;
  int dstRange = out.format == PixelFormat::nv12FullRange ? (srcFull ? 1 : 0) : 1;
  sws_setColorspaceDetails(s.sws, coefficients, srcFull ? 1 : 0, coefficients, dstRange, 0, 1 << 16, 1 << 16);

  uint8_t* dst[4] = {out.plane(0), out.planeCount > 1 ? out.plane(1) : nullptr, nullptr, nullptr};
  int dstStride[4] = {out.stride[0], out.planeCount > 1 ? out.stride[1] : 0, 0, 0};
  int rows = sws_scale(s.sws, f->data, f->linesize, 0, f->height, dst, dstStride);
  if (rows <= 0) throw MediaError("cannot convert the video's pixel format");
  if (expandRange) expandToFullRange(out);
  return out;
}

}  // namespace platform::media
