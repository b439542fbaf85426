// The update host: the manifest at /desktop/latest.json and a signed archive of the dev build's
// program folder, with switches for the answers the program must cope with, and the panel that
// shows the offer.
#include "devservice.hpp"

#include "install_names.hpp"
#include "kit/minisign_key.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ombrix::devservice {
namespace {

constexpr const char* kArchivePath = "/desktop/download/ombrix-desktop-linux-x86_64.tar.gz";
constexpr const char* kArchiveName = "ombrix-desktop-linux-x86_64.tar.gz";
const char* const kModes[] = {"offer", "up_to_date", "server_error", "tampered_archive", "bad_signature"};

struct Packed {
  std::string archive;
  std::string signature;  // of the archive as packed, by the dev updater key
  std::string bad_signature;
  std::string trusted_comment;
  std::int64_t built_at = 0;
  std::string source;  // "<mtime>:<size>" of the program it was packed from
};

struct Updates {
  std::mutex mutex;
  std::string mode = "offer";
  std::string version;  // offered; the dev build's version with its patch number raised
  std::int64_t manifest_requests = 0, archive_requests = 0;
  std::int64_t last_manifest_at = 0, last_archive_at = 0;
  std::optional<Packed> packed;
  std::string pack_error;
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string next_patch(const std::string& version) {
  auto last = version.rfind('.');
  try {
    return version.substr(0, last + 1) + std::to_string(std::stoul(version.substr(last + 1)) + 1);
  } catch (const std::exception&) {
    return "99.0.0";
  }
}

// The folder an install would make of the dev build: the program, its network library and run
// supervisor, its bridge when one sits beside it, the web process extension that guards its main window, and the install marker;
// packed as a gzip-compressed tar.
std::string pack(const std::filesystem::path& program) {
  struct File {
    std::string name;
    std::string data;
    int mode;
  };
  std::vector<File> files = {{std::string(install_layout::kProgram), read_file(program), 0755}};
  for (auto [name, mode] : {std::pair{install_layout::kNetLibrary, 0644}, std::pair{install_layout::kSupervisor, 0755},
                            std::pair{install_layout::kBridge, 0755}}) {
    auto beside = program.parent_path() / std::string(name);
    if (std::filesystem::is_regular_file(beside)) files.push_back({std::string(name), read_file(beside), mode});
  }
  files.push_back({std::string(install_layout::kMarker), "ombrix-desktop install folder\n", 0644});
  std::vector<std::string> folders;
  auto guard = program.parent_path() / "webext" / "libombrix-webext.so";
  if (std::filesystem::is_regular_file(guard)) {
    folders.push_back("webext/");
    files.push_back({"webext/libombrix-webext.so", read_file(guard), 0644});
  }

  std::string out;
  std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), &archive_write_free);
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  archive_write_open(
      a.get(), &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  auto entry = [&](const std::string& name, mode_t type, int mode, const std::string* data) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), &archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), type);
    archive_entry_set_perm(e.get(), static_cast<mode_t>(mode));
    archive_entry_set_mtime(e.get(), now_unix(), 0);
    if (data) archive_entry_set_size(e.get(), static_cast<la_int64_t>(data->size()));
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK ||
        (data && !data->empty() && archive_write_data(a.get(), data->data(), data->size()) < 0))
      throw std::runtime_error(std::string("cannot pack the archive: ") + archive_error_string(a.get()));
  };
  entry("./", AE_IFDIR, 0755, nullptr);
  for (const std::string& folder : folders) entry("./" + folder, AE_IFDIR, 0755, nullptr);
  for (const File& f : files) entry("./" + f.name, AE_IFREG, f.mode, &f.data);
  if (archive_write_close(a.get()) != ARCHIVE_OK) throw std::runtime_error("cannot pack the archive");
  return out;
}

// The archive of the program as it is now; packed again when the program was rebuilt.
// Call with the lock held.
void refresh(Updates& u, const Options& o) {
  try {
    struct stat st;
    if (::stat(o.update_program.c_str(), &st) != 0)
      throw std::runtime_error("the dev build's program " + o.update_program + " is missing: build it first");
    std::string source = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
                         std::to_string(st.st_size);
    if (u.packed && u.packed->source == source) return;
    auto key = servicekit::MinisignKey::from_files(o.updater_key, o.updater_key_id);
    Packed p;
    p.archive = pack(o.update_program);
    p.built_at = now_unix();
    p.trusted_comment = "timestamp:" + std::to_string(p.built_at) + "\tfile:" + kArchiveName;
    p.signature = key.sign(p.archive, p.trusted_comment);
    p.bad_signature = key.sign(p.archive, p.trusted_comment, false, true);
    p.source = std::move(source);
    u.packed = std::move(p);
    u.pack_error.clear();
  } catch (const std::exception& e) {
    u.packed.reset();
    u.pack_error = e.what();
  }
}

