/*
 * Converts audio from files, PCM buffers, media sample buffers and plain float samples to the
 * target rate, 16 kHz mono float32 by default. The file, buffer and sample paths each pair a
 * SampleRateConverter with a supply block that feeds it input, and drain runs the converter until
 * the stream ends, passing on every filled output run. Buffers with more than two channels go to
 * manualResample instead, which averages and interpolates by itself. Converting a buffer borrows a
 * converter cached on the object and returns it afterwards, while files and plain samples create
 * their own.
 */
#include "engine/shared/audio/AudioConverter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>

#include "engine/shared/audio/NumberText.h"
#include "platform/concurrency/Cancellation.h"

namespace corva {

using platform::media::AudioFormat;
using platform::media::ConverterInputStatus;
using platform::media::ConverterOutputStatus;
using platform::media::PcmBuffer;
using platform::media::SampleFormat;
using platform::media::SampleRateConverter;

namespace {

constexpr std::uint32_t kMinimumBlockFrames = 4096;
constexpr std::uint32_t kOutputPadding = 4096;
// Caps both the input slice in resample and the output buffer in convertBuffer; longer audio takes
// more rounds of drain.
constexpr std::int64_t kSliceLimit = 1'048'576;
// Up-front reservations are a speed-up only; a header claiming an absurd length must not turn
// into an absurd allocation.
constexpr std::int64_t kMaxReserve = std::int64_t{1} << 26;

AudioFormat defaultTarget() { return AudioFormat{16000.0, 1, SampleFormat::float32, false}; }

// Rounds up so a fraction of a frame still has room: 4096 frames from 48000 Hz to 16000 Hz give
// 1365.33, hence 1366. The negated comparison also turns NaN into 0, and the upper cap keeps the
// cast to a 64-bit integer in range.
std::int64_t expectedFrames(double outRate, double inRate, std::int64_t frames) {
  const double e = std::ceil(outRate / inRate * static_cast<double>(frames));
  if (!(e >= 0)) return 0;
  return e > 9.0e15 ? static_cast<std::int64_t>(9.0e15) : static_cast<std::int64_t>(e);
}

void reserveFor(std::vector<float>& out, std::int64_t count) {
  out.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(count, 0, kMaxReserve)));
}

// Mono, planar float32 at the target rate can be passed on from the first plane as it is, with no
// converter.
bool isDirect(const AudioFormat& f, const AudioFormat& target) {
  return f.sampleRate == target.sampleRate && f.channelCount == 1 && f.sampleFormat == SampleFormat::float32 &&
         !f.interleaved;
}

// An ended flag and an error slot, each behind its own lock: the converter calls the input block.
class InputState {
 public:
  bool ended() {
    std::lock_guard lock(endedMutex_);
    return ended_;
  }
  void end() {
    std::lock_guard lock(endedMutex_);
    ended_ = true;
  }
  void record(std::exception_ptr error) {
    std::lock_guard lock(errorMutex_);
    // The first error is kept, as later ones may just follow from it.
    if (!error_) error_ = std::move(error);
  }
  void rethrowIfFailed() {
    // The pointer is copied under the lock and thrown after the lock is released.
    std::exception_ptr e;
    {
      std::lock_guard lock(errorMutex_);
      e = error_;
    }
    if (e) std::rethrow_exception(e);
  }

 private:
  std::mutex endedMutex_;
  bool ended_ = false;
  std::mutex errorMutex_;
  std::exception_ptr error_;
};

// Runs `converter` until the end of the stream, handing each filled output buffer to `take`.
// An error recorded by the input block wins over the converter's own status.
void drain(SampleRateConverter& converter, PcmBuffer& output, const SampleRateConverter::InputBlock& supply,
           InputState* state, const std::function<void(const PcmBuffer&)>& take) {
  while (true) {
    platform::cancellation::throwIfCancelled();
    // Cleared every round, so the length read after convert counts this round's frames alone.
    output.setFrameLength(0);
    std::string error;
    const ConverterOutputStatus status = converter.convert(output, error, supply);
    // Checked before the status because a failing supply block reports a plain end of stream;
    // without this the failure would pass for a short but complete conversion.
    if (state) state->rethrowIfFailed();
    if (status == ConverterOutputStatus::error) throw AudioConverterError::conversionFailed(error);
    // The output is taken before the end test, since the last round may both yield frames and end
    // the stream.
    if (output.frameLength() > 0) take(output);
    if (status == ConverterOutputStatus::endOfStream) return;
  }
}

}  // namespace

AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, ResamplerQuality resamplerQuality, bool debug)
    : logger_("AudioConverter"),
      targetFormat_(targetFormat.value_or(defaultTarget())),
      resamplerQuality_(resamplerQuality),
      debug_(debug) {}

AudioConverter::AudioConverter(double sampleRate, ResamplerQuality resamplerQuality, bool debug)
    : AudioConverter(AudioFormat{sampleRate, 1, SampleFormat::float32, false}, resamplerQuality, debug) {}

AudioConverter::~AudioConverter() = default;

platform::media::ResamplerRecipe AudioConverter::recipe(ResamplerQuality quality) {
  switch (quality) {
    case ResamplerQuality::fast: return platform::media::ResamplerRecipe::fast;
    case ResamplerQuality::balanced: return platform::media::ResamplerRecipe::balanced;
    case ResamplerQuality::best: return platform::media::ResamplerRecipe::best;
  }
  // Reached just for a value outside the enumerators, which is treated as balanced.
  return platform::media::ResamplerRecipe::balanced;
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& url) {
  platform::media::AudioFileReader file(url);
  std::vector<float> out;
  // The estimate is a reservation and not a limit; the vector still grows if the file yields more.
  reserveFor(out, expectedFrames(targetFormat_.sampleRate, file.processingFormat().sampleRate, file.length()) +
                      kOutputPadding);
  convertFile(file, [&out](std::span<const float> run) { out.insert(out.end(), run.begin(), run.end()); });
  return out;
}

std::vector<float> AudioConverter::resampleAudioFile(const std::string& path) {
  return resampleAudioFile(std::filesystem::path(path));
}

// Streams the file to emit in runs, as mono float32 whatever channel count the target has. Each
// span points into a buffer that the next round overwrites, so emit must copy what it wants to
// keep.
void AudioConverter::convertFile(platform::media::AudioFileReader& file, const Emit& emit) {
  auto output = AudioFormat::make(targetFormat_.sampleRate, 1, SampleFormat::float32, false);
  if (!output) throw AudioConverterError::failedToCreateSourceFormat();
  const AudioFormat& processing = file.processingFormat();

  // A block holds about one second of audio, but at least 4096 frames: 48000 at 48 kHz, 4096 at 2
  // kHz. The cap keeps the cast to 32 bits in range and bounds the allocation when a header claims
  // a huge rate.
  const double rate = std::min(processing.sampleRate, 16.0 * 1024 * 1024);
  const std::uint32_t block = std::max(kMinimumBlockFrames, static_cast<std::uint32_t>(rate));
  auto input = PcmBuffer::make(processing, block);
  if (!input) throw AudioConverterError::failedToCreateBuffer();

  bool hasRead = false;
  // Clamped at 0 so a position past the stated length cannot become a huge unsigned read size in
  // nextRead.
  auto framesLeft = [&file] { return std::max<std::int64_t>(0, file.length() - file.framePosition()); };
  auto nextRead = [&] { return static_cast<std::uint32_t>(std::min<std::int64_t>(block, framesLeft())); };
  // A read error within the last block of a file that already gave data counts as its end.
  auto tolerated = [&] {
    const std::int64_t left = framesLeft();
    // With a block of 48000, a failure with 30000 frames left is accepted after an earlier good
    // read, while one with 60000 left is passed on as an error.
    if (!hasRead || left > block) return false;
    logger_.warning("Read failed " + std::to_string(left) +
                    " frames before the estimated end; treating it as end of file");
    return true;
  };

  if (isDirect(processing, *output)) {
    while (file.framePosition() < file.length()) {
      platform::cancellation::throwIfCancelled();
      try {
        file.read(*input, nextRead());
      } catch (const platform::media::AudioFileReadError&) {
        if (tolerated()) return;
        throw;
      }
      const std::uint32_t got = input->frameLength();
      // A read that yields nothing would not move the position, so the loop must stop here.
      if (got == 0) break;
      hasRead = true;
      emit(std::span<const float>(input->floatChannelData()[0], got));
    }
    return;
  }

  auto converter = SampleRateConverter::create(processing, *output, recipe(resamplerQuality_));
  if (!converter) throw AudioConverterError::failedToCreateConverter();
  const std::int64_t outFrames = expectedFrames(output->sampleRate, processing.sampleRate, block) + kOutputPadding;
  // Frame capacity is a 32-bit count; a larger figure would wrap in the cast, so it becomes an
  // empty optional and fails below.
  auto outBuffer =
      outFrames <= UINT32_MAX ? PcmBuffer::make(*output, static_cast<std::uint32_t>(outFrames)) : std::nullopt;
  if (!outBuffer) throw AudioConverterError::failedToCreateBuffer();

  InputState state;
  // Status starts as end of stream, so each early return of null ends the input, and the success
  // path alone changes it. Exceptions are stored in state instead of passing through the
  // converter, and drain rethrows them. The same input buffer is refilled on each call.
  const SampleRateConverter::InputBlock supply = [&](std::uint32_t, ConverterInputStatus& status) -> const PcmBuffer* {
    status = ConverterInputStatus::endOfStream;
    if (state.ended()) return nullptr;
    if (framesLeft() == 0) {
      state.end();
      return nullptr;
    }
    try {
      file.read(*input, nextRead());
    } catch (const platform::media::AudioFileReadError&) {
      // A tolerated read error is not recorded, so the converter sees a normal end and the audio
      // gathered so far is kept.
      if (!tolerated()) state.record(std::current_exception());
      state.end();
      return nullptr;
    } catch (...) {
      state.record(std::current_exception());
      state.end();
      return nullptr;
    }
    if (input->frameLength() == 0) {
      state.end();
      return nullptr;
    }
    hasRead = true;
    status = ConverterInputStatus::haveData;
    return &*input;
  };

  drain(*converter, *outBuffer, supply, &state,
        [&emit](const PcmBuffer& out) { emit(std::span<const float>(out.floatChannelData()[0], out.frameLength())); });
}

