// Events to and from their schema form.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "schema/recording.capnp.h"
#include "tav_record/events.hpp"

namespace tav_record::detail {

void encode(schema::Header::Builder out, const Header& header);
void encode(schema::Event::Builder out, const Event& event);

// The event a message holds; an error names what is wrong with it. Only the
// shape (and kept bytes against their digest, as far as the file's format
// `version` records it) is checked here; the reader checks the order.
[[nodiscard]] std::expected<Event, std::string> decode(schema::Event::Reader in,
                                                       std::uint32_t version);

}  // namespace tav_record::detail
