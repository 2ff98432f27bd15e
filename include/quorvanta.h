/*
 * quorvanta.h: the Quorvanta C library, libquorvanta.
 *
 * Makes and applies byte-level patches of single files, exactly as the
 * quorvanta tools do: a patch made here is byte for byte the one
 * `quorvanta create` makes from the same files with the same options, and
 * every patch the tools accept is accepted here. Makes and applies release
 * trees too (qv_create_tree and the functions after it): one bundle that
 * turns a folder tree into another, applied all or nothing.
 *
 * Usable from C (C99 or later) and C++. Link with -lquorvanta (pkg-config
 * package "quorvanta"; CMake: find_package(Quorvanta), target
 * Quorvanta::quorvanta, or Quorvanta::quorvanta_static).
 *
 * Versions. This is the header of libquorvanta 2 (shared library
 * libquorvanta.so.2, quorvanta.dll). Version 2 changed the layout of
 * qv_options and the progress function from version 1: a program built
 * against the 1.0 header must be built again against this one. From 2.0 on,
 * qv_options carries its own size, so that later versions add options
 * without breaking programs built against an earlier 2.x header.
 *
 * Conventions of every function below:
 *
 *  - The result is err->code: QV_OK (0) on success, one of the QV_ERROR_
 *    codes otherwise; an apply may also give QV_ALREADY_UP_TO_DATE, a
 *    success with a message of its own (see qv_apply_file). `err` may be
 *    NULL when the caller wants the code only (qv_strerror gives a fixed
 *    text for it); otherwise it is always
 *    filled: code 0 and an empty message on success, or the code and the
 *    message: one line of text without a line end, the words `quorvanta`
 *    prints for the same failure after its "quorvanta: ", in the form
 *        PATH: WHAT WENT WRONG[: THE SYSTEM'S REASON][; nothing was saved]
 *    (control bytes of names shown as "?"). A message longer than the field
 *    is cut at a character boundary and ends in "...".
 *  - `o` may be NULL for the defaults; otherwise it must have been filled
 *    by qv_options_init first.
 *  - Paths are given to the operating system as they are (on Windows, in
 *    the system's ANSI code page). Files of 2 GiB or more are refused.
 *  - Outputs to a path reach it only when complete: the output is written
 *    to a temporary file beside the path, synced to disk and renamed over
 *    the path. On any failure, a cancel included, the path keeps exactly
 *    what it held and no temporary file is left. An existing file at the
 *    output path is replaced (it keeps its permission bits; a symbolic link
 *    stays a link and the file it points to is replaced). An output path
 *    that is one of the call's inputs is refused, except that an apply may
 *    rebuild the old file in place.
 *  - The library never writes to the console, never reads standard input,
 *    never waits, never ends the process and installs no signal handler.
 *    Memory it cannot get is reported as QV_ERROR_OUT_OF_MEMORY.
 *
 * Threads. Every function may be called on any thread, and calls on
 * different files (and different qv_applier objects) may run at the same
 * time. A qv_applier is used by one thread at a time. Progress and the
 * caller's read and write functions are called on the thread that made the
 * call, never after it returned. The library keeps no state between calls
 * but two process-wide tables, each safe for any number of threads: the
 * list of outputs not yet complete, and the table of their temporary files
 * to remove should a signal end the process (read only by the signal
 * handlers of the quorvanta programs; the library installs none, and an
 * output beyond the table's 32 entries is simply not entered). Each entry
 * is an output's own, taken and given back under the table's lock or by
 * one atomic exchange: no call waits for another's work, and no call's
 * files are touched by another.
 * The system's reasons in messages are taken with strerror_r (strerror_s on
 * Windows), safe on any thread.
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

/* The version of this header. qv_version_number() gives the library's. */
#define QV_VERSION_MAJOR 2
#define QV_VERSION_MINOR 0
#define QV_VERSION_PATCH 0
/* MAJOR * 10000 + MINOR * 100 + PATCH: 20000 for 2.0.0. */
#define QV_VERSION_NUMBER (QV_VERSION_MAJOR * 10000 + QV_VERSION_MINOR * 100 + QV_VERSION_PATCH)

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
  QV_ERROR_INTERNAL = 12,         /* a fault of the library itself */
  QV_ERROR_CANCELLED = 13,        /* the progress function asked the call to stop; nothing was saved */
  QV_ALREADY_UP_TO_DATE = 14      /* not an error: the old file already is the file the patch makes */
};

typedef struct qv_error {
  int code;           /* QV_OK (0) on success */
  char message[1024]; /* "" on success; otherwise one line, no line end */
} qv_error;

/* The library's version, "MAJOR.MINOR.PATCH"; a static string. */
QV_API const char *qv_version(void);

