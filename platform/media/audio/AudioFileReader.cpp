#include "platform/media/audio/AudioFileReader.h"

#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/concurrency/Cancellation.h"

namespace platform::media {
namespace {

std::string avError(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

void quietLibraries() {
  // FFmpeg would otherwise print its own diagnostics to standard error; failures reach the
  // caller as exceptions instead.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// One demuxer and decoder on the best audio stream of a file.
struct Decoder {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  bool flushed = false;  // the decoder was told the input ended
  bool ended = false;    // the decoder has given its last frame
  std::string name;

  explicit Decoder(const std::filesystem::path& path) : name(path.string()) {
    quietLibraries();
    // Opening a FIFO or a terminal blocks until someone writes to it, and the length count below
    // opens the file again; a directory is left to the library, which names the problem itself.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      fail("Cannot open audio file " + name + ": not a regular file");
    // The path is a local file whatever it looks like: the "file:" prefix keeps names such as
    // "http:x" or "concat:a|b" from selecting another protocol, and the whitelist stops a
    // playlist-style container from reaching out to the network or other protocols.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const std::string url = "file:" + path.string();
    int r = avformat_open_input(&format, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (r < 0) fail("Cannot open audio file " + name + ": " + avError(r));
    r = avformat_find_stream_info(format, nullptr);
    if (r < 0) fail("Cannot read the streams of " + name + ": " + avError(r));
    const AVCodec* decoder = nullptr;
    stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (stream == AVERROR_STREAM_NOT_FOUND) fail("No audio track in " + name);
    if (stream < 0 || !decoder) {
      AVCodecID id = AV_CODEC_ID_NONE;
      for (unsigned i = 0; i < format->nb_streams; ++i)
        if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) id = format->streams[i]->codecpar->codec_id;
      fail("Unsupported audio codec " + std::string(avcodec_get_name(id)) + " in " + name);
    }
    for (unsigned i = 0; i < format->nb_streams; ++i)
      if (static_cast<int>(i) != stream) format->streams[i]->discard = AVDISCARD_ALL;
    codec = avcodec_alloc_context3(decoder);
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (!codec || !packet || !frame) fail("Out of memory opening " + name);
    r = avcodec_parameters_to_context(codec, format->streams[stream]->codecpar);
    if (r >= 0) r = avcodec_open2(codec, decoder, nullptr);
    if (r < 0) fail("Cannot open the " + std::string(decoder->name) + " decoder for " + name + ": " + avError(r));
    if (codec->sample_rate <= 0 || codec->ch_layout.nb_channels <= 0 || codec->ch_layout.nb_channels > 1024)
      fail("Audio track of " + name + " has no valid rate or channel count");
    checkRate(codec->sample_rate);
  }

  void checkRate(int rate) {
    if (rate < minimumSampleRate || rate > maximumSampleRate)
      fail("Audio track of " + name + " claims a sample rate of " + std::to_string(rate) + " Hz, outside the " +
           std::to_string(minimumSampleRate) + " to " + std::to_string(maximumSampleRate) + " Hz of audio");
  }

  [[noreturn]] void fail(const std::string& message) {
    release();
    throw AudioFileOpenError(message);
  }

  void release() {
    if (frame) av_frame_free(&frame);
    if (packet) av_packet_free(&packet);
    if (codec) avcodec_free_context(&codec);
    if (format) avformat_close_input(&format);
  }

  ~Decoder() { release(); }

  // The next decoded frame into `frame` (true), or false at the end of data.
  bool next() {
    while (!ended) {
      int r = avcodec_receive_frame(codec, frame);
      if (r == 0) return true;
      if (r == AVERROR_EOF) {
        ended = true;
        break;
      }
      if (r != AVERROR(EAGAIN)) throw AudioFileReadError("Cannot decode audio of " + name + ": " + avError(r));
      if (flushed) {
        ended = true;
        break;
      }
      r = av_read_frame(format, packet);
      if (r == AVERROR_EOF) {
        flushed = true;
        avcodec_send_packet(codec, nullptr);
        continue;
      }
      if (r < 0) throw AudioFileReadError("Cannot read audio of " + name + ": " + avError(r));
      if (packet->stream_index != stream) {
        av_packet_unref(packet);
        continue;
      }
      r = avcodec_send_packet(codec, packet);
      av_packet_unref(packet);
      if (r < 0 && r != AVERROR(EAGAIN)) throw AudioFileReadError("Cannot decode audio of " + name + ": " + avError(r));
    }
    return false;
  }

  // The stream's frame count as the sum of its packets' durations, or -1 when a packet has
  // none. Reads the whole file but decodes nothing.
  std::int64_t lengthFromPackets(int rate) {
    const AVStream* st = format->streams[stream];
    const AVRational frameBase{1, rate};
    std::int64_t total = 0;
    std::int64_t packets = 0;
    while (true) {
      int r = av_read_frame(format, packet);
      if (r == AVERROR_EOF) return total;
      if (r < 0) throw AudioFileReadError("Cannot read audio of " + name + ": " + avError(r));
      const bool ours = packet->stream_index == stream;
      const std::int64_t duration = packet->duration;
      av_packet_unref(packet);
      if (!ours) continue;
      if (duration <= 0) return -1;
      total += av_rescale_q(duration, st->time_base, frameBase);
      if (++packets % 1024 == 0) cancellation::throwIfCancelled();
    }
  }

  // Frames in the container's declared length, or -1 when it has none worth trusting.
  std::int64_t declaredLength(int rate) const {
    if (format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return -1;
    const AVStream* st = format->streams[stream];
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
      return av_rescale_q(st->duration, st->time_base, AVRational{1, rate});
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
      return av_rescale(format->duration, rate, AV_TIME_BASE);
    return -1;
  }
};

float sampleAt(const AVFrame* f, AVSampleFormat packed, bool planar, int channels, int ch, int i) {
  const int plane = planar ? ch : 0;
  const int index = planar ? i : i * channels + ch;
  const std::uint8_t* base = f->extended_data[plane];
  switch (packed) {
    case AV_SAMPLE_FMT_U8: return (static_cast<float>(base[index]) - 128.0f) * (1.0f / 128.0f);
    case AV_SAMPLE_FMT_S16: {
      std::int16_t v;
      std::memcpy(&v, base + 2 * index, 2);
      return static_cast<float>(v) * (1.0f / 32768.0f);
    }
    case AV_SAMPLE_FMT_S32: {
      std::int32_t v;
      std::memcpy(&v, base + 4 * index, 4);
      return static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
    }
    case AV_SAMPLE_FMT_S64: {
      std::int64_t v;
      std::memcpy(&v, base + 8 * static_cast<std::size_t>(index), 8);
      return static_cast<float>(static_cast<double>(v) * (1.0 / 9223372036854775808.0));
    }
    case AV_SAMPLE_FMT_FLT: {
      float v;
      std::memcpy(&v, base + 4 * index, 4);
      return v;
    }
    case AV_SAMPLE_FMT_DBL: {
      double v;
      std::memcpy(&v, base + 8 * static_cast<std::size_t>(index), 8);
      return static_cast<float>(v);
    }
    default: return 0.0f;
  }
}

}  // namespace

struct AudioFileReader::Impl {
  std::unique_ptr<Decoder> decoder;
  AudioFormat format;
  std::int64_t length = 0;
  std::int64_t position = 0;
  // Decoded frames not yet delivered, one list per channel, from `carryOffset`.
  std::vector<std::vector<float>> carry;
  std::size_t carryOffset = 0;
  // A decoding error met while frames decoded before it were still undelivered: those frames go
  // out first and the error is raised by the next read.
  std::exception_ptr pendingError;

  std::size_t available() const { return carry.empty() ? 0 : carry[0].size() - carryOffset; }

  void compact() {
    if (carryOffset == 0) return;
    for (auto& c : carry) c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(carryOffset));
    carryOffset = 0;
  }

  bool decodeMore() {
    if (!decoder->next()) return false;
    appendFrame();
    return true;
  }

  // Moves the decoder's current frame into `carry`.
  void appendFrame() {
    AVFrame* f = decoder->frame;
    const int n = f->nb_samples;
    const int frameChannels = f->ch_layout.nb_channels;
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    const AVSampleFormat packed = av_get_packed_sample_fmt(fmt);
    const bool planar = av_sample_fmt_is_planar(fmt) != 0;
    if (n > 0 && frameChannels > 0) {
      if (carryOffset > 0 && carryOffset * 2 >= carry[0].size()) compact();
      for (unsigned c = 0; c < format.channelCount; ++c) {
        auto& out = carry[c];
        const std::size_t at = out.size();
        out.resize(at + static_cast<std::size_t>(n), 0.0f);
        if (static_cast<int>(c) >= frameChannels) continue;  // a channel the stream dropped stays silent
        if (packed == AV_SAMPLE_FMT_FLT && planar) {
          std::memcpy(out.data() + at, f->extended_data[c], static_cast<std::size_t>(n) * sizeof(float));
          continue;
        }
        for (int i = 0; i < n; ++i)
          out[at + static_cast<std::size_t>(i)] = sampleAt(f, packed, planar, frameChannels, static_cast<int>(c), i);
      }
    }
    av_frame_unref(f);
  }
};

AudioFileReader::AudioFileReader(const std::filesystem::path& path) : impl_(std::make_unique<Impl>()) {
  auto& s = *impl_;
  s.decoder = std::make_unique<Decoder>(path);
  int rate = s.decoder->codec->sample_rate;
  int channels = s.decoder->codec->ch_layout.nb_channels;
  // The first decoded frame settles the format: some decoders only learn the real rate or
  // channel count from the data (implicitly signalled spectral band replication, for one).
  const bool primed = s.decoder->next();
  if (primed) {
    const AVFrame* f = s.decoder->frame;
    if (f->sample_rate > 0) rate = f->sample_rate;
    if (f->ch_layout.nb_channels > 0 && f->ch_layout.nb_channels <= 1024) channels = f->ch_layout.nb_channels;
  }
  s.decoder->checkRate(rate);
  s.format = AudioFormat{static_cast<double>(rate), static_cast<std::uint32_t>(channels), SampleFormat::float32, false};
  s.carry.assign(s.format.channelCount, {});
  if (primed) s.appendFrame();
  std::int64_t length = s.decoder->declaredLength(rate);
  if (length < 0) {
    // No trustworthy length in the container: count the frames with a second demuxer, from
    // packet durations when every packet has one (no decoding needed), else by decoding.
    Decoder counter(path);
    length = counter.lengthFromPackets(rate);
    if (length < 0) {
      Decoder decoding(path);
      length = 0;
      std::int64_t frames = 0;
      while (decoding.next()) {
        length += decoding.frame->nb_samples;
        av_frame_unref(decoding.frame);
        if (++frames % 256 == 0) cancellation::throwIfCancelled();
      }
    }
  }
  s.length = length;
}

AudioFileReader::~AudioFileReader() = default;

void AudioFileReader::probe(const std::filesystem::path& path) { Decoder check(path); }

const AudioFormat& AudioFileReader::processingFormat() const { return impl_->format; }
std::int64_t AudioFileReader::length() const { return impl_->length; }
std::int64_t AudioFileReader::framePosition() const { return impl_->position; }

void AudioFileReader::read(PcmBuffer& buffer, std::uint32_t frames) {
  auto& s = *impl_;
  if (!(buffer.format() == s.format))
    throw AudioFileReadError("Read buffer format " + describe(buffer.format()) + " differs from the file's " +
                             describe(s.format));
  buffer.setFrameLength(0);
  frames = std::min(frames, buffer.frameCapacity());
  if (s.position >= s.length || frames == 0) return;
  if (s.pendingError) std::rethrow_exception(std::exchange(s.pendingError, nullptr));
  try {
    while (s.available() < frames && s.decodeMore()) {}
  } catch (const AudioFileReadError&) {
    if (s.available() == 0) throw;
    s.pendingError = std::current_exception();
  }
  const std::size_t n = std::min<std::size_t>(frames, s.available());
  auto planes = buffer.floatChannelData();
  for (unsigned c = 0; c < s.format.channelCount; ++c)
    std::memcpy(planes[c], s.carry[c].data() + s.carryOffset, n * sizeof(float));
  s.carryOffset += n;
  if (s.carryOffset == s.carry[0].size()) {
    for (auto& c : s.carry) c.clear();
    s.carryOffset = 0;
  }
  s.position += static_cast<std::int64_t>(n);
  buffer.setFrameLength(static_cast<std::uint32_t>(n));
}

}  // namespace platform::media
