#include "platform/capture/captured_image.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace hx::capture {
namespace {

// Black in video range.
constexpr std::uint8_t kBlackLuma = 16;
constexpr std::uint8_t kNeutralChroma = 128;

}  // namespace

CapturedImage::CapturedImage(int width, int height)
    : width_(width),
      height_(height),
      bytes_(std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(width) * height * 3 / 2)) {}

std::span<const std::uint8_t> CapturedImage::plane(int index) const {
  const std::size_t luma = static_cast<std::size_t>(width_) * height_;
  if (index == 0) return {bytes_.get(), luma};
  return {bytes_.get() + luma, luma / 2};
}

std::span<std::uint8_t> CapturedImage::plane(int index) {
  const std::size_t luma = static_cast<std::size_t>(width_) * height_;
  if (index == 0) return {bytes_.get(), luma};
  return {bytes_.get() + luma, luma / 2};
}

void CapturedImage::fillBlack(int x, int y, int width, int height) {
  int left = std::clamp(x, 0, width_) & ~1;
  int top = std::clamp(y, 0, height_) & ~1;
  int right = std::clamp(x + width, 0, width_);
  int bottom = std::clamp(y + height, 0, height_);
  right += right & 1;
  bottom += bottom & 1;
  if (right <= left || bottom <= top) return;
  auto luma = plane(0);
  auto chroma = plane(1);
  for (int row = top; row < bottom; ++row) {
    std::memset(luma.data() + static_cast<std::size_t>(row) * width_ + left, kBlackLuma,
                right - left);
  }
  for (int row = top / 2; row < bottom / 2; ++row) {
    std::memset(chroma.data() + static_cast<std::size_t>(row) * width_ + left, kNeutralChroma,
                right - left);
  }
}

struct ImagePool::State {
  std::mutex mutex;
  int depth = 0;
  int out = 0;
  std::vector<std::unique_ptr<CapturedImage>> free;
};

ImagePool::ImagePool(int depth) : state_(std::make_shared<State>()) {
  state_->depth = std::max(depth, 1);
}

std::shared_ptr<CapturedImage> ImagePool::acquire(int width, int height) {
  std::unique_ptr<CapturedImage> image;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->out >= state_->depth) return nullptr;
    ++state_->out;
    while (!state_->free.empty()) {
      auto candidate = std::move(state_->free.back());
      state_->free.pop_back();
      if (candidate->width() == width && candidate->height() == height) {
        image = std::move(candidate);
        break;
      }
    }
  }
  if (!image) image = std::make_unique<CapturedImage>(width, height);
  // The pool's state outlives the pool while pictures are out.
  return std::shared_ptr<CapturedImage>(image.release(), [state = state_](CapturedImage* returned) {
    std::unique_ptr<CapturedImage> owned(returned);
    std::lock_guard lock(state->mutex);
    --state->out;
    state->free.push_back(std::move(owned));
  });
}

}  // namespace hx::capture
