// The run on several cards: each card's thread opens its own runtime over
// the shared, read-only package, bootloader, configuration and inputs;
// lines from the threads are written whole, one at a time.
#include "cards_run.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "card_report.hpp"
#include "run.hpp"

namespace tavrun {
namespace {

// Standard output and standard error for several threads: each line goes
// out whole, never cut by another thread's.
class Lines {
 public:
  // Holds a reference only, so the CheckedOutput must outlive this object. Both out and err take
  // the same mutex, so a standard output line and a standard error line are never written at the
  // same moment either.
  explicit Lines(tav_tools::CheckedOutput& out) : out_(out) {}
  void out(const std::string& line) {
    const std::lock_guard lock(mutex_);
    (void)out_.write(line);
  }
  void err(const std::string& line) {
    const std::lock_guard lock(mutex_);
    // Flushed while the lock is still held, so the whole line has left before another thread may
    // start one.
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }

 private:
  tav_tools::CheckedOutput& out_;
  std::mutex mutex_;
};

// Invalid UTF-8 in paths or error texts becomes replacement characters instead of making dump
// throw.
void print_document(tav_tools::CheckedOutput& out, const nlohmann::ordered_json& document) {
  out.write(document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

// The card's run, start to end, on the calling thread. Whatever it throws
// (only exhausted memory) is kept for the main thread.
void run_card(const Options& options, const PreparedRun& prepared, const CardRun& card,
              CardOutcome& outcome, Lines& lines, std::exception_ptr& thrown) {
  try {
    // One progress line cannot show several loads: none is drawn.
    ProgressLine progress(stderr, false);
    // The index is dereferenced unchecked because select_cards leaves a card without an index only
    // when it is the sole card, and this path runs several.
    const std::string prefix = fmt::format("card {}: ", *outcome.selected.index);
    std::expected<void, ToolError> result = run_on_card(
        options, prepared, card, outcome.report, progress, [&](const InvocationRecord& record) {
          // With --json, records stay in this card's own outcome, which only this thread touches,
          // so no lock is needed. Otherwise each line goes out at once through the shared Lines.
          if (options.json) {
            outcome.report.invocations.push_back(record);
          } else {
            lines.out(prefix + invocation_line(record));
          }
        });
    if (!result) outcome.error.emplace(std::move(result.error()));
    // nullptr stands for a run that returned no error, which card_status counts as passed.
    outcome.status = card_status(outcome.error ? &*outcome.error : nullptr);
    if (!options.json) lines.out(card_result_line(outcome));
  } catch (...) {
    // Caught so that no exception leaves a thread, which would terminate the process. The main
    // thread rethrows it once every thread has been joined.
    thrown = std::current_exception();
  }
}

}  // namespace

int run_on_cards(tav_tools::CheckedOutput& out, const Options& options,
                 std::span<const SelectedCard> cards,
                 std::span<const std::unique_ptr<tav_record::Recorder>> recorders,
                 const std::function<int(const ToolError&)>& fail) {
  std::vector<CardOutcome> outcomes;
  // Reserved to the final count, so emplace_back never moves earlier outcomes while the loop fills
  // them in.
  outcomes.reserve(cards.size());
  std::vector<std::string> output_dirs;
  for (const SelectedCard& selected : cards) {
    CardOutcome& outcome = outcomes.emplace_back();
    outcome.selected = selected;
    outcome.report.device = selected.card.node;
    outcome.report.emulated = selected.card.emulated;
    outcome.report.final_mark = options.final_mark;
    if (options.output_dir) {
      // Each card's outputs go under its index. For example, --output-dir out and card 2 give
      // out/2. output_dirs[i] belongs to cards[i], and prepare_run gets all of them.
      output_dirs.push_back(fmt::format("{}/{}", *options.output_dir, *selected.index));
    }
  }

  std::optional<nlohmann::ordered_json> package;
  // Prepared once for every card. On failure no card has been opened, and the JSON document
  // carries the error with every card still NotRun.
  std::expected<PreparedRun, ToolError> prepared = prepare_run(options, output_dirs, package);
  if (!prepared) {
    if (options.json)
      print_document(out, cards_document(package, options.final_mark, outcomes, &prepared.error()));
    return fail(prepared.error());
  }

  Lines lines(out);
  // One slot per thread, so no two threads ever write the same exception_ptr.
  std::vector<std::exception_ptr> thrown(cards.size());
  {
    // runs is declared before threads in this block, so at the closing brace the jthreads are
    // destroyed and joined first, while runs and its callbacks still exist.
    std::vector<CardRun> runs;
    runs.reserve(cards.size());
    for (std::size_t i = 0; i < cards.size(); ++i) {
      CardRun& run = runs.emplace_back();
      run.card = cards[i].card;
      if (options.output_dir) run.output_dir = output_dirs[i];
      if (!recorders.empty()) run.platform = recorders[i].get();
      // Captures lines by reference. lines lives until the function returns, past every thread.
      run.on_wait = [&lines](const tav_driver::DriverError& busy) {
        lines.err(waiting_line(busy));
      };
    }
    std::vector<std::jthread> threads;
    threads.reserve(cards.size());
    for (std::size_t i = 0; i < cards.size(); ++i) {
      // std::cref and std::ref make the thread receive references. Without them, jthread would
      // copy each argument, and outcomes[i] and thrown[i] would never be filled.
      threads.emplace_back(run_card, std::cref(options), std::cref(*prepared), std::cref(runs[i]),
                           std::ref(outcomes[i]), std::ref(lines), std::ref(thrown[i]));
    }
  }
  // Runs only after every thread has ended. The first kept exception, in card order, is rethrown,
  // and then neither the document nor the summary is printed.
  for (const std::exception_ptr& e : thrown) {
    if (e) std::rethrow_exception(e);
  }

  if (options.json)
    print_document(out, cards_document(package, options.final_mark, outcomes, nullptr));
  std::string failed;
  std::size_t failures = 0;
  // Consulted only when at least one card failed, so its starting value of true never decides the
  // status on its own.
  bool only_busy = true;
  bool stopped = false;
  for (const CardOutcome& o : outcomes) {
    stopped = stopped || o.status == CardStatus::Stopped;
    if (o.status != CardStatus::Failed && o.status != CardStatus::Busy) continue;
    // For example, one Busy card and one Failed card make this false, so the exit status is 1
    // rather than BUSY_STATUS.
    only_busy = only_busy && o.status == CardStatus::Busy;
    failed += fmt::format("{}{}", failures++ == 0 ? "" : ", ", card_label(o.selected));
  }
  // Standard output is flushed first so the report lines come out before the summary on standard
  // error.
  std::fflush(stdout);
  if (failures > 0) {
    fmt::print(stderr, "error: {} of {} cards failed: {}\n", failures, outcomes.size(), failed);
    return only_busy ? BUSY_STATUS : 1;
  }
  // A Stopped card is not counted as failed, yet it still makes the status 1.
  return stopped ? 1 : 0;
}

}  // namespace tavrun
