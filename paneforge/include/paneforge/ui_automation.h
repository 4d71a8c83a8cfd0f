// The plug-in-wide UI Automation object, created on first use by the window
// operations. The thread whose CoInitialize succeeded for it is recorded, so
// that teardown uninitialises COM on that thread only.
#pragma once

#include <cstdint>

#include "w32/unknwn.h"

namespace paneforge::uia {

// Takes over one reference to `automation`. `comInitializedHere`: the calling
// thread's CoInitialize succeeded for it (and is to be matched at release).
// A previous object is released first.
void Set(w32::IUnknown* automation, bool comInitializedHere);

// The object with a reference added, or null.
w32::ComPtr<w32::IUnknown> Get();

// Clears the global and releases the object. COM is uninitialised only when
// this runs on the recorded thread; elsewhere the count of that thread is
// left alone (it cannot be matched from another thread).
void Release();

}  // namespace paneforge::uia
