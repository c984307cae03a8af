// A kernel request judged in the kernel driver's order, by the emulated
// card's kernel model and by the offline check alike: first what was sent
// (the rules on the request and its argument), then the number (unknown:
// ENOTTY), then a refusal the card was told to make, then the handle's
// order, and last the record the request carries, read from the caller
// only once the handle's order allows it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <utility>

#include "tav_driver/requests.hpp"
#include "tav_rules/checked_card.hpp"
#include "tav_rules/request_records.hpp"
#include "tav_rules/rules.hpp"

namespace tav_rules {

struct KernelRequest {
  int fd = -1;
  std::uint64_t number = 0;
  std::uint64_t argument = 0;
};

// Judges `request` on an open handle. `injected_refusal()` gives the errno
// of a refusal the card makes whatever was sent (0 for none);
// `read_record()` gives the record as the kernel driver reads it, and is
// called only when the request gets that far; it is stored in `record`.
// Returns 0 when the request may be carried out, else the errno the kernel
// driver refuses it with.
template <class InjectedRefusal, class ReadRecord>
[[nodiscard]] int judge_request(RuleChecker& rules, CheckedCard& card, const KernelRequest& request,
                                InjectedRefusal&& injected_refusal, ReadRecord&& read_record,
                                RequestRecord& record) {
  if (const int broken = rules.request(card, request.number, request.argument); broken != 0) {
    return broken;
  }
  if (!tav_driver::request_name(request.number)) return ENOTTY;
  if (const int refused = std::forward<InjectedRefusal>(injected_refusal)(); refused != 0) {
    return refused;
  }
  if (const int refused = rules.handle_order(card, request.fd, request.number); refused != 0) {
    return refused;
  }
  record = std::forward<ReadRecord>(read_record)();
  return rules.request_record(card, request.number, record);
}

}  // namespace tav_rules
