// The signal waiting thread and the stop request it makes.
#include "tav_tools/signal_stop.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <thread>

namespace tav_tools {

struct SignalStopAccess {
  static SignalStop* make() { return new SignalStop(); }
};

namespace {

constexpr std::array<int, 4> STOP_SIGNALS = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Never destroyed: the waiting thread may use it until the process ends,
// static destructors included.
SignalStop* installed = nullptr;

bool inherited_as_ignored(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Restores the default action of `signal` and raises it on this thread, the
// only one that does not block it, which ends the process as the signal
// would have without the waiter.
[[noreturn]] void end_by(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  sigset_t one;
  ::sigemptyset(&one);
  ::sigaddset(&one, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

void wait_for_signals(SignalStop* stop, sigset_t waited) {
  SignalCount count;
  for (;;) {
    int signal = 0;
    if (::sigwait(&waited, &signal) != 0) continue;
    switch (count.receive(signal, SignalCount::Clock::now())) {
      case SignalCount::Verdict::Stop:
        stop->request(signal);
        break;
      case SignalCount::Verdict::Repeat:
        break;
      case SignalCount::Verdict::End:
        end_by(signal);
    }
  }
}

}  // namespace

SignalCount::Verdict SignalCount::receive(int signal, Clock::time_point now) {
  if (first_ == 0) {
    first_ = signal;
    first_at_ = now;
    return Verdict::Stop;
  }
  // Measured from the first, so a stream of repeats cannot hold the
  // process for ever.
  if (signal == first_ && now - first_at_ < REPEAT_WINDOW) return Verdict::Repeat;
  return Verdict::End;
}

SignalStop& SignalStop::install() {
  if (installed != nullptr) return *installed;
  installed = SignalStopAccess::make();

  sigset_t waited;
  ::sigemptyset(&waited);
  for (const int signal : STOP_SIGNALS) {
    if (signal != SIGPIPE && inherited_as_ignored(signal)) continue;
    ::sigaddset(&waited, signal);
  }
  if (::pthread_sigmask(SIG_BLOCK, &waited, nullptr) != 0) return *installed;
  // The waiter starts with every signal blocked, so it takes only the ones
  // it waits for and no other signal is delivered to it rather than left
  // blocked as the libraries leave them.
  sigset_t all;
  sigset_t before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &before);
  try {
    std::thread(wait_for_signals, installed, waited).detach();
  } catch (const std::system_error&) {
    // No waiter: the signals must act as they did before.
    for (const int signal : STOP_SIGNALS) ::sigdelset(&before, signal);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return *installed;
}

int SignalStop::signal() const { return std::max(cause_.load(std::memory_order_acquire), 0); }

void SignalStop::request(int signal) {
  int none = -1;
  cause_.compare_exchange_strong(none, signal, std::memory_order_acq_rel);
  source_.request_stop();
}

std::stop_token stop_token() {
  return installed != nullptr ? installed->token() : std::stop_token();
}

int stop_signal() { return installed != nullptr ? installed->signal() : 0; }

void request_stop(int signal) {
  if (installed != nullptr) installed->request(signal);
}

std::string signal_name(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGPIPE:
      return "SIGPIPE";
    default:
      return fmt::format("signal {}", signal);
  }
}

std::string interrupted_message(int signal) {
  return fmt::format("interrupted by {}", signal_name(signal));
}

}  // namespace tav_tools
