// Direct3D 11 devices, the immediate context and 2D textures held in CPU memory. Textures shared
// through NT handles live in POSIX shared memory, and their memory is the mapping itself.
#include "w32/d3d11.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/access_internal.h"
#include "internal/d3d11_internal.h"
#include "internal/security_internal.h"
#include "w32/security.h"
#include "w32/sim/proc.h"
#include "w32/errors.h"
#include "w32/sim/handles.h"

namespace w32 {
namespace sim::d3d {

IDXGIAdapter1* NewAdapter(const AdapterInfo& info);
const AdapterInfo* AdapterInfoOf(IDXGIAdapter* a);

namespace {

struct Storage;

// The area's tables are never destroyed, as a process's Direct3D objects go only once its threads
// are gone: the capture framework's thread (and the frame pools it lets go) may still copy into,
// release or count textures while the static destructors run at exit.
struct Tables {
  std::mutex journalMutex;
  std::vector<CopyRecord> journal;
  std::vector<CreateDeviceRecord> creations;
  // Serialises pixel copies in this process, so textures shared between two devices of one
  // process (the engine's and the driver's in a test) are never copied into at the same time.
  std::mutex pixelMutex;
  // Legacy (MISC_SHARED) handles: valid in this process only.
  std::mutex legacyMutex;
  std::unordered_map<std::uintptr_t, std::weak_ptr<Storage>> legacy;
};

Tables& T() {
  static Tables& t = *new Tables;
  return t;
}

UINT FormatFamily(DXGI_FORMAT f) {
  switch (f) {
    case DXGI_FORMAT_R8G8B8A8_TYPELESS:
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
      return 1;
    case DXGI_FORMAT_B8G8R8A8_TYPELESS:
    case DXGI_FORMAT_B8G8R8A8_UNORM:
    case DXGI_FORMAT_B8G8R8A8_UNORM_SRGB:
      return 2;
    case DXGI_FORMAT_B8G8R8X8_UNORM:
      return 3;
    case DXGI_FORMAT_R16G16B16A16_FLOAT:
      return 4;
    case DXGI_FORMAT_R10G10B10A2_UNORM:
      return 5;
    default:
      return 0;
  }
}

std::string ThreadLabel() {
  char name[64] = {0};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return std::string(name) + " (tid " + std::to_string(static_cast<std::int64_t>(syscall(SYS_gettid))) + ")";
}

// --- shared memory objects ----------------------------------------------------------------------

// A process that ended (or is a zombie) holds no handles any more.
bool ProcessAlive(std::uint32_t pid) {
  if (pid == 0) return false;
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return false;
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  const char* close = read ? std::strrchr(line, ')') : nullptr;
  return close && close[1] == ' ' && close[2] != 'Z' && close[2] != 'X';
}

// Windows closes a process's handles when it exits, and the name goes with its object's last
// handle. The NT handles of a shared texture live in its creator's process, so a name whose
// creator has ended is left over from it.
bool StaleName(const std::string& name) {
  int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  char header[sizeof(SharedTextureHeader)];
  const bool whole = pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
  close(fd);
  std::uint32_t magic = 0, creator = 0;
  std::memcpy(&magic, header + offsetof(SharedTextureHeader, magic), sizeof magic);
  std::memcpy(&creator, header + offsetof(SharedTextureHeader, creatorPid), sizeof creator);
  return whole && magic == kSharedMagic && !ProcessAlive(creator);
}

// One process's mapping of a named shared texture; each holder counts once in the header.
class SharedMapping {
 public:
  // `dacl` holds the creator's ACL bytes for kDaclStored.
  static std::shared_ptr<SharedMapping> Create(const std::string& name, const D3D11_TEXTURE2D_DESC& d,
                                               std::uint32_t daclState, const std::vector<std::uint8_t>& dacl,
                                               HRESULT& hr) {
    UINT pitch = d.Width * BytesPerPixel(d.Format);
    std::size_t size = kSharedPixelOffset + static_cast<std::size_t>(pitch) * d.Height;
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST && StaleName(name)) {
      shm_unlink(name.c_str());
      fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    }
    if (fd < 0) {
      hr = errno == EEXIST ? DXGI_ERROR_NAME_ALREADY_EXISTS : E_FAIL;
      return nullptr;
    }
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
      close(fd);
      shm_unlink(name.c_str());
      hr = E_OUTOFMEMORY;
      return nullptr;
    }
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (base == MAP_FAILED) {
      shm_unlink(name.c_str());
      hr = E_OUTOFMEMORY;
      return nullptr;
    }
    auto* h = new (base) SharedTextureHeader{};
    h->version = 1;
    h->width = d.Width;
    h->height = d.Height;
    h->format = d.Format;
    h->bindFlags = d.BindFlags;
    h->miscFlags = d.MiscFlags;
    h->rowPitch = pitch;
    h->openCount.store(1);
    h->creatorPid = static_cast<std::uint32_t>(getpid());
    std::snprintf(h->creatorSid, sizeof h->creatorSid, "%s", access::CurrentUserSid().c_str());
    h->daclState = daclState;
    if (!dacl.empty()) std::memcpy(h->dacl, dacl.data(), std::min(dacl.size(), sizeof h->dacl));
    std::atomic_thread_fence(std::memory_order_release);
    h->magic = kSharedMagic;
    hr = S_OK;
    return std::shared_ptr<SharedMapping>(new SharedMapping(name, base, size));
  }

  static std::shared_ptr<SharedMapping> Open(const std::string& name, HRESULT& hr) {
    int fd = shm_open(name.c_str(), O_RDWR, 0);
    if (fd < 0) {
      hr = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < kSharedPixelOffset) {
      close(fd);
      hr = E_INVALIDARG;
      return nullptr;
    }
    std::size_t size = static_cast<std::size_t>(st.st_size);
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (base == MAP_FAILED) {
      hr = E_OUTOFMEMORY;
      return nullptr;
    }
    auto* h = static_cast<SharedTextureHeader*>(base);
    std::size_t need = kSharedPixelOffset + static_cast<std::size_t>(h->rowPitch) * h->height;
    if (h->magic != kSharedMagic || need > size) {
      munmap(base, size);
      hr = E_INVALIDARG;
      return nullptr;
    }
    // A name whose last handle is closing is gone: its object must not be revived.
    std::uint32_t c = h->openCount.load();
    do {
      if (c == 0 || h->handleCount.load() == 0) {
        munmap(base, size);
        hr = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        return nullptr;
      }
    } while (!h->openCount.compare_exchange_weak(c, c + 1));
    hr = S_OK;
    return std::shared_ptr<SharedMapping>(new SharedMapping(name, base, size));
  }

