/* The up-to-date check of ./velmor, without walking the tree.
 *
 *   velmor-check STAMP LISTING INPUT...
 *   velmor-check STAMP LISTING INPUT... -- N STALE... M SETTING... CURRENT...
 *   velmor-check --launch LAUNCHER PYTHON CODE ARG...
 *
 * LISTING holds, separated by NUL bytes, every path the last set-up and build read (the
 * launcher writes it with find when it makes STAMP). Exits 0 when all of them are still there
 * and none changed after STAMP was made, 1 when set-up and build have to run again: a listed
 * path is gone or its status changed (ctime) later than STAMP's modification time; a folder
 * changed later holds an entry the listing lacks (a new file); or an INPUT, a top-level entry
 * the launcher found, is not listed (a new folder or file at the top). Any error counts as a
 * change. This stats each listed path (once, or twice when a helper thread lags: see below),
 * where find would also open and read every folder.
 *
 * The second form answers by running a command in place of this process, so that the launcher
 * needs no child process on its common path: when current, CURRENT with the M settings
 * (NAME=VALUE) added to the environment; else the N words of STALE with VELMOR_STALE=1 (the
 * launcher again, which then sets up and builds). The INPUTs are absolute paths, so "--" ends
 * them.
 *
 * The third form is the launcher's whole common path, taken over from its small-shell preamble
 * so that bash starts only to set up and build: the tree is the launcher's folder (symbolic
 * links resolved, as the launcher's own `cd -P` has it); the tests of the launcher's
 * plainly_out_of_date and the top-level INPUTs of its build_inputs are made here, by the same
 * rules, in a grandchild while this process becomes python (`-S -c CODE ARG...`: CODE runs
 * python's site set-up when it needs it), so that the
 * check costs no time of its own when python's start-up takes longer. Before CODE, python
 * waits for the verdict: when current, it puts the tree's python/ first on PYTHONPATH and
 * defaults VELMOR_NATIVE_DIR to the tree's build/native; else bash runs the launcher with the
 * ARGs and VELMOR_STALE=1 in python's place.
 *
 * Built with VELMOR_CHECK_MODULE, the file is instead a Python module, velmor_check (the build
 * makes build/velmor-check.so), with the third form's check alone: verdict(LAUNCHER) is the
 * tree when current, else None. The launcher, when python starts it as a script, asks it in its
 * own process; the check's program must be there too.
 */
#ifdef VELMOR_CHECK_MODULE
#define PY_SSIZE_T_CLEAN
#include <Python.h> /* first, as Python asks; it also defines _GNU_SOURCE */
#else
#define _GNU_SOURCE
#endif
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

enum { CURRENT = 0, CHANGED = 1 };
enum { MAX_INPUTS = 4096 }; /* top-level entries */

static char* listing;
static size_t listing_size;
static int listing_mapped; /* by mmap, else malloc */

/* Whether `path` is one of the listed paths (for the entries of a changed folder). The search
 * starts where the previous one ended and wraps around: a folder's entries are listed together,
 * so each is found a few paths further on. */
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
  /* Mapped where the last page has room for the zeros past the end, which end the last path:
   * no copy, and a fault or two where a buffer would take one for each of its pages. The
   * launcher replaces the listing by renaming a new one over it, so the mapping stays whole. */
  if (listing_size % (size_t)sysconf(_SC_PAGESIZE) != 0) {
    void* mapped = mmap(NULL, listing_size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped != MAP_FAILED) {
      close(fd);
      listing = mapped;
      listing_mapped = 1;
      return 1;
    }
  }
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

/* The tree's tests/fuzz, whose targets' corpus and crashes folders the launcher's find skips
 * (the build reads none of their files); set by check(). */
static char fuzz_folder[PATH_MAX];
static size_t fuzz_length;

static int is_fuzz_target(const char* folder) {
  return fuzz_length && !strncmp(folder, fuzz_folder, fuzz_length) && folder[fuzz_length] == '/' &&
         !strchr(folder + fuzz_length + 1, '/');
}

/* A changed folder is still current when it holds nothing but listed entries (a file was made
 * and removed again, or its mode changed); caches that the launcher's find skips are ignored,
 * and so are a fuzz target's corpus and crashes. */
