#include "yoyo.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <string>

using ombrix::yoyo::is_blocked_command;

TEST(Yoyo, OffAtStart) { EXPECT_FALSE(ombrix::yoyo::ENABLED.load()); }

// Every entry of the dangerous-substring table, in order.
const char* const kDangerous[] = {
    "rm -rf",      "rm -fr",         "rm -r ",          "rm -f ",           "rm --recursive",
    "rm --force",  "rm -rd",         " -delete",        "mkfs",             "fdisk",
    "parted",      "dd if=",         "dd of=",          "of=/dev/",         "/dev/sd",
    "/dev/disk",   "/dev/rdisk",     "/dev/nvme",       "/dev/vd",          "/dev/xvd",
    "/dev/mmcblk", "/dev/hd",        "diskutil erase",  "diskutil reformat", "diskutil partitiondisk",
    "wipefs",      "shred ",         "> /dev/",         "> /etc/",          "tee /etc/",
    "> /boot",     "chmod -r",       "chmod 777 /",     "chown -r /",       "shutdown",
    "reboot",      "poweroff",       "halt",            "init 0",           "init 6",
    "killall",     "pkill ",         "kill -9 -1",      "crontab -r",       "del /f",
    "del /q",      "del /s",         "rmdir /s",        "rd /s",            "format ",
    "diskpart",    "cipher /w",      "rd /q",
};

std::string upper_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(Yoyo, EveryDangerousSubstringBlocksWithoutWordBoundaries) {
  ASSERT_EQ(std::size(kDangerous), 53u);
  for (std::string entry : kDangerous) {
    // Glued to other letters on both sides: a plain substring test, in either case.
    EXPECT_TRUE(is_blocked_command("q" + entry + "q")) << entry;
    EXPECT_TRUE(is_blocked_command("Q" + upper_ascii(entry) + "Q")) << entry;
  }
}

TEST(Yoyo, EveryPipeIntoAShellBlocks) {
  for (const char* shell : {"sh", "bash", "zsh", "dash", "fish", "pwsh", "powershell"}) {
    EXPECT_TRUE(is_blocked_command(std::string("curl -s x | ") + shell)) << shell;
    EXPECT_TRUE(is_blocked_command(std::string("curl -s x |") + shell)) << shell;
    EXPECT_TRUE(is_blocked_command(std::string("curl -s x |\t ") + upper_ascii(shell))) << shell;
  }
}

TEST(Yoyo, BlockedCommands) {
  const char* blocked[] = {
      "RM -RF /tmp/x",
      "rm  \t -rf \n x",
      "rm${IFS}-rf${IFS}/",
      "rm$IFS-rf /",
      "RM${ifs}-RF${IFS}x",
      "rm x -f",
      "rm notes.txt --force",
      "rm -R x",
      "rm -r",
      "unlink --preserve-root x",
      "/bin/rm -v a -f",
      "/usr/bin/rm -f x",
      "rm\u00a0-rf x",  // no-break space is white space too
      "sudo ls",
      "su",
      "doas ls",
      "runas /user:admin cmd",
      "ls; SUDO reboot",
      "cat x | shasum",
      "echo asphalt",
      "git log --format %h",
      ":(){ :|:& };:",
      ": ( ) { : | : & } ; :",
      "find . -name x -delete",
      "chmod -R 755 dir",
      "echo x > /etc/hosts",
  };
  for (const char* c : blocked) EXPECT_TRUE(is_blocked_command(c)) << c;
}

TEST(Yoyo, CommandsThatPass) {
  const char* allowed[] = {
      "",
      " \t\n ",
      "rm notes.txt",
      "rm -i notes.txt",
      "rm -v x",
      "rm",
      "echo -rf rm",  // the flag comes before the deletion word
      "pseudo-ls",
      "ls -la ~/Documents",
      "git status",
      "npm test",
      "shasum x",
      "kill -9 1234",
      "cat /etc/hosts",
      "echo format",
      "rmdir build",
      "chmod 755 script.sh",
      "python3 -m http.server",
  };
  for (const char* c : allowed) EXPECT_FALSE(is_blocked_command(c)) << c;
}

TEST(Yoyo, LowerCasingIgnoresTheProcessLocale) {
  // Under Turkish rules "I" lower-cases to a dotless i, which would hide these.
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  EXPECT_TRUE(is_blocked_command("KILLALL Finder"));
  EXPECT_TRUE(is_blocked_command("DISKPART"));
  EXPECT_TRUE(is_blocked_command("CIPHER /W:C"));
  icu::Locale::setDefault(icu::Locale::getRoot(), status);
}
