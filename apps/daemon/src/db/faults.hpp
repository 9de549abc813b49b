// A fault injector for tests, in the way SQLite tests itself: a call of one kind whose path
// contains a given text fails with a chosen errno, the nth such call from the moment it is armed,
// once or from then on. The store's file-system steps (fs.hpp) ask it before each call, and in
// builds with test seams every SQLite connection opens its files through a VFS that wraps the
// default one and asks it before each write, sync, truncate and shared-memory mapping. Builds
// without test seams compile every question to "no fault".
#pragma once

#include <string>

namespace lumox::db::faults {

enum class Call {
  write,     // a file's bytes (SQLite's xWrite, the store's write)
  sync,      // fsync or fdatasync of a file or a folder
  truncate,  // ftruncate of SQLite's files, the WAL index's among them
  shm_map,   // SQLite mapping its WAL index
  open,      // opening a file that may be created (SQLite's xOpen, the store's O_CREAT)
  rename,    // matched against either name
  link,
  unlink,
  mkdir,
};

struct Plan {
  Call call = Call::write;
  std::string path_part;  // empty matches every path
  int nth = 1;            // the first matching call that fails, counting from 1
  int error = 5;          // EIO
  bool persistent = false;
  // Counts only once a plan armed before this one has made a call fail: the second step of a
  // failure that needs two.
  bool after_earlier = false;
};

#ifdef LUMOX_TEST_SEAMS
// Adds a plan beside those armed before; its count starts now. The first plan that makes a call
// fail decides its errno.
void arm(const Plan& plan);
void disarm();
// How many calls failed since the plan was armed.
int failures();
// The errno that this call is to fail with, or 0.
int check(Call call, const char* path, const char* other_path = nullptr);
// Makes the wrapping VFS SQLite's default; called before a connection opens.
void install_sqlite_vfs();
#else
inline int check(Call, const char*, const char* = nullptr) { return 0; }
inline void install_sqlite_vfs() {}
#endif

}  // namespace lumox::db::faults