  // One more NT handle; false when the last one already closed and took the name.
  bool AddHandle() {
    std::uint32_t c = Header()->handleCount.load();
    do {
      if (c == 0 && handlesSeen_) return false;
    } while (!Header()->handleCount.compare_exchange_weak(c, c + 1));
    handlesSeen_ = true;
    return true;
  }
  // As on Windows, the name lives while an NT handle to it is open; mappings outlive it.
  void CloseHandle() {
    if (Header()->handleCount.fetch_sub(1) == 1) shm_unlink(name_.c_str());
  }

  ~SharedMapping() {
    Header()->openCount.fetch_sub(1);
    munmap(base_, size_);
  }

  SharedTextureHeader* Header() const { return static_cast<SharedTextureHeader*>(base_); }
  std::uint8_t* Pixels() const { return static_cast<std::uint8_t*>(base_) + kSharedPixelOffset; }
  const std::string& Name() const { return name_; }

 private:
  SharedMapping(std::string name, void* base, std::size_t size) : name_(std::move(name)), base_(base), size_(size) {
    handlesSeen_ = Header()->handleCount.load() > 0;
  }
  std::string name_;
  void* base_;
  std::size_t size_;
  std::atomic<bool> handlesSeen_{false};
};

// A texture's memory: a zeroed heap block of its own with the pixels half a page in. Frame sizes
// are whole pages, so the heap puts blocks of one frame's size 16 bytes apart modulo the page: a
// texture made right after the frame it is filled from sat 16 bytes past it, the upload's loads
// kept meeting stores with the same low 12 address bits (4K aliasing), and it ran ~10 % slower
// than a memcpy of the frame. Half a page in, the pixels are half a page from such a neighbour,
// frame or texture. (Pixels on a page boundary made copies between two textures ~40 % slower.)
class PixelMemory {
 public:
  static constexpr std::size_t kOffset = 2048;
  PixelMemory() = default;
  explicit PixelMemory(std::size_t size) : block_(new std::uint8_t[kOffset + size]()) {}
  std::uint8_t* data() const { return block_ ? block_.get() + kOffset : nullptr; }
  void reset() { block_.reset(); }

 private:
  std::unique_ptr<std::uint8_t[]> block_;
};

// A texture's bytes: its own memory, or a shared mapping once the texture is shared by name.
struct Storage {
  PixelMemory heap;
  std::shared_ptr<SharedMapping> shared;
  UINT rowPitch = 0;
  UINT height = 0;
  D3D11_TEXTURE2D_DESC desc{};
  std::uint8_t* Data() { return shared ? shared->Pixels() : heap.data(); }
  std::size_t Size() const { return static_cast<std::size_t>(rowPitch) * height; }
  void Written() {
    if (shared) shared->Header()->writeGeneration.fetch_add(1);
  }
};

class DeviceImpl;

// The NT handle of a shared texture.
// Made only after the mapping counted it (SharedMapping::AddHandle).
class SharedHandleObject final : public KernelObject {
 public:
  SharedHandleObject(std::shared_ptr<SharedMapping> m, DWORD access) : mapping(std::move(m)), access(access) {}
  ~SharedHandleObject() override { mapping->CloseHandle(); }
  const char* Kind() const override { return "SharedResource"; }
  std::shared_ptr<SharedMapping> mapping;
  DWORD access;
};

std::atomic<std::uintptr_t> g_nextLegacy{0x40000002};

class TextureImpl final : public ID3D11Texture2D, public IDXGIResource1 {
 public:
  TextureImpl(DeviceImpl* device, const D3D11_TEXTURE2D_DESC& desc, std::shared_ptr<Storage> storage);

  HRESULT QueryInterface(REFIID riid, void** pp) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }
  // ID3D11DeviceChild / ID3D11Resource / ID3D11Texture2D
  void GetDevice(ID3D11Device** pp) override;
  void GetType(D3D11_RESOURCE_DIMENSION* d) override {
    if (d) *d = D3D11_RESOURCE_DIMENSION_TEXTURE2D;
  }
  void GetDesc(D3D11_TEXTURE2D_DESC* d) override {
    if (d) *d = desc_;
  }
  // IDXGIObject / IDXGIDeviceSubObject / IDXGIResource(1)
  HRESULT GetParent(REFIID riid, void** pp) override { return GetDevice(riid, pp); }
  HRESULT GetDevice(REFIID riid, void** pp) override;
  HRESULT GetSharedHandle(HANDLE* h) override;
  HRESULT CreateSharedHandle(const SECURITY_ATTRIBUTES* sa, DWORD access, LPCWSTR name, HANDLE* h) override;

  const D3D11_TEXTURE2D_DESC& Desc() const { return desc_; }
  Storage& Store() { return *storage_; }
  std::shared_ptr<Storage> StorePtr() { return storage_; }
  DeviceImpl* Device() const { return device_; }
  bool mapped = false;

 private:
  ~TextureImpl();
  std::atomic<ULONG> refs_{1};
  DeviceImpl* device_;
  D3D11_TEXTURE2D_DESC desc_;
  std::shared_ptr<Storage> storage_;
  std::mutex shareMutex_;
};

TextureImpl* AsTexture(ID3D11Resource* r) { return dynamic_cast<TextureImpl*>(r); }