std::vector<float> AudioConverter::resampleBuffer(const PcmBuffer& buffer) {
  const AudioFormat& f = buffer.format();
  // An exact format match needs no converter, so the samples are copied straight from the buffer.
  if (f.sampleRate == targetFormat_.sampleRate && f.channelCount == targetFormat_.channelCount &&
      f.sampleFormat == targetFormat_.sampleFormat && f.interleaved == targetFormat_.interleaved) {
    auto planes = buffer.floatChannelData();
    if (planes.empty() || buffer.frameLength() == 0) return {};
    return std::vector<float>(planes[0], planes[0] + buffer.frameLength());
  }
  return convertBuffer(buffer);
}

std::unique_ptr<SampleRateConverter> AudioConverter::takeConverter(const AudioFormat& input,
                                                                   const AudioFormat& output) {
  std::unique_ptr<SampleRateConverter> cached;
  {
    std::lock_guard lock(cacheMutex_);
    // Moving the converter out gives this call sole use of it. A second thread arriving meanwhile
    // finds the cache empty and creates its own.
    cached = std::move(cachedConverter_);
  }
  // A cached converter for other formats or another quality is dropped, and a new one takes its
  // place when putBackConverter runs.
  if (cached && cached->inputFormat() == input && cached->outputFormat() == output &&
      cached->recipe() == recipe(resamplerQuality_)) {
    // The converter has already been run on an earlier stream, so it is reset before it gets
    // unrelated audio.
    cached->reset();
    return cached;
  }
  auto created = SampleRateConverter::create(input, output, recipe(resamplerQuality_));
  if (!created) throw AudioConverterError::failedToCreateConverter();
  return created;
}

void AudioConverter::putBackConverter(std::unique_ptr<SampleRateConverter> converter) {
  std::lock_guard lock(cacheMutex_);
  cachedConverter_ = std::move(converter);
}

