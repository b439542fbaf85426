// libarchive's functions the update archive reader calls, forwarded to the library opened on
// first use.

#include <archive.h>
#include <archive_entry.h>

#include "deferred_library.hpp"

extern "C" {

struct archive* archive_read_new() {
  OMBRIX_DEFERRED(archive, archive_read_new);
  return real();
}

int archive_read_support_filter_gzip(struct archive* a) {
  OMBRIX_DEFERRED(archive, archive_read_support_filter_gzip);
  return real(a);
}

int archive_read_support_format_tar(struct archive* a) {
  OMBRIX_DEFERRED(archive, archive_read_support_format_tar);
  return real(a);
}

int archive_read_open_filename(struct archive* a, const char* filename, size_t block_size) {
  OMBRIX_DEFERRED(archive, archive_read_open_filename);
  return real(a, filename, block_size);
}

int archive_read_next_header(struct archive* a, struct archive_entry** entry) {
  OMBRIX_DEFERRED(archive, archive_read_next_header);
  return real(a, entry);
}

la_ssize_t archive_read_data(struct archive* a, void* buffer, size_t size) {
  OMBRIX_DEFERRED(archive, archive_read_data);
  return real(a, buffer, size);
}

int archive_read_free(struct archive* a) {
  OMBRIX_DEFERRED(archive, archive_read_free);
  return real(a);
}

const char* archive_error_string(struct archive* a) {
  OMBRIX_DEFERRED(archive, archive_error_string);
  return real(a);
}

__LA_MODE_T archive_entry_filetype(struct archive_entry* e) {
  OMBRIX_DEFERRED(archive, archive_entry_filetype);
  return real(e);
}

__LA_MODE_T archive_entry_perm(struct archive_entry* e) {
  OMBRIX_DEFERRED(archive, archive_entry_perm);
  return real(e);
}

const char* archive_entry_pathname(struct archive_entry* e) {
  OMBRIX_DEFERRED(archive, archive_entry_pathname);
  return real(e);
}

const char* archive_entry_hardlink(struct archive_entry* e) {
  OMBRIX_DEFERRED(archive, archive_entry_hardlink);
  return real(e);
}

const char* archive_entry_symlink(struct archive_entry* e) {
  OMBRIX_DEFERRED(archive, archive_entry_symlink);
  return real(e);
}

la_int64_t archive_entry_size(struct archive_entry* e) {
  OMBRIX_DEFERRED(archive, archive_entry_size);
  return real(e);
}

int archive_entry_size_is_set(struct archive_entry* e) {
  OMBRIX_DEFERRED(archive, archive_entry_size_is_set);
  return real(e);
}

}  // extern "C"
