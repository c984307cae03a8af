// The plugin as the kubelet sees it: a real process, registering with a
// fake kubelet in a temporary directory, advertising emulated cards and the
// cards of a fake host tree, allocating them, and following the cards'
// nodes, their bring-ups and the kubelet's restarts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_kubelet.hpp"

namespace tav_device_plugin::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Health = DeviceStream::Health;

// Health strings as they appear in each ListAndWatch device; the tests compare them as text.
constexpr const char* HEALTHY = "Healthy";
constexpr const char* UNHEALTHY = "Unhealthy";

// Owns a fresh directory made by mkdtemp and removes it with everything in it when destroyed.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = (fs::temp_directory_path() / "tav_device_plugin_XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in the pattern's own buffer, so on success the pattern holds the
    // real name; on failure the path is left empty.
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~TemporaryDirectory() {
    // The error_code overload keeps the destructor from throwing, for instance when a test has
    // already removed entries.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Copies are deleted because two owners would each remove the same directory.
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A kubelet directory with a fake kubelet, and the plugin started on it.
class PluginTest : public ::testing::Test {
 protected:
  // Tears down in reverse order of set-up, so a second start within one test, as the signal test
  // does, gets a fresh kubelet and plugin on the same directory: first the stub onto the old
  // plugin, then the plugin process, then the fake kubelet. --kubelet-dir is put in front of the
  // test's own arguments.
  void start(std::vector<std::string> args, std::map<std::string, std::string> environment) {
    stub_.reset();
    plugin_.reset();
    kubelet_.reset();
    kubelet_ = std::make_unique<FakeKubelet>(kubelet_dir_.path().string());
    args.insert(args.begin(), {"--kubelet-dir", kubelet_dir_.path().string()});
    plugin_ = std::make_unique<PluginProcess>(std::move(args), std::move(environment));
  }

  // The plugin registered; its API, as the kubelet reaches it.
  v1beta1::DevicePlugin::Stub& api() {
    // Connects lazily and caches the stub until the next start. It waits for the first
    // registration and dials the endpoint that registration named. With none, it records the
    // failure along with the plugin's stderr and still dials "tav.sock", so the test fails instead
    // of crashing.
    if (!stub_) {
      const auto registered = kubelet_->registrations(1);
      EXPECT_FALSE(registered.empty()) << plugin_->errors();
      stub_ = kubelet_->plugin(registered.empty() ? "tav.sock" : registered.front().endpoint());
    }
    return *stub_;
  }

  // Declared first, so it is destroyed last: stub, plugin and kubelet all go before their
  // directory is removed.
  TemporaryDirectory kubelet_dir_;
  std::unique_ptr<FakeKubelet> kubelet_;
  std::unique_ptr<PluginProcess> plugin_;
  std::unique_ptr<v1beta1::DevicePlugin::Stub> stub_;
};

// Sends one container request with the IDs in the order given. The 5 s deadline turns a hung
// plugin into a failed status instead of a blocked test. The status comes back through the
// out-parameter; the response is returned even when the call failed.
v1beta1::AllocateResponse allocate(v1beta1::DevicePlugin::Stub& api,
                                   const std::vector<std::string>& ids, grpc::Status& status) {
  v1beta1::AllocateRequest request;
  auto* container = request.add_container_requests();
  for (const std::string& id : ids) container->add_devicesids(id);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 5s);
  v1beta1::AllocateResponse response;
  status = api.Allocate(&context, request, &response);
  return response;
}

