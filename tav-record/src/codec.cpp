// Converting events to and from the recording schema.
#include "codec.hpp"

#include <fmt/format.h>
#include <xxhash.h>

#include "tav_record/overload.hpp"

namespace tav_record::detail {
namespace {

// Wraps the vector's bytes as a capnp Data view without copying them; the view borrows the
// vector's storage, so it must not outlive or see a change to the vector, which holds here because
// each use is passed straight to a setter.
capnp::Data::Reader data(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const kj::byte*>(bytes.data()), bytes.size()};
}

// Copies a Data field into an owned vector; an unset field reads as empty and gives an empty
// vector, which is how an omitted sent, returned or kept record comes back.
std::vector<std::uint8_t> bytes(capnp::Data::Reader in) { return {in.begin(), in.end()}; }

}  // namespace

// The magic goes first so a reader can tell a recording from other bytes. The package digest has
// its own presence flag, because 0 is also a possible digest. An absent page size is stored as 0
// with no flag.
void encode(schema::Header::Builder out, const Header& header) {
  out.setMagic(MAGIC);
  out.setFormatVersion(header.format_version);
  out.setRuntimeVersion(header.runtime_version);
  out.setDeviceNode(header.device_node);
  out.setHasPackage(header.package_digest.has_value());
  out.setPackageDigest(header.package_digest.value_or(0));
  out.setPageSize(header.page_size.value_or(0));
}

// Each event alternative is written into the schema union member of the same kind, so a message
// holds exactly one event; decode's switch mirrors this case for case.
void encode(schema::Event::Builder out, const Event& event) {
  std::visit(
      Overload{
          [&](const OpenEvent& e) {
            auto o = out.initOpen();
            o.setPath(e.path);
            o.setFlags(e.flags);
            o.setResult(e.result);
            o.setError(e.error);
          },
          [&](const MapEvent& e) {
            auto o = out.initMap();
            o.setFd(e.fd);
            o.setLength(e.length);
            o.setMapped(e.mapped);
            o.setError(e.error);
          },
          [&](const UnmapEvent& e) {
            auto o = out.initUnmap();
            o.setLength(e.length);
            o.setResult(e.result);
            o.setError(e.error);
          },
          [&](const CloseEvent& e) {
            auto o = out.initClose();
            o.setFd(e.fd);
            o.setResult(e.result);
            o.setError(e.error);
          },
          [&](const RequestEvent& e) {
            auto o = out.initRequest();
            o.setFd(e.fd);
            o.setNumber(e.number);
            o.setArgument(e.argument);
            // Empty records are left unset rather than written as empty data; decode turns an
            // unset field back into an empty vector, so the event reads back equal.
            if (!e.sent.empty()) o.setSent(data(e.sent));
            if (!e.returned.empty()) o.setReturned(data(e.returned));
            o.setResult(e.result);
            o.setError(e.error);
          },
          [&](const ReadEvent& e) {
            auto o = out.initRead();
            o.setOffset(e.offset);
            o.setValue(e.value);
          },
          [&](const WriteEvent& e) {
            auto o = out.initWrite();
            o.setOffset(e.offset);
            o.setValue(e.value);
          },
          [&](const PollEvent& e) {
            auto o = out.initPoll();
            o.setOffset(e.offset);
            o.setValue(e.value);
            o.setCount(e.count);
            o.setFirstNow(e.first_now);
            o.setLastNow(e.last_now);
            o.setSleep(e.sleep);
          },
          [&](const NowEvent& e) { out.setNow(e.ns); },
          [&](const SleepEvent& e) { out.setSleep(e.ns); },
          [&](const DigestEvent& e) {
            auto o = out.initDigest();
            o.setBuffer(e.buffer);
            o.setOffset(e.offset);
            o.setLength(e.length);
            o.setXxh3(e.xxh3);
            // Kept bytes are written with their own XXH3 digest, which decode compares from format
            // version 2 on; with nothing kept, both fields stay unset.
            if (!e.kept.empty()) {
              o.setKept(kj::arrayPtr(e.kept.data(), e.kept.size()));
              o.setKeptXxh3(XXH3_64bits(e.kept.data(), e.kept.size()));
            }
          },
          [&](const PageWriteEvent& e) {
            auto o = out.initPageWrite();
            o.setBuffer(e.buffer);
            o.setOffset(e.offset);
            o.setBytes(data(e.bytes));
          },
      },
      event);
}

