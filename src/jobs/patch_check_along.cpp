#include "jobs/patch_check_along.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

namespace quorvanta {

bool PatchCheckAlong::fits(const JobInput& old_file, const JobInput& new_file) {
  return old_file.source->bytes() != nullptr && new_file.source->bytes() != nullptr;
}

std::unique_ptr<PatchCheckAlong> PatchCheckAlong::start(ByteSink& patch, JobInput& old_file, JobInput& new_file) {
  std::unique_ptr<PatchCheckAlong> check(new PatchCheckAlong(patch, old_file, new_file));
  try {
    check->thread_ = std::thread([raw = check.get()] { raw->replay(); });
  } catch (const std::system_error&) {
    // No thread to spare: the check is made once the patch is written.
    return nullptr;
  }
  return check;
}

PatchCheckAlong::PatchCheckAlong(ByteSink& patch, JobInput& old_file, JobInput& new_file)
    : sink_(*this, patch), compare_(*new_file.source), applier_(*old_file.source, compare_, patch.name()) {
  filling_.reserve(kBufferBytes);
  // The thread keeps what it replayed without allocating: it has no way to
  // fail but the replay's.
  spare_.reserve(kMostWaiting);
}

PatchCheckAlong::~PatchCheckAlong() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    ended_ = true;
  }
  handed_.notify_one();
  thread_.join();
}

void PatchCheckAlong::Tee::append(const void* data, std::size_t length) {
  patch_.append(data, length);
  check_.take(static_cast<const std::uint8_t*>(data), length);
}

void PatchCheckAlong::take(const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    const std::size_t part = std::min(length, kBufferBytes - filling_.size());
    filling_.insert(filling_.end(), data, data + part);
    data += part;
    length -= part;
    if (filling_.size() == kBufferBytes) hand_over();
  }
}

void PatchCheckAlong::hand_over() {
  std::unique_lock<std::mutex> hold(lock_);
  replayed_.wait(hold, [this] { return waiting_.size() < kMostWaiting; });
  waiting_.push_back(std::move(filling_));
  if (spare_.empty()) {
    filling_ = std::vector<std::uint8_t>();
    filling_.reserve(kBufferBytes);
  } else {
    filling_ = std::move(spare_.back());
    spare_.pop_back();
    filling_.clear();
  }
  hold.unlock();
  handed_.notify_one();
}

void PatchCheckAlong::replay() {
  bool failed = false;
  for (;;) {
    std::vector<std::uint8_t> buffer;
    {
      std::unique_lock<std::mutex> hold(lock_);
      handed_.wait(hold, [this] { return !waiting_.empty() || ended_; });
      if (stopping_ || waiting_.empty()) return;
      buffer = std::move(waiting_.front());
      waiting_.pop_front();
    }
    replayed_.notify_one();
    // Once the replay has failed the rest is only taken, so that the build
    // never waits for it; the failure is told by finish.
    if (!failed) {
      try {
        applier_.feed(buffer.data(), buffer.size());
      } catch (...) {
        failed = true;
        const std::lock_guard<std::mutex> hold(lock_);
        failure_ = std::current_exception();
      }
    }
    const std::lock_guard<std::mutex> hold(lock_);
    if (spare_.size() < kMostWaiting) spare_.push_back(std::move(buffer));
  }
}

void PatchCheckAlong::finish(const CheckedInput& old_file, const CheckedInput& new_file,
                             const std::optional<RecordedChecksums>& recorded, JobEvents* events) {
  // The check is told as a phase of its own, after the build's, as the
  // check once written tells it: from nothing to the whole new file.
  const std::uint64_t total = new_file.input.source->size();
  if (events != nullptr && total != 0) events->checking(0, total);
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!filling_.empty()) waiting_.push_back(std::move(filling_));
    ended_ = true;
  }
  handed_.notify_one();
  thread_.join();
  // The replay's own failure first, as patch_check meets it; then the end
  // of the patch: its trailer, the old file, the result.
  try {
    if (failure_) std::rethrow_exception(failure_);
    applier_.finish();
  } catch (const Error& error) {
    patch_check_refuse_failed(old_file, new_file, error);
  }
  const Trailer* trailer = applier_.trailer();
  if (trailer == nullptr || trailer->checksums != recorded.value_or(RecordedChecksums{}) || !compare_.matches()) {
    patch_check_refuse(old_file, new_file, nullptr);
  }
  if (events != nullptr && total != 0) events->checking(total, total);
}

}  // namespace quorvanta