std::vector<float> AudioConverter::convertBuffer(const PcmBuffer& original) {
  if (original.format().channelCount > 2) return manualResample(original);

  // The resampler takes float samples; integer buffers are widened first.
  std::optional<PcmBuffer> widened;
  const PcmBuffer* buffer = &original;
  if (original.format().sampleFormat != SampleFormat::float32) {
    widened = platform::media::toFloat32(original);
    if (!widened) throw AudioConverterError::failedToCreateBuffer();
    buffer = &*widened;
  }
  const AudioFormat& in = buffer->format();
  const std::int64_t frames = buffer->frameLength();

  auto converter = takeConverter(in, targetFormat_);
  // Returns the converter on every exit, including a throw from drain or a failed allocation. It
  // is declared after converter and so destroyed first, while the pointer it refers to is still
  // alive.
  struct PutBack {
    AudioConverter* self;
    std::unique_ptr<SampleRateConverter>& converter;
    ~PutBack() { self->putBackConverter(std::move(converter)); }
  } putBack{this, converter};

  const std::int64_t expected = expectedFrames(targetFormat_.sampleRate, in.sampleRate, frames);
  // Between 4096 and 1048576 frames: 16000 expected frames give 20096, and ten million give the
  // cap. The buffer may be smaller than the whole result because drain empties and refills it.
  const std::int64_t capacity = std::max<std::int64_t>(4096, std::min<std::int64_t>(kSliceLimit, expected + 4096));
  auto outBuffer = PcmBuffer::make(targetFormat_, static_cast<std::uint32_t>(capacity));
  if (!outBuffer) throw AudioConverterError::failedToCreateBuffer();
  std::vector<float> out;
  reserveFor(out, expected * targetFormat_.channelCount);

  std::mutex givenMutex;
  bool given = false;
  // Hands over the entire buffer on the first call and ends the stream on the next. It passes a
  // pointer to the caller's or the widened buffer, both of which outlive drain.
  const SampleRateConverter::InputBlock supply = [&](std::uint32_t, ConverterInputStatus& status) -> const PcmBuffer* {
    std::lock_guard lock(givenMutex);
    if (given) {
      status = ConverterInputStatus::endOfStream;
      return nullptr;
    }
    given = true;
    status = ConverterInputStatus::haveData;
    return buffer;
  };
  // An interleaved target keeps all channels in one plane, so 100 stereo frames append 200 floats.
  const std::size_t samplesPerFrame = targetFormat_.interleaved ? targetFormat_.channelCount : 1;
  drain(*converter, *outBuffer, supply, nullptr, [&](const PcmBuffer& run) {
    const float* p = run.floatChannelData()[0];
    out.insert(out.end(), p, p + run.frameLength() * samplesPerFrame);
  });
  if (debug_) {
    logger_.debug("Audio conversion: " + std::to_string(frames) + " samples → " + std::to_string(out.size()) +
                  " samples, ratio: " + numberText(static_cast<double>(out.size()) / static_cast<double>(frames)));
  }
  return out;
}

// Averages the channels with equal weight, then changes the rate by linear interpolation. The
// result is mono whatever the target's channel count, and the quality setting plays no part.
std::vector<float> AudioConverter::manualResample(const PcmBuffer& buffer) {
  const AudioFormat& f = buffer.format();
  auto planes = buffer.floatChannelData();
  if (planes.empty()) throw AudioConverterError::failedToCreateBuffer();
  const std::size_t frames = buffer.frameLength();
  const std::uint32_t channels = f.channelCount;

  std::vector<float> mono(frames, 0.0f);
  const float scale = 1.0f / static_cast<float>(channels);
  // Interleaved samples all sit in plane 0, with channel c of frame i at i * channels + c; planar
  // data has a plane for each channel.
  if (f.interleaved) {
    const float* p = planes[0];
    for (std::size_t i = 0; i < frames; ++i) {
      float sum = 0;
      for (std::uint32_t c = 0; c < channels; ++c) sum += p[i * channels + c];
      mono[i] = sum * scale;
    }
  } else {
    for (std::uint32_t c = 0; c < channels; ++c)
      for (std::size_t i = 0; i < frames; ++i) mono[i] += planes[c][i];
    for (auto& v : mono) v *= scale;
  }

  const double inRate = f.sampleRate;
  const double outRate = targetFormat_.sampleRate;
  std::vector<float> out;
  if (inRate == outRate) {
    out = std::move(mono);
  } else {
    // Input frames per output frame: 3 from 48000 to 16000 Hz, so 4800 frames become 1600. From
    // 8000 to 16000 it is 0.5, and output 3 sits at position 1.5, halfway between input frames 1
    // and 2.
    const double step = inRate / outRate;
    const auto count = static_cast<std::size_t>(static_cast<double>(frames) / step);
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const double position = step * static_cast<double>(i);
      const auto k = static_cast<std::size_t>(position);
      const auto frac = static_cast<float>(position - static_cast<double>(k));
      // The last input frame has no successor to blend with, so it is held: 4 frames at step 0.5
      // put output 7 at 3.5, which takes frame 3. The zero case keeps a position at or past the
      // end from reading outside mono.
      if (k + 1 < frames)
        out[i] = (1.0f - frac) * mono[k] + frac * mono[k + 1];
      else if (k < frames)
        out[i] = mono[k];
      else
        out[i] = 0.0f;
    }
  }
  if (debug_) {
    logger_.debug("Manual resampling: " + std::to_string(channels) + " channels → mono, " + numberText(inRate) +
                  "Hz → " + numberText(outRate) + "Hz");
  }
  return out;
}

