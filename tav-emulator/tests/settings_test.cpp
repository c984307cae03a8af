// Parsing TAV_EMULATOR values into card settings.
#include "tav_emulator/settings.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tav_emulator/requests.hpp"

namespace tav_emulator {
namespace {

using namespace std::chrono_literals;

// The baseline every good case is compared with: a default Settings with a real clock. Each case
// applies its change on top of it.
Settings environment_defaults() {
  Settings s;
  s.clock = ClockMode::Real;
  return s;
}

TEST(SettingsParse, GoodValues) {
  struct Case {
    const char* text;
    std::function<void(Settings&)> change;  // applied to the environment's defaults
  };
  // "virtual-clock,real-clock" leaves the baseline unchanged because the later setting wins. The
  // last case shows that spaces around items and around the whole value are ignored.
  const std::vector<Case> cases = {
      {"1", [](Settings&) {}},
      {"on", [](Settings&) {}},
      {"virtual-clock", [](Settings& s) { s.clock = ClockMode::Virtual; }},
      {"virtual-clock,real-clock", [](Settings&) {}},
      {"latency=250", [](Settings& s) { s.latency.time = 250us; }},
      {"latency-reads=3", [](Settings& s) { s.latency.reads = 3; }},
      {"node=/dev/tav1", [](Settings& s) { s.node = "/dev/tav1"; }},
      {"report=/tmp/r.json", [](Settings& s) { s.report_path = "/tmp/r.json"; }},
      {"trace-limit=0", [](Settings& s) { s.trace_limit = 0; }},
      {"fail=attach:1:2",
       [](Settings& s) {
         // The three fields of a fail entry come in the order they are written: the request, then
         // the two numbers.
         s.refused = {{REQ_ATTACH, 1, 2}};
       }},
      {"fail=0xC008ED1F:3:EIO",
       [](Settings& s) {
         // A raw request number in hex picks the same request as its name would. The error can be
         // given as a symbolic name such as EIO.
         s.refused = {{REQ_ICU_MAILBOX, 3, EIO}};
       }},
      {"fail=open:1:EACCES,fail=map:2:12",
       [](Settings& s) {
         // Repeated fail settings accumulate in the order given. open and map name calls rather
         // than requests, and an error may be a plain number such as 12.
         s.refused = {{CALL_OPEN, 1, EACCES}, {CALL_MAP, 2, 12}};
       }},
      {"stuck-mark=0x302c",
       [](Settings& s) {
         // Hex digits are read case-insensitively, so 0x302c becomes 0x302C. Omitted trailing
         // values stay nullopt.
         s.stuck_marks = {{0x302C, std::nullopt, std::nullopt}};
       }},
      {"stuck-mark=0x3030:0x1",
       [](Settings& s) {
         s.stuck_marks = {{0x3030, 1, std::nullopt}};
       }},
      {"stuck-mark=0x302c:1:2",
       [](Settings& s) {
         s.stuck_marks = {{0x302C, 1, 2}};
       }},
      {"stuck-register=0x302c",
       [](Settings& s) {
         // A stuck register given no value is stuck at 0xFFFFFFFF.
         s.stuck_registers = {{0x302C, 0xFFFFFFFF}};
       }},
      {"stuck-register=0x7fffc:1",
       [](Settings& s) {
         s.stuck_registers = {{0x7FFFC, 1}};
       }},
      {"autoloader-busy", [](Settings& s) { s.autoloader_busy = true; }},
      {"mailbox=0x12340000", [](Settings& s) { s.mailbox_response = 0x12340000; }},
      {"rules=off", [](Settings& s) { s.check_rules = false; }},
      {"rules=off,rules=on", [](Settings&) {}},
      {" 1 , virtual-clock ", [](Settings& s) { s.clock = ClockMode::Virtual; }},
  };
  for (const auto& c : cases) {
    Settings expected = environment_defaults();
    c.change(expected);
    const auto parsed = parse_settings(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    // Settings is compared as a whole, so a parse that sets any extra field fails the case.
    EXPECT_EQ(*parsed, expected) << c.text;
  }
}

TEST(SettingsParse, BadValuesAreRefusedNamingTheSetting) {
  struct Case {
    const char* text;
    const char* named;  // must appear in the error
  };
  // Zero is refused as the number in a fail entry and as a stuck mark's last value. Values too
  // wide for their field are refused, for example latency-reads=99999999999 and
  // mailbox=0x100000000. A bare flag such as autoloader-busy takes no value.
  const std::vector<Case> cases = {
      {"yes", "unknown emulator setting \"yes\""},
      {"1,virtual-clok", "\"virtual-clok\""},
      {"latency", "\"latency\""},
      {"latency=fast", "\"latency=fast\""},
      {"latency=-1", "\"latency=-1\""},
      {"latency-reads=99999999999", "\"latency-reads=99999999999\""},
      {"node=", "\"node=\""},
      {"report=", "\"report=\""},
      {"fail=attach:1", "\"fail=attach:1\""},
      {"fail=attach:0:5", "\"fail=attach:0:5\""},
      {"fail=atach:1:5", "\"fail=atach:1:5\""},
      {"fail=0xC008ED0D:1:5", "\"fail=0xC008ED0D:1:5\""},
      {"fail=attach:1:0", "\"fail=attach:1:0\""},
      {"fail=attach:1:EWHAT", "\"fail=attach:1:EWHAT\""},
      {"stuck-mark=0x3034", "\"stuck-mark=0x3034\""},
      {"stuck-mark=0x302c:0x10000", "\"stuck-mark=0x302c:0x10000\""},
      {"stuck-mark=0x302c:1:0", "\"stuck-mark=0x302c:1:0\""},
      {"stuck-mark=0x302c:1:2:3", "\"stuck-mark=0x302c:1:2:3\""},
      {"stuck-register=0x2002", "\"stuck-register=0x2002\""},
      {"rules", "unknown emulator setting \"rules\""},
      {"rules=lenient", "\"rules=lenient\""},
      {"stuck-register=0x80000", "\"stuck-register=0x80000\""},
      {"mailbox=0x100000000", "\"mailbox=0x100000000\""},
      {"mailbox=0x", "\"mailbox=0x\""},
      {"1,,virtual-clock", "empty emulator setting"},
      {",", "empty emulator setting"},
      {"autoloader-busy=1", "\"autoloader-busy=1\""},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_settings(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    // The error only has to contain the named text, quoted as written, so the surrounding wording
    // is free to change.
    EXPECT_NE(parsed.error().find(c.named), std::string::npos) << c.text << ": " << parsed.error();
  }
}

TEST(SettingsParse, LaterSettingsOverrideEarlierAndFaultsAccumulate) {
  // Scalar settings keep their last value, so latency ends at 7us. Fail entries add up, so both
  // refusals are kept.
  const auto parsed = parse_settings("latency=5,latency=7,fail=attach:1:5,fail=set-id:2:6");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->latency.time, 7us);
  EXPECT_EQ(parsed->refused.size(), 2u);
}

// Every table entry must map name to number and number back to the same name.
TEST(Requests, NamesRoundTrip) {
  for (const auto& entry : REQUEST_NAMES) {
    EXPECT_EQ(request_number(entry.name), entry.number);
    EXPECT_EQ(request_name(entry.number), entry.name);
  }
  // 0xC008ED0D has no name, which is also why fail=0xC008ED0D:1:5 is refused above.
  EXPECT_FALSE(request_name(0xC008ED0D).has_value());
}

}  // namespace
}  // namespace tav_emulator
