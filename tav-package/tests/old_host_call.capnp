# A package as an older writer produced it: HostCall ends before
# invocations and the batch lists. Only the reader's compatibility tests use it.
@0xedb64f066cfaaa5d;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("tav_package::old_schema");

using App = import "/schema/application.capnp";

struct HostCall {
  name @0 :Text;
  command @1 :UInt32;
  phases @2 :UInt32;
  inputs @3 :List(App.HostSlice);
  outputs @4 :List(App.HostSlice);
}

struct HostExchange {
  startupMark @0 :UInt32;
  commandPage @1 :UInt32;
  commandOffset @2 :UInt64;
  pages @3 :List(App.HostPage);
  attachOrder @4 :List(UInt32);
  calls @5 :List(HostCall);
}

struct Application {
  schemaVersion @0 :UInt32;
  compilerVersion @1 :Text;
  target @2 :Text;
  tileMemoryBase @3 :UInt32;
  tileMemorySize @4 :UInt32;
  tiles @5 :List(App.TileImage);
  inputs @6 :List(App.Binding);
  outputs @7 :List(App.Binding);
  weights @8 :List(App.Binding);
  hostExchange @9 :HostExchange;
}