static int folder_has_new_entry(const char* folder) {
  int fuzz_target = is_fuzz_target(folder);
  DIR* dir = opendir(folder);
  if (!dir) return 1;
  size_t length = strlen(folder);
  char path[4096];
  int found = 0;
  struct dirent* entry;
  while (!found && (entry = readdir(dir))) {
    const char* name = entry->d_name;
    if (!strcmp(name, ".") || !strcmp(name, "..") || !strcmp(name, "__pycache__") || !strcmp(name, ".pytest_cache") ||
        (fuzz_target && (!strcmp(name, "corpus") || !strcmp(name, "crashes"))))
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

/* The stats are shared out: the listing is cut into chunks, which this thread and helper
 * threads take one at a time, so that on a machine with idle processors the check takes a
 * fraction of its time. This thread never waits for a helper: once no chunk is left to take,
 * it stats again itself every chunk that no helper has finished, so that a helper still
 * waiting for a processor on a busy machine (or preempted) costs nothing but its own share,
 * done twice. A helper stats by the whole path and reports, for its chunk, a change or the
 * folders changed later than the stamp, which this thread then looks into; more such folders
 * than a chunk keeps count as a change. Helpers are detached and touch only their chunks and
 * the listing, which is kept mapped while any of them runs. */
enum { MAX_HELPERS = 3, CHUNKS = 24, MAX_CHANGED_FOLDERS = 16, HELPER_STACK = 64 * 1024 };
enum { FREE, TAKEN, DONE };
static struct chunk {
  const char* from; /* the chunk's first path, in the listing */
  const char* to;   /* past its last */
  int state;        /* FREE, TAKEN or DONE; __atomic_*, DONE released after the results */
  int changed;
  const char* folders[MAX_CHANGED_FOLDERS];
  int folder_count;
} chunks[CHUNKS];
static int chunk_count;
static int next_chunk;     /* the next chunk to take; __atomic_* */
static int active_helpers; /* helpers not yet returned; __atomic_* */
static struct stat stamp_status; /* the stamp's, for the helpers */
static int helper_saw_change; /* read and written with __atomic_* (relaxed) */

static int saw_change(void) { return __atomic_load_n(&helper_saw_change, __ATOMIC_RELAXED); }
static void see_change(void) { __atomic_store_n(&helper_saw_change, 1, __ATOMIC_RELAXED); }

/* The next free chunk, now taken; -1 when none is left. */
static int take_chunk(void) {
  for (;;) {
    int c = __atomic_fetch_add(&next_chunk, 1, __ATOMIC_RELAXED);
    if (c >= chunk_count) return -1;
    int expected = FREE;
    if (__atomic_compare_exchange_n(&chunks[c].state, &expected, TAKEN, 0, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) return c;
  }
}

static void* stat_chunks(void* unused) {
  (void)unused;
  for (int c; !saw_change() && (c = take_chunk()) >= 0;) {
    struct chunk* chunk = &chunks[c];
    for (const char* path = chunk->from; path < chunk->to && !chunk->changed; path += strlen(path) + 1) {
      struct stat status;
      if (!*path) continue;
      if (lstat(path, &status) < 0) {
        chunk->changed = 1;
      } else if (newer(&status.st_ctim, &stamp_status.st_mtim)) {
        if (!S_ISDIR(status.st_mode) || chunk->folder_count == MAX_CHANGED_FOLDERS)
          chunk->changed = 1;
        else
          chunk->folders[chunk->folder_count++] = path;
      }
    }
    if (chunk->changed) see_change();
    __atomic_store_n(&chunk->state, DONE, __ATOMIC_RELEASE);
  }
  __atomic_fetch_sub(&active_helpers, 1, __ATOMIC_RELEASE);
  return NULL;
}

/* Whether helper threads may be started: not in the launcher's clone child (below), which
 * shares its thread's records with the process that becomes python, and runs beside it anyway;
 * nor in the module, whose process goes on to run the program: one thread started there would
 * leave the process marked as threaded for good (glibc's __libc_single_threaded), and the
 * runtime's reference counts and spare-block lists would take their atomic and thread-local
 * roads from then on (an integer loop past 2^46 took 8% more instructions and time). */
#ifdef VELMOR_CHECK_MODULE
static int helpers_allowed = 0;
#else
static int helpers_allowed = 1;
#endif

/* How many helpers: one fewer than the processors this process may run on, at most MAX_HELPERS,
 * and none for a short listing. */
static int helpers_wanted(void) {
  cpu_set_t cpus;
  if (!helpers_allowed || listing_size < 16384 || __atomic_load_n(&active_helpers, __ATOMIC_ACQUIRE) > 0 ||
      sched_getaffinity(0, sizeof cpus, &cpus) != 0)
    return 0;
  int count = CPU_COUNT(&cpus) - 1;
  return count < 0 ? 0 : count > MAX_HELPERS ? MAX_HELPERS : count;
}

/* The offset of the first path that starts at or after `at`. */
static size_t path_start(size_t at) {
  if (at == 0) return 0;
  while (at < listing_size && listing[at - 1] != '\0') ++at;
  return at;
}

static int compare_paths(const void* a, const void* b) { return strcmp(*(char* const*)a, *(char* const*)b); }

/* Whether every one of `paths` is listed: they are sorted (in place), and each listed path is
 * looked up among them, one pass over the listing whatever the order of the two. */
static int all_listed(char** paths, int count) {
  static unsigned char seen[MAX_INPUTS];
  if (count > MAX_INPUTS) return 0;
  qsort(paths, (size_t)count, sizeof *paths, compare_paths);
  memset(seen, 0, (size_t)count);
  int found = 0;
  for (size_t at = 0; at < listing_size && found < count; at += strlen(listing + at) + 1) {
    char* path = listing + at;
    char** hit = bsearch(&path, paths, (size_t)count, sizeof *paths, compare_paths);
    if (hit && !seen[hit - paths]) {
      seen[hit - paths] = 1;
      ++found;
    }
  }
  return found == count;
}

/* The stats of `chunk` in this thread, its folders looked into at once; its record is left as
 * it is (a helper may be writing it). */
static int stat_chunk_here(const struct chunk* chunk, const struct stat* stamp) {
  for (const char* path = chunk->from; path < chunk->to; path += strlen(path) + 1) {
    if (!*path) continue;
    struct stat path_status;
    if (stat_listed(path, &path_status) < 0) return CHANGED;
    if (newer(&path_status.st_ctim, &stamp->st_mtim) && (!S_ISDIR(path_status.st_mode) || folder_has_new_entry(path)))
      return CHANGED;
  }
  return CURRENT;
}

static int check(int argc, char** argv) {
  if (argc < 3) return CHANGED;
  struct stat stamp;
  if (stat(argv[1], &stamp) < 0 || !read_listing(argv[2])) return CHANGED;
  /* The stamp is the tree's build/.velmor-stamp. */
  const char* stamp_name = strrchr(argv[1], '/');
  size_t root_length = stamp_name ? (size_t)(stamp_name - argv[1]) : 0;
  while (root_length > 0 && argv[1][root_length - 1] != '/') --root_length;
  int fuzz = root_length > 0 ? snprintf(fuzz_folder, sizeof fuzz_folder, "%.*stests/fuzz", (int)root_length, argv[1]) : -1;
  fuzz_length = fuzz > 0 && fuzz < (int)sizeof fuzz_folder ? (size_t)fuzz : 0;
  if (!all_listed(argv + 3, argc - 3)) return CHANGED;
  stamp_status = stamp;
  __atomic_store_n(&helper_saw_change, 0, __ATOMIC_RELAXED);
  int count = helpers_wanted();
  if (count == 0) {
    /* Alone: the listing as one chunk of this thread's, the chunks' records untouched (a helper of
     * an earlier check may still be reading them). */
    struct chunk whole = {.from = listing, .to = listing + listing_size};
    return stat_chunk_here(&whole, &stamp);
  }
  chunk_count = CHUNKS;
  for (int c = 0; c < chunk_count; ++c) {
    struct chunk* chunk = &chunks[c];
    chunk->from = listing + path_start(listing_size * (size_t)c / (size_t)chunk_count);
    chunk->to = listing + path_start(listing_size * (size_t)(c + 1) / (size_t)chunk_count);
    chunk->state = FREE;
    chunk->changed = 0;
    chunk->folder_count = 0;
  }
  __atomic_store_n(&next_chunk, 0, __ATOMIC_RELEASE);
  pthread_attr_t attributes;
  int have_attributes = pthread_attr_init(&attributes) == 0;
  if (have_attributes) {
    pthread_attr_setstacksize(&attributes, HELPER_STACK);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  }
  for (int i = 0; i < count && have_attributes; ++i) {
    pthread_t thread;
    __atomic_fetch_add(&active_helpers, 1, __ATOMIC_ACQ_REL);
    if (pthread_create(&thread, &attributes, stat_chunks, NULL) != 0) __atomic_fetch_sub(&active_helpers, 1, __ATOMIC_ACQ_REL);
  }
  if (have_attributes) pthread_attr_destroy(&attributes);
  int status = CURRENT;
  for (int c; status == CURRENT && !saw_change() && (c = take_chunk()) >= 0;) {
    status = stat_chunk_here(&chunks[c], &stamp);
    chunks[c].folder_count = 0; /* its folders were looked into already */
    __atomic_store_n(&chunks[c].state, DONE, __ATOMIC_RELEASE);
  }
  /* None left to take: the chunks no helper has finished, again here, and the folders that the
   * helpers saw changed. */
  for (int c = 0; c < chunk_count && status == CURRENT && !saw_change(); ++c) {
    struct chunk* chunk = &chunks[c];
    if (__atomic_load_n(&chunk->state, __ATOMIC_ACQUIRE) != DONE) {
      status = stat_chunk_here(chunk, &stamp);
      continue;
    }
    for (int j = 0; j < chunk->folder_count && status == CURRENT; ++j) {
      if (folder_has_new_entry(chunk->folders[j])) status = CHANGED;
    }
  }
  if (saw_change()) return CHANGED;
  return status;
}

#ifndef VELMOR_CHECK_MODULE
/* The count at argv[*at], checked against what follows; -1 when malformed. */
static int count_at(int argc, char** argv, int at) {
  if (at >= argc) return -1;
  char* end;
  long count = strtol(argv[at], &end, 10);
  if (*end || count < 0 || count > argc - at - 1) return -1;
  return (int)count;
}
#endif

/* The launcher's build_inputs: the entries of `folder` that the build reads. At the top every
 * entry but ".", ".." and names starting "..", as the launcher's globs * and .[!.]* find them;
 * below (tests/, bench/) every entry not starting with a dot. Entries that don't exist (a
 * broken link) are left out. 0 when the top cannot be read or there are too many. */
static char* inputs[MAX_INPUTS + 3];
static int input_count;

static int is_one_of(const char* name, const char* const* names) {
  for (; *names; ++names) {
    if (!strcmp(name, *names)) return 1;
  }
  return 0;
}

static char* joined(const char* folder, const char* name) {
  size_t length = strlen(folder);
  char* path = malloc(length + strlen(name) + 2);
  if (path) {
    memcpy(path, folder, length);
    path[length] = '/';
    strcpy(path + length + 1, name);
  }
  return path;
}

static int add_inputs(const char* folder, int top) {
  static const char* const top_skipped[] = {"build", ".git", "python", "tests", "bench", "__pycache__", ".pytest_cache", NULL};
  static const char* const nested_skipped[] = {"programs", "python", "__pycache__", ".pytest_cache", NULL};
  DIR* dir = opendir(folder);
  if (!dir) return !top;
  int fine = 1;
  struct dirent* entry;
  while (fine && (entry = readdir(dir))) {
    const char* name = entry->d_name;
    size_t length = strlen(name);
    if (top ? name[0] == '.' && (name[1] == '\0' || name[1] == '.') : name[0] == '.') continue;
    if (top ? is_one_of(name, top_skipped) || !strncmp(name, "build-", 6) ||
                  (length >= 3 && !strcmp(name + length - 3, ".md"))
            : is_one_of(name, nested_skipped))
      continue;
    char* path = joined(folder, name);
    struct stat status;
    if (!path || input_count == MAX_INPUTS) {
      fine = 0;
    } else if (stat(path, &status) == 0) {
      inputs[3 + input_count++] = path;
    } else {
      free(path);
    }
  }
  closedir(dir);
  return fine;
}

static int is_regular(const char* path) {
  struct stat status;
  return stat(path, &status) == 0 && S_ISREG(status.st_mode);
}

/* `folder`/`name` into `path` (PATH_MAX bytes); 0 when it does not fit. */
static int path_in(char* path, const char* folder, const char* name) {
  int length = snprintf(path, PATH_MAX, "%s/%s", folder, name);
  return length > 0 && length < PATH_MAX;
}

/* The launcher's plainly_out_of_date and then the check; CURRENT or CHANGED. */
static int launch_check(const char* root) {
  static char stamp[PATH_MAX], listing_path[PATH_MAX];
  char build[PATH_MAX], ninja[PATH_MAX], native[PATH_MAX], program[PATH_MAX], path[PATH_MAX];
  /* The check's program too, which the module's caller does not run (a build makes both). */
  if (!path_in(build, root, "build") || !path_in(stamp, build, ".velmor-stamp") ||
      !path_in(listing_path, build, ".velmor-inputs") || !path_in(ninja, build, "build.ninja") ||
      !path_in(native, build, "native") || !path_in(program, build, "velmor-check") || !is_regular(stamp) ||
      !is_regular(ninja) || !is_regular(listing_path) || access(program, X_OK) != 0)
    return CHANGED;
  /* An extension in the native folder. */
  DIR* dir = opendir(native);
  if (!dir) return CHANGED;
  int extension = 0;
  struct dirent* entry;
  while (!extension && (entry = readdir(dir))) {
    if (strncmp(entry->d_name, "_vorn.", 6) != 0) continue;
    struct stat status;
    extension = path_in(path, native, entry->d_name) && stat(path, &status) == 0;
  }
  closedir(dir);
  if (!extension) return CHANGED;
  /* A newer package database (something installed or removed since). */
  struct stat made, packages;
  if (stat(stamp, &made) < 0) return CHANGED;
  if (stat("/var/lib/dpkg/status", &packages) == 0 && newer(&packages.st_mtim, &made.st_mtim)) return CHANGED;
  char tests[PATH_MAX], bench[PATH_MAX];
  if (!path_in(tests, root, "tests") || !path_in(bench, root, "bench") || !add_inputs(root, 1) ||
      !add_inputs(tests, 0) || !add_inputs(bench, 0) || !input_count)
    return CHANGED;
  inputs[1] = stamp;
  inputs[2] = listing_path;
  return check(3 + input_count, inputs);
}

#ifndef VELMOR_CHECK_MODULE
/* What python runs ahead of the launcher's CODE on the common path: it waits for the check, the
 * child named by VELMOR_VERDICT ("PID:N:ROOTLAUNCHER", the number zero-padded, N the length of
 * ROOT, the launcher's tree), before anything of the tree is imported, and reaps it, so that
 * the program finds no child it did not make. Current (the child's status 0): PYTHONPATH and
 * VELMOR_NATIVE_DIR as the launcher sets them (the tree's python/ first, also on this process's
 * search path; the native folder defaulting to the tree's build/native). Anything else: bash
 * runs the launcher with the ARGs and VELMOR_STALE=1, in the environment this program was
 * given. The environment goes through posix, whose mapping os.environ wraps: os and what it
 * imports would cost a sixth of an empty run. */
static const char gate[] =
    "import posix,sys\n"
    "e=posix.environ\n"
    "c,n,r=e.pop(b'VELMOR_VERDICT').split(b':',2)\n"
    "posix.unsetenv(b'VELMOR_VERDICT')\n"
    "n=int(n);l=r[n:];r=r[:n]\n"
    "if posix.waitpid(int(c),0)[1]:\n"
    " posix.putenv(b'VELMOR_STALE',b'1');e[b'VELMOR_STALE']=b'1'\n"
    " posix.execv('/bin/bash',['/bin/bash',l,*sys.argv[1:]])\n"
    "p=r+b'/python'\n"
    "o=e.get(b'PYTHONPATH')\n"
    "v=p+b':'+o if o else p\n"
    "posix.putenv(b'PYTHONPATH',v);e[b'PYTHONPATH']=v\n"
    "if not e.get(b'VELMOR_NATIVE_DIR'):v=r+b'/build/native';posix.putenv(b'VELMOR_NATIVE_DIR',v);e[b'VELMOR_NATIVE_DIR']=v\n"
    "sys.path.insert(1 if sys.path[:1]==[''] else 0,p.decode(sys.getfilesystemencoding(),sys.getfilesystemencodeerrors()))\n"
    "del e,c,n,r,l,p,o,v\n";

/* PYTHONPATH and VELMOR_NATIVE_DIR as the launcher sets them. */
static int set_python_environment(const char* root) {
  const char* path = getenv("PYTHONPATH");
  char* python_dir = joined(root, "python");
  if (!python_dir) return 0;
  if (path && *path) {
    char* both = malloc(strlen(python_dir) + strlen(path) + 2);
    if (!both) return 0;
    sprintf(both, "%s:%s", python_dir, path);
    python_dir = both;
  }
  const char* native = getenv("VELMOR_NATIVE_DIR");
  char* default_native = joined(root, "build/native");
  return default_native && setenv("PYTHONPATH", python_dir, 1) == 0 &&
         (native && *native ? 1 : setenv("VELMOR_NATIVE_DIR", default_native, 1) == 0);
}
#endif

/* The launcher's tree, its folder with symbolic links resolved, into `root`; 0 on failure. */
static int launcher_root(const char* launcher, char* root) {
  char* folder = strdup(launcher);
  if (!folder) return 0;
  char* slash = strrchr(folder, '/');
  if (!slash) strcpy(folder, ".");
  else if (slash == folder) slash[1] = '\0';
  else *slash = '\0';
  int found = realpath(folder, root) != NULL;
  free(folder);
  return found;
}

/* The launcher's tree and then its check (CURRENT or CHANGED); `root` receives the tree. */
static int check_launcher_tree(const char* launcher, char* root) {
  return launcher_root(launcher, root) ? launch_check(root) : CHANGED;
}

#ifndef VELMOR_CHECK_MODULE
static void run_launcher_under_bash(char** argv, const char* launcher) {
  /* /bin/bash LAUNCHER ARG...: the words before the ARGs are reused. */
  setenv("VELMOR_STALE", "1", 1);
  argv[3] = "/bin/bash";
  argv[4] = (char*)launcher;
  execv(argv[3], argv + 3);
  fprintf(stderr, "velmor: /bin/bash: %s\n", strerror(errno));
}

/* The check's child: it shares this process's memory until python replaces this process. */
static char child_root[PATH_MAX];

static int check_in_child(void* unused) {
  (void)unused;
  helpers_allowed = 0;
  return launch_check(child_root);
}

/* The check runs beside python's own start-up instead of ahead of it, in a child that shares
 * this process's memory and runs on a stack of its own: a fork (copying this process) or an
 * exec of a new check program would cost about as much as the check itself on some machines.
 * Between the child's start and the exec this process allocates nothing and touches nothing
 * the child uses, and the child's exit status is the verdict that python waits for. Where
 * children are reaped unasked (SIGCHLD ignored) the check runs here first. */
static int launch(int argc, char** argv) {
  if (argc < 5) {
    fputs("velmor-check: malformed command\n", stderr);
    return 2;
  }
  enum { CHILD_STACK = 256 * 1024, PID_DIGITS = 10 };
  static const char name[] = "VELMOR_VERDICT=";
  char* launcher = argv[2];
  const char* python = argv[3];
  char* launcher_code = argv[4];
  char root[PATH_MAX];
  struct sigaction child_signal;
  pid_t child = -1;
  char* code = malloc(sizeof gate + strlen(argv[4]));
  char* setting = NULL;
  char* stack = malloc(CHILD_STACK);
  /* The tree here, ahead of the child (a few system calls), so that python need not load what
   * resolving a path takes. */
  if (code && stack && sigaction(SIGCHLD, NULL, &child_signal) == 0 && child_signal.sa_handler != SIG_IGN &&
      !(child_signal.sa_flags & SA_NOCLDWAIT) && launcher_root(launcher, child_root)) {
    size_t root_length = strlen(child_root);
    setting = malloc(sizeof name + PID_DIGITS + 1 + 3 * sizeof(size_t) + 1 + root_length + strlen(launcher));
  }
  if (setting) {
    strcpy(code, gate);
    strcat(code, argv[4]);
    /* The child's number is written into the setting once known, without an allocation. */
    sprintf(setting, "%s%0*d:%zu:%s%s", name, PID_DIGITS, 0, strlen(child_root), child_root, launcher);
    if (putenv(setting) == 0) child = clone(check_in_child, stack + CHILD_STACK, CLONE_VM | SIGCHLD, NULL);
    if (child < 0) unsetenv("VELMOR_VERDICT");
  }
  if (child < 0) {
    /* The check in this process, as python would have waited for it. */
    if (check_launcher_tree(launcher, root) != CURRENT || !set_python_environment(root)) {
      run_launcher_under_bash(argv, launcher);
      return 127;
    }
  } else {
    char* digit = setting + sizeof name - 1 + PID_DIGITS;
    for (unsigned number = (unsigned)child; number; number /= 10) *--digit = (char)('0' + number % 10);
    argv[4] = code;
  }
  /* PYTHON -S -c CODE ARG...: in place of the launcher's own word, "--launch" and LAUNCHER. */
  argv[1] = (char*)python;
  argv[2] = "-S";
  argv[3] = "-c";
  execvp(argv[1], argv + 1);
  if (child >= 0) {
    /* Once the child is gone the memory is this process's own again. */
    int status = 1;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    unsetenv("VELMOR_VERDICT");
    if (status != 0 || !launcher_root(launcher, root) || !set_python_environment(root)) {
      run_launcher_under_bash(argv, launcher);
      return 127;
    }
    /* Again without the wait, for an error number that the child had no share in. */
    argv[1] = (char*)python;
    argv[2] = "-S";
    argv[3] = "-c";
    argv[4] = launcher_code;
    execvp(argv[1], argv + 1);
  }
  fprintf(stderr, "velmor: %s: %s\n", python, strerror(errno));
  return 127;
}

int main(int argc, char** argv) {
  if (argc > 1 && !strcmp(argv[1], "--launch")) return launch(argc, argv);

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
#endif

#ifdef VELMOR_CHECK_MODULE
/* The same check as a Python module (build/velmor-check.so, module velmor_check): the launcher
 * run as a python script loads it and asks, with neither a shell nor a process of its own. */

/* What one check leaves behind: the listing, the top-level entries and the folders' descriptors. */
static void release_check(void) {
  /* A helper still running reads the listing: it is then left to the process. */
  if (__atomic_load_n(&active_helpers, __ATOMIC_ACQUIRE) > 0) {
  } else if (listing_mapped) {
    munmap(listing, listing_size);
  } else {
    free(listing);
  }
  listing_mapped = 0;
  listing = NULL;
  listing_size = 0;
  cursor = 0;
  while (depth > 0) pop_folder();
  for (int i = 0; i < input_count; ++i) free(inputs[3 + i]);
  input_count = 0;
}

/* verdict(LAUNCHER): the launcher's tree (its folder, symbolic links resolved) when nothing that
 * set-up and build read changed since the stamp, else None. */
static PyObject* verdict(PyObject* module, PyObject* launcher) {
  (void)module;
  PyObject* encoded = PyUnicode_EncodeFSDefault(launcher);
  if (!encoded) return NULL;
  char root[PATH_MAX];
  int status = check_launcher_tree(PyBytes_AS_STRING(encoded), root);
  Py_DECREF(encoded);
  release_check();
  if (status != CURRENT) Py_RETURN_NONE;
  return PyUnicode_DecodeFSDefault(root);
}

static PyMethodDef methods[] = {{"verdict", verdict, METH_O, NULL}, {NULL, NULL, 0, NULL}};
static struct PyModuleDef definition = {PyModuleDef_HEAD_INIT, "velmor_check", NULL, -1, methods, NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_velmor_check(void) { return PyModule_Create(&definition); }
#endif