// Takes the samples as mono. Empty input gives an empty result, and a matching rate gives a plain
// copy; otherwise the input is fed in slices through one reused buffer.
std::vector<float> AudioConverter::resample(std::span<const float> samples, double sourceSampleRate) {
  if (samples.empty()) return {};
  if (sourceSampleRate == targetFormat_.sampleRate) return std::vector<float>(samples.begin(), samples.end());
  auto in = AudioFormat::make(sourceSampleRate, 1);
  auto outFormat = AudioFormat::make(targetFormat_.sampleRate, 1);
  if (!in || !outFormat) throw AudioConverterError::failedToCreateSourceFormat();
  auto converter = SampleRateConverter::create(*in, *outFormat, recipe(resamplerQuality_));
  if (!converter) throw AudioConverterError::failedToCreateConverter();

  const auto count = static_cast<std::int64_t>(samples.size());
  // 2500000 samples go in as two slices of 1048576 and one of 402848, so the input buffer stays
  // bounded however long the audio is.
  const std::int64_t slice = std::min(count, kSliceLimit);
  auto input = PcmBuffer::make(*in, static_cast<std::uint32_t>(std::max<std::int64_t>(1, slice)));
  const std::int64_t outFrames = expectedFrames(outFormat->sampleRate, in->sampleRate, slice) + kOutputPadding;
  auto outBuffer =
      outFrames <= UINT32_MAX ? PcmBuffer::make(*outFormat, static_cast<std::uint32_t>(outFrames)) : std::nullopt;
  if (!input || !outBuffer) throw AudioConverterError::failedToCreateBuffer();
  std::vector<float> out;
  reserveFor(out, expectedFrames(outFormat->sampleRate, in->sampleRate, count) + kOutputPadding);

  InputState state;
  std::int64_t offset = 0;
  const SampleRateConverter::InputBlock supply = [&](std::uint32_t, ConverterInputStatus& status) -> const PcmBuffer* {
    status = ConverterInputStatus::endOfStream;
    if (state.ended()) return nullptr;
    while (offset < count) {
      const std::int64_t n = std::min(slice, count - offset);
      // Guards the copy below, which would otherwise write past the end of the input buffer.
      if (n > input->frameCapacity()) {
        state.record(std::make_exception_ptr(AudioConverterError::failedToCreateBuffer()));
        state.end();
        return nullptr;
      }
      std::copy_n(samples.data() + offset, n, input->floatChannelData()[0]);
      input->setFrameLength(static_cast<std::uint32_t>(n));
      // Advanced before returning, so the next call continues after this slice; once offset
      // reaches count, the stream ends.
      offset += n;
      status = ConverterInputStatus::haveData;
      return &*input;
    }
    state.end();
    return nullptr;
  };
  drain(*converter, *outBuffer, supply, &state, [&out](const PcmBuffer& run) {
    const float* p = run.floatChannelData()[0];
    out.insert(out.end(), p, p + run.frameLength());
  });
  if (debug_) {
    logger_.debug("Audio resample: " + std::to_string(count) + " samples → " + std::to_string(out.size()) +
                  " samples, ratio: " +
                  numberText(static_cast<double>(out.size()) / static_cast<double>(std::max<std::int64_t>(count, 1))));
  }
  return out;
}

std::vector<float> AudioConverter::resampleSampleBuffer(const platform::media::MediaSampleBuffer& sampleBuffer) {
  if (!sampleBuffer.formatDescription) throw AudioConverterError::sampleBufferFormatMissing();
  auto format = platform::media::makeFormat(*sampleBuffer.formatDescription);
  if (!format) throw AudioConverterError::failedToCreateSourceFormat();
  // The count is signed 64-bit but a buffer takes 32 bits, so values that would wrap in the cast
  // are refused first.
  if (sampleBuffer.sampleCount < 0 || sampleBuffer.sampleCount > UINT32_MAX)
    throw AudioConverterError::failedToCreateBuffer();
  // A count of zero still asks for a buffer of one frame.
  auto buffer =
      PcmBuffer::make(*format, static_cast<std::uint32_t>(std::max<std::int64_t>(1, sampleBuffer.sampleCount)));
  if (!buffer) throw AudioConverterError::failedToCreateBuffer();
  const std::int32_t status = sampleBuffer.copyPcmData(*buffer);
  if (status != 0) throw AudioConverterError::sampleBufferCopyFailed(status);
  // Goes straight to convertBuffer, so audio already in the target format takes the converter path
  // too, unlike in resampleBuffer.
  return convertBuffer(*buffer);
}

}  // namespace corva
