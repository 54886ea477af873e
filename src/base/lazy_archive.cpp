// libarchive, loaded at its first use.
//
// libarchive brings libxml2, ICU, nettle, ACL and five compressors along;
// mapping and relocating them costs each process well over a megabyte,
// while only backups, database dumps, the file manager's archives, updates
// and the log reports ever read or write an archive. So the program is not
// linked against libarchive: these definitions load it on the first call
// and pass every call on. Code includes <archive.h> as usual; a function
// missing here shows as an undefined reference when the program is linked.
#include <archive.h>
#include <archive_entry.h>

#include <cstdarg>
#include <cstdio>

#include "base/lazy_library.h"

namespace {

// Defines the libarchive functions under their own names, so callers compile against the ordinary
// headers while the library itself is opened at run time. Each definition generated by the macros
// below gets the shared handle from this function and passes its arguments on unchanged. If the
// library cannot be loaded, the call yields the fallback written beside it, or does nothing when
// it returns void. The creating functions then give nullptr, the int calls mostly give
// ARCHIVE_FATAL, and the two archive free functions still report ARCHIVE_OK, so a caller's usual
// error path and cleanup work without a special case. Only archive_set_error is written by hand,
// because it is variadic.
void* archiveLibrary() {
  // A function-local static is initialised once, on the first call, and C++ makes other threads
  // arriving meanwhile wait for it. The result is kept for the life of the process, a failed one
  // included: after a null handle this function does not try to open the library again. The soname
  // is fixed to major version 13, the ABI that the declarations in the included headers have to
  // match.
  static void* lib = base::OpenLazyLibrary("libarchive.so.13");
  return lib;
}

// What a caller sees when libarchive cannot be loaded.
constexpr const char* kArchiveMissing = "libarchive nicht verfügbar";

}  // namespace

// The general form, with the library already filled in. params and args are each passed with their
// own parentheses, which keep the commas inside them from splitting the macro arguments; args must
// repeat the names from params in the same order. missing has to be convertible to ret and should
// be a value the function's callers already handle, such as nullptr for a string that is not set
// or 0 for a size.
#define KOVRA_ARCHIVE_FORWARD(ret, name, params, args, missing) \
  KOVRA_LAZY_FORWARD(archiveLibrary(), ret, name, params, args, missing)
// For functions returning a status: ARCHIVE_FATAL is negative, so callers testing for less than
// ARCHIVE_OK or for anything other than ARCHIVE_OK both see a failure. An int function for which
// that would mislead uses the general form instead, as archive_entry_sparse_count does with 0,
// meaning no sparse regions.
#define KOVRA_ARCHIVE_INT(name, params, args) KOVRA_ARCHIVE_FORWARD(int, name, params, args, ARCHIVE_FATAL)
// A void function has no way to report a missing library, so there is no fallback to name; callers
// learn of it from the nullptr of archive_entry_new or from a status call.
#define KOVRA_ARCHIVE_VOID(name, params, args) KOVRA_LAZY_FORWARD_VOID(archiveLibrary(), name, params, args)

// With the library missing, archive_read_new and archive_write_new return nullptr, and a caller
// will often ask for the error text of that very pointer. The fallback gives it a readable message
// rather than a null string; it is a constant and must not be freed.
KOVRA_ARCHIVE_FORWARD(const char*, archive_error_string, (struct archive * a), (a), kArchiveMissing)
KOVRA_ARCHIVE_INT(archive_errno, (struct archive * a), (a))
KOVRA_ARCHIVE_INT(archive_filter_code, (struct archive * a, int n), (a, n))

KOVRA_ARCHIVE_FORWARD(struct archive*, archive_read_new, (void), (), nullptr)
KOVRA_ARCHIVE_INT(archive_read_support_filter_gzip, (struct archive * a), (a))
KOVRA_ARCHIVE_INT(archive_read_support_format_tar, (struct archive * a), (a))
KOVRA_ARCHIVE_INT(archive_read_support_format_raw, (struct archive * a), (a))
KOVRA_ARCHIVE_INT(archive_read_support_format_zip, (struct archive * a), (a))
KOVRA_ARCHIVE_INT(archive_read_support_format_zip_seekable, (struct archive * a), (a))
KOVRA_ARCHIVE_INT(archive_read_open_filename, (struct archive * a, const char* file, size_t block), (a, file, block))
KOVRA_ARCHIVE_INT(archive_read_open_fd, (struct archive * a, int fd, size_t block), (a, fd, block))
KOVRA_ARCHIVE_INT(archive_read_open_memory, (struct archive * a, const void* buf, size_t n), (a, buf, n))
KOVRA_ARCHIVE_INT(archive_read_next_header, (struct archive * a, struct archive_entry** e), (a, e))
KOVRA_ARCHIVE_FORWARD(la_ssize_t, archive_read_data, (struct archive * a, void* buf, size_t n), (a, buf, n),
                      ARCHIVE_FATAL)
