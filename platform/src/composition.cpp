#include "w32/composition.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/composition_internal.h"
#include "internal/swapchain_internal.h"
#include "internal/window_content_internal.h"
#include "internal/window_hooks.h"
#include "w32/ctl/window_content.h"
#include "w32/errors.h"
#include "w32/sim/inject.h"
#include "w32/thread.h"
#include "w32/wgc.h"
#include "w32/window.h"

namespace w32 {

namespace composition {

struct Node {
  std::string kind;
  std::weak_ptr<Node> compositor;
  Vector2 relativeSize{};
  Vector2 anchor{};
  Vector3 relativeOffset{};
  Vector2 size{};
  float hAlign = 0, vAlign = 0;
  CompositionStretch stretch = CompositionStretch::Fill;
  std::shared_ptr<Node> brush;
  std::shared_ptr<Node> surface;
  ComPtr<IDXGISwapChain1> swapChain;
  std::vector<std::shared_ptr<Node>> children;  // top first
  std::shared_ptr<Node> root;                   // of a window target
  HWND hwnd = nullptr;
  bool topmost = false;
};

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::weak_ptr<Node>> targets;
  std::map<std::u16string, std::uint16_t> contracts;  // absent: present at every version
  std::map<std::u16string, bool> contractSwitch;
};
Registry& R() {
  static auto* r = new Registry;
  return *r;
}

void Need(const std::shared_ptr<Node>& n) {
  if (!n) throw hresult_error(E_POINTER);
}

std::shared_ptr<Node> Make(const std::string& kind, const std::shared_ptr<Node>& compositor) {
  auto n = std::make_shared<Node>();
  n->kind = kind;
  n->compositor = compositor;
  return n;
}

nlohmann::json Json(const std::shared_ptr<Node>& n) {
  if (!n) return nullptr;
  nlohmann::json j{{"kind", n->kind}};
  std::shared_ptr<Node> brush, surface, root;
  std::vector<std::shared_ptr<Node>> children;
  {
    std::lock_guard lk(R().mutex);
    if (n->kind == "ContainerVisual" || n->kind == "SpriteVisual") {
      j["relativeSize"] = {n->relativeSize.X, n->relativeSize.Y};
      j["anchorPoint"] = {n->anchor.X, n->anchor.Y};
      j["relativeOffset"] = {n->relativeOffset.X, n->relativeOffset.Y, n->relativeOffset.Z};
      j["size"] = {n->size.X, n->size.Y};
    }
    if (n->kind == "CompositionSurfaceBrush") {
      j["horizontalAlignmentRatio"] = n->hAlign;
      j["verticalAlignmentRatio"] = n->vAlign;
      j["stretch"] = static_cast<int>(n->stretch);
    }
    if (n->kind == "CompositionSurface") j["swapChain"] = reinterpret_cast<std::uintptr_t>(n->swapChain.Get());
    if (n->kind == "DesktopWindowTarget") {
      j["hwnd"] = reinterpret_cast<std::uintptr_t>(n->hwnd);
      j["isTopmost"] = n->topmost;
    }
    brush = n->brush;
    surface = n->surface;
    root = n->root;
    children = n->children;
  }
  if (brush) j["brush"] = Json(brush);
  if (surface) j["surface"] = Json(surface);
  if (root) j["root"] = Json(root);
  if (!children.empty()) {
    j["children"] = nlohmann::json::array();
    for (auto& c : children) j["children"].push_back(Json(c));
  }
  return j;
}

}  // namespace

void CompositionSurfaceBrush::HorizontalAlignmentRatio(float v) {
  Need(node_);
  std::lock_guard lk(R().mutex);
  node_->hAlign = v;
}
void CompositionSurfaceBrush::VerticalAlignmentRatio(float v) {
  Need(node_);
  std::lock_guard lk(R().mutex);
  node_->vAlign = v;
}
void CompositionSurfaceBrush::Stretch(CompositionStretch s) {
  Need(node_);
  std::lock_guard lk(R().mutex);
  node_->stretch = s;
}
void CompositionSurfaceBrush::Surface(const ICompositionSurface& s) {
  Need(node_);
  std::lock_guard lk(R().mutex);
  node_->surface = s.node();
}
ICompositionSurface CompositionSurfaceBrush::Surface() const {
  Need(node_);
  std::lock_guard lk(R().mutex);
  return ICompositionSurface(node_->surface);
}

