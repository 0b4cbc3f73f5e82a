#include "upload_queue/db_error.hpp"

#include <sqlite3.h>

namespace tarnwick::upload_queue {

bool DbError::transient() const {
  switch (code & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_NOMEM:
    case SQLITE_PERM:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}

DbError db_error(int code, std::string_view detail) {
  return {code, detail.empty() ? std::string(sqlite3_errstr(code)) : std::string(detail)};
}

std::string cause_text(const DbError& error) {
  switch (error.code & 0xff) {
    case SQLITE_FULL:
      return "the disk is full";
    case SQLITE_IOERR:
      if (error.code == SQLITE_IOERR_NOMEM) return "the computer is out of memory";
      if (error.code == SQLITE_IOERR_READ || error.code == SQLITE_IOERR_SHORT_READ) return "the disk could not be read";
      return "the disk could not be written";
    case SQLITE_READONLY:
      return "its file is read-only";
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return "access to its file was refused";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "another program is using its file";
    case SQLITE_CANTOPEN:
      return "its file could not be opened";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return "its file is damaged";
    case SQLITE_NOMEM:
      return "the computer is out of memory";
    default:
      return "the database answered \"" + std::string(sqlite3_errstr(error.code)) + "\"";
  }
}

std::string queue_failure_text(const DbError& error) {
  return "The upload queue could not be saved: " + cause_text(error);
}

std::string watch_failure_text(const DbError& error) {
  return "The watched folders could not be saved: " + cause_text(error);
}

std::string not_saved_text(const DbError& error) { return "Not saved: " + cause_text(error); }

}  // namespace tarnwick::upload_queue
