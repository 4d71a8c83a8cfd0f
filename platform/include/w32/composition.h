// Windows.UI.Composition as the desktop mirror uses it: a compositor, container and sprite visuals,
// a surface brush over a composition swap chain, a desktop window target; the dispatcher queue of
// the current thread (its work runs inside the thread's message loop); ApiInformation. The objects
// form a recorded tree that the control side reads (w32/ctl/composition.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "w32/dxgi.h"
#include "w32/types.h"

namespace w32 {

namespace composition {

struct Vector2 {
  float X = 0;
  float Y = 0;
  friend bool operator==(const Vector2&, const Vector2&) = default;
};
struct Vector3 {
  float X = 0;
  float Y = 0;
  float Z = 0;
  friend bool operator==(const Vector3&, const Vector3&) = default;
};
enum class CompositionStretch { None = 0, Fill = 1, Uniform = 2, UniformToFill = 3 };

struct Node;  // one recorded object

class CompositionObject {
 public:
  CompositionObject() = default;
  explicit CompositionObject(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  explicit operator bool() const noexcept { return node_ != nullptr; }
  const std::shared_ptr<Node>& node() const { return node_; }

 protected:
  std::shared_ptr<Node> node_;
};

class ICompositionSurface : public CompositionObject {
  using CompositionObject::CompositionObject;
};

class CompositionSurfaceBrush : public CompositionObject {
 public:
  using CompositionObject::CompositionObject;
  void HorizontalAlignmentRatio(float v);
  void VerticalAlignmentRatio(float v);
  void Stretch(CompositionStretch s);
  void Surface(const ICompositionSurface& s);  // an empty surface clears it
  ICompositionSurface Surface() const;
};

class Visual : public CompositionObject {
 public:
  using CompositionObject::CompositionObject;
  void RelativeSizeAdjustment(Vector2 v);
  void AnchorPoint(Vector2 v);
  void RelativeOffsetAdjustment(Vector3 v);
  void Size(Vector2 v);
};

class VisualCollection {
 public:
  explicit VisualCollection(std::shared_ptr<Node> owner) : owner_(std::move(owner)) {}
  void InsertAtTop(const Visual& v);

 private:
  std::shared_ptr<Node> owner_;
};

class ContainerVisual : public Visual {
 public:
  using Visual::Visual;
  VisualCollection Children() const;
};

class SpriteVisual : public ContainerVisual {
 public:
  using ContainerVisual::ContainerVisual;
  void Brush(const CompositionSurfaceBrush& b);
};

class Compositor : public CompositionObject {
 public:
  Compositor();  // a new compositor; needs a dispatcher queue on the thread (else RPC_E_WRONG_THREAD)
  explicit Compositor(std::shared_ptr<Node> n) : CompositionObject(std::move(n)) {}
  ContainerVisual CreateContainerVisual() const;
  SpriteVisual CreateSpriteVisual() const;
  CompositionSurfaceBrush CreateSurfaceBrush() const;
};

class DesktopWindowTarget : public CompositionObject {
 public:
  using CompositionObject::CompositionObject;
  void Root(const Visual& v);
};

// ICompositorInterop / ICompositorDesktopInterop; errors are thrown as w32::hresult_error.
ICompositionSurface CreateCompositionSurfaceForSwapChain(const Compositor& c, IDXGISwapChain1* swapChain);
DesktopWindowTarget CreateDesktopWindowTarget(const Compositor& c, HWND hwnd, bool isTopmost);

// The compositor a visual belongs to.
Compositor CompositorOf(const CompositionObject& o);

}  // namespace composition

namespace dispatching {

enum DISPATCHERQUEUE_THREAD_TYPE : int { DQTYPE_THREAD_DEDICATED = 1, DQTYPE_THREAD_CURRENT = 2 };
enum DISPATCHERQUEUE_THREAD_APARTMENTTYPE : int { DQTAT_COM_NONE = 0, DQTAT_COM_ASTA = 1, DQTAT_COM_STA = 2 };
struct DispatcherQueueOptions {
  DWORD dwSize;
  DISPATCHERQUEUE_THREAD_TYPE threadType;
  DISPATCHERQUEUE_THREAD_APARTMENTTYPE apartmentType;
};
static_assert(sizeof(DispatcherQueueOptions) == 12);

struct QueueImpl;

// Completes on the queue's thread, inside its message loop.
class IAsyncAction {
 public:
  explicit IAsyncAction(std::shared_ptr<QueueImpl> q) : q_(std::move(q)) {}
  void Completed(std::function<void()> handler);

 private:
  std::shared_ptr<QueueImpl> q_;
};

class DispatcherQueueController {
 public:
  DispatcherQueueController() = default;
  explicit DispatcherQueueController(std::shared_ptr<QueueImpl> q) : q_(std::move(q)) {}
  explicit operator bool() const noexcept { return q_ != nullptr; }
  // Stops taking work; the completion runs once the queued work has run.
  IAsyncAction ShutdownQueueAsync();

 private:
  std::shared_ptr<QueueImpl> q_;
};

// DQTYPE_THREAD_CURRENT only (E_INVALIDARG otherwise, or for a wrong dwSize); RPC_E_WRONG_THREAD
// when the thread has a queue already.
HRESULT CreateDispatcherQueueController(DispatcherQueueOptions options, DispatcherQueueController* controller);
// Runs fn on the thread's dispatcher queue from any thread; false when the thread has none (or it
// is shut down).
bool EnqueueOnDispatcher(DWORD threadId, std::function<void()> fn);
bool HasDispatcherQueue(DWORD threadId);

}  // namespace dispatching

namespace metadata {
// Windows.Foundation.Metadata.ApiInformation; the control side answers (default: present).
bool IsApiContractPresent(const std::u16string& contractName, std::uint16_t majorVersion);
}  // namespace metadata

}  // namespace w32