// The shape checks below reject values no recorder writes, each with a phrase naming the fault;
// `version` is read only to decide whether the kept-bytes digest is compared.
std::expected<Event, std::string> decode(schema::Event::Reader in, std::uint32_t version) {
  using W = schema::Event::Which;
  switch (in.which()) {
    case W::OPEN: {
      auto e = in.getOpen();
      return OpenEvent{.path = e.getPath(),
                       .flags = e.getFlags(),
                       .result = e.getResult(),
                       .error = e.getError()};
    }
    case W::MAP: {
      auto e = in.getMap();
      return MapEvent{
          .fd = e.getFd(), .length = e.getLength(), .mapped = e.getMapped(), .error = e.getError()};
    }
    case W::UNMAP: {
      auto e = in.getUnmap();
      return UnmapEvent{.length = e.getLength(), .result = e.getResult(), .error = e.getError()};
    }
    case W::CLOSE: {
      auto e = in.getClose();
      return CloseEvent{.fd = e.getFd(), .result = e.getResult(), .error = e.getError()};
    }
    case W::REQUEST: {
      auto e = in.getRequest();
      return RequestEvent{.fd = e.getFd(),
                          .number = e.getNumber(),
                          .argument = e.getArgument(),
                          .sent = bytes(e.getSent()),
                          .returned = bytes(e.getReturned()),
                          .result = e.getResult(),
                          .error = e.getError()};
    }
    case W::READ: {
      auto e = in.getRead();
      return ReadEvent{.offset = e.getOffset(), .value = e.getValue()};
    }
    case W::WRITE: {
      auto e = in.getWrite();
      return WriteEvent{.offset = e.getOffset(), .value = e.getValue()};
    }
    case W::POLL: {
      auto e = in.getPoll();
      // A poll stands for at least one cycle, and its clock may stay still but not go back: first
      // 100, last 90 is refused, while first 100, last 100 passes.
      if (e.getCount() == 0) return std::unexpected("a poll of no cycles");
      if (e.getLastNow() < e.getFirstNow()) return std::unexpected("a poll whose clock runs back");
      return PollEvent{.offset = e.getOffset(),
                       .value = e.getValue(),
                       .count = e.getCount(),
                       .first_now = e.getFirstNow(),
                       .last_now = e.getLastNow(),
                       .sleep = e.getSleep()};
    }
    case W::NOW:
      return NowEvent{.ns = in.getNow()};
    case W::SLEEP:
      // A clock reading (NOW above) may take any value, but a sleep's length must not be negative.
      if (in.getSleep() < 0) return std::unexpected("a sleep of negative length");
      return SleepEvent{.ns = in.getSleep()};
    case W::DIGEST: {
      auto e = in.getDigest();
      DigestEvent digest{.buffer = e.getBuffer(),
                         .offset = e.getOffset(),
                         .length = e.getLength(),
                         .xxh3 = e.getXxh3(),
                         .kept = bytes(e.getKept())};
      // Kept bytes say what the card was given (a slot table, a command
      // word): they must be the bytes the digests were taken of.
      if (!digest.kept.empty()) {
        // The kept bytes are hashed once and that one value is used for both checks. Before
        // version 2 the stored kept digest is not compared. Kept bytes that cover the whole
        // digested range must also hash to the range's own digest.
        const std::uint64_t kept = XXH3_64bits(digest.kept.data(), digest.kept.size());
        if (version >= 2 && kept != e.getKeptXxh3()) {
          return std::unexpected("kept bytes that do not match their digest");
        }
        if (digest.keeps_whole_range() && kept != digest.xxh3) {
          return std::unexpected("kept bytes that do not match the range's digest");
        }
      }
      return digest;
    }
    case W::PAGE_WRITE: {
      auto e = in.getPageWrite();
      return PageWriteEvent{
          .buffer = e.getBuffer(), .offset = e.getOffset(), .bytes = bytes(e.getBytes())};
    }
  }
  // Reached when the union tag matches no case above, as with a kind this schema does not know;
  // the raw tag number goes into the message.
  return std::unexpected(fmt::format("an event of unknown kind {}", static_cast<unsigned>(in.which())));
}

}  // namespace tav_record::detail
