/* The library's header as a C99 program sees it, with every warning an
 * error: it must compile as C, and its types must be what it documents. */
#include "quorvanta.h"

int quorvanta_header_check_c(void);

static int stop_at_once(void *user, int phase, unsigned long long done, unsigned long long total) {
  (void)user;
  (void)phase;
  (void)done;
  (void)total;
  return 1;
}

int quorvanta_header_check_c(void) {
  qv_options options;
  qv_error err;
  qv_progress_fn progress = stop_at_once;
  qv_read_fn read = 0;
  qv_write_fn write = 0;
  qv_applier *applier = 0;
  qv_options_init(&options);
  err.code = QV_OK;
  err.message[0] = '\0';
  options.progress = progress;
  return options.size == sizeof options && options.checksum == 1 && options.verify == 1 && options.threads == 0 &&
         options.gzip == 0 && options.whole_file == 0 && options.xz == 0 && options.best == 0 && options.user == 0 &&
         err.code == 0 && sizeof err.message == 1024 && QV_ERROR_INTERNAL == 12 && QV_ERROR_CANCELLED == 13 &&
         QV_ALREADY_UP_TO_DATE == 14 &&
         QV_VERSION_NUMBER == QV_VERSION_MAJOR * 10000 + QV_VERSION_MINOR * 100 + QV_VERSION_PATCH &&
         QV_PHASE_SAVE == 5 && QV_PHASE_TREE_BUILD == 8 && options.ignore == 0 && options.rollback == 0 && read == 0 &&
         write == 0 && applier == 0;
}

/* Every function of the header, called from C on the files of `folder`:
 * old.bin (a file of at least 16 bytes), where it writes p.patch, new.bin
 * and a copy rebuilt three ways. 1 when every call did what it promises. */
int quorvanta_header_use_c(const char *folder);

struct held {
  unsigned char bytes[64];
  size_t size;
};

static size_t read_held(void *user, unsigned long long offset, void *buffer, size_t length) {
  const struct held *held = user;
  size_t got = 0;
  while (got < length && offset + got < held->size) {
    ((unsigned char *)buffer)[got] = held->bytes[offset + got];
    ++got;
  }
  return got;
}

static int count_written(void *user, const void *data, size_t length) {
  (void)data;
  *(size_t *)user += length;
  return 0;
}

static void path_in(char *path, const char *folder, const char *name) {
  size_t at = 0;
  while (*folder != '\0' && at < 900) path[at++] = *folder++;
  path[at++] = '/';
  while (*name != '\0') path[at++] = *name++;
  path[at] = '\0';
}

int quorvanta_header_use_c(const char *folder) {
  char old_path[1024], new_path[1024], patch_path[1024], rebuilt_path[1024];
  /* One copy record of the old file's first 16 bytes, then the trailer. */
  static const unsigned char patch[] = "\x0b\x00\x10Quorvanta|old.bin|new.bin|0|28   ";
  const size_t patch_size = sizeof patch - 1;
  struct held held = {{0}, 16};
  size_t written = 0;
  void *data = 0;
  size_t size = 0;
  qv_options options;
  qv_error err;
  qv_applier *applier = 0;
  int ok = 1;
  path_in(old_path, folder, "old.bin");
  path_in(new_path, folder, "new.bin");
  path_in(patch_path, folder, "p.patch");
  path_in(rebuilt_path, folder, "rebuilt.bin");

  ok = ok && qv_version_number() == QV_VERSION_NUMBER && qv_version()[0] != '\0';
  ok = ok && qv_strerror(QV_ERROR_CANCELLED)[0] != '\0';
  qv_options_init_size(&options, sizeof options);
  qv_options_init(&options);
  options.whole_file = 1;
  ok = ok && qv_create_file(old_path, old_path, patch_path, &options, &err) == QV_OK;
  ok = ok && qv_apply_file(old_path, patch_path, new_path, 0, &err) == QV_OK;
  ok = ok && qv_apply_buffer(held.bytes, held.size, patch, patch_size, &data, &size, 0, &err) == QV_OK && size == 16;
  qv_free(data);

  ok = ok && qv_applier_new(0, &applier, &err) == QV_OK;
  ok = ok && qv_applier_old_file(applier, old_path, &err) == QV_OK;
  ok = ok && qv_applier_new_file(applier, rebuilt_path, &err) == QV_OK;
  ok = ok && qv_applier_feed(applier, patch, 5, &err) == QV_OK;
  ok = ok && qv_applier_feed(applier, patch + 5, patch_size - 5, &err) == QV_OK;
  ok = ok && qv_applier_finish(applier, &err) == QV_OK;
  qv_applier_free(applier);
  applier = 0;

  ok = ok && qv_applier_new(&options, &applier, &err) == QV_OK;
  ok = ok && qv_applier_old_buffer(applier, held.bytes, held.size, &err) == QV_OK;
  ok = ok && qv_applier_new_writer(applier, count_written, &written, &err) == QV_OK;
  ok = ok && qv_applier_feed(applier, patch, patch_size, &err) == QV_OK;
  ok = ok && qv_applier_finish(applier, &err) == QV_OK && written == 16;
  qv_applier_free(applier);
  applier = 0;

  written = 0;
  ok = ok && qv_applier_new(0, &applier, 0) == QV_OK;
  ok = ok && qv_applier_old_reader(applier, held.size, read_held, &held, 0) == QV_OK;
  ok = ok && qv_applier_new_writer(applier, count_written, &written, 0) == QV_OK;
  ok = ok && qv_applier_feed(applier, patch, patch_size, 0) == QV_OK;
  ok = ok && qv_applier_finish(applier, 0) == QV_OK && written == 16;
  qv_applier_free(applier);
  return ok;
}

/* The release-tree functions, called from C on the trees old/ and new/ of
 * `folder`: writes u.qvt, leaving out what `ignored` names, builds the new
 * tree as built/ and finds nothing to roll back. 1 when every call did
 * what it promises. */
int quorvanta_header_use_trees_c(const char *folder, const char *ignored);

int quorvanta_header_use_trees_c(const char *folder, const char *ignored) {
  char old_dir[1024], new_dir[1024], bundle[1024], built[1024];
  const char *ignore[2];
  qv_options options;
  qv_error err;
  int ok = 1;
  path_in(old_dir, folder, "old");
  path_in(new_dir, folder, "new");
  path_in(bundle, folder, "u.qvt");
  path_in(built, folder, "built");
  ignore[0] = ignored;
  ignore[1] = 0;
  qv_options_init(&options);
  options.ignore = ignore;
  options.threads = 2;
  ok = ok && qv_create_tree(old_dir, new_dir, bundle, &options, &err) == QV_OK;
  ok = ok && qv_verify_tree(old_dir, bundle, 0, &err) == QV_OK;
  ok = ok && qv_apply_tree(old_dir, bundle, built, 0, &err) == QV_OK;
  options.rollback = 1;
  ok = ok && qv_recover_tree(old_dir, 0, 0, &options, &err) == QV_ERROR_INVALID_ARGUMENT;
  return ok;
}
