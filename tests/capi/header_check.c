/* The library's header as a C99 program sees it, with every warning an
 * error: it must compile as C, and its types must be what it documents. */
#include "quorvanta.h"

int quorvanta_header_check_c(void);

int quorvanta_header_check_c(void) {
  qv_options options;
  qv_error err;
  qv_progress_fn progress = 0;
  qv_options_init(&options);
  err.code = QV_OK;
  err.message[0] = '\0';
  options.progress = progress;
  return options.checksum == 1 && options.verify == 1 && options.threads == 0 && options.gzip == 0 && options.xz == 0 &&
         options.best == 0 && options.progress == 0 && options.user == 0 && err.code == 0 &&
         sizeof err.message == 1024 && QV_ERROR_INTERNAL == 12;
}
