# A recording of one run's card interface: a Header message, then Chunk
# messages as the run goes, each framed as an unpacked Cap'n Proto stream
# message and (from version 2) followed by the XXH3-64 of its framed bytes,
# little-endian; the last chunk of a finished recording has `end` set. See
# ../README.md for the meaning of every field.
@0xd60bed048a26a41f;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("tav_record::schema");

struct Header {
  magic @0 :Text;            # "tav recording"
  formatVersion @1 :UInt32;  # 2 (1: no digests, no end marker)
  runtimeVersion @2 :Text;
  deviceNode @3 :Text;       # the path of the run's first open, "" if none
  hasPackage @4 :Bool;
  packageDigest @5 :UInt64;  # XXH3-64 of the package file's bytes
  pageSize @6 :UInt64;       # the recording host's page size; 0 in older recordings
}

struct Chunk {
  firstEvent @0 :UInt64;     # position of its first event in the whole run
  events @1 :List(Event);
  end @2 :Bool;              # the recording was finished here: nothing follows
}

struct Event {
  union {
    open @0 :Open;
    map @1 :Map;
    unmap @2 :Unmap;
    close @3 :Close;
    request @4 :Request;
    read @5 :Access;
    write @6 :Access;
    poll @7 :Poll;
    now @8 :Int64;           # a clock reading, nanoseconds
    sleep @9 :Int64;         # a sleep the host asked for, nanoseconds
    digest @10 :Digest;
    pageWrite @11 :PageWrite;
  }
}

struct Open {
  path @0 :Text;
  flags @1 :Int32;
  result @2 :Int32;          # the descriptor, or -1
  error @3 :Int32;           # errno when result is -1
}

struct Map {
  fd @0 :Int32;
  length @1 :UInt64;
  mapped @2 :Bool;
  error @3 :Int32;
}

struct Unmap {
  length @0 :UInt64;
  result @1 :Int32;
  error @2 :Int32;
}

struct Close {
  fd @0 :Int32;
  result @1 :Int32;
  error @2 :Int32;
}

struct Request {
  fd @0 :Int32;
  number @1 :UInt64;
  argument @2 :UInt64;       # the argument itself for requests without a record
  sent @3 :Data;             # the record (and what it points to) as sent
  returned @4 :Data;         # the same bytes after the request returned
  result @5 :Int32;
  error @6 :Int32;
}

struct Access {
  offset @0 :UInt32;         # register offset in the configuration window
  value @1 :UInt32;
}

struct Poll {
  offset @0 :UInt32;
  value @1 :UInt32;
  count @2 :UInt32;          # cycles of (read, clock reading, sleep)
  firstNow @3 :Int64;
  lastNow @4 :Int64;
  sleep @5 :Int64;
}

struct Digest {
  buffer @0 :UInt32;         # attachment index
  offset @1 :UInt64;
  length @2 :UInt64;
  xxh3 @3 :UInt64;
  kept @4 :Data;             # bytes kept as they are: a loader transport's slot
                             # table (the first 512 of the 4096 digested), or the
                             # whole range when it is a command word
  keptXxh3 @5 :UInt64;       # XXH3-64 of `kept` (version 2)
}

struct PageWrite {
  buffer @0 :UInt32;
  offset @1 :UInt64;
  bytes @2 :Data;
}
