/*
 * updater: brings a file up to date with a Quorvanta patch, through the
 * installed C library (libquorvanta, quorvanta.h).
 *
 *   updater FILE PATCH           replaces FILE by the version PATCH rebuilds from it
 *   updater FILE PATCH NEW_FILE  writes that version to NEW_FILE instead
 *
 * FILE is replaced only once the new version is complete and on the disk;
 * on any failure it stays as it was, and the reason is printed.
 *
 * Build it against an installed library, either way:
 *   cc -o updater updater.c $(pkg-config --cflags --libs quorvanta)
 *   cmake -S examples -B build-updater && cmake --build build-updater
 */
#include <stdio.h>
#include <string.h>

#include <quorvanta.h>

/* Shows how far the rebuilding of the file has come; never stops it. */
static int show_progress(void *user, int phase, unsigned long long done, unsigned long long total) {
  int *last_shown = user;
  int percent = total == 0 ? 100 : (int)(done * 100 / total);
  if (phase == QV_PHASE_APPLY && percent != *last_shown) {
    fprintf(stderr, "\rupdating: %3d%%", percent);
    *last_shown = percent;
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: %s FILE PATCH [NEW_FILE]\n", argv[0]);
    return 2;
  }
  const char *file = argv[1];
  const char *patch = argv[2];
  const char *new_file = argc == 4 ? argv[3] : file;

  int last_shown = -1;
  qv_options options;
  qv_options_init(&options);
  options.progress = show_progress;
  options.user = &last_shown;

  qv_error err;
  int code = qv_apply_file(file, patch, new_file, &options, &err);
  if (last_shown >= 0) fputc('\n', stderr);
  if (code != QV_OK) {
    fprintf(stderr, "updater: %s (error %d)\n", err.message, err.code);
    return 1;
  }
  printf("%s updated with %s (libquorvanta %s)\n", new_file, patch, qv_version());
  return 0;
}