void Visual::RelativeSizeAdjustment(Vector2 v) {
  Need(node_);
  std::lock_guard lk(R().mutex);
  node_->relativeSize = v;
}
void Visual::AnchorPoint(Vector2 v) {
  Need(node_);
  std::lock_guard lk(R().mutex);
  node_->anchor = v;
}
void Visual::RelativeOffsetAdjustment(Vector3 v) {
  Need(node_);
  std::lock_guard lk(R().mutex);
  node_->relativeOffset = v;
}
void Visual::Size(Vector2 v) {
  Need(node_);
  std::lock_guard lk(R().mutex);
  node_->size = v;
}

void VisualCollection::InsertAtTop(const Visual& v) {
  Need(owner_);
  Need(v.node());
  std::lock_guard lk(R().mutex);
  owner_->children.insert(owner_->children.begin(), v.node());
}

VisualCollection ContainerVisual::Children() const {
  Need(node_);
  return VisualCollection(node_);
}

void SpriteVisual::Brush(const CompositionSurfaceBrush& b) {
  Need(node_);
  std::lock_guard lk(R().mutex);
  node_->brush = b.node();
}

Compositor::Compositor() {
  if (auto code = sim::Injected("Compositor")) throw hresult_error(static_cast<HRESULT>(*code), u"injected failure");
  if (!dispatching::HasDispatcherQueue(GetCurrentThreadId()))
    throw hresult_error(RPC_E_WRONG_THREAD, u"The application called an interface that was marshalled for a different thread.");
  node_ = std::make_shared<Node>();
  node_->kind = "Compositor";
}
ContainerVisual Compositor::CreateContainerVisual() const {
  Need(node_);
  return ContainerVisual(Make("ContainerVisual", node_));
}
SpriteVisual Compositor::CreateSpriteVisual() const {
  Need(node_);
  return SpriteVisual(Make("SpriteVisual", node_));
}
CompositionSurfaceBrush Compositor::CreateSurfaceBrush() const {
  Need(node_);
  auto n = Make("CompositionSurfaceBrush", node_);
  return CompositionSurfaceBrush(n);
}

void DesktopWindowTarget::Root(const Visual& v) {
  Need(node_);
  std::lock_guard lk(R().mutex);
  node_->root = v.node();
}

ICompositionSurface CreateCompositionSurfaceForSwapChain(const Compositor& c, IDXGISwapChain1* swapChain) {
  Need(c.node());
  if (auto code = sim::Injected("CreateCompositionSurfaceForSwapChain"))
    throw hresult_error(static_cast<HRESULT>(*code), u"injected failure");
  if (!swapChain) throw hresult_error(E_INVALIDARG);
  auto n = Make("CompositionSurface", c.node());
  n->swapChain = swapChain;
  return ICompositionSurface(n);
}

DesktopWindowTarget CreateDesktopWindowTarget(const Compositor& c, HWND hwnd, bool isTopmost) {
  Need(c.node());
  if (auto code = sim::Injected("CreateDesktopWindowTarget", hwnd))
    throw hresult_error(static_cast<HRESULT>(*code), u"injected failure");
  if (!IsWindow(hwnd)) throw hresult_error(E_INVALIDARG);
  auto n = Make("DesktopWindowTarget", c.node());
  n->hwnd = hwnd;
  n->topmost = isTopmost;
  std::lock_guard lk(R().mutex);
  R().targets.push_back(n);
  return DesktopWindowTarget(n);
}

Compositor CompositorOf(const CompositionObject& o) {
  Need(o.node());
  if (o.node()->kind == "Compositor") return Compositor(o.node());
  return Compositor(o.node()->compositor.lock());
}

}  // namespace composition

