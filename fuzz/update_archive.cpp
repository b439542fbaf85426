// The update archive unpacker. The input is a tar (gzip-compressed here, unless it already is)
// unpacked into a fresh staging folder inside a private folder; afterwards that private folder
// holds nothing but the archive and the staging folder, and no link in the staging folder leads
// out of it, even through other links.

#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_check.hpp"
#include "update_archive.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& sandbox() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string()) +
                       "/ombrix-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
    return fs::path(tmpl);
  }();
  return dir;
}

// Unpacked folders may lack the owner's write bit; give it back so they can be removed.
void make_removable(const fs::path& p) {
  std::error_code ec;
  if (fs::symlink_status(p, ec).type() != fs::file_type::directory) return;
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
  for (const auto& e : fs::directory_iterator(p, ec)) make_removable(e.path());
}

// Where the link leads as the system resolves it (through other links); a loop leads nowhere.
bool leads_inside(const fs::path& link, const fs::path& folder) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(link, ec);
  if (ec) return true;
  auto rel = real.lexically_relative(fs::canonical(folder));
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path archive = sandbox() / "update.tar.gz";
  const fs::path stage = sandbox() / "stage";
  std::error_code ec;
  fs::remove_all(stage, ec);
  fs::create_directory(stage);

  if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
    FILE* f = std::fopen(archive.c_str(), "wb");
    FUZZ_CHECK(f && std::fwrite(data, 1, size, f) == size && std::fclose(f) == 0);
  } else {
    gzFile gz = gzopen(archive.c_str(), "wb1");
    FUZZ_CHECK(gz && (size == 0 || gzwrite(gz, data, static_cast<unsigned>(size)) == static_cast<int>(size)));
    FUZZ_CHECK(gzclose(gz) == Z_OK);
  }

  (void)ombrix::update_archive::unpack(archive, stage,
                                       {.max_entries = 64, .max_total_bytes = 1 << 20});

  for (const auto& e : fs::directory_iterator(sandbox()))
    FUZZ_CHECK(e.path() == archive || e.path() == stage);
  make_removable(stage);
  for (auto it = fs::recursive_directory_iterator(stage); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_symlink()) continue;
    FUZZ_CHECK(fs::read_symlink(it->path()).is_relative() && leads_inside(it->path(), stage));
  }
  fs::remove_all(stage);
  return 0;
}