nlohmann::json manifest(const Updates& u, const std::string& origin, const std::string& version,
                        const std::string& signature) {
  return {{"version", version},
          {"notes", "Bản phát triển"},
          {"pub_date", u.packed ? u.packed->built_at : 0},
          {"platforms", {{"linux-x86_64", {{"url", origin + kArchivePath}, {"signature", signature}}}}}};
}

void install(DevService& dev) {
  auto& http = dev.http();
  auto state = std::make_shared<Updates>();
  state->version = next_patch(dev.options().program_version);

  http.on("GET", "/desktop/latest.json", [&dev, state](const Received&) {
    std::lock_guard guard(state->mutex);
    ++state->manifest_requests;
    state->last_manifest_at = now_unix();
    if (state->mode == "server_error") return error_reply(500, "the update host is down (switch on the dev page)");
    if (state->mode == "up_to_date")
      return json_reply(manifest(*state, dev.origin(), dev.options().program_version, ""));
    refresh(*state, dev.options());
    if (!state->packed) return error_reply(500, state->pack_error);
    const Packed& p = *state->packed;
    return json_reply(manifest(*state, dev.origin(), state->version,
                               state->mode == "bad_signature" ? p.bad_signature : p.signature));
  });

  http.on("GET", kArchivePath, [&dev, state](const Received&) {
    std::lock_guard guard(state->mutex);
    ++state->archive_requests;
    state->last_archive_at = now_unix();
    refresh(*state, dev.options());
    if (!state->packed) return error_reply(500, state->pack_error);
    Reply r;
    r.content_type = "application/gzip";
    r.body = state->packed->archive;
    if (state->mode == "tampered_archive") r.body[r.body.size() / 2] ^= 0x01;
    return r;
  });

  http.on("GET", "/dev/updates", [&dev, state](const Received&) {
    // Packing waits for the first manifest request: the page polls this route all the time.
    std::lock_guard guard(state->mutex);
    nlohmann::json archive;
    if (state->packed)
      archive = {{"size", state->packed->archive.size()},
                 {"built_at", state->packed->built_at},
                 {"trusted_comment", state->packed->trusted_comment},
                 {"signature", state->packed->signature}};
    nlohmann::json modes = nlohmann::json::array();
    for (const char* m : kModes) modes.push_back(m);
    return json_reply({{"mode", state->mode},
                       {"modes", modes},
                       {"version", state->version},
                       {"current_version", dev.options().program_version},
                       {"program", dev.options().update_program},
                       {"manifest_url", dev.origin() + "/desktop/latest.json"},
                       {"archive_url", dev.origin() + kArchivePath},
                       {"archive", archive},
                       {"error", state->pack_error},
                       {"manifest_requests", state->manifest_requests},
                       {"archive_requests", state->archive_requests},
                       {"last_manifest_at", state->last_manifest_at},
                       {"last_archive_at", state->last_archive_at}});
  });

  http.on("POST", "/dev/updates", [state](const Received& r) {
    auto body = json_body(r);
    if (!body) return error_reply(400, "body is not a JSON object");
    std::lock_guard guard(state->mutex);
    if (body->contains("mode")) {
      const auto& m = (*body)["mode"];
      if (!m.is_string() || std::find(std::begin(kModes), std::end(kModes), m.get<std::string>()) == std::end(kModes))
        return error_reply(400, "mode: one of offer, up_to_date, server_error, tampered_archive, bad_signature");
      state->mode = m.get<std::string>();
    }
    if (body->contains("version")) {
      const auto& v = (*body)["version"];
      if (!v.is_string() || v.get<std::string>().empty() || v.get<std::string>().size() > 64)
        return error_reply(400, "version: a text of 1 to 64 characters");
      state->version = v.get<std::string>();
    }
    return json_reply({{"mode", state->mode}, {"version", state->version}});
  });

  dev.add_panel("updates.html");
}

}  // namespace

OMBRIX_DEV_AREA("updates", 60, install);

}  // namespace ombrix::devservice