namespace dispatching {

struct QueueImpl {
  DWORD tid = 0;
  bool shutdown = false;
};

namespace {

struct Queues {
  std::mutex mutex;
  std::map<DWORD, std::shared_ptr<QueueImpl>> byThread;
};
Queues& Q() {
  static auto* q = new Queues;
  return *q;
}

struct Task {
  std::shared_ptr<QueueImpl> queue;
  std::function<void()> fn;
  bool always = false;  // the shutdown completion runs after shutdown
};

bool Post(std::shared_ptr<QueueImpl> q, std::function<void()> fn, bool always) {
  auto* t = new Task{q, std::move(fn), always};
  if (!PostThreadMessageW(q->tid, detail::kDispatcherMessage, 0, reinterpret_cast<LPARAM>(t))) {
    delete t;
    return false;
  }
  return true;
}

}  // namespace

void IAsyncAction::Completed(std::function<void()> handler) {
  if (!q_) throw hresult_error(E_POINTER);
  Post(q_, std::move(handler), true);
}

IAsyncAction DispatcherQueueController::ShutdownQueueAsync() {
  if (!q_) throw hresult_error(E_POINTER);
  {
    std::lock_guard lk(Q().mutex);
    q_->shutdown = true;
    Q().byThread.erase(q_->tid);
  }
  return IAsyncAction(q_);
}

HRESULT CreateDispatcherQueueController(DispatcherQueueOptions options, DispatcherQueueController* controller) {
  if (!controller) return E_POINTER;
  *controller = DispatcherQueueController();
  if (auto code = sim::Injected("CreateDispatcherQueueController")) return static_cast<HRESULT>(*code);
  if (options.dwSize != sizeof(DispatcherQueueOptions) || options.threadType != DQTYPE_THREAD_CURRENT) return E_INVALIDARG;
  detail::EnsureMessageQueue();
  auto q = std::make_shared<QueueImpl>();
  q->tid = GetCurrentThreadId();
  std::lock_guard lk(Q().mutex);
  if (Q().byThread.count(q->tid)) return RPC_E_WRONG_THREAD;
  Q().byThread[q->tid] = q;
  *controller = DispatcherQueueController(q);
  return S_OK;
}

bool EnqueueOnDispatcher(DWORD threadId, std::function<void()> fn) {
  std::shared_ptr<QueueImpl> q;
  {
    std::lock_guard lk(Q().mutex);
    auto it = Q().byThread.find(threadId);
    if (it == Q().byThread.end()) return false;
    q = it->second;
  }
  return Post(q, std::move(fn), false);
}

bool HasDispatcherQueue(DWORD threadId) {
  std::lock_guard lk(Q().mutex);
  return Q().byThread.count(threadId) != 0;
}

}  // namespace dispatching

namespace metadata {

bool IsApiContractPresent(const std::u16string& name, std::uint16_t major) {
  std::lock_guard lk(composition::R().mutex);
  auto it = composition::R().contractSwitch.find(name);
  if (it == composition::R().contractSwitch.end()) return true;
  if (!it->second) return false;
  return major <= composition::R().contracts[name];
}

}  // namespace metadata

