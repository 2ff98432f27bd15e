#include "frontend/process_setup.h"

#include <cstdlib>  // defines __GLIBC__ where it applies
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "common/output_file.h"
#include "frontend/console.h"
#include "platform/interrupt.h"
#include "platform/mapping.h"
#include "platform/platform.h"

namespace quorvanta {

void process_setup() {
  install_out_of_memory_handler();
#if defined(__GLIBC__)
  // A run allocates a few large buffers, frees them and allocates the next
  // (the builder's index and caches, then the verification's old file).
  // Kept in the process instead of handed back, freed memory is reused
  // without the system faulting in and clearing fresh pages again.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
  platform::console_use_utf8();
  platform::interrupt_cleanup_install();
  platform::mapping_guard_install();
  console_at_end(OutputFile::discard_all_pending);
}

}  // namespace quorvanta
