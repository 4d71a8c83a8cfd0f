// Every client callback is raised through RaiseClientCallback, which keeps, per thread, how many
// client callbacks the thread is inside. PFFinalize and UnityPluginUnload read it: called from a
// callback they would wait for the very thread they run on, so there they refuse.
#pragma once

#include <functional>
#include <utility>

namespace paneforge {

namespace callback_detail {
inline thread_local int t_depth = 0;
}  // namespace callback_detail

inline bool InsideClientCallback() { return callback_detail::t_depth > 0; }

template <class F, class... A>
decltype(auto) RaiseClientCallback(F&& callback, A&&... args) {
  struct Depth {
    Depth() { ++callback_detail::t_depth; }
    ~Depth() { --callback_detail::t_depth; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
  } depth;
  return std::invoke(std::forward<F>(callback), std::forward<A>(args)...);
}

}  // namespace paneforge
