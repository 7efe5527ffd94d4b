/* The up-to-date check of ./velmor, without walking the tree.
 *
 *   velmor-check STAMP LISTING INPUT...
 *   velmor-check STAMP LISTING INPUT... -- N STALE... M SETTING... CURRENT...
 *
 * LISTING holds, separated by NUL bytes, every path the last set-up and build read (the
 * launcher writes it with find when it makes STAMP). Exits 0 when all of them are still there
 * and none changed after STAMP was made, 1 when set-up and build have to run again: a listed
 * path is gone or its status changed (ctime) later than STAMP's modification time; a folder
 * changed later holds an entry the listing lacks (a new file); or an INPUT, a top-level entry
 * the launcher found, is not listed (a new folder or file at the top). Any error counts as a
 * change. This stats each listed path once, where find would also open and read every folder.
 *
 * The second form answers by running a command in place of this process, so that the launcher
 * needs no child process on its common path: when current, CURRENT with the M settings
 * (NAME=VALUE) added to the environment; else the N words of STALE with VELMOR_STALE=1 (the
 * launcher again, which then sets up and builds). The INPUTs are absolute paths, so "--" ends
 * them.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { CURRENT = 0, CHANGED = 1 };

static char* listing;
static size_t listing_size;

/* Whether `path` is one of the listed paths. The search starts where the previous one ended
 * and wraps around: the top-level entries come in the order in which find listed them, so
 * while nothing changed each is found a few paths further on. */
static size_t cursor;

static int listed(const char* path) {
  for (int pass = 0; pass < 2; ++pass) {
    size_t end = pass ? cursor : listing_size;
    for (size_t at = pass ? 0 : cursor; at < end; at += strlen(listing + at) + 1) {
      if (strcmp(listing + at, path) == 0) {
        cursor = at;
        return 1;
      }
    }
  }
  return 0;
}

static int read_listing(const char* name) {
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat status;
  if (fstat(fd, &status) < 0 || status.st_size <= 0) {
    close(fd);
    return 0;
  }
  listing_size = (size_t)status.st_size;
  listing = malloc(listing_size + 1);
  size_t done = 0;
  while (listing && done < listing_size) {
    ssize_t got = read(fd, listing + done, listing_size - done);
    if (got <= 0) break;
    done += (size_t)got;
  }
  close(fd);
  if (!listing || done != listing_size) return 0;
  listing[listing_size] = '\0'; /* the last path ends even without its NUL */
  return 1;
}

static int newer(const struct timespec* changed, const struct timespec* stamp) {
  return changed->tv_sec > stamp->tv_sec || (changed->tv_sec == stamp->tv_sec && changed->tv_nsec > stamp->tv_nsec);
}

/* A changed folder is still current when it holds nothing but listed entries (a file was made
 * and removed again, or its mode changed); caches that the launcher's find skips are ignored. */
static int folder_has_new_entry(const char* folder) {
  DIR* dir = opendir(folder);
  if (!dir) return 1;
  size_t length = strlen(folder);
  char path[4096];
  int found = 0;
  struct dirent* entry;
  while (!found && (entry = readdir(dir))) {
    const char* name = entry->d_name;
    if (!strcmp(name, ".") || !strcmp(name, "..") || !strcmp(name, "__pycache__") || !strcmp(name, ".pytest_cache"))
      continue;
    if (length + 1 + strlen(name) >= sizeof path) {
      found = 1;
      break;
    }
    memcpy(path, folder, length);
    path[length] = '/';
    strcpy(path + length + 1, name);
    found = !listed(path);
  }
  closedir(dir);
  return found;
}

/* The folders along the path last statted, each with a descriptor (-1 until a child needs it),
 * so that each listed path is looked up by its last name alone: find lists a folder before
 * everything in it, so a path's folder is always on this stack. */
enum { MAX_DEPTH = 128 };
static struct {
  const char* path;
  size_t length;
  int fd;
} folders[MAX_DEPTH];
static int depth;

static void pop_folder(void) {
  --depth;
  if (folders[depth].fd >= 0) close(folders[depth].fd);
}

/* lstat of a listed path, relative to its folder when that is on the stack. */
static int stat_listed(const char* path, struct stat* status) {
  const char* slash = strrchr(path, '/');
  size_t length = slash ? (size_t)(slash - path) : 0;
  while (depth > 0 && !(folders[depth - 1].length == length && !memcmp(folders[depth - 1].path, path, length)))
    pop_folder();
  int result;
  if (depth > 0) {
    int parent = depth - 1;
    if (folders[parent].fd < 0) {
      int grand = parent - 1;
      const char* name = folders[parent].path + (grand >= 0 ? folders[grand].length + 1 : 0);
      folders[parent].fd = grand >= 0 && folders[grand].fd >= 0
                               ? openat(folders[grand].fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                               : open(folders[parent].path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    result = folders[parent].fd >= 0 ? fstatat(folders[parent].fd, slash + 1, status, AT_SYMLINK_NOFOLLOW)
                                     : lstat(path, status);
  } else {
    result = lstat(path, status);
  }
  if (result == 0 && S_ISDIR(status->st_mode) && depth < MAX_DEPTH) {
    folders[depth].path = path;
    folders[depth].length = strlen(path);
    folders[depth].fd = -1;
    ++depth;
  }
  return result;
}

static int check(int argc, char** argv) {
  if (argc < 3) return CHANGED;
  struct stat stamp;
  if (stat(argv[1], &stamp) < 0 || !read_listing(argv[2])) return CHANGED;
  for (int i = 3; i < argc; ++i) {
    if (!listed(argv[i])) return CHANGED;
  }
  for (size_t at = 0; at < listing_size; at += strlen(listing + at) + 1) {
    const char* path = listing + at;
    if (!*path) continue;
    struct stat status;
    if (stat_listed(path, &status) < 0) return CHANGED;
    if (!newer(&status.st_ctim, &stamp.st_mtim)) continue;
    if (!S_ISDIR(status.st_mode) || folder_has_new_entry(path)) return CHANGED;
  }
  return CURRENT;
}

/* The count at argv[*at], checked against what follows; -1 when malformed. */
static int count_at(int argc, char** argv, int at) {
  if (at >= argc) return -1;
  char* end;
  long count = strtol(argv[at], &end, 10);
  if (*end || count < 0 || count > argc - at - 1) return -1;
  return (int)count;
}

int main(int argc, char** argv) {
  int dashes = 1;
  while (dashes < argc && strcmp(argv[dashes], "--") != 0) ++dashes;
  int status = check(dashes, argv);
  if (dashes == argc) return status;
  int stale_count = count_at(argc, argv, dashes + 1);
  int settings_at = dashes + 2 + stale_count;
  int setting_count = stale_count < 1 ? -1 : count_at(argc, argv, settings_at);
  int current_at = settings_at + 1 + setting_count;
  if (setting_count < 0 || current_at >= argc) {
    fputs("velmor-check: malformed command\n", stderr);
    return 2;
  }
  char** command;
  if (status == CURRENT) {
    for (int i = 0; i < setting_count; ++i) putenv(argv[settings_at + 1 + i]);
    command = argv + current_at;
  } else {
    setenv("VELMOR_STALE", "1", 1);
    command = argv + dashes + 2;
    command[stale_count] = NULL; /* the stale command's words end where the settings begin */
  }
  execvp(command[0], command);
  fprintf(stderr, "velmor: %s: %s\n", command[0], strerror(errno));
  return 127;
}