namespace detail {

LRESULT RunDispatcherTask(LPARAM task) {
  std::unique_ptr<dispatching::Task> t(reinterpret_cast<dispatching::Task*>(task));
  if (!t || !t->fn) return 0;
  {
    std::lock_guard lk(dispatching::Q().mutex);
    if (t->queue->shutdown && !t->always) return 0;
  }
  t->fn();
  return 0;
}

namespace {

struct Area {
  float x = 0, y = 0, w = 0, h = 0;
};

bool UsesSwapChain(const std::shared_ptr<composition::Node>& n, IDXGISwapChain1* chain) {
  if (!n) return false;
  if (n->swapChain.Get() == chain) return true;
  if (UsesSwapChain(n->brush, chain) || UsesSwapChain(n->surface, chain) || UsesSwapChain(n->root, chain)) return true;
  return std::any_of(n->children.begin(), n->children.end(), [&](auto& c) { return UsesSwapChain(c, chain); });
}

// Draws a swap chain's last presented frame into `area` of the window image, as the surface
// brush stretches and aligns it (nearest pixel).
void DrawSurface(sim::Image& out, const Area& area, const composition::Node& brush, IDXGISwapChain1* chain) {
  auto rec = SwapChainRecordOf(chain);
  if (!rec || rec->lastPresented.empty()) return;
  const int sw = static_cast<int>(rec->lastSize.cx), sh = static_cast<int>(rec->lastSize.cy);
  if (sw <= 0 || sh <= 0 || rec->lastPresented.size() < static_cast<std::size_t>(sw) * sh * 4) return;
  float dw = static_cast<float>(sw), dh = static_cast<float>(sh);
  using composition::CompositionStretch;
  if (brush.stretch == CompositionStretch::Fill) {
    dw = area.w;
    dh = area.h;
  } else if (brush.stretch == CompositionStretch::Uniform || brush.stretch == CompositionStretch::UniformToFill) {
    const float sx = area.w / static_cast<float>(sw), sy = area.h / static_cast<float>(sh);
    const float scale = brush.stretch == CompositionStretch::Uniform ? std::min(sx, sy) : std::max(sx, sy);
    dw = static_cast<float>(sw) * scale;
    dh = static_cast<float>(sh) * scale;
  }
  const float ox = area.x + (area.w - dw) * brush.hAlign, oy = area.y + (area.h - dh) * brush.vAlign;
  const int left = std::max(0, static_cast<int>(std::ceil(std::max(ox, area.x))));
  const int top = std::max(0, static_cast<int>(std::ceil(std::max(oy, area.y))));
  const int right = std::min(out.width, static_cast<int>(std::min(ox + dw, area.x + area.w)));
  const int bottom = std::min(out.height, static_cast<int>(std::min(oy + dh, area.y + area.h)));
  if (dw <= 0 || dh <= 0) return;
  for (int y = top; y < bottom; ++y) {
    const int sy = std::clamp(static_cast<int>((static_cast<float>(y) - oy) * static_cast<float>(sh) / dh), 0, sh - 1);
    const std::uint8_t* row = rec->lastPresented.data() + static_cast<std::size_t>(sy) * sw * 4;
    std::uint8_t* dst = out.bgra.data() + static_cast<std::size_t>(y) * out.width * 4;
    for (int x = left; x < right; ++x) {
      const int sx = std::clamp(static_cast<int>((static_cast<float>(x) - ox) * static_cast<float>(sw) / dw), 0, sw - 1);
      std::memcpy(dst + static_cast<std::size_t>(x) * 4, row + static_cast<std::size_t>(sx) * 4, 4);
    }
  }
}

void DrawVisual(sim::Image& out, const std::shared_ptr<composition::Node>& v, const Area& parent) {
  if (!v) return;
  Area a;
  a.w = v->relativeSize.X * parent.w + v->size.X;
  a.h = v->relativeSize.Y * parent.h + v->size.Y;
  a.x = parent.x + v->relativeOffset.X * parent.w - v->anchor.X * a.w;
  a.y = parent.y + v->relativeOffset.Y * parent.h - v->anchor.Y * a.h;
  if (v->brush && v->brush->surface && v->brush->surface->swapChain)
    DrawSurface(out, a, *v->brush, v->brush->surface->swapChain.Get());
  for (auto it = v->children.rbegin(); it != v->children.rend(); ++it) DrawVisual(out, *it, a);  // bottom first
}

}  // namespace

void CompositionPresented(IDXGISwapChain1* chain) {
  std::vector<std::shared_ptr<composition::Node>> targets;
  {
    std::lock_guard lk(composition::R().mutex);
    for (auto& w : composition::R().targets)
      if (auto n = w.lock(); n && UsesSwapChain(n->root, chain)) targets.push_back(n);
  }
  for (auto& t : targets) {
    RECT client{};
    if (!GetClientRect(t->hwnd, &client) || client.right <= 0 || client.bottom <= 0) continue;
    // The visuals over the window's own background, as its content.
    sim::Image out = ctl::WindowContent::makeFill(client.right, client.bottom, WindowBackground(t->hwnd));
    std::shared_ptr<composition::Node> root;
    {
      std::lock_guard lk(composition::R().mutex);
      root = t->root;
    }
    std::lock_guard lk(composition::R().mutex);
    DrawVisual(out, root, Area{0, 0, static_cast<float>(client.right), static_cast<float>(client.bottom)});
    SetPaintedImage(t->hwnd, std::move(out));
  }
}

nlohmann::json CompositionTargets() {
  std::vector<std::shared_ptr<composition::Node>> targets;
  {
    std::lock_guard lk(composition::R().mutex);
    for (auto& w : composition::R().targets)
      if (auto n = w.lock()) targets.push_back(n);
  }
  nlohmann::json out = nlohmann::json::array();
  for (auto& t : targets) out.push_back(composition::Json(t));
  return out;
}

void SetApiContract(const std::u16string& name, bool present, std::uint16_t maxMajor) {
  std::lock_guard lk(composition::R().mutex);
  composition::R().contractSwitch[name] = present;
  composition::R().contracts[name] = maxMajor;
}

void ResetApiContracts() {
  std::lock_guard lk(composition::R().mutex);
  composition::R().contractSwitch.clear();
  composition::R().contracts.clear();
}

}  // namespace detail
}  // namespace w32
