// Interrupts for the tools: a thread of their own waits for SIGINT, SIGTERM,
// SIGHUP and SIGPIPE and turns the first into a stop request that the run
// honours at its next safe point. The same signal again within a second is
// that request again; a later one, or a different signal, ends the process
// at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

namespace tav_tools {

// How the waiter counts the stop signals it takes. One request often
// arrives as two signals at once: `timeout` signals the process and then
// its whole process group, a terminal signals every process of the
// foreground group, and a pending signal is not always merged with the one
// being taken. So the same signal again within REPEAT_WINDOW of the first
// is the same request; only a later one, or another signal (SIGINT after
// SIGTERM), means the user no longer wants the run to unwind.
class SignalCount {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds REPEAT_WINDOW{1000};

  enum class Verdict : std::uint8_t {
    Stop,    // the first: ask the run to stop
    Repeat,  // the first again: nothing more to do
    End,     // end the process now
  };

  Verdict receive(int signal, Clock::time_point now);

 private:
  int first_ = 0;
  Clock::time_point first_at_;
};

// The process's one signal waiter. install() must be called first thing in
// main, before any other thread exists and before a device is opened: the
// signals are blocked in the calling thread (and so in every thread it
// starts later) and taken only by the waiting thread. A signal whose action
// was inherited as "ignore" (SIGINT of a background job, SIGHUP under nohup)
// stays ignored; SIGPIPE is always taken, so that a write to a closed pipe
// fails with EPIPE instead of killing the process.
class SignalStop {
 public:
  // Installs the waiter on the first call; later calls return it again. If
  // the thread cannot be started the signals keep their default actions.
  static SignalStop& install();

  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  // Hand this to Runtime::open: the device's waits, the load and the session
  // end with the stop error once a stop is requested.
  std::stop_token token() const { return source_.get_token(); }
  bool stop_requested() const { return source_.stop_requested(); }
  // The signal that asked for the stop, as 128 + its number is the exit
  // status; 0 while none did (also when the tool asked for it itself).
  int signal() const;

  // Asks for the stop on the tool's own account: `signal` is what it stands
  // for (SIGPIPE when a write found the reader gone), 0 for none. The first
  // request names the cause; later ones change nothing.
  void request(int signal);

 private:
  SignalStop() = default;
  friend struct SignalStopAccess;

  std::stop_source source_;
  // -1 until the first request; then its signal (0: the tool's own).
  std::atomic<int> cause_{-1};
};

// The installed waiter's token, or an empty token (which never stops) when
// no waiter was installed.
std::stop_token stop_token();
// signal() of the installed waiter; 0 when none was installed.
int stop_signal();
// request() on the installed waiter; nothing when none was installed.
void request_stop(int signal);

// "SIGINT", "SIGTERM", "SIGHUP", "SIGPIPE"; other numbers as "signal N".
std::string signal_name(int signal);
// What a stopped tool prints: "interrupted by SIGINT".
std::string interrupted_message(int signal);

}  // namespace tav_tools
