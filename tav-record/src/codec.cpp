// Converting events to and from the recording schema.
#include "codec.hpp"

#include <fmt/format.h>
#include <xxhash.h>

namespace tav_record::detail {
namespace {

capnp::Data::Reader data(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const kj::byte*>(bytes.data()), bytes.size()};
}

std::vector<std::uint8_t> bytes(capnp::Data::Reader in) { return {in.begin(), in.end()}; }

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

void encode(schema::Header::Builder out, const Header& header) {
  out.setMagic(MAGIC);
  out.setFormatVersion(header.format_version);
  out.setRuntimeVersion(header.runtime_version);
  out.setDeviceNode(header.device_node);
  out.setHasPackage(header.package_digest.has_value());
  out.setPackageDigest(header.package_digest.value_or(0));
  out.setPageSize(header.page_size.value_or(0));
}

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

std::expected<Event, std::string> decode(schema::Event::Reader in, std::uint32_t version) {
  using W = schema::Event::Which;
  switch (in.which()) {
    case W::OPEN: {
      auto e = in.getOpen();
      return OpenEvent{e.getPath(), e.getFlags(), e.getResult(), e.getError()};
    }
    case W::MAP: {
      auto e = in.getMap();
      return MapEvent{e.getFd(), e.getLength(), e.getMapped(), e.getError()};
    }
    case W::UNMAP: {
      auto e = in.getUnmap();
      return UnmapEvent{e.getLength(), e.getResult(), e.getError()};
    }
    case W::CLOSE: {
      auto e = in.getClose();
      return CloseEvent{e.getFd(), e.getResult(), e.getError()};
    }
    case W::REQUEST: {
      auto e = in.getRequest();
      return RequestEvent{e.getFd(),         e.getNumber(),      e.getArgument(),
                          bytes(e.getSent()), bytes(e.getReturned()), e.getResult(),
                          e.getError()};
    }
    case W::READ: {
      auto e = in.getRead();
      return ReadEvent{e.getOffset(), e.getValue()};
    }
    case W::WRITE: {
      auto e = in.getWrite();
      return WriteEvent{e.getOffset(), e.getValue()};
    }
    case W::POLL: {
      auto e = in.getPoll();
      if (e.getCount() == 0) return std::unexpected("a poll of no cycles");
      if (e.getLastNow() < e.getFirstNow()) return std::unexpected("a poll whose clock runs back");
      return PollEvent{e.getOffset(),   e.getValue(),   e.getCount(),
                       e.getFirstNow(), e.getLastNow(), e.getSleep()};
    }
    case W::NOW:
      return NowEvent{in.getNow()};
    case W::SLEEP:
      if (in.getSleep() < 0) return std::unexpected("a sleep of negative length");
      return SleepEvent{in.getSleep()};
    case W::DIGEST: {
      auto e = in.getDigest();
      DigestEvent digest{e.getBuffer(), e.getOffset(), e.getLength(), e.getXxh3(),
                         bytes(e.getKept())};
      // Kept bytes say what the card was given (a slot table, a command
      // word): they must be the bytes the digests were taken of.
      if (!digest.kept.empty()) {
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
      return PageWriteEvent{e.getBuffer(), e.getOffset(), bytes(e.getBytes())};
    }
  }
  return std::unexpected(fmt::format("an event of unknown kind {}", static_cast<unsigned>(in.which())));
}

}  // namespace tav_record::detail