TEST_F(PluginTest, RegistersAndAdvertisesEmulatedCards) {
  start({"--resource-name", "example.com/tav-card"}, {{"TAV_EMULATOR", "cards=3"}});
  const auto registered = kubelet_->registrations(1);
  ASSERT_EQ(registered.size(), 1u) << plugin_->errors();
  EXPECT_EQ(registered[0].version(), "v1beta1");
  EXPECT_EQ(registered[0].endpoint(), "tav.sock");
  EXPECT_EQ(registered[0].resource_name(), "example.com/tav-card");
  // Preferred allocation is advertised; a pre-start call is not asked for.
  EXPECT_TRUE(registered[0].options().get_preferred_allocation_available());
  EXPECT_FALSE(registered[0].options().pre_start_required());
  // The socket is made in the kubelet directory under the endpoint name it registered.
  EXPECT_TRUE(fs::is_socket(kubelet_dir_.path() / "tav.sock"));

  DeviceStream stream(api());
  EXPECT_TRUE(stream.wait_for_health(
      {{"emulated-00", HEALTHY}, {"emulated-01", HEALTHY}, {"emulated-02", HEALTHY}}))
      << plugin_->errors();

  grpc::Status status;
  // The IDs are asked in reverse order, yet the variable lists them ascending. Emulated cards get
  // no device specs, only TAV_VISIBLE_DEVICES and the emulator setting passed through to the
  // container.
  const auto response = allocate(api(), {"emulated-02", "emulated-00"}, status);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(response.container_responses_size(), 1);
  const auto& container = response.container_responses(0);
  EXPECT_EQ(container.devices_size(), 0);
  EXPECT_EQ(container.envs().at("TAV_VISIBLE_DEVICES"), "emulated-00,emulated-02");
  EXPECT_EQ(container.envs().at("TAV_EMULATOR"), "cards=3");

  grpc::ClientContext context;
  v1beta1::DevicePluginOptions options;
  ASSERT_TRUE(api().GetDevicePluginOptions(&context, v1beta1::Empty{}, &options).ok());
  EXPECT_TRUE(options.get_preferred_allocation_available());

  // Three cards are available, emulated-02 must be included and two are wanted. The reply is
  // emulated-01 then emulated-02, in that order.
  v1beta1::PreferredAllocationRequest preferred;
  auto* wanted = preferred.add_container_requests();
  for (const char* id : {"emulated-02", "emulated-01", "emulated-00"})
    wanted->add_available_deviceids(id);
  wanted->add_must_include_deviceids("emulated-02");
  wanted->set_allocation_size(2);
  grpc::ClientContext preferred_context;
  v1beta1::PreferredAllocationResponse chosen;
  ASSERT_TRUE(api().GetPreferredAllocation(&preferred_context, preferred, &chosen).ok());
  ASSERT_EQ(chosen.container_responses_size(), 1);
  EXPECT_THAT(chosen.container_responses(0).deviceids(),
              ::testing::ElementsAre("emulated-01", "emulated-02"));
}

// The second card starts unhealthy under this emulator setting. Both refusals are
// INVALID_ARGUMENT, and their messages are compared in full, not as substrings.
TEST_F(PluginTest, RefusesUnknownAndUnhealthyCardsNamingThem) {
  start({"--health-bring-up", "60"}, {{"TAV_EMULATOR", "cards=2,1:mailbox=0"}});
  DeviceStream stream(api());
  ASSERT_TRUE(stream.wait_for_health({{"emulated-00", HEALTHY}, {"emulated-01", UNHEALTHY}}))
      << plugin_->errors();
  const struct {
    std::vector<std::string> ids;
    std::string message;
  } cases[] = {
      {{"emulated-00", "emulated-07"}, "unknown device ID \"emulated-07\""},
      {{"emulated-01"}, "device emulated-01 is unhealthy"},
  };
  for (const auto& c : cases) {
    grpc::Status status;
    (void)allocate(api(), c.ids, status);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.message;
    EXPECT_EQ(status.error_message(), c.message);
  }
  // Each bring-up failure is also logged to the plugin's stderr.
  EXPECT_THAT(plugin_->errors(), HasSubstr("card failed its bring-up: unhealthy"));
}

