// What the create engine tells its front end while it works.
//
// The engine never prints: it reports each phase as it begins and the
// progress of the walk, and the front end shows them its own way (the
// interactive tool prints a line for each phase and "\r%d%%"; a library
// caller may show nothing). A front end may stop the build by throwing from
// either (a library caller cancelled it): the engine unwinds as it does for
// its own failures, so neither is called where unwinding would leave work
// behind, such as while threads of its own run.
#pragma once

#include <cstdint>

namespace quorvanta {

enum class BuildPhase { indexing, loading, analysing };

class BuildEvents {
 public:
  virtual ~BuildEvents() = default;
  // A phase begins; they come in the order of the enum, each once.
  virtual void phase(BuildPhase) {}
  // The walk's percentage changed (it only grows, 1 to 99).
  virtual void progress(std::int32_t) {}
};

}  // namespace quorvanta
