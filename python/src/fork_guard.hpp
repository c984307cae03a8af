// What a child of fork may still do with the objects it inherited: nothing
// but let them go. Every runtime and session notes the process generation it
// was made in; after a fork the child's generation differs, so its inherited
// objects raise at once and close without touching the card, whose state
// (and whose lock, held perhaps by a parent thread that does not exist in
// the child) belongs to the parent.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace tav_python {

// Registers the fork handler; once, at import.
void install_fork_guard();

// The number of forks between the importing process and this one: 0 in the
// process that imported the module, one more in each child.
std::uint64_t fork_generation();

// Where an object was made: the generation and the process id, for saying
// whose it is.
struct Birth {
  std::uint64_t generation = fork_generation();
  pid_t pid;
  Birth();
  bool inherited() const { return generation != fork_generation(); }
};

// Raises RuntimeError when `birth` is from a parent process; `what` names
// the object ("runtime", "host session").
void refuse_if_inherited(const Birth& birth, const char* what);

}  // namespace tav_python
