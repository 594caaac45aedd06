#include "common/video/desktop_hevc_decoder.h"

#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "core/base/big_endian.h"
#include "core/base/time.h"

namespace hx {
namespace {

constexpr int kVpsNalType = 32;
constexpr int kSpsNalType = 33;
constexpr int kPpsNalType = 34;
// Samples the decoder may swallow without a picture before their contexts
// are dropped, oldest first; a low-delay stream returns each at once.
constexpr std::size_t kMaxWaitingDecodes = 32;

void writeToStandardError(std::string_view line) {
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

DesktopHEVCDecoder::DesktopHEVCDecoder(std::shared_ptr<DesktopDecoderRelay> failures)
    : DesktopHEVCDecoder(std::move(failures), Options{}) {}

DesktopHEVCDecoder::DesktopHEVCDecoder(std::shared_ptr<DesktopDecoderRelay> failures,
                                       Options options)
    : failures_(std::move(failures)),
      traceSink_(options.traceSink ? std::move(options.traceSink)
                                   : TraceSink(writeToStandardError)),
      sessionFactory_(options.sessionFactory
                          ? std::move(options.sessionFactory)
                          : SessionFactory(video::HevcDecompressionSession::create)),
      decodingSupported_(options.decodingSupported
                             ? std::move(options.decodingSupported)
                             : std::function<bool()>(video::hevcDecodingSupported)) {
  if (options.trace) {
    trace_ = *options.trace;
  } else {
    const char* value = std::getenv("HX_HEVC_TRACE");
    trace_ = value && std::string_view(value) == "1";
  }
  if (trace_) video::showDecoderDiagnostics(true);
}

DesktopHEVCDecoder::~DesktopHEVCDecoder() { release(); }

void DesktopHEVCDecoder::setCallback(Callback callback) { callback_.set(std::move(callback)); }

int DesktopHEVCDecoder::startDecode(int) {
  if (decodingSupported_()) return 0;
  if (failures_) failures_->reportFailure();
  return -1;
}

int DesktopHEVCDecoder::release() {
  dropSession();
  parameterSets_.clear();
  contexts_.clear();
  return 0;
}

std::string DesktopHEVCDecoder::implementationName() const { return "libavcodec HEVC"; }

std::vector<ByteView> DesktopHEVCDecoder::splitAnnexB(ByteView buffer) {
  std::vector<ByteView> units;
  if (buffer.size() < 3) return units;
  // Start codes as [begin, end) positions.
  std::vector<std::pair<std::size_t, std::size_t>> codes;
  for (std::size_t p = 2; p < buffer.size(); ++p) {
    if (buffer[p] != 1 || buffer[p - 1] != 0 || buffer[p - 2] != 0) continue;
    const std::size_t begin = p >= 3 && buffer[p - 3] == 0 ? p - 3 : p - 2;
    codes.emplace_back(begin, p + 1);
  }
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::size_t from = codes[i].second;
    const std::size_t to = i + 1 < codes.size() ? codes[i + 1].first : buffer.size();
    if (to >= from + 2) units.push_back(buffer.subspan(from, to - from));
  }
  return units;
}

int DesktopHEVCDecoder::decode(const EncodedImage& image, bool, std::int64_t renderTimeMs) {
  if (failures_ && failures_->takeReset()) release();

  const auto units = splitAnnexB(image.buffer);
  if (units.empty()) return -1;

  if (trace_ && image.frameType == VideoFrameType::key) {
    const auto uptimeMs =
        std::chrono::duration_cast<milliseconds>(MonotonicClock::now().time_since_epoch()).count();
    traceSink_("HEVC decode key bytes=" + std::to_string(image.buffer.size()) +
               " at=" + std::to_string(uptimeMs) + " render=" + std::to_string(renderTimeMs) +
               " rtp=" + std::to_string(image.timeStamp) + "\n");
  }

  bool parameterSetsChanged = false;
  std::vector<ByteView> pictureUnits;
  std::size_t sampleSize = 0;
  for (ByteView unit : units) {
    const int type = (unit[0] >> 1) & 0x3f;
    if (type == kVpsNalType || type == kSpsNalType || type == kPpsNalType) {
      auto found = parameterSets_.find(type);
      if (found == parameterSets_.end() ||
          !std::equal(found->second.begin(), found->second.end(), unit.begin(), unit.end())) {
        parameterSets_[type] = Bytes(unit.begin(), unit.end());
        parameterSetsChanged = true;
      }
      continue;
    }
    if (unit.size() > std::numeric_limits<std::uint32_t>::max()) return -1;
    pictureUnits.push_back(unit);
    sampleSize += unit.size() + 4;
  }

  if (parameterSetsChanged || !session_) {
    if (!parameterSets_.contains(kVpsNalType) || !parameterSets_.contains(kSpsNalType) ||
        !parameterSets_.contains(kPpsNalType)) {
      return -1;
    }
    dropSession();
    auto made = sessionFactory_(
        parameterSets_[kVpsNalType], parameterSets_[kSpsNalType], parameterSets_[kPpsNalType],
        [this](video::DecodeStatus status, std::shared_ptr<const PixelBuffer> picture,
               std::uint64_t reference) { onDecoded(status, std::move(picture), reference); });
    if (auto* refusal = std::get_if<video::HevcDecompressionSession::Refusal>(&made)) {
      if (*refusal == video::HevcDecompressionSession::Refusal::sessionFailed && failures_)
        failures_->reportFailure();
      return -1;
    }
    session_ = std::move(std::get<0>(made));
  }

  if (sampleSize == 0 || !session_) return 0;

  // One access unit, one sample: every picture unit behind its 4-byte length.
  sample_.clear();
  sample_.reserve(sampleSize);
  for (ByteView unit : pictureUnits) {
    appendBigEndian(sample_, static_cast<std::uint32_t>(unit.size()));
    sample_.insert(sample_.end(), unit.begin(), unit.end());
  }

  const std::uint64_t reference = nextReference_++;
  contexts_[reference] = {image.timeStamp, image.captureTimeMs};
  while (contexts_.size() > kMaxWaitingDecodes) contexts_.erase(contexts_.begin());

  const video::DecodeStatus status = session_->decode(sample_, reference);
  if (status == video::DecodeStatus::malfunction && failures_) failures_->reportFailure();
  if (status != video::DecodeStatus::ok) {
    contexts_.erase(reference);
    return -1;
  }
  return 0;
}

void DesktopHEVCDecoder::onDecoded(video::DecodeStatus status,
                                   std::shared_ptr<const PixelBuffer> picture,
                                   std::uint64_t reference) {
  const auto found = contexts_.find(reference);
  if (found == contexts_.end()) return;
  const DecodeContext context = found->second;
  contexts_.erase(found);
  if (status != video::DecodeStatus::ok || !picture) return;

  callback_.deliver(DecodedVideoFrame{std::move(picture), captureNanoseconds(context.captureMS), context.timeStamp});
}

void DesktopHEVCDecoder::dropSession() {
  if (!session_) return;
  session_->waitForAsynchronousFrames();
  session_.reset();
}

}  // namespace hx
