/*
 * Implements the test fault injector. Armed plans sit in a mutex-guarded list. For each call,
 * check walks them in arming order and returns the errno of the first plan whose count comes due.
 * install_sqlite_vfs registers a wrapping VFS as SQLite's default, which forwards every method to
 * the previous default but asks check first in xWrite, xSync, xShmMap and xDelete and turns the
 * errno into a SQLite code. It also swaps the default VFS's open and ftruncate system calls for
 * versions that ask check, and keeps the injected errno per thread so that xGetLastError reports
 * it once in place of the real one.
 */
#include "db/faults.hpp"

#ifdef LUMOX_TEST_SEAMS

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace lumox::db::faults {

namespace {

// One armed plan with its counters: seen counts the calls that matched its kind, path and
// after_earlier rule, failed counts the calls it made fail; both start at 0 when armed.
struct Armed {
  Plan plan;
  int seen = 0;
  int failed = 0;
};

// Guards the list and every counter in it; arm, disarm, failures and check all take it, so plans
// may be armed on one thread while SQLite calls check on others.
std::mutex armed_mutex;
std::vector<Armed> armed;

// The errno of the last injected failure on this thread, which SQLite reads back through the
// VFS's xGetLastError (sqlite3_system_errno) as it would read the real one.
thread_local int last_injected = 0;

// An empty part matches every path, a null one included; otherwise the path must contain the part,
// so "lumox.db" also matches "lumox.db-wal".
bool matches(const std::string& part, const char* path) {
  return part.empty() || (path != nullptr && std::strstr(path, part.c_str()) != nullptr);
}

}  // namespace

void arm(const Plan& plan) {
  std::lock_guard<std::mutex> guard(armed_mutex);
  // Appended last, so it is checked only after every plan armed before it.
  armed.push_back(Armed{plan});
}

void disarm() {
  std::lock_guard<std::mutex> guard(armed_mutex);
  // Drops the plans together with their counts, so failures() reads 0 afterwards.
  armed.clear();
}

int failures() {
  std::lock_guard<std::mutex> guard(armed_mutex);
  int total = 0;
  for (const Armed& a : armed) total += a.failed;
  return total;
}

// A call counts toward plans only up to the first one that fails it: the loop returns there, so
// later plans neither see nor count that call. Example with nth 2, not persistent: the first
// matching call passes (seen 1), the second fails (seen 2), the third passes again (seen 3); with
// persistent set, the second and every later one fails.
int check(Call call, const char* path, const char* other_path) {
  std::lock_guard<std::mutex> guard(armed_mutex);
  int before = 0;  // failures of the plans armed earlier
  for (Armed& a : armed) {
    // The failures of the plans before this one in arming order, which is what after_earlier
    // tests.
    const int earlier = before;
    before += a.failed;
    if (a.plan.call != call) continue;
    if (a.plan.after_earlier && earlier == 0) continue;
    // A rename or link matches when either of its two paths contains the part.
    if (!matches(a.plan.path_part, path) && !(other_path && matches(a.plan.path_part, other_path))) continue;
    ++a.seen;
    const bool fails = a.plan.persistent ? a.seen >= a.plan.nth : a.seen == a.plan.nth;
    if (!fails) continue;
    ++a.failed;
    return a.plan.error;
  }
  return 0;
}

namespace {

// A file of the wrapping VFS: SQLite allocates the real file's structure right behind it.
struct File {
  sqlite3_file base;
  const char* name;  // SQLite keeps it valid until the file is closed
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
const sqlite3_io_methods* real_methods(sqlite3_file* f) { return as_file(f)->real()->pMethods; }

sqlite3_vfs* real_vfs = nullptr;

// Asks check with the name SQLite opened the file by and maps a nonzero errno to a SQLite code:
// ENOSPC becomes SQLITE_FULL, ENOMEM becomes SQLITE_IOERR_NOMEM except for shm_map, and any other
// errno becomes the method's own I/O error code. SQLITE_OK (0) tells the caller to go on to the
// real method.
int injected(Call call, sqlite3_file* f, int sqlite_code) {
  const int err = check(call, as_file(f)->name);
  if (err == 0) return SQLITE_OK;
  // Saved before returning so that x_get_last_error can hand it to SQLite.
  last_injected = err;
  if (err == ENOSPC) return SQLITE_FULL;
  if (err == ENOMEM && call != Call::shm_map) return SQLITE_IOERR_NOMEM;
  return sqlite_code;
}

int x_close(sqlite3_file* f) {
  const int rc = real_methods(f)->xClose(as_file(f)->real());
  return rc;
}
int x_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  return real_methods(f)->xRead(as_file(f)->real(), buffer, amount, offset);
}
int x_write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  if (int rc = injected(Call::write, f, SQLITE_IOERR_WRITE)) return rc;
  return real_methods(f)->xWrite(as_file(f)->real(), buffer, amount, offset);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) { return real_methods(f)->xTruncate(as_file(f)->real(), size); }
int x_sync(sqlite3_file* f, int flags) {
  if (int rc = injected(Call::sync, f, SQLITE_IOERR_FSYNC)) return rc;
  return real_methods(f)->xSync(as_file(f)->real(), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_methods(f)->xFileSize(as_file(f)->real(), size); }
int x_lock(sqlite3_file* f, int level) { return real_methods(f)->xLock(as_file(f)->real(), level); }
int x_unlock(sqlite3_file* f, int level) { return real_methods(f)->xUnlock(as_file(f)->real(), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return real_methods(f)->xCheckReservedLock(as_file(f)->real(), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return real_methods(f)->xFileControl(as_file(f)->real(), op, arg);
}
int x_sector_size(sqlite3_file* f) { return real_methods(f)->xSectorSize(as_file(f)->real()); }
int x_device_characteristics(sqlite3_file* f) { return real_methods(f)->xDeviceCharacteristics(as_file(f)->real()); }
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  if (int rc = injected(Call::shm_map, f, SQLITE_IOERR_SHMMAP)) return rc;
  return real_methods(f)->xShmMap(as_file(f)->real(), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_methods(f)->xShmLock(as_file(f)->real(), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real_methods(f)->xShmBarrier(as_file(f)->real()); }
int x_shm_unmap(sqlite3_file* f, int delete_flag) {
  return real_methods(f)->xShmUnmap(as_file(f)->real(), delete_flag);
}
int x_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return real_methods(f)->xFetch(as_file(f)->real(), offset, amount, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return real_methods(f)->xUnfetch(as_file(f)->real(), offset, page);
}

// Version 3 so that SQLite also uses the shared-memory and memory-mapping methods, each of which
// forwards to the real file's.
const sqlite3_io_methods methods = {
    3,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    x_fetch,
    x_unfetch,
};

// SQLite hands in a block of szOsFile bytes; the wrapper's header fills its front and the real VFS
// opens its own file in the rest.
int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  (void)flags;
  File* file = as_file(f);
  // Stays null unless the real file gets methods, so SQLite never calls x_close on a file that the
  // real VFS did not set up.
  file->base.pMethods = nullptr;
  file->name = name;
  const int rc = real_vfs->xOpen(real_vfs, name, file->real(), flags, out_flags);
  // The real file's methods are set also when its open fails, and SQLite then closes it.
  if (file->real()->pMethods != nullptr) file->base.pMethods = &methods;
  return rc;
}

// A file that SQLite deletes through the VFS fails as an unlink would, with SQLITE_IOERR_DELETE
// and the errno kept for xGetLastError.
int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  if (const int err = check(Call::unlink, name)) {
    last_injected = err;
    return SQLITE_IOERR_DELETE;
  }
  return real_vfs->xDelete(real_vfs, name, sync_dir);
}
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return real_vfs->xAccess(real_vfs, name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return real_vfs->xFullPathname(real_vfs, name, size, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return real_vfs->xDlOpen(real_vfs, name); }
void x_dl_error(sqlite3_vfs*, int size, char* out) { real_vfs->xDlError(real_vfs, size, out); }
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return real_vfs->xDlSym(real_vfs, handle, symbol);
}
void x_dl_close(sqlite3_vfs*, void* handle) { real_vfs->xDlClose(real_vfs, handle); }
int x_randomness(sqlite3_vfs*, int size, char* out) { return real_vfs->xRandomness(real_vfs, size, out); }
int x_sleep(sqlite3_vfs*, int micros) { return real_vfs->xSleep(real_vfs, micros); }
int x_current_time(sqlite3_vfs*, double* out) { return real_vfs->xCurrentTime(real_vfs, out); }
// Reports the injected errno once and clears it, so a later real error on this thread is read from
// the real VFS again.
int x_get_last_error(sqlite3_vfs*, int size, char* out) {
  if (last_injected != 0) {
    const int err = last_injected;
    last_injected = 0;
    return err;
  }
  return real_vfs->xGetLastError(real_vfs, size, out);
}
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return real_vfs->xCurrentTimeInt64(real_vfs, out); }

// Zero-initialised, so the fields that install_sqlite_vfs does not set stay null.
sqlite3_vfs vfs{};

// Truncation is asked at the system call, which the default VFS lets a program replace (as
// SQLite's own tests do): it also truncates the WAL index's file, which no VFS method does.
using Ftruncate = int (*)(int, off_t);
Ftruncate real_ftruncate = nullptr;

// Opening with O_CREAT is asked at the system call too: the WAL index's file is opened there.
using Open = int (*)(const char*, int, int);
Open real_open = nullptr;

// Only opens that may create a file are asked; a fault returns -1 with errno set, as the system
// call would.
int fault_open(const char* path, int flags, int mode) {
  if ((flags & O_CREAT) != 0) {
    if (const int err = check(Call::open, path)) {
      errno = err;
      return -1;
    }
  }
  return real_open(path, flags, mode);
}

int fault_ftruncate(int fd, off_t size) {
  char link[64];
  // Finds the descriptor's path through /proc/self/fd; when readlink fails the path is empty and
  // only plans with an empty path_part can match.
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  path[n > 0 ? n : 0] = '\0';
  if (const int err = check(Call::truncate, path)) {
    errno = err;
    return -1;
  }
  return real_ftruncate(fd, size);
}

}  // namespace

void install_sqlite_vfs() {
  // Runs at most once per process, and the default VFS is looked up before this one is registered,
  // so real_vfs never points back at the wrapper.
  static std::once_flag once;
  std::call_once(once, [] {
    real_vfs = sqlite3_vfs_find(nullptr);
    // The system-call overrides need a version 3 VFS that offers them; without one, truncate and
    // O_CREAT open faults are not asked on SQLite's side.
    if (real_vfs->iVersion >= 3 && real_vfs->xGetSystemCall != nullptr) {
      real_ftruncate = reinterpret_cast<Ftruncate>(real_vfs->xGetSystemCall(real_vfs, "ftruncate"));
      if (real_ftruncate != nullptr)
        real_vfs->xSetSystemCall(real_vfs, "ftruncate", reinterpret_cast<sqlite3_syscall_ptr>(fault_ftruncate));
      real_open = reinterpret_cast<Open>(real_vfs->xGetSystemCall(real_vfs, "open"));
      if (real_open != nullptr)
        real_vfs->xSetSystemCall(real_vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(fault_open));
    }
    // Version 2 leaves the system-call methods out of this VFS.
    vfs.iVersion = 2;
    // Room for the wrapper's header plus the real VFS's file structure, which File::real() finds
    // right after it.
    vfs.szOsFile = static_cast<int>(sizeof(File)) + real_vfs->szOsFile;
    vfs.mxPathname = real_vfs->mxPathname;
    vfs.zName = "lumox-faults";
    vfs.xOpen = x_open;
    vfs.xDelete = x_delete;
    vfs.xAccess = x_access;
    vfs.xFullPathname = x_full_pathname;
    vfs.xDlOpen = x_dl_open;
    vfs.xDlError = x_dl_error;
    vfs.xDlSym = x_dl_sym;
    vfs.xDlClose = x_dl_close;
    vfs.xRandomness = x_randomness;
    vfs.xSleep = x_sleep;
    vfs.xCurrentTime = x_current_time;
    vfs.xGetLastError = x_get_last_error;
    vfs.xCurrentTimeInt64 = x_current_time_int64;
    // The 1 makes it the default VFS, so connections opened without naming a VFS go through it.
    sqlite3_vfs_register(&vfs, 1);
  });
}

}  // namespace lumox::db::faults

#endif