class InfoQueueImpl final : public ID3D11InfoQueue {
 public:
  explicit InfoQueueImpl(IUnknown* owner) : owner_(owner) {}
  HRESULT QueryInterface(REFIID riid, void** pp) override { return owner_->QueryInterface(riid, pp); }
  ULONG AddRef() override { return owner_->AddRef(); }
  ULONG Release() override { return owner_->Release(); }
  HRESULT GetMessage(UINT64 index, D3D11_MESSAGE* msg, SIZE_T* len) override {
    std::lock_guard lk(mutex_);
    if (!len || index >= messages_.size()) return E_INVALIDARG;
    const std::string& text = messages_[index];
    SIZE_T need = sizeof(D3D11_MESSAGE) + text.size() + 1;
    if (!msg) {
      *len = need;
      return S_FALSE;
    }
    if (*len < need) return E_INVALIDARG;
    char* dst = reinterpret_cast<char*>(msg) + sizeof(D3D11_MESSAGE);
    std::memcpy(dst, text.c_str(), text.size() + 1);
    *msg = D3D11_MESSAGE{0, 1, 0, dst, text.size() + 1};
    return S_OK;
  }
  UINT64 GetNumStoredMessagesAllowedByRetrievalFilter() override {
    std::lock_guard lk(mutex_);
    return messages_.size();
  }
  void ClearStoredMessages() override {
    std::lock_guard lk(mutex_);
    messages_.clear();
  }
  void Add(std::string text) {
    std::lock_guard lk(mutex_);
    messages_.push_back(std::move(text));
  }

 private:
  IUnknown* owner_;
  std::mutex mutex_;
  std::deque<std::string> messages_;
};

class ContextImpl final : public ID3D11DeviceContext1 {
 public:
  explicit ContextImpl(DeviceImpl* d) : device_(d) {}
  HRESULT QueryInterface(REFIID riid, void** pp) override;
  ULONG AddRef() override;
  ULONG Release() override;
  void GetDevice(ID3D11Device** pp) override;
  HRESULT Map(ID3D11Resource* r, UINT sub, D3D11_MAP type, UINT flags, D3D11_MAPPED_SUBRESOURCE* out) override;
  void Unmap(ID3D11Resource* r, UINT sub) override;
  void CopySubresourceRegion(ID3D11Resource* dst, UINT dstSub, UINT x, UINT y, UINT z, ID3D11Resource* src,
                             UINT srcSub, const D3D11_BOX* box) override;
  void CopyResource(ID3D11Resource* dst, ID3D11Resource* src) override;
  void UpdateSubresource(ID3D11Resource* dst, UINT sub, const D3D11_BOX* box, const void* data, UINT rowPitch,
                         UINT depthPitch) override;
  void Flush() override {
    Guard g(this);
  }
  // The control side holds the context from a thread, to show what a second thread meets.
  void Hold() { held_.push_back(std::make_unique<Guard>(this)); }
  void Unhold() {
    if (!held_.empty()) held_.pop_back();
  }

 private:
  // Windows forbids two threads inside the immediate context at once: abort naming both.
  struct Guard {
    explicit Guard(ContextImpl* c) : c_(c) {
      std::lock_guard lk(c_->guardMutex_);
      pthread_t me = pthread_self();
      if (c_->depth_ > 0 && !pthread_equal(c_->owner_, me)) {
        std::fprintf(stderr,
                     "ID3D11DeviceContext used from two threads at once: %s entered while %s is inside\n",
                     ThreadLabel().c_str(), c_->ownerLabel_.c_str());
        std::fflush(stderr);
        std::abort();
      }
      if (c_->depth_++ == 0) {
        c_->owner_ = me;
        c_->ownerLabel_ = ThreadLabel();
      }
    }
    ~Guard() {
      std::lock_guard lk(c_->guardMutex_);
      --c_->depth_;
    }
    ContextImpl* c_;
  };
  void Refuse(const char* call, TextureImpl* dst, std::string why);

  DeviceImpl* device_;
  std::mutex guardMutex_;
  int depth_ = 0;
  pthread_t owner_{};
  std::string ownerLabel_;
  std::vector<std::unique_ptr<Guard>> held_;
};

class DeviceImpl final : public ID3D11Device1, public IDXGIDevice1 {
 public:
  DeviceImpl(AdapterInfo adapter, D3D_FEATURE_LEVEL level, UINT flags)
      : adapter_(std::move(adapter)), level_(level), flags_(flags), context_(this), infoQueue_(static_cast<ID3D11Device1*>(this)) {
    CountLive("ID3D11Device", 1);
  }

  HRESULT QueryInterface(REFIID riid, void** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    if (riid == iid_of<IUnknown>() || riid == iid_of<ID3D11Device>() || riid == iid_of<ID3D11Device1>()) {
      *pp = static_cast<ID3D11Device1*>(this);
    } else if (riid == iid_of<IDXGIObject>() || riid == iid_of<IDXGIDevice>() || riid == iid_of<IDXGIDevice1>()) {
      *pp = static_cast<IDXGIDevice1*>(this);
    } else if (riid == iid_of<ID3D11InfoQueue>() && (flags_ & D3D11_CREATE_DEVICE_DEBUG)) {
      *pp = static_cast<ID3D11InfoQueue*>(&infoQueue_);
    } else {
      return E_NOINTERFACE;
    }
    if (TakeFailure("QueryInterface", "ID3D11Device")) {
      *pp = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }

  HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* d, const D3D11_SUBRESOURCE_DATA* init,
                          ID3D11Texture2D** pp) override;
  HRESULT OpenSharedResource(HANDLE h, REFIID riid, void** pp) override;
  D3D_FEATURE_LEVEL GetFeatureLevel() override { return level_; }
  UINT GetCreationFlags() override { return flags_; }
  HRESULT GetDeviceRemovedReason() override { return removed_ ? DXGI_ERROR_DEVICE_REMOVED : S_OK; }
  void GetImmediateContext(ID3D11DeviceContext** pp) override {
    if (!pp) return;
    *pp = &context_;
    AddRef();
  }
  void GetImmediateContext1(ID3D11DeviceContext1** pp) override {
    if (!pp) return;
    *pp = &context_;
    AddRef();
  }
  HRESULT OpenSharedResource1(HANDLE h, REFIID riid, void** pp) override;
  HRESULT OpenSharedResourceByName(LPCWSTR name, DWORD access, REFIID riid, void** pp) override;