// Freeing what was never made (nullptr, from a missing library) is no error.
KOVRA_ARCHIVE_FORWARD(int, archive_read_free, (struct archive * a), (a), ARCHIVE_OK)

KOVRA_ARCHIVE_FORWARD(struct archive*, archive_write_new, (void), (), nullptr)
KOVRA_ARCHIVE_INT(archive_write_add_filter_gzip, (struct archive * a), (a))
KOVRA_ARCHIVE_INT(archive_write_set_format_zip, (struct archive * a), (a))
KOVRA_ARCHIVE_INT(archive_write_set_format_raw, (struct archive * a), (a))
KOVRA_ARCHIVE_INT(archive_write_set_format_pax_restricted, (struct archive * a), (a))
KOVRA_ARCHIVE_INT(archive_write_set_bytes_per_block, (struct archive * a, int n), (a, n))
KOVRA_ARCHIVE_INT(archive_write_set_options, (struct archive * a, const char* opts), (a, opts))
KOVRA_ARCHIVE_INT(archive_write_open_filename, (struct archive * a, const char* file), (a, file))
KOVRA_ARCHIVE_INT(archive_write_open_fd, (struct archive * a, int fd), (a, fd))
KOVRA_ARCHIVE_INT(archive_write_open_memory, (struct archive * a, void* buf, size_t n, size_t* used),
                  (a, buf, n, used))
KOVRA_ARCHIVE_INT(archive_write_open,
                  (struct archive * a, void* data, archive_open_callback* open, archive_write_callback* write,
                   archive_close_callback* close),
                  (a, data, open, write, close))
KOVRA_ARCHIVE_INT(archive_write_header, (struct archive * a, struct archive_entry* e), (a, e))
KOVRA_ARCHIVE_FORWARD(la_ssize_t, archive_write_data, (struct archive * a, const void* buf, size_t n), (a, buf, n),
                      ARCHIVE_FATAL)
KOVRA_ARCHIVE_INT(archive_write_close, (struct archive * a), (a))
KOVRA_ARCHIVE_FORWARD(int, archive_write_free, (struct archive * a), (a), ARCHIVE_OK)

KOVRA_ARCHIVE_FORWARD(struct archive_entry*, archive_entry_new, (void), (), nullptr)
KOVRA_ARCHIVE_VOID(archive_entry_free, (struct archive_entry * e), (e))
KOVRA_ARCHIVE_FORWARD(const char*, archive_entry_pathname, (struct archive_entry * e), (e), nullptr)
KOVRA_ARCHIVE_FORWARD(const char*, archive_entry_pathname_utf8, (struct archive_entry * e), (e), nullptr)
KOVRA_ARCHIVE_FORWARD(const char*, archive_entry_hardlink, (struct archive_entry * e), (e), nullptr)
KOVRA_ARCHIVE_FORWARD(__LA_MODE_T, archive_entry_filetype, (struct archive_entry * e), (e), 0)
KOVRA_ARCHIVE_FORWARD(__LA_MODE_T, archive_entry_perm, (struct archive_entry * e), (e), 0)
KOVRA_ARCHIVE_VOID(archive_entry_set_filetype, (struct archive_entry * e, unsigned int type), (e, type))
KOVRA_ARCHIVE_VOID(archive_entry_set_pathname, (struct archive_entry * e, const char* p), (e, p))
KOVRA_ARCHIVE_VOID(archive_entry_set_hardlink, (struct archive_entry * e, const char* p), (e, p))
KOVRA_ARCHIVE_VOID(archive_entry_set_symlink, (struct archive_entry * e, const char* p), (e, p))
KOVRA_ARCHIVE_VOID(archive_entry_set_size, (struct archive_entry * e, la_int64_t n), (e, n))
KOVRA_ARCHIVE_VOID(archive_entry_set_perm, (struct archive_entry * e, __LA_MODE_T mode), (e, mode))
KOVRA_ARCHIVE_VOID(archive_entry_set_mtime, (struct archive_entry * e, time_t t, long ns), (e, t, ns))

