// Device::open and Device::initialize against the emulated card: request
// order, what is skipped after a failure, and what is released.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "emulated_device.hpp"
#include "tav_driver/device.hpp"
#include "tav_emulator/card.hpp"
#include "tav_emulator/requests.hpp"
#include "tav_log/log.hpp"

namespace tav_driver {
namespace {

using Kind = tav_emulator::TraceEntry::Kind;
using tav_emulator::Card;
using tav_emulator::RefusedRequest;
using tav_emulator::Settings;

// Drives Device::open and Device::initialize against an emulated card and checks the card's trace:
// which calls were made, in what order, with which arguments, and what was released. Failures are
// injected through Settings. refusing makes the card refuse a given request on its occurrence-th
// appearance (the first by default) with the given errno. Tests also count the card's open
// descriptors and mappings and inspect captured log events. Initialize tests use EmulatedDevice,
// whose trace is already cleared of the open calls.
Settings refusing(unsigned long request, int error, std::uint64_t occurrence = 1) {
  Settings settings;
  settings.refused.push_back(RefusedRequest{request, occurrence, error});
  return settings;
}

// The six requests initialize sends, in order. A refusal at position n leaves the first n+1 of
// them in the trace.
const std::vector<unsigned long> INITIALIZE_REQUESTS = {
    REQUEST_STOP_MONITORING,   REQUEST_ICU_MAILBOX,  REQUEST_START_MONITORING,
    REQUEST_ACCUMULATE_ERRORS, REQUEST_NOTIFY_RESET, REQUEST_SET_SECONDARY_ID};

TEST(Open, OpensMapsAttachesAndSetsTheIdInOrder) {
  tav_log::ScopedCapture log;
  Card card;
  {
    // Held in an inner scope so the device is destroyed, and its unmap and close are traced,
    // before the checks after the block.
    std::expected<Device, DriverError> device = Device::open("/dev/tav0", card);
    ASSERT_TRUE(device) << device.error().debug();
    EXPECT_EQ(card.trace().kinds(),
              (std::vector<Kind>{Kind::Open, Kind::Map, Kind::Request, Kind::Request}));
    EXPECT_EQ(card.trace().requests(),
              (std::vector<unsigned long>{REQUEST_ATTACH, REQUEST_SET_ID}));
    for (const auto* request : card.trace().requests_of(REQUEST_ATTACH)) {
      EXPECT_EQ(request->argument, 0u);
    }
    EXPECT_EQ(card.trace().requests_of(REQUEST_SET_ID).at(0)->argument, 0u);
    // The device keeps the descriptor that the Open call, the first trace entry, recorded.
    EXPECT_EQ(device->fd(), card.trace().entries().front().fd);
    EXPECT_EQ(card.open_descriptors(), 1u);
    EXPECT_EQ(card.open_mappings(), 1u);
  }
  // Destruction: unmap, then close.
  const auto& entries = card.trace().entries();
  // Guards the size() - 2 index below.
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[entries.size() - 2].kind, Kind::Unmap);
  EXPECT_EQ(entries.back().kind, Kind::Close);
  EXPECT_EQ(card.open_descriptors(), 0u);
  EXPECT_EQ(card.open_mappings(), 0u);

  // Both events carry the path, but as a text field when opening and as a display field once
  // attached, and the field comparison tells these apart.
  const auto opening = log.with_message("opening TAV device");
  ASSERT_EQ(opening.size(), 1u);
  EXPECT_EQ(opening[0].level, tav_log::Level::Info);
  EXPECT_EQ(opening[0].target, "tav_driver");
  EXPECT_EQ(opening[0].fields, (std::vector<tav_log::Field>{tav_log::text("path", "/dev/tav0")}));
  const auto attached = log.with_message("TAV device attached");
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0].fields,
            (std::vector<tav_log::Field>{tav_log::display("path", "/dev/tav0")}));
}

TEST(Open, PathWithNulFailsAfterTheEventWithoutASystemCall) {
  tav_log::ScopedCapture log;
  Card card;
  // The length argument keeps the bytes after the NUL. Built from the literal alone, the string
  // would stop at the NUL and be a valid path.
  const std::string path("/dev/tav0\0x", 11);
  const std::expected<Device, DriverError> device = Device::open(path, card);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error(), DriverError::invalid("NUL in path"));
  // The path is refused before any call reaches the card, though only after the opening event is
  // logged.
  EXPECT_TRUE(card.trace().entries().empty());
  ASSERT_EQ(log.with_message("opening TAV device").size(), 1u);
  EXPECT_TRUE(log.with_message("TAV device attached").empty());
}

