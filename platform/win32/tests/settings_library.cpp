// A stand-in for Windows' "SettingsHandlers_nt.dll", which Wine lacks, for the Wine suite: its
// "GetSetting" gives setting objects of the documented layout whose values claim every interface
// asked of them but implement only IInspectable, so a caller that took a value for a property value
// would call past the end of its table.
#include <windows.h>
// after windows.h
#include <inspectable.h>
#include <winstring.h>

#include <atomic>

namespace {

std::atomic<LONG> gWrites{0};

// No virtual destructor: the tables hold only the interface's methods, in their order.
template <class Derived>
class Counted : public IInspectable {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete static_cast<Derived*>(this);
    return n;
  }
  HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) override {
    *count = 0;
    *iids = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) override {
    *level = BaseTrust;
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

class Value final : public Counted<Value> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** pp) override {
    AddRef();
    *pp = static_cast<IInspectable*>(this);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) override {
    static const wchar_t kName[] = L"Virelith.WineSuite.Value";
    return WindowsCreateString(kName, ARRAYSIZE(kName) - 1, name);
  }
};

class Setting final : public Counted<Setting> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** pp) override {
    if (riid != __uuidof(IUnknown) && riid != __uuidof(IInspectable)) {
      *pp = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    *pp = static_cast<IInspectable*>(this);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) override {
    *name = nullptr;
    return E_NOTIMPL;
  }
  virtual HRESULT STDMETHODCALLTYPE Unused6() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE Unused7() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE Unused8() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE Unused9() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE Unused10() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE Unused11() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE Unused12() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE GetValue(HSTRING, IInspectable** value) {
    *value = new Value();
    return S_OK;
  }
  virtual HRESULT STDMETHODCALLTYPE SetValue(HSTRING, IInspectable* value) {
    if (!value) return E_POINTER;
    ++gWrites;
    return S_OK;
  }
};

}  // namespace

extern "C" __declspec(dllexport) HRESULT GetSetting(HSTRING, IInspectable** setting, UINT32) {
  *setting = new Setting();
  return S_OK;
}

// How often a setting was written: the suite's read-back.
extern "C" __declspec(dllexport) LONG SettingWrites() { return gWrites.load(); }