TEST_F(PluginTest, ABringUpThatPassesAgainMakesTheCardHealthy) {
  // The second card's first open fails; the check a second later passes.
  start({"--health-bring-up", "1"}, {{"TAV_EMULATOR", "cards=2,1:fail=open:1:EIO"}});
  DeviceStream stream(api());
  EXPECT_TRUE(stream.wait_for_health({{"emulated-00", HEALTHY}, {"emulated-01", UNHEALTHY}}))
      << plugin_->errors();
  EXPECT_TRUE(stream.wait_for_health({{"emulated-00", HEALTHY}, {"emulated-01", HEALTHY}}))
      << plugin_->errors();
  EXPECT_THAT(plugin_->errors(), HasSubstr("card passed its bring-up: healthy again"));
}

TEST_F(PluginTest, RegistersAgainWhenTheKubeletRestarts) {
  start({}, {{"TAV_EMULATOR", "cards=1"}});
  ASSERT_EQ(kubelet_->registrations(1).size(), 1u) << plugin_->errors();
  {
    DeviceStream stream(api());
    ASSERT_TRUE(stream.wait_for_health({{"emulated-00", HEALTHY}}));
    // The restart removes the plugin's socket and makes a new kubelet.sock.
    kubelet_->restart();
    EXPECT_EQ(kubelet_->registrations(2).size(), 2u) << plugin_->errors();
  }
  // Served on a fresh socket: the new kubelet's stream works.
  stub_ = kubelet_->plugin("tav.sock");
  DeviceStream stream(*stub_);
  EXPECT_TRUE(stream.wait_for_health({{"emulated-00", HEALTHY}})) << plugin_->errors();
}

// Here the kubelet's restart leaves the plugin's socket in place, and the plugin still registers a
// second time.
TEST_F(PluginTest, RegistersAgainWithAKubeletThatLeavesItsSocket) {
  start({}, {{"TAV_EMULATOR", "cards=1"}});
  ASSERT_EQ(kubelet_->registrations(1).size(), 1u) << plugin_->errors();
  DeviceStream stream(api());
  ASSERT_TRUE(stream.wait_for_health({{"emulated-00", HEALTHY}}));
  kubelet_->restart(false);
  EXPECT_EQ(kubelet_->registrations(2).size(), 2u) << plugin_->errors();
}

TEST_F(PluginTest, ARefusedRegistrationIsRetriedAndEachRefusalLogged) {
  // Built by hand instead of through start(), so the refusals are arranged before the plugin's
  // first attempt.
  kubelet_ = std::make_unique<FakeKubelet>(kubelet_dir_.path().string());
  kubelet_->refuse(2, "resource name already taken");
  plugin_ = std::make_unique<PluginProcess>(
      std::vector<std::string>{"--kubelet-dir", kubelet_dir_.path().string()},
      std::map<std::string, std::string>{{"TAV_EMULATOR", "cards=1"}});
  // Refused at once, then after 1 s and 2 s: accepted by the third.
  const auto registered = kubelet_->registrations(3, 10s);
  EXPECT_EQ(registered.size(), 3u) << plugin_->errors();
  std::string errors = plugin_->errors();
  std::size_t refusals = 0;
  // Each hit moves the search one character past where that hit starts, so no hit is counted
  // twice. Exactly two hits means one log mention per refusal.
  for (std::size_t at = 0;
       (at = errors.find("resource name already taken", at)) != std::string::npos; ++at) {
    ++refusals;
  }
  EXPECT_EQ(refusals, 2u) << errors;
  DeviceStream stream(api());
  EXPECT_TRUE(stream.wait_for_health({{"emulated-00", HEALTHY}}));
}

TEST_F(PluginTest, StopsOnSigtermAndSigintRemovingItsSocket) {
  // Each pass calls start() again, which stops whatever the previous pass left. The plugin must
  // exit with status 0 and take its socket with it.
  for (const int signal : {SIGTERM, SIGINT}) {
    start({}, {{"TAV_EMULATOR", "cards=1"}});
    ASSERT_EQ(kubelet_->registrations(1).size(), 1u) << plugin_->errors();
    {
      DeviceStream stream(api());
      ASSERT_TRUE(stream.wait_for_health({{"emulated-00", HEALTHY}}));
      EXPECT_EQ(plugin_->stop(signal), 0) << strsignal(signal) << ": " << plugin_->errors();
      EXPECT_FALSE(fs::exists(kubelet_dir_.path() / "tav.sock")) << strsignal(signal);
    }
  }
}

