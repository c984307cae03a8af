// Events to and from their schema form.
#pragma once

#include <expected>
#include <string>

#include "schema/recording.capnp.h"
#include "tav_record/events.hpp"

namespace tav_record::detail {

void encode(schema::Header::Builder out, const Header& header);
void encode(schema::Event::Builder out, const Event& event);

// The event a message holds; an error names what is wrong with it. Only the
// shape is checked here; the reader checks the order.
std::expected<Event, std::string> decode(schema::Event::Reader in);

}  // namespace tav_record::detail
