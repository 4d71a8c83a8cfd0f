// The objects of one kind that a client made and has not freed. The library's end (its unload, or
// the process's end after the client's exit code) ends each as the client would have, so that no
// thread of the library outlives its code and every row accepted reaches its file.
#pragma once

#include <mutex>
#include <set>

#include "w32/module.h"

namespace Ombrivance::Utils {

template <class T, void (*End)(T&)>
class LiveObjects {
 public:
  static void Add(T* object) {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().alive.insert(object);
  }
  // Before the object goes: a library end under way finishes with it first.
  static void Remove(T* object) {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().alive.erase(object);
  }

 private:
  struct Set {
    std::mutex mutex;
    std::set<T*> alive;
  };
  // Never destroyed: a host's exit code may still make or free one after the program's statics went.
  static Set& State() {
    static Set& set = *[] {
      auto* s = new Set;
      w32::AtModuleEnd(&EndAll);
      return s;
    }();
    return set;
  }
  static void EndAll() {
    std::lock_guard<std::mutex> lock(State().mutex);
    for (T* object : State().alive) End(*object);
  }
};

}  // namespace Ombrivance::Utils
