// Opens the emulated card through the installed runtime with an empty
// configuration image: proves the headers, libraries and their dependencies
// are all found from the install tree.
#include <cstdio>
#include <vector>

#include "tav_emulator/card.hpp"
#include "tav_runtime/runtime.hpp"

int main() {
  tav_emulator::Card card;
  const std::vector<std::uint8_t> empty_image = {'T', 'A', 'V', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0};
  auto runtime = tav_runtime::Runtime::open("/dev/tav0", empty_image, card);
  if (!runtime) {
    std::fprintf(stderr, "install check: %s\n", runtime.error().display().c_str());
    return 1;
  }
  std::printf("install check: runtime opened the emulated card\n");
  return 0;
}
