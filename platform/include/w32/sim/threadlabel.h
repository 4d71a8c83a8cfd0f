// The name the platform knows a thread by (full length; Linux keeps only 15 bytes).
#pragma once

#include <string>

namespace w32::sim {

// Sets the calling thread's name as the clock's waiter list and failure messages show it.
void SetThreadLabel(std::string name);
// The calling thread's name: the label if set, else the OS name, else "tid <n>".
std::string ThreadLabel();

}  // namespace w32::sim
