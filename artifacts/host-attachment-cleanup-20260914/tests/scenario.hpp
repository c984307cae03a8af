// A prepared scenario for running the built reattach tool: the package at its
// fixed path (whatever was there is put back afterwards), a working directory
// with the configuration image, and an SDK root with the bootloader.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"
#include "tav_package/application.hpp"

namespace reattach_test {

inline constexpr const char* PACKAGE_PATH = "/tmp/tav-canonical-shards.tavexe";
inline constexpr const char* PASS_OUTPUT =
    "initialize: 4 output bytes\n"
    "run: 16 output bytes\n"
    "run: 16 output bytes\n"
    "reattach and repeated invocation PASS\n";

// The device was released: nothing open, mapped or attached at exit.
void expect_released(const nlohmann::json& report, const std::string& context = "");

// The canonical application in one loader batch, with the host exchange
// descriptor the emulated card reads.
tav_package::Application small_application();

class Scenario : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Replaces the package at the fixed path.
  void write_package(const tav_package::Application& app);
  void write_package_bytes(std::span<const std::byte> bytes);
  void remove_package();

  // Runs reattach on the emulated card with `emulator` settings (a report
  // file is added) and the environment `changes` on top of the defaults.
  // `adjust` may change the request last (signals, standard output).
  ProcessResult run(const std::string& emulator = "virtual-clock",
                    const std::map<std::string, std::optional<std::string>>& changes = {},
                    const std::function<void(ProcessRequest&)>& adjust = {});
  // The emulator's exit report of the last run.
  nlohmann::json report() const;

  std::filesystem::path dir_;       // working directory of the tool
  std::filesystem::path sdk_root_;  // TREMAL_SDK_ENABLED
  std::filesystem::path report_path_;

 private:
  std::optional<std::filesystem::path> saved_package_;
};

}  // namespace reattach_test
