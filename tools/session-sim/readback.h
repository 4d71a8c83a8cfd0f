// What the launcher reads back after a run, as another program of the machine would see it.
#pragma once

#include "checks.h"
#include "machine.h"
#include "w32/ctl/driverhost_process.h"

namespace sessionsim {

void ReadBack(Checks& checks, const Machine& m, int run, w32::ctl::DriverHostProcess& host);

}  // namespace sessionsim
