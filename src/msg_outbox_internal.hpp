#pragma once

// Shared between the outbox's three source files; not for other modules. The picture of the file
// and the functions that change it are guarded by FILE_LOCK (see msg_outbox.hpp).

#include "msg_outbox.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ombrix::msg_outbox {

inline constexpr std::string_view kArea = "msg_outbox";

// ---- the record's line form (msg_outbox_record.cpp) ----

// Standard JSON string escaping as nlohmann's compact dump writes it.
void put_string(std::string& out, std::string_view s);
// The written line, or nothing when a field is not valid UTF-8.
std::optional<std::string> write_line(const OutboxMessage& m);

// What the picture of the file keeps of a record.
struct RecordKeys {
  std::string source;
  std::string thread_id;
  std::string msg_id;
};

// quick_read for the matching keys only: the same lines pass, the other fields are only checked.
bool quick_keys(std::string_view line, RecordKeys& keys, bool utf8_known);

// ---- the picture of the file (msg_outbox_file.cpp) ----

//
// Guarded by FILE_LOCK. It knows where every record's line lies and what its matching keys are,
// so that an append, an eviction and a settlement touch only the lines concerned. A record leaves
// by having its line overwritten with spaces (a blank line, which every reader skips); the file is
// rewritten without such lines only once they outweigh the records, so the rewrite's cost is
// spread over the records that left. Blanking is not synced on its own: a crash may bring back a
// line that had left (sent again, or evicted again), never lose one that had not. Whenever the
// file is not as the picture last left it (another writer, a repaired tail, a failed write), the
// picture is read again from the file.

// The file is rewritten without its blank lines once these outweigh twice the records and this
// many bytes: a full file then carries at most twice its size in blanks, and a drain that empties
// the file (which only cuts it to zero) never stops to rewrite it on the way.
constexpr std::uint64_t kCompactMinBytes = 8 << 20;

constexpr std::uint64_t kNoLine = std::numeric_limits<std::uint64_t>::max();

// The records that share a matching key or an id, linked through their lines in file order, so
// that a record joins or leaves without a list of its own being allocated or searched.
struct Chain {
  std::uint64_t head = kNoLine;
  std::uint64_t tail = kNoLine;
  std::size_t count = 0;
};

struct Line {
  off_t offset = 0;
  std::uint32_t size = 0;  // bytes before the line feed
  bool live = false;
  std::uint32_t id_at = 0;  // where the trimmed msg_id starts in `key`
  std::string key;  // normalised source, trimmed thread id and trimmed msg_id, length-prefixed
  // Neighbours in the chains of the same id and of the same key.
  std::uint64_t prev_id = kNoLine, next_id = kNoLine;
  std::uint64_t prev_key = kNoLine, next_key = kNoLine;

  std::string_view id() const { return std::string_view(key).substr(id_at); }
};

// `s` trimmed; `scratch` holds the repaired text when `s` is not valid UTF-8.
std::string_view trimmed_view(std::string_view s, std::string& scratch);
std::string trimmed(std::string_view s);
// The source's class: "zalo" (also for a blank source), "telegram", "whatsapp" or "other".
std::string_view source_class(std::string_view source);
// "<size>:<source><size>:<thread><id>" into `out`; gives where the id starts.
std::size_t put_key(std::string& out, std::string_view source, std::string_view thread, std::string_view id);
std::string full_key(std::string_view source, std::string_view thread, std::string_view id);

struct Index {
  bool valid = false;
  std::string path;
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  std::uint64_t generation = 0;  // grows with every reading of the file
  std::uint64_t next_seq = 0;
  std::uint64_t base = 0;        // sequence number of lines.front()
  std::deque<Line> lines;        // records in file order, by sequence number
  std::set<std::uint64_t> live;  // sequence numbers of the records still in the file
  std::unordered_map<std::string, Chain> by_id;
  std::unordered_map<std::string, Chain> by_key;
  std::uint64_t live_bytes = 0;  // line feeds included
  std::string scratch;           // reused by add()
  // No compaction is tried before this (after one failed or was skipped for want of room).
  std::chrono::steady_clock::time_point compact_not_before{};

  Line& at(std::uint64_t seq) { return lines[seq - base]; }
  bool is_live(std::uint64_t seq) const { return seq >= base && seq - base < lines.size() && lines[seq - base].live; }

