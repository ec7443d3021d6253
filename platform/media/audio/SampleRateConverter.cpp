/*
 * Pulls float32 blocks from a callback, mixes them to the output's channel count, resamples them
 * through soxr and appends the result to the caller's buffer. Input is staged interleaved in
 * `pending`, and each round of output passes through `outStage` before being scattered into the
 * output's layout. Both stages and the end-of-stream flags live in `Impl` and survive between
 * `convert` calls, so a block larger than the output's room is finished by later calls. After the
 * end of a stream, `reset` must come before a new one.
 */
#include "platform/media/audio/SampleRateConverter.h"

#include <soxr.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace platform::media {

struct SampleRateConverter::Impl {
  AudioFormat input;
  AudioFormat output;
  ResamplerRecipe recipe = ResamplerRecipe::balanced;
  unsigned channels = 1;  // channels through the resampler (the output's)
  soxr_t soxr = nullptr;  // null when the rates are equal: frames are copied through
  // Staged input, interleaved in the output's channel count.
  std::vector<float> pending;
  // Both count frames, not floats. Input is needed once the offset reaches the frame count.
  std::size_t pendingFrames = 0;
  std::size_t pendingOffset = 0;
  std::vector<float> outStage;
  // `inputEnded` stops further calls to the callback while the tail is drained; `finished` means
  // the tail is out too, and later `convert` calls return at once.
  bool inputEnded = false;
  bool finished = false;

  ~Impl() {
    if (soxr) soxr_delete(soxr);
  }

  // Overwrites whatever was staged, so it may run only when the previous block is used up. The
  // samples are copied, so the callback's buffer is not needed after this returns.
  void stage(const PcmBuffer& buffer) {
    const std::size_t frames = buffer.frameLength();
    const unsigned inChannels = input.channelCount;
    pending.resize(frames * channels);
    pendingFrames = frames;
    pendingOffset = 0;
    auto planes = buffer.floatChannelData();
    auto sample = [&](std::size_t frame, unsigned ch) -> float {
      return input.interleaved ? planes[0][frame * inChannels + ch] : planes[ch][frame];
    };
    if (channels == inChannels) {
      // One channel, or interleaved input, already has the staged layout and can be copied whole.
      if (channels == 1 || input.interleaved) {
        std::memcpy(pending.data(), planes[0], frames * channels * sizeof(float));
      } else {
        for (std::size_t i = 0; i < frames; ++i)
          for (unsigned c = 0; c < channels; ++c) pending[i * channels + c] = planes[c][i];
      }
      return;
    }
    // Down-mix to mono with equal weights so no channel is lost.
    const float scale = 1.0f / static_cast<float>(inChannels);
    // Only reached with one output channel, since `create` refuses any other mismatch; `pending`
    // therefore holds one float per frame. Stereo samples 0.5 and -0.1 become 0.4 * 0.5 = 0.2.
    if (!input.interleaved) {
      std::fill(pending.begin(), pending.end(), 0.0f);
      for (unsigned c = 0; c < inChannels; ++c) {
        const float* src = planes[c];
        for (std::size_t i = 0; i < frames; ++i) pending[i] += src[i];
      }
      for (std::size_t i = 0; i < frames; ++i) pending[i] *= scale;
    } else {
      for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (unsigned c = 0; c < inChannels; ++c) sum += sample(i, c);
        pending[i] = sum * scale;
      }
    }
  }

  // `at` is a frame index into `out`, so frames already there are kept.
  void scatter(PcmBuffer& out, std::size_t at, std::size_t frames) {
    auto planes = out.floatChannelData();
    if (channels == 1 || output.interleaved) {
      std::memcpy(planes[0] + at * channels, outStage.data(), frames * channels * sizeof(float));
      return;
    }
    for (std::size_t i = 0; i < frames; ++i)
      for (unsigned c = 0; c < channels; ++c) planes[c][at + i] = outStage[i * channels + c];
  }
};