  // IDXGIDevice
  HRESULT GetParent(REFIID riid, void** pp) override {
    ComPtr<IDXGIAdapter> a;
    HRESULT hr = GetAdapter(a.GetAddressOf());
    if (FAILED(hr)) return hr;
    return a->QueryInterface(riid, pp);
  }
  HRESULT GetAdapter(IDXGIAdapter** pp) override {
    if (!pp) return E_INVALIDARG;
    *pp = NewAdapter(adapter_);
    return S_OK;
  }
  // IDXGIDevice1
  HRESULT SetMaximumFrameLatency(UINT latency) override {
    if (latency > 16) return DXGI_ERROR_INVALID_CALL;
    frameLatency_ = latency == 0 ? 3 : latency;
    return S_OK;
  }
  HRESULT GetMaximumFrameLatency(UINT* latency) override {
    if (!latency) return E_INVALIDARG;
    *latency = frameLatency_;
    return S_OK;
  }

  const AdapterInfo& Adapter() const { return adapter_; }
  std::atomic<bool> removed_{false};
  InfoQueueImpl& InfoQueue() { return infoQueue_; }
  bool Debug() const { return flags_ & D3D11_CREATE_DEVICE_DEBUG; }

  HRESULT WrapShared(std::shared_ptr<SharedMapping> m, REFIID riid, void** pp);

 private:
  ~DeviceImpl() { CountLive("ID3D11Device", -1); }
  std::atomic<ULONG> refs_{1};
  AdapterInfo adapter_;
  UINT frameLatency_ = 3;
  D3D_FEATURE_LEVEL level_;
  UINT flags_;
  ContextImpl context_;
  InfoQueueImpl infoQueue_;
};

// --- texture ---------------------------------------------------------------------------------------

TextureImpl::TextureImpl(DeviceImpl* device, const D3D11_TEXTURE2D_DESC& desc, std::shared_ptr<Storage> storage)
    : device_(device), desc_(desc), storage_(std::move(storage)) {
  device_->AddRef();
  CountLive("ID3D11Texture2D", 1);
}

TextureImpl::~TextureImpl() {
  storage_.reset();
  device_->Release();
  CountLive("ID3D11Texture2D", -1);
}