// A fake host: /dev/tav0, tav1 and tav2 carry the null, zero and full
// devices' numbers; sysfs names their bus addresses and NUMA nodes (tav2's
// says -1, none). The node numbers do not follow the bus order.
class HostTreeTest : public PluginTest {
 protected:
  // Builds a fake host tree. Each node is a character device with major 1 and the card's minor.
  // sys/dev/char/1:MINOR/device links to sys/devices/pci0000:00/ADDRESS, whose numa_node file
  // holds the card's node.
  void SetUp() override {
    const struct {
      const char* node;
      unsigned minor;
      const char* address;
      const char* numa;
    } cards[] = {{"tav0", 3, "0000:af:00.0", "1"},
                 {"tav1", 5, "0000:3b:00.0", "0"},
                 {"tav2", 7, "0000:3c:00.0", "-1"}};
    fs::create_directories(root_.path() / "dev");
    for (const auto& card : cards) {
      // The minor is recorded before make_node, which looks it up.
      minors_[card.node] = card.minor;
      // mknod of a character device needs privilege. GTEST_SKIP here skips the test body as well.
      if (!make_node(card.node)) {
        GTEST_SKIP() << "cannot make a device node here (mknod: " << std::strerror(errno)
                     << "); needs root";
      }
      const fs::path device = root_.path() / "sys/devices/pci0000:00" / card.address;
      fs::create_directories(device);
      std::ofstream(device / "numa_node") << card.numa << "\n";
      const fs::path entry = root_.path() / ("sys/dev/char/1:" + std::to_string(card.minor));
      fs::create_directories(entry);
      // The relative link climbs three levels from sys/dev/char/1:MINOR to sys, then down into
      // devices/pci0000:00/ADDRESS.
      fs::create_symlink(fs::path("../../../devices/pci0000:00") / card.address, entry / "device");
    }
  }

  // Makes a 0600 character node with major 1 and the recorded minor, returning false with errno
  // set on failure. Tests reuse it to bring back a removed node. minors_.at throws for a name that
  // was never recorded.
  bool make_node(const std::string& name) {
    const fs::path node = root_.path() / "dev" / name;
    return ::mknod(node.c_str(), S_IFCHR | 0600, ::makedev(1, minors_.at(name))) == 0;
  }

  TemporaryDirectory root_;
  std::map<std::string, unsigned> minors_;
};

// Waits for the list to reach three devices rather than for a health map, since the topology is
// checked too.
TEST_F(HostTreeTest, AdvertisesTheHostsCardsWithTheirNumaNodes) {
  start({"--host-root", root_.path().string()}, {});
  DeviceStream stream(api());
  const auto [found, list] =
      stream.wait_for([](const v1beta1::ListAndWatchResponse& l) { return l.devices_size() == 3; });
  ASSERT_TRUE(found) << plugin_->errors();
  // In the host's order (bus addresses), each with its NUMA node if any.
  std::vector<std::tuple<std::string, std::string, std::vector<std::int64_t>>> devices;
  for (const auto& device : list.devices()) {
    std::vector<std::int64_t> numa;
    for (const auto& node : device.topology().nodes()) numa.push_back(node.id());
    devices.emplace_back(device.id(), device.health(), numa);
  }
  // Sorted by bus address, 3b, 3c, af, while the node names run tav1, tav2, tav0. The card whose
  // numa_node is -1 gets no topology nodes.
  EXPECT_EQ(devices, (decltype(devices){{"0000:3b:00.0", HEALTHY, {0}},
                                        {"0000:3c:00.0", HEALTHY, {}},
                                        {"0000:af:00.0", HEALTHY, {1}}}));
}

