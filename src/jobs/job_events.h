// What a job tells its front end while it works: the build's phases and
// progress (BuildEvents), the end of the build, the check before saving,
// an apply's writing, and the saving of the output. A front end shows them
// its own way, or not at all.
//
// A front end stops a job by throwing job_cancelled()'s Error from any of
// these (a caller of the C library asked it to stop). The job unwinds as it
// does for any failure: nothing has been saved yet, and every output is
// discarded, its path as it was.
#pragma once

#include <cstdint>
#include <string>

#include "builder/build_events.h"
#include "common/byte_stream.h"
#include "common/error.h"

namespace quorvanta {

class JobEvents : public BuildEvents {
 public:
  // Create: the patch is built; its check and its saving follow.
  virtual void built() {}
  // Create: the check before saving has rebuilt and compared `done` bytes
  // of the new file, of `total` (about every MiB, and at its start and end).
  virtual void checking(std::uint64_t /*done*/, std::uint64_t /*total*/) {}
  // Apply: asked once, before the replay; true to be told `writing`.
  virtual bool follows_writing() const { return false; }
  // Apply: `written` bytes of the result so far (at the first byte, about
  // every MiB, and with the whole once all was written and checked), of
  // `total` (0 when not known).
  virtual void writing(std::uint64_t /*written*/, std::uint64_t /*total*/) {}
  // Either job: the output is complete and checked and is saved next; the
  // last event before it is.
  virtual void saving() {}
};

// The Error a front end throws from an event to stop the job:
// Error(cancelled, cancelled).
Error job_cancelled();

// A sink that passes everything on to another and tells an event, at its
// first byte and then about every MiB, how many bytes went through, of
// `total`.
class TellingSink final : public ByteSink {
 public:
  using Tell = void (JobEvents::*)(std::uint64_t done, std::uint64_t total);

  TellingSink(ByteSink& inner, JobEvents& events, Tell tell, std::uint64_t total)
      : inner_(inner), events_(events), tell_(tell), total_(total) {}

  const std::string& name() const override { return inner_.name(); }
  void append(const void* data, std::size_t length) override;
  std::uint64_t appended() const override { return appended_; }
  void commit() override { inner_.commit(); }
  void discard() noexcept override { inner_.discard(); }

  // Tells the event once more, with everything that went through as the
  // whole, unless it was told that already.
  void tell_whole();

 private:
  static constexpr std::uint64_t kStep = 1 << 20;

  ByteSink& inner_;
  JobEvents& events_;
  Tell tell_;
  std::uint64_t total_;
  std::uint64_t appended_ = 0;
  std::uint64_t told_ = 0;
  std::uint64_t next_report_ = 0;
};

}  // namespace quorvanta
