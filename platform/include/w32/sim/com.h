// The layer's COM class registry: areas that model a COM class register its factory here.
#pragma once

#include <functional>

#include "w32/types.h"

namespace w32::sim {

// Creates an object and answers QueryInterface(riid) on it (the count the caller gets is 1).
using ComFactory = std::function<HRESULT(REFIID riid, void** ppv)>;
void RegisterComClass(const CLSID& clsid, ComFactory factory);
void UnregisterComClass(const CLSID& clsid);

}  // namespace w32::sim