/* The library's version as QV_VERSION_NUMBER gives it: the one loaded, which
 * may be newer than the header a program was built against. */
QV_API unsigned qv_version_number(void);

/* A fixed text for a code (for example "the patch is damaged"), for a caller
 * that passed err = NULL; "unknown error code" for a number that is none of
 * them. A static string: never released, safe on any thread. */
QV_API const char *qv_strerror(int code);

/*
 * What a call is doing when it calls the progress function, in the order
 * the phases come. Each phase starts with a call with `done` 0 and, when it
 * is over, ends with one where `done` is `total`; in between `done` never
 * falls and never passes `total`.
 */
enum {
  QV_PHASE_INDEX = 1,     /* create: the old file is indexed (done 0, then 1, of 1) */
  QV_PHASE_MATCH = 2,     /* create: the new file is matched against it (percent, of 100) */
  QV_PHASE_CHECK = 3,     /* create, with `verify`: the patch is applied and compared with the new file
                             (bytes of the new file, of its size) */
  QV_PHASE_APPLY = 4,     /* apply: the new file is rebuilt (bytes written, of what it will hold; `total` is 0
                             while that is not known, as in a streamed apply before the patch has ended) */
  QV_PHASE_SAVE = 5,      /* the output is complete and checked and is saved next (done 0, then 1, of 1) */
  QV_PHASE_TREE_READ = 6, /* create_tree: both trees are read and hashed (bytes, of both trees' files) */
  QV_PHASE_TREE_MAKE = 7, /* create_tree: the data of the changed files is made (bytes of those new files,
                             of their whole) */
  QV_PHASE_TREE_BUILD = 8 /* apply_tree, verify_tree, recover_tree: the new files are built and checked
                             (bytes, of all the new files the bundle builds) */
};

/*
 * Progress: called from time to time during a call, on the calling thread,
 * with the phase and the work done so far in it. It must not call the
 * library for the same files. Returning non-zero stops the call: it returns
 * QV_ERROR_CANCELLED, every output as it was and no temporary file left;
 * the last chance is the QV_PHASE_SAVE call.
 */
typedef int (*qv_progress_fn)(void *user, int phase, unsigned long long done, unsigned long long total);

/*
 * Options. Fill them with qv_options_init, then change the fields wanted.
 * `size` is the size of the struct as the caller's program sees it; the
 * library reads only what that size covers, so that a program built
 * against an older 2.x header works with a newer library (the options it
 * does not have take their defaults). A program built against a newer
 * header than the library's may run too, as long as every option the
 * library does not know stays at its default (0): one that was set is
 * refused with QV_ERROR_INVALID_ARGUMENT rather than ignored. Fields are
 * only ever added at the end, each with 0 as its default.
 */
typedef struct qv_options {
  size_t size;             /* set by qv_options_init: sizeof(qv_options) as the caller was built */
  int checksum;            /* create: record the CRC-32 of the old and new file in the patch (default 1);
                              0 makes exactly the patch of the interactive tool */
  int verify;              /* create: re-apply the patch and compare with the new file before saving (default 1) */
  int threads;             /* create: the most threads it uses; 0 = one per processor the process may run on
                              (default 0); the patch is the same for every number */
  int gzip;                /* create: write a gzip-compressed patch (default 0) */
  int whole_file;          /* create: when the files have nothing in common, or the new file is empty, write the
                              patch that carries the whole new file, as `quorvanta create` does (default 0:
                              QV_ERROR_NOTHING_IN_COMMON and no patch) */
  qv_progress_fn progress; /* NULL: none (default) */
  void *user;              /* passed to `progress` */
  int xz;                  /* create: write an xz-compressed patch, smaller than gzip (default 0; not with gzip) */
  int best;                /* create: the smallest patch, from a slower search; every reader applies it, but
                              another copy of the library would not write the same bytes (default 0) */
  /* For release trees, which take `threads` too (the threads that hash, pair, make and build files;
     0 = one per core; a bundle is byte for byte the same for every number): */
  const char *const *ignore; /* create_tree: NULL (default), or a list of patterns ended by NULL: names
                                left out of both trees, with what lies beneath them (no '/': any entry's
                                own name; with '/': its whole path; '*', '?' and '[...]' as in a shell,
                                a leading '.' matched only by a '.') */
  int rollback;              /* recover_tree: undo the update cut short instead of finishing it (default 0) */
} qv_options;

/* Fills `o`, of `size` bytes, with the defaults. Call it through the
 * macro, which passes the size the caller's program was built with. */
QV_API void qv_options_init_size(qv_options *o, size_t size);
#define qv_options_init(o) qv_options_init_size((o), sizeof *(o))

