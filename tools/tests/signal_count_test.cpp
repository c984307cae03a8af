// How the tools' signal waiter counts stop signals: one request that arrives
// twice (a process and its group signalled at once) is one stop; a later
// signal, or another one, ends the process.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <vector>

#include "tav_tools/signal_stop.hpp"

namespace {

using namespace std::chrono_literals;
using tav_tools::SignalCount;
using Verdict = SignalCount::Verdict;

struct Received {
  int signal;
  std::chrono::milliseconds after_first;
  Verdict verdict;
};

struct Case {
  const char* name;
  std::vector<Received> received;
};

TEST(SignalCount, SameSignalWithinASecondIsTheSameRequest) {
  const Case cases[] = {
      {"one signal stops", {{SIGTERM, 0ms, Verdict::Stop}}},
      {"process and group at once",
       {{SIGTERM, 0ms, Verdict::Stop}, {SIGTERM, 0ms, Verdict::Repeat}}},
      {"a terminal's group, three deliveries",
       {{SIGINT, 0ms, Verdict::Stop},
        {SIGINT, 2ms, Verdict::Repeat},
        {SIGINT, 5ms, Verdict::Repeat}}},
      {"just inside the window", {{SIGHUP, 0ms, Verdict::Stop}, {SIGHUP, 999ms, Verdict::Repeat}}},
      {"a later one ends", {{SIGINT, 0ms, Verdict::Stop}, {SIGINT, 1000ms, Verdict::End}}},
      {"SIGINT after SIGTERM ends at once",
       {{SIGTERM, 0ms, Verdict::Stop}, {SIGINT, 1ms, Verdict::End}}},
      {"SIGPIPE after SIGINT ends at once",
       {{SIGINT, 0ms, Verdict::Stop}, {SIGPIPE, 0ms, Verdict::End}}},
      // The window runs from the first: repeats do not extend it.
      {"repeats do not extend the window",
       {{SIGTERM, 0ms, Verdict::Stop},
        {SIGTERM, 600ms, Verdict::Repeat},
        {SIGTERM, 1200ms, Verdict::End}}},
      {"a repeat then another signal",
       {{SIGTERM, 0ms, Verdict::Stop},
        {SIGTERM, 1ms, Verdict::Repeat},
        {SIGHUP, 2ms, Verdict::End}}},
  };
  const SignalCount::Clock::time_point start = SignalCount::Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalCount count;
    for (std::size_t i = 0; i < c.received.size(); ++i) {
      const Received& r = c.received[i];
      EXPECT_EQ(count.receive(r.signal, start + r.after_first), r.verdict) << "signal " << i;
    }
  }
}

}  // namespace