HRESULT TextureImpl::QueryInterface(REFIID riid, void** pp) {
  if (!pp) return E_POINTER;
  *pp = nullptr;
  if (riid == iid_of<IUnknown>() || riid == iid_of<ID3D11DeviceChild>() || riid == iid_of<ID3D11Resource>() ||
      riid == iid_of<ID3D11Texture2D>()) {
    *pp = static_cast<ID3D11Texture2D*>(this);
  } else if (riid == iid_of<IDXGIObject>() || riid == iid_of<IDXGIDeviceSubObject>() ||
             riid == iid_of<IDXGIResource>() || riid == iid_of<IDXGIResource1>()) {
    *pp = static_cast<IDXGIResource1*>(this);
  } else {
    return E_NOINTERFACE;
  }
  if (TakeFailure("QueryInterface", "ID3D11Texture2D")) {
    *pp = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

void TextureImpl::GetDevice(ID3D11Device** pp) {
  if (!pp) return;
  *pp = static_cast<ID3D11Device1*>(device_);
  device_->AddRef();
}

HRESULT TextureImpl::GetDevice(REFIID riid, void** pp) { return device_->QueryInterface(riid, pp); }

HRESULT TextureImpl::GetSharedHandle(HANDLE* h) {
  if (!h) return E_INVALIDARG;
  *h = nullptr;
  if (!(desc_.MiscFlags & D3D11_RESOURCE_MISC_SHARED) || (desc_.MiscFlags & D3D11_RESOURCE_MISC_SHARED_NTHANDLE))
    return E_INVALIDARG;
  std::lock_guard lk(T().legacyMutex);
  for (auto& [value, weak] : T().legacy) {
    if (weak.lock() == storage_) {
      *h = reinterpret_cast<HANDLE>(value);
      return S_OK;
    }
  }
  std::uintptr_t v = g_nextLegacy.fetch_add(4);
  T().legacy[v] = storage_;
  *h = reinterpret_cast<HANDLE>(v);
  return S_OK;
}

HRESULT TextureImpl::CreateSharedHandle(const SECURITY_ATTRIBUTES* sa, DWORD access, LPCWSTR name, HANDLE* h) {
  if (!h) return E_INVALIDARG;
  *h = nullptr;
  if (!(desc_.MiscFlags & D3D11_RESOURCE_MISC_SHARED_NTHANDLE)) return E_INVALIDARG;
  constexpr DWORD kGenericAll = 0x10000000u;
  if (access == 0 || (access & ~(DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE | kGenericAll)))
    return E_INVALIDARG;
  if (auto f = TakeFailure("CreateSharedHandle")) return *f;
  std::string objName;
  if (name && *name) {
    objName = SharedObjectName(name);
  } else {
    static std::atomic<unsigned> anon{0};
    std::string n = "Local\\anonymous." + std::to_string(getpid()) + "." + std::to_string(++anon);
    objName = SharedObjectName(std::u16string(n.begin(), n.end()));
  }
  // The creator's DACL goes with the object; openers by name are checked against it.
  std::uint32_t daclState = kDaclDefault;
  std::vector<std::uint8_t> dacl;
  if (sa && sa->lpSecurityDescriptor) {
    auto read = w32::detail::ReadAnyDescriptorDacl(sa->lpSecurityDescriptor);
    if (!read) return E_INVALIDARG;
    if (*read && (*read)->null) {
      daclState = kDaclNull;
    } else if (*read) {
      const auto* a = static_cast<const SECURITY_DESCRIPTOR*>(sa->lpSecurityDescriptor);
      const ACL* acl = a->Control & SE_SELF_RELATIVE
                           ? reinterpret_cast<const ACL*>(static_cast<const BYTE*>(sa->lpSecurityDescriptor) +
                                                          static_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(
                                                              sa->lpSecurityDescriptor)->Dacl)
                           : a->Dacl;
      if (acl->AclSize > sizeof(SharedTextureHeader::dacl)) return E_OUTOFMEMORY;  // beyond the stand-in's room
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(acl);
      dacl.assign(bytes, bytes + acl->AclSize);
      daclState = kDaclStored;
    }
  }
  std::lock_guard lk(shareMutex_);
  std::lock_guard px(T().pixelMutex);
  if (storage_->shared) {
    if (objName != storage_->shared->Name() && name) return DXGI_ERROR_INVALID_CALL;
    if (!storage_->shared->AddHandle()) return DXGI_ERROR_INVALID_CALL;  // its name is gone
  } else {
    HRESULT hr;
    auto m = SharedMapping::Create(objName, desc_, daclState, dacl, hr);
    if (!m) return hr;
    // From now on the texture's memory is the mapping.
    std::memcpy(m->Pixels(), storage_->heap.data(), storage_->Size());
    storage_->shared = m;
    storage_->heap.reset();
    m->AddHandle();
  }
  *h = InsertHandle(std::make_shared<SharedHandleObject>(storage_->shared, access));
  return S_OK;
}

// --- device ----------------------------------------------------------------------------------------

HRESULT DeviceImpl::CreateTexture2D(const D3D11_TEXTURE2D_DESC* d, const D3D11_SUBRESOURCE_DATA* init,
                                    ID3D11Texture2D** pp) {
  if (pp) *pp = nullptr;
  if (!d) return E_INVALIDARG;
  if (removed_) return DXGI_ERROR_DEVICE_REMOVED;
  UINT bpp = BytesPerPixel(d->Format);
  if (d->Width == 0 || d->Height == 0 || d->Width > 16384 || d->Height > 16384 || bpp == 0) return E_INVALIDARG;
  if (d->SampleDesc.Count != 1 || d->SampleDesc.Quality != 0) return E_INVALIDARG;
  if (d->MipLevels != 1 || d->ArraySize != 1) return E_NOTIMPL;  // only single-level 2D images are modelled
  constexpr UINT kKnownMisc = D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_NTHANDLE |
                              D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX | D3D11_RESOURCE_MISC_GDI_COMPATIBLE;
  if (d->MiscFlags & ~kKnownMisc) return E_NOTIMPL;
  bool shared = d->MiscFlags & (D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX);
  if ((d->MiscFlags & D3D11_RESOURCE_MISC_SHARED_NTHANDLE) && !shared) return E_INVALIDARG;
  if ((d->MiscFlags & D3D11_RESOURCE_MISC_SHARED) && (d->MiscFlags & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX))
    return E_INVALIDARG;
  switch (d->Usage) {
    case D3D11_USAGE_DEFAULT:
      if (d->CPUAccessFlags) return E_INVALIDARG;
      break;
    case D3D11_USAGE_IMMUTABLE:
      if (d->CPUAccessFlags || !init) return E_INVALIDARG;
      break;
    case D3D11_USAGE_DYNAMIC:
      if (d->CPUAccessFlags != D3D11_CPU_ACCESS_WRITE || !(d->BindFlags & D3D11_BIND_SHADER_RESOURCE)) return E_INVALIDARG;
      break;
    case D3D11_USAGE_STAGING:
      if (d->BindFlags || !d->CPUAccessFlags || shared) return E_INVALIDARG;
      break;
    default:
      return E_INVALIDARG;
  }
  if (d->CPUAccessFlags & ~(D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE)) return E_INVALIDARG;
  UINT pitch = d->Width * bpp;
  if (init && (!init->pSysMem || init->SysMemPitch < pitch)) return E_INVALIDARG;
  if (!pp) return S_FALSE;
  if (auto f = TakeFailure("CreateTexture2D")) return *f;
  auto storage = std::make_shared<Storage>();
  storage->rowPitch = pitch;
  storage->height = d->Height;
  storage->desc = *d;
  storage->heap = PixelMemory(storage->Size());
  if (init) {
    for (UINT y = 0; y < d->Height; ++y)
      std::memcpy(storage->heap.data() + static_cast<std::size_t>(y) * pitch,
                  static_cast<const std::uint8_t*>(init->pSysMem) + static_cast<std::size_t>(y) * init->SysMemPitch,
                  pitch);
  }
  *pp = new TextureImpl(this, *d, std::move(storage));
  return S_OK;
}

HRESULT DeviceImpl::OpenSharedResource(HANDLE h, REFIID riid, void** pp) {
  if (!pp) return E_INVALIDARG;
  *pp = nullptr;
  if (auto f = TakeFailure("OpenSharedResource")) return *f;
  std::shared_ptr<Storage> storage;
  {
    std::lock_guard lk(T().legacyMutex);
    auto it = T().legacy.find(reinterpret_cast<std::uintptr_t>(h));
    if (it != T().legacy.end()) storage = it->second.lock();
  }
  if (!storage) return E_INVALIDARG;
  if (storage->desc.Format == DXGI_FORMAT_UNKNOWN) return E_INVALIDARG;
  auto* t = new TextureImpl(this, storage->desc, storage);
  HRESULT hr = t->QueryInterface(riid, pp);
  t->Release();
  return hr;
}

HRESULT DeviceImpl::WrapShared(std::shared_ptr<SharedMapping> m, REFIID riid, void** pp) {
  auto* hdr = m->Header();
  D3D11_TEXTURE2D_DESC d{};
  d.Width = hdr->width;
  d.Height = hdr->height;
  d.MipLevels = 1;
  d.ArraySize = 1;
  d.Format = static_cast<DXGI_FORMAT>(hdr->format);
  d.SampleDesc.Count = 1;
  d.Usage = D3D11_USAGE_DEFAULT;
  d.BindFlags = hdr->bindFlags;
  d.MiscFlags = hdr->miscFlags;
  auto storage = std::make_shared<Storage>();
  storage->rowPitch = hdr->rowPitch;
  storage->height = hdr->height;
  storage->shared = std::move(m);
  auto* t = new TextureImpl(this, d, std::move(storage));
  HRESULT hr = t->QueryInterface(riid, pp);
  t->Release();
  return hr;
}

bool SharedInterface(REFIID riid) {
  return riid == iid_of<IUnknown>() || riid == iid_of<ID3D11Resource>() || riid == iid_of<ID3D11Texture2D>() ||
         riid == iid_of<IDXGIResource>() || riid == iid_of<IDXGIResource1>();
}

HRESULT DeviceImpl::OpenSharedResource1(HANDLE h, REFIID riid, void** pp) {
  if (!pp) return E_INVALIDARG;
  *pp = nullptr;
  if (auto f = TakeFailure("OpenSharedResource1")) return *f;
  auto obj = LookupHandleAs<SharedHandleObject>(h);
  if (!obj) return E_INVALIDARG;
  if (!SharedInterface(riid)) return E_NOINTERFACE;
  return WrapShared(obj->mapping, riid, pp);
}

// The opener's token against the creator's DACL; without a descriptor, the display-object rule.
// Objects carry the default medium label: a lower integrity may not write.
bool MayOpen(const SharedTextureHeader& h, DWORD access) {
  if (h.daclState == kDaclDefault) return access::CurrentProcessMayUseDisplayObjects();
  const sim::TokenState t = sim::CurrentToken();
  if (t.integrity < 0x2000 && (access & (DXGI_SHARED_RESOURCE_WRITE | 0x10000000u))) return false;
  if (h.daclState == kDaclNull) return true;
  auto dacl = w32::detail::ReadAcl(reinterpret_cast<const ACL*>(h.dacl), 0);
  if (!dacl) return false;
  const sim::ConsoleState console = sim::Console();
  const bool interactive = console.session == t.session && !console.user.empty();
  return w32::detail::DaclGrants(*dacl, t.user, t.elevated, interactive, access);
}

HRESULT DeviceImpl::OpenSharedResourceByName(LPCWSTR name, DWORD access, REFIID riid, void** pp) {
  if (!pp) return E_INVALIDARG;
  *pp = nullptr;
  if (!name || !*name) return E_INVALIDARG;
  constexpr DWORD kGenericAll = 0x10000000u;
  if (access == 0 || (access & ~(DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE | kGenericAll)))
    return E_INVALIDARG;
  if (!SharedInterface(riid)) return E_NOINTERFACE;
  if (auto f = TakeFailure("OpenSharedResourceByName")) return *f;
  HRESULT hr;
  auto m = SharedMapping::Open(SharedObjectName(name), hr);
  if (!m) return hr;
  if (!MayOpen(*m->Header(), access)) return E_ACCESSDENIED;
  return WrapShared(std::move(m), riid, pp);
}

// --- context ---------------------------------------------------------------------------------------

HRESULT ContextImpl::QueryInterface(REFIID riid, void** pp) {
  if (!pp) return E_POINTER;
  *pp = nullptr;
  if (riid == iid_of<IUnknown>() || riid == iid_of<ID3D11DeviceChild>() || riid == iid_of<ID3D11DeviceContext>() ||
      riid == iid_of<ID3D11DeviceContext1>()) {
    *pp = static_cast<ID3D11DeviceContext1*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}
// The immediate context lives inside its device and keeps it alive.
ULONG ContextImpl::AddRef() { return device_->AddRef(); }
ULONG ContextImpl::Release() { return device_->Release(); }
void ContextImpl::GetDevice(ID3D11Device** pp) {
  if (!pp) return;
  *pp = static_cast<ID3D11Device1*>(device_);
  device_->AddRef();
}

void ContextImpl::Refuse(const char* call, TextureImpl* dst, std::string why) {
  CopyRecord r;
  r.call = call;
  if (dst) {
    r.dstWidth = dst->Desc().Width;
    r.dstHeight = dst->Desc().Height;
    if (dst->Store().shared) r.dstName = dst->Store().shared->Name();
  }
  RecordCopy(r);
  if (device_->Debug()) device_->InfoQueue().Add(std::string(call) + ": " + why);
}

HRESULT ContextImpl::Map(ID3D11Resource* r, UINT sub, D3D11_MAP type, UINT flags, D3D11_MAPPED_SUBRESOURCE* out) {
  Guard g(this);
  if (out) *out = D3D11_MAPPED_SUBRESOURCE{};
  auto* t = AsTexture(r);
  if (!t || sub != 0 || !out) return E_INVALIDARG;
  if (device_->removed_) return DXGI_ERROR_DEVICE_REMOVED;
  UINT cpu = t->Desc().CPUAccessFlags;
  bool read = type == D3D11_MAP_READ || type == D3D11_MAP_READ_WRITE;
  bool write = type != D3D11_MAP_READ;
  if ((read && !(cpu & D3D11_CPU_ACCESS_READ)) || (write && !(cpu & D3D11_CPU_ACCESS_WRITE))) return E_INVALIDARG;
  if ((type == D3D11_MAP_WRITE_DISCARD || type == D3D11_MAP_WRITE_NO_OVERWRITE) && t->Desc().Usage != D3D11_USAGE_DYNAMIC)
    return E_INVALIDARG;
  if (t->mapped) return DXGI_ERROR_INVALID_CALL;
  if (auto f = TakeFailure("Map")) return *f;
  t->mapped = true;
  out->pData = t->Store().Data();
  out->RowPitch = t->Store().rowPitch;
  out->DepthPitch = static_cast<UINT>(t->Store().Size());
  return S_OK;
}

void ContextImpl::Unmap(ID3D11Resource* r, UINT sub) {
  Guard g(this);
  auto* t = AsTexture(r);
  if (!t || sub != 0 || !t->mapped) return;
  t->mapped = false;
  if (t->Desc().CPUAccessFlags & D3D11_CPU_ACCESS_WRITE) t->Store().Written();
}

void ContextImpl::CopyResource(ID3D11Resource* dstR, ID3D11Resource* srcR) {
  Guard g(this);
  auto* dst = AsTexture(dstR);
  auto* src = AsTexture(srcR);
  if (!dst || !src || dst == src) return Refuse("CopyResource", dst, "invalid resources");
  const auto& dd = dst->Desc();
  const auto& sd = src->Desc();
  if (dd.Width != sd.Width || dd.Height != sd.Height || FormatFamily(dd.Format) != FormatFamily(sd.Format) ||
      dd.Usage == D3D11_USAGE_IMMUTABLE)
    return Refuse("CopyResource", dst, "resources differ in size or format");
  {
    std::lock_guard px(T().pixelMutex);
    if (dst->Store().Data() != src->Store().Data())
      std::memcpy(dst->Store().Data(), src->Store().Data(), dst->Store().Size());
    dst->Store().Written();
  }
  CopyRecord rec{"CopyResource", dd.Width, dd.Height, dst->Store().shared ? dst->Store().shared->Name() : "",
                 D3D11_BOX{0, 0, 0, dd.Width, dd.Height, 1}, true};
  RecordCopy(rec);
}

void ContextImpl::CopySubresourceRegion(ID3D11Resource* dstR, UINT dstSub, UINT x, UINT y, UINT z,
                                        ID3D11Resource* srcR, UINT srcSub, const D3D11_BOX* box) {
  Guard g(this);
  auto* dst = AsTexture(dstR);
  auto* src = AsTexture(srcR);
  if (!dst || !src || dstSub != 0 || srcSub != 0 || z != 0) return Refuse("CopySubresourceRegion", dst, "invalid arguments");
  const auto& dd = dst->Desc();
  const auto& sd = src->Desc();
  if (FormatFamily(dd.Format) != FormatFamily(sd.Format) || dd.Usage == D3D11_USAGE_IMMUTABLE)
    return Refuse("CopySubresourceRegion", dst, "incompatible formats");
  D3D11_BOX b = box ? *box : D3D11_BOX{0, 0, 0, sd.Width, sd.Height, 1};
  if (b.left >= b.right || b.top >= b.bottom || b.front >= b.back) return;  // empty: nothing to do
  if (b.right > sd.Width || b.bottom > sd.Height || b.front != 0 || b.back != 1 ||
      x + (b.right - b.left) > dd.Width || y + (b.bottom - b.top) > dd.Height)
    return Refuse("CopySubresourceRegion", dst, "region outside a resource");
  UINT bpp = BytesPerPixel(dd.Format);
  std::size_t rowBytes = static_cast<std::size_t>(b.right - b.left) * bpp;
  {
    std::lock_guard px(T().pixelMutex);
    auto& ds = dst->Store();
    auto& ss = src->Store();
    for (UINT row = 0; row < b.bottom - b.top; ++row)
      std::memmove(ds.Data() + static_cast<std::size_t>(y + row) * ds.rowPitch + static_cast<std::size_t>(x) * bpp,
                   ss.Data() + static_cast<std::size_t>(b.top + row) * ss.rowPitch + static_cast<std::size_t>(b.left) * bpp,
                   rowBytes);
    ds.Written();
  }
  RecordCopy(CopyRecord{"CopySubresourceRegion", dd.Width, dd.Height,
                        dst->Store().shared ? dst->Store().shared->Name() : "",
                        D3D11_BOX{x, y, 0, x + (b.right - b.left), y + (b.bottom - b.top), 1}, true});
}

void ContextImpl::UpdateSubresource(ID3D11Resource* dstR, UINT sub, const D3D11_BOX* box, const void* data,
                                    UINT rowPitch, UINT) {
  Guard g(this);
  auto* dst = AsTexture(dstR);
  if (!dst || sub != 0 || !data) return Refuse("UpdateSubresource", dst, "invalid arguments");
  const auto& dd = dst->Desc();
  if (dd.Usage != D3D11_USAGE_DEFAULT) return Refuse("UpdateSubresource", dst, "destination is not a default resource");
  D3D11_BOX b = box ? *box : D3D11_BOX{0, 0, 0, dd.Width, dd.Height, 1};
  if (b.left >= b.right || b.top >= b.bottom || b.front >= b.back) return;
  if (b.right > dd.Width || b.bottom > dd.Height || b.front != 0 || b.back != 1)
    return Refuse("UpdateSubresource", dst, "box outside the resource");
  UINT bpp = BytesPerPixel(dd.Format);
  std::size_t rowBytes = static_cast<std::size_t>(b.right - b.left) * bpp;
  if (rowPitch < rowBytes) return Refuse("UpdateSubresource", dst, "row pitch too small");
  {
    std::lock_guard px(T().pixelMutex);
    auto& ds = dst->Store();
    std::uint8_t* first = ds.Data() + static_cast<std::size_t>(b.top) * ds.rowPitch + static_cast<std::size_t>(b.left) * bpp;
    const UINT rows = b.bottom - b.top;
    if (rowPitch == rowBytes && ds.rowPitch == rowBytes) {
      // Whole rows on both sides: one block, which the C library copies with streaming stores
      // as a plain memcpy of a frame does (row by row it would not).
      std::memcpy(first, data, static_cast<std::size_t>(rows) * rowBytes);
    } else {
      for (UINT row = 0; row < rows; ++row)
        std::memcpy(first + static_cast<std::size_t>(row) * ds.rowPitch,
                    static_cast<const std::uint8_t*>(data) + static_cast<std::size_t>(row) * rowPitch, rowBytes);
    }
    ds.Written();
  }
  RecordCopy(CopyRecord{"UpdateSubresource", dd.Width, dd.Height,
                        dst->Store().shared ? dst->Store().shared->Name() : "", b, true});
}

}  // namespace

UINT BytesPerPixel(DXGI_FORMAT f) {
  switch (FormatFamily(f)) {
    case 1:
    case 2:
    case 3:
    case 5:
      return 4;
    case 4:
      return 8;
    default:
      return 0;
  }
}

void RecordCopy(CopyRecord r) {
  std::lock_guard lk(T().journalMutex);
  T().journal.push_back(std::move(r));
}
std::vector<CopyRecord> CopyJournal() {
  std::lock_guard lk(T().journalMutex);
  return T().journal;
}
void ClearCopyJournal() {
  std::lock_guard lk(T().journalMutex);
  T().journal.clear();
  T().creations.clear();
}
std::vector<CreateDeviceRecord> CreateDeviceJournal() {
  std::lock_guard lk(T().journalMutex);
  return T().creations;
}

bool ReadTextureBytes(ID3D11Texture2D* t, std::vector<std::uint8_t>& out, UINT& rowPitch) {
  auto* impl = dynamic_cast<TextureImpl*>(t);
  if (!impl) return false;
  std::lock_guard px(T().pixelMutex);
  rowPitch = impl->Store().rowPitch;
  out.assign(impl->Store().Data(), impl->Store().Data() + impl->Store().Size());
  return true;
}
bool WriteTextureBytes(ID3D11Texture2D* t, const std::vector<std::uint8_t>& in) {
  auto* impl = dynamic_cast<TextureImpl*>(t);
  if (!impl || in.size() != impl->Store().Size()) return false;
  std::lock_guard px(T().pixelMutex);
  std::memcpy(impl->Store().Data(), in.data(), in.size());
  impl->Store().Written();
  return true;
}
bool FillTextureBytes(ID3D11Texture2D* t, const std::function<void(std::uint8_t*, UINT, std::size_t)>& fill) {
  auto* impl = dynamic_cast<TextureImpl*>(t);
  if (!impl) return false;
  std::lock_guard px(T().pixelMutex);
  fill(impl->Store().Data(), impl->Store().rowPitch, impl->Store().Size());
  impl->Store().Written();
  return true;
}
void HoldContext(ID3D11DeviceContext* c, bool hold) {
  if (auto* impl = dynamic_cast<ContextImpl*>(c)) hold ? impl->Hold() : impl->Unhold();
}
void MarkDeviceRemoved(ID3D11Device* d) {
  if (auto* impl = dynamic_cast<DeviceImpl*>(d)) impl->removed_ = true;
}
void AddInfoQueueMessage(ID3D11Device* d, std::string text) {
  if (auto* impl = dynamic_cast<DeviceImpl*>(d)) impl->InfoQueue().Add(std::move(text));
}

}  // namespace sim::d3d

HRESULT D3D11CreateDevice(IDXGIAdapter* pAdapter, D3D_DRIVER_TYPE DriverType, HMODULE Software, UINT Flags,
                          const D3D_FEATURE_LEVEL* pFeatureLevels, UINT FeatureLevels, UINT SDKVersion,
                          ID3D11Device** ppDevice, D3D_FEATURE_LEVEL* pFeatureLevel,
                          ID3D11DeviceContext** ppImmediateContext) {
  using namespace sim::d3d;
  if (ppDevice) *ppDevice = nullptr;
  if (ppImmediateContext) *ppImmediateContext = nullptr;
  if (SDKVersion != D3D11_SDK_VERSION) return E_INVALIDARG;
  if ((pAdapter != nullptr) != (DriverType == D3D_DRIVER_TYPE_UNKNOWN)) return E_INVALIDARG;
  constexpr UINT kKnownFlags = D3D11_CREATE_DEVICE_SINGLETHREADED | D3D11_CREATE_DEVICE_DEBUG |
                               D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT;
  if (Flags & ~kKnownFlags) return E_NOTIMPL;
  const char* detail = "UNKNOWN";
  AdapterInfo adapter;
  if (pAdapter) {
    const AdapterInfo* info = AdapterInfoOf(pAdapter);
    if (!info) return E_INVALIDARG;
    adapter = *info;
  } else if (DriverType == D3D_DRIVER_TYPE_HARDWARE || DriverType == D3D_DRIVER_TYPE_WARP) {
    detail = DriverType == D3D_DRIVER_TYPE_HARDWARE ? "HARDWARE" : "WARP";
    auto all = CurrentAdapters();
    auto it = std::find_if(all.begin(), all.end(), [&](const AdapterInfo& a) {
      return a.software == (DriverType == D3D_DRIVER_TYPE_WARP);
    });
    if (it == all.end()) return DXGI_ERROR_UNSUPPORTED;
    adapter = *it;
  } else if (DriverType == D3D_DRIVER_TYPE_SOFTWARE) {
    return Software ? E_NOTIMPL : E_INVALIDARG;
  } else {
    return DXGI_ERROR_UNSUPPORTED;
  }
  static const D3D_FEATURE_LEVEL kDefault[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1, D3D_FEATURE_LEVEL_10_0,
                                               D3D_FEATURE_LEVEL_9_3, D3D_FEATURE_LEVEL_9_2, D3D_FEATURE_LEVEL_9_1};
  const D3D_FEATURE_LEVEL* levels = pFeatureLevels ? pFeatureLevels : kDefault;
  UINT n = pFeatureLevels ? FeatureLevels : 6;
  if (pFeatureLevels && FeatureLevels == 0) return E_INVALIDARG;
  std::optional<D3D_FEATURE_LEVEL> chosen;
  for (UINT i = 0; i < n; ++i) {
    switch (levels[i]) {
      case D3D_FEATURE_LEVEL_9_1: case D3D_FEATURE_LEVEL_9_2: case D3D_FEATURE_LEVEL_9_3:
      case D3D_FEATURE_LEVEL_10_0: case D3D_FEATURE_LEVEL_10_1: case D3D_FEATURE_LEVEL_11_0:
      case D3D_FEATURE_LEVEL_11_1:
        if (!chosen) chosen = levels[i];
        break;
      case D3D_FEATURE_LEVEL_12_0: case D3D_FEATURE_LEVEL_12_1:
        break;
      default:
        return E_INVALIDARG;
    }
  }
  if (!chosen) return DXGI_ERROR_UNSUPPORTED;
  {
    std::lock_guard lk(T().journalMutex);
    T().creations.push_back(CreateDeviceRecord{adapter.luid, DriverType, Flags,
                                             std::vector<D3D_FEATURE_LEVEL>(levels, levels + n)});
  }
  if (auto f = TakeFailure("D3D11CreateDevice", detail)) return *f;
  if (pFeatureLevel) *pFeatureLevel = *chosen;
  if (!ppDevice && !ppImmediateContext) return S_FALSE;
  auto* dev = new DeviceImpl(adapter, *chosen, Flags);
  if (ppImmediateContext) {
    if (TakeFailure("GetImmediateContext")) {
      *ppImmediateContext = nullptr;
    } else {
      dev->GetImmediateContext(ppImmediateContext);
    }
  }
  if (ppDevice) {
    *ppDevice = static_cast<ID3D11Device1*>(dev);
  } else {
    dev->Release();
  }
  return S_OK;
}

}  // namespace w32