/*
 * Writes to `patch_path` a patch from which the file at `new_path` can be
 * rebuilt wherever the file at `old_path` is at hand. The patch records
 * the two files' bare names and the old file's size (and, with `checksum`,
 * the CRC-32 of both files and the new file's length). With `verify` the
 * patch is applied in memory and compared with the new file before it is
 * saved. Two files that share nothing give QV_ERROR_NOTHING_IN_COMMON and
 * no patch, unless `whole_file`.
 */
QV_API int qv_create_file(const char *old_path, const char *new_path, const char *patch_path, const qv_options *o,
                          qv_error *err);

/*
 * Rebuilds into `new_path` the file the patch at `patch_path` was made to
 * produce from the file at `old_path`. The patch is checked as it is
 * replayed: a damaged patch, an old file of another size than the recorded
 * one, or one whose CRC-32 differs from a recorded one, is refused and
 * nothing is written. `new_path` may be `old_path`: the old file is then
 * replaced by the new one once it is complete. Gzip- and xz-compressed
 * patches are read as well as plain ones; none is held in memory whole.
 *
 * An old file that already is the file the patch makes (its length and
 * CRC-32 are the new file's as the patch records them: an update applied
 * before, a file given twice) is no failure: the result is
 * QV_ALREADY_UP_TO_DATE, err->message says so in one line, and the new
 * file is that file: left as it is when `new_path` is `old_path`, copied
 * to `new_path` otherwise. A patch that records no checksums can't tell,
 * and refuses such a file as QV_ERROR_WRONG_OLD_FILE, as every patch did
 * before.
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
 * and what it rebuilds is measured before the block is allocated, so a
 * patch that is refused gets no memory for its result. Messages name the
 * patch "(patch)" and the old file "(old file)". An old file that already
 * is the file the patch makes gives QV_ALREADY_UP_TO_DATE, as for
 * qv_apply_file, with a copy of it as the new file's bytes.
 */
QV_API int qv_apply_buffer(const void *old_data, size_t old_size, const void *patch, size_t patch_size, void **new_data,
                           size_t *new_size, const qv_options *o, qv_error *err);

/* Releases a block the library gave (NULL: nothing). */
QV_API void qv_free(void *p);

/*
 * Applying a patch as it arrives (while it downloads, say).
 *
 * A qv_applier is given the old file (a path, a buffer or a function that
 * reads it at an offset) and where the new file goes (a path, or a function
 * that takes its bytes in order), each once, then is fed the patch in
 * pieces of any size, from its first byte to its last, as it is stored:
 * plain, gzip- or xz-compressed, told from its first bytes. Records are
 * replayed as they arrive; of the patch only its last bytes, those that may
 * still be its trailer (at most 4095), are held back, so the memory it
 * takes does not grow with the patch. qv_applier_finish says the patch has ended: the
 * applier reads its trailer and checks what every reader checks (the
 * recorded old size and CRC-32, the records' bounds, the new file's
 * recorded length and CRC-32) and only then saves the new file. A damaged,
 * cut or hostile patch gives the code qv_apply_file gives for it, and
 * nothing at the output path.
 *
 * Once a call on an applier has failed, the new file is discarded at once
 * (a path keeps what it held, no temporary file is left) and every later
 * call but qv_applier_free returns the same code and message. Feeding or
 * finishing after qv_applier_finish succeeded is QV_ERROR_INVALID_ARGUMENT.
 * qv_applier_free of an applier not finished discards the new file.
 *
 * With a write function, the new file's bytes reach the caller as they are
 * rebuilt, before the patch has been checked to its end: they are the new
 * file only once qv_applier_finish returns QV_OK, and must be dropped
 * otherwise. A path gets them only then.
 *
 * Progress (QV_PHASE_APPLY, then QV_PHASE_SAVE) and cancelling work as for
 * the other calls; options other than `progress` and `user` play no part.
 */
typedef struct qv_applier qv_applier;

/* Copies up to `length` bytes of the old file from `offset` on into
 * `buffer` and returns how many: fewer only past its end or when a read
 * failed (which fails the apply with QV_ERROR_CANT_READ). */
typedef size_t (*qv_read_fn)(void *user, unsigned long long offset, void *buffer, size_t length);

/* Takes the next `length` bytes of the new file; returns 0 when they were
 * taken, anything else to fail the apply with QV_ERROR_CANT_WRITE. */
typedef int (*qv_write_fn)(void *user, const void *data, size_t length);

/* A new applier in *applier (NULL on failure), to be released with
 * qv_applier_free. */
QV_API int qv_applier_new(const qv_options *o, qv_applier **applier, qv_error *err);

/* The old file: at `path` (opened now: a file that can't be opened fails
 * here), `size` bytes at `data` (read, never changed; they must stay until
 * the applier is freed), or `size` bytes read through `read`. Exactly one,
 * before the first qv_applier_feed. Copy records may take any part of the
 * old file in any order, so a file or a function's old file is read whole
 * into memory once when that fits, and read piece by piece otherwise.
 * Messages name a buffer or a function's old file "(old file)". */