// Allocates without waiting for the stream.
TEST_F(HostTreeTest, AllocatesTheHostsNodesWithoutTheHostRoot) {
  start({"--host-root", root_.path().string()}, {});
  grpc::Status status;
  const auto response = allocate(api(), {"0000:af:00.0", "0000:3b:00.0"}, status);
  ASSERT_TRUE(status.ok()) << status.error_message() << plugin_->errors();
  const auto& container = response.container_responses(0);
  std::vector<std::tuple<std::string, std::string, std::string>> specs;
  for (const auto& spec : container.devices()) {
    specs.emplace_back(spec.host_path(), spec.container_path(), spec.permissions());
  }
  // Host paths drop the --host-root prefix, and the container path is the same. The specs follow
  // host order: tav1 (3b) before tav0 (af), although af was asked first.
  EXPECT_EQ(specs,
            (decltype(specs){{"/dev/tav1", "/dev/tav1", "rw"}, {"/dev/tav0", "/dev/tav0", "rw"}}));
  // Renumbered from 0 inside in the host's order, whatever order was asked.
  EXPECT_EQ(container.envs().at("TAV_VISIBLE_DEVICES"), "0000:3b:00.0,0000:af:00.0");
  // A host card's allocation carries no emulator setting.
  EXPECT_FALSE(container.envs().contains("TAV_EMULATOR"));
}

TEST_F(HostTreeTest, ANodeThatGoesIsUnhealthyAndHealthyWhenItComesBack) {
  start({"--host-root", root_.path().string()}, {});
  DeviceStream stream(api());
  const Health all = {
      {"0000:3b:00.0", HEALTHY}, {"0000:3c:00.0", HEALTHY}, {"0000:af:00.0", HEALTHY}};
  ASSERT_TRUE(stream.wait_for_health(all)) << plugin_->errors();
  // Removing tav1's node turns only its card, 0000:3b:00.0, unhealthy; an allocation of it is
  // refused until the node is made again with the same minor.
  fs::remove(root_.path() / "dev/tav1");
  EXPECT_TRUE(stream.wait_for_health(
      {{"0000:3b:00.0", UNHEALTHY}, {"0000:3c:00.0", HEALTHY}, {"0000:af:00.0", HEALTHY}}))
      << plugin_->errors();
  grpc::Status status;
  (void)allocate(api(), {"0000:3b:00.0"}, status);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  ASSERT_TRUE(make_node("tav1"));
  EXPECT_TRUE(stream.wait_for_health(all)) << plugin_->errors();
  EXPECT_THAT(plugin_->errors(), HasSubstr("card node gone: unhealthy"));
}

TEST_F(HostTreeTest, ACardWhoseIdentityCannotBeADeviceIdIsLeftOut) {
  // Recorded first so make_node can find its minor. Its sysfs entry points at a platform device
  // whose 64-character name serves as the card's identity.
  minors_["tav9"] = 8;
  ASSERT_TRUE(make_node("tav9"));
  const fs::path entry = root_.path() / "sys/dev/char/1:8";
  fs::create_directories(entry);
  fs::create_symlink(fs::path("../../../devices/platform") / std::string(64, 'a'),
                     entry / "device");
  // Started after the extra card is in place, so the plugin sees it at its first scan. The list
  // still holds exactly the three PCI cards, and the reason is logged.
  start({"--host-root", root_.path().string()}, {});
  DeviceStream stream(api());
  EXPECT_TRUE(stream.wait_for_health(
      {{"0000:3b:00.0", HEALTHY}, {"0000:3c:00.0", HEALTHY}, {"0000:af:00.0", HEALTHY}}))
      << plugin_->errors();
  EXPECT_THAT(plugin_->errors(), HasSubstr("longer than a device ID's 63 characters"));
}

