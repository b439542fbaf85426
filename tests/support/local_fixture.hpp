#pragma once

#include "keychain.hpp"
#include "ombrix/build_settings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace ombrix::testing {

// An in-memory keychain and a fresh temporary folder per test, named /tmp/<prefix>-XXXXXX.
class LocalFixture : public ::testing::Test {
 protected:
  explicit LocalFixture(std::string prefix = "ombrix-local") : prefix_(std::move(prefix)) {}

  void SetUp() override {
    platform::set_keychain(chain);
    std::string pattern = "/tmp/" + prefix_ + "-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    tmp = std::filesystem::canonical(pattern);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
  }

  std::optional<std::string> item(const std::string& account) const {
    auto items = chain->items();
    auto it = items.find(std::string(build::keychain_service) + "/" + account);
    if (it == items.end()) return std::nullopt;
    return it->second;
  }
  void set_item(const std::string& account, const std::string& value) {
    ASSERT_TRUE(chain->set(build::keychain_service, account, value).ok());
  }

  std::shared_ptr<platform::MemoryKeychain> chain = std::make_shared<platform::MemoryKeychain>();
  std::filesystem::path tmp;

 private:
  std::string prefix_;
};

}  // namespace ombrix::testing
