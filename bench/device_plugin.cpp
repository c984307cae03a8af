// The device plugin's costs: Allocate of 16 cards over the plugin's socket
// against an empty call on the same channel (GetDevicePluginOptions), in the
// same run (the goal is under 10 ms); and the plugin idling as its own
// process, registered with a kubelet that keeps its device stream open, over
// ten seconds: the share of a core it used and its resident set (the goals
// are under 1% and 20 MiB), printed beside a `sleep` process's measured the
// same way.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api.grpc.pb.h"
#include "board.hpp"
#include "common/run.hpp"
#include "service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tav_device_plugin::Board;
using tav_device_plugin::DeviceService;
using tav_device_plugin::PluginCard;

constexpr int CARDS = 16;

std::map<std::string, double> results;

fs::path scratch_directory() {
  std::string pattern = (fs::temp_directory_path() / "bench_device_plugin_XXXXXX").string();
  return ::mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
}

std::string card_address(int i) {
  char address[32];
  std::snprintf(address, sizeof address, "0000:%02x:00.0", 0x10 + i);
  return address;
}

// 16 cards on two NUMA nodes, as a large host has them.
std::vector<PluginCard> cards_of_16() {
  std::vector<PluginCard> cards;
  for (int i = 0; i < CARDS; ++i) {
    PluginCard card;
    card.entry.identity = card_address(i);
    card.entry.node = "/dev/tav" + std::to_string(i);
    card.host_path = card.entry.node;
    card.numa_node = i < CARDS / 2 ? 0 : 1;
    cards.push_back(card);
  }
  return cards;
}

// The plugin's service on a socket of its own, and a client of it.
struct Served {
  Served() : service(board, std::nullopt), directory(scratch_directory()) {
    board.update(cards_of_16());
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + (directory / "tav.sock").string(),
                             grpc::InsecureServerCredentials());
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
    stub = v1beta1::DevicePlugin::NewStub(grpc::CreateChannel(
        "unix:" + (directory / "tav.sock").string(), grpc::InsecureChannelCredentials()));
  }
  ~Served() {
    service.close();
    server->Shutdown(std::chrono::system_clock::now() + 1s);
    std::error_code ignored;
    fs::remove_all(directory, ignored);
  }
  Board board;
  DeviceService service;
  fs::path directory;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<v1beta1::DevicePlugin::Stub> stub;
};

void BM_EmptyCall(benchmark::State& state) {
  Served served;
  for (auto _ : state) {
    grpc::ClientContext context;
    v1beta1::DevicePluginOptions options;
    if (!served.stub->GetDevicePluginOptions(&context, v1beta1::Empty{}, &options).ok()) {
      state.SkipWithError("GetDevicePluginOptions failed");
      return;
    }
  }
}

// Every card for one container, in an order of the kubelet's own: the last
// cards first.
v1beta1::AllocateRequest allocate_every_card() {
  v1beta1::AllocateRequest request;
  auto* container = request.add_container_requests();
  for (int i = CARDS - 1; i >= 0; --i) container->add_devicesids(card_address(i));
  return request;
}

void BM_Allocate16(benchmark::State& state) {
  Served served;
  const v1beta1::AllocateRequest request = allocate_every_card();
  for (auto _ : state) {
    grpc::ClientContext context;
    v1beta1::AllocateResponse response;
    if (!served.stub->Allocate(&context, request, &response).ok() ||
        response.container_responses(0).devices_size() != CARDS) {
      state.SkipWithError("Allocate failed");
      return;
    }
  }
}

// Wall time per call.
double seconds_per_call(const std::function<bool()>& call, int calls) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    if (!call()) return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

// A kubelet that accepts every registration.
class Kubelet final : public v1beta1::Registration::Service {
  grpc::Status Register(grpc::ServerContext*, const v1beta1::RegisterRequest*,
                        v1beta1::Empty*) override {
    return grpc::Status::OK;
  }
};

struct Usage {
  double cpu_seconds = 0;
  double resident_mib = 0;
};

// utime + stime of /proc/PID/stat, and VmRSS of /proc/PID/status.
Usage usage_of(pid_t pid) {
  Usage usage;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> after_name;
  for (std::string field; fields >> field;) after_name.push_back(field);
  // utime and stime are the line's fields 14 and 15, the 12th and 13th after
  // the command's closing parenthesis.
  if (after_name.size() > 12) {
    usage.cpu_seconds = (std::stod(after_name[11]) + std::stod(after_name[12])) /
                        static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) usage.resident_mib = std::stod(line.substr(6)) / 1024.0;
  }
  return usage;
}

pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& environment) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables = environment;
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// A process's CPU share and resident set over `window` after `settle`.
std::pair<double, double> idle_usage(pid_t pid, std::chrono::seconds settle,
                                     std::chrono::seconds window) {
  std::this_thread::sleep_for(settle);
  const Usage before = usage_of(pid);
  std::this_thread::sleep_for(window);
  const Usage after = usage_of(pid);
  return {(after.cpu_seconds - before.cpu_seconds) / static_cast<double>(window.count()),
          after.resident_mib};
}

void BM_PluginIdle(benchmark::State& state) {
  const fs::path directory = scratch_directory();
  Kubelet kubelet;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + (directory / "kubelet.sock").string(),
                           grpc::InsecureServerCredentials());
  builder.RegisterService(&kubelet);
  const auto server = builder.BuildAndStart();
  for (auto _ : state) {
    const pid_t plugin = spawn({TAV_DEVICE_PLUGIN_PATH, "--kubelet-dir", directory.string()},
                               {"TAV_EMULATOR=cards=16", "TAV_LOG=warn", "PATH=/usr/bin:/bin"});
    const pid_t sleeper = spawn({"/bin/sleep", "30"}, {});
    // The kubelet's stream, open while the plugin idles.
    std::this_thread::sleep_for(1s);
    const auto stub = v1beta1::DevicePlugin::NewStub(grpc::CreateChannel(
        "unix:" + (directory / "tav.sock").string(), grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    auto stream = stub->ListAndWatch(&context, v1beta1::Empty{});
    v1beta1::ListAndWatchResponse list;
    const bool listed = stream->Read(&list);
    const Usage sleeper_before = usage_of(sleeper);
    const auto [plugin_cpu, plugin_mib] = idle_usage(plugin, 1s, 10s);
    const Usage sleeper_after = usage_of(sleeper);
    const double sleep_cpu = (sleeper_after.cpu_seconds - sleeper_before.cpu_seconds) / 11.0;
    const double sleep_mib = sleeper_after.resident_mib;
    context.TryCancel();
    ::kill(plugin, SIGTERM);
    ::kill(sleeper, SIGTERM);
    ::waitpid(plugin, nullptr, 0);
    ::waitpid(sleeper, nullptr, 0);
    if (!listed || list.devices_size() != 16) {
      state.SkipWithError("the plugin listed no 16 cards");
      break;
    }
    state.counters["cpu_percent"] = plugin_cpu * 100.0;
    state.counters["resident_mib"] = plugin_mib;
    state.counters["sleep_resident_mib"] = sleep_mib;
    results["idle_cpu_percent"] = plugin_cpu * 100.0;
    results["idle_resident_mib"] = plugin_mib;
    results["sleep_cpu_percent"] = sleep_cpu * 100.0;
    results["sleep_resident_mib"] = sleep_mib;
  }
  server->Shutdown(std::chrono::system_clock::now() + 1s);
  std::error_code ignored;
  fs::remove_all(directory, ignored);
}

BENCHMARK(BM_EmptyCall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Allocate16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PluginIdle)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (!tav_bench::run_benchmarks(argc, argv)) return 1;
  // The two calls again, side by side, for the ratio.
  Served served;
  const v1beta1::AllocateRequest request = allocate_every_card();
  const double empty = seconds_per_call(
      [&] {
        grpc::ClientContext context;
        v1beta1::DevicePluginOptions options;
        return served.stub->GetDevicePluginOptions(&context, v1beta1::Empty{}, &options).ok();
      },
      2000);
  const double allocate = seconds_per_call(
      [&] {
        grpc::ClientContext context;
        v1beta1::AllocateResponse response;
        return served.stub->Allocate(&context, request, &response).ok();
      },
      2000);
  std::printf(
      "Allocate of 16 cards: %.1f us (goal under 10000 us), %.2fx an empty call (%.1f us)\n",
      allocate * 1e6, allocate / empty, empty * 1e6);
  if (results.contains("idle_cpu_percent")) {
    std::printf(
        "plugin idle: %.3f%% of a core (goal under 1%%), resident %.1f MiB (goal under 20 "
        "MiB); sleep(1): %.3f%%, %.1f MiB\n",
        results["idle_cpu_percent"], results["idle_resident_mib"], results["sleep_cpu_percent"],
        results["sleep_resident_mib"]);
  }
  return 0;
}
