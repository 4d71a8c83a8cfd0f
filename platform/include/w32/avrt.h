// Multimedia class scheduler (AVRT): a thread joins a task such as "Distribution".
#pragma once

#include "w32/types.h"

namespace w32 {

// NULL with ERROR_INVALID_TASK_NAME (1550) for an unknown task, ERROR_INVALID_PARAMETER without an index.
HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, LPDWORD TaskIndex);
BOOL AvRevertMmThreadCharacteristics(HANDLE AvrtHandle);

inline constexpr DWORD ERROR_INVALID_TASK_NAME = 1550;
inline constexpr DWORD ERROR_INVALID_TASK_INDEX = 1551;

}  // namespace w32
