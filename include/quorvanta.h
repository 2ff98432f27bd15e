/*
 * quorvanta.h: the Quorvanta C library, libquorvanta.
 *
 * Makes and applies byte-level patches of single files, exactly as the
 * quorvanta tools do: a patch made here is byte for byte the one
 * `quorvanta create` makes from the same files with the same options, and
 * every patch the tools accept is accepted here.
 *
 * Usable from C (C99 or later) and C++. Link with -lquorvanta (pkg-config
 * package "quorvanta"; CMake: find_package(Quorvanta), target
 * Quorvanta::quorvanta, or Quorvanta::quorvanta_static).
 *
 * Conventions of every function below:
 *
 *  - The result is err->code: QV_OK (0) on success, one of the QV_ERROR_
 *    codes otherwise. `err` may be NULL when the caller wants the code
 *    only; otherwise it is always filled: code 0 and an empty message on
 *    success, or the code and the message: one line of text without a line
 *    end, the words `quorvanta` prints for the same failure after its
 *    "quorvanta: ", in the form
 *        PATH: WHAT WENT WRONG[: THE SYSTEM'S REASON][; nothing was saved]
 *    (control bytes of names shown as "?"). A message longer than the field
 *    is cut at a character boundary and ends in "...".
 *  - `o` may be NULL for the defaults (qv_options_init).
 *  - Paths are given to the operating system as they are (on Windows, in
 *    the system's ANSI code page). Files of 2 GiB or more are refused.
 *  - Outputs of the file functions reach their path only when complete:
 *    the output is written to a temporary file beside the path, synced to
 *    disk and renamed over the path. On any failure the path keeps exactly
 *    what it held and no temporary file is left. An existing file at the
 *    output path is replaced (it keeps its permission bits; a symbolic link
 *    stays a link and the file it points to is replaced). An output path
 *    that is one of the call's inputs is refused, except that
 *    qv_apply_file may rebuild the old file in place.
 *  - The library never writes to the console, never reads standard input,
 *    never waits, never ends the process and installs no signal handler.
 *    Memory it cannot get is reported as QV_ERROR_OUT_OF_MEMORY.
 *  - Calls on different files may run at the same time on different
 *    threads: the library keeps no state between calls.
 */
#ifndef QUORVANTA_H
#define QUORVANTA_H

#include <stddef.h>

#if defined(_WIN32)
#if defined(QUORVANTA_BUILDING_LIBRARY)
#define QV_API __declspec(dllexport)
#else
#define QV_API
#endif
#elif defined(__GNUC__)
#define QV_API __attribute__((visibility("default")))
#else
#define QV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The codes of qv_error.code. The numbers are stable. */
enum {
  QV_OK = 0,
  QV_ERROR_CANT_OPEN = 1,         /* an input can't be opened, or is not a regular file */
  QV_ERROR_CANT_READ = 2,         /* a read failed, or a file ended early */
  QV_ERROR_CANT_WRITE = 3,        /* an output can't be created, written, synced or renamed */
  QV_ERROR_NOT_A_PATCH = 4,       /* the patch has no valid Quorvanta trailer */
  QV_ERROR_DAMAGED = 5,           /* a patch's records or checksums are wrong; nothing was saved */
  QV_ERROR_WRONG_OLD_FILE = 6,    /* the old file is not the one the patch was made from */
  QV_ERROR_TOO_BIG = 7,           /* a file (or a result) of 2 GiB or more */
  QV_ERROR_NOTHING_IN_COMMON = 8, /* create: the two files have nothing much in common */
  QV_ERROR_INPUT_CHANGED = 9,     /* an input changed while it was being read */
  QV_ERROR_OUT_OF_MEMORY = 10,
  QV_ERROR_INVALID_ARGUMENT = 11, /* the caller's mistake: a NULL pointer, a bad option, a path refused */
  QV_ERROR_INTERNAL = 12          /* a fault of the library itself */
};

typedef struct qv_error {
  int code;           /* QV_OK (0) on success */
  char message[1024]; /* "" on success; otherwise one line, no line end */
} qv_error;

/*
 * Progress: called from time to time with the work done so far out of the
 * whole, in units of the library's choosing; `done` never decreases and
 * never passes `total`. Called on the thread that made the call, never
 * after the call has returned. It must not call the library for the same
 * files.
 */
typedef void (*qv_progress_fn)(void *user, unsigned long long done, unsigned long long total);

typedef struct qv_options {
  int checksum;            /* create: record the CRC-32 of the old and new file in the patch (default 1);
                              0 makes exactly the patch of the interactive tool */
  int verify;              /* create: re-apply the patch and compare with the new file before saving (default 1) */
  int threads;             /* create: the most threads its index pass uses; 0 = one per core (default 0);
                              fewer than six come to one */
  int gzip;                /* create: write a gzip-compressed patch (default 0) */
  qv_progress_fn progress; /* NULL: none (default) */
  void *user;              /* passed to `progress` */
} qv_options;

/* Fills `o` with the defaults. */
QV_API void qv_options_init(qv_options *o);

/* The library's version, "MAJOR.MINOR.PATCH"; a static string. */
QV_API const char *qv_version(void);

/*
 * Writes to `patch_path` a patch from which the file at `new_path` can be
 * rebuilt wherever the file at `old_path` is at hand. The patch records
 * the two files' bare names and the old file's size (and, with `checksum`,
 * the CRC-32 of both files and the new file's length). With `verify` the
 * patch is applied in memory and compared with the new file before it is
 * saved. Two files that share nothing give QV_ERROR_NOTHING_IN_COMMON and
 * no patch.
 */
QV_API int qv_create_file(const char *old_path, const char *new_path, const char *patch_path, const qv_options *o,
                          qv_error *err);

/*
 * Rebuilds into `new_path` the file the patch at `patch_path` was made to
 * produce from the file at `old_path`. The patch is checked as it is
 * replayed: a damaged patch, an old file of another size than the recorded
 * one, or one whose CRC-32 differs from a recorded one, is refused and
 * nothing is written. `new_path` may be `old_path`: the old file is then
 * replaced by the new one once it is complete. Gzip-compressed patches are
 * read as well as plain ones.
 */
QV_API int qv_apply_file(const char *old_path, const char *patch_path, const char *new_path, const qv_options *o,
                         qv_error *err);

/*
 * qv_apply_file entirely in memory: `old_data` (`old_size` bytes; may be
 * NULL when `old_size` is 0) and `patch` (`patch_size` bytes) are read,
 * never changed. On success *new_data points to a new block of *new_size
 * bytes that the caller releases with qv_free (a block is given even for
 * an empty result). On failure *new_data is NULL and *new_size 0. The
 * patch may come from anyone: every number in it is checked before use,
 * and no allocation follows a length read from it unchecked. Messages name
 * the patch "(patch)" and the old file "(old file)".
 */
QV_API int qv_apply_buffer(const void *old_data, size_t old_size, const void *patch, size_t patch_size, void **new_data,
                           size_t *new_size, const qv_options *o, qv_error *err);

/* Releases a block the library gave (NULL: nothing). */
QV_API void qv_free(void *p);

#ifdef __cplusplus
}
#endif

#endif /* QUORVANTA_H */