std::unique_ptr<SampleRateConverter> SampleRateConverter::create(const AudioFormat& input, const AudioFormat& output,
                                                                 ResamplerRecipe recipe) {
  // `stage` and `scatter` index the float views directly, and those are empty for other sample
  // types.
  if (input.sampleFormat != SampleFormat::float32 || output.sampleFormat != SampleFormat::float32) return nullptr;
  if (!AudioFormat::make(input.sampleRate, input.channelCount) ||
      !AudioFormat::make(output.sampleRate, output.channelCount))
    return nullptr;
  if (output.channelCount != 1 && output.channelCount != input.channelCount) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->input = input;
  impl->output = output;
  impl->recipe = recipe;
  impl->channels = output.channelCount;
  if (input.sampleRate != output.sampleRate) {
    unsigned long q = SOXR_HQ;
    switch (recipe) {
      case ResamplerRecipe::fast: q = SOXR_MQ; break;
      case ResamplerRecipe::balanced: q = SOXR_HQ; break;
      case ResamplerRecipe::best: q = SOXR_VHQ; break;
    }
    soxr_error_t err = nullptr;
    // Interleaved on both sides, to match how `pending` and `outStage` are laid out.
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(q, 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    impl->soxr = soxr_create(input.sampleRate, output.sampleRate, impl->channels, &err, &io, &quality, &runtime);
    if (err || !impl->soxr) return nullptr;
  }
  return std::unique_ptr<SampleRateConverter>(new SampleRateConverter(std::move(impl)));
}

SampleRateConverter::SampleRateConverter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SampleRateConverter::~SampleRateConverter() = default;

const AudioFormat& SampleRateConverter::inputFormat() const { return impl_->input; }
const AudioFormat& SampleRateConverter::outputFormat() const { return impl_->output; }
ResamplerRecipe SampleRateConverter::recipe() const { return impl_->recipe; }

void SampleRateConverter::reset() {
  auto& s = *impl_;
  // Clearing drops the signal held inside soxr but keeps its rates and quality, so the converter
  // need not be rebuilt.
  if (s.soxr) soxr_clear(s.soxr);
  s.pendingFrames = s.pendingOffset = 0;
  s.inputEnded = s.finished = false;
}

// Loops until the output is full, the input runs dry or the stream ends. With equal rates, room
// for 1024 frames and blocks of 700, it takes 700, then 324 of the second block, and leaves 376
// staged for the next call.
ConverterOutputStatus SampleRateConverter::convert(PcmBuffer& output, std::string& error, const InputBlock& input) {
  auto& s = *impl_;
  if (!(output.format() == s.output)) {
    error = "output buffer format " + describe(output.format()) + " differs from " + describe(s.output);
    return ConverterOutputStatus::error;
  }
  if (s.finished) return ConverterOutputStatus::endOfStream;
  const std::size_t ch = s.channels;
  const std::size_t startLength = output.frameLength();
  std::size_t written = startLength;
  const std::size_t capacity = output.frameCapacity();
  while (written < capacity) {
    if (s.pendingOffset >= s.pendingFrames && !s.inputEnded) {
      // Preset to the end of the stream, so a callback that returns null without setting a status
      // ends the input.
      ConverterInputStatus status = ConverterInputStatus::endOfStream;
      // The number passed is the free room in output frames, not scaled by the rate ratio. It is a
      // hint: the block returned may be shorter or longer and is staged whole.
      const PcmBuffer* in =
          input(static_cast<std::uint32_t>(std::min<std::size_t>(capacity - written, UINT32_MAX)), status);
      if (status == ConverterInputStatus::haveData && in) {
        if (!(in->format() == s.input)) {
          error = "input buffer format " + describe(in->format()) + " differs from " + describe(s.input);
          output.setFrameLength(static_cast<std::uint32_t>(written));
          return ConverterOutputStatus::error;
        }
        s.stage(*in);
        // Goes back to test the staged frames again; an empty block leaves none, so the callback
        // is asked again straight away.
        continue;
      }
      if (status == ConverterInputStatus::noDataNow) {
        output.setFrameLength(static_cast<std::uint32_t>(written));
        // Frames written before the input ran dry are reported as data; the caller sees
        // `inputRanDry` only from a call that added nothing.
        return written > startLength ? ConverterOutputStatus::haveData : ConverterOutputStatus::inputRanDry;
      }
      s.inputEnded = true;
    }
    const std::size_t room = capacity - written;
    s.outStage.resize(room * ch);
    std::size_t produced = 0;
    // True only after the input has ended, because the branch above otherwise stages a block or
    // returns.
    const bool flushing = s.pendingOffset >= s.pendingFrames;
    if (!s.soxr) {
      produced = std::min(room, s.pendingFrames - s.pendingOffset);
      std::memcpy(s.outStage.data(), s.pending.data() + s.pendingOffset * ch, produced * ch * sizeof(float));
      s.pendingOffset += produced;
    } else {
      std::size_t used = 0;
      // A null input tells soxr that no more is coming, so it releases the frames its filter still
      // holds. Otherwise it may take fewer frames than offered, and `used` keeps the rest staged.
      soxr_error_t err =
          flushing ? soxr_process(s.soxr, nullptr, 0, nullptr, s.outStage.data(), room, &produced)
                   : soxr_process(s.soxr, s.pending.data() + s.pendingOffset * ch, s.pendingFrames - s.pendingOffset,
                                  &used, s.outStage.data(), room, &produced);
      if (err) {
        error = err;
        output.setFrameLength(static_cast<std::uint32_t>(written));
        return ConverterOutputStatus::error;
      }
      s.pendingOffset += used;
    }
    if (produced) {
      s.scatter(output, written, produced);
      written += produced;
    }
    // The end is known only when a flush yields nothing. If the tail exactly fills the output,
    // this call returns `haveData` and the next one reports the end.
    if (flushing && produced == 0) {
      s.finished = true;
      output.setFrameLength(static_cast<std::uint32_t>(written));
      return ConverterOutputStatus::endOfStream;
    }
  }
  output.setFrameLength(static_cast<std::uint32_t>(written));
  return ConverterOutputStatus::haveData;
}

}  // namespace platform::media