QV_API int qv_applier_old_file(qv_applier *applier, const char *path, qv_error *err);
QV_API int qv_applier_old_buffer(qv_applier *applier, const void *data, size_t size, qv_error *err);
QV_API int qv_applier_old_reader(qv_applier *applier, unsigned long long size, qv_read_fn read, void *user,
                                 qv_error *err);

/* Where the new file goes: `path` (with every guarantee of the outputs
 * above; it may be the old file's path, which is then rebuilt in place), or
 * the function `write`. Exactly one, before the first qv_applier_feed.
 * Messages name a function's new file "(new file)". */
QV_API int qv_applier_new_file(qv_applier *applier, const char *path, qv_error *err);
QV_API int qv_applier_new_writer(qv_applier *applier, qv_write_fn write, void *user, qv_error *err);

/* The next `length` bytes of the patch (any number, 0 too). Messages name
 * the patch "(patch)". */
QV_API int qv_applier_feed(qv_applier *applier, const void *data, size_t length, qv_error *err);

/* The patch has ended: checks it to its end, then saves the new file. */
QV_API int qv_applier_finish(qv_applier *applier, qv_error *err);

/* Releases the applier (NULL: nothing); a new file not saved is discarded. */
QV_API void qv_applier_free(qv_applier *applier);

/*
 * Release trees: what `quorvanta create-tree`, `apply-tree`, `verify-tree`
 * and `apply-tree --rollback` do, with the same checks and the same bundle
 * bytes, and these differences: an existing file at the bundle's path is
 * replaced (as every output of the library is), and nothing is read from
 * standard input or written to it. A bundle records only what changes
 * (patched, copied, added and deleted files, folders, symbolic links, mode
 * changes) and a SHA-256 digest of each whole tree; docs/TREES.md describes
 * it. Not in a build without the tree mode (Windows): each function gives
 * QV_ERROR_INVALID_ARGUMENT there.
 *
 * Codes beside the usual ones: a bundle for another tree, or a tree whose
 * files the bundle needs were changed here, is QV_ERROR_WRONG_OLD_FILE (the
 * message names the files); a file that is not a bundle is
 * QV_ERROR_NOT_A_PATCH; a damaged or hostile bundle (a name leaving the
 * tree, a member the manifest does not name, a decompression bomb, ...) is
 * QV_ERROR_DAMAGED. In every such case the tree is left as it was.
 *
 * Progress: QV_PHASE_TREE_READ, QV_PHASE_TREE_MAKE, then QV_PHASE_SAVE for
 * qv_create_tree; QV_PHASE_TREE_BUILD for the others (its end is the last
 * chance to stop an apply: after it the update is committed). Always on the
 * thread of the call, though the work runs on `threads` threads.
 */

/* Writes to `bundle_path` the bundle that turns the tree at `old_dir` into
 * the tree at `new_dir`. A bundle path inside either tree is refused. */
QV_API int qv_create_tree(const char *old_dir, const char *new_dir, const char *bundle_path, const qv_options *o,
                          qv_error *err);

/* Turns the tree at `dir` into the new tree of the bundle at `bundle_path`,
 * all or nothing, also across a crash: nothing is written before every
 * file the update touches is checked; the new files are built beside the
 * tree and checked, then committed through a journal. A tree that is the
 * new tree already is left as it is; an update of the same bundle cut
 * short is finished. With `to_dir` (not NULL or ""), the tree at `dir` is
 * left alone and the new tree is built as the new folder `to_dir`,
 * unchanged files hard-linked where the file system allows. Files the
 * bundle does not name are left alone. */
QV_API int qv_apply_tree(const char *dir, const char *bundle_path, const char *to_dir, const qv_options *o,
                         qv_error *err);

/* Every check of qv_apply_tree, every new file rebuilt in memory and
 * checked; nothing is written. */
QV_API int qv_verify_tree(const char *dir, const char *bundle_path, const qv_options *o, qv_error *err);

/* Ends an update of `dir` (with `to_dir`: a new tree being built as
 * `to_dir`) that was cut short, by a crash or a kill: forward to the new
 * tree from the same bundle at `bundle_path`, as qv_apply_tree does; or,
 * with `rollback` in the options, back to the old tree (`bundle_path` may
 * then be NULL; with `to_dir`, the part built is removed). Rolling back
 * with no such update gives QV_ERROR_INVALID_ARGUMENT. */
QV_API int qv_recover_tree(const char *dir, const char *bundle_path, const char *to_dir, const qv_options *o,
                           qv_error *err);

#ifdef __cplusplus
}
#endif

#endif /* QUORVANTA_H */
