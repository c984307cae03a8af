// Discovering a host's cards from a fake host tree whose node numbers and
// bus addresses disagree, as after a reset that renumbered the nodes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tav_driver/cards.hpp"

namespace tav_driver {
namespace {

namespace fs = std::filesystem;

// A host root with dev/ and sys/dev/char/ below a temporary directory.
class FakeHost : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt_name();
    fs::create_directories(root_ / "dev");
    fs::create_directories(root_ / "sys/dev/char");
    // Creating a device node needs CAP_MKNOD; the node is never opened.
    if (::mknod((root_ / "dev/probe").c_str(), S_IFCHR | 0600, makedev(240, 99)) != 0) {
      GTEST_SKIP() << "cannot make device nodes here (needs CAP_MKNOD): " << std::strerror(errno);
    }
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string fmt_name() { return "tav-host-" + std::to_string(::getpid()); }

  void node(const std::string& name, unsigned minor_number) const {
    ASSERT_EQ(::mknod((root_ / "dev" / name).c_str(), S_IFCHR | 0600, makedev(240, minor_number)),
              0);
  }
  void device_link(unsigned minor_number, const std::string& target) const {
    fs::create_symlink(target, root_ / "sys/dev/char" / ("240:" + std::to_string(minor_number)) /
                                   "device");
  }
  void sysfs_entry(unsigned minor_number) const {
    fs::create_directories(root_ / "sys/dev/char" / ("240:" + std::to_string(minor_number)));
  }

  fs::path root_;
};

TEST_F(FakeHost, OrdersCardsByBusAddressWhateverTheirNodeNumbers) {
  node("tav0", 0);
  sysfs_entry(0);
  device_link(0, "../../../devices/pci0000:ae/0000:af:00.0");
  node("tav1", 1);
  sysfs_entry(1);
  device_link(1, "../../../devices/pci0000:3a/0000:3b:00.0/");
  node("tav2", 2);  // no sysfs entry at all
  node("tav3", 3);
  sysfs_entry(3);
  device_link(3, "../../../devices/pci0000:5d/0000:5e:00.0");  // dangles in this tree
  node("tav10", 10);
  sysfs_entry(10);  // an entry without a device link
  node("tav9", 9);
  // Not cards: a regular file and a dangling link named like nodes, other names.
  std::ofstream(root_ / "dev/tav4") << "x";
  fs::create_symlink("/nonexistent/tav5", root_ / "dev/tav5");
  node("tavx", 20);
  node("tav", 21);
  node("tav01x", 22);

  const auto cards = discover_host_cards(root_.string());
  ASSERT_TRUE(cards.has_value()) << cards.error();
  const std::string dev = (root_ / "dev").string();
  const std::vector<CardEntry> expected = {
      {"0000:3b:00.0", dev + "/tav1", false, std::nullopt},
      {"0000:5e:00.0", dev + "/tav3", false, std::nullopt},
      {"0000:af:00.0", dev + "/tav0", false, std::nullopt},
      {"node-tav2", dev + "/tav2", false, std::nullopt},
      {"node-tav9", dev + "/tav9", false, std::nullopt},
      {"node-tav10", dev + "/tav10", false, std::nullopt},
  };
  EXPECT_EQ(*cards, expected);
  // The identity of one node alone agrees with the listing.
  EXPECT_EQ(node_identity(dev + "/tav1", root_.string()), "0000:3b:00.0");
  EXPECT_EQ(node_identity(dev + "/tav2", root_.string()), "node-tav2");
}

TEST_F(FakeHost, AHostWithoutNodesHasNoCards) {
  const auto cards = discover_host_cards(root_.string());
  ASSERT_TRUE(cards.has_value()) << cards.error();
  EXPECT_TRUE(cards->empty());
  const auto missing = discover_host_cards((root_ / "no-such-root").string());
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_TRUE(missing->empty());
}

TEST(NodeIdentity, ANodeThatIsNoDeviceIsNamedByItsFileName) {
  EXPECT_EQ(node_identity("/nonexistent/dev/tav7"), "node-tav7");
}

TEST(LockTable, ReadsGrantedFlocksOnly) {
  const std::string table =
      "1: FLOCK  ADVISORY  WRITE 4242 00:05:1234 0 EOF\n"
      "1: -> FLOCK  ADVISORY  WRITE 4343 00:05:1234 0 EOF\n"
      "2: POSIX  ADVISORY  WRITE 77 08:01:99 0 EOF\n"
      "3: FLOCK  ADVISORY  WRITE 12 fd:1a:4242424242 0 EOF\n"
      "4: OFDLCK ADVISORY  READ  -1 00:05:1 0 EOF\n"
      "5: FLOCK  ADVISORY  WRITE x 00:05:1 0 EOF\n"
      "6: FLOCK  ADVISORY\n"
      "7: FLOCK  ADVISORY  WRITE 5 00:05 0 EOF";
  const std::vector<LockRecord> expected = {{4242, 0x00, 0x05, 1234}, {12, 0xfd, 0x1a, 4242424242}};
  EXPECT_EQ(parse_proc_locks(table), expected);
  EXPECT_TRUE(parse_proc_locks("").empty());
}

}  // namespace
}  // namespace tav_driver
