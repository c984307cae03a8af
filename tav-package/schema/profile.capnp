# Profile plans: the steps a tile's program runs, carried by the package for
# profiling tools. Field positions are fixed; ordinals keep them in place.
@0x859ea951e717a8ba;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("tav_package::schema");

enum StepKind {
  exchange @0;
  compute @1;
  synchronization @2;
  idle @3;
}

enum ExchangeActivityKind {
  send @0;
  receive @1;
  partnerBusy @2;
}

struct MetadataEntry {
  name @0 :Text;
  value @1 :Text;
}

# Data: kind bytes 0-1, fanout 2-3, startCycle 4-7, endCycle 8-11, paired bit 96.
struct ExchangeActivity {
  kind @0 :ExchangeActivityKind;
  startCycle @1 :UInt32;
  endCycle @2 :UInt32;
  fanout @3 :UInt16;
  paired @4 :Bool;
}

# Data: localIndex 0-3, phase 4-7, epoch 8-11, kind 12-13, exchangeEventCycles 16-19.
struct ProfileStep {
  localIndex @0 :UInt32;
  phase @1 :UInt32;
  epoch @2 :UInt32;
  operation @3 :Text;
  kind @4 :StepKind;
  kernel @5 :Text;
  metadata @6 :List(MetadataEntry);
  exchangeActivities @7 :List(ExchangeActivity);
  exchangeEventCycles @8 :UInt32;
}
