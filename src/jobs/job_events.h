// What a job tells its front end while it works: the build's phases and
// progress (BuildEvents), the end of the build, and an apply's writing.
// A front end shows them its own way, or not at all.
#pragma once

#include <cstdint>

#include "builder/build_events.h"

namespace quorvanta {

class JobEvents : public BuildEvents {
 public:
  // Create: the patch is built; its check and its saving follow.
  virtual void built() {}
  // Apply: asked once, before the replay; true to be told `writing`.
  virtual bool follows_writing() const { return false; }
  // Apply: `written` bytes of the result so far (about every MiB), of
  // `total` (0 when not known).
  virtual void writing(std::uint64_t /*written*/, std::uint64_t /*total*/) {}
};

}  // namespace quorvanta
