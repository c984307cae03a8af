// The host memory the card reaches: attachments followed from the kernel
// requests, the records those requests carry, and the digests taken when
// the host signals the card. Shared by the recorder and the replaying card
// so both judge host memory the same way.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "tav_record/events.hpp"

namespace tav_record::detail {

struct Attachment {
  std::uint8_t* address = nullptr;
  std::uint64_t size = 0;
};
using Attachments = std::map<std::uint32_t, Attachment>;

// Whether every page of the region is mapped in this process (a host may
// give a buffer back while the card still has it attached; under the
// address sanitizer, also whether the host still owns the bytes).
bool mapped(const Attachment& region);

// Sizes of a request's record in host memory, 0 for value requests.
std::size_t record_size(std::uint64_t number);
// The record of a request as the kernel would read it (and, for the mailbox,
// the message it points to at `sent`), or as it stands after the call (the
// response at `received`). Empty for value requests and null arguments.
std::vector<std::uint8_t> capture_sent(std::uint64_t number, std::uintptr_t argument);
std::vector<std::uint8_t> capture_returned(std::uint64_t number, std::uintptr_t argument);

// Follows a request that succeeded: attach, detach one, detach all.
void follow_request(Attachments& attachments, std::uint64_t number, std::uintptr_t argument,
                    std::span<const std::uint8_t> sent);

// Whether a register store tells the card to read host memory.
bool is_signal(std::uint32_t offset, std::uint32_t value);
// Whether a register read can be the host's wait seeing the card done.
bool is_done(std::uint32_t offset, std::uint32_t value);

// The digests of what the card may read now, in attachment order: a loader
// transport's first 4096 bytes (with its slot table) and each framed slot
// the table names (none for the sentinel), any other buffer whole; then,
// when `command` is given and its page attached, the command word, kept.
std::vector<DigestEvent> signal_digests(const Attachments& attachments,
                                        std::optional<CommandWord> command = std::nullopt);

// The loader's transport (buffer 0 of exactly the transport's size) is only
// ever read by the card; every other buffer is compared before and after
// the card's turn to find what the card wrote.
bool card_only_reads(std::uint32_t index, const Attachment& region);

}  // namespace tav_record::detail
