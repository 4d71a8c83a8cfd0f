// The layer's COM class registry: areas that model a COM class register its factory here.
#pragma once

#include <atomic>
#include <functional>

#include "w32/errors.h"
#include "w32/types.h"
#include "w32/unknwn.h"

namespace w32::sim {

// Creates an object and answers QueryInterface(riid) on it (the count the caller gets is 1).
using ComFactory = std::function<HRESULT(REFIID riid, void** ppv)>;
// A class the control side puts in (or over) the machine's: the newest registration answers.
void RegisterComClass(const CLSID& clsid, ComFactory factory);
// A class the machine itself provides, registered by the area that models it as the layer loads.
// Every copy of the layer (a plug-in carries its own) registers the same class with its own copy of
// the same code: the first stays, so an entry never points into a plug-in that has been unloaded,
// and a plug-in loaded again replaces nothing.
using ComClassFn = HRESULT (*)(REFIID riid, void** ppv);
void RegisterSystemComClass(const CLSID& clsid, ComClassFn factory);
// Both kinds.
void UnregisterComClass(const CLSID& clsid);

// The IUnknown part of a modelled object with one interface: counted references (the creator
// holds the first) and QueryInterface for IUnknown and the interface.
template <class Interface>
class ComObject : public Interface {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IUnknown::kIID || riid == Interface::kIID) {
      *ppv = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  virtual ~ComObject() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// A class factory's body: a new T answering riid (the caller's reference is the only one).
template <class T>
HRESULT MakeAndQuery(REFIID riid, void** ppv) {
  auto* object = new T();
  HRESULT hr = object->QueryInterface(riid, ppv);
  object->Release();
  return hr;
}

}  // namespace w32::sim
