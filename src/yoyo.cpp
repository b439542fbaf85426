#include "yoyo.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ombrix::yoyo {

std::atomic<bool> ENABLED{false};

namespace {

constexpr std::array<std::string_view, 4> kDeletionWords = {"rm", "unlink", "/bin/rm", "/usr/bin/rm"};
constexpr std::array<std::string_view, 4> kPrivilegeWords = {"sudo", "doas", "su", "runas"};
constexpr std::array<std::string_view, 14> kPipeIntoShell = {
    "| sh",   "|sh",   "| bash", "|bash", "| zsh",  "|zsh",        "| dash",
    "|dash",  "| fish", "|fish", "| pwsh", "|pwsh", "| powershell", "|powershell",
};
constexpr std::array<std::string_view, 53> kDangerous = {
    "rm -rf",         "rm -fr",          "rm -r ",          "rm -f ",         "rm --recursive",
    "rm --force",     "rm -rd",          " -delete",        "mkfs",           "fdisk",
    "parted",         "dd if=",          "dd of=",          "of=/dev/",       "/dev/sd",
    "/dev/disk",      "/dev/rdisk",      "/dev/nvme",       "/dev/vd",        "/dev/xvd",
    "/dev/mmcblk",    "/dev/hd",         "diskutil erase",  "diskutil reformat",
    "diskutil partitiondisk",            "wipefs",          "shred ",         "> /dev/",
    "> /etc/",        "tee /etc/",       "> /boot",         "chmod -r",       "chmod 777 /",
    "chown -r /",     "shutdown",        "reboot",          "poweroff",       "halt",
    "init 0",         "init 6",          "killall",         "pkill ",         "kill -9 -1",
    "crontab -r",     "del /f",          "del /q",          "del /s",         "rmdir /s",
    "rd /s",          "format ",         "diskpart",        "cipher /w",      "rd /q",
};
constexpr std::string_view kForkBomb = ":(){:|:&};:";

// Full Unicode lower-case mapping in the root locale, so the process locale (Turkish dotless i
// and the like) cannot change what the rules see.
std::string lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// Splits at runs of White_Space characters, dropping empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  int32_t i = 0, start = -1;
  while (i < n) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space) {
      if (start >= 0) pieces.push_back(text.substr(start, at - start));
      start = -1;
    } else if (start < 0) {
      start = at;
    }
  }
  if (start >= 0) pieces.push_back(text.substr(start));
  return pieces;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

}  // namespace

bool is_blocked_command(std::string_view command) {
  std::string text = lower(command);
  replace_all(text, "${ifs}", " ");
  replace_all(text, "$ifs", " ");

  const std::vector<std::string_view> words = split_whitespace(text);
  std::string normalized, compact;
  for (auto w : words) {
    if (!normalized.empty()) normalized += ' ';
    normalized += w;
    compact += w;
  }

  // Deletion with a flag that forces or recurses, anywhere after the deletion word.
  for (size_t i = 0; i < words.size(); ++i) {
    if (std::find(kDeletionWords.begin(), kDeletionWords.end(), words[i]) == kDeletionWords.end()) continue;
    for (size_t j = i + 1; j < words.size(); ++j) {
      auto w = words[j];
      if (w.starts_with('-') && (contains(w, "r") || contains(w, "f"))) return true;
    }
    break;
  }
  for (auto w : words)
    if (std::find(kPrivilegeWords.begin(), kPrivilegeWords.end(), w) != kPrivilegeWords.end()) return true;
  for (auto p : kPipeIntoShell)
    if (contains(normalized, p)) return true;
  for (auto d : kDangerous)
    if (contains(normalized, d)) return true;
  return contains(compact, kForkBomb);
}

}  // namespace ombrix::yoyo
