/*
 * stream_apply: applies a patch while it arrives, as a downloader would,
 * through the installed C library (libquorvanta, quorvanta.h).
 *
 *   curl -s https://example.org/app.patch.gz | stream_apply FILE NEW_FILE
 *   stream_apply FILE NEW_FILE < PATCH
 *
 * The patch (plain or gzip-compressed) is read from standard input in
 * pieces and each piece is handed to the library as soon as it is read, so
 * the new file is rebuilt while the patch still downloads and the patch is
 * never held whole. NEW_FILE is written only once the patch has ended and
 * passed every check; it may be FILE itself, which is then updated in
 * place. On any failure NEW_FILE stays as it was, and the reason is
 * printed.
 *
 * Build it against an installed library, either way:
 *   cc -o stream_apply stream_apply.c $(pkg-config --cflags --libs quorvanta)
 *   cmake -S examples -B build-examples && cmake --build build-examples
 */
#include <stdio.h>

#include <quorvanta.h>

/* Shows the kilobytes rebuilt so far (the total is known only once the
 * patch has ended); never stops the apply. */
static int show_progress(void *user, int phase, unsigned long long done, unsigned long long total) {
  unsigned long long *last_shown = user;
  (void)total;
  if (phase == QV_PHASE_APPLY && done / 1048576 != *last_shown / 1048576) {
    fprintf(stderr, "\rrebuilt: %llu KiB", done / 1024);
    *last_shown = done;
  }
  return 0;
}

/* Ends the progress line, if one was shown. */
static void end_progress(unsigned long long last_shown) {
  if (last_shown > 0) fputc('\n', stderr);
}

static int fail(qv_applier *applier, const qv_error *err, unsigned long long last_shown) {
  end_progress(last_shown);
  fprintf(stderr, "stream_apply: %s (%s)\n", err->message, qv_strerror(err->code));
  qv_applier_free(applier);
  return 1;
}

int main(int argc, char **argv) {
  static unsigned char piece[64 * 1024];
  unsigned long long last_shown = 0;
  qv_applier *applier = NULL;
  qv_options options;
  qv_error err;
  size_t got;
  if (argc != 3) {
    fprintf(stderr, "usage: %s FILE NEW_FILE < PATCH\n", argv[0]);
    return 2;
  }
  qv_options_init(&options);
  options.progress = show_progress;
  options.user = &last_shown;

  if (qv_applier_new(&options, &applier, &err) != QV_OK || qv_applier_old_file(applier, argv[1], &err) != QV_OK ||
      qv_applier_new_file(applier, argv[2], &err) != QV_OK) {
    return fail(applier, &err, last_shown);
  }
  while ((got = fread(piece, 1, sizeof piece, stdin)) > 0) {
    if (qv_applier_feed(applier, piece, got, &err) != QV_OK) return fail(applier, &err, last_shown);
  }
  if (ferror(stdin)) {
    end_progress(last_shown);
    fprintf(stderr, "stream_apply: can't read the patch from standard input\n");
    qv_applier_free(applier);
    return 1;
  }
  if (qv_applier_finish(applier, &err) != QV_OK) return fail(applier, &err, last_shown);
  qv_applier_free(applier);
  end_progress(last_shown);
  printf("%s rebuilt (libquorvanta %s)\n", argv[2], qv_version());
  return 0;
}