// Used by the backups and the SQL import.
KOVRA_ARCHIVE_INT(archive_filter_count, (struct archive * a), (a))
KOVRA_ARCHIVE_INT(archive_read_open,
                  (struct archive * a, void* data, archive_open_callback* open, archive_read_callback* read,
                   archive_close_callback* close),
                  (a, data, open, read, close))
KOVRA_ARCHIVE_INT(archive_write_open2,
                  (struct archive * a, void* data, archive_open_callback* open, archive_write_callback* write,
                   archive_close_callback* close, archive_free_callback* free),
                  (a, data, open, write, close, free))
KOVRA_ARCHIVE_INT(archive_write_finish_entry, (struct archive * a), (a))
KOVRA_ARCHIVE_INT(archive_write_set_bytes_in_last_block, (struct archive * a, int n), (a, n))
KOVRA_ARCHIVE_FORWARD(struct archive_entry*, archive_entry_clone, (struct archive_entry * e), (e), nullptr)
KOVRA_ARCHIVE_FORWARD(time_t, archive_entry_mtime, (struct archive_entry * e), (e), 0)
KOVRA_ARCHIVE_FORWARD(la_int64_t, archive_entry_size, (struct archive_entry * e), (e), 0)
KOVRA_ARCHIVE_FORWARD(const char*, archive_entry_symlink, (struct archive_entry * e), (e), nullptr)
KOVRA_ARCHIVE_FORWARD(la_int64_t, archive_entry_uid, (struct archive_entry * e), (e), 0)
KOVRA_ARCHIVE_FORWARD(const char*, archive_entry_uname, (struct archive_entry * e), (e), nullptr)
KOVRA_ARCHIVE_VOID(archive_entry_set_mode, (struct archive_entry * e, __LA_MODE_T mode), (e, mode))
KOVRA_ARCHIVE_VOID(archive_entry_set_uid, (struct archive_entry * e, la_int64_t id), (e, id))
KOVRA_ARCHIVE_VOID(archive_entry_set_gid, (struct archive_entry * e, la_int64_t id), (e, id))
KOVRA_ARCHIVE_VOID(archive_entry_set_uname, (struct archive_entry * e, const char* name), (e, name))
KOVRA_ARCHIVE_VOID(archive_entry_set_gname, (struct archive_entry * e, const char* name), (e, name))

// Sparse files in the backups: their data regions are stored, never their holes.
KOVRA_ARCHIVE_VOID(archive_entry_sparse_add_entry, (struct archive_entry * e, la_int64_t offset, la_int64_t length),
                   (e, offset, length))
KOVRA_ARCHIVE_FORWARD(int, archive_entry_sparse_count, (struct archive_entry * e), (e), 0)
KOVRA_ARCHIVE_FORWARD(int, archive_entry_sparse_reset, (struct archive_entry * e), (e), 0)
KOVRA_ARCHIVE_INT(archive_entry_sparse_next, (struct archive_entry * e, la_int64_t* offset, la_int64_t* length),
                  (e, offset, length))
KOVRA_ARCHIVE_INT(archive_read_data_block, (struct archive * a, const void** buf, size_t* size, la_int64_t* offset),
                  (a, buf, size, offset))

// A variadic call cannot be passed on as it is: the text is formatted here
// and handed over whole.
extern "C" void archive_set_error(struct archive* a, int err, const char* fmt, ...) {
  using Fn = void (*)(struct archive*, int, const char*, ...);
  // Looked up once and then reused. Fn has to agree with libarchive's own declaration, the
  // trailing "..." included, since variadic functions may be called differently from ordinary
  // ones.
  static const Fn real = base::LazySymbol<Fn>(archiveLibrary(), "archive_set_error");
  // Without the library there is no archive object to hold the message, so it is dropped. Leaving
  // before va_start also means that no va_end is owed.
  if (!real) return;
  char text[1024];
  va_list args;
  va_start(args, fmt);
  // At most 1023 bytes and the terminating zero are stored; a longer message is cut there,
  // possibly within a multi-byte character.
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  // The finished text goes in as an argument, not as the format. Passed as the format, a message
  // such as "50% full" would be formatted a second time, and "% f" would be taken for a conversion
  // whose argument does not exist.
  real(a, err, "%s", text);
}
