#pragma once

#include "result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace ombrix::update_archive {

struct Limits {
  std::size_t max_entries = 20000;
  std::uint64_t max_total_bytes = 1024ull * 1024 * 1024;  // of file contents, as unpacked
};

// Unpacks a gzip-compressed tar into the empty folder `dest`, which must already exist. Only
// folders, regular files and symbolic links whose target stays inside `dest` are accepted;
// absolute paths, ".." components, hard links, devices, FIFOs and sockets refuse the whole
// archive. Nothing is ever written through a link: every path is walked below `dest` without
// following links, and files are created anew (a duplicate refuses the archive). Modes keep only
// the owner's bits and the read and execute bits of the others (no set-id, no sticky bit, no
// writing for others). On an error `dest` may hold part of the archive; the caller removes it.
Status unpack(const std::string& archive_path, const std::string& dest, const Limits& limits = {});

}  // namespace ombrix::update_archive
