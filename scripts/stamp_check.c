/* The up-to-date check of ./velmor, without walking the tree.
 *
 *   velmor-check STAMP LISTING INPUT...
 *
 * LISTING holds, separated by NUL bytes, every path the last set-up and build read (the
 * launcher writes it with find when it makes STAMP). Exits 0 when all of them are still there
 * and none changed after STAMP was made, 1 when set-up and build have to run again: a listed
 * path is gone or its status changed (ctime) later than STAMP's modification time; a folder
 * changed later holds an entry the listing lacks (a new file); or an INPUT, a top-level entry
 * the launcher found, is not listed (a new folder or file at the top). Any error counts as a
 * change. This stats each listed path once, where find would also open and read every folder.
 */
#define _GNU_SOURCE
#include <dirent.h>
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

int main(int argc, char** argv) {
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
    if (lstat(path, &status) < 0) return CHANGED;
    if (!newer(&status.st_ctim, &stamp.st_mtim)) continue;
    if (!S_ISDIR(status.st_mode) || folder_has_new_entry(path)) return CHANGED;
  }
  return CURRENT;
}