// One injected open failure: the refused call, its errno, the expected display text and the full
// expected trace of kinds.
struct OpenFailure {
  unsigned long call;
  int error;
  std::string display;
  std::vector<Kind> trace;
};

// Every failure of open leaves nothing open or mapped on the card.
TEST(Open, EveryFailureReleasesWhatWasAcquired) {
  // Each later failure adds releases in reverse order of acquisition. A refused map is followed by
  // Close, and a refused attach or set-ID by Unmap then Close. The refused call itself still
  // appears in the trace.
  const std::vector<OpenFailure> cases = {
      {tav_emulator::CALL_OPEN,
       EACCES,
       "open TAV device: Permission denied (os error 13)",
       {Kind::Open}},
      {tav_emulator::CALL_MAP,
       ENOMEM,
       "map configuration BAR: Cannot allocate memory (os error 12)",
       {Kind::Open, Kind::Map, Kind::Close}},
      {REQUEST_ATTACH,
       EBUSY,
       "attach TAV: Device or resource busy (os error 16)",
       {Kind::Open, Kind::Map, Kind::Request, Kind::Unmap, Kind::Close}},
      {REQUEST_SET_ID,
       EPERM,
       "set TAV ID: Operation not permitted (os error 1)",
       {Kind::Open, Kind::Map, Kind::Request, Kind::Request, Kind::Unmap, Kind::Close}},
  };
  for (const OpenFailure& c : cases) {
    SCOPED_TRACE(c.display);
    tav_log::ScopedCapture log;
    Card card(refusing(c.call, c.error));
    const std::expected<Device, DriverError> device = Device::open("/dev/tav0", card);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().display(), c.display);
    EXPECT_EQ(card.trace().kinds(), c.trace);
    // The releases themselves succeed on the card.
    for (const auto& entry : card.trace().entries()) {
      if (entry.kind == Kind::Unmap || entry.kind == Kind::Close) {
        EXPECT_EQ(entry.error, 0);
      }
    }
    EXPECT_EQ(card.open_descriptors(), 0u);
    EXPECT_EQ(card.open_mappings(), 0u);
    EXPECT_TRUE(log.with_message("TAV device attached").empty());
  }
}

TEST(Open, MissingNodeOnTheCardIsNotFound) {
  Card card;
  // The default card serves only /dev/tav0, so another node fails as an io error carrying ENOENT.
  const std::expected<Device, DriverError> device = Device::open("/dev/tav1", card);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error(), DriverError::io("open TAV device", ENOENT));
}

TEST(Initialize, SendsTheResetAndRearmsMonitoringInOrder) {
  tav_log::ScopedCapture log;
  testing::EmulatedDevice emulated;
  // Drops the events logged while EmulatedDevice opened the device, so only initialize's two
  // events remain.
  log.clear();
  ASSERT_TRUE(emulated.dev().initialize());

  EXPECT_EQ(emulated.card->trace().requests(), INITIALIZE_REQUESTS);
  // Bring-up uses requests alone; a Map or register access would show up here as another kind.
  for (const auto& entry : emulated.card->trace().entries()) {
    EXPECT_EQ(entry.kind, Kind::Request) << "bring-up touched the register window";
  }
  for (unsigned long request : {REQUEST_STOP_MONITORING, REQUEST_START_MONITORING,
                                REQUEST_ACCUMULATE_ERRORS, REQUEST_NOTIFY_RESET}) {
    EXPECT_EQ(emulated.card->trace().requests_of(request).at(0)->argument, 0u);
  }
  const auto mailbox = emulated.card->trace().requests_of(REQUEST_ICU_MAILBOX).at(0);
  const auto& record = std::get<tav_emulator::MailboxRecord>(mailbox->record);
  // The mailbox transaction carries exactly the words of ICU_RESET_REQUEST.
  EXPECT_EQ(record.request, ICU_RESET_REQUEST.words);
  const auto secondary = emulated.card->trace().requests_of(REQUEST_SET_SECONDARY_ID).at(0);
  EXPECT_EQ(std::get<tav_emulator::ValueRecord>(secondary->record).value, 0u);

  std::vector<std::string> messages;
  for (const auto& event : log.events()) messages.push_back(event.message);
  EXPECT_EQ(messages,
            (std::vector<std::string>{"initializing TAV device", "TAV device initialized"}));
  for (const auto& event : log.events()) {
    EXPECT_EQ(event.level, tav_log::Level::Info);
    EXPECT_TRUE(event.fields.empty());
  }
}