  void note(const struct stat& st) {
    exists = true;
    dev = st.st_dev;
    ino = st.st_ino;
    size = st.st_size;
    mtime = st.st_mtim;
  }
  bool matches(const std::string& p) const {
    if (!valid || p != path) return false;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT && !exists;
    return exists && S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino && st.st_size == size &&
           st.st_mtim.tv_sec == mtime.tv_sec && st.st_mtim.tv_nsec == mtime.tv_nsec;
  }
  void clear() {
    lines.clear();
    live.clear();
    by_id.clear();
    by_key.clear();
    live_bytes = 0;
    base = next_seq;
    ++generation;
  }
  // A record's line of `size` bytes (line feed left out) at `offset`, with the record's source,
  // thread id and msg_id as written.
  void add(off_t offset, std::size_t size, std::string_view source, std::string_view thread_id,
           std::string_view msg_id) {
    std::string thread_scratch;
    std::string id_scratch;
    const std::string_view id = trimmed_view(msg_id, id_scratch);
    const std::size_t id_at = put_key(scratch, source_class(source), trimmed_view(thread_id, thread_scratch), id);
    const std::uint64_t seq = next_seq++;
    if (lines.empty()) base = seq;
    Line& l = lines.emplace_back();
    l.offset = offset;
    l.size = static_cast<std::uint32_t>(size);
    l.live = true;
    l.key = scratch;
    l.id_at = static_cast<std::uint32_t>(id_at);
    link(by_id.try_emplace(std::string(l.id())).first->second, seq, &Line::prev_id, &Line::next_id);
    link(by_key.try_emplace(l.key).first->second, seq, &Line::prev_key, &Line::next_key);
    live.insert(live.end(), seq);
    live_bytes += l.size + 1;
  }
  void add(off_t offset, std::size_t size, const OutboxMessage& m) {
    add(offset, size, m.source, m.thread_id, m.msg_id);
  }
  // Puts `seq` at the end of `chain`, through the lines' `prev` and `next` links.
  void link(Chain& chain, std::uint64_t seq, std::uint64_t Line::*prev, std::uint64_t Line::*next) {
    at(seq).*prev = chain.tail;
    if (chain.tail != kNoLine) at(chain.tail).*next = seq;
    else chain.head = seq;
    chain.tail = seq;
    ++chain.count;
  }
  // Takes `seq` out of the chain `map` holds under `k`; the chain goes with its last record.
  void unlink(std::unordered_map<std::string, Chain>& map, const std::string& k, std::uint64_t seq,
              std::uint64_t Line::*prev, std::uint64_t Line::*next) {
    auto it = map.find(k);
    if (it == map.end()) return;
    Line& l = at(seq);
    if (l.*prev != kNoLine) at(l.*prev).*next = l.*next;
    else it->second.head = l.*next;
    if (l.*next != kNoLine) at(l.*next).*prev = l.*prev;
    else it->second.tail = l.*prev;
    if (--it->second.count == 0) map.erase(it);
  }
  // Forgets a record whose line has been blanked.
  void drop(std::uint64_t seq) {
    Line& l = at(seq);
    if (!l.live) return;
    l.live = false;
    unlink(by_id, std::string(l.id()), seq, &Line::prev_id, &Line::next_id);
    unlink(by_key, l.key, seq, &Line::prev_key, &Line::next_key);
    l.prev_id = l.next_id = l.prev_key = l.next_key = kNoLine;
    live.erase(seq);
    live_bytes -= l.size + 1;
    l.key.clear();
    l.id_at = 0;
    while (!lines.empty() && !lines.front().live) {
      lines.pop_front();
      ++base;
    }
  }
  std::uint64_t dead_bytes() const {
    const auto total = static_cast<std::uint64_t>(size);
    return total > live_bytes ? total - live_bytes : 0;
  }
};

Index& index();
// Reads the whole file into the picture; logs the broken lines as load() does.
Status reread(Index& idx, const std::string& path);
Status ensure(Index& idx, const std::string& path);
// The records at the given sequence numbers, read from their lines.
Result<std::vector<OutboxMessage>> read_records(Index& idx, const std::vector<std::uint64_t>& seqs);
// Overwrites the lines of `seqs` with spaces and forgets them.
Status blank(Index& idx, std::vector<std::uint64_t> seqs);
// Rewrites the file without its blank lines once they outweigh the records. Skipped while a drain
// pass of any copy of the program is in flight (its batch is known by the picture's numbering),
// unless `own_pass` says the caller is that pass and has nothing in flight.
Status compact(Index& idx, bool own_pass = false);

// FILE_LOCK together with the lock on the file between processes (flock on a sibling lock file),
// so that two copies of the program never append or settle at the same time. Without a lock file
// (the folder refuses it) only FILE_LOCK is taken.
class FileGuard {
 public:
  explicit FileGuard(const std::string& path);
  ~FileGuard();
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  // The holder changes the file: the other copies read it again at their next hold.
  void wrote() { wrote_ = true; }

 private:
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
  bool wrote_ = false;
};

// The drain pass lock between processes: one copy drains at a time. try_take gives false when
// another copy (or another pass) holds it; release ends this process's hold. Drain thread only.
// Empties LAST_ERROR and tells the error listener when it held something.
void clear_error();

bool take_pass_lock(const std::string& path);
void release_pass_lock();

}  // namespace ombrix::msg_outbox