// The kubelet directory as a user can get it wrong: each is an error naming
// it, at once, and nothing is made there.
TEST(PluginDirectory, HostileKubeletDirectoriesAreRefused) {
  // No fake kubelet is made: each case must fail before any registration. A FIFO, a regular file
  // and /dev/zero are each refused as not a directory.
  TemporaryDirectory scratch;
  const fs::path file = scratch.path() / "file";
  std::ofstream(file) << "x";
  const fs::path fifo = scratch.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path dangling = scratch.path() / "dangling";
  fs::create_symlink(scratch.path() / "missing", dangling);
  // With 120 characters of name, the path plus /tav.sock is longer than a unix socket address can
  // hold.
  const fs::path deep = scratch.path() / std::string(120, 'd');
  fs::create_directories(deep);
  const struct {
    std::string directory;
    std::string error;
  } cases[] = {
      {file.string(), "not a directory"},
      {fifo.string(), "not a directory"},
      {"/dev/zero", "not a directory"},
      {dangling.string(), "No such file or directory"},
      {(scratch.path() / "missing").string(), "No such file or directory"},
      {deep.string(), "longer than a unix socket's"},
  };
  for (const auto& c : cases) {
    PluginProcess plugin({"--kubelet-dir", c.directory}, {{"TAV_EMULATOR", "cards=1"}});
    // Each plugin must exit with status 1 within 10 s. Its stderr names the directory as given,
    // followed by the reason.
    const std::optional<int> status = plugin.wait_exit(10s);
    EXPECT_EQ(status, 1) << c.directory;
    EXPECT_THAT(plugin.errors(), HasSubstr("error: kubelet directory " + c.directory))
        << c.directory;
    EXPECT_THAT(plugin.errors(), HasSubstr(c.error)) << c.directory;
  }
  // No socket was made under the FIFO's path.
  EXPECT_FALSE(fs::exists(fifo.string() + "/tav.sock"));
}

// The host root likewise: anything but a directory is refused at once; a
// directory without dev/ is a host without cards.
TEST(PluginDirectory, AHostRootThatIsNoDirectoryIsRefused) {
  TemporaryDirectory scratch;
  const fs::path file = scratch.path() / "file";
  std::ofstream(file) << "x";
  const fs::path fifo = scratch.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string root;
    std::string error;
  } cases[] = {
      {file.string(), "not a directory"},
      {fifo.string(), "not a directory"},
      {"/dev/zero", "not a directory"},
      {(scratch.path() / "missing").string(), "No such file or directory"},
  };
  for (const auto& c : cases) {
    // The kubelet directory is valid here, so each exit comes from the host root alone; the
    // message reads "error: host root ROOT: reason".
    PluginProcess plugin({"--kubelet-dir", scratch.path().string(), "--host-root", c.root}, {});
    EXPECT_EQ(plugin.wait_exit(10s), 1) << c.root;
    EXPECT_THAT(plugin.errors(), HasSubstr("error: host root " + c.root + ": " + c.error))
        << c.root;
  }
  // A directory with no dev/ inside registers normally and advertises an empty list, which
  // wait_for_health({}) expects.
  fs::create_directories(scratch.path() / "empty");
  FakeKubelet kubelet(scratch.path().string());
  PluginProcess plugin({"--kubelet-dir", scratch.path().string(), "--host-root",
                        (scratch.path() / "empty").string()},
                       {});
  ASSERT_EQ(kubelet.registrations(1).size(), 1u) << plugin.errors();
  auto stub = kubelet.plugin("tav.sock");
  DeviceStream stream(*stub);
  EXPECT_TRUE(stream.wait_for_health({})) << plugin.errors();
}

// The plugin is given the link, and its socket appears in the real directory it points to.
TEST(PluginDirectory, ALinkToTheDirectoryIsFollowed) {
  TemporaryDirectory scratch;
  fs::create_directories(scratch.path() / "real");
  fs::create_symlink(scratch.path() / "real", scratch.path() / "link");
  FakeKubelet kubelet((scratch.path() / "real").string());
  PluginProcess plugin({"--kubelet-dir", (scratch.path() / "link").string()},
                       {{"TAV_EMULATOR", "cards=1"}});
  EXPECT_EQ(kubelet.registrations(1).size(), 1u) << plugin.errors();
  EXPECT_TRUE(fs::is_socket(scratch.path() / "real/tav.sock"));
}

}  // namespace
}  // namespace tav_device_plugin::testing
