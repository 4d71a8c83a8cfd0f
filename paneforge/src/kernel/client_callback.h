// Every client callback is raised through RaiseClientCallback, which marks the thread as running
// the client's code for the length of the call (client_code.h): PFFinalize and UnityPluginUnload
// refuse inside it, and no owner waits for a thread while it is there.
#pragma once

#include <functional>
#include <utility>

#include "virelith/support/client_code.h"

namespace paneforge {

inline bool InsideClientCallback() { return client_code::OnThisThread(); }

// `what` names the callback in the logs ("frame captured"); it lives for the process.
template <class F, class... A>
decltype(auto) RaiseClientCallback(const char* what, F&& callback, A&&... args) {
  client_code::Scope scope(what);
  return std::invoke(std::forward<F>(callback), std::forward<A>(args)...);
}

}  // namespace paneforge
