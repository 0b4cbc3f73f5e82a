// A VFS over the system's own that fails writes on demand, as a full disk or a failing one does, and counts
// the syncs of each file, so a test sees which commits reach the disk before a command answers. Installed
// as the default VFS once per test program, so the queue's own open() uses it unchanged.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>

namespace tarnwick::upload_queue::testing {

class FaultVfs {
 public:
  static FaultVfs& install() {
    static FaultVfs* vfs = [] {
      auto* made = new FaultVfs();
      sqlite3_vfs_register(&made->vfs_, 1);
      return made;
    }();
    return *vfs;
  }

  // Every write (and growth of a file) fails with this code from now on; 0 lets them through again.
  void fail_writes(int code) { fail_with_.store(code); }
  // Syncs of the write-ahead log since the last reset.
  int log_syncs() const { return log_syncs_.load(); }
  void reset_syncs() { log_syncs_.store(0); }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool is_log;
  };

  FaultVfs() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "tarnwick-fault";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &open;
    methods_ = {};
  }

  static FaultVfs& of(sqlite3_vfs* vfs) { return *static_cast<FaultVfs*>(vfs->pAppData); }
  static File& file(sqlite3_file* f) { return *reinterpret_cast<File*>(f); }
  static sqlite3_file* real(sqlite3_file* f) { return file(f).real; }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    FaultVfs& self = of(vfs);
    File& mine = file(f);
    mine.real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + sizeof(File));
    mine.is_log = (flags & SQLITE_OPEN_WAL) != 0;
    mine.base.pMethods = nullptr;
    const int rc = self.real_->xOpen(self.real_, name, mine.real, flags, out_flags);
    if (rc != SQLITE_OK || !mine.real->pMethods) return rc;
    if (self.methods_.iVersion == 0) self.wrap(mine.real->pMethods);
    mine.base.pMethods = &self.methods_;
    return rc;
  }

  void wrap(const sqlite3_io_methods* system) {
    methods_ = *system;
    methods_.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
    methods_.xRead = [](sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
      return real(f)->pMethods->xRead(real(f), data, amount, offset);
    };
    methods_.xWrite = [](sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
      if (const int code = install().fail_with_.load(); code != 0) return code;
      return real(f)->pMethods->xWrite(real(f), data, amount, offset);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
      return real(f)->pMethods->xTruncate(real(f), size);
    };
    methods_.xSync = [](sqlite3_file* f, int flags) {
      if (const int code = install().fail_with_.load(); code != 0)
        return code == SQLITE_FULL ? SQLITE_IOERR_FSYNC : code;
      if (file(f).is_log) install().log_syncs_.fetch_add(1);
      return real(f)->pMethods->xSync(real(f), flags);
    };
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
      return real(f)->pMethods->xFileSize(real(f), size);
    };
    methods_.xLock = [](sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); };
    methods_.xUnlock = [](sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return real(f)->pMethods->xCheckReservedLock(real(f), out);
    };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
      return real(f)->pMethods->xFileControl(real(f), op, arg);
    };
    methods_.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
      return real(f)->pMethods->xDeviceCharacteristics(real(f));
    };
    if (system->iVersion >= 2) {
      methods_.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
        return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
      };
      methods_.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
        return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
      };
      methods_.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
      methods_.xShmUnmap = [](sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); };
    }
    if (system->iVersion >= 3) {
      methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
        return real(f)->pMethods->xFetch(real(f), offset, amount, out);
      };
      methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 offset, void* p) {
        return real(f)->pMethods->xUnfetch(real(f), offset, p);
      };
    }
  }

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  std::atomic<int> fail_with_{0};
  std::atomic<int> log_syncs_{0};
};

}  // namespace tarnwick::upload_queue::testing