TEST(Initialize, AcceptsAnyResponseWithTheRequestsUpperHalf) {
  // Each word keeps the upper 16 bits 0x4078 and varies the lower half (zero, all ones, another
  // value), showing that only the upper half is compared.
  for (std::uint32_t word0 : {0x40780000u, 0x4078FFFFu, 0x4078020Eu}) {
    Settings settings;
    settings.mailbox_response = word0;
    testing::EmulatedDevice emulated(settings);
    EXPECT_TRUE(emulated.dev().initialize()) << std::hex << word0;
    EXPECT_EQ(emulated.card->trace().requests(), INITIALIZE_REQUESTS);
  }
}

TEST(Initialize, RefusesAWrongResponseAndSendsNothingAfter) {
  // Zero, an upper half one too large (0x4079) and an upper half with its top byte cleared
  // (0x0078) are all refused.
  for (std::uint32_t word0 : {0x0u, 0x4079020Eu, 0x0078020Eu}) {
    Settings settings;
    settings.mailbox_response = word0;
    tav_log::ScopedCapture log;
    testing::EmulatedDevice emulated(settings);
    const std::expected<void, DriverError> result = emulated.dev().initialize();
    ASSERT_FALSE(result) << std::hex << word0;
    EXPECT_EQ(result.error(), DriverError::invalid("unexpected ICU reset response"));
    // Nothing after the mailbox transaction is sent once its response is refused.
    EXPECT_EQ(emulated.card->trace().requests(),
              (std::vector<unsigned long>{REQUEST_STOP_MONITORING, REQUEST_ICU_MAILBOX}));
    EXPECT_TRUE(log.with_message("TAV device initialized").empty());
  }
}

TEST(Initialize, StopsAtTheFirstRefusedRequest) {
  const std::vector<std::string> operations = {"stop monitoring",  "ICU mailbox transaction",
                                               "start monitoring", "accumulate errors",
                                               "notify reset",     "set secondary TAV ID"};
  // Refuses each request in turn, each time on a fresh device.
  for (std::size_t failing = 0; failing < INITIALIZE_REQUESTS.size(); ++failing) {
    SCOPED_TRACE(operations[failing]);
    testing::EmulatedDevice emulated(refusing(INITIALIZE_REQUESTS[failing], EIO));
    const std::expected<void, DriverError> result = emulated.dev().initialize();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().operation(), operations[failing]);
    EXPECT_EQ(result.error().os_error(), EIO);
    // The prefix up to and including the refused request, which the card still records.
    const std::vector<unsigned long> sent(INITIALIZE_REQUESTS.begin(),
                                          INITIALIZE_REQUESTS.begin() + failing + 1);
    EXPECT_EQ(emulated.card->trace().requests(), sent);
    // A failed initialisation leaves the device open for its owner.
    EXPECT_EQ(emulated.card->open_descriptors(), 1u);
  }
}

TEST(Mailbox, ReturnsTheResponseTheKernelWrote) {
  Settings settings = testing::unruled();  // a message other than the reset request
  settings.mailbox_response = 0x12345678;
  testing::EmulatedDevice emulated(settings);
  const MailboxMessage request{{0xAABB0001, 1, 2, 3, 4}};
  const std::expected<MailboxMessage, DriverError> response = emulated.dev().mailbox(request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->words[0], 0x12345678u);
  const auto entry = emulated.card->trace().requests_of(REQUEST_ICU_MAILBOX).at(0);
  const auto& record = std::get<tav_emulator::MailboxRecord>(entry->record);
  EXPECT_EQ(record.request, request.words);
  EXPECT_EQ(record.response, response->words);
  // The mailbox request goes out with a nonzero argument, unlike the zero-argument initialize
  // requests.
  EXPECT_EQ(entry->argument != 0, true);
}

}  // namespace
}  // namespace tav_driver
